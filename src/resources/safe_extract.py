#!/usr/bin/env python3
"""Single-parser safe tar.gz validator, extractor and pre-exec anti-rollback gate.

Reads a release archive once, as a gzip tar stream from one open handle, and
checks every member (type, name, path, size) before anything of it is written.
The first member decides whether the release may replace what is installed;
nothing from an older release reaches the disk. After extraction the release
metadata and the core installer's entry point are checked, and one JSON line
names the extracted tree.

Usage: safe_extract.py <tarball> <dest_dir> [min_version] [installed_version]
       [--min-version X.Y.Z] [--installed-version X.Y.Z]

Exit codes: 0 success, 1 refused or failed ("ERROR: ..." on stderr),
2 bad command line.
"""

import json
import os
import re
import stat
import sys
import tarfile
import unicodedata

MAX_TAR_BYTES = 20 * 1024 * 1024
MAX_MEMBERS = 2000
MAX_MEMBER_BYTES = 8 * 1024 * 1024
MAX_TOTAL_BYTES = 64 * 1024 * 1024
MAX_WIN_FULL_PATH_LEN = 240

TOP_DIR_RE = re.compile(r"\Avelmora-mailbox-v([0-9]{1,6}\.[0-9]{1,6}\.[0-9]{1,6})\Z")
SEMVER_RE = re.compile(r"\A([0-9]{1,6})\.([0-9]{1,6})\.([0-9]{1,6})\Z")

_IS_WINDOWS = sys.platform == "win32"

# A tilde and digits ending the segment or followed by a dot: PROGRA~1, X~2.TXT.
_SHORT_NAME_RE = re.compile(r"~[0-9]+(?:\.|\Z)")

_WINDOWS_RESERVED_NAMES = frozenset(
    ["CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"]
    + ["COM%d" % i for i in range(1, 10)]
    + ["LPT%d" % i for i in range(1, 10)]
    + ["COM" + s for s in ("\u00b9", "\u00b2", "\u00b3")]
    + ["LPT" + s for s in ("\u00b9", "\u00b2", "\u00b3")]
)

_FORBIDDEN_WIN_CHARS = frozenset(':*?"<>|/\\\x00')

_COPY_CHUNK = 65536
_MAX_NAME_CHARS = 512
_MAX_DEPTH = 32
_DEFAULT_MIN_VERSION = "1.0.1"
_USAGE = "Usage: safe_extract.py <tarball> <dest_dir> [min_version] [installed_version]\n"


class SafeExtractError(Exception):
    """A refusal; the text is the message shown to the user."""


def parse_semver(text):
    if not isinstance(text, str):
        raise SafeExtractError("Invalid version string: %r" % (text,))
    m = SEMVER_RE.match(text)
    if not m:
        raise SafeExtractError("Version must match X.Y.Z: %r" % (text,))
    return (int(m.group(1)), int(m.group(2)), int(m.group(3)))


def _is_reparse_or_symlink(path):
    """True for a link or reparse point, and whenever the path cannot be examined."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return False
    except (OSError, ValueError):
        return True
    if stat.S_ISLNK(st.st_mode):
        return True
    if _IS_WINDOWS and getattr(st, "st_file_attributes", 0) & stat.FILE_ATTRIBUTE_REPARSE_POINT:
        return True
    return False


def _osopen_binary(path, flags, mode=0o600):
    if _is_reparse_or_symlink(path):
        raise SafeExtractError("Refusing symlink or reparse point: %r" % (path,))
    for name in ("O_NOFOLLOW", "O_BINARY", "O_NOINHERIT", "O_CLOEXEC"):
        flags |= getattr(os, name, 0)
    return os.open(path, flags, mode)


def _validate_member_name(name):
    if not isinstance(name, str) or not name or len(name) > _MAX_NAME_CHARS:
        raise SafeExtractError("Empty or overlong tar member name")
    if name.startswith("/") or "\\" in name:
        raise SafeExtractError("Unsafe tar member path: %r" % (name,))
    if any(ord(c) < 32 or ord(c) == 127 for c in name):
        raise SafeExtractError("Control character in tar member path: %r" % (name,))
    segments = [s for s in name.split("/") if s]
    if not segments or len(segments) > _MAX_DEPTH:
        raise SafeExtractError("Invalid path depth: %r" % (name,))
    for seg in segments:
        if seg in (".", ".."):
            raise SafeExtractError("Path traversal segment in tar member: %r" % (name,))
        if seg.endswith((" ", ".")):
            raise SafeExtractError("Trailing space/dot in tar member: %r" % (name,))
        if any(c in _FORBIDDEN_WIN_CHARS for c in seg):
            raise SafeExtractError("Unsafe Windows character in tar member: %r" % (name,))
        stem = seg.split(".", 1)[0].rstrip(" .").upper()
        if stem in _WINDOWS_RESERVED_NAMES:
            raise SafeExtractError("Reserved Windows device name in tar member: %r" % (name,))
        if _SHORT_NAME_RE.search(seg):
            raise SafeExtractError("Windows 8.3 short-name pattern in tar member: %r" % (name,))
    return segments


def _canon_key(segments):
    # Windows folds case and does not tell composed from decomposed forms
    # apart reliably: such names would land on one file.
    return "/".join(unicodedata.normalize("NFC", s).casefold() for s in segments)


def _is_plain_file(path):
    if _is_reparse_or_symlink(path):
        return False
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except (OSError, ValueError):
        return False


def _version_text(triple):
    return "%d.%d.%d" % triple


def _prepare_destination(destination):
    # The path as given is checked before resolving it: resolving would
    # follow a link (even a dangling one) to wherever it points.
    given = os.path.abspath(destination)
    dest = os.path.realpath(destination)
    if os.path.lexists(given) or os.path.lexists(dest):
        if (
            _is_reparse_or_symlink(given)
            or _is_reparse_or_symlink(dest)
            or not os.path.isdir(dest)
            or os.listdir(dest)
        ):
            raise SafeExtractError("Destination directory already exists and is non-empty")
    else:
        os.makedirs(dest, 0o700)
    if not _IS_WINDOWS:
        os.chmod(dest, 0o700)
    return dest


def _write_member(tar, member, out_path):
    stream = tar.extractfile(member)
    if stream is None:
        raise SafeExtractError("Unable to read tar member stream: %r" % (member.name,))
    try:
        mode = 0o755 if member.mode & 0o100 else 0o644
        fd = _osopen_binary(out_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        try:
            copied = 0
            while True:
                chunk = stream.read(_COPY_CHUNK)
                if not chunk:
                    break
                copied += len(chunk)
                if copied > MAX_MEMBER_BYTES:
                    raise SafeExtractError("Stream size exceeded limit for %r" % (member.name,))
                view = memoryview(chunk)
                while view:
                    written = os.write(fd, view)
                    view = view[written:]
            if not _IS_WINDOWS:
                os.fchmod(fd, mode)
        finally:
            os.close(fd)
    finally:
        stream.close()


def safe_extract_and_check(tarball, destination, min_version=_DEFAULT_MIN_VERSION, installed_version=None):
    """Extract the release archive into destination; return (root_dir, version)."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0)
    try:
        fd = _osopen_binary(tarball, flags)
    except OSError as e:
        raise SafeExtractError("Cannot safely open tarball: %s" % (e,))
    handle = None
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise SafeExtractError("Tarball path is not a regular file")
        if st.st_size <= 0 or st.st_size > MAX_TAR_BYTES:
            raise SafeExtractError("Tarball size invalid or exceeds %d bytes" % MAX_TAR_BYTES)

        dest = _prepare_destination(destination)
        dest_prefix = dest if dest.endswith(os.sep) else dest + os.sep

        have_data_filter = hasattr(tarfile, "data_filter")
        minimum = parse_semver(min_version)
        installed = parse_semver(installed_version) if installed_version is not None else None
        effective_min = installed if installed is not None and installed > minimum else minimum

        handle = os.fdopen(fd, "rb")
        fd = None
        top_name = None
        top_version = None
        seen = set()
        count = 0
        total = 0
        with tarfile.open(fileobj=handle, mode="r|gz") as tar:
            while True:
                member = tar.next()
                if member is None:
                    break
                count += 1
                if count > MAX_MEMBERS:
                    raise SafeExtractError("Too many tar members (> %d)" % MAX_MEMBERS)
                if not (member.isreg() or member.isdir()):
                    raise SafeExtractError(
                        "Disallowed tar member type (%s): %r"
                        % (member.type.decode("ascii", "backslashreplace"), member.name)
                    )
                segments = _validate_member_name(member.name)
                key = _canon_key(segments)
                if key in seen:
                    raise SafeExtractError("Duplicate or case-colliding tar member: %r" % (member.name,))
                seen.add(key)

                if top_name is None:
                    m = TOP_DIR_RE.match(segments[0])
                    if not m:
                        raise SafeExtractError("Unexpected top-level directory name: %r" % (segments[0],))
                    top_name = segments[0]
                    top_version = m.group(1)
                    release = parse_semver(top_version)
                    if release < effective_min:
                        if installed is not None and release < installed and not release < minimum:
                            raise SafeExtractError(
                                "already_newer_installed: Release version %s is older than "
                                "installed version %s (anti-rollback)" % (top_version, installed_version)
                            )
                        raise SafeExtractError(
                            "rollback_rejected: Release version %s is below minimum required "
                            "version %s (anti-rollback)" % (top_version, _version_text(effective_min))
                        )
                elif segments[0] != top_name:
                    raise SafeExtractError("Multiple top-level directories in archive")

                if have_data_filter:
                    try:
                        tarfile.data_filter(member, dest)
                    except Exception as e:
                        raise SafeExtractError("tarfile.data_filter rejected %r: %s" % (member.name, e))

                out_path = os.path.join(dest, *segments)
                if _IS_WINDOWS and len(out_path) >= MAX_WIN_FULL_PATH_LEN:
                    raise SafeExtractError("Extracted path exceeds Windows safe length cap: %r" % (out_path,))
                if out_path != dest and not out_path.startswith(dest_prefix):
                    raise SafeExtractError("Resolved path escapes destination: %r" % (out_path,))

                if member.isdir():
                    os.makedirs(out_path, 0o755, exist_ok=True)
                    if not _IS_WINDOWS:
                        os.chmod(out_path, 0o755)
                    continue

                if member.size < 0 or member.size > MAX_MEMBER_BYTES:
                    raise SafeExtractError("Tar member exceeds size limit: %r (%d)" % (member.name, member.size))
                total += member.size
                if total > MAX_TOTAL_BYTES:
                    raise SafeExtractError("Total extracted size exceeds %d bytes" % MAX_TOTAL_BYTES)
                os.makedirs(os.path.dirname(out_path), 0o755, exist_ok=True)
                _write_member(tar, member, out_path)
    finally:
        if handle is not None:
            handle.close()
        elif fd is not None:
            os.close(fd)

    if top_name is None:
        raise SafeExtractError("Empty tar archive")

    root_dir = os.path.join(dest, top_name)
    release_json = os.path.join(root_dir, "release.json")
    if not _is_plain_file(release_json):
        raise SafeExtractError("Missing release.json inside archive")
    rfd = _osopen_binary(release_json, os.O_RDONLY)
    with os.fdopen(rfd, "rb") as f:
        raw = f.read()
    try:
        meta = json.loads(raw.decode("utf-8"))
    except (ValueError, RecursionError) as e:
        raise SafeExtractError("Invalid release.json: %s" % (e,))
    if not isinstance(meta, dict):
        raise SafeExtractError("release.json must be a JSON object")

    value = meta.get("version")
    meta_version = str(value) if value else ""
    meta_triple = parse_semver(meta_version)
    if meta_version != top_version:
        raise SafeExtractError(
            "release.json version (%s) mismatches top-level directory (%s)" % (meta_version, top_version)
        )
    if meta_triple < minimum:
        raise SafeExtractError("release.json version %s is below minimum required version" % meta_version)

    if not _is_plain_file(os.path.join(root_dir, "installer", "entry.py")):
        raise SafeExtractError("Archive missing required protocol-1 entrypoint installer/entry.py")
    return root_dir, top_version


def main(argv=None):
    args = sys.argv[1:] if argv is None else list(argv)
    positionals = []
    opt_min = None
    opt_installed = None
    i = 0
    while i < len(args):
        arg = args[i]
        if arg in ("--min-version", "--installed-version") and i + 1 < len(args):
            if arg == "--min-version":
                opt_min = args[i + 1]
            else:
                opt_installed = args[i + 1]
            i += 2
            continue
        if arg.startswith("--"):
            sys.stderr.write("Unknown option: %s\n" % arg)
            return 2
        positionals.append(arg)
        i += 1
    if len(positionals) < 2 or len(positionals) > 4:
        sys.stderr.write(_USAGE)
        return 2

    if opt_min:
        min_version = opt_min
    elif len(positionals) >= 3 and positionals[2]:
        min_version = positionals[2]
    else:
        min_version = _DEFAULT_MIN_VERSION
    if opt_installed:
        installed_version = opt_installed
    elif len(positionals) == 4 and positionals[3]:
        installed_version = positionals[3]
    else:
        installed_version = None

    try:
        root_dir, version = safe_extract_and_check(positionals[0], positionals[1], min_version, installed_version)
    except Exception as e:
        sys.stderr.write("ERROR: %s\n" % (str(e) or type(e).__name__))
        return 1

    answer = {
        "root_dir": root_dir,
        "version": version,
        "entry_py": os.path.join(root_dir, "installer", "entry.py"),
    }
    line = json.dumps(answer, ensure_ascii=False) + "\n"
    out = getattr(sys.stdout, "buffer", None)
    if out is not None:
        # The installer reads the answer as UTF-8 whatever the console code page.
        sys.stdout.flush()
        out.write(line.encode("utf-8", "surrogateescape"))
        out.flush()
    else:
        sys.stdout.write(line)
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())

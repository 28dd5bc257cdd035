#!/usr/bin/env python3
"""Single-parser safe tar.gz validator, extractor and pre-exec anti-rollback gate.

Reads a release archive once, as a gzip tar stream from one open handle, and
checks every member (type, name, path, size) before anything of it is written.
The first member decides whether the release may replace what is installed;
nothing from an older release reaches the disk. A damaged stream (a bad tar
header, a gzip trailer that does not match, data missing or left over) is a
refusal, never a shorter archive. After extraction the release metadata and the
core installer's entry point are checked, and one JSON line names the
extracted tree.

Usage: safe_extract.py <tarball> <dest_dir> [min_version] [installed_version]
       [--min-version X.Y.Z] [--installed-version X.Y.Z]

Exit codes: 0 success, 1 refused or failed ("ERROR: ..." on stderr),
2 bad command line. The two anti-rollback refusals, which the installer words
itself, carry a code that leads their text: "ERROR: already_newer_installed: ..."
and "ERROR: rollback_rejected: ...".
"""

import json
import os
import re
import stat
import sys
import tarfile
import unicodedata
import zlib

MAX_TAR_BYTES = 20 * 1024 * 1024
MAX_MEMBERS = 2000
MAX_MEMBER_BYTES = 8 * 1024 * 1024
MAX_TOTAL_BYTES = 64 * 1024 * 1024
MAX_WIN_FULL_PATH_LEN = 240  # UTF-16 code units, as Windows counts a path
# Extended headers (PAX local and global, GNU long name and long link) in front
# of one member, and the global headers of the whole archive, each add up to at
# most this many bytes, every header counted with its 512-byte block.
MAX_EXTENDED_HEADER_BYTES = 16 * 1024

TOP_DIR_RE = re.compile(r"\Avelmora-mailbox-v([0-9]{1,6}\.[0-9]{1,6}\.[0-9]{1,6})\Z")
SEMVER_RE = re.compile(r"\A([0-9]{1,6})\.([0-9]{1,6})\.([0-9]{1,6})\Z")

_IS_WINDOWS = sys.platform == "win32"

# A tilde and digits ending the segment or followed by a dot: PROGRA~1, X~2.TXT.
_SHORT_NAME_RE = re.compile(r"~[0-9]+(?:\.|\Z)")

# COM0 and LPT0 are reserved too, as Windows documents.
_WINDOWS_RESERVED_NAMES = frozenset(
    ["CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"]
    + ["COM%d" % i for i in range(0, 10)]
    + ["LPT%d" % i for i in range(0, 10)]
    + ["COM" + s for s in ("\u00b9", "\u00b2", "\u00b3")]
    + ["LPT" + s for s in ("\u00b9", "\u00b2", "\u00b3")]
)

_FORBIDDEN_WIN_CHARS = frozenset(':*?"<>|/\\\x00')

_COPY_CHUNK = 65536
# Zero padding after the end-of-archive block: tar writers fill up the last
# record (10240 bytes by default).
_MAX_TAIL_BYTES = 1024 * 1024
_EXTENDED_TYPES = frozenset([tarfile.XHDTYPE, tarfile.XGLTYPE, tarfile.SOLARIS_XHDTYPE,
                             tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK])
_MAX_NAME_CHARS = 512
_MAX_DEPTH = 32
_DEFAULT_MIN_VERSION = "1.0.1"
_USAGE = "Usage: safe_extract.py <tarball> <dest_dir> [min_version] [installed_version]\n"


REFUSAL_ALREADY_NEWER_INSTALLED = "already_newer_installed"
REFUSAL_ROLLBACK_REJECTED = "rollback_rejected"


class SafeExtractError(Exception):
    """A refusal; the text is the message shown to the user. A refusal with a
    code (one of the REFUSAL_ names) starts its text with the code and a colon,
    where the installer reads it."""

    def __init__(self, text, code=None):
        Exception.__init__(self, text if code is None else "%s: %s" % (code, text))
        self.code = code


class _GzipReader:
    """The archive's gzip members, decompressed for the tar reader.

    tarfile's own stream reader stops at the end of the first deflate stream
    and never looks at the trailer; here every member's CRC-32 and length are
    checked, a stream cut short is an error, and the file must hold nothing
    but gzip members. Output is produced in pieces no larger than asked for.
    """

    def __init__(self, raw):
        self._raw = raw
        self._input = b""
        self._inflate = None
        self._crc = 0
        self._length = 0
        self._members = 0
        self._eof = False

    def _fill(self):
        if not self._input:
            self._input = self._raw.read(_COPY_CHUNK)
        return bool(self._input)

    def _take(self, count, missing):
        taken = b""
        while len(taken) < count:
            if not self._fill():
                raise SafeExtractError("Corrupt archive: %s" % missing)
            piece = self._input[:count - len(taken)]
            self._input = self._input[len(piece):]
            taken += piece
        return taken

    def _skip_zero_terminated(self):
        while True:
            if not self._fill():
                raise SafeExtractError("Corrupt archive: truncated gzip header")
            end = self._input.find(b"\0")
            if end >= 0:
                self._input = self._input[end + 1:]
                return
            self._input = b""

    def _start_member(self):
        if self._take(2, "not a gzip file") != b"\x1f\x8b":
            if self._members:
                raise SafeExtractError("Corrupt archive: data after the gzip stream")
            raise SafeExtractError("Corrupt archive: not a gzip file")
        header = self._take(8, "truncated gzip header")
        flags = header[1]
        if header[0] != 8 or flags & 0xE0:
            raise SafeExtractError("Corrupt archive: unsupported gzip header")
        if flags & 0x04:
            self._take(int.from_bytes(self._take(2, "truncated gzip header"), "little"),
                       "truncated gzip header")
        if flags & 0x08:
            self._skip_zero_terminated()
        if flags & 0x10:
            self._skip_zero_terminated()
        if flags & 0x02:
            self._take(2, "truncated gzip header")
        self._inflate = zlib.decompressobj(-zlib.MAX_WBITS)
        self._crc = 0
        self._length = 0
        self._members += 1

    def _end_member(self):
        # Everything after the deflate stream; unconsumed_tail may repeat it.
        self._input = self._inflate.unused_data
        self._inflate = None
        trailer = self._take(8, "gzip trailer missing")
        if int.from_bytes(trailer[:4], "little") != self._crc:
            raise SafeExtractError("Corrupt archive: gzip CRC-32 mismatch")
        if int.from_bytes(trailer[4:], "little") != self._length & 0xFFFFFFFF:
            raise SafeExtractError("Corrupt archive: gzip length mismatch")

    def read(self, size=_COPY_CHUNK):
        if size is None or size <= 0:
            size = _COPY_CHUNK
        while not self._eof:
            if self._inflate is None:
                if not self._fill():
                    self._eof = True
                    break
                self._start_member()
            if not self._input and not self._fill():
                raise SafeExtractError("Corrupt archive: gzip stream is truncated")
            try:
                out = self._inflate.decompress(self._input, size)
            except zlib.error as e:
                raise SafeExtractError("Corrupt archive: invalid compressed data (%s)" % (e,))
            if out:
                self._crc = zlib.crc32(out, self._crc)
                self._length += len(out)
            if self._inflate.eof:
                self._end_member()
            else:
                self._input = self._inflate.unconsumed_tail
            if out:
                return out
        return b""


class _CheckedTarInfo(tarfile.TarInfo):
    """Header checks that must run before tarfile reads what a header announces.

    tarfile reads an extended header's whole body into memory, and ends the
    archive quietly at a damaged header; here both are refusals. One class
    per archive (see _checked_tarinfo_class): it keeps the running sizes.
    """

    chain_bytes = 0
    global_bytes = 0

    @classmethod
    def fromtarfile(cls, tarfile_):
        try:
            return super().fromtarfile(tarfile_)
        except tarfile.EOFHeaderError:
            raise
        except tarfile.EmptyHeaderError:
            raise SafeExtractError("Corrupt archive: tar stream ends without an end-of-archive marker")
        except tarfile.TruncatedHeaderError:
            raise SafeExtractError("Corrupt archive: truncated tar header")
        except tarfile.HeaderError as e:
            raise SafeExtractError("Corrupt archive: invalid tar header (%s)" % (e,))

    @classmethod
    def frombuf(cls, buf, encoding, errors):
        info = super().frombuf(buf, encoding, errors)
        kind = info.type.decode("ascii", "backslashreplace")
        if info.type == tarfile.GNUTYPE_SPARSE:
            raise SafeExtractError("Disallowed tar member type (%s): %r" % (kind, info.name))
        if info.type not in _EXTENDED_TYPES:
            cls.chain_bytes = 0
            return info
        if info.size < 0:
            raise SafeExtractError("Corrupt archive: invalid tar header (negative size)")
        cls.chain_bytes += tarfile.BLOCKSIZE + info.size
        if info.type == tarfile.XGLTYPE:
            cls.global_bytes += tarfile.BLOCKSIZE + info.size
        if max(cls.chain_bytes, cls.global_bytes) > MAX_EXTENDED_HEADER_BYTES:
            raise SafeExtractError("Extended tar headers exceed %d bytes (type %s)"
                                   % (MAX_EXTENDED_HEADER_BYTES, kind))
        return info

    # PAX sparse members are only marked, without reading a sparse map (the
    # 1.0 form keeps it in the member's data); the member loop refuses every
    # sparse member by name. The arguments differ between Python releases.
    def _proc_gnusparse_00(self, next_info, *unused):
        next_info.sparse = []

    def _proc_gnusparse_01(self, next_info, *unused):
        next_info.sparse = []

    def _proc_gnusparse_10(self, next_info, *unused):
        next_info.sparse = []


def _checked_tarinfo_class():
    return type("CheckedTarInfo", (_CheckedTarInfo,), {})


def _check_archive_end(tar):
    """After the end-of-archive block only zero padding may follow; reading it
    to the end also runs the gzip trailer checks."""
    tail = 0
    while True:
        piece = tar.fileobj.read(_COPY_CHUNK)
        if not piece:
            return
        tail += len(piece)
        if piece.strip(b"\0"):
            raise SafeExtractError("Corrupt archive: data after the end-of-archive marker")
        if tail > _MAX_TAIL_BYTES:
            raise SafeExtractError("Corrupt archive: more than %d bytes after the end-of-archive marker"
                                   % _MAX_TAIL_BYTES)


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


def _utf16_units(path):
    """The length Windows gives a path: UTF-16 code units, so a character
    above U+FFFF counts twice."""
    return len(path.encode("utf-16-le", "surrogatepass")) // 2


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


_HEX4_RE = re.compile(rb"[0-9A-Fa-f]{4}")


def _unicode_escape(raw, at):
    """The \\u escape whose hex digits start at `at` (a surrogate pair as one
    escape): (its character as UTF-8, where it ends), or None for a malformed
    escape or a surrogate without its partner."""
    if not _HEX4_RE.fullmatch(raw, at, at + 4):
        return None
    unit = int(raw[at:at + 4], 16)
    at += 4
    if 0xDC00 <= unit <= 0xDFFF:
        return None
    if 0xD800 <= unit <= 0xDBFF:
        if raw[at:at + 2] != b"\\u" or not _HEX4_RE.fullmatch(raw, at + 2, at + 6):
            return None
        low = int(raw[at + 2:at + 6], 16)
        if not 0xDC00 <= low <= 0xDFFF:
            return None
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)
        at += 6
    return chr(unit).encode("utf-8"), at


def _first_string_member(raw, name):
    """The value the installer's own reader takes out of JSON text: the first
    occurrence of the quoted name anywhere, then a colon and a string. A
    backslash before b, f, n, r or t gives that control character, \\uXXXX its
    character in UTF-8 (a surrogate pair as one), before any other byte the
    byte itself. None where that reader finds no value."""
    pattern = b'"' + name + b'"'
    at = raw.find(pattern)
    if at < 0:
        return None
    at += len(pattern)
    space = b" \t\r\n"
    while at < len(raw) and raw[at] in space:
        at += 1
    if raw[at:at + 1] != b":":
        return None
    at += 1
    while at < len(raw) and raw[at] in space:
        at += 1
    if raw[at:at + 1] != b'"':
        return None
    at += 1
    value = bytearray()
    escapes = {ord("b"): b"\b", ord("f"): b"\f", ord("n"): b"\n", ord("r"): b"\r", ord("t"): b"\t"}
    while at < len(raw):
        c = raw[at]
        at += 1
        if c == ord('"'):
            return bytes(value)
        if c != ord("\\"):
            value.append(c)
            continue
        if at >= len(raw):
            return None
        c = raw[at]
        at += 1
        if c == ord("u"):
            decoded = _unicode_escape(raw, at)
            if decoded is None:
                return None
            character, at = decoded
            value += character
        else:
            value += escapes.get(c, bytes([c]))
    return None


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
        tarinfo = _checked_tarinfo_class()
        with tarfile.open(fileobj=_GzipReader(handle), mode="r|", tarinfo=tarinfo) as tar:
            while True:
                member = tar.next()
                if member is None:
                    _check_archive_end(tar)
                    break
                # tarfile keeps every member it has read; their extended-header
                # records are of no further use here.
                member.pax_headers = {}
                count += 1
                if count > MAX_MEMBERS:
                    raise SafeExtractError("Too many tar members (> %d)" % MAX_MEMBERS)
                if member.issparse():
                    raise SafeExtractError("Disallowed sparse tar member: %r" % (member.name,))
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
                                "Release version %s is older than installed version %s (anti-rollback)"
                                % (top_version, installed_version),
                                code=REFUSAL_ALREADY_NEWER_INSTALLED,
                            )
                        raise SafeExtractError(
                            "Release version %s is below minimum required version %s (anti-rollback)"
                            % (top_version, _version_text(effective_min)),
                            code=REFUSAL_ROLLBACK_REJECTED,
                        )
                elif segments[0] != top_name:
                    raise SafeExtractError("Multiple top-level directories in archive")

                if have_data_filter:
                    try:
                        tarfile.data_filter(member, dest)
                    except Exception as e:
                        raise SafeExtractError("tarfile.data_filter rejected %r: %s" % (member.name, e))

                out_path = os.path.join(dest, *segments)
                if _IS_WINDOWS and _utf16_units(out_path) >= MAX_WIN_FULL_PATH_LEN:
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
    except tarfile.ReadError as e:
        # Data ending inside a member or a header.
        raise SafeExtractError("Corrupt archive: %s" % (e,))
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
    # The installer reads the installed copy with a first-occurrence reader:
    # both readings must name this version, or the next run would see another.
    names = [name for name, _ in json.loads(raw.decode("utf-8"), object_pairs_hook=list)]
    if names.count("version") > 1:
        raise SafeExtractError("release.json version is ambiguous: duplicate member")
    first = _first_string_member(raw, b"version")
    if first is None:
        raise SafeExtractError("release.json version is ambiguous: its first occurrence is not a string member")
    if first != meta_version.encode("utf-8"):
        raise SafeExtractError("release.json version is ambiguous: its first occurrence reads %r"
                               % (first.decode("utf-8", "backslashreplace"),))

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

"""The embedded extractor script, run the way the installer runs it.

Every archive is built here with tarfile. Each command-line case runs against
every interpreter variant available: this interpreter, Debian's
/usr/bin/python3 when present (it lacks tarfile.data_filter), and this
interpreter with data_filter removed before the script starts, so both the
filtered and the fallback path run on any host. The Windows-only rules are
exercised in-process on the imported script with the platform simulated; those
tests say so in their names.
"""

import ast
import gzip
import importlib.util
import io
import json
import os
import re
import resource
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import tempfile
import types
import unittest
import zlib
from unittest import mock

SOURCE_DIR = os.environ.get("VLM_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "src", "resources", "safe_extract.py")

TOP = "velmora-mailbox-v1.0.10"
MIB = 1024 * 1024
MAX_MEMBER = 8 * MIB
PY_FLAGS = ["-I", "-X", "utf8", "-B"]

# Removes data_filter from the tarfile module, then runs the script as __main__.
HIDE_DATA_FILTER = (
    "import runpy, sys, tarfile\n"
    "tarfile.__dict__.pop('data_filter', None)\n"
    "sys.argv = sys.argv[1:]\n"
    "runpy.run_path(sys.argv[0], run_name='__main__')\n"
)


def _probe(command):
    code = "import sys, tarfile; print(sys.version_info >= (3, 9), hasattr(tarfile, 'data_filter'))"
    try:
        out = subprocess.run(command + ["-c", code], capture_output=True, timeout=60, check=True).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    usable, has_filter = out.decode().split()
    return has_filter == "True" if usable == "True" else None


def _interpreter_variants():
    """(label, command prefix before the script path, has data_filter)."""
    variants = []
    candidates = [("this interpreter", sys.executable)]
    debian = "/usr/bin/python3"
    if os.path.exists(debian) and os.path.realpath(debian) != os.path.realpath(sys.executable):
        candidates.append(("Debian /usr/bin/python3", debian))
    for label, exe in candidates:
        has_filter = _probe([exe, "-I"])
        if has_filter is not None:
            variants.append((label, [exe] + PY_FLAGS, has_filter))
    variants.append(("this interpreter, data_filter hidden",
                     [sys.executable] + PY_FLAGS + ["-c", HIDE_DATA_FILTER], False))
    return variants


VARIANTS = _interpreter_variants()


def load_script_module():
    spec = importlib.util.spec_from_file_location("safe_extract_under_test", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ---- archive building ---------------------------------------------------------

def file_member(name, data=b"", mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    return info, data


def dir_member(name, mode=0o755):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = mode
    return info, None


def special_member(name, kind, linkname=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = linkname
    return info, None


def release_members(top=TOP, version=None, release_json=None, entry=True):
    """A well-formed release; release.json comes first so that the first member has content."""
    if release_json is None:
        release_json = json.dumps({"version": version or top.rsplit("-v", 1)[1]}).encode()
    members = []
    if release_json is not False:
        members.append(file_member(top + "/release.json", release_json))
    members.append(dir_member(top + "/installer"))
    if entry:
        members.append(file_member(top + "/installer/entry.py", b"print('core installer')\n", 0o755))
    return members


def write_archive(path, members):
    with tarfile.open(path, "w:gz", compresslevel=1) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return path


def tree(root, skip=None):
    """Every path under root (relative), except the subtree skip."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        if skip is not None:
            dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != skip]
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if path != skip:
                found.add(os.path.relpath(path, root))
    return found


class ScriptRuns(unittest.TestCase):
    """A sandbox directory per test; the script runs with it as current directory."""

    def setUp(self):
        self.sandbox = tempfile.mkdtemp(prefix="vlm-extract-")
        self.addCleanup(shutil.rmtree, self.sandbox, ignore_errors=True)
        self.runs = 0

    def path(self, *parts):
        return os.path.join(self.sandbox, *parts)

    def archive(self, members, name="release.tar.gz"):
        return write_archive(self.path(name), members)

    def new_dest(self, label="extracted"):
        """A destination path inside a new run directory of its own."""
        self.runs += 1
        os.mkdir(self.path("run%d" % self.runs))
        return self.path("run%d" % self.runs, label)

    def run_script(self, variant, args, umask=None):
        preexec = (lambda: os.umask(umask)) if umask is not None else None
        proc = subprocess.run(variant[1] + [SCRIPT] + list(args), cwd=self.sandbox,
                              capture_output=True, timeout=120, preexec_fn=preexec)
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")

    def assert_refused(self, variant, args, expected, dest=None, code=1):
        """Refused with the expected text; nothing new outside dest."""
        before = tree(self.sandbox, skip=dest)
        rc, out, err = self.run_script(variant, args)
        if isinstance(expected, re.Pattern):
            self.assertRegex(err, expected)
        else:
            want = ("ERROR: %s\n" % expected) if code == 1 else expected
            self.assertEqual(err, want)
        self.assertEqual((rc, out), (code, ""))
        self.assertEqual(tree(self.sandbox, skip=dest), before, "written outside the destination")
        return err

    def assert_success(self, variant, args, dest, version="1.0.10", top=TOP, umask=None):
        rc, out, err = self.run_script(variant, args, umask=umask)
        self.assertEqual((rc, err), (0, ""), out)
        root = os.path.join(os.path.realpath(dest), top)
        pairs = json.loads(out, object_pairs_hook=list)
        self.assertEqual(pairs, [("root_dir", root), ("version", version),
                                 ("entry_py", os.path.join(root, "installer", "entry.py"))])
        self.assertEqual(out, json.dumps(dict(pairs), ensure_ascii=False) + "\n")
        return root


# ---- command line -------------------------------------------------------------

USAGE = "Usage: safe_extract.py <tarball> <dest_dir> [min_version] [installed_version]\n"
ROLLBACK = "rollback_rejected: Release version %s is below minimum required version %s (anti-rollback)"
NEWER = "already_newer_installed: Release version %s is older than installed version %s (anti-rollback)"
AMBIGUOUS = "release.json version is ambiguous: "


class CommandLineTests(ScriptRuns):

    def test_argument_errors_exit_2(self):
        cases = [
            ([], USAGE),
            (["A"], USAGE),
            (["A", "D", "1.0.9", "1.0.10", "extra"], USAGE),
            (["A", "D", "--force"], "Unknown option: --force\n"),
            (["A", "--x", "D"], "Unknown option: --x\n"),
            (["A", "D", "--"], "Unknown option: --\n"),
            (["A", "D", "--min-version"], "Unknown option: --min-version\n"),
            (["A", "D", "--installed-version"], "Unknown option: --installed-version\n"),
        ]
        self.archive(release_members(), name="A")
        for variant in VARIANTS:
            for args, expected in cases:
                with self.subTest(variant=variant[0], args=args):
                    self.assert_refused(variant, args, expected, code=2)
                    self.assertFalse(os.path.exists(self.path("D")))

    def test_version_sources_and_precedence(self):
        tar = self.archive(release_members())
        cases = [
            (["1.0.11"], ROLLBACK % ("1.0.10", "1.0.11")),
            (["1.0.1", "--min-version", "1.0.11"], ROLLBACK % ("1.0.10", "1.0.11")),
            (["1.0.11", "--min-version", ""], ROLLBACK % ("1.0.10", "1.0.11")),
            (["1.0.1", "1.0.12"], NEWER % ("1.0.10", "1.0.12")),
            (["--installed-version", "1.0.12"], NEWER % ("1.0.10", "1.0.12")),
            (["--installed-version", "", "1.0.1", "1.0.12"], NEWER % ("1.0.10", "1.0.12")),
            (["--installed-version", "01.0.12"], NEWER % ("1.0.10", "01.0.12")),
            (["-x"], "Version must match X.Y.Z: '-x'"),
            (["--min-version", "1.0"], "Version must match X.Y.Z: '1.0'"),
            (["--min-version", "--installed-version"], "Version must match X.Y.Z: '--installed-version'"),
            (["--installed-version", "1.0.1234567"], "Version must match X.Y.Z: '1.0.1234567'"),
            (["--installed-version", "1.0.x"], "Version must match X.Y.Z: '1.0.x'"),
        ]
        for variant in VARIANTS:
            for extra, expected in cases:
                with self.subTest(variant=variant[0], args=extra):
                    dest = self.new_dest()
                    self.assert_refused(variant, [tar, dest] + extra, expected, dest=dest)
            with self.subTest(variant=variant[0], args="empty fourth positional"):
                dest = self.new_dest()
                self.assert_success(variant, [tar, dest, "1.0.1", ""], dest)


# ---- anti-rollback gate -------------------------------------------------------

class AntiRollbackTests(ScriptRuns):

    def test_gate_decides_before_any_content_is_written(self):
        cases = [
            # minimum, installed, release, refusal (None: accepted)
            ("1.0.9", "1.0.12", "1.0.10", NEWER % ("1.0.10", "1.0.12")),
            ("1.0.9", "1.0.12", "1.0.5", ROLLBACK % ("1.0.5", "1.0.12")),
            ("1.0.9", None, "1.0.8", ROLLBACK % ("1.0.8", "1.0.9")),
            ("1.0.9", "1.0.8", "1.0.8", ROLLBACK % ("1.0.8", "1.0.9")),
            (None, None, "1.0.0", ROLLBACK % ("1.0.0", "1.0.1")),
            ("1.0.9", "1.0.10", "1.0.10", None),
            ("1.0.9", "1.0.12", "1.0.12", None),
            ("1.0.9", None, "1.0.10", None),
        ]
        for minimum, installed, release, refusal in cases:
            top = "velmora-mailbox-v" + release
            tar = self.archive(release_members(top), name="r%s.tar.gz" % release)
            args = []
            if minimum:
                args += ["--min-version", minimum]
            if installed:
                args += ["--installed-version", installed]
            for variant in VARIANTS:
                with self.subTest(variant=variant[0], minimum=minimum, installed=installed, release=release):
                    dest = self.new_dest()
                    if refusal is None:
                        self.assert_success(variant, [tar, dest] + args, dest, version=release, top=top)
                    else:
                        self.assert_refused(variant, [tar, dest] + args, refusal, dest=dest)
                        self.assertEqual(os.listdir(dest), [])


# ---- member rules -------------------------------------------------------------

def _member_refusals():
    t = TOP
    many = [file_member("%s/f%04d" % (t, i), b"x") for i in range(2001 - len(release_members()))]
    big = [file_member("%s/big%d.bin" % (t, i), bytes(MAX_MEMBER)) for i in range(8)]
    cases = [
        ("parent segment", [file_member(t + "/a/../b")], "Path traversal segment in tar member: %r" % (t + "/a/../b")),
        ("dot segment", [file_member(t + "/a/./b")], "Path traversal segment in tar member: %r" % (t + "/a/./b")),
        ("leading slash", [file_member("/" + t + "/x")], "Unsafe tar member path: %r" % ("/" + t + "/x")),
        ("backslash", [file_member(t + "/a\\b")], "Unsafe tar member path: %r" % (t + "/a\\b")),
        ("trailing dot", [file_member(t + "/a.")], "Trailing space/dot in tar member: %r" % (t + "/a.")),
        ("trailing space", [file_member(t + "/a ")], "Trailing space/dot in tar member: %r" % (t + "/a ")),
        ("control character", [file_member(t + "/a\x01b")], "Control character in tar member path: %r" % (t + "/a\x01b")),
        ("DEL character", [file_member(t + "/a\x7fb")], "Control character in tar member path: %r" % (t + "/a\x7fb")),
        ("empty name", [file_member("")], "Empty or overlong tar member name"),
        ("513 characters", [file_member(t + "/" + "n" * (512 - len(t)))], "Empty or overlong tar member name"),
        ("33 segments", [file_member(t + "/d" * 32)], "Invalid path depth: %r" % (t + "/d" * 32)),
        ("reserved con.txt", [file_member(t + "/con.txt")], "Reserved Windows device name in tar member: %r" % (t + "/con.txt")),
        ("reserved Aux", [dir_member(t + "/Aux")], "Reserved Windows device name in tar member: %r" % (t + "/Aux")),
        ("reserved COM1.log", [file_member(t + "/COM1.log")], "Reserved Windows device name in tar member: %r" % (t + "/COM1.log")),
        ("reserved lpt superscript two", [file_member(t + "/lpt\u00b2")], "Reserved Windows device name in tar member: %r" % (t + "/lpt\u00b2")),
        ("reserved CONIN$", [file_member(t + "/CONIN$.x")], "Reserved Windows device name in tar member: %r" % (t + "/CONIN$.x")),
        ("reserved COM0", [file_member(t + "/COM0")], "Reserved Windows device name in tar member: %r" % (t + "/COM0")),
        ("reserved lpt0.txt", [file_member(t + "/lpt0.txt")], "Reserved Windows device name in tar member: %r" % (t + "/lpt0.txt")),
        ("reserved stem with space", [file_member(t + "/nul .txt")], "Reserved Windows device name in tar member: %r" % (t + "/nul .txt")),
        ("short name PROGRA~1", [dir_member(t + "/PROGRA~1")], "Windows 8.3 short-name pattern in tar member: %r" % (t + "/PROGRA~1")),
        ("short name x~2.txt", [file_member(t + "/x~2.txt")], "Windows 8.3 short-name pattern in tar member: %r" % (t + "/x~2.txt")),
        ("case collision", [file_member(t + "/README"), file_member(t + "/readme")], "Duplicate or case-colliding tar member: %r" % (t + "/readme")),
        ("composition collision", [file_member(t + "/caf\u00e9"), file_member(t + "/cafe\u0301")], "Duplicate or case-colliding tar member: %r" % (t + "/cafe\u0301")),
        ("empty segment collision", [file_member(t + "/a/b"), file_member(t + "/a//b")], "Duplicate or case-colliding tar member: %r" % (t + "/a//b")),
        ("symlink before its name", [special_member("../evil", tarfile.SYMTYPE, "/etc")], "Disallowed tar member type (2): '../evil'"),
        ("hard link before its name", [special_member("/abs", tarfile.LNKTYPE, t + "/release.json")], "Disallowed tar member type (1): '/abs'"),
        ("character device", [special_member(t + "/tty", tarfile.CHRTYPE)], "Disallowed tar member type (3): %r" % (t + "/tty")),
        ("block device", [special_member(t + "/sda", tarfile.BLKTYPE)], "Disallowed tar member type (4): %r" % (t + "/sda")),
        ("fifo", [special_member(t + "/pipe", tarfile.FIFOTYPE)], "Disallowed tar member type (6): %r" % (t + "/pipe")),
        ("second top directory", [file_member("velmora-mailbox-v1.0.11/x")], "Multiple top-level directories in archive"),
        ("top directory in other case", [file_member("Velmora-mailbox-v1.0.10/x")], "Multiple top-level directories in archive"),
        ("member 2001", many, "Too many tar members (> 2000)"),
        ("member over 8 MiB", [file_member(t + "/big.bin", bytes(MAX_MEMBER + 1))], "Tar member exceeds size limit: %r (%d)" % (t + "/big.bin", MAX_MEMBER + 1)),
        ("total over 64 MiB", big, "Total extracted size exceeds 67108864 bytes"),
    ]
    refusals = [(label, release_members() + extra, text) for label, extra, text in cases]
    refusals += [(label, members, text) for label, members, text in [
        ("top without patch", [dir_member("velmora-mailbox-v1.0")] + release_members(),
         "Unexpected top-level directory name: 'velmora-mailbox-v1.0'"),
        ("top prefix in other case", release_members("Velmora-Mailbox-v1.0.10"),
         "Unexpected top-level directory name: 'Velmora-Mailbox-v1.0.10'"),
        ("top component of 7 digits", release_members("velmora-mailbox-v1.0.1000000"),
         "Unexpected top-level directory name: 'velmora-mailbox-v1.0.1000000'"),
        ("file at the top", [file_member("release.json", b"{}")], "Unexpected top-level directory name: 'release.json'"),
        ("no release.json", release_members(release_json=False), "Missing release.json inside archive"),
        ("release.json a directory", [dir_member(t + "/release.json")] + release_members(release_json=False),
         "Missing release.json inside archive"),
        ("release.json not JSON", release_members(release_json=b"{version"), re.compile(r"\AERROR: Invalid release\.json: .+\n\Z")),
        ("release.json not UTF-8", release_members(release_json=b'{"version": "\xff"}'), re.compile(r"\AERROR: Invalid release\.json: .+\n\Z")),
        ("release.json an array", release_members(release_json=b'["1.0.10"]'), "release.json must be a JSON object"),
        ("version a number", release_members(release_json=b'{"version": 1.0}'), "Version must match X.Y.Z: '1.0'"),
        ("version missing", release_members(release_json=b'{"name": "x"}'), "Version must match X.Y.Z: ''"),
        ("version mismatch", release_members(version="1.0.11"), "release.json version (1.0.11) mismatches top-level directory (1.0.10)"),
        ("version differently written", release_members(version="1.0.010"), "release.json version (1.0.010) mismatches top-level directory (1.0.10)"),
        # The installer later reads the installed copy with its first-occurrence reader.
        ("version given twice", release_members(release_json=b'{"version": "1.0.11", "version": "1.0.10"}'),
         AMBIGUOUS + "duplicate member"),
        ("version given twice alike", release_members(release_json=b'{"version": "1.0.10", "version": "1.0.10"}'),
         AMBIGUOUS + "duplicate member"),
        ("version earlier as a value", release_members(release_json=b'{"note": "version", "version": "1.0.10"}'),
         AMBIGUOUS + "its first occurrence is not a string member"),
        ("version earlier in a nested object",
         release_members(release_json=b'{"meta": {"version": "1.0.9"}, "version": "1.0.10"}'),
         AMBIGUOUS + "its first occurrence reads '1.0.9'"),
        ("version earlier as a nested number",
         release_members(release_json=b'{"meta": {"version": 1}, "version": "1.0.10"}'),
         AMBIGUOUS + "its first occurrence is not a string member"),
        ("version earlier, written with escapes",
         release_members(release_json=b'{"meta": {"version": "\\u0031.0\\u002e9"}, "version": "1.0.10"}'),
         AMBIGUOUS + "its first occurrence reads '1.0.9'"),
        ("version earlier with a lone surrogate",
         release_members(release_json=b'{"meta": {"version": "1.0.10\\ud800"}, "version": "1.0.10"}'),
         AMBIGUOUS + "its first occurrence is not a string member"),
        ("name with a unicode escape", release_members(release_json=b'{"\\u0076ersion": "1.0.10"}'),
         AMBIGUOUS + "its first occurrence is not a string member"),
        ("no entry.py", release_members(entry=False), "Archive missing required protocol-1 entrypoint installer/entry.py"),
        ("entry.py a directory", release_members(entry=False) + [dir_member(t + "/installer/entry.py")],
         "Archive missing required protocol-1 entrypoint installer/entry.py"),
        ("empty archive", [], "Empty tar archive"),
    ]]
    return refusals


class MemberRuleTests(ScriptRuns):

    def test_refusals(self):
        for index, (label, members, text) in enumerate(_member_refusals()):
            tar = self.archive(members, name="case%d.tar.gz" % index)
            for variant in VARIANTS:
                with self.subTest(case=label, variant=variant[0]):
                    dest = self.new_dest()
                    self.assert_refused(variant, [tar, dest, "--min-version", "1.0.9"], text, dest=dest)
            os.remove(tar)
            for run in os.listdir(self.sandbox):
                shutil.rmtree(self.path(run))

    def test_boundaries_and_lookalike_names_are_accepted(self):
        t = TOP
        names = ["console", "x~a", "COM10.txt", "CON-fig", "a.b.c", "lpt", "~1a", "caf\u00e9 ok"]
        members = release_members() + [file_member("%s/ok/%s" % (t, n), b"ok") for n in names]
        members += [file_member("%s/exact.bin" % t, bytes(MAX_MEMBER))]
        used = sum(len(d) for _, d in members if d)
        members += [file_member("%s/fill%d.bin" % (t, i), bytes(MAX_MEMBER)) for i in range(6)]
        members += [file_member("%s/rest.bin" % t, bytes(64 * MIB - used - 6 * MAX_MEMBER))]
        members += [file_member("%s/n%04d" % (t, i), b"") for i in range(2000 - len(members))]
        self.assertEqual(len(members), 2000)
        tar = self.archive(members)
        for variant in VARIANTS:
            with self.subTest(variant=variant[0]):
                dest = self.new_dest()
                root = self.assert_success(variant, [tar, dest, "--min-version", "1.0.9"], dest)
                self.assertEqual(sorted(os.listdir(os.path.join(root, "ok"))), sorted(names))
                self.assertEqual(os.path.getsize(os.path.join(root, "exact.bin")), MAX_MEMBER)
                shutil.rmtree(dest)


    def test_release_json_both_readers_agree_on_is_accepted(self):
        texts = [
            b'{ "version" :\t\r\n"1.0.10" }',
            b'{"version": "1.0.10", "meta": {"version": "2.0.0"}, "note": "version"}',
            b'{"name": "x", "version": "1.0.10", "versions": ["1.0.9"]}',
            b'{"meta": {"version": "1.0.10"}, "version": "1.0.10"}',
            # Escapes as a JSON encoder writes them (Python's json.dumps by default).
            b'{"version": "1.0.1\\u0030", "name": "v\\u00e9ridod \\ud83d\\ude00 \\b\\f\\/"}',
        ]
        for index, text in enumerate(texts):
            tar = self.archive(release_members(release_json=text), name="agree%d.tar.gz" % index)
            for variant in VARIANTS:
                with self.subTest(release_json=text, variant=variant[0]):
                    dest = self.new_dest()
                    root = self.assert_success(variant, [tar, dest, "--min-version", "1.0.9"], dest)
                    with open(os.path.join(root, "release.json"), "rb") as f:
                        self.assertEqual(f.read(), text)


# ---- the stream: gzip, tar headers, extended headers, sparse members ------------

BLOCK = 512
CAP = 16 * 1024  # extended-header bytes in front of one member, and global ones


def padded(data):
    return data + bytes(-len(data) % BLOCK)


def header(name, kind=tarfile.REGTYPE, size=0, fmt=tarfile.USTAR_FORMAT, **fields):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = size
    info.mode = 0o644
    for key, value in fields.items():
        setattr(info, key, value)
    return info.tobuf(fmt, "utf-8", "strict")


def with_checksum(block):
    """The block with its header checksum recomputed."""
    block = bytearray(block)
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def pax_record(key, value):
    body = ("%s=%s\n" % (key, value)).encode()
    length = len(body) + 1
    while len(str(length)) + len(body) + 1 != length:
        length = len(str(length)) + len(body) + 1
    return b"%d " % length + body


def pax_record_of_size(size):
    """A comment record of exactly `size` bytes."""
    for digits in range(1, 8):
        record = pax_record("comment", "x" * (size - digits - len(" comment=\n")))
        if len(record) == size:
            return record
    raise ValueError(size)


def extended(kind, body, name="././@PaxHeader"):
    return header(name, kind, len(body)) + padded(body)


def file_entry(name, data, **fields):
    return header(name, size=len(data), **fields) + padded(data)


def release_entries(extra=b""):
    """The blocks of a well-formed release; `extra` goes in front of the end marker."""
    entries = b""
    for info, data in release_members():
        entries += info.tobuf(tarfile.USTAR_FORMAT, "utf-8", "strict") + (padded(data) if data else b"")
    return entries + extra


END = bytes(2 * BLOCK)


def gz(data, level=1):
    return gzip.compress(data, compresslevel=level)


def member_offset(tar_data, name):
    with tarfile.open(fileobj=io.BytesIO(tar_data), mode="r:") as tar:
        return tar.getmember(name).offset


def sparse_gnu_entry(name, real_size, data):
    """An old-GNU sparse member: one data region, the rest holes up to real_size."""
    block = bytearray(header(name, tarfile.GNUTYPE_SPARSE, len(data), tarfile.GNU_FORMAT))
    block[386:398] = b"%011o\0" % 0
    block[398:410] = b"%011o\0" % len(data)
    block[483:495] = b"%011o\0" % real_size
    return with_checksum(block) + padded(data)


def _stream_refusals():
    t = TOP
    good = release_entries() + END
    after = t + "/after.txt"
    damaged = release_entries(file_entry(after, b"after")) + END
    at = member_offset(damaged, after)
    bad_sum = bytearray(damaged)
    bad_sum[at] ^= 0x01  # name changed, checksum not
    zeroed = bytearray(damaged)
    zeroed[at:at + BLOCK] = bytes(BLOCK)
    cut = release_entries(file_entry(after, b"after"))
    stream = gz(good)
    two_members = gz(damaged[:at + 100]) + gz(damaged[at + 100:])
    big = release_entries() + file_entry(t + "/big.bin", os.urandom(4 * BLOCK))
    big_at = member_offset(big + END, t + "/big.bin")

    def crc_flipped(data):
        return data[:-8] + bytes([data[-8] ^ 0xFF]) + data[-7:]

    negative = bytearray(header("././@PaxHeader", tarfile.XHDTYPE))
    negative[124:136] = b"\xff" * 12  # base-256 size field: -1
    negative_size = with_checksum(negative)
    over = CAP - BLOCK + 1  # with its 512-byte block, one byte over the cap
    local = pax_record_of_size(over)
    sparse_data = b"s" * BLOCK
    sparse_map = padded(b"1\n0\n%d\n" % BLOCK)
    cases = [
        # damaged tar headers: every member after them would be lost
        ("bad header checksum mid-archive", gz(bytes(bad_sum)), "Corrupt archive: invalid tar header (bad checksum)"),
        ("zeroed header mid-archive", gz(bytes(zeroed)), "Corrupt archive: data after the end-of-archive marker"),
        ("no end-of-archive marker", gz(cut), "Corrupt archive: tar stream ends without an end-of-archive marker"),
        ("header cut short", gz(cut[:at + 300]), "Corrupt archive: truncated tar header"),
        ("member body cut short", gz((big + END)[:big_at + BLOCK + 700]), "Corrupt archive: unexpected end of data"),
        ("non-zero data after the end marker", gz(good + b"x" * 10), "Corrupt archive: data after the end-of-archive marker"),
        ("more than 1 MiB of padding", gz(good + bytes(MIB - BLOCK + 1)),
         "Corrupt archive: more than 1048576 bytes after the end-of-archive marker"),
        # damaged gzip streams
        ("gzip CRC wrong", crc_flipped(stream), "Corrupt archive: gzip CRC-32 mismatch"),
        ("gzip length wrong", stream[:-1] + bytes([stream[-1] ^ 0x01]), "Corrupt archive: gzip length mismatch"),
        ("gzip trailer missing", stream[:-8], "Corrupt archive: gzip trailer missing"),
        ("gzip trailer cut short", stream[:-3], "Corrupt archive: gzip trailer missing"),
        ("deflate stream cut short", stream[:-12], "Corrupt archive: gzip stream is truncated"),
        ("garbage after the gzip stream", stream + b"garbage", "Corrupt archive: data after the gzip stream"),
        ("second gzip member damaged", two_members[:-8] + b"\0\0\0\0" + two_members[-4:],
         "Corrupt archive: gzip CRC-32 mismatch"),
        # extended headers over the cap, refused before their body is read
        ("PAX local header over the cap", gz(extended(tarfile.XHDTYPE, local) + good),
         "Extended tar headers exceed 16384 bytes (type x)"),
        ("PAX global header over the cap", gz(extended(tarfile.XGLTYPE, local) + good),
         "Extended tar headers exceed 16384 bytes (type g)"),
        ("Solaris extended header over the cap", gz(extended(tarfile.SOLARIS_XHDTYPE, local) + good),
         "Extended tar headers exceed 16384 bytes (type X)"),
        ("GNU long link over the cap",
         gz(release_entries(extended(tarfile.GNUTYPE_LONGLINK, b"l" * over, "././@LongLink")
                            + file_entry(t + "/linked", b"x")) + END),
         "Extended tar headers exceed 16384 bytes (type K)"),
        ("GNU long name over the cap",
         gz(release_entries(extended(tarfile.GNUTYPE_LONGNAME, b"n" * over, "././@LongLink")
                            + file_entry(t + "/n", b"x")) + END),
         "Extended tar headers exceed 16384 bytes (type L)"),
        ("PAX header with a negative size", gz(negative_size + good),
         "Corrupt archive: invalid tar header (negative size)"),
        ("33 empty PAX headers in front of one member",
         gz(release_entries(extended(tarfile.XHDTYPE, b"") * 32 + extended(tarfile.XHDTYPE, b"")
                            + file_entry(t + "/x", b"x")) + END),
         "Extended tar headers exceed 16384 bytes (type x)"),
        ("global headers adding up over the cap",
         gz(release_entries(b"".join(extended(tarfile.XGLTYPE, pax_record_of_size(CAP // 3)) + file_entry("%s/g%d" % (t, i), b"g")
                                     for i in range(3))) + END),
         "Extended tar headers exceed 16384 bytes (type g)"),
        # sparse members, which expand to their real size
        ("GNU sparse member", gz(release_entries(sparse_gnu_entry(t + "/holes.bin", 4 * MIB, sparse_data)) + END),
         "Disallowed tar member type (S): %r" % (t + "/holes.bin")),
        ("PAX sparse member 0.0",
         gz(release_entries(extended(tarfile.XHDTYPE, pax_record("GNU.sparse.size", 4 * MIB)
                                     + pax_record("GNU.sparse.numblocks", 1) + pax_record("GNU.sparse.offset", 0)
                                     + pax_record("GNU.sparse.numbytes", BLOCK) + pax_record("path", t + "/s00.bin"))
                            + file_entry(t + "/s00.bin", sparse_data)) + END),
         "Disallowed sparse tar member: %r" % (t + "/s00.bin")),
        ("PAX sparse member 0.1",
         gz(release_entries(extended(tarfile.XHDTYPE, pax_record("GNU.sparse.size", 4 * MIB)
                                     + pax_record("GNU.sparse.map", "0,%d" % BLOCK) + pax_record("path", t + "/s01.bin"))
                            + file_entry(t + "/s01.bin", sparse_data)) + END),
         "Disallowed sparse tar member: %r" % (t + "/s01.bin")),
        ("PAX sparse member 1.0",
         gz(release_entries(extended(tarfile.XHDTYPE, pax_record("GNU.sparse.major", 1) + pax_record("GNU.sparse.minor", 0)
                                     + pax_record("GNU.sparse.name", t + "/s10.bin")
                                     + pax_record("GNU.sparse.realsize", 4 * MIB))
                            + file_entry(t + "/GNUSparseFile.0/s10.bin", sparse_map + sparse_data)) + END),
         "Disallowed sparse tar member: %r" % (t + "/s10.bin")),
    ]
    return cases


class StreamRuleTests(ScriptRuns):

    def write_raw(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def test_refusals(self):
        for index, (label, data, text) in enumerate(_stream_refusals()):
            tar = self.write_raw("stream%d.tar.gz" % index, data)
            for variant in VARIANTS:
                with self.subTest(case=label, variant=variant[0]):
                    dest = self.new_dest()
                    self.assert_refused(variant, [tar, dest, "--min-version", "1.0.9"], text, dest=dest)

    def test_accepted_forms(self):
        t = TOP
        names = [t + "/release.json", t + "/installer", t + "/installer/entry.py"]
        whole = release_entries(file_entry(t + "/after.txt", b"after")) + END
        split = member_offset(whole, t + "/after.txt") + 100
        at_cap = pax_record_of_size(CAP - BLOCK)
        long_path = t + "/" + "\u8def" * 80
        long_name = t + "/" + "d" * 200 + "/" + "g" * 200
        cases = [
            ("tar split across two gzip members", gz(whole[:split]) + gz(whole[split:]), names + [t + "/after.txt"]),
            ("1 MiB of zero padding after the end marker", gz(release_entries() + END + bytes(MIB - BLOCK)), names),
            ("gzip header with name, comment and extra fields",
             b"\x1f\x8b\x08\x1c" + bytes(6) + b"\x03\x00abc" + b"name\0" + b"comment\0"
             + gz(release_entries() + END)[10:], names),
            ("extended headers at the cap",
             extended(tarfile.XGLTYPE, at_cap) + release_entries(extended(tarfile.XHDTYPE, at_cap)
                                                                 + file_entry(t + "/p", b"p")) + END,
             names + [t + "/p"]),
            ("a PAX path and a GNU long name",
             release_entries(extended(tarfile.XHDTYPE, pax_record("path", long_path)) + file_entry(t + "/short", b"1")
                             + extended(tarfile.GNUTYPE_LONGNAME, long_name.encode() + b"\0", "././@LongLink")
                             + file_entry(t + "/g", b"2")) + END,
             names + [long_path, long_name, long_name.rsplit("/", 1)[0]]),
        ]
        for index, (label, data, expected) in enumerate(cases):
            if not data.startswith(b"\x1f\x8b"):
                data = gz(data)
            tar = self.write_raw("accepted%d.tar.gz" % index, data)
            for variant in VARIANTS:
                with self.subTest(case=label, variant=variant[0]):
                    dest = self.new_dest()
                    root = self.assert_success(variant, [tar, dest, "--min-version", "1.0.9"], dest)
                    found = {os.path.relpath(os.path.join(d, n), dest).replace(os.sep, "/")
                             for d, ds, fs in os.walk(root) for n in ds + fs}
                    self.assertEqual(found, set(expected) - {t})


class ExtendedHeaderMemoryTests(ScriptRuns):
    """A small archive whose extended header declares 1 GiB, and whose body is
    really there (zeros compress about a thousandfold): refused at the header,
    with the peak memory of an ordinary run."""

    LIMIT = 1024 * MIB  # address space of the script, so a returning fault cannot take the machine

    def run_measured(self, variant, args):
        """Exit code, both outputs and the resource usage of one run."""
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (self.LIMIT, self.LIMIT))
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(variant[1] + [SCRIPT] + list(args), cwd=self.sandbox,
                                    stdout=out, stderr=err, preexec_fn=limit)
            _, status, usage = os.wait4(proc.pid, 0)
            proc.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            return proc.returncode, out.read().decode(), err.read().decode(), usage

    def bomb(self, name, kind, header_name):
        deflate = zlib.compressobj(9, zlib.DEFLATED, 31)
        chunk = bytes(MIB)
        with open(self.path(name), "wb") as f:
            f.write(deflate.compress(header(header_name, kind, 1024 * MIB)))
            for _ in range(1024):
                f.write(deflate.compress(chunk))
            f.write(deflate.compress(release_entries() + END) + deflate.flush())
        self.assertLess(os.path.getsize(self.path(name)), 2 * MIB)
        return self.path(name)

    def test_declared_gigabyte_header_is_refused_with_flat_memory(self):
        normal = self.archive(release_members())
        bombs = [(self.bomb("pax.tar.gz", tarfile.XHDTYPE, "././@PaxHeader"), "x"),
                 (self.bomb("longname.tar.gz", tarfile.GNUTYPE_LONGNAME, "././@LongLink"), "L")]
        for variant in VARIANTS:
            with self.subTest(variant=variant[0]):
                dest = self.new_dest()
                rc, out, err, usage = self.run_measured(variant, [normal, dest])
                self.assertEqual((rc, err), (0, ""))
                baseline = usage.ru_maxrss
                for tar, kind in bombs:
                    dest = self.new_dest()
                    rc, out, err, usage = self.run_measured(variant, [tar, dest])
                    self.assertEqual((rc, out, err), (1, "", "ERROR: Extended tar headers exceed 16384 bytes (type %s)\n" % kind))
                    # ru_maxrss is in KiB on Linux.
                    self.assertLess(usage.ru_maxrss, baseline + 8 * 1024,
                                    "peak %d KiB, ordinary run %d KiB" % (usage.ru_maxrss, baseline))


# ---- tarball and destination --------------------------------------------------

class InputPathTests(ScriptRuns):

    def test_tarball_refusals(self):
        good = self.archive(release_members())
        os.mkdir(self.path("a-directory"))
        os.mkfifo(self.path("a-fifo"))
        open(self.path("empty.tar.gz"), "wb").close()
        with open(self.path("huge.tar.gz"), "wb") as f:
            f.truncate(20 * MIB + 1)
        with open(self.path("garbage.tar.gz"), "wb") as f:
            f.write(b"this is not gzip data")
        os.symlink(good, self.path("link.tar.gz"))
        cases = [
            ("missing", self.path("missing.tar.gz"), re.compile(r"\AERROR: Cannot safely open tarball: \[Errno 2\] .+\n\Z")),
            ("directory", self.path("a-directory"), "Tarball path is not a regular file"),
            ("fifo, without blocking", self.path("a-fifo"), "Tarball path is not a regular file"),
            ("empty", self.path("empty.tar.gz"), "Tarball size invalid or exceeds 20971520 bytes"),
            ("one byte over 20 MiB", self.path("huge.tar.gz"), "Tarball size invalid or exceeds 20971520 bytes"),
            ("symlink", self.path("link.tar.gz"), "Refusing symlink or reparse point: %r" % self.path("link.tar.gz")),
            ("not gzip", self.path("garbage.tar.gz"), re.compile(r"\AERROR: .*gzip.*\n\Z")),
        ]
        for variant in VARIANTS:
            for label, tarball, text in cases:
                with self.subTest(case=label, variant=variant[0]):
                    dest = self.new_dest()
                    self.assert_refused(variant, [tarball, dest], text, dest=dest)

    def test_unusable_destination_is_refused_before_the_archive_is_read(self):
        # The tarball is not gzip data: only a refusal before reading it names the destination.
        garbage = self.path("garbage.tar.gz")
        with open(garbage, "wb") as f:
            f.write(b"this is not gzip data")
        os.makedirs(self.path("holds-file"))
        with open(self.path("holds-file", "keep.txt"), "wb") as f:
            f.write(b"keep")
        with open(self.path("a-file"), "wb") as f:
            f.write(b"file")
        os.makedirs(self.path("empty-target"))
        os.symlink(self.path("empty-target"), self.path("link-to-empty"))
        os.symlink(self.path("nowhere", "x"), self.path("dangling"))
        text = "Destination directory already exists and is non-empty"
        for variant in VARIANTS:
            for label in ("holds-file", "a-file", "link-to-empty", "dangling"):
                with self.subTest(case=label, variant=variant[0]):
                    self.assert_refused(variant, [garbage, self.path(label)], text)
        self.assertEqual(os.listdir(self.path("holds-file")), ["keep.txt"])
        self.assertEqual(os.listdir(self.path("empty-target")), [])
        self.assertFalse(os.path.lexists(self.path("nowhere")))


# ---- success ------------------------------------------------------------------

class SuccessTests(ScriptRuns):

    def test_extracts_tree_answers_one_json_line_and_sets_modes(self):
        t = TOP
        files = {
            t + "/release.json": (json.dumps({"version": "1.0.10", "name": "x"}).encode(), 0o644, 0o644),
            t + "/installer/entry.py": (b"print('core')\n", 0o755, 0o755),
            t + "/bin/tool": (b"#!/bin/sh\n", 0o700, 0o755),
            t + "/bin/setuid": (b"s", 0o4755, 0o755),
            t + "/bin/owner-exec-only": (b"e", 0o100, 0o755),
            t + "/docs/private.txt": (b"p", 0o600, 0o644),
            t + "/deep/no/dir/entries/file.txt": (b"d" * 70000, 0o664, 0o644),
            t + "/\u6587\u6863/\u8bf4\u660e.txt": ("\u8bf4\u660e".encode(), 0o644, 0o644),
        }
        members = [dir_member(t, 0o700), dir_member(t + "/installer", 0o777), dir_member(t + "/bin", 0o700)]
        members += [file_member(name, data, mode) for name, (data, mode, _) in files.items()]
        tar = self.archive(members)
        for variant in VARIANTS:
            for existing in (False, True):
                with self.subTest(variant=variant[0], existing_empty_destination=existing):
                    dest = self.new_dest("\u8f93\u51fa/extracted")
                    if existing:
                        os.makedirs(dest)
                    args = [tar, dest, "--min-version", "1.0.9", "--installed-version", "1.0.10"]
                    before = tree(self.sandbox)
                    root = self.assert_success(variant, args, dest, umask=0o077)
                    parent = os.path.relpath(os.path.dirname(dest), self.sandbox)
                    self.assertEqual(tree(self.sandbox, skip=dest) - before, set() if existing else {parent})
                    self.assertEqual(stat.S_IMODE(os.stat(dest).st_mode), 0o700)
                    for name, (data, _, want_mode) in files.items():
                        path = os.path.join(os.path.dirname(root), *name.split("/"))
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), data, name)
                        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), want_mode, name)
                    for sub in ("", "installer", "bin"):
                        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(root, sub)).st_mode), 0o755, sub)
                    found = {os.path.relpath(os.path.join(d, n), os.path.dirname(root)).replace(os.sep, "/")
                             for d, _, ns in os.walk(root) for n in ns}
                    self.assertEqual(found, set(files))


# ---- in-process, on the imported script ----------------------------------------

class ImportedScriptTests(unittest.TestCase):

    def setUp(self):
        self.mod = load_script_module()
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="vlm-extract-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def refusal(self, *args):
        with self.assertRaises(self.mod.SafeExtractError) as ctx:
            self.mod.safe_extract_and_check(*args)
        return str(ctx.exception)

    def test_script_text_and_interface(self):
        with open(SCRIPT, "rb") as f:
            raw = f.read()
        raw.decode("ascii")
        self.assertNotIn(b"\r", raw)
        self.assertTrue(raw.startswith(b"#!/usr/bin/env python3\n"))
        self.assertIn(b"safe_extract_and_check", raw)
        module = ast.parse(raw, feature_version=(3, 9))
        self.assertTrue(ast.get_docstring(module))
        imported = set()
        for node in ast.walk(module):
            if isinstance(node, ast.Import):
                imported.update(alias.name for alias in node.names)
            elif isinstance(node, ast.ImportFrom):
                imported.add(node.module)
        self.assertLessEqual(imported, {"json", "os", "re", "stat", "sys", "tarfile", "unicodedata", "zlib"})
        m = self.mod
        self.assertEqual((m.MAX_TAR_BYTES, m.MAX_MEMBERS, m.MAX_MEMBER_BYTES, m.MAX_TOTAL_BYTES,
                          m.MAX_WIN_FULL_PATH_LEN), (20971520, 2000, 8388608, 67108864, 240))
        self.assertEqual(len(m._WINDOWS_RESERVED_NAMES), 33)
        self.assertLessEqual({"COM0", "LPT0", "COM9", "LPT9", "COM\u00b3"}, m._WINDOWS_RESERVED_NAMES)
        self.assertEqual(set(m._FORBIDDEN_WIN_CHARS), set(':*?"<>|/\\\x00'))
        self.assertEqual(m._IS_WINDOWS, sys.platform == "win32")
        self.assertEqual(m.TOP_DIR_RE.match("velmora-mailbox-v1.22.333").group(1), "1.22.333")
        self.assertEqual(m.parse_semver("1.0.10"), (1, 0, 10))
        for value in (None, 10, b"1.0.10"):
            with self.assertRaisesRegex(m.SafeExtractError, r"\AInvalid version string: "):
                m.parse_semver(value)
        with self.assertRaisesRegex(m.SafeExtractError, r"\AEmpty or overlong tar member name\Z"):
            m._validate_member_name(None)
        self.assertEqual(m._canon_key(["A", "Caf\u00e9"]), m._canon_key(["a", "cafe\u0301"]))

    def test_first_occurrence_reader_decodes_escapes_as_the_installer_does(self):
        cases = [
            (b'"v\\u00e9ridod \\uD83D\\uDE00 \\b\\f\\n\\x"', "v\u00e9ridod \U0001F600 \b\f\nx".encode()),
            (b'"\\u0000"', b"\0"),
            (b'"\\ud83d"', None), (b'"\\ud83d\\u0041"', None), (b'"\\ude00"', None),
            (b'"\\u00e"', None), (b'"\\u+0e9"', None), (b'"\\u 0e9"', None), (b'"\\u00e9', None),
        ]
        for value, read in cases:
            with self.subTest(value=value):
                self.assertEqual(self.mod._first_string_member(b'{"v": ' + value + b"}", b"v"), read)

    def test_simulated_windows_path_length_cap(self):
        # Windows counts UTF-16 code units: a character above U+FFFF is two.
        dest = os.path.join(self.tmp, "d")
        base = len(os.path.join(dest, TOP, ""))
        emoji = "\U0001F600"
        tail = 239 - base - 2 * 60 - 2  # after 60 emoji in two folders: 239 units
        self.assertGreater(tail, 0)

        def emoji_name(tail):
            return "/".join([emoji * 30, emoji * 30, "x" * tail])

        cases = [
            ("x" * (239 - base), 239, False),
            ("x" * (240 - base), 240, True),
            (emoji_name(tail), 239, False),
            (emoji_name(tail + 1), 240, True),
            (emoji_name(tail + 51), 290, True),  # 230 code points
        ]
        for index, (name, units, refused) in enumerate(cases):
            out = os.path.join(dest, TOP, name)
            with self.subTest(units=units, code_points=len(out)):
                tar = write_archive(os.path.join(self.tmp, "%d.tar.gz" % index),
                                    release_members() + [file_member(TOP + "/" + name, b"data")])
                self.assertEqual(len(out.encode("utf-16-le")) // 2, units)
                shutil.rmtree(dest, ignore_errors=True)
                with mock.patch.object(self.mod, "_IS_WINDOWS", True):
                    if refused:
                        self.assertEqual(self.refusal(tar, dest, "1.0.9"),
                                         "Extracted path exceeds Windows safe length cap: %r" % out)
                        self.assertFalse(os.path.exists(out))
                    else:
                        self.assertEqual(self.mod.safe_extract_and_check(tar, dest, "1.0.9"),
                                         (os.path.join(dest, TOP), "1.0.10"))
                        self.assertTrue(os.path.isfile(out))

    def test_simulated_windows_reparse_attribute_is_refused(self):
        real_lstat = os.lstat

        def lstat_marking(target):
            def fake(path, *args, **kwargs):
                st = real_lstat(path, *args, **kwargs)
                if os.path.abspath(path) != target:
                    return st
                return types.SimpleNamespace(st_mode=st.st_mode, st_size=st.st_size,
                                             st_file_attributes=stat.FILE_ATTRIBUTE_REPARSE_POINT)
            return fake

        tar = write_archive(os.path.join(self.tmp, "r.tar.gz"), release_members())
        dest = os.path.join(self.tmp, "d")
        root = os.path.join(dest, TOP)
        cases = [
            (tar, "Refusing symlink or reparse point: %r" % tar),
            (dest, "Destination directory already exists and is non-empty"),
            (os.path.join(root, "release.json"), "Missing release.json inside archive"),
            (os.path.join(root, "installer", "entry.py"),
             "Archive missing required protocol-1 entrypoint installer/entry.py"),
        ]
        for target, text in cases:
            for windows in (True, False):
                with self.subTest(target=os.path.basename(target), simulated_windows=windows):
                    shutil.rmtree(dest, ignore_errors=True)
                    os.makedirs(dest)
                    with mock.patch.object(self.mod, "_IS_WINDOWS", windows), \
                            mock.patch("os.lstat", lstat_marking(target)):
                        if windows:
                            self.assertEqual(self.refusal(tar, dest, "1.0.9"), text)
                        else:
                            self.assertEqual(self.mod.safe_extract_and_check(tar, dest, "1.0.9"), (root, "1.0.10"))

    def test_simulated_member_streams_that_lie_or_are_missing(self):
        # tarfile bounds a member's stream by its header, so a stream that
        # yields more than declared, or none at all, is simulated.
        name = TOP + "/lies.bin"
        tar = write_archive(os.path.join(self.tmp, "r.tar.gz"),
                            release_members() + [file_member(name, b"h" * 1024)])
        real_extractfile = tarfile.TarFile.extractfile
        streams = []

        def oversized(self_tar, member):
            if member.name != name:
                return real_extractfile(self_tar, member)
            streams.append(io.BytesIO(b"L" * (MAX_MEMBER + 1)))
            return streams[-1]

        def missing(self_tar, member):
            return None if member.name == name else real_extractfile(self_tar, member)

        cases = [(oversized, "Stream size exceeded limit for %r" % name),
                 (missing, "Unable to read tar member stream: %r" % name)]
        for fake, text in cases:
            with self.subTest(stream=fake.__name__):
                dest = os.path.join(self.tmp, fake.__name__)
                with mock.patch.object(tarfile.TarFile, "extractfile", fake):
                    self.assertEqual(self.refusal(tar, dest, "1.0.9"), text)
                out = os.path.join(dest, TOP, "lies.bin")
                if fake is oversized:
                    self.assertLessEqual(os.path.getsize(out), MAX_MEMBER)
                    self.assertTrue(streams[-1].closed)
                else:
                    self.assertFalse(os.path.exists(out))

    def test_simulated_data_filter_refusal_is_reported(self):
        tar = write_archive(os.path.join(self.tmp, "r.tar.gz"), release_members())

        def refuse(member, dest_path):
            raise tarfile.TarError("simulated refusal")

        with mock.patch.object(tarfile, "data_filter", refuse, create=True):
            self.assertEqual(self.refusal(tar, os.path.join(self.tmp, "d"), "1.0.9"),
                             "tarfile.data_filter rejected %r: simulated refusal" % (TOP + "/release.json"))


# ---- the interpreters and the build -------------------------------------------

def _pe_resource(path, type_id, name_id, lang_id):
    """The bytes of one resource of a PE32+ file, or None."""
    with open(path, "rb") as f:
        pe = f.read()
    header = struct.unpack_from("<I", pe, 0x3C)[0]
    sections, opt_size = struct.unpack_from("<H12xH", pe, header + 6)
    opt = header + 24
    rsrc_rva = struct.unpack_from("<I", pe, opt + 112 + 2 * 8)[0]
    table = opt + opt_size
    for i in range(sections):
        _, vsize, vaddr, rsize, roff = struct.unpack_from("<8sIIII", pe, table + 40 * i)
        if vaddr <= rsrc_rva < vaddr + max(vsize, rsize):
            base = roff + rsrc_rva - vaddr

            def to_file(rva):
                return roff + rva - vaddr

            break
    else:
        return None

    def child(offset, wanted):
        named, ids = struct.unpack_from("<HH", pe, base + offset + 12)
        for k in range(named + ids):
            ident, target = struct.unpack_from("<II", pe, base + offset + 16 + 8 * k)
            if ident == wanted:
                return target & 0x7FFFFFFF
        return None

    offset = 0
    for wanted in (type_id, name_id, lang_id):
        offset = child(offset, wanted)
        if offset is None:
            return None
    data_rva, size = struct.unpack_from("<II", pe, base + offset)
    return pe[to_file(data_rva):to_file(data_rva) + size]


class EnvironmentTests(unittest.TestCase):

    def test_variants_run_the_data_filter_state_they_claim(self):
        self.assertTrue(any(not has for _, _, has in VARIANTS))
        with tempfile.TemporaryDirectory() as tmp:
            probe = os.path.join(tmp, "probe.py")
            with open(probe, "w") as f:
                f.write("import tarfile\nprint(hasattr(tarfile, 'data_filter'))\n")
            for label, command, has_filter in VARIANTS:
                with self.subTest(variant=label):
                    out = subprocess.run(command + [probe], capture_output=True, timeout=60).stdout
                    self.assertEqual(out.decode().strip(), str(has_filter))

    @unittest.skipUnless(os.environ.get("VLM_INSTALLER_EXE"), "no Windows build of the installer in this tree")
    def test_installer_embeds_this_script_as_rcdata_101(self):
        with open(SCRIPT, "rb") as f:
            script = f.read()
        rt_rcdata, lang_en_us = 10, 1033
        self.assertEqual(_pe_resource(os.environ["VLM_INSTALLER_EXE"], rt_rcdata, 101, lang_en_us), script)


if __name__ == "__main__":
    unittest.main()

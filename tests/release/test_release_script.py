"""scripts/release.sh with a code-signing chain and release keys made here,
signing once with the key in a file and once with the key in a SoftHSM2
token: the signed installer verifies against the test root and no longer does
once a byte changes, is stripped with its symbol file beside it, embeds
exactly the values file's keys, hosts and pinned digest, still opens its
window and passes --selftest under Wine; bad inputs are refused before
anything is built."""
import hashlib
import json
import os
import pty
import select
import shutil
import stat
import struct
import subprocess
import tempfile
import termios
import time
import unittest
import zlib

from harness import winebed
from release import support
from standins.bridge_host import BridgeHost, install_bridge, run_count

HOSTS = {
    "VLM_RELEASE_MAIN_HOST": "releases.vendor-test.example",
    "VLM_RELEASE_ASSET_HOST_1": "assets-1.vendor-test.example",
    "VLM_RELEASE_ASSET_HOST_2": "assets-2.vendor-test.example",
    "VLM_API_HOST": "api.vendor-test.example",
}
OTHER_VALUES = {
    "VLM_RELEASE_PATH_PREFIX": "/vendor-test/velmora/releases/download/",
    "VLM_GIT_DOWNLOAD_PAGE": "https://git.vendor-test.example/download/win",
    "VLM_BASE_SETUP_SHA256": hashlib.sha256(b"base setup stand-in").hexdigest(),
    "VLM_BASE_SETUP_SIZE": "4194304",
}
WIDE_VALUES = list(HOSTS) + ["VLM_RELEASE_PATH_PREFIX", "VLM_GIT_DOWNLOAD_PAGE"]
SOURCE_DATE_EPOCH = "1767225600"
KEYS_DIR = os.path.join(support.SOURCE_DIR, "tests", "fixtures", "keys")
EXE_NAME = "Velmora-Veridod-Installer-v1.0.10-win64.exe"
STAND_IN = os.path.join(os.environ.get("VLM_TESTBIN_DIR", ""), "vlm_standin_base_setup.exe")
# Programs release.sh starts that could see a token's PIN.
WATCHED_TOOLS = ("osslsigncode", "openssl", "cmake")
PIN = "pin-4711-of-the-test-token"

work = None
chain = None
values = None
token = None
no_token = support.softhsm_missing()


def public_line(path):
    with open(path) as handle:
        return " ".join(handle.read().split()[:2])


def setUpModule():
    global work, chain, values
    work = tempfile.mkdtemp(prefix="vlm-release-")
    os.makedirs(os.path.join(work, "pki"))
    chain = support.SigningChain(os.path.join(work, "pki"))
    values = dict(HOSTS, **OTHER_VALUES)
    for index in (1, 2):
        values["VLM_RELEASE_KEY_%d" % index] = support.make_release_key(os.path.join(work, "release_key_%d" % index))
    if no_token is None:
        global token
        token = support.SoftToken(os.path.join(work, "token"), chain.key, PIN)


def tearDownModule():
    shutil.rmtree(work, ignore_errors=True)


def write_values(path, entries):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("# Release values of the test vendor\n\n")
        for name, value in entries.items():
            handle.write("%s=%s\n" % (name, value))
    return path


def release_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(SOURCE_DATE_EPOCH=SOURCE_DATE_EPOCH, TMPDIR=work)
    env.update(extra)
    return env


def run_release(source, values_file, out, *options, key=None, cert=None, env=None, umask=None):
    signing = list(options) if "--key-uri" in options else ["--key", key or chain.key] + list(options)
    return subprocess.run(
        [os.path.join(source, "scripts", "release.sh"), "--values", values_file, "--cert", cert or chain.chain,
         "--ca-file", chain.root, "--out", out, "--jobs", support.BUILD_JOBS] + signing,
        env=env or release_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
        start_new_session=True, preexec_fn=None if umask is None else lambda: os.umask(umask))


def token_options():
    return ("--pkcs11-module", token.module, "--key-uri", token.uri)


def token_env(**extra):
    return release_env(**dict(dict(SOFTHSM2_CONF=token.env["SOFTHSM2_CONF"], VLM_PKCS11_PIN=PIN), **extra))


def watch_tools(folder):
    """PATH entries of wrappers that log each start of the watched tools (its
    command line, and whether VLM_PKCS11_PIN was in its environment), then
    run the real program. Returns (PATH value, log file)."""
    os.makedirs(folder)
    log = os.path.join(folder, "starts.log")
    for tool in WATCHED_TOOLS:
        wrapper = os.path.join(folder, tool)
        with open(wrapper, "w") as handle:
            handle.write('#!/bin/sh\nprintf "%%s pin-in-env=%%s\\n" "$0 $*" "${VLM_PKCS11_PIN+yes}" >> %s\n'
                         'exec %s "$@"\n' % (log, shutil.which(tool)))
        os.chmod(wrapper, 0o755)
    return folder + os.pathsep + os.environ["PATH"], log


def run_on_terminal(args, env, answer, prompt=b"PIN of the token"):
    """Runs args with a new terminal as its controlling terminal, types
    answer and a newline once prompt has appeared and the terminal has
    stopped echoing (as a person types a secret once the prompt is up: the
    prompt comes first and `read -s` turns echo off after it, a moment later
    on a loaded machine); returns (exit status, everything the terminal
    showed)."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve(args[0], args, env)
    shown, answered = b"", False
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        waiting = not answered and prompt in shown
        if waiting and not termios.tcgetattr(terminal)[3] & termios.ECHO:
            os.write(terminal, answer + b"\n")
            answered = True
            continue
        ready, _, _ = select.select([terminal], [], [], 0.05 if waiting else 600)
        if not ready:
            continue
        try:
            piece = os.read(terminal, 4096)
        except OSError:  # the child has ended and closed the terminal
            break
        if not piece:
            break
        shown += piece
    else:
        os.kill(pid, 9)
    os.close(terminal)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), shown.decode("utf-8", "replace")


def configure_release(source, tree, entries):
    """cmake's release configuration of source with the given cache values."""
    return subprocess.run(["cmake", "--preset", "win64-release", "-B", tree]
                          + ["-D%s:STRING=%s" % item for item in entries.items()],
                          cwd=source, env=release_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True)


def section_names(exe):
    listing = support.run(["x86_64-w64-mingw32-objdump", "-h", exe]).stdout.decode()
    return [line.split()[1] for line in listing.splitlines() if line.strip()[:1].isdigit()]


def debuglink(exe):
    """(file name, CRC-32) named by the image's .gnu_debuglink section."""
    dumped = exe + ".link"
    support.run(["x86_64-w64-mingw32-objcopy", "--dump-section", ".gnu_debuglink=" + dumped, exe, exe + ".copy"])
    section = support.read(dumped)
    end = section.index(b"\0")
    return section[:end].decode(), struct.unpack_from("<I", section, (end + 4) // 4 * 4)[0]


def one_line(text):
    """Text with its line breaks and runs of spaces as single spaces (cmake
    wraps its messages)."""
    return " ".join(text.split())


def verify(exe, *options):
    return subprocess.run(["osslsigncode", "verify"] + list(options) + ["-in", exe],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)


class SignedRelease(unittest.TestCase):
    """Two releases from two copies of the source: one signed with the key in a
    file, under umask 077; one signed with the key in a SoftHSM2 token (the
    key in a file again where SoftHSM2 is missing) and time-stamped."""

    @classmethod
    def setUpClass(cls):
        values_file = write_values(os.path.join(work, "values.txt"), values)
        cls.runs = {}
        path, cls.starts_log = watch_tools(os.path.join(work, "watched"))
        with support.TimestampServer(chain) as tsa:
            stamped = ("--timestamp-url", tsa.url)
            for name, place, options, env, umask in (
                    ("plain", "a", (), release_env(), 0o077),
                    ("token", os.path.join("bb", "longer-path"),
                     stamped + (token_options() if token else ()), token_env(PATH=path) if token else None, None)):
                source = support.copy_source(os.path.join(work, place, "src"))
                out = os.path.join(work, "out-" + name)
                result = run_release(source, values_file, out, *options, env=env, umask=umask)
                if result.returncode != 0:
                    raise AssertionError("release.sh (%s) failed:\n%s\n%s" % (name, result.stdout[-4000:],
                                                                             result.stderr[-4000:]))
                cls.runs[name] = dict(out=out, result=result, exe=os.path.join(out, EXE_NAME),
                                      names=sorted(os.listdir(out)))
            cls.tsa_requests = tsa.requests

    def test_output_is_the_executable_its_symbols_and_their_sums(self):
        for name, run in self.runs.items():
            with self.subTest(run=name):
                published = [EXE_NAME, EXE_NAME + ".debug", "SHA256SUMS"]
                self.assertEqual(run["names"], sorted(published))
                digests = [hashlib.sha256(support.read(os.path.join(run["out"], n))).hexdigest() for n in published[:2]]
                with open(os.path.join(run["out"], "SHA256SUMS")) as handle:
                    self.assertEqual(handle.read(), "%s  %s\n%s  %s\n" % (digests[0], published[0],
                                                                          digests[1], published[1]))
                check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=run["out"], capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertIn(run["exe"], run["result"].stdout)
                self.assertIn(digests[0], run["result"].stdout)
                self.assertIn("CN=Velmora Test Release Signing", run["result"].stdout)
                # Published for everyone to read, though "plain" ran under umask 077.
                for file_name in published:
                    mode = stat.S_IMODE(os.stat(os.path.join(run["out"], file_name)).st_mode)
                    self.assertEqual(mode, 0o644, "%s is %o" % (file_name, mode))

    def test_signature_verifies_against_the_test_root_only(self):
        for name, run in self.runs.items():
            with self.subTest(run=name):
                result = verify(run["exe"], "-CAfile", chain.root)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("Velmora Test Release Signing", result.stdout)
                # The system's trust store does not know the test root.
                self.assertNotEqual(verify(run["exe"]).returncode, 0)

    def test_time_stamp_from_the_given_service(self):
        self.assertGreaterEqual(self.tsa_requests, 1)
        result = verify(self.runs["token"]["exe"], "-CAfile", chain.root, "-TSA-CAfile", chain.root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Timestamp Server Signature verification: ok", result.stdout)
        self.assertNotIn("Timestamp Server Signature", verify(self.runs["plain"]["exe"], "-CAfile", chain.root).stdout)

    def test_one_changed_byte_fails_verification(self):
        for run_name, run in self.runs.items():
            data = support.read(run["exe"])
            text = next((o, s) for o, s, p in support.pe_places(data) if p == ".text")
            places = {"first byte of code": text[0],
                      "inside the embedded extractor script": data.index(b"safe_extract_and_check")}
            for name, offset in places.items():
                with self.subTest(run=run_name, place=name):
                    changed = bytearray(data)
                    changed[offset] ^= 0x01
                    path = os.path.join(work, "changed.exe")
                    with open(path, "wb") as handle:
                        handle.write(changed)
                    result = verify(path, "-CAfile", chain.root)
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertIn("MISMATCH", result.stdout)

    @unittest.skipIf(no_token, no_token)
    def test_token_signing_keeps_the_pin_off_command_lines_and_out_of_the_output(self):
        run = self.runs["token"]
        self.assertIn("--key-uri", run["result"].args)
        with open(self.starts_log) as handle:
            starts = handle.read()
        self.assertIn("osslsigncode sign", starts)
        self.assertIn("-pkcs11module " + token.module, starts)
        self.assertIn("openssl pkey -engine pkcs11", starts)
        self.assertNotIn(PIN, starts, "the PIN is on a command line")
        self.assertNotIn("pin-in-env=yes", starts, "a child process has VLM_PKCS11_PIN in its environment")
        self.assertNotIn(PIN, run["result"].stdout + run["result"].stderr)
        for name in run["names"]:
            self.assertFalse(PIN.encode() in support.read(os.path.join(run["out"], name)), name)

    def test_release_build_is_reproducible_and_stripped(self):
        # Built from copies at two paths in two fresh trees: once the
        # signatures are removed, the bytes are the same; so are the symbols.
        unsigned = []
        for name, run in sorted(self.runs.items()):
            path = os.path.join(work, "unsigned-%s.exe" % name)
            support.run(["osslsigncode", "remove-signature", "-in", run["exe"], "-out", path])
            unsigned.append(support.read(path))
        self.assertTrue(unsigned[0] == unsigned[1], support.describe(support.differences(*unsigned)))
        symbols = [support.read(run["exe"] + ".debug") for _, run in sorted(self.runs.items())]
        self.assertTrue(symbols[0] == symbols[1], support.describe(support.differences(*symbols)))
        for data in unsigned + symbols[:1]:
            self.assertEqual(support.pe_field(data, "COFF TimeDateStamp"), 0)
        # Stripped: no symbols and no debug sections, but a link to the
        # symbol file beside it, with that file's CRC-32.
        exe = os.path.join(work, "unsigned-plain.exe")
        listing = subprocess.run(["x86_64-w64-mingw32-nm", exe], capture_output=True, text=True)
        self.assertIn("no symbols", listing.stderr)
        sections = section_names(exe)
        self.assertIn(".gnu_debuglink", sections)
        self.assertFalse([name for name in sections if name.startswith(".debug")], sections)
        self.assertIn(".debug_info", section_names(self.runs["plain"]["exe"] + ".debug"))
        self.assertEqual(debuglink(exe), (EXE_NAME + ".debug", zlib.crc32(symbols[0])))
        self.assertLess(len(unsigned[0]), len(symbols[0]) // 2)

    def test_symbol_file_names_the_products_functions_and_their_lines(self):
        symbol_file = self.runs["plain"]["exe"] + ".debug"
        listing = support.run(["x86_64-w64-mingw32-nm", "-C", symbol_file]).stdout.decode()
        for function in ("wWinMain", "vlm::MainWndProc(", "vlm::RunSelfTest(", "vlm::RunInstall("):
            with self.subTest(function=function):
                self.assertIn(function, listing)
        address = next(line.split()[0] for line in listing.splitlines() if line.endswith(" T wWinMain"))
        place = support.run(["x86_64-w64-mingw32-addr2line", "-f", "-e", symbol_file, "0x" + address]).stdout.decode()
        self.assertRegex(place, r"^wWinMain\n.*src/app/main\.cpp:[0-9]+\n$")

    def test_embeds_exactly_the_values_of_the_values_file(self):
        data = support.read(self.runs["plain"]["exe"])

        def wide(text):
            return text.encode("utf-16-le") + b"\0\0"

        def narrow(text):
            return b"\0" + text.encode("ascii") + b"\0"

        for name in WIDE_VALUES:
            with self.subTest(value=name):
                self.assertTrue(wide(values[name]) in data, values[name])
        for name in ("VLM_RELEASE_KEY_1", "VLM_RELEASE_KEY_2", "VLM_BASE_SETUP_SHA256"):
            with self.subTest(value=name):
                self.assertTrue(narrow(values[name]) in data, values[name])
        # Nothing of the test configuration: neither its release keys nor its hosts.
        for index in (1, 2):
            key = public_line(os.path.join(KEYS_DIR, "release_test_key_%d.pub" % index)).split()[1]
            with self.subTest(absent=key):
                self.assertFalse(key[:40].encode() in data, key)
        for host in ("api.velmora-veridod.com", "objects.githubusercontent.com", "release-assets.githubusercontent.com"):
            with self.subTest(absent=host):
                self.assertFalse(host.encode("utf-16-le") in data, host)

    def test_opens_its_window_under_wine(self):
        with winebed.Prefix() as prefix:
            wizard = winebed.Wizard(prefix, exe=self.runs["plain"]["exe"])
            dump = wizard.dump()
            self.assertEqual(dump["class"], "VlmVeridodInstallerWin")
            self.assertEqual(dump["title"], "Velmora-Veridod 安装向导 (v1.0.10)")
            self.assertEqual(len(dump["controls"]), 12)
            wizard.drive("close")
            self.assertEqual(wizard.exit_code(), winebed.EXIT_CLOSED)  # closed without a run

    def test_passes_selftest_under_wine(self):
        script = support.read(os.path.join(support.SOURCE_DIR, "src", "resources", "safe_extract.py"))
        expected = {"ok": True, "version": "1.0.10", "os_build": 19045,
                    "safe_extract_sha256": hashlib.sha256(script).hexdigest(), "ssh_keygen_ok": True}
        with winebed.Prefix() as prefix, BridgeHost() as bridge:
            ssh_keygen = prefix.drive_c("windows", "system32", "OpenSSH", "ssh-keygen.exe")
            install_bridge(ssh_keygen, "ssh-keygen", bridge.port)
            result = prefix.run([self.runs["token"]["exe"], "--selftest"], timeout=180)
            out = result.stdout.decode("utf-8", "replace")
            self.assertEqual(result.returncode, 0, out + result.stderr.decode("utf-8", "replace"))
            self.assertEqual(out.count("\n"), 1, out)
            self.assertTrue(out.endswith("}\n"), out)
            self.assertEqual(json.loads(out), expected)
            self.assertGreater(run_count(ssh_keygen), 0, "the known-answer test ran the bridged ssh-keygen")


class Refusals(unittest.TestCase):
    """Each bad input ends the script before it builds or writes anything."""

    @classmethod
    def setUpClass(cls):
        cls.source = support.copy_source(os.path.join(work, "refusals", "src"))

    def assertRefused(self, result, out, message):
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn(message, one_line(result.stderr))
        self.assertNotIn("==> Building", result.stdout)
        self.assertFalse(os.path.exists(out), "nothing is written")

    def refuse(self, name, entries, message, source=None, options=(), **keywords):
        values_file = write_values(os.path.join(work, "values-%s.txt" % name), entries)
        out = os.path.join(work, "out-refused-" + name)
        result = run_release(source or self.source, values_file, out, *options, **keywords)
        self.assertRefused(result, out, message)
        return result

    def refuse_configuring(self, name, entries, message, source=None):
        tree = os.path.join(work, "refused-tree-" + name)
        result = configure_release(source or self.source, tree, entries)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn(message, one_line(result.stderr))
        self.assertFalse(os.path.exists(os.path.join(tree, "build.ninja")), "no build is generated")

    def test_bad_values(self):
        """Each refused value with its message: in the values file of
        release.sh ("script"), and as cmake's release configuration given
        directly ("cmake"). release.sh leaves the digest rules to cmake."""
        def without(name):
            return {k: v for k, v in values.items() if k != name}

        repo_key = public_line(os.path.join(KEYS_DIR, "release_test_key_1.pub"))
        selftest_key = public_line(os.path.join(KEYS_DIR, "selftest_key.pub"))
        stand_in = support.read(STAND_IN)
        stand_in_digest = hashlib.sha256(stand_in).hexdigest()
        cases = [
            ("missing", "script", without("VLM_API_HOST"), "VLM_API_HOST is missing"),
            ("missing-size", "script", without("VLM_BASE_SETUP_SIZE"), "VLM_BASE_SETUP_SIZE is missing"),
            ("empty", "script", dict(values, VLM_RELEASE_KEY_2=""), "VLM_RELEASE_KEY_2 is missing"),
            ("repo-key", "script", dict(values, VLM_RELEASE_KEY_1=repo_key),
             "VLM_RELEASE_KEY_1 is a key of this repository (tests/fixtures/keys/release_test_key_1.pub)"),
            ("selftest-key", "script", dict(values, VLM_RELEASE_KEY_2=selftest_key),
             "VLM_RELEASE_KEY_2 is a key of this repository (tests/fixtures/keys/selftest_key.pub)"),
            ("same-keys", "script", dict(values, VLM_RELEASE_KEY_2=values["VLM_RELEASE_KEY_1"]), "must differ"),
            ("key-comment", "script", dict(values, VLM_RELEASE_KEY_1=values["VLM_RELEASE_KEY_1"] + " vendor"),
             "VLM_RELEASE_KEY_1 must be"),
            ("unknown", "script", dict(values, VLM_API_HOTS="api.example"), "unknown name VLM_API_HOTS"),
            ("upper-host", "script", dict(values, VLM_API_HOST="Api.vendor-test.example"), "VLM_API_HOST must be"),
            ("quote", "script", dict(values, VLM_RELEASE_PATH_PREFIX='/a"b/'), "VLM_RELEASE_PATH_PREFIX must be"),
            ("digest", "script", dict(values, VLM_BASE_SETUP_SHA256=values["VLM_BASE_SETUP_SHA256"].upper()),
             "VLM_BASE_SETUP_SHA256 must be"),
            ("zero-digest", "script", dict(values, VLM_BASE_SETUP_SHA256="0" * 64),
             "VLM_BASE_SETUP_SHA256 is one digit repeated, not the digest of a setup program"),
            ("same-digit-digest", "script", dict(values, VLM_BASE_SETUP_SHA256="e" * 64),
             "VLM_BASE_SETUP_SHA256 is one digit repeated"),
            ("stand-in-digest", "script", dict(values, VLM_BASE_SETUP_SHA256=stand_in_digest),
             "VLM_BASE_SETUP_SHA256 is the digest of the test stand-in setup program (tests/standins)"),
            ("stand-in-size", "script", dict(values, VLM_BASE_SETUP_SIZE=str(len(stand_in))),
             "VLM_BASE_SETUP_SIZE is the size of the test stand-in setup program (tests/standins, %d bytes)"
             % len(stand_in)),
            ("size-zero", "script", dict(values, VLM_BASE_SETUP_SIZE="0"), "VLM_BASE_SETUP_SIZE must be"),
            ("size-cap", "script", dict(values, VLM_BASE_SETUP_SIZE=str(256 * 1024 * 1024 + 1)),
             "above the installer's cap"),
        ]
        # Configured directly, the release configuration takes no defaults.
        cases += [("cmake-missing-" + name, "cmake", without(name), "Release configuration: %s must be given" % name)
                  for name in values]
        cases += [
            ("cmake-repo-key", "cmake", dict(values, VLM_RELEASE_KEY_2=repo_key),
             "VLM_RELEASE_KEY_2 is a key of this repository (tests/fixtures/keys/release_test_key_1.pub)"),
            ("cmake-zero-digest", "cmake", dict(values, VLM_BASE_SETUP_SHA256="0" * 64),
             "VLM_BASE_SETUP_SHA256 is one digit repeated"),
            ("cmake-size-zero", "cmake", dict(values, VLM_BASE_SETUP_SIZE="0"),
             "VLM_BASE_SETUP_SIZE must be a byte count from 1 to 268435456"),
        ]
        for name, runner, entries, message in cases:
            with self.subTest(case=name):
                if runner == "script":
                    self.refuse(name, entries, message)
                else:
                    self.refuse_configuring(name, entries, message)

    def test_a_private_key_anywhere_in_the_tree(self):
        # One rule in one place (scripts/check-release-keys.sh): release.sh
        # and cmake refuse the same key with the same words.
        source = support.copy_source(os.path.join(work, "stray-key", "src"))
        key = support.make_release_key(os.path.join(source, "tests", "netbed", "stray_key"))
        os.remove(os.path.join(source, "tests", "netbed", "stray_key.pub"))
        message = "VLM_RELEASE_KEY_2 is a key of this repository (tests/netbed/stray_key)"
        self.refuse("stray-key", dict(values, VLM_RELEASE_KEY_2=key), message, source=source)
        self.refuse_configuring("stray-key", dict(values, VLM_RELEASE_KEY_2=key), message, source=source)

    @unittest.skipIf(no_token, no_token)
    def test_bad_token_inputs(self):
        cases = [
            ("wrong-pin", token_options(), token_env(VLM_PKCS11_PIN="not-the-pin"),
             "the token gave no key for %s (wrong PIN, URI or module)" % token.uri),
            ("no-such-key", ("--pkcs11-module", token.module, "--key-uri", token.uri.replace("release-signing", "x")),
             token_env(), "the token gave no key for"),
            ("pin-in-uri", ("--pkcs11-module", token.module, "--key-uri", token.uri + "?pin-value=" + PIN),
             token_env(), "--key-uri must not carry the PIN"),
            ("no-pin-no-terminal", token_options(), release_env(SOFTHSM2_CONF=token.env["SOFTHSM2_CONF"]),
             "no PIN for the token: set VLM_PKCS11_PIN or run from a terminal"),
            ("empty-pin", token_options(), token_env(VLM_PKCS11_PIN=""), "the token's PIN is empty"),
            ("key-and-token", ("--key", chain.key) + token_options(), token_env(),
             "--key and --pkcs11-module/--key-uri exclude each other"),
            ("no-module", ("--pkcs11-module", os.path.join(work, "missing.so"), "--key-uri", token.uri), token_env(),
             "PKCS#11 module %s not found" % os.path.join(work, "missing.so")),
        ]
        for name, options, env, message in cases:
            with self.subTest(case=name):
                result = self.refuse("token-" + name, values, message, options=options, env=env)
                self.assertNotIn(PIN, result.stdout + result.stderr)
        with self.subTest(case="certificate-of-another-key"):
            self.refuse("token-cert", values, "is not the certificate of " + token.uri, options=token_options(),
                        env=token_env(), cert=chain.tsa_cert)
        with self.subTest(case="pin-typed-at-the-prompt"):
            # The PIN typed at the prompt opens the token (the run goes on to
            # the certificate check) and is not echoed.
            out = os.path.join(work, "out-refused-token-prompt")
            status, shown = run_on_terminal(
                [os.path.join(self.source, "scripts", "release.sh"), "--values", write_values(
                    os.path.join(work, "values-token-prompt.txt"), values), "--cert", chain.tsa_cert,
                 "--out", out] + list(token_options()),
                release_env(SOFTHSM2_CONF=token.env["SOFTHSM2_CONF"]), PIN.encode())
            self.assertNotEqual(status, 0, shown)
            self.assertIn("PIN of the token for " + token.uri, shown)
            self.assertIn("is not the certificate of " + token.uri, shown)
            self.assertNotIn(PIN, shown)
            self.assertFalse(os.path.exists(out))

    def test_a_certificate_that_is_not_the_keys(self):
        self.refuse("cert", values, "is not the certificate of", cert=chain.tsa_cert)

    def test_a_source_that_is_not_a_commit(self):
        env = release_env()
        del env["SOURCE_DATE_EPOCH"]
        out = os.path.join(work, "out-refused-no-epoch")
        values_file = write_values(os.path.join(work, "values-epoch.txt"), values)
        self.assertRefused(run_release(self.source, values_file, out, env=env), out, "set SOURCE_DATE_EPOCH")

        checkout = support.copy_source(os.path.join(work, "checkout", "src"))
        git = ["git", "-c", "user.name=Release Test", "-c", "user.email=release-test@invalid", "-C", checkout]
        support.run(git + ["init", "-q"])
        support.run(git + ["add", "-A"])
        support.run(git + ["commit", "-q", "-m", "source"])
        with open(os.path.join(checkout, "README.md"), "a") as handle:
            handle.write("\nlocal change\n")
        out = os.path.join(work, "out-refused-dirty")
        self.assertRefused(run_release(checkout, values_file, out, env=env), out, "uncommitted changes")


if __name__ == "__main__":
    unittest.main()

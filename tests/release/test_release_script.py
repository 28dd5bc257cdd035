"""scripts/release.sh with a code-signing chain and release keys made here:
the signed installer verifies against the test root and no longer does once a
byte changes, embeds exactly the values file's keys, hosts and pinned digest,
still opens its window and passes --selftest under Wine; bad inputs are
refused before anything is built."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import unittest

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

work = None
chain = None
values = None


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


def run_release(source, values_file, out, *options, key=None, cert=None, env=None):
    return subprocess.run(
        [os.path.join(source, "scripts", "release.sh"), "--values", values_file,
         "--key", key or chain.key, "--cert", cert or chain.chain, "--ca-file", chain.root,
         "--out", out, "--jobs", support.BUILD_JOBS] + list(options),
        env=env or release_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True)


def verify(exe, *options):
    return subprocess.run(["osslsigncode", "verify"] + list(options) + ["-in", exe],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)


class SignedRelease(unittest.TestCase):
    """Two releases from two copies of the source: one plain, one time-stamped."""

    @classmethod
    def setUpClass(cls):
        values_file = write_values(os.path.join(work, "values.txt"), values)
        cls.runs = {}
        with support.TimestampServer(chain) as tsa:
            for name, place, options in (("plain", "a", ()),
                                         ("stamped", os.path.join("bb", "longer-path"), ("--timestamp-url", tsa.url))):
                source = support.copy_source(os.path.join(work, place, "src"))
                out = os.path.join(work, "out-" + name)
                result = run_release(source, values_file, out, *options)
                if result.returncode != 0:
                    raise AssertionError("release.sh (%s) failed:\n%s\n%s" % (name, result.stdout[-4000:],
                                                                             result.stderr[-4000:]))
                exes = [n for n in os.listdir(out) if n.endswith(".exe")]
                cls.runs[name] = dict(out=out, result=result, exe=os.path.join(out, exes[0]), names=sorted(os.listdir(out)))
            cls.tsa_requests = tsa.requests

    def test_output_is_the_executable_and_its_sum(self):
        for name, run in self.runs.items():
            with self.subTest(run=name):
                exe_name = os.path.basename(run["exe"])
                self.assertEqual(run["names"], sorted([exe_name, "SHA256SUMS"]))
                digest = hashlib.sha256(support.read(run["exe"])).hexdigest()
                with open(os.path.join(run["out"], "SHA256SUMS")) as handle:
                    self.assertEqual(handle.read(), "%s  %s\n" % (digest, exe_name))
                check = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=run["out"], capture_output=True, text=True)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
                self.assertIn(run["exe"], run["result"].stdout)
                self.assertIn(digest, run["result"].stdout)
                self.assertIn("CN=Velmora Test Release Signing", run["result"].stdout)

    def test_signature_verifies_against_the_test_root_only(self):
        plain = self.runs["plain"]["exe"]
        result = verify(plain, "-CAfile", chain.root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Velmora Test Release Signing", result.stdout)
        # The system's trust store does not know the test root.
        self.assertNotEqual(verify(plain).returncode, 0)

    def test_time_stamp_from_the_given_service(self):
        self.assertGreaterEqual(self.tsa_requests, 1)
        result = verify(self.runs["stamped"]["exe"], "-CAfile", chain.root, "-TSA-CAfile", chain.root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Timestamp Server Signature verification: ok", result.stdout)
        self.assertNotIn("Timestamp Server Signature", verify(self.runs["plain"]["exe"], "-CAfile", chain.root).stdout)

    def test_one_changed_byte_fails_verification(self):
        data = support.read(self.runs["plain"]["exe"])
        text = next((o, s) for o, s, p in support.pe_places(data) if p == ".text")
        places = {"first byte of code": text[0],
                  "inside the embedded extractor script": data.index(b"safe_extract_and_check")}
        for name, offset in places.items():
            with self.subTest(place=name):
                changed = bytearray(data)
                changed[offset] ^= 0x01
                path = os.path.join(work, "changed.exe")
                with open(path, "wb") as handle:
                    handle.write(changed)
                result = verify(path, "-CAfile", chain.root)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn("MISMATCH", result.stdout)

    def test_release_build_is_reproducible(self):
        # Built from copies at two paths in two fresh trees: once the
        # signatures are removed, the bytes are the same.
        unsigned = []
        for name, run in sorted(self.runs.items()):
            path = os.path.join(work, "unsigned-%s.exe" % name)
            support.run(["osslsigncode", "remove-signature", "-in", run["exe"], "-out", path])
            unsigned.append(support.read(path))
        self.assertTrue(unsigned[0] == unsigned[1], support.describe(support.differences(*unsigned)))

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
            self.assertEqual(wizard.exit_code(), 0)

    def test_passes_selftest_under_wine(self):
        script = support.read(os.path.join(support.SOURCE_DIR, "src", "resources", "safe_extract.py"))
        expected = {"ok": True, "version": "1.0.10", "os_build": 19045,
                    "safe_extract_sha256": hashlib.sha256(script).hexdigest(), "ssh_keygen_ok": True}
        with winebed.Prefix() as prefix, BridgeHost() as bridge:
            ssh_keygen = prefix.drive_c("windows", "system32", "OpenSSH", "ssh-keygen.exe")
            install_bridge(ssh_keygen, "ssh-keygen", bridge.port)
            result = prefix.run([self.runs["stamped"]["exe"], "--selftest"], timeout=180)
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
        self.assertIn(message, result.stderr)
        self.assertNotIn("==> Building", result.stdout)
        self.assertFalse(os.path.exists(out), "nothing is written")

    def refuse(self, name, entries, message, source=None, **options):
        values_file = write_values(os.path.join(work, "values-%s.txt" % name), entries)
        out = os.path.join(work, "out-refused-" + name)
        self.assertRefused(run_release(source or self.source, values_file, out, **options), out, message)

    def test_bad_values(self):
        def without(name):
            return {k: v for k, v in values.items() if k != name}

        repo_key = public_line(os.path.join(KEYS_DIR, "release_test_key_1.pub"))
        selftest_key = public_line(os.path.join(KEYS_DIR, "selftest_key.pub"))
        cases = [
            ("missing", without("VLM_API_HOST"), "VLM_API_HOST is missing"),
            ("missing-size", without("VLM_BASE_SETUP_SIZE"), "VLM_BASE_SETUP_SIZE is missing"),
            ("empty", dict(values, VLM_RELEASE_KEY_2=""), "VLM_RELEASE_KEY_2 is missing"),
            ("repo-key", dict(values, VLM_RELEASE_KEY_1=repo_key),
             "VLM_RELEASE_KEY_1 is a test key whose private half is in this repository"),
            ("selftest-key", dict(values, VLM_RELEASE_KEY_2=selftest_key),
             "VLM_RELEASE_KEY_2 is a test key whose private half is in this repository"),
            ("same-keys", dict(values, VLM_RELEASE_KEY_2=values["VLM_RELEASE_KEY_1"]), "must differ"),
            ("key-comment", dict(values, VLM_RELEASE_KEY_1=values["VLM_RELEASE_KEY_1"] + " vendor"),
             "VLM_RELEASE_KEY_1 must be"),
            ("unknown", dict(values, VLM_API_HOTS="api.example"), "unknown name VLM_API_HOTS"),
            ("upper-host", dict(values, VLM_API_HOST="Api.vendor-test.example"), "VLM_API_HOST must be"),
            ("quote", dict(values, VLM_RELEASE_PATH_PREFIX='/a"b/'), "VLM_RELEASE_PATH_PREFIX must be"),
            ("digest", dict(values, VLM_BASE_SETUP_SHA256=values["VLM_BASE_SETUP_SHA256"].upper()),
             "VLM_BASE_SETUP_SHA256 must be"),
            ("size-zero", dict(values, VLM_BASE_SETUP_SIZE="0"), "VLM_BASE_SETUP_SIZE must be"),
            ("size-cap", dict(values, VLM_BASE_SETUP_SIZE=str(256 * 1024 * 1024 + 1)), "above the installer's cap"),
        ]
        for name, entries, message in cases:
            with self.subTest(case=name):
                self.refuse(name, entries, message)

    def test_a_private_key_anywhere_in_the_tree(self):
        source = support.copy_source(os.path.join(work, "stray-key", "src"))
        key = support.make_release_key(os.path.join(source, "tests", "netbed", "stray_key"))
        os.remove(os.path.join(source, "tests", "netbed", "stray_key.pub"))
        self.refuse("stray-key", dict(values, VLM_RELEASE_KEY_2=key),
                    "VLM_RELEASE_KEY_2 is a test key whose private half is in this repository", source=source)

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

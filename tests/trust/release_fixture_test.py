"""The release fixtures that other tests build on: archives accepted or
refused by the real extractor script as their variant says, signatures that
the host's ssh-keygen accepts only under the release keys and namespace, and
a core installer that writes the installed layout."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.dirname(TESTS)
MAKE_RELEASE = os.path.join(TESTS, "fixtures", "make_release.py")
EXTRACTOR = os.path.join(SOURCE, "src", "resources", "safe_extract.py")
KEYS = os.path.join(TESTS, "fixtures", "keys")


def key_line(name):
    with open(os.path.join(KEYS, name + ".pub")) as handle:
        return " ".join(handle.read().split()[:2])


class ReleaseFixtureTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vlm-fixture-")
        self.addCleanup(shutil.rmtree, self.dir)

    def make(self, name, *options):
        out = os.path.join(self.dir, name)
        subprocess.run([sys.executable, MAKE_RELEASE, "--out", out] + list(options), check=True,
                       capture_output=True)
        return out

    def extract(self, archive):
        dest = os.path.join(self.dir, "x-" + os.path.basename(archive))
        return subprocess.run([sys.executable, "-I", EXTRACTOR, archive, dest,
                               "--min-version", "1.0.9"], capture_output=True, text=True)

    def verify(self, archive, signature):
        allowed = os.path.join(self.dir, "allowed_signers")
        with open(allowed, "w") as handle:
            for key in ("release_test_key_1", "release_test_key_2"):
                handle.write('velmora-release namespaces="velmora-mailbox-release-v1" %s\n' % key_line(key))
        with open(archive, "rb") as data:
            return subprocess.run(["ssh-keygen", "-Y", "verify", "-f", allowed, "-I", "velmora-release",
                                   "-n", "velmora-mailbox-release-v1", "-s", signature],
                                  stdin=data, capture_output=True).returncode

    def test_variants_meet_the_extractor_as_named(self):
        cases = [
            ("ok", None),
            ("no-release-json", "Missing release.json inside archive"),
            ("no-entry", "Archive missing required protocol-1 entrypoint installer/entry.py"),
            ("bad-release-json", "Invalid release.json"),
            ("version-mismatch", "mismatches top-level directory"),
            ("bad-top-dir", "Unexpected top-level directory name"),
            ("two-top-dirs", "Multiple top-level directories in archive"),
            ("traversal", "Path traversal segment in tar member"),
            ("symlink", "Disallowed tar member type"),
        ]
        for variant, refusal in cases:
            with self.subTest(variant=variant):
                result = self.extract(self.make(variant + ".tar.gz", "--version", "1.0.10",
                                                "--variant", variant, "--no-sign"))
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    answer = json.loads(result.stdout)
                    self.assertEqual(answer["version"], "1.0.10")
                    self.assertTrue(answer["entry_py"].endswith(os.path.join("installer", "entry.py")))
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(refusal, result.stderr)

    def test_signatures_verify_only_under_a_release_key_and_the_release_namespace(self):
        cases = [
            (["--key", "release1"], True),
            (["--key", "release2"], True),
            (["--key", "selftest"], False),
            (["--key", "release1", "--namespace", "vlm-selftest-v1"], False),
        ]
        for options, accepted in cases:
            with self.subTest(options=options):
                archive = self.make("r.tar.gz", "--version", "1.0.10", *options)
                self.assertEqual(self.verify(archive, archive + ".sig") == 0, accepted)

    def test_core_installer_writes_the_installed_layout(self):
        archive = self.make("r.tar.gz", "--version", "1.0.12", "--no-sign")
        entry = json.loads(self.extract(archive).stdout)["entry_py"]
        root = os.path.join(self.dir, "root")
        command = [sys.executable, "-I", entry, "install", "--install-root", root, "--bin-dir",
                   os.path.join(root, "bin"), "--min-version", "1.0.9", "--json",
                   "--allow-downgrade", "--no-integrate"]
        result = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["version"], "1.0.12")
        with open(os.path.join(root, "current-release.txt"), "rb") as handle:
            self.assertEqual(handle.read(), b"v1.0.12\n")
        with open(os.path.join(root, "releases", "v1.0.12", "release.json")) as handle:
            self.assertEqual(json.load(handle)["version"], "1.0.12")
        with open(os.path.join(root, "fixture-install-log.jsonl")) as handle:
            self.assertEqual(json.loads(handle.readline())["argv"], command[3:])
        launcher = os.path.join(root, "bin", "vlm_launcher.py")
        exported = subprocess.run([sys.executable, "-I", launcher, "diag-export", "--reveal", "--json"],
                                  capture_output=True, text=True)
        self.assertEqual(exported.returncode, 0, exported.stderr)
        self.assertTrue(os.path.isfile(json.loads(exported.stdout)["bundle"]))

    def test_core_installer_misbehaves_on_request(self):
        for mode, code, out in (("exit3-stdout", 3, "refuses"), ("silent-ok", 0, "")):
            with self.subTest(mode=mode):
                archive = self.make(mode + ".tar.gz", "--version", "1.0.10", "--no-sign",
                                    "--entry-mode", mode)
                entry = json.loads(self.extract(archive).stdout)["entry_py"]
                result = subprocess.run([sys.executable, "-I", entry, "install"], capture_output=True,
                                        text=True)
                self.assertEqual(result.returncode, code)
                self.assertIn(out, result.stdout)
                self.assertEqual(result.stderr, "")


if __name__ == "__main__":
    unittest.main()

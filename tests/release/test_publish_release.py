"""scripts/publish-release: the archive it writes is the same bytes on every run
and the release fixture's; it signs with a key file, with a key held by a real
ssh-agent, or takes a signature made elsewhere; every kind of release that the
installers would refuse is refused with its own text (the tool's, the
extractor's or the verifier's) before anything is written, files too large
before they are read."""
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

from release import support

PUBLISH = os.path.join(support.SOURCE_DIR, "scripts", "publish-release")
MAKE_RELEASE = os.path.join(support.SOURCE_DIR, "tests", "fixtures", "make_release.py")
FIXTURES = os.path.join(support.SOURCE_DIR, "tests", "fixtures")
NAMESPACE = "velmora-mailbox-release-v1"
API_HOST = "api.vendor-test.example"
VERIFY_FAILED = "Ed25519 signature verification failed: "


def public_line(name):
    with open(os.path.join(FIXTURES, "keys", name + ".pub")) as handle:
        return " ".join(handle.read().split()[:2])


def private_key(folder, name):
    """A copy of a fixture key that ssh-keygen accepts (mode 0600)."""
    path = os.path.join(folder, name)
    shutil.copyfile(os.path.join(FIXTURES, "keys", name), path)
    os.chmod(path, 0o600)
    return path


def release_dir(folder, version, json_version=None, files=(), links=(), sparse=()):
    """A vendor's release folder: release.json naming `json_version` (by default
    `version`), the fixture core installer as installer/entry.py, and extra
    (relative path, bytes) files, (relative path, size) sparse files and
    (relative path, target) links."""
    os.makedirs(os.path.join(folder, "installer"))
    with open(os.path.join(folder, "release.json"), "w") as handle:
        handle.write(json.dumps({"name": "velmora-mailbox", "version": json_version or version}) + "\n")
    entry = os.path.join(folder, "installer", "entry.py")
    shutil.copyfile(os.path.join(FIXTURES, "core_installer", "entry.py"), entry)
    os.chmod(entry, 0o755)
    for name, data in files:
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "wb") as handle:
            handle.write(data)
    for name, size in sparse:
        with open(os.path.join(folder, name), "wb") as handle:
            handle.truncate(size)
    for name, target in links:
        os.symlink(target, os.path.join(folder, name))
    return folder


# Runs the tool with an audit hook that stops it when it opens a file whose
# name starts with "sparse": such files must be refused by their size alone.
UNREAD_SPARSE = """
import os, runpy, sys
def hook(event, args):
    if event == "open" and isinstance(args[0], str) and os.path.basename(args[0]).startswith("sparse"):
        raise RuntimeError("the tool opened " + args[0])
sys.addaudithook(hook)
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def publish(folder, version, out_dir, *options, trust=None, env=None):
    """Runs the tool; outputs go to out_dir/release.tar.gz(.sig) and
    out_dir/metadata.json, the URLs name the vendor API host of `trust`."""
    trust = trust or ["--build-tree", os.environ["VLM_BUILD_DIR"]]
    url = "https://%s/releases/veridod-%s.tar.gz" % (API_HOST if trust[0] == "--values" else
                                                      build_api_host(), version)
    command = [sys.executable, "-c", UNREAD_SPARSE, PUBLISH, "--release-dir", folder,
               "--version", version] + trust + [
        "--out", os.path.join(out_dir, "release.tar.gz"), "--download-url", url,
        "--signature-url", url + ".sig", "--metadata", os.path.join(out_dir, "metadata.json")]
    return subprocess.run(command + list(options), capture_output=True, text=True, env=env)


def build_api_host():
    from netbed import build_hosts
    return build_hosts()["api"]


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


class PublishRelease(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vlm-publish-test-")
        self.addCleanup(shutil.rmtree, self.work)
        # The tool's scratch folders go here, so a test sees that none is left.
        self.scratch = os.path.join(self.work, "tmp")
        os.mkdir(self.scratch)
        self.env = dict(os.environ, TMPDIR=self.scratch)
        self.values = os.path.join(self.work, "release-values.txt")
        with open(self.values, "w") as handle:
            handle.write("# the values file of scripts/release.sh\n"
                         "VLM_RELEASE_MAIN_HOST=releases.vendor-test.example\n"
                         "VLM_API_HOST = %s\n"
                         "VLM_RELEASE_KEY_1=%s\n"
                         "VLM_RELEASE_KEY_2=%s\n"
                         % (API_HOST, public_line("release_test_key_1"), public_line("release_test_key_2")))

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def run_tool(self, folder, version, out, *options, trust=None, env=None):
        return publish(folder, version, self.path(out), *options, trust=trust, env=env or self.env)

    def assert_published(self, result, out):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.path(out))),
                         ["metadata.json", "release.tar.gz", "release.tar.gz.sig"])
        self.assertEqual(os.listdir(self.scratch), [])
        return read(self.path(out, "release.tar.gz"))

    def test_archive_layout_metadata_and_the_same_bytes_on_every_run(self):
        folder = release_dir(self.path("release"), "1.0.10")
        key = private_key(self.work, "release_test_key_1")
        first = self.assert_published(self.run_tool(folder, "1.0.10", "first", "--key", key,
                                                    trust=["--values", self.values]), "first")
        with open(self.path("first", "metadata.json")) as handle:
            url = "https://%s/releases/veridod-1.0.10.tar.gz" % API_HOST
            self.assertEqual(handle.read(), json.dumps(
                {"version": "1.0.10", "download_url": url, "signature_url": url + ".sig"}) + "\n")

        # gzip: no file name (FLG 0), time 0.
        self.assertEqual(first[3], 0)
        self.assertEqual(first[4:8], b"\0\0\0\0")
        with tarfile.open(self.path("first", "release.tar.gz")) as tar:
            listing = [(m.name, m.type, m.mode, m.mtime, m.uid, m.gid, m.uname, m.gname)
                       for m in tar.getmembers()]
        top = "velmora-mailbox-v1.0.10"
        self.assertEqual(listing, [
            (top, tarfile.DIRTYPE, 0o755, 0, 0, 0, "", ""),
            (top + "/installer", tarfile.DIRTYPE, 0o755, 0, 0, 0, "", ""),
            (top + "/installer/entry.py", tarfile.REGTYPE, 0o755, 0, 0, 0, "", ""),
            (top + "/release.json", tarfile.REGTYPE, 0o644, 0, 0, 0, "", "")])

        # Other times and permission bits on the same input, and the build
        # tree instead of the values file: the same archive.
        for name in ("release.json", "installer", "installer/entry.py"):
            os.utime(os.path.join(folder, name), (time.time() - 86400, time.time() - 86400))
        os.chmod(os.path.join(folder, "release.json"), 0o600)
        second = self.assert_published(self.run_tool(folder, "1.0.10", "second", "--key", key), "second")
        self.assertEqual(second, first)

        # The release fixture builds its good archives through the same code.
        fixture = self.path("fixture.tar.gz")
        subprocess.run([sys.executable, MAKE_RELEASE, "--version", "1.0.10", "--out", fixture,
                        "--no-sign"], check=True, capture_output=True)
        self.assertEqual(read(fixture), first)

    def test_a_key_held_by_ssh_agent_signs_through_its_public_key_file(self):
        socket = self.path("agent.sock")
        agent = subprocess.Popen(["ssh-agent", "-D", "-a", socket], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(agent.wait)
        self.addCleanup(agent.terminate)
        deadline = time.monotonic() + 60
        while not os.path.exists(socket):
            self.assertIsNone(agent.poll(), "ssh-agent ended")
            self.assertLess(time.monotonic(), deadline, "ssh-agent made no socket")
            time.sleep(0.05)
        agent_env = dict(self.env, SSH_AUTH_SOCK=socket)
        private = private_key(self.work, "release_test_key_2")
        subprocess.run(["ssh-add", private], env=agent_env, check=True, capture_output=True)
        os.remove(private)
        public = self.path("agent-key.pub")
        with open(public, "w") as handle:
            handle.write(public_line("release_test_key_2") + "\n")

        folder = release_dir(self.path("release"), "1.0.10")
        # Without the agent there is nothing to sign with.
        alone = self.run_tool(folder, "1.0.10", "alone", "--key", public,
                              env={k: v for k, v in self.env.items() if k != "SSH_AUTH_SOCK"})
        self.assertEqual(alone.returncode, 1)
        self.assertIn("publish-release: refused: ssh-keygen -Y sign failed: ", alone.stderr)
        self.assertFalse(os.path.exists(self.path("alone")))
        self.assert_published(self.run_tool(folder, "1.0.10", "agent", "--key", public, env=agent_env),
                              "agent")

    def test_a_signature_made_elsewhere_over_the_archive_only_output(self):
        folder = release_dir(self.path("release"), "1.0.10")
        unsigned = self.path("unsigned")
        result = subprocess.run([sys.executable, PUBLISH, "--release-dir", folder, "--version", "1.0.10",
                                 "--values", self.values, "--out", os.path.join(unsigned, "r.tar.gz"),
                                 "--archive-only"], capture_output=True, text=True, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(unsigned), ["r.tar.gz"])
        with open(os.path.join(unsigned, "r.tar.gz"), "rb") as data:
            signature = subprocess.run(["ssh-keygen", "-Y", "sign", "-f",
                                        private_key(self.work, "release_test_key_2"), "-n", NAMESPACE],
                                       stdin=data, capture_output=True, check=True).stdout
        with open(self.path("offline.sig"), "wb") as handle:
            handle.write(signature)
        published = self.assert_published(self.run_tool(folder, "1.0.10", "out", "--signature",
                                                         self.path("offline.sig")), "out")
        self.assertEqual(published, read(os.path.join(unsigned, "r.tar.gz")))
        self.assertEqual(read(self.path("out", "release.tar.gz.sig")), signature)

    def test_member_paths_above_a_typical_profiles_budget_publish_with_a_warning(self):
        # %TEMP%\vlm-win-inst-<24 hex>\extracted\<member> below 240 UTF-16 units:
        # 188 for a temporary folder of C:\, 142 for C:\Users\<20 characters>\AppData\Local\Temp\.
        top = "velmora-mailbox-v1.0.10/"
        key = private_key(self.work, "release_test_key_1")
        for units, warned in ((142, False), (143, True), (188, True)):
            with self.subTest(units=units):
                inside = "d" * 100 + "/" + "f" * (units - len(top) - 101)
                folder = release_dir(self.path("release-%d" % units), "1.0.10", files=[(inside, b"x")])
                result = self.run_tool(folder, "1.0.10", "out-%d" % units, "--key", key)
                self.assert_published(result, "out-%d" % units)
                warning = ("publish-release: warning: member path of %d UTF-16 units, more than the 142 "
                           "that a typical profile's temporary folder "
                           "(C:\\Users\\<20-character name>\\AppData\\Local\\Temp\\) leaves: installers "
                           "whose temporary folder is longer than %d units refuse the release: %r\n"
                           % (units, 191 - units, top + inside))
                self.assertEqual(result.stderr, warning if warned else "")

    def test_releases_the_installers_would_refuse_are_refused_before_anything_is_written(self):
        top = "velmora-mailbox-v1.0.10"
        release_key = private_key(self.work, "release_test_key_1")
        stranger = private_key(self.work, "selftest_key")
        wrong_namespace = self.path("wrong-namespace.sig")
        cases = [
            # (what, release folder options, version, tool options, text)
            ("member the extractor rejects", {"files": [("installer/CON.txt", b"x")]}, "1.0.10",
             ["--key", release_key],
             "ERROR: Reserved Windows device name in tar member: %r" % (top + "/installer/CON.txt")),
            ("symbolic link", {"links": [("installer/link", "entry.py")]}, "1.0.10", ["--key", release_key],
             "ERROR: Disallowed tar member type (2): %r" % (top + "/installer/link")),
            ("release.json names another version", {"json_version": "1.0.11"}, "1.0.10",
             ["--key", release_key],
             "ERROR: release.json version (1.0.11) mismatches top-level directory (1.0.10)"),
            ("below the floor", {}, "1.0.8", ["--key", release_key],
             "ERROR: rollback_rejected: Release version 1.0.8 is below minimum required version "
             "1.0.9 (anti-rollback)"),
            ("wrong namespace", {}, "1.0.10", ["--signature", wrong_namespace],
             VERIFY_FAILED + "Couldn't verify signature: namespace does not match"),
            ("not a release key", {}, "1.0.10", ["--key", stranger],
             VERIFY_FAILED + " Could not verify signature."),
            ("download address off the vendor API host", {}, "1.0.10",
             ["--key", release_key, "--download-url", "https://github.com/releases/r.tar.gz"],
             "Refusing untrusted download URL: https://github.com/releases/r.tar.gz"),
        ]
        host = build_api_host()
        address = "https://%s/releases/veridod-1.0.10" % host
        non_ascii = "https://%s/releases/v\u00e9ridod-1.0.10.tar.gz" % host
        top_units = len(top) + 1
        many = [("many/%04d" % number, b"") for number in range(2000 - 4 + 1)]
        cases += [
            # Checked before urlsplit, which drops tabs and line breaks.
            ("line break in the download address", {}, "1.0.10",
             ["--key", release_key, "--download-url", address + "\n.tar.gz"],
             "download address is not plain printable ASCII: %r" % (address + "\n.tar.gz")),
            ("tab in the signature address", {}, "1.0.10",
             ["--key", release_key, "--signature-url", address + ".tar.gz\t.sig"],
             "download address is not plain printable ASCII: %r" % (address + ".tar.gz\t.sig")),
            ("space in the download address", {}, "1.0.10",
             ["--key", release_key, "--download-url", address + " .tar.gz"],
             "download address is not plain printable ASCII: %r" % (address + " .tar.gz")),
            ("non-ASCII download address", {}, "1.0.10",
             ["--key", release_key, "--download-url", non_ascii],
             "download address is not plain printable ASCII: %r" % non_ascii),
            # 189 UTF-16 units, 139 characters: each emoji is two units.
            ("member path too long for any temporary folder",
             {"files": [("\U0001F600" * 50 + "/" + "b" * (189 - top_units - 101), b"x")]}, "1.0.10",
             ["--key", release_key],
             "member path of 189 UTF-16 units, more than the 188 that even the shortest temporary "
             "folder (C:\\) leaves under the installer's 240-unit path cap: %r"
             % (top + "/" + "\U0001F600" * 50 + "/" + "b" * (189 - top_units - 101))),
            ("2 GiB sparse file", {"sparse": [("sparse.bin", 2 * 1024 ** 3)]}, "1.0.10",
             ["--key", release_key],
             "file larger than the installer's 8388608-byte limit for one member: %r (2147483648 bytes)"
             % (top + "/sparse.bin")),
            ("files above the whole release's limit",
             {"sparse": [("sparse-%d.bin" % number, 8 * 1024 ** 2) for number in range(8)]
              + [("sparse-8.bin", 1)]}, "1.0.10", ["--key", release_key],
             "files larger than the installer's 67108864-byte limit for a whole release: %d bytes"
             % (8 * 8 * 1024 ** 2 + 1 + os.path.getsize(os.path.join(FIXTURES, "core_installer", "entry.py"))
                + len(json.dumps({"name": "velmora-mailbox", "version": "1.0.10"}) + "\n"))),
            ("more members than the extractor takes", {"files": many}, "1.0.10", ["--key", release_key],
             "2002 files and folders, more than the installer's 2000 archive members"),
        ]
        for index, (what, folder_options, version, options, text) in enumerate(cases):
            with self.subTest(what):
                folder = release_dir(self.path("release-%d" % index), version, **folder_options)
                if what == "wrong namespace":
                    archive = self.path("namespace.tar.gz")
                    subprocess.run([sys.executable, MAKE_RELEASE, "--version", version, "--out",
                                    archive, "--namespace", "vlm-selftest-v1"], check=True)
                    os.rename(archive + ".sig", wrong_namespace)
                out = self.path("out-%d" % index)
                result = self.run_tool(folder, version, out, *options)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertTrue(result.stderr.startswith("publish-release: refused: "), result.stderr)
                self.assertIn(text, result.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual(os.listdir(self.scratch), [])


if __name__ == "__main__":
    unittest.main()

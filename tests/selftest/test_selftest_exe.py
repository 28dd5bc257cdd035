"""The real installer started with "--selftest" under Wine, with the host's
real ssh-keygen behind the bridge at the system OpenSSH place, from a
console-less Windows parent and from a shell, output captured byte by byte.
Every run happens inside the network test bed, whose request log shows that
the battery connects nowhere."""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest

from harness import winebed
from netbed import NetBed, build_hosts as bed_hosts

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(winebed.SOURCE_DIR, "src", "resources", "safe_extract.py")

with open(SCRIPT, "rb") as _f:
    SCRIPT_DIGEST = hashlib.sha256(_f.read()).hexdigest()
SUCCESS = (b'{"ok":true,"version":"1.0.10","os_build":19045,"safe_extract_sha256":"'
           + SCRIPT_DIGEST.encode() + b'","ssh_keygen_ok":true}\n')
# The runtime's standard error is a text stream: "\n" reaches the file as CR LF.
NO_KEYGEN = b"SELFTEST FAIL: no trusted ssh-keygen.exe passed KAT\r\n"
OS_FAIL = b"SELFTEST FAIL: OS version check failed (%s)\r\n"

# A runner that waited for the grandchild would need about 14 s for the
# drain check alone; the whole battery must stay well under that.
GENEROUS_SECONDS = 10.0

GROUPS = [
    {"keygen": "bridge", "runs": [
        {"name": "pass-launcher", "parent": "launcher", "stdout": "file"},
        {"name": "pass-shell", "parent": "shell"},
        {"name": "pass-shell-redirect", "parent": "shell-redirect"},
        {"name": "pass-host", "parent": "host"},
        {"name": "pass-console", "parent": "console"},
        {"name": "stdout-null", "parent": "launcher", "stdout": "null"},
        {"name": "stdout-invalid", "parent": "launcher", "stdout": "invalid"},
        {"name": "stdout-broken-pipe", "parent": "launcher", "stdout": "broken-pipe"},
        {"name": "stdout-closed", "parent": "host", "stdout": "closed"},
    ]},
    {"keygen": "none", "runs": [
        {"name": "no-keygen-launcher", "parent": "launcher", "stdout": "file"},
        {"name": "no-keygen-shell", "parent": "shell"},
        {"name": "no-keygen-console", "parent": "console"},
    ]},
    {"keygen": "exit0", "runs": [
        {"name": "exit0-keygen", "parent": "launcher", "stdout": "file"},
    ]},
    {"keygen": "bridge", "windows": ["10.0", "19040"], "runs": [
        {"name": "build-19040", "parent": "launcher", "stdout": "file"},
    ]},
    {"keygen": "bridge", "windows": ["6.3", "9600"], "runs": [
        {"name": "major-6", "parent": "launcher", "stdout": "file"},
    ]},
]


def _bytes(hex_text):
    return None if hex_text is None else bytes.fromhex(hex_text)


class SelftestExecutable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vlm-selftest-bed-")
        cases = os.path.join(cls.tmp, "cases.json")
        with open(cases, "w", encoding="utf-8") as f:
            json.dump(GROUPS, f)
        bed = NetBed(cls.tmp)
        cls.bed_run = bed.run([sys.executable, os.path.join(HERE, "exe_cases.py"), cases], timeout=800)
        cls.results = {}
        for line, events in zip(cls.bed_run.lines, cls.bed_run.events):
            answer = json.loads(line)
            cls.results[answer["name"]] = (answer, events)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def case(self, name):
        self.assertIn(name, self.results, "case did not run:\n" + self.bed_run.stderr[-3000:])
        answer, events = self.results[name]
        # Whatever the outcome, the battery connected nowhere, left no
        # workspace, and (from the launcher) showed no window.
        self.assertEqual(events, [], f"{name}: something reached the network stand-ins")
        self.assertEqual(answer["leftovers"], [], name)
        if answer["parent"] == "launcher":
            self.assertEqual(answer["launcher_rc"], 0, name)
            self.assertFalse(answer["launcher"]["timed_out"], name)
            self.assertEqual(answer["launcher"]["windows"], 0, name)
        return answer

    def test_every_case_ran_and_the_bed_saw_only_the_control(self):
        self.assertEqual(self.bed_run.returncode, 0, self.bed_run.stderr[-3000:])
        names = [r["name"] for g in GROUPS for r in g["runs"]] + ["control"]
        self.assertEqual([json.loads(line)["name"] for line in self.bed_run.lines], names)
        control, events = self.results["control"]
        self.assertTrue(control["connected"], control)
        self.assertIn(("request", bed_hosts()["api"], "/selftest-control"),
                      [(e["event"], e.get("host"), e.get("path")) for e in events])
        self.assertEqual(len(self.bed_run.all_events), len(events))

    def test_all_checks_pass_from_every_parent(self):
        for name in ("pass-launcher", "pass-shell", "pass-shell-redirect", "pass-host"):
            with self.subTest(name=name):
                answer = self.case(name)
                self.assertEqual(answer["rc"], 0)
                self.assertEqual(_bytes(answer["stdout"]), SUCCESS)
                self.assertEqual(_bytes(answer["stderr"]), b"")
                self.assertEqual(answer["keygen_runs"], 2, "the known-answer test ran both runs")
                self.assertLess(answer["seconds"], GENEROUS_SECONDS + 5)
        launched = self.case("pass-launcher")["launcher"]
        self.assertLess(launched["elapsed_ms"], GENEROUS_SECONDS * 1000)

    def test_an_interactive_console_shows_the_line(self):
        # Started from a console prompt the program has no standard handles;
        # its line goes to the console itself (rows hold no line ends; the
        # last is the cursor's).
        for name, rc, line in (("pass-console", 0, SUCCESS), ("no-keygen-console", 5, NO_KEYGEN)):
            with self.subTest(name=name):
                answer = self.case(name)
                self.assertEqual(answer["rc"], rc)
                screen = bytes.fromhex(answer["screen"]).decode("utf-8").split("\n")
                self.assertEqual(screen, [line.decode("utf-8").rstrip("\r\n"), ""])

    def test_success_line_form(self):
        self.assertEqual(SUCCESS.count(b"\n"), 1)
        self.assertTrue(SUCCESS.endswith(b"}\n"))
        self.assertNotIn(b"\r", SUCCESS)
        self.assertNotIn(b" ", SUCCESS)
        self.assertEqual(list(json.loads(SUCCESS)), ["ok", "version", "os_build",
                                                     "safe_extract_sha256", "ssh_keygen_ok"])

    def test_unusable_standard_output_still_exits_0_silently(self):
        for name in ("stdout-null", "stdout-invalid", "stdout-broken-pipe", "stdout-closed"):
            with self.subTest(name=name):
                answer = self.case(name)
                self.assertEqual(answer["rc"], 0)
                self.assertEqual(_bytes(answer["stderr"]), b"")
                if answer["parent"] == "launcher":
                    self.assertIsNone(answer["stdout"], "no file was given")

    def test_no_usable_ssh_keygen_fails_last_with_exit_5(self):
        for name in ("no-keygen-launcher", "no-keygen-shell", "exit0-keygen"):
            with self.subTest(name=name):
                answer = self.case(name)
                self.assertEqual(answer["rc"], 5)
                self.assertEqual(_bytes(answer["stdout"]), b"")
                self.assertEqual(_bytes(answer["stderr"]), NO_KEYGEN)
        self.assertEqual(self.case("no-keygen-launcher")["keygen_runs"], 0)
        # The stand-in that exits 0 for anything passes the positive run and
        # is caught by the negative one.
        self.assertEqual(self.case("exit0-keygen")["keygen_runs"], 2)

    def test_old_windows_fails_with_exit_4_and_its_numbers(self):
        for name, numbers in (("build-19040", b"10.19040"), ("major-6", b"6.9600")):
            with self.subTest(name=name):
                answer = self.case(name)
                self.assertEqual(answer["rc"], 4)
                self.assertEqual(_bytes(answer["stdout"]), b"")
                self.assertEqual(_bytes(answer["stderr"]), OS_FAIL % numbers)
                self.assertEqual(answer["keygen_runs"], 0, "check 12 does not run after check 11")


if __name__ == "__main__":
    unittest.main()

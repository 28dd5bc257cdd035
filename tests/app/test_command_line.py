"""The real installer's command line under Wine, from a console-less Windows
parent that redirects standard output and error to files, reads the whole
exit code and counts the process's windows: whatever a script passes that is
not a switch of the program ends with 1639 and one usage line naming
--help, and no window opens that would wait for a person; "--version" prints
the product version."""
import json
import os
import shutil
import tempfile
import unittest

from harness import winebed

LAUNCHER = os.path.join(winebed.TESTBIN_DIR, "vlm_selftest_launcher.exe")
EXIT_USAGE = 1639
USAGE = ("; usage: --install [--base-setup PATH | --from DIR] [--skip-base] [--no-integrate] [--repair] "
         "[--log FILE]; see --help")


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winebed.Prefix()
        cls.scratch = tempfile.mkdtemp(prefix="vlm-command-line-")

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()
        shutil.rmtree(cls.scratch, True)

    def started_with(self, *args):
        """Exit code, windows, standard output and error of one start."""
        files = {n: os.path.join(self.scratch, n) for n in ("out", "err", "result")}
        for path in files.values():
            if os.path.exists(path):
                os.remove(path)
        command = [LAUNCHER, "file"] + [winebed.wine_path(files[n]) for n in ("out", "err", "result")]
        # A window would wait for someone to close it: ended after 20 s.
        self.prefix.run(command + [winebed.wine_path(winebed.INSTALLER_EXE)] + list(args),
                        timeout=120, env={"VLM_TEST_LAUNCHER_LIMIT_MS": "20000"})
        with open(files["result"]) as f:
            answer = json.load(f)
        with open(files["out"], "rb") as out, open(files["err"], "rb") as err:
            return answer, out.read(), err.read()

    def test_every_argument_that_is_not_a_switch_is_refused_naming_the_right_form(self):
        cases = [
            # argument as given, as the error quotes it, the right form or None
            ("--instal", "--instal", None),
            ("--version=2", "--version=2", "--version"),
            ("-x", "-x", None),
            ("/foo", "/foo", None),
            ("install", "install", None),
            ("--install:1", "--install:1", "--install"),
            ("/install:1", "/install:1", "--install"),
            ("\u2014install", "\u2014install", "--install"),
            ("\u2013install", "\u2013install", "--install"),
            ("\uff0d\uff0dinstall", "\uff0d\uff0dinstall", "--install"),
            ("\u2212\u2212install", "\u2212\u2212install", "--install"),
            ("--install\t", "--install\ufffd", "--install"),
            ("--install ", "--install ", "--install"),
            (" --install", " --install", "--install"),
            ("--\u00a0install", "--\u00a0install", "--install"),
        ]
        for argument, shown, right_form in cases:
            with self.subTest(argument=argument):
                answer, out, err = self.started_with(argument)
                self.assertFalse(answer["timed_out"], "a window waited")
                self.assertEqual(answer["windows"], 0, "a window opened")
                self.assertEqual(answer["exit_code"], EXIT_USAGE)
                reason = 'unknown argument "%s"' % shown
                if right_form:
                    reason += " (use %s)" % right_form
                self.assertEqual(err.decode("utf-8"), "usage error: " + reason + USAGE + "\r\n")
                self.assertEqual(out, b"")
        # A near miss after --install too.
        answer, out, err = self.started_with("--install", "\u2014\u2014skip-base")
        self.assertEqual((answer["exit_code"], answer["windows"]), (EXIT_USAGE, 0))
        self.assertEqual(err.decode("utf-8"),
                         'usage error: unknown argument "\u2014\u2014skip-base" (use --skip-base)'
                         + USAGE + "\r\n")

    def test_version_prints_the_product_version_and_help_says_start_wait(self):
        answer, out, err = self.started_with("--version")
        self.assertEqual((answer["exit_code"], answer["windows"]), (0, 0))
        self.assertEqual((out, err), (b"Velmora-Veridod-Installer 1.0.10\r\n", b""))
        answer, out, err = self.started_with("--help")
        self.assertEqual((answer["exit_code"], answer["windows"], err), (0, 0, b""))
        self.assertIn("start /wait", out.decode("utf-8"))
        self.assertIn("--version", out.decode("utf-8"))


if __name__ == "__main__":
    unittest.main()

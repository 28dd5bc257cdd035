"""Complete installations through the real wizard window: a fresh machine to
the success box and what the run leaves behind, a second run, the Git hint,
and the core installer's command line and outcomes."""
import os
import unittest

from harness import release_bed
from harness.pipeline_case import (GIT_LINES, IDC_DIAG, IDC_NO_INTEGRATE, IDYES, PATH_LINE,
                                   PipelineCase, log_lines, paths)


class InstallWindow(PipelineCase):
    def bin_dir(self):
        return self.windows_path(os.path.join(self.install_root, "bin"))

    def test_fresh_machine_installs_to_the_success_box_and_a_second_run_keeps_one_path_entry(self):
        self.serve(release_bed.base_setup_routes(self.hosts), self.release("1.0.10"))
        wizard = self.wizard()
        lines, requests, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)
        self.assertEqual(lines[-4:], [PATH_LINE + self.bin_dir()] + GIT_LINES + [lines[-1]])
        self.assertEqual(paths(requests), [
            ("GET", self.hosts["main"], release_bed.BASE_SETUP_PATH),
            ("GET", self.hosts["asset1"], release_bed.ASSET_PATH),
            ("POST", self.hosts["api"], "/api/download"),
            ("GET", self.hosts["api"], "/releases/veridod-1.0.10.tar.gz"),
            ("GET", self.hosts["api"], "/releases/veridod-1.0.10.tar.gz.sig")])
        # The installed layout, the user PATH and the base product.
        self.assertEqual(self.installed_pointer(), b"v1.0.10\n")
        for part in (("releases", "v1.0.10", "release.json"), ("bin", "vlm_launcher.py")):
            self.assertTrue(os.path.isfile(os.path.join(self.install_root, *part)), part)
        self.assertTrue(os.path.isfile(os.path.join(self.base_dir, "Velmora.exe")))
        self.assertEqual(self.user_path(), ("REG_EXPAND_SZ", self.bin_dir()))

        # The diagnostics button now finds the launcher just installed.
        wizard.drive("click", IDC_DIAG)
        self.assertTrue(wizard.drive("wait-idle", 60000)["idle"])
        self.assertTrue(wizard.drive("wait-log", "✓ 已导出脱敏诊断包并在资源管理器中打开。", 10000)["found"])
        self.assertIsNone(wizard.drive("wait-box", 1000)["box"])

        # The same release again: the base product is there now, one PATH entry stays.
        self.serve(self.release("1.0.10"))
        lines, requests, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)
        self.assertIn("✓ 已检测到 Velmora 底座（或已跳过）。", lines)
        self.assertEqual([r["host"] for r in requests], [self.hosts["api"]] * 3)
        self.assertEqual(self.user_path(), ("REG_EXPAND_SZ", self.bin_dir()))

    def test_with_git_present_the_hint_lines_are_absent(self):
        self.base_present()
        self.git_present()
        self.serve(self.release("1.0.10"))
        wizard = self.wizard()
        lines, _, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)
        self.assertEqual(lines[-2], PATH_LINE + self.bin_dir())
        for line in GIT_LINES:
            self.assertNotIn(line, log_lines(wizard))

    def test_core_installer_command_line(self):
        self.base_present()
        self.serve(self.release("1.0.10"))
        wizard = self.wizard()
        base = ["install", "--install-root", self.windows_path(self.install_root),
                "--bin-dir", self.bin_dir(), "--min-version", "1.0.9", "--json"]
        # The bundled Python's record holds the arguments as its C runtime
        # parsed them: argument 5 is the entry point, then the command.
        wizard.drive("check", IDC_NO_INTEGRATE)
        lines, _, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)
        entry_run = [r for r in self.python_runs() if "install" in r][-1]
        self.assertEqual(entry_run[5:], base + ["--no-integrate"])

        # A confirmed repair of a corrupt installation, with the box still ticked.
        self.write_pointer(b"v1.0.7\n")
        lines, _, box, _ = self.install(wizard, repair_answer=IDYES)
        self.assert_succeeded(wizard, lines, box)
        entry_run = [r for r in self.python_runs() if "install" in r][-1]
        self.assertEqual(entry_run[5:], base + ["--allow-downgrade", "--no-integrate"])

        # Repair alone: untick the box (BM_CLICK toggles it).
        wizard.drive("click", IDC_NO_INTEGRATE)
        self.write_pointer(b"garbage\n")
        lines, _, box, _ = self.install(wizard, repair_answer=IDYES)
        self.assert_succeeded(wizard, lines, box)
        entry_run = [r for r in self.python_runs() if "install" in r][-1]
        self.assertEqual(entry_run[5:], base + ["--allow-downgrade"])
        self.assertEqual(entry_run[:4], ["-I", "-X", "utf8", "-B"])
        self.assertTrue(entry_run[4].endswith("\\extracted\\velmora-mailbox-v1.0.10\\installer\\entry.py"),
                        entry_run[4])

    def test_core_installer_outcomes(self):
        self.base_present()
        wizard = self.wizard()
        cases = [
            # entry mode, expected failure message (None: success)
            ("silent-ok", None),
            # The output's trailing line break is not shown.
            ("exit3-stdout", "安装内核执行失败：fixture core installer refuses this machine"),
            ("orphan", None),
            # Standard error first, though the child wrote standard output first.
            ("two-streams", "安装内核执行失败：stderr line\r\n  stdout line"),
            # Past the edit control's default 30,000 characters, twice: each
            # line is whole and the newest is still the last.
            ("flood-stderr", "安装内核执行失败：" + "x" * 40000),
            ("flood-stderr", "安装内核执行失败：" + "x" * 40000),
        ]
        for mode, failure in cases:
            with self.subTest(mode=mode):
                self.serve(self.release("1.0.10", entry_mode=mode))
                lines, _, box, elapsed = self.install(wizard)
                if failure is None:
                    self.assert_succeeded(wizard, lines, box)
                else:
                    self.assert_failed(wizard, lines, box, failure)
                # A process left behind would hold the run until the core
                # installer's 120 s limit.
                self.assertLess(elapsed, 110)


if __name__ == "__main__":
    unittest.main()

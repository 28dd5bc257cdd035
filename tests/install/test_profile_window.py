"""A complete installation under a user profile folder whose name has CJK
characters and a space, through the real wizard window: every path the run
forms, passes to a child program, writes to the registry or shows in the log
goes through UTF-16 intact."""
import os
import unittest

from harness import release_bed
from harness.pipeline_case import IDC_DIAG, PATH_LINE, PipelineCase, log_lines


class NonAsciiProfileWindow(PipelineCase):
    profile_user = "张 三"

    def test_complete_installation_under_the_profile(self):
        self.assertTrue(self.local.startswith(self.prefix.drive_c("users", "张 三")), self.local)
        self.serve(release_bed.base_setup_routes(self.hosts), self.release("1.0.10"))
        wizard = self.wizard()
        lines, _, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)

        bin_dir = "C:\\users\\张 三\\AppData\\Local\\Velmora-Veridod\\bin"
        self.assertIn(PATH_LINE + bin_dir, lines)
        self.assertIn("✓ 已定位 Python 运行时：C:\\users\\张 三\\AppData\\Local\\Programs\\Velmora"
                      "\\python\\python.exe", lines)
        self.assertEqual(self.user_path(), ("REG_EXPAND_SZ", bin_dir))
        self.assertEqual(self.installed_pointer(), b"v1.0.10\n")
        self.assertTrue(os.path.isfile(os.path.join(self.install_root, "bin", "vlm_launcher.py")))
        self.assertTrue(os.path.isfile(os.path.join(self.base_dir, "Velmora.exe")))

        wizard.drive("click", IDC_DIAG)
        self.assertTrue(wizard.drive("wait-idle", 60000)["idle"])
        self.assertEqual(log_lines(wizard)[-2:], ["✓ 已导出脱敏诊断包并在资源管理器中打开。",
                                                  self.attached_log_line()])
        self.assertTrue(os.path.isfile(os.path.join(self.install_root, "diagnostics",
                                                    "diag-bundle.json")))
        # The run's saved log beside the bundle names no user: the profile
        # folder is %USERPROFILE% in it.
        with open(os.path.join(self.saved_logs_dir(), self.saved_logs()[-1]), "rb") as f:
            saved = f.read()
        with open(os.path.join(self.install_root, "diagnostics",
                               "installer-" + self.saved_logs()[-1]), "rb") as f:
            attached = f.read()
        self.assertIn("C:\\users\\张 三\\".encode(), saved)
        self.assertNotIn("张 三".encode(), attached)
        self.assertEqual(attached, saved.replace("C:\\users\\张 三".encode(), b"%USERPROFILE%"))


if __name__ == "__main__":
    unittest.main()

"""The trust chain as the wizard window shows it, under Wine and Xvfb: the
start-up Git hint, the repair prompt, and the run's trusted-tool and
installed-state steps with the host's real ssh-keygen and CPython behind the
bridge stand-in. The suite runs inside a network bed whose release services
answer nothing (404), so runs that get past these steps end at the metadata
stage."""
import os
import shutil
import unittest

from harness import winebed
from harness.pipeline_case import (ELEVATION_WARNING, FAILED_STATUS, GIT_HINT, IDC_DIAG,
                                   IDC_PROGRESS, IDC_START, IDC_STATUS, IDNO, IDYES,
                                   SAVED_LOG_LINE, SEPARATOR, PipelineCase, log_lines)
from standins.bridge_host import install_bridge, run_count

REPAIR_CAPTION = "修复损坏安装"
REPAIR_TEXT = ("检测到已有信箱安装指针损坏（可能因杀软误删或中断所致）。\n\n"
               "是否执行安全修复安装？（仍强制校验签名及最低版本下限）\n\n"
               "选「是」：重新下载并校验当前发行包，用它替换损坏的安装。\n"
               "选「否」：不做任何更改，本次不安装。")
REPAIR_DECLINED = "! 未确认修复损坏的安装，本次未做任何更改。"
READY = "准备就绪：请点击「开始验证并安装」。"
SSH_KEYGEN_LINE = "✓ 可信 ssh-keygen 已通过正负双向量自检：C:\\windows\\system32\\OpenSSH\\ssh-keygen.exe"
REPAIR_LINE = "! 检测到已损坏的旧安装指针，将按用户确认执行安全修复（仍强制 >= v1.0.9）。"


class TrustWindow(PipelineCase):
    bridge_ssh_keygen = False  # each test puts its own ssh-keygen in place

    def install_tools(self):
        """The two trusted tools, and the base product present."""
        install_bridge(self.ssh_keygen, "ssh-keygen", self.bridge.port)
        self.base_present()

    def run_to_end(self, wizard):
        """Follows the run to its end and its box; the log's lines, without
        the line after a failure that names the saved log."""
        self.assertTrue(wizard.drive("wait-idle", 90000)["idle"])
        box = wizard.drive("wait-box", 60000)["box"]
        if box is not None:
            wizard.drive("answer-box", 1)
        lines = log_lines(wizard)
        return lines[:-1] if lines[-1].startswith(SAVED_LOG_LINE) else lines

    def test_git_hint_is_the_first_line_only_without_git(self):
        wizard = self.wizard()
        self.assertEqual(wizard.log_text(), GIT_HINT + "\r\n")
        self.close(wizard)

        git = self.prefix.drive_c("Program Files", "Git", "cmd", "git.exe")
        os.makedirs(os.path.dirname(git))
        open(git, "wb").close()
        self.assertEqual(self.wizard().log_text(), "")

    def test_no_passing_ssh_keygen_ends_the_run_at_step_5_with_one_failure_line(self):
        os.makedirs(os.path.dirname(self.ssh_keygen))
        shutil.copyfile(os.path.join(winebed.TESTBIN_DIR, "vlm_standin_exit0.exe"), self.ssh_keygen)
        wizard = self.wizard()
        wizard.drive("click", IDC_START)
        self.assertEqual(self.run_to_end(wizard), [
            GIT_HINT, ELEVATION_WARNING,
            "× 安装中止：未找到通过自检的 ssh-keygen.exe（请启用 Windows OpenSSH 客户端或安装 Git for Windows）。"])
        self.assertEqual(wizard.control(IDC_STATUS)["text"], FAILED_STATUS)
        self.assertEqual(wizard.control(IDC_PROGRESS)["pos"], 0)
        self.assertEqual(run_count(self.ssh_keygen), 2)  # failed at the negative run
        self.assertEqual(self.workspaces(), [])

    def test_repair_prompt_no_starts_nothing_and_yes_starts_a_repair_run(self):
        self.install_tools()
        self.write_pointer(b"garbage\n")
        wizard = self.wizard()
        for attempt in range(2):  # every click asks again
            wizard.drive("click", IDC_START)
            box = wizard.drive("answer-box", IDNO)["box"]
            self.assertEqual((box["caption"], box["text"]), (REPAIR_CAPTION, REPAIR_TEXT))
            self.assertTrue(box["has_yes"] and box["has_no"])
            self.assertTrue(wizard.drive("wait-idle", 5000)["idle"])
            # The window says what came of it, and is ready again.
            lines = log_lines(wizard)
            self.assertEqual([line for line in lines if not SEPARATOR.match(line)],
                             [GIT_HINT] + [REPAIR_DECLINED] * (attempt + 1))
            self.assertEqual(len([line for line in lines if SEPARATOR.match(line)]), attempt)
            self.assertEqual(wizard.control(IDC_STATUS)["text"], READY)
            self.assertEqual(run_count(self.ssh_keygen), 0)
            self.assertEqual(wizard.control(IDC_PROGRESS)["pos"], 0)

        wizard.drive("click", IDC_START)
        self.assertEqual(wizard.drive("answer-box", IDYES)["box"]["caption"], REPAIR_CAPTION)
        lines = self.run_to_end(wizard)
        self.assertRegex(lines[2], SEPARATOR)
        self.assertRegex(lines[4], SEPARATOR)
        self.assertEqual(lines[:2] + lines[3:4] + lines[5:], [GIT_HINT, REPAIR_DECLINED, REPAIR_DECLINED,
                                 ELEVATION_WARNING, SSH_KEYGEN_LINE, REPAIR_LINE,
                                 "✓ 已检测到 Velmora 底座（或已跳过）。",
                                 "✓ 已定位 Python 运行时：" + self.windows_path(self.python),
                                 "× 安装中止：发布服务拒绝了请求（HTTP 404）：no route"])
        self.assertEqual(self.workspaces(), [])

    def test_installation_corrupted_after_the_prompt_is_refused_at_step_7(self):
        self.install_tools()
        wizard = self.wizard()

        def corrupt(tool, _args):
            if tool == "ssh-keygen":
                self.write_pointer(b"v1.0.10\n")  # no release directory behind it
        self.on_request = corrupt
        wizard.drive("click", IDC_START)
        box = wizard.drive("wait-box", 1500)["box"]
        self.assertNotEqual((box or {}).get("caption"), REPAIR_CAPTION, "intact at the click: no prompt")
        self.assertEqual(self.run_to_end(wizard), [
            GIT_HINT, ELEVATION_WARNING, SSH_KEYGEN_LINE,
            "× 安装中止：检测到已有安装指针损坏（release_missing）[corrupt_installed_release]。"
            "请重新点击安装并在弹窗中确认「修复损坏安装」。"])
        self.assertEqual(run_count(self.python), 0)

    def test_repair_meeting_an_intact_installation_only_warns(self):
        self.install_tools()
        self.write_pointer(b"garbage\n")
        wizard = self.wizard()

        def repair_meanwhile(tool, _args):
            if tool == "ssh-keygen":
                self.make_intact("1.0.10")
        self.on_request = repair_meanwhile
        wizard.drive("click", IDC_START)
        self.assertEqual(wizard.drive("answer-box", IDYES)["box"]["caption"], REPAIR_CAPTION)
        lines = self.run_to_end(wizard)
        self.assertEqual(lines[:4], [GIT_HINT, ELEVATION_WARNING, SSH_KEYGEN_LINE,
                                     "! 现有安装 v1.0.10 完好，已忽略修复降级标志。"])
        self.assertNotIn(REPAIR_LINE, lines)

    def test_diagnostics_export_runs_the_installed_launcher(self):
        install_bridge(self.python, "python", self.bridge.port)
        launcher = os.path.join(self.install_root, "bin", "vlm_launcher.py")
        os.makedirs(os.path.dirname(launcher))
        with open(launcher, "w") as handle:
            handle.write("import sys\nsys.exit(0 if sys.argv[1:] == ['diag-export', '--reveal', '--json'] else 5)\n")
        wizard = self.wizard()
        wizard.drive("click", IDC_DIAG)
        self.assertTrue(wizard.drive("wait-log", "导出脱敏诊断包并", 30000)["found"])
        self.assertTrue(wizard.drive("wait-idle", 10000)["idle"])
        self.assertIsNone(wizard.drive("wait-box", 1000)["box"])
        self.assertEqual(log_lines(wizard), [GIT_HINT, "✓ 已导出脱敏诊断包并在资源管理器中打开。"])

    def test_a_failed_export_of_an_installed_release_says_what_failed(self):
        launcher = os.path.join(self.install_root, "bin", "vlm_launcher.py")
        os.makedirs(os.path.dirname(launcher))
        with open(launcher, "w") as handle:
            handle.write("import sys\nsys.exit(3)\n")
        wizard = self.wizard()
        tail = "；您可以直接复制下方日志窗口内容用于排错。"
        cases = [
            # the bundled Python, the box's text
            (False, "已安装 Velmora-Veridod，但未找到可信 Python 运行时来运行其诊断导出命令，未导出诊断包" + tail),
            (True, "已安装产品的诊断导出命令执行失败（退出码 3），未导出诊断包" + tail),
        ]
        for python, text in cases:
            with self.subTest(python=python):
                if python:
                    install_bridge(self.python, "python", self.bridge.port)
                wizard.drive("click", IDC_DIAG)
                box = wizard.drive("answer-box", 1, 60000)["box"]
                self.assertEqual((box["caption"], box["text"]), ("诊断日志", text))
                self.assertTrue(wizard.drive("wait-idle", 10000)["idle"])
        self.assertEqual(log_lines(wizard), [GIT_HINT])


if __name__ == "__main__":
    unittest.main()

"""The real wizard window under Wine and Xvfb, checked from outside."""
import os
import shutil
import tempfile
import unittest

from harness import winebed
from harness.controls import (IDC_BASE_SETUP_PATH, IDC_CHOOSE_BASE_SETUP, IDC_EXPORT_DIAGNOSTICS, IDC_GIT_GUIDE,
                              IDC_LOG, IDC_NO_INTEGRATE, IDC_PROGRESS, IDC_SKIP_BASE, IDC_START_INSTALL,
                              IDC_STATUS)

WS_CHILD = 0x40000000
WS_VISIBLE = 0x10000000
WS_VSCROLL = 0x00200000
WS_EX_CLIENTEDGE = 0x200
ES_MULTILINE, ES_AUTOVSCROLL, ES_AUTOHSCROLL, ES_READONLY = 0x4, 0x40, 0x80, 0x800
BS_PUSHBUTTON, BS_DEFPUSHBUTTON, BS_AUTOCHECKBOX = 0x0, 0x1, 0x3

HEADER = "Velmora-Veridod Windows 官方安装向导 (v1.0.10)"
FAILED_STATUS = "安装失败，请查看日志。"
ELEVATION_WARNING = ("! 提示：检测到以管理员身份运行，建议改用普通用户直接双击安装以避免目录权限归属 "
                     "Administrators。")

# class, text, rect, extra style bits, button type (or None), extended style, id
CONTROLS = [
    ("Static", HEADER, [20, 14, 620, 28], 0, None, 0, 0),
    ("Static", "2. 开源底座安装程序（可选，留空自动下载并校验 SHA-256）：", [20, 176, 460, 22], 0, None, 0, 0),
    ("Edit", "", [20, 200, 505, 26], ES_AUTOHSCROLL, None, WS_EX_CLIENTEDGE, IDC_BASE_SETUP_PATH),
    ("Button", "选择本地...", [535, 199, 105, 28], 0, BS_PUSHBUTTON, 0, IDC_CHOOSE_BASE_SETUP),
    ("Button", "跳过开源底座安装（已手动安装 v1.7.20+）", [20, 236, 305, 24], 0, BS_AUTOCHECKBOX, 0, IDC_SKIP_BASE),
    ("Button", "暂不自动写入 AI Skill 配置", [340, 236, 260, 24], 0, BS_AUTOCHECKBOX, 0, IDC_NO_INTEGRATE),
    ("Button", "开始验证并安装", [20, 272, 180, 34], 0, BS_DEFPUSHBUTTON, 0, IDC_START_INSTALL),
    ("Button", "导出脱敏诊断包", [215, 272, 150, 34], 0, BS_PUSHBUTTON, 0, IDC_EXPORT_DIAGNOSTICS),
    ("Button", "安装 Git 指引", [380, 272, 130, 34], 0, BS_PUSHBUTTON, 0, IDC_GIT_GUIDE),
    ("Static", None, [20, 316, 620, 22], 0, None, 0, IDC_STATUS),
    ("msctls_progress32", "", [20, 342, 620, 18], 0, None, 0, IDC_PROGRESS),
    # The log may already hold the start-up Git hint (no Git in the prefix).
    ("Edit", None, [20, 370, 620, 180], WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY,
     None, WS_EX_CLIENTEDGE, IDC_LOG),
]


def workspaces(prefix):
    temp = prefix.temp_dir()
    return sorted(n for n in os.listdir(temp) if n.startswith("vlm-win-inst-")) if os.path.isdir(temp) else []


def hold_runs_at_ssh_keygen(prefix):
    """An ssh-keygen that never ends at the first trusted place: a run waits
    for it until its 15 s limit, busy all the while."""
    openssh = prefix.drive_c("windows", "system32", "OpenSSH")
    os.makedirs(openssh, exist_ok=True)
    shutil.copy(os.path.join(winebed.TESTBIN_DIR, "vlm_standin_hang.exe"),
                os.path.join(openssh, "ssh-keygen.exe"))


class WizardLayout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winebed.Prefix()
        cls.wizard = winebed.Wizard(cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def test_window_and_every_control(self):
        dump = self.wizard.dump()
        self.assertEqual(dump["class"], "VlmVeridodInstallerWin")
        self.assertEqual(dump["title"], "Velmora-Veridod 安装向导 (v1.0.10)")
        # Caption, system menu and minimise box; no sizing border, no maximise box.
        self.assertEqual(dump["style"] & 0x00FF0000, 0x00CA0000)
        self.assertEqual((dump["width"], dump["height"]), (676, 610))

        controls = dump["controls"]
        self.assertEqual(len(controls), len(CONTROLS))
        for actual, (cls, text, rect, extra, button_type, ex_style, cid) in zip(controls, CONTROLS):
            with self.subTest(id=cid, text=text):
                self.assertEqual(actual["class"].lower(), cls.lower())
                if text is not None:
                    self.assertEqual(actual["text"], text)
                self.assertEqual(actual["rect"], rect)
                self.assertEqual(actual["style"] & (WS_CHILD | WS_VISIBLE), WS_CHILD | WS_VISIBLE)
                self.assertEqual(actual["style"] & extra, extra)
                if button_type is not None:
                    self.assertEqual(actual["style"] & 0xF, button_type)
                self.assertEqual(actual["ex_style"], ex_style)
                self.assertEqual(actual["id"], cid)
                self.assertTrue(actual["enabled"])
                if cls == "Button" and button_type == BS_AUTOCHECKBOX:
                    self.assertFalse(actual["checked"])

        status = controls[9]
        self.assertTrue(status["text"], "the status line starts with a ready prompt")
        progress = controls[10]
        self.assertEqual((progress["pos"], progress["range"]), (0, [0, 100]))
        self.assertEqual(controls[2]["cue"],
                         "留空自动从 GitHub Releases 下载 Velmora-1.7.20-win64-setup.exe")

    def test_screenshot_is_written_to_the_build_tree(self):
        path = os.path.join(winebed.BUILD_DIR, "screenshots", "wizard.png")
        winebed.screenshot(path)
        self.assertGreater(os.path.getsize(path), 1000)

    def test_git_guide_box(self):
        self.wizard.drive("click", IDC_GIT_GUIDE)
        box = self.wizard.drive("answer-box", 1)["box"]
        self.assertEqual(box["caption"], "安装 Git for Windows")
        self.assertEqual(
            box["text"],
            "Velmora-Veridod 在宿主机收集代码提交时需要 Git for Windows。\n\n请在 PowerShell 或命令提示符中运行：\n"
            "  winget install --id Git.Git -e --source winget\n\n或前往 https://git-scm.com/download/win"
            " 下载官方安装程序。")

    def test_file_chooser(self):
        self.wizard.drive("click", IDC_CHOOSE_BASE_SETUP)
        box = self.wizard.drive("answer-box", 2)["box"]  # cancel
        self.assertEqual(box["caption"], "选择本地 Velmora 安装程序")
        self.assertEqual(self.wizard.control(IDC_BASE_SETUP_PATH)["text"], "")

        with tempfile.TemporaryDirectory() as folder:
            chosen = os.path.join(folder, "Velmora-1.7.20-win64-setup.exe")
            open(chosen, "wb").close()
            self.wizard.drive("click", IDC_CHOOSE_BASE_SETUP)
            self.wizard.drive("wait-box")
            # 1148: the file-name field of the system's open-file dialog.
            self.assertTrue(self.wizard.drive("box-set-text", 1148, winebed.wine_path(chosen))["ok"])
            self.wizard.drive("answer-box", 1)
            self.assertTrue(winebed.wait_for(
                lambda: self.wizard.control(IDC_BASE_SETUP_PATH)["text"] == winebed.wine_path(chosen), 10))
            self.wizard.drive("set-text", IDC_BASE_SETUP_PATH, "")

    def test_diagnostics_without_installation_shows_the_box(self):
        self.wizard.drive("click", IDC_EXPORT_DIAGNOSTICS)
        box = self.wizard.drive("answer-box", 1)["box"]
        self.assertEqual(box["caption"], "诊断日志")
        self.assertEqual(box["text"], "尚未完成安装，暂无可导出的已安装诊断包；您可以直接复制下方日志窗口内容用于排错。")
        self.assertTrue(self.wizard.drive("wait-idle", 10000)["idle"])


class InstallRunFrame(unittest.TestCase):
    """The start button runs a real install run; each case gets its own prefix."""

    def run_once(self, prefix, before_start=()):
        wizard = winebed.Wizard(prefix)
        for step in before_start:
            wizard.drive(*step)
        wizard.drive("click", IDC_START_INSTALL)
        self.assertTrue(wizard.drive("wait-idle", 60000)["idle"])
        dump = wizard.dump()
        wizard.drive("close")
        self.assertEqual(wizard.exit_code(), winebed.EXIT_FAILED)  # every run here fails
        return {c["id"]: c for c in dump["controls"]}

    def test_failed_run_ends_with_one_failure_line_and_no_workspace(self):
        with winebed.Prefix() as prefix:
            # The caret is moved to the start: lines still land at the end.
            controls = self.run_once(prefix, before_start=[("caret-home", IDC_LOG)])
            log = controls[IDC_LOG]["text"]
            self.assertTrue(log.endswith("\r\n"))
            lines = log[:-2].split("\r\n")
            # Wine's token reports elevation, so the run logs the warning here.
            self.assertIn(ELEVATION_WARNING, lines)
            self.assertEqual(sum(1 for l in lines if l.startswith("× ")), 1)
            self.assertTrue(lines[-2].startswith("× 安装中止："), lines[-2])
            self.assertTrue(lines[-1].startswith("本次安装日志已保存："), lines[-1])
            self.assertEqual(controls[IDC_STATUS]["text"], FAILED_STATUS)
            self.assertEqual(controls[IDC_PROGRESS]["pos"], 0)
            for cid in (IDC_BASE_SETUP_PATH, IDC_START_INSTALL, IDC_EXPORT_DIAGNOSTICS):
                self.assertTrue(controls[cid]["enabled"])
            self.assertEqual(workspaces(prefix), [])

    def test_a_click_the_window_takes_late_is_followed_to_the_end_of_its_run(self):
        # The window's thread is held while the start button is clicked: the
        # click answers once the window has taken it, so the wait that follows
        # sees the run (held at ssh-keygen), not the window as it was before.
        with winebed.Prefix() as prefix, tempfile.TemporaryDirectory() as folder:
            hold_runs_at_ssh_keygen(prefix)
            wizard = winebed.Wizard(prefix)
            paused = os.path.join(folder, "paused")
            pause = prefix.start([wizard.driver_exe, "pause-window", "3000", winebed.wine_path(paused)])
            self.assertTrue(winebed.wait_for(lambda: os.path.exists(paused) or pause.poll() is not None, 60))
            self.assertTrue(os.path.exists(paused), "the window's thread was not suspended")
            self.assertTrue(wizard.drive("click", IDC_START_INSTALL)["taken"])
            self.assertTrue(wizard.drive("wait-idle", 90000)["idle"])
            controls = {c["id"]: c for c in wizard.dump()["controls"]}
            self.assertTrue(controls[IDC_START_INSTALL]["enabled"])
            lines = controls[IDC_LOG]["text"].rstrip("\r\n").split("\r\n")
            self.assertEqual(sum(1 for line in lines if line.startswith("× 安装中止：")), 1, lines)
            self.assertEqual(controls[IDC_STATUS]["text"], FAILED_STATUS)
            self.assertEqual(pause.wait(60), 0)
            wizard.drive("close")
            self.assertEqual(wizard.exit_code(), winebed.EXIT_FAILED)

    def test_operating_system_gate(self):
        cases = [
            ("10.0", "19040", "× 安装中止：需要 Windows 10 2004（Build 19041）或更高版本（当前 Build 19040）。"),
            ("6.3", "9600", "× 安装中止：需要 Windows 10 2004（Build 19041）或更高版本（当前 Build 9600）。"),
            ("10.0", "19041", None),
        ]
        with winebed.Prefix() as prefix:
            for version, build, refusal in cases:
                with self.subTest(version=version, build=build):
                    prefix.set_windows_version(version, build)
                    controls = self.run_once(prefix)
                    last = controls[IDC_LOG]["text"].rstrip("\r\n").split("\r\n")[-2]
                    if refusal is None:
                        self.assertTrue(last.startswith("× 安装中止："))
                        self.assertNotIn("Build 19041）或更高版本（当前", last)
                    else:
                        self.assertEqual(last, refusal)
                    self.assertEqual(workspaces(prefix), [])


class BusyWindow(unittest.TestCase):
    """A run held at the ssh-keygen check by a stand-in that never ends (killed
    after its 15 s limit) keeps the window busy long enough to poke at it."""

    def test_inputs_disabled_commands_ignored_close_refused(self):
        with winebed.Prefix() as prefix:
            hold_runs_at_ssh_keygen(prefix)
            wizard = winebed.Wizard(prefix)
            wizard.drive("click", IDC_START_INSTALL)
            self.assertTrue(winebed.wait_for(lambda: not wizard.control(IDC_START_INSTALL)["enabled"], 20))
            busy = {c["id"]: c for c in wizard.dump()["controls"]}
            for cid in (IDC_BASE_SETUP_PATH, IDC_START_INSTALL, IDC_EXPORT_DIAGNOSTICS):
                self.assertFalse(busy[cid]["enabled"], cid)
            for cid in (IDC_CHOOSE_BASE_SETUP, IDC_SKIP_BASE, IDC_NO_INTEGRATE, IDC_GIT_GUIDE):
                self.assertTrue(busy[cid]["enabled"], cid)
            log_before = busy[IDC_LOG]["text"]

            # Commands that still reach the window start nothing.
            wizard.drive("command", IDC_START_INSTALL)
            wizard.drive("command", IDC_EXPORT_DIAGNOSTICS)
            self.assertEqual(wizard.drive("wait-box", 1000)["box"], None)
            # A path chosen meanwhile lands in the disabled field.
            wizard.drive("set-text", IDC_BASE_SETUP_PATH, "C:\\later\\setup.exe")
            self.assertEqual(wizard.control(IDC_BASE_SETUP_PATH)["text"], "C:\\later\\setup.exe")

            # The run may be stopped here; answered No, it goes on.
            wizard.drive("close")
            box = wizard.drive("answer-box", 7)["box"]
            self.assertEqual(box["caption"], "停止安装")
            self.assertIsNone(wizard.process.poll(), "the window stays open while busy")
            self.assertEqual(wizard.control(IDC_LOG)["text"], log_before)

            self.assertTrue(wizard.drive("wait-idle", 90000)["idle"])
            done = {c["id"]: c for c in wizard.dump()["controls"]}
            lines = done[IDC_LOG]["text"].rstrip("\r\n").split("\r\n")
            self.assertEqual(sum(1 for l in lines if l.startswith("× ")), 1)
            self.assertEqual(done[IDC_STATUS]["text"], FAILED_STATUS)
            self.assertEqual(workspaces(prefix), [])
            wizard.drive("close")
            self.assertEqual(wizard.exit_code(), winebed.EXIT_FAILED)


class DriverBound(unittest.TestCase):
    def test_a_wait_on_a_window_that_does_not_answer_ends_at_its_bound_and_names_itself(self):
        # The wizard's thread is suspended for longer than the whole case:
        # the log field's text, sent for, never comes back.
        with winebed.Prefix() as prefix, tempfile.TemporaryDirectory() as folder:
            wizard = winebed.Wizard(prefix)
            paused = os.path.join(folder, "paused")
            pause = prefix.start([wizard.driver_exe, "pause-window", "300000", winebed.wine_path(paused)])
            self.assertTrue(winebed.wait_for(lambda: os.path.exists(paused) or pause.poll() is not None, 60))
            self.assertTrue(os.path.exists(paused), "the window's thread was not suspended")
            with self.assertRaises(AssertionError) as raised:
                wizard.drive("wait-log", "never logged", 2000, timeout=60)
            self.assertIn('"error": "window_driver wait-log never logged 2000 outlived its bound of 2000 ms"',
                          str(raised.exception))
            self.assertIsNone(pause.poll(), "the window answered after all")


class SelftestSwitch(unittest.TestCase):
    def test_switch_selects_console_mode_without_window(self):
        with winebed.Prefix() as prefix:
            for args in (["--selftest"], ["a", "--selftest", "b"]):
                with self.subTest(args=args):
                    result = prefix.run([winebed.INSTALLER_EXE] + args, timeout=60)
                    # No ssh-keygen in this prefix: the battery ends at its
                    # last check (tests/selftest covers the battery itself).
                    self.assertEqual(result.returncode, 5)
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(result.stderr,
                                     b"SELFTEST FAIL: no trusted ssh-keygen.exe passed KAT\r\n")

    def test_near_misses_run_no_self_test_and_name_the_switch(self):
        usage = ("; usage: --install [--base-setup PATH | --from DIR] [--skip-base] [--no-integrate] [--repair] "
                 "[--log FILE]; see --help")
        with winebed.Prefix() as prefix:
            for arg in ("--SELFTEST", "-selftest", "---selftest", "--selftest=1"):
                with self.subTest(arg=arg):
                    result = prefix.run([winebed.INSTALLER_EXE, arg], timeout=60)
                    # Wine gives the host the exit code's low 8 bits.
                    self.assertEqual(result.returncode, 1639 & 0xFF)
                    self.assertEqual(result.stdout, b"")
                    self.assertEqual(result.stderr, ('usage error: unknown argument "%s" (use '
                                                     '--selftest)%s\r\n' % (arg, usage)).encode())
            # Another word is no switch of the program: refused too, and no window.
            for arg in ("selftest", "--selftests"):
                with self.subTest(arg=arg):
                    result = prefix.run([winebed.INSTALLER_EXE, arg], timeout=60)
                    self.assertEqual(result.returncode, 1639 & 0xFF)
                    self.assertEqual(result.stderr, ('usage error: unknown argument "%s"%s\r\n'
                                                     % (arg, usage)).encode())


if __name__ == "__main__":
    unittest.main()

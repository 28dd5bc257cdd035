"""Run safety through the real wizard window: one run at a time per user
across windows, a lock no one else can take first, no install through a
linked folder, workspaces left by ended runs removed by the next run and
nothing else, what is installed after a failed core installer, and the busy
flag claimed before the repair prompt."""
import os
import re
import shutil
import stat
import time
import unittest

from harness import winebed
from harness.pipeline_case import (ABORT, BUSY_CAPTION, FAILURE_CAPTION, IDC_DIAG, IDC_START, IDNO, IDOK, IDYES, PipelineCase,
                                   log_lines)

BUSY = "本用户的另一个安装或诊断包导出正在进行，请等待其完成后再试；本次未做任何更改。"
DIAG_BUSY = "! 本用户的另一个安装或诊断包导出正在进行，暂不导出诊断包；请等待其完成后再试。"
AFTER_FAILURE_INTACT = "! 安装内核失败后，当前生效的安装为 v%s（完好）。"
AFTER_FAILURE_BROKEN = "! 安装内核失败后，现有安装已不完整，下次运行安装向导时需要修复安装。"
CORE_FAILED = "安装内核执行失败：fixture core installer failed after the pointer"
LOCK_UNAVAILABLE = "无法获取本用户的安装锁，为避免两个安装同时进行，本次未做任何更改。"
DIAG_LOCK_UNAVAILABLE = ("无法获取本用户的安装锁，为避免与安装同时进行，本次未导出诊断包；"
                         "您可以直接复制下方日志窗口内容用于排错。")
DIAG_EXPORTED = "✓ 已导出脱敏诊断包并在资源管理器中打开。"
SQUATTER = os.path.join(winebed.TESTBIN_DIR, "vlm_run_lock_squatter.exe")
DAY_S = 24 * 60 * 60


def linked(folder):
    return "安装目录 " + folder + " 是链接（重解析点），必须是普通文件夹；请移除该链接后重试。"


def file_for_folder(folder):
    return "安装目录 " + folder + " 是一个文件，必须是普通文件夹；请将该文件移走后重试。"


def tree(path):
    """Every file under `path` with its bytes, links not followed."""
    found = {}
    for top, dirs, files in os.walk(path):
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.relpath(os.path.join(top, name), path)] = f.read()
    return found


def age(path, days):
    """Sets the access and write times of `path` and everything in it to
    `days` days ago (Wine shows the write time as the creation time too)."""
    then = time.time() - days * DAY_S
    for top, dirs, files in os.walk(path, topdown=False):
        for name in files + dirs:
            os.utime(os.path.join(top, name), (then, then), follow_symlinks=False)
    os.utime(path, (then, then))


class RunSafetyWindow(PipelineCase):
    def setUp(self):
        super().setUp()
        self.base_present()

    # -- a core installer that waits until the test lets it go ----------
    def held(self):
        return os.path.exists(self.install_root + ".held")

    def let_go(self):
        open(self.install_root + ".release-hold", "w").close()

    def start_held_run(self, wizard):
        self.serve(self.release("1.0.10", entry_mode="hold"))
        self.addCleanup(self.let_go)
        wizard.drive("click", IDC_START)
        self.assertTrue(winebed.wait_for(self.held, 180), "the run never reached its core installer")

    def finish_held_run(self, wizard):
        self.let_go()
        self.assertTrue(wizard.drive("wait-idle", 280000)["idle"])
        box = wizard.drive("wait-box", 60000)["box"]
        self.assertEqual(box["caption"], "安装完成")
        wizard.drive("answer-box", IDOK)

    def test_a_second_wizard_is_refused_while_the_first_installs_and_runs_after_it(self):
        first = self.wizard()
        self.start_held_run(first)
        second = self.wizard(others=[first])

        workspaces, python_runs = self.workspaces(), len(self.python_runs())
        saved_logs = self.saved_logs()
        lines, requests, box, _ = self.install(second)
        # The busy text names no holder: it may be a window or an unattended run.
        self.assertEqual(lines, [ABORT + BUSY])
        self.assertIsNone(box)
        # Not an error: an information box says to wait for the other run.
        self.assertEqual((self.failure_box["caption"], self.failure_box["text"]), (BUSY_CAPTION, BUSY))
        self.assertEqual(self.saved_logs(), saved_logs, "the refused run wrote a log")
        self.assertEqual(requests, [])
        self.assertEqual(len(self.python_runs()), python_runs)
        self.assertEqual(self.workspaces(), workspaces)
        self.assertIsNone(self.installed_pointer())

        # The diagnostics export of the same user waits for the run too.
        second.drive("click", IDC_DIAG)
        self.assertTrue(second.drive("wait-idle", 60000)["idle"])
        self.assertTrue(second.drive("wait-log", DIAG_BUSY, 10000)["found"])
        self.assertIsNone(second.drive("wait-box", 1000)["box"])

        # Ending the session is asked to wait for a live run only.
        self.assertEqual(first.drive("query-end-session"), {"sent": True, "answer": 0})
        self.assertEqual(second.drive("query-end-session"), {"sent": True, "answer": 1})

        self.finish_held_run(first)
        self.assertEqual(first.drive("query-end-session"), {"sent": True, "answer": 1})
        self.serve(self.release("1.0.11"))
        lines, _, box, _ = self.install(second)
        self.assert_succeeded(second, lines, box)
        self.assertEqual(self.installed_pointer(), b"v1.0.11\n")

    def test_linked_install_root_releases_and_bin_folders_are_refused(self):
        wizard = self.wizard()
        target = self.prefix.drive_c("vlm-link-target")
        root = self.windows_path(self.install_root)

        def link_root(pointer):
            os.makedirs(target)
            if pointer:
                with open(os.path.join(target, "current-release.txt"), "wb") as f:
                    f.write(b"v1.0.9\n")
            os.symlink(target, self.install_root)
            return root

        def link_in_root(folder):
            def make():
                self.make_intact("1.0.9")
                shutil.rmtree(os.path.join(self.install_root, folder), ignore_errors=True)
                os.makedirs(target)
                os.symlink(target, os.path.join(self.install_root, folder))
                return root + "\\" + folder
            return make

        cases = [
            ("root without a pointer", lambda: link_root(False)),
            ("root with a pointer", lambda: link_root(True)),
            ("releases folder", link_in_root("releases")),
            ("bin folder", link_in_root("bin")),
        ]
        for name, make in cases:
            with self.subTest(name):
                if os.path.islink(self.install_root):
                    os.unlink(self.install_root)
                self.clear_installation()
                shutil.rmtree(target, ignore_errors=True)
                folder = make()
                before = tree(target)
                self.serve(self.release("1.0.10"))
                # No repair prompt: a link is no repair case.
                lines, _, box, _ = self.install(wizard)
                self.assert_failed(wizard, lines, box, linked(folder))
                self.assertEqual(tree(target), before, "written through the link")
                self.assertEqual(self.core_installer_calls(), [])

    def test_a_file_where_a_layout_folder_belongs_is_refused_before_any_request(self):
        wizard = self.wizard()
        root = self.windows_path(self.install_root)
        cases = [
            # name, the folder a file stands for, read-only, an intact v1.0.9 around it
            ("root", "", False, False),
            ("read-only root", "", True, False),
            ("releases folder", "releases", False, True),
            ("bin folder", "bin", False, False),
            ("read-only bin folder", "bin", True, True),
        ]
        for name, folder, read_only, intact in cases:
            with self.subTest(name):
                if os.path.isfile(self.install_root):
                    os.chmod(self.install_root, 0o644)
                    os.remove(self.install_root)
                self.clear_installation()
                if intact:
                    self.make_intact("1.0.9")
                path = os.path.join(self.install_root, folder) if folder else self.install_root
                if os.path.isdir(path):
                    shutil.rmtree(path)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(b"not a folder")
                if read_only:
                    os.chmod(path, 0o444)
                    self.addCleanup(lambda p=path: os.path.exists(p) and os.chmod(p, 0o644))
                before = tree(self.install_root) if os.path.isdir(self.install_root) else None
                self.serve(self.release("1.0.10"))
                # No repair prompt: a file in a folder's place is no repair case.
                lines, requests, box, _ = self.install(wizard)
                self.assert_failed(wizard, lines, box,
                                   file_for_folder(root + ("\\" + folder if folder else "")))
                self.assertEqual(requests, [])
                if before is None:
                    with open(self.install_root, "rb") as f:
                        self.assertEqual(f.read(), b"not a folder")
                else:
                    self.assertEqual(tree(self.install_root), before, "the layout was changed")
                    self.assertEqual(self.core_installer_calls(), [])

    def test_a_bin_link_made_during_the_run_stops_it_before_the_core_installer(self):
        target = self.prefix.drive_c("vlm-link-target")

        def link_bin_before_extraction(tool, arguments):
            if tool == "python" and any(a.endswith("safe_extract.py") for a in arguments):
                os.makedirs(target, exist_ok=True)
                os.makedirs(self.install_root, exist_ok=True)
                os.symlink(target, os.path.join(self.install_root, "bin"))

        self.on_request = link_bin_before_extraction
        self.serve(self.release("1.0.10"))
        wizard = self.wizard()
        lines, _, box, _ = self.install(wizard)
        self.assert_failed(wizard, lines, box, linked(self.windows_path(self.install_root) + "\\bin"))
        self.assertEqual(os.listdir(target), [])
        self.assertEqual(self.core_installer_calls(), [])

    def test_a_session_that_ends_mid_install_lets_the_core_installer_finish(self):
        wizard = self.wizard()
        self.start_held_run(wizard)
        # The session ends after all (a forced logoff): the system ends the
        # process soon after; the core installer, no longer tied to it,
        # finishes on its own.
        self.assertEqual(wizard.drive("end-session"), {"sent": True})
        wizard.process.kill()
        wizard.process.wait(30)
        self.assertIsNone(self.installed_pointer())
        self.let_go()
        self.assertTrue(winebed.wait_for(lambda: self.installed_pointer() == b"v1.0.10\n", 120),
                        "the core installer died with the window's process")
        self.assertEqual(len(self.core_installer_calls()), 1)

    def squat(self, kind):
        """A process that holds the name earlier builds locked, as `kind`."""
        ready = os.path.join(self.prefix.path, "squatter-ready-" + kind)
        squatter = self.prefix.start([SQUATTER, kind, winebed.wine_path(ready)])
        self.assertTrue(winebed.wait_for(lambda: os.path.exists(ready), 60), "squatter not ready")
        return squatter

    def export(self, wizard):
        """Presses the diagnostics button: (new log lines, message box or None)."""
        before = len(log_lines(wizard))
        wizard.drive("click", IDC_DIAG)
        self.assertTrue(wizard.drive("wait-idle", 90000)["idle"])
        box = wizard.drive("wait-box", 1000)["box"]
        if box is not None:
            wizard.drive("answer-box", IDOK)
        return log_lines(wizard)[before:], box

    def test_the_name_earlier_builds_locked_blocks_neither_a_run_nor_an_export(self):
        wizard = self.wizard()
        self.serve(self.release("1.0.10"))
        lines, _, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)
        for kind in ("event", "semaphore", "denied-mutex", "held-mutex"):
            with self.subTest(kind):
                squatter = self.squat(kind)
                try:
                    self.assertEqual(self.export(wizard),
                                     ([DIAG_EXPORTED, self.attached_log_line()], None))
                    self.clear_installation()
                    lines, _, box, _ = self.install(wizard)
                    self.assert_succeeded(wizard, lines, box)
                finally:
                    squatter.kill()
                    squatter.wait(30)

    def test_a_linked_lock_folder_refuses_the_run_and_the_export_in_their_own_words(self):
        self.serve(self.release("1.0.10"))
        wizard = self.wizard()
        lines, _, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)

        folder = os.path.join(self.local, "Velmora-Veridod-Installer")
        self.assertTrue(os.path.isfile(os.path.join(folder, "run.lock")))
        shutil.rmtree(folder)
        target = self.prefix.drive_c("vlm-link-target")
        os.makedirs(target)
        os.symlink(target, folder)
        self.serve(self.release("1.0.11"))
        lines, requests, box, _ = self.install(wizard)
        # The refusal names the link's error (its system message where the
        # system has one) and the lock file; the logs folder beside the lock
        # is refused as the lock's is.
        linked_error = "（Windows 错误 4395(：[^；）]+)?"
        lock_file = self.windows_path(os.path.join(folder, "run.lock"))
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], "^" + re.escape("! 无法保存本次安装日志：" + self.windows_path(folder))
                         + linked_error + "）。$")
        self.assertRegex(lines[1], "^" + re.escape(ABORT + LOCK_UNAVAILABLE) + linked_error
                         + re.escape("；锁文件：" + lock_file + "）") + "$")
        self.assertIsNone(box)
        self.assertEqual((self.failure_box["caption"], self.failure_box["text"]),
                         (FAILURE_CAPTION, "安装未完成：" + lines[1][len(ABORT):]))
        self.assertEqual(requests, [])
        self.assertEqual(self.installed_pointer(), b"v1.0.10\n")
        # The release is installed: the export says it could not have the lock.
        lines, box = self.export(wizard)
        self.assertEqual(lines, [])
        self.assertEqual(box["caption"], "诊断日志")
        lead, tail = DIAG_LOCK_UNAVAILABLE.split("；", 1)
        self.assertRegex(box["text"], "^" + re.escape(lead) + linked_error + "）"
                         + re.escape("；" + tail) + "$")
        self.assertFalse([r for r in self.python_runs() if "diag-export" in r])
        self.assertEqual(os.listdir(target), [])

    def test_the_next_run_removes_what_ended_runs_left_and_keeps_what_an_earlier_build_may_use(self):
        temp = self.prefix.temp_dir()

        def leave(name):
            os.makedirs(os.path.join(temp, name, "extracted"))
            with open(os.path.join(temp, name, "veridod-release.tar.gz"), "wb") as f:
                f.write(b"left over")
            return name

        # Without markers, as earlier builds leave them: unchanged for more
        # than a week they go; changed lately, a live run may still use them.
        old = [leave("vlm-win-inst-0123456789abcdef01234567"),
               leave("vlm-kat-89abcdef0123456789abcdef")]
        for name in old:
            age(os.path.join(temp, name), 8)
        recent = leave("vlm-win-inst-00112233445566778899aabb")
        age(os.path.join(temp, recent), 30)
        with open(os.path.join(temp, recent, "extracted", "entry.py"), "wb") as f:
            f.write(b"written by a live run")
        kept = os.path.join(temp, "vlm-win-inst-notes")  # not a workspace name
        os.makedirs(kept)
        age(kept, 30)

        # The next run removes the old ones as it starts; killed in its core
        # installer, it leaves its own workspace, its marker no longer held,
        # and the lock free.
        killed = self.wizard()
        self.start_held_run(killed)
        live = [n for n in self.workspaces()
                if not n.endswith((".live", "-notes")) and n not in old + [recent]]
        self.assertEqual(len(live), 1, self.workspaces())
        for name in old:
            self.assertNotIn(name, self.workspaces())
        self.assertIn(recent, self.workspaces())
        killed.process.kill()
        killed.process.wait(30)
        self.let_go()
        self.assertTrue(os.path.isfile(os.path.join(temp, live[0] + ".live")),
                        "the marker went with its owner")
        self.assertIn(live[0], self.workspaces())

        self.serve(self.release("1.0.10"))
        wizard = self.wizard()
        lines, _, box, _ = self.install(wizard)
        self.assertEqual(sorted(self.workspaces()), sorted([recent, os.path.basename(kept)]))
        self.assertTrue(os.path.isfile(os.path.join(temp, recent, "extracted", "entry.py")))
        self.assertTrue(os.path.isdir(kept))
        shutil.rmtree(os.path.join(temp, recent))
        os.rmdir(kept)
        self.assert_succeeded(wizard, lines, box)  # no other workspace left

    def test_a_read_only_file_hard_linked_into_a_left_over_workspace_keeps_its_bit(self):
        outside = self.prefix.drive_c("vlm-outside.txt")
        with open(outside, "wb") as f:
            f.write(b"precious")
        os.chmod(outside, 0o444)
        self.addCleanup(os.chmod, outside, 0o644)
        workspace = os.path.join(self.prefix.temp_dir(), "vlm-win-inst-" + "ab" * 12)
        os.makedirs(workspace)
        os.link(outside, os.path.join(workspace, "linked.txt"))
        open(workspace + ".live", "wb").close()  # a killed run's marker

        self.serve(self.release("1.0.10"))
        wizard = self.wizard()
        lines, _, box, _ = self.install(wizard)
        self.assertEqual(stat.S_IMODE(os.stat(outside).st_mode), 0o444)
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"precious")
        if os.path.exists(workspace):
            self.assertTrue(os.path.isfile(os.path.join(workspace, "linked.txt")))
            self.assertTrue(os.path.isfile(workspace + ".live"), "the marker stays with the tree")
            shutil.rmtree(workspace)
            os.remove(workspace + ".live")
            self.assert_succeeded(wizard, lines, box)
            self.skipTest("Wine 8 does not implement FileDispositionInfoEx, the system's delete "
                          "that ignores the read-only bit: the read-only entry and its workspace "
                          "stay")
        self.assert_succeeded(wizard, lines, box)

    def test_the_line_after_a_failed_core_installer_tells_what_is_installed(self):
        wizard = self.wizard()
        cases = [
            # entry mode, the line
            ("exit3-stdout", AFTER_FAILURE_INTACT % "1.0.9",
             "安装内核执行失败：fixture core installer refuses this machine"),
            ("install-then-fail", AFTER_FAILURE_INTACT % "1.0.10", CORE_FAILED),
            ("break-then-fail", AFTER_FAILURE_BROKEN, CORE_FAILED),
        ]
        for mode, line, failure in cases:
            with self.subTest(mode):
                self.clear_installation()
                self.make_intact("1.0.9")
                self.serve(self.release("1.0.10", entry_mode=mode))
                lines, _, box, _ = self.install(wizard)
                self.assert_failed(wizard, lines, box, failure)
                self.assertEqual(lines[-2:], [line, ABORT + failure])

    def test_commands_during_the_repair_prompt_start_one_worker_and_closing_waits_for_it(self):
        self.write_pointer(b"garbage\n")
        wizard = self.wizard()
        self.serve(self.release("1.0.10", entry_mode="hold"))
        self.addCleanup(self.let_go)
        wizard.drive("click", IDC_START)
        self.assertEqual(wizard.drive("wait-box")["box"]["caption"], "修复损坏安装")
        for command in (IDC_START, IDC_START, IDC_DIAG):
            wizard.drive("post-command", command)
        self.assertEqual(wizard.drive("count-boxes", 1000)["boxes"], 1)
        wizard.drive("answer-box", IDYES)
        self.assertTrue(winebed.wait_for(self.held, 180), "the run never reached its core installer")
        self.assertIsNone(wizard.drive("wait-box", 1000)["box"])

        for _ in range(5):
            wizard.drive("close")
        self.assertEqual(wizard.drive("count-boxes", 2000)["boxes"], 1)
        self.assertEqual(wizard.drive("answer-box", IDNO)["box"]["caption"], "停止安装")
        self.assertIsNone(wizard.process.poll(), "closed mid-install")
        # Wine 8 asks the window too, and keeps the session (and the run) when
        # it answers FALSE; an idle wizard is ended by the same command.
        self.assertEqual(self.prefix.run(["wineboot", "--end-session"], timeout=60).returncode, 1)
        self.assertIsNone(wizard.process.poll(), "ended with the session mid-install")

        self.finish_held_run(wizard)
        self.assertEqual(len(self.core_installer_calls()), 1)
        self.assertFalse([r for r in self.python_runs() if "diag-export" in r])
        self.assertEqual(self.workspaces(), [])

        # Answered No, the prompt gives the flag back: nothing ran (the window
        # says so), and the idle window lets the session end.
        self.write_pointer(b"garbage\n")
        before = log_lines(wizard)
        wizard.drive("click", IDC_START)
        self.assertEqual(wizard.drive("answer-box", IDNO)["box"]["caption"], "修复损坏安装")
        self.assertTrue(wizard.drive("wait-idle", 10000)["idle"])
        self.assertEqual(log_lines(wizard)[:len(before)], before)
        self.assertEqual(log_lines(wizard)[len(before) + 1:],
                         ["! 未确认修复损坏的安装，本次未做任何更改。"])
        self.assertEqual(self.prefix.run(["wineboot", "--end-session"], timeout=60).returncode, 0)
        wizard.exit_code()


if __name__ == "__main__":
    unittest.main()

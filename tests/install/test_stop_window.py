"""Stopping a run through the real wizard window: the close box during a run
asks whether to stop it. Answered Yes where the run waits on the network or
on a check program of its own, the window is gone within moments, the
machine is as before the run (install root, user PATH, temporary folder), no
process of the run is left, and the next run succeeds; answered No, the run
completes. While the base product's setup program or the core installer runs,
a stop answered Yes is kept, and the wait box says which program runs and
what follows: the run stops as soon as the setup program has ended, or ends
with the core installer."""
import hashlib
import os
import threading
import time
import unittest

from harness import release_bed, winebed
from harness.pipeline_case import (ABORT, EXIT_CLOSED, EXIT_INSTALLED, IDC_START, IDC_STATUS, IDNO,
                                   IDOK, IDYES, SUCCESS_CAPTION, PipelineCase, log_lines)

STOP_CAPTION = "停止安装"
STOP_TEXT = ("安装正在进行中，是否停止本次安装？\n\n停止后将删除临时文件；已完成的步骤保持不变，"
             "未完成的步骤不会做任何更改。\n\n已开始的开源底座下载会保留，下次启动安装时从中断处继续。")
STOPPED = ABORT + "用户已停止本次安装；已完成的步骤保持不变，未完成的步骤未做任何更改。"
WAIT_CAPTION = "请稍候"
KEPT_TEXTS = {
    "base setup program": ("开源底座安装程序正在运行，中途停止可能留下不完整的安装。\n\n"
                           "已记下停止请求：该程序结束后将立即停止本次安装并关闭窗口。"),
    "core installer": ("安装内核正在执行原子安装与 AI Skill 接入，中途停止可能留下不完整的安装。\n\n"
                       "安装内核结束时本次安装即告结束，请等待其完成。"),
}
RUNNING_STATUS = {"base setup program": "正在运行开源底座 Velmora v1.7.20 安装程序（静默安装）...",
                  "core installer": "正在执行原子安装与 AI Skill 接入..."}
# The run stops within 2 s of the answer; Wine then needs its own time to end
# the process. A generous end for both on a loaded machine.
GONE_BOUND_S = 15
RELEASE_NAMESPACE = "velmora-mailbox-release-v1"


class HeldRun(Exception):
    """Raised in the bridge host so that a held check program never runs."""


class Gate:
    """Holds the first bridged run that `matches` accepts: the stand-in that
    sleeps until the test lets it go (or, with `abandon`, never runs)."""

    def __init__(self, matches):
        self.matches = matches
        self.entered = threading.Event()
        self.released = threading.Event()
        self.abandon = False

    def hook(self, tool, arguments):
        if self.entered.is_set() or not self.matches(tool, arguments):
            return
        self.entered.set()
        self.released.wait(300)
        if self.abandon:
            raise HeldRun("the run that started this was stopped")


def tree_digest(path):
    """Every entry under `path` (folders and files with their bytes), but the
    stand-ins' own records of their starts (`.runs`)."""
    digest = hashlib.sha256()
    if not os.path.isdir(path):
        return None
    for top, _, files in sorted(os.walk(path)):
        digest.update(("D %s\n" % os.path.relpath(top, path)).encode())
        for name in sorted(files):
            if name.endswith(".runs"):
                continue
            full = os.path.join(top, name)
            with open(full, "rb") as f:
                digest.update(("F %s %s\n" % (name, hashlib.sha256(f.read()).hexdigest())).encode())
    return digest.hexdigest()


class StopWindow(PipelineCase):
    def setUp(self):
        super().setUp()
        self.gate = None
        self.on_request = lambda tool, args: self.gate and self.gate.hook(tool, args)
        self.hold_file = os.path.join(self.prefix.path, "base-setup.release-hold")
        self.record = os.path.join(self.prefix.path, "base-setup.record")
        self.prefix.env["VLM_TEST_BASE_SETUP_RECORD"] = winebed.wine_path(self.record)

    # -- what the run may not change -------------------------------------
    def machine(self):
        return {"install root": tree_digest(self.install_root),
                "base product": tree_digest(self.base_dir),
                "user PATH": self.user_path(),
                "temporary folder": tree_digest(self.prefix.temp_dir())}

    def processes(self):
        """The prefix's Windows processes (their Linux command lines), read
        from /proc: every process of the prefix carries its WINEPREFIX."""
        found = []
        marker = ("WINEPREFIX=" + self.prefix.path).encode() + b"\0"
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if marker not in f.read() + b"\0":
                        continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    command = f.read().split(b"\0")[0].decode("utf-8", "replace")
            except OSError:
                continue
            found.append(command.replace("\\", "/").rsplit("/", 1)[-1].lower())
        return sorted(found)

    # -- the places ------------------------------------------------------
    def api_head_wait(self):
        """The metadata answer's head trickles in for about 16 s."""
        routes = self.release()
        routes[0].update(header_lines=40, header_line_bytes=60, header_delay_ms=400)
        self.serve(routes)
        return lambda mark: self.requested(mark, "POST", "/api/download")

    def archive_trickle(self):
        """The archive (about 3 KB) comes 100 bytes every 300 ms."""
        routes = self.release()
        routes[1].update(chunk_bytes=100, chunk_delay_ms=300)
        self.serve(routes)
        return lambda mark: self.requested(mark, "GET", "/releases/veridod-1.0.10.tar.gz")

    def held_check(self, matches):
        self.serve(self.release())
        self.gate = Gate(matches)
        return lambda mark: self.gate.entered.is_set()

    def extractor(self):
        return self.held_check(
            lambda tool, args: tool == "python" and any(a.endswith("safe_extract.py") for a in args))

    def signature_check(self):
        return self.held_check(
            lambda tool, args: tool == "ssh-keygen" and RELEASE_NAMESPACE in args)

    def requested(self, mark, method, path):
        return any((r["method"], r["path"]) == (method, path)
                   for r in self.bed.requests_since(mark))

    def release_held(self):
        if self.gate is not None:
            self.gate.released.set()

    def end_case(self, wizard):
        """After each case, passed or failed: nothing stays held, no window open."""
        if self.gate is not None:
            self.gate.abandon = not self.gate.released.is_set()
            self.gate.released.set()
        if wizard is not None and wizard.process.poll() is None:
            wizard.process.kill()
            wizard.process.wait()

    # -- a run up to the place -------------------------------------------
    def start_until(self, wizard, arrived):
        mark = self.bed.mark()
        wizard.drive("click", IDC_START)
        self.assertTrue(winebed.wait_for(lambda: arrived(mark), 180), "never reached the place")

    def ask_to_stop(self, wizard, answer):
        wizard.drive("close")
        box = wizard.drive("answer-box", answer)["box"]
        self.assertEqual((box["caption"], box["text"]), (STOP_CAPTION, STOP_TEXT))
        return time.monotonic()

    def finish(self, wizard):
        """The run completes to the success box."""
        self.assertTrue(wizard.drive("wait-idle", 280000)["idle"])
        box = wizard.drive("wait-box", 60000)["box"]
        self.assertIsNotNone(box, log_lines(wizard)[-3:])
        self.assertEqual(box["caption"], SUCCESS_CAPTION)
        wizard.drive("answer-box", IDOK)
        self.assertEqual(self.workspaces(), [])

    PLACES = ("api_head_wait", "archive_trickle", "extractor", "signature_check")

    def run_cases(self, cases, case):
        for args in cases:
            with self.subTest(args[0]):
                self.gate = None
                self.wizard_window = None
                try:
                    case(*args)
                finally:
                    self.end_case(self.wizard_window)

    def test_stop_answered_yes(self):
        self.run_cases([(place,) for place in self.PLACES], self.stopped_at)

    def stopped_at(self, place):
        self.base_present()
        self.clear_installation()
        arrived = getattr(self, place)()
        before = self.machine()
        wizard = self.wizard_window = winebed.Wizard(self.prefix)
        # What runs beside the idle wizard: after it, the same without it.
        left_after = self.processes()
        left_after.remove(os.path.basename(winebed.INSTALLER_EXE).lower())
        self.start_until(wizard, arrived)
        answered = self.ask_to_stop(wizard, IDYES)
        self.assertEqual(wizard.exit_code(timeout=60), EXIT_CLOSED)
        gone = time.monotonic() - answered
        self.assertLess(gone, GONE_BOUND_S, "the window stayed %.1f s" % gone)
        self.end_case(None)  # a held check program never runs
        self.assertTrue(winebed.wait_for(lambda: self.processes() == left_after, 30),
                        (self.processes(), left_after))
        self.assertEqual(self.machine(), before)
        self.assertEqual(self.workspaces(), [])

        # The next run succeeds.
        self.gate = None
        self.serve(self.release())
        again = self.wizard_window = self.wizard()
        lines, _, box, _ = self.install(again)
        self.assert_succeeded(again, lines, box)
        again.drive("close")
        self.assertEqual(again.exit_code(), EXIT_INSTALLED)

    def test_stop_answered_no_lets_the_run_complete(self):
        self.run_cases([(place,) for place in self.PLACES], self.not_stopped_at)

    def not_stopped_at(self, place):
        self.base_present()
        self.clear_installation()
        arrived = getattr(self, place)()
        wizard = self.wizard_window = self.wizard()
        self.start_until(wizard, arrived)
        self.ask_to_stop(wizard, IDNO)
        self.release_held()
        self.finish(wizard)
        self.assertNotIn(STOPPED, log_lines(wizard))
        wizard.drive("close")
        self.assertEqual(wizard.exit_code(), EXIT_INSTALLED)

    def test_a_stop_asked_while_a_program_changes_the_machine_is_kept(self):
        """Each run is first offered the stop at a check before the program
        (answered No); while the program runs, a stop answered Yes gets the
        wait box: after the setup program the run stops before its next step
        (the base product stays installed, the add-on is not); the core
        installer's run completes."""
        def key_check(tool, args):
            return tool == "ssh-keygen" and "vlm-selftest-v1" in args

        def extractor(tool, args):
            return tool == "python" and any(a.endswith("safe_extract.py") for a in args)

        self.prefix.env["VLM_TEST_BASE_SETUP_MODE"] = "hold"
        self.prefix.env["VLM_TEST_BASE_SETUP_RELEASE"] = winebed.wine_path(self.hold_file)
        self.run_cases([
            # name, the check before it, the program holds, let it go
            ("base setup program", key_check, lambda: os.path.exists(self.record),
             lambda: open(self.hold_file, "w").close()),
            ("core installer", extractor, lambda: os.path.exists(self.install_root + ".held"),
             lambda: open(self.install_root + ".release-hold", "w").close()),
        ], self.wait_box_during)

    def wait_box_during(self, name, check, held, let_go):
        self.clear_installation()
        if name == "base setup program":
            self.serve(release_bed.base_setup_routes(self.hosts), self.release())
        else:
            self.base_present()
            self.serve(self.release(entry_mode="hold"))
        self.gate = Gate(check)
        self.addCleanup(let_go)
        wizard = self.wizard_window = self.wizard()
        self.start_until(wizard, lambda mark: self.gate.entered.is_set())
        self.ask_to_stop(wizard, IDNO)
        self.release_held()
        self.assertTrue(winebed.wait_for(held, 180), "never reached the program")
        self.assertEqual(wizard.control(IDC_STATUS)["text"], RUNNING_STATUS[name])
        self.ask_to_stop(wizard, IDYES)
        box = wizard.drive("answer-box", IDOK)["box"]
        self.assertEqual((box["caption"], box["text"]), (WAIT_CAPTION, KEPT_TEXTS[name]))
        self.assertIsNone(wizard.process.poll(), "closed while it changed the machine")
        let_go()
        if name == "core installer":
            self.finish(wizard)
            self.assertNotIn(STOPPED, log_lines(wizard))
            wizard.drive("close")
            self.assertEqual(wizard.exit_code(), EXIT_INSTALLED)
            return
        self.assertEqual(wizard.exit_code(timeout=120), EXIT_CLOSED)
        self.assertTrue(os.path.isfile(os.path.join(self.base_dir, "Velmora.exe")))
        self.assertIsNone(self.installed_pointer())
        self.assertEqual(self.core_installer_calls(), [])
        self.assertEqual(self.workspaces(), [])
        # Its saved log ends with the stop.
        log = os.path.join(self.saved_logs_dir(), self.saved_logs()[-1])
        with open(log, encoding="utf-8-sig") as f:
            records = [line[25:31].rstrip() + " " + line[32:] for line in f.read().splitlines()]
        self.assertIn("log " + STOPPED, records)
        self.assertEqual(records[-1], "result 1602 安装已按请求停止，请查看日志。")


if __name__ == "__main__":
    unittest.main()

"""The real installer started with "--install" under Wine: the run without a
window, from a console-less Windows parent that redirects its standard
output and error to files, reads the full 32-bit exit code and counts the
windows of the process (tests/selftest/selftest_launcher.cpp). Inside a live
network bed, with the host's real ssh-keygen and CPython behind the bridge:
a complete installation equal to the window's, and a table of refusals, each
with its exit code and its log."""
import json
import os
import re
import shutil
import tempfile
import threading
import time
import unittest

from harness import release_bed, winebed
from harness.pipeline_case import (ABORT, FAILED_STATUS, PATH_LINE, SAVED_LOG_LINE, SUCCESS_LINE,
                                   PipelineCase, log_lines, paths)
from standins.bridge_host import run_count

LAUNCHER = os.path.join(winebed.TESTBIN_DIR, "vlm_selftest_launcher.exe")
CONSOLE_PARENT = os.path.join(winebed.TESTBIN_DIR, "vlm_console_parent.exe")
CONSOLE_EVENT = os.path.join(winebed.TESTBIN_DIR, "vlm_console_event.exe")
THREAD_FAILS = os.path.join(winebed.TESTBIN_DIR, "vlm_unattended_thread_fails.exe")
CTRL_C_EVENT, CTRL_CLOSE_EVENT = 0, 2
STATUS_CONTROL_C_EXIT = 0xC000013A

EXIT_INSTALLED, EXIT_FAILED, EXIT_REPAIR_NEEDED, EXIT_BUSY, EXIT_USAGE = 0, 1603, 1610, 1618, 1639
EXIT_STOPPED = 1602
RESULT_TEXTS = {
    EXIT_INSTALLED: "安装完成！",
    EXIT_STOPPED: "安装已按请求停止，请查看日志。",
    EXIT_FAILED: "安装失败，请查看日志。",
    EXIT_REPAIR_NEEDED: ("检测到已有安装指针损坏，需要修复安装；未指定 --repair，本次未做任何更改。"
                         "加 --repair 重新运行即执行安全修复安装（仍强制校验签名及最低版本下限）。"),
    EXIT_BUSY: "本用户的另一个安装正在进行，本次未做任何更改。",
}
USAGE = ("; usage: --install [--base-setup PATH | --from DIR] [--skip-base] [--no-integrate] [--repair] "
         "[--log FILE]; see --help")
INTERRUPT_KEPT = ("收到停止请求（Ctrl+C / Ctrl+Break 或关闭控制台）：安装内核正在执行原子安装，不能中途停止；"
                  "安装内核结束时本次安装即告结束。")
STOP_TAKEN = "收到停止请求（Ctrl+C / Ctrl+Break 或关闭控制台）：正在停止安装。"
STOPPED = ABORT + "用户已停止本次安装；已完成的步骤保持不变，未完成的步骤未做任何更改。"
BUSY = "本用户的另一个安装或诊断包导出正在进行，请等待其完成后再试；本次未做任何更改。"
REPAIR_LINE = "! 检测到已损坏的旧安装指针，将按用户确认执行安全修复（仍强制 >= v1.0.9）。"
BOM = b"\xef\xbb\xbf"  # every log file starts with it; standard output does not
SAVED_NAME = re.compile(r"^install-\d{8}T\d{6}\.\d{3}Z\.log$")
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
# docs/unattended.md's reading of a failure: findstr /r /c:"^[^ ]* log    × ".
REASON = re.compile(r"^[^ ]* log    × ")
API_REFUSED = "发布服务拒绝了请求（HTTP 503）："
# Every status of a complete installation that downloads the base product;
# the byte counts a download shows between them depend on its speed.
STATUSES = [
    "5 正在校验系统环境...", "15 正在校验可信 ssh-keygen.exe...",
    "25 正在准备开源底座 Velmora v1.7.20...", "40 正在校验开源底座 SHA-256...",
    "40 正在运行开源底座 Velmora v1.7.20 安装程序（静默安装）...",
    "50 正在定位可信 Python 运行时...", "60 正在从发布服务获取信箱 Windows 发行包信息...",
    "70 正在下载已签名发行包...", "78 正在离线验证 Ed25519 SSHSIG 签名...",
    "85 正在安全解包并检查防回滚版本...", "92 正在执行原子安装与 AI Skill 接入...",
    "100 安装完成！"]


def records(data):
    """(stamp, kind, text) of each line: CR LF line ends, the text at column 33.
    A log file's byte order mark is not a line's."""
    text = data[len(BOM):].decode("utf-8") if data.startswith(BOM) else data.decode("utf-8")
    if not text:
        return []
    assert text.endswith("\r\n"), text[-200:]
    found = []
    for line in text[:-2].split("\r\n"):
        assert "\r" not in line and "\n" not in line, line
        stamp, kind, body = line[:24], line[25:31].rstrip(), line[32:]
        assert STAMP.match(stamp) and line[24] == " " and line[31] == " ", line
        found.append((stamp, kind, body))
    return found


class Unattended:
    """What one unattended run gave back."""

    def __init__(self, answer, stdout, stderr, log):
        self.launched = answer
        self.code = answer["exit_code"]
        self.stdout, self.stderr, self.log = stdout, stderr, log
        self.records = records(log) if log is not None else None

    def of_kind(self, kind):
        return [text for _, kind_, text in self.records if kind_ == kind]


def _read(path):
    return open(path, "rb").read() if os.path.exists(path) else None  # noqa: SIM115


class UnattendedInstall(PipelineCase):
    def setUp(self):
        super().setUp()
        self.scratch = tempfile.mkdtemp(prefix="vlm-unattended-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.runs = 0

    def bin_dir(self):
        return self.windows_path(os.path.join(self.install_root, "bin"))

    def launch(self, args, log=True):
        """The launcher's command line for one run, and its files."""
        self.runs += 1
        names = ["out", "err", "result", "log"]
        files = {n: os.path.join(self.scratch, "%s-%d" % (n, self.runs)) for n in names}
        command = [LAUNCHER, "file", winebed.wine_path(files["out"]),
                   winebed.wine_path(files["err"]), winebed.wine_path(files["result"]),
                   winebed.wine_path(winebed.INSTALLER_EXE)] + list(args)
        if log:
            command += ["--log", winebed.wine_path(files["log"])]
        return command, files

    def collect(self, files):
        answer = json.loads(_read(files["result"]) or b"null")
        self.assertIsNotNone(answer, "the launcher wrote no result")
        self.assertTrue(answer["started"], answer)
        self.assertFalse(answer["timed_out"], answer)
        return Unattended(answer, _read(files["out"]), _read(files["err"]), _read(files["log"]))

    def unattended(self, *args, log=True):
        command, files = self.launch(["--install"] + list(args), log)
        self.prefix.run(command, timeout=700)
        return self.collect(files)

    def saved_logs(self):
        """The saved logs beside the run lock, oldest first."""
        folder = os.path.join(self.local, "Velmora-Veridod-Installer", "logs")
        return [os.path.join(folder, n) for n in sorted(os.listdir(folder)) if SAVED_NAME.match(n)] \
            if os.path.isdir(folder) else []

    def assert_reported(self, run, code):
        """No window; the result line last, a failure's with its reason;
        standard output holds the log file's lines, and the run's saved log
        (the newest) is the same file."""
        self.assertEqual(run.launched["windows"], 0, "the run created a window")
        self.assertEqual(run.code, code, run.log and run.log.decode("utf-8")[-3000:])
        result = RESULT_TEXTS[code]
        if code == EXIT_FAILED:
            # The last reason line and the lines that continue it, joined by one space.
            at = max(i for i, (_, kind, text) in enumerate(run.records)
                     if kind == "log" and text.startswith(ABORT))
            parts = [run.records[at][2][len(ABORT):]]
            for _, kind, text in run.records[at + 1:]:
                if kind != "more":
                    break
                parts.append(text[2:])
            result = "安装失败：" + " ".join(parts)
        self.assertEqual(run.records[-1][1:], ("result", "%d %s" % (code, result)))
        self.assertTrue(run.log.startswith(BOM), run.log[:20])
        self.assertEqual(BOM + run.stdout, run.log)
        self.assertEqual(_read(self.saved_logs()[-1]), run.log)
        self.assertEqual(run.stderr, b"")
        stamps = [stamp for stamp, _, _ in run.records]
        self.assertEqual(stamps, sorted(stamps))
        self.assertEqual(self.workspaces(), [], "the process ended before its workspace was gone")

    def test_a_complete_installation_logs_the_window_s_lines_and_leaves_the_same_machine(self):
        routes = (release_bed.base_setup_routes(self.hosts), self.release("1.0.10"))
        # The window's run first, on a fresh machine.
        self.serve(*routes)
        wizard = self.wizard()
        _, window_requests, box, _ = self.install(wizard)
        window_lines = log_lines(wizard)
        self.assert_succeeded(wizard, window_lines, box)
        self.close(wizard)
        window_tree = self.installed_tree()
        window_path = self.user_path()
        self.assertEqual(window_path, ("REG_EXPAND_SZ", self.bin_dir()))

        # The same fresh machine again: no add-on, no base product, no PATH value.
        self.clear_installation()
        shutil.rmtree(self.base_dir)
        self.prefix.run(["reg", "delete", r"HKCU\Environment", "/v", "Path", "/f"], check=True)
        self.assertIsNone(self.user_path())
        self.serve(*routes)
        mark = self.bed.mark()
        run = self.unattended()
        self.assert_reported(run, EXIT_INSTALLED)
        self.assertEqual(run.of_kind("log"), window_lines)
        self.assertEqual(run.of_kind("log")[-1], SUCCESS_LINE)
        self.assertIn(PATH_LINE + self.bin_dir(), run.of_kind("log"))
        statuses = [s for s in run.of_kind("status")
                    if not re.search(r" \d+\.\d( / \d+\.\d)? [KM]iB(，.*)?$", s)]
        self.assertEqual(statuses, STATUSES)
        self.assertEqual([kind for _, kind, _ in run.records if kind not in ("log", "status")],
                         ["result"])
        self.assertEqual(paths(self.bed.requests_since(mark)), paths(window_requests))
        self.assertEqual(self.installed_tree(), window_tree)
        self.assertEqual(self.user_path(), window_path)
        self.assertTrue(os.path.isfile(os.path.join(self.base_dir, "Velmora.exe")))

        # Without --log: the same lines on standard output alone.
        self.serve(self.release("1.0.10"))
        run = self.unattended("--skip-base", "--no-integrate", log=False)
        self.assertEqual(run.code, EXIT_INSTALLED)
        self.assertIsNone(run.log)
        lines = [text for _, kind, text in records(run.stdout) if kind == "log"]
        self.assertEqual(lines[-1], SUCCESS_LINE)
        self.assertIn("--no-integrate", self.core_installer_calls()[-1])

    def installed_tree(self):
        found = {}
        for top, _, files in os.walk(self.install_root):
            for name in files:
                path = os.path.join(top, name)
                if name != "fixture-install-log.jsonl":  # grows with every run
                    with open(path, "rb") as f:
                        found[os.path.relpath(path, self.install_root)] = f.read()
        return found

    def test_refusals_each_with_its_exit_code_and_log(self):
        self.base_present()
        self.git_present()  # no hint line: every log below is the run's alone
        failure = ABORT + "发行包签名验证失败："
        cases = [
            # name, pointer before, routes, options, exit code, log lines (a last
            # one ending in "…" is a prefix), statuses
            ("refused signature", None, self.release("1.0.10", key="selftest"), [], EXIT_FAILED,
             None, failure + "…"),
            ("broken pointer without --repair", b"garbage\n", self.release("1.0.10"), [],
             EXIT_REPAIR_NEEDED, [], None),
            ("broken pointer with --repair", b"garbage\n", self.release("1.0.10"), ["--repair"],
             EXIT_INSTALLED, None, SUCCESS_LINE),
        ]
        for name, pointer, routes, options, code, exact, last in cases:
            with self.subTest(name):
                self.clear_installation()
                if pointer is not None:
                    self.write_pointer(pointer)
                self.serve(routes)
                keygen_runs = run_count(self.ssh_keygen)
                mark = self.bed.mark()
                run = self.unattended(*options)
                self.assert_reported(run, code)
                lines = run.of_kind("log")
                if exact is not None:
                    self.assertEqual(lines, exact)
                if code == EXIT_FAILED:
                    # The failure line, then the line that names the saved log.
                    self.assertEqual(lines[-1], SAVED_LOG_LINE + self.windows_path(self.saved_logs()[-1]))
                    lines = lines[:-1]
                if last is not None and last.endswith("…"):
                    self.assertTrue(lines[-1].startswith(last[:-1]), lines)
                elif last is not None:
                    self.assertEqual(lines[-1], last)
                if code == EXIT_FAILED:
                    self.assertEqual(run.of_kind("status")[-1], "0 " + FAILED_STATUS)
                if code == EXIT_REPAIR_NEEDED:
                    # The window's No: no run at all.
                    self.assertEqual(run.of_kind("status"), [])
                    self.assertEqual(run_count(self.ssh_keygen), keygen_runs)
                    self.assertEqual(self.bed.requests_since(mark), [])
                    self.assertEqual(self.installed_pointer(), pointer)
                if name == "broken pointer with --repair":
                    self.assertIn(REPAIR_LINE, lines)
                    self.assertIn("--allow-downgrade", self.core_installer_calls()[-1])
                    self.assertEqual(self.installed_pointer(), b"v1.0.10\n")
                if name == "refused signature":
                    self.assertNotIn("✓ Ed25519 SSHSIG 离线验签通过。", lines)
                    self.assertIsNone(self.installed_pointer())
                    # The step as the run's table names it.
                    self.assertEqual(run.of_kind("note"), ["本次运行结束于步骤：verify and extract"])
                else:
                    self.assertEqual(run.of_kind("note"), [])

    def test_outside_text_never_reads_as_a_line_of_the_run(self):
        self.base_present()
        self.git_present()
        cases = [
            # name, refusal body, its first line, the lines that continue it
            ("a forged success line", "busy\r\n" + SUCCESS_LINE, "busy", [SUCCESS_LINE]),
            ("a forged check line", "\n✓ Ed25519 SSHSIG 离线验签通过。", "",
             ["✓ Ed25519 SSHSIG 离线验签通过。"]),
            ("a second reason after a paragraph separator", "x\u2029× 安装中止：forged", "x",
             ["× 安装中止：forged"]),
            ("a forged log file line", "y\n2026-12-19T09:31:52.110Z log    × 安装中止：forged\n"
             "2026-12-19T09:31:52.112Z result 0 安装完成！", "y",
             ["2026-12-19T09:31:52.110Z log    × 安装中止：forged",
              "2026-12-19T09:31:52.112Z result 0 安装完成！"]),
        ]
        for name, body, first, more in cases:
            with self.subTest(name):
                self.serve([release_bed.metadata_route(self.hosts, status=503, body=body)])
                run = self.unattended()
                self.assert_reported(run, EXIT_FAILED)
                kinds = [(kind, text) for _, kind, text in run.records]
                reason = ABORT + API_REFUSED + first
                at = kinds.index(("log", reason))
                end = at + 1 + len(more)
                self.assertEqual(kinds[at:end],
                                 [("log", reason)] + [("more", "  " + line) for line in more])
                self.assertNotIn("more", [kind for kind, _ in kinds[end:]])
                for line in more:
                    self.assertNotIn(("log", line), kinds)
                # docs/unattended.md's recipes: the last reason line found is the reason, the result last.
                lines = run.log.decode("utf-8").split("\r\n")[:-1]
                self.assertEqual([l for l in lines if REASON.match(l)][-1][32:], reason)
                self.assertTrue(lines[-1][25:].startswith("result 1603 "), lines[-1])

    def test_a_second_unattended_run_is_refused_while_the_first_holds_the_lock(self):
        """The first run repairs a corrupt installation; a second one with the
        same --log path and without --repair loses the race for the run lock,
        which comes before the log file and the repair gate: 1618, and
        nothing changed, its log file (the first's) and saved logs included."""
        self.base_present()
        self.git_present()
        self.write_pointer(b"garbage\n")
        self.serve(self.release("1.0.10", entry_mode="hold"))
        hold = self.install_root + ".release-hold"
        self.addCleanup(lambda: open(hold, "w").close())
        first_command, first_files = self.launch(["--install", "--repair"])
        first = self.prefix.start(first_command)
        self.assertTrue(winebed.wait_for(lambda: os.path.exists(self.install_root + ".held"), 300),
                        "the first run never reached its core installer")

        mark = self.bed.mark()
        workspaces, saved, log = self.workspaces(), self.saved_logs(), _read(first_files["log"])
        command, files = self.launch(["--install", "--log", winebed.wine_path(first_files["log"])],
                                     log=False)
        self.prefix.run(command, timeout=300)
        second = self.collect(files)
        self.assertEqual(second.launched["windows"], 0)
        self.assertEqual(second.code, EXIT_BUSY)
        self.assertEqual([(kind, text) for _, kind, text in records(second.stdout)], [
            ("log", ABORT + BUSY), ("status", "0 " + FAILED_STATUS),
            ("result", "%d %s" % (EXIT_BUSY, RESULT_TEXTS[EXIT_BUSY]))])
        self.assertEqual(second.stderr, b"")
        self.assertEqual(self.bed.requests_since(mark), [])
        self.assertEqual(self.workspaces(), workspaces, "the refused run touched the workspaces")
        self.assertEqual(self.saved_logs(), saved, "the refused run saved a log")
        self.assertTrue(_read(first_files["log"]).startswith(log), "the refused run wrote the log")

        open(hold, "w").close()
        first.wait(timeout=300)
        run = self.collect(first_files)
        self.assert_reported(run, EXIT_INSTALLED)
        self.assertEqual(self.installed_pointer(), b"v1.0.10\n")

    def test_the_session_end_waits_and_a_console_close_lets_the_core_installer_finish(self):
        self.base_present()
        self.git_present()
        self.serve(self.release("1.0.10", entry_mode="hold"))
        hold = self.install_root + ".release-hold"
        self.addCleanup(lambda: open(hold, "w").close())
        command, files = self.launch(["--install"])
        launcher = self.prefix.start(command)
        self.assertTrue(winebed.wait_for(lambda: os.path.exists(self.install_root + ".held"), 300),
                        "the run never reached its core installer")

        # Asked like the wizard, the run holds the session off (1: someone vetoed).
        self.assertEqual(self.prefix.run(["wineboot", "--end-session"], timeout=60).returncode, 1)
        self.assertIsNone(launcher.poll(), "the run ended with the session")

        # The console closed: the stop is refused, and the system ends the
        # process a few seconds later; the core installer, no longer tied to
        # it, finishes on its own.
        closed = self.prefix.run([CONSOLE_EVENT, os.path.basename(winebed.INSTALLER_EXE),
                                  str(CTRL_CLOSE_EVENT), "3000"], timeout=60)
        self.assertEqual(json.loads(closed.stdout), {"found": 1, "delivered": True, "ended": True})
        launcher.wait(timeout=60)
        run = self.collect(files)
        self.assertEqual(run.code, STATUS_CONTROL_C_EXIT)
        self.assertEqual(run.of_kind("note"), [INTERRUPT_KEPT])
        self.assertIsNone(self.installed_pointer())
        open(hold, "w").close()
        self.assertTrue(winebed.wait_for(lambda: self.installed_pointer() == b"v1.0.10\n", 120),
                        "the core installer died with the process")
        self.assertEqual(len(self.core_installer_calls()), 1)

    def test_ctrl_c_while_the_run_thread_fails_to_start_ends_with_the_start_failure(self):
        # The run's thread cannot be made (the seam of the program below) and
        # a Ctrl+C comes while its start is under way: the process ends with
        # the failure's code, not in a handler that waits for a run forever.
        command, files = self.launch(["--install"])
        command[command.index(winebed.wine_path(winebed.INSTALLER_EXE))] = \
            winebed.wine_path(THREAD_FAILS)
        launcher = self.prefix.start(command)
        self.assertTrue(winebed.wait_for(lambda: os.path.exists(files["log"] + ".starting"), 120),
                        "the run never reached its thread's start")
        # The event's program ends the process after 30 s as the system would.
        event = {}
        sender = threading.Thread(target=lambda: event.update(json.loads(self.prefix.run(
            [CONSOLE_EVENT, os.path.basename(THREAD_FAILS), str(CTRL_C_EVENT), "30000"],
            timeout=90).stdout)))
        sender.start()
        time.sleep(1)  # the handler waits for the run first; either order must end
        open(files["log"] + ".go", "w").close()
        sender.join(90)
        launcher.wait(timeout=60)
        self.assertEqual(event, {"found": 1, "delivered": True, "ended": False})
        run = self.collect(files)
        self.assert_reported(run, EXIT_FAILED)
        self.assertEqual([t for t in run.of_kind("log") if t.startswith(ABORT)],
                         [ABORT + "无法启动安装线程（错误 11）。"])

    def test_a_failed_base_download_names_the_option_and_its_reason_is_the_result(self):
        self.git_present()
        self.serve(self.release("1.0.10"))  # no base setup program to download
        run = self.unattended()
        self.assert_reported(run, EXIT_FAILED)
        failure = [t for t in run.of_kind("log") if t.startswith(ABORT)][-1]
        self.assertTrue(failure.startswith(ABORT + "下载开源底座失败："), failure)
        self.assertTrue(failure.endswith("（可用 --base-setup PATH 指定手动下载的本地安装程序）。"),
                        failure)
        self.assertFalse(os.path.exists(os.path.join(self.base_dir, "Velmora.exe")))

    def test_from_a_console_its_lines_reach_the_console_and_ctrl_c_cannot_stop_the_core_installer(self):
        self.base_present()
        self.git_present()
        self.serve(self.release("1.0.10", entry_mode="hold"))
        log = os.path.join(self.scratch, "console.log")
        result = os.path.join(self.scratch, "console.json")
        hold = self.install_root + ".release-hold"
        self.addCleanup(lambda: open(hold, "w").close())

        def let_go_once_the_keys_are_handled():
            # The core installer holds the run until both keys were answered
            # (under Wine, where none is pressed, at once).
            winebed.wait_for(lambda: os.path.exists(result + ".pressed"), 300)
            if _read(result + ".pressed") == b"pressed":
                winebed.wait_for(lambda: (_read(log) or b"").count(INTERRUPT_KEPT.encode()) >= 2,
                                 120)
            open(hold, "w").close()
        waiter = threading.Thread(target=let_go_once_the_keys_are_handled, daemon=True)
        waiter.start()
        self.prefix.run([CONSOLE_PARENT, winebed.wine_path(result), winebed.wine_path(log),
                         "status 92 ", winebed.wine_path(winebed.INSTALLER_EXE), "--install",
                         "--log", winebed.wine_path(log)], timeout=700)
        waiter.join(130)
        answer = json.loads(_read(result))
        self.assertEqual(answer["windows"], 0)
        self.assertEqual(answer["exit_code"], EXIT_INSTALLED)
        run = records(_read(log))
        self.assertEqual(run[-1][1:], ("result", "0 " + RESULT_TEXTS[EXIT_INSTALLED]))
        self.assertEqual([text for _, kind, text in run if kind == "log"][-1], SUCCESS_LINE)
        self.assertEqual(self.installed_pointer(), b"v1.0.10\n")
        self.assertEqual(self.workspaces(), [])
        # The console shows the log file's lines, written as UTF-16 (its rows
        # hold no line ends; the last is the cursor's, empty).
        screen = bytes.fromhex(answer["screen"]).decode("utf-8").split("\n")
        self.assertEqual(screen, _read(log)[len(BOM):].decode("utf-8")[:-2].split("\r\n") + [""])

        with self.subTest("Ctrl+C and Ctrl+Break"):
            if answer["wine"]:
                self.skipTest("Wine 8 delivers no console control event to a console's processes "
                              "(neither for Ctrl+C key input nor for GenerateConsoleCtrlEvent)")
            self.assertTrue(answer["signalled"])
            self.assertEqual([text for _, kind, text in run if kind == "note"],
                             [INTERRUPT_KEPT] * 2)

    def test_ctrl_c_during_a_download_stops_the_run(self):
        self.base_present()
        self.git_present()
        routes = self.release("1.0.10")
        routes[1].update(chunk_bytes=100, chunk_delay_ms=300)  # the archive trickles in
        self.serve(routes)
        log = os.path.join(self.scratch, "stopped.log")
        result = os.path.join(self.scratch, "stopped.json")
        self.prefix.run([CONSOLE_PARENT, winebed.wine_path(result), winebed.wine_path(log),
                         "status 70 ", winebed.wine_path(winebed.INSTALLER_EXE), "--install",
                         "--log", winebed.wine_path(log)], timeout=700)
        answer = json.loads(_read(result))
        if answer["wine"]:
            self.skipTest("Wine 8 delivers no console control event to a console's processes "
                          "(neither for Ctrl+C key input nor for GenerateConsoleCtrlEvent)")
        self.assertTrue(answer["signalled"])
        self.assertEqual(answer["exit_code"], EXIT_STOPPED)
        run = records(_read(log))
        self.assertEqual([text for _, kind, text in run if kind == "note"][0], STOP_TAKEN)
        self.assertEqual([text for _, kind, text in run if kind == "log"][-1], STOPPED)
        self.assertEqual(run[-1][1:], ("result", "%d %s" % (EXIT_STOPPED, RESULT_TEXTS[EXIT_STOPPED])))
        self.assertIsNone(self.installed_pointer())
        self.assertEqual(self.workspaces(), [])

    def test_every_kind_of_bad_option_is_one_usage_line_and_nothing_done(self):
        log = os.path.join(self.scratch, "must-not-exist.log")
        wine_log = winebed.wine_path(log)
        cases = [
            ("another installer's silent switch", ["--install", "--silent"],
             'unknown argument "--silent" (use --install)'),
            ("unknown option", ["--install", "--bogus"], 'unknown argument "--bogus"'),
            ("unknown value", ["--install", "C:\\setup.exe"], 'unknown argument "C:\\setup.exe"'),
            ("repeated option", ["--install", "--repair", "--repair"],
             '"--repair" given more than once'),
            ("missing value", ["--install", "--base-setup"], '"--base-setup" needs a value'),
            ("option as value", ["--install", "--base-setup", "--skip-base"],
             '"--base-setup" needs a value'),
            ("option without --install", ["--no-integrate"], '"--no-integrate" needs --install'),
        ]
        self.serve(self.release("1.0.10"))
        mark = self.bed.mark()
        for name, args, reason in cases:
            with self.subTest(name):
                command, files = self.launch(args + ["--log", wine_log], log=False)
                self.prefix.run(command, timeout=120)
                run = self.collect(files)
                self.assertEqual(run.code, EXIT_USAGE)
                self.assertEqual(run.launched["windows"], 0)
                self.assertEqual(run.stderr, ("usage error: " + reason + USAGE + "\r\n").encode())
                self.assertEqual(run.stdout, b"")
                self.assertFalse(os.path.exists(log), "a log file was made")
        # A log file that cannot be made is refused the same way, its path on
        # the one line: a line feed or an escape sequence in it shows as U+FFFD.
        for path, shown in [("Z:\\nonexistent-folder\\x.log", "Z:\\nonexistent-folder\\x.log"),
                            ("Z:\\nonexistent-folder\\a\nb\x1b[2J.log",
                             "Z:\\nonexistent-folder\\a\ufffdb\ufffd[2J.log")]:
            command, files = self.launch(["--install", "--log", path], log=False)
            self.prefix.run(command, timeout=120)
            run = self.collect(files)
            self.assertEqual(run.code, EXIT_USAGE)
            self.assertRegex(run.stderr.decode(), '^usage error: cannot create the log file ' +
                             re.escape('"%s"' % shown) + r' \(error \d+\); nothing was done\r\n$')
        self.assertEqual(run_count(self.ssh_keygen), 0)
        self.assertEqual(self.bed.requests_since(mark), [])
        self.assertEqual(self.workspaces(), [])
        self.assertIsNone(self.installed_pointer())

    def test_a_switch_spelt_another_way_or_help_opens_no_window(self):
        log = os.path.join(self.scratch, "near-miss.log")
        usage_line = USAGE[2:-len("; see --help")]
        cases = [
            # arguments, exit code, standard error (None: the usage on standard output)
            (["--install=1"], EXIT_USAGE, 'unknown argument "--install=1" (use --install)'),
            (["/install"], EXIT_USAGE, 'unknown argument "/install" (use --install)'),
            (["-install"], EXIT_USAGE, 'unknown argument "-install" (use --install)'),
            (["--INSTALL"], EXIT_USAGE, 'unknown argument "--INSTALL" (use --install)'),
            (["/install", "/log", winebed.wine_path(log)], EXIT_USAGE,
             'unknown argument "/install" (use --install)'),
            (["--selftest=1"], EXIT_USAGE, 'unknown argument "--selftest=1" (use --selftest)'),
            (["/S"], EXIT_USAGE, 'unknown argument "/S" (use --install)'),
            (["/VERYSILENT"], EXIT_USAGE, 'unknown argument "/VERYSILENT" (use --install)'),
            (["/qn"], EXIT_USAGE, 'unknown argument "/qn" (use --install)'),
            (["--help"], 0, None),
            (["-h"], 0, None),
            (["/?"], 0, None),
        ]
        self.serve(self.release("1.0.10"))
        mark = self.bed.mark()
        for args, code, reason in cases:
            with self.subTest(" ".join(args)):
                command, files = self.launch(args, log=False)
                # A window would wait for someone to click: ended after 30 s.
                self.prefix.run(command, timeout=120, env={"VLM_TEST_LAUNCHER_LIMIT_MS": "30000"})
                run = self.collect(files)
                self.assertEqual(run.launched["windows"], 0, "a window opened")
                self.assertEqual(run.code, code)
                if reason is not None:
                    self.assertEqual(run.stderr, ("usage error: " + reason + USAGE + "\r\n").encode())
                    self.assertEqual(run.stdout, b"")
                else:
                    self.assertEqual(run.stderr, b"")
                    help_lines = run.stdout.decode("utf-8").split("\r\n")
                    self.assertEqual(help_lines[0], usage_line)
                    self.assertEqual(help_lines[-1], "")
                self.assertFalse(os.path.exists(log), "a log file was made")
        self.assertEqual(run_count(self.ssh_keygen), 0)
        self.assertEqual(self.bed.requests_since(mark), [])
        self.assertEqual(self.workspaces(), [])

    def test_selftest_wins_over_install(self):
        log = os.path.join(self.scratch, "selftest.log")
        command, files = self.launch(["--install", "--selftest", "--bogus", "--log",
                                      winebed.wine_path(log)], log=False)
        self.prefix.run(command, timeout=300)
        run = self.collect(files)
        self.assertEqual(run.code, 0)
        self.assertTrue(run.stdout.startswith(b'{"ok":true,"version":"1.0.10"'), run.stdout)
        self.assertFalse(os.path.exists(log))
        self.assertIsNone(self.installed_pointer())


if __name__ == "__main__":
    unittest.main()

"""What the real wizard window tells about its runs, in a prefix without the
release services, where every run fails at its ssh-keygen check: the exit
code of its last run (read whole by a Windows parent), the failure box, the
saved log that outlives the window, one run's lines apart from the next, and
closes asked for while the repair question or the stop prompt is up."""
import datetime
import os
import re
import time
import unittest

from app.test_wizard_window import hold_runs_at_ssh_keygen, workspaces
from harness import winebed
from harness.controls import IDC_LOG, IDC_START_INSTALL

IDC_START = IDC_START_INSTALL
IDOK, IDYES = 1, 6
ABORT = "× 安装中止："
SAVED_LINE = "本次安装日志已保存："
FAILURE_CAPTION = "安装失败"
BUSY_CAPTION = "另一个安装正在进行"
IDC_FAILURE_LOG_PATH, IDC_FAILURE_OPEN_LOG, IDC_FAILURE_OPEN_FOLDER = 1101, 1104, 1105
BUSY = "本用户的另一个安装或诊断包导出正在进行，请等待其完成后再试；本次未做任何更改。"
SEPARATOR = re.compile(r"^———————— 新的安装 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC ————————$")
RECORD = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (log   |status|note  |result) (.*)$")
SAVED_NAME = re.compile(r"^install-\d{8}T\d{6}\.\d{3}Z\.log$")


def setUpModule():
    winebed.ensure_display("1600x1200")  # room for the window at 150 % as designed


def lines_of(wizard):
    return wizard.log_text()[:-2].split("\r\n")


class WindowOutcome(unittest.TestCase):
    def setUp(self):
        self.prefix = winebed.Prefix()
        self.addCleanup(self.prefix.close)
        self.logs = self.prefix.user_dir("AppData", "Local", "Velmora-Veridod-Installer", "logs")

    def wizard(self):
        wizard = winebed.Wizard(self.prefix, full_exit_code=True)
        self.addCleanup(lambda: wizard.process.poll() is None and wizard.process.kill())
        return wizard

    def saved_logs(self):
        return sorted(n for n in os.listdir(self.logs) if SAVED_NAME.match(n)) \
            if os.path.isdir(self.logs) else []

    def records(self, name):
        """(kind, text) of each record of a saved log, after its byte order mark."""
        with open(os.path.join(self.logs, name), "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"), data[:20])
        found = []
        for line in data[3:].decode("utf-8").split("\r\n")[:-1]:
            match = RECORD.match(line)
            self.assertIsNotNone(match, line)
            found.append((match.group(1).rstrip(), match.group(2)))
        return found

    def failed_run(self, wizard):
        """Starts a run and follows it to its failure box; its new lines and the box."""
        before = len(lines_of(wizard)) if wizard.log_text() else 0
        wizard.drive("click", IDC_START)
        box = wizard.drive("answer-box", IDOK, 90000)["box"]
        return lines_of(wizard)[before:], box

    def test_closed_without_a_run_exits_1602_and_a_failed_last_run_1603(self):
        self.prefix.env["TZ"] = "Asia/Shanghai"
        wizard = self.wizard()
        wizard.drive("close")
        self.assertEqual(wizard.exit_code(), 1602)

        # Older saved logs beyond the newest ten go; other files stay.
        os.makedirs(self.logs)
        old = ["install-2026010%dT000000.000Z.log" % day for day in range(1, 10)] + \
              ["install-20260110T000000.000Z.log", "install-20260111T000000.000Z.log"]
        for name in old + ["notes.txt"]:
            open(os.path.join(self.logs, name), "wb").close()
        wizard = self.wizard()
        lines, box = self.failed_run(wizard)
        failure, saved = lines[-2], lines[-1]
        self.assertTrue(failure.startswith(ABORT), lines)
        reason = failure[len(ABORT):]
        self.assertTrue(saved.startswith(SAVED_LINE), lines)
        path = saved[len(SAVED_LINE):]
        # The reason, then the saved log's path as text of its own, which can
        # be selected; the buttons that open it beside the close button.
        self.assertEqual((box["caption"], box["text"]),
                         (FAILURE_CAPTION, "安装未完成：%s\r\n\r\n本次安装日志已保存：" % reason))
        fields = {c["id"]: c for c in box["controls"]}
        self.assertEqual(fields[IDC_FAILURE_LOG_PATH]["text"], path)
        self.assertEqual(fields[IDC_FAILURE_LOG_PATH]["class"], "Edit")
        self.assertEqual([fields[i]["text"] for i in (IDC_FAILURE_OPEN_LOG, IDC_FAILURE_OPEN_FOLDER, IDOK)],
                         ["打开日志", "打开所在文件夹", "关闭"])
        name = path.rsplit("\\", 1)[1]
        self.assertEqual(self.saved_logs(), old[2:] + [name])
        self.assertTrue(os.path.exists(os.path.join(self.logs, "notes.txt")))

        # The saved log: the run's lines and statuses as the unattended log has
        # them, and its result last.
        records = self.records(name)
        self.assertEqual([text for kind, text in records if kind == "log"], lines)
        self.assertIn(("status", "0 安装失败，请查看日志。"), records)
        self.assertEqual(records[-1], ("result", "1603 安装失败：" + reason))

        # A second run's lines begin with a separator that gives the time, on
        # the saved logs' clock (UTC; the wizard's local time is UTC+8).
        lines, box = self.failed_run(wizard)
        self.assertRegex(lines[0], SEPARATOR)
        newest = self.saved_logs()[-1]
        shown = datetime.datetime.strptime(lines[0].split(" ")[2] + " " + lines[0].split(" ")[3],
                                           "%Y-%m-%d %H:%M:%S")
        named = datetime.datetime.strptime(newest[len("install-"):-len(".000Z.log")], "%Y%m%dT%H%M%S")
        self.assertLess(abs((shown - named).total_seconds()), 60, (lines[0], newest))
        self.assertTrue(lines[1:] and not SEPARATOR.match(lines[1]), lines)
        self.assertEqual(box["caption"], FAILURE_CAPTION)
        self.assertEqual(len(self.saved_logs()), 10)
        wizard.drive("close")
        self.assertEqual(wizard.exit_code(), 1603)
        self.assertEqual(workspaces(self.prefix), [])

    def test_the_failure_box_opens_the_saved_log_and_its_folder(self):
        wizard = self.wizard()
        _, box = self.failed_run_box_open(wizard)
        name = {c["id"]: c["text"] for c in box["controls"]}[IDC_FAILURE_LOG_PATH].rsplit("\\", 1)[1]

        def opened(window_class, title):
            return any(w["class"] == window_class and title in w["title"]
                       for w in wizard.drive("windows")["windows"])
        # Wine registers no program for .log files: the box falls back to Notepad.
        wizard.drive("answer-box", IDC_FAILURE_OPEN_LOG)
        self.assertTrue(winebed.wait_for(lambda: opened("Notepad", name), 30), "no Notepad with the log")
        wizard.drive("answer-box", IDC_FAILURE_OPEN_FOLDER)
        self.assertTrue(winebed.wait_for(lambda: opened("ExplorerWClass", "logs"), 30),
                        "no Explorer on the logs folder")
        # The box stays until closed.
        self.assertEqual(wizard.drive("wait-box", 1000)["box"]["caption"], FAILURE_CAPTION)
        wizard.drive("answer-box", IDOK)
        wizard.drive("close")
        self.assertEqual(wizard.exit_code(), 1603)

    def failed_run_box_open(self, wizard):
        """Starts a run and waits for its failure box, left open."""
        wizard.drive("click", IDC_START)
        box = wizard.drive("wait-box", 90000)["box"]
        self.assertEqual(box["caption"], FAILURE_CAPTION)
        return lines_of(wizard), box

    def test_the_failure_box_at_100_and_150_percent(self):
        """The box over the window, as a person sees it (written to
        build/win64-test/screenshots/failure-box-DPI.png for the README)."""
        for dpi in (96, 144):
            with self.subTest(dpi=dpi):
                self.prefix.set_dpi(dpi)
                wizard = self.wizard()
                wizard.drive("click", IDC_START)
                box = wizard.drive("wait-box", 90000)["box"]
                self.assertEqual(box["caption"], FAILURE_CAPTION)
                window = wizard.dump()
                # The window and its box, as one picture of the screen.
                x, y, width, height = box["rect"]
                left, top = min(x, window["outer"][0]), min(y, window["outer"][1])
                right = max(x + width, window["outer"][2])
                bottom = max(y + height, window["outer"][3])
                path = os.path.join(winebed.BUILD_DIR, "screenshots", "failure-box-%d.png" % dpi)
                winebed.screenshot(path, (left, top, right - left, bottom - top))
                self.assertGreater(os.path.getsize(path), 1000)
                wizard.drive("answer-box", IDOK)
                wizard.drive("close")
                self.assertEqual(wizard.exit_code(), 1603)

    def corrupt_installation(self):
        root = self.prefix.user_dir("AppData", "Local", "Velmora-Veridod")
        os.makedirs(root)
        with open(os.path.join(root, "current-release.txt"), "wb") as f:
            f.write(b"garbage\n")
        return os.path.join(root, "current-release.txt")

    def test_a_start_refused_as_busy_exits_1618_and_writes_no_log(self):
        """The holder repairs a corrupt installation; the refused start asks
        no repair question: the lock comes first."""
        self.corrupt_installation()
        hold_runs_at_ssh_keygen(self.prefix)
        holder = self.wizard()
        holder.drive("click", IDC_START)
        self.assertEqual(holder.drive("answer-box", IDYES, 10000)["box"]["caption"], "修复损坏安装")
        self.assertTrue(winebed.wait_for(lambda: not holder.control(IDC_START)["enabled"], 20))
        logs = self.saved_logs()
        refused = winebed.Wizard(self.prefix, full_exit_code=True, others=[holder])
        self.addCleanup(lambda: refused.process.poll() is None and refused.process.kill())
        lines, box = self.failed_run(refused)
        self.assertEqual(lines, [ABORT + BUSY])
        # Not an error: an information box that says to wait for the other run.
        self.assertEqual((box["caption"], box["text"]), (BUSY_CAPTION, BUSY))
        self.assertEqual(self.saved_logs(), logs)
        refused.drive("close")
        self.assertEqual(refused.exit_code(), 1618)
        holder.drive("answer-box", IDOK, 90000)
        holder.drive("close")
        self.assertEqual(holder.exit_code(), 1603)

    def test_a_run_that_fails_while_the_stop_prompt_is_up_shows_its_failure(self):
        """The held ssh-keygen check fails the run after its 15 s limit while
        the stop prompt waits for an answer: the prompt goes, the failure box
        comes, and the window stays."""
        hold_runs_at_ssh_keygen(self.prefix)
        wizard = self.wizard()
        wizard.drive("click", IDC_START)
        self.assertTrue(winebed.wait_for(lambda: not wizard.control(IDC_START)["enabled"], 20))
        wizard.drive("close")
        self.assertEqual(wizard.drive("wait-box", 10000)["box"]["caption"], "停止安装")
        self.assertTrue(winebed.wait_for(
            lambda: (wizard.drive("wait-box", 100)["box"] or {}).get("caption") == FAILURE_CAPTION,
            90), "no failure box after the run failed")
        self.assertEqual(wizard.drive("count-boxes", 500)["boxes"], 1)
        wizard.drive("answer-box", IDOK)
        time.sleep(1)
        self.assertIsNone(wizard.process.poll(), "the window closed with its failure")
        self.assertTrue(lines_of(wizard)[-2].startswith(ABORT))
        wizard.drive("close")
        self.assertEqual(wizard.exit_code(), 1603)

    def test_a_close_while_the_repair_question_is_up_starts_no_run(self):
        pointer = self.corrupt_installation()
        wizard = self.wizard()
        before = wizard.log_text()
        wizard.drive("click", IDC_START)
        self.assertEqual(wizard.drive("wait-box", 10000)["box"]["caption"], "修复损坏安装")
        wizard.drive("close")
        self.assertEqual(wizard.drive("count-boxes", 1000)["boxes"], 1, "a box over the question")
        self.assertEqual(wizard.log_text(), before)
        wizard.drive("answer-box", IDYES)
        self.assertEqual(wizard.exit_code(), 1602)
        with open(pointer, "rb") as f:
            self.assertEqual(f.read(), b"garbage\n")
        self.assertEqual(workspaces(self.prefix), [])
        # Its saved log says so: the lock and the log came before the question.
        (name,) = self.saved_logs()
        self.assertEqual(self.records(name),
                         [("result", "1602 窗口在安装开始前已关闭，本次未做任何更改。")])


if __name__ == "__main__":
    unittest.main()

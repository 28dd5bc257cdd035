"""Common ground of the suites that run whole installations through the real
wizard window under Wine, inside a live network bed (`python3 -m netbed`):
a fresh prefix with the bridge ssh-keygen at the system OpenSSH place, the
stand-in release services, and readers for what a run left behind."""
import hashlib
import json
import os
import re
import shutil
import time
import unittest

from harness import release_bed, winebed
# Also imported from here by the suites.
from harness.controls import (IDC_BASE_SETUP_PATH, IDC_EXPORT_DIAGNOSTICS, IDC_LOG, IDC_NO_INTEGRATE,
                              IDC_PROGRESS, IDC_SKIP_BASE, IDC_START_INSTALL, IDC_STATUS)
from netbed import LiveBed, requests_of, setup_delay
from standins.bridge_host import BridgeHost, install_bridge

IDC_START, IDC_DIAG = IDC_START_INSTALL, IDC_EXPORT_DIAGNOSTICS
IDOK, IDYES, IDNO = 1, 6, 7

ELEVATION_WARNING = ("! 提示：检测到以管理员身份运行，建议改用普通用户直接双击安装以避免目录权限归属 "
                     "Administrators。")  # every run under Wine: its token reports elevated
GIT_HINT = "! 未检测到 Git for Windows（派单前建议安装：winget install --id Git.Git -e --source winget）"
PATH_LINE = "✓ 已将 CLI 目录写入用户 PATH："
GIT_LINES = ["! 提示：尚未检测到 Git for Windows。派发代码任务前请在新终端运行：",
             "    winget install --id Git.Git -e --source winget"]
SUCCESS_LINE = ("==> Velmora-Veridod 安装成功！可打开新 PowerShell / CMD 运行 vlm-mailbox-manual "
                "doctor（或在 Git Bash 运行 vlm-mailbox doctor）检查环境。")
SUCCESS_CAPTION = "安装完成"
SUCCESS_TEXT = ("Velmora-Veridod 已完成验签并安装成功！\n请打开新 PowerShell / CMD 运行 "
                "vlm-mailbox-manual doctor（或在 Git Bash 运行 vlm-mailbox doctor）确认环境。")
FAILED_STATUS = "安装失败，请查看日志。"
ABORT = "× 安装中止："
SAVED_LOG_LINE = "本次安装日志已保存："  # followed by the saved log's path
FAILURE_CAPTION = "安装失败"
BUSY_CAPTION = "另一个安装正在进行"  # the information box of a start refused as busy
# The failure box's fields (src/app/failure_box.h): the saved log's path, the
# heading of a text from outside and that text; its close button is IDOK.
IDC_FAILURE_LOG_PATH, IDC_FAILURE_OUTSIDE_HEADING, IDC_FAILURE_OUTSIDE = 1101, 1102, 1103
BELOW_HINT = "（可在下方选择手动下载的本地安装程序）。"
# The line that begins every start after a window's first.
SEPARATOR = re.compile(r"^———————— 新的安装 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC ————————$")
SAVED_LOG_NAME = re.compile(r"^install-\d{8}T\d{6}\.\d{3}Z\.log$")
EXIT_INSTALLED, EXIT_CLOSED, EXIT_FAILED, EXIT_BUSY = (
    winebed.EXIT_INSTALLED, winebed.EXIT_CLOSED, winebed.EXIT_FAILED, winebed.EXIT_BUSY)


def log_lines(wizard):
    """The log's lines. The window ends every line it adds with CR LF, and a
    line may hold no other break: a log that ends otherwise, or a bare CR or
    LF, is a line that was cut or glued, and fails here."""
    text = wizard.log_text()
    if not text:
        return []
    if not text.endswith("\r\n"):
        raise AssertionError("the log does not end in CR LF: %r" % text[-200:])
    lines = text[:-2].split("\r\n")
    stray = [line for line in lines if "\r" in line or "\n" in line]
    if stray:
        raise AssertionError("bare CR or LF in log lines: %r" % stray)
    return lines


class PipelineCase(unittest.TestCase):
    releases = None

    @classmethod
    def setUpClass(cls):
        if PipelineCase.releases is None:
            PipelineCase.releases = release_bed.Releases()

    profile_user = None  # a suite may name the profile folder (winebed.Prefix user=)
    bridge_ssh_keygen = True  # the bridge at the system OpenSSH place from the start

    def setUp(self):
        self.bed = LiveBed()
        self.hosts = self.bed.hosts
        self.prefix = winebed.Prefix(user=self.profile_user)
        self.addCleanup(self.prefix.close)
        self.answer_filter = None  # may rewrite what a Python run printed
        self.on_request = None  # called with (tool, arguments) before each bridged run
        self.bridge = BridgeHost(
            on_request=lambda tool, args: self.on_request and self.on_request(tool, args),
            answer_filter=lambda out: self.answer_filter(out) if self.answer_filter else out)
        self.bridge.start()
        self.addCleanup(self.bridge.stop)
        self.prefix.env["VLM_TEST_BRIDGE_PORT"] = str(self.bridge.port)
        self.local = self.prefix.user_dir("AppData", "Local")
        self.install_root = os.path.join(self.local, "Velmora-Veridod")
        self.base_dir = os.path.join(self.local, "Programs", "Velmora")
        self.python = os.path.join(self.base_dir, "python", "python.exe")
        self.ssh_keygen = self.prefix.drive_c("windows", "system32", "OpenSSH", "ssh-keygen.exe")
        if self.bridge_ssh_keygen:
            install_bridge(self.ssh_keygen, "ssh-keygen", self.bridge.port)

    # -- machine state ---------------------------------------------------
    def base_present(self):
        """The base product as its setup program leaves it: Velmora.exe and
        the bundled Python (the bridge to the host's CPython)."""
        install_bridge(self.python, "python", self.bridge.port)
        with open(os.path.join(self.base_dir, "Velmora.exe"), "wb") as f:
            f.write(b"MZ")

    def git_present(self):
        git = self.prefix.drive_c("Program Files", "Git", "cmd", "git.exe")
        os.makedirs(os.path.dirname(git), exist_ok=True)
        open(git, "wb").close()

    def clear_installation(self):
        shutil.rmtree(self.install_root, ignore_errors=True)

    def write_pointer(self, content):
        os.makedirs(self.install_root, exist_ok=True)
        with open(os.path.join(self.install_root, "current-release.txt"), "wb") as f:
            f.write(content)

    def make_intact(self, version):
        release = os.path.join(self.install_root, "releases", "v" + version)
        os.makedirs(release, exist_ok=True)
        with open(os.path.join(release, "release.json"), "w") as f:
            f.write('{"version": "%s"}\n' % version)
        self.write_pointer(("v%s\n" % version).encode())

    def installed_pointer(self):
        try:
            with open(os.path.join(self.install_root, "current-release.txt"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def core_installer_calls(self):
        """The argument lists the fixture core installer was run with."""
        try:
            with open(os.path.join(self.install_root, "fixture-install-log.jsonl")) as f:
                return [json.loads(line)["argv"] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def python_runs(self):
        """The bundled Python's command lines, as its C runtime parsed them."""
        try:
            with open(self.python + ".runs", encoding="utf-8") as f:
                return [line.rstrip("\n").split("\t") for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def user_path(self):
        """(type, value) of HKCU\\Environment "Path", or None; read from a
        registry export (UTF-16), so any text survives."""
        export = os.path.join(self.prefix.path, "vlm-environment.reg")
        self.prefix.run(["reg", "export", r"HKCU\Environment", winebed.wine_path(export), "/y"],
                        check=True)
        with open(export, "rb") as f:
            text = f.read().decode("utf-16")
        os.remove(export)
        text = re.sub(r"\\\r?\n\s*", "", text)  # continued lines
        for line in text.splitlines():
            if not line.lower().startswith('"path"='):
                continue
            data = line.split("=", 1)[1]
            if data.startswith("hex(2):"):
                raw = bytes.fromhex(data[len("hex(2):"):].replace(",", ""))
                return "REG_EXPAND_SZ", raw.decode("utf-16-le").rstrip("\0")
            if data.startswith('"'):
                return "REG_SZ", data[1:-1].replace("\\\\", "\\").replace('\\"', '"')
            return data.split(":", 1)[0], data
        return None

    def workspaces(self):
        temp = self.prefix.temp_dir()
        if not os.path.isdir(temp):
            return []
        return [n for n in os.listdir(temp) if n.startswith(("vlm-win-inst-", "vlm-kat-"))]

    def windows_path(self, host_path):
        return "C:\\" + os.path.relpath(host_path, self.prefix.drive_c()).replace("/", "\\")

    # -- services --------------------------------------------------------
    def serve(self, *route_lists):
        routes = []
        for part in route_lists:
            routes.extend(part)
        self.bed.set_routes(routes)

    def release(self, version="1.0.10", archive_version=None, variant="ok", entry_mode="install",
                key="release1", extra_answer=None, drop=()):
        """Routes of a release: the metadata answer offering `version`, the
        archive (of `archive_version`, by default the same) and its signature."""
        archive = self.releases.archive(archive_version or version, variant, entry_mode, key)
        return release_bed.release_routes(self.hosts, archive, version, extra_answer, drop)

    # -- the window ------------------------------------------------------
    def wizard(self, others=()):
        wizard = winebed.Wizard(self.prefix, others=others)
        self.addCleanup(self.close, wizard)
        return wizard

    @staticmethod
    def close(wizard):
        if wizard.process.poll() is None:
            wizard.drive("close")
            wizard.exit_code()

    def install(self, wizard, repair_answer=None, start=("click", IDC_START)):
        """Presses the start button (or does `start`, a window driver
        command) and follows the run to its end. Returns (new log lines,
        requests that reached the services, the success box or None, seconds).
        A repair prompt is answered with `repair_answer`. The new lines leave
        out the separator a later start begins with and, after a failure, the
        line naming the saved log; that line and the failure box are kept in
        `saved_log_line` and `failure_box` for assert_failed."""
        before = len(log_lines(wizard))
        mark = self.bed.mark()
        started = time.monotonic()
        wizard.drive(*start)
        if repair_answer is not None:
            self.assertEqual(wizard.drive("answer-box", repair_answer)["box"]["caption"],
                             "修复损坏安装")
        # Given the lines before, wait-idle first waits for the run to begin (a
        # start by keys may not have reached the window yet); a repair box
        # answered shows the start was taken, and after No no run begins.
        since = () if repair_answer is not None else (before,)
        self.assertTrue(wizard.drive("wait-idle", 280000, *since)["idle"])
        elapsed = time.monotonic() - started
        # The window enables its inputs before it shows the success or the
        # failure box, which must come however loaded the machine; a stopped
        # run closes the window and shows none.
        stopped = wizard.process.poll() is not None
        box = None if stopped else wizard.drive("wait-box", 60000)["box"]
        if box is not None:
            wizard.drive("answer-box", IDOK)
        self.failure_box = None
        if box is not None and box["caption"] in (FAILURE_CAPTION, BUSY_CAPTION):
            self.failure_box, box = box, None
        lines = log_lines(wizard)[before:] if not stopped else []
        if lines and SEPARATOR.match(lines[0]):
            lines = lines[1:]
        self.saved_log_line = lines.pop() if lines and lines[-1].startswith(SAVED_LOG_LINE) else None
        return lines, self.bed.requests_since(mark), box, elapsed

    def assert_succeeded(self, wizard, lines, box):
        self.assertEqual(lines[-1], SUCCESS_LINE, lines)
        self.assertIsNotNone(box, "no success box")
        self.assertEqual((box["caption"], box["text"]), (SUCCESS_CAPTION, SUCCESS_TEXT))
        self.assertEqual(wizard.control(IDC_STATUS)["text"], "安装完成！")
        self.assertEqual(wizard.control(IDC_PROGRESS)["pos"], 100)
        self.assertEqual(self.workspaces(), [])

    def assert_failed(self, wizard, lines, box, message):
        """The run ended with the failure line, then the line naming its
        saved log; a message holding CR LF is that many whole lines. The
        failure box gives the same reason and the saved log's path."""
        shown = (ABORT + message).split("\r\n")
        self.assertEqual([l for l in lines if l.startswith(ABORT)], shown[:1], lines)
        self.assertEqual(lines[-len(shown):], shown)
        self.assertIsNone(box, "a success box after a failure")
        box, saved = self.failure_box, self.saved_log_line
        self.assertIsNotNone(saved, "no line names the saved log")
        saved = saved[len(SAVED_LOG_LINE):]
        self.assertEqual(saved.rsplit("\\", 1)[0].lower(),
                         self.windows_path(self.saved_logs_dir()).lower())
        self.assertIsNotNone(box, "no failure box")
        self.assert_failure_box(box, message, saved)
        self.assertEqual(wizard.control(IDC_STATUS)["text"], FAILED_STATUS)
        self.assertEqual(wizard.control(IDC_PROGRESS)["pos"], 0)
        self.assertEqual(self.workspaces(), [])

    def assert_failure_box(self, box, message, saved):
        """The failure box gives the reason in its own lines first (the
        stage's words; the hint that points below at the setup-path field
        left to the box's advice), then the saved log's path in a field of
        its own, and a text from outside (the lines after the reason's first,
        or what follows the stage's words) apart, below, under a heading of
        the box's own."""
        self.assertEqual(box["caption"], FAILURE_CAPTION)
        fields = {c["id"]: c["text"] for c in box["controls"]}
        self.assertEqual(fields.get(IDC_FAILURE_LOG_PATH), saved)
        self.assertTrue(box["text"].endswith("\r\n\r\n本次安装日志已保存："), box["text"])
        first, *further = [line[2:] if i else line for i, line in
                           enumerate(message.replace(BELOW_HINT, "。").split("\r\n"))]
        lead, _, tail = first.partition("：")
        self.assertTrue(box["text"].startswith("安装未完成：" + lead), box["text"])
        outside = fields.get(IDC_FAILURE_OUTSIDE, "")
        if first not in box["text"]:
            self.assertTrue(outside.startswith(tail), (outside, tail))
        for line in further:
            self.assertIn(line, outside)
        if outside:
            self.assertIn(IDC_FAILURE_OUTSIDE_HEADING, fields)
            order = [c["id"] for c in box["controls"]]
            self.assertLess(order.index(IDC_FAILURE_LOG_PATH), order.index(IDC_FAILURE_OUTSIDE))

    def attached_log_line(self):
        """The line of an export that put the newest saved log beside the
        fixture launcher's bundle (install root\\diagnostics)."""
        return "✓ 诊断包已附上最近一次安装日志（已脱敏）：%s\\diagnostics\\installer-%s" % (
            self.windows_path(self.install_root), self.saved_logs()[-1])

    def saved_logs_dir(self):
        return os.path.join(self.local, "Velmora-Veridod-Installer", "logs")

    def saved_logs(self):
        """The saved logs' names, oldest first."""
        folder = self.saved_logs_dir()
        return sorted(n for n in os.listdir(folder) if SAVED_LOG_NAME.match(n)) \
            if os.path.isdir(folder) else []


def paths(requests):
    return [(r["method"], r["host"], r["path"]) for r in requests]


def served(events, path):
    """The body bytes the stand-ins served for `path`."""
    return sum(e["bytes"] for e in events if e["event"] == "served" and e["path"] == path)


class KeptDownloadCase(PipelineCase):
    """A case about the base setup program's kept download: the genuine
    program's bytes, size and digest, and where the run keeps its partial."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(release_bed.base_setup_program(), "rb") as f:
            cls.genuine = f.read()
        cls.size = len(cls.genuine)
        cls.digest = hashlib.sha256(cls.genuine).hexdigest()

    # Every connection to the asset host takes this long to set up on the
    # line of one_stream(): the setup program then comes as one stream, never
    # cut into ranges (at loopback speed it ends long before one set-up has
    # passed), so the server sends exactly what is asked for. A stream cut
    # into ranges stops at its piece's end, and on an uncapped loopback the
    # server has by then pushed up to a few MiB beyond it into the buffers.
    SET_UP_MS = 400

    def one_stream(self, routes):
        """`routes` (base_setup_routes) on a line that is slow to set up.
        Each answer closes its connection, so every request pays the set-up
        (Wine's WinHTTP would reuse an idle one of an earlier session)."""
        routes[1]["headers"] = list(routes[1].get("headers", [])) + [["Connection", "close"]]
        routes.append(setup_delay(self.hosts["asset1"], self.SET_UP_MS))
        return routes

    def setUp(self):
        super().setUp()
        self.downloads = os.path.join(self.local, "Velmora-Veridod-Installer", "downloads")
        self.kept_file = os.path.join(self.downloads, self.digest + ".partial")
        self.kept_record = os.path.join(self.downloads, self.digest + ".record")

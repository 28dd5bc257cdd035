"""The base product stage as the wizard window shows it, under Wine and Xvfb,
inside a live network bed: the pinned download through the release-host
stand-in, a local setup program chosen in the field, the skip box, and every
refusal. The setup program is the pinned stand-in (tests/standins/base_setup.cpp);
it records each start in a host file, which outlives the run's workspace.

Unless a test says otherwise the release host serves the genuine stand-in, so
a run that wrongly downloads would succeed, and the vendor API answers nothing
(404), so runs that get past the Python step end at the metadata stage."""
import os
import shutil
import tempfile
import unittest

from harness import release_bed, winebed
from netbed import FOREIGN_HOST, LiveBed, route
from standins.bridge_host import BridgeHost, install_bridge, run_count

IDC_BASE_SETUP_PATH, IDC_SKIP_BASE, IDC_START = 1006, 1008, 1010
IDC_PROGRESS, IDC_LOG, IDC_STATUS = 1013, 1014, 1015
IDOK = 1

ELEVATION_WARNING = ("! 提示：检测到以管理员身份运行，建议改用普通用户直接双击安装以避免目录权限归属 "
                     "Administrators。")
SSH_KEYGEN_LINE = "✓ 可信 ssh-keygen 已通过正负双向量自检：C:\\windows\\system32\\OpenSSH\\ssh-keygen.exe"
DOWNLOAD_LINE = "==> 正在从 GitHub Releases 下载开源底座 Velmora v1.7.20..."
VERIFIED_LINE = "✓ 开源底座校验通过，正在静默安装（免管理员）..."
INSTALLED_LINE = "✓ 开源底座 Velmora 安装完成。"
PRESENT_LINE = "✓ 已检测到 Velmora 底座（或已跳过）。"
METADATA_REFUSED = "× 安装中止：发布服务拒绝了请求（HTTP 404）：no route"
NO_PYTHON = "× 安装中止：未找到可用 Python 3.9+（请先安装 Velmora 底座以复用其内置 Python 3.12）。"
INVALID_LOCAL = "× 安装中止：指定的本地底座安装程序无效或为重解析点。"
DIGEST_REFUSED = "× 安装中止：开源底座 SHA-256 校验失败，已拒绝执行！"
DOWNLOAD_HINT = "（可在下方选择手动下载的本地安装程序）。"
FAILED_STATUS = "安装失败，请查看日志。"
SWITCHES = ["/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CURRENTUSER"]
SETUP_COPY = "Velmora-1.7.20-win64-setup.exe"


def log_lines(wizard):
    text = wizard.log_text()
    return text[:-2].split("\r\n") if text else []


class BaseProductWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bed = LiveBed()
        cls.hosts = cls.bed.hosts
        cls.release_hosts = {cls.hosts["main"], cls.hosts["asset1"], cls.hosts["asset2"]}
        with open(release_bed.base_setup_program(), "rb") as f:
            cls.genuine = f.read()

    def setUp(self):
        self.prefix = winebed.Prefix()
        self.addCleanup(self.prefix.close)
        self.bridge = BridgeHost()
        self.bridge.start()
        self.addCleanup(self.bridge.stop)
        # The wizard's children inherit these: the stand-in's Python bridge
        # port, and where it records its starts.
        self.host_dir = tempfile.mkdtemp(prefix="vlm-base-window-")
        self.addCleanup(shutil.rmtree, self.host_dir, True)
        self.record = os.path.join(self.host_dir, "base-setup.runs")
        self.prefix.env["VLM_TEST_BRIDGE_PORT"] = str(self.bridge.port)
        self.prefix.env["VLM_TEST_BASE_SETUP_RECORD"] = winebed.wine_path(self.record)
        install_bridge(self.prefix.drive_c("windows", "system32", "OpenSSH", "ssh-keygen.exe"),
                       "ssh-keygen", self.bridge.port)
        self.base_dir = self.prefix.user_dir("AppData", "Local", "Programs", "Velmora")
        self.base_program = os.path.join(self.base_dir, "Velmora.exe")
        self.python = os.path.join(self.base_dir, "python", "python.exe")
        # Not the profile's Downloads folder: Wine links that to the host's home.
        self.downloads = self.prefix.drive_c("setup-files")
        os.makedirs(self.downloads)
        self.bed.set_routes(release_bed.base_setup_routes(self.hosts))

    # -- helpers ---------------------------------------------------------
    def windows(self, host_path):
        relative = os.path.relpath(host_path, self.prefix.drive_c())
        return "C:\\" + relative.replace("/", "\\")

    def wizard(self):
        wizard = winebed.Wizard(self.prefix)
        self.addCleanup(self.close, wizard)
        return wizard

    @staticmethod
    def close(wizard):
        if wizard.process.poll() is None:
            wizard.drive("close")
            wizard.exit_code()

    def start(self, wizard, wait_box=False):
        """Presses the start button and waits for the end of the run. Returns
        the run's log lines, the requests that reached the stand-in services
        meanwhile, and the message box when asked to wait for one."""
        before = log_lines(wizard)
        mark = self.bed.mark()
        wizard.drive("click", IDC_START)
        self.assertTrue(wizard.drive("wait-idle", 120000)["idle"])
        # The window enables its inputs before it shows the success box.
        box = wizard.drive("wait-box", 10000)["box"] if wait_box else None
        if box:
            wizard.drive("answer-box", IDOK)
        lines = log_lines(wizard)
        self.assertEqual(lines[:len(before)], before)
        requests = [(r["host"], r["method"], r["path"]) for r in self.bed.requests_since(mark)]
        return lines[len(before):], requests, box

    def setup_runs(self):
        """Each start of the setup stand-in: (its own path, its arguments)."""
        try:
            with open(self.record, encoding="utf-8") as f:
                return [(fields[0], fields[1:])
                        for fields in (line.split("\t") for line in f.read().splitlines())]
        except FileNotFoundError:
            return []

    def assert_ran_once_from_a_workspace(self):
        runs = self.setup_runs()
        self.assertEqual(len(runs), 1, runs)
        path, arguments = runs[0]
        self.assertEqual(arguments, SWITCHES)
        temp = self.windows(self.prefix.temp_dir())
        folder, name = path.rsplit("\\", 1)
        self.assertEqual((folder.rsplit("\\", 1)[0], name), (temp, SETUP_COPY), path)
        self.assertTrue(folder.rsplit("\\", 1)[1].startswith("vlm-win-inst-"), path)

    def workspaces_left(self):
        temp = self.prefix.temp_dir()
        return [n for n in os.listdir(temp) if n.startswith(("vlm-win-inst-", "vlm-kat-"))] \
            if os.path.isdir(temp) else []

    def assert_failed_cleanly(self, wizard):
        self.assertEqual(wizard.control(IDC_STATUS)["text"], FAILED_STATUS)
        self.assertEqual(wizard.control(IDC_PROGRESS)["pos"], 0)
        self.assertEqual(self.workspaces_left(), [])

    def base_requests(self):
        return [(self.hosts["main"], "GET", release_bed.BASE_SETUP_PATH),
                (self.hosts["asset1"], "GET", release_bed.ASSET_PATH)]

    def write_file(self, name, data):
        path = os.path.join(self.downloads, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # -- tests -----------------------------------------------------------
    def test_absent_base_is_downloaded_verified_installed_and_its_python_used(self):
        releases = release_bed.Releases()
        self.bed.set_routes(release_bed.base_setup_routes(self.hosts) +
                            release_bed.release_routes(self.hosts, releases.archive("1.0.10")))
        self.assertFalse(os.path.exists(self.base_dir))
        wizard = self.wizard()
        lines, requests, box = self.start(wizard, wait_box=True)

        self.assertEqual(lines[:7], [
            ELEVATION_WARNING, SSH_KEYGEN_LINE, DOWNLOAD_LINE, VERIFIED_LINE, INSTALLED_LINE,
            "✓ 已定位 Python 运行时：" + self.windows(self.python), "✓ Ed25519 SSHSIG 离线验签通过。"])
        self.assertTrue(lines[-1].startswith("==> Velmora-Veridod 安装成功！"), lines)
        self.assertFalse([line for line in lines if line.startswith("×")])
        self.assertEqual(box["caption"], "安装完成")
        self.assertEqual(wizard.control(IDC_STATUS)["text"], "安装完成！")
        self.assertEqual(wizard.control(IDC_PROGRESS)["pos"], 100)

        self.assertEqual(requests[:2], self.base_requests())
        self.assertEqual({host for host, _, _ in requests[2:]}, {self.hosts["api"]})
        self.assert_ran_once_from_a_workspace()
        # The Python step found the stand-in's bridge copy and ran it.
        self.assertTrue(os.path.isfile(self.base_program))
        self.assertGreater(run_count(self.python), 0)
        self.assertEqual(self.workspaces_left(), [])

    def test_local_file_is_copied_into_the_workspace_and_run_without_any_download(self):
        chosen = self.write_file("Velmora-setup.exe", self.genuine)
        wizard = self.wizard()
        wizard.drive("set-text", IDC_BASE_SETUP_PATH, self.windows(chosen))
        lines, requests, _ = self.start(wizard)

        self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE, VERIFIED_LINE, INSTALLED_LINE,
                                 "✓ 已定位 Python 运行时：" + self.windows(self.python),
                                 METADATA_REFUSED])
        # The metadata request of the next stage is the run's only traffic.
        self.assertEqual(requests, [(self.hosts["api"], "POST", "/api/download")])
        self.assert_ran_once_from_a_workspace()
        with open(chosen, "rb") as f:
            self.assertEqual(f.read(), self.genuine)
        self.assert_failed_cleanly(wizard)

    def test_skipped_or_present_base_logs_one_line_and_runs_nothing(self):
        # Neither run changes the machine, so they share one window.
        wizard = self.wizard()
        chosen = self.write_file("Velmora-setup.exe", self.genuine)
        wizard.drive("set-text", IDC_BASE_SETUP_PATH, self.windows(chosen))
        cases = [
            ("skip box ticked, base absent", True, [PRESENT_LINE, NO_PYTHON], []),
            ("base present", False,
             [PRESENT_LINE, "✓ 已定位 Python 运行时：" + self.windows(self.python), METADATA_REFUSED],
             [(self.hosts["api"], "POST", "/api/download")]),
        ]
        for name, skip, expected_lines, expected_requests in cases:
            with self.subTest(name):
                wizard.drive("click", IDC_SKIP_BASE)  # ticks, then clears the box
                self.assertTrue(winebed.wait_for(
                    lambda: wizard.control(IDC_SKIP_BASE)["checked"] == skip, 10))
                if not skip:
                    install_bridge(self.python, "python", self.bridge.port)
                    with open(self.base_program, "wb") as f:
                        f.write(b"MZ")
                lines, requests, _ = self.start(wizard)
                self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE] + expected_lines)
                self.assertEqual(requests, expected_requests)
                self.assertEqual(self.setup_runs(), [])
                self.assert_failed_cleanly(wizard)

    def test_refused_local_paths_never_run_the_setup_program(self):
        target = os.path.join(self.downloads, "setup-folder")
        os.makedirs(target)
        link = os.path.join(self.downloads, "link-" + SETUP_COPY)
        os.symlink(target, link)  # Wine shows a host link to a folder as a reparse point
        folder = os.path.join(self.downloads, "folder-" + SETUP_COPY)
        os.makedirs(folder)
        changed = bytearray(self.genuine)
        changed[len(changed) // 2] ^= 0xFF
        cases = [
            ("directory link", link, INVALID_LOCAL),
            ("directory", folder, INVALID_LOCAL),
            ("missing", os.path.join(self.downloads, "missing-" + SETUP_COPY), INVALID_LOCAL),
            ("one byte changed", self.write_file("changed-" + SETUP_COPY, bytes(changed)),
             DIGEST_REFUSED),
        ]
        wizard = self.wizard()
        for name, path, failure in cases:
            with self.subTest(name):
                wizard.drive("set-text", IDC_BASE_SETUP_PATH, self.windows(path))
                lines, requests, _ = self.start(wizard)
                self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE, failure])
                self.assertEqual(requests, [])
                self.assertEqual(self.setup_runs(), [])
                self.assert_failed_cleanly(wizard)
        self.assertFalse(os.path.exists(self.base_dir))

    def test_failed_downloads_name_the_downloader_error_and_point_at_the_field(self):
        main, asset = self.hosts["main"], self.hosts["asset1"]

        def redirect_to(host):
            return route(main, release_bed.BASE_SETUP_PATH, 302,
                         [("Location", "https://%s%s" % (host, release_bed.ASSET_PATH))])
        pinned = (main, "GET", release_bed.BASE_SETUP_PATH)
        cases = [
            ("404 at the asset host",
             [redirect_to(asset), route(asset, release_bed.ASSET_PATH, 404, body="gone")],
             "HTTP error 404", self.base_requests()),
            # The foreign host would serve the genuine program; it is never asked.
            ("redirect off the allowlist",
             [redirect_to(FOREIGN_HOST),
              route(FOREIGN_HOST, release_bed.ASSET_PATH, body_file=release_bed.base_setup_program())],
             "Refusing untrusted download URL", [pinned]),
            ("body longer than the pinned size",
             [redirect_to(asset), route(asset, release_bed.ASSET_PATH, body_size=len(self.genuine) + 1)],
             "Content-Length mismatch vs pinned size", self.base_requests()),
            ("body cut short",
             [redirect_to(asset), route(asset, release_bed.ASSET_PATH,
                                        body_file=release_bed.base_setup_program(),
                                        cut_after=len(self.genuine) // 2)],
             "Download incomplete vs Content-Length", self.base_requests()),
        ]
        wizard = self.wizard()
        for name, routes, error_text, expected_requests in cases:
            with self.subTest(name):
                self.bed.set_routes(routes)
                lines, requests, _ = self.start(wizard)
                self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE, DOWNLOAD_LINE,
                                         "× 安装中止：下载开源底座失败：" + error_text + DOWNLOAD_HINT])
                self.assertEqual(requests, expected_requests)
                self.assertEqual(self.setup_runs(), [])
                self.assert_failed_cleanly(wizard)  # the partial file went with the workspace
        self.assertFalse(os.path.exists(self.base_dir))

    def test_setup_program_exit_code_2_ends_the_run(self):
        self.prefix.env["VLM_TEST_BASE_SETUP_MODE"] = "exit2"
        wizard = self.wizard()
        lines, requests, _ = self.start(wizard)
        self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE, DOWNLOAD_LINE, VERIFIED_LINE,
                                 "× 安装中止：开源底座安装失败（退出码 2）。"])
        self.assertEqual(requests, self.base_requests())
        self.assert_ran_once_from_a_workspace()
        self.assert_failed_cleanly(wizard)
        self.assertFalse(os.path.exists(self.base_dir))


if __name__ == "__main__":
    unittest.main()

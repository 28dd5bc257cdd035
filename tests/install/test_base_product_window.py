"""The base product stage as the wizard window shows it, under Wine and Xvfb,
inside a live network bed: the pinned download through the release-host
stand-in, a local setup program chosen in the field, the skip box, and every
refusal. The setup program is the pinned stand-in (tests/standins/base_setup.cpp);
it records each start in a host file, which outlives the run's workspace.

Unless a test says otherwise the release host serves the genuine stand-in, so
a run that wrongly downloads would succeed, and the vendor API answers nothing
(404), so runs that get past the Python step end at the metadata stage. A
whole installation from a fresh machine is test_install_window's."""
import os
import shutil
import tempfile
import unittest

from harness import release_bed, winebed
from harness.pipeline_case import (ELEVATION_WARNING, IDC_BASE_SETUP_PATH, IDC_SKIP_BASE,
                                   PipelineCase, paths)
from netbed import FOREIGN_HOST, route
from standins.bridge_host import run_count

SSH_KEYGEN_LINE = "✓ 可信 ssh-keygen 已通过正负双向量自检：C:\\windows\\system32\\OpenSSH\\ssh-keygen.exe"
DOWNLOAD_LINE = "==> 正在从 GitHub Releases 下载开源底座 Velmora v1.7.20..."
VERIFIED_LINE = "✓ 开源底座校验通过，正在静默安装（免管理员）..."
INSTALLED_LINE = "✓ 开源底座 Velmora 安装完成。"
PRESENT_LINE = "✓ 已检测到 Velmora 底座（或已跳过）。"
METADATA_REFUSED = "发布服务拒绝了请求（HTTP 404）：no route"
NO_PYTHON = "未找到可用 Python 3.9+（请先安装 Velmora 底座以复用其内置 Python 3.12）。"
INVALID_LOCAL = "指定的本地底座安装程序无效或为重解析点。"
DIGEST_REFUSED = "开源底座 SHA-256 校验失败，已拒绝执行！"
SIZE_REFUSED = "开源底座文件大小校验失败，已拒绝执行！"
DOWNLOAD_HINT = "（可在下方选择手动下载的本地安装程序）。"
# The failure box's lines of what to do (src/app/failure_box_text.cpp).
NOT_AS_PUBLISHED = ("该文件与发布方公布的不一致，已拒绝使用，未用它安装任何内容。请不要使用该文件，"
                    "并将此情况连同日志报告给 Velmora-Veridod 支持。")
BASE_REFUSED = ("发布服务器拒绝了这次下载，请稍后再试；也可以在主窗口「2. 开源底座安装程序」一栏"
                "选择手动下载的本地安装程序。")
SWITCHES = ["/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CURRENTUSER"]
SETUP_COPY = "Velmora-1.7.20-win64-setup.exe"


class BaseProductWindow(PipelineCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(release_bed.base_setup_program(), "rb") as f:
            cls.genuine = f.read()

    def setUp(self):
        super().setUp()
        # The wizard's children inherit this: where the stand-in records its starts.
        host_dir = tempfile.mkdtemp(prefix="vlm-base-window-")
        self.addCleanup(shutil.rmtree, host_dir, True)
        self.record = os.path.join(host_dir, "base-setup.runs")
        self.prefix.env["VLM_TEST_BASE_SETUP_RECORD"] = winebed.wine_path(self.record)
        self.base_program = os.path.join(self.base_dir, "Velmora.exe")
        # Not the profile's Downloads folder: Wine links that to the host's home.
        self.setup_files = self.prefix.drive_c("setup-files")
        os.makedirs(self.setup_files)
        self.serve(release_bed.base_setup_routes(self.hosts))

    # -- helpers ---------------------------------------------------------
    def start(self, wizard):
        """One run to its end: its log lines, the requests that reached the
        stand-in services, and the message box (None expected)."""
        lines, requests, box, _ = self.install(wizard)
        return lines, paths(requests), box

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
        folder, name = path.rsplit("\\", 1)
        temp, workspace = folder.rsplit("\\", 1)
        self.assertEqual((temp, name), (self.windows_path(self.prefix.temp_dir()), SETUP_COPY), path)
        self.assertTrue(workspace.startswith("vlm-win-inst-"), path)

    def python_line(self):
        return "✓ 已定位 Python 运行时：" + self.windows_path(self.python)

    def base_requests(self):
        return [("GET", self.hosts["main"], release_bed.BASE_SETUP_PATH),
                ("GET", self.hosts["asset1"], release_bed.ASSET_PATH)]

    def metadata_request(self):
        return ("POST", self.hosts["api"], "/api/download")

    def setup_file(self, name, data):
        path = os.path.join(self.setup_files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # -- tests -----------------------------------------------------------
    def test_absent_base_is_downloaded_verified_installed_and_its_python_used(self):
        self.assertFalse(os.path.exists(self.base_dir))
        wizard = self.wizard()
        lines, requests, box = self.start(wizard)
        self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE, DOWNLOAD_LINE, VERIFIED_LINE,
                                 INSTALLED_LINE, self.python_line(), "× 安装中止：" + METADATA_REFUSED])
        self.assert_failed(wizard, lines, box, METADATA_REFUSED)
        self.assertEqual(requests, self.base_requests() + [self.metadata_request()])
        self.assert_ran_once_from_a_workspace()
        # The Python step found the stand-in's bridge copy and ran it.
        self.assertTrue(os.path.isfile(self.base_program))
        self.assertGreater(run_count(self.python), 0)

    def test_local_file_is_copied_into_the_workspace_and_run_without_any_download(self):
        chosen = self.setup_file("Velmora-setup.exe", self.genuine)
        wizard = self.wizard()
        wizard.drive("set-text", IDC_BASE_SETUP_PATH, self.windows_path(chosen))
        lines, requests, box = self.start(wizard)
        self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE, VERIFIED_LINE, INSTALLED_LINE,
                                 self.python_line(), "× 安装中止：" + METADATA_REFUSED])
        self.assert_failed(wizard, lines, box, METADATA_REFUSED)
        # The metadata request of the next stage is the run's only traffic.
        self.assertEqual(requests, [self.metadata_request()])
        self.assert_ran_once_from_a_workspace()
        with open(chosen, "rb") as f:
            self.assertEqual(f.read(), self.genuine)

    def test_skipped_or_present_base_logs_one_line_and_runs_nothing(self):
        # Neither run changes the machine, so they share one window. The field
        # names the genuine program, which would install if the stage went on.
        wizard = self.wizard()
        wizard.drive("set-text", IDC_BASE_SETUP_PATH,
                     self.windows_path(self.setup_file("Velmora-setup.exe", self.genuine)))
        cases = [
            ("skip box ticked, base absent", True, [], NO_PYTHON, []),
            ("base present", False, [self.python_line()], METADATA_REFUSED,
             [self.metadata_request()]),
        ]
        for name, skip, later_lines, failure, expected_requests in cases:
            with self.subTest(name):
                wizard.drive("click", IDC_SKIP_BASE)  # ticks, then clears the box
                self.assertTrue(winebed.wait_for(
                    lambda: wizard.control(IDC_SKIP_BASE)["checked"] == skip, 10))
                if not skip:
                    self.base_present()
                lines, requests, box = self.start(wizard)
                self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE, PRESENT_LINE] +
                                 later_lines + ["× 安装中止：" + failure])
                self.assert_failed(wizard, lines, box, failure)
                self.assertEqual(requests, expected_requests)
                self.assertEqual(self.setup_runs(), [])

    def test_refused_local_paths_never_run_the_setup_program(self):
        target = os.path.join(self.setup_files, "setup-folder")
        os.makedirs(target)
        link = os.path.join(self.setup_files, "link-" + SETUP_COPY)
        os.symlink(target, link)  # Wine shows a host link to a folder as a reparse point
        folder = os.path.join(self.setup_files, "folder-" + SETUP_COPY)
        os.makedirs(folder)
        changed = bytearray(self.genuine)
        changed[len(changed) // 2] ^= 0xFF
        read_only = self.setup_file("read-only-" + SETUP_COPY, bytes(changed))
        os.chmod(read_only, 0o444)  # Wine shows it as FILE_ATTRIBUTE_READONLY
        cases = [
            ("directory link", link, INVALID_LOCAL),
            ("directory", folder, INVALID_LOCAL),
            ("missing", os.path.join(self.setup_files, "missing-" + SETUP_COPY), INVALID_LOCAL),
            ("one byte changed", self.setup_file("changed-" + SETUP_COPY, bytes(changed)),
             DIGEST_REFUSED),
            # Measured before it is copied: the size text, whatever the digest.
            ("one byte longer", self.setup_file("longer-" + SETUP_COPY, self.genuine + b"\0"),
             SIZE_REFUSED),
            # Its copy in the workspace goes with the workspace.
            ("read-only, one byte changed", read_only, DIGEST_REFUSED),
        ]
        wizard = self.wizard()
        for name, path, failure in cases:
            with self.subTest(name):
                wizard.drive("set-text", IDC_BASE_SETUP_PATH, self.windows_path(path))
                lines, requests, box = self.start(wizard)
                self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE, "× 安装中止：" + failure])
                self.assert_failed(wizard, lines, box, failure)
                # The box says what to do about a file that is not the vendor's.
                self.assertEqual(NOT_AS_PUBLISHED in self.failure_box["text"],
                                 failure in (DIGEST_REFUSED, SIZE_REFUSED), self.failure_box["text"])
                self.assertEqual(requests, [])
                self.assertEqual(self.setup_runs(), [])
        self.assertFalse(os.path.exists(self.base_dir))

    def test_a_downloaded_program_with_any_byte_changed_never_runs(self):
        # The digest grows while the first bytes arrive and the rest is read
        # back: a byte changed at either end is caught, as one stream or as
        # ranges.
        main, asset = self.hosts["main"], self.hosts["asset1"]
        redirect = route(main, release_bed.BASE_SETUP_PATH, 302,
                         [("Location", "https://%s%s" % (asset, release_bed.ASSET_PATH))])
        wizard = self.wizard()
        for at in (0, len(self.genuine) - 1):
            for ranges in (None, "honour"):
                with self.subTest(at=at, ranges=ranges):
                    changed = bytearray(self.genuine)
                    changed[at] ^= 0xFF
                    served = route(asset, release_bed.ASSET_PATH,
                                   body_file=self.setup_file("served-" + SETUP_COPY, bytes(changed)))
                    if ranges:
                        served.update(ranges=ranges, etag='"changed"')
                    self.serve([redirect, served])
                    lines, _, box = self.start(wizard)
                    self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE, DOWNLOAD_LINE,
                                             "× 安装中止：" + DIGEST_REFUSED])
                    self.assert_failed(wizard, lines, box, DIGEST_REFUSED)
                    self.assertEqual(self.setup_runs(), [])
        self.assertFalse(os.path.exists(self.base_dir))

    def test_failed_downloads_name_the_downloader_error_and_point_at_the_field(self):
        main, asset = self.hosts["main"], self.hosts["asset1"]

        def redirect_to(host):
            return route(main, release_bed.BASE_SETUP_PATH, 302,
                         [("Location", "https://%s%s" % (host, release_bed.ASSET_PATH))])
        cases = [
            ("404 at the asset host",
             [redirect_to(asset), route(asset, release_bed.ASSET_PATH, 404, body="gone")],
             "HTTP error 404", self.base_requests()),
            # The foreign host would serve the genuine program; it is never asked.
            ("redirect off the allowlist",
             [redirect_to(FOREIGN_HOST),
              route(FOREIGN_HOST, release_bed.ASSET_PATH, body_file=release_bed.base_setup_program())],
             "Refusing untrusted download URL", self.base_requests()[:1]),
            ("body longer than the pinned size",
             [redirect_to(asset), route(asset, release_bed.ASSET_PATH, body_size=len(self.genuine) + 1)],
             "Content-Length mismatch vs pinned size", self.base_requests()),
            # The announced length is read as wcstoull reads it: its leading number.
            ("Content-Length with a suffix",
             [redirect_to(asset), route(asset, release_bed.ASSET_PATH, body_size=len(self.genuine) + 1,
                                        content_length="%dx" % (len(self.genuine) + 1))],
             "Content-Length mismatch vs pinned size", self.base_requests()),
            ("Content-Length with a sign",
             [redirect_to(asset), route(asset, release_bed.ASSET_PATH, body_size=len(self.genuine) + 1,
                                        content_length="+%d" % (len(self.genuine) + 1))],
             "Content-Length mismatch vs pinned size", self.base_requests()),
        ]
        wizard = self.wizard()
        for name, routes, error_text, expected_requests in cases:
            with self.subTest(name):
                self.serve(routes)
                lines, requests, box = self.start(wizard)
                failure = "下载开源底座失败：" + error_text + DOWNLOAD_HINT
                self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE, DOWNLOAD_LINE,
                                         "× 安装中止：" + failure])
                self.assert_failed(wizard, lines, box, failure)  # the workspace went, with any partial file
                # A refused download: try later, or a local setup program; other
                # faults have no line of their own. The box never points "below".
                self.assertEqual(BASE_REFUSED in self.failure_box["text"],
                                 error_text.startswith("HTTP error"), self.failure_box["text"])
                self.assertNotIn("可在下方", self.failure_box["text"])
                self.assertEqual(requests, expected_requests)
                self.assertEqual(self.setup_runs(), [])
        self.assertFalse(os.path.exists(self.base_dir))

    def test_setup_program_exit_code_2_ends_the_run(self):
        self.prefix.env["VLM_TEST_BASE_SETUP_MODE"] = "exit2"
        wizard = self.wizard()
        lines, requests, box = self.start(wizard)
        failure = "开源底座安装失败（退出码 2）。"
        self.assertEqual(lines, [ELEVATION_WARNING, SSH_KEYGEN_LINE, DOWNLOAD_LINE, VERIFIED_LINE,
                                 "× 安装中止：" + failure])
        self.assert_failed(wizard, lines, box, failure)
        self.assertEqual(requests, self.base_requests())
        self.assert_ran_once_from_a_workspace()
        self.assertFalse(os.path.exists(self.base_dir))


if __name__ == "__main__":
    unittest.main()

"""The progress of the long downloads as the real wizard window shows it, under
Wine and Xvfb. The release-host stand-in serves the base setup program and the
release archive slowly, in pieces with pauses between them, so the bar has
time to be seen moving; a watcher samples the bar and the status text while
they download. The run itself then ends at the missing signature."""
import os
import re
import unittest

from harness import release_bed, winebed
from harness.controls import IDC_START_INSTALL
from harness.pipeline_case import log_lines
from netbed import LiveBed, route
from standins.bridge_host import BridgeHost, install_bridge

IDC_START = IDC_START_INSTALL
PIECES = 10
PAUSE_MS = 400  # the bar is sampled every 10 ms and updated at most every 500 ms
ARCHIVE_BYTES = 2 * 1024 * 1024
ARCHIVE_PATH = "/releases/veridod-1.0.10.tar.gz"


def mib(size):
    """One decimal, rounded down, as the window shows it."""
    return "%d.%d" % (size // 1048576, size % 1048576 * 10 // 1048576)


def paced(size):
    return {"chunk_bytes": size // PIECES + 1, "chunk_delay_ms": PAUSE_MS}


class DownloadProgressWindow(unittest.TestCase):
    def setUp(self):
        self.bed = LiveBed()
        self.prefix = winebed.Prefix()
        self.addCleanup(self.prefix.close)
        self.bridge = BridgeHost()
        self.bridge.start()
        self.addCleanup(self.bridge.stop)
        self.prefix.env["VLM_TEST_BRIDGE_PORT"] = str(self.bridge.port)
        install_bridge(self.prefix.drive_c("windows", "system32", "OpenSSH", "ssh-keygen.exe"),
                       "ssh-keygen", self.bridge.port)
        self.addCleanup(self.bed.set_routes, [])

    @staticmethod
    def close(wizard):
        if wizard.process.poll() is None:
            wizard.drive("close")
            wizard.exit_code()

    def routes(self):
        """The base setup program and a 2 MiB archive, both slow; no signature."""
        hosts = self.bed.hosts
        setup = release_bed.base_setup_program()
        base = release_bed.base_setup_routes(hosts)
        base[1].update(paced(os.path.getsize(setup)))
        metadata = release_bed.metadata_route(hosts, {
            "version": "1.0.10",
            "download_url": self.bed.url("api", ARCHIVE_PATH),
            "signature_url": self.bed.url("api", ARCHIVE_PATH + ".sig")})
        archive = route(hosts["api"], ARCHIVE_PATH, body_size=ARCHIVE_BYTES, **paced(ARCHIVE_BYTES))
        return base + [metadata, archive]

    def test_the_bar_moves_and_the_status_counts_bytes_while_both_downloads_run(self):
        self.bed.set_routes(self.routes())
        setup_size = os.path.getsize(release_bed.base_setup_program())
        wizard = winebed.Wizard(self.prefix)
        self.addCleanup(self.close, wizard)
        wizard.drive("click", IDC_START)
        # Until the run is over: the bar never reaches 101.
        watched = wizard.drive("watch-progress", 101, 240000, timeout=300)
        self.assertEqual(watched["samples"][-1], [0, "安装失败，请查看日志。"])

        downloads = [
            (25, 40, r"正在准备开源底座 Velmora v1\.7\.20\.\.\. (\d+\.\d) / %s MiB(，.*)?"
             % re.escape(mib(setup_size))),
            (70, 78, r"正在下载已签名发行包\.\.\. (\d+\.\d) / %s MiB(，.*)?"
             % re.escape(mib(ARCHIVE_BYTES))),
        ]
        for low, high, status in downloads:
            with self.subTest(download=low):
                inside = [(pos, text) for pos, text in watched["samples"] if low < pos < high]
                positions = [pos for pos, _ in inside]
                self.assertEqual(positions, sorted(positions))
                self.assertGreaterEqual(len(set(positions)), 3, watched["samples"])
                received = []
                for _, text in inside:
                    match = re.fullmatch(status, text)
                    self.assertTrue(match, text)
                    received.append(float(match.group(1)))
                self.assertEqual(received, sorted(received))
                self.assertGreater(received[-1], 0)

        self.assertTrue(wizard.drive("wait-idle", 1000)["idle"])
        # The failure line, then the line that names the saved log.
        self.assertEqual(log_lines(wizard)[-2], "× 安装中止：下载发行包失败：HTTP error 404")


if __name__ == "__main__":
    unittest.main()

"""Requests whose answer never comes, never ends or trickles, through the real
wizard window: each run ends within its bound with the transport's failure
text after the stage's prefix, and the window can then be closed. The wizard
is built with short wait limits (tests/install/short_waits_installer.cpp: a
4 s receive time-out, at least 1024 bytes in every 4 s of a body), and each
stand-in misbehaves for far longer than the bound."""
import os
import unittest

from harness import release_bed, winebed
from harness.pipeline_case import ABORT, PipelineCase
from netbed import route

SHORT_WAITS_INSTALLER = os.path.join(winebed.TESTBIN_DIR, "vlm_short_waits_installer.exe")
NEVER_MS = 150000  # how long a stalled stand-in keeps the connection open
BOUND_S = 60  # a generous end for runs whose waits are 4 s, on a loaded machine

API_PREFIX = "连接发布服务失败："
DOWNLOAD_PREFIX = "下载发行包失败："


class BoundedWaitsWindow(PipelineCase):
    def setUp(self):
        super().setUp()
        self.base_present()
        self.wizard_window = winebed.Wizard(self.prefix, exe=SHORT_WAITS_INSTALLER)
        self.addCleanup(self.close, self.wizard_window)

    def archive_at(self, path, **behaviour):
        """A metadata answer naming an archive on the API host that the
        stand-in serves with `behaviour`."""
        api = self.hosts["api"]
        return [release_bed.metadata_route(self.hosts, {
                    "download_url": self.bed.url("api", path),
                    "signature_url": self.bed.url("api", path + ".sig")}),
                route(api, path, **behaviour)]

    def test_waits_end_within_their_bounds(self):
        api = self.hosts["api"]
        endless_head = dict(header_lines=10**9, header_line_bytes=100, header_delay_ms=20,
                            body="{}")
        cases = [
            # name, routes, the failure texts it may end with
            ("API accepts and never answers",
             [route(api, "/api/download", method="POST", stall_ms=NEVER_MS)],
             [API_PREFIX + "API request timed out waiting for response headers"]),
            # Windows refuses the head at 64 KiB; Wine reads on until the
            # receive time-out.
            ("API sends header lines without end",
             [route(api, "/api/download", method="POST", **endless_head)],
             [API_PREFIX + "API request timed out waiting for response headers",
              API_PREFIX + "API response headers too large"]),
            ("archive host accepts and never answers",
             self.archive_at("/stall.tar.gz", stall_ms=NEVER_MS),
             [DOWNLOAD_PREFIX + "Download timed out waiting for response headers"]),
            ("archive trickles one byte every 200 ms",
             self.archive_at("/trickle.tar.gz", body_size=20000, chunk_bytes=1,
                             chunk_delay_ms=200),
             [DOWNLOAD_PREFIX + "Download too slow (fewer than 1024 bytes in 4 s)"]),
        ]
        for name, routes, texts in cases:
            with self.subTest(name):
                self.clear_installation()
                self.serve(routes)
                lines, _, box, elapsed = self.install(self.wizard_window)
                self.assertTrue(lines and lines[-1].startswith(ABORT), lines)
                self.assertIn(lines[-1][len(ABORT):], texts)
                self.assert_failed(self.wizard_window, lines, box, lines[-1][len(ABORT):])
                self.assertLess(elapsed, BOUND_S, name)
                self.assertIsNone(self.installed_pointer())
        # Idle again, so the close box closes the window at once.
        self.wizard_window.drive("close")
        self.assertEqual(self.wizard_window.exit_code(timeout=30), winebed.EXIT_FAILED)


if __name__ == "__main__":
    unittest.main()

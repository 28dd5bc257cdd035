"""Downloads of the base setup program on a line that cuts connections and
caps each one, through the real wizard window inside a live network bed: a
cut at the first, middle or last byte resumes and installs; a per-connection
cap is beaten by four ranges; a run stopped midway keeps its partial file in
the installer's downloads folder and the next run continues it; a kept partial
whose record or folder was tampered with is discarded. The release stage then
ends at the metadata (404), as in test_base_product_window."""
import os
import re
import shutil
import time
import unittest

from harness import release_bed, winebed
from harness.pipeline_case import EXIT_CLOSED, IDC_START, IDYES, KeptDownloadCase, served
from netbed import route

INSTALLED_LINE = "✓ 开源底座 Velmora 安装完成。"
CONTINUE_PREFIX = "==> 继续上次未完成的下载：已有 "
RETRY_PREFIX = "! 下载中断，已下载 "
STOP_CAPTION = "停止安装"
# The run stops within about 2 s of the answer; Wine then needs its own time
# to end the process. A generous end for both on a loaded machine.
GONE_BOUND_S = 15


class ResumeWindow(KeptDownloadCase):
    ETAG = '"base-1"'


    def base_routes(self, one_stream=False, **asset):
        """The pinned path redirected to an asset host that serves ranges with
        an ETag, and `asset`'s options; with `one_stream` on a line that keeps
        one stream (KeptDownloadCase.one_stream)."""
        routes = release_bed.base_setup_routes(self.hosts)
        routes[1].update({"ranges": "honour", "etag": self.ETAG, "log_served": True}, **asset)
        return self.one_stream(routes) if one_stream else routes

    def run_once(self, wizard, one_stream=False, **asset):
        """One run with the asset options: its log lines and the events that
        reached the stand-ins."""
        self.serve(self.base_routes(one_stream, **asset))
        mark = self.bed.mark()
        lines, _, _, _ = self.install(wizard)
        return lines, self.bed.events()[mark:]

    def connections_closed(self):
        events = self.bed.events()
        asked = [e for e in events if e["event"] == "request" and e["path"] == release_bed.ASSET_PATH]
        return len(asked) == len([e for e in events if e["event"] == "served"])

    def forget_base(self):
        shutil.rmtree(self.base_dir, ignore_errors=True)

    def test_one_cut_resumes_and_installs(self):
        # At 2 MiB/s per connection the file is cut into four ranges (one
        # stream would take 1.8 s), and the server runs little ahead of a
        # stream that stops at its piece's end.
        wizard = self.wizard()
        for name, byte in (("first", 1), ("middle", self.size // 2), ("last", self.size - 1)):
            with self.subTest(name):
                self.forget_base()
                lines, events = self.run_once(wizard, cut_at=byte, rate=2 * 1024 * 1024)
                self.assertIn(INSTALLED_LINE, lines)
                retries = [l for l in lines if l.startswith(RETRY_PREFIX)]
                self.assertEqual(len(retries), 1, lines)
                self.assertTrue(retries[0].endswith(" / 3.5 MiB，1 秒后重试（第 1 次）。"), retries)
                self.assertLessEqual(served(events, release_bed.ASSET_PATH), 1.15 * self.size)
                self.assertFalse(os.path.exists(self.downloads))

    def test_ranges_beat_a_per_connection_cap(self):
        wizard = self.wizard()
        lines, events = self.run_once(wizard, rate=1024 * 1024)
        self.assertIn(INSTALLED_LINE, lines)
        per_connection = [e["bytes"] for e in events
                          if e["event"] == "served" and e["path"] == release_bed.ASSET_PATH]
        # Four connections of about a quarter each: the cap costs a quarter
        # of one stream's time. The first stream asked for the whole file and
        # stops at its piece's end, when the server may be one paced send (a
        # twentieth of the rate) ahead of it; every other byte is sent once.
        self.assertEqual(len(per_connection), 4, per_connection)
        self.assertLessEqual(max(per_connection), 0.3 * self.size)
        self.assertGreaterEqual(sum(per_connection), self.size)
        self.assertLessEqual(sum(per_connection), self.size + 1024 * 1024 // 20)

    def test_a_stopped_run_keeps_its_partial_and_the_next_run_continues(self):
        # 4 x 96 KiB/s: the file takes about 10 s, a third of it about 3 s.
        self.serve(self.base_routes(rate=96 * 1024))
        wizard = self.wizard()
        wizard.drive("click", IDC_START)
        # A third of the base band (25 to 40).
        watched = wizard.drive("watch-progress", 30, 120000, timeout=180)
        self.assertEqual(watched["samples"][-1][0], 30, watched["samples"][-3:])
        self.assert_bar_follows_the_bytes(watched["samples"])
        wizard.drive("close")
        box = wizard.drive("answer-box", IDYES)["box"]
        self.assertEqual(box["caption"], STOP_CAPTION)
        answered = time.monotonic()
        self.assertEqual(wizard.exit_code(timeout=60), EXIT_CLOSED)
        self.assertLess(time.monotonic() - answered, GONE_BOUND_S)
        self.assertEqual(self.workspaces(), [])
        # What the stopped run kept: the file and its record of complete ranges.
        with open(self.kept_record, encoding="ascii") as f:
            record = f.read().splitlines()
        self.assertEqual(record[:3], ["vlm-partial 1", "total %d" % self.size,
                                      "validator " + self.ETAG])
        kept = sum(int(b) - int(a) for _, a, b in (line.split() for line in record[3:]))
        self.assertGreaterEqual(kept, self.size // 3)
        self.assertLess(kept, self.size)
        self.assertTrue(os.path.isfile(self.kept_file))

        # The stopped run's connections are counted once they have closed.
        self.assertTrue(winebed.wait_for(self.connections_closed, 30))
        mark = self.bed.mark()
        again = self.wizard()
        lines, events = self.run_once(again)
        self.assertIn(INSTALLED_LINE, lines)
        self.assertTrue(any(l.startswith(CONTINUE_PREFIX) for l in lines), lines)
        self.assertLessEqual(served(self.bed.events()[mark:], release_bed.ASSET_PATH),
                             0.85 * self.size)
        # Installed: nothing is kept.
        self.assertFalse(os.path.exists(self.downloads))

    def assert_bar_follows_the_bytes(self, samples):
        """The bar stands where the sum of all ranges' bytes puts it in the
        base band (25 to 40): for a count shown as X.Y MiB (rounded down to a
        tenth) the bytes lie in [X.Y, X.Y + 0.1) MiB."""
        counted = 0
        for position, text in samples:
            match = re.fullmatch(r"正在准备开源底座 Velmora v1\.7\.20\.\.\. (\d+)\.(\d) / 3\.5 MiB"
                                 r"(，.*)?", text)
            if not match:
                continue
            low = (int(match.group(1)) * 10 + int(match.group(2))) * 2**20 // 10
            high = low + 2**20 // 10
            self.assertGreaterEqual(position, 25 + 15 * low // self.size, (position, text))
            self.assertLessEqual(position, 25 + 15 * min(high, self.size - 1) // self.size,
                                 (position, text))
            counted += 1
        self.assertGreaterEqual(len({p for p, _ in samples if 25 < p <= 30}), 3, samples)
        self.assertGreater(counted, 3, samples)

    def test_a_tampered_kept_partial_is_discarded(self):
        half = self.size // 2
        elsewhere = self.prefix.drive_c("elsewhere")

        def record(total=self.size, ranges=((0, half),)):
            return ("vlm-partial 1\ntotal %d\nvalidator %s\n" % (total, self.ETAG)
                    + "".join("range %d %d\n" % r for r in ranges))

        cases = [
            # name, record text, partial bytes, the downloads folder a link
            ("total not the pinned size", record(total=self.size + 1), self.genuine[:half], False),
            ("ranges past the file's end", record(ranges=((0, half),)), self.genuine[:100], False),
            ("not a record", "garbage\n", self.genuine[:half], False),
            ("bytes that differ", record(), b"\0" * half, False),
            ("a link in place of the folder", record(), self.genuine[:half], True),
        ]
        wizard = self.wizard()
        for name, text, data, linked in cases:
            with self.subTest(name):
                self.forget_base()
                shutil.rmtree(self.downloads, ignore_errors=True)
                shutil.rmtree(elsewhere, ignore_errors=True)
                target = elsewhere if linked else self.downloads
                os.makedirs(target)
                with open(os.path.join(target, self.digest + ".record"), "w") as f:
                    f.write(text)
                with open(os.path.join(target, self.digest + ".partial"), "wb") as f:
                    f.write(data)
                if linked:
                    os.symlink(elsewhere, self.downloads)
                lines, events = self.run_once(wizard, one_stream=True)
                if name == "bytes that differ":
                    # The record fits, so the run continues the file; the
                    # digest then refuses it, and nothing stays for the next run.
                    self.assertEqual(lines[-1], "× 安装中止：开源底座 SHA-256 校验失败，已拒绝执行！")
                    self.assertFalse(os.path.exists(self.kept_file))
                    self.assertFalse(os.path.exists(self.kept_record))
                    self.assertLessEqual(served(events, release_bed.ASSET_PATH), self.size - half)
                    continue
                self.assertIn(INSTALLED_LINE, lines)
                self.assertFalse(any(l.startswith(CONTINUE_PREFIX) for l in lines), lines)
                self.assertEqual(served(events, release_bed.ASSET_PATH), self.size)
                if linked:
                    # Never followed: what lies behind the link is untouched.
                    self.assertTrue(os.path.islink(self.downloads))
                    with open(os.path.join(elsewhere, self.digest + ".partial"), "rb") as f:
                        self.assertEqual(f.read(), data)
                    os.unlink(self.downloads)
                else:
                    self.assertFalse(os.path.exists(self.downloads))


if __name__ == "__main__":
    unittest.main()

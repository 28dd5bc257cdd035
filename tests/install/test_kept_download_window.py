"""The base setup program's kept download across runs, through the real
wizard window inside a live network bed: a kept partial is continued by
asking for exactly its missing ranges; a refusal or a killed process keeps
what is held; an installed base product clears what an earlier run kept; a
kept partial that cannot be written gives way to a fresh download in the
workspace; and nothing is written through a hard link planted under the
partial's name or the record's temporary name. The release stage then ends
at the metadata (404), as in test_base_product_window."""
import hashlib
import os
import re
import shutil
import time
import unittest

from harness import release_bed, winebed
from harness.pipeline_case import IDC_START, KeptDownloadCase, log_lines, served

INSTALLED_LINE = "✓ 开源底座 Velmora 安装完成。"
CONTINUE_TEXT = "继续上次未完成的下载：已有 "
ETAG = '"base-1"'


def asked(events):
    return [e for e in events if e["event"] == "request" and e["path"] == release_bed.ASSET_PATH]


def range_header(request):
    return dict((k.lower(), v) for k, v in request["headers"]).get("range")


class KeptDownloadWindow(KeptDownloadCase):

    def record_text(self, ranges):
        return ("vlm-partial 1\ntotal %d\nvalidator %s\n" % (self.size, ETAG)
                + "".join("range %d %d\n" % r for r in ranges))

    def keep(self, ranges, whole_size=True):
        """Plants what a stopped run keeps: the partial file (the genuine
        bytes in `ranges`, zeros elsewhere, at the full size or up to the
        last range) and its record."""
        shutil.rmtree(self.downloads, ignore_errors=True)
        os.makedirs(self.downloads)
        length = self.size if whole_size else ranges[-1][1]
        data = bytearray(length)
        for begin, end in ranges:
            data[begin:end] = self.genuine[begin:end]
        with open(self.kept_file, "wb") as f:
            f.write(bytes(data))
        with open(self.kept_record, "w", encoding="ascii") as f:
            f.write(self.record_text(ranges))

    def victim(self, name, size):
        """A user's file outside the installer's folders, of `size` bytes."""
        path = self.prefix.user_dir(name)
        data = hashlib.sha256(name.encode()).digest() * (size // 32 + 1)
        with open(path, "wb") as f:
            f.write(data[:size])
        return path, data[:size]

    def run_once(self, wizard, one_stream=False, **asset):
        routes = release_bed.base_setup_routes(self.hosts)
        routes[1].update({"ranges": "honour", "etag": ETAG, "log_served": True}, **asset)
        self.serve(self.one_stream(routes) if one_stream else routes)
        mark = self.bed.mark()
        lines, _, _, _ = self.install(wizard)
        return lines, self.bed.events()[mark:]

    def test_exactly_the_missing_ranges_are_asked_for(self):
        half = self.size // 2
        cases = [
            # name, kept ranges, the least number of connections
            ("the second half kept", [(half, self.size)], 2),
            ("all but the first 64 KiB kept", [(65536, self.size)], 1),
            ("the first half kept", [(0, half)], 2),
        ]
        wizard = self.wizard()
        for name, ranges, connections in cases:
            with self.subTest(name):
                shutil.rmtree(self.base_dir, ignore_errors=True)
                self.keep(ranges)
                lines, events = self.run_once(wizard)
                self.assertIn(INSTALLED_LINE, lines)
                self.assertTrue(any(CONTINUE_TEXT in line for line in lines), lines)
                missing = self.size - sum(end - begin for begin, end in ranges)
                self.assertEqual(served(events, release_bed.ASSET_PATH), missing)
                requests = asked(events)
                self.assertTrue(all(range_header(r) for r in requests), requests)
                self.assertGreaterEqual(len(requests), connections)
                self.assertFalse(os.path.exists(self.downloads))

    def test_a_refused_resume_keeps_what_is_held(self):
        half = self.size // 2
        self.keep([(0, half)])
        lines, _ = self.run_once(self.wizard(), status=503)
        self.assertTrue(lines[-1].startswith("× 安装中止：下载开源底座失败：HTTP error 503"), lines)
        with open(self.kept_record, encoding="ascii") as f:
            self.assertEqual(f.read(), self.record_text([(0, half)]))
        with open(self.kept_file, "rb") as f:
            self.assertEqual(f.read(half), self.genuine[:half])

    def test_a_run_killed_before_its_first_record_keeps_the_last_one(self):
        half = self.size // 2
        self.keep([(0, half)])
        # The asset's answer takes 60 s to begin: the run is killed while it waits.
        routes = release_bed.base_setup_routes(self.hosts)
        routes[1].update({"ranges": "honour", "etag": ETAG, "header_lines": 3,
                          "header_delay_ms": 20000})
        self.serve(routes)
        wizard = self.wizard()
        wizard.drive("click", IDC_START)
        self.assertTrue(winebed.wait_for(
            lambda: any(CONTINUE_TEXT in line for line in log_lines(wizard)), 120))
        self.assertTrue(winebed.wait_for(lambda: asked(self.bed.events()), 60))
        time.sleep(1)
        wizard.process.kill()
        wizard.process.wait(30)
        with open(self.kept_record, encoding="ascii") as f:
            self.assertEqual(f.read(), self.record_text([(0, half)]))

    def test_an_installed_base_product_clears_what_was_kept(self):
        self.keep([(0, self.size // 2)])
        self.base_present()
        lines, events = self.run_once(self.wizard())
        self.assertIn("✓ 已检测到 Velmora 底座（或已跳过）。", lines)
        self.assertEqual(asked(events), [])
        self.assertFalse(os.path.exists(self.downloads))

    def test_an_unwritable_kept_partial_gives_way_to_a_fresh_download(self):
        # A folder in the partial's place. (A read-only partial cannot be made
        # here: Wine derives the attribute from the host's mode bits, which do
        # not hold against the test bed's root user.)
        self.keep([(0, self.size // 2)])
        os.remove(self.kept_file)
        os.makedirs(os.path.join(self.kept_file, "inside"))
        lines, events = self.run_once(self.wizard(), one_stream=True)
        self.assertIn(INSTALLED_LINE, lines)
        self.assertEqual(served(events, release_bed.ASSET_PATH), self.size)
        self.assertTrue(os.path.isdir(os.path.join(self.kept_file, "inside")))

    def test_a_hard_linked_partial_is_set_aside(self):
        victim, data = self.victim("victim.bin", 1029449)
        self.keep([(0, 100000)])
        os.remove(self.kept_file)
        os.link(victim, self.kept_file)
        lines, events = self.run_once(self.wizard(), one_stream=True)
        self.assertIn(INSTALLED_LINE, lines)
        self.assertFalse(any(CONTINUE_TEXT in line for line in lines), lines)
        self.assertEqual(served(events, release_bed.ASSET_PATH), self.size)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_a_capped_cutting_line_is_followed_in_the_status_and_the_log(self):
        # Four ranges at 256 KiB/s each, all four cut after 300,000 bytes.
        routes = release_bed.base_setup_routes(self.hosts)
        routes[1].update({"ranges": "honour", "etag": ETAG, "rate": 256 * 1024,
                          "cut_after": 300000, "cut_requests": [1, 2, 3, 4]})
        self.serve(routes)
        wizard = self.wizard()
        wizard.drive("click", IDC_START)
        watched = wizard.drive("watch-progress", 40, 120000, timeout=180)
        self.assertTrue(wizard.drive("wait-idle", 120000)["idle"])
        statuses = [text for _, text in watched["samples"]]
        if os.environ.get("VLM_SHOW_SAMPLES"):
            print("\n".join(statuses + log_lines(wizard)))
        stage = r"正在准备开源底座 Velmora v1\.7\.20\.\.\. \d+\.\d / 3\.5 MiB"
        moving = [t for t in statuses
                  if re.fullmatch(stage + r"，\d+(\.\d)? [KM]iB/s，剩余约 \d+ (秒|分钟)", t)]
        waiting = [t for t in statuses if re.fullmatch(stage + r"，正在重试…", t)]
        self.assertGreaterEqual(len(moving), 2, statuses)
        self.assertGreaterEqual(len(waiting), 1, statuses)
        # One line for the one interruption of the file, not one per range.
        retries = [line for line in log_lines(wizard) if line.startswith("! 下载中断")]
        self.assertEqual(len(retries), 1, retries)
        self.assertRegex(retries[0],
                         r"^! 下载中断，已下载 \d+\.\d / 3\.5 MiB，1 秒后重试（第 1 次）。$")
        self.assertIn(INSTALLED_LINE, log_lines(wizard))

    def test_a_hard_link_at_the_records_temporary_name_is_never_written(self):
        victim, data = self.victim("notes.txt", 4096)
        os.makedirs(self.downloads)
        os.link(victim, self.kept_record + ".new")
        lines, _ = self.run_once(self.wizard())
        self.assertIn(INSTALLED_LINE, lines)
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), data)


if __name__ == "__main__":
    unittest.main()

"""Complete installations through the real wizard window while a real-time
scanner holds the files a run writes: the stand-in scanner
(tests/standins/scanner.cpp) watches the temporary folder and LocalAppData and
holds every file created, written or renamed there, as anti-malware scanners
do. The run retries its own operations on the files it has just written
(src/platform/held_files.h); the same wizard with that rule switched off
(vlm_wizard_without_held_file_rule.exe) shows that the rule makes the
difference.

Under Wine the share modes of one Windows process hold against another, so
the scanner really refuses the run's deletes (and, with no sharing, its reads
and the start of the setup program it copied). The bridge's ssh-keygen and
CPython read their files through the host's file system, which Wine's share
modes do not reach: for them these runs show that nothing breaks and that the
files were held, not that the wait before handing a file over was needed."""
import os
import shutil
import tempfile
import time
import unittest

from harness import release_bed, winebed
from harness.pipeline_case import PipelineCase

SCANNER = os.path.join(winebed.TESTBIN_DIR, "vlm_standin_scanner.exe")
WITHOUT_RULE = os.path.join(winebed.TESTBIN_DIR, "vlm_wizard_without_held_file_rule.exe")
SETUP_COPY = "Velmora-1.7.20-win64-setup.exe"
# Every file of the run's workspace and of the known-answer test's that is
# handed on or read back: (workspace prefix, file name).
RUN_FILES = [("vlm-win-inst-", SETUP_COPY), ("vlm-win-inst-", "veridod-release.tar.gz"),
             ("vlm-win-inst-", "veridod-release.tar.gz.sig"), ("vlm-win-inst-", "safe_extract.py"),
             ("vlm-win-inst-", "allowed_signers"), ("vlm-kat-", "allowed"), ("vlm-kat-", "probe.sig")]
ARCHIVE_UNREADABLE = "发行包签名验证失败：Cannot read release tarball for verification"
HELD_START = "! 刚写入的程序暂时无法启动（可能正被安全软件扫描）："
MOVE_REFUSED = "无法将下载的开源底座安装程序移入安全临时目录。"
# One operation's bound (50 ms doubling, six waits) and a workspace removal's.
OPERATION_BOUND_S = 3.15
WORKSPACE_BOUND_S = 10.0


class ScannerWindow(PipelineCase):
    def start_scanner(self, hold_ms, share, only=None):
        """Starts the scanner over the temporary folder and LocalAppData and
        waits until its watches are in place."""
        folder = tempfile.mkdtemp(prefix="vlm-scanner-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.scanner_record = os.path.join(folder, "record.txt")
        ready = os.path.join(folder, "ready")
        args = [SCANNER, "--hold-ms", str(hold_ms), "--share", share,
                "--record", winebed.wine_path(self.scanner_record), "--ready", winebed.wine_path(ready)]
        if only:
            args += ["--only", only]
        scanner = self.prefix.start(args + [self.windows_path(self.prefix.temp_dir()),
                                            self.windows_path(self.local)])
        self.addCleanup(scanner.kill)
        self.assertTrue(winebed.wait_for(lambda: os.path.exists(ready), 60), "scanner not ready")
        return scanner

    def holds(self):
        """What the scanner held: dicts of path, size read, share mode and the
        host-clock seconds it opened and closed the file."""
        try:
            with open(self.scanner_record, encoding="utf-8", newline="") as f:
                # The scanner may be writing a line as it is read: only whole
                # lines count, and paths may hold any character but LF.
                lines = f.read().split("\n")[:-1]
        except FileNotFoundError:
            return []
        holds = []
        for line in lines:
            _, path, size, share, opened, closed = line.split("\t")
            holds.append(dict(path=path, size=int(size), share=share,
                              opened=int(opened) / 1000, closed=int(closed) / 1000))
        return holds

    def held_run_files(self):
        """(workspace prefix, file name) of each run file the scanner held."""
        temp = self.windows_path(self.prefix.temp_dir()).lower() + "\\"
        found = set()
        for hold in self.holds():
            path = hold["path"]
            if not path.lower().startswith(temp) or path.count("\\") != temp.count("\\") + 1:
                continue
            workspace, name = path[len(temp):].split("\\")
            for prefix, file_name in RUN_FILES:
                if workspace.startswith(prefix) and name == file_name:
                    found.add((prefix, file_name))
        return found

    def temp_entries(self):
        return sorted(os.listdir(self.prefix.temp_dir()))

    def fresh_machine_run(self, hold_ms, share, exe=None):
        """A complete installation with the base product downloaded while the
        scanner holds every new file: (wizard, log lines, box, temp folder
        entries before the run)."""
        self.serve(release_bed.base_setup_routes(self.hosts), self.release("1.0.10"))
        wizard = winebed.Wizard(self.prefix, exe=exe)
        self.addCleanup(self.close, wizard)
        before = self.temp_entries()
        self.start_scanner(hold_ms, share)
        lines, _, box, _ = self.install(wizard)
        return wizard, lines, box, before

    def assert_installs_while_every_new_file_is_held(self, hold_ms, share):
        wizard, lines, box, before = self.fresh_machine_run(hold_ms, share)
        self.assert_succeeded(wizard, lines, box)
        self.assertEqual(self.temp_entries(), before)
        self.assertEqual(self.held_run_files(), set(RUN_FILES))
        holds = self.holds()
        setup = [h for h in holds if h["path"].endswith("\\" + SETUP_COPY)]
        self.assertTrue(setup and all(
            h["size"] == os.path.getsize(release_bed.base_setup_program()) for h in setup), setup)
        self.assertTrue(all(h["closed"] - h["opened"] >= hold_ms / 1000 - 0.05 for h in holds),
                        holds)

    def test_installs_while_every_new_file_is_held_2_s_sharing_read(self):
        self.assert_installs_while_every_new_file_is_held(2000, "read")

    def test_installs_while_every_new_file_is_held_700_ms_sharing_nothing(self):
        self.assert_installs_while_every_new_file_is_held(700, "none")

    def assert_breaks_without_the_rule(self, hold_ms, share):
        wizard, lines, box, _ = self.fresh_machine_run(hold_ms, share, exe=WITHOUT_RULE)
        failed = any(line.startswith("× 安装中止：") for line in lines)
        # Deletes refused by the scanner leave workspaces behind; refused
        # reads and starts end the run.
        self.assertTrue(failed or self.workspaces(), lines)
        return failed

    def test_without_the_rule_a_shared_read_hold_leaves_the_workspaces_behind(self):
        # Refused deletes leave the workspaces; a hold that comes before the
        # finished base download is moved out of the downloads folder refuses
        # the move too, and then ends the run.
        _, lines, _, _ = self.fresh_machine_run(2000, "read", exe=WITHOUT_RULE)
        failures = [line for line in lines if line.startswith("× 安装中止：")]
        self.assertIn(failures, ([], ["× 安装中止：" + MOVE_REFUSED]), lines)
        self.assertNotEqual(self.workspaces(), [])

    def test_without_the_rule_an_unshared_hold_breaks_the_run(self):
        self.assert_breaks_without_the_rule(700, "none")

    def test_a_fresh_python_whose_start_is_refused_while_held_is_started_again_and_logged(self):
        # The base product's setup program writes the bundled python.exe and
        # the scanner takes it at once, sharing nothing: the run's first start
        # of it (the version probe) is refused, and tried again within the
        # bound, each refusal in the log with its error.
        self.serve(release_bed.base_setup_routes(self.hosts), self.release("1.0.10"))
        wizard = self.wizard()
        self.start_scanner(700, "none", only="python.exe")
        lines, _, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)
        python = self.windows_path(self.python)
        holds = [h for h in self.holds() if h["path"].lower() == python.lower()]
        self.assertTrue(holds, self.holds())
        retried = [line for line in lines if line.startswith(HELD_START + python + "（")]
        self.assertTrue(retried, lines)
        for number, line in enumerate(retried, 1):
            self.assertRegex(line, r"（Windows 错误 (5|32|33|1359)：[^）]+），第 %d 次重试。$" % number)

    def test_a_file_held_past_the_bound_fails_the_run_and_its_workspace_goes_after(self):
        self.base_present()
        # The signature's head comes a second after the archive is written: the
        # run's next request alone leaves the scanner only milliseconds.
        routes = self.release("1.0.10")
        for entry in routes:
            if entry["path"].endswith(".sig"):
                entry.update(header_lines=1, header_line_bytes=16, header_delay_ms=1000)
        self.serve(routes)
        wizard = self.wizard()
        # The scanner opens the archive when it learns that the download has
        # closed it; on a loaded machine the run's own read can come first,
        # and that run installs without meeting the hold, which shows nothing
        # of the bound. Such a run is undone and the case run again.
        for attempt in range(3):
            scanner = self.start_scanner(6000, "none", only="veridod-release.tar.gz")
            lines, _, box, _ = self.install(wizard)
            ended = time.time()
            if box is None or attempt == 2:
                break
            scanner.kill()
            scanner.wait()
            self.clear_installation()
        self.assert_failed(wizard, lines, box, ARCHIVE_UNREADABLE)  # no workspace left
        holds = self.holds()
        self.assertEqual(len(holds), 1, holds)
        hold = holds[0]
        self.assertTrue(hold["path"].endswith("\\veridod-release.tar.gz"), hold)
        # The read was given up after the bound, while the file was still held;
        # the workspace was removed only after the hold ended, and within the
        # removal's own bound of it.
        self.assertGreaterEqual(hold["closed"] - hold["opened"], 6.0 - 0.05)
        self.assertLessEqual(hold["closed"], ended)
        self.assertLess(ended - hold["opened"], OPERATION_BOUND_S + WORKSPACE_BOUND_S)


if __name__ == "__main__":
    unittest.main()

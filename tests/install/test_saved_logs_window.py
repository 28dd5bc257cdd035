"""The runs' log files through the real installer, in the window and with
"--install": a log holds whole records and says when it lacks some (a full
disk, made here as a tiny tmpfs inside the suite's own mount namespace),
which saved logs are kept and which one the diagnostics export attaches go by
the files' own times and never by a name anyone can choose (nor through a
hard link), and characters that show nothing reach neither the window nor a
log."""
import importlib.util
import json
import os
import re
import subprocess
import tempfile
import unittest

from app.test_unattended import BOM, LAUNCHER, records
from harness import release_bed, winebed
from harness.pipeline_case import (ABORT, FAILURE_CAPTION, IDC_DIAG, IDC_FAILURE_LOG_PATH,
                                   SAVED_LOG_LINE, PipelineCase, log_lines)

EXIT_FAILED = 1603
API_REFUSED = "发布服务拒绝了请求（HTTP 503）："
# A log file that lacks records says so: its path and the failed write's error.
INCOMPLETE = re.compile(r"^! 日志不完整：写入 (.+) 失败（Windows 错误 112：[^）]+），"
                        r"此后的记录均未写入该文件。$")
PLANTED = ["install-2099123%dT235959.999Z.log" % i for i in range(10)]


def _read(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def fixture_launcher():
    """The fixture core installer's product launcher (diag-export)."""
    path = os.path.join(os.path.dirname(__file__), os.pardir, "fixtures", "core_installer",
                        "entry.py")
    spec = importlib.util.spec_from_file_location("fixture_entry", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.LAUNCHER


class SavedLogsWindow(PipelineCase):
    def setUp(self):
        super().setUp()
        self.base_present()
        self.git_present()
        self.scratch = tempfile.mkdtemp(prefix="vlm-saved-logs-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.scratch])
        self.runs = 0

    def unattended(self, *args, log=None):
        """One "--install" run from a console-less parent; (exit code, standard
        output, standard error, the --log file or None)."""
        self.runs += 1
        files = {n: os.path.join(self.scratch, "%s-%d" % (n, self.runs))
                 for n in ("out", "err", "result")}
        command = [LAUNCHER, "file", winebed.wine_path(files["out"]),
                   winebed.wine_path(files["err"]), winebed.wine_path(files["result"]),
                   winebed.wine_path(winebed.INSTALLER_EXE), "--install"] + list(args)
        if log is not None:
            command += ["--log", winebed.wine_path(log)]
        self.prefix.run(command, timeout=700)
        answer = json.loads(_read(files["result"]))
        self.assertTrue(answer["started"] and not answer["timed_out"], answer)
        return (answer["exit_code"], _read(files["out"]), _read(files["err"]),
                _read(log) if log is not None else None)

    def mount_tmpfs(self, folder, size):
        """A tmpfs at `folder`, only in this suite's mount namespace (netns-run)."""
        os.makedirs(folder, exist_ok=True)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0777" % size,
                                  "tmpfs", folder], capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("no tmpfs can be mounted here (%s): a full disk cannot be made"
                          % mounted.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", "-l", folder])

    @staticmethod
    def leave_4_kib(folder):
        """Fills the file system of `folder` up to its last 4 KiB (one page)."""
        stat = os.statvfs(folder)
        with open(os.path.join(folder, "filler"), "ab") as f:
            f.write(b"\0" * (stat.f_bavail * stat.f_frsize - 4096))
        stat = os.statvfs(folder)
        assert stat.f_bavail * stat.f_frsize == 4096, stat

    def small_local_app_data(self):
        """The local application-data folder on a tmpfs of its own, with what
        it held. Under Wine a mount point reads as a reparse point, so the
        mount is the folder above the installer's, which the run never
        judges."""
        kept = os.path.join(self.scratch, "local")
        subprocess.run(["cp", "-a", self.local, kept], check=True)
        self.mount_tmpfs(self.local, "16m")
        subprocess.run(["cp", "-a", kept + "/.", self.local], check=True)

    def assert_whole_records_of(self, data, full):
        """`data` is a log file cut after a whole record: the byte order mark
        and the first records of `full` (standard output's records)."""
        self.assertTrue(data.startswith(BOM), data[:20])
        self.assertTrue(full.startswith(data[len(BOM):]), "the file holds what was never written")
        self.assertLess(len(data) - len(BOM), len(full), "the file is not cut at all")
        self.assertTrue(data == BOM or data.endswith(b"\r\n"), data[-80:])
        records(data)  # whole records only

    # -- item: a full disk --------------------------------------------------------------------
    def test_a_full_disk_leaves_whole_records_and_the_run_says_its_log_is_incomplete(self):
        # The core installer fails with 40,000 characters on standard error:
        # the failure line alone is more than the 4 KiB left.
        self.serve(self.release("1.0.10", entry_mode="flood-stderr"))
        logs = self.saved_logs_dir()
        self.small_local_app_data()
        self.leave_4_kib(self.local)
        elsewhere = os.path.join(self.scratch, "full")
        self.mount_tmpfs(elsewhere, "8k")
        self.leave_4_kib(elsewhere)
        log = os.path.join(elsewhere, "run.log")
        code, out, err, data = self.unattended(log=log)
        self.assertEqual(code, EXIT_FAILED, "the exit code is the run's")
        self.assert_whole_records_of(data, out)
        (name,) = self.saved_logs()
        saved = _read(os.path.join(logs, name))
        self.assert_whole_records_of(saved, out)
        lines = err.decode("utf-8").split("\r\n")
        self.assertEqual(lines[-1], "", err)
        self.assertEqual([INCOMPLETE.match(line).group(1) for line in lines[:-1]],
                         [winebed.wine_path(log), self.windows_path(os.path.join(logs, name))])

        # The window, with the 4 KiB left again: the log field's last line and
        # the failure box say so.
        os.remove(os.path.join(logs, name))
        wizard = self.wizard()
        self.install(wizard)
        (name,) = self.saved_logs()
        shown = log_lines(wizard)
        path = self.windows_path(os.path.join(logs, name))
        self.assertEqual(INCOMPLETE.match(shown[-1]).group(1), path, shown[-3:])
        self.assertEqual(shown[-2], SAVED_LOG_LINE + path)
        box = self.failure_box
        self.assertEqual(box["caption"], FAILURE_CAPTION)
        self.assertRegex(box["text"],
                         r"\r\n\r\n本次安装日志不完整（Windows 错误 112：[^）]+），已写入的部分在：$")
        self.assertNotIn("本次安装日志已保存", box["text"])
        self.assertEqual({c["id"]: c["text"] for c in box["controls"]}.get(IDC_FAILURE_LOG_PATH),
                         path)
        saved = _read(os.path.join(logs, name))
        self.assertTrue(saved.startswith(BOM) and saved.endswith(b"\r\n"), saved[-80:])
        kept = records(saved)
        self.assertNotEqual(kept[-1][1], "result", "the result cannot have fitted")
        self.assertEqual([text for _, kind, text in kept if kind == "log"],
                         shown[:len([1 for _, kind, _ in kept if kind == "log"])])

    # -- item: which saved logs are kept -------------------------------------------------------
    def test_names_in_the_future_never_cost_a_real_log_and_a_file_for_the_folder_is_named(self):
        self.serve([release_bed.metadata_route(self.hosts, status=503, body="busy")])
        logs = self.saved_logs_dir()
        os.makedirs(logs)
        # Ten logs named in 2099 but written long ago.
        for minute, name in enumerate(PLANTED):
            path = os.path.join(logs, name)
            with open(path, "wb") as f:
                f.write(BOM)
            os.utime(path, (1577836800 + 60 * minute,) * 2)  # 2020-01-01
        real = []
        for _ in range(2):
            before = set(self.saved_logs())
            code, _, _, _ = self.unattended()
            self.assertEqual(code, EXIT_FAILED)
            real += sorted(set(self.saved_logs()) - before)
        self.assertEqual(len(real), 2, real)
        self.assertEqual(sorted(self.saved_logs()), sorted(PLANTED[2:] + real),
                         "the oldest files go, whatever their names")

        # A plain file in the folder's place: the system's reason, and the run goes on.
        subprocess.run(["rm", "-rf", logs], check=True)
        with open(logs, "wb") as f:
            f.write(b"not a folder")
        code, out, err, _ = self.unattended()
        self.assertEqual(code, EXIT_FAILED)
        self.assertEqual(err, b"")
        texts = [text for _, kind, text in records(out) if kind == "log"]
        self.assertRegex(texts[0], r"^! 无法保存本次安装日志：" + re.escape(self.windows_path(logs))
                         + r"（Windows 错误 183：[^）]+）。$")
        self.assertEqual(texts[-1], ABORT + API_REFUSED + "busy")

    # -- item: the diagnostics export's copy ---------------------------------------------------
    def test_the_export_attaches_the_newest_real_log_never_a_planted_link_or_name(self):
        self.make_intact("1.0.10")
        os.makedirs(os.path.join(self.install_root, "bin"), exist_ok=True)
        with open(os.path.join(self.install_root, "bin", "vlm_launcher.py"), "w") as f:
            f.write(fixture_launcher())
        self.serve([release_bed.metadata_route(self.hosts, status=503, body="busy")])
        wizard = self.wizard()
        self.install(wizard)
        (real,) = self.saved_logs()
        logs = self.saved_logs_dir()
        # A secret of the user's, linked into the folder under the newest
        # name there can be; a plain log named in 2099 but written in 2020.
        secret = self.prefix.user_dir("secret.txt")
        with open(secret, "wb") as f:
            f.write(b"TOP SECRET\r\n")
        os.link(secret, os.path.join(logs, "install-20991231T235959.999Z.log"))
        old = os.path.join(logs, "install-20991230T235959.999Z.log")
        with open(old, "wb") as f:
            f.write(BOM + b"2020-01-01T00:00:00.000Z log    old\r\n")
        os.utime(old, (1577836800,) * 2)

        wizard.drive("click", IDC_DIAG)
        self.assertTrue(wizard.drive("wait-idle", 60000)["idle"])
        folder = os.path.join(self.install_root, "diagnostics")
        self.assertEqual(log_lines(wizard)[-1],
                         "✓ 诊断包已附上最近一次安装日志（已脱敏）：%s\\installer-%s"
                         % (self.windows_path(folder), real))
        self.assertEqual(sorted(os.listdir(folder)), ["diag-bundle.json", "installer-" + real])
        with open(os.path.join(logs, real), "rb") as f:
            profile = self.windows_path(self.prefix.user_dir()).encode()
            self.assertEqual(_read(os.path.join(folder, "installer-" + real)),
                             f.read().replace(profile, b"%USERPROFILE%"))
        self.assertEqual(_read(secret), b"TOP SECRET\r\n")

    # -- item: characters that show nothing ----------------------------------------------------
    def test_characters_that_show_nothing_reach_neither_the_window_nor_a_log(self):
        # Format characters (soft hyphen, Mongolian vowel separator, the
        # deprecated U+206A to U+206F, interlinear annotations, tags), the
        # grapheme joiner, variation selectors and the Hangul fillers; an
        # emoji (a surrogate pair) and U+200D's neighbours stay.
        body = ("a\u00adb\u180ec\u206a\u206b\u206c\u206d\u206e\u206fd\ufff9\ufffa\ufffbe"
                "\U000E0001\U000E0041\U000E007Ff\u034fg\ufe0f\U000E0100h\u115f\u1160\u3164i"
                "\U0001F600\u200dj")
        shown = API_REFUSED + ("a\ufffdb\ufffdc" + "\ufffd" * 6 + "d" + "\ufffd" * 3 + "e"
                               + "\ufffd" * 3 + "f\ufffdg\ufffd\ufffdh" + "\ufffd" * 3 + "i"
                               "\U0001F600\ufffdj")
        self.serve([release_bed.metadata_route(self.hosts, status=503, body=body)])
        wizard = self.wizard()
        lines, _, box, _ = self.install(wizard)
        self.assert_failed(wizard, lines, box, shown)
        (name,) = self.saved_logs()
        saved = [text for _, kind, text in records(_read(os.path.join(self.saved_logs_dir(), name)))
                 if kind == "log"]
        self.assertIn(ABORT + shown, saved)

        log = os.path.join(self.scratch, "run.log")
        code, out, _, data = self.unattended(log=log)
        self.assertEqual(code, EXIT_FAILED)
        for written in (data, BOM + out):
            texts = [text for _, kind, text in records(written) if kind == "log"]
            self.assertIn(ABORT + shown, texts)


if __name__ == "__main__":
    unittest.main()

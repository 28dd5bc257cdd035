"""The product's life cycle through the real executable under Wine: a window
install writes the installed-programs entry, the maintenance copy and the
inventory; Wine's own uninstaller lists the entry; its QuietUninstallString,
run as a package manager runs it, removes what was installed and nothing
else; the run lock, a file in use and a machine without the product each
end the uninstall with their own exit code and nothing changed; the
interactive form's boxes at 100 % and 150 %."""
import json
import os
import re
import shutil
import tempfile
import time

from app.test_unattended import LAUNCHER, records
from harness import winebed
from harness.pipeline_case import IDNO, IDOK, IDYES, SUCCESS_LINE, PipelineCase

HOLDER = os.path.join(winebed.TESTBIN_DIR, "vlm_life_cycle_holder.exe")
CONSOLE_EVENT = os.path.join(winebed.TESTBIN_DIR, "vlm_console_event.exe")
ENTRY_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora-Veridod"
EXIT_REMOVED, EXIT_STOPPED, EXIT_FAILED, EXIT_NOT_INSTALLED, EXIT_BUSY = 0, 1602, 1603, 1605, 1618
BOX_CAPTION = "卸载 Velmora-Veridod"
SCREENSHOTS = os.path.join(winebed.BUILD_DIR, "screenshots")
# The user's own PATH before the install: odd entries, an empty piece, a
# variable reference, no final ";", and the type a user's PATH usually has.
ODD_PATH = r'%USERPROFILE%\tools; C:\lead space;"C:\quoted dir";;C:\Other\\'


def read_entry(prefix):
    """The entry's values as {name: (type, data)}, or None without the key."""
    result = prefix.run(["reg", "query", ENTRY_KEY])
    if result.returncode != 0:
        return None
    values = {}
    for line in result.stdout.decode("utf-8", "replace").splitlines():
        match = re.match(r"^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", line)
        if match:
            values[match.group(1)] = (match.group(2), match.group(3))
    return values


def split_command(command):
    """A command line as CreateProcess takes it: a quoted program and its
    arguments, each without spaces (the entry's commands are of that shape)."""
    match = re.match(r'^"([^"]+)"((?: \S+)*)$', command)
    assert match, command
    return match.group(1), match.group(2).split()


class LifeCycle(PipelineCase):
    def setUp(self):
        super().setUp()
        self.scratch = tempfile.mkdtemp(prefix="vlm-life-cycle-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.installer_dir = os.path.join(self.local, "Velmora-Veridod-Installer")
        self.copy = os.path.join(self.installer_dir, "maintenance", "Velmora-Veridod-Installer.exe")
        self.inventory = os.path.join(self.installer_dir, "installed-files.txt")
        self.runs = 0

    def window_install(self, version="1.0.10"):
        self.serve(self.release(version))
        wizard = self.wizard()
        lines, _, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)
        self.close(wizard)
        return lines

    def run_program(self, program, args):
        """Runs a Windows program (a Windows path) with its arguments through
        the console-less launcher; (exit code, log records of stdout)."""
        self.runs += 1
        files = {n: os.path.join(self.scratch, "%s-%d" % (n, self.runs))
                 for n in ("out", "err", "result")}
        self.prefix.run([LAUNCHER, "file", winebed.wine_path(files["out"]),
                         winebed.wine_path(files["err"]), winebed.wine_path(files["result"]),
                         program] + list(args), timeout=300)
        with open(files["result"]) as f:
            answer = json.load(f)
        with open(files["out"], "rb") as f:
            out = f.read()
        self.assertEqual(answer["windows"], 0, "the uninstall opened a window")
        return answer["exit_code"], records(out)

    def uninstall(self, *args):
        return self.run_program(winebed.wine_path(winebed.INSTALLER_EXE), ["--uninstall"] + list(args))

    def machine(self):
        """Everything an uninstall may change, to compare before and after."""
        tree = []
        for top in (self.local,):
            for here, dirs, files in os.walk(top):
                dirs.sort()
                for name in sorted(files):
                    path = os.path.join(here, name)
                    if "logs" in os.path.relpath(path, top).split(os.sep):
                        continue  # every uninstall saves its log
                    tree.append((os.path.relpath(path, top), os.path.getsize(path)))
        return tree, read_entry(self.prefix), self.user_path()

    def hold(self, *args):
        ready = os.path.join(self.scratch, "ready-%d" % len(os.listdir(self.scratch)))
        holder = self.prefix.start([HOLDER] + list(args) + [winebed.wine_path(ready)])
        self.addCleanup(holder.kill)
        self.assertTrue(winebed.wait_for(lambda: os.path.exists(ready), 60), "the holder never held")
        return holder

    def test_a_window_install_is_listed_and_its_quiet_uninstall_removes_only_what_it_installed(self):
        self.base_present()
        self.git_present()
        self.prefix.reg_add(r"HKCU\Environment", "Path", ODD_PATH, "REG_EXPAND_SZ")
        path_before = self.user_path()
        self.assertEqual(path_before, ("REG_EXPAND_SZ", ODD_PATH))
        base_before = sorted(os.listdir(self.base_dir))
        # A link in the install root before the install: never entered, so
        # what the core installer does not write is never recorded.
        elsewhere = os.path.join(self.scratch, "elsewhere")
        os.makedirs(elsewhere)
        with open(os.path.join(elsewhere, "theirs.txt"), "w") as f:
            f.write("not the product's\n")
        os.makedirs(self.install_root)
        os.symlink(elsewhere, os.path.join(self.install_root, "linked-before"))
        self.window_install()
        with open(os.path.join(elsewhere, "theirs.txt"), "a") as f:
            f.write("changed after the install\n")

        # The entry, every string REG_SZ.
        entry = read_entry(self.prefix)
        copy = self.windows_path(self.copy)
        quoted = '"%s"' % copy
        expected = {
            "DisplayName": ("REG_SZ", "Velmora-Veridod"),
            "DisplayVersion": ("REG_SZ", "1.0.10"),
            "Publisher": ("REG_SZ", "Velmora"),
            "InstallLocation": ("REG_SZ", self.windows_path(self.install_root)),
            "DisplayIcon": ("REG_SZ", copy),
            "UninstallString": ("REG_SZ", quoted + " --uninstall --interactive"),
            "QuietUninstallString": ("REG_SZ", quoted + " --uninstall"),
            "NoModify": ("REG_DWORD", "0x1"),
            "NoRepair": ("REG_DWORD", "0x1"),
        }
        for name, value in expected.items():
            self.assertEqual(entry.get(name), value, name)
        self.assertEqual(entry["InstallDate"], ("REG_SZ", time.strftime("%Y%m%d")))
        # The copy is the wizard itself; the inventory names what the core
        # installer wrote, and the size counts both.
        with open(self.copy, "rb") as a, open(winebed.INSTALLER_EXE, "rb") as b:
            self.assertEqual(a.read(), b.read())
        with open(self.inventory, encoding="utf-8") as f:
            inventory = f.read().splitlines()
        self.assertEqual(inventory[0], "vlm-installed-files 1")
        recorded = {line.split("\t")[4]: line.split("\t") for line in inventory[1:]}
        self.assertEqual([p for p in recorded if p.startswith("linked-before")], [])
        for path in ("current-release.txt", r"releases\v1.0.10\release.json",
                     r"bin\vlm_launcher.py", "fixture-install-log.jsonl"):
            self.assertEqual(recorded[path][:2], ["created", "install"], path)
        size = sum(int(fields[2]) for fields in recorded.values()) + os.path.getsize(self.copy)
        self.assertEqual(entry["EstimatedSize"], ("REG_DWORD", hex((size + 1023) // 1024)))
        listed = self.prefix.run(["uninstaller", "--list"], check=True).stdout.decode("utf-8")
        self.assertIn("Velmora-Veridod|||Velmora-Veridod", listed.splitlines())

        # What the user does meanwhile: a file changed, a file added, a link
        # to a folder elsewhere, and the releases folder moved out and linked
        # back (its files still match what was installed).
        launcher = os.path.join(self.install_root, "bin", "vlm_launcher.py")
        with open(launcher, "a") as f:
            f.write("# my change\n")
        with open(os.path.join(self.install_root, "notes.txt"), "w") as f:
            f.write("mine\n")
        outside = os.path.join(self.scratch, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "kept.txt"), "w") as f:
            f.write("not the product's\n")
        os.symlink(outside, os.path.join(self.install_root, "linked"))
        moved = os.path.join(self.scratch, "releases")
        shutil.move(os.path.join(self.install_root, "releases"), moved)
        os.symlink(moved, os.path.join(self.install_root, "releases"))
        moved_release = os.path.join(moved, "v1.0.10", "release.json")
        with open(moved_release, "rb") as f:
            release_bytes = f.read()
        # A base setup program an earlier run kept, and the saved logs.
        downloads = os.path.join(self.installer_dir, "downloads")
        os.makedirs(downloads, exist_ok=True)
        with open(os.path.join(downloads, "x.partial"), "wb") as f:
            f.write(b"part")
        logs = sorted(os.listdir(os.path.join(self.installer_dir, "logs")))

        # The entry's values are a record, never paths to act on: one that
        # names another folder leads the uninstall nowhere.
        with open(os.path.join(outside, "current-release.txt"), "w") as f:
            f.write("v1.0.10\n")
        self.prefix.reg_add(ENTRY_KEY, "InstallLocation", winebed.wine_path(outside))

        # As a package manager uninstalls: the QuietUninstallString as it stands.
        program, args = split_command(entry["QuietUninstallString"][1])
        code, lines = self.run_program(program, args)
        texts = [text for _, kind, text in lines if kind == "log"]
        self.assertEqual(code, EXIT_REMOVED, texts)
        self.assertEqual(lines[-1][1:], ("result", "0 卸载完成。"))
        self.assertEqual(texts[-1], "==> Velmora-Veridod 已卸载。开源底座 Velmora 与安装日志保留不变。")

        self.assertEqual(self.user_path(), path_before)
        self.assertIsNone(read_entry(self.prefix))
        for gone in (self.copy, self.inventory, downloads,
                     os.path.join(self.install_root, "current-release.txt"),
                     os.path.join(self.install_root, "fixture-install-log.jsonl")):
            self.assertFalse(os.path.lexists(gone), gone)
        # What the user made or changed stays, and is named.
        self.assertTrue(os.path.isfile(launcher))
        self.assertTrue(os.path.isfile(os.path.join(self.install_root, "notes.txt")))
        win_root = self.windows_path(self.install_root)
        # The bridge's record of Python runs was there before the core
        # installer ran and changed by it: such a file cannot be restored.
        runs = self.windows_path(self.python) + ".runs"
        kept = [(runs, "安装前已存在、由安装改动，无法还原")] + [
            (win_root + "\\" + name, reason) for name, reason in (
                (r"bin\vlm_launcher.py", "安装后已被修改"), ("linked", "链接，未进入"),
                ("notes.txt", "不是安装程序安装的文件"), ("releases", "链接，未进入"),
                (r"releases\v1.0.10\release.json", "位于链接之后，未进入"))]
        kept.insert(3, (win_root + "\\linked-before", "链接，未进入"))
        at = texts.index("! 保留了 7 个文件或链接：")
        self.assertEqual(texts[at + 1:at + 8], ["!   %s（%s）" % k for k in kept])
        self.assertEqual(texts[at - 1], "✓ 已删除 2 个由安装程序安装的文件。")
        # Nothing behind a link was touched; the base product and the saved logs stay.
        self.assertEqual(sorted(os.listdir(outside)), ["current-release.txt", "kept.txt"])
        self.assertEqual(os.listdir(elsewhere), ["theirs.txt"])
        with open(moved_release, "rb") as f:
            self.assertEqual(f.read(), release_bytes)
        self.assertEqual(sorted(os.listdir(self.base_dir)), base_before)
        left_logs = sorted(os.listdir(os.path.join(self.installer_dir, "logs")))
        self.assertEqual([n for n in left_logs if n.startswith("install-")], logs)
        self.assertEqual(len([n for n in left_logs if n.startswith("uninstall-")]), 1)
        # The running copy went to a workspace that the next run removes.
        handed = [n for n in self.workspaces() if not n.endswith(".live")]
        self.assertEqual(len(handed), 1, self.workspaces())
        self.assertTrue(any(t.startswith("✓ 已移走正在运行的维护副本：") for t in texts), texts)

        # A second uninstall: nothing of the product is there.
        before = self.machine()
        code, lines = self.uninstall()
        self.assertEqual(code, EXIT_NOT_INSTALLED)
        self.assertEqual(lines[-1][1:], ("result", "1605 未找到 Velmora-Veridod 的安装，未做任何更改。"))
        self.assertEqual(self.machine(), before)

    def test_a_held_lock_a_file_in_use_and_a_failed_install_change_nothing(self):
        self.base_present()
        self.git_present()
        # A failed install (the signature does not verify) leaves no entry: 1605.
        self.serve(self.release("1.0.10", key="selftest"))  # signed by no release key
        wizard = self.wizard()
        lines, _, box, _ = self.install(wizard)
        self.assertIsNone(box)
        self.close(wizard)
        before = self.machine()
        code, lines = self.uninstall()
        self.assertEqual(code, EXIT_NOT_INSTALLED, lines)
        self.assertEqual(self.machine(), before)

        # A linked maintenance folder is refused: the run still installs, says
        # so, and lists nothing it could not uninstall with.
        outside = os.path.join(self.scratch, "elsewhere")
        os.makedirs(outside)
        os.makedirs(self.installer_dir, exist_ok=True)
        os.symlink(outside, os.path.join(self.installer_dir, "maintenance"))
        self.serve(self.release("1.0.10"))
        wizard = self.wizard()
        lines, _, box, _ = self.install(wizard)
        self.close(wizard)
        self.assertIsNotNone(box, lines)
        at = lines.index(SUCCESS_LINE)
        self.assertTrue(lines[at + 1].startswith("! 无法保存卸载用的维护副本：无法创建维护目录（链接目录不予使用）"
                                                 "（Windows 错误 4395"), lines)
        self.assertEqual(lines[at + 2:], ["! 缺少维护副本或安装清单，未登记到 Windows 已安装程序列表（卸载需手动进行）。"])
        self.assertEqual(os.listdir(outside), [])
        self.assertIsNone(read_entry(self.prefix))
        os.remove(os.path.join(self.installer_dir, "maintenance"))

        self.window_install()
        # A run of the copy itself copies nothing: the copy stays the same file.
        kept = os.stat(self.copy)
        self.serve(self.release("1.0.10"))
        wizard = winebed.Wizard(self.prefix, exe=self.copy)
        self.addCleanup(self.close, wizard)
        lines, _, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)
        self.close(wizard)
        now = os.stat(self.copy)
        self.assertEqual((now.st_ino, now.st_mtime_ns), (kept.st_ino, kept.st_mtime_ns))
        self.assertFalse(os.path.exists(self.copy + ".new"))
        self.assertEqual(read_entry(self.prefix)["DisplayIcon"], ("REG_SZ", self.windows_path(self.copy)))

        before = self.machine()
        # Another run holds the run lock: 1618, nothing changed.
        holder = self.hold("lock")
        code, lines = self.uninstall()
        self.assertEqual(code, EXIT_BUSY, lines)
        self.assertEqual(self.machine(), before)
        holder.kill()
        holder.wait()

        # A file of the product is open: 1603 naming it, nothing removed.
        release = os.path.join(self.install_root, "releases", "v1.0.10", "release.json")
        holder = self.hold("open", self.windows_path(release))
        code, lines = self.uninstall()
        self.assertEqual(code, EXIT_FAILED, lines)
        texts = [text for _, kind, text in lines if kind == "log"]
        failure = [t for t in texts if t.startswith("× 卸载中止：")]
        self.assertEqual(len(failure), 1, texts)
        self.assertTrue(failure[0].startswith("× 卸载中止：文件正在使用，请关闭正在使用它的程序后重试"
                                              "（Windows 错误 32"), failure)
        self.assertTrue(failure[0].endswith("）：" + self.windows_path(release)), failure)
        self.assertEqual(self.machine(), before)
        holder.kill()
        holder.wait()
        code, _ = self.uninstall()
        self.assertEqual(code, EXIT_REMOVED)
        self.assertFalse(os.path.exists(self.install_root))

    def box(self, answer, unlike=None):
        """The uninstall's message box (of any process: it has no window),
        once its text is not `unlike`; pressed with `answer` (0: none)."""
        driver = os.path.join(winebed.TESTBIN_DIR, "window_driver.exe")
        end = time.monotonic() + 60
        while True:
            result = self.prefix.run([driver, "caption-box", BOX_CAPTION, "0", "20000"], timeout=60)
            box = json.loads(result.stdout.decode("utf-8").strip().split("\n")[-1])["box"]
            if box is not None and box["text"] != unlike:
                break
            self.assertLess(time.monotonic(), end, "no box after %r" % unlike)
            time.sleep(0.1)
        if answer:
            self.prefix.run([driver, "caption-box", BOX_CAPTION, str(answer), "1000"], timeout=60)
        return box

    def start_interactive(self):
        """The entry's UninstallString, as Settings starts it; its launcher's
        result file."""
        program, args = split_command(read_entry(self.prefix)["UninstallString"][1])
        self.runs += 1
        files = [os.path.join(self.scratch, "%s-%d" % (n, self.runs)) for n in ("o", "e", "r")]
        process = self.prefix.start([LAUNCHER, "file"] + [winebed.wine_path(f) for f in files] +
                                    [program] + args)
        return process, files[2]

    def test_the_interactive_uninstall_asks_first_and_shows_its_outcome_at_100_and_150_percent(self):
        """Written to build/win64-test/screenshots/uninstall-{question,done}-DPI.png
        for the README."""
        self.base_present()
        self.git_present()
        question = None
        for dpi in (96, 144):
            with self.subTest(dpi=dpi):
                self.prefix.set_dpi(dpi)
                self.window_install()
                # The copy an earlier uninstall moved away went with that run's cleanup.
                self.assertEqual(self.workspaces(), [])
                if dpi == 96:
                    # No changes nothing.
                    before = self.machine()
                    process, result = self.start_interactive()
                    question = self.box(IDNO)
                    process.wait(timeout=120)
                    with open(result) as f:
                        self.assertEqual(json.load(f)["exit_code"], EXIT_STOPPED)
                    self.assertEqual(self.machine(), before)
                process, result = self.start_interactive()
                box = self.box(0)
                self.assertEqual(box["text"], question["text"])
                self.assertTrue(box["has_yes"] and box["has_no"])
                self.assertIn("确定要从这台电脑卸载 Velmora-Veridod 吗？", box["text"])
                percent = dpi * 100 // 96
                x, y, width, height = box["rect"]
                winebed.screenshot(os.path.join(SCREENSHOTS, "uninstall-question-%d.png" % percent),
                                   (x, y, width, height))
                self.box(IDYES)
                done = self.box(0, unlike=box["text"])
                self.assertTrue(done["text"].startswith("Velmora-Veridod 已卸载。"), done)
                self.assertIn("日志：", done["text"])
                x, y, width, height = done["rect"]
                winebed.screenshot(os.path.join(SCREENSHOTS, "uninstall-done-%d.png" % percent),
                                   (x, y, width, height))
                self.box(IDOK)
                process.wait(timeout=120)
                with open(result) as f:
                    self.assertEqual(json.load(f)["exit_code"], EXIT_REMOVED)
                self.assertIsNone(read_entry(self.prefix))
                self.assertFalse(os.path.exists(self.copy))

    def test_ctrl_c_before_removal_begins_stops_the_uninstall_with_nothing_changed(self):
        """Delivered as Windows delivers it (a thread at CtrlRoutine; Wine
        sends none of its own) while the question is up: Yes then starts
        nothing that changes the machine."""
        self.base_present()
        self.git_present()
        self.window_install()
        before = self.machine()
        log = os.path.join(self.scratch, "stopped.log")
        program, args = split_command(read_entry(self.prefix)["UninstallString"][1])
        self.runs += 1
        files = [os.path.join(self.scratch, "%s-%d" % (n, self.runs)) for n in ("o", "e", "r")]
        process = self.prefix.start([LAUNCHER, "file"] + [winebed.wine_path(f) for f in files] +
                                    [program] + args + ["--log", winebed.wine_path(log)])
        self.box(0)
        sent = self.prefix.run([CONSOLE_EVENT, "Velmora-Veridod-Installer.exe", "0", "-"],
                               timeout=120)
        self.assertEqual(json.loads(sent.stdout)["delivered"], True)
        self.box(IDYES)
        done = self.box(0, unlike=None)
        self.assertTrue(done["text"].startswith("卸载已按请求停止，未做任何更改。"), done)
        self.box(IDOK)
        process.wait(timeout=120)
        with open(files[2]) as f:
            self.assertEqual(json.load(f)["exit_code"], EXIT_STOPPED)
        with open(log, "rb") as f:
            run = records(f.read())
        self.assertEqual([t for _, kind, t in run if kind == "note"],
                         ["收到停止请求（Ctrl+C / Ctrl+Break 或关闭控制台）：将在删除开始前停止卸载。"])
        self.assertIn("× 卸载中止：用户已停止卸载；未做任何更改。", [t for _, k, t in run if k == "log"])
        self.assertEqual(run[-1][1:], ("result", "1602 卸载已按请求停止，未做任何更改。"))
        self.assertEqual(self.machine(), before)

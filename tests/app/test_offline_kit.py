"""The offline kit through the real executable under Wine, inside a live
network bed: "--layout DIR" makes a kit from the stand-in release services
(and, run again, downloads nothing), and "--install --from DIR" installs from
it in a fresh prefix while every stand-in host is down, from the kit's own
copy of the wizard, over a UNC path to a read-only folder, with no
connection attempted. Then a table of kits and kit folders that are refused,
each with its exit code, its failure line, and nothing installed or changed."""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from app.test_unattended import LAUNCHER, Unattended
from harness import release_bed, winebed
from harness.pipeline_case import ABORT, FAILED_STATUS, SUCCESS_LINE, PipelineCase, paths
from netbed import FOREIGN_HOST, ConnectionAttempts
from standins.bridge_host import install_bridge

SETUP, ARCHIVE, SIGNATURE = ("Velmora-1.7.20-win64-setup.exe", "veridod-release.tar.gz",
                             "veridod-release.tar.gz.sig")
WIZARD, DESCRIPTION = "Velmora-Veridod-Installer-v1.0.10-win64.exe", "veridod-kit.txt"
KIT_NAMES = sorted([SETUP, ARCHIVE, SIGNATURE, WIZARD, DESCRIPTION])
EXIT_READY, EXIT_FAILED = 0, 1603
READY_RESULT = "0 离线安装包已就绪。"
READY_LINE = "==> 离线安装包已就绪（发行包 v%s）："
LAYOUT_STATUSES = [
    "5 正在校验系统环境...", "15 正在校验可信 ssh-keygen.exe...",
    "25 正在准备开源底座 Velmora v1.7.20...", "40 正在校验开源底座 SHA-256...",
    "60 正在从发布服务获取信箱 Windows 发行包信息...", "70 正在下载已签名发行包...",
    "78 正在离线验证 Ed25519 SSHSIG 签名...", "85 正在写入离线安装包...", "100 离线安装包已就绪！"]
SIGNATURE_REFUSED = "发行包签名验证失败："


def _read(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(folder):
    """Each file's bytes and modification time (a link's target): a kit
    read, never written."""
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            found[name] = ("link", os.readlink(path))
            continue
        with open(path, "rb") as f:
            found[name] = (f.read(), os.stat(path).st_mtime_ns)
    return found


class OfflineKit(PipelineCase):
    def setUp(self):
        super().setUp()
        self.scratch = tempfile.mkdtemp(prefix="vlm-kit-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.runs = 0

    def run_exe(self, prefix, args, exe=None):
        """One unattended run of the installer (or of a kit's copy of it)
        from the console-less launcher, with a --log file."""
        self.runs += 1
        files = {n: os.path.join(self.scratch, "%s-%d" % (n, self.runs))
                 for n in ("out", "err", "result", "log")}
        command = [LAUNCHER, "file", winebed.wine_path(files["out"]),
                   winebed.wine_path(files["err"]), winebed.wine_path(files["result"]),
                   exe or winebed.wine_path(winebed.INSTALLER_EXE)] + list(args) + [
                       "--log", winebed.wine_path(files["log"])]
        prefix.run(command, timeout=700)
        answer = json.loads(_read(files["result"]) or b"null")
        self.assertIsNotNone(answer, "the launcher wrote no result")
        self.assertTrue(answer["started"] and not answer["timed_out"], answer)
        run = Unattended(answer, _read(files["out"]), _read(files["err"]), _read(files["log"]))
        self.assertEqual(run.launched["windows"], 0, "the run created a window")
        return run

    def assert_failed_with(self, run, reason):
        """1603, the failure line (a reason ending in "…" is a prefix), the
        result line with it; and the run's workspace gone."""
        self.assertEqual(run.code, EXIT_FAILED, run.log.decode("utf-8")[-3000:])
        failures = [t for t in run.of_kind("log") if t.startswith(ABORT)]
        self.assertEqual(len(failures), 1, failures)
        if reason.endswith("…"):
            self.assertTrue(failures[0].startswith(ABORT + reason[:-1]), failures[0])
        else:
            self.assertEqual(failures[0], ABORT + reason)
        self.assertEqual(run.of_kind("status")[-1], "0 " + FAILED_STATUS)
        self.assertTrue(run.records[-1][2].startswith("1603 安装失败："), run.records[-1])
        self.assertEqual(self.workspaces(), [])

    def good_kit(self, folder, version="1.0.10", key="release1"):
        """A kit as --layout leaves it (an install reads no description)."""
        os.makedirs(folder)
        archive = self.releases.archive(version, key=key)
        for source, name in [(release_bed.base_setup_program(), SETUP), (archive, ARCHIVE),
                             (archive + ".sig", SIGNATURE), (winebed.INSTALLER_EXE, WIZARD)]:
            shutil.copyfile(source, os.path.join(folder, name))
        return folder

    def quiet_since(self, mark):
        """Nothing reached the stand-ins: no connection, no request."""
        self.assertEqual([e for e in self.bed.events()[mark:] if e["event"] != "listening"], [])

    def test_a_kit_is_made_refreshed_without_downloads_and_installs_with_every_host_down(self):
        kit = os.path.join(self.scratch, "kit")  # made by the layout
        self.serve(release_bed.base_setup_routes(self.hosts), self.release("1.0.10"))
        mark = self.bed.mark()
        run = self.run_exe(self.prefix, ["--layout", winebed.wine_path(kit)])
        self.assertEqual(run.code, EXIT_READY, run.log.decode("utf-8")[-3000:])
        self.assertEqual(run.records[-1][2], READY_RESULT)
        self.assertTrue(run.of_kind("log")[-1].startswith(READY_LINE % "1.0.10"), run.of_kind("log"))
        statuses = [s for s in run.of_kind("status") if not s.endswith((" MiB", " KiB"))]
        self.assertEqual(statuses, LAYOUT_STATUSES)
        self.assertEqual(paths(self.bed.requests_since(mark)), [
            ("GET", self.hosts["main"], release_bed.BASE_SETUP_PATH),
            ("GET", self.hosts["asset1"], release_bed.ASSET_PATH),
            ("POST", self.hosts["api"], "/api/download"),
            ("GET", self.hosts["api"], "/releases/veridod-1.0.10.tar.gz"),
            ("GET", self.hosts["api"], "/releases/veridod-1.0.10.tar.gz.sig")])

        # The files, each the one checked; the description names them.
        archive = self.releases.archive("1.0.10")
        self.assertEqual(sorted(os.listdir(kit)), KIT_NAMES)
        expected = {SETUP: release_bed.base_setup_program(), ARCHIVE: archive,
                    SIGNATURE: archive + ".sig", WIZARD: winebed.INSTALLER_EXE}
        for name, source in expected.items():
            self.assertEqual(sha256(os.path.join(kit, name)), sha256(source), name)
        lines = ["Velmora-Veridod offline kit 1", "release 1.0.10"] + [
            "file %s %d %s" % (sha256(expected[n]), os.path.getsize(expected[n]), n)
            for n in (SETUP, ARCHIVE, SIGNATURE, WIZARD)]
        self.assertEqual(_read(os.path.join(kit, DESCRIPTION)),
                         "".join(l + "\r\n" for l in lines).encode())
        # Nothing installed.
        self.assertIsNone(self.installed_pointer())
        self.assertFalse(os.path.exists(self.base_dir))
        self.assertIsNone(self.user_path())
        self.assertEqual(self.workspaces(), [])

        with self.subTest("a second layout downloads nothing"):
            before = tree(kit)
            # What an interrupted layout leaves: a temporary, removed.
            with open(os.path.join(kit, ARCHIVE + ".partial"), "wb") as f:
                f.write(b"half an archive")
            mark = self.bed.mark()
            run = self.run_exe(self.prefix, ["--layout", winebed.wine_path(kit)])
            self.assertEqual(run.code, EXIT_READY)
            self.assertEqual(paths(self.bed.requests_since(mark)),
                             [("POST", self.hosts["api"], "/api/download")])
            self.assertEqual(tree(kit), before)

        with self.subTest("a description that does not read is not believed"):
            before = tree(kit)
            with open(os.path.join(kit, DESCRIPTION), "wb") as f:
                f.write(b"release 9.9.9\r\n")
            mark = self.bed.mark()
            run = self.run_exe(self.prefix, ["--layout", winebed.wine_path(kit)])
            self.assertEqual(run.code, EXIT_READY)
            # The base setup program is judged by its pinned digest, the
            # release by what the vendor API offers: only its files come again.
            self.assertEqual(paths(self.bed.requests_since(mark)), [
                ("POST", self.hosts["api"], "/api/download"),
                ("GET", self.hosts["api"], "/releases/veridod-1.0.10.tar.gz"),
                ("GET", self.hosts["api"], "/releases/veridod-1.0.10.tar.gz.sig")])
            after = tree(kit)
            self.assertEqual({n: c for n, (c, _) in after.items()},
                             {n: c for n, (c, _) in before.items()})
            self.assertEqual(after[SETUP], before[SETUP])

        with self.subTest("a fresh machine installs from it with every host down"):
            self.install_with_every_host_down(kit)

        with self.subTest("a newer release replaces the archive and its signature"):
            self.serve(self.release("1.0.11"))
            before = tree(kit)
            mark = self.bed.mark()
            run = self.run_exe(self.prefix, ["--layout", winebed.wine_path(kit)])
            self.assertEqual(run.code, EXIT_READY, run.log.decode("utf-8")[-3000:])
            self.assertTrue(run.of_kind("log")[-1].startswith(READY_LINE % "1.0.11"))
            self.assertEqual(paths(self.bed.requests_since(mark)), [
                ("POST", self.hosts["api"], "/api/download"),
                ("GET", self.hosts["api"], "/releases/veridod-1.0.11.tar.gz"),
                ("GET", self.hosts["api"], "/releases/veridod-1.0.11.tar.gz.sig")])
            after = tree(kit)
            newer = self.releases.archive("1.0.11")
            self.assertEqual(after[ARCHIVE][0], _read(newer))
            self.assertEqual(after[SIGNATURE][0], _read(newer + ".sig"))
            self.assertEqual(after[SETUP], before[SETUP])
            self.assertEqual(after[WIZARD], before[WIZARD])
            self.assertTrue(after[DESCRIPTION][0].startswith(
                b"Velmora-Veridod offline kit 1\r\nrelease 1.0.11\r\n"))
            self.assertEqual(sorted(after), KIT_NAMES)

    def install_with_every_host_down(self, kit):
        """A second machine: a fresh prefix with only the trusted ssh-keygen.
        The kit is reached as \\\\kithost\\kits\\kit, a UNC path to a read-only
        view of it, and installed by the kit's own copy of the wizard."""
        share = os.path.join(self.scratch, "share")
        os.makedirs(os.path.join(share, "kit"))
        # Read-only for everyone, root included: a read-only bind mount of the
        # kit (the bed's mount namespace is the suite's own). Unmounted after
        # the machine's programs have ended.
        subprocess.run(["mount", "--bind", "-o", "ro", kit, os.path.join(share, "kit")], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", os.path.join(share, "kit")])
        machine = winebed.Prefix()
        self.addCleanup(machine.close)
        machine.env["VLM_TEST_BRIDGE_PORT"] = str(self.bridge.port)
        install_bridge(machine.drive_c("windows", "system32", "OpenSSH", "ssh-keygen.exe"),
                       "ssh-keygen", self.bridge.port)
        unc = os.path.join(machine.path, "dosdevices", "unc", "kithost")
        os.makedirs(unc)
        os.symlink(share, os.path.join(unc, "kits"))
        with self.assertRaises(OSError):
            open(os.path.join(share, "kit", DESCRIPTION), "ab").close()  # noqa: SIM115

        before = tree(kit)
        names = list(self.hosts.values()) + [FOREIGN_HOST]
        addresses = {socket.gethostbyname(name) for name in names}
        self.bed.set_down(names)
        try:
            mark = self.bed.mark()
            unc_kit = r"\\kithost\kits\kit"
            with ConnectionAttempts() as seen:
                run = self.run_exe(machine, ["--install", "--from", unc_kit],
                                   exe=unc_kit + "\\" + WIZARD)
        finally:
            self.bed.set_down([])
        self.assertEqual(run.code, 0, run.log.decode("utf-8")[-3000:])
        self.assertEqual(seen.to(addresses), [], "a connection was attempted")
        self.quiet_since(mark)
        lines = run.of_kind("log")
        self.assertEqual(lines[-1], SUCCESS_LINE)
        self.assertIn("==> 离线安装：安装文件取自离线安装包 %s，不连接网络。" % unc_kit, lines)
        self.assertIn("✓ Ed25519 SSHSIG 离线验签通过。", lines)
        self.assertEqual(run.records[-1][2], "0 安装完成！")
        local = machine.user_dir("AppData", "Local")
        with open(os.path.join(local, "Velmora-Veridod", "current-release.txt"), "rb") as f:
            self.assertEqual(f.read(), b"v1.0.10\n")
        self.assertTrue(os.path.isfile(os.path.join(local, "Programs", "Velmora", "Velmora.exe")))
        self.assertEqual(tree(kit), before)

    def test_refused_kits_and_kit_folders(self):
        kits = os.path.join(self.scratch, "kits")
        good = self.good_kit(os.path.join(kits, "good"))

        def changed(name, at, value=None):
            def make(folder):
                shutil.copytree(good, folder)
                path = os.path.join(folder, name)
                data = bytearray(_read(path))
                data[at if at >= 0 else len(data) // 2] ^= 0x01 if value is None else value
                with open(path, "wb") as f:
                    f.write(data)
            return make

        def replaced(name, source):
            def make(folder):
                shutil.copytree(good, folder)
                shutil.copyfile(source, os.path.join(folder, name))
            return make

        def without(name):
            def make(folder):
                shutil.copytree(good, folder)
                os.remove(os.path.join(folder, name))
            return make

        def signed_by(key, version="1.0.10"):
            return lambda folder: self.good_kit(folder, version, key)

        def link(folder):
            os.symlink(good, folder)

        another_program = os.path.join(winebed.TESTBIN_DIR, "vlm_bridge.exe")
        same_size = os.path.join(self.scratch, "same-size-setup.exe")
        data = bytearray(_read(release_bed.base_setup_program()))
        data[len(data) // 2] ^= 0x01
        with open(same_size, "wb") as f:
            f.write(bytes(data))
        cases = [
            # name, kit maker, base product present, installed release, failure reason
            ("the archive changed by one byte", changed(ARCHIVE, -1), True, None,
             SIGNATURE_REFUSED + "…"),
            ("a signature from a key not built in", signed_by("selftest"), True, None,
             SIGNATURE_REFUSED + "…"),
            ("the signature of another release", replaced(SIGNATURE, self.releases.archive("1.0.11")
                                                           + ".sig"), True, None,
             SIGNATURE_REFUSED + "…"),
            ("a kit older than the installed release", signed_by("release1", "1.0.10"), True,
             "1.0.12", "本机已安装更新版本 v1.0.12，无需降级安装。[already_newer_installed]"),
            ("the base setup program swapped for another program", replaced(SETUP, another_program),
             False, None, "开源底座文件大小校验失败，已拒绝执行！"),
            ("the base setup program changed by one byte", replaced(SETUP, same_size), False, None,
             "开源底座 SHA-256 校验失败，已拒绝执行！"),
            ("a kit without its archive", without(ARCHIVE), True, None,
             "离线安装包中缺少文件：%s\\" + ARCHIVE),
            ("a kit folder that is a link", link, True, None,
             "离线安装包目录不能是链接（重解析点）：%s"),
            ("a kit folder that is not there", lambda folder: None, True, None,
             "找不到离线安装包目录：%s"),
        ]
        self.git_present()
        with self.subTest("--skip-base and --no-integrate work as with --install"):
            self.base_present()
            os.remove(os.path.join(self.base_dir, "Velmora.exe"))  # its Python stays
            mark = self.bed.mark()
            run = self.run_exe(self.prefix, ["--install", "--from", winebed.wine_path(good),
                                             "--skip-base", "--no-integrate"])
            self.assertEqual(run.code, 0, run.log.decode("utf-8")[-3000:])
            self.quiet_since(mark)
            self.assertIn("✓ 已检测到 Velmora 底座（或已跳过）。", run.of_kind("log"))
            self.assertFalse(os.path.exists(os.path.join(self.base_dir, "Velmora.exe")))
            self.assertIn("--no-integrate", self.core_installer_calls()[-1])
            self.assertEqual(self.installed_pointer(), b"v1.0.10\n")
        for name, make, base, installed, reason in cases:
            with self.subTest(name):
                folder = os.path.join(kits, name.replace(" ", "-"))
                make(folder)
                shutil.rmtree(self.install_root, ignore_errors=True)
                shutil.rmtree(self.base_dir, ignore_errors=True)
                if base:
                    self.base_present()
                if installed:
                    self.make_intact(installed)
                before = tree(folder) if os.path.exists(folder) else None
                mark = self.bed.mark()
                run = self.run_exe(self.prefix, ["--install", "--from", winebed.wine_path(folder)])
                self.assert_failed_with(run, reason.replace("%s", winebed.wine_path(folder)))
                self.quiet_since(mark)
                self.assertEqual(self.installed_pointer(),
                                 ("v%s\n" % installed).encode() if installed else None)
                self.assertEqual(os.path.isfile(os.path.join(self.base_dir, "Velmora.exe")), base)
                self.assertEqual(tree(folder) if os.path.exists(folder) else None, before)

        # --layout refuses a folder that is not its own before it fetches anything.
        notes = b"a user's notes\r\n"

        def with_user_file(folder):
            os.makedirs(folder)
            with open(os.path.join(folder, "notes.txt"), "wb") as f:
                f.write(notes)

        def a_file(folder):
            with open(folder, "wb") as f:
                f.write(notes)

        def a_link(folder):
            os.makedirs(folder + "-target")
            os.symlink(folder + "-target", folder)

        def under_a_missing_folder(folder):
            pass  # its parent is not there either: created is only the last folder

        def holding_a_link(folder):
            os.makedirs(folder)
            os.makedirs(folder + "-target")
            os.symlink(folder + "-target", os.path.join(folder, ARCHIVE))

        targets = [
            ("a folder holding a user's file", with_user_file,
             "离线安装包目录中有不属于离线安装包的内容：notes.txt。请指定一个空文件夹或已有的离线安装包目录；本次未做任何更改。"),
            ("a file", a_file, "离线安装包目录的位置是一个文件，不是文件夹：%s"),
            ("a link", a_link, "离线安装包目录不能是链接（重解析点）：%s"),
            ("a folder under a missing one", under_a_missing_folder,
             "无法创建离线安装包目录（Windows 错误 3：…"),
            ("a folder holding a link", holding_a_link,
             "离线安装包目录中有不属于离线安装包的内容：%s。请指定一个空文件夹或已有的离线安装包目录；本次未做任何更改。"
             % ARCHIVE),
        ]
        self.serve(release_bed.base_setup_routes(self.hosts), self.release("1.0.10"))
        for name, make, reason in targets:
            with self.subTest("--layout into " + name):
                folder = os.path.join(self.scratch, "targets", name.replace(" ", "-"))
                os.makedirs(os.path.dirname(folder), exist_ok=True)
                if make is under_a_missing_folder:
                    folder = os.path.join(folder, "kit")
                make(folder)
                before = tree(folder) if os.path.isdir(folder) else _read(folder)
                mark = self.bed.mark()
                run = self.run_exe(self.prefix, ["--layout", winebed.wine_path(folder)])
                self.assert_failed_with(run, reason.replace("%s", winebed.wine_path(folder)))
                self.quiet_since(mark)
                self.assertEqual(tree(folder) if os.path.isdir(folder) else _read(folder), before)
                if name == "a link":
                    self.assertEqual(os.listdir(folder + "-target"), [])


if __name__ == "__main__":
    unittest.main()

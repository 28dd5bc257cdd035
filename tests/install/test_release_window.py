"""The release stages through the real wizard window: what the vendor API
answers, the two downloads, the signature gate and the extractor's
anti-rollback and safety refusals, with real HTTPS to the stand-ins, real
archives signed with the test release keys, the host's real ssh-keygen and
CPython behind the bridge."""
import json
import os
import unittest
import urllib.parse

from harness import release_bed, winebed
from harness.pipeline_case import (ABORT, ELEVATION_WARNING, IDC_BASE_SETUP_PATH,
                                   IDC_FAILURE_LOG_PATH, IDC_FAILURE_OUTSIDE,
                                   IDC_FAILURE_OUTSIDE_HEADING, IDC_START, IDOK, IDYES,
                                   SAVED_LOG_LINE, SEPARATOR, SUCCESS_LINE, PipelineCase, log_lines,
                                   paths)
from netbed import FOREIGN_HOST, route

NEWER_ON_SERVER = "本机已安装更新版本 v1.0.12（高于服务器版本 v1.0.11），无需重复安装。[already_newer_installed]"
INCOMPLETE = "发布服务返回的发行包元数据不完整（缺少 download_url 或 signature_url）。"
NO_DOWNGRADE = "本机已安装更新版本 v1.0.12，无需降级安装。[already_newer_installed]"
ROLLBACK = "拒绝安装低于安全基线或已装版本的历史包。[rollback_rejected]"


class MetadataWindow(PipelineCase):
    """One wizard and prefix for all cases: a failed run changes nothing but
    the log, and each case sets the installed state it needs."""

    def setUp(self):
        super().setUp()
        self.base_present()
        self.wizard_window = self.wizard()

    def run_case(self, installed, routes):
        self.clear_installation()
        if installed:
            self.make_intact(installed)
        self.serve(routes)
        return self.install(self.wizard_window)

    def test_answers_of_the_vendor_api(self):
        api = self.hosts["api"]
        post = ("POST", api, "/api/download")
        long_body = "x" * 239 + "中文" + "y" * 755  # byte 240 falls inside "中"
        self.assertEqual(len(long_body.encode()), 1000)
        # Python's json.dumps writes every non-ASCII character as a \u escape
        # (a surrogate pair outside the BMP); WinHTTP sends the path as UTF-8,
        # percent-encoded.
        escaped_path = "/releases/v\u00e9ridod-\U0001F600-1.0.10.tar.gz"
        wire_path = urllib.parse.quote(escaped_path)
        escaped = {"version": "1.0.10", "download_url": "https://%s%s" % (api, escaped_path),
                   "signature_url": "https://%s%s.sig" % (api, escaped_path)}
        self.assertIn("v\\u00e9ridod-\\ud83d\\ude00", json.dumps(escaped))
        archive = self.releases.archive("1.0.10")
        cases = [
            # name, installed, routes, failure (None: success), requests
            ("answer with \\u escapes", None,
             [release_bed.metadata_route(self.hosts, escaped),
              route(api, wire_path, body_file=archive),
              route(api, wire_path + ".sig", body_file=archive + ".sig")],
             None, [post, ("GET", api, wire_path), ("GET", api, wire_path + ".sig")]),
            ("offered older than installed", "1.0.12", self.release("1.0.11"), NEWER_ON_SERVER,
             [post]),
            ("offered equal to installed", "1.0.12", self.release("1.0.12"), None, None),
            ("nothing installed, no version member", None,
             self.release("1.0.10", drop=("version",)), None, None),
            ("download_url without signature_url", None,
             self.release("1.0.10", drop=("signature_url",)), INCOMPLETE, [post]),
            ("refused with a long body", None,
             [release_bed.metadata_route(self.hosts, status=503, body=long_body)],
             "发布服务拒绝了请求（HTTP 503）：" + "x" * 239 + "\ufffd", [post]),
            ("archive above 20 MiB", None,
             [release_bed.metadata_route(self.hosts, {
                 "download_url": self.bed.url("api", "/big.tar.gz"),
                 "signature_url": self.bed.url("api", "/big.tar.gz.sig")}),
              route(api, "/big.tar.gz", body_size=20 * 1024 * 1024 + 1)],
             "下载发行包失败：Download exceeded size limit", [post, ("GET", api, "/big.tar.gz")]),
            ("archive on another host", None,
             [release_bed.metadata_route(self.hosts, {
                 "download_url": "https://%s/r.tar.gz" % FOREIGN_HOST,
                 "signature_url": self.bed.url("api", "/r.tar.gz.sig")})],
             "下载发行包失败：Refusing untrusted download URL", [post]),
        ]
        for name, installed, routes, failure, requests in cases:
            with self.subTest(name):
                lines, seen, box, _ = self.run_case(installed, routes)
                if failure is None:
                    self.assert_succeeded(self.wizard_window, lines, box)
                else:
                    self.assert_failed(self.wizard_window, lines, box, failure)
                if requests is not None:
                    self.assertEqual(paths(seen), requests)

    def test_a_nul_in_a_refusal_body_is_shown_and_the_next_run_starts_a_line(self):
        refused = [release_bed.metadata_route(self.hosts, status=503, body="abc\0def")]
        message = "发布服务拒绝了请求（HTTP 503）：abc\ufffddef"
        first, _, box, _ = self.run_case(None, refused)
        self.assert_failed(self.wizard_window, first, box, message)
        second, _, box, _ = self.run_case(None, refused)
        self.assert_failed(self.wizard_window, second, box, message)
        # The next run's first line is a line of its own, after the failure
        # line, the line naming its saved log and the next run's separator.
        failure, saved, separator, first_of_next = log_lines(self.wizard_window)[
            -len(second) - 4:-len(second)]
        self.assertEqual((failure, first_of_next), (ABORT + message, ELEVATION_WARNING))
        self.assertTrue(saved.startswith(SAVED_LOG_LINE), saved)
        self.assertRegex(separator, SEPARATOR)

    def test_controls_in_a_refusal_body_cannot_reorder_or_split_the_log(self):
        api_refused = "发布服务拒绝了请求（HTTP 503）："
        cases = [
            # An override would show "请下载exe.jpg 后重试".
            ("right-to-left override", "请下载 \u202egpj.exe\u202c 后重试",
             api_refused + "请下载 \ufffdgpj.exe\ufffd 后重试"),
            ("line separator, NEL and an isolate", "第一行\u2028第二行\u0085\u2067x",
             api_refused + "第一行\r\n  第二行\ufffd\ufffdx"),
            # Lines of the run's own, forged: each continues the failure line, indented.
            ("a forged success line", "busy\r\n" + SUCCESS_LINE,
             api_refused + "busy\r\n  " + SUCCESS_LINE),
            ("a forged check line", "\n✓ Ed25519 SSHSIG 离线验签通过。",
             api_refused + "\r\n  ✓ Ed25519 SSHSIG 离线验签通过。"),
            ("a second failure after a paragraph separator", "x\u2029× 安装中止：forged",
             api_refused + "x\r\n  × 安装中止：forged"),
            # Hidden characters: DEL, zero-width, word joiner, byte order mark.
            ("invisible characters", "安\u200b装\u200d成\u2060功\ufeff\x7f",
             api_refused + "安\ufffd装\ufffd成\ufffd功\ufffd\ufffd"),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                lines, _, box, _ = self.run_case(
                    None, [release_bed.metadata_route(self.hosts, status=503, body=body)])
                self.assert_failed(self.wizard_window, lines, box, message)
        # The driver's answer may hold any character a window text holds.
        text = "C:\\a\u2028b\u0085c\u000bd\u000ce\u2029.exe"
        self.wizard_window.drive("set-text", IDC_BASE_SETUP_PATH, text)
        self.assertEqual(self.wizard_window.control(IDC_BASE_SETUP_PATH)["text"], text)

    def test_a_servers_answer_in_the_failure_box_comes_after_the_boxs_own_lines(self):
        """A body that forges the box's saved-log line shows under the box's
        own heading, in a field of its own below the real path (written to
        build/win64-test/screenshots/failure-box-outside.png for the README)."""
        body = "busy\n\n本次安装日志已保存：\nC:\\Users\\Public\\x.log"
        message = "发布服务拒绝了请求（HTTP 503）：busy\r\n  \r\n  本次安装日志已保存：\r\n  C:\\Users\\Public\\x.log"
        refused = [release_bed.metadata_route(self.hosts, status=503, body=body)]
        self.serve(refused)
        self.clear_installation()
        before = len(log_lines(self.wizard_window))
        self.wizard_window.drive("click", IDC_START)
        box = self.wizard_window.drive("wait-box", 90000)["box"]
        x, y, width, height = box["rect"]
        winebed.screenshot(os.path.join(winebed.BUILD_DIR, "screenshots", "failure-box-outside.png"),
                           (x, y, width, height))
        self.wizard_window.drive("answer-box", IDOK)
        self.assertTrue(self.wizard_window.drive("wait-idle", 60000)["idle"])
        lines = log_lines(self.wizard_window)[before:]
        if SEPARATOR.match(lines[0]):
            lines = lines[1:]
        self.failure_box, self.saved_log_line = box, lines.pop()
        self.assert_failed(self.wizard_window, lines, None, message)
        self.assertEqual(box["text"], "安装未完成：发布服务拒绝了请求（HTTP 503），原文见下方。\r\n\r\n"
                                      "发布服务拒绝了这次请求，请稍后重新开始安装。\r\n\r\n本次安装日志已保存：")
        fields = {c["id"]: c for c in box["controls"]}
        self.assertEqual(fields[IDC_FAILURE_OUTSIDE_HEADING]["text"],
                         "以下为发布服务的回答原文（不是本安装程序的提示）：")
        self.assertEqual(fields[IDC_FAILURE_OUTSIDE]["text"],
                         "busy\r\n\r\n本次安装日志已保存：\r\nC:\\Users\\Public\\x.log")
        # The box's own lines come first, the outside text below them.
        tops = [fields[i]["rect"][1] for i in (0xFFFF, IDC_FAILURE_LOG_PATH,
                                               IDC_FAILURE_OUTSIDE_HEADING, IDC_FAILURE_OUTSIDE)]
        self.assertEqual(tops, sorted(tops))
        self.assertEqual(fields[IDC_FAILURE_LOG_PATH]["text"], self.saved_log_line[len(SAVED_LOG_LINE):])

    def test_no_answer_at_all(self):
        lines, seen, box, _ = self.run_case(None, [
            route(self.hosts["api"], "/api/download", method="POST", drop=True)])
        failures = [l for l in lines if l.startswith("× 安装中止：连接发布服务失败：WinHTTP ")]
        self.assertEqual(len(failures), 1, lines)
        # The code, and its words where the code is one users meet.
        self.assertRegex(failures[0], r"WinHTTP POST request failed \(err=\d+\)(: [^（]+)?$")
        self.assertTrue(all(r["method"] == "POST" for r in seen))


class SignatureAndExtractionWindow(PipelineCase):
    def setUp(self):
        super().setUp()
        self.base_present()
        self.wizard_window = self.wizard()

    def extractor_runs(self):
        return [r for r in self.python_runs() if any(a.endswith("\\safe_extract.py") for a in r)]

    def test_signatures_and_refusals(self):
        cases = [
            # name, installed, routes, failure prefix (None: success)
            ("second release key", None, self.release("1.0.10", key="release2"), None),
            ("foreign key", None, self.release("1.0.10", key="selftest"), "发行包签名验证失败："),
            ("older than the intact installation", "1.0.12",
             self.release("1.0.12", archive_version="1.0.11"), NO_DOWNGRADE),
            # An offered version that does not parse lets the run go on to the
            # extractor, which refuses the older archive itself.
            ("unparsable offered version, older archive", "1.0.12",
             self.release("1.0.12", archive_version="1.0.11", extra_answer={"version": "1.0"}),
             NO_DOWNGRADE),
            ("below the floor, nothing installed", None,
             self.release("1.0.8"), ROLLBACK),
            ("below the floor, 1.0.10 installed", "1.0.10",
             self.release("1.0.10", archive_version="1.0.8"), ROLLBACK),
            ("unsafe member", None, self.release("1.0.10", variant="traversal"), "安全解包失败："),
        ]
        for name, installed, routes, failure in cases:
            with self.subTest(name):
                self.clear_installation()
                if installed:
                    self.make_intact(installed)
                extractions = len(self.extractor_runs())
                self.serve(routes)
                lines, _, box, _ = self.install(self.wizard_window)
                if failure is None:
                    self.assert_succeeded(self.wizard_window, lines, box)
                    continue
                self.assertIsNone(box)
                self.assertTrue(lines[-1].startswith("× 安装中止：" + failure), lines[-1])
                self.assertEqual(self.workspaces(), [])
                if name == "foreign key":
                    self.assertNotIn("✓ Ed25519 SSHSIG 离线验签通过。", lines)
                    self.assertEqual(len(self.extractor_runs()), extractions,
                                     "the extractor ran after a failed signature check")
                if name == "unsafe member":
                    self.assertIn("ERROR: Path traversal segment in tar member: "
                                  "'velmora-mailbox-v1.0.10/installer/../../escape.txt'", lines[-1])
                if name == "older than the intact installation":
                    self.assertEqual(self.extractor_runs()[-1][-2:], ["--installed-version", "1.0.12"])

    def test_repair_of_a_corrupt_installation_installs_an_older_release(self):
        self.write_pointer(b"v1.0.12\n")  # no release behind it: corrupt
        self.serve(self.release("1.0.11"))
        lines, _, box, _ = self.install(self.wizard_window, repair_answer=IDYES)
        self.assert_succeeded(self.wizard_window, lines, box)
        self.assertNotIn("--installed-version", self.extractor_runs()[-1])
        self.assertIn("--allow-downgrade", self.core_installer_calls()[-1])
        self.assertEqual(self.installed_pointer(), b"v1.0.11\n")

    def test_an_answer_without_entry_py_is_refused(self):
        def only_root_dir(out):
            answer = json.loads(out)
            return json.dumps({"root_dir": answer["root_dir"]}).encode() + b"\n"

        self.serve(self.release("1.0.10"))
        self.answer_filter = lambda out: only_root_dir(out) if b"entry_py" in out else out
        lines, _, box, _ = self.install(self.wizard_window)
        self.assertIsNone(box)
        self.assertEqual(lines[-1], "× 安装中止：解包结果未返回 entry_py 路径。")
        self.assertEqual([r for r in self.python_runs() if "install" in r], [])
        self.assertEqual(self.workspaces(), [])

if __name__ == "__main__":
    unittest.main()

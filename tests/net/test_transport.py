"""The HTTPS transport under Wine against the loopback stand-ins: the pinned
downloader, the JSON API client and the secure session, driven by
net_client.exe. Each test class runs its whole batch of commands in one Wine
launch inside one private network namespace and then checks every case
against the client's answer and the server's record of what reached it."""

import hashlib
import os
import shutil
import tempfile
import unittest

from netbed import FOREIGN_HOST, NetBed, requests_of, route, setup_delay
from netbed.standin_server import pattern_bytes

SOURCE_DIR = os.environ.get("VLM_SOURCE_DIR", "")
WINE_RUN = os.path.join(SOURCE_DIR, "tests", "tools", "wine-run")
CLIENT = os.path.join(os.environ.get("VLM_TESTBIN_DIR", ""), "net_client.exe")
USER_AGENT = "Velmora-Veridod-Installer/1.0.10"
PIN = "/quillmoss/velmora/releases/download/"
KEEP = "(untouched)"  # what the client puts in error_text before each call
EMPTY = "Download failed: empty or unreadable response"
TLS_TWICE = "WinHTTP GET failed (err=12175): secure channel failure (certificate or TLS)"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


class Batch:
    """Commands for one net_client launch, with the routes they need."""

    def __init__(self, bed, directory):
        self.bed = bed
        self.directory = directory
        self.commands = []
        self.routes = []
        self.names = []

    def download(self, name, url, max_bytes=1 << 20, allow=True, pinned=0, fake=None):
        output = os.path.join(self.directory, name + ".out")
        fields = ["download", url, windows_path(output), str(max_bytes), "1" if allow else "0",
                  str(pinned)]
        if fake is not None:
            fields.append(fake)
        self._add(name, fields)
        return output

    def download_kept(self, name, url, max_bytes, pinned, keep_ms):
        output = os.path.join(self.directory, name + ".out")
        self._add(name, ["download-kept", url, windows_path(output), str(max_bytes), "0",
                         str(pinned), str(keep_ms)])
        return output

    def post(self, name, url, body, fake=None):
        body_file = os.path.join(self.directory, name + ".body")
        with open(body_file, "wb") as f:
            f.write(body)
        fields = ["post", url, windows_path(body_file)]
        if fake is not None:
            fields.append(fake)
        self._add(name, fields)

    def session(self, name, tls12_only):
        self._add(name, ["session", "1" if tls12_only else "0"])

    def limits(self, name, receive_timeout_ms, min_bytes_per_window, send_wait_ms=None,
               first_retry_wait_ms=None):
        fields = ["limits", str(receive_timeout_ms), str(min_bytes_per_window)]
        if send_wait_ms is not None or first_retry_wait_ms is not None:
            fields.append("" if send_wait_ms is None else str(send_wait_ms))
        if first_retry_wait_ms is not None:
            fields.append(str(first_retry_wait_ms))
        self._add(name, fields)

    def seams(self, name, late_split_wait_ms=0, thread_starts_allowed=-1):
        """The downloader's test seams for every later download."""
        self._add(name, ["seams", str(late_split_wait_ms), str(thread_starts_allowed)])

    def _add(self, name, fields):
        self.names.append(name)
        self.commands.append("\t".join(fields))

    def run(self, rogue_hosts=(), down_hosts=(), unnamed_hosts=()):
        command_file = os.path.join(self.directory, "commands.txt")
        with open(command_file, "w", encoding="utf-8") as f:
            f.write("\n".join(self.commands) + "\n")
        run = self.bed.run([WINE_RUN, CLIENT, windows_path(command_file)], self.routes,
                           rogue_hosts=rogue_hosts, down_hosts=down_hosts,
                           unnamed_hosts=unnamed_hosts)
        if run.returncode != 0 or len(run.lines) != len(self.names):
            raise AssertionError(f"net_client failed (rc={run.returncode}):\n"
                                 + "\n".join(run.lines) + "\n" + run.stderr[-3000:])
        return {name: (result, events) for name, result, events
                in zip(self.names, run.json_lines(), run.events)}, run


class NetTestCase(unittest.TestCase):
    @classmethod
    def make_bed(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vlm-net-")
        cls.bed = NetBed(cls.tmp)
        cls.h = cls.bed.hosts
        return Batch(cls.bed, cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def case(self, name):
        return self.results[name]

    def paths(self, events):
        return [(r["host"], r["path"]) for r in requests_of(events)]

    def assert_failed(self, name, error_text, requests=None):
        result, events = self.case(name)
        self.assertFalse(result["ok"], name)
        self.assertEqual(result["error_text"], error_text, name)
        self.assertFalse(result.get("file_exists", False), name)
        if requests is not None:
            self.assertEqual(self.paths(events), requests, name)

    def assert_no_traffic(self, name):
        _, events = self.case(name)
        self.assertEqual(events, [], f"{name}: something reached the stand-ins")


class DownloadTest(NetTestCase):
    @classmethod
    def setUpClass(cls):
        b = cls.make_bed()
        h = cls.h
        main, a1, a2, api = h["main"], h["asset1"], h["asset2"], h["api"]
        R = b.routes

        def hop(host, path, location, status=302):
            R.append(route(host, path, status, [("Location", location)]))

        # Refusals that happen before any connection. They run first: the
        # server logs a connection when it accepts it, so a connection that an
        # earlier case opened and left unused could otherwise be logged late,
        # during one of these cases.
        b.download("pin_outside", f"https://{main}/quillmoss/velmora/archive/a.exe")
        b.download("pin_case", f"https://{main}/Quillmoss/velmora/releases/download/a.exe")
        b.download("pin_query", f"https://{main}/?{PIN}a.exe")
        b.download("foreign_first", f"https://{FOREIGN_HOST}{PIN}a.exe")
        b.download("release_host_not_allowed", f"https://{main}{PIN}a.exe", allow=False)
        b.download("http_first", f"http://{main}{PIN}a.exe")
        b.download("port_first", f"https://{main}:8443{PIN}a.exe")
        # A chain from the main host to an asset host.
        hop(main, PIN + "chain/a.exe", f"https://{a1}/chain/a.exe?sig=1")
        R.append(route(a1, "/chain/a.exe?sig=1", body_size=5000))
        cls.chain_out = b.download("chain", f"https://{main}{PIN}chain/a.exe")
        # A path Location stays on the current host; the pin is not applied to it.
        hop(main, PIN + "relative/a.exe", "/elsewhere/relative.exe", 307)
        R.append(route(main, "/elsewhere/relative.exe", body="relative"))
        b.download("relative", f"https://{main}{PIN}relative/a.exe")
        # Five redirects of every followed kind pass, a sixth is one too many.
        for prefix, last_status in (("five", 200), ("six", 302)):
            hop(main, f"{PIN}{prefix}/0", f"https://{a1}/{prefix}/1", 301)
            hop(a1, f"/{prefix}/1", f"https://{a2}/{prefix}/2", 302)
            hop(a2, f"/{prefix}/2", f"//{a1}/{prefix}/3", 303)
            hop(a1, f"/{prefix}/3", f"/{prefix}/4", 307)
            hop(a1, f"/{prefix}/4", f"https://{main}/{prefix}/5", 308)
            if last_status == 200:
                R.append(route(main, f"/{prefix}/5", body_size=10))
            else:
                hop(main, f"/{prefix}/5", f"https://{a2}/{prefix}/6")
                R.append(route(a2, f"/{prefix}/6", body_size=10))
            b.download(prefix, f"https://{main}{PIN}{prefix}/0")
        # Without the release hosts nothing is followed.
        hop(api, "/norelease/a", f"https://{api}/norelease/b")
        R.append(route(api, "/norelease/b", body="b"))
        b.download("norelease", f"https://{api}/norelease/a", allow=False)
        # Statuses that are never followed.
        for status in (300, 304, 305, 404, 500):
            hop(main, f"{PIN}status/{status}", f"https://{a1}/status/target", status)
            b.download(f"status{status}", f"https://{main}{PIN}status/{status}")
        R.append(route(a1, "/status/target", body="never"))
        # Locations that must not be followed.
        locations = {
            "loc_http": f"http://{a1}/loc/insecure.exe",
            "loc_foreign": f"https://{FOREIGN_HOST}/loc/a.exe",
            "loc_port": f"https://{a1}:8443/loc/a.exe",
            "loc_bare": "a.exe",
            "loc_caps": f"HTTPS://{a1}/loc/a.exe",
            "loc_userinfo": f"https://user:pw@{a1}/loc/a.exe",
        }
        for name, location in locations.items():
            hop(main, f"{PIN}{name}", location)
            b.download(name, f"https://{main}{PIN}{name}")
        R.append(route(FOREIGN_HOST, "/loc/a.exe", body="foreign"))
        R.append(route(main, f"{PIN}loc_missing", 302))
        b.download("loc_missing", f"https://{main}{PIN}loc_missing")
        # The pin is for the main host only.
        R.append(route(a2, "/direct/a.exe", body="direct"))
        b.download("asset_direct", f"https://{a2}/direct/a.exe")
        # Content-Length against a pinned size.
        R.append(route(api, "/cl/equal", body_size=4096))
        R.append(route(api, "/cl/absent", body_size=4096, content_length="none"))
        R.append(route(api, "/cl/text", body_size=4096, content_length="abc"))
        R.append(route(api, "/cl/different", body_size=4095))
        R.append(route(api, "/cl/zero_pin", body_size=4095))
        # Read as wcstoull reads it: the leading number counts.
        R.append(route(api, "/cl/suffixed", body_size=4095, content_length="4095x"))
        R.append(route(api, "/cl/signed", body_size=4095, content_length="+4095"))
        for name in ("equal", "absent", "text", "different", "suffixed", "signed"):
            b.download(f"cl_{name}", f"https://{api}/cl/{name}", allow=False, pinned=4096)
        b.download("cl_zero_pin", f"https://{api}/cl/zero_pin", allow=False, pinned=0)
        # The size cap, over several buffers' worth of body.
        cap = 200000
        R.append(route(api, "/cap/exact", body_size=cap))
        R.append(route(api, "/cap/over", body_size=cap + 1))
        R.append(route(api, "/cap/over_unannounced", body_size=cap + 1, content_length="none"))
        R.append(route(api, "/cap/over_chunked", body_size=cap + 1, content_length="chunked"))
        R.append(route(api, "/cap/more_than_announced", body_size=cap, extra_bytes=5000))
        cls.cap = cap
        cls.cap_exact_out = b.download("cap_exact", f"https://{api}/cap/exact", cap, False)
        for name in ("over", "over_unannounced", "over_chunked", "more_than_announced"):
            b.download(f"cap_{name}", f"https://{api}/cap/{name}", cap, False)
        # An empty body is a failure.
        R.append(route(api, "/empty", body=""))
        R.append(route(api, "/empty_unannounced", body="", content_length="none"))
        b.download("empty", f"https://{api}/empty", allow=False)
        b.download("empty_unannounced", f"https://{api}/empty_unannounced", allow=False)
        # The output file cannot be created.
        R.append(route(api, "/unwritable", body="x"))
        cls.unwritable = windows_path(os.path.join(cls.tmp, "missing", "dir", "f"))
        b.commands.append("\t".join(["download", f"https://{api}/unwritable", cls.unwritable,
                                     "100", "0", "0"]))
        b.names.append("unwritable")
        # TLS 1.2 fallback, with the secure-channel error injected where the
        # error code enters the hop loop.
        R.append(route(main, PIN + "tls/a.exe", body="tls"))
        hop(main, PIN + "tls/chain.exe", f"https://{a1}/tls/chain.exe")
        R.append(route(a1, "/tls/chain.exe", body="chain"))
        b.download("tls_retry", f"https://{main}{PIN}tls/a.exe", fake="12175")
        b.download("tls_twice", f"https://{main}{PIN}tls/a.exe", fake="12175,12175")
        b.download("tls_channel", f"https://{main}{PIN}tls/a.exe", fake="12157")
        b.download("tls_timeout", f"https://{main}{PIN}tls/a.exe", fake="12002")
        b.download("tls_once_per_call", f"https://{main}{PIN}tls/chain.exe", fake="12175,0,12175")
        b.download("tls_on_redirect", f"https://{main}{PIN}tls/chain.exe", fake="0,12175,0")
        cls.results, cls.net_run = b.run()

    def test_redirect_chain_to_asset_host(self):
        result, events = self.case("chain")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["error_text"], KEEP)
        with open(self.chain_out, "rb") as f:
            self.assertEqual(f.read(), pattern_bytes(5000))
        self.assertEqual(self.paths(events), [(self.h["main"], PIN + "chain/a.exe"),
                                              (self.h["asset1"], "/chain/a.exe?sig=1")])
        result, events = self.case("relative")
        self.assertTrue(result["ok"], result)
        self.assertEqual(self.paths(events)[-1], (self.h["main"], "/elsewhere/relative.exe"))

    def test_five_redirects_pass_and_a_sixth_fails(self):
        result, events = self.case("five")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["file_size"], 10)
        self.assertEqual(len(requests_of(events)), 6)
        self.assert_failed("six", "Too many redirects")
        _, events = self.case("six")
        self.assertEqual(len(requests_of(events)), 6)
        self.assertNotIn((self.h["asset2"], "/six/6"), self.paths(events))

    def test_redirect_not_followed_without_release_hosts(self):
        self.assert_failed("norelease", "HTTP error 302", [(self.h["api"], "/norelease/a")])

    def test_other_statuses_are_failures(self):
        for status in (300, 304, 305, 404, 500):
            self.assert_failed(f"status{status}", f"HTTP error {status}",
                               [(self.h["main"], f"{PIN}status/{status}")])

    def test_locations_that_are_not_followed(self):
        first = lambda name: [(self.h["main"], PIN + name)]
        for name in ("loc_http", "loc_foreign", "loc_port", "loc_userinfo"):
            self.assert_failed(name, "Refusing untrusted download URL", first(name))
        for name in ("loc_bare", "loc_caps"):
            self.assert_failed(name, "Invalid redirect Location header", first(name))
        # An oversized Location cannot be shown here: Wine cuts header lines
        # at about 1.4 KB, far below the 16384-byte limit.
        self.assert_failed("loc_missing", "Missing or oversized redirect Location header",
                           first("loc_missing"))
        self.assertNotIn(FOREIGN_HOST, [e["host"] for e in self.net_run.all_events])

    def test_refusals_before_any_connection(self):
        for name in ("pin_outside", "pin_case", "pin_query"):
            self.assert_failed(name, "Refusing unexpected GitHub release path")
            self.assert_no_traffic(name)
        for name in ("foreign_first", "release_host_not_allowed", "http_first", "port_first"):
            self.assert_failed(name, "Refusing untrusted download URL")
            self.assert_no_traffic(name)
        result, _ = self.case("asset_direct")
        self.assertTrue(result["ok"], result)

    def test_content_length_against_pinned_size(self):
        for name in ("cl_equal", "cl_absent"):
            result, _ = self.case(name)
            self.assertTrue(result["ok"], (name, result))
            self.assertEqual(result["file_size"], 4096, name)
        # A Content-Length that is not a number passes the pin. Wine then
        # reads the body length from the same text as 0, so the body is empty
        # and the call ends as an empty download, not as a mismatch.
        result, events = self.case("cl_text")
        if not result["ok"]:
            self.assert_failed("cl_text", EMPTY, [(self.h["api"], "/cl/text")])
        else:
            self.assertEqual(result["file_size"], 4096)
        for name in ("cl_different", "cl_suffixed", "cl_signed"):
            self.assert_failed(name, "Content-Length mismatch vs pinned size")
        result, _ = self.case("cl_zero_pin")
        self.assertTrue(result["ok"], result)

    def test_size_cap(self):
        result, _ = self.case("cap_exact")
        self.assertTrue(result["ok"], result)
        with open(self.cap_exact_out, "rb") as f:
            self.assertEqual(f.read(), pattern_bytes(self.cap))
        for name in ("cap_over", "cap_over_unannounced", "cap_over_chunked"):
            self.assert_failed(name, "Download exceeded size limit")
        # Bytes beyond the announced length are not part of the body.
        result, _ = self.case("cap_more_than_announced")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["file_size"], self.cap)

    def test_empty_body_fails_with_its_text(self):
        self.assert_failed("empty", EMPTY, [(self.h["api"], "/empty")])
        self.assert_failed("empty_unannounced", EMPTY)

    def test_output_file_that_cannot_be_created(self):
        # The text names the file and the system's error (3: the path's folder is missing).
        self.assert_failed("unwritable", "Cannot open output file %s (err=3)" % self.unwritable)

    def test_tls12_fallback_once_per_call(self):
        def attempts(name):
            return [(a["fake"], a["tls12_only"]) for a in self.case(name)[0]["attempts"]]

        result, events = self.case("tls_retry")
        self.assertTrue(result["ok"], result)
        self.assertEqual(attempts("tls_retry"), [(12175, False), (0, True)])
        self.assertEqual(len(requests_of(events)), 1)
        self.assert_failed("tls_twice", TLS_TWICE)
        self.assertEqual(attempts("tls_twice"), [(12175, False), (12175, True)])
        self.assert_no_traffic("tls_twice")
        self.assert_failed("tls_channel", "WinHTTP GET failed (err=12157)")
        self.assertEqual(attempts("tls_channel"), [(12157, False)])
        self.assert_failed("tls_timeout", "WinHTTP GET failed (err=12002): timed out")
        self.assertEqual(attempts("tls_timeout"), [(12002, False)])
        # After the fallback every later hop uses TLS 1.2 alone, and a second
        # secure-channel failure ends the call even on another host.
        self.assert_failed("tls_once_per_call", TLS_TWICE)
        self.assertEqual(attempts("tls_once_per_call"), [(12175, False), (0, True), (12175, True)])
        result, events = self.case("tls_on_redirect")
        self.assertTrue(result["ok"], result)
        self.assertEqual(attempts("tls_on_redirect"), [(0, False), (12175, False), (0, True)])
        self.assertEqual(self.paths(events), [(self.h["main"], PIN + "tls/chain.exe"),
                                              (self.h["asset1"], "/tls/chain.exe")])

    def test_every_request_carries_the_user_agent(self):
        requests = requests_of(self.net_run.all_events)
        self.assertGreater(len(requests), 20)
        for request in requests:
            agents = [v for k, v in request["headers"] if k.lower() == "user-agent"]
            self.assertEqual(agents, [USER_AGENT], request["path"])
            self.assertEqual(request["method"], "GET")
            self.assertEqual(request["body_hex"], "")


class JsonApiTest(NetTestCase):
    BODY = b'{"platform":"windows","note":"\xe4\xb8\xad\x00\r\n"}'

    @classmethod
    def setUpClass(cls):
        b = cls.make_bed()
        h = cls.h
        api = h["api"]
        R = b.routes
        # URLs refused before any connection go first, so that no connection
        # left by an earlier case can be logged during them.
        refused = {
            "refused_release_host": f"https://{h['main']}/api/download",
            "refused_asset_host": f"https://{h['asset1']}/api/download",
            "refused_http": f"http://{api}/api/download",
            "refused_port": f"https://{api}:8443/api/download",
            "refused_userinfo": f"https://u:p@{api}/api/download",
            "refused_foreign": f"https://{FOREIGN_HOST}/api/download",
            "refused_fragment": f"https://{api}/api/download#x",
            "refused_empty": "",
        }
        for name, url in refused.items():
            b.post(name, url, b"{}")
        cls.refused = list(refused)
        R.append(route(api, "/api/download", method="POST",
                       body='{"download_url":"u","signature_url":"s","version":"1.0.10"}'))
        b.post("exact", f"https://{api}/api/download", cls.BODY)
        R.append(route(api, "/api/moved", 302, [("Location", f"https://{api}/api/download")],
                       body="moved"))
        b.post("redirect", f"https://{api}/api/moved", b"{}")
        R.append(route(api, "/api/status500", 500, body="server says no"))
        b.post("status500", f"https://{api}/api/status500", b"{}")
        limit = 1048576
        R.append(route(api, "/api/exact", body_size=limit))
        R.append(route(api, "/api/over", body_size=limit + 1))
        R.append(route(api, "/api/over_unannounced", body_size=limit + 1, content_length="none"))
        R.append(route(api, "/api/empty", body=""))
        R.append(route(api, "/api/cut", body_size=5000, cut_after=1000))
        for name in ("exact", "over", "over_unannounced", "empty", "cut"):
            b.post(f"size_{name}", f"https://{api}/api/{name}", b"{}")
        b.post("tls_retry", f"https://{api}/api/download", b"{}", fake="12175")
        b.post("tls_twice", f"https://{api}/api/download", b"{}", fake="12175,12175")
        b.post("tls_then_other", f"https://{api}/api/download", b"{}", fake="12175,12002")
        b.post("tls_channel", f"https://{api}/api/download", b"{}", fake="12157")
        b.session("session_default", False)
        b.session("session_tls12", True)
        cls.results, cls.net_run = b.run()

    def test_request_is_exactly_header_and_body(self):
        result, events = self.case("exact")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["status"], 200)
        self.assertIn(b'"download_url":"u"', bytes.fromhex(result["body_hex"]))
        (request,) = requests_of(events)
        self.assertEqual((request["method"], request["path"]), ("POST", "/api/download"))
        self.assertEqual(bytes.fromhex(request["body_hex"]), self.BODY)
        headers = request["headers"]
        by_name = {}
        for name, value in headers:
            by_name.setdefault(name.lower(), []).append(value)
        self.assertEqual(by_name.get("content-type"), ["application/json"])
        self.assertEqual(by_name.get("user-agent"), [USER_AGENT])
        self.assertEqual(by_name.get("content-length"), [str(len(self.BODY))])
        # Besides its one header the client adds nothing; the rest is WinHTTP's own.
        self.assertIn("host", by_name)
        self.assertLessEqual(set(by_name), {"content-type", "user-agent", "content-length",
                                            "host", "connection"})

    def test_redirect_is_returned_not_followed(self):
        result, events = self.case("redirect")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["status"], 302)
        self.assertEqual(bytes.fromhex(result["body_hex"]), b"moved")
        self.assertEqual(self.paths(events), [(self.h["api"], "/api/moved")])
        result, _ = self.case("status500")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["status"], 500)
        self.assertEqual(bytes.fromhex(result["body_hex"]), b"server says no")

    def test_response_size_cap(self):
        result, _ = self.case("size_exact")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["body_size"], 1048576)
        for name in ("size_over", "size_over_unannounced"):
            result, _ = self.case(name)
            self.assertFalse(result["ok"], name)
            self.assertEqual(result["error_text"], "API response too large", name)

    def test_answer_cut_short_fails(self):
        result, _ = self.case("size_cut")
        self.assertFalse(result["ok"], result)
        self.assertEqual(result["error_text"], "API response incomplete vs Content-Length")

    def test_empty_body(self):
        result, _ = self.case("size_empty")
        self.assertTrue(result["ok"], result)
        self.assertEqual((result["status"], result["body_size"]), (200, 0))
        self.assertEqual(result["error_text"], KEEP)

    def test_refused_urls_send_nothing(self):
        for name in self.refused:
            result, events = self.case(name)
            self.assertFalse(result["ok"], name)
            self.assertEqual(result["error_text"], "Refusing untrusted API URL", name)
            self.assertEqual(result["status"], 0, name)
            self.assertEqual(result["attempts"], [], name)
            self.assertEqual(events, [], name)

    def test_one_tls12_retry_after_secure_failure(self):
        def attempts(name):
            return [(a["fake"], a["tls12_only"]) for a in self.case(name)[0]["attempts"]]

        result, events = self.case("tls_retry")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["status"], 200)
        self.assertEqual(attempts("tls_retry"), [(12175, False), (0, True)])
        self.assertEqual(len(requests_of(events)), 1)
        for name, codes, text in (("tls_twice", [12175, 12175], "(err=12175)"),
                                  ("tls_then_other", [12175, 12002], "(err=12002)"),
                                  ("tls_channel", [12157], "(err=12157)")):
            result, events = self.case(name)
            self.assertFalse(result["ok"], name)
            self.assertTrue(result["error_text"].endswith(text), (name, result))
            self.assertEqual([c for c, _ in attempts(name)], codes, name)
            self.assertEqual([t for _, t in attempts(name)], [False, True][:len(codes)], name)
            self.assertEqual(events, [], name)

    def test_secure_session(self):
        result, _ = self.case("session_default")
        self.assertEqual(result, {"ok": True, "used_tls12_only": False, "error_text": KEEP})
        result, _ = self.case("session_tls12")
        self.assertEqual(result, {"ok": True, "used_tls12_only": True, "error_text": KEEP})


class BoundedWaitTest(NetTestCase):
    """Every wait ends within its bound: a server that accepts the request and
    never answers, response heads that are too large or never end, a body that
    trickles. Short limits (a 3 s receive time-out, at least 1024 bytes in
    every 3 s of a body) keep the cases to seconds; each stand-in misbehaves
    for far longer than the bound it must end at."""

    RECEIVE_MS = 3000
    MIN_BYTES = 1024
    NEVER = 90000  # ms: how long a stalled server keeps the connection open
    SEND_MS = 6000  # the send window of the retry case
    BOUND_S = 25  # a generous end for a 3 s bound on a loaded machine

    @classmethod
    def setUpClass(cls):
        b = cls.make_bed()
        api = cls.h["api"]
        R = b.routes
        b.limits("limits", cls.RECEIVE_MS, cls.MIN_BYTES)
        R.append(route(api, "/stall", stall_ms=cls.NEVER))
        R.append(route(api, "/api/stall", method="POST", stall_ms=cls.NEVER))
        b.download("download_stall", f"https://{api}/stall", allow=False)
        b.post("post_stall", f"https://{api}/api/stall", b"{}")
        # Heads of about 100 KB, complete; and just under the 64 KiB cap.
        R.append(route(api, "/big_head", header_lines=1000, header_line_bytes=100, body="x"))
        R.append(route(api, "/api/big_head", method="POST", header_lines=1000,
                       header_line_bytes=100, body="{}"))
        R.append(route(api, "/fitting_head", header_lines=600, header_line_bytes=100, body="x"))
        b.download("download_big_head", f"https://{api}/big_head", allow=False)
        b.post("post_big_head", f"https://{api}/api/big_head", b"{}")
        b.download("download_fitting_head", f"https://{api}/fitting_head", allow=False)
        # Header lines that never end, 100 bytes every 20 ms.
        for path, method in (("/endless_head", "GET"), ("/api/endless_head", "POST")):
            R.append(route(api, path, method=method, header_lines=10**9, header_line_bytes=100,
                           header_delay_ms=20, body="x"))
        b.download("download_endless_head", f"https://{api}/endless_head", allow=False)
        b.post("post_endless_head", f"https://{api}/api/endless_head", b"{}")
        # One byte every 100 ms is below the floor; 2000 bytes every 500 ms is
        # slow but passes, over several windows.
        R.append(route(api, "/trickle", body_size=4096, chunk_bytes=1, chunk_delay_ms=100))
        R.append(route(api, "/api/trickle", method="POST", body_size=4096, chunk_bytes=1,
                       chunk_delay_ms=100))
        R.append(route(api, "/slow", body_size=20000, chunk_bytes=2000, chunk_delay_ms=500))
        b.download("download_trickle", f"https://{api}/trickle", allow=False)
        b.post("post_trickle", f"https://{api}/api/trickle", b"{}")
        cls.slow_out = b.download("download_slow", f"https://{api}/slow", allow=False)
        # A body that stalls after more than 256 KiB is asked for again from
        # where it stopped.
        R.append(route(api, "/stall_after", body_size=320000, chunk_bytes=300000,
                       chunk_delay_ms=cls.NEVER, ranges="honour", etag='"s1"'))
        cls.stall_after_out = b.download("download_stall_after", f"https://{api}/stall_after",
                                         allow=False)
        # The client goes on normally after the requests it gave up.
        R.append(route(api, "/after", body_size=70000))
        b.download("download_after", f"https://{api}/after", allow=False)
        # A TLS 1.2 retry whose first attempt spent two thirds of the send
        # window sending, and which spends as long itself.
        b.limits("send_limits", cls.RECEIVE_MS, cls.MIN_BYTES, cls.SEND_MS)
        sending = "/%d" % (cls.SEND_MS * 2 // 3)
        b.download("download_retry_sending", f"https://{api}/after", allow=False,
                   fake="12175%s,12002%s" % (sending, sending))
        cls.results, cls.net_run = b.run()

    def assert_ended_in_bound(self, name, texts):
        result, _ = self.case(name)
        self.assertFalse(result["ok"], (name, result))
        self.assertIn(result["error_text"], texts, name)
        self.assertFalse(result.get("file_exists", False), name)
        self.assertGreaterEqual(result["elapsed_ms"], self.RECEIVE_MS * 0.9, name)
        self.assertLess(result["elapsed_ms"], self.BOUND_S * 1000, name)

    def test_stalled_server_ends_at_the_receive_time_out(self):
        self.assert_ended_in_bound("download_stall",
                                   ["Download timed out waiting for response headers"])
        self.assert_ended_in_bound("post_stall",
                                   ["API request timed out waiting for response headers"])

    def test_response_head_above_64_kib_is_refused(self):
        self.assert_failed("download_big_head", "Download response headers too large")
        result, _ = self.case("post_big_head")
        self.assertFalse(result["ok"], result)
        self.assertEqual(result["error_text"], "API response headers too large")
        result, _ = self.case("download_fitting_head")
        self.assertTrue(result["ok"], result)

    def test_endless_head_ends(self):
        # Windows refuses the head once it passes 64 KiB; Wine reads on, and
        # the receive time-out ends the wait.
        self.assert_ended_in_bound("download_endless_head", [
            "Download timed out waiting for response headers",
            "Download response headers too large"])
        self.assert_ended_in_bound("post_endless_head", [
            "API request timed out waiting for response headers",
            "API response headers too large"])

    def test_body_below_the_floor_fails(self):
        self.assert_ended_in_bound("download_trickle",
                                   ["Download too slow (fewer than 1024 bytes in 3 s)"])
        # Fewer than 256 KiB came before the floor: the line is hopeless, no retry.
        self.assertEqual(len(requests_of(self.case("download_trickle")[1])), 1)
        self.assert_ended_in_bound("post_trickle",
                                   ["API response too slow (fewer than 1024 bytes in 3 s)"])
        result, _ = self.case("download_slow")
        self.assertTrue(result["ok"], result)
        with open(self.slow_out, "rb") as f:
            self.assertEqual(f.read(), pattern_bytes(20000))

    def test_body_stalled_after_256_kib_resumes(self):
        result, events = self.case("download_stall_after")
        self.assertTrue(result["ok"], result)
        with open(self.stall_after_out, "rb") as f:
            self.assertEqual(f.read(), pattern_bytes(320000))
        ranges = [dict(r["headers"]).get("Range") for r in requests_of(events)]
        self.assertEqual(ranges, [None, "bytes=300000-"])

    def test_tls12_retry_has_a_send_window_of_its_own(self):
        result, _ = self.case("download_retry_sending")
        self.assertEqual(result["error_text"], "WinHTTP GET failed (err=12002): timed out")
        self.assertEqual([(a["fake"], a["tls12_only"]) for a in result["attempts"]],
                         [(12175, False), (12002, True)])

    def test_client_goes_on_after_giving_up(self):
        result, _ = self.case("download_after")
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["file_size"], 70000)


def header(request, name):
    return dict((k.lower(), v) for k, v in request["headers"]).get(name.lower())


def served(events, path):
    return sum(e["bytes"] for e in events if e["event"] == "served" and e["path"] == path)


def shifted(size, shift):
    """The body of an "etag_changes" route's request number `shift`."""
    pattern = bytes(range(256))
    pattern = (pattern[shift % 256:] + pattern[:shift % 256]) * (size // 256 + 1)
    return pattern[:size]


class ResumeTest(NetTestCase):
    """A body that ends early is asked for again from where it ended: a cut at
    the first, middle or last byte, servers that answer a range with the whole
    file, with a wrong Content-Range or with a file that changed, every
    connection cut, and a signed asset address that expired. Retries wait
    50 ms, 100 ms, ... here instead of 1, 2, ... s."""

    SIZE = 600000  # below the ranged size: one stream
    ETAG = '"v1"'
    DATE = "Wed, 16 Dec 2026 10:00:00 GMT"

    # name: (route options, ok, Range and If-Range of each request after the
    # first, the version of the file that must result (None: the pattern))
    CASES = {
        "cut_first": ({"cut_after": 1}, True, [("bytes=1-", ETAG)]),
        "cut_middle": ({"cut_after": SIZE // 2}, True, [("bytes=%d-" % (SIZE // 2), ETAG)]),
        "cut_last": ({"cut_after": SIZE - 1}, True, [("bytes=%d-" % (SIZE - 1), ETAG)]),
        "last_modified": ({"cut_after": 1000, "etag": None, "headers": [("Last-Modified", DATE)]},
                          True, [("bytes=1000-", DATE)]),
        "weak_etag": ({"cut_after": 1000, "etag": None, "headers": [("ETag", 'W/"w"')]},
                      True, [(None, None)]),
        "ranges_ignored": ({"cut_after": 1000, "ranges": None}, True, [("bytes=1000-", ETAG)]),
        "wrong_range": ({"cut_after": 1000, "ranges": "wrong"}, True,
                        [("bytes=1000-", ETAG), (None, None)]),
        "wrong_range_every_cut": ({"cut_after": 1000, "ranges": "wrong", "cut_requests": None},
                                  False, [("bytes=1000-", ETAG), (None, None)]),
        "changed": ({"cut_after": 1000, "etag_changes": True}, True, [("bytes=1000-", '"v1-1"')]),
        "every_cut": ({"cut_after": 1000, "cut_requests": None}, False,
                      [("bytes=1000-", ETAG), ("bytes=2000-", ETAG), ("bytes=3000-", ETAG),
                       ("bytes=4000-", ETAG), ("bytes=5000-", ETAG)]),
    }

    @classmethod
    def setUpClass(cls):
        b = cls.make_bed()
        api, main, a1 = cls.h["api"], cls.h["main"], cls.h["asset1"]
        R = b.routes
        b.limits("limits", 180000, 16384, first_retry_wait_ms=50)
        cls.outputs = {}
        for name, (options, _, _) in cls.CASES.items():
            entry = route(api, "/resume/" + name, body_size=cls.SIZE, log_served=True,
                          ranges="honour", etag=cls.ETAG, cut_requests=[1])
            for key, value in options.items():
                if key == "headers":
                    entry["headers"] = [list(h) for h in value]
                elif value is None:
                    entry.pop(key, None)
                else:
                    entry[key] = value
            R.append(entry)
            cls.outputs[name] = b.download(name, f"https://{api}/resume/{name}", allow=False)
        # A signed address that expired: the retry goes back to the caller's
        # URL, whose redirect names a new one.
        R.append(route(main, PIN + "expired.exe", 302, [("Location", f"https://{a1}/e?sig={{n}}")]))
        R.append(route(a1, "/e?sig=1", body_size=cls.SIZE, ranges="honour", etag=cls.ETAG,
                       cut_after=5000, cut_requests=[1], status_after=[1, 403]))
        R.append(route(a1, "/e?sig=2", body_size=cls.SIZE, ranges="honour", etag=cls.ETAG))
        cls.outputs["expired"] = b.download("expired", f"https://{main}{PIN}expired.exe")
        cls.results, cls.net_run = b.run()

    def test_cases(self):
        for name, (_, ok, later) in self.CASES.items():
            with self.subTest(name):
                result, events = self.case(name)
                requests = requests_of(events)
                self.assertEqual(result["ok"], ok, result)
                self.assertEqual([(header(r, "Range"), header(r, "If-Range"))
                                  for r in requests[1:]], later)
                self.assertIsNone(header(requests[0], "Range"))
                self.assertEqual([r[2] for r in result["retries"]],
                                 list(range(1, len(result["retries"]) + 1)))
                if not ok:
                    self.assertEqual(result["error_text"], "Download incomplete vs Content-Length")
                    self.assertFalse(result["file_exists"])
                    continue
                with open(self.outputs[name], "rb") as f:
                    body = f.read()
                if name == "changed":
                    # Never a file of mixed content: the second version whole.
                    self.assertEqual(body, shifted(self.SIZE, 2))
                else:
                    self.assertEqual(body, pattern_bytes(self.SIZE))
                if later[0][0] is not None and name != "ranges_ignored" and name != "wrong_range":
                    self.assertLessEqual(served(events, "/resume/" + name), 1.15 * self.SIZE)

    def test_bytes_written_in_order_are_told_from_byte_0(self):
        # What the install stage hashes while the file arrives: runs that begin
        # at byte 0, the last one the file's own first bytes. A resumed body is
        # not told (the read-back hashes it); a whole answer starts again at 0.
        for name, (_, ok, _) in self.CASES.items():
            if not ok:
                continue
            with self.subTest(name):
                result, _ = self.case(name)
                runs = result["in_order"]
                self.assertTrue(runs and all(begin == 0 for begin, _ in runs), runs)
                with open(self.outputs[name], "rb") as f:
                    prefix = f.read()[:runs[-1][1]]
                self.assertEqual(result["in_order_sha256"], hashlib.sha256(prefix).hexdigest())
        self.assertEqual(self.case("cut_middle")[0]["in_order"], [[0, self.SIZE // 2]])
        self.assertEqual(self.case("ranges_ignored")[0]["in_order"], [[0, 1000], [0, self.SIZE]])

    def test_every_retry_is_announced_with_the_bytes_it_keeps(self):
        result, _ = self.case("every_cut")
        self.assertEqual(result["retries"], [[1000 * n, self.SIZE, n] for n in range(1, 6)])
        result, _ = self.case("weak_etag")
        self.assertEqual(result["retries"], [[0, self.SIZE, 1]])

    def test_expired_address_sends_the_retry_back_to_the_callers_url(self):
        result, events = self.case("expired")
        self.assertTrue(result["ok"], result)
        with open(self.outputs["expired"], "rb") as f:
            self.assertEqual(f.read(), pattern_bytes(self.SIZE))
        requests = requests_of(events)
        self.assertEqual([r["path"] for r in requests],
                         [PIN + "expired.exe", "/e?sig=1", "/e?sig=1", PIN + "expired.exe",
                          "/e?sig=2"])
        self.assertEqual(header(requests[-1], "Range"), "bytes=5000-")


class RangesTest(NetTestCase):
    """A file of at least 2 MiB from a server that serves ranges comes as one
    stream until that stream's remaining time is worth more connections, then
    as up to four ranges at once: against a per-connection cap each connection
    carries a quarter of the file, cut soon after the first head; a fast line
    whose connections are slow to set up keeps its one stream; a first stream
    cut before the split resumes and still splits; a kept download's record
    says exactly what the cut file holds; a cut range resumes alone; a wrong
    Content-Range, a file that changes and a total above the cap or beside the
    pin end right."""

    SIZE = 4 * 1024 * 1024
    RATE = 1024 * 1024  # bytes a second on each connection
    ETAG = '"r1"'
    # Every connection to the slow host waits this long before its TLS
    # handshake. One stream on it is cut only when, after at least one
    # set-up, its rest would take above three set-ups: at loopback speed
    # (about 100 MiB/s for one stream under Wine, 20 to 40 ms for the file)
    # it ends long before its first set-up has passed, and even a line forty
    # times slower (2.5 MiB/s, a quarter of the file in one set-up) would not
    # be cut. A build that splits at the first head sends four requests here.
    SET_UP_MS = 400

    @classmethod
    def setUpClass(cls):
        b = cls.make_bed()
        api = cls.h["api"]
        R = b.routes
        b.limits("limits", 180000, 16384, first_retry_wait_ms=50)
        cap = 8 * 1024 * 1024

        def ranged(path, **options):
            entry = route(api, path, body_size=cls.SIZE, log_served=True, ranges="honour",
                          etag=cls.ETAG)
            entry.update(options)
            R.append(entry)
            return f"https://{api}{path}"

        slow = cls.h["asset1"]
        R.append(setup_delay(slow, cls.SET_UP_MS))

        # Each answer closes its connection, so that every request pays the
        # set-up: Wine's WinHTTP keeps idle connections for any later session
        # of the process, and a reused one is set up in a millisecond or two.
        def slow_set_up(path, **options):
            entry = route(slow, path, headers=[("Connection", "close")], body_size=cls.SIZE,
                          log_served=True, ranges="honour", etag=cls.ETAG)
            entry.update(options)
            R.append(entry)
            return f"https://{slow}{path}"

        cls.outputs = {}
        cls.outputs["single"] = b.download("single", ranged("/single", rate=cls.RATE, ranges=None),
                                           cap, False)
        cls.outputs["ranged"] = b.download("ranged", ranged("/ranged", rate=cls.RATE), cap, False)
        for name, pinned in (("fast", 0), ("fast_pinned", cls.SIZE)):
            cls.outputs[name] = b.download(name, slow_set_up("/" + name), cap, True, pinned=pinned)
        # Capped and slow to set up: the first stream is cut right after its
        # head, long before one set-up has passed, so it cannot have split.
        cls.outputs["cut_before_split"] = b.download(
            "cut_before_split", slow_set_up("/cut_before_split", rate=cls.RATE, cut_after=1000,
                                            cut_requests=[1]), cap, True)
        # Kept: the other ranges are refused (503) once the first stream has
        # split, which then ends its own piece.
        cls.outputs["kept_split"] = b.download_kept(
            "kept_split", ranged("/kept_split", rate=cls.RATE, status_after=[1, 503]), cap,
            cls.SIZE, 0)
        # Capped and pinned: the first stream ends at its piece, so the server
        # logs its answer as served once the stream has stopped.
        cls.outputs["pinned_capped"] = b.download("pinned_capped",
                                                  ranged("/pinned_capped", rate=cls.RATE), cap,
                                                  False, pinned=cls.SIZE)
        cls.outputs["cut"] = b.download(
            "cut", ranged("/cut", rate=cls.RATE, cut_after=100000, cut_requests=[3]), cap, False,
            pinned=cls.SIZE)
        cls.outputs["wrong"] = b.download("wrong", ranged("/wrong", ranges="wrong"), cap, False)
        cls.outputs["changed"] = b.download(
            "changed", ranged("/changed", rate=cls.RATE, etag_changes=True), cap, False)
        b.download("over_cap", ranged("/over_cap"), cls.SIZE - 1, False)
        b.download("beside_pin", ranged("/beside_pin"), cap, False, pinned=cls.SIZE + 1)
        cls.results, cls.net_run = b.run()

    def body(self, name):
        with open(self.outputs[name], "rb") as f:
            return f.read()

    def assert_cut_from(self, requests, name):
        """The requests after the first ask for the rest of the file beyond
        the first stream's piece, in ranges that meet and end at the file's
        end, each of them about a quarter of what was left. Returns where
        the first of them begins (where the first stream's piece ends)."""
        asked = [header(r, "Range") for r in requests]
        bounds = sorted((tuple(h[len("bytes="):].split("-")) for h in asked),
                        key=lambda bound: int(bound[0]))
        self.assertEqual(len(bounds), 3, (name, asked))
        self.assertEqual(bounds[-1][1], "", (name, asked))
        for (_, last), (first, _) in zip(bounds, bounds[1:]):
            self.assertEqual(int(last) + 1, int(first), (name, asked))
        begin = int(bounds[0][0])
        quarter = (self.SIZE - begin) / 3
        for first, last in bounds[:-1]:
            self.assertLessEqual(abs(int(last) + 1 - int(first) - quarter), 1, (name, asked))
        return begin

    def test_ranges_beat_a_per_connection_cap(self):
        single, _ = self.case("single")
        ranged, events = self.case("ranged")
        self.assertTrue(single["ok"], single)
        self.assertTrue(ranged["ok"], ranged)
        self.assertEqual(self.body("ranged"), pattern_bytes(self.SIZE))
        requests = requests_of(events)
        self.assertEqual(header(requests[0], "Range"), "bytes=0-")
        # Cut soon after the head: the first stream's piece is little more
        # than a quarter.
        self.assertLessEqual(self.assert_cut_from(requests[1:], "ranged"), 0.3 * self.SIZE)
        # Each connection carries about a quarter (the first may read a little
        # past its range before it closes), so the capped time is a quarter.
        # A served event may come after the download has returned: all of the
        # run's events of this path count.
        per_connection = [e["bytes"] for e in self.net_run.all_events
                          if e["event"] == "served" and e["path"] == "/ranged"]
        self.assertEqual(len(per_connection), 4)
        self.assertLessEqual(max(per_connection), 0.3 * self.SIZE)
        # A generous bound on the wall time for a loaded machine (about 0.3x measured).
        self.assertLess(ranged["elapsed_ms"], 0.7 * single["elapsed_ms"], (ranged, single))

    def test_the_other_ranges_start_at_the_first_head(self):
        # At the cap each range's body takes about a second: the three other
        # requests come while the first answer's body is still being sent, not
        # after any answer ended.
        result, _ = self.case("pinned_capped")
        self.assertTrue(result["ok"], result)
        self.assertEqual(self.body("pinned_capped"), pattern_bytes(self.SIZE))
        kinds = [e["event"] for e in self.net_run.all_events
                 if e["event"] in ("request", "served") and e["path"] == "/pinned_capped"]
        self.assertEqual(kinds.count("request"), 4)
        # A served event may come after the download has returned; its place
        # among the requests is what counts.
        self.assertEqual(kinds[:4], ["request"] * 4, kinds)

    def test_a_fast_line_slow_to_set_up_keeps_one_stream(self):
        for name in ("fast", "fast_pinned"):
            with self.subTest(name):
                result, events = self.case(name)
                self.assertTrue(result["ok"], result)
                self.assertEqual(self.body(name), pattern_bytes(self.SIZE))
                self.assertEqual([header(r, "Range") for r in requests_of(events)], ["bytes=0-"])
                self.assertEqual(served(self.net_run.all_events, "/" + name), self.SIZE)

    def test_a_pinned_size_asks_from_byte_0_open_ended(self):
        result, events = self.case("pinned_capped")
        self.assertTrue(result["ok"], result)
        requests = requests_of(events)
        self.assertEqual(header(requests[0], "Range"), "bytes=0-")
        self.assert_cut_from(requests[1:], "pinned_capped")
        # The first stream stops at its piece's end: at the cap the server is
        # at most one paced send (a twentieth of the rate) ahead of it.
        self.assertLessEqual(served(self.net_run.all_events, "/pinned_capped"),
                             self.SIZE + self.RATE // 20)

    def test_a_first_stream_cut_before_the_split_resumes_and_splits(self):
        result, events = self.case("cut_before_split")
        self.assertTrue(result["ok"], result)
        self.assertEqual(self.body("cut_before_split"), pattern_bytes(self.SIZE))
        requests = requests_of(events)
        self.assertEqual([header(r, "Range") for r in requests[:2]], ["bytes=0-", "bytes=1000-"])
        self.assertEqual([header(r, "If-Range") for r in requests[1:]], [self.ETAG] * 4)
        self.assert_cut_from(requests[2:], "cut_before_split")
        self.assertEqual(len(result["retries"]), 1)
        self.assertLessEqual(served(self.net_run.all_events, "/cut_before_split"),
                             self.SIZE + self.RATE // 20)

    def test_a_kept_record_says_what_the_cut_file_holds(self):
        result, events = self.case("kept_split")
        self.assertFalse(result["ok"], result)
        self.assertEqual(result["error_text"], "HTTP error 503")
        # The first refusal ends the download, so a range whose thread comes
        # after it is not asked for; the lowest one always is, and it begins
        # where the first stream's piece ends.
        requests = requests_of(events)
        self.assertGreaterEqual(len(requests), 2, requests)
        end = min(int(header(r, "Range")[len("bytes="):].split("-")[0]) for r in requests[1:])
        self.assertEqual(result["held_total"], self.SIZE)
        self.assertEqual(result["held"], [[0, end]])
        self.assertEqual(self.body("kept_split")[:end], pattern_bytes(end))

    def test_a_cut_range_resumes_alone(self):
        result, events = self.case("cut")
        self.assertTrue(result["ok"], result)
        self.assertEqual(self.body("cut"), pattern_bytes(self.SIZE))
        self.assertEqual(len(requests_of(events)), 5)
        self.assertEqual(len(result["retries"]), 1)
        self.assertLessEqual(served(events, "/cut"), 1.15 * self.SIZE)

    def test_answers_that_do_not_fit_end_right(self):
        # A wrong Content-Range: the file again as one plain GET.
        result, events = self.case("wrong")
        self.assertTrue(result["ok"], result)
        self.assertEqual(self.body("wrong"), pattern_bytes(self.SIZE))
        self.assertEqual([header(r, "Range") for r in requests_of(events)], ["bytes=0-", None])
        # A file that changed under the ranges: one version whole, never mixed.
        result, events = self.case("changed")
        self.assertTrue(result["ok"], result)
        last = requests_of(events)[-1]
        self.assertIsNone(header(last, "Range"))
        self.assertEqual(self.body("changed"), shifted(self.SIZE, len(requests_of(events))))
        # The total of the first answer is checked before any range starts.
        self.assert_failed("over_cap", "Download exceeded size limit", [(self.h["api"], "/over_cap")])
        self.assert_failed("beside_pin", "Content-Length mismatch vs pinned size",
                           [(self.h["api"], "/beside_pin")])


class DownloadFaultsTest(NetTestCase):
    """Paths on which a download must not report success over missing bytes,
    end the process, give up on a line that works, or refuse what a plain GET
    would fetch: a caller that reaches its wait late, threads that cannot be
    started, a line that cuts every 300,000 bytes, a server that refuses the
    first request's range, and a secure-channel fallback that the retries
    must keep."""

    SIZE = 4 * 1024 * 1024
    CUT_SIZE = 2000000  # below the ranged size: one stream, cut six times
    RATE = 1024 * 1024  # a line that splits: 4 s for one stream
    ETAG = '"f1"'

    @classmethod
    def setUpClass(cls):
        b = cls.make_bed()
        api = cls.h["api"]
        R = b.routes
        b.limits("limits", 180000, 16384, first_retry_wait_ms=50)
        cap = 8 * 1024 * 1024

        def ranged(path, size=cls.SIZE, **options):
            entry = route(api, path, body_size=size, log_served=True, ranges="honour",
                          etag=cls.ETAG)
            entry.update(options)
            R.append(entry)
            return f"https://{api}{path}"

        cls.outputs = {}
        # The first range has ended by the time the caller waits (both of its
        # wait's events are set): the other ranges must still come.
        b.seams("late_seam", late_split_wait_ms=3000)
        cls.outputs["late_pinned"] = b.download(
            "late_pinned", ranged("/late_pinned", rate=cls.RATE), cap, False, pinned=cls.SIZE)
        cls.outputs["late"] = b.download("late", ranged("/late", rate=cls.RATE), cap, False)
        # Thread starts that fail: a failed download with its reason, and the
        # process goes on to the next command.
        for allowed in (0, 1):
            b.seams(f"threads_seam{allowed}", thread_starts_allowed=allowed)
            cls.outputs[f"threads{allowed}"] = b.download(
                f"threads{allowed}", ranged(f"/threads{allowed}", rate=cls.RATE), cap, False,
                pinned=cls.SIZE)
        b.seams("no_seams")
        cls.outputs["cuts"] = b.download(
            "cuts", ranged("/cuts", cls.CUT_SIZE, cut_after=300000), cap, False)
        for status in (416, 501):
            cls.outputs[f"refused{status}"] = b.download(
                f"refused{status}", ranged(f"/refused{status}", range_status=status), cap, False)
        cls.outputs["tls_kept"] = b.download(
            "tls_kept", ranged("/tls_kept", 600000, cut_after=1000, cut_requests=[1]), cap, False,
            fake="12175")
        # Four ranges at 256 KiB/s each (4 s a range); the second record
        # (the first comes with the first bytes, before the file is cut)
        # takes 2 s to write.
        cls.outputs["slow_record"] = b.download_kept(
            "slow_record", ranged("/slow_record", rate=256 * 1024), cap, cls.SIZE, 2000)
        cls.results, cls.net_run = b.run()

    def body(self, name):
        with open(self.outputs[name], "rb") as f:
            return f.read()

    def test_late_wait_still_fetches_every_range(self):
        for name in ("late_pinned", "late"):
            with self.subTest(name):
                result, events = self.case(name)
                self.assertTrue(result["ok"], result)
                self.assertEqual(self.body(name), pattern_bytes(self.SIZE))
                self.assertEqual(len(requests_of(events)), 4)

    def test_a_thread_that_cannot_start_fails_the_download(self):
        for allowed in (0, 1):
            with self.subTest(allowed):
                self.assert_failed(f"threads{allowed}", "Cannot start download thread")

    def test_retries_with_progress_do_not_run_out(self):
        result, events = self.case("cuts")
        self.assertTrue(result["ok"], result)
        with open(self.outputs["cuts"], "rb") as f:
            self.assertEqual(f.read(), pattern_bytes(self.CUT_SIZE))
        self.assertEqual([r[2] for r in result["retries"]], [1, 2, 3, 4, 5, 6])
        self.assertEqual([header(r, "Range") for r in requests_of(events)[1:]],
                         ["bytes=%d-" % (300000 * n) for n in range(1, 7)])

    def test_a_refused_first_range_asks_again_without_range(self):
        for status in (416, 501):
            with self.subTest(status):
                result, events = self.case(f"refused{status}")
                self.assertTrue(result["ok"], result)
                self.assertEqual(self.body(f"refused{status}"), pattern_bytes(self.SIZE))
                self.assertEqual([header(r, "Range") for r in requests_of(events)],
                                 ["bytes=0-", None])

    def test_a_slow_record_holds_up_no_other_range(self):
        # The record is written outside the download's locks: the other
        # ranges go on writing, and reporting, while it is written.
        result, _ = self.case("slow_record")
        self.assertTrue(result["ok"], result)
        self.assertEqual(self.body("slow_record"), pattern_bytes(self.SIZE))
        self.assertGreater(result["records"], 1)
        self.assertGreater(result["progress_while_keeping"], 0, result)

    def test_the_tls12_fallback_holds_for_the_retries(self):
        result, _ = self.case("tls_kept")
        self.assertTrue(result["ok"], result)
        self.assertEqual([(a["fake"], a["tls12_only"]) for a in result["attempts"]],
                         [(12175, False), (0, True), (0, True)])


class UnfinishedRequestsTest(NetTestCase):
    """A server that never sends a head: every download gives its request up
    at the head's deadline, and under Wine the given-up request's thread stays
    blocked until the server closes. The threads left so are bounded, and a
    request beyond them is not started, with a text that says why."""

    DOWNLOADS = 12
    BOUND = 8  # kMaxUnfinishedRequests

    @classmethod
    def setUpClass(cls):
        b = cls.make_bed()
        api = cls.h["api"]
        b.routes.append(route(api, "/silent", stall_ms=60000))
        b.routes.append(route(api, "/warm", body="warm"))
        b.limits("limits", 1000, 16384)
        # A first download starts the platform's own threads (and leaves its
        # request thread idle for the next request).
        b.download("warm", f"https://{api}/warm", allow=False)
        b._add("threads_before", ["threads"])
        for n in range(cls.DOWNLOADS):
            b.download(f"silent{n}", f"https://{api}/silent", allow=False)
        b._add("threads_after", ["threads"])
        cls.results, cls.net_run = b.run()

    def test_given_up_requests_are_bounded(self):
        grown = self.case("threads_after")[0]["threads"] - self.case("threads_before")[0]["threads"]
        # The given-up requests' threads, and room for two of the platform's
        # own (without the bound, every download leaves one more: 11 or 12).
        self.assertLessEqual(grown, self.BOUND + 2)
        texts = [self.case(f"silent{n}")[0]["error_text"] for n in range(self.DOWNLOADS)]
        waited = "Download timed out waiting for response headers"
        refused = "Download not started: 8 earlier requests are still unfinished"
        self.assertEqual(texts, [waited] * self.BOUND + [refused] * (self.DOWNLOADS - self.BOUND))


class SystemErrorWordsTest(NetTestCase):
    """Real connections that fail on a system error: the text keeps the code
    and names it in words, so that no one has to look the number up."""

    @classmethod
    def setUpClass(cls):
        b = cls.make_bed()
        h = cls.h
        b.routes.append(route(h["api"], "/drop", drop=True))
        b.routes.append(route(h["api"], "/api/download", method="POST", drop=True))
        b.download("unresolved", f"https://{h['asset1']}/a.exe")
        b.download("nothing_listens", f"https://{h['asset2']}/a.exe")
        b.download("no_answer", f"https://{h['api']}/drop", allow=False)
        b.post("post_no_answer", f"https://{h['api']}/api/download", b"{}")
        cls.results, cls.net_run = b.run(down_hosts=(h["asset2"],), unnamed_hosts=(h["asset1"],))

    def test_system_errors_are_named(self):
        # A connection closed without an answer is 12152 under Wine 8; Windows
        # may report it as 12030.
        no_answer = "failed (err=12152): invalid answer from the server"
        ended = "failed (err=12030): connection ended by the server or the network"
        cases = {
            "unresolved": ["WinHTTP GET failed (err=12007): server name not resolved"],
            "nothing_listens": ["WinHTTP GET failed (err=12029): cannot connect to the server"],
            "no_answer": ["WinHTTP GET " + no_answer, "WinHTTP GET " + ended],
            "post_no_answer": ["WinHTTP POST request " + no_answer, "WinHTTP POST request " + ended],
        }
        for name, texts in cases.items():
            result, events = self.case(name)
            self.assertFalse(result["ok"], name)
            self.assertIn(result["error_text"], texts, name)
            self.assertFalse(result.get("file_exists", False), name)
            if name in ("unresolved", "nothing_listens"):
                self.assertEqual(events, [], name)


class UntrustedCertificateTest(NetTestCase):
    """Certificate checks stay on: the same hosts with a certificate from a CA
    that the system does not trust."""

    @classmethod
    def setUpClass(cls):
        b = cls.make_bed()
        h = cls.h
        b.routes.append(route(h["api"], "/rogue/file", body="x"))
        b.routes.append(route(h["api"], "/api/download", body="{}"))
        b.routes.append(route(h["main"], PIN + "rogue.exe", body="x"))
        b.download("download_api", f"https://{h['api']}/rogue/file", allow=False)
        b.download("download_main", f"https://{h['main']}{PIN}rogue.exe")
        b.post("post", f"https://{h['api']}/api/download", b"{}")
        cls.results, cls.net_run = b.run(rogue_hosts=(h["api"], h["main"]))

    def test_untrusted_certificate_fails(self):
        # Wine reports a refused chain as 12157; Windows as 12175 (after the
        # one TLS 1.2 retry).
        for name in ("download_api", "download_main", "post"):
            result, events = self.case(name)
            self.assertFalse(result["ok"], name)
            self.assertRegex(result["error_text"],
                             r"^WinHTTP (GET|POST request) failed \(err=121(57|75)\)(: .+)?$")
            self.assertFalse(result.get("file_exists", False), name)
            self.assertEqual(requests_of(events), [], name)
            self.assertIn("connect", [e["event"] for e in events], name)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Scripted HTTPS stand-in for the release host and the vendor API.

    standin_server.py CONFIG_JSON

CONFIG_JSON:
  log     file that receives one JSON event per line (connect, handshake,
          handshake_failed, request)
  ready   file created once every listener is bound
  hosts   [{"name", "ip", "cert", "key"}]: one TLS listener on ip:443 each
  routes_file? a JSON file holding the routes list, read again whenever it
          changes (a test bed that stays up while tests change the answers);
          without it the "routes" member is used
  down_file? a JSON file holding a list of host names whose listeners are
          closed while they are listed (nothing listens at their address)
          and opened again when they are not; each change is logged as a
          "listening" event with the names of the hosts that listen
  routes  [{"host", "path", "method"?, "status"?, "headers"? [[name, value]],
            body: "body" (text) | "body_hex" | "body_size" (pattern bytes) |
                  "body_file",
            "content_length"?: "auto" (default) | "none" (close-delimited) |
                               "chunked" | any literal header text,
            "extra_bytes"?: bytes sent after the announced body,
            "cut_after"?: close the connection after this many body bytes,
            "cut_requests"?: [n, ...]: cut only the route's n-th requests
                  (counted from 1, in the order they came), not every one,
            "cut_at"?: cut once, just before this byte of the file: the first
                  answer that gets there (has sent every byte before it) ends
                  there (an answer whose client stopped reading earlier is not
                  the one cut),
            "ranges"?: "honour": Range ("bytes=A-" or "bytes=A-B") answered
                  206 with Content-Range, and If-Range compared with the
                  route's ETag and Last-Modified header; "wrong": the same 206 but a Content-Range one
                  byte off; absent: Range is ignored (200, the whole body),
            "etag"?: the strong ETag sent with every answer,
            "etag_changes"?: true: the ETag and the body change with every
                  request (the n-th request's ETag is etag + "-n", its byte i
                  is (i + n) mod 256 for body_size),
            "rate"?: at most this many body bytes a second on each connection,
            "status_after"?: [n, status]: the route's requests after the n-th
                  are answered with this status instead (an address that
                  expired),
            "range_status"?: a request with a Range header is answered with
                  this status and an empty body (a server that refuses
                  ranges: 416, 501),
            "log_served"?: true: a "served" event after each answer,
            "chunk_bytes"?, "chunk_delay_ms"?: a slow line: the body is sent
                  in pieces of chunk_bytes, each after the previous one and
                  a pause of chunk_delay_ms (so the whole answer takes about
                  pieces x delay),
            "drop"?: true: close the connection without any answer,
            "stall_ms"?: read the request, then send nothing for this long
                  and close the connection (a server that never answers),
            "header_lines"?, "header_line_bytes"?, "header_delay_ms"?:
                  after the status line, this many filler header lines of
                  about header_line_bytes each, each after a pause of
                  header_delay_ms (endless in effect when the count is huge)
                  before the route's own headers}]
          A route without a path, {"host", "setup_delay_ms"}, is no answer but
          the host's connection set-up: every new connection to the host
          waits this long before its TLS handshake (a line with a slow
          set-up, as to a far server; the body then comes at loopback speed).
A request that matches no route is answered 404 and logged like any other.
The request event is written before the answer, so a client that has its
answer knows that the server's record of it is complete. With "log_served"
in its route, each answer is followed by a "served" event with the body bytes
that the connection took (a test's measure of the bytes a download cost)."""

import http.server
import json
import os
import re
import socket
import socketserver
import ssl
import sys
import threading
import time

PATTERN = bytes(range(256)) * 256  # 64 KiB


def pattern_bytes(size):
    """The body used for "body_size": byte i is i mod 256."""
    whole, rest = divmod(size, len(PATTERN))
    return PATTERN * whole + PATTERN[:rest]


class EventLog:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def write(self, event):
        with self._lock:
            self._file.write(json.dumps(event) + "\n")
            self._file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, OSError):
            self.close_connection = True

    def _serve(self):
        server = self.server
        self._served = 0
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            # The client sends the body after the header block, as a write of
            # its own that its Nagle's algorithm holds until the header block
            # is acknowledged: acknowledge it now, not after the delayed-ACK
            # pause (about 40 ms).
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        body = self.rfile.read(length) if length > 0 else b""
        server.log.write({
            "event": "request", "host": server.name, "tls_version": self.connection.version(),
            "method": self.command, "path": self.path, "request_version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
        })
        route = server.find_route(self.command, self.path)
        if route is None:
            route = {"status": 404, "body": "no route"}
        number = server.count_request(self.path)
        try:
            self._answer(route, number)
        finally:
            if route.get("log_served"):
                server.log.write({"event": "served", "host": server.name, "path": self.path,
                                  "number": number, "range": self.headers.get("Range"),
                                  "bytes": self._served})

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = _serve

    def _body_source(self, route, number):
        """Returns (announced size, iterator of chunks)."""
        if "body_file" in route:
            path = route["body_file"]
            size = os.path.getsize(path)

            def chunks():
                with open(path, "rb") as f:
                    while True:
                        block = f.read(len(PATTERN))
                        if not block:
                            return
                        yield block
            return size, chunks()
        if "body_size" in route:
            size = int(route["body_size"])
            shift = number % 256 if route.get("etag_changes") else 0
            pattern = PATTERN[shift:] + PATTERN[:shift]

            def chunks():
                left = size
                while left > 0:
                    block = pattern[:min(left, len(pattern))]
                    left -= len(block)
                    yield block
            return size, chunks()
        if "body_hex" in route:
            data = bytes.fromhex(route["body_hex"])
        else:
            data = route.get("body", "").encode("utf-8")
        return len(data), iter([data] if data else [])

    @staticmethod
    def _skip(chunks, start, length):
        """The bytes [start, start + length) of the body."""
        offset = 0
        for block in chunks:
            end = offset + len(block)
            if end > start and length > 0:
                piece = block[max(0, start - offset):]
                piece = piece[:length]
                length -= len(piece)
                yield piece
            offset = end
            if length <= 0:
                return

    @staticmethod
    def _rated(chunks, rate):
        """The body at no more than `rate` bytes a second."""
        started = time.monotonic()
        sent = 0
        piece = max(1024, rate // 20)
        for block in chunks:
            while block:
                part, block = block[:piece], block[piece:]
                due = started + sent / rate
                now = time.monotonic()
                if due > now:
                    time.sleep(due - now)
                sent += len(part)
                yield part

    def _range(self, route, number, size):
        """(status, first, length, extra headers) of a ranged answer, or None
        for the whole body."""
        mode = route.get("ranges")
        wanted = self.headers.get("Range")
        if mode not in ("honour", "wrong") or not wanted:
            return None
        validators = [self._etag(route, number)] + [
            value for name, value in route.get("headers", []) if name.lower() == "last-modified"]
        condition = self.headers.get("If-Range")
        if condition is not None and condition not in validators:
            return None
        match = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted)
        if not match:
            return None
        first = int(match.group(1))
        last = int(match.group(2)) if match.group(2) else size - 1
        last = min(last, size - 1)
        if first > last:
            return (416, 0, 0, [("Content-Range", "bytes */%d" % size)])
        shown = first + 1 if mode == "wrong" else first
        return (206, first, last - first + 1,
                [("Content-Range", "bytes %d-%d/%d" % (shown, last, size))])

    @staticmethod
    def _etag(route, number):
        etag = route.get("etag")
        if etag and route.get("etag_changes"):
            return '"%s-%d"' % (etag.strip('"'), number)
        return etag

    @staticmethod
    def _cut(chunks, limit):
        for block in chunks:
            if limit <= 0:
                return
            yield block[:limit]
            limit -= len(block)

    @staticmethod
    def _cut_once(chunks, limit, take):
        """`chunks` ended after `limit` bytes if `take()`, asked once they
        have been sent, says so."""
        sent = 0
        for block in chunks:
            if sent <= limit < sent + len(block):
                if limit > sent:
                    yield block[:limit - sent]
                if take():
                    return
                block = block[limit - sent:]
                sent = limit
            yield block
            sent += len(block)

    @staticmethod
    def _paced(chunks, piece, delay):
        """Re-cuts the body into pieces of `piece` bytes, each sent after a
        pause of `delay` seconds (none before the first)."""
        pending = b""
        first = True
        for block in chunks:
            pending += block
            while len(pending) >= piece:
                if not first:
                    time.sleep(delay)
                first = False
                yield pending[:piece]
                pending = pending[piece:]
        if pending:
            if not first:
                time.sleep(delay)
            yield pending

    def _filler_headers(self, route):
        line_bytes = max(16, int(route.get("header_line_bytes", 100)))
        delay = int(route.get("header_delay_ms", 0)) / 1000.0
        for index in range(int(route["header_lines"])):
            if delay:
                time.sleep(delay)
            name = "X-Filler-%d: " % index
            self.wfile.write((name + "f" * max(1, line_bytes - len(name) - 2) + "\r\n").encode())
            if delay:
                self.wfile.flush()

    def _answer(self, route, number):
        if route.get("drop"):
            self.close_connection = True
            return
        if "stall_ms" in route:
            time.sleep(int(route["stall_ms"]) / 1000.0)
            self.close_connection = True
            return
        size, chunks = self._body_source(route, number)
        whole_size = size
        first = 0
        mode = route.get("content_length", "auto")
        status = int(route.get("status", 200))
        if "status_after" in route and number > int(route["status_after"][0]):
            status = int(route["status_after"][1])
        if "range_status" in route and self.headers.get("Range"):
            status = int(route["range_status"])
            chunks = iter([])
            size = 0
        ranged = self._range(route, number, size) if status == 200 else None
        if ranged is not None:
            status, first, length, range_headers = ranged
            chunks = self._skip(chunks, first, length)
            size = length
        self.send_response(status)
        etag = self._etag(route, number)
        if etag:
            self.send_header("ETag", etag)
        if ranged is not None:
            for name, value in range_headers:
                self.send_header(name, value)
        if "header_lines" in route:
            self.flush_headers()
            try:
                self._filler_headers(route)
            except (ConnectionError, ssl.SSLError, OSError):
                self.close_connection = True
                return
        for name, value in route.get("headers", []):
            # "{n}" in a value stands for the number of this request.
            self.send_header(name, value.replace("{n}", str(number)))
        if mode == "auto":
            self.send_header("Content-Length", str(size))
        elif mode == "none":
            self.send_header("Connection", "close")
            self.close_connection = True
        elif mode == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            # A literal value the client may not understand: end the body by
            # closing the connection.
            self.send_header("Content-Length", mode)
            self.close_connection = True
        extra = int(route.get("extra_bytes", 0))
        if extra and mode != "none":
            # The surplus must not be read as the next answer on a reused
            # connection.
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        cut_after = route.get("cut_after")
        cut_requests = route.get("cut_requests")
        if cut_after is not None and (cut_requests is None or number in cut_requests):
            chunks = self._cut(chunks, int(cut_after))
            self.close_connection = True
        if "cut_at" in route and first <= int(route["cut_at"]) < first + size <= whole_size:
            key = (self.path, int(route["cut_at"]))

            def take_cut():
                if not self.server.take_cut(key):
                    return False
                self.close_connection = True
                return True

            chunks = self._cut_once(chunks, int(route["cut_at"]) - first, take_cut)
        if route.get("rate"):
            chunks = self._rated(chunks, int(route["rate"]))
        paced = "chunk_bytes" in route or "chunk_delay_ms" in route
        if paced:
            chunks = self._paced(chunks, max(1, int(route.get("chunk_bytes", len(PATTERN)))),
                                 int(route.get("chunk_delay_ms", 0)) / 1000.0)
        try:
            for block in chunks:
                if mode == "chunked":
                    self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
                else:
                    self.wfile.write(block)
                if paced or route.get("rate"):
                    self.wfile.flush()
                self._served += len(block)
            if mode == "chunked":
                self.wfile.write(b"0\r\n\r\n")
            if extra:
                self.wfile.write(pattern_bytes(extra))
            self.wfile.flush()
        except (ConnectionError, ssl.SSLError, OSError):
            self.close_connection = True


class Routes:
    """The scripted answers, fixed or read from a file that tests rewrite
    (atomically, by rename) between requests."""

    def __init__(self, routes, routes_file=None):
        self._routes = routes
        self._file = routes_file
        self._stamp = None
        self._lock = threading.Lock()

    def current(self):
        if self._file is None:
            return self._routes
        with self._lock:
            try:
                stat = os.stat(self._file)
                stamp = (stat.st_mtime_ns, stat.st_ino, stat.st_size)
                if stamp != self._stamp:
                    with open(self._file, encoding="utf-8") as f:
                        self._routes = json.load(f)
                    self._stamp = stamp
            except (OSError, ValueError):
                self._routes = []
                self._stamp = None
            return self._routes


class TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Window suites and benchmarks open several connections at once; a full
    # accept queue drops a SYN, which the client resends only after a second.
    request_queue_size = 64

    def __init__(self, host, routes, log):
        self.name = host["name"]
        self._routes = routes
        self._counts = {}
        self._cuts = set()
        self._count_lock = threading.Lock()
        self.log = log
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(host["cert"], host["key"])
        super().__init__((host["ip"], 443), Handler)

    def take_cut(self, key):
        """True the first time only: the one cut of a "cut_at" route (its
        path and byte)."""
        with self._count_lock:
            if key in self._cuts:
                return False
            self._cuts.add(key)
            return True

    def count_request(self, path):
        """The number of this request among the requests for `path`."""
        with self._count_lock:
            self._counts[path] = self._counts.get(path, 0) + 1
            return self._counts[path]

    def setup_delay_ms(self):
        for route in self._routes.current():
            if route.get("host") == self.name and "path" not in route:
                return int(route.get("setup_delay_ms", 0))
        return 0

    def find_route(self, method, path):
        for route in self._routes.current():
            if route.get("host") != self.name or route.get("path") != path:
                continue
            if route.get("method", method) == method:
                return route
        return None

    def get_request(self):
        sock, address = self.socket.accept()
        # An answer goes out as several small writes (TLS records of the
        # handshake, the header block, the body): with Nagle's algorithm each
        # write after the first waits for the client's delayed ACK, about 40 ms
        # on loopback, where a real server answers at once.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.log.write({"event": "connect", "host": self.name})
        return sock, address

    def finish_request(self, sock, address):
        # The handshake runs on the connection's own thread so that a client
        # that stalls in it cannot block the listener.
        sock.settimeout(30)
        delay_ms = self.setup_delay_ms()
        if delay_ms:
            time.sleep(delay_ms / 1000.0)
        try:
            tls = self.context.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.log.write({"event": "handshake_failed", "host": self.name,
                            "error": str(error)})
            return
        self.log.write({"event": "handshake", "host": self.name, "tls_version": tls.version()})
        try:
            self.RequestHandlerClass(tls, address, self)
        finally:
            try:
                tls.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            tls.close()


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def follow_down_file(path, hosts, servers, routes, log):
    """Closes the listeners of the hosts that `path` lists and opens them
    again once it no longer lists them."""
    stamp = None
    while True:
        time.sleep(0.05)
        try:
            stat = os.stat(path)
            current = (stat.st_mtime_ns, stat.st_ino, stat.st_size)
            if current == stamp:
                continue
            with open(path, encoding="utf-8") as f:
                down = set(json.load(f))
            stamp = current
        except (OSError, ValueError):
            continue
        for host in hosts:
            name = host["name"]
            if name in down and name in servers:
                server = servers.pop(name)
                server.shutdown()
                server.server_close()
            elif name not in down and name not in servers:
                servers[name] = serve(TlsServer(host, routes, log))
        log.write({"event": "listening", "hosts": sorted(servers)})


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    log = EventLog(config["log"])
    routes = Routes(config.get("routes", []), config.get("routes_file"))
    servers = {host["name"]: serve(TlsServer(host, routes, log)) for host in config["hosts"]}
    if config.get("down_file"):
        threading.Thread(target=follow_down_file, daemon=True,
                         args=(config["down_file"], config["hosts"], servers, routes, log)).start()
    with open(config["ready"], "w", encoding="ascii") as f:
        f.write("ready\n")
    threading.Event().wait()


if __name__ == "__main__":
    main()

"""Stand-in network services for tests: the release-hosting hosts and the
vendor API host served over real TLS on loopback inside a private network
namespace, with a request log that proves what reached them.

    bed = NetBed(tempdir)
    run = bed.run([wine_run, exe, ...], routes=[route(...), ...])
    run.lines        # the command's standard output, line by line
    run.events[i]    # server events that happened before line i was printed
    run.all_events

Host names come from the build's constants, so the code under test connects to
the names it was built with. FOREIGN_HOST is a host outside every allowlist
that is nonetheless served with a trusted certificate."""

import fcntl
import json
import os
import re
import socket
import struct
import subprocess
import threading
import time

from netbed import tls

HERE = os.path.dirname(os.path.abspath(__file__))
NETNS_RUN = os.path.join(HERE, "netns-run")
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
FOREIGN_HOST = "downloads.example.net"


def build_hosts():
    """The four trusted host names of the build under VLM_BUILD_DIR:
    {"main", "asset1", "asset2", "api"}."""
    header = os.path.join(os.environ["VLM_BUILD_DIR"], "generated", "build_constants.h")
    with open(header, encoding="utf-8") as f:
        text = f.read()
    names = {"main": "kReleaseMainHost", "asset1": "kReleaseAssetHost1",
             "asset2": "kReleaseAssetHost2", "api": "kApiHost"}
    hosts = {}
    for role, constant in names.items():
        match = re.search(constant + r'\[\] = L"([^"]*)"', text)
        hosts[role] = match.group(1)
    return hosts


def route(host, path, status=200, headers=(), method=None, **body):
    """One scripted answer; body is one of body=, body_hex=, body_size=,
    body_file=, with content_length= and extra_bytes= as in standin_server."""
    entry = {"host": host, "path": path, "status": status,
             "headers": [list(h) for h in headers]}
    if method:
        entry["method"] = method
    entry.update(body)
    return entry


def setup_delay(host, ms):
    """Every new connection to `host` waits `ms` before its TLS handshake."""
    return {"host": host, "setup_delay_ms": ms}


def requests_of(events):
    return [e for e in events if e["event"] == "request"]


def write_routes(path, routes):
    """Replaces a live routes file in one step (the server rereads it)."""
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        json.dump(list(routes), f)
    os.replace(temporary, path)


class LiveBed:
    """The stand-ins of the namespace that this process runs in (started with
    `python3 -m netbed -- COMMAND`): tests change their answers between runs
    and read their record of what reached them.

        bed = LiveBed()
        bed.set_routes([route(bed.hosts["api"], "/api/download", body=...)])
        mark = bed.mark()
        ...                         # the program under test talks to them
        bed.requests_since(mark)    # request events, in order"""

    def __init__(self):
        self.directory = os.environ["VLM_NETBED_DIR"]
        self.hosts = build_hosts()
        self._routes_file = os.path.join(self.directory, "routes.json")
        self._down_file = os.path.join(self.directory, "down.json")
        self._log = os.path.join(self.directory, "events.jsonl")

    def url(self, role_or_host, path):
        return f"https://{self.hosts.get(role_or_host, role_or_host)}{path}"

    def set_routes(self, routes):
        write_routes(self._routes_file, routes)

    def set_down(self, names, timeout=30):
        """Closes the listeners of the hosts named (every other host
        listens) and returns once the server says so: nothing answers at
        their addresses, so a connection to one is refused."""
        mark = self.mark()
        write_routes(self._down_file, sorted(names))
        listening = sorted((set(self.hosts.values()) | {FOREIGN_HOST}) - set(names))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if {"event": "listening", "hosts": listening} in self.events()[mark:]:
                return
            time.sleep(0.05)
        raise AssertionError("the stand-in server did not close the listeners of %r" % (names,))

    def events(self):
        with open(self._log, encoding="utf-8") as f:
            text = f.read()
        complete = text[:text.rfind("\n") + 1]
        return [json.loads(line) for line in complete.splitlines() if line]

    def mark(self):
        return len(self.events())

    def requests_since(self, mark):
        return requests_of(self.events()[mark:])


class ConnectionAttempts:
    """Every TCP connection attempt (a SYN) on the namespace's loopback while
    the `with` block runs, answered or not: a host without a listener sends
    nothing back but a reset, so a test can still prove that nothing tried.

        with ConnectionAttempts() as seen:
            ...
        seen.to(addresses)   # [(address, port), ...] of attempts to them"""

    def __enter__(self):
        self.attempts = []
        self._stop = threading.Event()
        self._socket = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
        self._socket.bind(("lo", 0))
        self._socket.settimeout(0.1)
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()
        return self

    def _watch(self):
        seen = set()
        while not self._stop.is_set():
            try:
                frame = self._socket.recv(65535)
            except socket.timeout:
                continue
            ip = frame[14:]  # behind the (loopback's zero) Ethernet header
            if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_TCP:
                continue
            tcp = ip[(ip[0] & 15) * 4:]
            if len(tcp) < 14:
                continue
            source_port, port = struct.unpack("!HH", tcp[:4])
            if tcp[13] & 0x12 != 0x02:  # SYN without ACK
                continue
            attempt = (socket.inet_ntoa(ip[16:20]), port, socket.inet_ntoa(ip[12:16]), source_port)
            if attempt not in seen:  # loopback shows each frame twice
                seen.add(attempt)
                self.attempts.append(attempt[:2])

    def __exit__(self, *exc):
        time.sleep(0.2)  # frames still in the socket's queue
        self._stop.set()
        self._thread.join()
        self._socket.close()

    def to(self, addresses):
        return [a for a in self.attempts if a[0] in addresses]


def inside_namespace():
    return bool(os.environ.get("VLM_NETBED_DIR"))


class Run:
    def __init__(self, returncode, lines, events, all_events, stderr):
        self.returncode = returncode
        self.lines = lines
        self.events = events
        self.all_events = all_events
        self.stderr = stderr

    def json_lines(self):
        return [json.loads(line) for line in self.lines]


class NetBed:
    def __init__(self, directory, tls_directory=None):
        """`directory` receives the files of each run. Certificates are made
        once per build tree (under VLM_BUILD_DIR/netbed-tls) unless
        `tls_directory` says otherwise."""
        self.directory = directory
        self.hosts = build_hosts()
        self.names = list(self.hosts.values()) + [FOREIGN_HOST]
        tls_directory = tls_directory or os.path.join(os.environ["VLM_BUILD_DIR"], "netbed-tls")
        os.makedirs(tls_directory, exist_ok=True)
        with open(os.path.join(tls_directory, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.certs, self.ca_cert = tls.make_certificates(tls_directory, self.names)
        self.addresses = {name: f"127.0.0.{i + 2}" for i, name in enumerate(self.names)}
        self._runs = 0

    def url(self, role_or_host, path):
        return f"https://{self.hosts.get(role_or_host, role_or_host)}{path}"

    def _prepare(self, routes, rogue_hosts, services, live=False, down_hosts=(),
                 unnamed_hosts=()):
        self._runs += 1
        bed = os.path.join(self.directory, f"run{self._runs}")
        os.makedirs(bed)
        with open(os.path.join(bed, "hosts"), "w", encoding="ascii") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n")
            for name, address in self.addresses.items():
                if name not in unnamed_hosts:
                    f.write(f"{address} {name}\n")
        with open(os.path.join(bed, "ca-bundle.crt"), "wb") as out:
            for path in (SYSTEM_BUNDLE, self.ca_cert):
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        out.write(f.read().rstrip(b"\n") + b"\n")
        hosts = []
        for name, address in self.addresses.items():
            if name in down_hosts or name in unnamed_hosts:
                continue
            ca = tls.ROGUE if name in rogue_hosts else tls.TRUSTED
            cert, key = self.certs[(ca, name)]
            hosts.append({"name": name, "ip": address, "cert": cert, "key": key})
        config = {"log": os.path.join(bed, "events.jsonl"), "ready": os.path.join(bed, "ready"),
                  "hosts": hosts, "routes": list(routes)}
        if live:
            config["routes_file"] = os.path.join(bed, "routes.json")
            write_routes(config["routes_file"], routes)
            config["down_file"] = os.path.join(bed, "down.json")
        open(config["log"], "w").close()
        with open(os.path.join(bed, "standin.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        if services:
            with open(os.path.join(bed, "services"), "w", encoding="utf-8") as f:
                f.write("".join(line + "\n" for line in services))
        return bed, config["log"]

    def run_live(self, argv, routes=(), env=None):
        """Runs argv inside the namespace with live routes: the command (a
        test suite, a demo) changes them through LiveBed. Returns its exit
        code."""
        bed, _ = self._prepare(routes, (), (), live=True)
        env = dict(env if env is not None else os.environ, VLM_NETBED_DIR=bed)
        return subprocess.call([NETNS_RUN, bed, *argv], env=env)

    def run(self, argv, routes=(), rogue_hosts=(), services=(), timeout=600, env=None,
            down_hosts=(), unnamed_hosts=()):
        """Runs argv inside the namespace with the stand-ins answering `routes`.
        Hosts in `rogue_hosts` present a certificate from an untrusted CA;
        nothing listens at the address of a host in `down_hosts`, and a host in
        `unnamed_hosts` has no address at all (its name does not resolve).
        `services` are shell command lines started in the background inside
        the namespace first (for example a helper that Windows programs reach
        on loopback); they are stopped when argv ends."""
        bed, log_path = self._prepare(routes, rogue_hosts, services, down_hosts=down_hosts,
                                      unnamed_hosts=unnamed_hosts)
        log = open(log_path, encoding="utf-8")
        seen, partial = [], [""]

        def drain():
            text = partial[0] + log.read()
            complete, _, partial[0] = text.rpartition("\n")
            seen.extend(json.loads(line) for line in complete.splitlines() if line)
            return len(seen)

        process = subprocess.Popen([NETNS_RUN, bed, *argv], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        stderr_chunks = []
        reader = threading.Thread(target=lambda: stderr_chunks.append(process.stderr.read()))
        reader.start()
        timer = threading.Timer(timeout, process.kill)
        timer.start()
        lines, events, start = [], [], 0
        try:
            for raw in process.stdout:
                end = drain()
                lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
                events.append(seen[start:end])
                start = end
                # The client waits for this answer before its next command, so
                # the events just taken belong to this line alone.
                try:
                    process.stdin.write(b"\n")
                    process.stdin.flush()
                except BrokenPipeError:
                    pass
            process.wait()
        finally:
            timer.cancel()
            try:
                process.stdin.close()
            except BrokenPipeError:
                pass
            reader.join()
            process.stdout.close()
            process.stderr.close()
        drain()
        log.close()
        return Run(process.returncode, lines, events, seen,
                   b"".join(stderr_chunks).decode("utf-8", "replace"))

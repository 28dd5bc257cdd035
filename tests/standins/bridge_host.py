#!/usr/bin/env python3
"""Host side of the test bridge.

Windows test programs (the bridge stand-in installed as ssh-keygen.exe or
python.exe, and the test support code) connect over loopback TCP and ask the
host to run a real program: OpenSSH ssh-keygen or CPython. Arguments arrive
already mapped to host paths; standard input, both output streams and the
exit code travel back.

Wire format (little-endian):
  request: b"VLMB", u32 count, count x (u32 length, UTF-8 bytes), u64 length, input
           strings: tool, working directory (host path or empty), arguments...
  reply:   u32 status (0 ran, 1 refused), i32 exit code,
           u64 length, stdout bytes, u64 length, stderr bytes

Tools: "ssh-keygen", "python", and for test set-up "symlink" (target, link)
and "unlink" (path).

Run a command with a bridge host alive and its port in VLM_TEST_BRIDGE_PORT:
  python3 bridge_host.py -- COMMAND [ARGS...]
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading

PORT_VARIABLE = "VLM_TEST_BRIDGE_PORT"
BRIDGE_DRAIN_SECONDS = 1.0


def _read_exact(conn, size):
    chunks = []
    while size > 0:
        chunk = conn.recv(min(size, 1 << 20))
        if not chunk:
            raise ConnectionError("bridge client went away")
        chunks.append(chunk)
        size -= len(chunk)
    return b"".join(chunks)


def _read_request(conn):
    if _read_exact(conn, 4) != b"VLMB":
        raise ConnectionError("bad magic")
    (count,) = struct.unpack("<I", _read_exact(conn, 4))
    strings = []
    for _ in range(count):
        (length,) = struct.unpack("<I", _read_exact(conn, 4))
        strings.append(_read_exact(conn, length).decode("utf-8", "surrogateescape"))
    (input_length,) = struct.unpack("<Q", _read_exact(conn, 8))
    data = _read_exact(conn, input_length)
    return strings, data


def windows_path(host_path):
    """The Windows form of a host path as Wine shows it: a prefix's drive
    folders become their drive letters, anything else is on Z:."""
    match = re.match(r"^(.*)/dosdevices/([a-z]):(/.*)?$", host_path)
    if match:
        return match.group(2).upper() + ":" + (match.group(3) or "/").replace("/", "\\")
    match = re.match(r"^(.*)/drive_c(/.*)?$", host_path)
    if match and os.path.exists(os.path.join(match.group(1), "system.reg")):
        return "C:" + (match.group(2) or "/").replace("/", "\\")
    return "Z:" + host_path.replace("/", "\\")


def windows_json_answer(out):
    """A host Python reports host paths where Python on Windows reports
    Windows paths: in an answer that is one JSON object line, every string
    member holding an absolute host path is given its Windows form, so the
    program under test sees what it would see on Windows."""
    text = out.strip()
    if not text.startswith(b"{") or b"\n" in text:
        return out
    try:
        answer = json.loads(text)
    except ValueError:
        return out
    if not isinstance(answer, dict):
        return out
    for key, value in answer.items():
        if isinstance(value, str) and value.startswith("/"):
            answer[key] = windows_path(value)
    return json.dumps(answer, ensure_ascii=False).encode("utf-8") + out[len(out.rstrip()):]


def _reply(conn, status, exit_code, out=b"", err=b""):
    conn.sendall(struct.pack("<Ii", status, exit_code) + struct.pack("<Q", len(out)) + out +
                 struct.pack("<Q", len(err)) + err)


class BridgeHost:
    """A threaded loopback server; use as a context manager."""

    def __init__(self, on_request=None, answer_filter=None):
        # on_request(tool, arguments) runs before each request is served;
        # answer_filter(stdout bytes) may rewrite what a Python run printed.
        self._on_request = on_request
        self._answer_filter = answer_filter
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._stopped = False
        self._processes = set()
        self._lock = threading.Lock()

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._thread.start()

    def stop(self):
        self._stopped = True
        try:
            self._sock.close()
        except OSError:
            pass
        with self._lock:
            for proc in list(self._processes):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    pass

    def _serve(self):
        while not self._stopped:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _command(self, tool, arguments):
        if tool == "ssh-keygen":
            program = shutil.which("ssh-keygen")
            return [program] + arguments if program else None
        if tool == "python":
            return [sys.executable] + arguments
        return None

    def _handle(self, conn):
        with conn:
            try:
                strings, data = _read_request(conn)
            except (ConnectionError, OSError, struct.error):
                return
            tool, cwd, arguments = strings[0], strings[1], strings[2:]
            if self._on_request is not None:
                self._on_request(tool, arguments)
            try:
                if tool == "symlink":
                    os.symlink(arguments[0], arguments[1])
                    _reply(conn, 0, 0)
                    return
                if tool == "unlink":
                    os.unlink(arguments[0])
                    _reply(conn, 0, 0)
                    return
            except OSError as error:
                _reply(conn, 0, 1, err=str(error).encode())
                return
            command = self._command(tool, arguments)
            if command is None:
                _reply(conn, 1, 1, err=("unknown tool %r" % tool).encode())
                return
            self._run(conn, command, cwd, data)

    def _run(self, conn, command, cwd, data):
        # Its own session, so that whatever it leaves behind can be ended with
        # it, as a Windows job ends a child's descendants.
        try:
            proc = subprocess.Popen(command, cwd=cwd if cwd and os.path.isdir(cwd) else None,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, start_new_session=True)
        except OSError as error:
            _reply(conn, 1, 1, err=str(error).encode())
            return
        with self._lock:
            self._processes.add(proc)

        def end_group():
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass

        # The client sends nothing more; a read that returns means it is gone
        # (killed with its job), and the host program goes with it.
        def watch():
            try:
                conn.recv(1)
            except OSError:
                pass
            if proc.poll() is None:
                end_group()

        threading.Thread(target=watch, daemon=True).start()
        streams = {}

        def read(name, stream):
            with stream:
                streams[name] = stream.read()

        readers = [threading.Thread(target=read, args=(name, stream), daemon=True)
                   for name, stream in (("out", proc.stdout), ("err", proc.stderr))]
        for reader in readers:
            reader.start()
        try:
            if data:
                proc.stdin.write(data)
            proc.stdin.close()
        except OSError:
            pass
        try:
            proc.wait()
            # A descendant that still holds the output streams is ended after
            # a short drain, as the installer's runner ends its job.
            for reader in readers:
                reader.join(BRIDGE_DRAIN_SECONDS)
            end_group()
            for reader in readers:
                reader.join()
        finally:
            with self._lock:
                self._processes.discard(proc)
        out, err = streams.get("out", b""), streams.get("err", b"")
        code = proc.returncode if proc.returncode >= 0 else 128 - proc.returncode
        if command[0] == sys.executable:
            out = windows_json_answer(out)
            if self._answer_filter is not None:
                out = self._answer_filter(out)
        try:
            _reply(conn, 0, code, out, err)
        except OSError:
            pass


def install_bridge(host_path, tool, port):
    """Copies the bridge program to host_path (inside a prefix) and writes its
    configuration beside it."""
    testbin = os.environ.get("VLM_TESTBIN_DIR") or os.path.join(os.environ["VLM_BUILD_DIR"], "testbin")
    os.makedirs(os.path.dirname(host_path), exist_ok=True)
    shutil.copyfile(os.path.join(testbin, "vlm_bridge.exe"), host_path)
    with open(host_path + ".bridge", "w", encoding="ascii") as handle:
        handle.write("port=%d\ntool=%s\n" % (port, tool))


def run_count(host_path):
    """How often the stand-in at host_path started."""
    try:
        with open(host_path + ".runs", "rb") as handle:
            return len(handle.read().splitlines())
    except FileNotFoundError:
        return 0


def main(argv):
    if len(argv) < 2 or argv[0] != "--":
        sys.stderr.write("usage: bridge_host.py -- COMMAND [ARGS...]\n")
        return 2
    with BridgeHost() as host:
        env = dict(os.environ)
        env[PORT_VARIABLE] = str(host.port)
        return subprocess.call(argv[1:], env=env)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Runs the real installer with "--selftest" in the ways a user can start it,
one case after another, and prints one JSON line per case.

Meant to run inside the network test bed (tests/netbed), so that the bed's
request log, read between the lines, proves that no case connected anywhere:

    python3 exe_cases.py CASES.json

CASES.json: a list of groups; each group is one fresh prefix with its machine
state ("keygen": "bridge", "exit0" or "none" at the system OpenSSH place;
"windows": [version, build] or null) and its "runs", each {"name", "parent",
"stdout"} (see run_one). After each line the script waits for one line on
standard input (NetBed answers every line), so that the events the bed
collected before a line belong to that case alone. A last line "control"
sends one request to the vendor API host's stand-in, to show that the log
sees traffic when there is some.
"""
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import time

from harness import winebed
from netbed import build_hosts
from standins.bridge_host import BridgeHost, install_bridge, run_count

SYSTEM_KEYGEN = ("windows", "system32", "OpenSSH", "ssh-keygen.exe")
CONTROL_PATH = "/selftest-control"
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"  # the bed's bundle with its test CA
LAUNCHER = os.path.join(winebed.TESTBIN_DIR, "vlm_selftest_launcher.exe")
CONSOLE_PARENT = os.path.join(winebed.TESTBIN_DIR, "vlm_console_parent.exe")


def leftovers(prefix):
    temp = prefix.temp_dir()
    if not os.path.isdir(temp):
        return []
    return sorted(n for n in os.listdir(temp) if n.startswith(("vlm-selftest-", "vlm-kat-")))


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def run_one(prefix, parent, stdout_mode, scratch):
    """Starts the installer with "--selftest" and returns what came back.

    parent "launcher": the console-less Windows parent, with stdout_mode
    "file", "null", "invalid" or "broken-pipe". "shell": cmd /c with the
    standard handles it was given. "shell-redirect": cmd /c redirecting
    both streams into files itself. "host": started from the host through
    wine; stdout_mode "closed" closes descriptor 1 first. "console": in a
    console of its own without standard handles, as from an interactive
    prompt; the console's rows come back as "screen"."""
    exe = winebed.INSTALLER_EXE
    out_path = os.path.join(scratch, "out.bin")
    err_path = os.path.join(scratch, "err.bin")
    result_path = os.path.join(scratch, "result.json")
    for path in (out_path, err_path, result_path):
        if os.path.exists(path):
            os.unlink(path)
    answer = {"parent": parent, "stdout_mode": stdout_mode}
    started = time.monotonic()
    if parent == "launcher":
        run = prefix.run([LAUNCHER, stdout_mode, winebed.wine_path(out_path),
                          winebed.wine_path(err_path), winebed.wine_path(result_path),
                          winebed.wine_path(exe), "--selftest"], timeout=300)
        answer["launcher_rc"] = run.returncode
        answer["launcher"] = json.loads(_read(result_path) or b"null")
        answer["rc"] = answer["launcher"]["exit_code"] if answer["launcher"] else None
        stdout, stderr = _read(out_path), _read(err_path)
    elif parent == "console":
        # The watched file never appears: no key is pressed.
        run = prefix.run([CONSOLE_PARENT, winebed.wine_path(result_path),
                          winebed.wine_path(os.path.join(scratch, "never")), "never",
                          winebed.wine_path(exe), "--selftest"], timeout=300)
        parent_answer = json.loads(_read(result_path) or b"null")
        answer["rc"] = parent_answer["exit_code"] if parent_answer else None
        answer["screen"] = parent_answer["screen"] if parent_answer else None
        stdout, stderr = None, None
    elif parent in ("shell", "host"):
        args = [winebed.wine_path(exe), "--selftest"]
        if parent == "shell":
            args = ["cmd", "/c"] + args
        preexec = (lambda: os.close(1)) if stdout_mode == "closed" else None
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            run = subprocess.run(["wine"] + args, env=prefix.env, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=err, preexec_fn=preexec, timeout=300)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        answer["rc"] = run.returncode
    elif parent == "shell-redirect":
        # cmd /c strips quotes of its own; the build's paths hold no spaces.
        paths = [winebed.wine_path(p) for p in (exe, out_path, err_path)]
        if any(" " in p for p in paths):
            raise ValueError("paths with spaces: %r" % paths)
        run = prefix.run(["cmd", "/c", "%s --selftest >%s 2>%s" % tuple(paths)], timeout=300)
        answer["rc"] = run.returncode
        answer["shell_stdout"] = run.stdout.hex()
        stdout, stderr = _read(out_path), _read(err_path)
    else:
        raise ValueError(parent)
    answer["seconds"] = time.monotonic() - started
    answer["stdout"] = None if stdout is None else stdout.hex()
    answer["stderr"] = None if stderr is None else stderr.hex()
    answer["leftovers"] = leftovers(prefix)
    return answer


def emit(line):
    sys.stdout.write(json.dumps(line) + "\n")
    sys.stdout.flush()
    sys.stdin.readline()  # the bed has taken this line's events


def main(cases_path):
    with open(cases_path, encoding="utf-8") as f:
        groups = json.load(f)
    with BridgeHost() as bridge, tempfile.TemporaryDirectory(prefix="vlm-selftest-exe-") as scratch:
        for group in groups:
            with winebed.Prefix() as prefix:
                keygen = prefix.drive_c(*SYSTEM_KEYGEN)
                if group["keygen"] == "bridge":
                    install_bridge(keygen, "ssh-keygen", bridge.port)
                elif group["keygen"] == "exit0":
                    os.makedirs(os.path.dirname(keygen), exist_ok=True)
                    with open(os.path.join(winebed.TESTBIN_DIR, "vlm_standin_exit0.exe"), "rb") as src, \
                            open(keygen, "wb") as dst:
                        dst.write(src.read())
                if group.get("windows"):
                    prefix.set_windows_version(*group["windows"])
                for case in group["runs"]:
                    before = run_count(keygen)
                    answer = run_one(prefix, case["parent"], case.get("stdout", "file"), scratch)
                    answer["name"] = case["name"]
                    answer["keygen_runs"] = run_count(keygen) - before
                    emit(answer)
    # Positive control: a request the bed must see. The stand-in logs a
    # request before it answers, so reading the answer orders the two.
    api = build_hosts()["api"]
    try:
        context = ssl.create_default_context(cafile=CA_BUNDLE)
        connection = http.client.HTTPSConnection(api, 443, timeout=30, context=context)
        connection.request("GET", CONTROL_PATH)
        status = connection.getresponse().status
        connection.close()
        emit({"name": "control", "connected": True, "status": status})
    except (OSError, http.client.HTTPException) as error:
        emit({"name": "control", "connected": False, "error": str(error)})


if __name__ == "__main__":
    main(sys.argv[1])

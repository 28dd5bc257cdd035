"""Wine test bed for suites that drive the real Windows programs from the host.

A Prefix is a private copy of the build's template prefix with its own
persistent wineserver; it is removed when the suite is done with it. The
first suite that needs a display starts one Xvfb server for the process.
"""
import atexit
import json
import os
import re
import shutil
import subprocess
import tempfile
import time

from harness.controls import IDC_LOG

SOURCE_DIR = os.environ.get("VLM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS_DIR = os.path.join(SOURCE_DIR, "tests", "tools")
BUILD_DIR = os.environ.get("VLM_BUILD_DIR", "")
TESTBIN_DIR = os.environ.get("VLM_TESTBIN_DIR", os.path.join(BUILD_DIR, "testbin"))
INSTALLER_EXE = os.environ.get("VLM_INSTALLER_EXE", "")

_xvfb = None

# The wizard's exit codes (the unattended mode's: 0 installed, 1602 stopped or
# closed without a successful run, 1603 failed, 1618 busy) as Wine hands them
# to a Linux parent, the low byte; Wizard(full_exit_code=True) reads them whole.
EXIT_INSTALLED, EXIT_CLOSED, EXIT_FAILED, EXIT_BUSY = 0, 1602 & 0xFF, 1603 & 0xFF, 1618 & 0xFF


def start_xvfb(screen):
    """Starts a private Xvfb server of the given size ("WIDTHxHEIGHT");
    returns the process and its DISPLAY value."""
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", screen + "x24", "-nolisten", "tcp"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        number = f.readline().strip()
    if not number:
        server.kill()
        raise RuntimeError("Xvfb did not start")
    return server, ":" + number


def ensure_display(screen="1024x768"):
    """Returns a DISPLAY value, starting a private Xvfb server when none is
    set; `screen` is its size, given by the first caller in the process (a
    window at 200 % needs more than the default)."""
    global _xvfb
    if os.environ.get("DISPLAY"):
        return os.environ["DISPLAY"]
    if _xvfb is None:
        _xvfb, os.environ["DISPLAY"] = start_xvfb(screen)
        atexit.register(_xvfb.kill)
    return os.environ["DISPLAY"]


def wine_path(unix_path):
    """Z: maps to / in every Wine prefix."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


class Prefix:
    """A fresh copy of the template prefix, with a warm wineserver."""

    def __init__(self, keep_at=None, user=None):
        """With `keep_at` the prefix is made at that path (replacing what was
        there) and left in place by close(), for inspection afterwards. With
        `user` it is a copy of a template whose profile folder has that name
        (made once per build tree beside the default template)."""
        template = os.environ["VLM_WINE_TEMPLATE"]
        make_env = None
        if user is not None:
            template += "-user-" + user.encode("utf-8").hex()
            make_env = dict(os.environ, USER=user)
        subprocess.run([os.path.join(TOOLS_DIR, "make-wine-prefix"), template], check=True,
                       env=make_env)
        self.path = subprocess.run([os.path.join(TOOLS_DIR, "clone-wine-prefix"), template],
                                   check=True, capture_output=True, text=True).stdout.strip()
        self.keep = keep_at is not None
        if self.keep:
            shutil.rmtree(keep_at, ignore_errors=True)
            os.makedirs(os.path.dirname(os.path.abspath(keep_at)), exist_ok=True)
            shutil.move(self.path, keep_at)
            self.path = os.path.abspath(keep_at)
        ensure_display()
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        if user is not None:
            self.env.update(USER=user, LOGNAME=user)  # Wine names the profile after $USER
        subprocess.run(["wineserver", "-p"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._children = []

    # -- processes -------------------------------------------------------
    # Output goes through files, not pipes: Wine's service processes, started
    # by whichever program runs first, inherit the standard handles and would
    # hold a pipe open long after the program itself has ended.
    def run(self, args, timeout=120, input=None, check=False, env=None):
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            result = subprocess.run(["wine"] + list(args), env=dict(self.env, **(env or {})),
                                    stdout=out, stderr=err,
                                    input=input, stdin=None if input is not None else subprocess.DEVNULL,
                                    timeout=timeout)
            out.seek(0)
            err.seek(0)
            result.stdout, result.stderr = out.read(), err.read()
        if check and result.returncode != 0:
            raise subprocess.CalledProcessError(result.returncode, args, result.stdout, result.stderr)
        return result

    def start(self, args):
        child = subprocess.Popen(["wine"] + list(args), env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._children.append(child)
        return child

    def close(self):
        for child in self._children:
            if child.poll() is None:
                child.kill()
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        for child in self._children:
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if not self.keep:
            shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- machine state ---------------------------------------------------
    def reg_add(self, key, name, data, kind="REG_SZ"):
        self.run(["reg", "add", key, "/v", name, "/t", kind, "/d", str(data), "/f"], check=True)

    def set_dpi(self, dpi):
        """The screen scale the prefix's programs see (96 is 100 %), read by
        Wine from the user's desktop settings when a program starts."""
        self.reg_add(r"HKCU\Control Panel\Desktop", "LogPixels", dpi, "REG_DWORD")

    def set_windows_version(self, version, build):
        key = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion"
        major, minor = version.split(".")
        self.reg_add(key, "CurrentVersion", version)
        self.reg_add(key, "CurrentBuild", build)
        self.reg_add(key, "CurrentBuildNumber", build)
        self.reg_add(key, "CurrentMajorVersionNumber", major, "REG_DWORD")
        self.reg_add(key, "CurrentMinorVersionNumber", minor, "REG_DWORD")

    def drive_c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)

    def user_dir(self, *parts):
        users = self.drive_c("users")
        names = [n for n in os.listdir(users) if n not in ("Public",)]
        return os.path.join(users, names[0], *parts)

    def temp_dir(self):
        """The host path of the user's temporary folder as the prefix's
        programs see it (TMP, else TEMP, of HKCU\\Environment; Wine puts it
        at C:\\users\\<name>\\Temp, not where Windows does)."""
        values = self._user_environment()
        value = values.get("TMP") or values.get("TEMP") or ""
        if not re.match(r"^[Cc]:\\[^%]*$", value):
            raise ValueError("no temporary folder on drive C: in user.reg: %r" % value)
        return self.drive_c(*[part for part in value[3:].split("\\") if part])

    def _user_environment(self):
        """String values of HKCU\\Environment as user.reg stores them."""
        values = {}
        with open(os.path.join(self.path, "user.reg"), encoding="ascii", errors="replace") as f:
            section = False
            for line in f:
                if line.startswith("["):
                    section = line.startswith("[Environment]")
                    continue
                match = re.match(r'^"([^"]+)"=(?:str\(2\):)?"(.*)"$', line.rstrip("\n")) if section else None
                if match:
                    values[match.group(1).upper()] = _reg_unescape(match.group(2))
        return values


class Wizard:
    """The real wizard window in a prefix, driven by the window_driver program."""

    def __init__(self, prefix, args=(), exe=None, others=(), full_exit_code=False):
        """`others`: wizards already open in the prefix; this one is the
        window that is not theirs, and every command goes to it alone. With
        `full_exit_code` the wizard is started by a Windows parent
        (vlm_selftest_launcher.exe) that reads its whole 32-bit exit code,
        for exit_code(); it ends the wizard after 10 minutes."""
        ensure_display()
        self.prefix = prefix
        command = [exe or INSTALLER_EXE] + list(args)
        self._result = None
        if full_exit_code:
            scratch = tempfile.mkdtemp(prefix="vlm-wizard-")
            atexit.register(shutil.rmtree, scratch, True)
            self._result = os.path.join(scratch, "result")
            command = [os.path.join(TESTBIN_DIR, "vlm_selftest_launcher.exe"), "null",
                       wine_path(os.path.join(scratch, "out")),
                       wine_path(os.path.join(scratch, "err")), wine_path(self._result)] + command
        self.process = prefix.start(command)
        self.driver_exe = os.path.join(TESTBIN_DIR, "window_driver.exe")
        self._driver_env = {"VLM_DRIVER_SKIP": " ".join(str(w.window) for w in others)}
        self.window = self.drive("wait", "30000")["window"]
        self._driver_env = {"VLM_DRIVER_WINDOW": str(self.window)}

    def drive(self, *args, timeout=120):
        # The driver answers every command with a line. Exit code 1 with no
        # output at all is Wine failing to start it (seen on a loaded
        # machine), not an answer, so that launch is tried again.
        for _ in range(3):
            try:
                result = self.prefix.run([self.driver_exe] + [str(a) for a in args],
                                         timeout=timeout, env=self._driver_env)
            except subprocess.TimeoutExpired:
                # The driver ends a waiting command at its own bound; this
                # is Wine not starting it or not letting it end.
                raise AssertionError("window_driver %s gave no answer within the harness's %d s"
                                     % (" ".join(str(a) for a in args), timeout)) from None
            text = result.stdout.decode("utf-8", "replace").strip()
            if result.returncode == 0 or text or result.stderr.strip():
                break
        if result.returncode != 0:
            raise AssertionError("window_driver %s failed (%d): %s %s" % (
                args, result.returncode, text, result.stderr.decode("utf-8", "replace")))
        # Lines end at LF only: a window text may hold U+2028, NEL, VT or FF,
        # at which str.splitlines() would also break.
        return json.loads(text.split("\n")[-1])

    def dump(self):
        return self.drive("dump")

    def control(self, control_id):
        for c in self.dump()["controls"]:
            if c["id"] == control_id:
                return c
        raise KeyError(control_id)

    def log_text(self):
        return self.control(IDC_LOG)["text"]

    def exit_code(self, timeout=30):
        code = self.process.wait(timeout=timeout)
        if self._result is None:
            return code
        with open(self._result) as f:
            return json.load(f)["exit_code"]


def _reg_unescape(text):
    """A string value of a Wine .reg file: backslash escapes, \\x and hex
    UTF-16 code units for anything outside printable ASCII."""
    units = []
    i = 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            if text[i + 1] == "x":
                match = re.match(r"[0-9a-fA-F]{1,4}", text[i + 2:])
                units.append(int(match.group(0), 16))
                i += 2 + len(match.group(0))
                continue
            units.append(ord(text[i + 1]))
            i += 2
            continue
        units.append(ord(text[i]))
        i += 1
    return b"".join(u.to_bytes(2, "little") for u in units).decode("utf-16-le", "replace")


def screenshot(path, region=None, display=None):
    """Saves the whole X screen as PNG (no window manager: no title bar), or
    the part `region` (x, y, width, height) of it; of the shared display, or
    of `display` (a screen of a suite's own, start_xvfb)."""
    display = display or ensure_display()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    crop = ["-crop", "%dx%d+%d+%d" % (region[2], region[3], region[0], region[1]), "+repage"] \
        if region else []
    subprocess.run(["import", "-display", display, "-window", "root"] + crop + [path], check=True,
                   capture_output=True)
    return path


def wait_for(predicate, timeout=30.0, step=0.1):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)

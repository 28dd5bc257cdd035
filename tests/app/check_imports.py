"""Fails unless every DLL the executable imports is a Windows system DLL."""
import re
import subprocess
import sys

SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "gdi32.dll",
    "kernel32.dll", "msvcrt.dll", "ntdll.dll", "ole32.dll", "rpcrt4.dll", "shell32.dll",
    "user32.dll", "winhttp.dll", "ws2_32.dll", "version.dll", "shlwapi.dll",
}


def main(exe):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", "-f", exe], check=True,
                          capture_output=True, text=True).stdout
    imports = sorted({m.lower() for m in re.findall(r"DLL Name: (\S+)", dump)})
    print("imports:", " ".join(imports))
    if not imports:
        print("no import table found")
        return 1
    foreign = [d for d in imports if d not in SYSTEM_DLLS]
    if foreign:
        print("not system DLLs:", " ".join(foreign))
        return 1
    machine = re.search(r"^architecture:\s*(\S+)", dump, re.M)
    if not machine or "x86-64" not in machine.group(1):
        print("not a 64-bit executable:", machine.group(1) if machine else "?")
        return 1
    if not re.search(r"^Subsystem\s+00000002", dump, re.M):
        print("not a GUI-subsystem executable")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

"""A complete installation through the real wizard window under Wine, against
the stand-in release services. Runs inside a live network bed (scripts/demo.sh
starts it with `python3 -m netbed -- ...`).

The prefix has the bridge stand-in as the system OpenSSH client's
ssh-keygen.exe (the host's real OpenSSH behind it) and nothing else: the base
product is downloaded from the release-host stand-in and its stand-in setup
program installs it with its Python (the bridge to the host's CPython); the
vendor API stand-in names a release archive signed with a test release key.

The start button is pressed, the run is followed to the success box, a
screenshot is saved, and the log, the installed tree and the user PATH value
are printed. With a display the window then stays open until it is closed.
The prefix is kept under the build tree for inspection.
"""
import os
import sys

from harness import release_bed, winebed
from harness.controls import IDC_PROGRESS, IDC_START_INSTALL, IDC_STATUS
from netbed import LiveBed
from standins.bridge_host import BridgeHost, install_bridge

IDC_START = IDC_START_INSTALL


def main():
    interactive = bool(os.environ.get("DISPLAY"))
    demo_dir = os.path.join(winebed.BUILD_DIR, "demo")
    bed = LiveBed()
    releases = release_bed.Releases()
    bed.set_routes(release_bed.base_setup_routes(bed.hosts) +
                   release_bed.release_routes(bed.hosts, releases.archive("1.0.10")))
    prefix = winebed.Prefix(keep_at=os.path.join(demo_dir, "prefix"))
    with prefix, BridgeHost() as bridge:
        prefix.env["VLM_TEST_BRIDGE_PORT"] = str(bridge.port)
        install_bridge(prefix.drive_c("windows", "system32", "OpenSSH", "ssh-keygen.exe"),
                       "ssh-keygen", bridge.port)
        wizard = winebed.Wizard(prefix)
        wizard.drive("click", IDC_START)
        box = wizard.drive("wait-box", 300000)["box"]
        shot = winebed.screenshot(os.path.join(winebed.BUILD_DIR, "screenshots", "demo.png"))
        print(wizard.log_text().replace("\r\n", "\n"), end="")
        status = wizard.control(IDC_STATUS)["text"]
        print("status: %s, progress %d" % (status, wizard.control(IDC_PROGRESS)["pos"]))
        if box:
            print("message box: %s: %s" % (box["caption"], box["text"].replace("\n", " ")))
            wizard.drive("answer-box", 1)
        print("screenshot:", shot)
        install_root = prefix.user_dir("AppData", "Local", "Velmora-Veridod")
        print("installed tree (host path):", install_root)
        for folder, _, files in sorted(os.walk(install_root)):
            for name in sorted(files):
                print("   ", os.path.relpath(os.path.join(folder, name), install_root))
        query = prefix.run(["reg", "query", r"HKCU\Environment", "/v", "Path"])
        print("user PATH value:", query.stdout.decode("utf-8", "replace").strip())
        print("inspect it again with:  WINEPREFIX=%s wine reg query 'HKCU\\Environment' /v Path"
              % prefix.path)
        succeeded = box is not None and box["caption"] == "安装完成"
        if interactive and succeeded:
            print("The wizard is open; close its window to end the demo.")
            wizard.exit_code(timeout=None)
        else:
            wizard.drive("close")
            wizard.exit_code()
        return 0 if succeeded else 1


if __name__ == "__main__":
    sys.exit(main())

"""Opens the wizard under Wine in a fresh prefix of the test bed.

The prefix gets the bridge stand-in as the system OpenSSH client's
ssh-keygen.exe and as the base product's python\python.exe, so the run's
trusted-tool steps use the host's real ssh-keygen and CPython.

With a display the window is shown until the user closes it. Without one it
runs headless: the start button is pressed, the run is followed to its end,
the log is printed and a screenshot is saved in the build tree.
"""
import os
import sys

from harness import winebed
from standins.bridge_host import BridgeHost, install_bridge


def main():
    interactive = bool(os.environ.get("DISPLAY"))
    with winebed.Prefix() as prefix, BridgeHost() as bridge:
        install_bridge(prefix.drive_c("windows", "system32", "OpenSSH", "ssh-keygen.exe"),
                       "ssh-keygen", bridge.port)
        install_bridge(prefix.user_dir("AppData", "Local", "Programs", "Velmora", "python", "python.exe"),
                       "python", bridge.port)
        wizard = winebed.Wizard(prefix)
        if interactive:
            print("The wizard is open; close its window to end the demo.")
            return wizard.exit_code(timeout=None)
        wizard.drive("click", 1010)
        wizard.drive("wait-idle", 300000)
        shot = winebed.screenshot(os.path.join(winebed.BUILD_DIR, "screenshots", "demo.png"))
        print(wizard.log_text().replace("\r\n", "\n"), end="")
        print("screenshot:", shot)
        wizard.drive("close")
        return wizard.exit_code()


if __name__ == "__main__":
    sys.exit(main())

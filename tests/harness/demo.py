"""Opens the wizard under Wine in a fresh prefix of the test bed.

With a display the window is shown until the user closes it. Without one it
runs headless: the start button is pressed, the run is followed to its end,
the log is printed and a screenshot is saved in the build tree.
"""
import os
import sys

from harness import winebed


def main():
    interactive = bool(os.environ.get("DISPLAY"))
    with winebed.Prefix() as prefix:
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

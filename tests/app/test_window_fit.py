"""The real wizard window on screens shorter than it is scaled: at 150 % on
1280 x 720 laptops (a 648-pixel work area once a 72-pixel taskbar takes its
share, and 720 without one), at 125 % on a 1366 x 768 one (728) and at 175 %
on a 1920 x 1080 one (1032), and on a screen short enough for the log to
keep only its four lines (1280 x 600 at 150 %). The window gives up the empty band below its
title and its bottom margin first, then log height, the log keeping at least
four lines; no control leaves the client area or the work area, and after a
run the run's last line of its own is in view. Xvfb has no taskbar, so each
screen is an Xvfb server of the work area's size, and the fit is judged
against the work area the window's monitor reports. Screenshots of the client
area go to build/win64-test/screenshots/fit-SCREEN-DPI.png."""
import os
import unittest

from app.test_wizard_window import CONTROLS
from harness import winebed
from harness.controls import IDC_LOG, IDC_SKIP_BASE, IDC_START_INSTALL

WIDER_ABOVE_96 = {IDC_SKIP_BASE: 315}  # as tests/app/test_window_dpi.py
BAND_END = 176  # the design y of the setup-path label, the first control below the band
ABORT = "× 安装中止："
# The last is shorter than any laptop's: the log at its four lines.
SCREENS = [("1280x648", 144), ("1280x720", 144), ("1366x728", 120), ("1920x1032", 168),
           ("1280x600", 144)]


class WindowFit(unittest.TestCase):
    def on_screen(self, screen, dpi):
        """The window at 96 DPI, then at `dpi` after a failed run, on a
        screen of that size: both dumps and the log's view of the failure line."""
        server, display = winebed.start_xvfb(screen)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        prefix = winebed.Prefix()
        self.addCleanup(prefix.close)
        prefix.env["DISPLAY"] = display
        prefix.set_dpi(96)
        wizard = winebed.Wizard(prefix)
        design = wizard.dump()
        wizard.drive("close")
        wizard.exit_code()

        prefix.set_dpi(dpi)
        wizard = winebed.Wizard(prefix)
        fitted = wizard.dump()
        # A run that fails at once (no ssh-keygen here): its failure line,
        # then the line naming its saved log.
        wizard.drive("click", IDC_START_INSTALL)
        wizard.drive("answer-box", 1, 90000)
        text = wizard.log_text()
        view = wizard.drive("log-view", text.rindex(ABORT))
        after = wizard.dump()
        path = os.path.join(winebed.BUILD_DIR, "screenshots", "fit-%s-%d.png" % (screen, dpi))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        winebed.screenshot(path, tuple(after["client_origin"] + after["client"]), display)
        wizard.drive("close")
        wizard.exit_code()
        return design, fitted, view

    def test_a_window_taller_than_the_work_area_gives_up_its_band_margins_then_log(self):
        for screen, dpi in SCREENS:
            with self.subTest(screen=screen, dpi=dpi):
                design, dump, view = self.on_screen(screen, dpi)
                scale = dpi / 96
                left, top, right, bottom = dump["work_area"]
                self.assertEqual("%dx%d" % (right - left, bottom - top), screen)
                # At 96 DPI it fits, as designed (but on the shortest screen).
                if bottom - top >= 610:
                    self.assertEqual((design["width"], design["height"]), (676, 610))
                    for actual, expected in zip(design["controls"], CONTROLS):
                        self.assertEqual(actual["rect"], expected[2])
                # Scaled as designed it would not fit; now it lies on the work area.
                frame = dump["height"] - dump["client"][1]
                self.assertGreater(round(design["client"][1] * scale) + frame, bottom - top)
                outer = dump["outer"]
                self.assertTrue(left <= outer[0] and top <= outer[1] and outer[2] <= right
                                and outer[3] <= bottom, (outer, dump["work_area"]))
                self.assertLessEqual(abs(dump["client"][0] - design["client"][0] * scale), 1)
                given_up = round(design["client"][1] * scale) - dump["client"][1]
                band = (BAND_END - 42 - 14) * scale
                by_id = {c["id"]: c for c in dump["controls"]}
                for actual, (_, text, rect, *_rest) in zip(dump["controls"], CONTROLS):
                    if actual["id"] in WIDER_ABOVE_96:
                        rect = rect[:2] + [WIDER_ABOVE_96[actual["id"]], rect[3]]
                    x, y, width, height = actual["rect"]
                    # Inside the client area and the work area.
                    self.assertTrue(0 <= x and 0 <= y and x + width <= dump["client"][0]
                                    and y + height <= dump["client"][1], (actual["id"], actual["rect"]))
                    screen_y = dump["client_origin"][1] + y
                    self.assertTrue(top <= screen_y and screen_y + height <= bottom, actual["id"])
                    # Places and sizes as scaled, but for what the band gave.
                    self.assertLessEqual(abs(x - rect[0] * scale), 1)
                    self.assertLessEqual(abs(width - rect[2] * scale), 1)
                    if actual["id"] != IDC_LOG:
                        self.assertLessEqual(abs(height - rect[3] * scale), 1, actual["id"])
                    moved = rect[1] * scale - y
                    if rect[1] < BAND_END:
                        self.assertLessEqual(abs(moved), 1, actual["id"])
                    else:
                        self.assertLessEqual(moved, band + 1, actual["id"])
                        self.assertLessEqual(abs(moved - min(given_up, band)), 1, actual["id"])
                # The log gives height only once band and margin are spent, and
                # keeps at least four lines.
                log = by_id[IDC_LOG]
                log_given = 180 * scale - log["rect"][3]
                if given_up <= band:
                    self.assertLessEqual(abs(log_given), 1)
                rows_shown = (view["rect"][3] - view["rect"][1]) // view["row_height"]
                self.assertGreaterEqual(rows_shown, 4, view)
                # The failure line's first row is in view after the run.
                self.assertTrue(0 <= view["char_row_top"] <= view["rect"][3] - view["row_height"], view)


if __name__ == "__main__":
    unittest.main()

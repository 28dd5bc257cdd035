"""The real wizard window on screens shorter than it is scaled: at 125 % on a
1366 x 768 laptop (a 728-pixel work area once a taskbar takes its share) and
at 175 % on a 1920 x 1080 one (1032 pixels), the log field gives up height
first, so that the whole window lies on the work area; every other control
keeps its scaled place and size. Xvfb has no taskbar, so each screen is an
Xvfb server of the work area's size, and the fit is judged against the work
area the window's monitor reports."""
import unittest

from app.test_wizard_window import CONTROLS
from harness import winebed
from harness.controls import IDC_LOG, IDC_SKIP_BASE

WIDER_ABOVE_96 = {IDC_SKIP_BASE: 315}  # as tests/app/test_window_dpi.py


class WindowFit(unittest.TestCase):
    def dumps_on(self, screen, dpi):
        """The window at 96 DPI and at `dpi` on a screen of that size."""
        server, display = winebed.start_xvfb(screen)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        prefix = winebed.Prefix()
        self.addCleanup(prefix.close)
        prefix.env["DISPLAY"] = display
        found = []
        for each in (96, dpi):
            prefix.set_dpi(each)
            wizard = winebed.Wizard(prefix)
            found.append(wizard.dump())
            wizard.drive("close")
            wizard.exit_code()
        return found

    def test_a_window_taller_than_the_work_area_takes_the_difference_from_the_log(self):
        for screen, dpi in (("1366x728", 120), ("1920x1032", 168)):
            with self.subTest(screen=screen, dpi=dpi):
                design, dump = self.dumps_on(screen, dpi)
                scale = dpi / 96
                left, top, right, bottom = dump["work_area"]
                self.assertEqual("%dx%d" % (right - left, bottom - top), screen)
                # At 96 DPI it fits, as designed.
                self.assertEqual((design["width"], design["height"]), (676, 610))
                # Scaled as designed it would not fit; now it lies on the work area.
                trim = round(design["client"][1] * scale) - dump["client"][1]
                self.assertGreater(dump["height"] + trim, bottom - top)
                outer = dump["outer"]
                self.assertTrue(left <= outer[0] and top <= outer[1] and outer[2] <= right
                                and outer[3] <= bottom, (outer, dump["work_area"]))
                self.assertLessEqual(abs(dump["height"] - (bottom - top)), 1)
                # The log gave up the difference and still scrolls; every other
                # control keeps its scaled place and size.
                self.assertLessEqual(abs(dump["client"][0] - design["client"][0] * scale), 1)
                for actual, (_, text, rect, *_rest) in zip(dump["controls"], CONTROLS):
                    if actual["id"] in WIDER_ABOVE_96:
                        rect = rect[:2] + [WIDER_ABOVE_96[actual["id"]], rect[3]]
                    if actual["id"] == IDC_LOG:
                        rect = rect[:3] + [rect[3] - trim / scale]
                    for got, want in zip(actual["rect"], rect):
                        self.assertLessEqual(abs(got - want * scale), 1, (actual["id"], actual["rect"]))
                log = [c for c in dump["controls"] if c["id"] == IDC_LOG][0]
                self.assertGreater(log["rect"][3], 60 * scale, "the log kept too little")


if __name__ == "__main__":
    unittest.main()

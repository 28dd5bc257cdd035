"""The real wizard window at 100, 125, 150 and 200 % (the prefix's LogPixels,
read by Wine when a program starts): the client area, every rectangle and
both font heights scaled from the 96 DPI design, and every text fitting its
control in the font the control really has (measured inside the wizard)."""
import os
import unittest

from app.test_wizard_window import CONTROLS
from harness import winebed

DESIGN_CLIENT = None  # measured at 96 DPI
# Outer size at 96 DPI, and the font heights of the design.
DESIGN_OUTER = (676, 610)
NORMAL_FONT, TITLE_FONT = -15, -18
SCALES = [(96, 1.0), (120, 1.25), (144, 1.5), (192, 2.0)]
BS_AUTOCHECKBOX = 0x3
# Above 96 DPI the skip box is 10 design pixels wider (its text fills it to
# the pixel at 96 DPI and outgrows it when scaled); design width by id.
WIDER_ABOVE_96 = {1008: 315}


def scaled(value, scale):
    return value * scale


class ScaledWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        winebed.ensure_display("2560x1600")  # room for the window at 200 %
        cls.prefix = winebed.Prefix()
        cls.dumps = {}
        for dpi, _ in SCALES:
            cls.prefix.set_dpi(dpi)
            wizard = winebed.Wizard(cls.prefix)
            wizard.drive("wait-focus", 1010, 10000)
            dump = wizard.dump()
            cls.dumps[dpi] = dump
            # The client area: without a window manager nobody draws the frame.
            winebed.screenshot(os.path.join(winebed.BUILD_DIR, "screenshots", "wizard-%d.png" % dpi),
                               tuple(dump["client_origin"] + dump["client"]))
            wizard.drive("close")
            wizard.exit_code()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def test_96_dpi_is_the_design(self):
        dump = self.dumps[96]
        self.assertEqual((dump["width"], dump["height"]), DESIGN_OUTER)
        for actual, expected in zip(dump["controls"], CONTROLS):
            self.assertEqual(actual["rect"], expected[2])

    def test_client_area_rectangles_and_fonts_scale(self):
        client = self.dumps[96]["client"]
        for dpi, scale in SCALES:
            dump = self.dumps[dpi]
            with self.subTest(dpi=dpi):
                for got, design in zip(dump["client"], client):
                    self.assertLessEqual(abs(got - scaled(design, scale)), 1, (dpi, dump["client"]))
                self.assertEqual(len(dump["controls"]), len(CONTROLS))
                for actual, (_, text, rect, *_rest) in zip(dump["controls"], CONTROLS):
                    if dpi > 96 and actual["id"] in WIDER_ABOVE_96:
                        rect = rect[:2] + [WIDER_ABOVE_96[actual["id"]], rect[3]]
                    for got, design in zip(actual["rect"], rect):
                        self.assertLessEqual(abs(got - scaled(design, scale)), 1,
                                             (dpi, actual["id"], text, actual["rect"]))
                    if actual["class"] == "msctls_progress32":
                        continue
                    design_height = TITLE_FONT if rect[1] == 14 else NORMAL_FONT
                    self.assertLessEqual(abs(actual["font_height"] - scaled(design_height, scale)), 1,
                                         (dpi, actual["id"], actual["font_height"]))

    def test_every_text_fits_its_control(self):
        for dpi, _ in SCALES:
            for actual in self.dumps[dpi]["controls"]:
                if actual["class"] in ("msctls_progress32", "Edit"):
                    continue  # no label; the fields scroll their text
                with self.subTest(dpi=dpi, id=actual["id"], text=actual["text"]):
                    width, height = actual["rect"][2:]
                    room = width
                    if actual["class"] == "Button" and (actual["style"] & 0xF) == BS_AUTOCHECKBOX:
                        # The square (12 px at 96 DPI, plus one) and half a "0" before the text.
                        room -= 12 * dpi // 96 + 1 + actual["zero_width"] // 2
                    elif actual["class"] == "Button":
                        room -= 2 * (3 * dpi // 96)  # the push button's raised edge
                    self.assertLessEqual(actual["extent"][0], room, actual)
                    self.assertLessEqual(actual["extent"][1], height, actual)


if __name__ == "__main__":
    unittest.main()

"""The real wizard window at 100, 125, 150 and 200 % (the prefix's LogPixels,
read by Wine when a program starts): the client area, every rectangle and
both font heights scaled from the 96 DPI design, and every text fitting its
control in the font the control really has (measured inside the wizard)."""
import os
import subprocess
import unittest

from app.test_wizard_window import CONTROLS
from harness import winebed
from harness.controls import (IDC_CHOOSE_BASE_SETUP, IDC_EXPORT_DIAGNOSTICS, IDC_GIT_GUIDE, IDC_LOG,
                              IDC_SKIP_BASE, IDC_START_INSTALL)

DESIGN_CLIENT = None  # measured at 96 DPI
# Outer size at 96 DPI, and the font heights of the design.
DESIGN_OUTER = (676, 610)
NORMAL_FONT, TITLE_FONT = -15, -18
SCALES = [(96, 1.0), (120, 1.25), (144, 1.5), (192, 2.0)]
BS_AUTOCHECKBOX = 0x3
# Above 96 DPI the skip box is 10 design pixels wider (its text fills it to
# the pixel at 96 DPI and outgrows it when scaled); design width by id.
WIDER_ABOVE_96 = {IDC_SKIP_BASE: 315}


def scaled(value, scale):
    return value * scale


def screenshot_path(dpi):
    return os.path.join(winebed.BUILD_DIR, "screenshots", "wizard-%d.png" % dpi)


def pixel(path, x, y):
    return subprocess.run(["convert", path, "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:"],
                          check=True, capture_output=True, text=True).stdout


class ScaledWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        winebed.ensure_display("2560x1600")  # room for the window at 200 %
        cls.prefix = winebed.Prefix()
        cls.dumps = {}
        for dpi, _ in SCALES:
            cls.prefix.set_dpi(dpi)
            wizard = winebed.Wizard(cls.prefix)
            wizard.drive("wait-focus", IDC_START_INSTALL, 10000)
            dump = wizard.dump()
            cls.dumps[dpi] = dump
            # The client area: without a window manager nobody draws the frame.
            winebed.screenshot(screenshot_path(dpi), tuple(dump["client_origin"] + dump["client"]))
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

    def assert_scaled(self, dump, dpi, scale):
        """The client area, every rectangle and every font height: the 96 DPI
        design times `scale`, within a pixel."""
        for got, design in zip(dump["client"], self.dumps[96]["client"]):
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

    def test_client_area_rectangles_and_fonts_scale(self):
        for dpi, scale in SCALES:
            with self.subTest(dpi=dpi):
                self.assert_scaled(self.dumps[dpi], dpi, scale)

    def test_a_new_scale_takes_the_suggested_size_new_fonts_and_a_new_layout(self):
        self.prefix.set_dpi(96)
        wizard = winebed.Wizard(self.prefix)
        self.addCleanup(wizard.exit_code)
        self.addCleanup(wizard.drive, "close")
        # The outer size at 150 %: the design client area scaled, in the frame.
        client = self.dumps[96]["client"]
        frame = (DESIGN_OUTER[0] - client[0], DESIGN_OUTER[1] - client[1])
        suggested = (int(client[0] * 1.5) + frame[0], int(client[1] * 1.5) + frame[1])
        self.assertTrue(wizard.drive("dpi-changed", 144, *suggested)["sent"])
        moved = wizard.dump()
        self.assertEqual((moved["width"], moved["height"]), suggested)
        self.assert_scaled(moved, 144, 1.5)
        # And back: the design again.
        self.assertTrue(wizard.drive("dpi-changed", 96, *DESIGN_OUTER)["sent"])
        self.assert_scaled(wizard.dump(), 96, 1.0)

    def test_labels_and_check_boxes_paint_on_the_window_background(self):
        for dpi, _ in SCALES:
            path = screenshot_path(dpi)
            background = pixel(path, 2, 2)
            for actual in self.dumps[dpi]["controls"]:
                x, y, width, height = actual["rect"]
                with self.subTest(dpi=dpi, id=actual["id"], text=actual["text"]):
                    if actual["class"] in ("Static", "Button") and (actual["style"] & 0xF) in (
                            0, BS_AUTOCHECKBOX) and actual["id"] not in (IDC_CHOOSE_BASE_SETUP, IDC_START_INSTALL, IDC_EXPORT_DIAGNOSTICS, IDC_GIT_GUIDE):
                        # The top right corner, where no text reaches.
                        self.assertEqual(pixel(path, x + width - 2, y + 1), background)
                    elif actual["id"] == IDC_LOG:
                        # The read-only log keeps its field look.
                        self.assertNotEqual(pixel(path, x + width // 2, y + height - 8), background)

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

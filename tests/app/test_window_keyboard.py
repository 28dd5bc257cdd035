"""The real wizard window worked from the keyboard: real key events
(SendInput in the prefix, through the thread's message loop as typed keys
come) and the focus as the system keeps it."""
import unittest

from app.test_wizard_window import hold_runs_at_ssh_keygen
from harness import winebed
from harness.controls import (IDC_BASE_SETUP_PATH, IDC_CHOOSE_BASE_SETUP, IDC_EXPORT_DIAGNOSTICS, IDC_GIT_GUIDE,
                              IDC_LOG, IDC_NO_INTEGRATE, IDC_SKIP_BASE, IDC_START_INSTALL)

IDC_CHOOSE, IDC_START, IDC_DIAG = IDC_CHOOSE_BASE_SETUP, IDC_START_INSTALL, IDC_EXPORT_DIAGNOSTICS
TAB_ORDER = [IDC_BASE_SETUP_PATH, IDC_CHOOSE, IDC_SKIP_BASE, IDC_NO_INTEGRATE, IDC_START, IDC_DIAG,
             IDC_GIT_GUIDE, IDC_LOG]


class KeyboardWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.prefix = winebed.Prefix()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.close()

    def setUp(self):
        self.wizard = winebed.Wizard(self.prefix)
        self.addCleanup(self.close)

    def close(self):
        if self.wizard.process.poll() is None:
            self.wizard.drive("close")
            self.wizard.exit_code()

    def press(self, key, expected_focus):
        """One key; then waits for the focus to reach `expected_focus`."""
        self.assertTrue(self.wizard.drive("keys", key)["sent"])
        focus = self.wizard.drive("wait-focus", expected_focus, 10000)
        self.assertEqual(focus["focus"], expected_focus, (key, focus))

    def test_focus_starts_on_the_start_button_and_tab_visits_every_stop_in_order(self):
        self.assertEqual(self.wizard.drive("wait-focus", IDC_START, 10000)["focus"], IDC_START)
        start = TAB_ORDER.index(IDC_START)
        forward = TAB_ORDER[start + 1:] + TAB_ORDER[:start + 1]
        for expected in forward:
            self.press("tab", expected)
        for expected in list(reversed(TAB_ORDER[:start])) + list(reversed(TAB_ORDER[start:])):
            self.press("shift+tab", expected)

    def test_space_toggles_the_focused_check_box(self):
        self.wizard.drive("wait-focus", IDC_START, 10000)
        self.press("shift+tab", IDC_NO_INTEGRATE)
        self.press("shift+tab", IDC_SKIP_BASE)
        for checked in (True, False):
            self.wizard.drive("keys", "space")
            self.assertTrue(winebed.wait_for(
                lambda: self.wizard.control(IDC_SKIP_BASE)["checked"] == checked, 10))
        self.assertFalse(self.wizard.control(IDC_NO_INTEGRATE)["checked"])

    def test_enter_presses_the_focused_button_and_the_focus_comes_back_after_its_box(self):
        self.wizard.drive("wait-focus", IDC_START, 10000)
        self.press("tab", IDC_DIAG)
        self.press("tab", IDC_GIT_GUIDE)
        self.wizard.drive("keys", "return")
        box = self.wizard.drive("wait-box", 10000)["box"]
        self.assertEqual(box["caption"], "安装 Git for Windows")
        self.wizard.drive("answer-box", 1)
        self.assertEqual(self.wizard.drive("wait-focus", IDC_GIT_GUIDE, 10000)["focus"],
                         IDC_GIT_GUIDE)
        # The box came from the Git guide button, not from the start button.
        self.assertTrue(self.wizard.control(IDC_START)["enabled"])
        # Space presses a push button too.
        self.wizard.drive("keys", "space")
        self.assertEqual(self.wizard.drive("answer-box", 1)["box"]["caption"], "安装 Git for Windows")
        self.assertEqual(self.wizard.drive("wait-focus", IDC_GIT_GUIDE, 10000)["focus"],
                         IDC_GIT_GUIDE)

    def test_the_log_text_can_be_selected_and_copied_and_tab_leaves_the_log(self):
        self.wizard.drive("wait-focus", IDC_START, 10000)
        for expected in (IDC_DIAG, IDC_GIT_GUIDE, IDC_LOG):
            self.press("tab", expected)
        text = self.wizard.log_text()
        self.assertTrue(text, "the log holds the start-up Git hint")
        # Reached with Tab, the field selects its text, as dialog fields do.
        self.assertEqual(self.wizard.drive("selection", IDC_LOG), {"start": 0, "end": len(text)})
        self.wizard.drive("keys", "ctrl+c")
        self.assertTrue(winebed.wait_for(lambda: self.wizard.drive("clipboard")["text"] == text, 10))
        self.press("tab", IDC_BASE_SETUP_PATH)
        self.press("shift+tab", IDC_LOG)
        self.press("shift+tab", IDC_GIT_GUIDE)

    def test_escape_when_idle_closes_the_window(self):
        self.wizard.drive("wait-focus", IDC_START, 10000)
        self.wizard.drive("keys", "escape")
        self.assertEqual(self.wizard.exit_code(), winebed.EXIT_CLOSED)  # closed without a run


class KeyboardDuringRun(unittest.TestCase):
    """A run held at the ssh-keygen check by a stand-in that never ends
    (killed after its 15 s limit), started with Enter."""

    def test_enter_starts_the_run_the_focus_stays_on_an_enabled_control_and_escape_asks_to_stop(self):
        with winebed.Prefix() as prefix:
            hold_runs_at_ssh_keygen(prefix)
            wizard = winebed.Wizard(prefix)
            self.assertEqual(wizard.drive("wait-focus", IDC_START, 10000)["focus"], IDC_START)
            wizard.drive("keys", "return")
            self.assertTrue(winebed.wait_for(lambda: not wizard.control(IDC_START)["enabled"], 20))
            focus = wizard.drive("wait-focus", IDC_LOG, 10000)
            self.assertEqual(focus["focus"], IDC_LOG, focus)

            # Tab moves among the controls a run leaves enabled.
            wizard.drive("keys", "tab")
            self.assertEqual(wizard.drive("wait-focus", IDC_CHOOSE, 10000)["focus"], IDC_CHOOSE)

            # Esc is the close box: this run may be stopped; answered No, it
            # goes on, and the focus is back where it was.
            wizard.drive("keys", "escape")
            box = wizard.drive("wait-box", 10000)["box"]
            self.assertEqual(box["caption"], "停止安装")
            wizard.drive("answer-box", 7)
            self.assertIsNone(wizard.process.poll(), "the window stays open while busy")
            self.assertEqual(wizard.drive("wait-focus", IDC_CHOOSE, 10000)["focus"], IDC_CHOOSE)

            # The run fails at its check's time limit with its failure box;
            # after it the focus stays where the user put it.
            self.assertTrue(wizard.drive("wait-idle", 90000)["idle"])
            self.assertEqual(wizard.drive("answer-box", 1, 30000)["box"]["caption"], "安装失败")
            self.assertEqual(wizard.drive("wait-focus", IDC_CHOOSE, 10000)["focus"], IDC_CHOOSE)
            wizard.drive("close")
            self.assertEqual(wizard.exit_code(), winebed.EXIT_FAILED)


if __name__ == "__main__":
    unittest.main()

"""Complete installations through the real window worked from the keyboard
and at 200 %, against the stand-in release services (a live network bed)."""
import unittest

from harness import release_bed, winebed
from harness.pipeline_case import IDC_START, PipelineCase


class KeyboardAndScaleRuns(PipelineCase):
    @classmethod
    def setUpClass(cls):
        winebed.ensure_display("2560x1600")  # room for the window at 200 %
        super().setUpClass()

    def test_enter_at_start_installs_to_the_success_box_and_the_focus_comes_back(self):
        self.serve(release_bed.base_setup_routes(self.hosts), self.release("1.0.10"))
        wizard = self.wizard()
        self.assertEqual(wizard.drive("wait-focus", IDC_START, 10000)["focus"], IDC_START)
        lines, _, box, _ = self.install(wizard, start=("keys", "return"))
        self.assert_succeeded(wizard, lines, box)
        self.assertEqual(wizard.drive("wait-focus", IDC_START, 10000)["focus"], IDC_START)

    def test_complete_installation_at_200_percent(self):
        self.prefix.set_dpi(192)
        self.serve(release_bed.base_setup_routes(self.hosts), self.release("1.0.10"))
        wizard = self.wizard()
        start = wizard.control(IDC_START)
        self.assertEqual(start["rect"], [40, 544, 360, 68])
        self.assertEqual(start["font_height"], -30)
        lines, _, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)


if __name__ == "__main__":
    unittest.main()

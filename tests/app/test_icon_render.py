"""The build's check that ImageMagick renders the application icon, run at
configure time: it passes here, and an ImageMagick whose SVG coder is missing
is told which package to install."""
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ["VLM_SOURCE_DIR"]
MAKE_ICON = os.path.join(SOURCE, "src", "resources", "make_icon.py")
SVG = os.path.join(SOURCE, "src", "resources", "app_icon.svg")
CONVERT = os.environ["VLM_CONVERT"]


def check(env=None):
    return subprocess.run([sys.executable, MAKE_ICON, "--check", CONVERT, SVG], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)


class IconRenderCheckTest(unittest.TestCase):
    def test_renders_with_the_installed_packages(self):
        run = check()
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_without_the_svg_coder_names_the_package(self):
        # A policy that refuses the SVG coders is the real ImageMagick as it is
        # without libmagickcore-6.q16-6-extra: no coder that reads the picture.
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "policy.xml"), "w", encoding="ascii") as policy:
                policy.write('<policymap><policy domain="coder" rights="none" pattern="{SVG,MSVG,SVGZ,RSVG}"/>'
                             "</policymap>\n")
            run = check(dict(os.environ, MAGICK_CONFIGURE_PATH=folder))
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("install the Debian package libmagickcore-6.q16-6-extra", run.stderr)
        self.assertIn(SVG, run.stderr)


if __name__ == "__main__":
    unittest.main()

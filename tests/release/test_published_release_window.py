"""A release made by scripts/publish-release from a vendor's release folder,
with the build tree's keys, floor and vendor API host, served by the stand-in
services exactly as the tool wrote it, and installed by the real wizard
through its window to the success box."""
import os
import shutil
import tempfile
import unittest

from harness import release_bed
from harness.pipeline_case import PipelineCase, paths
from netbed import route
from release.test_publish_release import private_key, publish, release_dir


class PublishedReleaseWindow(PipelineCase):
    def test_a_published_release_installs_to_the_success_box(self):
        work = tempfile.mkdtemp(prefix="vlm-published-")
        self.addCleanup(shutil.rmtree, work)
        folder = release_dir(os.path.join(work, "release"), "1.0.11")
        out = os.path.join(work, "out")
        result = publish(folder, "1.0.11", out, "--key", private_key(work, "release_test_key_2"))
        self.assertEqual(result.returncode, 0, result.stderr)
        archive = os.path.join(out, "release.tar.gz")
        with open(os.path.join(out, "metadata.json")) as handle:
            answer = handle.read()
        path = "/releases/veridod-1.0.11.tar.gz"

        self.base_present()
        self.serve([release_bed.metadata_route(self.hosts, body=answer),
                    route(self.hosts["api"], path, body_file=archive),
                    route(self.hosts["api"], path + ".sig", body_file=archive + ".sig")])
        wizard = self.wizard()
        lines, requests, box, _ = self.install(wizard)
        self.assert_succeeded(wizard, lines, box)
        self.assertIn("✓ Ed25519 SSHSIG 离线验签通过。", lines)
        self.assertEqual(paths(requests), [("POST", self.hosts["api"], "/api/download"),
                                           ("GET", self.hosts["api"], path),
                                           ("GET", self.hosts["api"], path + ".sig")])
        self.assertEqual(self.installed_pointer(), b"v1.0.11\n")
        self.assertEqual(len(self.core_installer_calls()), 1)


if __name__ == "__main__":
    unittest.main()

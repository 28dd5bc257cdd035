"""The release services of a complete installation, for suites and the demo
that run inside a live network bed (`python3 -m netbed -- ...`): the pinned
base setup path on the release host (redirected to an asset host that serves
the stand-in setup program), the vendor API's metadata answer, and release
archives with their signatures made by tests/fixtures/make_release.py."""
import atexit
import json
import os
import shutil
import subprocess
import sys
import tempfile

from harness import winebed
from netbed import route

BASE_SETUP_PATH = ("/quillmoss/velmora/releases/download/"
                   "v1.7.20/Velmora-1.7.20-win64-setup.exe")
ASSET_PATH = "/quillmoss/velmora/assets/Velmora-1.7.20-win64-setup.exe"
MAKE_RELEASE = os.path.join(winebed.SOURCE_DIR, "tests", "fixtures", "make_release.py")


def base_setup_program():
    return os.path.join(winebed.TESTBIN_DIR, "vlm_standin_base_setup.exe")


class Releases:
    """Release archives built once per process, by (version, options)."""

    def __init__(self):
        self._directory = tempfile.mkdtemp(prefix="vlm-releases-")
        atexit.register(shutil.rmtree, self._directory, True)
        self._made = {}

    def archive(self, version="1.0.10", variant="ok", entry_mode="install", key="release1"):
        """Returns the path of the archive; its signature is beside it (.sig)."""
        recipe = (version, variant, entry_mode, key)
        if recipe not in self._made:
            out = os.path.join(self._directory, "-".join(recipe) + ".tar.gz")
            subprocess.run([sys.executable, MAKE_RELEASE, "--version", version, "--out", out,
                            "--variant", variant, "--entry-mode", entry_mode, "--key", key],
                           check=True, capture_output=True)
            self._made[recipe] = out
        return self._made[recipe]


def base_setup_routes(hosts, setup_file=None):
    """The pinned path answered with a redirect to an asset host, which serves
    the setup program with its Content-Length."""
    return [
        route(hosts["main"], BASE_SETUP_PATH, 302,
              [("Location", "https://%s%s" % (hosts["asset1"], ASSET_PATH))]),
        route(hosts["asset1"], ASSET_PATH, body_file=setup_file or base_setup_program()),
    ]


def metadata_route(hosts, answer=None, status=200, body=None):
    """POST /api/download on the vendor API host. `answer` is a dict turned
    into JSON text (members in the given order); `body` a literal text."""
    if body is None:
        body = json.dumps(answer if answer is not None else {})
    return route(hosts["api"], "/api/download", status, [("Content-Type", "application/json")],
                 method="POST", body=body)


def release_routes(hosts, archive, version="1.0.10", extra_answer=None, drop=()):
    """The metadata answer naming the archive and signature on the API host,
    and the two files."""
    archive_path = "/releases/veridod-%s.tar.gz" % version
    answer = {"version": version,
              "download_url": "https://%s%s" % (hosts["api"], archive_path),
              "signature_url": "https://%s%s.sig" % (hosts["api"], archive_path)}
    answer.update(extra_answer or {})
    for name in drop:
        answer.pop(name, None)
    return [metadata_route(hosts, answer),
            route(hosts["api"], archive_path, body_file=archive),
            route(hosts["api"], archive_path + ".sig", body_file=archive + ".sig")]

"""Runs a command inside a private network namespace whose stand-in HTTPS
services (the release hosts and the vendor API under their real names) take
their answers from a live routes file; the command changes them with
netbed.LiveBed.

    python3 -m netbed [--routes FILE] -- COMMAND [ARG...]

FILE: a JSON list of routes to start with. Needs VLM_BUILD_DIR (the host
names and the test certificates come from the build tree)."""
import json
import shutil
import sys
import tempfile

from netbed import NetBed


def main(argv):
    routes = []
    if argv[:1] == ["--routes"] and len(argv) > 1:
        with open(argv[1], encoding="utf-8") as f:
            routes = json.load(f)
        argv = argv[2:]
    if argv[:1] != ["--"] or len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    directory = tempfile.mkdtemp(prefix="vlm-netbed-")
    try:
        return NetBed(directory).run_live(argv[1:], routes)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

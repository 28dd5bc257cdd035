#!/usr/bin/env python3
"""Extraction cost of the embedded extractor script against plain tools.

Builds a release archive just under the 20 MiB cap with 2,000 members of
incompressible content, then extracts it, each time into a fresh directory:
  - with src/resources/safe_extract.py, as the installer runs it;
  - with tarfile.extractall(filter="data") (without a filter where the
    interpreter has none);
  - with tar -xzf.
Each tool is a fresh process, so interpreter start-up counts for both Python
lines. Prints the median wall time of each and the ratios to the script.

    python3 bench/extractor_bench.py [--runs 5] [--python /usr/bin/python3]
"""

import argparse
import io
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "src", "resources", "safe_extract.py")
TOP = "velmora-mailbox-v1.0.10"
CAP = 20 * 1024 * 1024
MEMBERS = 2000

PLAIN_TARFILE = (
    "import sys, tarfile\n"
    "with tarfile.open(sys.argv[1]) as t:\n"
    "    if hasattr(tarfile, 'data_filter'):\n"
    "        t.extractall(sys.argv[2], filter='data')\n"
    "    else:\n"
    "        t.extractall(sys.argv[2])\n"
)


def build_archive(path, file_size):
    rng = random.Random(4)
    fixed = [
        (TOP, None, 0o755),
        (TOP + "/release.json", json.dumps({"version": "1.0.10"}).encode(), 0o644),
        (TOP + "/installer", None, 0o755),
        (TOP + "/installer/entry.py", b"print('core installer')\n", 0o755),
    ]
    with tarfile.open(path, "w:gz", compresslevel=6) as tar:
        for name, data, mode in fixed:
            add(tar, name, data, mode)
        for i in range(MEMBERS - len(fixed)):
            sub = "data/%02d/blob%04d.bin" % (i // 100, i)
            add(tar, "%s/%s" % (TOP, sub), rng.randbytes(file_size), 0o644)


def add(tar, name, data, mode):
    info = tarfile.TarInfo(name)
    info.mode = mode
    info.mtime = 1700000000
    if data is None:
        info.type = tarfile.DIRTYPE
        tar.addfile(info)
    else:
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))


def timed(command, dest):
    start = time.perf_counter()
    proc = subprocess.run(command, capture_output=True)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("failed: %s\n%s%s" % (" ".join(command), proc.stdout.decode(), proc.stderr.decode()))
    shutil.rmtree(dest)
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="vlm-extract-bench-") as work:
        archive = os.path.join(work, "release.tar.gz")
        file_size = (CAP - 64 * 1024) // MEMBERS
        while True:
            build_archive(archive, file_size)
            if os.path.getsize(archive) <= CAP:
                break
            file_size = file_size * 99 // 100
        archive_size = os.path.getsize(archive)
        has_filter = subprocess.run(
            [args.python, "-I", "-c", "import tarfile; print(hasattr(tarfile, 'data_filter'))"],
            capture_output=True, check=True).stdout.strip() == b"True"
        dest = os.path.join(work, "out")
        tools = [
            ("safe_extract.py", lambda: [args.python, "-I", "-X", "utf8", "-B", SCRIPT, archive, dest,
                                         "--min-version", "1.0.9"]),
            ("tarfile.extractall(filter='data')" if has_filter else "tarfile.extractall (no filter)",
             lambda: [args.python, "-I", "-c", PLAIN_TARFILE, archive, dest]),
            ("tar -xzf", lambda: ["tar", "-xzf", archive, "-C", dest]),
        ]
        times = {label: [] for label, _ in tools}
        for _ in range(args.runs):
            # Interleaved, so drift in machine load touches every tool alike.
            for label, command in tools:
                if label == "tar -xzf":
                    os.mkdir(dest)  # tar -C wants an existing directory
                times[label].append(timed(command(), dest))

    print("archive: %d bytes, %d members of %d bytes; %s; %d runs each"
          % (archive_size, MEMBERS, file_size,
             args.python, args.runs))
    medians = {label: statistics.median(values) for label, values in times.items()}
    script = medians["safe_extract.py"]
    for label, value in medians.items():
        print("%-36s median %7.3f s  (min %.3f)  script/this %.2fx"
              % (label, value, min(times[label]), script / value))


if __name__ == "__main__":
    main()

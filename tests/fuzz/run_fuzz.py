#!/usr/bin/env python3
"""Runs one libFuzzer target for a bounded time and reports its executions.

Usage: run_fuzz.py TARGET SEED_CORPUS WORK_DIR SECONDS

The seed corpus in the repository is only read; inputs the fuzzer finds go to
WORK_DIR/corpus (emptied first) and a failing input to WORK_DIR/crash-*. Any
crash, leak, sanitizer report or broken property ends the target with a
non-zero code, and so this script.
"""

import os
import re
import shutil
import subprocess
import sys


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    target, seeds, work, seconds = argv[1], argv[2], argv[3], int(argv[4])
    corpus = os.path.join(work, "corpus")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(corpus)
    env = dict(os.environ,
               ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
               UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    command = [target, corpus, seeds, "-max_total_time=%d" % seconds, "-timeout=30",
               "-rss_limit_mb=2048", "-print_final_stats=1",
               "-artifact_prefix=" + os.path.join(work, "")]
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    output = proc.stdout.decode("utf-8", "replace")
    runs = re.search(r"stat::number_of_executed_units:\s*(\d+)", output)
    name = os.path.basename(target)
    if proc.returncode != 0 or runs is None:
        sys.stdout.write(output[-20000:])
        print("%s failed (exit code %d)" % (name, proc.returncode))
        return 1
    print("%s: %s executions in %d s, %d new corpus inputs"
          % (name, runs.group(1), seconds, len(os.listdir(corpus))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

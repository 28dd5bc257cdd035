#!/usr/bin/env bash
# Whole test suite from a clean clone: packages, both builds, every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
jobs=$(nproc)
cmake --preset win64-test
cmake --build --preset win64-test -j "$jobs"
cmake --preset host
cmake --build --preset host -j "$jobs"
ctest --preset host -j "$jobs"
# Under heavy parallel load Wine now and then fails to start a process
# (CreateProcessW ERROR_INTERNAL_ERROR, or a launch that prints nothing), so
# the Windows suite runs at most 8 tests at a time, and a Windows test that
# fails runs once more: the run names each test that passed only on its
# second try and fails when one fails twice.
tests/tools/ctest-retry --preset win64-test -j "$(( jobs < 8 ? jobs : 8 ))"

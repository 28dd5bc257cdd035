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
ctest --preset win64-test -j "$jobs"

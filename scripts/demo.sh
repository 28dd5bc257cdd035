#!/usr/bin/env bash
# Main job: build the wizard and run a complete installation through its window
# under Wine, against local stand-ins of the release services (in a private
# network namespace). Without a display it runs headless under Xvfb. It ends on
# the success box, saves a screenshot and prints where to inspect the result.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
cmake --preset win64-test
cmake --build --preset win64-test -j "$(nproc)"
build=build/win64-test
export VLM_SOURCE_DIR="$root" VLM_BUILD_DIR="$root/$build" \
       VLM_WINE_TEMPLATE="$root/$build/wine/template" \
       VLM_INSTALLER_EXE="$(ls "$root/$build"/bin/*.exe)" VLM_TESTBIN_DIR="$root/$build/testbin" \
       PYTHONPATH="$root/tests"
exec python3 -m netbed -- python3 "$root/tests/harness/demo.py"

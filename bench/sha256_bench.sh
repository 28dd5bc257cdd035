#!/usr/bin/env bash
# SHA-256 of a file: Sha256FileHex under Wine against the host's sha256sum on
# the same file, and the hashing process's peak memory at two file sizes.
#   bench/sha256_bench.sh [BUILD_DIR]    (default build/win64-test, already built)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/win64-test}
program=$build/bench/sha256_bench.exe
[ -x "$program" ] || { echo "build first: cmake --build --preset win64-test" >&2; exit 1; }

"$root/tests/tools/make-wine-prefix" "$build/wine/template"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$("$root/tests/tools/clone-wine-prefix" "$build/wine/template")
work=$(mktemp -d "${TMPDIR:-/tmp}/vlm-sha-bench.XXXXXX")
cleanup() { wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX" "$work"; }
trap cleanup EXIT
wineserver -p >/dev/null 2>&1

now() { date +%s.%N; }
for mib in 16 256; do
  file=$work/data-$mib.bin
  head -c $((mib * 1048576)) /dev/urandom > "$file"
  cat "$file" > /dev/null                                # both read from the page cache
  wine "$program" "Z:${file//\//\\}" > /dev/null         # warm start of Wine
  t0=$(now); host_digest=$(sha256sum "$file" | cut -d' ' -f1); t1=$(now)
  line=$(/usr/bin/time -f "max_rss_kib=%M" -o "$work/time.txt" wine "$program" "Z:${file//\//\\}" | tr -d '\r')
  wine_digest=${line%% *}
  [ "$wine_digest" = "$host_digest" ] || { echo "digest mismatch: $wine_digest vs $host_digest" >&2; exit 1; }
  wine_seconds=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line")
  awk -v mib="$mib" -v h0="$t0" -v h1="$t1" -v w="$wine_seconds" -v line="$line" -v rss="$(cat "$work/time.txt")" 'BEGIN {
    hs = h1 - h0
    printf "%d MiB: %s\n", mib, line
    printf "  host sha256sum %.3f s (%.1f MiB/s); Sha256FileHex %.3f s; throughput ratio (Sha256FileHex / sha256sum) %.2f\n", hs, mib / hs, w, hs / w
    printf "  wine launcher %s (max RSS of one process of the wine tree, as /usr/bin/time sees it)\n", rss
  }'
done

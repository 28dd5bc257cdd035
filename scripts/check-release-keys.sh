#!/usr/bin/env bash
# The one rule for release keys, applied by cmake/build_constants.cmake and by
# scripts/release.sh alike: a release key may not be any key of which this
# source tree holds a private half or a .pub file.
#
#   scripts/check-release-keys.sh NAME 'ssh-ed25519 BASE64' [NAME 'ssh-ed25519 BASE64' ...]
#
# Exits 0 when no key is one of the tree's; otherwise prints one line per
# refused key on standard error and exits 1. Build trees and .git are skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -eq 0 ] || [ $(($# % 2)) -ne 0 ]; then
  echo "usage: scripts/check-release-keys.sh NAME KEY [NAME KEY ...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vlm-keys.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# "TYPE BASE64 PATH" for every key in the tree: the public halves of the
# private keys, and the lines of the .pub files.
repository_keys() {
  local file copy="$scratch/key"
  while IFS= read -r -d '' file; do
    awk -v path="${file#"$root"/}" '/^ssh-/ { print $1 " " $2 " " path }' "$file"
  done < <(find "$root" \( -name build -o -name .git \) -prune -o -type f -name '*.pub' -print0)
  while IFS= read -r -d '' file; do
    install -m 600 "$file" "$copy"
    ssh-keygen -y -P "" -f "$copy" 2>/dev/null |
      awk -v path="${file#"$root"/}" '{ print $1 " " $2 " " path }' || true
  done < <(grep -rlZ --exclude-dir=build --exclude-dir=.git -e '-----BEGIN [A-Z ]*PRIVATE KEY-----' "$root" || true)
}
repository_keys > "$scratch/keys"

status=0
while [ $# -gt 0 ]; do
  name=$1 key=$2
  shift 2
  read -r key_type key_body _ <<< "$key" || true
  while read -r repo_type repo_body repo_path; do
    if [ "$key_type" = "$repo_type" ] && [ "$key_body" = "$repo_body" ]; then
      echo "$name is a key of this repository ($repo_path), not a release key" >&2
      status=1
      break
    fi
  done < "$scratch/keys"
done
exit $status

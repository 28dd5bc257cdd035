#!/usr/bin/env bash
# Builds a release of the installer from a values file, signs it with
# Authenticode, verifies the signature and writes SHA256SUMS beside it.
#
#   scripts/release.sh --values FILE --key KEY.pem --cert CERTS.pem
#                      [--timestamp-url URL] [--ca-file FILE] [--out DIR] [--jobs N]
#
# Every check of the inputs runs before anything is built. README.md, "Making
# a release", describes the values file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The values a release needs: the cache variables of cmake/build_constants.cmake.
names=(VLM_RELEASE_MAIN_HOST VLM_RELEASE_ASSET_HOST_1 VLM_RELEASE_ASSET_HOST_2 VLM_API_HOST
       VLM_RELEASE_PATH_PREFIX VLM_GIT_DOWNLOAD_PAGE VLM_RELEASE_KEY_1 VLM_RELEASE_KEY_2
       VLM_BASE_SETUP_SHA256 VLM_BASE_SETUP_SIZE)
# The installer refuses a base setup program above this size.
max_base_setup_size=$((256 * 1024 * 1024))

die() { printf 'release.sh: %s\n' "$*" >&2; exit 1; }
usage() {
  cat >&2 <<'EOF'
usage: scripts/release.sh --values FILE --key KEY.pem --cert CERTS.pem
                          [--timestamp-url URL] [--ca-file FILE] [--out DIR] [--jobs N]
EOF
  exit 2
}

values_file="" key="" cert="" timestamp_url="" ca_file="" out="$root/build/release" jobs=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    --values|--key|--cert|--timestamp-url|--ca-file|--out|--jobs)
      [ $# -ge 2 ] || usage
      case $1 in
        --values) values_file=$2 ;; --key) key=$2 ;; --cert) cert=$2 ;;
        --timestamp-url) timestamp_url=$2 ;; --ca-file) ca_file=$2 ;;
        --out) out=$2 ;; --jobs) jobs=$2 ;;
      esac
      shift 2 ;;
    -h|--help) usage ;;
    *) printf 'release.sh: unknown argument %s\n' "$1" >&2; usage ;;
  esac
done
if [ -z "$values_file" ] || [ -z "$key" ] || [ -z "$cert" ]; then usage; fi
[[ $jobs =~ ^[1-9][0-9]*$ ]] || die "--jobs must be a positive number"

for tool in cmake ninja osslsigncode openssl ssh-keygen sha256sum; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/install-deps.sh installs it)"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vlm-release.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# --- values file: NAME=value lines, '#' comments; nothing is executed -------
[ -f "$values_file" ] || die "values file $values_file not found"
declare -A values=()
lineno=0
while IFS= read -r line || [ -n "$line" ]; do
  lineno=$((lineno + 1))
  line=${line%$'\r'}
  line=${line#"${line%%[![:space:]]*}"}
  [ -z "$line" ] || [ "${line:0:1}" = "#" ] && continue
  [[ $line == *=* ]] || die "$values_file:$lineno: expected NAME=value"
  name=${line%%=*}
  name=${name%"${name##*[![:space:]]}"}
  value=${line#*=}
  value=${value#"${value%%[![:space:]]*}"}
  value=${value%"${value##*[![:space:]]}"}
  [[ $name =~ ^[A-Z0-9_]+$ && " ${names[*]} " == *" $name "* ]] ||
    die "$values_file:$lineno: unknown name $name"
  [ -z "${values[$name]+set}" ] || die "$values_file:$lineno: $name is given twice"
  values[$name]=$value
done < "$values_file"

for name in "${names[@]}"; do
  [ -n "${values[$name]:-}" ] || die "$name is missing from $values_file"
done

# Each value becomes a C++ string literal or number: only these forms pass.
check_value() {
  local name=$1 pattern=$2 what=$3
  [[ ${values[$name]} =~ $pattern ]] || die "$name must be $what (got '${values[$name]}')"
}
for name in VLM_RELEASE_MAIN_HOST VLM_RELEASE_ASSET_HOST_1 VLM_RELEASE_ASSET_HOST_2 VLM_API_HOST; do
  check_value "$name" '^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$' "a lower-case host name"
done
check_value VLM_RELEASE_PATH_PREFIX '^/([A-Za-z0-9._~%-]+/)*$' "a URL path that starts and ends with /"
check_value VLM_GIT_DOWNLOAD_PAGE '^https://[A-Za-z0-9._~%/:?#=&+-]+$' "an https URL"
check_value VLM_BASE_SETUP_SHA256 '^[0-9a-f]{64}$' "64 lower-case hex digits"
check_value VLM_BASE_SETUP_SIZE '^[1-9][0-9]{0,9}$' "a byte count above 0"
[ "${values[VLM_BASE_SETUP_SIZE]}" -le "$max_base_setup_size" ] ||
  die "VLM_BASE_SETUP_SIZE is above the installer's cap of $max_base_setup_size bytes"

# Public halves of every key whose private half is in the source tree.
repository_keys() {
  local file copy="$scratch/key"
  while IFS= read -r -d '' file; do
    awk '/^ssh-/ { print $1 " " $2 }' "$file"
  done < <(find "$root" \( -name build -o -name .git \) -prune -o -type f -name '*.pub' -print0)
  while IFS= read -r -d '' file; do
    install -m 600 "$file" "$copy"
    ssh-keygen -y -P "" -f "$copy" 2>/dev/null | awk '{ print $1 " " $2 }' || true
  done < <(grep -rlZ --exclude-dir=build --exclude-dir=.git -e '-----BEGIN [A-Z ]*PRIVATE KEY-----' "$root" || true)
  rm -f "$copy"
}
mapfile -t repo_keys < <(repository_keys | sort -u)
for name in VLM_RELEASE_KEY_1 VLM_RELEASE_KEY_2; do
  check_value "$name" '^ssh-ed25519 [A-Za-z0-9+/]{68}$' "an 80-character 'ssh-ed25519 BASE64' line without comment"
  printf '%s\n' "${values[$name]}" > "$scratch/$name.pub"
  ssh-keygen -l -f "$scratch/$name.pub" >/dev/null 2>&1 || die "$name is not a valid public key"
  for repo_key in "${repo_keys[@]}"; do
    [ "${values[$name]}" != "$repo_key" ] ||
      die "$name is a test key whose private half is in this repository"
  done
done
[ "${values[VLM_RELEASE_KEY_1]}" != "${values[VLM_RELEASE_KEY_2]}" ] || die "the two release keys must differ"

# --- signing inputs -----------------------------------------------------------
[ -f "$key" ] || die "key file $key not found"
[ -f "$cert" ] || die "certificate file $cert not found"
[ -z "$ca_file" ] || [ -f "$ca_file" ] || die "CA file $ca_file not found"
cert_public=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) || die "$cert holds no PEM certificate"
key_public=$(openssl pkey -in "$key" -passin pass: -pubout 2>/dev/null) ||
  die "$key is not an unencrypted PEM private key"
[ "$cert_public" = "$key_public" ] || die "the first certificate in $cert is not the certificate of $key"
signer=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')

# --- source: a clean commit, or a source tree with SOURCE_DATE_EPOCH ----------
commit=""
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  [ -z "$(git -C "$root" status --porcelain)" ] ||
    die "the working tree has uncommitted changes; a release is built from a commit"
  commit=$(git -C "$root" rev-parse HEAD)
  : "${SOURCE_DATE_EPOCH:=$(git -C "$root" log -1 --format=%ct)}"
fi
[ -n "${SOURCE_DATE_EPOCH:-}" ] ||
  die "not a git checkout: set SOURCE_DATE_EPOCH to the source's time (seconds since 1970)"
[[ $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]] || die "SOURCE_DATE_EPOCH must be a number of seconds"
export SOURCE_DATE_EPOCH

# --- output -------------------------------------------------------------------
for existing in "$out"/*.exe "$out/SHA256SUMS"; do
  [ ! -e "$existing" ] || die "$existing already exists; choose an empty --out directory"
done

# --- build: a clean tree of the release configuration -------------------------
defines=(-DVLM_WARNINGS_AS_ERRORS=ON)
for name in "${names[@]}"; do
  defines+=("-D$name:STRING=${values[$name]}")
done
tree="$scratch/build"
echo "==> Building the release configuration${commit:+ of commit $commit}"
(cd "$root" && cmake --preset win64-release -B "$tree" "${defines[@]}")
cmake --build "$tree" -j "$jobs"
built=("$tree"/bin/*.exe)
if [ ${#built[@]} -ne 1 ] || [ ! -f "${built[0]}" ]; then
  die "the build produced no single executable in $tree/bin"
fi
exe_name=$(basename "${built[0]}")

# --- sign and verify ----------------------------------------------------------
echo "==> Signing $exe_name"
sign_args=(-certs "$cert" -key "$key" -h sha256 -n "Velmora-Veridod Installer")
[ -z "$timestamp_url" ] || sign_args+=(-ts "$timestamp_url")
signed="$scratch/$exe_name"
osslsigncode sign "${sign_args[@]}" -in "${built[0]}" -out "$signed" ||
  die "signing failed"

echo "==> Verifying the signature"
verify_args=()
[ -z "$ca_file" ] || verify_args+=(-CAfile "$ca_file" -TSA-CAfile "$ca_file")
if ! osslsigncode verify "${verify_args[@]}" -in "$signed" > "$scratch/verify.txt" 2>&1; then
  cat "$scratch/verify.txt" >&2
  die "the signed executable does not verify"
fi
if [ -n "$timestamp_url" ] && ! grep -q "Timestamp Server Signature verification: ok" "$scratch/verify.txt"; then
  cat "$scratch/verify.txt" >&2
  die "the signature carries no verified time stamp"
fi

# --- publish: the executable, then its sum --------------------------------------
mkdir -p "$out"
mv "$signed" "$out/$exe_name"
(cd "$out" && sha256sum "$exe_name" > SHA256SUMS)
out=$(cd "$out" && pwd)
read -r digest _ < "$out/SHA256SUMS"
echo "==> Release written"
echo "  executable: $out/$exe_name ($(stat -c %s "$out/$exe_name") bytes)"
echo "  SHA-256:    $digest"
echo "  sums:       $out/SHA256SUMS"
echo "  signed by:  $signer"
echo "  time stamp: ${timestamp_url:-none}"
echo "  source:     ${commit:-not a git checkout}, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"

#!/usr/bin/env bash
# Builds a release of the installer from a values file, signs it with
# Authenticode, verifies the signature and writes the executable, its symbol
# file and SHA256SUMS.
#
#   scripts/release.sh --values FILE (--key KEY.pem | --pkcs11-module MODULE.so --key-uri URI)
#                      --cert CERTS.pem [--timestamp-url URL] [--ca-file FILE] [--out DIR] [--jobs N]
#
# With a PKCS#11 token the PIN comes from VLM_PKCS11_PIN or, without it, from
# a prompt on the terminal; it is handed to OpenSSL and osslsigncode through a
# pipe, never on a command line or in a file, and never printed.
#
# Every check of the inputs runs before anything is built. docs/releasing.md, "Making
# a release", describes the values file.
set -euo pipefail
# No child process (cmake, the compilers) gets to see the PIN.
pin=${VLM_PKCS11_PIN-}
pin_given=${VLM_PKCS11_PIN+set}
unset VLM_PKCS11_PIN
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
usage: scripts/release.sh --values FILE (--key KEY.pem | --pkcs11-module MODULE.so --key-uri URI)
                          --cert CERTS.pem [--timestamp-url URL] [--ca-file FILE] [--out DIR] [--jobs N]
EOF
  exit 2
}

values_file="" key="" module="" key_uri="" cert="" timestamp_url="" ca_file="" out="$root/build/release"
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    --values|--key|--pkcs11-module|--key-uri|--cert|--timestamp-url|--ca-file|--out|--jobs)
      [ $# -ge 2 ] || usage
      case $1 in
        --values) values_file=$2 ;; --key) key=$2 ;; --cert) cert=$2 ;;
        --pkcs11-module) module=$2 ;; --key-uri) key_uri=$2 ;;
        --timestamp-url) timestamp_url=$2 ;; --ca-file) ca_file=$2 ;;
        --out) out=$2 ;; --jobs) jobs=$2 ;;
      esac
      shift 2 ;;
    -h|--help) usage ;;
    *) printf 'release.sh: unknown argument %s\n' "$1" >&2; usage ;;
  esac
done
if [ -z "$values_file" ] || [ -z "$cert" ]; then usage; fi
if [ -n "$key" ]; then
  [ -z "$module$key_uri" ] || die "--key and --pkcs11-module/--key-uri exclude each other"
elif [ -z "$module" ] || [ -z "$key_uri" ]; then
  usage
fi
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

for name in VLM_RELEASE_KEY_1 VLM_RELEASE_KEY_2; do
  check_value "$name" '^ssh-ed25519 [A-Za-z0-9+/]{68}$' "an 80-character 'ssh-ed25519 BASE64' line without comment"
  printf '%s\n' "${values[$name]}" > "$scratch/$name.pub"
  ssh-keygen -l -f "$scratch/$name.pub" >/dev/null 2>&1 || die "$name is not a valid public key"
done
[ "${values[VLM_RELEASE_KEY_1]}" != "${values[VLM_RELEASE_KEY_2]}" ] || die "the two release keys must differ"
if ! "$root/scripts/check-release-keys.sh" VLM_RELEASE_KEY_1 "${values[VLM_RELEASE_KEY_1]}" \
       VLM_RELEASE_KEY_2 "${values[VLM_RELEASE_KEY_2]}" 2> "$scratch/keys.txt"; then
  die "$(head -n 1 "$scratch/keys.txt")"
fi

# --- signing inputs -----------------------------------------------------------
[ -f "$cert" ] || die "certificate file $cert not found"
[ -z "$ca_file" ] || [ -f "$ca_file" ] || die "CA file $ca_file not found"
cert_public=$(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) || die "$cert holds no PEM certificate"
if [ -n "$key" ]; then
  [ -f "$key" ] || die "key file $key not found"
  key_public=$(openssl pkey -in "$key" -passin pass: -pubout 2>/dev/null) ||
    die "$key is not an unencrypted PEM private key"
  signing_key=$key
  sign_key_args=(-key "$key")
else
  [ -f "$module" ] || die "PKCS#11 module $module not found"
  engine="$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so"
  [ -f "$engine" ] || die "OpenSSL's PKCS#11 engine $engine not found (package libengine-pkcs11-openssl)"
  [[ $key_uri == pkcs11:* ]] || die "--key-uri must be a pkcs11: URI"
  [[ $key_uri != *pin-value* && $key_uri != *pin-source* ]] ||
    die "--key-uri must not carry the PIN; set VLM_PKCS11_PIN or enter it at the prompt"
  if [ -z "$pin_given" ]; then
    { exec 3<>/dev/tty; } 2>/dev/null || die "no PIN for the token: set VLM_PKCS11_PIN or run from a terminal"
    printf 'PIN of the token for %s: ' "$key_uri" >&3
    IFS= read -r -s pin <&3 || true
    printf '\n' >&3
    exec 3<&-
  fi
  [ -n "$pin" ] || die "the token's PIN is empty"
  [[ $pin != *$'\n'* ]] || die "the token's PIN holds a line break"
  # The token's public half, read through the key's own object: a wrong PIN,
  # URI or module ends the run here, before the build.
  cat > "$scratch/pkcs11.cnf" <<PKCS11_CONF
openssl_conf = conf
[conf]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
dynamic_path = $engine
MODULE_PATH = $module
PKCS11_CONF
  key_public=$(printf '%s\n' "$pin" | OPENSSL_CONF="$scratch/pkcs11.cnf" \
                 openssl pkey -engine pkcs11 -inform engine -in "$key_uri" -passin file:/dev/stdin -pubout \
                 2> "$scratch/token.txt") ||
    die "the token gave no key for $key_uri (wrong PIN, URI or module): $(grep -m 1 -i -e error -e fail "$scratch/token.txt" || true)"
  signing_key=$key_uri
  # osslsigncode loads the same engine by its name (its -pkcs11engine option
  # fails with Debian 12's osslsigncode 2.5).
  sign_key_args=(-pkcs11module "$module" -key "$key_uri" -readpass /dev/stdin)
fi
[ "$cert_public" = "$key_public" ] || die "the first certificate in $cert is not the certificate of $signing_key"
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
for existing in "$out"/*.exe "$out"/*.exe.debug "$out/SHA256SUMS"; do
  [ ! -e "$existing" ] || die "$existing already exists; choose an empty --out directory"
done

# --- build: a clean tree of the release configuration -------------------------
defines=(-DVLM_WARNINGS_AS_ERRORS=ON)
for name in "${names[@]}"; do
  defines+=("-D$name:STRING=${values[$name]}")
done
tree="$scratch/build"
echo "==> Configuring the release configuration${commit:+ of commit $commit}"
# cmake/build_constants.cmake has the last word on the values.
if ! (cd "$root" && cmake --preset win64-release -B "$tree" "${defines[@]}") > "$scratch/configure.txt" 2>&1; then
  cat "$scratch/configure.txt" >&2
  die "the release configuration refused the values (above)"
fi
echo "==> Building the release configuration"
cmake --build "$tree" -j "$jobs"
built=("$tree"/bin/*.exe)
if [ ${#built[@]} -ne 1 ] || [ ! -f "${built[0]}" ] || [ ! -f "${built[0]}.debug" ]; then
  die "the build produced no single executable with its symbol file in $tree/bin"
fi
exe_name=$(basename "${built[0]}")

# --- sign and verify ----------------------------------------------------------
echo "==> Signing $exe_name"
sign_args=(-certs "$cert" "${sign_key_args[@]}" -h sha256 -n "Velmora-Veridod Installer")
[ -z "$timestamp_url" ] || sign_args+=(-ts "$timestamp_url")
signed="$scratch/$exe_name"
# A token's PIN reaches osslsigncode through its standard input.
printf '%s' "$pin" | osslsigncode sign "${sign_args[@]}" -in "${built[0]}" -out "$signed" ||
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

# --- publish: the executable and its symbol file, then their sums ----------------
# Readable by everyone whatever the caller's umask: these files are published.
mkdir -p "$out"
install -m 0644 "$signed" "$out/$exe_name"
install -m 0644 "${built[0]}.debug" "$out/$exe_name.debug"
(cd "$out" && sha256sum "$exe_name" "$exe_name.debug" > SHA256SUMS && chmod 0644 SHA256SUMS)
out=$(cd "$out" && pwd)
read -r digest _ < "$out/SHA256SUMS"
echo "==> Release written"
echo "  executable: $out/$exe_name ($(stat -c %s "$out/$exe_name") bytes)"
echo "  SHA-256:    $digest"
echo "  symbols:    $out/$exe_name.debug ($(stat -c %s "$out/$exe_name.debug") bytes)"
echo "  sums:       $out/SHA256SUMS"
echo "  signed by:  $signer"
echo "  time stamp: ${timestamp_url:-none}"
echo "  source:     ${commit:-not a git checkout}, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"

#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need.
set -euo pipefail
packages=(
  cmake ninja-build git
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  googletest
  # Wine's TLS (gnutls), its fonts and the X11 libraries its display driver
  # loads are only recommended by wine64's libwine; the test bed uses them.
  wine wine64 libgnutls30 fonts-wine libxrender1 libxrandr2 libxinerama1 libxi6 libxcursor1
  libxcomposite1 libxfixes3
  # The SVG coder is only recommended by imagemagick: name it, or a machine that
  # skips recommended packages cannot render the icon.
  xvfb xauth x11-utils imagemagick libmagickcore-6.q16-6-extra fonts-wqy-microhei
  python3 openssh-client openssl ca-certificates curl osslsigncode softhsm2 libengine-pkcs11-openssl
  clang libclang-rt-14-dev clang-tidy clang-format nlohmann-json3-dev
  # The Unicode Character Database: the hidden characters of shown texts.
  unicode-data
  iproute2 util-linux procps
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

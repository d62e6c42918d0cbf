#!/usr/bin/env bash
# Installs the Debian packages the service and its tests need, when missing.
# Runs apt-get only if something is missing, so a ready machine pays nothing.
set -euo pipefail

PACKAGES=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libsimdjson-dev
  libhowardhinnant-date-dev libdeflate-dev tzdata ca-certificates python3)
# --test: nghttpx (nghttp2-proxy), openssl and curl serve the TLS + HTTP/2 front of the e2e tests.
# --test also: lintian and mandoc check the Debian package and its man page.
case "${1:-}" in
  --test) PACKAGES+=(libgtest-dev libgmock-dev libbenchmark-dev nghttp2-proxy openssl curl lintian mandoc) ;;
  --fuzz) PACKAGES+=(clang libclang-rt-14-dev) ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >&2
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

#!/usr/bin/env bash
# Builds the Debian package marketdata-service_<version>_<arch>.deb in build-release/ (a
# Release build without tests) and prints its path. Install it with
#   sudo apt install ./build-release/marketdata-service_<version>_<arch>.deb
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-release"

"$ROOT/scripts/build-release.sh"
(cd "$BUILD" && cpack -G DEB >&2)
VERSION="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake")"
echo "$BUILD/marketdata-service_${VERSION}_$(dpkg --print-architecture).deb"

#!/usr/bin/env bash
# Builds the Debian package marketdata-service_<version>-<revision>_<arch>.deb in build-release/
# (a Release build without tests) and prints its path. Its files carry the time of the commit
# (SOURCE_DATE_EPOCH, unless set), so that two builds of one commit give the same package.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-release"

"$ROOT/scripts/build-release.sh"
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]] && git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH="$(git -C "$ROOT" log -1 --format=%ct)"
  export SOURCE_DATE_EPOCH
fi
(cd "$BUILD" && cpack -G DEB >&2)
VERSION="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake")"
RELEASE="$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$BUILD/CPackConfig.cmake")"
echo "$BUILD/marketdata-service_${VERSION}-${RELEASE}_$(dpkg --print-architecture).deb"

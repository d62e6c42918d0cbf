#!/usr/bin/env bash
# Sets everything up and builds the service in Release (without tests) in
# build-release/; prints nothing on standard output. Used by run.sh and
# package.sh.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-release"

"$ROOT/scripts/setup.sh" >&2
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
fi
ninja -C "$BUILD" --quiet marketdata-service >&2

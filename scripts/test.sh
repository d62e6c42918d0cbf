#!/usr/bin/env bash
# Sets everything up, builds the service and its tests, and runs every test: the normal
# build, then the sanitizer builds.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-test"

"$ROOT/scripts/setup.sh" --test
# Configured on every run (a second is enough): a new warning fails the build. A Release build,
# as the package's: the tests run the binary that ships, and the package test compares this
# folder's package with the one the README's commands build in a copy of the repository.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMDS_WERROR=ON >/dev/null
ninja -C "$BUILD"
# Tests talk to servers on 127.0.0.1 only; keep a machine's proxy out of the way.
export NO_PROXY="127.0.0.1,localhost" no_proxy="127.0.0.1,localhost"
unset HTTPS_PROXY https_proxy ALL_PROXY all_proxy http_proxy
(cd "$BUILD" && ctest --output-on-failure -j2 "$@")
# The same suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded tests
# under ThreadSanitizer (MDS_SKIP_SANITIZERS=1 skips both, for a quick local run).
if [[ -z "${MDS_SKIP_SANITIZERS:-}" ]]; then
  "$ROOT/scripts/sanitize.sh" address "$@"
  "$ROOT/scripts/sanitize.sh" thread
fi

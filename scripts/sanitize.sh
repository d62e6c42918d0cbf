#!/usr/bin/env bash
# Builds the service and its tests with sanitizers and runs them.
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer, every test
#   scripts/sanitize.sh thread    ThreadSanitizer, the tests that use threads
# Extra arguments go to ctest. MDS_ASAN_BUILD / MDS_TSAN_BUILD choose other build folders.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KIND="${1:?usage: sanitize.sh address|thread [ctest args]}"
shift

case "$KIND" in
  address)
    BUILD="${MDS_ASAN_BUILD:-$ROOT/build-asan}"
    SANITIZERS="address,undefined"
    FILTER=()
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    ;;
  thread)
    BUILD="${MDS_TSAN_BUILD:-$ROOT/build-tsan}"
    SANITIZERS="thread"
    # The tests labelled "threaded": bulk profiles (unit tests and through the binary, with
    # faults and a host that goes away), the many-symbol download and the network engine.
    if [[ -n "${MDS_TSAN_TESTS:-}" ]]; then FILTER=(-R "$MDS_TSAN_TESTS"); else FILTER=(-L threaded); fi
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    ;;
  *) echo "unknown sanitizer kind: $KIND" >&2; exit 2 ;;
esac

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMDS_SANITIZE="$SANITIZERS" \
  -DMDS_WERROR=ON >/dev/null
ninja -C "$BUILD"
cd "$BUILD" && ctest --output-on-failure -j2 "${FILTER[@]}" "$@"

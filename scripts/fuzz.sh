#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default: 60 s, every target)
# Corpora grow in fuzz/corpus/<target>/ (not committed); findings land in build-fuzz/findings/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${MDS_FUZZ_BUILD:-$ROOT/build-fuzz}"
SECONDS_PER_TARGET="${1:-60}"
shift || true
TARGETS=("$@")
if ((${#TARGETS[@]} == 0)); then TARGETS=(request_line chart quote_summary yahoo_session); fi

"$ROOT/scripts/setup.sh" --fuzz
if [[ ! -f "$BUILD/build.ninja" ]]; then
  CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMDS_FUZZ=ON -DMDS_SANITIZE=address,undefined -DBUILD_TESTING=OFF
fi
ninja -C "$BUILD" "${TARGETS[@]/%/_fuzz}"

FIXTURES="$ROOT/tests/fixtures/yahoo"
mkdir -p "$BUILD/findings"
for target in "${TARGETS[@]}"; do
  corpus="$ROOT/fuzz/corpus/$target"
  mkdir -p "$corpus"
  seeds=()
  if [[ -d "$ROOT/fuzz/seeds/$target" ]]; then seeds+=("$ROOT/fuzz/seeds/$target"); fi
  if [[ -d "$FIXTURES" ]]; then
    case "$target" in
      chart) seeds+=("$FIXTURES") ;;
      quote_summary | yahoo_session)
        # The recorded bodies, in the form the target reads.
        rm -rf "$BUILD/seeds/$target"
        python3 "$ROOT/fuzz/fixture_seeds.py" "$target" "$FIXTURES" "$BUILD/seeds/$target"
        seeds+=("$BUILD/seeds/$target") ;;
    esac
  fi
  echo "== $target: ${SECONDS_PER_TARGET}s" >&2
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$BUILD/fuzz/${target}_fuzz" "$corpus" "${seeds[@]}" \
    -max_total_time="$SECONDS_PER_TARGET" -max_len=1048576 -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$BUILD/findings/${target}-" -print_final_stats=1
done

#!/usr/bin/env bash
# Sets everything up, builds the service in Release and runs it on this
# terminal's standard input and output.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build-release"

"$ROOT/scripts/build-release.sh"
exec "$BUILD/marketdata-service"

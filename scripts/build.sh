#!/usr/bin/env bash
# Configures and builds into build/ (or $TARVEX_BUILD_DIR). Extra arguments go to cmake;
# TARVEX_TARGETS names the targets to build instead of all.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${TARVEX_BUILD_DIR:-$root/build}
jobs=$(nproc 2>/dev/null || echo 2)
# CI builds with warnings as errors; elsewhere a warning stays a warning.
ci=()
[ "${CI:-}" = "true" ] && ci=(-DTARVEX_WERROR=ON)
if [ ! -f "$dir/CMakeCache.txt" ] || [ $# -gt 0 ] || [ ${#ci[@]} -gt 0 ]; then
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE="${TARVEX_BUILD_TYPE:-RelWithDebInfo}" "${ci[@]}" "$@"
fi
# TARVEX_TARGETS="tarvex tarvex-sim": only those (./run); by default everything.
targets=()
for t in ${TARVEX_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$jobs" "${targets[@]}"

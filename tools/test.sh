#!/usr/bin/env bash
# Builds and runs every test.
#   tools/test.sh             Release build in build/
#   tools/test.sh --sanitize  address + undefined-behaviour build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=(-DMORVET_BUILD_TESTS=ON)
if [[ "${1:-}" == "--sanitize" ]]; then
  dir=build-asan
  flags+=(-DMORVET_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVET_BUILD_BENCH=OFF)
fi
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$dir" "${flags[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"

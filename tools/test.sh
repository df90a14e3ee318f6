#!/usr/bin/env bash
# Installs what it needs when missing (Debian), then builds and runs every test.
#   tools/test.sh             Release build in build/
#   tools/test.sh --sanitize  address + undefined-behaviour build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh test

dir=build
# The benchmarks are built but not run, so that they keep compiling.
flags=(-DMORVET_BUILD_TESTS=ON -DMORVET_BUILD_BENCH=ON)
if [[ "${1:-}" == "--sanitize" ]]; then
  dir=build-asan
  flags=(-DMORVET_BUILD_TESTS=ON -DMORVET_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVET_BUILD_BENCH=OFF)
fi
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$dir" "${flags[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"

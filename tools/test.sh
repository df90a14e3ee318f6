#!/usr/bin/env bash
# Installs what it needs when missing (Debian), then builds and runs every test.
#   tools/test.sh             Release build in build/
#   tools/test.sh --sanitize  address + undefined-behaviour build in build-asan/
#   tools/test.sh --tsan      thread-sanitizer build (clang) in build-tsan/: the
#                             tests that run parallel batches and splits, and
#                             batches stopped by a signal
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
# The benchmarks are built but not run, so that they keep compiling.
flags=(-DMORVET_BUILD_TESTS=ON -DMORVET_BUILD_BENCH=ON)
targets=()
filter=()
case "${1:-}" in
  --sanitize)
    tools/install-deps.sh test
    dir=build-asan
    flags=(-DMORVET_BUILD_TESTS=ON -DMORVET_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVET_BUILD_BENCH=OFF)
    ;;
  --tsan)
    tools/install-deps.sh tsan
    dir=build-tsan
    export CC=clang-14 CXX=clang++-14
    flags=(-DMORVET_BUILD_TESTS=ON -DMORVET_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVET_BUILD_BENCH=OFF)
    targets=(--target morvet cli_parallel_test cli_mosaic_test)
    filter=(-R 'ParallelBatch|MosaicParallel|StoppedBatch')
    ;;
  *) tools/install-deps.sh test ;;
esac
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B "$dir" "${flags[@]}"
cmake --build "$dir" -j "$jobs" "${targets[@]}"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "${filter[@]}"

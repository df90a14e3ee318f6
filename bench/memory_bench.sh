#!/usr/bin/env bash
# The memory benchmark: peak memory (/usr/bin/time -f %M) of importing PNGs
# that are a thousand times larger in memory than on disk, at -j1, -j2 and
# -j4, as ratios to -j1. What a parallel run may add on top of -j1 is what
# its read-ahead budget lets it hold.
#
#   bench/memory_bench.sh [count] [size] [runs]
#
# count PNGs (8) of size x size 16-bit gray (8192: 128 MiB of rows and a
# 128 MiB tile each, from about 130 KB on disk). MORVET=<binary> measures
# another build of the tool, e.g. an earlier one.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-8}
size=${2:-8192}
runs=${3:-3}

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVET_BUILD_BENCH=ON -DMORVET_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target morvet make_inflating_png >/dev/null
morvet=${MORVET:-$PWD/$build/morvet}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/planet/Elev"
: > "$work/list"
for ((i = 0; i < count; i++)); do
  "$build/bench/make_inflating_png" "$work/planet/Elev/bomb$i.png" "$size" "$size"
  echo "/bomb$i.png" >> "$work/list"
done
cd "$work"

# Highest peak of `runs` runs, each writing every tile anew (-m3: the default
# record, so every image is decoded).
peak() {
  local highest=0 kib
  for ((run = 0; run < runs; run++)); do
    rm -f planet/Elev/*.elv
    /usr/bin/time -o peak -f %M "$morvet" planet Elev -F list -m3 -y "$@" >/dev/null
    kib=$(cat peak)
    ((kib > highest)) && highest=$kib
  done
  echo "$highest"
}

one=$(peak -j1)
echo "$count PNGs of ${size}x${size} 16-bit gray, $(du -k planet/Elev/bomb0.png | cut -f1) KiB each; highest of $runs runs"
echo "-j1  $one KiB"
for jobs in 2 4; do
  kib=$(peak "-j$jobs")
  echo "-j$jobs  $kib KiB, $(awk -v a="$kib" -v b="$one" 'BEGIN {printf "%.2f", a / b}')x -j1"
done

#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, address and undefined-
# behaviour sanitizers) in build-fuzz/ and runs each, one after another, for
# a bounded time on a fresh copy of its committed seed corpus:
#   tools/fuzz.sh [seconds per target, default 60] [target...]
# Fails on any crash, leak, sanitizer report, timeout or memory blow-up; the
# input that caused it is kept in build-fuzz/findings/<target>/, to be added
# to fuzz/corpus/<target>/ once fixed so that it replays in every test run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(tile_export_fuzzer png_read_fuzzer png_fastpath_fuzzer metadata_parse_fuzzer
                                list_read_fuzzer command_line_fuzzer block_record_fuzzer)

tools/install-deps.sh fuzz
export CC=clang-14 CXX=clang++-14
cmake -S . -B build-fuzz -DMORVET_BUILD_FUZZ=ON -DMORVET_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Two jobs at most: the fuzz step shares small machines.
cmake --build build-fuzz -j 2 --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in "${targets[@]}"; do
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  cp -R "fuzz/corpus/$target/." "$work/$target/corpus/"
  log=$work/$target/log
  started=$SECONDS
  # One process, one worker: the run must not take more of the machine.
  if build-fuzz/fuzz/"$target" "$work/$target/corpus" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$target/artifacts/" > "$log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
    tail -n 60 "$log"
    mkdir -p "build-fuzz/findings/$target"
    cp -R "$work/$target/artifacts/." "build-fuzz/findings/$target/"
    echo "fuzz: $target: inputs kept in build-fuzz/findings/$target/"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log")
  elapsed=$((SECONDS - started))
  files=$(find "$work/$target/corpus" -type f | wc -l)
  echo "fuzz: $target: $result, ${runs:-?} runs in ${elapsed} s, ${speed:-?} exec/s, corpus $files files, peak ${peak:-?} MB"
done
exit "$status"

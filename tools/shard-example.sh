#!/usr/bin/env bash
# Converts the tiles of one layer in <shards> runs at once on this machine:
#   tools/shard-example.sh <planet-root> <layer> <shards> [morvet options...]
# with morvet on PATH, or another one named by MORVET (MORVET=build/morvet
# in a source tree). Across machines the steps are the same: each node, or each task of a
# scheduler's array job, takes one shard list and runs one morvet on it.
set -euo pipefail
root=$1 layer=$2 shards=$3
shift 3
morvet=${MORVET:-morvet}

lists=$(mktemp -d)
trap 'rm -rf "$lists"' EXIT

# split deals the lines out round-robin: every tile lands in exactly one
# shard, and the shards stay even however the folders differ in size.
find "$root/$layer" -name '*.elv' -printf '/%P\n' | sort > "$lists/all"
split -n r/"$shards" "$lists/all" "$lists/shard."

# -y: nobody is there to answer a question about an existing PNG.
pids=() runs=()
for list in "$lists"/shard.*; do
  [[ -s $list ]] || continue  # more shards than tiles
  "$morvet" "$root" "$layer" -F "$list" -y "$@" > "$list.log" 2>&1 &
  pids+=("$!") runs+=("$list")
done

# Every shard is waited for and reported; the first failure's status is the
# run's, so one failed tile anywhere fails the whole run.
status=0
for i in "${!pids[@]}"; do
  if wait "${pids[i]}"; then shard_status=0; else shard_status=$?; fi
  cat "${runs[i]}.log"
  echo "shard ${runs[i]##*.}: $(wc -l < "${runs[i]}") tiles, exit status $shard_status"
  if ((status == 0)); then status=$shard_status; fi
done
exit "$status"

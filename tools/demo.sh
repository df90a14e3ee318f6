#!/usr/bin/env bash
# Installs what it needs when missing (Debian), builds morvet, generates a
# sample planet tree in ./sample, converts every tile of both layers to PNG
# and back, and checks that each tile comes back byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh demo
jobs=$(nproc 2>/dev/null || echo 2)
echo "== building morvet and the sample generator in ./build"
# Explicitly off: build/ is shared with tools/test.sh, whose settings stay in its cache.
cmake -S . -B build -DMORVET_BUILD_TESTS=OFF -DMORVET_BUILD_BENCH=OFF >/dev/null
cmake --build build -j "$jobs" --target morvet morvet-sample-tree >/dev/null
build/morvet --version

rm -rf sample sample-original
build/samples/morvet-sample-tree sample 2026
cp -r sample sample-original

for layer in Elev Elev_mod; do
  echo "== $layer: tiles to PNG height-maps"
  build/morvet sample "$layer" -F "sample/$layer.list" -y -v -w
  echo "== $layer: PNG height-maps back to tiles"
  sed 's/\.elv$/.png/' "sample/$layer.list" | build/morvet sample "$layer" -F -y -v -w
done

changed=0
total=0
while read -r tile; do
  total=$((total + 1))
  cmp -s "sample/$tile" "sample-original/$tile" || { echo "differs: $tile"; changed=$((changed + 1)); }
done < <(cd sample-original && find . -name '*.elv' | sort)
rm -rf sample-original
echo "round trip: $((total - changed)) of $total tiles identical; PNGs are in ./sample"
[[ $changed -eq 0 ]]

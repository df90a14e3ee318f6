#!/usr/bin/env bash
# Regenerates the pictures of the README and the user guide from the sample
# generator and the built tool, so that they show what this version writes:
#   docs/colour.png  a 16-bit Elev tile as a colour height-map
#   docs/gray.png    the same tile with -g
#   docs/holes.png   an Elev_mod tile, whose grid points without a value are transparent
#   docs/block.png   a 4 x 4 block of tiles sharing their edge samples, joined with -M
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh demo
cmake -S . -B build > /dev/null
cmake --build build -j "$(nproc 2> /dev/null || echo 2)" --target morvet morvet-sample-tree > /dev/null

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
# One tile per layer and type, small enough to keep the pictures small; the
# first entry of each list is a 16-bit tile.
build/samples/morvet-sample-tree "$tree" 2026 1 130 > /dev/null
elev=$(head -n 1 "$tree/Elev.list")
elev_mod=$(head -n 1 "$tree/Elev_mod.list")

# Metadata mode 3: the pictures carry no record, only what the eye sees.
export_as() {  # <layer> <entry> <picture> [options]
  build/morvet "$tree" "$1" "$2" -m3 -y "${@:4}" > /dev/null
  cp "$tree/$1${2%.elv}.png" "docs/$3"
}
export_as Elev "$elev" colour.png
export_as Elev "$elev" gray.png -g
export_as Elev_mod "$elev_mod" holes.png

# Sixteen 16-bit tiles of level 6, the block crossing from the last longitude
# column to column 0; the picture keeps the block record in its text chunk
# only (-m1), which is no more than a few kilobytes.
blocks=$(mktemp -d)
trap 'rm -rf "$tree" "$blocks"' EXIT
build/samples/morvet-sample-tree "$blocks" 2026 4 65 shared > /dev/null
grep '^/06/' "$blocks/Elev.list" > "$blocks/block.list"
build/morvet "$blocks" Elev -F "$blocks/block.list" -M docs/block.png -m1 -y > /dev/null
ls -l docs/colour.png docs/gray.png docs/holes.png docs/block.png

#!/usr/bin/env bash
# The batch benchmark: whole runs of the tool over a generated tree, timed as
# whole processes against png_baseline, which makes only the libpng calls a
# conversion cannot avoid on the same images. Each figure is the median of
# the runs' own ratios (the tool and the baseline timed one after the other
# in each run), beside its target and every run's ratio (how noisy it was);
# the machine's load at the end is printed with them. Each import is set
# against the baseline reading the same images: the edited ones, which
# libpng wrote with its own filters and level, take it longer than the
# tool's own.
#
#   bench/batch_bench.sh [tiles-per-side] [runs] [level...]
#
# tiles-per-side 12 gives 288 tiles per layer, 144 of each sample type, 576
# in all. Any deflate levels given (-zN digits) are compared with the default.
# The mosaic figures (-M) use a tree of their own, 16 x 16 tiles of 258 x 258
# sharing their edge samples: a block's join and split per sample against the
# same tiles exported and imported one by one at -j1, and the peak memory of
# a 4 x 4 and a 16 x 16 block against a 1 x 16 strip.
set -euo pipefail
cd "$(dirname "$0")/.."

side=${1:-12}
runs=${2:-5}
shift $(($# < 2 ? $# : 2))
levels=("$@")

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVET_BUILD_BENCH=ON -DMORVET_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target morvet morvet-sample-tree png_baseline >/dev/null
sample_tree=$PWD/$build/samples/morvet-sample-tree
morvet=$PWD/$build/morvet
baseline=$PWD/$build/bench/png_baseline

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$OLDPWD/$build/samples/morvet-sample-tree" tree 2026 "$side" 258 >/dev/null
for layer in Elev Elev_mod; do
  sed 's/\.elv$/.png/' "tree/$layer.list" > "tree/$layer.png.list"
  "$morvet" tree "$layer" -F "tree/$layer.list" -y -j1 >/dev/null
done
: > pngs.list
for layer in Elev Elev_mod; do sed "s|^|$work/tree/$layer|" "tree/$layer.png.list" >> pngs.list; done
"$baseline" raw pngs.list
cp -r tree edited
sed "s|$work/tree/|$work/edited/|" pngs.list > edited.list
"$baseline" edit edited.list
head -n 1 pngs.list > one.list
one_tile=$(head -n 1 tree/Elev.list)
tiles=$(wc -l < pngs.list)

# One sample: wall microseconds and peak KiB of a command, appended to the
# figure's files. What the runs before wrote goes to the disk first, so that
# no sample pays for the writes of another.
sample() {
  local figure=$1
  shift
  local start end
  sync
  start=$(date +%s%N)
  /usr/bin/time -o peak -f %M "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(((end - start) / 1000)) >> "$figure.us"
  cat peak >> "$figure.kib"
}

# Both layers of a tree, one process each, as one figure.
both_layers() {
  local tree=$1 list=$2
  shift 2
  "$morvet" "$tree" Elev -F "$tree/Elev$list" -y "$@" && "$morvet" "$tree" Elev_mod -F "$tree/Elev_mod$list" -y "$@"
}
export -f both_layers
export morvet

# The tool leaves an output that already holds exactly its bytes alone. So
# that every export writes, as the baseline does, the outputs of both go
# before each run, outside the timing; the edited tree gets its original
# tiles back, for its import to replace.
clear_exports() {
  find tree \( -name '*.png' -o -name '*.png.hdr' -o -name '*.png.base' -o -name '*.pgw' -o -name '*.png.aux.xml' \) -delete
}
restore_edited_tiles() { (cd tree && find . -name '*.elv' -exec cp --parents {} ../edited/ \;); }

for ((run = 0; run < runs; run++)); do
  # -G: the same export with a world file and GDAL's side file beside each
  # PNG, each tile's overlaps found from its neighbours; timed next to the
  # export it is set against.
  clear_exports
  sample export_georeference bash -c 'both_layers tree .list -j1 -G'
  clear_exports
  sample export bash -c 'both_layers tree .list -j1'
  sample baseline_write "$baseline" write pngs.list
  sample import bash -c 'both_layers tree .png.list -j1'
  sample baseline_read "$baseline" read pngs.list
  find tree -name '*.elv' -delete
  sample import_new bash -c 'both_layers tree .png.list -j1'
  restore_edited_tiles
  sample import_edited bash -c 'both_layers edited .png.list -j1'
  sample baseline_read_edited "$baseline" read edited.list
  clear_exports
  sample export_j2 bash -c 'both_layers tree .list -j2'
  sample import_j2 bash -c 'both_layers tree .png.list -j2'
  for level in "${levels[@]}"; do
    clear_exports
    sample "export_z$level" bash -c "both_layers tree .list -j1 -z$level"
  done
done
# The PNGs the tool writes by default again, for the one-tile runs and the
# sizes below.
clear_exports
both_layers tree .list -j2 >/dev/null
one_png=$(head -n 1 one.list)
for ((run = 0; run < 4 * runs; run++)); do
  rm -f "$one_png" "$one_png.hdr" "$one_png.base"
  sample one_export "$morvet" tree Elev "$one_tile" -y -j1
  sample one_baseline "$baseline" write one.list
done

median() { sort -n "$1" | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
# Every run's own ratio, in run order: how far the figure moved between runs.
# Two decimals, or as many as the third argument asks for (a target a few
# percent above 1 needs three).
ratios() { paste "$1.us" "$2.us" | awk -v d="${3:-2}" '{printf "%s%.*f", (NR > 1 ? " " : ""), d, $1 / $2}'; }
# The median of the runs' own ratios: the two sides of a run were timed next
# to each other, so a machine that drifts between runs moves both alike.
ratio() { paste "$1.us" "$2.us" | awk '{print $1 / $2}' > ratio.tmp && median ratio.tmp | awk -v d="${3:-2}" '{printf "%.*f", d, $1}'; }
peak() { sort -n "$1.kib" | tail -n 1; }
png_bytes() { find "$1" -name "*${2:-.png}" -printf '%s\n' | awk '{s += $1} END {print s}'; }
# "met" or "MISSED": whether `value` is at most (le) or at least (ge) `limit`.
verdict() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {print ((op == "le" ? v <= l : v >= l) ? "met" : "MISSED")}'; }
# One line per figure: its median ratio, the target and every run's ratio.
figure() {
  local name=$1 value=$2 op=$3 limit=$4 runs=$5
  local sign; [[ $op == le ]] && sign="<=" || sign=">="
  printf '%-44s %5sx  target %s %sx  %-6s runs: %s\n' "$name" "$value" "$sign" "$limit" "$(verdict "$value" "$op" "$limit")" "$runs"
}

# Bytes: the tool's default export against the baseline's files of the same images.
clear_exports
"$baseline" write pngs.list
both_layers tree .list -j2 >/dev/null
bytes_ratio=$(awk -v a="$(png_bytes tree)" -v b="$(png_bytes tree .png.base)" 'BEGIN {printf "%.2f", a / b}')

echo "batch: $tiles tiles of 258x258 (both layers, types -16 and 8), $runs runs, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); medians of the runs' ratios"
figure "export, -j1, time against the baseline's write" "$(ratio export baseline_write)" le 0.30 "$(ratios export baseline_write)"
figure "export, bytes against the baseline's files" "$bytes_ratio" le 0.95 "-"
figure "export -G, -j1, time against the export" "$(ratio export_georeference export 3)" le 1.05 "$(ratios export_georeference export 3)"
figure "import of unchanged, -j1 (tiles there, kept)" "$(ratio import baseline_read)" le 0.80 "$(ratios import baseline_read)"
# The target is for the images of a tree brought back into it; this one
# writes every tile the baseline only reads, and is told without a verdict.
printf '%-44s %5sx  %-24s runs: %s\n' "  the same, no tiles there (all written)" "$(ratio import_new baseline_read)" "" \
  "$(ratios import_new baseline_read)"
figure "import of edited, -j1 (every tile replaced)" "$(ratio import_edited baseline_read_edited)" le 1.00 "$(ratios import_edited baseline_read_edited)"
echo "  against the baseline's read of the unchanged images instead: $(ratio import_edited baseline_read)x (runs $(ratios import_edited baseline_read)); the baseline reads the edited ones in $(ratio baseline_read_edited baseline_read)x the time of those"
figure "one-tile export run against a baseline run" "$(ratio one_export one_baseline)" le 1.00 "$(ratios one_export one_baseline)"
figure "export -j2 speed-up over -j1" "$(ratio export export_j2)" ge 1.80 "$(ratios export export_j2)"
figure "import -j2 speed-up over -j1" "$(ratio import import_j2)" ge 1.60 "$(ratios import import_j2)"
peak_j2=$(sort -n export_j2.kib import_j2.kib | tail -n 1)
printf '%-44s %5s KiB  target < 12288 KiB  %s\n' "peak memory, -j2, export and import" "$peak_j2" \
  "$( ((peak_j2 < 12288)) && echo met || echo MISSED)"
echo "peak memory, -j1: export $(peak export) KiB, import $(peak import_edited) KiB; baseline $(peak baseline_read) KiB"
if ((${#levels[@]})); then
  default_size=$(png_bytes tree)
  for level in "${levels[@]}"; do
    clear_exports
    both_layers tree .list -j2 "-z$level" >/dev/null
    size=$(png_bytes tree)
    echo "-z$level                            time $(ratio "export_z$level" export)x, size $(awk -v a="$size" -v b="$default_size" 'BEGIN {printf "%.2f", a / b}')x the default level"
  done
fi

# Mosaic: the 16-bit Elev tiles of the block tree, level 8 (16 x 16 tiles).
"$sample_tree" blocks 2026 16 258 shared >/dev/null
grep '^/08/' blocks/Elev.list > blocks/block.list
sed 's/\.elv$/.png/' blocks/block.list > blocks/block.png.list
# The first four rows and columns of the level as the tree places them, and
# the first row alone.
awk -F/ '{print "/" $2 "/" $3 "/"}' blocks/block.list | sort -u | head -n 4 > rows4
awk -F/ '{print "/" $4}' blocks/block.list | sort -u | head -n 4 > columns4
grep -F -f rows4 blocks/block.list | grep -F -f columns4 > blocks/block4.list
grep -F "$(head -n 1 rows4)" blocks/block.list > blocks/strip.list
cp -r blocks split
remove_block_tiles() { (cd split/Elev && xargs -a ../../blocks/block.list -I{} rm -f ".{}"); }
for ((run = 0; run < runs; run++)); do
  find blocks -name '*.png' -delete
  sample tiles_export "$morvet" blocks Elev -F blocks/block.list -y -j1
  sample block_join "$morvet" blocks Elev -F blocks/block.list -M block.png -y -j1
  cp block.png block.png.hdr split/
  (cd blocks/Elev && find . -name '*.png' -exec cp --parents {} ../../split/Elev/ \;)
  remove_block_tiles
  sample tiles_import "$morvet" split Elev -F blocks/block.png.list -y -j1
  remove_block_tiles
  sample block_split "$morvet" split Elev -M split/block.png -y -j1
  remove_block_tiles
  sample block_split_j2 "$morvet" split Elev -M split/block.png -y -j2
  sample block4_join "$morvet" blocks Elev -F blocks/block4.list -M block4.png -y -j1
  sample strip_join "$morvet" blocks Elev -F blocks/strip.list -M strip.png -y -j1
  cp block4.png block4.png.hdr strip.png strip.png.hdr split/
  remove_block_tiles
  sample block4_split "$morvet" split Elev -M split/block4.png -y -j1
  sample strip_split "$morvet" split Elev -M split/strip.png -y -j1
done
# Samples: every tile's, and the block image's (shared samples once).
tile_samples=$(($(wc -l < blocks/block.list) * 258 * 258))
record_value() { sed -n "$1"p block.png.hdr | grep -oE "(^| )$2=[0-9]+" | cut -d= -f2; }
image_samples=$((($(record_value 2 columns) * (258 - $(record_value 2 kx)) + $(record_value 2 kx)) *
                 ($(record_value 2 rows) * (258 - $(record_value 2 ky)) + $(record_value 2 ky))))
per_sample() { awk -v r="$(ratio "$1" "$2")" -v sa="$image_samples" -v sb="$tile_samples" 'BEGIN {printf "%.2f", r * sb / sa}'; }
per_sample_runs() {
  paste "$1.us" "$2.us" | awk -v sa="$image_samples" -v sb="$tile_samples" \
    '{printf "%s%.2f", (NR > 1 ? " " : ""), ($1 / sa) / ($2 / sb)}'
}
echo "mosaic: a 16x16 block of 258x258 tiles (type -16, overlap 1), $image_samples image samples against $tile_samples tile samples"
figure "block join per sample against -j1 exports" "$(per_sample block_join tiles_export)" le 1.10 "$(per_sample_runs block_join tiles_export)"
figure "block split per sample against -j1 imports" "$(per_sample block_split tiles_import)" le 1.10 "$(per_sample_runs block_split tiles_import)"
echo "block split -j2 over -j1: $(ratio block_split block_split_j2)x faster (runs $(ratios block_split block_split_j2))"
strip_peak=$(sort -n strip_join.kib strip_split.kib | tail -n 1)
for block in block4 block; do
  join_peak=$(peak "${block}_join") split_peak=$(peak "${block}_split")
  name=$([[ $block == block4 ]] && echo "4x4" || echo "16x16")
  printf '%-44s join %s KiB, split %s KiB, %sx the 1x16 strip (target <= 3x)  %s\n' "peak memory, $name block" \
    "$join_peak" "$split_peak" "$(awk -v a="$(( join_peak > split_peak ? join_peak : split_peak ))" -v b="$strip_peak" 'BEGIN {printf "%.2f", a / b}')" \
    "$(verdict "$(( join_peak > split_peak ? join_peak : split_peak ))" le $((3 * strip_peak)))"
done
echo "peak memory, 1x16 strip: join $(peak strip_join) KiB, split $(peak strip_split) KiB"

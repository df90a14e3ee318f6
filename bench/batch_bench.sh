#!/usr/bin/env bash
# The batch benchmark: whole runs of the tool over a generated tree, timed as
# whole processes against png_baseline, which makes only the libpng calls a
# conversion cannot avoid on the same images. Figures are medians of
# alternating runs, given as ratios to the baseline measured in the same run,
# each beside its target and every run's own ratio (how noisy it was); the
# machine's load at the end is printed with them.
#
#   bench/batch_bench.sh [tiles-per-side] [runs] [level...]
#
# tiles-per-side 12 gives 288 tiles per layer, 144 of each sample type, 576
# in all. Any deflate levels given (-zN digits) are compared with the default.
set -euo pipefail
cd "$(dirname "$0")/.."

side=${1:-12}
runs=${2:-5}
shift $(($# < 2 ? $# : 2))
levels=("$@")

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DMORVET_BUILD_BENCH=ON -DMORVET_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target morvet morvet-sample-tree png_baseline >/dev/null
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
# figure's files.
sample() {
  local figure=$1
  shift
  local start end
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
clear_exports() { find tree \( -name '*.png' -o -name '*.png.hdr' -o -name '*.png.base' \) -delete; }
restore_edited_tiles() { (cd tree && find . -name '*.elv' -exec cp --parents {} ../edited/ \;); }

for ((run = 0; run < runs; run++)); do
  clear_exports
  sample export bash -c 'both_layers tree .list -j1'
  sample baseline_write "$baseline" write pngs.list
  sample import bash -c 'both_layers tree .png.list -j1'
  find tree -name '*.elv' -delete
  sample import_new bash -c 'both_layers tree .png.list -j1'
  restore_edited_tiles
  sample import_edited bash -c 'both_layers edited .png.list -j1'
  sample baseline_read "$baseline" read pngs.list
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
ratio() { awk -v a="$(median "$1.us")" -v b="$(median "$2.us")" 'BEGIN {printf "%.2f", a / b}'; }
# Every run's own ratio, in run order: how far the figure moved between runs.
ratios() { paste "$1.us" "$2.us" | awk '{printf "%s%.2f", (NR > 1 ? " " : ""), $1 / $2}'; }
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

echo "batch: $tiles tiles of 258x258 (both layers, types -16 and 8), $runs runs, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); medians"
figure "export, -j1, time against the baseline's write" "$(ratio export baseline_write)" le 0.30 "$(ratios export baseline_write)"
figure "export, bytes against the baseline's files" "$bytes_ratio" le 0.95 "-"
figure "import of unchanged, -j1 (tiles there, kept)" "$(ratio import baseline_read)" le 0.80 "$(ratios import baseline_read)"
figure "  the same, no tiles there (all written)" "$(ratio import_new baseline_read)" le 0.80 "$(ratios import_new baseline_read)"
figure "import of edited, -j1 (every tile replaced)" "$(ratio import_edited baseline_read)" le 1.00 "$(ratios import_edited baseline_read)"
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

#!/usr/bin/env bash
# The user guide's recipe for sharding a tree: every tile converted by exactly
# one shard, and a failure in any shard fails the whole run.
#   shard_test.sh <shard-example.sh> <morvet> <morvet-sample-tree> <docs/guide.md>
source "$(dirname "$0")/common.sh"
recipe=$1 sample_tree=$3 readme=$4
export MORVET=$2
tree=$scratch/planet

"$sample_tree" "$tree" 5 2 34 > /dev/null
mapfile -t tiles < "$tree/Elev.list"
((${#tiles[@]} == 8)) || fail "expected 8 sample tiles, got ${#tiles[@]}"

"$recipe" "$tree" Elev 2 > "$scratch/out" || { cat "$scratch/out"; fail "recipe exited with $?"; }
for tile in "${tiles[@]}"; do
  is_png "$tree/Elev${tile%.elv}.png" || fail "no PNG for $tile"
  reported=$(grep -cxF "${tile%.elv}.png" "$scratch/out" || true)
  ((reported == 1)) || fail "$tile converted $reported times"
done

# One unreadable tile in one shard: the others still convert, the run fails.
find "$tree/Elev" -name '*.png*' -delete
broken=${tiles[3]}
printf 'not a tile' > "$tree/Elev$broken"
if "$recipe" "$tree" Elev 2 > "$scratch/out"; then
  cat "$scratch/out"
  fail "recipe exited with 0 although $broken is broken"
fi
for tile in "${tiles[@]}"; do
  [[ $tile == "$broken" ]] && continue
  is_png "$tree/Elev${tile%.elv}.png" || fail "no PNG for $tile beside the broken tile"
done
# The guide quotes the recipe whole, so what readers copy is what ran here.
[[ $(< "$readme") == *"$(< "$recipe")"* ]] || fail "$readme does not quote $recipe as it is"
echo "2 shards converted ${#tiles[@]} tiles once each; a broken tile fails the run"

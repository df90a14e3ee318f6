#!/usr/bin/env bash
# The bash completion, sourced into this shell and asked as bash asks it
# (COMP_WORDS, COMP_CWORD, COMP_LINE, COMP_POINT) over a generated tree.
#   completion_test.sh <completion file> <morvet> <morvet-sample-tree>
source "$(dirname "$0")/common.sh"
completion=$1 morvet=$2 sample_tree=$3
export LC_ALL=C

planet=$scratch/planet
"$sample_tree" "$planet" 5 2 34 > /dev/null
"$morvet" "$planet" Elev /05/000000/000000.elv > /dev/null || fail "export of the fixture's height-map"
tiles=$planet/Elev/05/000000
[[ -f $tiles/000000.png && -f $tiles/000000.png.hdr ]] || fail "no height-map and side file in $tiles"
# Neither side files, other files, nor the temporary files of a run are sources.
touch "$tiles/notes.txt" "$tiles/.000001.png.morvet-a1B2c3" "$tiles/.hidden.elv"
cp "$tiles/000000.png" "$planet/Elev/05/000001/EDITED.PNG"
touch "$planet/Elev_mod/06/000001/only-in-mod.png"
ln -s 05 "$planet/Elev/07"
touch "$scratch/planet.txt"
mkdir "$planet/elev"  # not a layer: morvet reads the name exactly
touch "$planet/elev/000000.elv"
for other in "planet:old" "my planet"; do
  mkdir -p "$scratch/$other/Elev/05/000000"
  touch "$scratch/$other/Elev/05/000000/000000.elv"
done
cd "$scratch"
export HOME=$scratch

source "$completion"
[[ $(complete -p morvet) == "complete -F _morvet morvet" ]] || fail "morvet has no completion: $(complete -p morvet 2>&1)"

# expect <candidates joined by |> <word>...: completes the last word with the
# cursor at its end. bash cuts words at ':' too, giving the colon a word of
# its own; the words are cut the same way here.
expect() {
  local want got word
  want=$(tr '|' '\n' <<< "$1" | sort | paste -sd '|')
  shift
  COMP_WORDS=() COMP_LINE=
  for word; do
    COMP_LINE+=${COMP_LINE:+ }$word
    while [[ $word == *:* ]]; do
      COMP_WORDS+=("${word%%:*}" :)
      word=${word#*:}
    done
    COMP_WORDS+=("$word")
  done
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_POINT=${#COMP_LINE} COMPREPLY=()
  # An interactive shell runs completions without -e.
  set +e
  _morvet
  set -e
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd '|')
  [[ $got == "$want" ]] || fail "completing '$COMP_LINE': got '$got', want '$want'"
}

expect "--help|--version" morvet -
expect "$scratch/planet|$scratch/planet:old" morvet "$scratch/pl"
expect "$scratch/my planet" morvet "$scratch/my\\ pl"
expect "$scratch/my planet" morvet "\"$scratch/my pl"
expect "old/" morvet "$scratch/planet:o"
expect "Elev|Elev_mod" morvet planet ""
expect "Elev_mod" morvet planet Elev_
expect "" morvet --version ""

# Sources, relative to the layer folder as morvet reads them.
expect "/05/|/06/|/07/" morvet planet Elev ""
expect "/05/|/06/|/07/" morvet planet Elev /
expect "/05/000000/000000.elv|/05/000000/000000.png|/05/000000/000001.elv" morvet planet Elev /05/000000/
expect "/05/000000/.hidden.elv" morvet planet Elev /05/000000/.
expect "/05/000001/EDITED.PNG" morvet planet Elev /05/000001/E
expect "/07/000000/000001.elv" morvet planet Elev /07/000000/000001
expect "/06/000001/000000.elv|/06/000001/000001.elv|/06/000001/only-in-mod.png" morvet planet Elev_mod /06/000001/
expect "" morvet planet Elev 05
expect "" morvet planet Elev '"/05\/'
expect "" morvet planet elev /
expect "/06/000000/|/06/000001/" morvet "$planet" Elev /06/
expect "/06/000000/|/06/000001/" morvet "$planet/" Elev /06/
expect "/06/000000/|/06/000001/" morvet "~/planet" Elev /06/
expect "/05/000000/000000.elv" morvet "my\\ planet" Elev /05/000000/
expect "/05/000000/000000.elv" morvet "'my planet'" Elev /05/000000/
expect "/05/000000/000000.elv" morvet planet:old Elev /05/000000/

# Option arguments, read as morvet reads them.
expect "" morvet planet Elev -I ""
expect "" morvet planet Elev -X /05/ -r ""
expect "/05/|/06/|/07/" morvet planet Elev -I -F /0
expect "/05/|/06/|/07/" morvet planet Elev -r0 /0
expect "" morvet planet Elev -F -I ""
expect "planet/Elev_mod|planet/Elev_mod.list" morvet planet Elev -F planet/Elev_m
expect "planet/Elev_mod|planet/Elev_mod.list" morvet planet Elev -M planet/Elev_m
expect "/05/|/06/|/07/" morvet planet Elev -M -I /0
expect "-m|-m0|-m1|-m2|-m3" morvet planet Elev -m
expect "-z0|-z1|-z2|-z3|-z4|-z5|-z6|-z7|-z8|-z9" morvet planet Elev /05/ -z

# Every option of the usage text is offered, and nothing else.
usage=$("$morvet" < /dev/null || true)
options=$(grep -oE '^  -[A-Za-z][0-9]?' <<< "$usage" | tr -d ' ' | sort -u)
[[ -n $options ]] || fail "no options found in the usage text"
expect "$(paste -sd '|' <<< "$options")|-vv" morvet planet Elev -
echo "completed the root, layer, options, option arguments and sources; offered" $options -vv

#!/usr/bin/env bash
# Installs the build into a throw-away prefix and runs the installed binary,
# which must find everything it needs without the build tree.
#   install_test.sh <cmake> <build-dir> <morvet-sample-tree>
source "$(dirname "$0")/common.sh"
cmake=$1 build=$2 sample_tree=$3
prefix=$scratch/prefix

"$cmake" --install "$build" --prefix "$prefix" > "$scratch/install.log" || { cat "$scratch/install.log"; fail "cmake --install"; }
[[ -x $prefix/bin/morvet ]] || fail "no executable bin/morvet"
[[ -s $prefix/share/man/man1/morvet.1 ]] || fail "no manual page share/man/man1/morvet.1"

"$sample_tree" "$scratch/planet" 11 1 34 > /dev/null
entry=$(head -n 1 "$scratch/planet/Elev.list")
png=$scratch/planet/Elev${entry%.elv}.png
status=0
(cd "$scratch" && "$prefix/bin/morvet" planet Elev "$entry") > "$scratch/run.log" || status=$?
((status == 0)) || { cat "$scratch/run.log"; fail "installed morvet exited with $status"; }
is_png "$png" || fail "no PNG at $png"
[[ $("$prefix/bin/morvet" --version) == "morvet "* ]] || fail "installed morvet --version"
echo "installed into $prefix and exported $entry"

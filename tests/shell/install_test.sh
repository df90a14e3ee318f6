#!/usr/bin/env bash
# Installs the build into a throw-away prefix and runs the installed binary,
# which must find everything it needs without the build tree.
#   install_test.sh <cmake> <build-dir> <morvet-sample-tree>
source "$(dirname "$0")/common.sh"
cmake=$1 build=$2 sample_tree=$3
prefix=$scratch/prefix

"$cmake" --install "$build" --prefix "$prefix" > "$scratch/install.log" || { cat "$scratch/install.log"; fail "cmake --install"; }
[[ -x $prefix/bin/morvet ]] || fail "no executable bin/morvet"
source_dir=$(dirname "$0")/../..
man_page=$prefix/share/man/man1/morvet.1.gz
[[ -f $man_page ]] || fail "no manual page share/man/man1/morvet.1.gz"
gzip -dc "$man_page" | cmp -s - "$source_dir/docs/morvet.1" || fail "$man_page is not docs/morvet.1 compressed"
# The name and time are left out, so the same page always gives the same bytes.
[[ $(head -c 8 "$man_page" | od -An -tx1 | tr -d ' \n') == 1f8b080000000000 ]] || fail "$man_page carries a name or time"
if command -v man > /dev/null; then
  [[ $(MANPATH=$prefix/share/man man -w morvet) == "$man_page" ]] || fail "man does not find $man_page"
fi
cmp -s "$prefix/share/bash-completion/completions/morvet" "$source_dir/completion/morvet" ||
  fail "no bash completion share/bash-completion/completions/morvet"
[[ ! -e $prefix/share/doc/morvet ]] || fail "the package's own files were installed: $(ls "$prefix/share/doc/morvet")"

"$sample_tree" "$scratch/planet" 11 1 34 > /dev/null
entry=$(head -n 1 "$scratch/planet/Elev.list")
png=$scratch/planet/Elev${entry%.elv}.png
status=0
(cd "$scratch" && "$prefix/bin/morvet" planet Elev "$entry") > "$scratch/run.log" || status=$?
((status == 0)) || { cat "$scratch/run.log"; fail "installed morvet exited with $status"; }
is_png "$png" || fail "no PNG at $png"
[[ $("$prefix/bin/morvet" --version) == "morvet "* ]] || fail "installed morvet --version"
echo "installed into $prefix and exported $entry"

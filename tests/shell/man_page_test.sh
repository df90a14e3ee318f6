#!/usr/bin/env bash
# The manual page renders without a single groff warning and describes every
# option of the usage text. Exits 77 (skipped) where man is not installed.
#   man_page_test.sh <morvet.1> <morvet>
source "$(dirname "$0")/common.sh"
page=$1 morvet=$2
command -v man > /dev/null || { echo "man is not installed"; exit 77; }

# A fixed locale: an unknown one in the environment makes man warn on its own.
export LC_ALL=C.UTF-8 MANWIDTH=80
man --warnings -l "$page" > "$scratch/page.txt" 2> "$scratch/warnings" || fail "man exited with $?"
[[ ! -s $scratch/warnings ]] || { cat "$scratch/warnings"; fail "warnings while rendering $page"; }

usage=$("$morvet" < /dev/null || true)
options=$(grep -oE '^  -[A-Za-z][0-9]?' <<< "$usage" | tr -d ' ')
[[ -n $options ]] || fail "no options found in the usage text"
for option in $options --version --help; do
  # An option's own entry starts at the page's indent of seven columns,
  # then a blank, a comma, an optional argument or a placeholder such as N.
  grep -qE "^ {7}$option([ ,[A-Z]|\$)" "$scratch/page.txt" || fail "option $option has no entry in $page"
done
echo "rendered cleanly; entries for" $options --version --help

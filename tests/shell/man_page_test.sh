#!/usr/bin/env bash
# The manual page renders without a single groff warning, describes every
# option of the usage text, and holds the user guide's command line: each of
# its options and exit statuses has an entry, and each message and command it
# quotes appears in the page. Exits 77 (skipped) where man is not installed.
#   man_page_test.sh <morvet.1> <morvet> <docs/guide.md>
source "$(dirname "$0")/common.sh"
page=$1 morvet=$2 readme=$3
command -v man > /dev/null || { echo "man is not installed"; exit 77; }

# A fixed locale: an unknown one in the environment makes man warn on its own.
export LC_ALL=C.UTF-8 MANWIDTH=80
man --warnings -l "$page" > "$scratch/page.txt" 2> "$scratch/warnings" || fail "man exited with $?"
[[ ! -s $scratch/warnings ]] || { cat "$scratch/warnings"; fail "warnings while rendering $page"; }

# True when the page has an entry for the option: at the page's indent of
# seven columns, or after another option of the same entry ("-v, -vv"), then
# a blank, a comma, an optional argument or a placeholder such as N.
has_entry() {
  grep -qE "^ {7}([^ ].*, )?$1([ ,[A-Z]|\$)" "$scratch/page.txt"
}

usage=$("$morvet" < /dev/null || true)
options=$(grep -oE '^  -[A-Za-z][0-9]?' <<< "$usage" | tr -d ' ')
[[ -n $options ]] || fail "no options found in the usage text"
for option in $options --version --help; do
  has_entry "$option" || fail "option $option of the usage text has no entry in $page"
done

# The guide's command line runs from its heading through its limits.
sed -n '/^## Command line/,/^## Many tiles/p' "$readme" > "$scratch/command-line.md"
[[ -s $scratch/command-line.md ]] || fail "no command-line section in $readme"

# Options: the first column of the option table ("`-I <rgx>`", "`-zN`",
# "`-v`, `-vv`"), cut to the option itself; and the synopsis's "--" forms.
readme_options=$(sed -n 's/^| \(`-[^|]*\) |.*/\1/p' "$scratch/command-line.md" | grep -oE '`-[^`]+`' |
                   sed -E 's/^`//; s/[ [<].*//; s/`$//; s/^(-[a-z])N$/\1/')
readme_options+=" "$(grep -oE '^morvet --[a-z-]+$' "$scratch/command-line.md" | cut -d ' ' -f 2)
[[ $readme_options == *-I*-y0*--version* ]] || fail "options not found in $readme: $readme_options"
for option in $readme_options; do
  has_entry "$option" || fail "option $option of $readme has no entry in $page"
done

# Exit statuses: each row of the table ("| -1 | 255 | ..."), as the shell
# sees it with the tool's own value beside it where the two differ.
statuses=$(sed -n 's/^| \(-\{0,1\}[0-9]\{1,\}\) | \([0-9]\{1,\}\) |.*/\1:\2/p' "$scratch/command-line.md")
[[ $(wc -w <<< "$statuses") -ge 3 ]] || fail "exit statuses not found in $readme: $statuses"
sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$scratch/page.txt" > "$scratch/exit-status.txt"
for row in $statuses; do
  own=${row%:*} shell=${row#*:}
  tag=$shell
  [[ $own == "$shell" ]] || tag="$shell \\($own\\)"
  grep -qE "^ {7}$tag( |\$)" "$scratch/exit-status.txt" || fail "exit status $own ($shell) has no entry in $page"
done

# Messages and commands the guide quotes, placeholders such as <tile> read
# as the page's italic words, compared with the page rendered one paragraph
# a line, spaces squeezed.
MANWIDTH=10000 man -l "$page" | tr -s ' ' > "$scratch/wide.txt"
tr '\n' ' ' < "$scratch/command-line.md" | grep -oE '`(error: |warning: |find |File )[^`]*`' |
  tr -d '`<>' | tr -s ' ' > "$scratch/quotes.txt"
[[ $(wc -l < "$scratch/quotes.txt") -ge 5 ]] || fail "quoted messages not found in $readme"
while IFS= read -r quote; do
  grep -qiF -- "$quote" "$scratch/wide.txt" || fail "$page does not say: $quote"
done < "$scratch/quotes.txt"

echo "rendered cleanly; entries for" $options --version --help "and for the guide's" $readme_options
echo "exit statuses" $statuses "and $(wc -l < "$scratch/quotes.txt") quoted messages and commands found"

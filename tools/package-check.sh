#!/usr/bin/env bash
# Builds the Debian package from a finished build, checks it with lintian
# (any error, warning or hardening tag fails), installs it with apt-get,
# converts a generated tile with the installed /usr/bin/morvet, and removes
# the package again (unless it was installed before).
#   tools/package-check.sh [build-dir]      default build/
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")

tools/install-deps.sh package
as_root=()
((EUID == 0)) || as_root=(sudo DEBIAN_FRONTEND=noninteractive)
export DEBIAN_FRONTEND=noninteractive

rm -f "$build"/morvet_*.deb
(cd "$build" && cpack -G DEB > cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
debs=("$build"/morvet_*.deb)
deb=${debs[0]}
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Depends):'

version=$(dpkg-deb -f "$deb" Version)
changelog_version=$(dpkg-parsechangelog -l cmake/debian/changelog -S Version)
[[ $version == "$changelog_version" ]] ||
  { echo "package version $version, but cmake/debian/changelog starts at $changelog_version"; exit 1; }

# Information and pedantic tags are shown but pass. lintian would count the
# tags the package overrides as failures once it shows them, so they are
# listed from the package instead.
lintian_root=()
((EUID != 0)) || lintian_root=(--allow-root)
report=$(lintian "${lintian_root[@]}" --fail-on error,warning --display-info --pedantic "$deb") ||
  { echo "$report"; echo "lintian: errors or warnings in $(basename "$deb")"; exit 1; }
[[ -z $report ]] || echo "$report"
# lintian only informs about a binary built without the hardening flags;
# here that is a fault of the build.
if grep -q '^.: morvet: hardening-' <<< "$report"; then
  echo "lintian: $(basename "$deb") was built without the hardening flags"
  exit 1
fi
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/lintian/overrides/morvet | sed -n 's/^morvet: /lintian override: /p'

scratch=$(mktemp -d)
was_installed=$(dpkg-query -W -f='${db:Status-Status}' morvet 2> /dev/null || true)
cleanup() {
  rm -rf "$scratch"
  [[ $was_installed == installed ]] || "${as_root[@]}" apt-get -q remove -y morvet > /dev/null
}
trap cleanup EXIT
# apt-get reads local packages as its own unprivileged user, hence a copy it can open.
chmod 755 "$scratch"
cp "$deb" "$scratch/"
"${as_root[@]}" apt-get -q install -y "$scratch/$(basename "$deb")" > "$scratch/apt.log" ||
  { cat "$scratch/apt.log"; exit 1; }

"$build/samples/morvet-sample-tree" "$scratch/planet" 3 1 34 > /dev/null
entry=$(head -n 1 "$scratch/planet/Elev.list")
for file in /usr/bin/morvet /usr/share/man/man1/morvet.1.gz /usr/share/bash-completion/completions/morvet \
            /usr/share/doc/morvet/copyright /usr/share/doc/morvet/changelog.Debian.gz; do
  [[ -f $file ]] || { echo "the package installed no $file"; exit 1; }
done
/usr/bin/morvet --version
/usr/bin/morvet "$scratch/planet" Elev "$entry"
png=$scratch/planet/Elev${entry%.elv}.png
[[ $(head -c 8 "$png" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] || { echo "no PNG at $png"; exit 1; }
echo "package $(basename "$deb"): installed /usr/bin/morvet exported $entry"

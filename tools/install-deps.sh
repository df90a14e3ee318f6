#!/usr/bin/env bash
# Installs the Debian packages a task needs, only those that are missing:
#   tools/install-deps.sh demo      build the tool (libpng, libdeflate, ISA-L) and the sample generator
#   tools/install-deps.sh test      also GoogleTest, Google Benchmark, man, pngcheck and GDAL's tools
#   tools/install-deps.sh package   what "cpack -G DEB" runs (dpkg-shlibdeps, file), and lintian
#   tools/install-deps.sh tsan      clang for the thread-sanitizer build
#   tools/install-deps.sh fuzz      clang and its libFuzzer runtime for the fuzz targets
# Profiles combine ("test package"). Runs apt-get as root, else through sudo;
# when nothing is missing it changes nothing and needs neither.
set -euo pipefail

declare -A wanted=()
for profile in "$@"; do
  case $profile in
    demo) packages=(cmake g++ make libpng-dev libdeflate-dev libisal-dev) ;;
    # locales: the record test compiles a decimal-comma locale from its sources;
    # pngcheck: the export tests check every PNG the tool writes with it;
    # gdal-bin: the -G tests place the height-maps with GDAL's own tools
    # (the tool itself never links GDAL).
    test) packages=(cmake g++ make libpng-dev libdeflate-dev libisal-dev libgtest-dev libbenchmark-dev man-db locales pngcheck
                    gdal-bin) ;;
    package) packages=(dpkg-dev file lintian) ;;
    tsan) packages=(cmake make libpng-dev libdeflate-dev libisal-dev libgtest-dev clang-14) ;;
    fuzz) packages=(cmake make libpng-dev libdeflate-dev libisal-dev clang-14 libclang-rt-14-dev) ;;
    *) echo "usage: tools/install-deps.sh {demo|test|package|tsan|fuzz}..." >&2; exit 2 ;;
  esac
  for package in "${packages[@]}"; do wanted[$package]=1; done
done
((${#wanted[@]})) || { echo "usage: tools/install-deps.sh {demo|test|package|tsan|fuzz}..." >&2; exit 2; }

if ! command -v dpkg-query > /dev/null; then
  echo "install-deps: not a Debian system; make sure these are installed: ${!wanted[*]}" >&2
  exit 0
fi

missing=()
for package in $(printf '%s\n' "${!wanted[@]}" | sort); do
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$package" 2> /dev/null) == installed ]] || missing+=("$package")
done
((${#missing[@]})) || exit 0

export DEBIAN_FRONTEND=noninteractive
as_root=()
if ((EUID != 0)); then
  if ! command -v sudo > /dev/null; then
    echo "install-deps: missing ${missing[*]}; run as root or install sudo" >&2
    exit 1
  fi
  as_root=(sudo DEBIAN_FRONTEND=noninteractive)
fi
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" apt-get -q update
"${as_root[@]}" apt-get -q install -y --no-install-recommends "${missing[@]}"

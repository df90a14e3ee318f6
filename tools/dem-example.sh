#!/usr/bin/env bash
# Writes the tiles of a block from a DEM, anything GDAL reads in degrees of
# longitude and latitude (a GeoTIFF of SRTM, LOLA, MOLA...):
#   tools/dem-example.sh <planet-root> <layer> <block-list> <dem> [morvet options...]
# with morvet and GDAL's tools on PATH (or another morvet named by MORVET).
# The tiles of the list must be in the tree: their size, padding, scale,
# offset and places say where each height goes. The options go to the split
# (-y to replace the tiles without asking).
set -euo pipefail
root=$1 layer=$2 list=$3 dem=$4
shift 4
morvet=${MORVET:-morvet}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
join() {
  "$morvet" "$root" "$layer" -F "$list" -M "$work/$1" -g "${@:2}" -y > "$work/join.log" ||
    { cat "$work/join.log"; exit 1; }
}

# The range of a block's record in metres and what its tiles' samples can
# hold, "low high unit least most": vmin and vmax through the tiles' scale
# and offset, the metres of one sample unit, and the lowest and highest
# height of their sample type (Elev_mod keeps its highest sample for the
# places without a value).
record_range() {
  sed -n 3p "$1" | tr ' ' '\n' | awk -F= -v mod="$([[ $layer == Elev_mod ]] && echo 1 || echo 0)" '
    { v[$1] = $2 }
    END {
      s = v["scale"]; o = v["offset"]
      first = v["type"] == -16 ? -32768 : 0; last = (v["type"] == -16 ? 32767 : 255) - mod
      least = o + s * first; most = o + s * last
      if (least > most) { t = least; least = most; most = t }
      printf "%.17g %.17g %.17g %.17g %.17g\n", o + s * v["vmin"], o + s * v["vmax"], s < 0 ? -s : s, least, most
    }'
}

# A range that holds the tiles' own heights (else the split would warn that
# they were clipped) and the DEM's, by one sample unit more, which rounding
# into the tiles' samples may cost; no wider than their samples hold, and
# the DEM's heights beyond it clipped, with a word.
join tiles.png -m2
read -r a b unit least most < <(record_range "$work/tiles.png.hdr")
read -r low high < <(gdalinfo -mm "$dem" | sed -n 's/.*Computed Min\/Max=\(.*\),\(.*\)/\1 \2/p')
if awk -v low="$low" -v high="$high" -v least="$least" -v most="$most" 'BEGIN { exit !(low < least || high > most) }'; then
  echo "dem-example.sh: the DEM's heights, $low to $high m, reach beyond what the tiles hold, $least to $most m:" \
    "they are clipped" >&2
fi
range=$(awk -v a="$a" -v b="$b" -v u="$unit" -v low="$low" -v high="$high" -v least="$least" -v most="$most" 'BEGIN {
  if (a > b) { t = a; a = b; b = t }
  if (low - u < a) a = low - u
  if (high + u > b) b = high + u
  printf "%.17g:%.17g", (a < least ? least : a), (b > most ? most : b)
}')

# The block as 16-bit gray over that range, with its georeference: the
# grid the DEM is warped onto. The world file holds every digit: the
# spacing, and the centre of the top left sample, half a spacing inside
# the image's corner.
join block.png -G -m0 -r "$range"
mapfile -t world < "$work/block.pgw"
read -r width height < <(gdalinfo "$work/block.png" | sed -n 's/^Size is \([0-9]*\), \([0-9]*\)/\1 \2/p')
extent=$(awk -v dx="${world[0]}" -v dy="${world[3]}" -v cx="${world[4]}" -v cy="${world[5]}" \
  -v w="$width" -v h="$height" 'BEGIN {
    x0 = cx - dx / 2; y0 = cy - dy / 2
    printf "%.17g %.17g %.17g %.17g", x0, y0 + h * dy, x0 + w * dx, y0
  }')

# A block's longitudes run on across 180 degrees (135 to 225), and its
# outer samples may lie half a sample beyond -180 or 180: the DEM is laid
# out three times around the planet, so every longitude finds its height.
read -r ulx uly < <(gdalinfo "$dem" | sed -n 's/^Origin = (\(.*\),\(.*\))/\1 \2/p')
read -r sx sy < <(gdalinfo "$dem" | sed -n 's/^Pixel Size = (\(.*\),\(.*\))/\1 \2/p')
read -r columns rows < <(gdalinfo "$dem" | sed -n 's/^Size is \([0-9]*\), \([0-9]*\)/\1 \2/p')
copies=()
for turn in -360 0 360; do
  corners=$(awk -v x="$ulx" -v y="$uly" -v sx="$sx" -v sy="$sy" -v c="$columns" -v r="$rows" -v t="$turn" \
    'BEGIN { printf "%.17g %.17g %.17g %.17g", x + t, y, x + c * sx + t, y + r * sy }')
  # shellcheck disable=SC2086
  gdal_translate -q -of VRT -a_ullr $corners "$dem" "$work/dem$turn.vrt"
  copies+=("$work/dem$turn.vrt")
done
gdalbuildvrt -q "$work/around.vrt" "${copies[@]}"

# The DEM on the block's grid, then in the block's gray levels: the
# record's range is levels 0 to 65535. No no-data value: the PNG would keep
# it as a colour key.
# shellcheck disable=SC2086
gdalwarp -q -overwrite -r bilinear -ot Float64 -te $extent -ts "$width" "$height" "$work/around.vrt" "$work/dem.tif"
read -r a b _ < <(record_range "$work/block.png.hdr")
gdal_translate -q -ot UInt16 -scale "$a" "$b" 0 65535 -a_nodata none "$work/dem.tif" "$work/levels.tif"

# Elev_mod keeps the block's alpha: the places without a value stay so.
if [[ $layer == Elev_mod ]]; then
  gdal_translate -q -of VRT -b 2 "$work/block.png" "$work/alpha.vrt"
  gdalbuildvrt -q -separate "$work/both.vrt" "$work/levels.tif" "$work/alpha.vrt"
  gdal_translate -q -of PNG -colorinterp gray,alpha "$work/both.vrt" "$work/heights.png"
else
  gdal_translate -q -of PNG "$work/levels.tif" "$work/heights.png"
fi

# The block's record beside the new image, and every tile written from it.
cp "$work/block.png.hdr" "$work/heights.png.hdr"
"$morvet" "$root" "$layer" -M "$work/heights.png" "$@"

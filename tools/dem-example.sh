#!/usr/bin/env bash
# Writes the tiles of a block from a DEM, anything GDAL reads in degrees of
# longitude and latitude (a GeoTIFF of SRTM, LOLA, MOLA...):
#   tools/dem-example.sh <planet-root> <layer> <block-list> <dem> [morvet options...]
# The tiles of the list must be in the tree: their size, padding, scale,
# offset and bounds say where each height goes. The options go to the split
# (-y to replace the tiles without asking).
set -euo pipefail
root=$1 layer=$2 list=$3 dem=$4
shift 4
morvet=${MORVET:-morvet}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The block as 16-bit gray over a range that covers the DEM's heights, with
# its georeference: the grid the DEM is warped onto.
read -r low high < <(gdalinfo -mm "$dem" |
  sed -n 's/.*Computed Min\/Max=\([^,]*\),\(.*\)/\1 \2/p' | awk '{ printf "%d %d\n", $1 - 1, $2 + 1 }')
"$morvet" "$root" "$layer" -F "$list" -M "$work/block.png" -g -G -m0 -r "$low:$high" -y > "$work/join.log" ||
  { cat "$work/join.log"; exit 1; }

# Its extent and size: half a sample beyond the outer samples' centres, so
# neither ends on the tiles' bounds unless the overlap is 0.
read -r width height < <(gdalinfo "$work/block.png" | sed -n 's/^Size is \([0-9]*\), \([0-9]*\)/\1 \2/p')
read -r x0 y0 < <(gdalinfo "$work/block.png" | sed -n 's/^Origin = (\(.*\),\(.*\))/\1 \2/p')
read -r dx dy < <(gdalinfo "$work/block.png" | sed -n 's/^Pixel Size = (\(.*\),\(.*\))/\1 \2/p')
extent=$(awk -v x0="$x0" -v y0="$y0" -v dx="$dx" -v dy="$dy" -v w="$width" -v h="$height" \
  'BEGIN { printf "%.17g %.17g %.17g %.17g", x0, y0 + h * dy, x0 + w * dx, y0 }')

# A block's longitudes run on across 180 degrees (135 to 225), and its
# outer samples may lie half a sample beyond -180 or 180: the DEM is laid
# out three times around the planet, so every longitude finds its height.
read -r ulx uly < <(gdalinfo "$dem" | sed -n 's/^Origin = (\(.*\),\(.*\))/\1 \2/p')
read -r sx sy < <(gdalinfo "$dem" | sed -n 's/^Pixel Size = (\(.*\),\(.*\))/\1 \2/p')
read -r cols rows < <(gdalinfo "$dem" | sed -n 's/^Size is \([0-9]*\), \([0-9]*\)/\1 \2/p')
copies=()
for shift in -360 0 360; do
  corners=$(awk -v x="$ulx" -v y="$uly" -v sx="$sx" -v sy="$sy" -v c="$cols" -v r="$rows" -v s="$shift" \
    'BEGIN { printf "%.17g %.17g %.17g %.17g", x + s, y, x + c * sx + s, y + r * sy }')
  # shellcheck disable=SC2086
  gdal_translate -q -of VRT -a_ullr $corners "$dem" "$work/dem$shift.vrt"
  copies+=("$work/dem$shift.vrt")
done
gdalbuildvrt -q "$work/around.vrt" "${copies[@]}"

# The DEM on the block's grid, then in the block's gray levels: the record's
# range, vmin to vmax through the tiles' scale and offset, is levels 0 to
# 65535. No colour key: a no-data value would become one in the PNG.
# shellcheck disable=SC2086
gdalwarp -q -overwrite -r bilinear -ot Float64 -te $extent -ts "$width" "$height" "$work/around.vrt" "$work/dem.tif"
record=$(grep -m 1 "^width=" "$work/block.png.hdr")
value() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<< "$record"; }
range=$(awk -v a="$(value vmin)" -v b="$(value vmax)" -v s="$(value scale)" -v o="$(value offset)" \
  'BEGIN { printf "%.17g %.17g", o + s * a, o + s * b }')
# shellcheck disable=SC2086
gdal_translate -q -ot UInt16 -scale $range 0 65535 -a_nodata none "$work/dem.tif" "$work/levels.tif"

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

// Fixed texts the tool prints, spelled out independently of the product's
// own constants so that a change to either shows up as a difference.
#pragma once

#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace morvet::test_support {

inline constexpr std::string_view usage_text =
    "\n"
    "morvet: Ulvara elevation to height-map converter\n"
    "  Converts Ulvara elevation tiles to height-maps and back again.\n"
    "\n"
    "Usage: morvet <Planet-tree-root> <Layer> [<Source>] [<Options>]\n"
    "\n"
    "<Planet-tree-root>:\n"
    "  Path to planet textures, e.g.\n"
    "  c:\\Ulvara\\Textures\\Earth\n"
    "\n"
    "<Layer>:\n"
    "  Elev       elevation tiles\n"
    "  Elev_mod   elevation modification tiles\n"
    "\n"
    "<Source>:\n"
    "  Path to source file to be converted, relative to planet tree root's elevation\n"
    "  folder, e.g. \\05\\000000\\000000.elv or \\05\\000000\\000000.png\n"
    "  If extension is ELV, a PNG will be created with the same name and path.\n"
    "  If extension is PNG, an Ulvara elevation tile with same name and path\n"
    "  will be created.\n"
    "  If no source is specified, the -F option must be set.\n"
    "\n"
    "<Options>:\n"
    "  -I <rgx>   file filter include regular expression - default is include all files\n"
    "  -X <rgx>   file filter exclude regular expression - default is exclude no files\n"
    "  -F <path>  file list - if defined, this list defines the base file set for actions\n"
    "             if no path is given, standard input is read until EOF\n"
    "             entries in the list are newline separated, can use '\\' or '/' as\n"
    "             separator, padding whitespace and empty lines will be removed\n"
    "  -M <png>   mosaic - join the tiles given into the one height-map <png>, or\n"
    "             with no tiles given split <png> back into the tiles it holds\n"
    "  -g         produce 16-bit grayscale PNGs if converting from ELV\n"
    "  -G         georeference - a world file and GDAL side file beside every PNG written\n"
    "  -j[N]      convert N files at once - default is one per core, -j1 one at a time\n"
    "  -zN        deflate level 0..9 of written PNGs (libdeflate's 0..7, 10, 12) - default 4\n"
    "  -m[mode]   sets metadata handling mode\n"
    "             [mode] is an optional single digit specifying the handling mode,\n"
    "             defaults to 0 if omitted:\n"
    "             0..produce both file and comment, consume comment first, fallback to file\n"
    "             1..produce only comment, consume comment, fallback to default meta\n"
    "             2..produce only file, consume file, fallback to default meta\n"
    "             3..produce neither file nor comment, consume default meta\n"
    "  -r <range> use fixed range instead of dynamic range (colon-separated min:max value)\n"
    "  -r0        use fixed maximum range instead of dynamic range\n"
    "  -n         dry run - all file writing actions will be skipped\n"
    "  -v         increase verbosity level (-vvv supported)\n"
    "  -w         run stop-watch for timing information\n"
    "  -y         acknowledge all questions positively\n"
    "  -y0        acknowledge all questions negatively\n";

inline constexpr std::string_view overwrite_question = "File already exists! Overwrite? ";
inline constexpr std::string_view overwrite_prompt = "(YnAsc?) ";

inline constexpr std::string_view overwrite_help =
    "\nY - Yes, overwrite this file - upper case mandatory\n"
    "n - No, skip this file\n"
    "A - All, overwrite all existing files without further notice - upper case mandatory\n"
    "s - Skip, all existing files will be skipped without further notice\n"
    "c - Cancel, stops executing immediatly\n"
    "? - Help, show this help - default\n\n";

inline constexpr std::string_view no_console_warning =
    "warning: no console to ask, keeping existing file (use -y or -y0)\n";

// The test tile: tile_header(-16, 3, 2) filled by sample_data. Its six
// samples are the little-endian pairs 0x0201 = 513 up to 0x0C0B = 3083, mean
// 1798; its header keeps statistics and bounds of 0.
inline constexpr std::string_view test_tile_header_report =
    "Header ID:ELE1 size:100 type:-16 3x2 (+0x0)\n"
    "Range lat: 0\u00b0 to 0\u00b0  lon: 0\u00b0 to 0\u00b0\n"
    "Elevation min:0 mean:0 max:0 scale:1 offset:0\n";

// Its record from a colour export under the dynamic range: range and
// e-values from the samples, s-values and bounds from the header.
inline constexpr std::string_view test_tile_record =
    "vmin=513 vmax=3083 scale=1 offset=0 type=-16 padding=0x0 colormap=2 smin=0 emin=513 smean=0 emean=1798 "
    "smax=0 emax=3083 latmin=+0 latmax=+0 lngmin=+0 lngmax=+0";

// What -vv prints after the progress line when the test tile is exported
// to `png` in metadata mode 0.
inline std::string test_tile_exported(std::string_view png) {
  return std::string(test_tile_header_report) + "Writing metadata to PNG comment and file '" + std::string(png) +
         ".hdr': " + std::string(test_tile_record) + "\n";
}

// True when `text` is exactly one stop-watch line, "Elapsed time: %.17g sec\n",
// with a finite time that is not negative. (Written out by hand: std::regex
// draws false warnings from g++ 12 under the sanitizers.)
inline bool is_elapsed_time_line(std::string_view text) {
  constexpr std::string_view head = "Elapsed time: ";
  constexpr std::string_view tail = " sec\n";
  if (text.size() <= head.size() + tail.size() || !text.starts_with(head) || !text.ends_with(tail)) return false;
  const std::string number(text.substr(head.size(), text.size() - head.size() - tail.size()));
  if (number.find_first_not_of("0123456789.e+-") != std::string::npos || number[0] < '0' || number[0] > '9')
    return false;
  char* end = nullptr;
  const double seconds = std::strtod(number.c_str(), &end);
  return end == number.c_str() + number.size() && std::isfinite(seconds) && seconds >= 0.0;
}

// An argument error's own line followed by the usage text.
inline std::string with_usage(std::string_view line) { return std::string(line) + std::string(usage_text); }

}  // namespace morvet::test_support

#include "metadata/tile_metadata.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

#include "metadata/scan.h"
#include "platform/safe_write.h"
#include "tile/elevation_tile.h"

namespace morvet {
namespace {

constexpr double pi = 3.141592653589793;

constexpr std::string_view record_scan_format =
    "vmin=%lf vmax=%lf scale=%lf offset=%lf type=%d padding=%dx%d colormap=%d smin=%lf emin=%lf "
    "smean=%lf emean=%lf smax=%lf emax=%lf latmin=%lf latmax=%lf lngmin=%lf lngmax=%lf";

// True when truncation toward zero lands inside the signed 32-bit range
// (false for NaN, so the conversion that follows is always defined).
bool truncates_to_int32(double value) { return value > -2147483649.0 && value < 2147483648.0; }

bool uses_side_file(MetadataMode mode) {
  return mode == MetadataMode::comment_and_file || mode == MetadataMode::file_only;
}

bool uses_comment(MetadataMode mode) {
  return mode == MetadataMode::comment_and_file || mode == MetadataMode::comment_only;
}

std::optional<TileMetadata> read_side_file(const std::string& side_path) {
  std::FILE* stream = std::fopen(side_path.c_str(), "rb");
  if (stream == nullptr) return std::nullopt;
  std::optional<TileMetadata> record = parse_tile_metadata(stream);
  std::fclose(stream);
  return record;
}

// Levels below 4 have less than one row of tiles; each of their tiles is
// taken to span the whole planet.
void set_tile_bounds(TileMetadata& record, const TilePath& path) {
  if (path.level < 4) {
    record.latmin = -0.5 * pi;
    record.latmax = 0.5 * pi;
    record.lngmin = -pi;
    record.lngmax = pi;
    return;
  }
  // From level 1028 on the row count is infinite: degenerate bounds, never undefined.
  const double rows = std::ldexp(1.0, path.level - 4);
  const double columns = 2.0 * rows;
  const double a = path.lat_index;
  const double b = path.lng_index;
  record.latmin = (0.5 - (a + 1.0) / rows) * pi;
  record.latmax = (0.5 - a / rows) * pi;
  record.lngmin = (2.0 * b / columns - 1.0) * pi;
  record.lngmax = (2.0 * (b + 1.0) / columns - 1.0) * pi;
}

}  // namespace

std::string format_tile_metadata(const TileMetadata& r) {
  // 18 numbers of at most 24 characters and the keys stay far below this.
  char text[1024];
  const int length = std::snprintf(
      text, sizeof text,
      "vmin=%d vmax=%d scale=%.17g offset=%.17g type=%d padding=%dx%d colormap=%d smin=%.17g emin=%.17g "
      "smean=%.17g emean=%.17g smax=%.17g emax=%.17g latmin=%+.17g latmax=%+.17g lngmin=%+.17g lngmax=%+.17g",
      r.vmin, r.vmax, r.scale, r.offset, r.type, r.padding_x, r.padding_y, r.colormap, r.smin, r.emin, r.smean,
      r.emean, r.smax, r.emax, r.latmin * radians_to_degrees, r.latmax * radians_to_degrees,
      r.lngmin * radians_to_degrees, r.lngmax * radians_to_degrees);
  if (length < 0) return std::string();
  return std::string(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
}

std::optional<TileMetadata> parse_tile_metadata(std::string_view text) {
  const std::string terminated(text);
  TileMetadata r;
  double vmin = 0.0;
  double vmax = 0.0;
  const ScanTarget targets[] = {&vmin,     &vmax,   &r.scale,  &r.offset, &r.type,   &r.padding_x,
                                &r.padding_y, &r.colormap, &r.smin, &r.emin,   &r.smean,  &r.emean,
                                &r.smax,   &r.emax, &r.latmin, &r.latmax, &r.lngmin, &r.lngmax};
  if (scan_text(terminated.c_str(), record_scan_format, targets) != std::size(targets)) return std::nullopt;
  if (!truncates_to_int32(vmin) || !truncates_to_int32(vmax)) return std::nullopt;
  r.vmin = static_cast<std::int32_t>(vmin);
  r.vmax = static_cast<std::int32_t>(vmax);
  r.latmin *= degrees_to_radians;
  r.latmax *= degrees_to_radians;
  r.lngmin *= degrees_to_radians;
  r.lngmax *= degrees_to_radians;
  return r;
}

std::optional<TileMetadata> parse_tile_metadata(std::FILE* stream) {
  if (stream == nullptr) return std::nullopt;
  std::string text(metadata_stream_limit, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), stream));
  return parse_tile_metadata(text);
}

std::string metadata_side_path(const std::string& png_path) { return png_path + ".hdr"; }

std::string metadata_comment_text(MetadataMode mode, const std::string& text) {
  return uses_comment(mode) ? text : std::string();
}

bool store_tile_metadata(MetadataMode mode, const std::string& png_path, const std::string& text, int verbosity) {
  const std::string side_path = metadata_side_path(png_path);
  if (uses_side_file(mode)) {
    const std::span<const std::byte> pieces[] = {std::as_bytes(std::span(text.data(), text.size()))};
    int error = 0;
    if (!platform::write_file_safely(side_path, pieces, error)) {
      std::printf("error: unable to write file %s, error %d\n", side_path.c_str(), error);
      return false;
    }
  }
  if (verbosity < 2) return true;
  switch (mode) {
    case MetadataMode::comment_and_file:
      std::printf("Writing metadata to PNG comment and file '%s': %s\n", side_path.c_str(), text.c_str());
      break;
    case MetadataMode::comment_only:
      std::printf("Writing metadata to PNG comment: %s\n", text.c_str());
      break;
    case MetadataMode::file_only:
      std::printf("Writing metadata to file '%s': %s\n", side_path.c_str(), text.c_str());
      break;
    case MetadataMode::none:
      std::printf("No metadata written\n");
      break;
  }
  return true;
}

std::optional<TileMetadata> load_tile_metadata(MetadataMode mode, const std::string& comment,
                                               const std::string& png_path, const std::string& entry,
                                               int verbosity) {
  std::optional<TileMetadata> record;
  if (uses_comment(mode)) record = parse_tile_metadata(comment);
  if (!record && uses_side_file(mode)) record = read_side_file(metadata_side_path(png_path));
  if (record) return record;

  if (mode == MetadataMode::comment_and_file) {
    std::printf("Metadata mode 0 is selected, but no PNG comment and no metadata file present, skipping..\n");
    return std::nullopt;
  }
  if (verbosity >= 1) {
    if (mode == MetadataMode::none)
      std::printf("Using default tile info\n");
    else
      std::printf("Using default tile info, because metainfo missing/corrupt: '%s'\n",
                  mode == MetadataMode::comment_only ? comment.c_str() : "");
  }
  return default_tile_metadata(entry, verbosity);
}

TileMetadata default_tile_metadata(const std::string& entry, int verbosity) {
  TileMetadata record;
  record.vmin = -32768;
  record.vmax = 32767;
  record.scale = 1.0;
  record.offset = 0.0;
  record.type = -16;
  record.padding_x = 1;
  record.padding_y = 1;
  record.colormap = 2;
  if (const std::optional<TilePath> path = decode_tile_path(entry)) {
    set_tile_bounds(record, *path);
  } else if (verbosity >= 1) {
    std::printf("warning: can't decode file path '%s' to lvl/lat/lon data - clearing information\n", entry.c_str());
  }
  return record;
}

std::optional<TilePath> decode_tile_path(std::string_view entry) {
  const std::string terminated(entry);
  TilePath path{};
  const ScanTarget targets[] = {&path.level, &path.lat_index, &path.lng_index};
  if (scan_text(terminated.c_str(), "/%d/%d/%d", targets) != std::size(targets)) return std::nullopt;
  return path;
}

}  // namespace morvet

#include "metadata/tile_metadata.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>

#include "metadata/scan.h"
#include "platform/platform.h"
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

std::optional<TileMetadata> fitting(std::optional<TileMetadata> record, ImageSize image) {
  if (record && record_problem(*record, image) != RecordProblem::none) return std::nullopt;
  return record;
}

// Doubles mapped onto integers in their order, so that neighbours differ by one.
std::int64_t ordered_bits(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  return bits < 0 ? std::numeric_limits<std::int64_t>::min() - bits : bits;
}

bool within_ulps(double a, double b, std::int64_t ulps) {
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  // The signed difference of far-apart values overflows; the unsigned one wraps as intended.
  const std::int64_t x = ordered_bits(a);
  const std::int64_t y = ordered_bits(b);
  const std::uint64_t distance = x < y ? static_cast<std::uint64_t>(y) - static_cast<std::uint64_t>(x)
                                       : static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(y);
  return distance <= static_cast<std::uint64_t>(ulps);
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
  const double rows = grid_rows(path.level);
  const double columns = grid_columns(path.level);
  const double a = path.lat_index;
  const double b = path.lng_index;
  record.latmin = (0.5 - (a + 1.0) / rows) * pi;
  record.latmax = (0.5 - a / rows) * pi;
  record.lngmin = (2.0 * b / columns - 1.0) * pi;
  record.lngmax = (2.0 * (b + 1.0) / columns - 1.0) * pi;
}

constexpr std::int64_t bound_snap_ulps = 4;

void snap_bounds_to_place(TileMetadata& record, const TilePath& path) {
  TileMetadata place;
  set_tile_bounds(place, path);
  for (auto bound : {&TileMetadata::latmin, &TileMetadata::latmax, &TileMetadata::lngmin, &TileMetadata::lngmax})
    if (within_ulps(record.*bound, place.*bound, bound_snap_ulps)) record.*bound = place.*bound;
}

// The tile of `level` holding the point, by the same division of the
// planet as set_tile_bounds; the point itself when no tile of the level
// holds it (off the planet) or the level has too many tiles to name.
std::string place_of_point(std::int32_t level, double lat, double lng) {
  const bool on_planet = lat >= -0.5 * pi && lat <= 0.5 * pi && lng >= -pi && lng <= pi;
  if (on_planet && level >= 4 && level < 4 + 31) {
    const double rows = grid_rows(level);
    const double a = std::min(std::floor((0.5 - lat / pi) * rows), rows - 1.0);
    const double b = std::min(std::floor((lng / pi + 1.0) * rows), grid_columns(level) - 1.0);
    return tile_place_text({level, static_cast<std::int32_t>(a), static_cast<std::int32_t>(b)});
  }
  char text[96];
  std::snprintf(text, sizeof text, "lat %.17g lon %.17g", lat * radians_to_degrees, lng * radians_to_degrees);
  return text;
}

// A height-map and its side file copied to another tile keep the bounds of
// the tile they came from: told, since the tile will sit where its path
// says but claim to be elsewhere.
std::optional<PlaceMismatch> place_mismatch_of(const TileMetadata& record, const TilePath& path) {
  TileMetadata place;
  set_tile_bounds(place, path);
  const double lat = 0.5 * record.latmin + 0.5 * record.latmax;
  const double lng = 0.5 * record.lngmin + 0.5 * record.lngmax;
  if (lat >= place.latmin && lat <= place.latmax && lng >= place.lngmin && lng <= place.lngmax) return std::nullopt;
  return PlaceMismatch {place_of_point(path.level, lat, lng), tile_place_text(path)};
}

// The record's text is built piece by piece with to_chars, which ignores the
// C locale: a host program with a decimal comma must still write records
// that read back. Numbers come out as the C formats "%d", "%.17g" and "%+.17g" write them.
class RecordText {
 public:
  RecordText& key(std::string_view name) {
    if (!text_.empty()) text_ += ' ';
    text_ += name;
    text_ += '=';
    return *this;
  }
  RecordText& integer(std::int32_t value) { return put(std::to_chars(buffer_, std::end(buffer_), value)); }
  RecordText& real(double value) {
    return put(std::to_chars(buffer_, std::end(buffer_), value, std::chars_format::general, 17));
  }
  RecordText& signed_real(double value) {
    if (!std::signbit(value)) text_ += '+';
    return real(value);
  }
  RecordText& literal(char c) {
    text_ += c;
    return *this;
  }
  std::string take() { return std::move(text_); }

 private:
  RecordText& put(std::to_chars_result result) {
    text_.append(buffer_, result.ptr);
    return *this;
  }
  std::string text_;
  char buffer_[64];
};

// Every field a record copies from the tile's header and an import gives
// back, as pairs of members: one list for both directions.
template <typename Visit>
void for_each_header_field(Visit visit) {
  visit(&TileMetadata::type, &ElevationTileHeader::type);
  visit(&TileMetadata::padding_x, &ElevationTileHeader::padding_x);
  visit(&TileMetadata::padding_y, &ElevationTileHeader::padding_y);
  visit(&TileMetadata::scale, &ElevationTileHeader::scale);
  visit(&TileMetadata::offset, &ElevationTileHeader::offset);
  visit(&TileMetadata::smin, &ElevationTileHeader::elevation_min);
  visit(&TileMetadata::smean, &ElevationTileHeader::elevation_mean);
  visit(&TileMetadata::smax, &ElevationTileHeader::elevation_max);
  visit(&TileMetadata::latmin, &ElevationTileHeader::latmin);
  visit(&TileMetadata::latmax, &ElevationTileHeader::latmax);
  visit(&TileMetadata::lngmin, &ElevationTileHeader::lngmin);
  visit(&TileMetadata::lngmax, &ElevationTileHeader::lngmax);
}

}  // namespace

TileMetadata tile_record(const ElevationTileHeader& header, Colormap colormap, std::int32_t vmin, std::int32_t vmax,
                         const ElevationStatistics& evaluated) {
  TileMetadata record {};
  for_each_header_field([&](auto in_record, auto in_header) { record.*in_record = header.*in_header; });
  record.vmin = vmin;
  record.vmax = vmax;
  record.colormap = colormap;
  record.emin = evaluated.minimum;
  record.emean = evaluated.mean;
  record.emax = evaluated.maximum;
  return record;
}

ElevationTileHeader header_from_record(const TileMetadata& record, std::int32_t width, std::int32_t height) {
  ElevationTileHeader header;
  for_each_header_field([&](auto in_record, auto in_header) { header.*in_header = record.*in_record; });
  header.width = width;
  header.height = height;
  return header;
}

std::string format_tile_metadata(const TileMetadata& r) {
  RecordText text;
  text.key("vmin").integer(r.vmin).key("vmax").integer(r.vmax);
  text.key("scale").real(r.scale).key("offset").real(r.offset).key("type").integer(r.type);
  text.key("padding").integer(r.padding_x).literal('x').integer(r.padding_y);
  text.key("colormap").integer(static_cast<std::int32_t>(r.colormap));
  text.key("smin").real(r.smin).key("emin").real(r.emin).key("smean").real(r.smean).key("emean").real(r.emean);
  text.key("smax").real(r.smax).key("emax").real(r.emax);
  text.key("latmin").signed_real(r.latmin * radians_to_degrees).key("latmax").signed_real(r.latmax * radians_to_degrees);
  text.key("lngmin").signed_real(r.lngmin * radians_to_degrees).key("lngmax").signed_real(r.lngmax * radians_to_degrees);
  return text.take();
}

std::optional<TileMetadata> parse_tile_metadata(std::string_view text) {
  const std::string terminated(text.substr(0, metadata_text_limit));
  TileMetadata r;
  double vmin = 0.0;
  double vmax = 0.0;
  std::int32_t colormap = 0;
  const ScanTarget targets[] = {&vmin,     &vmax,   &r.scale,  &r.offset, &r.type,   &r.padding_x,
                                &r.padding_y, &colormap, &r.smin, &r.emin,   &r.smean,  &r.emean,
                                &r.smax,   &r.emax, &r.latmin, &r.latmax, &r.lngmin, &r.lngmax};
  if (scan_text(terminated.c_str(), record_scan_format, targets) != std::size(targets)) return std::nullopt;
  if (!truncates_to_int32(vmin) || !truncates_to_int32(vmax)) return std::nullopt;
  // A type or colormap the import cannot honour would write a tile that
  // does not read back as it was written.
  if (!tile_type_convertible(r.type) || colormap < 0 || colormap > 2) return std::nullopt;
  r.colormap = static_cast<Colormap>(colormap);
  r.vmin = static_cast<std::int32_t>(vmin);
  r.vmax = static_cast<std::int32_t>(vmax);
  r.latmin *= degrees_to_radians;
  r.latmax *= degrees_to_radians;
  r.lngmin *= degrees_to_radians;
  r.lngmax *= degrees_to_radians;
  // The image's size is not known here; padding beyond it is refused where it is.
  const ImageSize any_image {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()};
  if (record_problem(r, any_image) != RecordProblem::none) return std::nullopt;
  return r;
}

RecordProblem record_problem(const TileMetadata& record, ImageSize image) {
  // Every sample and every bound is computed from these: one that is not
  // finite would write a tile that holds nothing but not-a-number.
  if (!std::isfinite(record.scale)) return RecordProblem::scale;
  if (!std::isfinite(record.offset)) return RecordProblem::offset;
  // Finite also in degrees, so that the record can be written again.
  for (const double bound : {record.latmin, record.latmax, record.lngmin, record.lngmax})
    if (!std::isfinite(bound) || !std::isfinite(bound * radians_to_degrees)) return RecordProblem::bounds;
  // Padding is part of the stored grid, so it cannot exceed the image.
  if (record.padding_x < 0 || record.padding_y < 0 || static_cast<std::uint32_t>(record.padding_x) > image.width ||
      static_cast<std::uint32_t>(record.padding_y) > image.height)
    return RecordProblem::padding;
  return RecordProblem::none;
}

std::string metadata_side_path(const std::string& png_path) { return png_path + ".hdr"; }

bool uses_side_file(MetadataMode mode) {
  return mode == MetadataMode::comment_and_file || mode == MetadataMode::file_only;
}

bool uses_comment(MetadataMode mode) {
  return mode == MetadataMode::comment_and_file || mode == MetadataMode::comment_only;
}

FoundRecordText look_up_record_text(MetadataMode mode, const std::optional<std::string>& image_text,
                                    const std::string& png_path, std::size_t limit,
                                    const std::function<bool(std::string_view)>& accept) {
  FoundRecordText found;
  if (uses_comment(mode) && image_text) {
    found.image_text_found = true;
    if (accept(*image_text)) {
      found.text = *image_text;
      return found;
    }
  }
  if (!uses_side_file(mode)) return found;
  // A side file that is not there leaves the mode's fallback; one that is
  // there but unreadable must not be silently replaced by default info.
  const std::string side_path = metadata_side_path(png_path);
  const platform::FileBytes file = platform::read_file(side_path, limit);
  if (file.failure.error == ENOENT || file.failure.error == ENOTDIR) return found;
  if (file.failure) {
    found.side_file_failure = file.failure;
    if (file.failure.code == platform::FileError::cannot_open) found.side_file_failure.code = platform::FileError::cannot_read;
    found.side_file = side_path;
    return found;
  }
  found.side_file_found = true;
  std::string text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  if (accept(text)) {
    found.text = std::move(text);
    found.from_side_file = true;
  }
  return found;
}

std::optional<PlaceMismatch> record_place_mismatch(const TileMetadata& record, const TilePath& path) {
  return place_mismatch_of(record, path);
}

std::string metadata_comment_text(MetadataMode mode, const std::string& text) {
  return uses_comment(mode) ? text : std::string();
}

MetadataLookup load_tile_metadata(MetadataMode mode, const std::string& comment, const std::string& png_path,
                                  const std::string& entry, ImageSize image) {
  MetadataLookup lookup;
  const FoundRecordText text =
      look_up_record_text(mode, comment, png_path, metadata_text_limit, [&](std::string_view candidate) {
        lookup.record = fitting(parse_tile_metadata(candidate), image);
        return lookup.record.has_value();
      });
  lookup.side_file_failure = text.side_file_failure;
  lookup.side_file = text.side_file;
  if (lookup.side_file_failure) return lookup;
  const std::optional<TilePath> path = decode_tile_path(entry);
  if (lookup.record) {
    lookup.stored = true;
    if (path) {
      snap_bounds_to_place(*lookup.record, *path);
      lookup.misplaced = place_mismatch_of(*lookup.record, *path);
    }
    return lookup;
  }
  if (mode == MetadataMode::comment_and_file) return lookup;
  lookup.record = default_tile_metadata(entry);
  lookup.path_undecodable = !path;
  return lookup;
}

void snap_record_bounds(TileMetadata& record, const TilePath& place) { snap_bounds_to_place(record, place); }

TileMetadata default_tile_metadata(std::string_view entry) {
  TileMetadata record;
  record.vmin = -32768;
  record.vmax = 32767;
  record.scale = 1.0;
  record.offset = 0.0;
  record.type = -16;
  record.padding_x = 1;
  record.padding_y = 1;
  record.colormap = Colormap::HueValue16;
  if (const std::optional<TilePath> path = decode_tile_path(entry)) set_tile_bounds(record, *path);
  return record;
}

}  // namespace morvet

/*
 * Writes and reads the text record of a block: a format line, a line for the block's place, a line
 * for the values its tiles share, then one line per slot, row by row. parse_block_record accepts
 * the fields only in the order format_block_record writes them, so the two must change together.
 * It checks the place before the shared values, since the latter's checks use rows, columns and
 * level, and then holds each tile line against both. make_block_record builds a record from joined
 * tiles, and the functions after the parser turn a record back into a layout, a geometry, a header
 * or a single tile's metadata.
 */
#include "mosaic/block_record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <iterator>

#include "mosaic/overlap.h"
#include "tile/elevation_tile.h"

namespace morvet::mosaic {
namespace {

// Numbers as the C formats "%d" and "%.17g" write them, whatever the locale.
void append_integer(std::string& text, std::int32_t value) {
  // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of room
  // and its error code needs no look.
  char buffer[16];
  text.append(buffer, std::to_chars(buffer, std::end(buffer), value).ptr);
}

void append_real(std::string& text, double value) {
  // Seventeen significant digits bring back the same double when read. With sign, point and
  // exponent that is at most 24 characters, well inside the buffer.
  char buffer[40];
  text.append(buffer, std::to_chars(buffer, std::end(buffer), value, std::chars_format::general, 17).ptr);
}

// The fields of one line, "key=value" after "key=value", each key in its
// turn and one blank between fields. Any mismatch leaves the reader failed.
class FieldReader {
 public:
  // Keeps a view of the line, not a copy, so the text behind it must outlive the reader.
  explicit FieldReader(std::string_view line) : rest_(line) {}

  FieldReader& integer(std::string_view key, std::int32_t& value) {
    const std::string_view token = next(key);
    // from_chars takes a minus but no plus, and refuses a number outside 32 bits. After an earlier
    // mismatch the value is left untouched.
    if (ok_) ok_ = whole(token, std::from_chars(token.data(), token.data() + token.size(), value));
    return *this;
  }
  // A sign the format writes ('+' for the bounds) may stand before the number.
  FieldReader& real(std::string_view key, double& value, bool signed_form = false) {
    std::string_view token = next(key);
    if (signed_form && ok_) ok_ = !token.empty() && (token.front() == '+' || token.front() == '-');
    // from_chars does not take a plus, so it is cut off first: "+47.5" is read as "47.5", while a
    // signed field written "47.5" has already failed.
    if (signed_form && ok_ && token.front() == '+') token.remove_prefix(1);
    if (ok_ && !token.empty() && token.front() == '+') ok_ = false;
    if (ok_) ok_ = whole(token, std::from_chars(token.data(), token.data() + token.size(), value));
    return *this;
  }
  FieldReader& padding(std::int32_t& x, std::int32_t& y) {
    const std::string_view token = next("padding");
    const std::size_t cross = token.find('x');
    // Splits at the first 'x', so "2x3" gives 2 and 3. Both halves must convert whole: "2x" or
    // "2x3x4" fails.
    if (ok_) ok_ = cross != std::string_view::npos;
    if (ok_) {
      const std::string_view first = token.substr(0, cross);
      const std::string_view second = token.substr(cross + 1);
      ok_ = whole(first, std::from_chars(first.data(), first.data() + first.size(), x)) &&
            whole(second, std::from_chars(second.data(), second.data() + second.size(), y));
    }
    return *this;
  }
  FieldReader& word(std::string_view key, std::string& value) {
    // Takes whatever stands after the key; on a mismatch the value becomes empty. The caller
    // compares the word with the names it knows.
    value = next(key);
    return *this;
  }
  // Every field read, and nothing after the last.
  bool done() const { return ok_ && rest_.empty(); }

 private:
  // Cuts the next field off the front and returns its value. From "level=5 lat=3" the key "level"
  // yields "5" and leaves " lat=3", whose blank the next call demands. Once a field fails, later
  // calls read nothing, which lets callers chain all fields and test done() once.
  std::string_view next(std::string_view key) {
    if (!ok_) return {};
    // One blank before every field but the first.
    if (started_) {
      ok_ = !rest_.empty() && rest_.front() == ' ';
      if (!ok_) return {};
      rest_.remove_prefix(1);
    }
    started_ = true;
    // The size test comes first because the character after the key is read; a line that ends with
    // the key has none.
    ok_ = rest_.size() > key.size() && rest_.substr(0, key.size()) == key && rest_[key.size()] == '=';
    if (!ok_) return {};
    rest_.remove_prefix(key.size() + 1);
    // The last field has no blank after it: find then returns npos, and the minimum turns that
    // into the rest of the line.
    const std::size_t end = std::min(rest_.find(' '), rest_.size());
    const std::string_view token = rest_.substr(0, end);
    rest_.remove_prefix(end);
    ok_ = !token.empty();
    return token;
  }
  // from_chars stops at the first character it cannot use and still reports success, so "12a"
  // would pass as 12 without the test that it reached the end.
  static bool whole(std::string_view token, std::from_chars_result result) {
    return result.ec == std::errc() && result.ptr == token.data() + token.size();
  }

  std::string_view rest_;
  bool ok_ = true;
  bool started_ = false;
};

// A tile record exactly in the form format_tile_metadata writes, which the
// record parser then checks for what its values may be.
std::optional<TileMetadata> strict_tile_record(std::string_view line) {
  // Filled only to prove the form of the line. The result comes from the parser at the end, which
  // also checks the values and converts the bounds from degrees to radians.
  TileMetadata r;
  std::int32_t vmin = 0;
  std::int32_t vmax = 0;
  std::int32_t colormap = 0;
  FieldReader fields(line);
  fields.integer("vmin", vmin).integer("vmax", vmax).real("scale", r.scale).real("offset", r.offset);
  fields.integer("type", r.type).padding(r.padding_x, r.padding_y).integer("colormap", colormap);
  fields.real("smin", r.smin).real("emin", r.emin).real("smean", r.smean).real("emean", r.emean);
  fields.real("smax", r.smax).real("emax", r.emax);
  fields.real("latmin", r.latmin, true).real("latmax", r.latmax, true);
  fields.real("lngmin", r.lngmin, true).real("lngmax", r.lngmax, true);
  if (!fields.done()) return std::nullopt;
  return parse_tile_metadata(line);
}

// Plain equality is enough for the doubles: both sides were read from 17-digit text, so equal
// values written the same way come back equal.
bool agrees(const TileMetadata& tile, const BlockRecord& block) {
  return tile.type == block.type && tile.padding_x == block.padding_x && tile.padding_y == block.padding_y &&
         tile.scale == block.scale && tile.offset == block.offset && static_cast<std::int32_t>(tile.colormap) == block.colormap &&
         tile.vmin == block.vmin && tile.vmax == block.vmax;
}

bool place_in_range(const BlockRecord& r) {
  if (r.level < lowest_block_level || r.level > highest_block_level) return false;
  if (r.rows < 1 || r.columns < 1 || std::int64_t {r.rows} * r.columns > block_tile_limit) return false;
  // Rows must end within the level, but columns need only start within it, since a block may run
  // on from the last column to column 0. The sum is taken in 64 bits so that a large lat0 cannot
  // overflow.
  return r.lat0 >= 0 && std::int64_t {r.lat0} + r.rows <= level_rows(r.level) && r.lng0 >= 0 &&
         r.lng0 < level_columns(r.level) && r.columns <= level_columns(r.level);
}

bool shared_in_range(const BlockRecord& r) {
  // Sizes and padding are settled before they go into overlap_bound and, at the end, into the
  // geometry.
  if (r.width < 1 || r.height < 1 || r.padding_x < 0 || r.padding_y < 0) return false;
  if (!tile_type_convertible(r.type) || r.colormap < 0 || r.colormap > 2) return false;
  // from_chars reads "inf" and "nan" as numbers, so they have to be turned away here.
  if (!std::isfinite(r.scale) || !std::isfinite(r.offset)) return false;
  if (r.kx < 0 || r.ky < 0 || r.kx > overlap_bound(r.width, r.padding_x) || r.ky > overlap_bound(r.height, r.padding_y))
    return false;
  // A single column must carry kx 0, and a single row ky 0.
  if ((r.columns == 1 && r.kx != 0) || (r.rows == 1 && r.ky != 0)) return false;
  return image_fits_png(record_geometry(r));
}

BlockRecordParse failed(BlockRecordError error, std::int32_t line) { return {error, line, std::nullopt}; }

constexpr std::string_view fingerprint_key = "crc32=";
constexpr std::size_t fingerprint_digits = 8;

void append_fingerprint(std::string& text, std::uint32_t fingerprint) {
  char digits[fingerprint_digits + 1];
  // Zeros on the left keep the width fixed at eight, which take_fingerprint relies on: 0x1a2b
  // becomes "00001a2b". The ninth byte is for the terminator.
  std::snprintf(digits, sizeof digits, "%08x", fingerprint);
  text += fingerprint_key;
  text += digits;
  text += ' ';
}

// "crc32=" and eight lower-case hexadecimal digits, then one blank.
std::optional<std::uint32_t> take_fingerprint(std::string_view& line) {
  // Six characters of key and eight digits make 14, so the line must be longer than that for the
  // blank at index 14 to be readable. On success 15 characters are removed from the caller's view;
  // on failure it stays as it was.
  const std::size_t length = fingerprint_key.size() + fingerprint_digits;
  if (line.size() <= length || line.substr(0, fingerprint_key.size()) != fingerprint_key || line[length] != ' ')
    return std::nullopt;
  const std::string_view digits = line.substr(fingerprint_key.size(), fingerprint_digits);
  // from_chars would also take upper-case digits, and stop early at other characters. After this
  // check eight digits always convert and fit 32 bits.
  for (const char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  std::uint32_t value = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  line.remove_prefix(length + 1);
  return value;
}

std::optional<std::int32_t> format_version(std::string_view first_line) {
  if (first_line == block_record_format) return 2;
  if (first_line == block_record_format_1) return 1;
  return std::nullopt;
}

}  // namespace

std::string format_block_record(const BlockRecord& r) {
  std::string text(r.version == 1 ? block_record_format_1 : block_record_format);
  text += "\nlayer=";
  text += layer_name(r.modification_layer);
  const auto integer = [&text](std::string_view key, std::int32_t value) {
    text += key;
    append_integer(text, value);
  };
  const auto real = [&text](std::string_view key, double value) {
    text += key;
    append_real(text, value);
  };
  integer(" level=", r.level);
  integer(" lat=", r.lat0);
  integer(" lng=", r.lng0);
  integer(" rows=", r.rows);
  integer(" columns=", r.columns);
  integer(" kx=", r.kx);
  integer(" ky=", r.ky);
  integer("\nwidth=", r.width);
  integer(" height=", r.height);
  integer(" type=", r.type);
  integer(" padding=", r.padding_x);
  // The key is the bare "x", which joins the two paddings into one field such as "padding=2x3".
  integer("x", r.padding_y);
  real(" scale=", r.scale);
  real(" offset=", r.offset);
  integer(" colormap=", r.colormap);
  integer(" vmin=", r.vmin);
  integer(" vmax=", r.vmax);
  text += '\n';
  for (std::size_t i = 0; i < r.tiles.size(); ++i) {
    if (!r.tiles[i]) {
      text += missing_tile_line;
    } else {
      // A tile from a format 1 record has no fingerprint and is written without one. In a format 2
      // record every present tile needs one, or the parser refuses its line.
      if (i < r.fingerprints.size() && r.fingerprints[i]) append_fingerprint(text, *r.fingerprints[i]);
      text += *r.tiles[i];
    }
    text += '\n';
  }
  return text;
}

// Stops at the first problem and reports it with a line number counted from 1, or 0 for a text
// that is too long. A record is returned only when every line has passed.
BlockRecordParse parse_block_record(std::string_view text) {
  if (text.size() > block_record_limit) return failed(BlockRecordError::too_long, 0);
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      // The last line lacks its line feed: malformed, unless it is the first.
      lines.push_back(text);
      if (lines.size() == 1) return failed(BlockRecordError::not_a_block, 1);
      return failed(BlockRecordError::malformed, static_cast<std::int32_t>(lines.size()));
    }
    lines.push_back(text.substr(0, end));
    // The line feed goes with its line, so a text that ends in one yields no empty last line.
    text.remove_prefix(end + 1);
  }
  // An empty text has no lines at all and is likewise reported as no block.
  const std::optional<std::int32_t> version = lines.empty() ? std::nullopt : format_version(lines[0]);
  if (!version) return failed(BlockRecordError::not_a_block, 1);
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (lines[i].size() > block_line_limit || lines[i].find('\r') != std::string_view::npos)
      return failed(BlockRecordError::malformed, static_cast<std::int32_t>(i + 1));
  if (lines.size() < 3) return failed(BlockRecordError::malformed, static_cast<std::int32_t>(lines.size() + 1));

  BlockRecord r;
  r.version = *version;
  std::string layer;
  FieldReader place(lines[1]);
  place.word("layer", layer).integer("level", r.level).integer("lat", r.lat0).integer("lng", r.lng0);
  place.integer("rows", r.rows).integer("columns", r.columns).integer("kx", r.kx).integer("ky", r.ky);
  if (!place.done()) return failed(BlockRecordError::malformed, 2);
  r.modification_layer = layer == modification_layer_name;
  if (!r.modification_layer && layer != elevation_layer_name) return failed(BlockRecordError::out_of_range, 2);
  if (!place_in_range(r)) return failed(BlockRecordError::out_of_range, 2);
  FieldReader shared(lines[2]);
  shared.integer("width", r.width).integer("height", r.height).integer("type", r.type);
  shared.padding(r.padding_x, r.padding_y).real("scale", r.scale).real("offset", r.offset);
  shared.integer("colormap", r.colormap).integer("vmin", r.vmin).integer("vmax", r.vmax);
  if (!shared.done()) return failed(BlockRecordError::malformed, 3);
  if (!shared_in_range(r)) return failed(BlockRecordError::out_of_range, 3);

  const auto count = static_cast<std::size_t>(r.rows) * static_cast<std::size_t>(r.columns);
  // Three lines precede the tiles, so 2 rows of 3 columns need exactly 9 lines. The product is at
  // most 4096 after the range check above.
  if (lines.size() - 3 != count) return failed(BlockRecordError::tile_count, static_cast<std::int32_t>(lines.size()));
  bool any = false;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const auto line = static_cast<std::int32_t>(i + 1);
    if (lines[i] == missing_tile_line) {
      // The slot keeps its place in both lists as an empty element, so that tiles and fingerprints
      // stay in step with the slot number.
      if (!r.modification_layer) return failed(BlockRecordError::missing_not_allowed, line);
      r.tiles.emplace_back();
      r.fingerprints.emplace_back();
      continue;
    }
    std::string_view tile_line = lines[i];
    std::optional<std::uint32_t> fingerprint;
    if (r.version >= 2) {
      // Moves tile_line past the fingerprint, so what is parsed and stored below is the plain tile
      // record, the same as in format 1.
      fingerprint = take_fingerprint(tile_line);
      if (!fingerprint) return failed(BlockRecordError::tile_record, line);
    }
    const std::optional<TileMetadata> tile = strict_tile_record(tile_line);
    if (!tile) return failed(BlockRecordError::tile_record, line);
    if (!agrees(*tile, r)) return failed(BlockRecordError::tile_disagrees, line);
    r.tiles.emplace_back(tile_line);
    r.fingerprints.push_back(fingerprint);
    any = true;
  }
  // Reached with nothing but missing tiles, which even a modification layer may not have; the last
  // line is named.
  if (!any) return failed(BlockRecordError::missing_not_allowed, static_cast<std::int32_t>(lines.size()));
  return {BlockRecordError::none, 0, std::move(r)};
}

std::string block_record_error_message(const BlockRecordParse& parse) {
  const std::string line = "line " + std::to_string(parse.line);
  switch (parse.error) {
    case BlockRecordError::none: return {};
    case BlockRecordError::too_long:
      return "the block record is longer than " + std::to_string(block_record_limit) + " characters";
    case BlockRecordError::not_a_block:
      return "the text is not a block record (its first line is not \"" + std::string(block_record_format) + "\")";
    case BlockRecordError::malformed: return "the block record is malformed at " + line;
    case BlockRecordError::out_of_range: return "the block record holds a value out of range at " + line;
    case BlockRecordError::tile_count: return "the block record does not hold one line per tile of its rows and columns";
    case BlockRecordError::tile_record: return "the block record holds no valid tile record at " + line;
    case BlockRecordError::tile_disagrees:
      return "the tile record at " + line + " of the block record differs from the block in type, padding, scale, "
             "offset, colormap or value range";
    case BlockRecordError::missing_not_allowed:
      return "the block record lacks a tile at " + line + ", which only an " + std::string(modification_layer_name) +
             " block may";
  }
  return {};
}

namespace {

// Format 1 left a block around the whole level with its last column's
// seam held twice, as two image columns.
bool record_wraps(const BlockRecord& r) { return r.version >= 2 && r.columns == level_columns(r.level); }

}  // namespace

BlockLayout record_layout(const BlockRecord& r) {
  BlockLayout layout {r.level, r.lat0, r.lng0, r.rows, r.columns, {}, record_wraps(r)};
  // A present tile gets its own slot number rather than the index of an entry in some list, as
  // block_layout would store.
  for (std::size_t i = 0; i < r.tiles.size(); ++i) layout.tiles.push_back(r.tiles[i] ? static_cast<std::int32_t>(i) : -1);
  return layout;
}

BlockGeometry record_geometry(const BlockRecord& r) {
  return {r.rows, r.columns, r.width, r.height, r.kx, r.ky, record_wraps(r)};
}

// Reports the first difference in this order, so a tile that differs in both type and scale is
// reported for its type.
SharedField differing_field(const ElevationTileHeader& tile, const ElevationTileHeader& first) {
  if (tile.width != first.width || tile.height != first.height) return SharedField::size;
  if (tile.type != first.type) return SharedField::type;
  if (tile.padding_x != first.padding_x || tile.padding_y != first.padding_y) return SharedField::padding;
  // Compared bit by bit: 0.0 and -0.0 count as different, while a NaN matches a NaN of the same
  // bits, which == would get the other way round.
  if (std::memcmp(&tile.scale, &first.scale, sizeof tile.scale) != 0) return SharedField::scale;
  if (std::memcmp(&tile.offset, &first.offset, sizeof tile.offset) != 0) return SharedField::offset;
  return SharedField::none;
}

bool is_block_record_text(std::string_view text) {
  for (const std::string_view format : {block_record_format, block_record_format_1})
    if (text.substr(0, format.size()) == format && (text.size() == format.size() || text[format.size()] == '\n'))
      return true;
  return false;
}

BlockRecord make_block_record(const BlockLayout& layout, bool modification_layer, std::int32_t kx, std::int32_t ky,
                              std::span<const std::optional<JoinedTile>> tiles, Colormap colormap, std::int32_t vmin,
                              std::int32_t vmax) {
  BlockRecord r;
  r.modification_layer = modification_layer;
  r.level = layout.level;
  r.lat0 = layout.lat0;
  r.lng0 = layout.lng0;
  r.rows = layout.rows;
  r.columns = layout.columns;
  r.kx = kx;
  r.ky = ky;
  // At least one tile must be present, as the result is used without a test. Its header supplies
  // the shared values for the whole block; the other headers are not compared here, and one that
  // differs would give a record the parser refuses.
  const auto first = std::find_if(tiles.begin(), tiles.end(), [](const auto& tile) { return tile.has_value(); });
  const ElevationTileHeader& shared = (*first)->header;
  r.width = shared.width;
  r.height = shared.height;
  r.type = shared.type;
  r.padding_x = shared.padding_x;
  r.padding_y = shared.padding_y;
  r.scale = shared.scale;
  r.offset = shared.offset;
  r.colormap = static_cast<std::int32_t>(colormap);
  r.vmin = vmin;
  r.vmax = vmax;
  for (const std::optional<JoinedTile>& tile : tiles) {
    if (!tile) {
      r.tiles.emplace_back();
      r.fingerprints.emplace_back();
      continue;
    }
    // Every tile is written with the same colormap and value range as the block, which the parser
    // demands.
    r.tiles.emplace_back(format_tile_metadata(tile_record(tile->header, colormap, vmin, vmax, tile->evaluated)));
    r.fingerprints.emplace_back(tile->fingerprint);
  }
  return r;
}

// Carries just the values all tiles share; bounds and statistics belong to single tiles and keep
// their defaults.
ElevationTileHeader shared_header(const BlockRecord& r) {
  ElevationTileHeader header;
  header.width = r.width;
  header.height = r.height;
  header.type = r.type;
  header.padding_x = r.padding_x;
  header.padding_y = r.padding_y;
  header.scale = r.scale;
  header.offset = r.offset;
  return header;
}

// Empty both for a slot beyond the block and for a missing tile. The stored line is parsed anew on
// each call, and the bounds come back in radians.
std::optional<TileMetadata> record_tile(const BlockRecord& record, std::size_t slot) {
  if (slot >= record.tiles.size() || !record.tiles[slot]) return std::nullopt;
  return parse_tile_metadata(*record.tiles[slot]);
}

}  // namespace morvet::mosaic

#include "pipeline/entry_job.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>
#include <optional>
#include <span>

#include "mosaic/block_record.h"
#include "platform/platform.h"

namespace morvet {
namespace {

std::span<const std::byte> bytes_of(std::span<const std::uint8_t> bytes) { return std::as_bytes(bytes); }
std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

platform::OutputFile png_output(const JobSettings& settings, const std::string& entry, const ExportJob& job) {
  return {output_path(settings, entry), {bytes_of(job.png_file)}, job.png_there};
}

platform::OutputFile side_output(const platform::OutputFile& png, const ExportJob& job) {
  return {metadata_side_path(png.path), {bytes_of(job.image.record)}, job.side_there};
}

platform::OutputFile world_file_output(const platform::OutputFile& png, const ExportJob& job) {
  return {mosaic::world_file_path(png.path), {bytes_of(job.georeference.world_file)}, job.world_file_there};
}

platform::OutputFile gdal_side_output(const platform::OutputFile& png, const ExportJob& job) {
  return {mosaic::gdal_side_path(png.path), {bytes_of(job.georeference.gdal_side)}, job.gdal_side_there};
}

// Outputs that already hold exactly what is to be written stay as they are,
// so that converting a tree again touches only what changes. The comparing
// is done here, on the thread that converts; the thread that writes then only
// checks that nothing has changed since.
void convert_export(const JobSettings& settings, const std::string& entry, ExportJob& job) {
  job.converted = true;
  if (job.read) return;
  const ExportOptions options = export_options(settings);
  job.image = export_tile(job.tile, options, *settings.luts);
  if (settings.georeference && job.image.error == ExportError::none) {
    const TileOverlaps overlaps = neighbour_overlaps(settings.layer_folder, entry, job.tile, job.tile_stamp,
                                                     settings.neighbour_edges);
    job.georeference = tile_georeference(job.tile.header, overlaps, job.image, settings.grayscale);
  }
  // A fresh vector, not `= {}`: that would only empty it, keeping the whole
  // tile's memory while the image is deflated.
  job.tile.data = std::vector<std::uint8_t>();
  if (job.image.error != ExportError::none) return;
  const std::string png_path = output_path(settings, entry);
  job.beside = georeference_beside(png_path);
  // A dry run converts but never deflates: nothing will be written.
  if (settings.dry_run) return;
  job.encode = encode_png_image(job.image.info, std::move(job.image.rows), job.image.comment,
                                {settings.deflate_level, job.image.filter}, job.png_file, job.messages);
  job.image.rows.clear();
  if (job.encode) return;
  const platform::OutputFile png = png_output(settings, entry, job);
  job.png_there = platform::check_target(png.path, png.pieces);
  if (!job.png_there.holding) return;
  if (uses_side_file(settings.metadata_mode)) {
    const platform::OutputFile side = side_output(png, job);
    job.side_there = platform::check_target(side.path, side.pieces);
  }
  if (settings.georeference) {
    const platform::OutputFile world = world_file_output(png, job);
    job.world_file_there = platform::check_target(world.path, world.pieces);
    const platform::OutputFile gdal = gdal_side_output(png, job);
    job.gdal_side_there = platform::check_target(gdal.path, gdal.pieces);
  }
}

platform::OutputFile tile_output(const JobSettings& settings, const std::string& entry, const ImportJob& job) {
  return {output_path(settings, entry), {bytes_of(job.tile_header), bytes_of(job.imported.tile.data)}, job.tile_there};
}

void convert_import(const JobSettings& settings, const std::string& entry, ImportJob& job) {
  job.converted = true;
  if (job.read || job.block_image || png_is_palette(job.info)) return;
  const std::string source = settings.layer_folder + entry;
  job.lookup = load_tile_metadata(settings.metadata_mode, job.comment, source, entry,
                                  {job.info.width, job.info.height});
  if (job.lookup.record)
    job.imported = import_png(job.image, *job.lookup.record, *settings.luts, settings.modification_layer,
                              job.lookup.stored ? RecordOrigin::stored : RecordOrigin::default_info);
  job.image = {};
  if (!job.lookup.record || job.imported.error != ImportError::none || settings.dry_run) return;
  job.tile_header = encode_tile_header(job.imported.tile.header);
  const platform::OutputFile tile = tile_output(settings, entry, job);
  job.tile_there = platform::check_target(tile.path, tile.pieces);
}

// A block's side file beside the image says so in every mode: the image
// may have lost its text chunks on the way through an editor.
bool is_block_image(const std::string& comment, const std::string& source) {
  if (mosaic::is_block_record_text(comment)) return true;
  const platform::FileBytes side = platform::read_file(metadata_side_path(source), 64);
  return !side.failure && mosaic::is_block_record_text(std::string_view(
                              reinterpret_cast<const char*>(side.bytes.data()), side.bytes.size()));
}

// Per row: its pointer and what the allocator keeps beside it.
constexpr std::uint64_t row_overhead = 32;

// An import holds the file, the image's rows and the tile (two bytes a
// sample at most). Rows past the reader's cap are refused at the header.
std::uint64_t import_bytes(const PngImageInfo& info, std::uint64_t file_size) {
  if (png_channels(info) == 0) return file_size;
  // A palette may stand for 8-bit RGBA.
  const std::uint64_t bits =
      png_is_palette(info) ? 32 : png_channels(info) * static_cast<std::uint64_t>(info.bit_depth);
  const std::uint64_t row_bytes = (std::uint64_t {info.width} * bits + 7) / 8;
  if (!png_row_set_fits(info.height, row_bytes)) return file_size;
  const std::uint64_t samples = std::uint64_t {info.width} * info.height;
  return file_size + std::uint64_t {info.height} * (row_bytes + row_overhead) + 2 * samples;
}

// An export holds the tile, the rows and a PNG of up to the rows' size. A
// header asking for more samples than the file holds is refused once read.
std::uint64_t export_bytes(const ElevationTileHeader& header, std::uint64_t file_size, const JobSettings& settings) {
  if (header.width < 1 || header.height < 1) return file_size;
  const auto width = static_cast<std::uint64_t>(header.width);
  const auto height = static_cast<std::uint64_t>(header.height);
  if (width * height > file_size) return file_size;
  const std::uint64_t pixel_bytes = exported_pixel_bytes(export_options(settings));
  return file_size + 2 * height * (width * pixel_bytes + row_overhead);
}

}  // namespace

ExportOptions export_options(const JobSettings& settings) {
  ExportOptions options;
  options.grayscale = settings.grayscale;
  options.modification_layer = settings.modification_layer;
  options.range = settings.range;
  options.metadata_mode = settings.metadata_mode;
  options.count_not_returned = settings.count_not_returned;
  return options;
}

bool is_png_path(std::string_view path) {
  if (path.size() < 3) return false;
  const std::string_view tail = path.substr(path.size() - 3);
  return std::tolower(static_cast<unsigned char>(tail[0])) == 'p' &&
         std::tolower(static_cast<unsigned char>(tail[1])) == 'n' &&
         std::tolower(static_cast<unsigned char>(tail[2])) == 'g';
}

std::string output_name(std::string_view entry) {
  std::string name(entry.substr(0, entry.size() - std::min<std::size_t>(entry.size(), 3)));
  name += is_png_path(entry) ? "elv" : "png";
  return name;
}

std::string output_path(const JobSettings& settings, std::string_view entry) {
  return settings.layer_folder + output_name(entry);
}

EntryJob start_entry_job(const JobSettings& settings, const std::string& entry, bool convert) {
  // Everything the entry took is released on the way out of the try block,
  // so the value handed back costs nothing.
  try {
    const std::string source = settings.layer_folder + entry;
    if (is_png_path(source)) {
      ImportJob job;
      job.read = read_png_image(source, job.image, job.messages);
      job.info = job.image.info;
      job.comment = job.image.comment;
      job.block_image = is_block_image(job.comment, source);
      if (convert) convert_import(settings, entry, job);
      return job;
    }
    ExportJob job;
    // The tile an export just before read as its neighbour is taken as read.
    std::optional<platform::FileBytes> kept;
    if (settings.georeference && settings.neighbour_edges != nullptr) kept = settings.neighbour_edges->take_file(source);
    job.read = kept ? take_elevation_tile(std::move(*kept), job.tile, &job.tile_stamp)
                    : read_elevation_tile(source, job.tile, &job.tile_stamp);
    if (convert) convert_export(settings, entry, job);
    return job;
  } catch (const std::bad_alloc&) {
    return EntryOutOfMemory {};
  }
}

void convert_entry_job(const JobSettings& settings, const std::string& entry, EntryJob& job) {
  if (auto* exported = std::get_if<ExportJob>(&job); exported && !exported->converted)
    convert_export(settings, entry, *exported);
  if (auto* imported = std::get_if<ImportJob>(&job); imported && !imported->converted)
    convert_import(settings, entry, *imported);
}

bool ran_short_of_resources(const EntryJob& job) {
  if (std::holds_alternative<EntryOutOfMemory>(job)) return true;
  const auto no_descriptor = [](int error) { return error == EMFILE || error == ENFILE; };
  if (const auto* exported = std::get_if<ExportJob>(&job))
    return exported->read.code == TileError::out_of_memory || exported->encode.code == PngError::out_of_memory ||
           (exported->read.code == TileError::cannot_open && no_descriptor(exported->read.error));
  const auto& imported = std::get<ImportJob>(job);
  const int side_error = imported.lookup.side_file_failure.error;
  return imported.read.code == PngError::out_of_memory || side_error == ENOMEM || no_descriptor(side_error) ||
         (imported.read.code == PngError::cannot_open && no_descriptor(imported.read.error));
}

platform::SideRule side_file_rule(MetadataMode mode) {
  return uses_side_file(mode) ? platform::SideRule::write : platform::SideRule::remove_stale;
}

platform::Outputs entry_outputs(const JobSettings& settings, const std::string& entry, const ExportJob& job) {
  using platform::SideRule;
  const auto georeference = [&](FileBeside beside) {
    if (settings.georeference) return SideRule::write;
    return beside == FileBeside::georeference ? SideRule::remove_stale : SideRule::none;
  };
  platform::Outputs outputs;
  outputs.main = png_output(settings, entry, job);
  // Nor may the PNG keep an earlier -G export's georeference, which would
  // place or scale it wrongly.
  outputs.sides = {{side_file_rule(settings.metadata_mode), side_output(outputs.main, job)},
                   {georeference(job.beside.world_file), world_file_output(outputs.main, job)},
                   {georeference(job.beside.gdal_side), gdal_side_output(outputs.main, job)}};
  return outputs;
}

platform::Outputs entry_outputs(const JobSettings& settings, const std::string& entry, const ImportJob& job) {
  return {tile_output(settings, entry, job), {}};
}

std::vector<std::string> entry_files(const JobSettings& settings, const std::string& entry) {
  const std::string source = settings.layer_folder + entry;
  const std::string output = output_path(settings, entry);
  if (is_png_path(entry)) return {source, output, metadata_side_path(source)};
  return {source, output, metadata_side_path(output), mosaic::world_file_path(output), mosaic::gdal_side_path(output)};
}

std::vector<std::string> entry_neighbour_files(const JobSettings& settings, const std::string& entry) {
  std::vector<std::string> files;
  if (!settings.georeference || is_png_path(entry)) return files;
  for (const std::string& neighbour : neighbour_entries(entry)) files.push_back(settings.layer_folder + neighbour);
  return files;
}

std::uint64_t estimated_job_bytes(const JobSettings& settings, const std::string& entry) {
  const std::string source = settings.layer_folder + entry;
  const platform::FileBytes head = platform::read_file(source, tile_header_bytes);
  if (head.failure) return 0;
  if (is_png_path(source)) {
    const std::optional<PngImageInfo> info = peek_png_header(head.bytes);
    return info ? import_bytes(*info, head.size) : head.size;
  }
  if (head.bytes.size() < tile_header_bytes) return head.size;
  const ElevationTileHeader header = decode_tile_header(std::span(head.bytes).first<tile_header_bytes>());
  return export_bytes(header, head.size, settings);
}

}  // namespace morvet

// The inflaters and deflaters the PNG code could use, each on the job it
// would have, on the filtered rows of generated 258 x 258 tiles as the
// export writes them (16-bit gray with Up; 8-bit colour without a filter,
// RGB in Elev, RGBA in Elev_mod):
//
//   whole-image inflate   the import of a tile: libdeflate, ISA-L (a call
//                         at a time as png/ drives it, and its one-call
//                         stateless form), zlib; of the export's streams
//                         and of an editor's
//   whole-image deflate   the export of a tile: libdeflate level 4 (the
//                         default), ISA-L levels 1 and 3, zlib level 6
//                         (libpng's default)
//   row-at-a-time deflate a block's join: ISA-L level 1 (the default), zlib
//                         levels 1 and 6, a row per call
//   row-at-a-time inflate a block's split: zlib, ISA-L, 256 KiB a call
//
// Each case counts bytes_per_second of filtered rows and, for deflaters,
// ratio: the stream's bytes against the rows'. Which inflaters refuse what
// zlib refuses is not timed here: samples/png_suite.h has the streams, and
// tests/png_fast_read_test.cpp the verdicts.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "colormap/colour_lut.h"
#include "convert/export.h"
#include "samples/sample_tree.h"

namespace {

using namespace morvet;
using Bytes = std::vector<std::uint8_t>;

// The rows of each image behind their filter bytes, as one buffer per image.
struct Images {
  std::vector<Bytes> raw;
  std::size_t row_bytes = 0;
  std::uint64_t total = 0;
};

// The images of each export: gray, colour, colour with the modification layer's alpha.
enum class Kind { gray16, colour8, colour8_alpha };

Images make_images(Kind kind) {
  static const ColourLuts luts;
  Images images;
  for (std::int32_t i = 0; i < 8; ++i) {
    sample::TileSpec spec;
    spec.lat_index = i / 4;
    spec.lng_index = i % 4;
    ExportOptions options;
    options.grayscale = kind == Kind::gray16;
    options.modification_layer = kind == Kind::colour8_alpha;
    options.metadata_mode = MetadataMode::comment_only;
    ExportedImage image = export_tile(sample::make_sample_tile(spec), options, luts);
    const std::size_t row_bytes = static_cast<std::size_t>(png_row_bytes(image.info));
    Bytes raw;
    for (std::size_t r = 0; r < image.rows.size(); ++r) {
      const std::uint8_t* row = image.rows[r].get();
      const bool up = image.filter == PngFilter::up && r > 0;
      raw.push_back(up ? 2 : 0);
      for (std::size_t x = 0; x < row_bytes; ++x)
        raw.push_back(static_cast<std::uint8_t>(up ? row[x] - image.rows[r - 1][x] : row[x]));
    }
    images.row_bytes = row_bytes;
    images.total += raw.size();
    images.raw.push_back(std::move(raw));
  }
  return images;
}

const Images& images_of(Kind kind) {
  static const Images gray = make_images(Kind::gray16);
  static const Images colour = make_images(Kind::colour8);
  static const Images alpha = make_images(Kind::colour8_alpha);
  return kind == Kind::gray16 ? gray : kind == Kind::colour8 ? colour : alpha;
}

Bytes zlib_deflate(const Bytes& raw, int level) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level);
  out.resize(size);
  return out;
}

// Whose streams an inflater reads: the export's (libdeflate level 4, what
// the import of an unchanged image reads) or an editor's (zlib level 6,
// libpng's default).
enum class Writer { exported, edited };

// Each image's rows deflated as `writer` deflates them.
std::vector<Bytes> streams_of(const Images& images, Writer writer) {
  std::vector<Bytes> streams;
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(4);
  for (const Bytes& raw : images.raw) {
    if (writer == Writer::edited) {
      streams.push_back(zlib_deflate(raw, 6));
      continue;
    }
    Bytes out(libdeflate_zlib_compress_bound(compressor, raw.size()));
    out.resize(libdeflate_zlib_compress(compressor, raw.data(), raw.size(), out.data(), out.size()));
    streams.push_back(std::move(out));
  }
  libdeflate_free_compressor(compressor);
  return streams;
}

void finish(benchmark::State& state, const Images& images, std::uint64_t stream_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * images.total));
  if (stream_bytes > 0) state.counters["ratio"] = static_cast<double>(stream_bytes) / static_cast<double>(images.total);
}

// Rows inflated at a time by the row reader.
constexpr std::size_t batch = std::size_t {256} << 10;

// ---- inflating -------------------------------------------------------------

void BM_InflateLibdeflate(benchmark::State& state, Kind kind, Writer writer) {
  const Images& images = images_of(kind);
  std::vector<Bytes> streams = streams_of(images, writer);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  Bytes out(images.raw.front().size());
  for (auto _ : state)
    for (const Bytes& stream : streams)
      if (libdeflate_zlib_decompress(decompressor, stream.data(), stream.size(), out.data(), out.size(), nullptr) !=
          LIBDEFLATE_SUCCESS)
        state.SkipWithError("inflate failed");
  libdeflate_free_decompressor(decompressor);
  finish(state, images, 0);
}

void start_isal_inflate(inflate_state& inflater, Bytes& stream) {
  isal_inflate_init(&inflater);
  inflater.crc_flag = ISAL_ZLIB;
  inflater.next_in = stream.data();
  inflater.avail_in = static_cast<std::uint32_t>(stream.size());
}

// Each image inflated into `out_size` bytes a call: the whole image, or
// 256 KiB of rows as the row reader asks for them.
void BM_InflateIsal(benchmark::State& state, Kind kind, Writer writer, std::size_t out_size) {
  const Images& images = images_of(kind);
  std::vector<Bytes> streams = streams_of(images, writer);
  auto inflater = std::make_unique<inflate_state>();
  Bytes out(out_size != 0 ? out_size : images.raw.front().size());
  for (auto _ : state) {
    for (Bytes& stream : streams) {
      start_isal_inflate(*inflater, stream);
      while (inflater->block_state != ISAL_BLOCK_FINISH) {
        inflater->next_out = out.data();
        inflater->avail_out = static_cast<std::uint32_t>(out.size());
        if (isal_inflate(inflater.get()) != ISAL_DECOMP_OK) {
          state.SkipWithError("inflate failed");
          break;
        }
      }
    }
  }
  finish(state, images, 0);
}

// ISA-L's one-call inflating of a whole stream in memory.
void BM_InflateIsalStateless(benchmark::State& state, Kind kind, Writer writer) {
  const Images& images = images_of(kind);
  std::vector<Bytes> streams = streams_of(images, writer);
  auto inflater = std::make_unique<inflate_state>();
  Bytes out(images.raw.front().size());
  for (auto _ : state) {
    for (Bytes& stream : streams) {
      start_isal_inflate(*inflater, stream);
      inflater->next_out = out.data();
      inflater->avail_out = static_cast<std::uint32_t>(out.size());
      if (isal_inflate_stateless(inflater.get()) != ISAL_DECOMP_OK) state.SkipWithError("inflate failed");
    }
  }
  finish(state, images, 0);
}

void BM_InflateZlib(benchmark::State& state, Kind kind, Writer writer, std::size_t out_size) {
  const Images& images = images_of(kind);
  std::vector<Bytes> streams = streams_of(images, writer);
  Bytes out(out_size != 0 ? out_size : images.raw.front().size());
  for (auto _ : state) {
    for (Bytes& stream : streams) {
      z_stream z {};
      inflateInit2(&z, 0);
      z.next_in = stream.data();
      z.avail_in = static_cast<uInt>(stream.size());
      int result = Z_OK;
      while (result == Z_OK) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        result = inflate(&z, out_size == 0 ? Z_FINISH : Z_NO_FLUSH);
      }
      if (result != Z_STREAM_END) state.SkipWithError("inflate failed");
      inflateEnd(&z);
    }
  }
  finish(state, images, 0);
}

void BM_DeflateLibdeflate(benchmark::State& state, Kind kind, int level) {
  const Images& images = images_of(kind);
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_zlib_compress_bound(compressor, images.raw.front().size()));
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const Bytes& raw : images.raw)
      bytes += libdeflate_zlib_compress(compressor, raw.data(), raw.size(), out.data(), out.size());
  }
  libdeflate_free_compressor(compressor);
  finish(state, images, bytes);
}

std::uint32_t isal_level_buffer(int level) {
  return level == 1 ? ISAL_DEF_LVL1_DEFAULT : level == 2 ? ISAL_DEF_LVL2_DEFAULT : level == 3 ? ISAL_DEF_LVL3_DEFAULT : 0;
}

// A zlib stream of `level` begun, its level buffer `buffer`.
void start_isal(isal_zstream& stream, int level, Bytes& buffer) {
  isal_deflate_init(&stream);
  stream.level = static_cast<std::uint32_t>(level);
  stream.level_buf = buffer.data();
  stream.level_buf_size = static_cast<std::uint32_t>(buffer.size());
  stream.gzip_flag = IGZIP_ZLIB;
  stream.flush = NO_FLUSH;
}

void BM_DeflateZlib(benchmark::State& state, Kind kind, int level) {
  const Images& images = images_of(kind);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const Bytes& raw : images.raw) bytes += zlib_deflate(raw, level).size();
  }
  finish(state, images, bytes);
}

// ---- a row at a time ---------------------------------------------------------

// Each image's rows in one call (`by_rows` false) or a row a call, into an
// output buffer of an IDAT chunk's size.
void BM_DeflateIsal(benchmark::State& state, Kind kind, int level, bool by_rows) {
  const Images& images = images_of(kind);
  Bytes level_buffer(isal_level_buffer(level));
  Bytes out(std::size_t {1} << 20);
  isal_zstream stream;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const Bytes& raw : images.raw) {
      start_isal(stream, level, level_buffer);
      const std::size_t piece = by_rows ? images.row_bytes + 1 : raw.size();
      for (std::size_t at = 0; at < raw.size(); at += piece) {
        stream.end_of_stream = at + piece >= raw.size() ? 1 : 0;
        stream.next_in = const_cast<std::uint8_t*>(raw.data() + at);
        stream.avail_in = static_cast<std::uint32_t>(piece);
        do {
          stream.next_out = out.data();
          stream.avail_out = static_cast<std::uint32_t>(out.size());
          if (isal_deflate(&stream) != COMP_OK) state.SkipWithError("deflate failed");
          bytes += out.size() - stream.avail_out;
        } while (stream.avail_in > 0 || (stream.end_of_stream != 0 && stream.internal_state.state != ZSTATE_END));
      }
    }
  }
  finish(state, images, bytes);
}

void BM_RowsDeflateZlib(benchmark::State& state, Kind kind, int level) {
  const Images& images = images_of(kind);
  Bytes out(std::size_t {1} << 20);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const Bytes& raw : images.raw) {
      z_stream z {};
      deflateInit(&z, level);
      for (std::size_t at = 0; at < raw.size(); at += images.row_bytes + 1) {
        const bool last = at + images.row_bytes + 1 >= raw.size();
        z.next_in = const_cast<std::uint8_t*>(raw.data() + at);
        z.avail_in = static_cast<uInt>(images.row_bytes + 1);
        do {
          z.next_out = out.data();
          z.avail_out = static_cast<uInt>(out.size());
          deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
          bytes += out.size() - z.avail_out;
        } while (z.avail_out == 0);
      }
      deflateEnd(&z);
    }
  }
  finish(state, images, bytes);
}

void register_all() {
  for (const Kind images : {Kind::gray16, Kind::colour8, Kind::colour8_alpha}) {
    const std::string kind = images == Kind::gray16 ? "/gray16" : images == Kind::colour8 ? "/colour8" : "/colour8_alpha";
    for (const Writer writer : {Writer::exported, Writer::edited}) {
      const std::string of = kind + (writer == Writer::exported ? "/exported" : "/edited");
      benchmark::RegisterBenchmark(("Inflate/libdeflate" + of).c_str(), BM_InflateLibdeflate, images, writer);
      benchmark::RegisterBenchmark(("Inflate/isal" + of).c_str(), BM_InflateIsal, images, writer, 0);
      benchmark::RegisterBenchmark(("Inflate/isal_stateless" + of).c_str(), BM_InflateIsalStateless, images, writer);
      benchmark::RegisterBenchmark(("Inflate/zlib" + of).c_str(), BM_InflateZlib, images, writer, 0);
    }
    benchmark::RegisterBenchmark(("Deflate/libdeflate_4" + kind).c_str(), BM_DeflateLibdeflate, images, 4);
    benchmark::RegisterBenchmark(("Deflate/isal_1" + kind).c_str(), BM_DeflateIsal, images, 1, false);
    benchmark::RegisterBenchmark(("Deflate/isal_3" + kind).c_str(), BM_DeflateIsal, images, 3, false);
    benchmark::RegisterBenchmark(("Deflate/zlib_6" + kind).c_str(), BM_DeflateZlib, images, 6);
    benchmark::RegisterBenchmark(("RowsDeflate/isal_1" + kind).c_str(), BM_DeflateIsal, images, 1, true);
    benchmark::RegisterBenchmark(("RowsDeflate/zlib_1" + kind).c_str(), BM_RowsDeflateZlib, images, 1);
    benchmark::RegisterBenchmark(("RowsDeflate/zlib_6" + kind).c_str(), BM_RowsDeflateZlib, images, 6);
    benchmark::RegisterBenchmark(("RowsInflate/zlib" + kind).c_str(), BM_InflateZlib, images, Writer::edited, batch);
    benchmark::RegisterBenchmark(("RowsInflate/isal" + kind).c_str(), BM_InflateIsal, images, Writer::edited, batch);
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

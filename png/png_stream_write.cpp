// The row writer of png/png_stream.h: chunks framed here, the image data
// deflated by ISA-L as rows come, the keyword's text by libdeflate.
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "png/png_chunks.h"
#include "png/png_stream.h"
#include "png/row_filters.h"

namespace morvet {
namespace {

using png_detail::chunk_crc;
using png_detail::chunk_type;

// Most significant byte first, as PNG stores its integers: 13 becomes 00 00 00 0D. The caller must
// leave room for four bytes.
void put_big_endian(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

// libpng reads no image wider or taller than this, so none is written.
constexpr std::uint32_t readable_side_limit = 1000000;

// Keywords as PNG defines them: 1 to 79 printable Latin-1 characters,
// without leading, trailing or consecutive blanks.
bool valid_keyword(const std::string& keyword) {
  // The empty test comes first because front() and back() need at least one character.
  if (keyword.empty() || keyword.size() > 79 || keyword.front() == ' ' || keyword.back() == ' ') return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    const auto c = static_cast<unsigned char>(keyword[i]);
    // Goes by the unsigned value, since plain char may be negative above 127. 127 to 160 are
    // refused, the no-break space 160 among them.
    if (!((c >= 32 && c <= 126) || c >= 161)) return false;
    // Reading keyword[i + 1] stays inside the string: the last character is known not to be a
    // blank, so the right side is not evaluated for it.
    if (c == ' ' && keyword[i + 1] == ' ') return false;
  }
  return true;
}

// A zero byte separates keyword and text in these chunks, and the row reader cuts the keyword's
// text at the first zero, so a text holding one would not come back whole.
bool without_zero(const std::string& text) { return text.find('\0') == std::string::npos; }

// The keyword, its zero byte, compression method 0 and the zlib stream.
std::optional<std::vector<std::uint8_t>> ztxt_data(const PngKeywordText& text) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(9);
  if (compressor == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> data;
  try {
    // An output buffer of the bound's size is enough for any input of this length, so the
    // compression below cannot run out of room.
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, text.text.size());
    data.emplace(text.keyword.size() + 2 + bound);
    std::memcpy(data->data(), text.keyword.data(), text.keyword.size());
    (*data)[text.keyword.size()] = 0;
    (*data)[text.keyword.size() + 1] = 0;
    const std::size_t size = libdeflate_zlib_compress(compressor, text.text.data(), text.text.size(),
                                                      data->data() + text.keyword.size() + 2, bound);
    // Cuts the buffer from the worst case to what was used: keyword, two zero bytes and the
    // stream.
    data->resize(text.keyword.size() + 2 + size);
  } catch (const std::bad_alloc&) {
    // Caught here rather than passed on, so that the compressor is still freed below; the caller
    // sees an empty result and reports it as out of memory.
    data.reset();
  }
  libdeflate_free_compressor(compressor);
  return data;
}

// The working memory ISA-L wants from its caller for each level. Level 0 needs none, and start()
// then allocates nothing.
std::uint32_t level_buffer_size(int level) {
  switch (level) {
    case 1: return ISAL_DEF_LVL1_DEFAULT;
    case 2: return ISAL_DEF_LVL2_DEFAULT;
    case 3: return ISAL_DEF_LVL3_DEFAULT;
    default: return 0;
  }
}

}  // namespace

// Everything between start() and finish(). Rows go through line into the deflate stream, whose
// output gathers in chunk and leaves through the sink one IDAT chunk at a time.
struct PngRowWriter::State {
  PngSink sink;
  PngImageInfo info;
  PngStreamEncoding encoding;
  std::size_t row_bytes = 0;
  std::uint32_t rows_written = 0;
  PngFailure failure;
  bool finished = false;
  std::unique_ptr<std::uint8_t[]> line;   // the filter byte and the filtered row
  std::unique_ptr<std::uint8_t[]> prior;  // the previous row as given, for Up
  std::unique_ptr<std::uint8_t[]> level_buffer;
  // One IDAT chunk: length and type, up to png_idat_chunk_limit bytes of
  // data, the CRC; written whole when full.
  std::unique_ptr<std::uint8_t[]> chunk;
  // Its next_out points into chunk behind the 8 bytes of length and type, and avail_out tells how
  // much of the chunk is still free.
  isal_zstream stream;

  // The first failure sticks: later ones are dropped, and every later call returns the first.
  PngFailure fail(PngFailure f) {
    if (!failure) failure = f;
    return failure;
  }

  // The sink returns 0 or an error number, which goes into the failure. Exceptions stop here:
  // bad_alloc counts as out of memory, anything else as EIO.
  PngFailure write(std::span<const std::uint8_t> bytes) {
    int error = 0;
    try {
      error = sink(bytes);
    } catch (const std::bad_alloc&) {
      return fail({PngError::out_of_memory});
    } catch (...) {
      error = EIO;
    }
    if (error != 0) return fail({PngError::cannot_write, error});
    return {};
  }

  // The length counts the data alone, while the CRC covers type and data. Up to three calls of the
  // sink make one chunk.
  PngFailure write_chunk(std::uint32_t type, std::span<const std::uint8_t> data) {
    std::uint8_t head[8];
    std::uint8_t crc[4];
    put_big_endian(head, static_cast<std::uint32_t>(data.size()));
    put_big_endian(head + 4, type);
    put_big_endian(crc, chunk_crc(type, data));
    if (PngFailure f = write(head)) return f;
    if (!data.empty())
      if (PngFailure f = write(data)) return f;
    return write(crc);
  }

  // The deflated bytes gathered so far as one IDAT chunk.
  PngFailure flush_chunk() {
    // What is gone from avail_out is what has been gathered. With nothing gathered no chunk is
    // written, so no empty IDAT chunk arises.
    const std::size_t size = png_idat_chunk_limit - stream.avail_out;
    if (size == 0) return {};
    std::uint8_t* data = chunk.get() + 8;
    put_big_endian(chunk.get(), static_cast<std::uint32_t>(size));
    put_big_endian(chunk.get() + 4, chunk_type("IDAT"));
    put_big_endian(data + size, chunk_crc(chunk_type("IDAT"), {data, size}));
    // The stream starts over at the same buffer, so the sink must be done with the bytes when it
    // returns: the next deflate call overwrites them.
    stream.next_out = data;
    stream.avail_out = static_cast<std::uint32_t>(png_idat_chunk_limit);
    // The 12 bytes are length, type and CRC, 4 each.
    return write({chunk.get(), size + 12});
  }

  // Deflates what stream.next_in holds, and the stream's end when `last`.
  PngFailure deflate(bool last) {
    stream.end_of_stream = last ? 1 : 0;
    for (;;) {
      // Makes room before ISA-L runs. A chunk that fills up just as the input ends stays here
      // until the next row or finish() flushes it.
      if (stream.avail_out == 0)
        if (PngFailure f = flush_chunk()) return f;
      if (isal_deflate(&stream) != COMP_OK) return fail({PngError::encode_failed});
      // Between rows it is enough that the input is taken; compressed bytes may still wait inside
      // the stream. At the end avail_in is 0 from the outset, so only the stream's own state tells
      // that everything is out.
      if (last ? stream.internal_state.state == ZSTATE_END : stream.avail_in == 0) return {};
    }
  }
};

PngRowWriter::PngRowWriter() = default;
PngRowWriter::~PngRowWriter() = default;

// Checks and allocates everything before the first byte reaches the sink, then writes signature,
// IHDR, the comment and the optional keyword text. A failure after State exists is kept there, so
// later calls return it too.
PngFailure PngRowWriter::start(const PngImageInfo& info, const std::string& comment, const PngKeywordText& text,
                               const PngStreamEncoding& encoding, PngSink sink) {
  try {
    state_ = std::make_unique<State>();
  } catch (const std::bad_alloc&) {
    state_.reset();
    return {PngError::out_of_memory};
  }
  State& s = *state_;
  s.sink = std::move(sink);
  s.info = info;
  s.encoding = encoding;
  const std::uint64_t row_bytes = png_row_bytes(info);
  const bool kind = png_channels(info) != 0 && !png_is_palette(info) && (info.bit_depth == 8 || info.bit_depth == 16);
  // The 8 taken off the comment's limit are "Comment" and its zero byte, which share the chunk's
  // data with it.
  const bool valid = kind && info.width > 0 && info.height > 0 && info.width <= readable_side_limit &&
                     info.height <= readable_side_limit &&
                     encoding.level >= 0 && encoding.level <= png_stream_level_max && without_zero(comment) &&
                     comment.size() <= png_detail::chunk_length_limit - 8 &&
                     (text.keyword.empty() || (valid_keyword(text.keyword) && without_zero(text.text) &&
                                               text.text.size() <= png_keyword_text_limit));
  if (!valid) return s.fail({PngError::encode_failed});
  s.row_bytes = static_cast<std::size_t>(row_bytes);
  const std::uint32_t level_size = level_buffer_size(encoding.level);
  s.line.reset(new (std::nothrow) std::uint8_t[s.row_bytes + 1]);
  s.prior.reset(new (std::nothrow) std::uint8_t[s.row_bytes]);
  s.chunk.reset(new (std::nothrow) std::uint8_t[png_idat_chunk_limit + 12]);
  if (level_size > 0) s.level_buffer.reset(new (std::nothrow) std::uint8_t[level_size]);
  if (!s.line || !s.prior || !s.chunk || (level_size > 0 && !s.level_buffer)) return s.fail({PngError::out_of_memory});

  // Sets the whole stream to its defaults, so the fields below must be set after it.
  isal_deflate_init(&s.stream);
  s.stream.level = static_cast<std::uint32_t>(encoding.level);
  s.stream.level_buf = s.level_buffer.get();
  s.stream.level_buf_size = level_size;
  s.stream.gzip_flag = IGZIP_ZLIB;
  s.stream.flush = NO_FLUSH;
  s.stream.next_out = s.chunk.get() + 8;
  s.stream.avail_out = static_cast<std::uint32_t>(png_idat_chunk_limit);

  static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::uint8_t header[13];
  put_big_endian(header, info.width);
  put_big_endian(header + 4, info.height);
  header[8] = static_cast<std::uint8_t>(info.bit_depth);
  header[9] = static_cast<std::uint8_t>(info.color_type);
  header[10] = header[11] = header[12] = 0;  // deflate, adaptive filters, not interlaced
  if (PngFailure f = s.write(signature)) return f;
  if (PngFailure f = s.write_chunk(chunk_type("IHDR"), header)) return f;
  std::vector<std::uint8_t> comment_data;
  try {
    // Written for an empty comment too; the chunk then holds just these 8 bytes.
    comment_data.assign({'C', 'o', 'm', 'm', 'e', 'n', 't', 0});
    comment_data.insert(comment_data.end(), comment.begin(), comment.end());
  } catch (const std::bad_alloc&) {
    return s.fail({PngError::out_of_memory});
  }
  if (PngFailure f = s.write_chunk(chunk_type("tEXt"), comment_data)) return f;
  if (!text.keyword.empty()) {
    const std::optional<std::vector<std::uint8_t>> data = ztxt_data(text);
    if (!data) return s.fail({PngError::out_of_memory});
    if (data->size() > png_detail::chunk_length_limit) return s.fail({PngError::encode_failed});
    if (PngFailure f = s.write_chunk(chunk_type("zTXt"), *data)) return f;
  }
  return {};
}

// Takes exactly one unfiltered row, top to bottom. A wrong size or a row too many fails the writer
// for good.
PngFailure PngRowWriter::write_row(std::span<const std::uint8_t> row) {
  if (!state_) return {PngError::encode_failed};
  State& s = *state_;
  if (s.failure) return s.failure;
  if (s.finished || row.size() != s.row_bytes || s.rows_written >= s.info.height)
    return s.fail({PngError::encode_failed});
  // The first row has nothing above it, so it goes out unfiltered even when Up is asked for.
  if (s.encoding.filter == PngFilter::up && s.rows_written > 0) {
    s.line[0] = png_detail::filter_up;
    png_detail::filter_up_row(row.data(), s.prior.get(), s.line.get() + 1, s.row_bytes);
  } else {
    s.line[0] = png_detail::filter_none;
    std::memcpy(s.line.get() + 1, row.data(), s.row_bytes);
  }
  // Up subtracts the original bytes above, not the filtered ones: 12 below 10 is stored as 2. So
  // the row is kept as given, and only after filtering has used the old one.
  if (s.encoding.filter == PngFilter::up) std::memcpy(s.prior.get(), row.data(), s.row_bytes);
  ++s.rows_written;
  // ISA-L takes at most 4 GiB a call; a row is far below that.
  s.stream.next_in = s.line.get();
  s.stream.avail_in = static_cast<std::uint32_t>(s.row_bytes + 1);
  // Returns success only once all input is taken, so line is free for the next row.
  return s.deflate(false);
}

// Needs every row written, and succeeds once: a second call fails.
PngFailure PngRowWriter::finish() {
  if (!state_) return {PngError::encode_failed};
  State& s = *state_;
  if (s.failure) return s.failure;
  if (s.finished || s.rows_written != s.info.height) return s.fail({PngError::encode_failed});
  s.finished = true;
  s.stream.next_in = nullptr;
  s.stream.avail_in = 0;
  // The order matters: ending the stream may still fill and write chunks, the flush writes the
  // remainder, and IEND has to follow the last IDAT chunk.
  if (PngFailure f = s.deflate(true)) return f;
  if (PngFailure f = s.flush_chunk()) return f;
  return s.write_chunk(chunk_type("IEND"), {});
}

}  // namespace morvet

// PNG images a row at a time, for images too large to hold whole (a block
// of tiles joined into one height-map). The writer filters and deflates each
// row as it comes; the reader inflates and unfilters each as it is asked
// for. Both deflate through ISA-L, whose streaming codec is several times
// faster than zlib's on height-maps, and keep a few rows, the codec's state
// and a buffer of output (1 MiB, the largest IDAT chunk) or input (256 KiB
// of inflated rows), whatever the image's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "png/png_image.h"

namespace morvet {

// ISA-L's levels: 0 the fastest, 3 the smallest.
inline constexpr int png_stream_level_max = 3;
inline constexpr int png_stream_default_level = 1;

struct PngStreamEncoding {
  int level = png_stream_default_level;  // 0..png_stream_level_max
  PngFilter filter = PngFilter::none;
};

// A text beside the comment: written as one zTXt chunk, read back from any
// text chunk of its keyword. Keywords are 1 to 79 printable Latin-1
// characters without leading, trailing or double blanks.
struct PngKeywordText {
  std::string keyword;  // empty: no such chunk
  std::string text;     // no zero byte; at most png_keyword_text_limit bytes
};
// Below what libpng inflates of a compressed text chunk.
inline constexpr std::size_t png_keyword_text_limit = std::size_t {6} << 20;

// Where a written PNG goes, piece after piece in order: 0, or the errno of
// a write that failed.
using PngSink = std::function<int(std::span<const std::uint8_t>)>;

// Writes: the signature, IHDR, tEXt "Comment" (also when empty), the
// keyword's zTXt, the rows as IDAT chunks of at most png_idat_chunk_limit
// bytes, IEND. 8- or 16-bit gray, gray and alpha, RGB or RGBA, not
// interlaced. After a failure every call fails the same way:
// encode_failed for an image, comment, keyword, text or row that does not
// fit the rules above (or a row too many, or too few at finish),
// out_of_memory, or cannot_write with the sink's errno.
class PngRowWriter {
 public:
  PngRowWriter();
  PngRowWriter(const PngRowWriter&) = delete;
  PngRowWriter& operator=(const PngRowWriter&) = delete;
  ~PngRowWriter();

  PngFailure start(const PngImageInfo& info, const std::string& comment, const PngKeywordText& text,
                   const PngStreamEncoding& encoding, PngSink sink);
  // The next row from the top, in the image's own sample layout, exactly
  // as long as the width, bit depth and colour type make a row.
  PngFailure write_row(std::span<const std::uint8_t> row);
  // After the last row: the end of the stream and IEND.
  PngFailure finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where a read PNG comes from: `read` fills `out` from byte `offset` and
// returns the bytes it gave, fewer only at the end of the file, or -errno.
struct PngSource {
  std::uint64_t size = 0;
  std::function<std::int64_t(std::uint64_t offset, std::span<std::uint8_t> out)> read;
};
// The bytes must outlive the source.
PngSource png_memory_source(std::span<const std::uint8_t> file);
// A file the caller opened for reading and keeps open while the source is
// used; empty when its size cannot be told.
std::optional<PngSource> png_file_source(std::FILE* file);

// Reads rows from the top, exactly the rows, comment and messages
// decode_png_image gives for the same file, and the text of one keyword.
//
// Files the fast read path would take (png/png_fast_read.h), by the same
// checks of everything outside the image data, are inflated by ISA-L as
// rows are asked for. Should the image data turn out damaged on the way (a
// CRC, the zlib stream, a filter type, data left over), libpng takes over:
// it reads the file again from the start, passes the rows already given
// (deflate decodes a stream's beginning the same way whoever decodes it)
// and gives the rest, so the outcome, messages and texts are libpng's, as
// decode_png_image's would be. The one exception: ISA-L and the fast path's
// libdeflate judge apart some streams outside zlib's rules that only a scan
// of every symbol finds broken (docs/development.md).
//
// Every other file is read by libpng row by row, with the same expansion of
// palettes and colour keys as decode_png_with_libpng. An interlaced image
// cannot be had row by row: libpng reads it whole at open, with the memory
// of the whole image (and the row set limit of png_image.h). Where libpng
// reads a file whose texts may stand behind the image data, it reads the
// file once ahead to find them.
//
// Unlike decode_png_image, the reader sets no limit to the size of the
// image beyond libpng's own (1,000,000 pixels a side) and a row of at most
// png_row_set_limit bytes. Once a call has failed, the reader is done; rows
// given before a failure are to be discarded.
class PngRowReader {
 public:
  PngRowReader();
  PngRowReader(const PngRowReader&) = delete;
  PngRowReader& operator=(const PngRowReader&) = delete;
  ~PngRowReader();

  // Reads everything but the rows: the header, the texts, the structure.
  PngFailure open(PngSource source, std::string_view keyword);
  // row_bytes included.
  const PngImageInfo& info() const;
  // The next row, valid until the next call; the last row must be followed by finish().
  PngFailure read_row(const std::uint8_t*& row);
  // Checks what follows the last row.
  PngFailure finish();

  // As decode_png_image gives them. Known from open(), except that libpng's
  // view replaces them at finish() when it took over from a damaged stream.
  const std::string& comment() const;
  bool has_comment() const;
  // The last text of the keyword before the image data, else the last after it.
  const std::optional<std::string>& keyword_text() const;
  const PngMessages& messages() const;
  // Whether ISA-L gave every row (libpng neither read the file nor took over).
  bool streamed() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole image through a PngRowReader, for comparing with decode_png_image.
PngFailure decode_png_by_rows(std::span<const std::uint8_t> file, std::string_view keyword, PngImage& image,
                              PngMessages& messages, std::optional<std::string>* keyword_text = nullptr);

}  // namespace morvet

// The row reader of png/png_stream.h. Opening walks the file once without
// reading the image data: libpng reads the chunks before it (with its own
// checks, messages and texts), then the chunk heads of the image data and
// every chunk after it are checked by the rules of the fast read path. Rows
// are then inflated by ISA-L (png/image_inflater.h) straight from the image
// data chunks, their CRCs checked as they are read.
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "png/image_inflater.h"
#include "png/libpng_glue.h"
#include "png/libpng_rows.h"
#include "png/png_chunks.h"
#include "png/png_stream.h"
#include "png/row_filters.h"

namespace morvet {
namespace {

using png_detail::chunk_type;
using png_detail::read_exactly;
using png_detail::read_from_source;
using png_detail::SourceInput;

// Bytes read from the source at a time for the image data.
constexpr std::size_t input_size = std::size_t {64} << 10;
// Filtered rows inflated at a time (one at least, however long): an
// inflater is slow to fill buffers as short as a row.
constexpr std::size_t batch_size = std::size_t {256} << 10;

using Head = png_glue::ImageHead;

// What the walk over the image data's chunk heads and the chunks after it found.
struct Structure {
  std::uint64_t data_bytes = 0;  // in all IDAT chunks
  png_glue::CommentText comment;
  std::optional<std::string> text;
};

std::optional<png_detail::ChunkHead> head_at(const PngSource& source, std::uint64_t at) {
  std::uint8_t bytes[8];
  if (!read_exactly(source, at, bytes)) return std::nullopt;
  const std::optional<png_detail::ChunkHead> head = png_detail::chunk_head(bytes);
  // The whole chunk, CRC included, lies in the file.
  if (!head || source.size - at - 8 < std::uint64_t {head->length} + 4) return std::nullopt;
  return head;
}

// The data of a chunk after the image data, whose CRC must be right.
bool read_checked(const PngSource& source, std::uint64_t at, const png_detail::ChunkHead& head,
                  std::vector<std::uint8_t>& data) {
  data.resize(std::size_t {head.length} + 4);
  if (!read_exactly(source, at + 8, data)) return false;
  const std::uint32_t stored = png_detail::big_endian(data.data() + head.length);
  data.resize(head.length);
  return png_detail::chunk_crc(head.type, data) == stored;
}

// The image data's chunks as libpng would take them, then every chunk up to
// IEND as the fast path checks them: tEXt, ancillary chunks libpng skips
// unread, IEND; each CRC right. Empty for anything else.
std::optional<Structure> walk_structure(const PngSource& source, std::uint64_t at, std::string_view keyword,
                                        int stored_chunks) {
  Structure s;
  for (;;) {
    const std::optional<png_detail::ChunkHead> head = head_at(source, at);
    if (!head) return std::nullopt;
    if (head->type != chunk_type("IDAT")) break;
    s.data_bytes += head->length;
    at += 12 + std::uint64_t {head->length};
  }
  std::vector<std::uint8_t> data;
  for (;;) {
    const std::optional<png_detail::ChunkHead> head = head_at(source, at);
    if (!head) return std::nullopt;
    const png_detail::TailChunk kind = png_detail::tail_chunk(*head);
    if (kind == png_detail::TailChunk::not_plain || !read_checked(source, at, *head, data)) return std::nullopt;
    if (kind == png_detail::TailChunk::end) return s;
    if (kind == png_detail::TailChunk::text) {
      if (++stored_chunks > png_detail::stored_chunk_limit) return std::nullopt;
      const png_detail::TextChunk text = png_detail::text_chunk(data);
      if (png_detail::keyword_is(text, "Comment", 7))
        png_glue::keep_comment_text(reinterpret_cast<const char*>(text.text.data()), text.text.size(), s.comment);
      if (png_detail::keyword_is(text, keyword.data(), keyword.size())) {
        const auto* begin = reinterpret_cast<const char*>(text.text.data());
        s.text.emplace(begin, std::find(begin, begin + text.text.size(), '\0'));
      }
    }
    at += 12 + std::uint64_t {head->length};
  }
}

// The image data read from the source a buffer at a time, chunk after
// chunk, each chunk's CRC checked once it has been read whole.
class IdatReader final : public png_detail::InflateInput {
 public:
  IdatReader(const PngSource& source, std::uint64_t first_idat) : source_(source), at_(first_idat) {}

  bool start() {
    buffer_.reset(new (std::nothrow) std::uint8_t[input_size]);
    return buffer_ != nullptr;
  }

  // The next bytes; none at the end of the image data (ended()) or where a
  // chunk is damaged.
  std::span<const std::uint8_t> next() override {
    while (chunk_left_ == 0) {
      if (in_chunk_) {
        std::uint8_t stored[4];
        if (!read_exactly(source_, at_, stored) || png_detail::big_endian(stored) != crc_) return {};
        at_ += 4;
        in_chunk_ = false;
      }
      const std::optional<png_detail::ChunkHead> head = head_at(source_, at_);
      if (!head) return {};
      if (head->type != chunk_type("IDAT")) {
        ended_ = true;
        return {};
      }
      const std::uint8_t name[4] = {'I', 'D', 'A', 'T'};
      crc_ = png_detail::crc_update(0, name);
      chunk_left_ = head->length;
      at_ += 8;
      in_chunk_ = true;
    }
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, input_size));
    if (!read_exactly(source_, at_, {buffer_.get(), size})) return {};
    crc_ = png_detail::crc_update(crc_, {buffer_.get(), size});
    at_ += size;
    chunk_left_ -= size;
    return {buffer_.get(), size};
  }

  // Whether the image data ended at a chunk of another kind, every IDAT chunk sound.
  bool ended() const { return ended_; }

 private:
  const PngSource& source_;
  std::uint64_t at_;  // where the next read starts
  std::uint64_t chunk_left_ = 0;
  bool in_chunk_ = false;
  bool ended_ = false;
  std::uint32_t crc_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;
};

// The rows of an image the stream path takes, inflated from the IDAT
// chunks as they are read.
class ImageData {
 public:
  ImageData(const PngSource& source, std::uint64_t first_idat) : input_(source, first_idat) {}

  // False without memory.
  bool start(std::uint64_t size) { return input_.start() && inflater_.start(input_, size); }
  bool header_taken() { return inflater_.header_taken(); }

  // Up to `count` filtered rows of `size` bytes each into `out`: how many
  // came whole, fewer than `count` where the stream is damaged or ends first.
  std::size_t inflate_rows(std::uint8_t* out, std::size_t size, std::size_t count) {
    return inflater_.inflate(out, size * count) / size;
  }

  // The stream ends (its checksum right) with the image data: nothing more
  // to inflate, no byte after it, no data in any IDAT chunk after it.
  bool ends_here() { return inflater_.ends_here() && input_.ended(); }

 private:
  IdatReader input_;
  png_detail::ImageInflater inflater_;
};

enum class Path { none, stream, libpng, whole, failed };

}  // namespace

struct PngRowReader::State {
  PngSource source;
  std::string keyword;
  PngImageInfo info;
  std::string comment;
  bool has_comment = false;
  std::optional<std::string> keyword_text;
  PngMessages messages;
  Path path = Path::none;
  PngFailure failure;
  std::uint32_t rows_given = 0;
  bool finished = false;
  bool taken_over = false;

  // The stream path.
  std::unique_ptr<ImageData> data;
  // Filtered rows, each behind its filter byte, inflated a batch at a time.
  std::unique_ptr<std::uint8_t[]> batch;
  std::size_t batch_rows = 0;     // rows the batch holds
  std::size_t batch_capacity = 0;
  std::size_t batch_next = 0;     // the next row to unfilter
  bool batch_short = false;       // the stream gave out before the batch was full
  std::unique_ptr<std::uint8_t[]> rows[2];  // the row given and the one before it
  std::size_t bpp = 0;
  // The paths through libpng.
  std::unique_ptr<png_detail::LibpngRows> libpng;
  PngRows whole;

  PngFailure fail(PngError error) {
    if (!failure) failure = {error};
    if (libpng) messages = libpng->messages;
    path = Path::failed;
    return failure;
  }

  void set_texts(const png_glue::CommentText& c, const std::optional<std::string>& text) {
    has_comment = c.found;
    comment = c.found ? c.text : "";
    keyword_text = text;
  }

  bool allocate_rows(bool with_batch) {
    const std::size_t size = info.row_bytes;
    if (with_batch) {
      batch_capacity = std::max<std::size_t>(1, batch_size / (size + 1));
      batch.reset(new (std::nothrow) std::uint8_t[batch_capacity * (size + 1)]);
    }
    rows[0].reset(new (std::nothrow) std::uint8_t[size]);
    rows[1].reset(new (std::nothrow) std::uint8_t[size]);
    return rows[0] && rows[1] && (!with_batch || batch);
  }

  // The fast path's checks on everything outside the image data; false
  // when the file is for libpng.
  bool open_stream() {
    Head head;
    PngMessages head_messages;
    std::optional<std::string> head_text;
    if (!png_detail::read_image_head(source, keyword, head, head_text, head_messages) ||
        !png_detail::plain_kind(head.color_type, head.bit_depth, head.interlace, head.transparency) ||
        head.width == 0 || head.height == 0 || head.row_bytes > png_row_set_limit)
      return false;
    const int stored = head.stored_chunks + static_cast<int>(head_messages.size());
    const std::optional<Structure> structure = walk_structure(source, head.first_idat, keyword, stored);
    const std::uint64_t size = std::uint64_t {head.height} * (head.row_bytes + 1);
    // No IDAT chunk where libpng stopped, or too little in them for a zlib header.
    if (!structure || structure->data_bytes < 2 || !png_detail::could_inflate_to(structure->data_bytes, size))
      return false;
    info = {head.width, head.height, head.bit_depth, head.color_type, static_cast<std::uint32_t>(head.row_bytes)};
    messages = std::move(head_messages);
    set_texts(head.comment.found ? head.comment : structure->comment, head_text ? head_text : structure->text);
    data = std::make_unique<ImageData>(source, head.first_idat);
    bpp = png_pixel_bytes(info);
    path = Path::stream;
    return true;
  }

  PngFailure open_with_libpng() {
    libpng = std::make_unique<png_detail::LibpngRows>();
    PngError error = libpng->open(source, keyword);
    info = libpng->info();
    if (error != PngError::none) return fail(error);
    if (libpng->interlaced()) {
      error = libpng->read_image(whole);
      if (error == PngError::none) error = libpng->finish();
      if (error != PngError::none) return fail(error);
      set_texts(libpng->comment, libpng->keyword_text);
      path = Path::whole;
      return {};
    }
    if (!allocate_rows(false)) return fail(PngError::out_of_memory);
    if (libpng->comment.found && libpng->keyword_text) {
      // Texts before the image data win over any after it.
      set_texts(libpng->comment, libpng->keyword_text);
    } else {
      // Texts may stand behind the image data: read the file once ahead.
      png_detail::LibpngRows ahead;
      error = ahead.open(source, keyword);
      for (std::uint32_t r = 0; r < info.height && error == PngError::none; ++r) error = ahead.read_row(rows[0].get());
      if (error == PngError::none) error = ahead.finish();
      if (error != PngError::none) {
        libpng.reset();
        messages = ahead.messages;
        return fail(error);
      }
      set_texts(ahead.comment, ahead.keyword_text);
    }
    path = Path::libpng;
    return {};
  }

  // The next row of the stream into rows[rows_given % 2].
  bool stream_row() {
    const std::size_t size = info.row_bytes + 1;
    if (batch_next == batch_rows) {
      if (batch_short) return false;
      const std::size_t wanted = std::min<std::size_t>(batch_capacity, info.height - rows_given);
      batch_rows = data->inflate_rows(batch.get(), size, wanted);
      batch_next = 0;
      batch_short = batch_rows < wanted;
      if (batch_rows == 0) return false;
    }
    const std::uint8_t* line = batch.get() + batch_next++ * size;
    std::uint8_t* out = rows[rows_given % 2].get();
    const std::uint8_t* prior = rows_given > 0 ? rows[(rows_given + 1) % 2].get() : nullptr;
    return png_detail::unfilter_row(line[0], line + 1, prior, out, info.row_bytes, bpp);
  }

  // libpng reads the file again from the start, up to where the stream
  // path stopped.
  PngFailure take_over() {
    data.reset();
    taken_over = true;
    libpng = std::make_unique<png_detail::LibpngRows>();
    const PngError error = libpng->open(source, keyword);
    if (error != PngError::none) return fail(error);
    // The same header read by the same library: the same image.
    if (libpng->interlaced() || libpng->info().row_bytes != info.row_bytes) return fail(PngError::decode_failed);
    for (std::uint32_t r = 0; r < rows_given; ++r)
      if (const PngError e = libpng->read_row(rows[0].get()); e != PngError::none) return fail(e);
    path = Path::libpng;
    return {};
  }

  PngFailure next_row(const std::uint8_t*& row) {
    if (path == Path::stream) {
      if (stream_row()) {
        row = rows[rows_given % 2].get();
        return {};
      }
      if (PngFailure f = take_over()) return f;
    }
    if (path == Path::libpng) {
      if (const PngError e = libpng->read_row(rows[0].get()); e != PngError::none) return fail(e);
      row = rows[0].get();
      return {};
    }
    // The whole image: each row goes once it has been given.
    if (rows_given > 0) whole[rows_given - 1].reset();
    row = whole[rows_given].get();
    return {};
  }

  PngFailure end() {
    if (path == Path::stream) {
      if (data->ends_here()) {
        data.reset();
        return {};
      }
      if (PngFailure f = take_over()) return f;
    }
    if (path == Path::libpng) {
      if (const PngError e = libpng->finish(); e != PngError::none) return fail(e);
      set_texts(libpng->comment, libpng->keyword_text);
      return {};
    }
    whole.clear();
    return {};
  }
};

PngSource png_memory_source(std::span<const std::uint8_t> file) {
  PngSource source;
  source.size = file.size();
  source.read = [file](std::uint64_t offset, std::span<std::uint8_t> out) -> std::int64_t {
    if (offset >= file.size()) return 0;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), file.size() - offset));
    std::memcpy(out.data(), file.data() + offset, size);
    return static_cast<std::int64_t>(size);
  };
  return source;
}

std::optional<PngSource> png_file_source(std::FILE* file) {
  if (file == nullptr || fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
  const off_t size = ftello(file);
  if (size < 0) return std::nullopt;
  PngSource source;
  source.size = static_cast<std::uint64_t>(size);
  source.read = [file](std::uint64_t offset, std::span<std::uint8_t> out) -> std::int64_t {
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return -errno;
    const std::size_t got = std::fread(out.data(), 1, out.size(), file);
    if (got < out.size() && std::ferror(file) != 0) return -(errno != 0 ? errno : EIO);
    return static_cast<std::int64_t>(got);
  };
  return source;
}

PngRowReader::PngRowReader() = default;
PngRowReader::~PngRowReader() = default;

PngFailure PngRowReader::open(PngSource source, std::string_view keyword) {
  try {
    state_ = std::make_unique<State>();
    state_->source = std::move(source);
    state_->keyword = keyword;
  } catch (const std::bad_alloc&) {
    state_.reset();
    return {PngError::out_of_memory};
  }
  State& s = *state_;
  try {
    if (s.open_stream()) {
      const std::uint64_t size = std::uint64_t {s.info.height} * (s.info.row_bytes + 1);
      if (!s.data->start(size)) return s.fail(PngError::out_of_memory);
      if (s.data->header_taken()) return s.allocate_rows(true) ? PngFailure {} : s.fail(PngError::out_of_memory);
      // A zlib header zlib refuses: the file is libpng's, as for the fast path.
      s.data.reset();
    }
    s.path = Path::none;
    s.messages.clear();
    return s.open_with_libpng();
  } catch (const std::bad_alloc&) {
    return s.fail(PngError::out_of_memory);
  }
}

PngFailure PngRowReader::read_row(const std::uint8_t*& row) {
  row = nullptr;
  if (!state_) return {PngError::decode_failed};
  State& s = *state_;
  if (s.path == Path::failed) return s.failure;
  if (s.path == Path::none || s.finished || s.rows_given >= s.info.height) return s.fail(PngError::decode_failed);
  try {
    if (PngFailure f = s.next_row(row)) {
      row = nullptr;
      return f;
    }
  } catch (const std::bad_alloc&) {
    row = nullptr;
    return s.fail(PngError::out_of_memory);
  }
  ++s.rows_given;
  return {};
}

PngFailure PngRowReader::finish() {
  if (!state_) return {PngError::decode_failed};
  State& s = *state_;
  if (s.path == Path::failed) return s.failure;
  if (s.path == Path::none || s.finished || s.rows_given != s.info.height) return s.fail(PngError::decode_failed);
  s.finished = true;
  try {
    return s.end();
  } catch (const std::bad_alloc&) {
    return s.fail(PngError::out_of_memory);
  }
}

const PngImageInfo& PngRowReader::info() const {
  static const PngImageInfo none;
  return state_ ? state_->info : none;
}

const std::string& PngRowReader::comment() const {
  static const std::string none;
  return state_ ? state_->comment : none;
}

bool PngRowReader::has_comment() const { return state_ && state_->has_comment; }

const std::optional<std::string>& PngRowReader::keyword_text() const {
  static const std::optional<std::string> none;
  return state_ ? state_->keyword_text : none;
}

const PngMessages& PngRowReader::messages() const {
  static const PngMessages none;
  if (!state_) return none;
  if (state_->libpng && state_->path != Path::failed) return state_->libpng->messages;
  return state_->messages;
}

bool PngRowReader::streamed() const { return state_ && state_->path == Path::stream; }

PngFailure decode_png_by_rows(std::span<const std::uint8_t> file, std::string_view keyword, PngImage& image,
                              PngMessages& messages, std::optional<std::string>* keyword_text) {
  image.rows.clear();
  PngRowReader reader;
  PngFailure failure = reader.open(png_memory_source(file), keyword);
  PngRows rows;
  try {
    if (!failure) rows.reserve(reader.info().height);
    for (std::uint32_t r = 0; !failure && r < reader.info().height; ++r) {
      const std::uint8_t* row = nullptr;
      failure = reader.read_row(row);
      if (failure) break;
      PngRow copy = new_png_row(reader.info().row_bytes);
      if (copy == nullptr) throw std::bad_alloc();
      std::memcpy(copy.get(), row, reader.info().row_bytes);
      rows.push_back(std::move(copy));
    }
  } catch (const std::bad_alloc&) {
    failure = {PngError::out_of_memory};
  }
  if (!failure) failure = reader.finish();
  image.info = reader.info();
  messages.insert(messages.end(), reader.messages().begin(), reader.messages().end());
  if (failure) return failure;
  image.rows = std::move(rows);
  if (reader.has_comment()) {
    image.comment = reader.comment();
    image.has_comment = true;
  }
  if (keyword_text != nullptr) *keyword_text = reader.keyword_text();
  return {};
}

}  // namespace morvet

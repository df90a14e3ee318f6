#include "samples/zlib_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

namespace morvet::sample {
namespace {

// Codes up to this long are looked up at once; longer ones, rare, bit by bit.
constexpr int table_bits = 10;
constexpr std::uint32_t table_mask = (1u << table_bits) - 1;
constexpr int max_code_bits = 15;

// One lookup: the symbol and its code's length; length 0 where the code is
// longer than table_bits, `valid` false where no code or a reserved symbol
// stands.
struct Entry {
  std::uint16_t symbol = 0;
  std::uint8_t length = 0;
  bool valid = false;
};

// What zlib's inflate_table checks of a set of code lengths.
enum class CodeKind { lengths, literals, distances };

struct Code {
  std::array<Entry, 1u << table_bits> table;
  std::array<std::uint16_t, max_code_bits + 1> count {};
  std::array<std::uint16_t, 288> sorted {};  // symbols in code order
  int valid_symbols = 0;

  // False where zlib refuses the lengths: over-subscribed, or incomplete
  // but for a single one-bit code (literals and distances only) or no code
  // at all (distances only, refused as soon as one is used).
  bool build(std::span<const std::uint8_t> lengths, CodeKind kind, int valid) {
    valid_symbols = valid;
    count.fill(0);
    for (const std::uint8_t length : lengths) ++count[length];
    count[0] = 0;
    int longest = max_code_bits;
    while (longest > 0 && count[static_cast<std::size_t>(longest)] == 0) --longest;
    table.fill({});
    if (longest == 0) return kind != CodeKind::lengths;
    int left = 1;
    for (int bits = 1; bits <= max_code_bits; ++bits) {
      left = (left << 1) - count[static_cast<std::size_t>(bits)];
      if (left < 0) return false;
    }
    if (left > 0 && (kind == CodeKind::lengths || longest != 1)) return false;

    std::array<std::uint16_t, max_code_bits + 2> offset {};
    for (int bits = 1; bits <= max_code_bits; ++bits)
      offset[static_cast<std::size_t>(bits) + 1] =
          static_cast<std::uint16_t>(offset[static_cast<std::size_t>(bits)] + count[static_cast<std::size_t>(bits)]);
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol)
      if (lengths[symbol] != 0) sorted[offset[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);

    // Canonical codes in order, each entered under its bits reversed (the
    // stream sends a code's first bit first).
    std::uint32_t code = 0;
    std::size_t index = 0;
    for (int bits = 1; bits <= max_code_bits; ++bits, code <<= 1) {
      for (int n = 0; n < count[static_cast<std::size_t>(bits)]; ++n, ++code, ++index) {
        std::uint32_t reversed = 0;
        for (int i = 0; i < bits; ++i) reversed |= ((code >> i) & 1u) << (bits - 1 - i);
        const std::uint16_t symbol = sorted[index];
        if (bits <= table_bits) {
          const Entry entry {symbol, static_cast<std::uint8_t>(bits), symbol < valid_symbols};
          for (std::uint32_t at = reversed; at <= table_mask; at += 1u << bits) table[at] = entry;
        } else {
          table[reversed & table_mask] = {0, 0, true};
        }
      }
    }
    return true;
  }
};

// The stream as bits, first bit first; past its end it reads zeros, which
// are counted so that a stream needing them is told apart.
class Bits {
 public:
  explicit Bits(std::span<const std::uint8_t> input) : input_(input) {}

  // At least 56 bits held.
  void refill() {
    while (held_ <= 56) {
      if (input_.size() - at_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, input_.data() + at_, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        buffer_ |= word << held_;
        at_ += static_cast<std::size_t>((63 - held_) >> 3);
        held_ |= 56;
        return;
      }
      if (at_ < input_.size()) {
        buffer_ |= std::uint64_t {input_[at_++]} << held_;
      } else {
        ++padding_;
      }
      held_ += 8;
    }
  }

  std::uint64_t peek() const { return buffer_; }
  void drop(int count) {
    buffer_ >>= count;
    held_ -= count;
  }
  std::uint32_t take(int count) {
    const auto value = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t {1} << count) - 1));
    drop(count);
    return value;
  }
  void align() { drop(held_ & 7); }

  // Whether any of the zeros past the end have been taken as stream bits.
  bool overrun() const { return padding_ * 8 > static_cast<std::uint64_t>(held_); }
  bool far_past_end() const { return padding_ > 64; }

  // Skips `count` whole bytes after an alignment.
  void skip_bytes(std::uint64_t count) {
    while (count > 0 && held_ >= 8) {
      drop(8);
      --count;
    }
    if (count == 0) return;
    // What the buffer holds beyond its bits is the input after them, which
    // the skip passes by.
    buffer_ = 0;
    held_ = 0;
    const std::uint64_t step = std::min<std::uint64_t>(count, input_.size() - at_);
    at_ += static_cast<std::size_t>(step);
    padding_ += count - step;
  }

  // Whether nothing but the zeros past the end is left, after an alignment.
  bool at_end() const { return static_cast<std::uint64_t>(held_) <= padding_ * 8 && at_ == input_.size(); }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t at_ = 0;
  std::uint64_t buffer_ = 0;
  int held_ = 0;
  std::uint64_t padding_ = 0;
};

// A symbol of `code`, with at least 15 bits held; -1 where none stands.
int decode(const Code& code, Bits& bits) {
  const Entry& entry = code.table[bits.peek() & table_mask];
  if (!entry.valid) return -1;
  if (entry.length != 0) {
    bits.drop(entry.length);
    return entry.symbol;
  }
  // A code longer than the table, canonically, a bit at a time.
  const std::uint64_t held = bits.peek();
  int first = 0;
  int index = 0;
  int value = 0;
  for (int length = 1; length <= max_code_bits; ++length) {
    value |= static_cast<int>((held >> (length - 1)) & 1u);
    const int count = code.count[static_cast<std::size_t>(length)];
    if (value - first < count) {
      bits.drop(length);
      const std::uint16_t symbol = code.sorted[static_cast<std::size_t>(index + value - first)];
      return symbol < code.valid_symbols ? symbol : -1;
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return -1;
}

constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t distance_base[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                             33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The codes of a block; the fixed ones are built once.
struct BlockCodes {
  Code literals;
  Code distances;
};

const BlockCodes& fixed_codes() {
  static const BlockCodes codes = [] {
    BlockCodes c;
    std::array<std::uint8_t, 288> literals {};
    std::fill(literals.begin(), literals.begin() + 144, 8);
    std::fill(literals.begin() + 144, literals.begin() + 256, 9);
    std::fill(literals.begin() + 256, literals.begin() + 280, 7);
    std::fill(literals.begin() + 280, literals.end(), 8);
    std::array<std::uint8_t, 32> distances {};
    distances.fill(5);
    // Length symbols 286 and 287 and distance symbols 30 and 31 have codes
    // here but no meaning: zlib refuses them.
    c.literals.build(literals, CodeKind::literals, 286);
    c.distances.build(distances, CodeKind::distances, 30);
    return c;
  }();
  return codes;
}

// The code lengths of a dynamic block's header, as zlib reads and refuses them.
ZlibRule read_dynamic_codes(Bits& bits, BlockCodes& codes) {
  bits.refill();
  const unsigned literal_count = bits.take(5) + 257;
  const unsigned distance_count = bits.take(5) + 1;
  const unsigned length_count = bits.take(4) + 4;
  if (literal_count > 286) return ZlibRule::length_code_count;
  if (distance_count > 30) return ZlibRule::distance_code_count;
  static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 19> length_lengths {};
  for (unsigned i = 0; i < length_count; ++i) {
    bits.refill();
    length_lengths[order[i]] = static_cast<std::uint8_t>(bits.take(3));
  }
  auto length_code = std::make_unique<Code>();
  if (!length_code->build(length_lengths, CodeKind::lengths, 19)) return ZlibRule::code_length_code;

  std::array<std::uint8_t, 286 + 30> lengths {};
  const unsigned total = literal_count + distance_count;
  for (unsigned have = 0; have < total;) {
    bits.refill();
    const int symbol = decode(*length_code, bits);
    if (symbol < 0) return ZlibRule::code_length_code;
    if (symbol < 16) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    if (symbol == 16) {
      if (have == 0) return ZlibRule::code_length_repeat;
      value = lengths[have - 1];
      repeat = 3 + bits.take(2);
    } else if (symbol == 17) {
      repeat = 3 + bits.take(3);
    } else {
      repeat = 11 + bits.take(7);
    }
    if (have + repeat > total) return ZlibRule::code_length_repeat;
    std::fill_n(lengths.begin() + have, repeat, value);
    have += repeat;
  }
  if (lengths[256] == 0) return ZlibRule::no_end_of_block;
  if (!codes.literals.build(std::span(lengths).first(literal_count), CodeKind::literals, 286))
    return ZlibRule::literal_code;
  if (!codes.distances.build(std::span(lengths).subspan(literal_count, distance_count), CodeKind::distances, 30))
    return ZlibRule::distance_code;
  return ZlibRule::none;
}

// The symbols of a block up to its end; `out` counts the bytes they make.
ZlibRule walk_block(Bits& bits, const BlockCodes& codes, std::uint64_t& out, std::uint64_t size) {
  for (;;) {
    bits.refill();
    const int symbol = decode(codes.literals, bits);
    if (symbol < 0) return ZlibRule::literal_symbol;
    if (symbol < 256) {
      if (++out > size) return ZlibRule::size;
      continue;
    }
    if (symbol == 256) return bits.far_past_end() ? ZlibRule::ending : ZlibRule::none;
    const auto length_index = static_cast<std::size_t>(symbol - 257);
    const std::uint32_t length = length_base[length_index] + bits.take(length_extra[length_index]);
    bits.refill();
    const int distance_symbol = decode(codes.distances, bits);
    if (distance_symbol < 0) return ZlibRule::distance_symbol;
    const auto distance_index = static_cast<std::size_t>(distance_symbol);
    const std::uint32_t distance = distance_base[distance_index] + bits.take(distance_extra[distance_index]);
    if (distance > out) return ZlibRule::distance_too_far;
    out += length;
    if (out > size) return ZlibRule::size;
    if (bits.far_past_end()) return ZlibRule::ending;
  }
}

ZlibRule header_rule(Bits& bits, std::uint64_t size) {
  bits.refill();
  const std::uint32_t cmf = bits.take(8);
  const std::uint32_t flg = bits.take(8);
  if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) return ZlibRule::header;
  const std::uint64_t window = std::uint64_t {1} << ((cmf >> 4) + 8);
  return window < 32768 && size > window ? ZlibRule::small_window : ZlibRule::none;
}

std::uint32_t big_endian(const std::uint8_t* p) {
  return std::uint32_t {p[0]} << 24 | std::uint32_t {p[1]} << 16 | std::uint32_t {p[2]} << 8 | p[3];
}

std::vector<std::uint8_t> png_image_data(std::span<const std::uint8_t> file) {
  std::vector<std::uint8_t> data;
  bool in_data = false;
  for (std::size_t at = 8; file.size() >= at && file.size() - at >= 12;) {
    const std::size_t length = big_endian(file.data() + at);
    if (length > file.size() - at - 12) break;
    const bool idat = std::memcmp(file.data() + at + 4, "IDAT", 4) == 0;
    if (in_data && !idat) break;
    if (idat) {
      in_data = true;
      data.insert(data.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    }
    at += 12 + length;
  }
  return data;
}

// What the image data of a non-interlaced image inflates to: every row
// behind its filter byte; 0 without a header.
std::uint64_t inflated_size(std::span<const std::uint8_t> file) {
  if (file.size() < 8 + 8 + 13 || std::memcmp(file.data() + 12, "IHDR", 4) != 0) return 0;
  const std::uint8_t* header = file.data() + 16;
  const std::uint64_t width = big_endian(header);
  const std::uint64_t height = big_endian(header + 4);
  const int depth = header[8];
  const int colour = header[9];
  const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  return height * ((width * static_cast<std::uint64_t>(channels * depth) + 7) / 8 + 1);
}

}  // namespace

const char* zlib_rule_name(ZlibRule rule) {
  switch (rule) {
    case ZlibRule::none: return "none";
    case ZlibRule::header: return "header";
    case ZlibRule::small_window: return "small window";
    case ZlibRule::block_type: return "block type";
    case ZlibRule::stored_length: return "stored length";
    case ZlibRule::length_code_count: return "literal/length code count";
    case ZlibRule::distance_code_count: return "distance code count";
    case ZlibRule::code_length_code: return "code of the code lengths";
    case ZlibRule::code_length_repeat: return "code length repeat";
    case ZlibRule::no_end_of_block: return "no end-of-block code";
    case ZlibRule::literal_code: return "literal/length code";
    case ZlibRule::distance_code: return "distance code";
    case ZlibRule::literal_symbol: return "literal/length symbol";
    case ZlibRule::distance_symbol: return "distance symbol";
    case ZlibRule::distance_too_far: return "distance too far back";
    case ZlibRule::size: return "size";
    case ZlibRule::ending: return "ending";
  }
  return "?";
}

ZlibRule broken_zlib_rule(std::span<const std::uint8_t> stream, std::uint64_t size) {
  Bits bits(stream);
  if (const ZlibRule rule = header_rule(bits, size); rule != ZlibRule::none) return rule;
  std::uint64_t out = 0;
  auto codes = std::make_unique<BlockCodes>();
  for (bool last = false; !last;) {
    bits.refill();
    last = bits.take(1) != 0;
    const std::uint32_t type = bits.take(2);
    ZlibRule rule = ZlibRule::none;
    if (type == 0) {
      bits.align();
      const std::uint32_t length = bits.take(16);
      const std::uint32_t inverse = bits.take(16);
      if (length != (~inverse & 0xFFFF)) return ZlibRule::stored_length;
      out += length;
      if (out > size) return ZlibRule::size;
      bits.skip_bytes(length);
      bits.refill();
    } else if (type == 1) {
      rule = walk_block(bits, fixed_codes(), out, size);
    } else if (type == 2) {
      rule = read_dynamic_codes(bits, *codes);
      if (rule == ZlibRule::none) rule = walk_block(bits, *codes, out, size);
    } else {
      rule = ZlibRule::block_type;
    }
    if (rule != ZlibRule::none) return rule;
    if (bits.far_past_end()) return ZlibRule::ending;
  }
  if (out != size) return ZlibRule::size;
  bits.align();
  bits.refill();
  bits.take(32);
  return !bits.overrun() && bits.at_end() ? ZlibRule::none : ZlibRule::ending;
}

ZlibRule png_stream_rule(std::span<const std::uint8_t> file) {
  return broken_zlib_rule(png_image_data(file), inflated_size(file));
}

bool found_by_symbol_scan(ZlibRule rule) {
  switch (rule) {
    case ZlibRule::none:
    case ZlibRule::header:
    case ZlibRule::small_window:
    case ZlibRule::size:
    case ZlibRule::ending: return false;
    default: return true;
  }
}

}  // namespace morvet::sample

#include "png/zlib_check.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace morvet::png_detail {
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

// The input as a stream of bits, first bit first; past its end it reads
// zeros, which are counted so that a stream needing them is told apart.
class Bits {
 public:
  explicit Bits(ZlibInput& input) : input_(input) {}

  // At least 56 bits held.
  void refill() {
    while (held_ <= 56) {
      if (piece_.size() - at_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, piece_.data() + at_, 8);
        word = le64(word);
        buffer_ |= word << held_;
        at_ += static_cast<std::size_t>((63 - held_) >> 3);
        held_ |= 56;
        return;
      }
      if (at_ < piece_.size()) {
        buffer_ |= std::uint64_t {piece_[at_++]} << held_;
      } else if (next_piece()) {
        continue;
      } else {
        ended_ = true;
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
    while (count > 0) {
      if (at_ == piece_.size() && !next_piece()) {
        padding_ += count;
        return;
      }
      const std::uint64_t step = std::min<std::uint64_t>(count, piece_.size() - at_);
      at_ += static_cast<std::size_t>(step);
      count -= step;
    }
  }

  // Whether nothing but the zeros past the end is left, after an alignment.
  bool at_end() {
    if (static_cast<std::uint64_t>(held_) > padding_ * 8) return false;
    return at_ == piece_.size() && !next_piece();
  }

 private:
  // False once the input has ended.
  bool next_piece() {
    if (!ended_) {
      piece_ = input_.next();
      at_ = 0;
      ended_ = piece_.empty();
    }
    return !ended_;
  }

  static std::uint64_t le64(std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(word);
    return word;
  }

  ZlibInput& input_;
  std::span<const std::uint8_t> piece_;
  std::size_t at_ = 0;
  std::uint64_t buffer_ = 0;
  int held_ = 0;
  bool ended_ = false;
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
constexpr std::uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                             33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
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
bool read_dynamic_codes(Bits& bits, BlockCodes& codes) {
  bits.refill();
  const unsigned literal_count = bits.take(5) + 257;
  const unsigned distance_count = bits.take(5) + 1;
  const unsigned length_count = bits.take(4) + 4;
  if (literal_count > 286 || distance_count > 30) return false;
  static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 19> length_lengths {};
  for (unsigned i = 0; i < length_count; ++i) {
    bits.refill();
    length_lengths[order[i]] = static_cast<std::uint8_t>(bits.take(3));
  }
  Code length_code;
  if (!length_code.build(length_lengths, CodeKind::lengths, 19)) return false;

  std::array<std::uint8_t, 286 + 30> lengths {};
  const unsigned total = literal_count + distance_count;
  for (unsigned have = 0; have < total;) {
    bits.refill();
    const int symbol = decode(length_code, bits);
    if (symbol < 0) return false;
    if (symbol < 16) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    if (symbol == 16) {
      if (have == 0) return false;
      value = lengths[have - 1];
      repeat = 3 + bits.take(2);
    } else if (symbol == 17) {
      repeat = 3 + bits.take(3);
    } else {
      repeat = 11 + bits.take(7);
    }
    if (have + repeat > total) return false;
    std::fill_n(lengths.begin() + have, repeat, value);
    have += repeat;
  }
  if (lengths[256] == 0) return false;  // no end of block
  return codes.literals.build(std::span(lengths).first(literal_count), CodeKind::literals, 286) &&
         codes.distances.build(std::span(lengths).subspan(literal_count, distance_count), CodeKind::distances, 30);
}

// The symbols of a block up to its end; `out` counts the bytes they make.
bool walk_block(Bits& bits, const BlockCodes& codes, std::uint64_t& out, std::uint64_t size) {
  for (;;) {
    bits.refill();
    const int symbol = decode(codes.literals, bits);
    if (symbol < 0) return false;
    if (symbol < 256) {
      if (++out > size) return false;
      continue;
    }
    if (symbol == 256) return !bits.far_past_end() && out <= size;
    const auto length_index = static_cast<std::size_t>(symbol - 257);
    const std::uint32_t length = length_base[length_index] + bits.take(length_extra[length_index]);
    bits.refill();
    const int distance_symbol = decode(codes.distances, bits);
    if (distance_symbol < 0) return false;
    const auto distance_index = static_cast<std::size_t>(distance_symbol);
    const std::uint32_t distance = distance_base[distance_index] + bits.take(distance_extra[distance_index]);
    if (distance > out) return false;  // before the stream's start
    out += length;
    if (out > size || bits.far_past_end()) return false;
  }
}

}  // namespace

bool zlib_inflates_to(ZlibInput& input, std::uint64_t size) {
  Bits bits(input);
  bits.refill();
  const std::uint32_t cmf = bits.take(8);
  const std::uint32_t flg = bits.take(8);
  if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0) return false;
  // With a window below 32 KiB, whether zlib reaches back far enough
  // depends on how libpng hands it the rows.
  const std::uint64_t window = std::uint64_t {1} << ((cmf >> 4) + 8);
  if (window < 32768 && size > window) return false;

  std::uint64_t out = 0;
  auto codes = std::make_unique<BlockCodes>();
  for (bool last = false; !last;) {
    bits.refill();
    last = bits.take(1) != 0;
    const std::uint32_t type = bits.take(2);
    if (type == 0) {
      bits.align();
      const std::uint32_t length = bits.take(16);
      const std::uint32_t inverse = bits.take(16);
      if (length != (~inverse & 0xFFFF)) return false;
      out += length;
      if (out > size) return false;
      bits.skip_bytes(length);
      bits.refill();
    } else if (type == 1) {
      if (!walk_block(bits, fixed_codes(), out, size)) return false;
    } else if (type == 2) {
      if (!read_dynamic_codes(bits, *codes) || !walk_block(bits, *codes, out, size)) return false;
    } else {
      return false;
    }
    if (bits.far_past_end()) return false;
  }
  if (out != size) return false;
  bits.align();
  bits.refill();
  bits.take(32);  // the Adler-32, the inflater's to check
  return !bits.overrun() && bits.at_end();
}

}  // namespace morvet::png_detail

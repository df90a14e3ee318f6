// The fast read path against libpng alone, on generated files of every
// layout, filter, chunk arrangement and damage (samples/png_suite.h). Each file
// the fast path must take gives exactly libpng's info, rows, comment and
// messages, but for streams outside a rule of zlib's that only a scan of
// their symbols finds (samples/zlib_rules.h names it); each file it must
// decline leaves everything untouched; and decode_png_image answers as the
// fast path does where it decodes, else as libpng does.
#include "png/png_fast_read.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "png/png_image.h"
#include "png/row_filters.h"
#include "samples/png_suite.h"
#include "samples/zlib_rules.h"
#include "support/png_rows.h"

namespace morvet {
namespace {

using test_support::rows_of;
using test_support::texts_of;

using Rows = std::vector<std::vector<std::uint8_t>>;

// One decoding of a file: what a caller sees afterwards.
struct Decoded {
  PngFailure failure;
  PngImage image;
  PngMessages messages;
};

template <typename Decode>
Decoded decoded_by(Decode decode, const std::vector<std::uint8_t>& file) {
  Decoded d;
  d.image.comment = "as the caller left it";
  d.failure = decode(file, d.image, d.messages);
  return d;
}

void expect_same(const Decoded& a, const Decoded& b) {
  EXPECT_EQ(a.failure.code, b.failure.code);
  EXPECT_EQ(a.image.info.width, b.image.info.width);
  EXPECT_EQ(a.image.info.height, b.image.info.height);
  EXPECT_EQ(a.image.info.bit_depth, b.image.info.bit_depth);
  EXPECT_EQ(a.image.info.color_type, b.image.info.color_type);
  EXPECT_EQ(a.image.info.row_bytes, b.image.info.row_bytes);
  EXPECT_EQ(rows_of(a.image), rows_of(b.image));
  EXPECT_EQ(a.image.comment, b.image.comment);
  EXPECT_EQ(a.image.has_comment, b.image.has_comment);
  EXPECT_EQ(texts_of(a.messages), texts_of(b.messages));
}


class PngSuiteFile : public testing::TestWithParam<sample::SuitePng> {};

TEST_P(PngSuiteFile, FastPathGivesWhatLibpngGivesOrDeclines) {
  const sample::SuitePng& png = GetParam();
  const Decoded by_libpng = decoded_by(decode_png_with_libpng, png.file);
  // The suite knows what libpng makes of its files.
  EXPECT_EQ(!by_libpng.failure, png.libpng_decodes) << testing::PrintToString(texts_of(by_libpng.messages));
  if (!by_libpng.failure) {
    EXPECT_EQ(rows_of(by_libpng.image), png.rows);
  }

  const Decoded by_fast_path = decoded_by(
      [](const std::vector<std::uint8_t>& file, PngImage& image, PngMessages& messages) {
        return decode_png_fast(file, image, messages) == FastDecode::decoded ? PngFailure {}
                                                                             : PngFailure {PngError::decode_failed};
      },
      png.file);
  ASSERT_EQ(!by_fast_path.failure, png.fast) << (png.fast ? "declined" : "taken");
  if (png.fast && png.libpng_decodes) {
    expect_same(by_fast_path, by_libpng);
  } else if (png.fast) {
    // Taken where libpng refuses: only a stream outside a rule of zlib's
    // that libdeflate does not enforce, whose rows are those it encodes.
    EXPECT_TRUE(sample::found_by_symbol_scan(png.zlib_rule)) << sample::zlib_rule_name(png.zlib_rule);
    EXPECT_EQ(rows_of(by_fast_path.image), png.rows);
  } else {
    EXPECT_TRUE(by_fast_path.image.rows.empty());
    EXPECT_EQ(by_fast_path.image.comment, "as the caller left it");
    EXPECT_TRUE(by_fast_path.messages.empty());
  }
  // The reference names the rule each stream the fast path takes or the
  // suite pins breaks, and none for the others it takes.
  if (png.fast || png.zlib_rule != sample::ZlibRule::none) {
    EXPECT_EQ(sample::zlib_rule_name(sample::png_stream_rule(png.file)), sample::zlib_rule_name(png.zlib_rule));
  }

  expect_same(decoded_by(decode_png_image, png.file), png.fast ? by_fast_path : by_libpng);
}

INSTANTIATE_TEST_SUITE_P(Generated, PngSuiteFile, testing::ValuesIn(sample::png_suite()),
                         [](const auto& info) { return info.param.name; });

// The unfiltering a pixel at a time agrees with the byte-at-a-time one, for
// every filter and pixel width, with and without a prior row, on rows of
// random bytes (every carry and every tie of Paeth's predictor in a few
// thousand bytes).
class Unfilter : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(Unfilter, PixelsAtATimeAgreeWithBytesAtATime) {
  const auto [type, bpp] = GetParam();
  std::mt19937 random(static_cast<unsigned>(type * 10 + bpp));
  const std::size_t bytes = static_cast<std::size_t>(bpp) * 401;
  std::vector<std::uint8_t> filtered(bytes), prior(bytes);
  for (std::uint8_t& byte : filtered) byte = static_cast<std::uint8_t>(random());
  // Few distinct values, so that Paeth's distances often tie.
  for (std::uint8_t& byte : prior) byte = static_cast<std::uint8_t>(random() % 4 * 85);
  const std::uint8_t* const priors[] = {prior.data(), nullptr};
  for (const std::uint8_t* above : priors) {
    std::vector<std::uint8_t> fast(bytes), plain(bytes);
    ASSERT_TRUE(png_detail::unfilter_row(static_cast<std::uint8_t>(type), filtered.data(), above, fast.data(), bytes,
                                         static_cast<std::size_t>(bpp)));
    ASSERT_TRUE(png_detail::unfilter_row_plain(static_cast<std::uint8_t>(type), filtered.data(), above,
                                               plain.data(), bytes, static_cast<std::size_t>(bpp)));
    EXPECT_EQ(fast, plain) << (above != nullptr ? "below a row" : "top row");
  }
}

INSTANTIATE_TEST_SUITE_P(FiltersAndPixelWidths, Unfilter,
                         testing::Combine(testing::Range(0, 5), testing::Values(1, 2, 3, 4, 6, 8)),
                         [](const auto& info) {
                           return "filter" + std::to_string(std::get<0>(info.param)) + "_bpp" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Two rows undone together give the bytes of the byte-at-a-time unfiltering
// of one row and then the next, for every pair of the filters that chain a
// row's pixels, every pixel width taken and rows of one, two and many pixels.
class UnfilterPair : public testing::TestWithParam<std::tuple<int, int, int>> {};

TEST_P(UnfilterPair, AgreesWithOneRowAfterTheOther) {
  const auto [first_type, second_type, bpp] = GetParam();
  std::mt19937 random(static_cast<unsigned>(first_type * 100 + second_type * 10 + bpp));
  for (const std::size_t pixels : {1, 2, 401}) {
    const std::size_t bytes = static_cast<std::size_t>(bpp) * pixels;
    std::vector<std::uint8_t> first(bytes), second(bytes), prior(bytes);
    for (std::uint8_t& byte : first) byte = static_cast<std::uint8_t>(random());
    // Few distinct values, so that Paeth's distances often tie.
    for (std::uint8_t& byte : second) byte = static_cast<std::uint8_t>(random() % 3);
    for (std::uint8_t& byte : prior) byte = static_cast<std::uint8_t>(random() % 4 * 85);
    std::vector<std::uint8_t> plain_first(bytes), plain_second(bytes);
    const auto bpp_bytes = static_cast<std::size_t>(bpp);
    ASSERT_TRUE(png_detail::unfilter_row_plain(static_cast<std::uint8_t>(first_type), first.data(), prior.data(),
                                               plain_first.data(), bytes, bpp_bytes));
    ASSERT_TRUE(png_detail::unfilter_row_plain(static_cast<std::uint8_t>(second_type), second.data(),
                                               plain_first.data(), plain_second.data(), bytes, bpp_bytes));
    std::vector<std::uint8_t> out_first(bytes), out_second(bytes);
    const bool paired = png_detail::unfilter_row_pair(
        static_cast<std::uint8_t>(first_type), first.data(), static_cast<std::uint8_t>(second_type), second.data(),
        prior.data(), out_first.data(), out_second.data(), bytes, bpp_bytes);
#if defined(__SSE2__) && defined(__x86_64__)
    ASSERT_TRUE(paired) << "declined where the processor has vectors";
#endif
    if (!paired) continue;
    EXPECT_EQ(out_first, plain_first) << pixels << " pixels";
    EXPECT_EQ(out_second, plain_second) << pixels << " pixels";
  }
}

INSTANTIATE_TEST_SUITE_P(FiltersAndPixelWidths, UnfilterPair,
                         testing::Combine(testing::Values(1, 3, 4), testing::Values(1, 3, 4),
                                          testing::Values(3, 4, 6, 8)),
                         [](const auto& info) {
                           return "filters" + std::to_string(std::get<0>(info.param)) +
                                  std::to_string(std::get<1>(info.param)) + "_bpp" +
                                  std::to_string(std::get<2>(info.param));
                         });

// Where pairing does not apply it writes nothing, and the caller undoes the
// rows one at a time.
TEST(UnfilterPair, DeclinesWithoutWriting) {
  std::vector<std::uint8_t> row(24, 7), prior(24, 9);
  struct Case {
    int first_type, second_type;
    const std::uint8_t* prior;
    std::size_t bytes, bpp;
  };
  const Case cases[] = {{0, 4, prior.data(), 24, 3},  {4, 2, prior.data(), 24, 3}, {4, 4, nullptr, 24, 3},
                        {4, 4, prior.data(), 24, 2},  {4, 4, prior.data(), 23, 3}, {5, 4, prior.data(), 24, 3},
                        {4, 4, prior.data(), 0, 3}};
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out_first(24, 0xAB), out_second(24, 0xCD);
    EXPECT_FALSE(png_detail::unfilter_row_pair(static_cast<std::uint8_t>(c.first_type), row.data(),
                                               static_cast<std::uint8_t>(c.second_type), row.data(), c.prior,
                                               out_first.data(), out_second.data(), c.bytes, c.bpp));
    EXPECT_EQ(out_first, std::vector<std::uint8_t>(24, 0xAB));
    EXPECT_EQ(out_second, std::vector<std::uint8_t>(24, 0xCD));
  }
}

TEST(Unfilter, RefusesUnknownFiltersAndPartPixels) {
  std::vector<std::uint8_t> row(12), out(12);
  EXPECT_FALSE(png_detail::unfilter_row(5, row.data(), nullptr, out.data(), 12, 3));
  EXPECT_FALSE(png_detail::unfilter_row(4, row.data(), nullptr, out.data(), 11, 3));
}

}  // namespace
}  // namespace morvet

/*
 * Pins down how option texts become values: floats in a range, speculation types, device shares,
 * counts, byte sizes and an output path. Parsers return either a value or an error, and the tests
 * compare the error wording exactly, so changing a message means changing it here too. Much of the
 * weight lies on the edges, such as inclusive bounds, empty pieces, overflow and NaN.
 */
#include "term/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torvex {
namespace {

TEST(F32Range, MessagesNameTheBounds) {
  const float big = std::numeric_limits<float>::max();
  // The third member makes the lower bound exclusive, shown as `(` instead of `[`. An upper bound
  // equal to the largest float counts as no bound and drops out of the message.
  EXPECT_EQ(f32_range_message({0, big, false}), "must be a number >= 0");
  EXPECT_EQ(f32_range_message({0, 1, true}), "must be a number in (0, 1]");
  EXPECT_EQ(f32_range_message({-2, 2, false}), "must be a number in [-2, 2]");
  EXPECT_EQ(f32_range_message({1, 4, true}), "must be a number in (1, 4]");
  EXPECT_EQ(f32_range_message({1.75f, 4, false}), "must be a number in [1.75, 4]");
}

TEST(F32Range, ReadsPlainDecimalOnly) {
  const F32Range any{-100, 100, false};
  struct Case {
    const char* text;
    std::optional<float> value;  // none: refused
  };
  // One digit on either side of the point is enough, but a lone point, an exponent without digits,
  // hex, blanks, suffixes and non-ASCII digits are refused. `1E2` is exactly 100 and passes
  // because the upper bound is inclusive.
  const Case cases[] = {
      {"5.", 5.0f}, {".5", 0.5f},   {"+1.5", 1.5f},  {"1e-3", 1e-3f}, {"-0", -0.0f},  {"1E2", 100.0f},
      {".", {}},    {"1e", {}},     {"0x10", {}},    {" 1", {}},      {"1_0", {}},    {"e5", {}},
      {"--1", {}},  {"1.5f", {}},   {"١", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_f32_in_range(any, c.text);
    if (c.value) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "invalid float literal") << c.text;
    }
  }
  // Words read, then fail the finiteness test.
  for (const char* w : {"inf", "-Infinity", "NAN", "iNf"}) {
    // The range message instead of "invalid float literal" shows that these words got through the
    // parser, in any letter case, and were stopped by the later check.
    auto r = parse_f32_in_range(any, w);
    ASSERT_FALSE(r) << w;
    EXPECT_EQ(r.error(), "must be a number in [-100, 100]") << w;
  }
  // Overflowing literals become infinite and are refused by the bounds.
  EXPECT_FALSE(parse_f32_in_range({0, std::numeric_limits<float>::max(), false}, "1e39"));
  // 1e-60 lies below the smallest float and rounds to 0, which the inclusive lower bound accepts.
  EXPECT_EQ(*parse_f32_in_range({0, std::numeric_limits<float>::max(), false}, "1e-60"), 0.0f);
  // -0 equals an inclusive bound of 0.
  EXPECT_TRUE(parse_f32_in_range({0, 1, false}, "-0"));
  // -0 compares equal to 0, so it is not above an exclusive bound of 0.
  EXPECT_FALSE(parse_f32_in_range({0, 1, true}, "-0"));
}

TEST(SpecTypes, Cascade) {
  using S = SpecType;
  struct Case {
    const char* text;
    std::vector<S> cascade;
  };
  // Pieces are trimmed, empty ones are skipped, and a repeated type keeps its first place. `none`
  // empties the cascade, even after `suffix`, and ends the reading: `none,bogus` is accepted,
  // while `bogus,none` below fails on its first piece.
  const Case cases[] = {
      {"", {}},
      {"none", {}},
      {" , ,, ", {}},
      {" ngram-mod , suffix ", {S::NgramMod, S::Suffix}},
      {"suffix,ngram-cache,suffix", {S::Suffix, S::NgramCache}},
      {"suffix,none", {}},
      {"none,bogus", {}},
      {"ngram-map-k,ngram-map-k4v", {S::NgramMapK, S::NgramMapK4v}},
      {"ngram-simple", {S::NgramSimple}},
  };
  for (const auto& c : cases) {
    auto r = parse_spec_types(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.cascade) << c.text;
  }
  for (const char* bad : {"bogus,none", "Suffix", "ngram_mod"}) {
    auto r = parse_spec_types(bad);
    ASSERT_FALSE(r) << bad;
    // The error names only the offending piece. Without a comma `find` returns `npos`, and
    // `substr` then keeps the whole text.
    std::string piece = std::string(bad).substr(0, std::string(bad).find(','));
    EXPECT_EQ(r.error().message(),
              "unknown --spec-type " + piece +
                  " (expected: none, suffix, ngram-simple, ngram-map-k, ngram-map-k4v, ngram-mod, ngram-cache)");
  }
}

TEST(CommaPieces, KeepsEveryPieceAsWritten) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(comma_pieces(""), V{""});
  EXPECT_EQ(comma_pieces("a b"), V{"a b"});
  // Four commas always make five pieces, including the empty ones at both ends. Trimming and
  // dropping empties is left to the callers.
  EXPECT_EQ(comma_pieces(",a,, b ,"), (V{"", "a", "", " b ", ""}));
}

// Runs the split reader to its end the way the split parser does.
std::pair<std::vector<double>, std::optional<Error>> read_split(std::string_view text) {
  std::optional<Error> error;
  // The reader stops with no value both at the end of the text and at a bad item; only `error`
  // tells the two apart. `items` points at it, so it has to outlive the loop.
  SplitItems items{text, 0, false, &error};
  std::vector<double> shares;
  while (auto v = parse_split_item(items)) shares.push_back(*v);
  return {shares, error};
}

TEST(SplitItems, SharesAndRefusals) {
  auto [ok, none] = read_split("1,3");
  EXPECT_EQ(ok, (std::vector<double>{1, 3}));
  EXPECT_FALSE(none);
  auto [spaced, none2] = read_split(" 0.5 , 2e0 ");
  EXPECT_EQ(spaced, (std::vector<double>{0.5, 2}));
  EXPECT_FALSE(none2);
  for (const char* second : {"0", "-2", "x", "inf", "nan"}) {
    std::string text = std::string("1,") + second + ",5";
    auto [shares, err] = read_split(text);
    // The share before the bad item is kept and the 5 after it is never read.
    EXPECT_EQ(shares, std::vector<double>{1}) << text;
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err->message(), "--split " + text + ": `" + second + "` is not a positive number");
  }
  // A trailing comma opens one more, empty item, which is refused. The empty text below is
  // likewise one empty item, not an empty list.
  auto [trailing, err1] = read_split("1,2,");
  EXPECT_EQ(trailing.size(), 2u);
  ASSERT_TRUE(err1);
  EXPECT_EQ(err1->message(), "--split 1,2,: `` is not a positive number");
  auto [empty, err2] = read_split("");
  EXPECT_TRUE(empty.empty());
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2->message(), "--split : `` is not a positive number");
}

TEST(SplitShares, OneSharePerDevice) {
  auto ok = parse_split_shares(" 2 ,\t1.5,1e-3 ", 3);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<double>{2, 1.5, 1e-3}));
  struct Bad {
    const char* text;
    std::size_t devices;
    // The message gives the full number of shares, 3 for 2 devices, so reading does not stop at
    // the device count. `1e999` does not fit a double and is refused like any other bad item.
    const char* message;
  } bad[] = {
      {"1,1", 3, "--split 1,1: 2 share(s) for 3 device(s) (give one per device in --device order)"},
      {"1,1,1", 2, "--split 1,1,1: 3 share(s) for 2 device(s) (give one per device in --device order)"},
      // An item's refusal comes first, whatever the count.
      {"1,,2", 2, "--split 1,,2: `` is not a positive number"},
      {"1e999,1", 2, "--split 1e999,1: `1e999` is not a positive number"},
  };
  for (const auto& c : bad) {
    auto r = parse_split_shares(c.text, c.devices);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(KnobAsCount, RoundsAndSaturates) {
  // Halves round up, so 2.5 gives 3, while negative values and NaN give 0. 1e30 is clamped to 2^64
  // - 1. The last value is 2^64 - 2048, the largest double below 2^64, and must come through
  // unclamped.
  const std::map<std::string, double> knobs = {{"a", 2.4999}, {"b", 2.5}, {"c", -0.4}, {"d", -7}, {"e", 1e30},
                                               {"f", std::nan("")}, {"g", 18446744073709549568.0}};
  EXPECT_EQ(knob_as_count(knobs, "a"), 2u);
  EXPECT_EQ(knob_as_count(knobs, "b"), 3u);
  EXPECT_EQ(knob_as_count(knobs, "c"), 0u);
  EXPECT_EQ(knob_as_count(knobs, "d"), 0u);
  EXPECT_EQ(knob_as_count(knobs, "e"), 18446744073709551615u);
  EXPECT_EQ(knob_as_count(knobs, "f"), 0u);
  EXPECT_EQ(knob_as_count(knobs, "g"), 18446744073709549568u);
  // An absent knob gives no value, which callers can tell from a knob set to 0.
  EXPECT_FALSE(knob_as_count(knobs, "missing"));
}

TEST(VramMargins, MibToBytes) {
  EXPECT_EQ(vram_margins_bytes({512, 1024}), (std::vector<std::uint64_t>{536870912, 1073741824}));
  EXPECT_TRUE(vram_margins_bytes({}).empty());
}

TEST(MbToBytes, RefusesAByteCountThatOverflowsNamingTheOption) {
  EXPECT_EQ(*mb_to_bytes(0, "--max-ram"), 0u);
  EXPECT_EQ(*mb_to_bytes(512, "--max-ram"), 536870912u);
  // 17592186044415 is 2^44 - 1, and times 2^20 it gives 2^64 - 2^20, the largest result that fits.
  // One more MB would be exactly 2^64 and wrap to 0.
  EXPECT_EQ(*mb_to_bytes(17592186044415u, "--ram-margin"), 18446744073708503040u);
  auto over = mb_to_bytes(17592186044416u, "--ram-margin");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full(), "--ram-margin 17592186044416: too large (the value in bytes does not fit 64 bits)");
  // The wrapped product here would be 2^64 - 2^20, a plausible size, so overflow cannot be
  // detected by looking for a zero result.
  EXPECT_FALSE(mb_to_bytes(18446744073709551615u, "--max-ram"));
}

TEST(OutputPath, RefusesOnlyAHyphen) {
  EXPECT_EQ(parse_output_path("-").error(), "`-` is not a file: stdout carries the text block, give a path");
  // A file really named `-` can still be reached through a path. The empty text is passed on
  // unchanged.
  EXPECT_EQ(*parse_output_path("./-"), "./-");
  EXPECT_EQ(*parse_output_path(""), "");
}

}  // namespace
}  // namespace torvex

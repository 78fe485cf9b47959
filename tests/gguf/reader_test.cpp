/*
 * Writes GGUF headers field by field, so that broken ones can be made as easily as sound ones, and
 * compares what the reader returns or the exact error it reports. Most cases go through a file on
 * disk and parse_gguf; a few drive read_gguf_value directly on a cursor over bytes in memory. The
 * value tests cover the conversions and the printed form that other code relies on. The last test
 * reads one file both with and without a mapping and expects the same result, errors included.
 */
#include "gguf/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>

#include "gguf/preload.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::GgufBytes;
using fixture::TempDir;

// Fills in the one placeholder a message may have; text without it comes back unchanged, which
// lets the table mix both kinds.
std::string with_path(std::string text, const std::string& path) {
  const std::size_t at = text.find("{path}");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

// `levels` arrays nested in each other, the innermost an empty U8 array.
GgufBytes& nested_arrays(GgufBytes& b, int levels) {
  // Every outer level writes its element type and a count of one. The first array's own value type
  // must already have been written by the caller, so levels = 1 adds nothing here and leaves just
  // the empty innermost array.
  for (int i = 1; i < levels; ++i) b.u32(kGgufArr).u64(1);
  return b.u32(kGgufU8).u64(0);
}

struct ErrorCase {
  const char* name;
  std::function<void(GgufBytes&)> build;
  const char* message;  // "{path}" stands for the file's path
};

// Every case must fail with exactly this text, causes included, and leave no bytes mapped.
TEST(GgufReader, EveryErrorMessage) {
  // An array count is first held against the bytes left, at one byte per element or more, so a
  // count of 2^64 - 1 is refused before anything is read for it. Ten U32 with 9 bytes left fail
  // that test; with 10 left they pass it and fail while reading. For tensors, {8} of type 0 needs
  // 32 bytes, so 31 are one short, and 2^32 * 2^31 elements of 4 bytes are 2^65, too large for 64
  // bits.
  const ErrorCase cases[] = {
      {"empty file", [](GgufBytes&) {}, "GGUF truncated"},
      {"three bytes", [](GgufBytes& b) { b.raw("GGU"); }, "GGUF truncated"},
      {"six bytes after the magic", [](GgufBytes& b) { b.raw("GGUF\x03").u8(0); }, "GGUF truncated"},
      {"other magic", [](GgufBytes& b) { b.raw("GGML\x03").u8(0); }, "{path}: not a GGUF file"},
      {"version 1", [](GgufBytes& b) { b.header(1, 0, 0); }, "unsupported GGUF version 1"},
      {"version 4", [](GgufBytes& b) { b.header(4, 0, 0); }, "unsupported GGUF version 4"},
      {"header without pair count", [](GgufBytes& b) { b.raw("GGUF").u32(3).u64(0).u32(0); }, "GGUF truncated"},
      {"fewer pairs than counted", [](GgufBytes& b) { b.header(3, 0, 2).kv("a", GgufValue::u8(1)); },
       "GGUF truncated"},
      {"string longer than the file", [](GgufBytes& b) { b.header(3, 0, 1).u64(100).raw("abc"); }, "GGUF truncated"},
      {"string length near 2^64", [](GgufBytes& b) { b.header(3, 0, 1).u64(~0ull - 2).raw("abc"); },
       "GGUF truncated"},
      {"value type 13", [](GgufBytes& b) { b.header(3, 0, 1).str("k").u32(13).u64(0); }, "unknown GGUF value type 13"},
      {"array element type 13", [](GgufBytes& b) { b.header(3, 0, 1).str("k").u32(kGgufArr).u32(13).u64(1).u64(0); },
       "unknown GGUF value type 13"},
      {"array count above the bytes left",
       [](GgufBytes& b) { b.header(3, 0, 1).str("k").u32(kGgufArr).u32(kGgufU32).u64(10).zeros(9); },
       "GGUF array length exceeds remaining data"},
      {"array count of 2^64 - 1",
       [](GgufBytes& b) { b.header(3, 0, 1).str("k").u32(kGgufArr).u32(kGgufStr).u64(~0ull).zeros(64); },
       "GGUF array length exceeds remaining data"},
      {"array elements cut",
       [](GgufBytes& b) { b.header(3, 0, 1).str("k").u32(kGgufArr).u32(kGgufU32).u64(10).zeros(10); },
       "GGUF truncated"},
      {"array header cut", [](GgufBytes& b) { b.header(3, 0, 1).str("k").u32(kGgufArr).u32(kGgufU32).u32(0); },
       "GGUF truncated"},
      {"arrays nested 65 deep",
       [](GgufBytes& b) {
         b.header(3, 0, 1).str("deep").u32(kGgufArr);
         // One level beyond the limit; ValueEdgeCases shows that 64 levels are accepted.
         nested_arrays(b, 65);
       },
       "GGUF key deep: arrays nested deeper than 64 levels"},
      {"alignment 0", [](GgufBytes& b) { b.header(3, 0, 1).kv("general.alignment", GgufValue::u32(0)); },
       "invalid GGUF alignment"},
      {"data start overflows", [](GgufBytes& b) { b.header(3, 0, 1).kv("general.alignment", GgufValue::u64(~0ull)); },
       "invalid GGUF alignment"},
      {"tensor directory cut", [](GgufBytes& b) { b.header(3, 1, 0).str("w").u32(1).u64(4).u32(0); },
       "GGUF truncated"},
      {"n_dims beyond the file", [](GgufBytes& b) { b.header(3, 1, 0).str("w").u32(0xFFFFFFFFu).zeros(16); },
       "GGUF truncated"},
      {"tensor one byte past the end",
       [](GgufBytes& b) { b.header(3, 1, 0).tensor_entry("w", {8}, 0, 0).pad_to(32).zeros(31); },
       "{path}: GGUF truncated (tensor w lies past the end of the file; re-download it)"},
      {"tensor offset near 2^64",
       [](GgufBytes& b) { b.header(3, 1, 0).tensor_entry("w", {8}, 0, ~0ull - 8).pad_to(32).zeros(64); },
       "{path}: GGUF truncated (tensor w lies past the end of the file; re-download it)"},
      {"tensor size overflows",
       [](GgufBytes& b) { b.header(3, 1, 0).tensor_entry("w", {1ull << 32, 1ull << 31}, 0, 0).pad_to(32); },
       "{path}: GGUF truncated (tensor w lies past the end of the file; re-download it)"},
      {"first bad tensor in name order",
       [](GgufBytes& b) {
         // Both tensors lie outside the file and zz is written first, so naming b shows that the
         // check goes by name and not by place in the directory. That keeps the message the same
         // however the file was written.
         b.header(3, 2, 0).tensor_entry("zz", {8}, 0, 1000).tensor_entry("b", {8}, 0, 1000).pad_to(32);
       },
       "{path}: GGUF truncated (tensor b lies past the end of the file; re-download it)"},
  };
  TempDir dir;
  for (const ErrorCase& c : cases) {
    GgufBytes b;
    c.build(b);
    const std::string path = b.write_to(dir, "case.gguf");
    // Read anew for each case, so that a leak is blamed on the case that caused it.
    const std::uint64_t before = mapped_model_bytes();
    auto r = parse_gguf(path, 0, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(fmt::format("{:#}", r.error()), with_path(c.message, path)) << c.name;
    EXPECT_EQ(mapped_model_bytes(), before) << c.name;
  }
}

TEST(GgufReader, MissingFileNamesThePath) {
  TempDir dir;
  const std::string path = dir.file("absent.gguf");
  auto r = parse_gguf(path, 0, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + path);
  // The two entries are the "open" text with the path and the cause below it. Callers can
  // therefore test for ErrorKind::Io instead of comparing words.
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_TRUE(r.error().has_kind(ErrorKind::Io));
}

// The shard index is 3, not 0, so a reader that lost the argument would be noticed.
Result<GgufFile> parse(GgufBytes& b, const TempDir& dir) { return parse_gguf(b.write_to(dir, "m.gguf"), 3, false); }

// In metadata and tensors alike the later entry replaces the earlier one as a whole: the key
// changes from a number to a string, and t takes its shape and its offset from the second entry.
TEST(GgufReader, DuplicatesKeepTheLastOne) {
  TempDir dir;
  GgufBytes b;
  b.header(3, 2, 2).kv("k", GgufValue::u32(1)).kv("k", GgufValue::str("second"));
  // Both entries fit the 32 bytes of data, the first with bytes 0 to 15 and the second with 16 to
  // 23, so the outcome does not hang on a bounds error.
  b.tensor_entry("t", {4}, 0, 0).tensor_entry("t", {2}, 0, 16).pad_to(32).zeros(32);
  auto f = parse(b, dir);
  ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
  EXPECT_EQ(f->metadata.size(), 1u);
  EXPECT_EQ(f->metadata.at("k"), GgufValue::str("second"));
  ASSERT_EQ(f->tensors.size(), 1u);
  const TensorInfo& t = f->tensors.at("t");
  EXPECT_EQ(t.dims, std::vector<std::uint64_t>{2});
  EXPECT_EQ(t.offset, 16u);
  EXPECT_EQ(t.shard, 3u);  // the shard index argument
}

TEST(GgufReader, VersionsTwoAndThreeReadAlike) {
  TempDir dir;
  for (std::uint32_t version : {2u, 3u}) {
    GgufBytes b;
    // The pair takes 8 + 1 + 4 + 2 = 15 bytes: key length, key, value type and the U16. The tensor
    // entry takes 8 + 1 + 4 + 8 + 4 + 8 = 33: name length, name, dimension count, one dimension,
    // type and offset.
    b.header(version, 1, 1).kv("a", GgufValue::u16(9)).tensor_entry("t", {8}, 0, 0).pad_to(32).zeros(32);
    auto f = parse(b, dir);
    ASSERT_TRUE(f) << version;
    EXPECT_EQ(f->metadata.at("a"), GgufValue::u16(9));
    EXPECT_EQ(f->shards.at(0).data_start, 96u);  // 24 + 15 + 33 = 72, rounded up
  }
}

// A value that is no unsigned integer, such as 64.0f or -1, is ignored and the default of 32
// applies. Any other non-zero number is used as it is, power of two or not. The pair with a U32
// takes 33 bytes, so the head is 90, and rounding up to a multiple of 7 gives 91; that needs a
// division, as a bit mask works for powers of two only.
TEST(GgufReader, Alignment) {
  struct Case {
    const char* name;
    std::optional<GgufValue> alignment;
    std::uint64_t data_start;
  };
  // The head of every case is 24 + the pair + the 33-byte entry of tensor t.
  const Case cases[] = {
      {"absent", std::nullopt, 64},
      {"F32 is not an integer", GgufValue::f32(64.0f), 96},
      {"negative I32", GgufValue::i32(-1), 96},
      {"U32 48", GgufValue::u32(48), 96},
      {"U32 7 (not a power of two)", GgufValue::u32(7), 91},
      {"U64 1", GgufValue::u64(1), 94},
  };
  TempDir dir;
  for (const Case& c : cases) {
    GgufBytes b;
    b.header(3, 1, c.alignment ? 1 : 0);
    if (c.alignment) b.kv("general.alignment", *c.alignment);
    b.tensor_entry("t", {1}, 0, 0);
    // Taken before the padding is added, so that a failure prints the size the rounding started
    // from.
    const std::size_t head = b.bytes.size();
    // Enough bytes for the one float of t wherever the data starts, so the bounds check cannot
    // interfere.
    b.zeros(200);
    auto f = parse(b, dir);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->shards.at(0).data_start, c.data_start) << c.name << " head " << head;
  }
}

TEST(GgufReader, TensorBounds) {
  TempDir dir;
  {  // Data ending exactly at the end of the file.
    GgufBytes b;
    b.header(3, 1, 0).tensor_entry("w", {8}, 0, 0).pad_to(32).zeros(32);
    EXPECT_TRUE(parse(b, dir));
  }
  {  // Q4_0 rows: 64 elements = 2 blocks of 18 bytes, 3 rows = 108 bytes at offset 4.
    GgufBytes b;
    b.header(3, 1, 0).tensor_entry("q", {64, 3}, 2, 4).pad_to(32).zeros(112);
    EXPECT_TRUE(parse(b, dir));
    // The tensor ends at 4 + 108 = 112, exactly the data written, so losing a single byte must
    // make the same header fail.
    b.bytes.pop_back();
    EXPECT_FALSE(parse(b, dir));
  }
  {  // A refused type is not checked; n_dims 0 has size 0.
    GgufBytes b;
    // The refused tensor's offset would fail any bounds check, so a successful parse shows that it
    // was skipped. The scalar needs no bytes and may lie at the very end of the file.
    b.header(3, 2, 0).tensor_entry("refused", {8}, 24, ~0ull).tensor_entry("scalar", {}, 0, 0).pad_to(32);
    auto f = parse(b, dir);
    ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
    EXPECT_TRUE(f->tensors.at("scalar").dims.empty());
    EXPECT_EQ(f->tensors.at("refused").ggml_type, 24u);
  }
}

TEST(GgufReader, ValueEdgeCases) {
  TempDir dir;
  GgufBytes b;
  b.header(3, 0, 4);
  // An element type is judged only when there is an element to read: with a count of 0 the unknown
  // 200 passes, while type 13 with a count of 1 is an error in the table above.
  b.str("empty").u32(kGgufArr).u32(200).u64(0);             // empty array of an unknown type
  b.str("bad\xFFkey").u32(kGgufU8).u8(1);                   // invalid UTF-8 in a key
  b.str("flag").u32(kGgufBool).u8(2);                       // any non-zero byte is true
  b.str("deep").u32(kGgufArr);                              // 64 levels are fine
  nested_arrays(b, 64);
  auto f = parse(b, dir);
  ASSERT_TRUE(f) << fmt::format("{:#}", f.error());
  EXPECT_EQ(f->metadata.at("empty"), GgufValue::arr({}));
  // The invalid byte became U+FFFD, which is EF BF BD in UTF-8. Lookups must use the repaired key,
  // not the bytes in the file.
  EXPECT_TRUE(f->metadata.contains("bad\xEF\xBF\xBDkey"));
  EXPECT_EQ(f->metadata.at("flag"), GgufValue::boolean(true));
  const GgufValue* v = &f->metadata.at("deep");
  int levels = 0;
  // Follows the first element down until an array is empty. Of 64 levels the innermost has no
  // element, so there are 63 steps.
  while (v->arr() && !v->arr()->empty()) {
    v = &v->arr()->front();
    ++levels;
  }
  EXPECT_EQ(levels, 63);
}

TEST(GgufReader, ArrayElementsMustFitTheRemainingBytes) {
  // Ten u32 elements: the count passes with 10 bytes left but the elements do not.
  GgufBytes b;
  b.u32(kGgufU32).u64(10).zeros(10);
  GgufCursor c{b.bytes, 0};
  // The cursor starts at the element type, because the value type is passed as an argument and is
  // not read from the bytes.
  auto r = read_gguf_value(c, kGgufArr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GGUF truncated");
}

// The integer reading takes non-negative integers and booleans but no floating-point value, not
// even a whole one like 1.0f. The float reading accepts those too, yet still refuses negative
// integers, so I8(-5) has neither. Large values are rounded: 2^64 - 1 becomes 2^64 as a float.
TEST(GgufValueTest, NumericReadings) {
  struct Case {
    GgufValue v;
    std::optional<std::uint64_t> u64;
    std::optional<float> f32;
  };
  const Case cases[] = {
      {GgufValue::u8(200), 200, 200.0f},
      {GgufValue::i8(-5), std::nullopt, std::nullopt},
      {GgufValue::i16(7), 7, 7.0f},
      {GgufValue::i32(-1), std::nullopt, std::nullopt},
      {GgufValue::u64(~0ull), ~0ull, 18446744073709551616.0f},
      {GgufValue::i64(1ll << 40), 1ull << 40, 1099511627776.0f},
      {GgufValue::f32(1.0f), std::nullopt, 1.0f},
      {GgufValue::f64(0.1), std::nullopt, 0.1f},
      {GgufValue::boolean(true), 1, 1.0f},
      {GgufValue::boolean(false), 0, 0.0f},
      {GgufValue::str("1"), std::nullopt, std::nullopt},
      {GgufValue::arr({GgufValue::u8(1)}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gguf_value_as_u64(c.v), c.u64) << gguf_value_debug(c.v);
    EXPECT_EQ(gguf_value_as_f32(c.v), c.f32) << gguf_value_debug(c.v);
  }
}

// Floats print with the fewest digits that identify them and keep a ".0" when whole, so F32(2.0)
// cannot be mistaken for an integer. Quotes, backslashes and line breaks in strings are escaped,
// and arrays print each element with its type.
TEST(GgufValueTest, DiagnosticForm) {
  const std::pair<GgufValue, const char*> cases[] = {
      {GgufValue::u32(128), "U32(128)"},
      {GgufValue::i64(-3), "I64(-3)"},
      {GgufValue::i8(-128), "I8(-128)"},
      {GgufValue::boolean(true), "Bool(true)"},
      {GgufValue::f32(0.1f), "F32(0.1)"},
      {GgufValue::f32(2.0f), "F32(2.0)"},
      {GgufValue::f64(1e300), "F64(1e+300)"},
      {GgufValue::str("a\"b\\c\n"), "Str(\"a\\\"b\\\\c\\n\")"},
      {GgufValue::arr({GgufValue::u8(1), GgufValue::u8(2)}), "Arr([U8(1), U8(2)])"},
      {GgufValue::arr({}), "Arr([])"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(fmt::format("{}", v), text);
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// The budget belongs to the cursor and is used up from one array to the next, so many small arrays
// cannot get round the limit of a single large one.
TEST(GgufReader, MetadataElementBudgetIsSharedByAllArrays) {
  GgufBytes b;
  b.u32(kGgufU8).u64(3).zeros(3);
  b.u32(kGgufU8).u64(3).zeros(3);
  const std::vector<std::uint8_t> bytes = b.bytes;
  // A budget of 5: the first array takes 3 and leaves 2, too few for the second, although either
  // would fit by itself. The message still quotes the regular limit, not the 5 set here.
  GgufCursor c{bytes, 0, 5};
  // The last argument is the key that an error names.
  ASSERT_TRUE(read_gguf_value(c, kGgufArr, "first"));
  auto second = read_gguf_value(c, kGgufArr, "second");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().full(), "GGUF key second: metadata arrays hold more than 4194304 elements in total");
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// The header read without a mapping: a directory past the first MiB is read
// in growing pieces and gives what the mapped parse gives; a file cut inside
// its header or its tensor data fails as the mapped parse does.
TEST(GgufHeaderRead, MatchesTheMappedParse) {
  TempDir dir;
  fixture::GgufBuilder b;
  GgufArray words;
  // Each string takes at least 8 + 5 bytes, so 150000 of them need over 1.9 million bytes and push
  // the tensor directory well past the first MiB.
  for (int i = 0; i < 150000; ++i) words.push_back(GgufValue::str("word" + std::to_string(i)));
  b.kv("general.architecture", GgufValue::str("llama"));
  b.kv("tokenizer.ggml.tokens", GgufValue::arr(std::move(words)));
  const std::vector<float> values(64, 1.5f);
  b.f32_tensor("a.weight", {64}, values);
  b.f32_tensor("b.weight", {8, 8}, values);
  const std::string path = b.write_to(dir, "big.gguf");
  const std::uint64_t mapped = mapped_model_bytes();
  auto head = read_gguf_header(path, 3);
  ASSERT_TRUE(head) << head.error().full();
  // The header read must leave the counter alone; this has to be checked before parse_gguf below
  // maps the file.
  EXPECT_EQ(mapped_model_bytes(), mapped);
  auto full = parse_gguf(path, 3, false);
  ASSERT_TRUE(full) << full.error().full();
  EXPECT_EQ(head->metadata, full->metadata);
  ASSERT_EQ(head->tensors.size(), 2u);
  for (const auto& [name, t] : full->tensors) {
    EXPECT_EQ(head->tensors.at(name).offset, t.offset) << name;
    EXPECT_EQ(head->tensors.at(name).shard, 3u) << name;
  }
  // An equal data_start matters because tensor offsets count from it: bytes located with the
  // header alone would otherwise be the wrong ones.
  EXPECT_EQ(head->shards.front().data_start, full->shards.front().data_start);
  EXPECT_EQ(head->shards.front().map, nullptr);

  // Cut inside the vocabulary, and cut inside the last tensor's data.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first MiB ends among the words of the vocabulary, so that cut hits the header. Taking 4
  // bytes off the end leaves the header whole and removes the last float of b.weight.
  for (std::size_t keep : {std::size_t{1} << 20, bytes.size() - 4}) {
    const std::string cut = dir.file("cut.gguf");
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // either reader opens the file.
    std::ofstream(cut, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(keep));
    auto h = read_gguf_header(cut, 0);
    auto m = parse_gguf(cut, 0, false);
    ASSERT_FALSE(h) << keep;
    ASSERT_FALSE(m) << keep;
    // Both readers get the same path, so even messages that contain it can be compared word for
    // word.
    EXPECT_EQ(h.error().full(), m.error().full()) << keep;
  }
  auto missing = read_gguf_header(dir.file("absent.gguf"), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), parse_gguf(dir.file("absent.gguf"), 0, false).error().full());
}

}  // namespace
}  // namespace torvex

/*
 * Builds small safetensors images in memory and checks how their headers are indexed and how
 * tensor data is turned into rows of a GGUF type. The header test goes from file_of through read
 * to the index. The row tests skip the index and hand a tensor built in place to safetensors_rows.
 * Tensors only view their bytes, so the buffer behind one has to outlive its use. The last test
 * needs no bytes: it checks which target layers are derived from two layer counts.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/half.hpp"
#include "convert/convert.hpp"
#include "convert/safetensors.hpp"

namespace torvex {
namespace {

// Lays out the length field, the header and then zeroed data. Passing n replaces the true header
// length, which lets a case claim more than the file holds.
std::vector<std::uint8_t> file_of(std::string_view header, std::size_t data_bytes = 0,
                                  std::optional<std::uint64_t> n = std::nullopt) {
  const std::uint64_t len = n.value_or(header.size());
  std::string s(8, '\0');
  std::memcpy(s.data(), &len, 8);
  s += header;
  s.append(data_bytes, '\0');
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

// The name given here is the "m.st" that the expected errors carry.
Result<SafetensorsIndex> read(const std::vector<std::uint8_t>& b) { return read_safetensors(b, b.size(), "m.st"); }

TEST(Safetensors, HeaderChecks) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;  // whole chain's first link; empty: accepted
  };
  // The header ends at 8 plus its length. The largest length wraps around, and 2^64 - 8 is the
  // smallest that does, giving exactly 0. A length of 100 doesn't wrap but runs past the file. Of
  // 10 data bytes, [10, 10] is an empty range at the very end and is accepted, while 11 is out.
  // That case also shows that the size isn't compared with the shape here: one F32 value would
  // need 4 bytes.
  const std::vector<Case> cases = {
      {{1, 2, 3}, "m.st: safetensors file truncated"},
      {file_of("{}", 0, ~std::uint64_t{0}), "safetensors header overflow"},
      {file_of("{}", 0, ~std::uint64_t{0} - 7), "safetensors header overflow"},
      {file_of("{}", 0, 100), "m.st: safetensors header past EOF"},
      {file_of("[1]"), "parse safetensors header m.st"},
      {file_of("{} x"), "parse safetensors header m.st"},
      {file_of(" {\"__metadata__\": \"anything\"} "), ""},
      {file_of(R"({"a": 5})"), "tensor a entry is not an object"},
      {file_of(R"({"a": {"shape": [], "data_offsets": [0, 0]}})"), "tensor a missing dtype"},
      {file_of(R"({"a": {"dtype": "F32", "data_offsets": [0, 0]}})"), "tensor a missing shape"},
      {file_of(R"({"a": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 0]}})"), "bad tensor dim"},
      {file_of(R"({"a": {"dtype": "F32", "shape": [1.5], "data_offsets": [0, 0]}})"), "bad tensor dim"},
      {file_of(R"({"a": {"dtype": "F32", "shape": []}})"), "tensor a missing data_offsets"},
      {file_of(R"({"a": {"dtype": "F32", "shape": [], "data_offsets": [0]}})"), "tensor a: expected 2 data_offsets"},
      {file_of(R"({"a": {"dtype": "F32", "shape": [], "data_offsets": ["0", 1]}})"), "bad start offset"},
      {file_of(R"({"a": {"dtype": "F32", "shape": [], "data_offsets": [0, -1]}})"), "bad end offset"},
      {file_of(R"({"a": {"dtype": "F32", "shape": [], "data_offsets": [10, 10]}})", 10), ""},
      {file_of(R"({"a": {"dtype": "F32", "shape": [], "data_offsets": [10, 9]}})", 10), "tensor a offsets out of range"},
      {file_of(R"({"a": {"dtype": "F32", "shape": [], "data_offsets": [0, 11]}})", 10), "tensor a offsets out of range"},
  };
  for (const Case& c : cases) {
    auto r = read(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The file bytes are a temporary that ends with this statement, so below only the size of the
  // data view is looked at, not its contents.
  auto ok = read(file_of(R"({"b": {"dtype": "F16", "shape": [2, 3], "data_offsets": [4, 16]}})", 16));
  ASSERT_TRUE(ok);
  const SafetensorsTensor& t = ok->at("b");
  EXPECT_EQ(t.dtype, "F16");
  EXPECT_EQ(t.shape, (std::vector<std::uint64_t>{2, 3}));
  // Offsets 4 to 16 give 12 bytes, which is also 2 * 3 values of 2 bytes.
  EXPECT_EQ(t.data.size(), 12u);
}

// The result points into bytes and holds no copy, so the caller has to keep that vector alive.
SafetensorsTensor tensor(std::string dtype, std::vector<std::uint64_t> shape, const std::vector<std::uint8_t>& bytes) {
  return SafetensorsTensor{std::move(dtype), std::move(shape), bytes};
}

TEST(Safetensors, RowsAndTheirErrors) {
  const std::vector<std::uint8_t> f16(2 * 32 * 2, 0x3c);  // 64 F16 values
  struct Case {
    std::string dtype;
    std::vector<std::uint64_t> shape;
    // Given apart from the shape so that the two can disagree.
    std::size_t bytes;
    std::uint32_t target;
    std::string error;   // empty: accepted
    std::size_t out = 0;  // bytes of the result
  };
  // A row of 32 F16 values takes 64 bytes, so 100 bytes don't split into rows, and 128 bytes do
  // but fall short of the 192 that three rows need. A block of 32 values takes 2 + 16 = 18 bytes
  // in Q4_0 and 2 + 32 = 34 in Q8_0, hence 36 and 68 for two rows. The same 64 values take 256
  // bytes as F32 and 128 as BF16.
  const std::vector<Case> cases = {
      {"F16", {}, 128, kTensorQ8_0, "tensor missing cols"},
      {"F16", {4, 48}, 128, kTensorQ8_0, "t: Q8_0/Q4_0 requires cols % 32 == 0, got 48"},
      {"I32", {2, 32}, 128, kTensorQ8_0, "t: unsupported dtype I32 for Q8_0/Q4_0"},
      {"F16", {2, 32}, 100, kTensorQ8_0, "t: raw byte length not a multiple of 64"},
      {"F16", {2, 32}, 128, kTensorQ4_0, "", 36},
      {"F16", {2, 32}, 128, kTensorQ8_0, "", 68},
      {"F16", {3, 32}, 128, kTensorQ8_0, "tensor t: 128 bytes, but shape [3, 32] of F16 needs 192"},
      {"I32", {2, 32}, 256, kTensorBF16, "t: unsupported dtype I32 for GGUF target type 30"},
      {"I64", {2}, 16, kTensorF32, "t: unsupported dtype I64 for GGUF target type 0"},
      {"F16", {2, 32}, 128, kTensorI32, "t: unsupported dtype F16 for GGUF target type 26"},
      {"F16", {2, 32}, 128, kTensorF32, "", 256},
      {"F16", {2, 32}, 128, kTensorBF16, "", 128},
  };
  for (const Case& c : cases) {
    // Two such bytes read as F16 0x3c3c, an ordinary number a little above 1.
    std::vector<std::uint8_t> data(c.bytes, 0x3c);
    auto r = safetensors_rows(tensor(c.dtype, c.shape, data), "t", c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(r->bytes().size(), c.out);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
  // Kept encodings are views of the stored bytes, not copies.
  const std::vector<std::uint8_t> four(8, 1);
  auto same = safetensors_rows(tensor("F32", {2}, four), "t", kTensorF32);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->bytes().data(), four.data());
}

TEST(Safetensors, NarrowingToBf16RoundsToNearestEven) {
  // Near 1, BF16 values are 1/128 apart. The first input is 1 + 1/256, halfway between 1 and
  // 1.0078125, and goes down to the even 1. The second is 1 + 3/256, also halfway, and goes up to
  // the even 1.015625, where cutting off the low bits would give 1.0078125.
  const float in[] = {1.00390625f, 1.01171875f, -2.5f, std::bit_cast<float>(0x7fa00001u)};
  std::vector<std::uint8_t> bytes(sizeof in);
  std::memcpy(bytes.data(), in, sizeof in);
  auto r = safetensors_rows(tensor("F32", {4}, bytes), "t", kTensorBF16);
  ASSERT_TRUE(r);
  std::uint16_t out[4];
  std::memcpy(out, r->bytes().data(), 8);
  EXPECT_EQ(bf16_to_f32(out[0]), 1.0f);
  EXPECT_EQ(bf16_to_f32(out[1]), 1.015625f);
  EXPECT_EQ(bf16_to_f32(out[2]), -2.5f);
  // The upper half of the input is 0x7fa0, and setting the quiet bit 0x0040 gives 0x7fe0.
  EXPECT_EQ(out[3], 0x7fe0u);  // a NaN stays a NaN, quiet
  // Widening BF16 to F32 puts the bits in the upper half, quieting NaNs.
  const std::uint16_t b[] = {0x3f80, 0x7f81};
  std::vector<std::uint8_t> bb(4);
  std::memcpy(bb.data(), b, 4);
  auto w = safetensors_rows(tensor("BF16", {2}, bb), "t", kTensorF32);
  ASSERT_TRUE(w);
  std::uint32_t wide[2];
  std::memcpy(wide, w->bytes().data(), 8);
  EXPECT_EQ(wide[0], 0x3f800000u);
  // 0x7f81 moves up to 0x7f810000, and the quiet bit 0x00400000 makes it 0x7fc10000.
  EXPECT_EQ(wide[1], 0x7fc10000u);
}

TEST(DFlashConversion, DerivedTargetLayers) {
  // Several layers are spread evenly from 1 to the target count less 3: 1 to 37 in steps of 9
  // here. A single layer takes the middle instead, 40 / 2 = 20.
  EXPECT_EQ(derive_dflash_target_layers(5, 40).value(), (std::vector<std::int32_t>{1, 10, 19, 28, 37}));
  EXPECT_EQ(derive_dflash_target_layers(1, 40).value(), (std::vector<std::int32_t>{20}));
  // With 4 target layers both ends are 1, and the repeated layer is accepted. With 3 the end would
  // be 0, below the start, so two layers are refused, while a single one still gets 3 / 2 = 1.
  EXPECT_EQ(derive_dflash_target_layers(2, 4).value(), (std::vector<std::int32_t>{1, 1}));
  auto small = derive_dflash_target_layers(2, 3);
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().full().find("3 layers"), std::string::npos);
  EXPECT_EQ(derive_dflash_target_layers(1, 3).value(), (std::vector<std::int32_t>{1}));
}

}  // namespace
}  // namespace torvex

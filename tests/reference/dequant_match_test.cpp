// The NumPy reference's GGUF reader and dequantisers against the project's
// writer and row decoders: every tensor written here must come back from
// tests/reference/ggufread.py bit for bit equal to dequantize_row.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/built_paths.hpp"
#include "base/half.hpp"
#include "gguf/writer.hpp"
#include "quant/dequant.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds the same encoded bytes to two decoders and compares what they produce. The helpers make
// raw tensor data, and a list of Case entries keeps it, so that one buffer is both written into a
// GGUF file and later handed to dequantize_row. Between those two steps the Python script runs as
// a child process and leaves one file of floats per tensor, found again by the tensor's name. A
// second test shortens a file by one byte and expects the script to fail. Both tests skip when
// numpy cannot be imported.
constexpr const char* kPython = "/usr/bin/python3";

// The shell's exit status is the answer: a missing interpreter and a failed import both give
// nonzero. The output is discarded so that a skip stays quiet.
bool numpy_available() {
  const std::string cmd = std::string(kPython) + " -c 'import numpy' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::string script() { return std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/reference/ggufread.py"; }

// Random bytes with every f16 field at `halves` set to a finite random value.
Bytes random_blocks(std::mt19937& rng, QuantType type, std::size_t blocks, std::initializer_list<std::size_t> halves) {
  // Q4_1 with 6 blocks of 20 bytes gives 120 bytes, enough for 192 values.
  Bytes b(blocks * block_bytes(type));
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  std::uniform_real_distribution<float> scale(-2.0f, 2.0f);
  for (std::size_t k = 0; k < blocks; ++k) {
    for (std::size_t at : halves) {
      const std::uint16_t h = f32_to_f16(scale(rng));
      // `at` counts from the start of a block. The copy replaces random bytes that might have
      // encoded an infinity or a NaN, so it has to come after the fill.
      std::memcpy(b.data() + k * block_bytes(type) + at, &h, 2);
    }
  }
  return b;
}

// Plain element types: random bit patterns without infinities or NaNs.
Bytes random_halves(std::mt19937& rng, std::size_t n, bool bf16) {
  Bytes b(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t h = static_cast<std::uint16_t>(rng());
    const std::uint16_t exp_mask = bf16 ? 0x7F80 : 0x7C00;
    // An exponent of all ones means infinity or NaN in both formats. Flipping its lowest bit makes
    // the value finite and leaves sign and mantissa alone: f16 0x7E01 becomes 0x7A01.
    if ((h & exp_mask) == exp_mask) h ^= bf16 ? 0x0080 : 0x0400;
    std::memcpy(b.data() + 2 * i, &h, 2);
  }
  return b;
}

std::vector<float> read_floats(const std::string& path) {
  const Bytes raw = fixture::read_bytes(path);
  std::vector<float> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

struct Case {
  const char* name;
  QuantType type;
  std::vector<std::uint64_t> dims;  // row length first
  // Encoded bytes, rows one after another without padding.
  Bytes data;
};

TEST(ReferenceDequant, PythonDecodesWrittenTensorsBitForBit) {
  if (!numpy_available()) GTEST_SKIP() << "skipped: " << kPython << " with numpy is not available";
  // The fixed seed repeats the data on each run. The cases draw from this one generator in turn,
  // so a case inserted in the middle changes the data of those after it.
  std::mt19937 rng(1105);

  // Q8_0 and Q4_0 from floats through the writer's block quantiser.
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(512 * 3);
  for (auto& v : values) v = normal(rng);
  values[5] = 0.0f;
  Bytes f32_bytes(values.size() * 4);
  std::memcpy(f32_bytes.data(), values.data(), f32_bytes.size());
  const std::uint64_t blocks32 = values.size() / 32;

  std::vector<Case> cases;
  cases.push_back({"f32", QuantType::F32, {512, 3}, f32_bytes});
  cases.push_back({"f16", QuantType::F16, {300, 2}, random_halves(rng, 600, false)});
  cases.push_back({"bf16", QuantType::BF16, {300, 2}, random_halves(rng, 600, true)});
  cases.push_back({"q8_0", QuantType::Q8_0, {512, 3}, quantize_blocks_q8_0_q4_0(f32_bytes, "F32", blocks32, 8)});
  cases.push_back({"q4_0", QuantType::Q4_0, {512, 3}, quantize_blocks_q8_0_q4_0(f32_bytes, "F32", blocks32, 2)});
  cases.push_back({"q4_1", QuantType::Q4_1, {64, 3}, random_blocks(rng, QuantType::Q4_1, 6, {0, 2})});
  cases.push_back({"q5_0", QuantType::Q5_0, {64, 3}, random_blocks(rng, QuantType::Q5_0, 6, {0})});
  cases.push_back({"q5_1", QuantType::Q5_1, {64, 3}, random_blocks(rng, QuantType::Q5_1, 6, {0, 2})});
  cases.push_back({"q8_1", QuantType::Q8_1, {64, 3}, random_blocks(rng, QuantType::Q8_1, 6, {0, 2})});
  // K-quant blocks hold 256 values, so 512 x 2 needs 4. The offsets are where the f16 scales lie,
  // here behind 16 bytes of scales and 64 of quants.
  cases.push_back({"q2_k", QuantType::Q2K, {512, 2}, random_blocks(rng, QuantType::Q2K, 4, {80, 82})});
  cases.push_back({"q3_k", QuantType::Q3K, {512, 2}, random_blocks(rng, QuantType::Q3K, 4, {108})});
  // Three dimensions, so that the rows of the outer two are covered as well: 2 * 3 = 6.
  cases.push_back({"q4_k", QuantType::Q4K, {256, 2, 3}, random_blocks(rng, QuantType::Q4K, 6, {0, 2})});
  cases.push_back({"q5_k", QuantType::Q5K, {512, 2}, random_blocks(rng, QuantType::Q5K, 4, {0, 2})});
  cases.push_back({"q6_k", QuantType::Q6K, {512, 2}, random_blocks(rng, QuantType::Q6K, 4, {208})});

  fixture::GgufBuilder builder;
  builder.kv("general.architecture", GgufValue::str("qwen35"));
  for (const Case& c : cases) builder.tensor(c.name, c.dims, *ggml_type_of(c.type), c.data);
  fixture::TempDir dir;
  const std::string model = builder.write_to(dir, "tensors.gguf");
  const std::string out = dir.file("out");
  const std::string cmd = std::string(kPython) + " " + script() + " dump " + model + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t rows = 1;
    for (std::size_t d = 1; d < c.dims.size(); ++d) rows *= c.dims[d];
    const std::uint64_t ne0 = c.dims[0];
    const std::uint64_t rb = row_bytes(c.type, ne0);
    // Keeps r * rb below inside the case's data.
    ASSERT_EQ(rb * rows, c.data.size());
    const std::vector<float> got = read_floats(out + "/" + c.name + ".f32");
    ASSERT_EQ(got.size(), ne0 * rows);
    std::vector<float> want(ne0);
    for (std::uint64_t r = 0; r < rows; ++r) {
      dequantize_row(c.type, c.data.data() + r * rb, rb, want.data(), ne0);
      for (std::uint64_t i = 0; i < ne0; ++i) {
        // Comparing bits tells -0.0 from 0.0, which == on floats would not.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[r * ne0 + i]), std::bit_cast<std::uint32_t>(want[i]))
            << "row " << r << " element " << i << ": " << got[r * ne0 + i] << " vs " << want[i];
      }
    }
  }
}

TEST(ReferenceDequant, PythonRefusesATruncatedFile) {
  if (!numpy_available()) GTEST_SKIP() << "skipped: " << kPython << " with numpy is not available";
  fixture::TempDir dir;
  fixture::GgufBuilder builder;
  // A row of 32 values is one Q8_0 block of 34 bytes, hence 4 * 34. Zeros will do, since no values
  // are compared.
  builder.tensor("w", {32, 4}, *ggml_type_of(QuantType::Q8_0), Bytes(4 * 34, 0));
  const std::string path = builder.write_to(dir, "cut.gguf");
  Bytes bytes = fixture::read_bytes(path);
  // The header stays as written and still describes the uncut file.
  bytes.resize(bytes.size() - 1);
  fixture::GgufBytes cut;
  cut.bytes = bytes;
  const std::string cut_path = cut.write_to(dir, "cut2.gguf");
  const std::string cmd = std::string(kPython) + " " + script() + " dump " + cut_path + " " + dir.file("o") +
                          " 2>/dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace torvex

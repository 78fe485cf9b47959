// The published block formats against independent oracle data: raw blocks and
// the floats the format publisher's reference decoder gives for them.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quant/blocks.hpp"
#include "quant/dequant.hpp"
#include "support/shared_data.hpp"

namespace torvex {
namespace {

// Matches the display name, such as Q4_K, and not the enumerator Q4K. An unknown name gives
// nullopt, which the caller turns into a test failure.
std::optional<QuantType> type_by_name(const std::string& name) {
  for (std::size_t code = 0; code < kQuantTypeCount; ++code)
    if (name == quant_type_name(static_cast<QuantType>(code))) return static_cast<QuantType>(code);
  return std::nullopt;
}

// Fills the codebook argument of the scalar decoder; the vector decoder is called without one.
std::vector<float> no_codebook_needed(kTrellisCodebookSize);

TEST(DequantVectors, EveryPublishedFormatBitForBit) {
  const auto dir = test::shared_data_dir() / "dequant-vectors";
  std::ifstream manifest(dir / "manifest.tsv");
  ASSERT_TRUE(manifest) << "missing " << (dir / "manifest.tsv");
  std::string line;
  std::getline(manifest, line);  // header
  std::set<std::string> checked;
  while (std::getline(manifest, line)) {
    // Splits on whitespace and ignores further columns. A missing number stays 0 and then fails
    // the block size checks.
    std::istringstream fields(line);
    std::string name;
    unsigned ggml_id = 0, bsize = 0, bbytes = 0, n_blocks = 0;
    fields >> name >> ggml_id >> bsize >> bbytes >> n_blocks;
    if (name.find('.') != std::string::npos) continue;  // quantisation vectors, not decoding
    SCOPED_TRACE(name);
    const auto type = type_by_name(name);
    ASSERT_TRUE(type);
    ASSERT_EQ(*quant_type_from_ggml(ggml_id), *type);
    ASSERT_EQ(block_size(*type), bsize);
    ASSERT_EQ(block_bytes(*type), bbytes);

    const auto blocks = test::read_bytes(dir / (name + ".blocks.bin"));
    const auto expected_bytes = test::read_bytes(dir / (name + ".f32.bin"));
    // Widening before the multiplication keeps the element count from wrapping at 32 bits.
    const std::size_t n = std::size_t{n_blocks} * bsize;
    ASSERT_EQ(blocks.size(), std::size_t{n_blocks} * bbytes);
    ASSERT_EQ(expected_bytes.size(), n * 4);
    std::vector<std::uint32_t> expected(n);
    std::memcpy(expected.data(), expected_bytes.data(), n * 4);

    for (const bool scalar : {false, true}) {
      // The fill value makes an element that was never written show up as a mismatch.
      std::vector<float> out(n, 12345.0f);
      if (scalar)
        dequantize_row_scalar(*type, blocks.data(), blocks.size(), out.data(), out.size(),
                              TrellisCodebook(no_codebook_needed.data(), kTrellisCodebookSize));
      else
        dequantize_row(*type, blocks.data(), blocks.size(), out.data(), out.size());
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto got = std::bit_cast<std::uint32_t>(out[i]);
        // The counter is raised only when the bits differ, because && skips its right side
        // otherwise. The first five differences are printed in full and the rest are only counted.
        if (got != expected[i] && mismatches++ < 5)
          ADD_FAILURE() << (scalar ? "scalar" : "vector") << " element " << i << " (block " << i / bsize
                        << "): got 0x" << std::hex << got << ", expected 0x" << expected[i];
      }
      EXPECT_EQ(mismatches, 0u) << (scalar ? "scalar" : "vector");
    }
    // Reached only after both paths ran, and the final count of distinct names then catches a
    // manifest that has lost entries.
    checked.insert(name);
  }
  // Every published format the oracle can decode.
  EXPECT_EQ(checked.size(), 26u);
}

// The generated table source holds exactly the published values.
TEST(DequantVectors, GeneratedTablesMatchTheirLists) {
  const auto dir = test::shared_data_dir() / "ggml-grids";
  auto read = [&](const char* name) {
    std::vector<long long> values;
    std::ifstream in(dir / (std::string(name) + ".txt"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // Base 0 accepts both decimal and 0x numbers. The minus sign is taken off first and applied
      // afterwards, and 64-bit grid words above the signed range wrap to negative just as the
      // table side does in check, so 0xFFFFFFFFFFFFFFFF is -1 on both sides.
      values.push_back(static_cast<long long>(std::stoull(line[0] == '-' ? line.substr(1) : line, nullptr, 0)) *
                       (line[0] == '-' ? -1 : 1));
    }
    return values;
  };
  // Takes a pointer so that tables of different element types share one check; the length is lost
  // that way and must be passed in. The size assertion guards the indexing, and since a failed
  // assertion leaves only the lambda, the remaining tables are still checked.
  auto check = [&](const char* name, const auto* table, std::size_t count) {
    const auto values = read(name);
    ASSERT_EQ(values.size(), count) << name;
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_EQ(static_cast<long long>(table[i]), values[i]) << name << "[" << i << "]";
  };
  check("iq1s_grid", iq1s_grid, 2048);
  check("iq2xxs_grid", iq2xxs_grid, 256);
  check("iq2xs_grid", iq2xs_grid, 512);
  check("iq2s_grid", iq2s_grid, 1024);
  check("iq3xxs_grid", iq3xxs_grid, 256);
  check("iq3s_grid", iq3s_grid, 512);
  check("ksigns_iq2xs", ksigns_iq2xs, 128);
  check("kmask_iq2xs", kmask_iq2xs, 8);
  check("kvalues_iq4nl", kvalues_iq4nl, 16);
  check("kvalues_fp4", kvalues_fp4, 16);
}

}  // namespace
}  // namespace torvex

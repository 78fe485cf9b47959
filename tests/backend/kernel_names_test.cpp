// The shared kernel-name and launch-shape rules of the GPU back ends.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "backend/kernel_names.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::ScopedEnv;

// The type's name is lower-cased and joined to the prefix with an underscore.
TEST(KernelNames, TypedNames) {
  EXPECT_EQ(kernel_type_name("gemv", QuantType::Q4K), "gemv_q4_k");
  EXPECT_EQ(kernel_type_name("dequant", QuantType::F8E4M3), "dequant_f8_e4m3");
  EXPECT_EQ(kernel_type_name("moe_gemv", QuantType::IQ2XXS), "moe_gemv_iq2_xxs");
}

// 4096 is 16 times 256 and passes; 4160 leaves 64 columns over and is refused with the multiple in
// the message. The 4128 columns used for Q8_0 are 129 blocks of 32 but no multiple of 256, and
// they select the kernel with the _p suffix.
TEST(KernelNames, GemvNameAndColumnCheck) {
  auto a = gemv_kernel_name("gemv", QuantType::Q4K, 4096).value();
  EXPECT_EQ(a.first, "gemv_q4_k");
  EXPECT_EQ(a.second, 4096u);
  auto b = gemv_kernel_name("gemv", QuantType::Q4K, 4160);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "Q4_K tensor with 4160 columns: GEMV needs a multiple of 256");
  EXPECT_EQ(gemv_kernel_name("gemv", QuantType::Q8_0, 4128).value().first, "gemv_q8_0_p");
  EXPECT_EQ(gemv_col_multiple(QuantType::NVFP4), 64u);
  EXPECT_EQ(gemv_col_multiple(QuantType::TQK6), 128u);
  EXPECT_EQ(gemv_col_multiple(QuantType::IQ4XS), 256u);
  EXPECT_EQ(gemv_col_multiple(QuantType::MXFP4), 32u);
}

// An n of 1 reads the dense variable and an n of 2 the MoE one. A value that is not accepted
// counts as unset, so "300" falls through to the general variable (128) and, without that, to the
// default of 256. Spaces around a number are ignored.
TEST(KernelNames, GemvBlockSize) {
  struct Case {
    const char *dense, *moe, *general;
    std::uint64_t n;
    std::uint32_t want;
  } cases[] = {
      {" 512 ", nullptr, nullptr, 1, 512}, {"300", nullptr, "128", 1, 128}, {"300", nullptr, nullptr, 1, 256},
      {"+256", "128", nullptr, 2, 128},    {nullptr, "1024", nullptr, 3, 256}, {"-", nullptr, "+", 0, 256},
      {"64", nullptr, "512", 0, 512},
  };
  for (const Case& c : cases) {
    ScopedEnv d("TORVEX_GEMV_BLOCK_DENSE", c.dense), m("TORVEX_GEMV_BLOCK_MOE", c.moe), g("TORVEX_GEMV_BLOCK", c.general);
    EXPECT_EQ(gemv_block_size(c.n), c.want) << c.n;
  }
}

// The first setting wins over the second, and the last argument is the fallback. Values from 1 to
// 64 are accepted: 0, 65 and a number too large to parse give the fallback. Spaces and a plus sign
// are allowed.
TEST(KernelNames, RowsPerWarp) {
  EXPECT_EQ(env_rows_per_warp(std::nullopt, "0", 3), 3u);
  EXPECT_EQ(env_rows_per_warp(std::nullopt, "65", 3), 3u);
  EXPECT_EQ(env_rows_per_warp(std::nullopt, "64", 3), 64u);
  EXPECT_EQ(env_rows_per_warp("8", "x", 3), 8u);
  EXPECT_EQ(env_rows_per_warp(" +2 ", std::nullopt, 3), 2u);
  EXPECT_EQ(env_rows_per_warp("99999999999999999999999", std::nullopt, 1), 1u);
}

TEST(KernelNames, MmqForType) {
  // Cleared first because this switch changes the answers: with it on, IQ2XS is accepted too.
  ScopedEnv ln("TORVEX_LLAMA_NUMERICS", nullptr);
  {
    ScopedEnv mmq("TORVEX_MMQ", nullptr);
    EXPECT_TRUE(mmq_for_type(QuantType::Q4K));
    EXPECT_FALSE(mmq_for_type(QuantType::IQ2S));
    EXPECT_FALSE(mmq_for_type(QuantType::BF16));
    EXPECT_FALSE(mmq_for_type(QuantType::TQK7));
    ScopedEnv on("TORVEX_LLAMA_NUMERICS", "");
    EXPECT_TRUE(mmq_for_type(QuantType::IQ2XS));
  }
  // A list replaces the built-in choice. Its entries are split at commas and not trimmed.
  ScopedEnv mmq("TORVEX_MMQ", "Q4_K,Q6_K, Q8_0");
  EXPECT_TRUE(mmq_for_type(QuantType::Q4K));
  EXPECT_TRUE(mmq_for_type(QuantType::Q6K));
  EXPECT_FALSE(mmq_for_type(QuantType::Q8_0));  // " Q8_0" never matches
  EXPECT_FALSE(mmq_for_type(QuantType::F32));
}

// Adding or removing a kernel changes these counts. The second flag adds 48 names when the first
// is false and none when it is true.
TEST(KernelNames, NameListSizes) {
  EXPECT_EQ(kernel_name_list(false, false).size(), 395u);
  EXPECT_EQ(kernel_name_list(false, true).size(), 443u);
  EXPECT_EQ(kernel_name_list(true, false).size(), 467u);
  EXPECT_EQ(kernel_name_list(true, true).size(), 467u);
  auto all = kernel_name_list(true, false);
  // A set drops duplicates, so equal sizes mean that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  EXPECT_EQ(all.front(), "ds_rope");
  EXPECT_EQ(all.back(), "attn_decode_gqa4_128");
  EXPECT_EQ(gpu_weight_types().size(), 30u);
  EXPECT_EQ(gpu_integer_types().size(), 24u);
}

// The size follows from the number that ends the name. Prefill takes 7168 + 256 n bytes, so 128
// gives 39936; the gqa decoders take 288 n, so 128 gives 36864, but 512 gets 16384 instead. A
// missing number or extra text after it gives no result. The largest 64-bit value stands in the
// table for kernels whose name gives no size.
TEST(KernelNames, DynamicSharedMemory) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    const char* pattern;  // null: no result
    std::uint64_t bytes;
  } cases[] = {
      {"attn_prefill_256", "attn_prefill_*", 72704},  {"attn_prefill_128", "attn_prefill_*", 39936},
      {"attn_prefill_+64", "attn_prefill_*", 23552},  {"attn_prefill_128_old", nullptr, 0},
      {"attn_prefill", nullptr, 0},                   {"attn_decode_gqa_128", "attn_decode_gqa*", 36864},
      {"attn_decode_gqa4_128", "attn_decode_gqa*", 36864}, {"attn_decode_gqa_256", "attn_decode_gqa*", 73728},
      {"attn_decode_gqa_512", "attn_decode_gqa*", 16384}, {"attn_decode_gqa4x_128", nullptr, 0},
      {"attn_decode_gqa_", nullptr, 0},               {"gemvn_q4_k", "gemvn_*", max},
      {"mla_attn_tc", "mla_attn*", max},              {"gemv_q4_k", nullptr, 0},
  };
  for (const Case& c : cases) {
    auto r = kernel_dynamic_smem(c.name);
    if (!c.pattern) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->pattern, c.pattern);
    EXPECT_EQ(r->bytes, c.bytes) << c.name;
  }
}

}  // namespace
}  // namespace torvex

// The launch plans both compiled back ends take: the paired GEMV's lead and
// offsets, the GEMV shapes, the Inkling ring attention's kernel and chunks.
#include <gtest/gtest.h>

#include "launch_plan/launch_plan.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::ScopedEnv;

// Sets the five fields the plans are checked on and leaves the other members of DeviceMatrix at
// their defaults. The data addresses are plain numbers with no memory behind them, so a plan may
// compute with them but must not read through them.
DeviceMatrix matrix(std::uint64_t rows, std::uint64_t cols, DevAddr data, float scale,
                    QuantType type = QuantType::Q4K) {
  DeviceMatrix m;
  m.rows = rows;
  m.cols = cols;
  m.data = data;
  m.scale = scale;
  m.type = type;
  return m;
}

TEST(LaunchPlan, PairedGemvLeadsWithTheLongerMatrix) {
  const DeviceMatrix a = matrix(512, 1024, 0x10000, 0.5f), b = matrix(256, 1024, 0x40000, 2.0f);
  // a leads (more rows): b's data and outputs are offsets from a's.
  GemvPairPlan p = gemv_pair_plan(a, b, 0x9000, 0x1000, 512, 256);
  // The lead is compared by address: the plan points at the caller's own matrix, so a and b have
  // to outlive p.
  EXPECT_EQ(p.lead, &a);
  EXPECT_EQ(p.y, 0x9000u);
  EXPECT_EQ(p.ys, 512);
  // Both offsets are second minus lead: 0x40000 - 0x10000 = 0x30000 for the data and 0x1000 -
  // 0x9000 = -0x8000 for the outputs. They must stay signed, as the second matrix may lie below
  // the lead.
  EXPECT_EQ(p.pair.w2, 0x30000);
  EXPECT_EQ(p.pair.y2, -0x8000);
  EXPECT_EQ(p.pair.rows2, 256);
  EXPECT_EQ(p.pair.sc2, 2.0f);
  // Given the other way round, a still leads.
  p = gemv_pair_plan(b, a, 0x1000, 0x9000, 256, 512);
  EXPECT_EQ(p.lead, &a);
  EXPECT_EQ(p.y, 0x9000u);
  EXPECT_EQ(p.pair.w2, 0x30000);
  EXPECT_EQ(p.pair.rows2, 256);
  EXPECT_EQ(p.pair.sc2, 2.0f);
  // On a tie the first leads.
  const DeviceMatrix c = matrix(512, 1024, 0x20000, 3.0f);
  p = gemv_pair_plan(c, a, 0x100, 0x200, 512, 512);
  EXPECT_EQ(p.lead, &c);
  EXPECT_EQ(p.pair.w2, -0x10000);
  EXPECT_EQ(p.pair.y2, 0x100);

  EXPECT_TRUE(gemv_pair_fuses(a, b));
  // Rows may differ in a fused pair (512 and 256 above), but a different column count or a
  // different quantization type keeps the two apart.
  EXPECT_FALSE(gemv_pair_fuses(a, matrix(256, 2048, 0, 1.0f)));
  EXPECT_FALSE(gemv_pair_fuses(a, matrix(256, 1024, 0, 1.0f, QuantType::Q8_0)));
}

TEST(LaunchPlan, PairedOutputOffsetFollowsTheInputs) {
  GemvPair pair;
  pair.y2 = 1000;
  pair.rows2 = 96;
  // Each earlier input moves both outputs by their own rows: 4 (96 - 128)
  // bytes an input.
  EXPECT_EQ(gemv_pair_y2(pair, 2, 0, 128), 1000);
  // At input 1 the offset moves by 4 (96 - 128) = -128, at input 4 by -512. With 1 as the second
  // argument, the last case, it stays at 1000 whatever the input.
  EXPECT_EQ(gemv_pair_y2(pair, 2, 1, 128), 1000 - 128);
  EXPECT_EQ(gemv_pair_y2(pair, 2, 4, 128), 1000 - 512);
  EXPECT_EQ(gemv_pair_y2(pair, 1, 4, 128), 1000);
}

TEST(LaunchPlan, GemvShapes) {
  // The table below expects the default shapes, so all six variables are overridden first; a value
  // from the developer's shell could otherwise change rpw, as the 4 set near the end does.
  ScopedEnv rpw("TORVEX_RPW", nullptr), dense("TORVEX_RPW_DENSE", nullptr), moe("TORVEX_RPW_MOE", nullptr),
      block("TORVEX_GEMV_BLOCK", nullptr), bd("TORVEX_GEMV_BLOCK_DENSE", nullptr), bm("TORVEX_GEMV_BLOCK_MOE", nullptr);
  GemvPlan f = gemv_float_plan(4095, 3);
  EXPECT_EQ(f.grid_x, 4095u);
  EXPECT_EQ(f.block_x, 32u);
  EXPECT_EQ(f.grid_y, 3u);
  // At 4096 rows the grid is no longer one cell a row: 4096 / 8 = 512 cells, in blocks of 256
  // instead of 32.
  f = gemv_float_plan(4096, 1);
  EXPECT_EQ(f.grid_x, 512u);
  EXPECT_EQ(f.block_x, 256u);

  // With n 1 the columns stay at 4096 and the rows vary; with n 8 the rows stay at 1024 and the
  // columns vary. For n 1 rpw does not simply grow with the rows: 2048 gives 2, 4096 gives 1 and
  // 8192 gives 2 again.
  struct Case {
    std::uint64_t rows, cols, n;
    std::uint32_t rpw;
  } cases[] = {
      {65536, 4096, 1, 8}, {8192, 4096, 1, 2}, {2048, 4096, 1, 2}, {4096, 4096, 1, 1},
      {1024, 512, 8, 4},   {1024, 1024, 8, 2}, {1024, 4096, 8, 1},
  };
  for (const Case& c : cases) {
    const GemvPlan p = gemv_integer_plan(c.rows, c.cols, c.n);
    EXPECT_EQ(p.rpw, c.rpw) << c.rows << " x " << c.cols << " n " << c.n;
    EXPECT_EQ(p.block_x, 256u);
    // A cell takes 8 * rpw rows, rounded up: 65536 rows at rpw 8 make 65536 / 64 = 1024 cells.
    EXPECT_EQ(p.grid_x, (c.rows + 8 * c.rpw - 1) / (8 * c.rpw));
    EXPECT_EQ(p.grid_y, c.n);
    EXPECT_EQ(p.shared, c.cols + c.cols / 8);
  }
  // The same 4096 x 4096 shape gave rpw 1 in the table. The dense setting changes it for n 1,
  // while the plan for n 2 still gets 1.
  ScopedEnv d("TORVEX_RPW_DENSE", "4");
  EXPECT_EQ(gemv_integer_plan(4096, 4096, 1).rpw, 4u);
  EXPECT_EQ(gemv_integer_plan(1024, 4096, 2).rpw, 1u);
}

TEST(LaunchPlan, InklingRingAttentionKernelAndChunks) {
  GpuKernelSwitches fast, plain, old;
  fast.fast_kernels = true;
  old.fast_kernels = old.ds_attn_old = true;
  // The expected chunks are the keys divided by 128 for the two ink_attn_128 kernels and by 64 for
  // ink_attn, rounded up: 129 keys make 2 or 3. Zero or negative keys still give one chunk. Among
  // the fast cases a head of 64, an nr of 64, or a kv of 1 or 10 falls back to ink_attn.
  struct Case {
    const GpuKernelSwitches* s;
    std::uint32_t kv;
    std::int32_t hd, nr, keys;
    const char* kernel;
    std::uint64_t chunks;
  } cases[] = {
      {&fast, 0, 128, 32, 129, "ink_attn_128", 2},   {&fast, 2, 128, 16, 128, "ink_attn_128_q4", 1},
      {&fast, 1, 128, 32, 129, "ink_attn", 3},       {&fast, 10, 128, 32, 64, "ink_attn", 1},
      {&fast, 0, 128, 64, 65, "ink_attn", 2},        {&fast, 0, 64, 32, 65, "ink_attn", 2},
      {&plain, 0, 128, 32, 129, "ink_attn", 3},      {&old, 0, 128, 32, 129, "ink_attn", 3},
      {&fast, 0, 128, 32, 0, "ink_attn_128", 1},     {&plain, 0, 64, 32, -7, "ink_attn", 1},
  };
  for (const Case& c : cases) {
    const InkAttnPlan p = ink_attn_plan(*c.s, c.kv, c.hd, c.nr, c.keys);
    EXPECT_EQ(p.kernel, c.kernel) << c.kv << " " << c.hd << " " << c.nr << " " << c.keys;
    EXPECT_EQ(p.chunks, c.chunks) << c.kernel << " " << c.keys;
  }
}

}  // namespace
}  // namespace torvex

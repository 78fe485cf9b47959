// The plans of the elementwise operations with checks: the block sizes of
// the transform and the int8 SiTU's row width, refused before anything is
// recorded; the Inkling 2 clip, ring and prompt attention and the indexer's
// workgroup counts and refusals.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "vulkan/table_ops.hpp"

namespace torvex::vulkan {
namespace {

// One thread group is planned for each block of each row: 96 values in blocks of 32 over 2 rows
// give 3 by 2. The thread count follows the block size up to 128, so a block of 4096 still gets
// 128.
TEST(TablePlans, HadamardBlockSizes) {
  struct Case {
    std::uint64_t n, bs, rows;
    std::string want;  // "x,y threads" or the refusal
  };
  // The block size must be a power of two as well as in range: 24 divides 96 evenly and is still
  // refused. 64 is a valid size but leaves half a block of a 96-value row.
  const Case cases[] = {
      {96, 32, 2, "3,2 32"},
      {4096, 4096, 1, "1,1 128"},
      {8, 2, 3, "4,3 2"},
      {256, 128, 1, "2,1 128"},
      {8, 1, 1, "zodiv.hadamard.block_size 1: 2 to 4096 on Vulkan"},
      {8192, 8192, 1, "zodiv.hadamard.block_size 8192: 2 to 4096 on Vulkan"},
      {96, 24, 1, "zodiv.hadamard.block_size 24: 2 to 4096 on Vulkan"},
      {96, 64, 1, "hadamard: rows of 96 values are not whole blocks of 64"},
  };
  // The numerics mode changes the first constant only; grids and refusals must be the same in both
  // modes.
  for (bool llama : {false, true}) {
    PlanFacts f;
    f.llama_numerics = llama;
    for (const Case& c : cases) {
      auto plan = plan_hadamard(f, 0x100, 0, 0x200, 0, 0x300, c.n, c.bs, c.rows);
      // An unexpected refusal still fails, because its message cannot equal a grid such as "3,2
      // 32". An unexpected plan fails in the same way on the grid comparison below.
      if (!plan) {
        EXPECT_EQ(plan.error().message(), c.want);
        continue;
      }
      ASSERT_EQ(plan->size(), 1u);
      const Dispatch& d = plan->front();
      EXPECT_EQ(d.pipeline, "hadamard");
      ASSERT_EQ(d.constants.size(), 3u);
      EXPECT_EQ(d.constants[0], llama ? 1u : 0u);
      EXPECT_EQ(d.constants[1], c.bs);
      EXPECT_EQ(std::to_string(d.groups[0]) + "," + std::to_string(d.groups[1]) + " " + std::to_string(d.constants[2]),
                c.want)
          << c.n << " " << c.bs;
      EXPECT_EQ(d.groups[2], 1u);
    }
  }
}

TEST(TablePlans, SituQRows) {
  PlanFacts f;
  f.llama_numerics = true;
  // 288 is 9 blocks of 32, so the width is accepted. The row takes 2 groups in x, and the 3 rows
  // become y.
  auto plan = plan_situ_q(f, 0x100, 288, 3, 0, 1.5f, 0.0f, 0x200);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].pipeline, "situ_q");
  EXPECT_EQ((*plan)[0].constants, std::vector<std::uint32_t>{1u});
  EXPECT_EQ((*plan)[0].groups, (std::array<std::uint64_t, 3>{2, 3, 1}));
  // 48 is one and a half blocks of 32.
  EXPECT_EQ(plan_situ_q(f, 0x100, 48, 1, 0, 1.0f, 0.0f, 0x200).error().message(),
            "situ_q: n (48) must be a multiple of 32");
  // No rows is not an error: the plan succeeds and holds no dispatch.
  EXPECT_TRUE(plan_situ_q(f, 0x100, 64, 0, 0, 1.0f, 0.0f, 0x200)->empty());
}

// Reads push entry `i` (an index into the list, not a byte offset) and keeps its low 32 bits.
// Addresses are compared through .bits directly so that nothing is cut off.
std::uint32_t push_word(const Dispatch& d, std::size_t i) { return static_cast<std::uint32_t>(d.push.at(i).bits); }

TEST(TablePlans, InkClipChecksAndConstants) {
  struct Case {
    std::int32_t w;
    bool dst;
    std::uint32_t kv_k, kv_v;
    std::string want;  // "" records one dispatch
  };
  // The multiple-of-32 rule holds only when there is a destination and at least one of kv_k and
  // kv_v is non-zero: 100 passes without dst, and 40 passes with both at 0. The 128 limit applies
  // without a destination too.
  const Case cases[] = {
      {96, true, 1, 1, ""},  // a q8 cache and whole 32-value blocks
      {100, true, 1, 0, "ink_clip_n: quantized KV requires w % 32 == 0 (got 100)"},
      {100, true, 0, 2, "ink_clip_n: quantized KV requires w % 32 == 0 (got 100)"},
      {100, false, 1, 1, ""},
      {40, true, 0, 0, ""},
      {129, false, 0, 0, "ink_clip_n: w=129 > 128"},
  };
  for (const Case& c : cases) {
    InkClipArgs a;
    a.x = 0x100, a.w = c.w, a.rows = 3, a.nt = 2, a.dst = c.dst ? 0x200 : 0, a.ring = 0;
    auto plan = plan_ink_clip("ink_clip_n", a, c.kv_k, c.kv_v);
    if (!c.want.empty()) {
      ASSERT_FALSE(plan) << c.w;
      EXPECT_EQ(plan.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(plan) << c.w;
    ASSERT_EQ(plan->size(), 1u);
    const Dispatch& d = plan->front();
    EXPECT_EQ(d.pipeline, "ink_clip");
    // One group for each of the 3 rows and 2 nt; the width does not enter the grid.
    EXPECT_EQ(d.groups, (std::array<std::uint64_t, 3>{3, 2, 1}));
    EXPECT_EQ(push_word(d, 9), 1u);                                  // the ring at least 1 (1 without dst)
    EXPECT_EQ(std::bit_cast<float>(push_word(d, 12)), 1.0f);  // no log factor: the floor pushed as 1
  }
  InkClipArgs a;
  a.x = 0x100, a.w = 128, a.rows = 1, a.nt = 3, a.dst = 0x200, a.ring = 4, a.pos_ptr = 0x300, a.dst_at0 = 5;
  // dst_at0 = 5 and pos0 = 7 are non-zero, so the zeros expected in entries 8 and 10 show that
  // pos_ptr overrides them.
  a.pos0 = 7, a.log_alpha = 0.5f, a.log_floor = 2.0f, a.which = 1;
  auto plan = plan_ink_clip("ink_clip_pos", a, 0, 0);
  ASSERT_TRUE(plan);
  const Dispatch& d = plan->front();
  EXPECT_EQ(d.push.at(3).bits, 0x300u);
  EXPECT_EQ(push_word(d, 8), 0u);  // the start row and position come from the device
  EXPECT_EQ(push_word(d, 9), 4u);
  EXPECT_EQ(push_word(d, 10), 0u);
  // With a log factor set the floor is pushed as given, unlike the 1 in the loop above.
  EXPECT_EQ(std::bit_cast<float>(push_word(d, 12)), 2.0f);
  EXPECT_EQ(push_word(d, 13), 1u);
  a.w = 200;
  // The refusal carries the name passed in, so callers sharing this planner can be told apart.
  EXPECT_EQ(plan_ink_clip("ink_clip_pos", a, 0, 0).error().message(), "ink_clip_pos: w=200 > 128");
}

TEST(TablePlans, InkAttentionGrids) {
  InkAttnArgs a;
  a.nh = 4, a.nkv = 2, a.hd = 128, a.rows = 70, a.at = 9, a.sc = 0x100;
  auto plan = plan_ink_attn(a);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[0].pipeline, "ink_attn");
  // One group for each head and chunk of rows. 70 rows make 2 chunks and 129 make 3, which fits
  // chunks of 64.
  EXPECT_EQ((*plan)[0].groups, (std::array<std::uint64_t, 3>{4, 2, 1}));
  EXPECT_EQ(push_word((*plan)[0], 10), 1u);  // ring 1 without a position word
  EXPECT_EQ((*plan)[1].pipeline, "ink_attn_merge");
  EXPECT_EQ((*plan)[1].groups, (std::array<std::uint64_t, 3>{4, 1, 1}));
  // The merge is told the chunk count, which must equal the y of the first dispatch: 2 here and 3
  // in the next case.
  EXPECT_EQ(push_word((*plan)[1], 3), 2u);
  // The device position: chunks from max_rows, rows and at pushed as 0.
  a.rows = 0, a.at = 0, a.max_rows = 129, a.ring = 0, a.pos_ptr = 0x200;
  plan = plan_ink_attn(a);
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)[0].groups, (std::array<std::uint64_t, 3>{4, 3, 1}));
  EXPECT_EQ(push_word((*plan)[0], 10), 1u);
  EXPECT_EQ(push_word((*plan)[1], 3), 3u);
  // No rows: only the merge, which writes zeros.
  a.pos_ptr = 0, a.max_rows = 0, a.rows = 0;
  plan = plan_ink_attn(a);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].pipeline, "ink_attn_merge");
  // Four heads cannot be shared evenly among 3. The shape is refused even though there are no rows
  // to process.
  a.nkv = 3;
  EXPECT_EQ(plan_ink_attn(a).error().message(), "ink_attn: unsupported shape nh=4 nkv=3 hd=128");
}

TEST(TablePlans, InkPrefillHeadWidths) {
  // 80 is not a multiple of 32, 160 is one but exceeds 128, and 0 passes both of those tests and
  // needs its own refusal.
  for (std::int32_t hd : {32, 64, 96, 128, 80, 160, 0}) {
    InkPrefillArgs a;
    a.nt = 9, a.nh = 6, a.nkv = 2, a.hd = hd, a.ring = 0;
    auto plan = plan_ink_attn_prefill(a);
    if (hd % 32 != 0 || hd > 128 || hd == 0) {
      EXPECT_EQ(plan.error().message(), "ink_attn_prefill: unsupported hd=" + std::to_string(hd));
      continue;
    }
    ASSERT_TRUE(plan) << hd;
    const Dispatch& d = plan->front();
    // The second constant is the head width in units of 32, so 96 gives 3.
    EXPECT_EQ(d.constants, (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(hd / 32)}));
    // The 9 nt share 3 groups in x, so a group covers more than one of them; the 6 heads get one
    // group each in y.
    EXPECT_EQ(d.groups, (std::array<std::uint64_t, 3>{3, 6, 1}));
    EXPECT_EQ(push_word(d, 16), 1u);  // the ring at least 1
  }
}

TEST(TablePlans, IndexerGrids) {
  // The planner returns a Plan directly, with no error to test. The sixth argument is the count
  // that sizes the grid: 7 gives 2 groups, and 0 gives an empty plan.
  const Plan pool = plan_qsa_pool(1, 2, 3, 4, 5, 7, 64, 10000.0f, 1e-6f);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].groups, (std::array<std::uint64_t, 3>{2, 1, 1}));
  EXPECT_TRUE(plan_qsa_pool(1, 2, 3, 4, 5, 0, 64, 10000.0f, 1e-6f).empty());
  // Two dispatches in a fixed order, qsa_score before qsa_select. The eighth argument, 17, comes
  // back as the number of qsa_select groups.
  const Plan sel = plan_qsa_select(1, 2, 3, 4, 5, 6, 0, 17, 80, 8, 64, 0);
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(sel[0].pipeline, "qsa_score");
  EXPECT_EQ(sel[0].groups, (std::array<std::uint64_t, 3>{64, 3, 1}));
  EXPECT_EQ(sel[1].pipeline, "qsa_select");
  EXPECT_EQ(sel[1].groups, (std::array<std::uint64_t, 3>{17, 1, 1}));
}

}  // namespace
}  // namespace torvex::vulkan

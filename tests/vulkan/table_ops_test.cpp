// The plans of the elementwise operations with checks: the block sizes of
// the transform and the int8 SiTU's row width, refused before anything is
// recorded.
#include <gtest/gtest.h>

#include <string>

#include "vulkan/table_ops.hpp"

namespace torvex::vulkan {
namespace {

TEST(TablePlans, HadamardBlockSizes) {
  struct Case {
    std::uint64_t n, bs, rows;
    std::string want;  // "x,y threads" or the refusal
  };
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
  for (bool llama : {false, true}) {
    PlanFacts f;
    f.llama_numerics = llama;
    for (const Case& c : cases) {
      auto plan = plan_hadamard(f, 0x100, 0, 0x200, 0, 0x300, c.n, c.bs, c.rows);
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
  auto plan = plan_situ_q(f, 0x100, 288, 3, 0, 1.5f, 0.0f, 0x200);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].pipeline, "situ_q");
  EXPECT_EQ((*plan)[0].constants, std::vector<std::uint32_t>{1u});
  EXPECT_EQ((*plan)[0].groups, (std::array<std::uint64_t, 3>{2, 3, 1}));
  EXPECT_EQ(plan_situ_q(f, 0x100, 48, 1, 0, 1.0f, 0.0f, 0x200).error().message(),
            "situ_q: n (48) must be a multiple of 32");
  EXPECT_TRUE(plan_situ_q(f, 0x100, 64, 0, 0, 1.0f, 0.0f, 0x200)->empty());
}

}  // namespace
}  // namespace torvex::vulkan

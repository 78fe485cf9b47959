// The split of routed experts between the device and the CPU: the user's
// switches read into one rule for every family, the quota and the adaptation.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "family_ops/expert_split.hpp"
#include "mat/device_fixture.hpp"
#include "mat/mat_fixture.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

constexpr float kSplitNaN = std::numeric_limits<float>::quiet_NaN();


// One rule for every value the switches can hold: a share that does not
// parse whole is no share, an empty TORVEX_FIXED_EXPERTS still counts, out of
// range clamps, NaN (given or adapted) is 0.
TEST(ExpertShare, OneRuleForTheSwitchValues) {
  struct Case {
    const char* share;
    const char* fixed;
    float adaptive;
    float want;
    bool want_fixed;
  } cases[] = {
      {nullptr, nullptr, 0.4f, 0.4f, false},  // the engine's own share
      {"0.25", nullptr, 0.4f, 0.25f, true},
      {"0.75", "1", 0.4f, 0.75f, true},       // a given share wins over the bare switch
      {nullptr, "1", 0.4f, 0.0f, true},       // the bare switch pins 0
      {nullptr, "", 0.4f, 0.0f, true},        // present, empty
      {"", nullptr, 0.4f, 0.4f, false},       // an empty share is none
      {"", "", 0.4f, 0.0f, true},
      {"lots", nullptr, 0.4f, 0.4f, false},   // no number
      {"0.5x", nullptr, 0.4f, 0.4f, false},   // not whole
      {"2", nullptr, 0.4f, 1.0f, true},       // out of range: clamped
      {"-1", nullptr, 0.4f, 0.0f, true},
      {"inf", nullptr, 0.4f, 1.0f, true},
      {"nan", nullptr, 0.4f, 0.0f, true},     // NaN: 0, never through the clamp
      {nullptr, nullptr, kSplitNaN, 0.0f, false},  // an adapted NaN likewise
      {nullptr, nullptr, 1.5f, 1.0f, false},
  };
  fixture::HybridSetup setup;
  ASSERT_TRUE(hybrid_gpu_status());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "share " << (c.share ? c.share : "(unset)") << ", fixed "
                                    << (c.fixed ? c.fixed : "(unset)") << ", adaptive " << c.adaptive);
    fixture::ScopedEnv share("TORVEX_DS_CPU_SHARE", c.share);
    fixture::ScopedEnv fixed("TORVEX_FIXED_EXPERTS", c.fixed);
    std::optional<ExpertSplit> cell;
    const ExpertShare got = expert_share(cell, c.adaptive);
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(got.fixed, c.want_fixed);
  }
}

// Without a device context the CPU takes every expert, whatever is set.
TEST(ExpertShare, WithoutAContextTheCpuTakesAll) {
  fixture::ScopedEnv off("TORVEX_DS_GPU", "0");
  reset_hybrid_gpu_context();
  fixture::ScopedEnv share("TORVEX_DS_CPU_SHARE", "0.25");
  std::optional<ExpertSplit> cell;
  const ExpertShare got = expert_share(cell, 0.4f);
  EXPECT_EQ(got.value, 1.0f);
  EXPECT_TRUE(got.fixed);
}

// A model reads the switches at its first split and keeps them.
TEST(ExpertShare, TheModelKeepsItsFirstReading) {
  fixture::HybridSetup setup;
  std::optional<ExpertSplit> cell;
  {
    fixture::ScopedEnv share("TORVEX_DS_CPU_SHARE", "0.25");
    EXPECT_EQ(expert_share(cell, 0.5f).value, 0.25f);
  }
  const ExpertShare later = expert_share(cell, 0.5f);
  EXPECT_EQ(later.value, 0.25f);
  EXPECT_TRUE(later.fixed);
  std::optional<ExpertSplit> other;  // another model reads afresh
  EXPECT_FALSE(expert_share(other, 0.5f).fixed);
}

TEST(ExpertShare, QuotaRoundsHalfAwayFromZero) {
  struct Case {
    float share;
    std::uint64_t cold, want;
  } cases[] = {{0.5f, 3, 2}, {0.5f, 1, 1}, {0.25f, 2, 1}, {0.2f, 2, 0}, {0.0f, 5, 0},
               {1.0f, 7, 7}, {-1.0f, 4, 0}, {kSplitNaN, 4, 0}, {0.5f, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(cpu_expert_quota(c.share, c.cold), c.want) << c.share << " of " << c.cold;
  EXPECT_EQ(cpu_expert_quota(std::numeric_limits<float>::infinity(), 3), UINT64_MAX);
}

TEST(ExpertShare, AdaptationMovesTowardTheFasterSide) {
  struct Case {
    float share;
    double t_dev, t_cpu;
    float want;
  } cases[] = {
      {0.5f, 3.0, 1.0, 0.5f + 0.1f * 0.5f},   // the device is slower: the CPU takes more
      {0.5f, 1.0, 3.0, 0.5f + 0.1f * -0.5f},  // and the other way round
      {0.95f, 1.0, 0.0, 1.0f},                // clamped at 1
      {0.02f, 0.0, 1.0, 0.0f},                // and at 0
      {0.5f, 0.0, 0.0, 0.5f},                 // no time taken: unchanged
      {0.5f, kSplitNaN, 1.0, 0.5f},
  };
  for (const Case& c : cases)
    EXPECT_EQ(adapted_share(c.share, c.t_dev, c.t_cpu), c.want) << c.share << " " << c.t_dev << " " << c.t_cpu;
}

// An expert's host view: its own rows and bytes of the stack, no device
// handle even where the stack has one.
TEST(ExpertHostView, TheExpertsBytesWithoutAHandle) {
  fixture::OwnedMat stack = fixture::random_mat(QuantType::F32, 6, 4, 7, true);
  stack.mat.handle = 3;
  const Mat v = expert_host_view(stack.mat, 2, 3);
  EXPECT_FALSE(v.handle);
  EXPECT_EQ(v.rows, 2u);
  EXPECT_EQ(v.cols, 4u);
  EXPECT_EQ(v.len, 2u * 4u * 4u);
  EXPECT_EQ(v.data, stack.mat.data + 2 * 2 * 4 * 4);
  EXPECT_TRUE(v.experts);
}

}  // namespace
}  // namespace torvex

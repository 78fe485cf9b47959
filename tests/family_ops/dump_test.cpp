// The shared dump and trace writers: file names, raw contents replaced on
// each call, the trace line's six values and sum, and the TOP5 line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "family_ops/dump.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

TEST(FamilyDump, TraceLine) {
  // Each value right-aligned in 12 columns with four decimals, the sum with six.
  const std::string blank(12, ' ');
  struct Case {
    std::vector<float> values;
    std::string name;
    std::int64_t layer;
    std::string want;
  };
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6}, "ffn_norm", 0,
       "TRACE ffn_norm-0 [      1.0000       2.0000       3.0000 ...       4.0000       5.0000       6.0000] "
       "sum=21.000000\n"},
      {{-10.067f, 0.25f, 123456.789f, 1e-5f}, "x", 2,
       "TRACE x-2 [    -10.0670       0.2500  123456.7891 ...       0.2500  123456.7891       0.0000] "
       "sum=123446.968750\n"},
      {{0.5f}, "result_norm", -1,
       "TRACE result_norm--1 [      0.5000 " + blank + " " + blank + " ... " + blank + " " + blank +
           "       0.5000] sum=0.500000\n"},
      {{}, "e", 0, "TRACE e-0 [" + std::string(38, ' ') + " ... " + std::string(38, ' ') + "] sum=-0.000000\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(family_trace_line(c.name, c.layer, c.values), c.want);
}

TEST(FamilyDump, Top5Line) {
  // Largest first, equal logits by ascending id, log-probabilities to four
  // decimals (the figures from a plain log-sum-exp); a smaller vocabulary
  // lists what it has.
  const float six[] = {0, 1, 2, 3, 4, 4};
  EXPECT_EQ(family_top5_line(7, six), "TOP5 7 4:-0.9444 5:-0.9444 3:-1.9444 2:-2.9444 1:-3.9444");
  const float two[] = {2.5f, -1};
  EXPECT_EQ(family_top5_line(0, two), "TOP5 0 0:-0.0298 1:-3.5298");
}

TEST(FamilyDump, FilesByLayerReplacedEachTime) {
  fixture::TempDir dir;
  const float a[] = {1.5f, -2.0f}, b[] = {7.0f};
  family_dump_tensor(dir.path(), false, "Kcur_nvfp4", 3, a);
  family_dump_tensor(dir.path(), false, "result_norm", -1, a);
  family_dump_tensor(dir.path(), false, "result_norm", -1, b);
  const std::vector<std::uint8_t> k = fixture::read_bytes(dir.file("Kcur_nvfp4-3.f32"));
  ASSERT_EQ(k.size(), sizeof a);
  EXPECT_EQ(std::memcmp(k.data(), a, sizeof a), 0);
  const std::vector<std::uint8_t> r = fixture::read_bytes(dir.file("result_norm.f32"));
  ASSERT_EQ(r.size(), sizeof b) << "the second dump replaces the first";
  EXPECT_EQ(std::memcmp(r.data(), b, sizeof b), 0);
}

}  // namespace
}  // namespace torvex

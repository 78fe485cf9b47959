// The shared dump and trace writers: file names, raw contents replaced on
// each call, and the trace line's six values and sum.
#include <gtest/gtest.h>

#include <cstring>

#include "family_ops/dump.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

TEST(FamilyDump, TraceLine) {
  const float four[] = {1, 2, 3, 4};
  EXPECT_EQ(family_trace_line("x", 2, four),
            "TRACE x-2 [           1            2            3 ...            2            3            4] "
            "sum=10.000000\n");
  const float one[] = {0.5f};
  const std::string blank(12, ' ');
  EXPECT_EQ(family_trace_line("result_norm", -1, one), "TRACE result_norm--1 [         0.5 " + blank + " " + blank +
                                                           " ... " + blank + " " + blank + "          0.5] sum=0.500000\n");
  EXPECT_EQ(family_trace_line("e", 0, {}), "TRACE e-0 [" + std::string(38, ' ') + " ... " + std::string(38, ' ') +
                                               "] sum=-0.000000\n");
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

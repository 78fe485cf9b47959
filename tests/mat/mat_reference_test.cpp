// The CPU roads against the NumPy reference (tests/reference/matlayer.py):
// the two input roundings of the reference road bit for bit, and reference-
// road products against float64 dot products of the dequantised rows.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "mat/products.hpp"
#include "mat_fixture.hpp"
#include "reference/matlayer_run.hpp"

namespace torvex {
namespace {

using fixture::random_floats;

// The tests collect named vectors, tensors and command lines in a MatlayerCases object, run them
// in one go in a temporary directory, and compare the answers with what the C++ code computes from
// the same data. The number returned by add picks an answer in the first test; the second relies
// on one add for each table row, in table order, so answers[k] belongs to mats[k]. Rounded inputs
// must agree in every bit, while products get a tolerance. Both tests skip when the reference
// cannot run.
TEST(MatReference, InputRoundingsBitForBit) {
  if (!fixture::reference_available()) GTEST_SKIP() << "skipped: /usr/bin/python3 with numpy is not available";
  fixture::MatlayerCases cases;
  // The length is no multiple of either block size: 4136 is 129 * 32 + 8 and 16 * 256 + 40. The
  // short tail is therefore compared too.
  std::vector<float> x = random_floats(4096 + 40, 1, -4.0f, 4.0f);
  // Halves: a block whose values divide to exact .5 steps, and ties of the
  // largest magnitude in a 256-value block.
  for (std::size_t i = 0; i < 32; ++i) x[i] = static_cast<float>(i) - 15.5f;
  x[256] = 2.5f;
  x[300] = -2.5f;
  // The third block of 256 holds nothing but zeros, so its largest magnitude is 0. The signs
  // alternate because the comparison of bits tells -0.0 from 0.0.
  for (std::size_t i = 512; i < 768; ++i) x[i] = (i % 2) ? -0.0f : 0.0f;
  cases.vector("x", x);
  const std::size_t r32 = cases.add("round32 x");
  const std::size_t r256 = cases.add("round256 x");
  fixture::TempDir dir;
  const auto answers = cases.run(dir);
  struct Case {
    const char* what;
    QuantType type;
    bool experts;
    std::size_t answer;
  };
  const Case table[] = {
      {"Q5_K without the flag: 128 blocks of 32", QuantType::Q5K, false, r32},
      {"Q5_K with the flag: 16 blocks of 256", QuantType::Q5K, true, r256},
      {"Q8_0 with the flag", QuantType::Q8_0, true, r32},
      {"IQ2_XS with the flag", QuantType::IQ2XS, true, r256},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    // The rounding works in place, so each case starts from a fresh copy of x.
    std::vector<float> got = x;
    round_reference_input(c.type, c.experts, got);
    const std::vector<float> want = fixture::answer_as<float>(answers[c.answer]);
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
          << "value " << i << ": " << got[i] << " vs " << want[i];
  }
}

TEST(MatReference, ReferenceRoadAgainstFloat64Products) {
  if (!fixture::reference_available()) GTEST_SKIP() << "skipped: /usr/bin/python3 with numpy is not available";
  fixture::ScopedEnv ref("TORVEX_CPU_REF", "1");
  struct Case {
    const char* name;
    QuantType type;
    std::uint64_t rows, cols;
    bool experts;
    float scale;
    const char* rounding;
  };
  const Case table[] = {
      {"q8_0", QuantType::Q8_0, 40, 512, false, 0.5f, "r32"},
      {"q5_k_experts", QuantType::Q5K, 24, 4096, true, 1.0f, "r256"},
      {"q5_k", QuantType::Q5K, 300, 4096, false, 1.25f, "r32"},
      {"q4_k", QuantType::Q4K, 30, 512, false, 2.0f, "none"},
      {"q6_k", QuantType::Q6K, 17, 512, true, 1.0f, "none"},
      {"f16", QuantType::F16, 9, 96, false, 1.0f, "none"},
      {"f32", QuantType::F32, 70, 96, false, 0.25f, "none"},
  };
  fixture::MatlayerCases cases;
  std::vector<fixture::OwnedMat> mats;
  std::vector<std::vector<float>> inputs;
  for (const Case& c : table) {
    fixture::OwnedMat m = fixture::random_mat(c.type, c.rows, c.cols, 5, c.experts, c.scale);
    // The tensor shape puts the row length first, the reverse of the rows and cols order in Mat.
    cases.builder.tensor(std::string(c.name) + ".w", {c.cols, c.rows}, *ggml_type_of(c.type), *m.bytes);
    inputs.push_back(random_floats(c.cols, 6, -2.0f, 2.0f));
    cases.vector(std::string(c.name) + ".x", inputs.back());
    cases.add(fmt::format("refdot {0}.w {0}.x {1} {2}", c.name, c.rounding, c.scale));
    mats.push_back(std::move(m));
  }
  fixture::TempDir dir;
  const auto answers = cases.run(dir);
  for (std::size_t k = 0; k < std::size(table); ++k) {
    SCOPED_TRACE(table[k].name);
    std::vector<float> y(table[k].rows);
    mat_vec(mats[k].mat, inputs[k], y);
    const std::vector<double> want = fixture::answer_as<double>(answers[k]);
    ASSERT_EQ(want.size(), y.size());
    // The allowance grows with the root of the row length and with the largest expected value: at
    // 4096 columns it is 2e-6 * 64 = 1.28e-4, times 1 + norm.
    double norm = 0.0;
    for (double v : want) norm = std::max(norm, std::fabs(v));
    for (std::size_t r = 0; r < y.size(); ++r)
      EXPECT_NEAR(y[r], want[r], 2e-6 * std::sqrt(static_cast<double>(table[k].cols)) * (1.0 + norm)) << "row " << r;
  }
}

}  // namespace
}  // namespace torvex

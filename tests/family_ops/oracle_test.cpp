// The hyper-connection mixing against the NumPy oracle's helpers
// (tests/reference/family_ops.py), on random inputs of several scales.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "family_ops/hyper_connection.hpp"
#include "json/json.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

// Writes the values as a bracketed list, which the script reads as a Python list literal. Nine
// significant digits are enough to give back the same float. The values must be finite, since nan
// and inf are not Python literals.
std::string floats_json(std::span<const float> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{:.9g}", i ? "," : "", v[i]);
  return out + "]";
}

TEST(HyperConnectionOracle, SinkhornAndMixesMatchTheReference) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  if (test::run_command("/usr/bin/python3 -c 'import numpy' 2>/dev/null").status != 0) GTEST_SKIP() << "no NumPy";
  // A fixed seed repeats the same inputs on each run. The draws come in sequence from one
  // generator, so adding or moving a case changes the values of those after it, including streams
  // and branch.
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  struct Case {
    std::array<float, 24> logits, base;
    std::array<float, 3> scale;
    float eps;
    std::uint64_t iterations;
  };
  std::vector<Case> cases;
  // Three spreads and four iteration counts make 12 cases. The wide spread gives strongly uneven
  // rows, and count 0 covers the smallest setting.
  for (const float spread : {0.1f, 1.0f, 8.0f})
    for (const std::uint64_t iterations : {0u, 1u, 3u, 20u}) {
      Case c{};
      for (float& v : c.logits) v = spread * normal(rng);
      for (float& v : c.base) v = normal(rng);
      // Keeps the scales at 0.5 or above, so none of them cancels its logits.
      for (float& v : c.scale) v = 0.5f + std::fabs(normal(rng));
      // The cases with 3 iterations run without eps; the others use 1e-6.
      c.eps = iterations == 3 ? 0.0f : 1e-6f;
      c.iterations = iterations;
      cases.push_back(c);
    }
  const std::size_t n = 5;
  std::vector<float> streams(4 * n), branch(n);
  for (float& v : streams) v = normal(rng);
  for (float& v : branch) v = normal(rng);

  // One line of the reference per case: res, pre, post, pre-mix, post-mix.
  fixture::TempDir dir;
  std::string script = "import json, sys\nsys.path.insert(0, '" + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/reference')\n"
                       "import family_ops as fo\n";
  script += "streams = " + floats_json(streams) + "\nbranch = " + floats_json(branch) + "\n";
  for (const Case& c : cases) {
    // A case prints one line of 16 + 4 + 4 + 5 + 20 = 49 numbers. The reference returns matrix,
    // pre and post separately, while the C++ result holds them one after another.
    script += fmt::format(
        "res, pre, post = fo.sinkhorn_mix({}, {}, {}, {:.9g}, {})\n"
        "print(json.dumps([float(x) for x in list(res) + list(pre) + list(post)"
        " + list(fo.hc_pre_mix(streams, pre)) + list(fo.hc_post_mix(branch, streams, res, post))]))\n",
        floats_json(c.logits), floats_json(c.scale), floats_json(c.base), c.eps, c.iterations);
  }
  const std::string path = dir.file("oracle.py");
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(script.data(), 1, script.size(), f);
  // Closing writes out the buffered text, which has to happen before Python opens the file.
  std::fclose(f);
  const test::CommandOutput out = test::run_command("/usr/bin/python3 " + path);
  ASSERT_EQ(out.status, 0) << out.out;

  std::size_t line_start = 0;
  for (const Case& c : cases) {
    // The output is read line by line in the order in which the cases were written to the script.
    const std::size_t line_end = out.out.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos);
    const JsonValue expected = json_read(out.out.substr(line_start, line_end - line_start)).value();
    line_start = line_end + 1;
    const HcMix mix = hc_sinkhorn_mix(c.logits, c.scale, c.base, c.eps, c.iterations);
    std::vector<float> got(mix.begin(), mix.end());
    std::vector<float> pre_out(n), post_out(4 * n);
    // Entries 16 to 19 of the mix are the pre weights. Both sides use their own mix here, so a
    // difference in it carries on into the pre-mix and post-mix.
    hc_pre_mix(streams, {mix[16], mix[17], mix[18], mix[19]}, pre_out);
    hc_post_mix(branch, streams, mix, post_out);
    // Appended in the order the script prints, so that one index fits both lists.
    got.insert(got.end(), pre_out.begin(), pre_out.end());
    got.insert(got.end(), post_out.begin(), post_out.end());
    ASSERT_EQ(expected.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const double want = *(*expected.as_array())[i].as_f64();
      // The tolerance grows with the value: 2e-6 near zero, 8e-6 at 3. This allows for float
      // rounding in large sums without being too strict on small ones.
      EXPECT_NEAR(got[i], want, 2e-6 * (1.0 + std::fabs(want))) << "iterations " << c.iterations << " value " << i;
    }
  }
}

}  // namespace
}  // namespace torvex

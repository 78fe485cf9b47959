// The routed-expert FFN in each of its three forms (the grouped device
// products on the host reference back end, the CPU batch on the quantised
// kernels, one record at a time) against the NumPy oracle of
// tests/reference/family_ops.py, with and without the SwiGLU clamp.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "family_ops/experts_ffn.hpp"
#include "mat/device.hpp"
#include "mat/device_fixture.hpp"
#include "mat/mat_fixture.hpp"
#include "quant/dequant.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::OwnedMat;

// A token's experts over matrices the test owns.
struct Experts {
  // Keeps the matrix bytes alive: the routes hold views of them, so an Experts object has to
  // outlive each call that is given its routes.
  std::vector<OwnedMat> owned;
  std::vector<ExpertRoute> routes;
};

// Makes one expert per weight. Gate and up have n_ff rows and n_in columns, down has n_out rows
// and n_ff columns, so the hidden values of the first two feed the third. Each expert uses three
// seeds in a row: a seed of 11 with three weights takes 11 to 19, and no two matrices share one.
Experts make_experts(QuantType type, std::uint64_t n_in, std::uint64_t n_ff, std::uint64_t n_out,
                     std::initializer_list<float> weights, std::uint32_t seed) {
  Experts e;
  const bool experts_flag = type != QuantType::F32;
  for (float w : weights) {
    OwnedMat g = fixture::random_mat(type, n_ff, n_in, seed++, experts_flag);
    OwnedMat u = fixture::random_mat(type, n_ff, n_in, seed++, experts_flag);
    OwnedMat d = fixture::random_mat(type, n_out, n_ff, seed++, experts_flag);
    e.routes.push_back({g.mat, u.mat, d.mat, w});
    // The routes already hold views taken from g, u and d, so the copies stored here must share
    // their bytes with the originals, which end with this pass of the loop.
    e.owned.insert(e.owned.end(), {g, u, d});
  }
  return e;
}

// Gives the oracle the values that the stored bytes stand for. With Q8_0 these differ slightly
// from the floats first encoded, and comparing against those would add the encoding error to the
// result.
std::vector<float> decoded(const Mat& m) {
  std::vector<float> v(m.rows * m.cols);
  dequantize_row(m.quant, m.data, m.len, v.data(), v.size());
  return v;
}

// A failed ASSERT leaves only this helper, not its caller: the test is marked as failed, but the
// oracle goes on.
void write_floats(const std::string& path, std::span<const float> v) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(v.data(), sizeof(float), v.size(), f), v.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// Uses EXPECT because ASSERT needs a function that returns void. A file that cannot be opened
// gives an empty vector, which then fails the size check in expect_close.
std::vector<float> read_floats(const std::string& path, std::size_t n) {
  std::vector<float> v(n);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (!f) return {};
  EXPECT_EQ(std::fread(v.data(), sizeof(float), n, f), n);
  std::fclose(f);
  return v;
}

// The path is tested first, so no shell is started where the interpreter is absent. The import
// then has to end with status 0.
bool have_numpy() {
  return std::filesystem::exists("/usr/bin/python3") &&
         test::run_command("/usr/bin/python3 -c 'import numpy' 2>/dev/null").status == 0;
}

// fo.experts_ffn on the decoded matrices; quantised: the inputs of the
// products as the quantised CPU kernels read them.
std::vector<float> oracle(const Experts& e, std::span<const float> x, float limit, std::size_t n_out,
                          bool quantised) {
  // The directory has to last until the result is read at the end of the function, since the
  // inputs, the script and the output all live in it.
  fixture::TempDir dir;
  std::string script = "import numpy as np, sys\nsys.path.insert(0, '" + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/reference')\n"
                       "import family_ops as fo\n"
                       "def m(name, rows, cols):\n"
                       "    return np.fromfile(name, dtype=np.float32).reshape(rows, cols)\n"
                       "routes = []\n";
  // Writes three files per expert, numbered by expert and then by gate, up and down: the down
  // matrix of the second expert is m1_2.f32. The rows and columns go into the script because the
  // raw files carry no shape.
  for (std::size_t i = 0; i < e.routes.size(); ++i) {
    const ExpertRoute& r = e.routes[i];
    std::string names[3];
    const Mat* mats[3] = {&r.gate, &r.up, &r.down};
    for (int j = 0; j < 3; ++j) {
      names[j] = dir.file(fmt::format("m{}_{}.f32", i, j));
      write_floats(names[j], decoded(*mats[j]));
    }
    // Nine significant digits are enough to bring a 32-bit float back exactly, so the oracle
    // weighs the experts with the same values as the code under test.
    script += fmt::format("routes.append((m('{}', {}, {}), m('{}', {}, {}), m('{}', {}, {}), {:.9g}))\n", names[0],
                          r.gate.rows, r.gate.cols, names[1], r.up.rows, r.up.cols, names[2], r.down.rows,
                          r.down.cols, r.weight);
  }
  const std::string xin = dir.file("x.f32"), out = dir.file("out.f32");
  write_floats(xin, x);
  // The limit is passed as a quoted string to Python's float because a NaN limit prints as nan,
  // which float accepts but which would be an unknown name if written bare.
  script += fmt::format(
      "x = np.fromfile('{}', dtype=np.float32)\n"
      "fo.experts_ffn(routes, x, np.float32(float('{}')), {}, quantised={}).astype(np.float32).tofile('{}')\n",
      xin, limit, n_out, quantised ? "True" : "False", out);
  const std::string path = dir.file("oracle.py");
  std::FILE* f = std::fopen(path.c_str(), "w");
  EXPECT_NE(f, nullptr);
  if (!f) return {};
  std::fwrite(script.data(), 1, script.size(), f);
  std::fclose(f);
  // Sending the error stream to the output puts a Python traceback into the failure message.
  const test::CommandOutput run = test::run_command("/usr/bin/python3 " + path + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.out;
  return read_floats(out, n_out);
}

// The allowance has a fixed and a relative part: with tol 2e-3, a wanted value of 3 may be off by
// 8e-3 and a wanted 0 by 2e-3. The sizes are asserted first because the loop indexes both spans.
void expect_close(std::span<const float> got, std::span<const float> want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * (1.0f + std::fabs(want[i]))) << "value " << i;
}

std::size_t count_ops(const std::vector<std::string>& ran, std::string_view op) {
  return static_cast<std::size_t>(std::count(ran.begin(), ran.end(), op));
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(SwigluClamped, LimitsAndNaNs) {
  // The plain form without a limit: the gate times its own sigmoid, times the up value. The cases
  // whose limit does not count expect exactly this.
  auto silu_u = [](float g, float u) { return g * (1.0f / (1.0f + std::exp(-g))) * u; };
  struct Case {
    const char* what;
    float g, u, limit, want;
  } cases[] = {
      {"clamped gate and up", 10.0f, -9.0f, 7.0f, 7.0f / (1.0f + std::exp(-7.0f)) * -7.0f},
      {"inside the limit", 0.5f, -0.25f, 7.0f, 0.5f / (1.0f + std::exp(-0.5f)) * -0.25f},
      {"no limit", 10.0f, -9.0f, 0.0f, silu_u(10.0f, -9.0f)},
      {"limit at the threshold is none", 10.0f, -9.0f, 1e-6f, silu_u(10.0f, -9.0f)},
      {"NaN limit is none", 10.0f, -9.0f, kNaN, silu_u(10.0f, -9.0f)},
      {"just above the threshold", 1.0f, 1.0f, 2e-6f, 2e-6f / (1.0f + std::exp(-2e-6f)) * 2e-6f},
      {"NaN gate becomes the limit", kNaN, 1.0f, 3.0f, 3.0f / (1.0f + std::exp(-3.0f)) * 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Allows a few units in the last place, because the wanted values are computed with std::exp
    // here and may round differently.
    EXPECT_FLOAT_EQ(swiglu_clamped(c.g, c.u, c.limit), c.want);
  }
  // Stands outside the table because NaN equals nothing, itself included. The two inputs differ: a
  // NaN gate turns into the limit, a NaN up value passes through.
  EXPECT_TRUE(std::isnan(swiglu_clamped(1.0f, kNaN, 3.0f))) << "a NaN up value stays NaN";
}

// The eight-value form against the one-value form, bit for bit: lengths
// with and without a tail, values inside and outside the exponential's
// lane range, NaNs and infinities of either input, each kind of limit.
TEST(SwigluClamped, EachValueHasTheBitsOfTheOneValueForm) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const float specials[] = {kNaN, -kNaN, kInf, -kInf, 0.0f, -0.0f, 7.0f, -7.0f, 86.9f, -86.9f, 87.5f, -90.0f, 1e-30f};
  std::vector<float> g, u;
  std::uint32_t s = 12345;
  // The unsigned product wraps, which keeps the sequence the same on every run. The shift leaves
  // 24 bits, from 0 to 2^24 - 1; taking off 2^23 and dividing by 2^19 gives values from -16 up to
  // just below 16, each exact in a float.
  const auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<std::int32_t>(s >> 8) - (1 << 23)) / static_cast<float>(1 << 19);
  };
  for (int i = 0; i < 300; ++i) {
    g.push_back(next());
    u.push_back(next());
  }
  // The 13 specials land on gates 17 to 113 and on up values 130 to 226, so no pair has both. The
  // step of 8 puts at most one into each group of eight.
  for (std::size_t i = 0; i < std::size(specials); ++i) {
    // A special gate among ordinary values, a special up value elsewhere.
    g[17 + 8 * i] = specials[i];
    u[130 + 8 * i] = specials[i];
  }
  for (const float limit : {0.0f, 1e-6f, 2e-6f, 7.0f, kNaN, 100.0f}) {
    // Covers no values, a tail alone, one full group, and 37 groups with a tail of 3. Just the
    // longest run reaches the specials.
    for (const std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{299}}) {
      SCOPED_TRACE(fmt::format("limit {} over {} values", limit, n));
      std::vector<float> got(n, -1.0f);
      // g and u always hold 300 values, so the length of got sets how many are computed.
      swiglu_clamped_each(g, u, limit, got);
      for (std::size_t i = 0; i < n; ++i) {
        const float want = swiglu_clamped(g[i], u[i], limit);
        // Compares bit patterns because == would fail on equal NaNs and would accept 0.0 for -0.0.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want))
            << "value " << i << ": g " << g[i] << ", u " << u[i];
      }
    }
  }
}

TEST(CpuExpertsFfn, EmptyListGivesZeros) {
  const std::vector<float> x(8, 1.0f);
  EXPECT_EQ(cpu_experts_ffn({}, x, 0.0f, 5), std::vector<float>(5, 0.0f));
  const TimedExperts t = cpu_experts_ffn_timed({}, x, 0.0f, 3);
  EXPECT_EQ(t.out, std::vector<float>(3, 0.0f));
  EXPECT_GE(t.seconds, 0.0f);
}

// The CPU batch: quantised expert slices, one quantisation of the input.
TEST(CpuExpertsFfn, CpuBatchMatchesTheOracle) {
  if (!have_numpy()) GTEST_SKIP() << "no /usr/bin/python3 with NumPy";
  // The null value leaves the variable unset, so a setting inherited from the shell cannot change
  // which form runs.
  fixture::ScopedEnv ref("TORVEX_CPU_REF", nullptr);
  const std::uint64_t n_in = 256, n_ff = 256, n_out = 64;
  // The expert of weight 0 must add nothing to the sum, whether it is computed or passed over.
  const Experts e = make_experts(QuantType::Q8_0, n_in, n_ff, n_out, {0.5f, 0.0f, 0.3f}, 11);
  const std::vector<float> x = fixture::random_floats(n_in, 5, -0.2f, 0.2f);
  for (const float limit : {0.0f, 1.5f}) {
    SCOPED_TRACE(fmt::format("limit {}", limit));
    const std::vector<float> want = oracle(e, x, limit, n_out, true);
    const std::vector<float> got = cpu_experts_ffn(e.routes, x, limit, n_out);
    expect_close(got, want, 2e-3f);
    const TimedExperts timed = cpu_experts_ffn_timed(e.routes, x, limit, n_out);
    // Exact equality holds the timed form to the very floats of the untimed one, not just to the
    // tolerance.
    EXPECT_EQ(timed.out, got);
    EXPECT_GE(timed.seconds, 0.0f);
  }
}

// One record at a time: matrices the CPU forms refuse.
TEST(CpuExpertsFfn, OneAtATimeMatchesTheOracle) {
  if (!have_numpy()) GTEST_SKIP() << "no /usr/bin/python3 with NumPy";
  fixture::ScopedEnv ref("TORVEX_CPU_REF", "1");
  const std::uint64_t n_in = 48, n_ff = 40, n_out = 24;
  const Experts e = make_experts(QuantType::F32, n_in, n_ff, n_out, {0.25f, 0.6f, 0.0f, 0.15f}, 31);
  const std::vector<float> x = fixture::random_floats(n_in, 6, -1.0f, 1.0f);
  // A NaN limit counts as no limit, so it must give what 0 gives.
  for (const float limit : {0.0f, 1.5f, kNaN}) {
    SCOPED_TRACE(fmt::format("limit {}", limit));
    expect_close(cpu_experts_ffn(e.routes, x, limit, n_out), oracle(e, x, limit, n_out, false), 1e-5f);
  }
}

// The grouped device products: every slice resident on the device; one
// upload of x for all gate and up products and one of the activations for
// all downs.
TEST(CpuExpertsFfn, DeviceBatchMatchesTheOracleOnTheHostReference) {
  if (!have_numpy()) GTEST_SKIP() << "no /usr/bin/python3 with NumPy";
  const std::uint64_t n_in = 64, n_ff = 32, n_out = 48;
  const std::vector<float> x = fixture::random_floats(n_in, 7, -1.0f, 1.0f);
  for (const float limit : {0.0f, 1.5f}) {
    SCOPED_TRACE(fmt::format("limit {}", limit));
    // A new setup for each limit gives a fresh device context. The handles set below belong to it,
    // which is why the experts are also made inside the loop.
    fixture::HybridSetup s;
    HybridGpuContext* ctx = hybrid_gpu_context();
    ASSERT_NE(ctx, nullptr);
    Experts e = make_experts(QuantType::F32, n_in, n_ff, n_out, {0.5f, 0.25f, 0.125f}, 51);
    for (ExpertRoute& r : e.routes)
      for (Mat* m : {&r.gate, &r.up, &r.down}) {
        // The handle goes on the route's own Mat, which the call reads; the matrix in owned stays
        // without one.
        m->handle = place_resident(*ctx, *m);
        ASSERT_TRUE(m->handle.has_value());
      }
    // Clears the log after the placement, so that the count below covers the call alone.
    s.backends[0]->ran.clear();
    const std::vector<float> got = cpu_experts_ffn(e.routes, x, limit, n_out);
    EXPECT_EQ(count_ops(s.backends[0]->ran, "upload"), 2u);
    expect_close(got, oracle(e, x, limit, n_out, false), 2e-4f);
  }
}

// One gate without a device handle: no device batch, and the CPU batch
// refuses slices with handles, so each product runs on its own matrix's
// device or the CPU; the sum is the same.
TEST(CpuExpertsFfn, MixedResidenceFallsToOneAtATime) {
  if (!have_numpy()) GTEST_SKIP() << "no /usr/bin/python3 with NumPy";
  const std::uint64_t n_in = 64, n_ff = 32, n_out = 48;
  const std::vector<float> x = fixture::random_floats(n_in, 8, -1.0f, 1.0f);
  fixture::HybridSetup s;
  HybridGpuContext* ctx = hybrid_gpu_context();
  ASSERT_NE(ctx, nullptr);
  Experts e = make_experts(QuantType::F32, n_in, n_ff, n_out, {0.5f, 0.25f, 0.125f}, 71);
  // Places every matrix except the gate of the second expert: 3 times 3 less 1 leaves 8 with a
  // handle, the number of uploads expected below.
  for (std::size_t i = 0; i < e.routes.size(); ++i)
    for (Mat* m : {&e.routes[i].gate, &e.routes[i].up, &e.routes[i].down})
      if (!(i == 1 && m == &e.routes[i].gate)) m->handle = place_resident(*ctx, *m);
  s.backends[0]->ran.clear();
  const std::vector<float> got = cpu_experts_ffn(e.routes, x, 1.5f, n_out);
  EXPECT_EQ(count_ops(s.backends[0]->ran, "upload"), 8u) << "one upload per resident product";
  expect_close(got, oracle(e, x, 1.5f, n_out, false), 2e-4f);
}

}  // namespace
}  // namespace torvex

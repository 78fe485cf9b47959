// Hyper-connection mixing, expert routing and the YaRN rotation: their edge
// cases here, their arithmetic against the NumPy reference below.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "base/run_env.hpp"
#include "family_ops/env.hpp"
#include "family_ops/hyper_connection.hpp"
#include "family_ops/load.hpp"
#include "family_ops/rope_yarn.hpp"
#include "family_ops/routing.hpp"
#include "family_ops/switches.hpp"
#include "gguf/model_file.hpp"
#include "mat/products.hpp"
#include "reference/matlayer_run.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using fixture::random_floats;

// Builds the fixed-size arrays that the mixing calls take from the vectors random_floats returns.
// The vector must hold at least N values, because copy_n reads N of them without checking the
// length; anything after them is ignored.
template <std::size_t N>
std::array<float, N> arr(const std::vector<float>& v) {
  // Value-initialised, so the array holds zeros until the copy fills it.
  std::array<float, N> a{};
  std::copy_n(v.begin(), N, a.begin());
  return a;
}

// Fixes the layout of the 24 results on inputs with known answers: entries 0 to 15 are the 4 x 4
// stream matrix, 16 to 19 the weights of the pre-mix and 20 to 23 those of the post-mix.
TEST(HcSinkhornMix, UniformIterationsAndEps) {
  const std::array<float, 24> zero{};
  // With zero logits and a zero base the four entries of a matrix row are equal, so one
  // normalisation gives 1/4 for each. The other two groups come out as 0.5 and 1.0, the values of
  // a sigmoid and of twice a sigmoid at zero. Eps is 0 here so that the results are exact.
  const HcMix m = hc_sinkhorn_mix(zero, {1.0f, 1.0f, 1.0f}, zero, 0.0f, 1);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], 0.25f);
  for (int i = 16; i < 20; ++i) EXPECT_EQ(m[i], 0.5f);
  for (int i = 20; i < 24; ++i) EXPECT_EQ(m[i], 1.0f);

  const auto logits = arr<24>(random_floats(24, 3, -3.0f, 3.0f));
  const auto base = arr<24>(random_floats(24, 4));
  // A count of 0 must give the very values of a count of 1, so the first normalisation is not
  // skipped when no iterations are asked for.
  EXPECT_EQ(hc_sinkhorn_mix(logits, {0.7f, 1.1f, 0.9f}, base, 1e-6f, 0),
            hc_sinkhorn_mix(logits, {0.7f, 1.1f, 0.9f}, base, 1e-6f, 1));

  // A huge logit makes its row one-hot before the columns are normalised;
  // with eps > 0 no normaliser is zero.
  std::array<float, 24> big{};
  // The input holds eight other values before the matrix while the result holds the matrix first,
  // so input entry 8 + 1 comes out as entry 1. That is why the check below compares h[1] with
  // h[0], its neighbour in the same row.
  big[8 + 1] = 1000.0f;
  const HcMix h = hc_sinkhorn_mix(big, {1.0f, 1.0f, 1.0f}, zero, 1e-3f, 20);
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(std::isfinite(h[i]));
    // The three neighbours of the huge logit would underflow to zero in a plain softmax; eps keeps
    // them positive, so later divisions stay finite through all 20 iterations.
    EXPECT_GT(h[i], 0.0f);
  }
  EXPECT_GT(h[1], h[0]);
}

// Uses weights that select or keep streams unchanged, so the results can be compared exactly with
// the input. The four streams lie one after another, n values each.
TEST(HcMixing, PreAndPostMixEdgeCases) {
  // A length that is no multiple of 4 or 8, so a loop working in such groups has a remainder to
  // handle.
  const std::size_t n = 13;
  const std::vector<float> streams = random_floats(4 * n, 7);
  std::vector<float> pre(n);
  // Weight 1 on the first stream and 0 on the rest must return the first n values of the buffer.
  hc_pre_mix(streams, {1.0f, 0.0f, 0.0f, 0.0f}, pre);
  EXPECT_EQ(pre, std::vector<float>(streams.begin(), streams.begin() + n));

  // Starting from zeros leaves entries 20 to 23, the post weights, at 0, so the random branch adds
  // nothing. Entries 0, 5, 10 and 15 are the diagonal of the 4 x 4 matrix, which maps each stream
  // to itself.
  HcMix identity{};
  identity[0] = identity[5] = identity[10] = identity[15] = 1.0f;
  std::vector<float> out(4 * n);
  hc_post_mix(random_floats(n, 8), streams, identity, out);
  EXPECT_EQ(out, streams);
}

// Checks two things about hc_site_mix: a batch of two tokens gives the same bits as two calls with
// one token, and the mix equals the one built step by step from mat_vec and hc_sinkhorn_mix.
TEST(HcSiteMix, OneTokenFusedEqualsTheSeparateProducts) {
  const std::size_t n_embd = 64;
  // One row per logit, 24 in all, and 4 * 64 = 256 columns, because the matrix reads the four
  // streams of a token joined together. 256 is also a whole number of the 32-value blocks that
  // Q8_0 uses.
  const std::vector<float> fn_values = random_floats(24 * 4 * n_embd, 1, -0.2f, 0.2f);
  const std::vector<std::uint8_t> fn_bytes = fixture::encode_rows(QuantType::Q8_0, fn_values, 4 * n_embd);
  const std::vector<float> q_values = random_floats(48 * n_embd, 2);
  const std::vector<std::uint8_t> q_bytes = fixture::encode_rows(QuantType::F32, q_values, n_embd);
  HcBlock block;
  // The Mat is given the address and size of fn_bytes, so that vector has to stay alive and
  // unchanged while the block is in use. The same holds for q and q_bytes below.
  block.fn = Mat{std::nullopt, fn_bytes.data(), fn_bytes.size(), 24, 4 * n_embd, 1.0f, false, QuantType::Q8_0, "fn"};
  block.base = arr<24>(random_floats(24, 3));
  block.scale = {0.5f, 0.25f, 2.0f};
  const Mat q{std::nullopt, q_bytes.data(), q_bytes.size(), 48, n_embd, 0.5f, false, QuantType::F32, "q"};
  const HcSettings settings{1e-6f, 20, 1e-6f};

  // The outer index is the token. A token has 256 stream values for the mix and, in inputs, 64
  // values that match the column count of q.
  const std::vector<std::vector<float>> streams = {random_floats(4 * n_embd, 4), random_floats(4 * n_embd, 5)};
  const std::vector<std::vector<float>> inputs = {random_floats(n_embd, 6), random_floats(n_embd, 7)};
  const std::vector<Mat> extra = {q, q};
  const HcSiteResult both = hc_site_mix(block, settings, streams, extra, inputs);
  ASSERT_EQ(both.mixes.size(), 2u);
  ASSERT_EQ(both.extras.size(), 2u);
  // An extra product keeps the rows of all tokens in one buffer: 48 values for token 0, then 48
  // for token 1.
  ASSERT_EQ(both.extras[0].size(), 2 * 48u);
  for (std::size_t t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    // subspan(t, 1) passes the same data as a batch of one token, so a difference from the batch
    // result can come only from how the tokens are grouped.
    const HcSiteResult one = hc_site_mix(block, settings, std::span(streams).subspan(t, 1), extra,
                                         std::span(inputs).subspan(t, 1));
    EXPECT_EQ(one.mixes[0], both.mixes[t]);
    // Token t owns the values from 48 * t up to 48 * (t + 1) in the batch buffer; for t = 1 that
    // is 48 to 95.
    for (std::size_t j = 0; j < 2; ++j)
      EXPECT_EQ(one.extras[j], std::vector<float>(both.extras[j].begin() + 48 * t, both.extras[j].begin() + 48 * (t + 1)));
    // The mix is the Sinkhorn mix of fn on the RMS-normalised streams.
    double ss = 0.0;
    // The squares are summed in double and the mean is turned into float before 1e-6 is added
    // under the root. The comparison below is exact, so changing this order or precision could
    // change the last bits and fail the test.
    for (float v : streams[t]) ss += static_cast<double>(v) * v;
    const float d = std::sqrt(static_cast<float>(ss / streams[t].size()) + 1e-6f);
    std::vector<float> y(streams[t].size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = streams[t][i] / d;
    std::vector<float> logits(24);
    // The plain product of the same quantised matrix, giving the 24 logits that the fused call
    // computes internally.
    mat_vec(block.fn, y, logits);
    EXPECT_EQ(one.mixes[0], hc_sinkhorn_mix(arr<24>(logits), block.scale, block.base, 1e-6f, 20));
  }
}

// Covers the routing rule: the score is the square root of the softplus of the logit, the bias
// affects the choice but not the weight, and the chosen experts come back with the highest key
// first.
TEST(RouteExperts, SoftplusBranchTiesAndWeights) {
  // 20 takes ln(1 + e^x); 20.5 is used unchanged.
  const std::vector<float> logits = {20.0f, 20.5f};
  const std::vector<float> zero(2, 0.0f);
  // No bias, no normalisation and scale 1, so the weights are the bare scores. Expert 1 comes
  // first because 20.5 is the larger logit.
  const auto r = deepseek_route_experts(logits, zero, 2, false, 1.0f);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].expert, 1u);
  EXPECT_EQ(r[0].weight, std::sqrt(20.5f));
  // Near e^20, about 4.85e8, neighbouring floats are 32 apart, so the added 1 is lost and the
  // result is close to the root of 20. The expected value is written with the same float
  // operations to allow an exact comparison.
  EXPECT_EQ(r[1].weight, std::sqrt(std::log(1.0f + std::exp(20.0f))));

  // Equal keys: lower index first; k = 1 with normalise weighs scale x score.
  const std::vector<float> equal = {0.3f, 1.0f, 1.0f, -2.0f};
  const std::vector<float> bias(4, 0.0f);
  testing::internal::CaptureStderr();
  const auto one = [&] {
    // An empty value still turns the margin line on, since what counts is that the variable is
    // set. The lambda ends the setting right after the call, so later calls start without it.
    fixture::ScopedEnv margin("TORVEX_DS_MARGIN", "");
    return deepseek_route_experts(equal, bias, 1, true, 2.5f);
  }();
  // Experts 1 and 2 share the key of logit 1.0. The lower index is chosen, the other is reported
  // as next, and the margin between them is 0.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "margin 0.0000 sel=[1] next=2\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].expert, 1u);
  // Dividing a single score by its own sum would give a weight of 2.5 whatever the logit; the
  // expected value shows that this division is not made for k = 1.
  EXPECT_EQ(one[0].weight, 2.5f * std::sqrt(std::log(1.0f + std::exp(1.0f))));

  // A large bias selects a weak expert; its weight still comes from its score.
  const std::vector<float> pushed = {0.0f, 0.0f, 0.0f, 10.0f};
  // Expert 3 has the lowest logit, but its bias of 10 puts it first. The second place is a tie
  // between experts 1 and 2, which goes to 1.
  const auto b = deepseek_route_experts(equal, pushed, 2, true, 1.0f);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].expert, 3u);
  const float s3 = std::sqrt(std::log(1.0f + std::exp(-2.0f))), s1 = std::sqrt(std::log(1.0f + std::exp(1.0f)));
  // The scores are about 0.356 for expert 3 and 1.146 for expert 1, so the weight is 0.356 /
  // 1.502, about 0.237. Had the bias entered the score, the weight would be far larger. The 1e-20
  // keeps the divisor above zero when all scores vanish.
  EXPECT_EQ(b[0].weight, s3 / (s3 + s1 + 1e-20f));

  // No margin line when k covers every expert; k = 0 chooses none; k > n all.
  testing::internal::CaptureStderr();
  {
    // The switch is on for these three calls, so the empty output checked below comes from the
    // values of k and not from a missing setting. k = 0 prints nothing either.
    fixture::ScopedEnv margin("TORVEX_DS_MARGIN", "1");
    EXPECT_EQ(deepseek_route_experts(equal, bias, 4, true, 1.0f).size(), 4u);
    EXPECT_TRUE(deepseek_route_experts(equal, bias, 0, true, 1.0f).empty());
    EXPECT_EQ(deepseek_route_experts(equal, bias, 9, true, 1.0f).size(), 4u);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A comparison with NaN is false both ways, which would break the strict ordering a sort relies
// on. The routing therefore needs a fixed place for such keys: after the numbers, ordered by index
// among themselves.
TEST(RouteExperts, NanKeysRankAfterEveryNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> logits = {nan, -1.0f, nan, 3.0f, 0.5f};
  // Expert 3 has the highest logit, but a NaN bias makes its key NaN as well, so it ends up last,
  // behind experts 0 and 2, whose logits are NaN.
  const std::vector<float> bias = {0.0f, 0.0f, 0.0f, nan, 0.0f};
  const auto r = deepseek_route_experts(logits, bias, 5, false, 1.0f);
  std::vector<std::uint64_t> order;
  for (const auto& e : r) order.push_back(e.expert);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 1, 0, 2, 3}));
}

// Covers the cases where the rotation must change nothing, can be undone, or depends on the YaRN
// bounds.
TEST(RopeYarn, EdgeCases) {
  RopeYarn plain;
  plain.freq_base = 10000.0f;
  const std::vector<float> row = random_floats(12, 1);
  // Widths 0 and 1 hold no complete pair, so the row must stay as it is even at position 77.
  for (std::uint64_t n_rot : {0u, 1u}) {
    plain.n_rot = n_rot;
    std::vector<float> r = row;
    apply_rope_yarn(plain, r, 77, false);
    EXPECT_EQ(r, row);
  }
  // Position 0 leaves every pair; inverse undoes forward; leading values stay.
  RopeYarn y = rope_yarn_for_layer({true, 8, 10000.0f, 160000.0f, 16.0f, 4096, 32.0f, 1.0f});
  std::vector<float> r = row;
  apply_rope_yarn(y, r, 0, false);
  EXPECT_EQ(r, row);
  apply_rope_yarn(y, r, 1234, false);
  // Compared as bits, since a float comparison would accept -0 in place of 0 and would fail on an
  // unchanged NaN.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(r[i]), std::bit_cast<std::uint32_t>(row[i]));
  // Makes sure the forward step moved something; otherwise the round trip below would also pass
  // for a function that does nothing.
  EXPECT_NE(r, row);
  apply_rope_yarn(y, r, 1234, true);
  // Turning forward and back rounds twice, so the values return only to within a small tolerance.
  for (std::size_t i = 0; i < row.size(); ++i) EXPECT_NEAR(r[i], row[i], 1e-5f);

  // ext_factor 0: the bounds do not matter; ext_factor 1: pairs below the
  // lower bound use the extrapolated angle, at or above the upper one the
  // interpolated one; equal bounds divide by 0.001.
  RopeYarn a = y, b = y;
  // A factor of 0 removes the ramp between the two angles, so tables with different bounds must be
  // equal.
  a.ext_factor = b.ext_factor = 0.0f;
  b.corr_low = 0.0f;
  b.corr_high = 3.0f;
  EXPECT_EQ(rope_yarn_cos_sin(a, 999), rope_yarn_cos_sin(b, 999));
  RopeYarn ramp = y;
  // With both bounds at 1, pair 0 lies below them and pair 2 above. For pair 2 the ramp is (2 - 1)
  // / 0.001 = 1000, which is limited to 1, so the interpolated angle is used in full.
  ramp.corr_low = 1.0f;
  ramp.corr_high = 1.0f;
  const std::vector<float> t = rope_yarn_cos_sin(ramp, 500);
  // Two values per pair, cosine then sine, so the four pairs fill 8 entries and the cosine of pair
  // 2 is t[4].
  ASSERT_EQ(t.size(), 8u);
  const float pos = 500.0f;
  EXPECT_EQ(t[0], std::cos(pos * std::pow(ramp.freq_base, 0.0f / 8.0f)));
  // For pair 2 the exponent is -4 / 8, so with base 160000 the frequency is 1 / 400. At position
  // 500 the angle is 1.25 before freq_scale is applied.
  const float f2 = std::pow(ramp.freq_base, (-2.0f * 2.0f) / 8.0f);
  EXPECT_EQ(t[4], std::cos(pos * f2 * ramp.freq_scale));
  for (float v : t) EXPECT_TRUE(std::isfinite(v));
}

// The rotation from a position's table gives apply_rope_yarn's bits: plain
// and YaRN, an odd rotation width, both directions, near and far positions.
TEST(RopeYarn, TableRotationKeepsTheBits) {
  RopeYarn plain;
  plain.n_rot = 7;
  const RopeYarn yarn = rope_yarn_for_layer({true, 8, 10000.0f, 160000.0f, 16.0f, 4096, 32.0f, 1.0f});
  const std::vector<float> row = random_floats(12, 4);
  for (const RopeYarn& p : {plain, yarn})
    for (const std::uint64_t pos : {0u, 3u, 1234u, 100000u})
      for (const bool inverse : {false, true}) {
        // Both copies start from the same row because the two functions rotate in place.
        std::vector<float> want = row, got = row;
        apply_rope_yarn(p, want, pos, inverse);
        apply_rope_yarn_cos_sin(p, rope_yarn_cos_sin(p, pos), got, inverse);
        // memcmp demands identical bytes, which a float comparison would not: it treats 0 and -0
        // as equal.
        EXPECT_EQ(std::memcmp(got.data(), want.data(), row.size() * sizeof(float)), 0)
            << p.n_rot << " at " << pos << (inverse ? " inverse" : "");
      }
}

// The rotated values are the end of the row, so a width of 8 in a row of 6 would put their start
// before the row. The call must stop the process with both numbers in its message; EXPECT_DEATH
// runs it in a child process, so the other tests go on.
TEST(RopeYarnDeathTest, RowShorterThanTheRotationStops) {
  RopeYarn p;
  p.n_rot = 8;
  std::vector<float> row(6);
  EXPECT_DEATH(apply_rope_yarn(p, row, 3, false), "8 rotated values in a row of 6");
}

// Queues named vectors and commands, runs them in one go, then compares the answers with the C++
// results. The number returned by add is the index of that command's answer, so run has to come
// after the last add.
TEST(FamilyOpsReference, AgainstNumPy) {
  if (!fixture::reference_available()) GTEST_SKIP() << "skipped: /usr/bin/python3 with numpy is not available";
  fixture::MatlayerCases cases;
  const std::vector<float> logits = random_floats(24, 11, -4.0f, 4.0f), scale = {0.8f, 1.3f, 0.6f},
                           base = random_floats(24, 12);
  cases.vector("l", logits);
  cases.vector("s", scale);
  cases.vector("b", base);
  const std::size_t sink1 = cases.add("sinkhorn l s b 0.000001 1");
  const std::size_t sink20 = cases.add("sinkhorn l s b 0.000001 20");
  const std::size_t n = 37;
  const std::vector<float> streams = random_floats(4 * n, 13), w = random_floats(4, 14), branch = random_floats(n, 15);
  cases.vector("st", streams);
  cases.vector("w", w);
  cases.vector("br", branch);
  // This C++ result is also the input of the postmix case. Both sides then start from the same
  // matrix, and small differences in exp or log cannot reach the exact comparison of the post-mix.
  const HcMix mix = hc_sinkhorn_mix(arr<24>(logits), arr<3>(scale), arr<24>(base), 1e-6f, 20);
  cases.vector("mix", std::vector<float>(mix.begin(), mix.end()));
  const std::size_t pre = cases.add("premix st w");
  const std::size_t post = cases.add("postmix br st mix");
  // The range from -6 to 25 gives logits on both sides of 20, where the softplus changes to the
  // unchanged logit.
  const std::vector<float> router = random_floats(64, 16, -6.0f, 25.0f), bias = random_floats(64, 17, -0.5f, 0.5f);
  cases.vector("router", router);
  cases.vector("bias", bias);
  // The arguments match the C++ call below: 6 experts, normalised, scale 2.5.
  const std::size_t route = cases.add("route router bias 6 1 2.5");
  const std::size_t bounds = cases.add("yarn_bounds 64 160000 4096 32 1");
  const RopeYarn yarn = rope_yarn_for_layer({true, 64, 10000.0f, 160000.0f, 16.0f, 4096, 32.0f, 1.0f});
  // The table cases receive the scale and bounds that the C++ side computed. An error in the
  // bounds therefore shows up in the yarn_bounds comparison and does not disturb the angles.
  const auto table_case = [&](std::uint64_t pos) {
    return cases.add(fmt::format("yarn_table 64 160000 {} 1 {} {} {}", yarn.freq_scale, yarn.corr_low,
                                 yarn.corr_high, pos));
  };
  const std::size_t near = table_case(37), far = table_case(12345);
  fixture::TempDir dir;
  const auto answers = cases.run(dir);

  // A tolerance of 0 means identical bits. The ASSERT macros in this lambda return from the lambda
  // alone, so after a failure the test goes on with the next comparison.
  const auto bits_equal = [](const std::vector<float>& got, const std::vector<float>& want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (tol == 0.0f)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << "value " << i;
      else
        ASSERT_NEAR(got[i], want[i], tol) << "value " << i;
    }
  };
  // exp and log may differ by an ulp between libm and NumPy.
  const HcMix m1 = hc_sinkhorn_mix(arr<24>(logits), arr<3>(scale), arr<24>(base), 1e-6f, 1);
  bits_equal(std::vector<float>(m1.begin(), m1.end()), fixture::answer_as<float>(answers[sink1]), 1e-6f);
  bits_equal(std::vector<float>(mix.begin(), mix.end()), fixture::answer_as<float>(answers[sink20]), 1e-6f);
  std::vector<float> p(n), o(4 * n);
  hc_pre_mix(streams, arr<4>(w), p);
  // The pre-mix and post-mix need only products and sums, without exp or log, so both sides are
  // expected to agree to the last bit.
  bits_equal(p, fixture::answer_as<float>(answers[pre]), 0.0f);
  hc_post_mix(branch, streams, mix, o);
  bits_equal(o, fixture::answer_as<float>(answers[post]), 0.0f);

  const auto chosen = deepseek_route_experts(router, bias, 6, true, 2.5f);
  const std::vector<float> want_route = fixture::answer_as<float>(answers[route]);
  // The answer lists expert and weight in turn, so 6 experts give 12 values. The index travels as
  // a float, which is exact for numbers below 64.
  ASSERT_EQ(want_route.size(), 12u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(static_cast<float>(chosen[i].expert), want_route[2 * i]);
    EXPECT_NEAR(chosen[i].weight, want_route[2 * i + 1], 1e-6f);
  }
  const std::vector<float> want_bounds = fixture::answer_as<float>(answers[bounds]);
  EXPECT_EQ(yarn.corr_low, want_bounds[0]);
  EXPECT_EQ(yarn.corr_high, want_bounds[1]);
  // One ulp of powf between libraries moves an angle near 900 by 6e-5.
  bits_equal(rope_yarn_cos_sin(yarn, 37), fixture::answer_as<float>(answers[near]), 2e-6f);
  bits_equal(rope_yarn_cos_sin(yarn, 12345), fixture::answer_as<float>(answers[far]), 3e-4f);
}

// The GPU default holds while the run holds it, and never over the user's
// own setting.
// A list is read whatever its tensor's dimensions, rows one after another;
// only a tensor too short for the configuration is refused.
TEST(FamilyLoad, VectorsOfAnyShape) {
  fixture::TempDir dir;
  std::vector<float> values(300);
  // Each value equals its own index, so a wrong order or a wrong starting point shows in the
  // comparison.
  std::iota(values.begin(), values.end(), 0.0f);
  const std::span<const float> all(values);
  fixture::GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("hy_v4_flash"))
      .f32_tensor("flat", {256}, all.first(256))
      .f32_tensor("grid", {64, 4}, all.first(256))
      .f32_tensor("cube", {4, 8, 8}, all.first(256))
      .f32_tensor("long", {300}, all)
      .f32_tensor("short", {255}, all.first(255))
      .f32_tensor("short_grid", {16, 15}, all.first(240));
  const GgufFile file = open_model_gguf(b.write_to(dir, "m.gguf")).value();
  for (const char* name : {"flat", "grid", "cube", "long"}) {
    // Asks for 256 values. The tensor of 300 is accepted as well and gives its first 256; the rest
    // is left out.
    const auto v = load_vector_at_least(file, name, 256);
    ASSERT_TRUE(v.has_value()) << name << ": " << v.error().full();
    EXPECT_EQ(*v, std::vector<float>(values.begin(), values.begin() + 256)) << name;
  }
  struct Refusal {
    const char* name;
    const char* error;
  };
  // The total number of values decides, not the number of dimensions: 16 * 15 = 240 is too few
  // just as 255 is. The message still shows the shape as stored.
  for (const Refusal& r : {Refusal{"short", "tensor short has shape [255], expected at least 256 values"},
                           Refusal{"short_grid", "tensor short_grid has shape [16, 15], expected at least 256 values"},
                           Refusal{"absent", "missing tensor absent"}}) {
    const auto v = load_vector_at_least(file, r.name, 256);
    ASSERT_FALSE(v.has_value()) << r.name;
    EXPECT_EQ(v.error().full(), r.error);
  }
}

// A key by its full name: its value, none when absent, and the one refusal
// of a missing key, which the prefixed readers give too.
TEST(FamilyLoad, KeysByTheirFullName) {
  fixture::TempDir dir;
  fixture::GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("hy_v4_flash")).kv("hy_v4_flash.block_count", GgufValue::u32(3));
  const GgufFile file = open_model_gguf(b.write_to(dir, "m.gguf")).value();
  // family_key joins the family name and the short key with a dot, giving the full name stored
  // above.
  const GgufValue* v = optional_meta(file, family_key("hy_v4_flash", "block_count"));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(gguf_value_as_u64(*v), 3u);
  // An absent optional key is a null pointer and not an error, so a caller has to test the pointer
  // before reading through it.
  EXPECT_EQ(optional_meta(file, "hy_v4_flash.context_length"), nullptr);
  EXPECT_EQ(*required_meta(file, "general.architecture").value()->str(), "hy_v4_flash");
  const auto missing = required_meta(file, "hy_v4_flash.context_length");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().full(), "missing GGUF key hy_v4_flash.context_length");
  EXPECT_EQ(family_meta_u64(file, "hy_v4_flash", "context_length").error().full(),
            "missing GGUF key hy_v4_flash.context_length");
}

// Every family reads a count switch one way, and its diagnostic switches
// into one record.
TEST(FamilySwitchReader, CountsAndTheRecord) {
  // The whole text must be decimal digits with at most a leading plus. Spaces, a minus, an
  // exponent or a lone plus give no count. The largest 64-bit value is accepted, and one more is
  // refused instead of wrapping to 0.
  struct Case {
    const char* value;
    std::optional<std::uint64_t> want;
  } cases[] = {{"16", 16},         {"+16", 16},        {"0", 0},
               {nullptr, std::nullopt}, {"", std::nullopt},  {"+", std::nullopt},
               {"-1", std::nullopt},    {" 16", std::nullopt}, {"16 ", std::nullopt},
               {"1e3", std::nullopt},   {"18446744073709551615", UINT64_MAX},
               {"18446744073709551616", std::nullopt}, {"\xff", std::nullopt}};
  for (const Case& c : cases) {
    // A null value stands for an unset variable. The object lasts for one pass of the loop, so a
    // case does not see the setting of the one before.
    fixture::ScopedEnv v("TORVEX_TEST_COUNT", c.value);
    EXPECT_EQ(count_switch("TORVEX_TEST_COUNT"), c.want) << (c.value ? c.value : "(unset)");
  }
  {
    fixture::ScopedEnv dump("TORVEX_TEST_DUMP", "");
    fixture::ScopedEnv trace("TORVEX_TEST_TRACE", "");
    fixture::ScopedEnv prof("TORVEX_TEST_PROF", nullptr);
    fixture::ScopedEnv chunk("TORVEX_TEST_CHUNK", "+8");
    const FamilySwitches s = read_family_switches("TORVEX_TEST");
    EXPECT_EQ(s.dump, "");  // set, empty
    EXPECT_TRUE(s.trace);   // present, empty
    EXPECT_FALSE(s.prof);
    EXPECT_EQ(s.chunk, 8u);
  }
  // The settings of the inner block have ended by now, so this is the one value of DUMP that the
  // reader sees.
  fixture::ScopedEnv dump("TORVEX_TEST_DUMP", "\xff");  // not valid text: unset
  EXPECT_EQ(read_family_switches("TORVEX_TEST").dump, std::nullopt);
}

// The record a family model keeps, over a family's own prefix: presence for
// TRACE and PROF whatever the value ("0" too), the DUMP folder only as valid
// text, the CHUNK count by the count rule; the other prefixes' switches and
// the run's own settings are read the same way.
TEST(FamilySwitchReader, TableOverAFamilyPrefix) {
  // A row has the four settings, null meaning unset, followed by the record expected from them. In
  // the fourth row 0xc3 opens a two-byte UTF-8 character that 0x28 cannot complete, so the folder
  // is dropped; the last row has a complete one and keeps it.
  struct Case {
    const char* dump;
    const char* trace;
    const char* prof;
    const char* chunk;
    std::optional<std::string> want_dump;
    bool want_trace, want_prof;
    std::optional<std::uint64_t> want_chunk;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, std::nullopt, false, false, std::nullopt},
      {"/tmp/d", "0", "0", "0", "/tmp/d", true, true, 0},
      {"", "", nullptr, "12", "", true, false, 12},
      {"\xc3\x28", nullptr, "1", "-3", std::nullopt, false, true, std::nullopt},
      {"caf\xc3\xa9", "x", nullptr, "+4", "caf\xc3\xa9", true, false, 4},
  };
  // Set during all rows, so the first one, which expects no trace, also shows that another prefix
  // has no influence.
  fixture::ScopedEnv other("TORVEX_G4_TRACE", "1");  // another family's prefix
  for (const Case& c : cases) {
    fixture::ScopedEnv dump("TORVEX_DS_DUMP", c.dump);
    fixture::ScopedEnv trace("TORVEX_DS_TRACE", c.trace);
    fixture::ScopedEnv prof("TORVEX_DS_PROF", c.prof);
    fixture::ScopedEnv chunk("TORVEX_DS_CHUNK", c.chunk);
    const FamilySwitches s = read_family_switches("TORVEX_DS");
    const std::string label = fmt::format("dump={} trace={} prof={} chunk={}", c.dump ? c.dump : "-",
                                          c.trace ? c.trace : "-", c.prof ? c.prof : "-", c.chunk ? c.chunk : "-");
    EXPECT_EQ(s.dump, c.want_dump) << label;
    EXPECT_EQ(s.trace, c.want_trace) << label;
    EXPECT_EQ(s.prof, c.want_prof) << label;
    EXPECT_EQ(s.chunk, c.want_chunk) << label;
  }
  // A switch the run sets counts like one from the environment.
  fixture::ScopedEnv unset("TORVEX_DS_PROF", nullptr);
  // An empty string counts as present, as it does in the environment. Setting nullopt afterwards
  // removes the switch again, so it does not reach later tests.
  set_run_switch("TORVEX_DS_PROF", std::string());
  EXPECT_TRUE(read_family_switches("TORVEX_DS").prof);
  set_run_switch("TORVEX_DS_PROF", std::nullopt);
  EXPECT_FALSE(read_family_switches("TORVEX_DS").prof);
}

// The CHUNK count has the last word; without one, trace or a dump folder (the
// empty one too) runs one token at a time, else the family's own size.
TEST(FamilySwitchReader, ChunkCountOverrides) {
  // An explicit count beats trace, as 7 with trace gives 7. A count of 0 becomes 1, so a chunk
  // holds at least one token.
  struct Case {
    std::optional<std::string> dump;
    bool trace;
    std::optional<std::uint64_t> chunk;
    std::uint64_t want;
  } cases[] = {{std::nullopt, false, std::nullopt, 512}, {std::nullopt, true, std::nullopt, 1},
               {"", false, std::nullopt, 1},             {"/d", false, 64, 64},
               {std::nullopt, true, 7, 7},               {std::nullopt, false, 0, 1},
               {std::nullopt, false, UINT64_MAX, UINT64_MAX}};
  for (const Case& c : cases) {
    // The record's own trace stays false while the case's value goes in as the second argument, so
    // the result has to follow the argument.
    const FamilySwitches s{.dump = c.dump, .trace = false, .prof = false, .chunk = c.chunk};
    // 512 stands in for the family's own size and is returned when no count, trace or dump folder
    // is given. The 999 below is just a label for an absent count.
    EXPECT_EQ(chunk_count_overrides(s, c.trace, 512), c.want)
        << c.dump.value_or("-") << " " << c.trace << " " << c.chunk.value_or(999);
  }
}

// The default is tied to the lifetime of the returned object, so the caller must keep that object
// for as long as the default should hold.
TEST(FamilyEnv, DefaultDsGpu) {
  {
    fixture::ScopedEnv unset("TORVEX_DS_GPU", nullptr);
    {
      const RunSwitchDefaults held = set_default_ds_gpu();
      EXPECT_EQ(run_switch("TORVEX_DS_GPU"), "1");
    }
    // Leaving the inner block destroyed the object, and the switch is back to unset.
    EXPECT_EQ(run_switch("TORVEX_DS_GPU"), std::nullopt);
  }
  fixture::ScopedEnv user("TORVEX_DS_GPU", "0");
  // The user's "0" was there first, so it stays in force even while the defaults are held.
  const RunSwitchDefaults held = set_default_ds_gpu();
  EXPECT_EQ(run_switch("TORVEX_DS_GPU"), "0");
}

}  // namespace
}  // namespace torvex

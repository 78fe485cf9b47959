// The calibration search on synthetic landscapes: an injected measure
// function and clock, no processes.
#include "calib/search.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace torvex {
namespace {

// Entry i takes 128 * (i + 1), so workloads(2) holds 128 and 256 and no two entries are the same.
std::vector<Workload> workloads(std::size_t n) {
  std::vector<Workload> w;
  for (std::size_t i = 0; i < n; ++i) w.push_back({"prose", 128u * (i + 1), 64});
  return w;
}

// A landscape: prefill best at chunk 1024, decode best at mtp 2.
Result<std::vector<WorkloadRates>> landscape(const KnobPoint& p, std::span<const Workload>, std::size_t n) {
  // A knob the point leaves out reads as its kBase value, so a point such as {"chunk", 512} can be
  // measured without naming mtp.
  const double chunk = p.count("chunk") ? p.at("chunk") : 4096;
  const double mtp = p.count("mtp") ? p.at("mtp") : 0;
  // The two rates depend on one knob each, so improving one knob at a time reaches the peak. The
  // base point gives prefill 1000 - 3072 / 8 = 616 and decode 50; the peak gives 1000 and 60. At
  // mtp 4 decode falls back to 54, so the largest value is not the best.
  WorkloadRates r{1000.0 - std::abs(chunk - 1024) / 8.0, 50.0 + (mtp == 2 ? 10 : mtp), 0, 0};
  return std::vector<WorkloadRates>(n, r);
}

// Wraps a measure function so that each call leaves its point's text and workload count in
// `calls`. The stored function captures `this`, so the harness must stay in place and outlive
// every context made from it.
struct Harness {
  std::vector<std::pair<std::string, std::size_t>> calls;
  SampleContext ctx(MeasureFn f = landscape) {
    SampleContext c;
    c.measure = [this, f](const KnobPoint& p, std::span<const Workload> w, std::size_t n) {
      calls.emplace_back(describe_knob_point(p), n);
      return f(p, w, n);
    };
    // Just the measure function is set here. Tests that need a reference or a clock set them on
    // the returned context.
    return c;
  }
};

// Five chunks and four mtp values make 20 points. Both best values, 1024 and 2, lie inside their
// lists, so a search that merely ran to an end would miss them.
const std::vector<Knob> kKnobs = {{"chunk", {256, 512, 1024, 2048, 4096}, false}, {"mtp", {0, 1, 2, 4}, false}};
const KnobPoint kBase = {{"chunk", 4096}, {"mtp", 0}};

std::vector<WorkloadRates> base_rates(std::size_t n) { return landscape(kBase, {}, n).value(); }

// The knobs come out in name order, whatever order they were given in. This text also serves as
// the point's identity in the harness's call list.
TEST(KnobPointText, WholeValuesWithoutDecimalsOthersWithTwo) {
  EXPECT_EQ(describe_knob_point({{"short", 32}, {"chunk", 512}, {"mtp", 2}}), "chunk=512 mtp=2 short=32");
  EXPECT_EQ(describe_knob_point({{"chunk", 512.004}}), "chunk=512.00");
  EXPECT_EQ(describe_knob_point({{"x", 0.126}}), describe_knob_point({{"x", 0.1261}}));
  EXPECT_EQ(describe_knob_point({{"x", 0.126}}), "x=0.13");
}

TEST(Halton, RadicalInverseWithSeedOffset) {
  // Hand-worked: base 2 of 1 is 0.5, of 6 (110b) is 0.375; base 3 of 1 is 1/3.
  EXPECT_EQ(halton_point(0, 3, 0), (std::vector<double>{0, 0, 0}));
  auto p = halton_point(1, 2, 0);
  EXPECT_DOUBLE_EQ(p[0], 0.5);
  EXPECT_DOUBLE_EQ(p[1], 1.0 / 3);
  // Seed 1 shifts by the base: n = index + base.
  EXPECT_DOUBLE_EQ(halton_point(4, 1, 1)[0], 0.375);
  // Dimensions past the twelfth all use base 37.
  auto far = halton_point(5, 14, 1);
  // Index 11 is the twelfth dimension, whose base is the twelfth prime, 37. With seed 1, n = 5 +
  // 37 = 42, which is "1 5" in base 37, so all three values are 5/37 + 1/1369.
  EXPECT_DOUBLE_EQ(far[11], far[12]);
  EXPECT_DOUBLE_EQ(far[12], far[13]);
}

// The score multiplies the prefill and decode ratios to the reference, each raised to its weight.
// In the first case both ratios are 2, and 2^0.5 * 2^0.5 = 2. Measurements pair with reference
// entries by position, and a reference entry without a partner adds nothing.
TEST(Score, RatiosClampedWeightsNormalisedInvalidEntriesSkipped) {
  std::vector<WorkloadRates> ref = {{100, 10, 0, 0}, {100, 10, 0, 0}};
  // Twice as fast on both: score 2.
  EXPECT_DOUBLE_EQ(calibration_score(std::vector<WorkloadRates>{{200, 20, 0, 0}}, ref, {0.5, 0.5}), 2.0);
  // Weights 0 and 0 count as 0.5 each: sqrt(4 * 1).
  EXPECT_DOUBLE_EQ(calibration_score(std::vector<WorkloadRates>{{400, 10, 0, 0}}, ref, {0, 0}), 2.0);
  // Only the second entry is valid: its term alone.
  EXPECT_DOUBLE_EQ(calibration_score(std::vector<WorkloadRates>{{0, 10, 0, 0}, {100, 40, 0, 0}}, ref, {0.5, 0.5}), 2.0);
  // A reference decode of 0 gives the cap 1000 for that ratio.
  std::vector<WorkloadRates> zero = {{100, 0, 0, 0}};
  // Prefill matches its reference, so the result is sqrt(1 * 1000), about 31.6.
  EXPECT_NEAR(calibration_score(std::vector<WorkloadRates>{{100, 5, 0, 0}}, zero, {0.5, 0.5}), std::sqrt(1000.0), 1e-9);
}

TEST(Sample, SkipsAPointMeasuredOnTheSameWorkloadCount) {
  Harness h;
  SampleContext ctx = h.ctx();
  auto w = workloads(2);
  ctx.reference = base_rates(2);
  KnobPoint p = {{"chunk", 512}};
  ASSERT_TRUE(calibration_sample(ctx, p, w, 1));
  // An empty result means the point was skipped, not that it failed. A skip leaves the counter
  // alone, so it costs nothing from the sample budget.
  EXPECT_FALSE(calibration_sample(ctx, p, w, 1));
  EXPECT_EQ(ctx.counter, 1u);
  EXPECT_TRUE(calibration_sample(ctx, p, w, 2));  // another key
  // 512.004 reads as 512.00, not 512: a new point; 512.001 then repeats it.
  EXPECT_TRUE(calibration_sample(ctx, {{"chunk", 512.004}}, w, 1));
  EXPECT_FALSE(calibration_sample(ctx, {{"chunk", 512.001}}, w, 1));
  // Measured were 512 on one workload, 512 on two, and 512.00 on one.
  EXPECT_EQ(h.calls.size(), 3u);
}

// A failing measurement still yields a trial, with score 0 and the error's contexts joined
// outermost first. The search can therefore go on after it.
TEST(Sample, FailuresBecomeTrialsWithTheWholeChain) {
  Harness h;
  SampleContext ctx = h.ctx([](const KnobPoint&, std::span<const Workload>, std::size_t) -> Result<std::vector<WorkloadRates>> {
    return fail(Error("line one\nline two").context("bench failed"));
  });
  auto t = calibration_sample(ctx, {{"chunk", 1}}, workloads(1), 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->error, "bench failed: line one\nline two");
  EXPECT_EQ(t->score, 0);
  SampleContext zero = h.ctx([](const KnobPoint&, std::span<const Workload>, std::size_t n) -> Result<std::vector<WorkloadRates>> {
    return std::vector<WorkloadRates>(n, WorkloadRates{0, NAN, 0, 0});
  });
  // The same point was sampled just above, but through another context. The memory of measured
  // points belongs to the context, so this one measures it afresh.
  auto z = calibration_sample(zero, {{"chunk", 1}}, workloads(1), 1);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->error, "no valid measurement (all rates were zero or non-finite)");
  // The unusable rates stay on the trial beside the error.
  EXPECT_EQ(z->measurements.size(), 1u);
}

TEST(Search, EmptyWorkloadsAreTheOnlyError) {
  Harness h;
  // The knob space is filled here, so the empty workload list alone brings the error, although the
  // message names both.
  auto r = calibration_search(kKnobs, {}, {}, {}, kBase, {}, h.ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "calibration needs a knob space and at least one workload");
}

TEST(Search, NoSamplesKeepsTheBaseline) {
  Harness h;
  auto w = workloads(2);
  SearchBudget b;
  b.samples = 0;
  auto r = calibration_search(kKnobs, w, b, {}, kBase, base_rates(2), h.ctx());
  ASSERT_TRUE(r);
  EXPECT_TRUE(h.calls.empty());
  // Measured against itself the baseline would score 1. It is entered at 1.02 instead, so a point
  // that is just 1% faster does not replace it.
  EXPECT_EQ(r->best.score, 1.02);
  EXPECT_EQ(r->best.knobs, kBase);
  EXPECT_EQ(r->stop_reason, "budget");
  EXPECT_EQ(r->samples_used, 0u);
}

TEST(Search, SweepSizeFollowsTheBudget) {
  struct Case {
    std::uint64_t samples, cap, sweep;
  };
  // In the last case the cap of 20 is not reached: a budget of 100 samples sweeps at most 16
  // points.
  for (Case c : {Case{24, 8, 8}, Case{5, 1, 1}, Case{100, 20, 16}}) {
    Harness h;
    SearchBudget b;
    b.samples = c.samples;
    b.sweep_cap = c.cap;
    b.seed = 3;
    auto r = calibration_search(kKnobs, workloads(2), b, {}, kBase, base_rates(2), h.ctx());
    ASSERT_TRUE(r);
    std::size_t ones = 0;
    // The sweep measures on one workload and the later steps on both, so calls with a count of 1
    // are the sweep's.
    for (const auto& [text, n] : h.calls) ones += n == 1;
    // Sweep points that map to the same candidates are skipped, not replaced.
    EXPECT_LE(ones, c.sweep) << c.samples;
    EXPECT_GE(ones, 1u);
    EXPECT_LE(r->samples_used, c.samples);
  }
}

TEST(Search, FindsTheBestPointAndSeedZeroStartsAtTheFirstCandidates) {
  Harness h;
  SearchBudget b;
  b.samples = 40;
  b.sweep_cap = 8;
  b.seed = 0;
  auto r = calibration_search(kKnobs, workloads(2), b, {}, kBase, base_rates(2), h.ctx());
  ASSERT_TRUE(r);
  ASSERT_FALSE(h.calls.empty());
  // With seed 0 the first Halton point is all zeros, which picks the first candidate of each knob.
  EXPECT_EQ(h.calls.front(), (std::pair<std::string, std::size_t>{"chunk=256 mtp=0", 1}));
  EXPECT_EQ(r->best.knobs, (KnobPoint{{"chunk", 1024}, {"mtp", 2}}));
  // The ratios at the peak are 1000 / 616 = 1.62 and 60 / 50 = 1.2. Both lie above 1.02, so any
  // weighting of the two passes.
  EXPECT_GT(r->best.score, 1.02);
  EXPECT_EQ(r->trials.front().knobs, kBase);  // the baseline trial first
  EXPECT_EQ(r->stop_reason, "converged");
  // No point is measured twice on the same workload count.
  auto calls = h.calls;
  // Sorting brings equal pairs of text and count together, which adjacent_find needs to see a
  // repeat.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(std::adjacent_find(calls.begin(), calls.end()), calls.end());
}

// With a single workload the sweep already covers the full matrix, so its trials may win without
// being measured again.
TEST(Search, OneWorkloadSweepTrialsCountForTheBest) {
  Harness h;
  SearchBudget b;
  b.samples = 3;
  b.sweep_cap = 1;
  b.seed = 0;
  auto r = calibration_search(std::vector<Knob>{{"chunk", {1024, 4096}, false}}, workloads(1), b, {},
                              {{"chunk", 4096}}, landscape({{"chunk", 4096}}, {}, 1).value(), h.ctx());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->best.knobs.at("chunk"), 1024);
  // The descent starts at the sweep's point, which is not measured again.
  EXPECT_EQ(h.calls.size(), 1u);
}

// Each point doubles both reference rates and so scores the same 2. With no sweep the descent
// walks the candidates in order, and the last one, 3, has to win.
TEST(Search, TiesGoToTheLaterTrial) {
  Harness h;
  SearchBudget b;
  b.samples = 10;
  b.sweep_cap = 0;
  auto flat = [](const KnobPoint&, std::span<const Workload>, std::size_t n) -> Result<std::vector<WorkloadRates>> {
    return std::vector<WorkloadRates>(n, WorkloadRates{200, 20, 0, 0});
  };
  auto r = calibration_search(std::vector<Knob>{{"chunk", {1, 2, 3}, false}}, workloads(1), b, {}, {{"chunk", 1}},
                              std::vector<WorkloadRates>{{100, 10, 0, 0}}, h.ctx(flat));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->best.knobs.at("chunk"), 3);
}

// Empty baseline rates stand for a failed baseline. It still becomes the first trial, carrying an
// error.
TEST(Search, FailedBaselineSearchesFromANeutralReference) {
  Harness h;
  SearchBudget b;
  b.samples = 6;
  b.sweep_cap = 2;
  auto r = calibration_search(kKnobs, workloads(1), b, {}, kBase, {}, h.ctx());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->trials.front().error, "baseline measurement failed");
  EXPECT_FALSE(r->best.error);
  // Against prefill 1 and decode 1 every valid point scores far above 1.
  EXPECT_GT(r->best.score, 100);
}

TEST(Search, NothingSucceedsGivesTheNoMeasurementBest) {
  Harness h;
  SearchBudget b;
  b.samples = 4;
  b.sweep_cap = 1;
  auto broken = [](const KnobPoint&, std::span<const Workload>, std::size_t) -> Result<std::vector<WorkloadRates>> {
    return fail("bench failed: no device");
  };
  auto r = calibration_search(kKnobs, workloads(2), b, {}, kBase, {}, h.ctx(broken));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->best.error, "no successful full-matrix measurement");
  // Failed measurements use up the budget like good ones; otherwise a broken device would keep the
  // search running.
  EXPECT_EQ(r->samples_used, 4u);
  EXPECT_EQ(r->stop_reason, "budget");
}

TEST(Search, DeadlineStopsTheSearchWithReasonTime) {
  Harness h;
  // A clock that moves one minute per reading.
  auto t = std::make_shared<SearchClock::time_point>(SearchClock::time_point{});
  SampleContext ctx = h.ctx();
  ctx.now = [t] { return *t += std::chrono::minutes(1); };
  SearchBudget b;
  b.samples = 100;
  b.sweep_cap = 8;
  b.deadline = SearchClock::time_point{} + std::chrono::minutes(12);
  auto r = calibration_search(kKnobs, workloads(2), b, {}, kBase, base_rates(2), ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stop_reason, "time");
  // The twelfth reading reaches the deadline, so the search stops long before its 100 samples.
  EXPECT_LT(r->samples_used, 8u);
}

TEST(Deadline, OverflowingMinutesMeanNoLimit) {
  // A count of minutes that the clock cannot hold gives an empty deadline instead of wrapping to a
  // time in the past.
  EXPECT_FALSE(deadline_after_minutes(UINT64_MAX));
  auto now = SearchClock::now();
  EXPECT_EQ(deadline_after_minutes(2, now), now + std::chrono::minutes(2));
}

// The texts follow the order of `names`, and a name the point lacks is left out, so four names
// give three texts. 1e30 is far above the 64-bit range and becomes 2^64 - 1.
TEST(KnobCounts, RoundedHalfAwayNegativeAsZeroSaturated) {
  KnobPoint p = {{"chunk", 511.5}, {"mtp", -3}, {"short", 1e30}};
  const std::string names[] = {"chunk", "mtp", "short", "absent"};
  auto texts = knob_count_texts(p, names);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], (std::pair<std::string, std::string>{"chunk", "512"}));
  EXPECT_EQ(texts[1].second, "0");
  EXPECT_EQ(texts[2].second, "18446744073709551615");
}

}  // namespace
}  // namespace torvex

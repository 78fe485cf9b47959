// The calibration search: a budget of samples over a few engine knobs,
// measured relative to today's defaults. A coarse low-discrepancy sweep on
// the first workload, coordinate descents on the whole workload matrix from
// the best points so far, and a final pass around the best point. Each
// sample is one calibration_sample: the measure function (child bench runs
// in a real calibration) and a score against the reference rates.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace torvex {

using SearchClock = std::chrono::steady_clock;

struct Knob {
  std::string name;
  std::vector<double> candidates;  // tried in this order; never empty
  bool no_final_pass = false;
};

// Knob name to value, names in byte order.
using KnobPoint = std::map<std::string, double>;

// Every entry as name=value joined by one blank, whole values without
// decimals, others with two ("chunk=512 mtp=2 short=32").
std::string describe_knob_point(const KnobPoint& point);

struct Workload {
  std::string task;  // "prose", "coding" or "user:PATH"
  std::uint64_t pp = 0;
  std::uint64_t tg = 0;
};

struct WorkloadRates {
  double prefill_tok_s = 0;
  double decode_tok_s = 0;
  std::uint64_t drafts_offered = 0;
  std::uint64_t drafts_accepted = 0;
  // Both speeds above 0 and finite.
  bool valid() const;
};

struct Trial {
  std::uint64_t elapsed_ms = 0;
  std::vector<WorkloadRates> measurements;
  std::optional<std::string> error;
  KnobPoint knobs;
  double score = 0;
  std::uint64_t workloads = 0;
};

struct SearchBudget {
  std::uint64_t samples = 0;
  std::uint64_t sweep_cap = 0;
  std::uint64_t starts = 3;
  std::uint64_t patience = 2;
  std::uint64_t seed = 1;
  std::optional<SearchClock::time_point> deadline;
};

struct ScoreWeights {
  double prefill = 0.5;
  double decode = 0.5;
};

struct SearchOutcome {
  Trial best;
  std::uint64_t elapsed_ms = 0;
  std::vector<WorkloadRates> baseline;
  std::vector<Trial> trials;
  std::string stop_reason;  // "budget", "converged" or "time"
  std::uint64_t samples_used = 0;
  std::uint64_t seed = 0;
};

// Measures a point on the first n workloads: one rate entry per workload.
using MeasureFn = std::function<Result<std::vector<WorkloadRates>>(const KnobPoint& point,
                                                                   std::span<const Workload> workloads,
                                                                   std::size_t n)>;

// What one search's samples share.
struct SampleContext {
  MeasureFn measure;
  std::function<SearchClock::time_point()> now = [] { return SearchClock::now(); };
  std::vector<WorkloadRates> reference;
  ScoreWeights weights;
  std::uint64_t counter = 0;
  std::uint64_t budget_samples = 0;
  std::set<std::pair<std::string, std::uint64_t>> measured;
};

// exp of the mean over the valid entries of ln(r_d^a_d * r_p^a_p), the
// ratios against the reference clamped to [0.001, 1000].
double calibration_score(std::span<const WorkloadRates> rates, std::span<const WorkloadRates> reference,
                         const ScoreWeights& weights);

// One sample: none when (point, n) was measured before; otherwise a trial
// (failures carried in it) and one progress line on standard error.
std::optional<Trial> calibration_sample(SampleContext& ctx, const KnobPoint& point,
                                        std::span<const Workload> workloads, std::size_t n);

// The search. The only error: an empty workload list.
Result<SearchOutcome> calibration_search(std::span<const Knob> knobs, std::span<const Workload> workloads,
                                         const SearchBudget& budget, const ScoreWeights& weights,
                                         const KnobPoint& baseline_point,
                                         std::span<const WorkloadRates> baseline_rates, SampleContext ctx);

// Radical-inverse point of `dims` coordinates in [0, 1): primes 2 to 37 as
// bases, 37 for every dimension from the thirteenth; n = index + seed * base.
std::vector<double> halton_point(std::uint64_t index, std::uint64_t dims, std::uint64_t seed);

// now + minutes; none when that would overflow the clock (no limit).
std::optional<SearchClock::time_point> deadline_after_minutes(std::uint64_t minutes,
                                                              SearchClock::time_point now = SearchClock::now());

// (name, decimal count) for each of `names` the point holds, rounded half
// away from zero, negative as 0, saturated.
std::vector<std::pair<std::string, std::string>> knob_count_texts(const KnobPoint& point,
                                                                   std::span<const std::string> names);

// A value as a count: rounded half away from zero, negative and NaN as 0,
// saturated at the largest u64.
std::uint64_t knob_value_count(double v);

}  // namespace torvex

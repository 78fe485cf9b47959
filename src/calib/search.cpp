/*
 * Searches a discrete knob space for the point with the best speed score within a sample and time
 * budget. A quasi-random sweep on the first workload supplies start points, coordinate descents
 * refine them on all workloads, and a last pass varies the winner one knob at a time. Measurements
 * go through calibration_sample, whose context holds the points already measured, the reference
 * rates and the counter; calibration_search sets these before the first sample. The baseline joins
 * the trials as their first entry without being measured again.
 */
#include "calib/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "term/values.hpp"

namespace torvex {
namespace {

std::uint64_t ms_between(SearchClock::time_point a, SearchClock::time_point b) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// Bounds a ratio so that one extreme measurement cannot swamp the mean, and keeps the later
// logarithm finite for a ratio of zero.
double clamp_ratio(double r) {
  // A ratio that is not a number stays one.
  if (r < 0.001) return 0.001;
  if (r > 1000.0) return 1000.0;
  return r;
}

std::string first_line(const std::string& text) {
  std::size_t nl = text.find('\n');
  if (nl == std::string::npos) return text;
  std::size_t end = nl;
  // A carriage return before the line break goes as well: "a\r\nb" gives "a".
  if (end > 0 && text[end - 1] == '\r') --end;
  return text.substr(0, end);
}

}  // namespace

// The text is also the key for points already measured. Whole values print without decimals and
// others with two, so 0.501 and 0.504 both read 0.50 and count as one point.
std::string describe_knob_point(const KnobPoint& point) {
  std::string out;
  for (const auto& [name, value] : point) {
    if (!out.empty()) out += ' ';
    const bool whole = std::isfinite(value) && std::trunc(value) == value;
    out += whole ? fmt::format("{}={:.0f}", name, value) : fmt::format("{}={:.2f}", name, value);
  }
  return out;
}

bool WorkloadRates::valid() const {
  return prefill_tok_s > 0 && std::isfinite(prefill_tok_s) && decode_tok_s > 0 && std::isfinite(decode_tok_s);
}

// Weighted geometric mean of the speed ratios to the reference, averaged as logarithms over the
// valid workloads; 1 means as fast as the reference. With equal weights, twice the prefill rate
// and half the decode rate give 2^0.5 * 0.5^0.5 = 1. Weights whose sum is not positive and finite
// count as half each, and no valid workload gives 0.
double calibration_score(std::span<const WorkloadRates> rates, std::span<const WorkloadRates> reference,
                         const ScoreWeights& weights) {
  double a_p = 0.5, a_d = 0.5;
  const double sum = weights.prefill + weights.decode;
  if (sum > 0 && std::isfinite(sum)) {
    a_p = weights.prefill / sum;
    a_d = weights.decode / sum;
  }
  double total = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (!rates[i].valid()) continue;
    const WorkloadRates ref = i < reference.size() ? reference[i] : WorkloadRates{1, 1, 0, 0};
    const double r_p = clamp_ratio(rates[i].prefill_tok_s / ref.prefill_tok_s);
    const double r_d = clamp_ratio(rates[i].decode_tok_s / ref.decode_tok_s);
    total += std::log(std::pow(r_d, a_d) * std::pow(r_p, a_p));
    ++count;
  }
  if (count == 0) return 0;
  return std::exp(total / static_cast<double>(count));
}

std::optional<Trial> calibration_sample(SampleContext& ctx, const KnobPoint& point,
                                        std::span<const Workload> workloads, std::size_t n) {
  const std::string text = describe_knob_point(point);
  // The key pairs the point with the workload count, so a point swept on one workload can still be
  // measured on a larger matrix. It is entered before measuring, so a failed point is not tried
  // again.
  if (!ctx.measured.insert({text, static_cast<std::uint64_t>(n)}).second) return std::nullopt;
  const auto start = ctx.now();
  Trial t;
  t.knobs = point;
  t.workloads = n;
  std::string result;
  auto rates = ctx.measure(point, workloads, n);
  if (!rates) {
    t.error = rates.error().full();
    result = fmt::format("failed: {}", first_line(*t.error));
  } else if (std::none_of(rates->begin(), rates->end(), [](const WorkloadRates& r) { return r.valid(); })) {
    t.error = "no valid measurement (all rates were zero or non-finite)";
    t.measurements = std::move(*rates);
    result = fmt::format("failed: {}", *t.error);
  } else {
    t.measurements = std::move(*rates);
    t.score = calibration_score(t.measurements, ctx.reference, ctx.weights);
    result = fmt::format("score {:.3f}", t.score);
  }
  ++ctx.counter;
  const double seconds = std::chrono::duration<double>(ctx.now() - start).count();
  log_line(fmt::format("sample {}/{}: {} on {} workload(s), {} ({:.0f} s)", ctx.counter, ctx.budget_samples, text, n,
                       result, seconds));
  t.elapsed_ms = ms_between(start, ctx.now());
  return t;
}

// Halton sequence: mirrors the digits of n behind the point, in a prime base chosen by dimension.
// In base 2 with seed 0, index 3 has the digits 11 and gives 0.5 + 0.25 = 0.75. Index 0 with seed
// 0 gives 0 in each dimension, which the sweep maps to the first candidates.
std::vector<double> halton_point(std::uint64_t index, std::uint64_t dims, std::uint64_t seed) {
  static constexpr std::uint64_t kPrimes[12] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  std::vector<double> out;
  out.reserve(dims);
  for (std::uint64_t d = 0; d < dims; ++d) {
    const std::uint64_t b = d < 12 ? kPrimes[d] : 37;
    std::uint64_t n = index + seed * b;  // wraps at 2^64
    double f = 0, m = 1;
    for (;;) {
      m /= static_cast<double>(b);
      f += m * static_cast<double>(n % b);
      if (n < b) break;
      n /= b;
    }
    out.push_back(f);
  }
  return out;
}

std::optional<SearchClock::time_point> deadline_after_minutes(std::uint64_t minutes, SearchClock::time_point now) {
  using Rep = SearchClock::duration::rep;
  // The check is made in clock ticks before adding, because the sum could overflow the signed
  // count. A span that does not fit yields no deadline, which calibration_search takes as no time
  // limit.
  const Rep room = SearchClock::time_point::max().time_since_epoch().count() - now.time_since_epoch().count();
  const SearchClock::duration per_minute = std::chrono::duration_cast<SearchClock::duration>(std::chrono::minutes(1));
  if (per_minute.count() <= 0) return std::nullopt;
  if (minutes > static_cast<std::uint64_t>(room / per_minute.count())) return std::nullopt;
  return now + per_minute * static_cast<Rep>(minutes);
}

std::uint64_t knob_value_count(double v) { return round_to_count(v); }

std::vector<std::pair<std::string, std::string>> knob_count_texts(const KnobPoint& point,
                                                                   std::span<const std::string> names) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& name : names) {
    auto it = point.find(name);
    if (it == point.end()) continue;
    out.emplace_back(name, std::to_string(knob_value_count(it->second)));
  }
  return out;
}

Result<SearchOutcome> calibration_search(std::span<const Knob> knobs, std::span<const Workload> workloads,
                                         const SearchBudget& budget, const ScoreWeights& weights,
                                         const KnobPoint& baseline_point,
                                         std::span<const WorkloadRates> baseline_rates, SampleContext ctx) {
  if (workloads.empty()) return fail("calibration needs a knob space and at least one workload");
  const auto start = ctx.now();
  const std::size_t n_all = workloads.size();

  // Reference rates: the baseline, filled up with its first valid entry.
  std::vector<WorkloadRates> reference(baseline_rates.begin(), baseline_rates.end());
  WorkloadRates fill{1, 1, 0, 0};
  for (const auto& r : baseline_rates)
    if (r.valid()) {
      fill = r;
      break;
    }
  while (reference.size() < n_all) reference.push_back(fill);

  std::vector<Trial> trials;
  {
    Trial base;
    base.measurements.assign(baseline_rates.begin(), baseline_rates.end());
    base.knobs = baseline_point;
    base.workloads = n_all;
    if (std::any_of(baseline_rates.begin(), baseline_rates.end(), [](const WorkloadRates& r) { return r.valid(); })) {
      // A point as fast as the baseline scores 1.0, so at 1.02 the baseline keeps its place until
      // another point is about two percent better.
      base.score = 1.02;
    } else {
      base.error = "baseline measurement failed";
    }
    trials.push_back(std::move(base));
  }

  ctx.reference = reference;
  ctx.weights = weights;
  ctx.counter = 0;
  ctx.budget_samples = budget.samples;
  ctx.measured.clear();
  // The baseline counts as measured on the full matrix, so a descent starting there takes its
  // trial from the list instead of spending a sample.
  ctx.measured.insert({describe_knob_point(baseline_point), n_all});

  std::uint64_t used = 0;
  auto time_up = [&] { return budget.deadline && ctx.now() >= *budget.deadline; };
  auto exhausted = [&] { return used >= budget.samples || time_up(); };
  // Only a real measurement spends budget, failed ones included; a point already measured returns
  // empty and leaves used alone.
  auto sample = [&](const KnobPoint& p, std::size_t n) -> std::optional<Trial> {
    auto t = calibration_sample(ctx, p, workloads, n);
    if (t) {
      trials.push_back(*t);
      ++used;
    }
    return t;
  };

  // Coarse sweep on the first workload.
  const std::uint64_t sweep =
      std::min<std::uint64_t>(16, std::max<std::uint64_t>(1, std::min(budget.sweep_cap, budget.samples / 3)));
  // The sweep takes a third of the samples, capped by sweep_cap and 16 but at least one: 30
  // samples with a cap of 12 give min(12, 10) = 10 points.
  for (std::uint64_t i = 0; i < sweep; ++i) {
    if (exhausted()) break;
    std::vector<double> u = halton_point(i, knobs.size(), budget.seed);
    KnobPoint p;
    for (std::size_t k = 0; k < knobs.size(); ++k) {
      const auto& c = knobs[k].candidates;
      if (c.empty()) continue;
      // Maps [0, 1) to an index: 0.75 over four candidates gives 3. The size check comes before
      // the cast because converting too large a double to an integer is undefined.
      const double x = std::min(0.999999, std::max(0.0, u[k])) * static_cast<double>(c.size());
      std::size_t idx = x >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                            ? std::numeric_limits<std::size_t>::max()
                            : static_cast<std::size_t>(x);
      idx = std::min(idx, c.size() - 1);
      p[knobs[k].name] = c[idx];
    }
    sample(p, 1);
  }

  // Start points of the descents.
  std::vector<std::pair<KnobPoint, double>> starts;
  for (const Trial& t : trials)
    if (!t.error) starts.emplace_back(t.knobs, t.score);
  std::stable_sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  {
    std::vector<std::pair<KnobPoint, double>> unique;
    for (auto& s : starts)
      if (unique.empty() || !(unique.back().first == s.first)) unique.push_back(std::move(s));
    starts = std::move(unique);
  }
  if (starts.size() > std::max<std::uint64_t>(1, budget.starts)) starts.resize(std::max<std::uint64_t>(1, budget.starts));
  if (starts.empty()) {
    KnobPoint p;
    for (const Knob& k : knobs)
      if (!k.candidates.empty()) p[k.name] = k.candidates.front();
    starts.emplace_back(std::move(p), 0.0);
  }

  // Coordinate descents.
  bool all_converged = true;
  const std::uint64_t patience = std::max<std::uint64_t>(1, budget.patience);
  bool stop_all = false;
  for (const auto& [start_point, start_score] : starts) {
    (void)start_score;
    std::string reason = "budget";
    if (exhausted()) {
      all_converged = false;
      break;
    }
    Trial current;
    if (auto t = sample(start_point, n_all)) {
      current = std::move(*t);
    } else {
      // Empty means the start was already measured on the full matrix, as the baseline or in an
      // earlier descent, so that trial is reused.
      auto it = std::find_if(trials.begin(), trials.end(),
                             [&](const Trial& t) { return t.workloads == n_all && t.knobs == start_point; });
      if (it != trials.end()) {
        current = *it;
      } else {
        current.knobs = start_point;
        current.workloads = n_all;
      }
    }
    std::uint64_t stale = 0;
    // Ends after patience rounds in a row without gain, or at the cap of patience + 2 rounds. If
    // the cap comes first, the reason stays "budget" and the descent does not count as converged.
    for (std::uint64_t round = 0; round < patience + 2; ++round) {
      bool improved = false;
      for (const Knob& knob : knobs) {
        auto vit = current.knobs.find(knob.name);
        const bool has_v = vit != current.knobs.end();
        const double v = has_v ? vit->second : 0.0;
        // All candidates of a knob vary the same current point; the best is adopted after the
        // loop, and the next knob builds on it.
        Trial kbest = current;
        for (double c : knob.candidates) {
          if (has_v && c == v) continue;
          if (exhausted()) break;
          KnobPoint p = current.knobs;
          p[knob.name] = c;
          if (auto t = sample(p, n_all))
            if (!t->error && t->score > kbest.score) kbest = std::move(*t);
        }
        if (!kbest.error && kbest.score > current.score) {
          current = std::move(kbest);
          improved = true;
        }
        if (exhausted()) break;
      }
      if (improved) {
        stale = 0;
      } else if (++stale >= patience) {
        reason = "converged";
      }
      // Tested before convergence, so a descent that converges on the last sample still counts as
      // cut short.
      if (exhausted()) {
        all_converged = false;
        stop_all = true;
        break;
      }
      if (reason == "converged") break;
    }
    if (reason != "converged") all_converged = false;
    if (stop_all) break;
  }

  // The best full-matrix trial.
  const Trial* best = nullptr;
  for (const Trial& t : trials) {
    if (t.error || t.workloads != n_all) continue;
    // Sweep trials are passed over unless the matrix has just one workload; on equal scores the
    // later trial wins.
    if (!best || !(best->score > t.score)) best = &t;
  }
  Trial best_trial;
  if (best) {
    // A copy, because the final pass appends to trials, which may move its elements and leave the
    // pointer dangling.
    best_trial = *best;
  } else {
    for (const Knob& k : knobs)
      if (!k.candidates.empty()) best_trial.knobs[k.name] = k.candidates.front();
    best_trial.error = "no successful full-matrix measurement";
  }

  // Final pass around the best point.
  if (!exhausted()) {
    for (const Knob& knob : knobs) {
      if (knob.no_final_pass) continue;
      auto vit = best_trial.knobs.find(knob.name);
      const bool has_v = vit != best_trial.knobs.end();
      // Read out before the loop, since adopting a better trial below replaces the map that vit
      // points into.
      const double v = has_v ? vit->second : 0.0;
      for (double c : knob.candidates) {
        if (has_v && c == v) continue;
        if (exhausted()) break;
        KnobPoint p = best_trial.knobs;
        p[knob.name] = c;
        if (auto t = sample(p, n_all))
          if (!t->error && t->score > best_trial.score) best_trial = std::move(*t);
      }
    }
  }

  SearchOutcome out;
  // Time outranks the other reasons. The final pass spends samples too, so a run whose descents
  // all converged still reports "budget" if that pass used the last one.
  if (time_up()) out.stop_reason = "time";
  else if (used < budget.samples && all_converged) out.stop_reason = "converged";
  else out.stop_reason = "budget";
  out.best = std::move(best_trial);
  out.elapsed_ms = ms_between(start, ctx.now());
  out.baseline.assign(baseline_rates.begin(), baseline_rates.end());
  out.trials = std::move(trials);
  out.samples_used = used;
  out.seed = budget.seed;
  return out;
}

}  // namespace torvex

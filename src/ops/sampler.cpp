#include "ops/sampler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace torvex {

namespace {

constexpr std::size_t kDryWindow = 4096;
constexpr std::uint64_t kDryMaxLength = 64;

bool is_breaker(const Sampler& s, std::uint64_t token) {
  const auto& table = s.dry_breakers;
  return table && token < table->size() && (*table)[token] != 0;
}

// Candidate order: weight descending, then smaller id. Weights are results
// of exp above e^-20, never NaN, so the plain comparison is the totalOrder
// one.
bool candidate_before(const Candidate& a, const Candidate& b) {
  if (a.weight != b.weight) return a.weight > b.weight;
  return a.token < b.token;
}

}  // namespace

Error bad_logits_error() { return Error("the forward pass produced NaN or infinite logits"); }
Error no_allowed_token_error() { return Error(std::string(kNoAllowedToken)); }

Sampler default_sampler() { return Sampler{}; }

SamplingSettings overlay_sampling(SamplingSettings s, const SamplingOverlay& o) {
  if (o.temperature) s.temp = *o.temperature;
  if (o.top_k) s.top_k = *o.top_k;
  if (o.top_p) s.top_p = *o.top_p;
  if (o.min_p) s.min_p = *o.min_p;
  if (o.presence_penalty) s.presence_penalty = *o.presence_penalty;
  if (o.frequency_penalty) s.frequency_penalty = *o.frequency_penalty;
  if (o.repeat_penalty) s.repeat_penalty = *o.repeat_penalty;
  if (o.penalty_last_n) s.penalty_last_n = *o.penalty_last_n;
  if (o.dry_multiplier) s.dry_multiplier = *o.dry_multiplier;
  if (o.dry_base) s.dry_base = *o.dry_base;
  if (o.dry_allowed_length) s.dry_allowed_length = *o.dry_allowed_length;
  return s;
}

std::uint64_t seed_state(std::uint64_t seed) { return (seed * 0x9E3779B97F4A7C15ull) | 1u; }

std::uint64_t xorshift_next(std::uint64_t& state) {
  std::uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

std::int32_t total_order_key(float x) {
  std::int32_t b = std::bit_cast<std::int32_t>(x);
  return b < 0 ? b ^ 0x7FFFFFFF : b;
}

std::size_t host_argmax(std::span<const float> logits) {
  std::size_t best = 0;
  if (logits.empty()) return 0;
  std::int32_t best_key = total_order_key(logits[0]);
  for (std::size_t i = 1; i < logits.size(); ++i) {
    const std::int32_t k = total_order_key(logits[i]);
    if (k > best_key) {
      best_key = k;
      best = i;
    }
  }
  return best;
}

std::vector<std::pair<std::uint64_t, float>> dry_penalties(const Sampler& s) {
  std::vector<std::pair<std::uint64_t, float>> out;
  if (s.dry_multiplier <= 0.0f) return out;
  const std::size_t n = std::min(s.history.size(), kDryWindow);
  if (n < 2) return out;
  const std::uint64_t* w = s.history.data() + (s.history.size() - n);
  const std::uint64_t last = w[n - 1];
  if (is_breaker(s, last)) return out;

  std::unordered_map<std::uint64_t, std::uint64_t> longest;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (w[i] != last) continue;
    std::uint64_t len = 1;
    if (i > 0) {
      const std::size_t kmax = std::min<std::size_t>(i - 1, kDryMaxLength - 2);
      for (std::size_t k = 0; k <= kmax; ++k) {
        const std::uint64_t a = w[i - 1 - k];
        const std::uint64_t b = w[n - 2 - k];
        if (is_breaker(s, a) || a != b) break;
        ++len;
      }
      len = std::min<std::uint64_t>(len, std::min<std::uint64_t>(i + 1, kDryMaxLength));
    }
    std::uint64_t& best = longest[w[i + 1]];
    best = std::max(best, len);
  }

  const std::uint64_t allowed = std::max<std::uint64_t>(s.dry_allowed_length, 1);
  for (const auto& [token, len] : longest) {
    if (len < allowed) continue;
    const float amount = s.dry_multiplier * std::pow(s.dry_base, static_cast<float>(len - allowed));
    out.emplace_back(token, amount);
  }
  return out;
}

std::optional<std::vector<float>> apply_penalties(const Sampler& s, std::span<const float> logits) {
  if (s.in_exempt_span) return std::nullopt;
  const auto dry = dry_penalties(s);

  std::span<const std::uint64_t> window;
  const bool any_window_penalty =
      !(s.presence_penalty == 0.0f && s.repeat_penalty == 1.0f && s.frequency_penalty == 0.0f);
  if (any_window_penalty && s.penalty_last_n != 0) {
    const std::size_t len = s.history.size();
    std::size_t take = len;
    if (s.penalty_last_n > 0 && static_cast<std::size_t>(s.penalty_last_n) < len)
      take = static_cast<std::size_t>(s.penalty_last_n);
    window = std::span<const std::uint64_t>(s.history).subspan(len - take);
  }
  if (window.empty() && dry.empty()) return std::nullopt;

  std::vector<float> out(logits.begin(), logits.end());
  if (!window.empty()) {
    std::unordered_map<std::uint64_t, std::uint64_t> counts;
    for (std::uint64_t t : window) ++counts[t];
    for (const auto& [t, c] : counts) {
      if (t >= out.size()) continue;
      float x = out[t];
      if (s.repeat_penalty != 1.0f) x = x > 0.0f ? x / s.repeat_penalty : x * s.repeat_penalty;
      if (s.presence_penalty != 0.0f || s.frequency_penalty != 0.0f)
        x -= s.presence_penalty + s.frequency_penalty * static_cast<float>(c);
      out[t] = x;
    }
  }
  for (const auto& [t, amount] : dry)
    if (t < out.size()) out[t] -= amount;
  return out;
}

std::vector<Candidate> build_candidates(const Sampler& s, std::span<const float> logits) {
  std::vector<Candidate> list;
  float m = -std::numeric_limits<float>::infinity();
  for (float x : logits)
    if (!std::isnan(x) && x > m) m = x;

  const float floor = m + s.temp * -21.0f;
  std::size_t survivors = 0;
  for (float x : logits) survivors += x >= floor;
  list.reserve(survivors);
  for (std::size_t i = 0; i < logits.size(); ++i) {
    const float x = logits[i];
    if (!(x >= floor)) continue;
    const float e = (x - m) / s.temp;
    if (e > -20.0f) list.push_back(Candidate{i, std::exp(e)});
  }
  std::size_t n = list.size();
  if (s.top_k > 0 && s.top_k < n) {
    // Only the first top_k in candidate order are kept: order those alone.
    n = static_cast<std::size_t>(s.top_k);
    std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(n), list.end(), candidate_before);
    list.resize(n);
  }
  std::sort(list.begin(), list.end(), candidate_before);
  if (n > 0) {
    float total = 0.0f;
    for (std::size_t i = 0; i < n; ++i) total += list[i].weight;
    const float cut = total * s.top_p;
    float run = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      run += list[k].weight;
      if (run >= cut) {
        n = std::min(n, k + 1);
        break;
      }
    }
  }
  list.resize(n);
  if (s.min_p > 0.0f) {
    const float tau = std::pow(s.min_p, 1.0f / s.temp);
    std::erase_if(list, [tau](const Candidate& c) { return !(c.weight >= tau); });
  }
  return list;
}

const Candidate& draw_candidate(Sampler& s, std::span<const Candidate> candidates) {
  const std::uint64_t x = xorshift_next(s.rng_state);
  const float u = static_cast<float>(x >> 40) * 0x1p-24f;
  float total = 0.0f;
  for (const Candidate& c : candidates) total += c.weight;
  float t = u * total;
  for (const Candidate& c : candidates) {
    t -= c.weight;
    if (t < 0.0f) return c;
  }
  return candidates.back();
}

namespace {

// Sets every token the grammar refuses (and that is not already minus
// infinity) to minus infinity, under one pass budget.
void mask_refused(const DecodeConstraints& c, std::span<float> logits) { mask_scores(c, logits); }

void add_biases(const DecodeConstraints& c, std::span<float> logits) {
  for (const LogitBias& b : c.biases)
    if (b.token < logits.size()) logits[b.token] += b.bias;
}

bool allowed(const DecodeConstraints& c, std::uint32_t token) {
  std::uint64_t budget = kTokenStepBudget;
  return token_allowed(c, token, budget);
}

}  // namespace

void constrain_logits(const DecodeConstraints& c, std::span<float> logits, bool greedy) {
  add_biases(c, logits);
  if (greedy && !logits.empty() && allowed(c, static_cast<std::uint32_t>(host_argmax(logits)))) return;
  if (!c.state) return;
  mask_refused(c, logits);
}

std::optional<std::vector<float>> penalize_and_mask(const Sampler& s, std::span<const float> logits) {
  auto out = apply_penalties(s, logits);
  if (!s.constraints) return out;
  if (!out) out.emplace(logits.begin(), logits.end());
  constrain_logits(*s.constraints, *out, s.temp <= 0.0f);
  return out;
}

void finish_token(Sampler& s, std::uint32_t token) {
  if (s.constraints) advance_constraints(*s.constraints, token);
  if (s.exempt_span) {
    if (token == s.exempt_span->first) {
      s.in_exempt_span = true;
      return;
    }
    if (token == s.exempt_span->second) {
      s.in_exempt_span = false;
      return;
    }
  }
  if (!s.in_exempt_span) s.history.push_back(token);
}

Result<std::uint32_t> sample(Sampler& s, std::span<const float> logits) {
  std::uint32_t token = 0;
  if (s.temp <= 0.0f) {
    const auto adjusted = penalize_and_mask(s, logits);
    const std::span<const float> row = adjusted ? std::span<const float>(*adjusted) : logits;
    const std::size_t best = host_argmax(row);
    if (row.empty() || !std::isfinite(row[best])) {
      // A row that was fine before the constraints: they left no token.
      if (s.constraints && adjusted && !row.empty()) {
        const auto plain = apply_penalties(s, logits);
        const std::span<const float> before = plain ? std::span<const float>(*plain) : logits;
        if (std::isfinite(before[host_argmax(before)])) return std::unexpected(no_allowed_token_error());
      }
      return std::unexpected(bad_logits_error());
    }
    token = static_cast<std::uint32_t>(best);
  } else if (s.constraints) {
    const DecodeConstraints& c = *s.constraints;
    auto adjusted = apply_penalties(s, logits);
    std::vector<float> row = adjusted ? std::move(*adjusted) : std::vector<float>(logits.begin(), logits.end());
    add_biases(c, row);
    auto candidates = build_candidates(s, row);
    bool settled = false;
    if (!candidates.empty()) {
      token = static_cast<std::uint32_t>(draw_candidate(s, candidates).token);
      settled = allowed(c, token);
    }
    if (!settled) {
      // The draw was refused (or nothing survived): draw again from the
      // tokens the grammar allows; that draw is taken as it comes.
      if (c.state) mask_refused(c, row);
      candidates = build_candidates(s, row);
      if (candidates.empty()) {
        // A row with candidates before the constraints: they left none.
        const auto plain = apply_penalties(s, logits);
        const bool had = !build_candidates(s, plain ? std::span<const float>(*plain) : logits).empty();
        return std::unexpected(had ? no_allowed_token_error() : bad_logits_error());
      }
      token = static_cast<std::uint32_t>(draw_candidate(s, candidates).token);
    }
  } else {
    const auto adjusted = apply_penalties(s, logits);
    const std::span<const float> row = adjusted ? std::span<const float>(*adjusted) : logits;
    const auto candidates = build_candidates(s, row);
    if (candidates.empty()) return std::unexpected(bad_logits_error());
    token = static_cast<std::uint32_t>(draw_candidate(s, candidates).token);
  }
  finish_token(s, token);
  return token;
}

std::uint32_t sample_or_argmax(bool greedy, Sampler& s, std::span<const float> logits) {
  if (greedy) return static_cast<std::uint32_t>(host_argmax(logits));
  auto t = sample(s, logits);
  if (t) return *t;
  return static_cast<std::uint32_t>(host_argmax(logits));
}

}  // namespace torvex

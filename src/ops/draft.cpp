/*
 * Draws draft tokens and settles them against the main model by rejection sampling, so that a kept
 * or replaced token follows the main distribution. Both verify functions build the main
 * candidates, compare the draft token's share with a uniform number, and on refusal draw from what
 * remains. They share the sampler's generator, so the order of draws affects results, and a
 * settled token passes through finish_token, which sample_draft does not call.
 */
#include "ops/draft.hpp"

#include <algorithm>

namespace torvex {

namespace {

// Keeps the top 24 bits, which a float holds exactly, so the result lies in [0, 1) and cannot
// round up to 1.
float uniform_step(Sampler& s) {
  const std::uint64_t x = xorshift_next(s.rng_state);
  return static_cast<float>(x >> 40) * 0x1p-24f;
}

std::vector<Candidate> main_candidates(const Sampler& s, std::span<const float> logits) {
  const auto adjusted = penalize_and_mask(s, logits);
  return build_candidates(s, adjusted ? std::span<const float>(*adjusted) : logits);
}

float total_weight(std::span<const Candidate> list) {
  float total = 0.0f;
  for (const Candidate& c : list) total += c.weight;
  return total;
}

// The first entry of `token`, or 0.
float weight_of(std::span<const Candidate> list, std::uint64_t token) {
  for (const Candidate& c : list)
    if (c.token == token) return c.weight;
  return 0.0f;
}

float probability_of(const DraftDistribution& q, std::uint64_t token, bool* found = nullptr) {
  for (const auto& [t, p] : q)
    if (t == token) {
      if (found) *found = true;
      return p;
    }
  if (found) *found = false;
  return 0.0f;
}

DraftVerdict replace_with(Sampler& s, const Candidate& c) {
  const auto token = static_cast<std::uint32_t>(c.token);
  finish_token(s, token);
  return DraftVerdict{false, token};
}

}  // namespace

Result<std::pair<std::uint32_t, DraftDistribution>> sample_draft(Sampler& s, std::span<const float> draft_logits) {
  std::vector<Candidate> list = build_candidates(s, draft_logits);
  const float total = total_weight(list);
  // Written as a negated comparison so that a NaN total is refused too.
  if (list.empty() || !(total > 0.0f)) return std::unexpected(bad_logits_error());
  for (Candidate& c : list) c.weight /= total;
  const auto token = static_cast<std::uint32_t>(draw_candidate(s, list).token);
  DraftDistribution q;
  q.reserve(list.size());
  for (const Candidate& c : list) q.emplace_back(c.token, c.weight);
  return std::pair{token, std::move(q)};
}

Result<DraftVerdict> verify_draft_residual(Sampler& s, std::span<const float> main_logits, std::uint32_t t,
                                           const DraftDistribution& q) {
  const std::vector<Candidate> p = main_candidates(s, main_logits);
  const float f = total_weight(p);
  if (p.empty() || !(f > 0.0f)) return std::unexpected(bad_logits_error());

  bool found = false;
  const float qt = probability_of(q, t, &found);
  // Without a positive q(t) there is no ratio to test, so the token comes straight from the main
  // candidates.
  if (!found || !(qt > 0.0f)) return replace_with(s, draw_candidate(s, p));

  const float pt = weight_of(p, t) / f;
  const float u = uniform_step(s);
  // Same as u < p(t) / q(t) without dividing: p = 0.2 and q = 0.5 accept when u < 0.4. The strict
  // comparison refuses a token with p = 0 even when u is 0.
  if (pt > u * qt) {
    finish_token(s, t);
    return DraftVerdict{true, t};
  }
  std::vector<Candidate> residual;
  for (const Candidate& c : p) {
    // With p = 0.2, 0.8 and q = 0.5, 0.5 only the second token remains, at 0.3. It then comes out
    // with 0.5 + 0.5 * 0.6 = 0.8, just as p asks.
    const float d = c.weight / f - probability_of(q, c.token);
    if (d > 0.0f) residual.push_back(Candidate{c.token, d});
  }
  if (!residual.empty()) return replace_with(s, draw_candidate(s, residual));
  // Rounding can leave no positive difference when p and q nearly coincide; p itself then serves.
  return replace_with(s, draw_candidate(s, p));
}

Result<DraftVerdict> verify_draft_token(Sampler& s, std::span<const float> main_logits, std::uint32_t t) {
  std::vector<Candidate> p = main_candidates(s, main_logits);
  if (p.empty()) return std::unexpected(bad_logits_error());
  const float c = weight_of(p, t);
  const float w = total_weight(p);
  const float u = uniform_step(s);
  if (c > u * w) {
    finish_token(s, t);
    return DraftVerdict{true, t};
  }
  // The refused token must leave the list, or it would get a second chance and exceed its share
  // p(t).
  std::erase_if(p, [t](const Candidate& x) { return x.token == t; });
  if (p.empty()) return std::unexpected(bad_logits_error());
  return replace_with(s, draw_candidate(s, p));
}

}  // namespace torvex

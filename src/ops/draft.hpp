// Sampling and settling speculative drafts so that the output keeps the
// distribution of ordinary sampling.
//
// sample_draft draws a draft token from a draft model's logits and returns
// the draft distribution it drew from; verify_draft_residual settles one
// drafted position against the main model's logits when that distribution
// is known, verify_draft_token when the draft is a single proposed token.
// A verdict either keeps the draft token or replaces it (the caller then
// drops the rest of the draft). Greedy runs do not come here.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "ops/sampler.hpp"

namespace torvex {

// (token, probability) in candidate order; a token absent from the list has
// probability 0, and of a repeated token the first entry counts.
using DraftDistribution = std::vector<std::pair<std::uint64_t, float>>;

struct DraftVerdict {
  bool accept = false;
  std::uint32_t token = 0;  // the replacement when not accepted
  bool operator==(const DraftVerdict&) const = default;
};

// Draws from the candidates of the draft logits (no penalties or
// constraints); changes only the generator.
Result<std::pair<std::uint32_t, DraftDistribution>> sample_draft(Sampler& s, std::span<const float> draft_logits);

// Settles draft token `t` drawn from `q` against the main logits: accepted
// with probability min(1, p(t) / q(t)), else replaced by a draw from the
// positive part of p - q.
Result<DraftVerdict> verify_draft_residual(Sampler& s, std::span<const float> main_logits, std::uint32_t t,
                                           const DraftDistribution& q);

// Settles a single proposed token: accepted with probability p(t), else
// replaced by a draw from the other candidates.
Result<DraftVerdict> verify_draft_token(Sampler& s, std::span<const float> main_logits, std::uint32_t t);

}  // namespace torvex

// The speculative step of an engine with a DSpark drafter: propose drafts,
// verify the pending token and the drafts in one batch, keep the longest
// prefix the model agrees with plus one token of the model's own, commit it
// and tune the DSpark draft length.
//
// The engine lends its operations as hooks (SpecOps) and keeps the draft
// policy in a SpecCounters record; the step itself holds no state.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "ops/sampler.hpp"

namespace torvex {

// The DSpark draft policy and the acceptance counters of one model.
struct SpecCounters {
  std::uint64_t draft_max = 15;       // upper bound of DSpark drafts
  std::uint64_t dspark_len = 0;       // adaptive length; 0 until first set
  std::uint64_t dspark_cooldown = 0;  // proposals left without DSpark drafts
  std::uint64_t spec_offered = 0;
  std::uint64_t spec_accepted = 0;
};

// The longest DSpark proposal list.
inline constexpr std::uint64_t kDSparkMaxDrafts = 15;

struct SpecProposal {
  std::vector<std::uint32_t> drafts;
  bool from_dspark = false;
};

// One verified batch: a logit row per verified token (the unpadded
// vocabulary each) and, when asked for, the DSpark features of the batch
// (four blocks of rows x n_embd).
struct SpecVerify {
  std::vector<std::vector<float>> rows;
  std::vector<float> features;
};

struct SpecOps {
  // The drafts after `last` (at most `max`), cut after the first stop token.
  std::function<SpecProposal(std::uint32_t last, std::uint64_t max, std::span<const std::uint32_t> stops)> propose;
  // Runs the batch (the pending token, then the drafts) without committing
  // it; at least one row.
  std::function<Result<SpecVerify>(std::span<const std::uint32_t> batch, bool want_features)> verify;
  // Keeps the first `keep` of the `n` verified tokens starting at `p0`.
  std::function<Result<void>(std::uint64_t p0, std::uint64_t keep, std::uint64_t n,
                             std::span<const std::uint32_t> batch, std::span<const float> features)>
      commit;
  // One plain step: the logits of `token` (appended to the sequence).
  std::function<Result<std::vector<float>>(std::uint32_t token)> decode_step;
  // The greedy form of the plain step (optional: else the arg-max of
  // decode_step's logits).
  std::function<Result<std::uint32_t>(std::uint32_t token)> step_argmax;
  // The token count before the step.
  std::function<std::uint64_t()> position;
  bool want_features = false;  // a DSpark drafter exists
};

// The DSpark length after a verified DSpark batch of s judged drafts, a of
// them accepted, c = s + 1 rows.
void dspark_adapt_length(SpecCounters& c, std::uint64_t s, std::uint64_t a);

// The step by arg-max; returns 1 .. drafts + 1 tokens, the last one pending.
Result<std::vector<std::uint32_t>> spec_step_greedy(const SpecOps& ops, SpecCounters& counters, std::uint32_t last,
                                                    std::uint64_t max, std::span<const std::uint32_t> stops);

// The step under the sampler's settings; the greedy step when they are
// greedy, free of penalties and without decode constraints.
Result<std::vector<std::uint32_t>> spec_step_sampled(const SpecOps& ops, SpecCounters& counters, std::uint32_t last,
                                                     std::uint64_t max, std::span<const std::uint32_t> stops,
                                                     Sampler& sampler);

// The DSpark proposal rule over an engine's drafter call: the n-gram drafts
// first (when `ngram` gives any), then, unless the cool-down runs (it is
// counted down), `dspark` with want = min(dspark_len, max capped by
// draft_max and 15), dspark_len set to that cap when it is 0. The list is
// cut after its first stop token.
SpecProposal dspark_propose(SpecCounters& counters, std::uint64_t max, std::span<const std::uint32_t> stops,
                            const std::function<std::vector<std::uint32_t>(std::uint64_t)>& ngram,
                            const std::function<std::vector<std::uint32_t>(std::uint64_t)>& dspark);

}  // namespace torvex

// The inkling2 speculative steps with the DSpark drafter, on the host
// forward: the drafter's target services, the prefill and the plain step
// that hand it the features of every position, the batched verification
// with its rollback, and the greedy and sampled steps.
//
//   model.dspark = TRY(load_dspark_draft(path));
//   logits = TRY(inkling2_prefill_features(model, items));
//   auto out = TRY(inkling2_speculative_step(model, pending, 15, stops, sampler));
//
// Features of a position: the hidden rows leaving layer runs 5, 23 and 41
// (zeros for a run the model does not have) and the output-normed row.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "drafters/dspark.hpp"
#include "drafters/dspark_speculative.hpp"
#include "families/inkling2/inkling2.hpp"
#include "family_chat/prompt_inputs.hpp"
#include "ops/sampler.hpp"

namespace torvex {

// Whether the model drafts: a DSpark drafter, or an n-gram drafter with a
// cascade; the commands then take speculative steps.
bool inkling2_drafting(const Inkling2Model& model);

// The drafter's view of the model (borrows it). While the model holds a
// live decode state, the vocabulary head's device road runs on it: the
// draft rows and their logits in its chunk workspace, the Markov values,
// logits and pick in its decode workspace (at most 16 draft rows).
DSparkTarget inkling2_dspark_target(const Inkling2Model& model);

// The output head's arg-max token for a normalised hidden row (no soft-cap:
// it keeps the order): on the decode state in video memory when the model
// holds one, else, and whenever the device fails, on the host (the first
// largest of the first min(n_vocab, rows) values; 0 below two values).
// Takes the context lock unless the caller holds it.
std::uint32_t inkling2_head_argmax(const Inkling2Model& model, std::span<const float> hidden);

// Loads the draft file named by --draft-model for this model: checked against
// the model's width and vocabulary; the note on capture points the model
// lacks goes to the log.
Result<DSparkDrafter> inkling2_load_dspark(const std::string& path, const Inkling2Model& model);

// The prefill in chunks; with a DSpark drafter every chunk's features go to
// its context. The last position's logits.
Result<std::vector<float>> inkling2_prefill_features(Inkling2Model& model, std::span<const Inkling2Input> items);

// One plain step that hands the drafter the token's features (the plain
// decode step without a drafter).
Result<std::vector<float>> inkling2_feature_step(Inkling2Model& model, std::uint32_t token);

// The verification of [last, drafts]: the logits of every row and, with a
// drafter, the features; the model then holds the whole batch until
// inkling2_commit_verify keeps its first `keep` tokens.
struct Inkling2Verify {
  SpecVerify result;
  std::uint64_t p0 = 0;
  // The sequence as it was before the batch.
  std::size_t position = 0;
  std::vector<std::vector<std::vector<std::uint16_t>>> k_rows, v_rows;  // per run (sliding runs in full)
  std::vector<std::uint64_t> rows;                                       // per run: cached rows before
  std::vector<std::array<std::vector<float>, 4>> hist;
  // The batch ran on the decode state in video memory (its commit is there).
  bool on_device = false;
};
Result<Inkling2Verify> inkling2_verify_forward(Inkling2Model& model, std::span<const std::uint32_t> batch,
                                               bool want_features);
Result<void> inkling2_commit_verify(Inkling2Model& model, const Inkling2Verify& verify, std::uint64_t keep,
                                    std::span<const std::uint32_t> batch);

// The drafts after `last`: none without a drafter or while the cool-down
// runs; see dspark_propose.
SpecProposal inkling2_propose_drafts(Inkling2Model& model, std::uint32_t last, std::uint64_t max,
                                     std::span<const std::uint32_t> stops);

// The steps: 1 .. drafts + 1 new tokens, the last one pending (not yet fed).
Result<std::vector<std::uint32_t>> inkling2_speculative_step_greedy(Inkling2Model& model, std::uint32_t last,
                                                                    std::uint64_t max,
                                                                    std::span<const std::uint32_t> stops);
Result<std::vector<std::uint32_t>> inkling2_speculative_step(Inkling2Model& model, std::uint32_t last,
                                                             std::uint64_t max, std::span<const std::uint32_t> stops,
                                                             Sampler& sampler);

}  // namespace torvex

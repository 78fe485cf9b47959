// Speculative decoding on the GPU model: drafts from the n-gram drafter or a
// draft child model, verified in one multi-row pass of the model, the
// accepted prefix kept and the sequence brought back to it.
//
//   SpecRound r = TRY(speculative_step(m, token, previous_accepted, sampler));
//   show(r.tokens[0 .. r.kept)); token = r.next; previous_accepted = r.accepted;
//
// Greedy rounds give exactly the tokens of plain greedy decoding; sampled
// rounds settle each draft so that the output keeps the sampler's
// distribution.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"
#include "ops/draft.hpp"
#include "ops/sampler.hpp"

namespace torvex {

struct SpecRound {
  std::vector<std::uint32_t> tokens;  // the fed token, then the drafts verified
  std::uint64_t kept = 1;             // leading entries of tokens now in the sequence
  std::uint32_t next = 0;             // the token to feed next
  std::uint64_t accepted = 0;         // accepted drafts (kept - 1)
};

// One round with the n-gram drafter alone (plain step without one, or when
// it proposes nothing).
Result<SpecRound> ngram_speculative_steps(GpuModel& model, std::uint32_t token, Sampler& sampler);

// One round with the model drafter: the DFlash drafter when the last shard
// has one, else the draft child when it has one, else the MTP head when it has one and the context has room for
// draft_len drafts, else a plain step. `previous_accepted` is the accepted
// count of the round before (0 first).
Result<SpecRound> speculative_step(GpuModel& model, std::uint32_t token, std::uint64_t previous_accepted,
                                   Sampler& sampler);

// The MTP head's round: the head reads its pending accepted drafts and the
// token with the hidden rows that preceded them, drafts from its own output
// rows, the model verifies.
Result<SpecRound> mtp_step(GpuModel& model, std::uint32_t token, std::uint64_t previous_accepted, Sampler& sampler);

// One pass of the draft head over the tokens, each paired with the hidden
// row (n_embd floats) before it from `hidden` on: the arg-max of the last
// row when `want`, else 0. An MTP layer whose vocabulary subset is in use
// scores only the subset's rows and maps its pick back through the subset's
// ids; an EAGLE3 head's pick is mapped to the target vocabulary through its
// d2t table. "MTP head not loaded", "context full" before any launch; the
// head's position advances by the tokens.
Result<std::uint32_t> run_mtp_head(GpuModel& model, std::span<const std::uint32_t> tokens, DevAddr hidden, bool want);

// The graph key of a draft head pass: the fields that change its recording
// (hidden rows, row count, whether it scores, attention split, slot, whether
// it scores the subset only, the model's tag), hashed, with bit 63 set.
GraphKey head_graph_key(const GpuModel& shard, DevAddr hidden, std::uint64_t n, bool want, std::int32_t split,
                        bool subset);

// The device address of hidden row i of the last pass on the last shard,
// as the draft head reads it.
DevAddr draft_head_hidden_row(const GpuModel& last, std::uint64_t i);

// A prompt token about to be read one at a time: a draft head that has read
// every position but the last (and holds no pending drafts) reads the token
// with the hidden row of the last pass, so that it keeps up with the
// prompt. Nothing otherwise, and nothing at position 0.
Result<void> feed_draft_head_prompt_token(GpuModel& model, std::uint32_t token);

// Tokens the sequence must take, one by one: the draft head reads its
// pending drafts and each token with the hidden rows before them (the
// pending ones from row `pending_rows` - pending of the last pass), the
// model steps on the token, the draft child's backlog and the n-gram
// drafter take it. `pending_rows` (the accepted count of the last round)
// ends at 0. The logits of the last step; none for no tokens.
Result<std::vector<float>> mtp_accept_tokens(GpuModel& model, std::span<const std::uint32_t> tokens,
                                             std::uint64_t& pending_rows);

// The MTP adaptation: drafts of a step (one while fewer than 11 of the last
// 12 steps accepted a draft, 7 for an EAGLE3 head, with adaptation on), and
// the history after a step (with adaptation on, a step accepting nothing and
// fewer than 9 of 12, or 4 of the last 6, successes pauses drafting for 3
// steps; an EAGLE3 head pauses 2 steps at 3 or fewer of 12 and at most one
// of the last 6).
std::uint64_t mtp_draft_count(std::uint16_t history, bool adapt, std::uint64_t draft_len, bool eagle3 = false);
void mtp_record_step(GpuDraftHead& head, std::uint64_t accepted, bool adapt);

// The draft child's round: the child drafts, the model verifies.
Result<SpecRound> draft_child_step(GpuModel& model, std::uint32_t token, Sampler& sampler);

// Whether an n-gram draft of `length` tokens from a match of `match`
// tokens is verified instead of a DFlash round: 14 or more tokens from a
// match of 8 or more.
bool ngram_draft_beats_dflash(std::uint64_t length, std::uint64_t match);

// The cascade of a model with an n-gram drafter: with a DFlash drafter the
// n-gram draft verified when it is long and well matched, else the
// drafter's round; without one the n-gram draft verified
// directly when a draft child is loaded, or after the draft head has read
// its pending drafts and the token; the n-gram round without either; the
// model drafter's round when the n-gram drafter proposes nothing.
Result<SpecRound> gpu_generate(GpuModel& model, std::uint32_t token, std::uint64_t previous_accepted,
                               Sampler& sampler);

// Verifies fed = (token, drafts...), counts the round and cuts the sequence
// back to the accepted prefix.
Result<SpecRound> verify_round(GpuModel& model, std::vector<std::uint32_t> fed, Sampler& sampler,
                               const std::vector<DraftDistribution>* draft_dists = nullptr);

// A plain step of one token: greedy on the device, else sampled.
Result<SpecRound> plain_round(GpuModel& model, std::uint32_t token, Sampler& sampler);

// Verification of the fed list (token, d1 .. dk) in one pass: the accepted
// count and the next token. Greedy: the device's arg-max of each row;
// sampling: each draft settled by verify_draft_token, or by
// verify_draft_residual against `draft_dists` when given (one per draft).
struct Verdict {
  std::uint64_t accepted = 0;
  std::uint32_t next = 0;
};
Result<Verdict> verify_drafts(GpuModel& model, std::span<const std::uint32_t> fed, Sampler& sampler,
                              const std::vector<DraftDistribution>* draft_dists = nullptr);

// After a verify pass of `fed` from position `base`: the sequence keeps the
// first `keep` fed tokens, every shard at base + keep, the recurrent state
// as after those tokens.
Result<void> rollback_to_accepted(GpuModel& model, std::uint64_t base, std::uint64_t keep,
                                  std::span<const std::uint32_t> fed);

// The sequence copy of every shard of the chain (position and recurrent
// state of the current slot), and its restore.
Result<void> copy_sequence(GpuModel& model, GpuSequenceCopy GpuModel::* slot);
Result<void> restore_sequence(GpuModel& model, GpuSequenceCopy GpuModel::* slot);

// After a prompt prefill: the n-gram drafter takes the prompt as its
// context; the draft child reads all of it but the last token, which stays
// in its backlog.
Result<void> sync_drafters(GpuModel& model, std::span<const std::uint32_t> prompt);

// A token the sequence took in a plain step: the n-gram drafter sees it,
// the draft child's backlog takes it (read by the child once it grows long).
Result<void> note_plain_token(GpuModel& model, std::uint32_t token);

// The drafters' state of a new sequence.
Result<void> reset_drafters(GpuModel& model);

// The fed tokens against the vocabulary subsets of the shard's MTP head and
// DFlash drafter (the last shard's; nothing elsewhere): each head whose
// subset is in use counts the tokens outside it, and the fifth of a
// sequence turns that head's subset off.
void count_out_of_subset(GpuModel& shard, std::span<const std::uint32_t> tokens);
// A new sequence for the subsets of the chain's heads: each subset in use
// when the head has one, and only the `reused` prefix (restored, never
// embedded) counted; the rest counts as it is embedded.
void restart_subset_counting(GpuModel& model, std::span<const std::uint32_t> reused = {});

// Positions left after the next token (0 when none).
std::uint64_t room_left(const GpuModel& model);
// The most drafts a verify pass of the back end takes (fewer on a chain
// with per-layer-embedding rings).
std::uint64_t pass_draft_cap(const GpuModel& model);

// Whether a step of the chain may draft: an n-gram drafter or a model
// drafter (draft child, draft head, DFlash drafter).
bool has_drafter(const GpuModel& model);

}  // namespace torvex

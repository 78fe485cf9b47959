// The DFlash block drafter on the device: the check of its settings and
// tensors at load, the context it keeps (target rows captured after chosen
// layers, projected into every drafter layer's keys and values), the pass
// over a block (the token, then mask rows that all see the whole block),
// and its speculative round with the block-length adaptation.
//
//   SpecRound r = TRY(dflash_step(m, token, sampler));  // the drafts verified
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>
#include <string_view>

#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"
#include "gpu_model/speculative.hpp"
#include "ops/draft.hpp"
#include "ops/sampler.hpp"
#include "weights/view.hpp"

namespace torvex {

// The drafter's settings against the target and its tensors' shapes:
// "draft model: bad DFlash metadata (layers {}, embd {} for a {} target,
// heads {}/{}x{}, rope {}, ff {}, mask token {})", "draft model: conv group
// size {} does not divide {}", "draft model: layer {} {}_base has {} values,
// its metadata needs {}", and the shape message of check_draft_tensor_dims.
Result<void> check_dflash_tensors(const Model& model, const DFlashConfig& d);

// Appends the target positions not yet in the drafter's context (those the
// last pass captured) to every drafter layer's key/value cache. A sequence
// cut back below the context shortens it; positions no pass captured (a
// restored sequence) are left out. "dflash KV full ({} + {} > {})"
// when the context would pass the context length.
Result<void> dflash_capture_pending(GpuModel& shard);

// Projects `count` (at most kStepRows) captured row groups at `rows` (J
// target rows each) into the drafter layers' caches at positions `first`...
Result<void> dflash_append_context(GpuModel& shard, DevAddr rows, std::uint64_t first, std::uint64_t count);

// Whether a drafter pass of `rows` rows takes GEMM products: asked for by
// TORVEX_DFLASH_GEMM (any value but "0", read at every pass), more than 7
// rows and the drafter's matrices in f32 (`first`, its first layer's).
bool dflash_gemm_form(const DeviceMatrix& first, std::uint64_t rows);

// One pass of the drafter over `rows` block rows already in its residual
// rows, at positions from `first`: the logits of rows 1.. in the shard's
// logit rows. With `pick` the pass ends with each drafted row's arg-max in
// the drafter's picks, scoring only the vocabulary subset while it is used
// (the picks are then indices into its ids).
Result<void> dflash_block_pass(GpuModel& shard, std::uint64_t rows, std::uint64_t first, bool pick = false);

// Whether a block pass of `rows` rows takes the GEMM form.
bool dflash_block_gemm(const GpuDflashDrafter& d, std::uint64_t rows);

// The graph keys of the drafter's passes: a block of `rows` rows (the
// attention regime flags, greedy picking and the subset in use), and the
// context pass of `count` positions; both carry the slot and whether the
// pass takes the GEMM form (its switch is read at every pass).
inline constexpr GraphKey kDflashBlockTag = 0xDFB0000000000000ULL;
inline constexpr GraphKey kDflashContextTag = 0xDFC0000000000000ULL;
GraphKey dflash_block_key(std::uint64_t rows, std::uint64_t slot, bool gq_zero, bool extent_zero, bool greedy,
                          bool subset, bool gemm);
GraphKey dflash_context_key(std::uint64_t count, std::uint64_t slot, bool gemm);

// A drafter's candidate selector as the rescoring reads it: the two
// codebooks (rows of `rank` values; rows beyond a codebook count as zeros)
// and how many of each position's best logits it rescores.
struct DflashSelectorBooks {
  TensorView predecessor, successor;
  std::uint64_t rank = 0;
  std::uint64_t top_k = 0;
};

// The selector's choice per drafted position, and when sampling each
// position's distribution over its candidates.
struct DflashRescored {
  std::vector<std::uint32_t> tokens;
  std::vector<DraftDistribution> dists;
};

// Rescores the `positions` rows of `logits` (`width` each, over `subset_ids`
// when that is not empty, else over token ids): each row's top_k candidates
// (at least 1, at most all; best logits under the total order, kept in id
// order) score logit * scale + <predecessor row of the previous token *
// the position's selector row, successor row of the candidate>. Greedy
// takes the best score (the first of equal ones), sampling draws over the
// scores; the choice is the next position's previous token.
Result<DflashRescored> dflash_rescore_candidates(const DflashSelectorBooks& selector, std::uint32_t previous,
                                                 std::uint64_t positions, std::span<const float> logits,
                                                 std::uint64_t width, std::span<const std::uint32_t> subset_ids,
                                                 std::span<const float> selector_rows, float scale, Sampler& sampler);

// The drafts of a round: 1 below a block of 2, else the block (at most the
// drafter's) less the token, at most `limit`.
std::uint64_t dflash_draft_count(std::uint64_t block, std::uint64_t block_size, std::uint64_t limit);

// The block length asked for: TORVEX_DFLASH_BLOCK as a decimal (a leading
// "+" allowed), else none (automatic).
std::optional<std::uint64_t> dflash_fixed_block(std::optional<std::string_view> text);

// The automatic block length after a round of `drafted` drafts, `accepted`
// of them accepted: long blocks that keep failing shrink, short blocks that
// succeed grow.
void dflash_adapt_block(GpuDflashDrafter& d, std::uint64_t accepted, std::uint64_t drafted);

// One round with the drafter: capture, the block pass (with refinement
// passes under TORVEX_DFLASH_STEPS when greedy), the drafts, the
// verification and the cut back; a plain step when nothing can be drafted
// or the rows carry shifted rotary positions.
Result<SpecRound> dflash_step(GpuModel& m, std::uint32_t token, Sampler& sampler);

// The drafter's state of a new sequence.
void reset_dflash(GpuDflashDrafter& d);

}  // namespace torvex

// Prefix reuse on the GPU model: a new prompt starts from the longest
// prefix whose state the model still holds (the device snapshot or an entry
// of the prompt cache), and a chat prefill leaves behind the states the next
// prompt will want. The prompt cache and the slot files reach the model's
// state through gpu_state_services.
//
//   auto [logits, reused] = TRY(prefill_cached(model, ids, sys, keep, no_between_chunks()));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"
#include "gpu_model/prefill.hpp"
#include "saved_state/gpu_state.hpp"

namespace torvex {

// One slot's snapshot buffers on a shard: per delta-net layer a convolution
// and a scan buffer of the layer's sizes (empty handles for attention
// layers). With `host` each buffer is first asked of device-visible host
// memory and taken from the device when the back end offers none.
Result<GpuSnapshot> alloc_snapshot_buffers(Backend& backend, std::span<const GpuLayer> layers, bool host);

// Copies the current slot's convolution and scan state of every delta-net
// layer, its per-layer-embedding ring and its indexer's raw-key ring into
// the slot's snapshot (allocated on first use) on this shard and the ones
// after it, with the position and the per-layer-embedding context; the
// snapshot tokens are cleared (the caller records them).
Result<void> gpu_save_state(GpuModel& model);
// Copies the current slot's snapshot back on every shard and sets the
// position; the sequence's tokens become the snapshot tokens. Attention rows
// are not touched. "restore_state without save_state" when there is none.
Result<void> gpu_restore_state(GpuModel& model);
// The device snapshot of the current sequence as that of its first
// `prefix.size()` tokens `prefix`, under the sequence's owner tag.
Result<void> keep_snapshot(GpuModel& model, std::span<const std::uint32_t> prefix);
// How many leading tokens of `head` a slot's snapshot gives a sequence of
// owner `tag`: all its tokens when it was taken under that tag and they
// begin `head`, else 0.
std::uint64_t snapshot_match(std::span<const std::uint32_t> snapshot_tokens, std::uint64_t snapshot_tag,
                             std::uint64_t tag, std::span<const std::uint32_t> head);

// The prompt cache's and slot files' view of the chain (the first shard).
std::unique_ptr<GpuStateServices> gpu_state_services(GpuModel& model);

// The number k <= limit of leading tokens now in the model's state: the
// snapshot or the longest prompt-cache entry of the sequence's tag that
// prefixes the first `limit` tokens (an entry only when longer than what
// the snapshot gives); else the current state is kept in the prompt cache
// and the sequence starts afresh (k = 0).
Result<std::uint64_t> restore_best_prefix(GpuModel& model, std::span<const std::uint32_t> tokens,
                                          std::uint64_t limit);
// A chat prompt in three stretches: what the restored prefix lacks up to
// sys, up to keep (then snapshotted, and with a cache file kept in the
// prompt cache and the file), and the rest with `between`. Requires
// sys <= keep < n: "prefill_cached: sys {}, keep {} of {} tokens". Returns
// the last logits and the reused count.
Result<std::pair<std::vector<float>, std::uint64_t>> prefill_cached(GpuModel& model,
                                                                        std::span<const std::uint32_t> tokens,
                                                                        std::uint64_t sys, std::uint64_t keep,
                                                                        const BetweenChunks& between);
// A command-line prompt: from position 0 with a prompt-cache file and at
// least two tokens through prefill_cached (sys 0, keep n - 1), printing
// "warm start: reused {}/{} prompt tokens from cache (TTFT {:.1} ms)" when
// it reused any; otherwise a plain gpu_prefill.
Result<std::vector<float>> prefill_and_report(GpuModel& model, std::span<const std::uint32_t> tokens);

}  // namespace torvex

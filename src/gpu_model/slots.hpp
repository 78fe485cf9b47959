// The server slots of a GPU model: which slot is current, the growth of a
// slot's key/value cache, the host stash of a sequence and the cut of a
// sequence after a verify pass. Every operation takes the first shard of a
// chain and acts on every shard.
//
//   switch_slot(m, 2);                        // slot 2's sequence is current
//   TRY(grow_kv_cache(m, 2, m.position + 1));  // room for one more row
//   TRY(stash_state(m, m.tokens));            // parked in host memory
//   TRY(rewind_after_verify(m, start, keep));  // after a verify pass
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "gpu_model/gpu_model.hpp"
#include "saved_state/gpu_state.hpp"

namespace torvex {

// Whether any shard of the chain holds a recurrent (delta-net) layer.
bool chain_has_recurrent_layers(const GpuModel& model);
// Whether any shard keeps per-layer-embedding rings (indexed by position,
// outside the device snapshot and the prompt cache's blocks).
bool chain_has_ple_rings(const GpuModel& model);
// Whether a cached prefix is kept only when it is the whole earlier
// sequence: recurrent state, the per-layer-embedding history and the
// indexer's raw-key ring cannot be rewound.
bool chain_keeps_whole_prefix_only(const GpuModel& model);

// Makes `slot` current on every shard: the live sequence fields go to the
// old slot's record and the new slot's record becomes live. No device work.
// A slot beyond the count is an internal error.
void switch_slot(GpuModel& model, std::uint64_t slot);

// Room for n positions in the slot's key/value buffers on every shard: the
// capacity doubles at least, rounded up to the initial capacity, never past
// the context length. Nothing happens when the cache does not grow, when n
// fits or when n is past the context (the caller reports "context full").
Result<void> grow_kv_cache(GpuModel& model, std::uint64_t slot, std::uint64_t n);
// One shard: every attention layer's K and V buffer of the slot get
// `capacity` positions; all new buffers are allocated before any is
// swapped in, so a failed allocation changes nothing. With `copy` the kept
// rows move over. The captured graphs are dropped (they hold the old
// addresses).
Result<void> resize_slot_kv(GpuModel& shard, std::uint64_t slot, std::uint64_t capacity, bool copy);
// Room for n positions in the last shard's draft-head key/value buffers
// (one slot, shared by the sequences): they grow as a slot's cache does,
// the rows kept; nothing happens when n fits or is past the context.
Result<void> grow_draft_head_kv(GpuModel& last, std::uint64_t n);

// The current slot's key/value buffers of one shard (K then V per attention
// layer, in layer order) with their position counts.
std::vector<std::pair<GpuBuffer, std::uint64_t>> kv_cache_buffers(const GpuModel& shard);

// The current slot's fixed-size state buffers of one shard: what a stash
// and a saved state hold whole. The recurrent state in layer order
// (convolution, then scan), the per-layer-embedding ring, then the
// indexer's pooled keys in layer order and its raw-key ring.
std::vector<GpuBuffer> fixed_state_buffers(const GpuModel& shard);

// The prompt cache's and slot files' view of the chain's key/value buffers:
// per shard its layer count and bytes per position of each buffer, and the
// first shard's buffers with their position counts.
std::vector<ShardLayout> chain_shard_layouts(const GpuModel& model);
std::vector<KvCacheBuffer> chain_kv_buffers(const GpuModel& model);

// What the prompt cache's and slot files' services over a chain share: the
// model's settings, the layouts and buffers above, the sequence's length.
class GpuChainServices : public GpuStateServices {
 public:
  explicit GpuChainServices(GpuModel& m) : m_(m) {}

  const ModelConfig& config() const override { return m_.model->config; }
  const ModelIdentity& identity() const override { return m_.model->identity; }
  std::uint64_t context_length() const override { return m_.ctx_len; }
  std::uint64_t slot_count() const override { return m_.slot_count(); }
  std::optional<std::uint64_t> extra_state_bytes() const override { return std::nullopt; }
  std::vector<ShardLayout> shard_layouts() const override { return chain_shard_layouts(m_); }
  std::vector<KvCacheBuffer> kv_cache_buffers() const override { return chain_kv_buffers(m_); }
  std::uint64_t current_token_count() const override { return m_.tokens.size(); }

 protected:
  GpuModel& m_;
};

// The current slot's sequence of the chain as a prompt-cache entry owned by
// `owner`: per shard the fixed-size state blocks whole and the first n rows
// of every key/value buffer, n the sequence's token count; none when the
// sequence is empty or its blocks exceed `budget` bytes.
Result<std::optional<PromptCacheEntry>> chain_state_entry(GpuModel& model, std::uint64_t budget,
                                                          std::uint64_t owner);
// Loads an entry into the current slot of the chain: the slot's cache grown
// to the entry's length, every part and block checked against the lengths
// this chain takes ("saved state does not fit this model's buffers",
// nothing written), then the blocks, positions, per-layer-embedding context
// and tokens; the stash and the snapshot's prefix dropped. Owner tags are
// the caller's.
Result<void> load_chain_state_entry(GpuModel& model, PromptCacheEntry& entry);

// The current slot's sequence emptied on every shard: positions 0,
// recurrent state and key/value rows zeroed (a grown cache back to its
// initial capacity), the stash dropped.
Result<void> reset_slot_sequence(GpuModel& model);

// Parks the current sequence (covering `tokens`) in host memory on every
// shard; the stash before it is replaced.
Result<void> stash_state(GpuModel& model, std::span<const std::uint32_t> tokens);
// Brings the stash back (it stays): "unstash without stash" on a shard
// without one. Key/value rows are not copied: rows past the stash's
// position are written again later.
Result<void> unstash_state(GpuModel& model);

// After a verify pass that ran tokens from position `start`, keeps the
// first `keep` of them. Attention layers only need the position cut; the
// per-layer-embedding context is read again over the kept tokens. Delta-net
// layers take their state from the snapshot series the pass filled: the
// convolution state after token keep - 1, the scan state after the last
// token of the back end's stride at or before it, and the scan kernel again
// over the kept tokens after that one. Fails with "rollback: keep {} of
// verify at {}" for keep 0, a keep past the positions run or past one pass,
// and, with recurrent layers, past the snapshot depth or after another pass.
Result<void> rewind_after_verify(GpuModel& model, std::uint64_t start, std::uint64_t keep);

}  // namespace torvex

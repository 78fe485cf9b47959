// What the prompt cache and the slot files need of a GPU model chain: its
// sequence state as host copies, its slots, and the layout that the cache
// file's fingerprint covers. The GPU model implements this beside the
// GpuEngine interface of runner.hpp; tests use a host-memory double.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "config/model_config.hpp"

namespace torvex {

// One device shard's share of a saved prefix state.
struct CachePart {
  // Every recurrent-state buffer of the shard in full (two per recurrent
  // layer, then the current slot's extra state buffers), in the order the
  // GPU model lists them.
  std::vector<std::vector<std::uint8_t>> state_blocks;
  // For each key/value cache buffer of the current slot, in the order of
  // kv_cache_buffers: its first n x (bytes per token) bytes.
  std::vector<std::vector<std::uint8_t>> kv_blocks;
  // The shard's per-layer-embedding context, restored with the state.
  std::array<std::uint64_t, 2> ple_context{};
  bool operator==(const CachePart&) const = default;
};

// One saved prefix state of the GPU model.
struct PromptCacheEntry {
  std::uint64_t owner_tag = 0;        // matched and replaced only within a tag
  std::vector<std::uint32_t> tokens;  // 1 ..= --ctx token ids
  std::vector<CachePart> parts;       // one per device shard, chain order
  bool operator==(const PromptCacheEntry&) const = default;
};

// The sum of the lengths of all blocks (token ids not counted).
std::uint64_t entry_size(const PromptCacheEntry& e);

// The prompt cache of the first GPU model of a chain.
struct PromptCache {
  std::vector<PromptCacheEntry> entries;  // newest first
  std::uint64_t cache_budget = 0;         // bytes; 0 keeps nothing
  std::optional<std::string> cache_path;  // the --prompt-cache file
};

// A key/value cache buffer: its byte length and token capacity.
struct KvCacheBuffer {
  std::uint64_t bytes = 0;
  std::uint64_t token_capacity = 0;
  std::uint64_t bytes_per_token() const { return token_capacity ? bytes / token_capacity : 0; }
};

// What the fingerprint reads of one device shard, and which of its saved
// blocks hold 32-bit floats (a restore refuses a non-finite one).
struct ShardLayout {
  std::uint64_t layer_count = 0;
  std::vector<std::uint64_t> kv_bytes_per_token;  // one per key/value buffer, in order
  std::uint64_t f32_state_blocks = 0;             // leading state blocks of f32 values
  bool f32_kv = false;                            // the key/value blocks hold f32 values
};

// Which model a saved state belongs to: the model file's architecture and
// name, its main shapes, and digests of its tokenizer and of all of its
// metadata. A state file of another model is refused naming both.
struct ModelIdentity {
  std::string arch;
  std::string name;  // general.name; may be empty
  std::uint64_t n_layer = 0;
  std::uint64_t n_embd = 0;
  std::uint64_t n_vocab = 0;
  std::uint64_t tokenizer_digest = 0;  // the "tokenizer." keys
  std::uint64_t metadata_digest = 0;   // every key
  bool operator==(const ModelIdentity&) const = default;
};

// The GPU-model services of the prompt cache and the slot files. Used by
// the thread that owns the model.
class GpuStateServices {
 public:
  virtual ~GpuStateServices() = default;

  virtual const ModelConfig& config() const = 0;
  // The model file the state belongs to.
  virtual const ModelIdentity& identity() const = 0;
  // The context length (--ctx).
  virtual std::uint64_t context_length() const = 0;
  // The server's slot count (at least 1 counts).
  virtual std::uint64_t slot_count() const = 0;
  // The byte length of the first buffer of the optional per-slot extra
  // state; none without one.
  virtual std::optional<std::uint64_t> extra_state_bytes() const = 0;
  // Per device shard in chain order: layers and key/value bytes per token.
  virtual std::vector<ShardLayout> shard_layouts() const = 0;
  // The key/value cache buffers of the current slot (first shard), in a
  // fixed order.
  virtual std::vector<KvCacheBuffer> kv_cache_buffers() const = 0;
  // The prompt cache held by the first model of the chain.
  virtual PromptCache& prompt_cache() = 0;
  // The token count of the current sequence.
  virtual std::uint64_t current_token_count() const = 0;

  // The current sequence as a host copy; none for an empty sequence or a
  // state larger than `budget` (refused before any download).
  virtual Result<std::optional<PromptCacheEntry>> snapshot_state_to_host(std::uint64_t budget) = 0;
  // Takes entry `index` out of the prompt cache (after keeping the current
  // sequence with cache_prefix_state) and loads it into the current slot;
  // "saved state does not fit this model's buffers" when sizes differ.
  virtual Result<void> load_saved_state(std::size_t index) = 0;
  // Makes a server slot current on every shard.
  virtual Result<void> switch_slot(std::uint64_t slot) = 0;
  // Clears the current sequence on every shard.
  virtual Result<void> gpu_reset_sequence() = 0;
  // Switches to the slot, snapshots it without a budget and writes it as a
  // one-entry prompt-cache file; (token count, written file size). Errors:
  // "no slot {}", "the slot holds no cached prompt", write errors.
  virtual Result<std::pair<std::uint64_t, std::uint64_t>> save_slot_to_file(std::uint64_t slot,
                                                                            const std::string& path) = 0;
};

}  // namespace torvex

// A host-memory double of the GPU model's state services for the prompt
// cache and slot-file tests: every "device buffer" is a byte vector, the
// key/value buffers with a token capacity, one set per slot and shard.
//
//   fixture::HostGpuState gpu(config, {{2, {64, 32}}}, /*slots=*/2, /*ctx=*/16);
//   gpu.fill_sequence({1, 2, 3}, 7);   // tokens and a byte pattern
//   auto snap = gpu.snapshot_state_to_host(1 << 20).value();
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "saved_state/gpu_state.hpp"
#include "saved_state/prompt_cache.hpp"

namespace torvex::fixture {

// Keeps every slot's buffers in host vectors and moves them to and from prompt cache entries, so
// cache and slot-file code runs against real bytes. The calls that read or write a sequence act on
// the current slot, so switch_slot comes first. A snapshot copies the recurrent buffers whole and
// the key/value buffers up to the token count. A load takes its entry out of the cache, has the
// running sequence cached, then overwrites the slot. The two failure switches make load and reset
// return errors.
class HostGpuState : public GpuStateServices {
 public:
  // One device shard's buffers of one slot.
  struct ShardBuffers {
    // Recurrent state has no per-token part, so a snapshot copies these buffers whole, whatever
    // the token count.
    std::vector<std::vector<std::uint8_t>> state;  // recurrent state, whole
    // Only the first tokens.size() times bytes-per-token bytes belong to the sequence; the rest is
    // spare capacity.
    std::vector<std::vector<std::uint8_t>> kv;     // capacity x bytes per token
    std::array<std::uint64_t, 2> ple_context{};
  };
  struct Slot {
    std::vector<std::uint32_t> tokens;
    std::vector<ShardBuffers> shards;
  };

  // `shards`: per shard its layer count and key/value bytes per token; every
  // shard also holds `state_buffers` recurrent buffers of `state_bytes`.
  HostGpuState(ModelConfig config, std::vector<ShardLayout> shards, std::uint64_t slots, std::uint64_t ctx,
               std::uint64_t state_buffers = 2, std::uint64_t state_bytes = 24)
      : config_(std::move(config)), layouts_(std::move(shards)), ctx_(ctx) {
    // One slot is built even for a count of 0, so that current_ = 0 stays a valid index, while
    // slot_count_ still reports the 0 that was asked for.
    slots_.resize(slots == 0 ? 1 : slots);
    for (Slot& s : slots_) {
      for (const ShardLayout& l : layouts_) {
        ShardBuffers b;
        b.state.assign(state_buffers, std::vector<std::uint8_t>(state_bytes, 0));
        for (std::uint64_t bpt : l.kv_bytes_per_token) b.kv.emplace_back(bpt * ctx, 0);
        s.shards.push_back(std::move(b));
      }
    }
    slot_count_ = slots;
    // Set in the body because model_id is declared ahead of config_ and would be initialised
    // before it. It reads config_, since the parameter has been moved from.
    model_id = {config_.arch, "", config_.n_layer, config_.n_embd, config_.n_vocab, 0, 0};
  }

  // The current slot holds `tokens`, its buffers bytes derived from `seed`.
  void fill_sequence(std::vector<std::uint32_t> tokens, std::uint8_t seed) {
    Slot& s = slots_[current_];
    s.tokens = std::move(tokens);
    // One counter runs through every buffer and wraps at 256, so neighbouring buffers differ. With
    // seed 7 and two 24-byte state buffers, the first holds 7 to 30 and the second 31 to 54. The
    // key/value buffers are filled to capacity, past the tokens too.
    std::uint8_t v = seed;
    for (ShardBuffers& b : s.shards) {
      for (auto& buf : b.state)
        for (auto& x : buf) x = v++;
      for (auto& buf : b.kv)
        for (auto& x : buf) x = v++;
      b.ple_context = {seed, static_cast<std::uint64_t>(seed) << 32};
    }
  }
  const Slot& slot(std::uint64_t i) const { return slots_.at(i); }
  std::uint64_t current_slot() const { return current_; }
  std::optional<std::uint64_t> extra = std::nullopt;
  // The model file the states belong to; by default the configuration's
  // architecture and shapes with no digests.
  ModelIdentity model_id;
  // Failure switches for the error paths.
  bool fail_load = false;
  bool fail_reset = false;
  // Counts attempts, so a reset that fails through fail_reset is included.
  std::uint64_t resets = 0;

  const ModelConfig& config() const override { return config_; }
  const ModelIdentity& identity() const override { return model_id; }
  std::uint64_t context_length() const override { return ctx_; }
  std::uint64_t slot_count() const override { return slot_count_; }
  std::optional<std::uint64_t> extra_state_bytes() const override { return extra; }
  std::vector<ShardLayout> shard_layouts() const override { return layouts_; }
  // Describes the first shard only and needs at least one shard to exist.
  std::vector<KvCacheBuffer> kv_cache_buffers() const override {
    std::vector<KvCacheBuffer> out;
    for (const auto& buf : slots_[current_].shards.front().kv) out.push_back({buf.size(), ctx_});
    return out;
  }
  PromptCache& prompt_cache() override { return cache_; }
  std::uint64_t current_token_count() const override { return slots_[current_].tokens.size(); }

  // An empty slot and a snapshot over the budget both give an empty optional, not an error.
  Result<std::optional<PromptCacheEntry>> snapshot_state_to_host(std::uint64_t budget) override {
    const Slot& s = slots_[current_];
    if (s.tokens.empty()) return std::optional<PromptCacheEntry>{};
    PromptCacheEntry e;
    e.owner_tag = owner_tag;
    e.tokens = s.tokens;
    const std::uint64_t n = s.tokens.size();
    // The size is worked out before anything is copied. Two 24-byte state buffers and 64 + 32
    // bytes per token give 48 + 96 * 3 = 336 bytes for three tokens; the token list and
    // ple_context are not counted.
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < s.shards.size(); ++i) {
      for (const auto& b : s.shards[i].state) size += b.size();
      for (std::uint64_t bpt : layouts_[i].kv_bytes_per_token) size += bpt * n;
    }
    if (size > budget) return std::optional<PromptCacheEntry>{};
    for (std::size_t i = 0; i < s.shards.size(); ++i) {
      CachePart p;
      p.state_blocks = s.shards[i].state;
      for (std::size_t k = 0; k < s.shards[i].kv.size(); ++k) {
        const std::uint64_t len = layouts_[i].kv_bytes_per_token[k] * n;
        p.kv_blocks.emplace_back(s.shards[i].kv[k].begin(), s.shards[i].kv[k].begin() + static_cast<std::ptrdiff_t>(len));
      }
      p.ple_context = s.shards[i].ple_context;
      e.parts.push_back(std::move(p));
    }
    return std::optional<PromptCacheEntry>{std::move(e)};
  }

  Result<void> load_saved_state(std::size_t index) override {
    if (index >= cache_.entries.size()) return fail("no cached entry {}", index);
    // The entry leaves the cache before the running sequence is saved into it, so changes to the
    // list cannot shift the index or drop this entry. It stays out of the cache if the load then
    // fails.
    PromptCacheEntry e = std::move(cache_.entries[index]);
    cache_.entries.erase(cache_.entries.begin() + static_cast<std::ptrdiff_t>(index));
    TRY(cache_prefix_state(*this));
    if (fail_load) return fail("saved state does not fit this model's buffers");
    Slot& s = slots_[current_];
    if (e.parts.size() != s.shards.size()) return fail("saved state does not fit this model's buffers");
    for (std::size_t i = 0; i < s.shards.size(); ++i) {
      const CachePart& p = e.parts[i];
      ShardBuffers& b = s.shards[i];
      if (p.state_blocks.size() != b.state.size() || p.kv_blocks.size() != b.kv.size())
        return fail("saved state does not fit this model's buffers");
      for (std::size_t k = 0; k < b.state.size(); ++k) {
        if (p.state_blocks[k].size() != b.state[k].size()) return fail("saved state does not fit this model's buffers");
        b.state[k] = p.state_blocks[k];
      }
      for (std::size_t k = 0; k < b.kv.size(); ++k) {
        // A saved block may be shorter than the buffer, as it covers only its own tokens; bytes
        // past its end keep their old values.
        if (p.kv_blocks[k].size() > b.kv[k].size()) return fail("saved state does not fit this model's buffers");
        std::copy(p.kv_blocks[k].begin(), p.kv_blocks[k].end(), b.kv[k].begin());
      }
      b.ple_context = p.ple_context;
    }
    s.tokens = std::move(e.tokens);
    owner_tag = e.owner_tag;
    return {};
  }

  Result<void> switch_slot(std::uint64_t slot) override {
    if (slot >= slots_.size()) return fail("no slot {}", slot);
    current_ = slot;
    return {};
  }

  // Key/value bytes are left as they are: with no tokens, no snapshot reads them.
  Result<void> gpu_reset_sequence() override {
    ++resets;
    if (fail_reset) return fail("reset failed");
    Slot& s = slots_[current_];
    s.tokens.clear();
    for (ShardBuffers& b : s.shards) {
      for (auto& buf : b.state) std::fill(buf.begin(), buf.end(), 0);
      b.ple_context = {};
    }
    return {};
  }

  Result<std::pair<std::uint64_t, std::uint64_t>> save_slot_to_file(std::uint64_t slot,
                                                                    const std::string& path) override {
    // The max admits slot 0 when the slot count is 0, matching the one slot the constructor
    // builds.
    if (slot >= std::max<std::uint64_t>(slot_count_, 1)) return fail("no slot {}", slot);
    // The switch is not undone, so the saved slot is the current one afterwards.
    TRY(switch_slot(slot));
    std::optional<PromptCacheEntry> snap = TRY(snapshot_state_to_host(~std::uint64_t{0}));
    if (!snap) return fail("the slot holds no cached prompt");
    const std::uint64_t tokens = snap->tokens.size();
    TRY(write_prompt_cache(*this, path, std::span<const PromptCacheEntry>(&*snap, 1)));
    struct stat st {};
    // A file that cannot be examined is reported with size 0; the save itself still counts as
    // done.
    const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return std::pair{tokens, size};
  }

  // Travels with the sequence: a snapshot records it and a load restores it.
  std::uint64_t owner_tag = 0;

 private:
  ModelConfig config_;
  std::vector<ShardLayout> layouts_;
  std::uint64_t ctx_;
  std::uint64_t slot_count_ = 1;
  std::vector<Slot> slots_;
  std::uint64_t current_ = 0;
  PromptCache cache_;
};

}  // namespace torvex::fixture

// The prompt cache of the GPU model: prefix states kept in host memory
// under a byte budget, and the "TORVEXPC" file that keeps the newest of them
// across runs (the server's slot files use the same format).
//
// File layout, all integers little-endian, no padding:
//   "TORVEXPC", u32 version 2, the model's identity, u64 fingerprint, u32
//   entry count, entries (newest first). Identity: architecture and name
//   (each u32 length, bytes), u64 n_layer, n_embd, n_vocab, tokenizer digest,
//   metadata digest. Entry: u64 owner tag, u32 n, n x u32 tokens, u32 part
//   count, parts. Part: two u64 PLE context words, u32 state block count,
//   blocks (u64 length, bytes), u32 KV block count, blocks. Nothing follows
//   the last entry.
//
// The reader checks every count and length against the bytes left before it
// reserves anything; its errors carry the path ("{path}: {message}"). A
// file of another model is refused naming both; one of version 1 (which
// carried no identity) is refused asking for a new save. Token ids must be
// below the vocabulary size and the float blocks finite.
//
// Files are written through write_file_atomic, readable by the user only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "saved_state/gpu_state.hpp"

namespace torvex {

struct GgufFile;

inline constexpr char kPromptCacheMagic[8] = {'T', 'O', 'R', 'V', 'E', 'X', 'P', 'C'};
inline constexpr std::uint32_t kPromptCacheVersion = 2;
// Entries save_prompt_cache keeps in the file.
inline constexpr std::size_t kPromptCacheFileEntries = 4;

// SipHash-1-3 (keys 0) of the 64-bit little-endian words: n_layer, n_embd,
// n_vocab, n_head, n_head_kv, head_dim, ssm_d_inner, ssm_d_state; the extra
// state's first buffer length when there is one; per shard its layer count,
// its key/value buffer count and each buffer's bytes per token.
std::uint64_t prompt_cache_fingerprint(const ModelConfig& config, std::optional<std::uint64_t> extra_state_bytes,
                                       std::span<const ShardLayout> shards);
std::uint64_t prompt_cache_fingerprint(const GpuStateServices& model);

// The identity of an opened model file: general.architecture (the
// configuration's, which the reader checked) and general.name, the shapes,
// and SipHash-1-3 digests of the tokenizer's and of all metadata pairs (key,
// type id and value as the file encodes them, in key order).
ModelIdentity model_identity(const GgufFile& file, const ModelConfig& config);
// "{name} ({arch}, {n} layers, n_embd {}, {} tokens, tokenizer {:016x},
// metadata {:016x})", without the name when there is none.
std::string model_identity_text(const ModelIdentity& identity);

// Which saved blocks of one shard hold 32-bit floats.
struct FloatBlocks {
  std::uint64_t state_blocks = 0;  // the leading state blocks
  bool kv = false;                 // the key/value blocks
};

// What a read checks the file against.
struct PromptCacheExpect {
  std::uint64_t fingerprint = 0;
  std::uint64_t context_length = 0;  // token counts must be in 1 ..= this
  std::uint64_t shard_count = 0;     // every entry's part count
  ModelIdentity identity;            // the file's must be equal
  std::uint64_t vocab_size = 0;      // token ids must be below this
  std::vector<FloatBlocks> floats;   // per shard; what must hold finite values
};

// The entries in file order, or an error prefixed by the path.
Result<std::vector<PromptCacheEntry>> read_prompt_cache_file(const std::string& path, const PromptCacheExpect& expect);
Result<std::vector<PromptCacheEntry>> read_prompt_cache(const GpuStateServices& model, const std::string& path);

// Writes the entries with write_file_atomic (a fresh temporary name, mode
// 0600, synced, then renamed over the path), creating the parent folders.
Result<void> write_prompt_cache_file(const std::string& path, const ModelIdentity& identity,
                                     std::uint64_t fingerprint, std::span<const PromptCacheEntry> entries);
Result<void> write_prompt_cache(const GpuStateServices& model, const std::string& path,
                                std::span<const PromptCacheEntry> entries);

// Removes the same-tag entries whose tokens prefix the new entry's, puts it
// in front, then drops the oldest entries (perhaps the new one) while the
// sizes exceed the budget.
void cache_insert(PromptCache& cache, PromptCacheEntry entry);
// Writes the four newest entries when a path is set and the list is not
// empty.
Result<void> save_prompt_cache(GpuStateServices& model);
// Keeps the current sequence in the cache (within the budget) and saves the
// file; a failed save is a warning on standard error, not an error.
Result<void> cache_prefix_state(GpuStateServices& model);
// Remembers the path and loads the file when it exists, oldest entry first;
// prints "warm start: ..." when it held entries.
Result<void> open_prompt_cache(GpuStateServices& model, const std::string& path);

// The budget of a GPU run: --cache-ram MB x 2^20, or 2 GiB when that is 0
// and a cache file is given.
std::uint64_t prompt_cache_budget(std::uint64_t cache_ram_mb, bool has_file);

}  // namespace torvex

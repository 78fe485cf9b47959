// N-gram lookup caches: for every run of one to four tokens seen in a text,
// which tokens followed it and how often. Counting, merging, pruning to a
// vocabulary, and the cache file: binary records back to back (no header),
// or plain UTF-8 text that is counted through the model's tokenizer.
//
// Binary record (little-endian): four i32 key values (-1 past the n-gram's
// size), i32 ncont (1 to 1,000,000), then ncont pairs of i32 token (>= 0) and
// i32 count (>= 1).
//
// Both maps hash with a key drawn once per process from the system's random
// source, so iteration order (the order of written records, the choice among
// equal counts) differs between runs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "base/error.hpp"

namespace torvex {

class ModelTokenizer;

// An n-gram of 1 to 4 tokens in text order; places beyond its size hold -1.
struct NgramKey {
  std::array<std::int32_t, 4> t{-1, -1, -1, -1};
  bool operator==(const NgramKey&) const = default;
};

// The combined key value the map's hasher receives: each place sign-extended
// and multiplied by 0x9E3779B97F4A7C15 (wrapping), the four products xor-ed.
std::uint64_t ngram_key_value(const NgramKey& key);

struct NgramKeyHash {
  std::size_t operator()(const NgramKey& key) const;
};
struct NgramTokenHash {
  std::size_t operator()(std::int32_t token) const;
};

// Continuation token -> count.
using NgramContinuations = std::unordered_map<std::int32_t, std::int32_t, NgramTokenHash>;
using NgramCache = std::unordered_map<NgramKey, NgramContinuations, NgramKeyHash>;

// Largest count a cache holds: counting and merging saturate here.
inline constexpr std::int32_t kNgramCountMax = 0x7fffffff;

// Counts every n-gram of sizes lo..hi (0 taken as 1, above 4 as 4; hi at most
// 4 and at least lo) whose following token is among the last n_new tokens.
// Nothing for fewer than 2 tokens or n_new 0.
void update_ngram_cache(NgramCache& cache, std::uint64_t lo, std::uint64_t hi, std::span<const std::uint32_t> tokens,
                        std::uint64_t n_new);
// Adds every count of `src` into `dst` (saturating).
void merge_ngram_cache(NgramCache& dst, const NgramCache& src);
// Removes keys with a place outside [0, n_vocab) (counting their
// continuations, at least 1) and continuations with a token >= n_vocab
// (counting 1 each; a key left without continuations goes too). n_vocab 0
// removes nothing. Returns the count.
std::uint64_t prune_out_of_vocab(NgramCache& cache, std::uint64_t n_vocab);

// The binary records of every entry with continuations, in map order.
std::string ngram_cache_bytes(const NgramCache& cache);
// Writes the binary file with write_file_atomic (a temporary name, a sync,
// the rename and the folder's sync), so a failed or interrupted write never
// leaves a half-written cache; the file is the user's own (0600): it holds
// what was said. Errors name the file.
Result<void> save_ngram_cache(const NgramCache& cache, const std::string& path);
// Reads binary records until the bytes are used up. Errors: "failed to fill
// whole buffer", "invalid ntokens {} in binary ngram cache", "invalid
// token/count ({}, {}) in binary ngram cache". A repeated token keeps its last
// count; a repeated key its last record.
Result<NgramCache> parse_binary_ngram_cache(std::span<const std::uint8_t> bytes);
// Reads a cache file: empty file -> empty cache; binary records; else, with a
// tokenizer and valid UTF-8, the counts (sizes 1 to 4) of the encoded text;
// else the binary error. File errors carry the path ("read {}").
Result<NgramCache> load_ngram_cache_file(const std::string& path, const ModelTokenizer* tokenizer);

}  // namespace torvex

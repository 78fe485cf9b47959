// The n-gram draft methods: each looks the newest token t (not yet in the
// history), preceded by the newest history tokens, up in the history itself,
// in a position index, in a hashed next-token table or in lookup caches, and
// proposes up to `max` tokens. None of them fails or reads outside the
// history; a method that finds nothing returns no tokens.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ngram/cache.hpp"

namespace torvex {

using NgramHistory = std::span<const std::uint32_t>;
using NgramDraft = std::vector<std::uint32_t>;

// Positions i from 0 below cap, up to the first difference, where
// history[a + i] == history[b + i]. Both runs must lie inside the history.
std::uint64_t continuation_match_len(NgramHistory history, std::uint64_t a, std::uint64_t b, std::uint64_t cap);

// Latest earlier occurrence of the last n - 1 tokens followed by t; its
// continuation, at most min(m, max) tokens and at least min(n, max). With
// eog ids, occurrences whose window holds one are passed over unless all do.
NgramDraft draft_ngram_simple(NgramHistory history, std::uint32_t t, std::uint64_t n, std::uint64_t m, std::uint64_t max,
                         std::span<const std::uint32_t> eog);

// Simple matching with n = 16, 12, 8, 6, 4 (as the length allows), then the
// repetition rule. Kind: the n that succeeded, 3 for repetition, 0 for none.
std::pair<NgramDraft, std::uint32_t> draft_suffix(NgramHistory history, std::uint32_t t, std::uint64_t max,
                                             std::span<const std::uint32_t> eog);

inline constexpr std::uint64_t kNgramMapSlots = 262144;
inline constexpr std::uint16_t kNgramHitsMax = 16380;

struct ValueSlot {
  std::uint64_t pos = 0;  // history position of the value; 0 = empty
  std::uint16_t count = 0;
  std::int16_t accepted = 0;  // draft length allowed next
};

struct KeyRecord {
  std::uint64_t key_pos = 0;
  std::uint64_t stat_pos = 0;
  std::uint16_t hits = 0;
  std::array<ValueSlot, 4> slots{};
};

// The position index of ngram-map-k (key_only) and ngram-map-k4v.
struct NgramMapIndex {
  bool key_only = true;
  std::uint64_t n = 1, m = 1;
  std::uint16_t min_hits = 1;
  std::vector<KeyRecord> keys;
  std::vector<std::uint32_t> table;  // kNgramMapSlots positions, 0 = empty
  std::uint64_t indexed_upto = 0;
  std::uint64_t trunc_len = 0;
  std::uint64_t seen_len = 0;
  bool last_created = false;
  std::uint64_t last_key = 0;
  std::uint64_t last_slot = 0;
};

// n, m and min_hits are raised to at least 1.
NgramMapIndex new_ngram_map_index(bool key_only, std::uint64_t n, std::uint64_t m, std::uint16_t min_hits);
NgramDraft draft_ngram_map(NgramMapIndex& index, NgramHistory history, std::uint32_t t, std::uint64_t max);
// Forgets what lies beyond a history cut to `length`; the position bound used.
std::uint64_t truncate_ngram_map(NgramMapIndex& index, std::uint64_t length);
// Records how many drafts of the last draft were accepted.
void ngram_map_feedback(NgramMapIndex& index, std::uint64_t accepted);

inline constexpr std::uint64_t kNgramModSlots = 4194304;

// The hashed next-token table of ngram-mod.
struct NgramModTable {
  std::vector<std::int32_t> slots;  // kNgramModSlots tokens, -1 = empty
  std::uint64_t n = 1;
  std::uint64_t max_draft = 16;
  std::uint64_t min_draft = 2;
  std::uint64_t used = 0;
  std::uint64_t indexed = 0;
  std::uint64_t offered = 0;
  std::uint64_t low_streak = 0;
};

NgramModTable new_ngram_mod_table(std::uint64_t n, std::uint64_t max_draft, std::uint64_t min_draft);
NgramDraft draft_ngram_mod(NgramModTable& table, NgramHistory history, std::uint32_t t, std::uint64_t max);
// Enters every position of a new history (without emptying the table first);
// wipes the table when more than a quarter of it was filled since the last wipe.
void rebuild_ngram_mod(NgramModTable& table, NgramHistory history);
// Acceptance statistics of the last draft (when it offered tokens): five
// poorly accepted drafts in a row wipe the table.
void ngram_mod_feedback(NgramModTable& table, std::uint64_t accepted);

// One cache's choice among the candidate keys (largest first): the
// continuation with the largest count (weighted by 100 x its static count),
// kept when the key's total reaches samples[size - 1] and the winner holds
// percents[size - 1] percent of it.
std::optional<std::uint32_t> draft_token_from_cache(const NgramCache& cache, std::span<const NgramKey> keys,
                                                    const NgramContinuations* static_part,
                                                    const std::array<std::uint32_t, 4>& samples,
                                                    const std::array<std::uint32_t, 4>& percents);

// Token by token from the context, then the dynamic, then the static cache.
NgramDraft draft_from_lookup_caches(NgramHistory history, std::uint32_t t, std::uint64_t n_draft, std::uint64_t lo,
                               std::uint64_t hi, const NgramCache& context, const NgramCache& dynamic,
                               const NgramCache& stat);

}  // namespace torvex

// The n-gram drafter: proposes draft tokens from the sequence's own history
// and from lookup caches through a cascade of methods, with a cool-down after
// fully rejected drafts and feedback from what the model accepted.
//
// Calling order of an engine:
//   NgramDrafter d = new_ngram_drafter(options, &tokenizer).value();
//   drafter_set_context(d, prompt_tokens);          // after each prefill
//   NgramDraft ds = drafter_draft(d, t, room);           // t: the newest token
//   drafter_accept(d, {t, accepted drafts...});     // 1 + j tokens
//   drafter_reset(d);                               // unrelated new sequence
// Dropping the drafter folds the conversation into the dynamic cache and
// writes that cache back to its file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ngram/cache.hpp"
#include "ngram/methods.hpp"
#include "term/values.hpp"

namespace torvex {

class ModelTokenizer;

// What a drafter is made from (the --spec-* and --lookup-cache-* options).
struct SpecOptions {
  std::vector<SpecType> types;  // the cascade in trial order; empty for "none"
  std::optional<std::string> static_path;
  std::optional<std::string> dynamic_path;
  std::uint64_t draft_n_max = 16;  // 1 to 16
  std::uint64_t ngram_n = 12;
  std::uint64_t ngram_m = 48;
  std::uint64_t mod_n = 12;  // equal to ngram_n
  std::uint64_t mod_min_draft = 2;
  std::uint64_t n_vocab = 0;  // 0: no limit
  std::uint16_t min_hits = 1;
};

inline constexpr std::uint8_t kNoSpecType = 255;

struct NgramDrafter {
  SpecOptions options;
  std::vector<std::uint32_t> eog;
  std::vector<std::uint32_t> history;
  std::optional<NgramMapIndex> map_k, map_k4v;
  std::optional<NgramModTable> mod_table;
  NgramCache context_cache, dynamic_cache, static_cache;
  std::uint64_t folded_len = 0;
  std::uint8_t last_type = kNoSpecType;
  std::uint64_t last_len = 0;
  std::uint32_t last_ngram = 0;
  std::uint64_t cooldown = 0;

  NgramDrafter() = default;
  NgramDrafter(NgramDrafter&& o) noexcept;
  NgramDrafter& operator=(NgramDrafter&& o) noexcept;
  NgramDrafter(const NgramDrafter&) = delete;
  NgramDrafter& operator=(const NgramDrafter&) = delete;
  // Flushes the dynamic cache (drafter_flush_dynamic_cache).
  ~NgramDrafter();
};

// Loads the cache files (pruned to n_vocab; a note tells how many entries
// went) and allocates the tables the cascade names. Errors: "lookup cache
// {path}: {cause}" for a static file that cannot be read or parsed, and for
// a dynamic file that exists but cannot be read or parsed (a missing dynamic
// file starts empty).
Result<NgramDrafter> new_ngram_drafter(const SpecOptions& options, const ModelTokenizer* tokenizer);
void drafter_set_context(NgramDrafter& d, std::span<const std::uint32_t> tokens);
NgramDraft drafter_draft(NgramDrafter& d, std::uint32_t t, std::uint64_t room);
void drafter_accept(NgramDrafter& d, std::span<const std::uint32_t> tokens);
void drafter_reset(NgramDrafter& d);
// Folds the conversation into the dynamic cache and writes it to its file
// (when one is named and the cache is not empty). The context cache is
// emptied by the fold, so flushing again (after a reply, then at the drop)
// counts every n-gram of the conversation once. A save error is returned;
// the drop ignores it.
Result<void> drafter_flush_dynamic_cache(NgramDrafter& d);

}  // namespace torvex

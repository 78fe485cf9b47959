/*
 * Proposes the next tokens of a conversation from n-grams seen before, trying the configured draft
 * types in order until one answers. An NgramDrafter holds the history, the indexes and three
 * caches: this conversation's counts, a dynamic file's and a static file's. A round is
 * drafter_draft, then drafter_accept, which uses the type and length the draft left behind and
 * extends the history. With a dynamic path set, counts pass from the history through the
 * conversation's cache into the dynamic one, and reach disk on a flush, a move assignment or
 * destruction.
 */
#include "ngram/drafter.hpp"

#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

namespace {

bool names(const SpecOptions& o, SpecType t) { return std::find(o.types.begin(), o.types.end(), t) != o.types.end(); }

Result<NgramCache> load_cache(const std::string& path, const ModelTokenizer* tokenizer) {
  Result<NgramCache> c = load_ngram_cache_file(path, tokenizer);
  if (!c) return fail(std::move(c).error().context(fmt::format("lookup cache {}", path)));
  return c;
}

// Brings the dynamic cache up to date with the history. With folded_len 10 and 14 tokens of
// history, only followers 11 to 14 are counted, though their n-grams may begin earlier. Without a
// dynamic path nothing is merged and the conversation's cache stays as it is.
void fold(NgramDrafter& d) {
  if (!d.options.dynamic_path) return;
  // folded_len can be one ahead of the history, since drafter_draft also counts the pending token;
  // then there is nothing to add.
  if (d.folded_len < d.history.size()) {
    update_ngram_cache(d.context_cache, 1, 4, d.history, d.history.size() - d.folded_len);
    d.folded_len = d.history.size();
  }
  // Emptied once merged: a later fold (the next flush, the drop) then adds
  // only what the conversation counted since, never the same n-grams twice.
  if (!d.context_cache.empty()) {
    merge_ngram_cache(d.dynamic_cache, d.context_cache);
    d.context_cache.clear();
  }
}

void clear_step(NgramDrafter& d) {
  d.last_type = kNoSpecType;
  d.last_len = 0;
  d.last_ngram = 0;
}

}  // namespace

// Built on the assignment, so the file changes hands in one place for both kinds of move.
NgramDrafter::NgramDrafter(NgramDrafter&& o) noexcept { *this = std::move(o); }

NgramDrafter& NgramDrafter::operator=(NgramDrafter&& o) noexcept {
  if (this == &o) return *this;
  // This drafter's own counts have to be written before its path and caches are replaced. The
  // result is dropped because a noexcept move has no way to report it.
  if (options.dynamic_path) (void)drafter_flush_dynamic_cache(*this);
  options = std::move(o.options);
  eog = std::move(o.eog);
  history = std::move(o.history);
  map_k = std::move(o.map_k);
  map_k4v = std::move(o.map_k4v);
  mod_table = std::move(o.mod_table);
  context_cache = std::move(o.context_cache);
  dynamic_cache = std::move(o.dynamic_cache);
  static_cache = std::move(o.static_cache);
  folded_len = o.folded_len;
  last_type = o.last_type;
  last_len = o.last_len;
  last_ngram = o.last_ngram;
  cooldown = o.cooldown;
  // The moved-from drafter no longer owns the file.
  o.options.dynamic_path.reset();
  return *this;
}

NgramDrafter::~NgramDrafter() {
  if (options.dynamic_path) (void)drafter_flush_dynamic_cache(*this);
}

// A static cache that cannot be read fails the whole call, while a dynamic one only costs a
// warning.
Result<NgramDrafter> new_ngram_drafter(const SpecOptions& options, const ModelTokenizer* tokenizer) {
  NgramDrafter d;
  if (tokenizer != nullptr) d.eog = tokenizer->stop_ids();
  if (options.static_path) d.static_cache = TRY(load_cache(*options.static_path, tokenizer));
  SpecOptions kept = options;
  if (options.dynamic_path) {
    std::error_code ec;
    // An error from exists() also leads to the load, so a path that cannot be examined ends in the
    // warning below instead of counting as absent. A file that is really absent keeps its path and
    // is created by the first flush that has counts.
    if (std::filesystem::exists(*options.dynamic_path, ec) || ec) {
      // A dynamic cache that cannot be read is only a lost speed-up: the run
      // goes on without it and leaves the file as it is (a flush would
      // overwrite it).
      Result<NgramCache> loaded = load_cache(*options.dynamic_path, tokenizer);
      if (loaded) {
        d.dynamic_cache = std::move(*loaded);
      } else {
        logf("warning: {:#}; going on without the dynamic lookup cache, the file is left as it is", loaded.error());
        kept.dynamic_path.reset();
      }
    }
  }
  const std::uint64_t pruned =
      prune_out_of_vocab(d.static_cache, options.n_vocab) + prune_out_of_vocab(d.dynamic_cache, options.n_vocab);
  if (pruned > 0)
    logf("note: pruned {} out-of-vocabulary entries (n_vocab={}) from ngram lookup cache", pruned, options.n_vocab);
  // Zero sizes are raised to 1 before the indexes are built.
  const std::uint64_t n = std::max<std::uint64_t>(options.ngram_n, 1), m = std::max<std::uint64_t>(options.ngram_m, 1);
  if (names(options, SpecType::NgramMapK)) d.map_k = new_ngram_map_index(true, n, m, options.min_hits);
  if (names(options, SpecType::NgramMapK4v)) d.map_k4v = new_ngram_map_index(false, n, m, options.min_hits);
  if (names(options, SpecType::NgramMod))
    d.mod_table = new_ngram_mod_table(options.mod_n, options.draft_n_max, options.mod_min_draft);
  // Assigned last, and from `kept`, so a dynamic path dropped above does not come back.
  d.options = std::move(kept);
  return d;
}

// Replaces the history. If the new tokens merely extend the old ones, the counts and folded_len
// stay, and a later fold counts just the added part. `tokens` must not view d.history, which is
// overwritten here.
void drafter_set_context(NgramDrafter& d, std::span<const std::uint32_t> tokens) {
  // The size test comes first because std::equal reads as many tokens as the history holds.
  const bool extends =
      tokens.size() >= d.history.size() && std::equal(d.history.begin(), d.history.end(), tokens.begin());
  if (!extends) {
    // Must run while the old history is still in place, as it counts from it. The clear after it
    // matters when no dynamic path is set, since fold then leaves the cache full.
    fold(d);
    d.context_cache.clear();
    d.folded_len = 0;
  }
  d.history.assign(tokens.begin(), tokens.end());
  clear_step(d);
  d.cooldown = 0;
  if (d.map_k) truncate_ngram_map(*d.map_k, d.history.size());
  if (d.map_k4v) truncate_ngram_map(*d.map_k4v, d.history.size());
  if (d.mod_table) rebuild_ngram_mod(*d.mod_table, d.history);
}

NgramDraft drafter_draft(NgramDrafter& d, std::uint32_t t, std::uint64_t room) {
  const SpecOptions& o = d.options;
  const std::uint64_t max = std::min(room, o.draft_n_max);
  // Cleared before the early return, so that a following accept does not credit or blame an older
  // draft.
  clear_step(d);
  if (max == 0) return {};
  const std::span<const std::uint32_t> h = d.history;
  const bool cool = d.cooldown > 0;
  const bool files_empty = d.dynamic_cache.empty() && d.static_cache.empty();
  NgramDraft out;
  std::uint8_t type = kNoSpecType;
  std::uint32_t ngram = 0;
  for (SpecType st : o.types) {
    switch (st) {
      case SpecType::Suffix:
        if (!cool) std::tie(out, ngram) = draft_suffix(h, t, max, d.eog);
        break;
      case SpecType::NgramSimple:
        out = draft_ngram_simple(h, t, o.ngram_n, o.ngram_m, max, d.eog);
        ngram = static_cast<std::uint32_t>(std::max<std::uint64_t>(o.ngram_n, 1));
        // Shorter patterns are tried only where they really are shorter: ngram_n 12 tries 12, 6,
        // then 4, while ngram_n 5 tries 5, then 4. The loosest match, 4, may draft at most 8
        // tokens, and a cooldown suspends both fallbacks.
        if (out.empty() && !cool && o.ngram_n >= 7) {
          out = draft_ngram_simple(h, t, 6, o.ngram_m, max, d.eog);
          ngram = 6;
        }
        if (out.empty() && !cool && o.ngram_n >= 5) {
          out = draft_ngram_simple(h, t, 4, o.ngram_m, std::min<std::uint64_t>(max, 8), d.eog);
          ngram = 4;
        }
        break;
      case SpecType::NgramMapK:
        if (d.map_k) out = draft_ngram_map(*d.map_k, h, t, max);
        ngram = 0;
        break;
      case SpecType::NgramMapK4v:
        if (d.map_k4v) out = draft_ngram_map(*d.map_k4v, h, t, max);
        ngram = 0;
        break;
      case SpecType::NgramMod:
        if (d.mod_table) out = draft_ngram_mod(*d.mod_table, h, t, max);
        ngram = 0;
        break;
      case SpecType::NgramCache: {
        // Counts the tokens not yet counted, with the pending `t` as the last follower. History of
        // 10, folded_len 8: the list has 11 tokens, 3 are counted, and folded_len becomes 11, so
        // accepting `t` later does not count it again.
        if (d.folded_len < h.size() + 1) {
          std::vector<std::uint32_t> s(h.begin(), h.end());
          s.push_back(t);
          update_ngram_cache(d.context_cache, 1, 4, s, s.size() - d.folded_len);
          d.folded_len = s.size();
        }
        ngram = 0;
        if (!cool) {
          out = draft_ngram_simple(h, t, 6, o.ngram_m, max, d.eog);
          if (!out.empty()) ngram = 6;
        }
        if (out.empty()) {
          // With only this conversation to go by, the lookup is held to 6 tokens and pauses during
          // a cooldown. Counts from files lift both limits.
          if (files_empty) {
            if (!cool)
              out = draft_from_lookup_caches(h, t, std::min<std::uint64_t>(max, 6), 2, 4, d.context_cache,
                                             d.dynamic_cache, d.static_cache);
          } else {
            out = draft_from_lookup_caches(h, t, max, 2, 4, d.context_cache, d.dynamic_cache, d.static_cache);
          }
        }
        break;
      }
    }
    // The first type with a draft wins and later ones are not asked, so the order of o.types is
    // their priority.
    if (!out.empty()) {
      type = static_cast<std::uint8_t>(st);
      break;
    }
    ngram = 0;
  }
  // Loaded files still serve as a last resort when the cache type was not asked for. An empty
  // cache stands in for the conversation's counts, and a cooldown does not hold this back.
  if (out.empty() && !names(o, SpecType::NgramCache) && !files_empty) {
    const NgramCache none;
    out = draft_from_lookup_caches(h, t, max, 3, 4, none, d.dynamic_cache, d.static_cache);
    if (!out.empty()) type = static_cast<std::uint8_t>(SpecType::NgramCache);
  }
  auto eog_at = std::find_if(out.begin(), out.end(),
                             [&](std::uint32_t x) { return std::find(d.eog.begin(), d.eog.end(), x) != d.eog.end(); });
  // The stop token itself stays in the draft; only what follows it goes.
  if (eog_at != out.end()) out.erase(eog_at + 1, out.end());
  if (o.n_vocab != 0) {
    // Cuts from the first token outside the vocabulary, that token included: with n_vocab 100, the
    // draft 7, 100, 8 becomes 7.
    auto big = std::find_if(out.begin(), out.end(), [&](std::uint32_t x) { return x >= o.n_vocab; });
    out.erase(big, out.end());
  }
  d.last_type = type;
  d.last_ngram = ngram;
  // Taken after the cuts, so accept judges the draft that was really handed out.
  d.last_len = out.size();
  return out;
}

void drafter_accept(NgramDrafter& d, std::span<const std::uint32_t> tokens) {
  const std::uint64_t k = tokens.size();
  // One token of the batch is not counted as drafted: three tokens mean two accepted.
  const std::uint64_t accepted = k == 0 ? 0 : k - 1;
  // Lowered before it may be set, so a missed draft gives a full 8 rounds of cooldown. Another
  // missed draft within them starts the 8 again.
  if (d.cooldown > 0) --d.cooldown;
  if (k <= 1 && d.last_len > 0) d.cooldown = 8;
  // Feedback goes only to the index that made the last draft, and also when nothing was accepted.
  if (d.last_type == static_cast<std::uint8_t>(SpecType::NgramMapK) && d.map_k) ngram_map_feedback(*d.map_k, accepted);
  if (d.last_type == static_cast<std::uint8_t>(SpecType::NgramMapK4v) && d.map_k4v)
    ngram_map_feedback(*d.map_k4v, accepted);
  if (d.last_type == static_cast<std::uint8_t>(SpecType::NgramMod) && d.mod_table)
    ngram_mod_feedback(*d.mod_table, accepted);
  d.history.insert(d.history.end(), tokens.begin(), tokens.end());
}

void drafter_reset(NgramDrafter& d) {
  // Comes before the clearing because it counts from the history that is about to go.
  fold(d);
  d.history.clear();
  d.context_cache.clear();
  d.folded_len = 0;
  clear_step(d);
  d.cooldown = 0;
  if (d.map_k) truncate_ngram_map(*d.map_k, 0);
  if (d.map_k4v) truncate_ngram_map(*d.map_k4v, 0);
}

// Calling this again without new tokens adds no counts, since fold empties what it merged. An
// empty dynamic cache is not written, so a file on disk is not replaced by an empty one.
Result<void> drafter_flush_dynamic_cache(NgramDrafter& d) {
  fold(d);
  if (d.options.dynamic_path && !d.dynamic_cache.empty()) return save_ngram_cache(d.dynamic_cache, *d.options.dynamic_path);
  return {};
}

}  // namespace torvex

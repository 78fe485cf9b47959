/*
 * Drafts tokens by finding where the tail of the sequence, completed by the newest token t,
 * occurred before and offering what followed. The simple and suffix methods rescan the history on
 * every call and keep nothing. The map and mod methods carry an index or table between calls,
 * catch up with new history when drafting, and remember their last draft, so feedback must come
 * after the draft it judges and before the next one. The cache method extends its own copy of the
 * sequence token by token, so a drafted token becomes part of the next lookup.
 */
#include "ngram/methods.hpp"

#include <algorithm>
#include <cstring>

namespace torvex {

namespace {

// The key of a lookup: the last n - 1 history tokens followed by t.
std::vector<std::uint32_t> lookup_key(NgramHistory h, std::uint32_t t, std::uint64_t n) {
  // Needs n >= 1 and at least n - 1 history tokens, which callers check first. With history 5 6 7,
  // t = 8 and n = 3 the key is 6 7 8.
  std::vector<std::uint32_t> key(h.end() - static_cast<std::ptrdiff_t>(n - 1), h.end());
  key.push_back(t);
  return key;
}

// Has no bounds check: p plus the key length must not exceed the history length.
bool matches_at(NgramHistory h, std::uint64_t p, std::span<const std::uint32_t> key) {
  return std::equal(key.begin(), key.end(), h.begin() + static_cast<std::ptrdiff_t>(p));
}

bool holds_eog(NgramHistory run, std::span<const std::uint32_t> eog) {
  for (std::uint32_t x : run)
    if (std::find(eog.begin(), eog.end(), x) != eog.end()) return true;
  return false;
}

NgramDraft copy_run(NgramHistory h, std::uint64_t from, std::uint64_t len) {
  return NgramDraft(h.begin() + static_cast<std::ptrdiff_t>(from), h.begin() + static_cast<std::ptrdiff_t>(from + len));
}

// The arithmetic wraps at 32 bits, and different keys can share a slot, so a position found
// through the table must still be compared token by token.
std::uint64_t map_slot(std::span<const std::uint32_t> key) {
  std::uint32_t h = 0;
  for (std::uint32_t x : key) h = h * 2654435761u + x;
  return h % kNgramMapSlots;
}

std::uint64_t mod_slot(std::span<const std::uint32_t> key) {
  std::uint64_t h = 0;
  for (std::uint32_t x : key) h = h * 0x5851F42D4C957F2DULL + x;
  return h % kNgramModSlots;
}

// The first position entered keeps the slot. Callers walk from high to low, so within one pass the
// latest occurrence wins. Position 0 cannot be stored, because 0 marks an empty slot.
void enter_position(NgramMapIndex& ix, NgramHistory h, std::uint64_t pos) {
  std::uint32_t& slot = ix.table[map_slot(h.subspan(pos, ix.n))];
  if (slot == 0) slot = static_cast<std::uint32_t>(pos);
}

void wipe(NgramModTable& tab) {
  std::fill(tab.slots.begin(), tab.slots.end(), -1);
  tab.used = 0;
}

// Unlike the position table, a later entry overwrites, so the newest continuation wins. Needs c +
// n < h.size(), since the token after the n-gram is what gets stored; used grows only when an
// empty slot is filled.
void enter_mod(NgramModTable& tab, NgramHistory h, std::uint64_t c) {
  std::int32_t& slot = tab.slots[mod_slot(h.subspan(c, tab.n))];
  if (slot == -1) ++tab.used;
  slot = static_cast<std::int32_t>(h[c + tab.n]);
}

}  // namespace

std::uint64_t continuation_match_len(NgramHistory h, std::uint64_t a, std::uint64_t b, std::uint64_t cap) {
  std::uint64_t i = 0;
  while (i < cap && h[a + i] == h[b + i]) ++i;
  return i;
}

NgramDraft draft_ngram_simple(NgramHistory h, std::uint32_t t, std::uint64_t n, std::uint64_t m, std::uint64_t max,
                         std::span<const std::uint32_t> eog) {
  n = std::max<std::uint64_t>(n, 1);
  m = std::max<std::uint64_t>(m, 1);
  const std::uint64_t L = h.size();
  // Keeps L - n - 1 at 1 or more; a smaller value would wrap around in the unsigned loop start
  // below.
  if (L < n + 2 || max == 0) return {};
  const std::vector<std::uint32_t> key = lookup_key(h, t, n);
  std::uint64_t chosen = 0, dirty = 0;  // positions; 0 = none (position 0 is never a candidate)
  // Starts where exactly one token follows the match. For history 9 1 2 3 4 5 6 1 2, t = 3 and n =
  // 3, p runs from 5 down to 1, matches at 1, and the continuation is 4 5 6 1 2.
  for (std::uint64_t p = L - n - 1; p >= 1; --p) {
    if (!matches_at(h, p, key)) continue;
    if (eog.empty()) {
      chosen = p;
      break;
    }
    const std::uint64_t f = p + n;
    const std::uint64_t window = std::min({max, m, L - f});
    if (!holds_eog(h.subspan(f, window), eog)) {
      chosen = p;
      break;
    }
    // Remembers the newest match whose window holds an end token, used if no match without one
    // turns up.
    if (dirty == 0) dirty = p;
  }
  if (chosen == 0) chosen = dirty;
  if (chosen == 0) return {};
  const std::uint64_t f = chosen + n;
  const std::uint64_t a = std::min(L - f, m);
  // A continuation that is too short gives no draft, without trying an older match: with n = 12
  // and max = 16, fewer than 12 following tokens are refused.
  if (a < std::min(n, max)) return {};
  return copy_run(h, f, std::min(a, max));
}

std::pair<NgramDraft, std::uint32_t> draft_suffix(NgramHistory h, std::uint32_t t, std::uint64_t max,
                                             std::span<const std::uint32_t> eog) {
  const std::uint64_t L = h.size();
  if (max == 0 || L < 6) return {{}, 0};
  const std::uint64_t need = std::min<std::uint64_t>(max, 4);
  // Pairs of n and the shortest history worth trying, longest n first because a longer match is
  // stronger evidence. The 0 for n = 4 leaves the length check to the L < 6 test above.
  for (auto [n, min_len] : {std::pair<std::uint64_t, std::uint64_t>{16, 18}, {12, 14}, {8, 10}, {6, 8}, {4, 0}}) {
    if (L < min_len) continue;
    NgramDraft d = draft_ngram_simple(h, t, n, 48, max, eog);
    if (!d.empty() && d.size() >= need) return {std::move(d), static_cast<std::uint32_t>(n)};
  }
  if (max >= 4 && L >= 11) {
    std::uint64_t found[2] = {0, 0};
    int hits = 0;
    // Looks for the two latest earlier places of the last two tokens plus t. Starting at L - 7
    // leaves at least four tokens after the three matched ones, the least that the rule below
    // accepts.
    for (std::uint64_t i = L - 7; i >= 1 && hits < 2; --i)
      if (h[i] == h[L - 2] && h[i + 1] == h[L - 1] && h[i + 2] == t) found[hits++] = i;
    if (hits == 2) {
      const std::uint64_t a = found[0] + 3, b = found[1] + 3;
      // Drafts only as far as both earlier continuations agree, so a single chance repeat is not
      // enough.
      const std::uint64_t c = continuation_match_len(h, a, b, std::min({L - a, L - b, max}));
      if (c >= 4) return {copy_run(h, a, c), 3};
    }
  }
  return {{}, 0};
}

NgramMapIndex new_ngram_map_index(bool key_only, std::uint64_t n, std::uint64_t m, std::uint16_t min_hits) {
  NgramMapIndex ix;
  ix.key_only = key_only;
  ix.n = std::max<std::uint64_t>(n, 1);
  ix.m = std::max<std::uint64_t>(m, 1);
  ix.min_hits = std::max<std::uint16_t>(min_hits, 1);
  ix.table.assign(kNgramMapSlots, 0);
  return ix;
}

// Chooses a bound r, drops table entries and keys at or beyond it, and lets later drafts index
// from r again. With n = 12, m = 48 and an old trunc_len of 200, a cut to 150 gives r = 90,
// because a key and value starting later could reach past the cut.
std::uint64_t truncate_ngram_map(NgramMapIndex& ix, std::uint64_t a) {
  const std::uint64_t nm = ix.n + ix.m;
  std::uint64_t r = ix.trunc_len;
  if (a < ix.trunc_len) r = a < nm ? 0 : a - nm;
  if (a < ix.seen_len) {
    for (std::uint32_t& s : ix.table)
      if (s >= r) s = 0;
    ix.indexed_upto = r == 0 ? 0 : r - 1;
    if (ix.key_only) {
      std::erase_if(ix.keys, [r](const KeyRecord& k) { return k.key_pos >= r; });
    } else {
      for (KeyRecord& k : ix.keys) {
        // Surviving values move to the front, since filling takes the first empty slot and an
        // empty slot 0 marks a key without values. Emptied slots get the full draft length back.
        std::array<ValueSlot, 4> kept{};
        for (ValueSlot& s : kept) s.accepted = static_cast<std::int16_t>(std::min<std::uint64_t>(ix.m, 32767));
        std::size_t j = 0;
        for (const ValueSlot& s : k.slots)
          if (s.pos != 0 && s.pos < r) kept[j++] = s;
        k.slots = kept;
      }
      std::erase_if(ix.keys, [r](const KeyRecord& k) { return k.key_pos >= r || k.slots[0].pos == 0; });
    }
  }
  ix.seen_len = a;
  ix.trunc_len = a;
  return r;
}

NgramDraft draft_ngram_map(NgramMapIndex& ix, NgramHistory h, std::uint32_t t, std::uint64_t max) {
  // Cleared before any early return, so feedback after an empty draft changes nothing.
  ix.last_created = false;
  ix.last_key = 0;
  ix.last_slot = 0;
  const std::uint64_t L = h.size(), n = ix.n, m = ix.m;
  if (max == 0 || L < m + 2 * n) return {};
  // A history shorter than the one last seen means it was cut, so stale positions must go before
  // the table is read.
  if (L < ix.seen_len || L < ix.trunc_len) truncate_ngram_map(ix, L);
  ix.seen_len = L;
  const std::vector<std::uint32_t> key = lookup_key(h, t, n);

  // A match: the table's entry, else a scan of the positions not yet entered.
  std::uint64_t p = 0;
  const std::uint64_t q = ix.table[map_slot(key)];
  // The entry may belong to another key with the same hash or lie too near the end, so both are
  // checked before use.
  if (q != 0 && q + n + m + 1 < L && matches_at(h, q, key)) p = q;
  const bool range_b = n + m + 1 < ix.trunc_len;
  const bool range_c = n + m + 1 < L;
  const std::uint64_t b_hi = range_b ? ix.trunc_len - n - m - 1 : 0;
  const std::uint64_t c_hi = range_c ? L - n - m - 1 : 0;
  // Scanning resumes after the last indexed position. With n = 12, m = 48 and trunc_len 0, L = 200
  // indexes up to 139; at L = 210 only 140 to 149 are scanned.
  const std::uint64_t c_lo = std::max(ix.indexed_upto, ix.trunc_len) + 1;
  if (p == 0 && range_b)
    for (std::uint64_t j = b_hi; j >= ix.indexed_upto + 1 && p == 0; --j)
      if (matches_at(h, j, key)) p = j;
  if (p == 0 && range_c)
    for (std::uint64_t j = c_hi; j >= c_lo && p == 0; --j)
      if (matches_at(h, j, key)) p = j;
  // Enter the scanned ranges, whether or not a match was found.
  if (range_b)
    for (std::uint64_t j = b_hi; j >= ix.indexed_upto + 1; --j) enter_position(ix, h, j);
  if (range_c) {
    for (std::uint64_t j = c_hi; j >= c_lo; --j) enter_position(ix, h, j);
    ix.indexed_upto = std::max(c_hi, ix.indexed_upto);
  }
  // Returns only after the ranges were entered, so that a failed lookup does not cause the same
  // positions to be scanned again next time.
  if (p == 0) return {};

  std::size_t rec = ix.keys.size();
  // Records are found by comparing tokens, not positions, so all occurrences of one key share a
  // record.
  for (std::size_t i = 0; i < ix.keys.size(); ++i) {
    const KeyRecord& k = ix.keys[i];
    if (k.key_pos + n <= L && matches_at(h, k.key_pos, key)) {
      rec = i;
      break;
    }
  }
  if (rec < ix.keys.size()) {
    ix.keys[rec].hits = std::min<std::uint16_t>(ix.keys[rec].hits + 1, kNgramHitsMax);
  } else {
    KeyRecord k;
    k.key_pos = p;
    k.hits = 1;
    for (ValueSlot& s : k.slots) s.accepted = static_cast<std::int16_t>(std::min<std::uint64_t>(m, 32767));
    ix.keys.push_back(k);
  }
  KeyRecord& k = ix.keys[rec];
  const std::uint64_t avail = L - (p + n);
  // An accepted length of 0 yields an empty draft, which leaves last_created false, so feedback
  // does not raise that length again.
  auto allowed = [&](const ValueSlot& s) {
    return std::min({static_cast<std::uint64_t>(std::max<std::int16_t>(s.accepted, 0)), m, max, avail});
  };
  std::uint64_t length = 0, slot = 0;
  if (ix.key_only) {
    length = allowed(k.slots[0]);
  } else {
    // Leaves before stat_pos moves, so the occurrences passed over here are still tallied once the
    // key has enough hits.
    if (k.hits < ix.min_hits) return {};
    // Sorts the m-token values that follow the key into four slots; once all are taken, a further
    // distinct value is not counted.
    for (std::uint64_t j = k.stat_pos; j <= p; ++j) {
      if (j + n + m > L || !matches_at(h, j, key)) continue;
      const NgramHistory v = h.subspan(j + n, m);
      for (ValueSlot& s : k.slots) {
        if (s.pos == 0) {
          s.pos = j + n;
          s.count = 1;
          s.accepted = static_cast<std::int16_t>(std::min<std::uint64_t>(m, 32767));
          break;
        }
        if (s.pos + m <= L && std::equal(v.begin(), v.end(), h.begin() + static_cast<std::ptrdiff_t>(s.pos))) {
          s.count = std::min<std::uint16_t>(s.count + 1, kNgramHitsMax);
          break;
        }
      }
    }
    k.stat_pos = p;
    std::uint64_t best = 0, others = 0;
    for (std::uint64_t j = 1; j < 4; ++j)
      if (k.slots[j].count > k.slots[best].count) best = j;
    for (std::uint64_t j = 0; j < 4; ++j)
      if (j != best) others += k.slots[j].count;
    // The leading value needs twice the count of all others together: counts 5, 1, 1 pass (5 >=
    // 4), while 3, 2 do not (3 < 4).
    if (others != 0 && k.slots[best].count < 2 * others) return {};
    slot = best;
    length = allowed(k.slots[best]);
  }
  ix.last_created = length > 0;
  ix.last_key = rec;
  ix.last_slot = slot;
  return copy_run(h, p + n, length);
}

// The accepted count becomes the limit for the next draft from that slot. The index checks matter
// because a truncation in between may have removed keys.
void ngram_map_feedback(NgramMapIndex& ix, std::uint64_t accepted) {
  if (!ix.last_created || ix.last_key >= ix.keys.size() || ix.last_slot > 3) return;
  ix.keys[ix.last_key].slots[ix.last_slot].accepted = static_cast<std::int16_t>(std::min<std::uint64_t>(accepted, 32767));
}

NgramModTable new_ngram_mod_table(std::uint64_t n, std::uint64_t max_draft, std::uint64_t min_draft) {
  NgramModTable tab;
  tab.slots.assign(kNgramModSlots, -1);
  tab.n = std::max<std::uint64_t>(n, 1);
  tab.max_draft = max_draft;
  tab.min_draft = min_draft;
  return tab;
}

NgramDraft draft_ngram_mod(NgramModTable& tab, NgramHistory h, std::uint32_t t, std::uint64_t max) {
  const std::uint64_t L = h.size(), n = tab.n;
  tab.offered = 0;
  const std::uint64_t cap = std::min(tab.max_draft, max);
  if (L < n || cap == 0) return {};
  // Indexes in batches, once the history is more than 32 tokens past indexed. With n = 12 and
  // indexed = 88, nothing happens until L = 121; then positions 88 to 108 are entered and indexed
  // becomes 109.
  if (n < L && tab.indexed + 32 < L) {
    for (std::uint64_t c = tab.indexed; c + n < L; ++c) enter_mod(tab, h, c);
    tab.indexed = L - n;
  }
  std::vector<std::uint32_t> w = lookup_key(h, t, n);
  NgramDraft out;
  for (std::uint64_t j = 0; j < cap; ++j) {
    // w holds n + j tokens here, so this window is its last n, including tokens just drafted.
    const std::int32_t next = tab.slots[mod_slot(std::span<const std::uint32_t>(w).subspan(j, n))];
    if (next == -1) {
      // An empty slot ends the chain. With min_draft = 2 and cap = 16, one drafted token is thrown
      // away and two are kept.
      if (j >= std::min(tab.min_draft, cap)) break;
      return {};
    }
    w.push_back(static_cast<std::uint32_t>(next));
    out.push_back(static_cast<std::uint32_t>(next));
  }
  tab.offered = out.size();
  return out;
}

void rebuild_ngram_mod(NgramModTable& tab, NgramHistory h) {
  const std::uint64_t L = h.size(), n = tab.n;
  tab.indexed = 0;
  tab.offered = 0;
  if (n < L) {
    for (std::uint64_t c = 0; c + n < L; ++c) enter_mod(tab, h, c);
    tab.indexed = L - n;
  }
  // The limit is 1048576 filled slots; a crowded table makes different n-grams share slots more
  // often.
  if (static_cast<double>(tab.used) / static_cast<double>(kNgramModSlots) > 0.25) wipe(tab);
}

void ngram_mod_feedback(NgramModTable& tab, std::uint64_t accepted) {
  if (tab.offered == 0) return;
  // With 16 tokens offered, 3 accepted counts as low (0.1875), while 4 gives exactly 0.25 and
  // resets the streak.
  if (static_cast<double>(accepted) / static_cast<double>(tab.offered) < 0.25) {
    if (++tab.low_streak >= 5) {
      wipe(tab);
      tab.low_streak = 0;
      // Makes a later draft enter the whole history again into the emptied table.
      tab.indexed = 0;
    }
  } else {
    tab.low_streak = 0;
  }
}

std::optional<std::uint32_t> draft_token_from_cache(const NgramCache& cache, std::span<const NgramKey> keys,
                                                    const NgramContinuations* static_part,
                                                    const std::array<std::uint32_t, 4>& samples,
                                                    const std::array<std::uint32_t, 4>& percents) {
  if (keys.empty() || cache.empty()) return std::nullopt;
  // Callers list keys from shortest to longest, so walking backwards tries the longest first; a
  // key that fails the thresholds gives way to the next shorter one.
  for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
    auto it = cache.find(*k);
    if (it == cache.end()) continue;
    std::size_t size = 0;
    while (size < 4 && k->t[size] != -1) ++size;
    const std::size_t i = size == 0 ? 0 : size - 1;
    std::optional<std::int32_t> winner;
    std::uint64_t best_score = 0, best_count = 0, sum = 0;
    for (const auto& [token, count] : it->second) {
      std::uint64_t w = 1;
      if (static_part != nullptr) {
        auto s = static_part->find(token);
        // A token the static cache also knows gets a large boost: count 1 with static count 2
        // scores 200, against 3 for an unknown token seen three times.
        if (s != static_part->end()) w = 100 * static_cast<std::uint64_t>(s->second);
      }
      const std::uint64_t score = static_cast<std::uint64_t>(count) * w;
      if (!winner || score > best_score) {
        winner = token;
        best_score = score;
        best_count = static_cast<std::uint64_t>(count);
      }
      sum += static_cast<std::uint64_t>(count);
    }
    // Thresholds use the plain counts, not the weighted scores. With 2 samples and 66 percent
    // required, counts 2 and 1 pass (200 >= 198), but 1 and 1 fail (100 < 132).
    if (!winner || sum < samples[i] || 100 * best_count < percents[i] * sum) continue;
    return static_cast<std::uint32_t>(*winner);
  }
  return std::nullopt;
}

NgramDraft draft_from_lookup_caches(NgramHistory h, std::uint32_t t, std::uint64_t n_draft, std::uint64_t lo, std::uint64_t hi,
                               const NgramCache& context, const NgramCache& dynamic, const NgramCache& stat) {
  if (h.empty() || n_draft == 0) return {};
  // Keys hold at most four tokens, so both bounds are forced into 1 to 4 with hi not below lo.
  lo = std::clamp<std::uint64_t>(lo, 1, 4);
  hi = std::max(std::min<std::uint64_t>(hi, 4), lo);
  std::vector<std::uint32_t> seq(h.begin(), h.end());
  seq.push_back(t);
  NgramDraft out;
  while (out.size() < n_draft) {
    const std::uint64_t S = seq.size();
    const NgramContinuations* static_part = nullptr;
    if (!stat.empty()) {
      NgramKey k2;
      // S is at least 2, because the history is not empty and t was appended. The static cache is
      // consulted by the last two tokens alone, whatever lo and hi are.
      k2.t[0] = static_cast<std::int32_t>(seq[S - 2]);
      k2.t[1] = static_cast<std::int32_t>(seq[S - 1]);
      auto it = stat.find(k2);
      if (it != stat.end()) static_part = &it->second;
    }
    std::vector<NgramKey> keys;
    for (std::uint64_t k = lo; k <= hi && k <= S; ++k) {
      NgramKey key;
      for (std::uint64_t j = 0; j < k; ++j) key.t[j] = static_cast<std::int32_t>(seq[S - k + j]);
      keys.push_back(key);
    }
    std::optional<std::uint32_t> token =
        draft_token_from_cache(context, keys, static_part, {2, 2, 1, 1}, {66, 50, 50, 50});
    if (!token) token = draft_token_from_cache(dynamic, keys, static_part, {4, 3, 2, 2}, {75, 66, 66, 66});
    if (!token && static_part != nullptr && !static_part->empty()) {
      std::int32_t best_token = 0;
      std::uint64_t best = 0, sum = 0;
      bool any = false;
      for (const auto& [tok, count] : *static_part) {
        if (!any || static_cast<std::uint64_t>(count) > best) {
          best = static_cast<std::uint64_t>(count);
          best_token = tok;
          any = true;
        }
        sum += static_cast<std::uint64_t>(count);
      }
      // The static cache may decide alone when its best token holds at least half of two or more
      // samples: 3, 2, 1 passes, 2, 2, 1 does not.
      if (sum >= 2 && 100 * best >= 50 * sum) token = static_cast<std::uint32_t>(best_token);
    }
    if (!token) break;
    out.push_back(*token);
    seq.push_back(*token);
  }
  return out;
}

}  // namespace torvex

#include <gtest/gtest.h>

#include "ngram/methods.hpp"

namespace torvex {
namespace {

using V = std::vector<std::uint32_t>;

TEST(NgramSimple, EdgeCases) {
  struct Case {
    V history;
    std::uint32_t t;
    std::uint64_t n, m, max;
    V eog;
    V want;
  };
  const std::vector<Case> cases = {
      {{7, 8, 9, 7}, 8, 2, 4, 4, {}, {}},                 // the only match is at position 0
      {{1, 7, 8, 9, 7}, 8, 2, 4, 4, {}, {9, 7}},          // match at 1
      {{1, 7, 8, 9, 7}, 8, 2, 4, 1, {}, {9}},             // max 1: min(n, max) = 1
      {{1, 7, 8, 9, 7}, 8, 2, 1, 4, {}, {}},              // m = 1 < n
      {{1, 7, 8, 5, 6, 9, 7, 8, 2, 6, 3, 7}, 8, 2, 3, 3, {2}, {5, 6, 9}},  // latest window holds 2
      {{1, 7, 8, 2, 6, 9, 7, 8, 2, 6, 3, 7}, 8, 2, 3, 3, {2}, {2, 6, 3}},  // all hold 2: the latest
      {{1, 2, 3}, 4, 0, 0, 4, {}, {}},                    // n, m of 0 taken as 1; no 4 earlier
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(draft_ngram_simple(c.history, c.t, c.n, c.m, c.max, c.eog), c.want) << i;
  }
  // n = 1, m = 1: the latest earlier occurrence of t itself.
  EXPECT_EQ(draft_ngram_simple(V{5, 4, 6, 4, 7, 9}, 4, 0, 0, 4, {}), (V{7}));
  EXPECT_TRUE(draft_ngram_simple(V{5, 4, 6}, 4, 1, 1, 0, {}).empty());
}

TEST(NgramSuffix, LengthsAndRepetition) {
  EXPECT_EQ(draft_suffix(V{1, 2, 3, 4, 5}, 1, 8, {}).second, 0u);  // L = 5
  // L = 6: only n = 4 can be tried; a 4-gram match needs L >= n + 2.
  V h6{9, 1, 2, 3, 5, 6};
  EXPECT_TRUE(draft_suffix(h6, 3, 8, {}).first.empty());
  // n = 4 match: key = last 3 + t.
  V h{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3};
  auto [d, kind] = draft_suffix(h, 4, 4, {});
  EXPECT_EQ(kind, 4u);
  EXPECT_EQ(d, (V{5, 6, 7, 8}));
  // Repetition rule: two earlier (x, y, t) triples with agreeing continuations.
  V r{9, 1, 2, 5, 6, 7, 8, 3, 0, 1, 2, 5, 6, 7, 8, 3, 4, 1, 2};
  // n = 4 fails (key 5 1 2 5 is absent), so does every longer n.
  auto [rd, rk] = draft_suffix(r, 5, 4, {});
  EXPECT_EQ(rk, 3u);
  EXPECT_EQ(rd, (V{6, 7, 8, 3}));
  // Continuations that agree on fewer than 4 tokens give nothing; so does max 3.
  V r3{9, 1, 2, 5, 6, 7, 8, 0, 1, 2, 5, 6, 7, 8, 3, 1, 2};
  EXPECT_EQ(draft_suffix(r3, 5, 4, {}).second, 0u);
  EXPECT_EQ(draft_suffix(r, 5, 3, {}).second, 0u);
}

TEST(NgramSuffix, ContinuationMatchLen) {
  V h{1, 2, 3, 9, 1, 2, 4};
  EXPECT_EQ(continuation_match_len(h, 0, 4, 3), 2u);
  EXPECT_EQ(continuation_match_len(h, 0, 4, 1), 1u);
  EXPECT_EQ(continuation_match_len(h, 0, 4, 0), 0u);
}

TEST(NgramMap, NeedsLengthAndCountsHits) {
  NgramMapIndex ix = new_ngram_map_index(true, 2, 3, 1);
  EXPECT_TRUE(draft_ngram_map(ix, V{1, 2, 3, 4, 5, 6}, 2, 8).empty());  // L = 6 < 7
  V h{0, 1, 2, 5, 6, 7, 8, 9, 3, 1};
  V d = draft_ngram_map(ix, h, 2, 8);
  EXPECT_EQ(d, (V{5, 6, 7}));
  ASSERT_EQ(ix.keys.size(), 1u);
  EXPECT_EQ(ix.keys[0].hits, 1u);
  EXPECT_TRUE(ix.last_created);
  ix.keys[0].hits = kNgramHitsMax;
  draft_ngram_map(ix, h, 2, 8);
  EXPECT_EQ(ix.keys[0].hits, kNgramHitsMax);
  // Feedback: three accepted, then the slot offers at most three.
  ngram_map_feedback(ix, 2);
  EXPECT_EQ(draft_ngram_map(ix, h, 2, 8), (V{5, 6}));
  ngram_map_feedback(ix, 0);
  EXPECT_TRUE(draft_ngram_map(ix, h, 2, 8).empty());
}

TEST(NgramMap, MinHitsHoldsBackK4v) {
  NgramMapIndex ix = new_ngram_map_index(false, 2, 3, 3);
  V h{0, 1, 2, 5, 6, 7, 8, 9, 3, 1};
  EXPECT_TRUE(draft_ngram_map(ix, h, 2, 8).empty());
  EXPECT_TRUE(draft_ngram_map(ix, h, 2, 8).empty());
  EXPECT_EQ(draft_ngram_map(ix, h, 2, 8), (V{5, 6, 7}));
}

TEST(NgramMap, SlotCountsDecide) {
  struct Case {
    std::uint16_t a, b;
    bool drafts;
  };
  for (const Case c : {Case{5, 2, true}, Case{5, 3, false}, Case{4, 4, false}}) {
    NgramMapIndex ix = new_ngram_map_index(false, 2, 3, 1);
    V h{0, 1, 2, 5, 6, 7, 8, 9, 3, 1};
    ASSERT_FALSE(draft_ngram_map(ix, h, 2, 8).empty());
    // Statistics start again at the match: make slot 0 and 1 hold the counts.
    ix.keys[0].slots[0].count = static_cast<std::uint16_t>(c.a - 1);  // the rescan of p adds 1
    ix.keys[0].slots[1] = ValueSlot{3, c.b, 3};
    EXPECT_EQ(!draft_ngram_map(ix, h, 2, 8).empty(), c.drafts) << c.a << "," << c.b;
  }
}

TEST(NgramMap, TruncateBelowKeyAndValueEmptiesEverything) {
  NgramMapIndex ix = new_ngram_map_index(false, 2, 3, 1);
  V h{0, 1, 2, 5, 6, 7, 8, 9, 3, 4, 4, 4, 1};
  draft_ngram_map(ix, h, 2, 8);
  ASSERT_FALSE(ix.keys.empty());
  EXPECT_EQ(truncate_ngram_map(ix, 4), 0u);
  EXPECT_TRUE(ix.keys.empty());
  for (std::uint32_t s : ix.table) ASSERT_EQ(s, 0u);
  EXPECT_EQ(ix.trunc_len, 4u);
  EXPECT_EQ(ix.seen_len, 4u);
}

TEST(NgramMod, ChainsAndMisses) {
  NgramModTable tab = new_ngram_mod_table(2, 16, 2);
  EXPECT_TRUE(draft_ngram_mod(tab, V{1}, 2, 4).empty());  // L < n
  // 40 positions: indexing catches up (indexed + 32 < L).
  V h;
  for (int i = 0; i < 40; ++i) h.push_back(static_cast<std::uint32_t>(i % 5));
  // key (4, 0) -> 1 -> 2 -> 3 ...
  V d = draft_ngram_mod(tab, h, 0, 4);
  EXPECT_EQ(d, (V{1, 2, 3, 4}));
  EXPECT_EQ(tab.offered, 4u);
  EXPECT_EQ(tab.indexed, 38u);
  // An unknown pair: nothing before two tokens were found.
  EXPECT_TRUE(draft_ngram_mod(tab, h, 7, 4).empty());
  // With cap 1, one found token is a draft.
  EXPECT_EQ(draft_ngram_mod(tab, h, 0, 1), (V{1}));
  // Five poorly accepted drafts wipe the table.
  for (int i = 0; i < 5; ++i) {
    tab.offered = 4;
    ngram_mod_feedback(tab, 0);
  }
  EXPECT_EQ(tab.used, 0u);
  EXPECT_EQ(tab.indexed, 0u);
  EXPECT_TRUE(draft_ngram_mod(tab, V{1, 2, 3}, 0, 4).empty());
}

TEST(NgramLookup, TheLookupExample) {
  NgramCache ctx, empty;
  NgramKey k;
  k.t[0] = 5;
  k.t[1] = 6;
  ctx[k][9] = 2;
  EXPECT_EQ(draft_from_lookup_caches(V{1, 5}, 6, 3, 2, 4, ctx, empty, empty), (V{9}));
  ctx[k][9] = 1;
  EXPECT_TRUE(draft_from_lookup_caches(V{1, 5}, 6, 3, 2, 4, ctx, empty, empty).empty());
}

TEST(NgramLookup, StaticWeightsAndFallback) {
  NgramCache ctx, dyn, stat;
  NgramKey k;
  k.t[0] = 5;
  k.t[1] = 6;
  ctx[k][9] = 3;
  ctx[k][8] = 3;
  stat[k][8] = 1;  // weighs 8 up by 100
  EXPECT_EQ(draft_from_lookup_caches(V{5}, 6, 1, 2, 2, ctx, dyn, stat), (V{8}));
  // From the static cache alone: best 3 of 4.
  NgramCache none;
  NgramCache st2;
  st2[k][4] = 3;
  st2[k][2] = 1;
  EXPECT_EQ(draft_from_lookup_caches(V{5}, 6, 1, 2, 4, none, none, st2), (V{4}));
  st2[k][4] = 1;
  st2[k][3] = 1;
  st2[k][2] = 1;
  EXPECT_TRUE(draft_from_lookup_caches(V{5}, 6, 1, 2, 4, none, none, st2).empty());
}

}  // namespace
}  // namespace torvex

/*
 * Runs the drafter on short token histories and checks its drafts and the state it keeps between
 * calls. A test sets the history with drafter_set_context, asks drafter_draft for what may follow
 * the newest token t, then gives drafter_accept the tokens to append: t first, then whatever was
 * accepted of the draft. Accept has to come after its draft, because a draft with nothing accepted
 * can start a cool-down. The dynamic cache tests end a drafter's scope on purpose, since its
 * destruction writes the counts back to the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "ngram/drafter.hpp"
#include "support/gguf_fixture.hpp"
#include "support/ngram_counts.hpp"

namespace torvex {
namespace {

using V = std::vector<std::uint32_t>;

SpecOptions opts(std::vector<SpecType> types) {
  SpecOptions o;
  o.types = std::move(types);
  return o;
}

// A history with repeated text: "1 7 8 9 7 ... 1 7 8".
const V kHistory{1, 7, 8, 9, 7, 3, 4, 5, 6, 2, 1, 7};

TEST(NgramDrafter, EmptyCascadeOnlyAppends) {
  NgramDrafter d = new_ngram_drafter(opts({}), nullptr).value();
  drafter_set_context(d, kHistory);
  EXPECT_TRUE(drafter_draft(d, 8, 8).empty());
  EXPECT_EQ(d.last_type, kNoSpecType);
  drafter_accept(d, V{8});
  EXPECT_EQ(d.history.size(), kHistory.size() + 1);
  EXPECT_EQ(d.cooldown, 0u);
}

// A static cache file is enough to get drafts even though the list of types is empty. The last
// history token 7 and the new token 8 form the key (7, 8), whose one continuation is 9.
TEST(NgramDrafter, StaticCacheAloneDraftsAsNgramCache) {
  fixture::TempDir dir;
  NgramCache c;
  NgramKey k;
  k.t = {7, 8, -1, -1};
  c[k][9] = 4;
  ASSERT_TRUE(save_ngram_cache(c, dir.file("static.bin")));
  SpecOptions o = opts({});
  o.static_path = dir.file("static.bin");
  NgramDrafter d = new_ngram_drafter(o, nullptr).value();
  drafter_set_context(d, V{5, 1, 7});
  EXPECT_EQ(drafter_draft(d, 8, 1), (V{9}));
  EXPECT_EQ(d.last_type, 6);
}

// The pair 7 8 does occur earlier in the history, so it is the room of 0 that empties this draft.
// An empty draft must not count as a rejected one.
TEST(NgramDrafter, RoomZeroStartsNoCooldown) {
  NgramDrafter d = new_ngram_drafter(opts({SpecType::NgramSimple}), nullptr).value();
  d.options.ngram_n = 2;
  drafter_set_context(d, kHistory);
  EXPECT_TRUE(drafter_draft(d, 8, 0).empty());
  drafter_accept(d, V{8});
  EXPECT_EQ(d.cooldown, 0u);
}

TEST(NgramDrafter, CutsAtEogAndVocabulary) {
  NgramDrafter d = new_ngram_drafter(opts({SpecType::NgramSimple}), nullptr).value();
  d.options.ngram_n = 2;
  d.eog = {9};
  drafter_set_context(d, V{4, 7, 8, 5, 9, 3, 3, 7});
  // The pair 7 8 is followed by 5 9 3 3. The draft ends with the end token 9 and includes it, and
  // last_len is the length after the cut.
  EXPECT_EQ(drafter_draft(d, 8, 8), (V{5, 9}));
  EXPECT_EQ(d.last_len, 2u);
  d.eog.clear();
  d.options.n_vocab = 100;
  drafter_set_context(d, V{4, 7, 8, 5, 120, 7, 3, 3, 7});
  // Here 5 120 7 follows the pair. 120 is outside the vocabulary of 100, so the draft stops before
  // it, unlike the end token, which is kept. The limit was set on a finished drafter and still
  // applies, so it is read when drafting.
  EXPECT_EQ(drafter_draft(d, 8, 3), (V{5}));
}

TEST(NgramDrafter, CooldownOfEight) {
  NgramDrafter d = new_ngram_drafter(opts({SpecType::Suffix}), nullptr).value();
  const V h{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3};
  drafter_set_context(d, h);
  // The last three tokens and t form 1 2 3 4, which occurs earlier, so there is a draft to reject.
  ASSERT_FALSE(drafter_draft(d, 4, 4).empty());
  drafter_accept(d, V{4});  // none accepted
  EXPECT_EQ(d.cooldown, 8u);
  // Suffix is held back while the cool-down lasts.
  drafter_set_context(d, h);
  // The history is back to the one that gave a draft above, so an empty result can come only from
  // the cool-down.
  d.cooldown = 1;
  EXPECT_TRUE(drafter_draft(d, 4, 4).empty());
  d.cooldown = 0;
  EXPECT_FALSE(drafter_draft(d, 4, 4).empty());
}

TEST(NgramDrafter, CooldownCountsDownThroughAccepts) {
  NgramDrafter d = new_ngram_drafter(opts({SpecType::Suffix}), nullptr).value();
  drafter_set_context(d, V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 2, 3});
  ASSERT_FALSE(drafter_draft(d, 4, 4).empty());
  drafter_accept(d, V{4});
  for (int i = 0; i < 8; ++i) {
    // The accept that starts the cool-down does not lower it: the first round sees 8, the last
    // sees 1, and the eighth accept here brings it to 0.
    EXPECT_EQ(d.cooldown, static_cast<std::uint64_t>(8 - i));
    drafter_draft(d, 1, 4);
    drafter_accept(d, V{1});
  }
  EXPECT_EQ(d.cooldown, 0u);
}

TEST(NgramDrafter, NgramSimpleRetries) {
  struct Case {
    std::uint64_t n;
    std::uint32_t ngram;  // the n that found the draft (0: none)
  };
  // Only a 4-gram matches: "3 4 5" then t = 6.
  const V h{9, 3, 4, 5, 6, 1, 2, 8, 8, 0, 0, 3, 4, 5};
  for (const Case c : {Case{12, 4}, Case{6, 4}, Case{5, 4}, Case{4, 4}, Case{3, 3}}) {
    SpecOptions o = opts({SpecType::NgramSimple});
    o.ngram_n = c.n;
    NgramDrafter d = new_ngram_drafter(o, nullptr).value();
    drafter_set_context(d, h);
    const V got = drafter_draft(d, 6, 16);
    EXPECT_FALSE(got.empty()) << c.n;
    EXPECT_EQ(d.last_ngram, c.ngram) << c.n;
    if (c.n == 12) {
      // Nine history tokens follow the match and the room is 16, so neither of them holds the
      // draft to 8.
      EXPECT_LE(got.size(), 8u);
    }
  }
}

// A reply flushed at its end and again when the drafter is dropped writes
// each n-gram count once; a second reply of the same conversation, flushed
// the same way, adds only its own new tokens.
TEST(NgramDrafter, FlushThenDropCountsTheConversationOnce) {
  fixture::TempDir dir;
  SpecOptions o = opts({SpecType::NgramCache});
  o.dynamic_path = dir.file("dynamic.bin");
  const V prompt{1, 2, 3, 1, 2};
  const V reply{3, 1, 2, 4, 1, 2, 3};
  V all = prompt;
  {
    NgramDrafter d = new_ngram_drafter(o, nullptr).value();
    drafter_set_context(d, prompt);
    for (std::size_t i = 0; i < reply.size(); ++i) {
      (void)drafter_draft(d, reply[i], 4);
      drafter_accept(d, V{reply[i]});
      all.push_back(reply[i]);
      // Flushing in the middle splits the conversation at nine tokens. N-grams that reach across
      // the split must still be counted, once, for the file to match a plain count of all twelve.
      if (i == 3) {
        ASSERT_TRUE(drafter_flush_dynamic_cache(d).has_value());  // end of a first reply
      }
    }
    ASSERT_TRUE(drafter_flush_dynamic_cache(d).has_value());  // end of the second reply
    // The flush moved the counts out of the context cache, so the flush on destruction finds
    // nothing to add again.
    EXPECT_TRUE(d.context_cache.empty());
    EXPECT_EQ(fixture::counts_of(load_ngram_cache_file(*o.dynamic_path, nullptr).value()), fixture::plain_counts(all));
  }  // dropped: flushed once more
  EXPECT_EQ(fixture::counts_of(load_ngram_cache_file(*o.dynamic_path, nullptr).value()), fixture::plain_counts(all));
  // A reset after the flush (a new conversation) adds nothing either.
  {
    NgramDrafter d = new_ngram_drafter(o, nullptr).value();
    drafter_set_context(d, V{9, 9, 9});
    ASSERT_TRUE(drafter_flush_dynamic_cache(d).has_value());
    drafter_reset(d);
  }
  auto want = fixture::plain_counts(all);
  // The two conversations are counted apart: no n-gram may join the end of the first to the 9s of
  // the second.
  fixture::add_plain_counts(want, V{9, 9, 9});
  EXPECT_EQ(fixture::counts_of(load_ngram_cache_file(*o.dynamic_path, nullptr).value()), want);
}

TEST(NgramDrafter, SetContextAndResetFoldIntoDynamicCache) {
  fixture::TempDir dir;
  const std::string dyn = dir.file("dynamic.bin");
  SpecOptions o = opts({SpecType::NgramCache});
  o.dynamic_path = dyn;
  {
    NgramDrafter d = new_ngram_drafter(o, nullptr).value();
    drafter_set_context(d, V{1, 2, 3});
    drafter_set_context(d, V{1, 2, 3, 4});  // extends: nothing folded
    EXPECT_TRUE(d.dynamic_cache.empty());
    drafter_set_context(d, V{7, 7});  // unrelated: folded and emptied
    EXPECT_FALSE(d.dynamic_cache.empty());
    EXPECT_TRUE(d.context_cache.empty());
    // The history 7 7 already holds a pair to count, yet the context cache is empty: setting a
    // context leaves its counting for later, and the folded length starts again at 0.
    EXPECT_EQ(d.folded_len, 0u);
  }  // dropped: written back
  ASSERT_TRUE(std::filesystem::exists(dyn));
  NgramDrafter again = new_ngram_drafter(o, nullptr).value();
  NgramKey k;
  k.t = {1, 2, 3, -1};
  // The 4 came with the extended context, so this count shows that the longer history was folded,
  // not just its first three tokens.
  EXPECT_EQ(again.dynamic_cache.at(k).at(4), 1);
  // Without a dynamic file nothing is folded.
  NgramDrafter plain = new_ngram_drafter(opts({SpecType::NgramCache}), nullptr).value();
  drafter_set_context(plain, V{1, 2, 3});
  drafter_reset(plain);
  EXPECT_TRUE(plain.dynamic_cache.empty());
}

TEST(NgramDrafter, ResetKeepsTheModTable) {
  NgramDrafter d = new_ngram_drafter(opts({SpecType::NgramMod}), nullptr).value();
  V h;
  for (int i = 0; i < 60; ++i) h.push_back(static_cast<std::uint32_t>(i % 7));
  drafter_set_context(d, h);
  // The table is filled by setting the context alone, without a draft. Its entries outlive the
  // history they came from.
  const std::uint64_t used = d.mod_table->used;
  ASSERT_GT(used, 0u);
  drafter_reset(d);
  EXPECT_EQ(d.mod_table->used, used);
  EXPECT_TRUE(d.history.empty());
}

TEST(NgramDrafter, CacheFileErrorsNameTheFile) {
  fixture::TempDir dir;
  const std::string bad = dir.file("bad.bin");
  std::ofstream(bad) << "corrupt";
  SpecOptions s = opts({});
  s.static_path = bad;
  auto r = new_ngram_drafter(s, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "lookup cache " + bad + ": failed to fill whole buffer");
  // A corrupt dynamic file is passed over: the drafter is made without it,
  // and its end (which flushes) leaves the file as it was.
  SpecOptions dy = opts({});
  dy.dynamic_path = bad;
  {
    auto rd = new_ngram_drafter(dy, nullptr);
    ASSERT_TRUE(rd) << rd.error().full();
    // Clearing the path is what protects the file: the history set below would otherwise give the
    // destructor counts to write over it.
    EXPECT_FALSE(rd->options.dynamic_path);
    const std::uint32_t history[] = {1, 2, 3, 1, 2, 3, 1, 2};
    drafter_set_context(*rd, history);
  }
  std::ifstream kept(bad);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "corrupt");
  // A missing dynamic file starts empty; a missing static file is an error.
  dy.dynamic_path = dir.file("new.bin");
  EXPECT_TRUE(new_ngram_drafter(dy, nullptr));
  s.static_path = dir.file("none.bin");
  auto rs = new_ngram_drafter(s, nullptr);
  ASSERT_FALSE(rs);
  EXPECT_NE(rs.error().full().find("lookup cache " + *s.static_path), std::string::npos);
}

TEST(NgramDrafter, PrunesLoadedCaches) {
  fixture::TempDir dir;
  NgramCache c;
  NgramKey k;
  k.t = {1, 2, -1, -1};
  c[k][3] = 1;
  c[k][500] = 1;
  ASSERT_TRUE(save_ngram_cache(c, dir.file("s.bin")));
  SpecOptions o = opts({});
  o.static_path = dir.file("s.bin");
  o.n_vocab = 100;
  NgramDrafter d = new_ngram_drafter(o, nullptr).value();
  // Continuation 500 is outside the vocabulary of 100 and is pruned on loading; 3 stays, and so
  // does the key.
  EXPECT_EQ(d.static_cache.at(k).size(), 1u);
}

}  // namespace
}  // namespace torvex

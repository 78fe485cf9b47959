/*
 * Checks the n-gram count cache: counting a token sequence, merging, pruning by vocabulary size,
 * and the round trip through the binary file. A cache maps a key of up to four tokens, unused
 * slots at -1, to the tokens seen after it and their counts. Most tests compare whole caches or
 * entries looked up with key(), while the parser gets hand-made bytes from record() through
 * parse(). With a tokenizer, loading also takes plain text and counts its tokens.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "ngram/cache.hpp"
#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

// Slots past the list keep their default, so a short list equals the key that counting a short
// n-gram produces. The list must fit the key's token array, as i is not bounded; four tokens fill
// it.
NgramKey key(std::initializer_list<std::int32_t> ts) {
  NgramKey k;
  std::size_t i = 0;
  for (std::int32_t t : ts) k.t[i++] = t;
  return k;
}

// One file record in the machine's byte order: four key tokens and the continuation count (20
// bytes), then 8 bytes for each token and count pair. ncont is passed apart from pairs so that a
// record can claim more pairs than it holds.
std::string record(NgramKey k, std::int32_t ncont, std::vector<std::pair<std::int32_t, std::int32_t>> pairs) {
  std::string out;
  auto put = [&](std::int32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
  };
  for (std::int32_t v : k.t) put(v);
  put(ncont);
  for (auto [t, c] : pairs) {
    put(t);
    put(c);
  }
  return out;
}

Result<NgramCache> parse(const std::string& s) {
  return parse_binary_ngram_cache({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// In 1 2 1 2 the token 1 is followed by 2 twice; the other four keys have one follower each. The
// full four tokens make no key yet, because nothing follows them.
TEST(NgramCache, CountsEveryNgramOnceIntoFiveKeys) {
  NgramCache c;
  const std::vector<std::uint32_t> seq{1, 2, 1, 2};
  update_ngram_cache(c, 1, 4, seq, 4);
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[key({1})], (NgramContinuations{{2, 2}}));
  EXPECT_EQ(c[key({2})], (NgramContinuations{{1, 1}}));
  EXPECT_EQ(c[key({1, 2})], (NgramContinuations{{1, 1}}));
  EXPECT_EQ(c[key({2, 1})], (NgramContinuations{{2, 1}}));
  EXPECT_EQ(c[key({1, 2, 1})], (NgramContinuations{{2, 1}}));
  const NgramCache before = c;
  update_ngram_cache(c, 1, 4, seq, 0);
  EXPECT_EQ(c, before);
  // Appending one token and counting only it.
  const std::vector<std::uint32_t> more{1, 2, 1, 2, 1};
  update_ngram_cache(c, 1, 4, more, 1);
  // The last argument limits counting to the tokens at the end. The new 1 raises this count from 1
  // to 2; counting the whole sequence again would have given 3.
  EXPECT_EQ(c[key({2})][1], 2);
  EXPECT_EQ(c[key({1, 2, 1, 2})][1], 1);
}

TEST(NgramCache, SizesAreClampedAndShortSequencesCountNothing) {
  NgramCache a, b;
  const std::vector<std::uint32_t> seq{3, 4, 5, 6, 7, 8};
  update_ngram_cache(a, 0, 9, seq, 6);
  update_ngram_cache(b, 1, 4, seq, 6);
  EXPECT_EQ(a, b);
  NgramCache c, d;
  update_ngram_cache(c, 3, 1, seq, 6);  // highest raised to the lowest
  update_ngram_cache(d, 3, 3, seq, 6);
  EXPECT_EQ(c, d);
  NgramCache e;
  update_ngram_cache(e, 1, 4, std::vector<std::uint32_t>{5}, 1);
  EXPECT_TRUE(e.empty());
}

TEST(NgramCache, MergeAddsAndSaturates) {
  NgramCache src;
  src[key({1})][2] = 3;
  src[key({4, 5})][6] = 1;
  NgramCache dst;
  merge_ngram_cache(dst, src);
  EXPECT_EQ(dst, src);
  merge_ngram_cache(dst, src);
  EXPECT_EQ(dst[key({1})][2], 6);
  EXPECT_EQ(dst[key({4, 5})][6], 2);
  NgramCache big;
  // Adding 3 to one below the limit must stop at the limit, not wrap.
  big[key({1})][2] = kNgramCountMax - 1;
  merge_ngram_cache(big, src);
  EXPECT_EQ(big[key({1})][2], kNgramCountMax);
}

TEST(NgramCache, PruneOutOfVocab) {
  NgramCache c;
  c[key({3, 12})][1] = 1;
  c[key({3, 12})][2] = 1;
  c[key({4})][10] = 5;
  c[key({5})][10] = 1;
  c[key({5})][9] = 1;
  c[key({-7})][1] = 1;
  NgramCache copy = c;
  EXPECT_EQ(prune_out_of_vocab(copy, 0), 0u);
  EXPECT_EQ(copy, c);
  // With a size of 10, id 10 is out and 9 stays. The sum is of removed continuations, not of their
  // counts: two under the key holding 12, one under {4} although its count is 5, one under {5},
  // one under the negative key. {4} is left empty and goes as well.
  EXPECT_EQ(prune_out_of_vocab(c, 10), 2u + 1u + 1u + 1u);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c[key({5})], (NgramContinuations{{9, 1}}));
}

TEST(NgramCache, WrittenFileReadsBack) {
  fixture::TempDir dir;
  NgramCache c;
  const std::vector<std::uint32_t> seq{1, 2, 3, 1, 2, 4, 1, 2, 3, 9};
  update_ngram_cache(c, 1, 4, seq, seq.size());
  c[key({7, 7})];  // no continuations: not written
  const std::string path = dir.file("cache.bin");
  ASSERT_TRUE(save_ngram_cache(c, path));
  auto back = load_ngram_cache_file(path, nullptr);
  ASSERT_TRUE(back) << back.error().full();
  // Saving dropped this empty entry, so it must go here too before the two caches can be equal.
  c.erase(key({7, 7}));
  EXPECT_EQ(*back, c);
  // No temporary file is left beside it.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // A failed save names the file and leaves the old one in place.
  auto bad = save_ngram_cache(c, dir.file("missing/cache.bin"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().full().find("missing/cache.bin"), std::string::npos);
}

TEST(NgramCache, BinaryRecordChecks) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: accepted
  };
  const std::string good = record(key({1, 2}), 1, {{3, 4}});
  // A million continuations is still a legal number, so that record fails for lack of bytes, while
  // 1000001 fails on the number itself. The 19 zero bytes are one short of the 20 that begin a
  // record, and the cut at 12 ends inside the key.
  const std::vector<Case> cases = {
      {"", ""},
      {good, ""},
      {record(key({1}), 0, {}), "invalid ntokens 0 in binary ngram cache"},
      {record(key({1}), 1000001, {}), "invalid ntokens 1000001 in binary ngram cache"},
      {record(key({1}), -3, {}), "invalid ntokens -3 in binary ngram cache"},
      {record(key({1}), 1000000, {{1, 1}}), "failed to fill whole buffer"},
      {record(key({1}), 1, {{-5, 3}}), "invalid token/count (-5, 3) in binary ngram cache"},
      {record(key({1}), 1, {{7, 0}}), "invalid token/count (7, 0) in binary ngram cache"},
      {good + std::string(19, '\0'), "failed to fill whole buffer"},
      {good.substr(0, good.size() - 1), "failed to fill whole buffer"},
      {good.substr(0, 12), "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
  // Repeated tokens keep their last count, repeated keys their last record.
  auto r = parse(record(key({1}), 2, {{5, 1}, {5, 7}}) + record(key({2}), 1, {{1, 1}}) + record(key({1}), 1, {{6, 2}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at(key({1})), (NgramContinuations{{6, 2}}));
  auto rep = parse(record(key({1}), 2, {{5, 1}, {5, 7}}));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->at(key({1})), (NgramContinuations{{5, 7}}));
}

TEST(NgramCache, LoadingFiles) {
  fixture::TempDir dir;
  const std::string empty = dir.file("empty");
  std::ofstream(empty).close();
  auto e = load_ngram_cache_file(empty, nullptr);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  const std::string text = dir.file("text.txt");
  // These 17 bytes cannot fill the 20 that begin a record, so the binary reader runs out. The
  // temporary stream closes with the statement, before the file is read.
  std::ofstream(text) << "hello hello world";
  auto t = load_ngram_cache_file(text, nullptr);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().full(), "failed to fill whole buffer");
  // With a tokenizer the text is counted as its tokens.
  fixture::ScopedEnv preload("TORVEX_PRELOAD", "0");
  GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, {})).value();
  ModelTokenizer tok = load_tokenizer(file).value();
  auto counted = load_ngram_cache_file(text, &tok);
  ASSERT_TRUE(counted) << counted.error().full();
  const std::vector<std::uint32_t> ids = tok.encode("hello hello world").value();
  NgramCache want;
  update_ngram_cache(want, 1, 4, ids, ids.size());
  EXPECT_EQ(*counted, want);
  // Text of fewer than two tokens would leave both caches empty, and the comparison above would
  // prove nothing.
  EXPECT_FALSE(counted->empty());
  // Bytes that are not UTF-8 keep the binary error.
  const std::string junk = dir.file("junk");
  std::ofstream(junk) << "\xff\xfe not text";
  auto j = load_ngram_cache_file(junk, &tok);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().full(), "failed to fill whole buffer");
  auto missing = load_ngram_cache_file(dir.file("nope"), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace torvex

/*
 * Checks the perplexity code from its parts up to a whole run. A plan cuts the token list into
 * chunks, each scored token turns a row of logits into a negative log-likelihood and a packed
 * record, and a writer collects a header and the records in a base file. The writer is used in a
 * fixed order: create, header, words, commit; before the commit nothing appears under the final
 * name. The whole run takes its logits from a replay table filled by the Python reference, so what
 * is compared is the scoring and not a model's arithmetic.
 */
#include "support/built_paths.hpp"
#include "main/perplexity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "json/json.hpp"
#include "replay_runner.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using testing_support::LogitTable;
using testing_support::ReplayRunner;

// The prefix is half the context length rounded down, and one token fewer than the rest is scored:
// length 5 gives a prefix of 2 and 5 - 2 - 1 = 2 scored. Chunks are the whole ones that fit, so
// 1000 tokens at 512 give 1. A requested count can only lower that: 3 of 10 gives 3, while 30 of
// 10 stays at 10.
TEST(PerplexityPlan, ChunksAndScoredTokens) {
  struct Case {
    std::uint64_t tokens, ctx_len;
    std::optional<std::uint64_t> chunks;
    std::uint64_t want_chunks, prefix, scored;
  };
  const Case cases[] = {
      {8, 4, {}, 2, 2, 1},
      {10, 5, {}, 2, 2, 2},
      {1000, 512, {}, 1, 256, 255},
      {100, 10, 3, 3, 5, 4},
      {100, 10, 30, 10, 5, 4},
  };
  for (const auto& c : cases) {
    auto p = perplexity_plan(c.tokens, c.ctx_len, c.chunks);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->chunks, c.want_chunks);
    EXPECT_EQ(p->prefix, c.prefix);
    EXPECT_EQ(p->scored_per_chunk, c.scored);
  }
  struct Bad {
    std::uint64_t tokens, ctx_len;
    std::optional<std::uint64_t> chunks;
  };
  // In order: a length below 4, a length of zero, fewer tokens than one chunk, and a request for
  // zero chunks. All four give the same message, which names the token count and length but not
  // the requested chunks.
  const Bad bad[] = {{100, 3, {}}, {100, 0, {}}, {3, 4, {}}, {100, 4, 0}};
  for (const auto& b : bad) {
    auto p = perplexity_plan(b.tokens, b.ctx_len, b.chunks);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().full(),
              fmt::format("{} tokens: need at least one chunk of --ctx-len {} (>= 4)", b.tokens, b.ctx_len));
  }
}

// Rebuilds a float from two 16-bit words, low half first. The caller must make sure that at + 1 is
// inside the vector.
float word_f32(const std::vector<std::uint16_t>& w, std::size_t at) {
  std::uint32_t b = w[at] | (std::uint32_t(w[at + 1]) << 16);
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

TEST(PerplexityScore, RecordLayout) {
  std::vector<std::uint16_t> rec;
  // Equal logits: scale 0 and every level 0; an odd count adds a fill word.
  float nll = score_target(std::vector<float>{2.0f, 2.0f, 2.0f}, 1, &rec);
  // Three equal logits give each token a probability of 1/3, hence ln 3.
  EXPECT_NEAR(nll, std::log(3.0f), 1e-6);
  // Two floats take four words, then comes one level per logit. Three levels are padded to four,
  // which keeps the record an even number of words.
  ASSERT_EQ(rec.size(), 4u + 3 + 1);
  EXPECT_EQ(word_f32(rec, 0), 0.0f);
  // The second float is a log-probability, so it is negative where the likelihood returned above
  // is positive.
  EXPECT_NEAR(word_f32(rec, 2), -std::log(3.0f), 1e-6);
  for (std::size_t i = 4; i < rec.size(); ++i) EXPECT_EQ(rec[i], 0u);

  // A span of 16 below the top: the top gets 65535, the bottom 0, a logit
  // more than 16 below the top 0 as well; NaN gives 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The range stops 16 below the top, at -6, even though -20 is present. One level is therefore
  // 16/65535.
  std::vector<float> x = {10.0f, -6.0f, 2.0f, -20.0f, nan, 9.99f};
  score_target(x, 0, &rec);
  // Six levels need no fill word. The size also shows that the earlier record was replaced, not
  // appended to.
  ASSERT_EQ(rec.size(), 4u + 6);
  float scale = word_f32(rec, 0);
  EXPECT_EQ(scale, 16.0f / 65535.0f);
  EXPECT_EQ(rec[4], 65535u);
  EXPECT_EQ(rec[5], 0u);
  // 2.0 lies 8 above the bottom, which falls at about 32767.5, right between two levels. The
  // expected value is worked out with the same multiplication by the reciprocal, so that the
  // rounding goes the same way.
  EXPECT_EQ(rec[6], static_cast<std::uint16_t>(std::nearbyint((1.0f / scale) * 8.0f)));
  EXPECT_EQ(rec[7], 0u);
  EXPECT_EQ(rec[8], 0u);
  // 15.99 above the bottom gives level 65494.
  EXPECT_EQ(rec[9], static_cast<std::uint16_t>(std::nearbyint((1.0f / scale) * (9.99f - -6.0f))));
  // Without a record only the likelihood is computed.
  EXPECT_NEAR(score_target(std::vector<float>{0.0f, std::log(3.0f)}, 0, nullptr), std::log(4.0f), 1e-6);
}

TEST(KldBase, WrittenUnderATemporaryNameAndMovedIntoPlace) {
  fixture::TempDir dir;
  std::string path = dir.file("base.kld");
  {
    auto w = KldBaseWriter::create(path);
    ASSERT_TRUE(w);
    const std::uint32_t ids[] = {1, 2, 3, 4};
    // Context length, vocabulary size and chunk count, then the ids: one chunk of four tokens
    // needs four.
    ASSERT_TRUE(w->write_header(4, 3, 1, ids));
    EXPECT_FALSE(std::filesystem::exists(path));
    // Dropped without commit: neither the file nor its temporary remain.
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto w = KldBaseWriter::create(path);
  ASSERT_TRUE(w);
  const std::uint32_t ids[] = {1, 2, 3, 4};
  ASSERT_TRUE(w->write_header(4, 3, 1, ids));
  const std::uint16_t words[] = {7, 8};
  ASSERT_TRUE(w->write_words(words));
  ASSERT_TRUE(w->commit());
  auto bytes = fixture::read_bytes(path);
  // 8 bytes of magic, three 32-bit header fields, four 32-bit ids and two 16-bit words: 40 bytes.
  ASSERT_EQ(bytes.size(), 8u + 12 + 16 + 4);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "_logits_");
  std::uint32_t header[3];
  std::memcpy(header, bytes.data() + 8, 12);
  EXPECT_EQ(header[0], 4u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 1u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // A folder that does not exist fails at creation, naming the user's path.
  auto missing = KldBaseWriter::create(dir.file("no/such/base.kld"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find(dir.file("no/such/base.kld")), std::string::npos) << missing.error().full();
}

// Files the writer did not create are never touched: a file under the old
// fixed temporary name survives a dropped and a committed writer, and the
// folder holds nothing else of the writer's afterwards.
TEST(KldBase, NeverTouchesFilesItDidNotCreate) {
  fixture::TempDir dir;
  const std::string path = dir.file("base.kld");
  // The path plus ".tmp" is occupied on purpose before any writer exists.
  const std::string theirs = path + ".tmp";
  std::ofstream(theirs) << "someone else's";
  const std::uint32_t ids[] = {1, 2};
  {
    auto w = KldBaseWriter::create(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_header(2, 3, 1, ids));
  }
  {
    auto w = KldBaseWriter::create(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_header(2, 3, 1, ids));
    ASSERT_TRUE(w->commit());
  }
  auto bytes = fixture::read_bytes(theirs);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "someone else's");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  // Directory iteration has no set order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"base.kld", "base.kld.tmp"}));
  // A target that cannot be replaced (a folder) fails naming the path and
  // leaves no temporary behind.
  const std::string folder = dir.file("taken");
  // The entry inside matters: renaming onto a folder that is not empty cannot succeed.
  std::filesystem::create_directories(folder + "/inside");
  auto w = KldBaseWriter::create(folder);
  ASSERT_TRUE(w);
  // Creation succeeds and the failure shows only here. The writer is still alive when the folder
  // is listed below, so the failed commit itself must have removed the temporary, not the
  // destructor.
  auto r = w->commit();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find(folder), std::string::npos) << r.error().full();
  names.clear();
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"base.kld", "base.kld.tmp", "taken"}));
}

// Perplexity over a tiny model against the NumPy reference, with the base
// file's size checked against its layout.
TEST(PerplexityChunks, MatchesTheReference) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  fixture::TempDir dir;
  fixture::TinyModelOptions o;
  std::string path = fixture::write_tiny_model(dir, o);
  std::vector<std::uint32_t> tokens;
  for (std::uint32_t i = 0; i < 23; ++i) tokens.push_back((i * 37 + 11) % 100);
  const std::uint64_t L = 7;
  // 23 tokens at length 7 make 3 chunks and leave 2 tokens unused. Each chunk has a prefix of 3
  // and 3 scored tokens, which gives the 9 checked below.
  auto plan = perplexity_plan(tokens.size(), L, std::nullopt);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->chunks, 3u);
  LogitTable table;
  for (std::uint64_t c = 0; c < plan->chunks; ++c) {
    // The last token of a chunk is left out: it is only ever predicted, never fed to the model.
    // The first chunk contributes tokens 0 to 5.
    std::vector<std::uint32_t> chunk(tokens.begin() + c * L, tokens.begin() + (c + 1) * L - 1);
    testing_support::add_reference_prefixes(table, dir, path, chunk);
  }
  const std::uint64_t vocab = fixture::tiny_vocab_size();
  testing_support::ReplayCounts counts;
  ReplayRunner runner(&table, &counts);
  std::string kld_path = dir.file("base.kld");
  auto kld = KldBaseWriter::create(kld_path);
  ASSERT_TRUE(kld);
  std::span<const std::uint32_t> used(tokens.data(), plan->chunks * L);
  // The header goes in first because perplexity_chunks then adds its records to the same writer.
  // It holds only the 21 tokens in use.
  ASSERT_TRUE(kld->write_header(L, vocab, plan->chunks, used));
  auto r = perplexity_chunks(runner, used, *plan, vocab, &*kld, nullptr);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(kld->commit());
  EXPECT_EQ(r->scored, 9u);
  // One reset and one prefill per chunk: no chunk sees the tokens of the one before.
  EXPECT_EQ(counts.resets, 3);
  EXPECT_EQ(counts.prefills, 3);

  std::string out = dir.file("ppl.json");
  std::string list;
  // The reference gets all 23 tokens and does its own chunking, so the scored counts can be
  // compared as well.
  for (auto t : tokens) {
    if (!list.empty()) list += ',';
    list += std::to_string(t);
  }
  std::string cmd = std::string(fixture::kReferencePython) + " " + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/reference/forward.py '" +
                    path + "' --tokens " + list + " --perplexity 7 > '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto bytes = fixture::read_bytes(out);
  auto ref = json_read(std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref->find("scored")->as_u64(), r->scored);
  EXPECT_NEAR(r->perplexity(), *ref->find("ppl")->as_f64(), 1e-5 * r->perplexity());

  // Words per record: the vocabulary rounded up to an even number, plus four for the two floats. A
  // vocabulary of 5 would give 10 words. The 20 in the size below is the magic and header,
  // followed by 4 bytes per token.
  const std::uint64_t words = 2 * ((vocab + 1) / 2) + 4;
  EXPECT_EQ(std::filesystem::file_size(kld_path), 20 + 4 * plan->chunks * L + r->scored * 2 * words);
  EXPECT_EQ(perplexity_result_line(*r, *plan),
            fmt::format("\nPPL = {:.4f} over 3 chunks of 7 tokens (9 scored)\n", r->perplexity()));
}

TEST(PerplexityChunks, LogitCountMustBeTheVocabulary) {
  LogitTable table;
  // Two logits for a vocabulary of 3. With one chunk of 5 the prefix is 2, so the first scored
  // token is the fourth, predicted from exactly these three ids.
  table[{1, 2, 3}] = {0.0f, 1.0f};
  testing_support::ReplayCounts counts;
  ReplayRunner runner(&table, &counts);
  const std::uint32_t tokens[] = {1, 2, 3, 1, 1};
  auto plan = perplexity_plan(5, 5, std::nullopt);
  ASSERT_TRUE(plan);
  auto r = perplexity_chunks(runner, tokens, *plan, 3, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "2 logits, vocabulary 3");
}

}  // namespace
}  // namespace torvex

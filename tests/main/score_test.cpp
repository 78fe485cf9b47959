/*
 * Checks the scoring of a given continuation in three layers: parsing the JSON input, turning one
 * row of logits into statistics, and driving a runner over prompt and continuation. The first two
 * layers work on literal values. The runner tests go through a ReplayRunner, which answers token
 * sequences found in its LogitTable and returns an error for others, while ReplayCounts shows how
 * often it was called. The last test fills that table from the NumPy reference and compares the
 * result with the reference's own scoring.
 */
#include "support/built_paths.hpp"
#include "main/score.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "replay_runner.hpp"
#include "support/tiny_model.hpp"
#include "term/cli.hpp"

namespace torvex {
namespace {

using testing_support::LogitTable;
using testing_support::ReplayCounts;
using testing_support::ReplayRunner;

TEST(ScoreInput, Accepted) {
  // 4294967295 is the largest 32-bit id and must survive unchanged; blanks around the document and
  // an unknown key are accepted.
  auto in = read_score_input(R"( {"prompt": [1, 4294967295], "continuation": [0], "other": "x"} )");
  ASSERT_TRUE(in) << in.error().full();
  EXPECT_EQ(in->prompt, (std::vector<std::uint32_t>{1, 4294967295u}));
  EXPECT_EQ(in->continuation, (std::vector<std::uint32_t>{0}));
}

TEST(ScoreInput, Refused) {
  struct Case {
    const char* text;
    const char* message;
  };
  // An array at the top level and a prompt that is not an array both count as a missing prompt.
  // Ids must be written as plain integers: 5.0 and 1e0 are refused although their values are
  // whole. 4294967296 is one past the 32-bit range, so it must be refused and not wrap to 0.
  const Case cases[] = {
      {R"({"prompt": [], "continuation": [1]})", "empty prompt or continuation"},
      {R"({"prompt": [1], "continuation": []})", "empty prompt or continuation"},
      {R"({"prompt": [1]})", "missing continuation"},
      {R"([1, 2])", "missing prompt"},
      {R"({"prompt": 5, "continuation": [1]})", "missing prompt"},
      {R"({"prompt": [5.0], "continuation": [1]})", "bad id"},
      {R"({"prompt": [-1], "continuation": [1]})", "bad id"},
      {R"({"prompt": [4294967296], "continuation": [1]})", "bad id"},
      {R"({"prompt": ["1"], "continuation": [1]})", "bad id"},
      {R"({"prompt": [1], "continuation": [1e0]})", "bad id"},
  };
  for (const auto& c : cases) {
    auto in = read_score_input(c.text);
    ASSERT_FALSE(in) << c.text;
    EXPECT_EQ(in.error().full(), c.message) << c.text;
  }
  // Text after the closing brace makes the whole input invalid; the wording of that error is left
  // open.
  EXPECT_FALSE(read_score_input(R"({"prompt": [1], "continuation": [1]} x)"));
}

TEST(ScoreStats, TiesTotalOrderAndSmallVocabularies) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Equal largest logits: the smaller index wins and leads the top five.
  auto p = position_stats(std::vector<float>{1.0f, 3.0f, 3.0f, 2.0f, 0.0f, 3.0f, -1.0f});
  // The three logits of 3.0 sit at indices 1, 2 and 5 and come out in that order, then 2.0 at
  // index 3 and 1.0 at index 0. Indices 4 and 6 fall outside the five.
  EXPECT_EQ(p.argmax, 1u);
  ASSERT_EQ(p.top5.size(), 5u);
  EXPECT_EQ(p.top5[0].first, 1u);
  EXPECT_EQ(p.top5[1].first, 2u);
  EXPECT_EQ(p.top5[2].first, 5u);
  EXPECT_EQ(p.top5[3].first, 3u);
  EXPECT_EQ(p.top5[4].first, 0u);
  // Fewer than five tokens give that many pairs; log-probabilities sum to one.
  p = position_stats(std::vector<float>{0.0f, std::log(3.0f)});
  // The weights are exp(0) = 1 and exp(log 3) = 3 with sum 4, so the probabilities are 3/4 and
  // 1/4.
  ASSERT_EQ(p.top5.size(), 2u);
  EXPECT_EQ(p.argmax, 1u);
  EXPECT_NEAR(p.top5[0].second, std::log(0.75f), 1e-6);
  EXPECT_NEAR(p.top5[1].second, std::log(0.25f), 1e-6);
  // Positive zero lies above negative zero; a positive NaN above everything.
  EXPECT_EQ(total_order_top(std::vector<float>{-0.0f, 0.0f}, 5), (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(total_order_top(std::vector<float>{1.0f, nan, 2.0f}, 5), (std::vector<std::uint32_t>{1, 2, 0}));
  // A NaN with its sign bit set sorts below every number, so the two places go to 1.0 and 0.5.
  EXPECT_EQ(total_order_top(std::vector<float>{1.0f, -nan, 0.5f}, 2), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(position_stats(std::vector<float>{1.0f, nan, 2.0f}).argmax, 1u);
  // The sum over no logits is zero, and its logarithm is minus infinity.
  EXPECT_EQ(logits_lse({}), -std::numeric_limits<float>::infinity());
  // The maximum for the log-sum-exp ignores NaN.
  EXPECT_NEAR(logits_lse(std::vector<float>{0.0f, 0.0f}), std::log(2.0f), 1e-7);
}

TEST(ScoreOutput, CompactLineInOrder) {
  std::vector<ScorePosition> positions(2);
  positions[0].argmax = 3;
  // The float log(0.5) is printed with the digits of its exact value widened to double, hence
  // -0.6931471824645996. JSON has no infinity, so that entry becomes null.
  positions[0].top5 = {{3, std::log(0.5f)}, {1, -std::numeric_limits<float>::infinity()}};
  positions[1].argmax = 0;
  positions[1].top5 = {{0, 0.0f}};
  EXPECT_EQ(score_output_json(positions), R"({"argmax":[3,0],"top5":[[[3,-0.6931471824645996],[1,null]],[[0,0.0]]]})");
}

TEST(ScoreOnModel, IdsAreCheckedBeforeTheEngineIsBuilt) {
  LogitTable table;
  ReplayCounts counts;
  ReplayRunner runner(&table, &counts);
  // With ten tokens the valid ids are 0 to 9, so 10 is the first one refused. This case has the
  // bad id in the continuation, the next one in the prompt.
  ScoreInput in{{1, 2}, {10}};
  auto r = score_on_runner(runner, 10, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "token id 10 out of range (vocabulary has 10 tokens)");
  in = ScoreInput{{4294967295u}, {1}};
  r = score_on_runner(runner, 10, in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "token id 4294967295 out of range (vocabulary has 10 tokens)");
  // Nothing ran: the command checks the ids before the engine is built.
  EXPECT_EQ(counts.prefills + counts.steps + counts.resets + counts.reports, 0);
}

TEST(ScoreOnModel, OnePromptTokenAndOneContinuationTokenFeedOnlyThePrompt) {
  LogitTable table;
  // The table knows only the sequence {2}. Feeding the continuation token as well would look up
  // {2, 1} and get an error.
  table[{2}] = {0.0f, 1.0f, 0.5f};
  ReplayCounts counts;
  ReplayRunner runner(&table, &counts);
  auto r = score_on_runner(runner, 3, ScoreInput{{2}, {1}});
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].argmax, 1u);
  EXPECT_EQ(counts.steps, 0);
  EXPECT_EQ(counts.reports, 1);
}

// The statistics of every position against the NumPy reference's own
// teacher-forced scoring of the same model and ids.
TEST(ScoreOnModel, MatchesTheReference) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  fixture::TempDir dir;
  fixture::TinyModelOptions o;
  std::string path = fixture::write_tiny_model(dir, o);
  const std::vector<std::uint32_t> prompt = {5, 17, 33, 2};
  const std::vector<std::uint32_t> cont = {40, 9, 61, 12, 3};
  // The last continuation token is scored but not fed, because its prediction comes from the
  // logits before it. That leaves 4 + 5 - 1 = 8 tokens, and the table gets a row for each of their
  // 8 prefixes.
  std::vector<std::uint32_t> fed = prompt;
  fed.insert(fed.end(), cont.begin(), cont.end() - 1);
  LogitTable table;
  testing_support::add_reference_prefixes(table, dir, path, fed);
  ReplayCounts counts;
  ReplayRunner runner(&table, &counts);
  auto r = score_on_runner(runner, fixture::tiny_vocab_size(), ScoreInput{prompt, cont});
  ASSERT_TRUE(r) << r.error().full();

  // The reference's own scoring of the document.
  std::string input = dir.file("in.json");
  {
    // The ids here must stay equal to `prompt` and `cont` above. The file is closed before the
    // command starts, so that its buffered text is on disk when the reference reads it.
    std::FILE* f = std::fopen(input.c_str(), "w");
    std::fputs(R"({"prompt": [5, 17, 33, 2], "continuation": [40, 9, 61, 12, 3]})", f);
    std::fclose(f);
  }
  std::string out = dir.file("ref.json");
  std::string cmd = std::string(fixture::kReferencePython) + " " + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/reference/forward.py '" +
                    path + "' --score-input '" + input + "' > '" + out + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto bytes = fixture::read_bytes(out);
  auto ref = json_read(std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(ref);
  const auto& argmax = *ref->find("argmax")->as_array();
  const auto& top5 = *ref->find("top5")->as_array();
  ASSERT_EQ(argmax.size(), r->size());
  for (std::size_t i = 0; i < r->size(); ++i) {
    EXPECT_EQ((*r)[i].argmax, *argmax[i].as_u64()) << "position " << i;
    const auto& pairs = *top5[i].as_array();
    // The sizes must agree before the loop, which indexes both lists by the same rank.
    ASSERT_EQ(pairs.size(), (*r)[i].top5.size());
    for (std::size_t j = 0; j < pairs.size(); ++j) {
      const auto& pair = *pairs[j].as_array();
      EXPECT_EQ((*r)[i].top5[j].first, *pair[0].as_u64()) << "position " << i << " rank " << j;
      // Ids have to match exactly, but log-probabilities get a small tolerance because the two
      // computations round differently.
      EXPECT_NEAR((*r)[i].top5[j].second, *pair[1].as_f64(), 2e-5) << "position " << i << " rank " << j;
    }
  }
  // Of the five continuation tokens, the first four are each fed as one step.
  EXPECT_EQ(counts.steps, 4);
}

}  // namespace
}  // namespace torvex

// Bench prompts, rate summaries and the result file, the file checked
// against Python's json module (sorted keys, compact separators, repr of
// floats).
#include "calib/bench_report.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "gguf/model_file.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using test::slurp;

// Covers how rate lists become mean, min and max rounded to one decimal, how a prompt of a given
// length is cut from text, and what bytes the bench record holds. The prompt tests share a fixture
// that writes a tiny model and loads its tokenizer before each test. The record tests start from
// header(), change what they need, and pass it with the results through build_bench_json; the
// value is then written to disk or turned straight into compact text and searched for exact
// members.
TEST(RateSummary, TableOfLists) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> rates;
    double mean, min, max;
  };
  // An empty list gives zeros instead of dividing by its size. A NaN carries into the mean but is
  // skipped by min and max, so a list of NaNs alone leaves min at infinity and max at 0. In the
  // last row the mean is 4.26 / 2 = 2.13, which rounds to 2.1.
  const Case cases[] = {
      {{}, 0, 0, 0},
      {{10.04, 9.96, 10.0}, 10.0, 10.0, 10.0},
      {{5.0, nan}, nan, 5.0, 5.0},
      {{nan, nan}, nan, inf, 0.0},
      {{7.25}, 7.2, 7.2, 7.2},  // ties to even of the exact value
      {{1.26, 3.0}, 2.1, 1.3, 3.0},
  };
  for (const auto& c : cases) {
    RateSummary s = min_max_mean(c.rates);
    // NaN compares unequal to itself, so a pair of NaNs has to be accepted explicitly. Everything
    // else, infinity included, must match exactly.
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    EXPECT_TRUE(same(s.mean, c.mean)) << s.mean;
    EXPECT_TRUE(same(s.min, c.min)) << s.min;
    EXPECT_TRUE(same(s.max, c.max)) << s.max;
  }
}

TEST(RateSummary, ResultLineRightAlignsThePromptLength) {
  // The triples are given as mean, min, max, but print as mean (min-max). The maximum 110.25 is
  // exact in binary, so one decimal is a tie and goes to the even digit, 110.2.
  EXPECT_EQ(bench_result_line(512, {100.0, 90.5, 110.25}, 64, {20, 19, 21}),
            "pp    512: prefill 100.0 (90.5-110.2) tok/s | tg 64: decode 20.0 (19.0-21.0) tok/s\n");
}

class BenchPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fixture::write_tiny_model(dir_, {});
    file_ = open_model_gguf(path_).value();
    tok_.emplace(load_tokenizer(file_).value());
  }
  fixture::TempDir dir_;
  std::string path_;
  GgufFile file_;
  // Empty until SetUp has opened the model, because the tokenizer is loaded from that file.
  std::optional<ModelTokenizer> tok_;
};

TEST_F(BenchPrompt, ProseIsEncodedAsOneRepeatedText) {
  auto ids = bench_prompt_tokens_from(*tok_, 512, nullptr);
  ASSERT_TRUE(ids) << ids.error().full();
  ASSERT_EQ(ids->size(), 512u);
  std::string text;
  // 26 copies of 249 bytes make 6474 bytes, encoded in one go. Encoding one copy and repeating its
  // ids could differ where two copies meet. The comparison below reads 512 ids from this encoding,
  // so it must be at least that long.
  for (int i = 0; i < 26; ++i) text += kBenchProse;
  auto whole = tok_->encode(text).value();
  EXPECT_TRUE(std::equal(ids->begin(), ids->end(), whole.begin()));
  EXPECT_TRUE(bench_prompt_tokens_from(*tok_, 0, nullptr)->empty());
  EXPECT_EQ(kBenchProse.size(), 249u);
}

TEST_F(BenchPrompt, FileIdsRepeatCyclically) {
  const std::string text = "ab";
  auto once = tok_->encode(text).value();
  auto ids = bench_prompt_tokens_from(*tok_, 7, &text);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 7u);
  // Text from a file is encoded once and its ids are cycled, unlike the built-in prose. If it
  // gives n ids, position i holds id i % n.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ((*ids)[i], once[i % once.size()]);
  const std::string empty;
  // Without a single id there is nothing to cycle, so a non-zero length is an error. A length of
  // zero asks for no ids and gives an empty list.
  auto none = bench_prompt_tokens_from(*tok_, 3, &empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "--prompt-file gives no tokens");
  EXPECT_TRUE(bench_prompt_tokens_from(*tok_, 0, &text)->empty());
}

// Leaves device and backend_arg unset; the CPU test relies on that to see an empty device list and
// no backend_arg member.
BenchHeader header() {
  BenchHeader h;
  h.backend = "cpu";
  h.model_path = "/models/q.gguf";
  h.kv = "f16";
  h.ctx = 4224;
  h.chunk = 4096;
  h.tg = 128;
  h.reps = 2;
  return h;
}

TEST(BenchFile, CompactSortedAndAsPythonWritesIt) {
  fixture::TempDir dir;
  BenchHeader h = header();
  h.backend = "vulkan";
  h.backend_arg = "vulkan";
  h.device = {0, 1};
  // The first result reads 0 expert bytes per token and the second 3 MiB, which is 3145728. At
  // 18.5 tokens a second that is about 58 million bytes a second, written as 0.1 in gb_per_s.
  std::vector<BenchResult> rs = {{512, {100.5, 99.0, 102.25}, {20, 19.5, 21}, 0, 0},
                                 {4096, {80, 70, 90}, {18.5, 18, 19}, 3u << 20, 18.5}};
  // 30 hits and 10 misses give the hit rate checked below: 30 / 40 = 75.0.
  ExpertCacheStats x{30, 10, 2, 64, 128, 5u << 20};
  const std::string path = dir.path() + "/b.json";
  ASSERT_TRUE(write_bench_record(path, build_bench_json(h, rs, x, 1700000000)));
  const std::string text = slurp(path);
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  const std::string cmd = "/usr/bin/python3 -c 'import json,sys; t=open(sys.argv[1]).read(); "
                          "sys.stdout.write(json.dumps(json.loads(t), sort_keys=True, separators=(\",\",\":\"))+\"\\n\")' " +
                          path;
  const auto [status, py] = test::run_command(cmd);
  ASSERT_EQ(status, 0);
  // Python sorts the keys and prints the numbers itself, so a member out of order or 100.50 in
  // place of 100.5 would break the byte comparison.
  EXPECT_EQ(text, py);
  EXPECT_NE(text.find("\"backend\":\"vulkan\",\"backend_arg\":\"vulkan\",\"chunk\":4096"), std::string::npos);
  EXPECT_NE(text.find("\"expert\":{\"at_decode_tok_s\":18.5,\"bytes_per_token\":3145728,\"gb_per_s\":0.1,\"mb_per_token\":3.0}"),
            std::string::npos);
  EXPECT_NE(text.find("\"hit_rate_pct\":75.0"), std::string::npos);
  EXPECT_NE(text.find("\"model\":{\"name\":\"q.gguf\",\"path\":\"/models/q.gguf\"}"), std::string::npos);
  EXPECT_NE(text.find("\"schema\":\"torvex.bench.v1\""), std::string::npos);
}

TEST(BenchFile, CpuRunNonFiniteValuesAndEmptyCache) {
  BenchHeader h = header();
  // JSON has no NaN, so the decode mean must come out as null while min and max keep 5.0.
  std::vector<BenchResult> rs = {{128, min_max_mean(std::vector<double>{}), min_max_mean(std::vector<double>{5.0, NAN}), 0, 0}};
  std::string text = json_compact(build_bench_json(h, rs, ExpertCacheStats{}, 1));
  EXPECT_NE(text.find("\"device\":[]"), std::string::npos);
  EXPECT_EQ(text.find("backend_arg"), std::string::npos);
  EXPECT_NE(text.find("\"decode_tok_s\":{\"max\":5.0,\"mean\":null,\"min\":5.0}"), std::string::npos);
  EXPECT_NE(text.find("\"prefill_tok_s\":{\"max\":0.0,\"mean\":0.0,\"min\":0.0}"), std::string::npos);
  // With no hits and no misses the rate would be 0 / 0; it is reported as 100.0.
  EXPECT_NE(text.find("\"hit_rate_pct\":100.0"), std::string::npos);
  // No expert object inside results with 0 bytes, none at the top without stats.
  EXPECT_EQ(json_compact(build_bench_json(h, rs, std::nullopt, 1)).find("expert"), std::string::npos);
}

TEST(BenchFile, WriteFailureNamesThePath) {
  auto r = write_bench_record("/nonexistent-folder/x.json", build_bench_json(header(), {}, std::nullopt, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing the JSON record to /nonexistent-folder/x.json");
}

}  // namespace
}  // namespace torvex

// The family bench measurement with a scripted engine: what runs for each
// prompt length and repetition, the greedy decode's count, the lines and the
// record.
#include "calib/family_bench.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "mat/context.hpp"
#include "mat/device_fixture.hpp"
#include "mat/mat_fixture.hpp"
#include "mat/mat.hpp"
#include "support/byte_tokenizer.hpp"
#include "support/gguf_fixture.hpp"
#include "term/cli.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

constexpr std::uint32_t kEnd = 256;

ModelTokenizer byte_tokenizer() { return fixture::byte_tokenizer({"<|end|>"}, kEnd); }

// Logits whose best entry is token 'a' for `before_stop` picks, then the
// stop id; records what it was asked.
struct Scripted : FamilyEngine {
  std::uint64_t before_stop = 1000;
  std::uint64_t picks = 0;
  std::vector<std::string> calls;
  bool fail_step = false;

  std::span<const std::uint32_t> token_history() const override { return {}; }
  void reset() override {
    calls.push_back("reset");
    picks = 0;
  }
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> /*rows*/) override {
    calls.push_back("prefill " + std::to_string(ids.size()));
    return logits();
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    if (fail_step) return fail("step failed");
    calls.push_back("step " + std::to_string(token));
    return logits();
  }
  std::vector<float> logits() {
    std::vector<float> l(257, 0.0f);
    l[picks++ < before_stop ? 'a' : kEnd] = 1.0f;
    return l;
  }
};

TEST(FamilyBench, ArgmaxUnderTheTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<float> logits;
    std::size_t best;
  } cases[] = {
      {{}, 0}, {{-5.0f}, 0}, {{1.0f, 3.0f, 3.0f}, 1}, {{-0.0f, 0.0f}, 1}, {{0.0f, -0.0f}, 0},
      {{inf, nan}, 1}, {{-nan, -inf}, 1}, {{-nan, -2.0f, nan}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(bench_argmax(c.logits), c.best);
}

TEST(FamilyBench, GreedyDecodeCounts) {
  const struct {
    std::uint64_t tg, before_stop, decoded, steps;
  } cases[] = {
      {0, 1000, 0, 0},   // nothing decoded, nothing run
      {1, 1000, 1, 0},   // the first token comes from the prefill
      {4, 1000, 4, 3},
      {128, 5, 5, 5},    // a stop id after five tokens ends it
      {3, 0, 0, 0},      // a first stop id
  };
  for (const auto& c : cases) {
    Scripted engine;
    engine.before_stop = c.before_stop;
    const std::vector<std::uint32_t> stops = {kEnd};
    auto g = bench_decode_greedy(engine, engine.logits(), c.tg, stops);
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, c.decoded) << c.tg << " " << c.before_stop;
    EXPECT_EQ(engine.calls.size(), c.steps) << c.tg << " " << c.before_stop;
  }
}

TEST(FamilyBench, MeasurementsLinesAndRecord) {
  const ModelTokenizer tok = byte_tokenizer();
  fixture::TempDir dir;
  Scripted engine;
  engine.before_stop = 2;
  std::string lines;
  FamilyBenchRun run;
  run.pp = {16, 8};
  run.tg = 4;
  run.reps = 2;
  run.json_out = dir.file("bench.json");
  run.header.model_path = "m.gguf";
  run.print = [&](std::string_view s) { lines += s; };
  ASSERT_TRUE(bench_family(engine, tok, run));
  // Warm-up on the first length, then each repetition from a fresh sequence.
  std::vector<std::string> expected = {"reset", "prefill 16"};
  for (const std::uint64_t pp : run.pp)
    for (int r = 0; r < 2; ++r) {
      expected.push_back("reset");
      expected.push_back("prefill " + std::to_string(pp));
      expected.push_back("step 97");
      expected.push_back("step 97");
    }
  EXPECT_EQ(engine.calls, expected);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_TRUE(lines.starts_with("pp     16: prefill ")) << lines;
  EXPECT_NE(lines.find("| tg 4: decode "), std::string::npos) << lines;
  std::ifstream in(*run.json_out);
  std::stringstream record;
  record << in.rdbuf();
  const JsonValue v = json_read(record.str()).value();
  EXPECT_EQ(v.find("results")->size(), 2u);
  EXPECT_EQ(*v.find("backend")->as_string(), "cpu");
  EXPECT_EQ(*v.find("tg")->as_u64(), 4u);
  EXPECT_EQ(*v.find("reps")->as_u64(), 2u);
}

// A family model from a bench entry: its figures reach the record, the
// measurement runs on its sequence, and its closing lines come after the
// record is written.
TEST(FamilyBench, AFamilyModelsFiguresReachTheRecord) {
  fixture::TempDir dir;
  auto engine = std::make_shared<Scripted>();
  const std::string path = dir.file("model.json");
  bool record_before_close = false;
  FamilyModel model;
  model.engine = engine;
  model.tokenizer = std::make_shared<const ModelTokenizer>(byte_tokenizer());
  model.bench.chunk = 7;
  model.bench.mtp = 1;
  model.bench.expert_total = 12;
  model.bench.after_run = [&] { record_before_close = std::ifstream(path).good(); };
  cli::Bench command;
  command.model = "m.gguf";
  command.pp = {8};
  command.tg = 2;
  command.reps = 1;
  command.json_out = path;
  ASSERT_TRUE(bench_family_model(command, model));
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"reset", "prefill 8", "reset", "prefill 8", "step 97"}));
  EXPECT_TRUE(record_before_close);
  std::ifstream in(path);
  std::stringstream record;
  record << in.rdbuf();
  const JsonValue v = json_read(record.str()).value();
  EXPECT_EQ(*v.find("chunk")->as_u64(), 7u);
  EXPECT_EQ(*v.find("mtp")->as_u64(), 1u);
  EXPECT_EQ(*v.find("tg")->as_u64(), 2u);
  EXPECT_EQ(*v.find("model")->find("path")->as_string(), "m.gguf");
}

TEST(FamilyBench, EdgeRuns) {
  const ModelTokenizer tok = byte_tokenizer();
  fixture::TempDir dir;
  {
    // No prompt lengths: no warm-up, no lines, a record without results.
    Scripted engine;
    std::string lines;
    FamilyBenchRun run;
    run.json_out = dir.file("empty.json");
    run.print = [&](std::string_view s) { lines += s; };
    ASSERT_TRUE(bench_family(engine, tok, run));
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_TRUE(lines.empty());
    std::ifstream in(*run.json_out);
    std::stringstream record;
    record << in.rdbuf();
    EXPECT_EQ(json_read(record.str()).value().find("results")->size(), 0u);
  }
  {
    // No repetitions: the warm-up only, and every summary 0.0.
    Scripted engine;
    std::string lines;
    FamilyBenchRun run;
    run.pp = {8};
    run.tg = 4;
    run.print = [&](std::string_view s) { lines += s; };
    ASSERT_TRUE(bench_family(engine, tok, run));
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"reset", "prefill 8"}));
    EXPECT_EQ(lines, "pp      8: prefill 0.0 (0.0-0.0) tok/s | tg 4: decode 0.0 (0.0-0.0) tok/s\n");
  }
  {
    // An engine error ends the bench; no record is written.
    Scripted engine;
    engine.fail_step = true;
    FamilyBenchRun run;
    run.pp = {8};
    run.tg = 4;
    run.reps = 1;
    run.json_out = dir.file("failed.json");
    run.print = [](std::string_view) {};
    auto r = bench_family(engine, tok, run);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "step failed");
    EXPECT_FALSE(std::ifstream(*run.json_out).good());
  }
}

// The run's end as the hybrid layer saw it: without a GPU context the back
// end is "cpu" with no devices and no statistics; with one (the host
// reference back end) its name, the devices asked for, the slices the cache
// holds and the lookups since the counters were last read, which reading
// zeroes.
TEST(FamilyBench, TheRunsEndFromTheHybridLayer) {
  reset_hybrid_gpu_context();
  BenchHeader header;
  header.device = {0};
  EXPECT_FALSE(family_bench_end(header, 12).has_value());
  EXPECT_EQ(header.backend, "cpu");
  EXPECT_TRUE(header.device.empty());

  fixture::HybridSetup setup("0", "1");
  const fixture::OwnedMat stack = fixture::random_mat(QuantType::Q8_0, 4 * 32, 32, 5, true);
  slice_hits.store(0);
  slice_misses.store(0);
  const Mat first = cache_expert_slice(stack.mat, 1, 4, true, stack.mat, 0);
  (void)cache_expert_slice(stack.mat, 1, 4, true, stack.mat, 0);  // a hit
  const Mat other = cache_expert_slice(stack.mat, 2, 4, true, stack.mat, 0);
  ASSERT_TRUE(first.handle && other.handle);
  header = BenchHeader{};
  header.device = {0};
  const std::optional<ExpertCacheStats> stats = family_bench_end(header, 12);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(header.backend, std::string(setup.backends.at(0)->name()));
  EXPECT_EQ(header.device, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(stats->hits, 1u);
  EXPECT_EQ(stats->misses, 2u);
  EXPECT_EQ(stats->resident, 2u);
  EXPECT_EQ(stats->total, 12u);
  EXPECT_EQ(stats->swaps, 0u);
  EXPECT_EQ(slice_hits.load() + slice_misses.load(), 0u);
  // An engine's own figure is made from the cache's count and the total.
  const std::optional<ExpertCacheStats> own =
      family_bench_end(header, 12, [](std::uint64_t cached, std::uint64_t total) { return cached * 100 + total; });
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->resident, 212u);
  EXPECT_EQ(own->total, 12u);
}

}  // namespace
}  // namespace torvex

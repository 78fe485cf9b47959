// The calibration drivers: knob spaces, checks, and whole runs through the
// stand-in bench executable.
#include "support/built_paths.hpp"
#include "calib/driver.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "json/json.hpp"
#include "support/gguf_fixture.hpp"
#include "support/child_process.hpp"
#include "term/cli.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

using test::slurp;

std::vector<double> candidates(const std::vector<Knob>& knobs, const std::string& name) {
  for (const Knob& k : knobs)
    if (k.name == name) return k.candidates;
  return {};
}

TEST(Knobs, DerivedFromOptionsAndArchitecture) {
  using V = std::vector<double>;
  struct Case {
    const char* arch;
    std::vector<std::uint64_t> pp;
    std::vector<std::uint64_t> chunk_values;
    std::uint64_t ctx;
    V chunk, shrt;
  };
  // For qwen35, short offers 32 and one more than each prompt length up to 4096, so 128 gives 129
  // while 8192 adds nothing. Prompts of 2048 or less leave chunk at 4096 alone; from 4096 on the
  // list is used, without values above 4096 and with duplicates kept. The other architectures here
  // have no short knob. With a context of 512, a chunk of 8192 is dropped, and when nothing else
  // is left the context itself is used.
  const Case cases[] = {
      {"qwen35", {128, 512, 2048}, {256, 512, 1024, 2048, 4096}, 4096, {4096}, {32, 129, 513, 2049}},
      {"qwen35", {8192}, {8192}, 4096, {4096}, {32}},
      {"qwen35", {128}, {256, 512, 1024, 2048, 4096}, 4096, {4096}, {32, 129}},
      {"qwen35", {4096, 8192}, {256, 512, 1024, 2048, 4096}, 8256, {256, 512, 1024, 2048, 4096}, {32, 4097}},
      {"qwen35", {4096}, {256, 8192, 4096, 4096}, 8192, {256, 4096, 4096}, {32, 4097}},
      {"inkling2", {128, 512, 2048}, {256, 512, 1024, 2048, 4096}, 4096, {256}, {}},
      {"glm5-next", {512}, {256, 512, 1024}, 4096, {256, 512}, {}},
      {"zodudozu4", {2048}, {256, 8192}, 512, {256}, {}},
      {"zodudozu4", {2048}, {8192}, 512, {512}, {}},
  };
  for (const auto& c : cases) {
    CalibrateOptions o = default_calibrate_options("m");
    o.pp = c.pp;
    o.chunk_values = c.chunk_values;
    o.ctx = c.ctx;
    auto knobs = calibration_knobs(o, c.arch, false);
    EXPECT_EQ(candidates(knobs, "chunk"), c.chunk) << c.arch << " ctx " << c.ctx;
    EXPECT_EQ(candidates(knobs, "short"), c.shrt) << c.arch;
  }
  CalibrateOptions o = default_calibrate_options("m");
  // The last argument turns on the mtp counts above zero; without it 0 is the single choice.
  EXPECT_EQ(candidates(calibration_knobs(o, "qwen35", true), "mtp"), (V{0, 1, 2, 4}));
  EXPECT_EQ(candidates(calibration_knobs(o, "qwen35", false), "mtp"), (V{0}));
  // This architecture has no knobs at all, which leads the driver to store measured rates instead
  // of a search result.
  EXPECT_TRUE(calibration_knobs(o, "deepseek41", true).empty());
}

TEST(Knobs, BaselineIsTodaysDefaults) {
  std::vector<Knob> knobs = {{"chunk", {256, 4096}, false}, {"mtp", {0, 1}, false}, {"short", {32, 129}, false},
                             {"other", {7, 8}, false}};
  // The default wins wherever it stands in the list, as 4096 does in second place. A knob without
  // a known default, such as other, takes its first candidate.
  EXPECT_EQ(baseline_point(knobs, "qwen35"), (KnobPoint{{"chunk", 4096}, {"mtp", 0}, {"other", 7}, {"short", 32}}));
  // A default not among the candidates falls back to the first.
  EXPECT_EQ(baseline_point(std::vector<Knob>{{"chunk", {512, 1024}, false}}, "gemma4"), (KnobPoint{{"chunk", 512}}));
}

TEST(SpecLists, TodaysDefaultsAreAlwaysSelectable) {
  CalibrateOptions o = default_calibrate_options("m");
  o.spec_types = {"ngram-mod"};
  o.draft_max = {16};
  ensure_spec_type_none(o);
  // The entry none is added at the back, so positions already in the list keep their meaning.
  // Lists not set above end up with a single default each.
  EXPECT_EQ(o.spec_types, (std::vector<std::string>{"ngram-mod", "none"}));
  EXPECT_EQ(o.draft_max, (std::vector<std::uint64_t>{16}));
  EXPECT_EQ(o.ngram_n, (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(o.mtp_counts, (std::vector<std::uint64_t>{0}));
}

TEST(ServeCalibration, OptionsFromTheServerEngine) {
  Engine e;
  e.ctx = 8192;
  e.mtp_model = "/m/mtp.gguf";
  e.device = {1};
  CalibrateOptions o = serve_calibrate_options("/m/q.gguf", e, {256});
  ASSERT_TRUE(o.draft);
  // The engine has just an MTP model here, and it is passed on as the draft. Once a draft model is
  // set as well, that one takes its place.
  EXPECT_EQ(o.draft->option, "--draft-model");
  EXPECT_EQ(o.draft->path, "/m/mtp.gguf");
  e.draft_model = "/m/d.gguf";
  EXPECT_EQ(serve_calibrate_options("/m/q.gguf", e, {}).draft->path, "/m/d.gguf");
  EXPECT_EQ(o.samples, 12u);
  EXPECT_EQ(o.pp, (std::vector<std::uint64_t>{512}));
  EXPECT_EQ(o.vram_margin, (std::vector<std::string>{"256"}));
  EXPECT_EQ(o.device, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(o.ctx, 8192u);
  auto knobs = calibration_knobs(o, "qwen35", false);
  // The context is 8192, but the one prompt has 512 tokens, so chunk stays at its default and
  // short gets 513 as its second value.
  EXPECT_EQ(candidates(knobs, "chunk"), (std::vector<double>{4096}));
  EXPECT_EQ(candidates(knobs, "short"), (std::vector<double>{32, 513}));
  e.split = "1,x";
  e.device = {0, 1};
  EXPECT_FALSE(calibrate_before_serve("/m/q.gguf", e, {}));
}

class Drive : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
    ::unsetenv("TORVEX_STANDIN_MODE");
    ::unsetenv("TORVEX_STANDIN_LOG");
  }
  void TearDown() override {
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("TORVEX_STANDIN_MODE");
  }
  std::string model(const char* arch, const char* name = "q.gguf") {
    return fixture::GgufBuilder().kv("general.architecture", GgufValue::str(arch)).write_to(dir_, name);
  }
  CalibrateOptions options(const std::string& path) {
    CalibrateOptions o = default_calibrate_options(path);
    o.program = torvex::test::built(TORVEX_STANDIN);
    // One short prompt keeps the number of knob values small; tests that need more change the
    // options afterwards.
    o.pp = {128};
    o.samples = 6;
    o.reps = 1;
    o.minutes = 0;
    return o;
  }
  fs::path cache() const { return fs::path(dir_.path()) / "pelmoro_torvex"; }
  fixture::TempDir dir_;
};

TEST_F(Drive, WorkloadThatDoesNotFitTheContextFailsFirst) {
  // This file does not exist, yet the expected error is about the context: 4096 + 64 = 4160 is
  // more than 4096. The workload check therefore has to come before the model is opened.
  CalibrateOptions o = options(dir_.path() + "/absent.gguf");
  o.pp = {4096};
  auto r = calibrate_models(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "--pp 4096 + --tg 64 exceeds --ctx 4096; raise --ctx or shorten the workload");
}

TEST_F(Drive, DryRunMeasuresNothing) {
  CalibrateOptions o = options(model("qwen35"));
  o.dry_run = true;
  // Starting any child would fail with this path, so a successful return shows that none was
  // needed.
  o.program = "/nonexistent";
  ASSERT_TRUE(calibrate_models(o));
  EXPECT_FALSE(fs::exists(cache() / "torvex-q-standin.json"));
}

TEST_F(Drive, SearchThroughChildrenWritesFileAndPreset) {
  CalibrateOptions o = options(model("qwen35"));
  o.pp = {128, 8192};  // longer than the default chunk: every chunk candidate stays
  // Leaves room for the longest prompt and the decode: 8192 + 64 = 8256.
  o.ctx = 8320;
  o.chunk_values = {512, 1024, 4096};
  o.samples = 12;
  o.draft = DraftArgument{"--mtp-model", dir_.path() + "/mtp.gguf"};  // makes the mtp knob 0,1,2,4
  o.preset_path = dir_.path() + "/q.preset";
  std::ofstream(*o.preset_path) << "chunk = 4096\n";
  ASSERT_TRUE(calibrate_models(o));
  // Named by the back end the children reported.
  JsonValue cal = json_read(slurp(cache() / "torvex-q-standin.json")).value();
  EXPECT_EQ(cal.find("chunk")->as_u64(), 1024u);
  EXPECT_EQ(cal.find("mtp")->as_u64(), 2u);
  EXPECT_EQ(*cal.find("arch")->as_string(), "qwen35");
  EXPECT_EQ(*cal.find("aux")->as_string(), "mtp.gguf");
  EXPECT_EQ(cal.find("workloads")->size(), 2u);
  // The value of short is left open, since it moves the prefill rate by about one token a second
  // at most between 32 and 129.
  EXPECT_NE(slurp(*o.preset_path).find("chunk = 1024\nmtp = 2\nshort = "), std::string::npos);
}

TEST_F(Drive, EveryChildFailingWritesNothing) {
  ::setenv("TORVEX_STANDIN_MODE", "crash", 1);
  CalibrateOptions o = options(model("qwen35"));
  o.samples = 2;
  auto r = calibrate_models(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no successful measurement; calibration not written");
  // No child lives to write a record, so no back end is reported; the name checked is therefore
  // the one without a suffix.
  EXPECT_FALSE(fs::exists(cache() / "torvex-q.json"));
}

TEST_F(Drive, EngineWithoutKnobsWritesTheMeasuredRates) {
  CalibrateOptions o = options(model("deepseek41"));
  ASSERT_TRUE(calibrate_models(o));
  JsonValue cal = json_read(slurp(cache() / "torvex-q-standin.json")).value();
  // With no knobs to search there is no chosen chunk to store, and the file holds the measured
  // rates.
  EXPECT_FALSE(cal.find("chunk"));
  EXPECT_GT(cal.find("measured")->find("prefill_tok_s")->as_f64().value(), 0);
}

TEST_F(Drive, SpecSweepWritesOneMemberPerTask) {
  CalibrateOptions o = options(model("qwen35"));
  // Prose is listed twice but must give one member, hence the size of 2 below.
  o.tasks = {"prose", "coding", "prose"};
  o.spec_types = {"ngram-mod"};
  o.draft_max = {8};
  o.ngram_n = {3};
  o.mtp_counts = {2};
  // Has to follow the assignments above, because it adds none to the list as it stands then.
  ensure_spec_type_none(o);
  ASSERT_TRUE(calibrate_spec(o));
  JsonValue cal = json_read(slurp(cache() / "torvex-q-standin.json")).value();
  const JsonValue* spec = cal.find("spec");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->size(), 2u);
  const JsonValue* prose = spec->find("prose");
  ASSERT_TRUE(prose);
  // mtp 2 decodes fastest in the stand-in; the drafts member gives 3 of 4.
  EXPECT_EQ(prose->find("mtp")->as_u64(), 2u);
  // Three of four drafts accepted: 3 / 4 = 75.0 percent.
  EXPECT_EQ(prose->find("acceptance_pct")->as_f64(), 75.0);
  EXPECT_TRUE(cal.find("spec_search"));
}

}  // namespace
}  // namespace torvex

// The calibration file's merges, names and layout, the report, and the
// preset write-back.
#include "calib/calib_file.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "calib/driver.hpp"
#include "support/gguf_fixture.hpp"
#include "support/child_process.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

using test::slurp;

// Exercises the writers that save a calibration as JSON, and the code that puts chosen knobs back
// into a preset. SetUp points the cache folder at a temporary directory, creates a small model
// file and fills in one finished search; a test then adjusts the options or the outcome, calls a
// writer and reads the result from disk. The plain, spec and measured writers merge into the same
// file, so the order of calls within a test decides which members survive. The preset tests need
// none of this and work on strings or on a file of their own.
class CalibFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
    model_ = dir_.path() + "/q.gguf";
    // Five bytes, which is the value the bytes member must show later. The file's stem, q, becomes
    // part of the calibration file's name.
    std::ofstream(model_) << "12345";
    o_ = default_calibrate_options(model_);
    outcome_.best.knobs = {{"chunk", 1024}, {"mtp", 2}, {"short", 129}};
    // The prefill rate has two decimals so that rounding shows: 1234.6 in the calibration file,
    // 1234.56 in the report.
    outcome_.best.measurements = {{1234.56, 50.04, 20, 12}};
    outcome_.best.score = 1.23456;
    outcome_.best.workloads = 1;
    outcome_.samples_used = 7;
    outcome_.stop_reason = "converged";
    outcome_.elapsed_ms = 4321;
    outcome_.seed = 1;
    // Copies best, so it has to come after best is filled in.
    outcome_.trials = {outcome_.best};
  }
  void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }
  // The name for the cuda back end, which adds no suffix, unlike vulkan.
  fs::path cal() const { return fs::path(dir_.path()) / "pelmoro_torvex" / "torvex-q.json"; }
  // Parses the file again on each call, so a value taken before a write does not show that write.
  JsonValue doc() const { return json_read(slurp(cal())).value(); }
  fixture::TempDir dir_;
  std::string model_;
  CalibrateOptions o_;
  SearchOutcome outcome_;
  std::vector<Workload> w_ = {{"prose", 512, 64}};
};

TEST_F(CalibFile, CalibrateAndSpecKeepEachOthersMembers) {
  JsonValue spec = JsonValue::object();
  spec.set("prose", JsonValue::object());
  // Runs first, so it creates the file with the spec members alone. The plain calibration below
  // must then merge into it instead of starting over.
  ASSERT_TRUE(write_spec_calibration(o_, outcome_, "qwen35", "", "cuda", spec));
  {
    // An earlier split goes at the next calibrate, but not at calibrate spec.
    JsonValue d = doc();
    d.set("split", JsonValue::array());
    d.set("aux", "old.gguf");
    std::ofstream(cal()) << json_indented(d);
  }
  auto path = write_calibration(o_, outcome_, w_, "qwen35", "", "cuda");
  ASSERT_TRUE(path) << path.error().full();
  EXPECT_EQ(*path, cal().string());
  JsonValue d = doc();
  EXPECT_TRUE(d.find("spec") && d.find("spec_search"));
  EXPECT_FALSE(d.find("split"));
  EXPECT_EQ(*d.find("aux")->as_string(), "old.gguf");  // no draft this time: kept
  EXPECT_EQ(d.find("chunk")->as_u64(), 1024u);
  EXPECT_EQ(d.find("bytes")->as_u64(), 5u);
  // Rates are kept to one decimal and the score to four, so 1.23456 becomes 1.2346.
  EXPECT_EQ(d.find("measured")->find("prefill_tok_s")->as_f64(), 1234.6);
  EXPECT_EQ(d.find("search")->find("score")->as_f64(), 1.2346);
  // The plain calibration has just removed split, so it is put back to show that the spec writer
  // leaves it alone.
  d.set("split", JsonValue::array());
  std::ofstream(cal()) << json_indented(d);
  ASSERT_TRUE(write_spec_calibration(o_, outcome_, "qwen35", "", "cuda", spec));
  JsonValue after = doc();
  for (const char* k : {"chunk", "mtp", "short", "measured", "best", "search", "workloads", "ctx", "aux", "split"})
    EXPECT_TRUE(after.find(k)) << k;
  // Members in byte order, indented by two.
  const std::string text = slurp(cal());
  // The newline and exactly two spaces before a key match top-level members and not nested ones of
  // the same name, which are indented further.
  std::vector<std::size_t> at;
  for (const char* k : {"\"arch\"", "\"aux\"", "\"best\"", "\"bytes\"", "\"chunk\"", "\"ctx\"", "\"gpu\"", "\"measured\"",
                        "\"mtp\"", "\"schema\"", "\"search\"", "\"short\"", "\"spec\"", "\"spec_search\"", "\"workloads\""})
    at.push_back(text.find(std::string("\n  ") + k));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // A key that is not found gives npos, the largest position. At the end of the list it would
  // still look sorted, so it needs its own check.
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0);
}

TEST_F(CalibFile, DamagedFilesAreReplaced) {
  // One text is valid JSON but not an object, the other does not parse. Neither offers members to
  // merge, so the result is a new object.
  for (const char* old : {"[]", "not json {"}) {
    fs::create_directories(cal().parent_path());
    std::ofstream(cal()) << old;
    ASSERT_TRUE(write_calibration(o_, outcome_, w_, "qwen35", "", "cuda"));
    EXPECT_TRUE(doc().is_object());
    EXPECT_EQ(doc().find("schema")->as_u64(), 2u);
  }
}

TEST_F(CalibFile, FamilyEngineWithChunkOnlyAndMeasuredOnly) {
  // With chunk as the only knob searched, the file still gets mtp 0 and short 32.
  outcome_.best.knobs = {{"chunk", 256}};
  // Just the file name reaches the aux member, so heads/mtp.gguf is stored as mtp.gguf.
  o_.draft = DraftArgument{"--mtp-model", dir_.path() + "/heads/mtp.gguf"};
  ASSERT_TRUE(write_calibration(o_, outcome_, w_, "gemma4", "", "cuda"));
  EXPECT_EQ(doc().find("mtp")->as_u64(), 0u);
  EXPECT_EQ(doc().find("short")->as_u64(), 32u);
  EXPECT_EQ(*doc().find("aux")->as_string(), "mtp.gguf");
  // The first workload has a prefill rate of 0. The expected result is 200.0, whereas averaging
  // both would give 100.0.
  std::vector<WorkloadRates> base = {{0, 10, 0, 0}, {200.04, 20, 0, 0}};
  ASSERT_TRUE(write_measured_calibration(o_, base, w_, "deepseek41", "", "cuda"));
  JsonValue d = doc();
  // The write at the start of this test put these members into the same file, so the measured-only
  // writer has to take them out.
  for (const char* k : {"chunk", "mtp", "short", "best", "search"}) EXPECT_FALSE(d.find(k)) << k;
  EXPECT_EQ(d.find("measured")->find("prefill_tok_s")->as_f64(), 200.0);
}

TEST_F(CalibFile, NamesFollowBackEndAndDevices) {
  ASSERT_TRUE(write_calibration(o_, outcome_, w_, "qwen35", "", "vulkan"));
  EXPECT_TRUE(fs::exists(cal().parent_path() / "torvex-q-vulkan.json"));
  // Device numbers follow the back end in the name, joined by dashes: 0 and 1 give dev0-1.
  o_.device = {0, 1};
  ASSERT_TRUE(write_calibration(o_, outcome_, w_, "qwen35", "", "vulkan"));
  EXPECT_TRUE(fs::exists(cal().parent_path() / "torvex-q-vulkan-dev0-1.json"));
}

TEST_F(CalibFile, ReportKeepsItsMemberOrder) {
  // Neither folder exists yet, so the writer has to create both levels.
  o_.out = dir_.path() + "/reports/deep";
  outcome_.trials.push_back(outcome_.best);
  // Changes the copy in the list; best itself stays without an error.
  outcome_.trials.back().error = "bench failed: x";
  ASSERT_TRUE(write_calibration(o_, outcome_, w_, "qwen35", "", "cuda"));
  const std::string text = slurp(fs::path(*o_.out) / "torvex-q-calib-report.json");
  std::vector<std::size_t> at;
  for (const char* k : {"\n  \"best\"", "\n  \"baseline\"", "\n  \"trials\"", "\n  \"samples_used\"",
                        "\n  \"stop_reason\"", "\n  \"elapsed_ms\"", "\n  \"seed\""})
    at.push_back(text.find(k));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0);
  // Trial members: knobs, measurements, score, error, elapsed_ms, workloads.
  const std::size_t k = text.find("\"knobs\""), m = text.find("\"measurements\""), s = text.find("\"score\""),
                    e = text.find("\"elapsed_ms\"");
  EXPECT_LT(k, m);
  EXPECT_LT(m, s);
  EXPECT_LT(s, e);
  EXPECT_NE(text.find("\"prefill_tok_s\": 1234.56,\n"), std::string::npos);
  EXPECT_NE(text.find("\"error\": \"bench failed: x\""), std::string::npos);
}

TEST(PresetText, ReplacesFirstMatchingLineOrAppends) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Entries entries;
    const char* want;
  };
  // Names match by case, and a comment or a longer name such as short-prompt is no match, so those
  // entries are appended in the order given. Dash and underscore count as the same, leading spaces
  // are ignored, and the new line uses the entry's spelling. Of two mtp lines the first is
  // replaced. Line ends become plain newlines, and a missing last one is added.
  const Case cases[] = {
      {"chunk=256\n", {{"chunk", "512"}}, "chunk = 512\n"},
      {"Chunk = 1\n", {{"chunk", "512"}}, "Chunk = 1\nchunk = 512\n"},
      {"short-prompt = 3\n# chunk = 1\n", {{"short", "33"}, {"chunk", "4"}},
       "short-prompt = 3\n# chunk = 1\nshort = 33\nchunk = 4\n"},
      {"a = 1\r\nmtp = 1\r\nmtp = 2", {{"mtp", "4"}}, "a = 1\nmtp = 4\nmtp = 2\n"},
      {"  max-ram = 5\n", {{"max_ram", "6"}}, "max_ram = 6\n"},
      {"", {{"chunk", "1"}}, "chunk = 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_preset_text(c.text, c.entries), c.want) << c.text;
}

TEST(PresetText, WriteBackOfTheMainEngineAndAFamilyEngine) {
  fixture::TempDir dir;
  const std::string path = dir.path() + "/p.preset";
  std::ofstream(path) << "ctx = 8192\nchunk = 1\n";
  // An existing chunk line is replaced where it stands, while mtp and short, not in the file yet,
  // go to the end.
  ASSERT_TRUE(write_back_preset({{"chunk", 1024}, {"mtp", 2}, {"short", 129}}, path));
  EXPECT_EQ(slurp(path), "ctx = 8192\nchunk = 1024\nmtp = 2\nshort = 129\n");
  std::ofstream(path) << "ctx = 8192\n";
  ASSERT_TRUE(write_back_preset({{"chunk", 256}}, path));
  EXPECT_EQ(slurp(path), "ctx = 8192\nchunk = 256\n");
  // The preset has to exist beforehand; a missing one is reported as a failure.
  EXPECT_FALSE(write_back_preset({{"chunk", 1}}, dir.path() + "/missing.preset"));
}

}  // namespace
}  // namespace torvex

// Child bench runs through real processes: the stand-in bench executable
// and shell scripts.
#include "support/built_paths.hpp"
#include "calib/children.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/gguf_fixture.hpp"
#include "support/child_process.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

using test::slurp;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

TEST(ChildCommand, ArgumentsInOrderWithEnvironment) {
  CalibrateOptions o = default_calibrate_options("/m/q.gguf");
  o.backend = "vulkan";
  o.draft = DraftArgument{"--draft-model", "/m/d.gguf"};
  o.device = {0, 1};
  o.vram_margin = {"512", "256"};
  o.spec_types = {"none", "ngram-mod"};
  o.draft_max = {4, 16};
  o.ngram_n = {3, 12};
  // For options with a list the knob value is a position in it. So spec_type 1 picks ngram-mod,
  // draft_max 7 lies past the end of {4, 16} and takes the last entry, 16, and the absent ngram_n
  // takes the first, 3.
  ChildKnobs k = child_knobs(o, {{"chunk", 1024}, {"short", 129}, {"spec_type", 1}, {"draft_max", 7}});
  const std::uint64_t pps[] = {128, 512};
  ChildCommand c = bench_child_command("/bin/torvex", o, k, pps, "/w/b.json", std::string("/w/task-coding.txt"), 2);
  EXPECT_EQ(c.program, "/bin/torvex");
  const std::vector<std::string> want = {
      "bench", "--model", "/m/q.gguf", "--gpu", "--pp", "128,512", "--tg", "64", "--reps", "2", "--ctx", "4096",
      "--kv", "f16", "--chunk", "1024", "--mtp", "0", "--short", "129", "--device", "0,1", "--json-out", "/w/b.json",
      "--backend", "vulkan", "--draft-model", "/m/d.gguf", "--prompt-file", "/w/task-coding.txt", "--vram-margin",
      "512,256", "--spec-type", "ngram-mod", "--spec-draft-n-max", "16", "--spec-ngram-size-n", "3"};
  EXPECT_EQ(c.args, want);
  EXPECT_EQ(c.env_add, (std::vector<std::pair<std::string, std::string>>{
                           {"TORVEX_DS_CHUNK", "1024"}, {"TORVEX_GLM_CHUNK", "1024"}, {"TORVEX_G4_CHUNK", "1024"}}));
}

TEST(ChildKnobs, DefaultsAndTheMtpListClamp) {
  CalibrateOptions o = default_calibrate_options("m");
  ChildKnobs none = child_knobs(o, {});
  EXPECT_EQ(none.chunk, 4096u);
  EXPECT_EQ(none.short_threshold, 32u);
  EXPECT_EQ(none.mtp, 0u);
  EXPECT_FALSE(none.spec_type);
  EXPECT_EQ(child_knobs(o, {{"mtp", 2.5}}).mtp, 3u);  // the value itself without a list
  // With a list, 7 is no longer a count but a position beyond the two entries, so the last one, 2,
  // is used. Without the knob the first entry applies.
  o.mtp_counts = {0, 2};
  EXPECT_EQ(child_knobs(o, {{"mtp", 7}}).mtp, 2u);
  EXPECT_EQ(child_knobs(o, {}).mtp, 0u);
  // Negative values stop at 0 rather than wrapping round to a huge unsigned number.
  EXPECT_EQ(child_knobs(o, {{"chunk", -5}}).chunk, 0u);
}

class Children : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CACHE_HOME", dir_.path().c_str(), 1);
    ::setenv("TORVEX_STANDIN_LOG", (dir_.path() + "/argv.log").c_str(), 1);
    ::unsetenv("TORVEX_STANDIN_MODE");
    o_ = default_calibrate_options(dir_.path() + "/q.gguf");
    o_.program = torvex::test::built(TORVEX_STANDIN);
  }
  void TearDown() override {
    ::unsetenv("TORVEX_STANDIN_MODE");
    ::unsetenv("TORVEX_STANDIN_LOG");
    ::unsetenv("XDG_CACHE_HOME");
  }
  // The runner's scratch folder, below the cache home set in SetUp.
  fs::path work() const { return fs::path(dir_.path()) / "pelmoro_torvex" / "calibrate"; }
  std::vector<std::string> work_files() const {
    std::vector<std::string> out;
    // With an error code, a folder that does not exist yet gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(work(), ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  fixture::TempDir dir_;
  CalibrateOptions o_;
  // Filled in by a run from the back end named in the child's record, here standin.
  BackendCell cell_;
};

TEST_F(Children, OneChildPerTaskRatesInWorkloadOrder) {
  // Three workloads but two tasks, so two children: prose measures 128 and 512 in one run, coding
  // runs 128 alone. The rates must still come back in this order, with coding in the middle.
  const std::vector<Workload> w = {{"prose", 128, 64}, {"coding", 128, 64}, {"prose", 512, 64}};
  auto r = run_bench_children(o_, cell_, {{"chunk", 512}}, w, 3);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), 3u);
  auto log = lines_of(slurp(dir_.path() + "/argv.log"));
  ASSERT_EQ(log.size(), 2u);
  // The space after the number makes the match cover the whole argument, so 128 alone is told
  // apart from 128,512.
  EXPECT_NE(log[0].find("--pp 128,512 "), std::string::npos);
  // Prose needs no prompt file, since bench has that text built in; coding gets one written to the
  // work folder.
  EXPECT_EQ(log[0].find("--prompt-file"), std::string::npos);
  EXPECT_NE(log[1].find("--pp 128 "), std::string::npos);
  EXPECT_NE(log[1].find("--prompt-file " + (work() / "task-coding.txt").string()), std::string::npos);
  EXPECT_NE(log[0].find("--chunk 512 "), std::string::npos);
  EXPECT_TRUE(log[0].ends_with("G4=512"));
  EXPECT_NE(slurp(work() / "task-coding.txt").find("key = value"), std::string::npos);
  EXPECT_EQ((*r)[0].drafts_offered, 4u);
  EXPECT_EQ((*r)[0].drafts_accepted, 3u);
  EXPECT_EQ(cell_.name, "standin");
  // Only the coding corpus stays; result and capture files are gone.
  EXPECT_EQ(work_files(), (std::vector<std::string>{"task-coding.txt"}));
  // N = 1: the first workload's task alone, one prompt length.
  auto one = run_bench_children(o_, cell_, {{"chunk", 512}}, w, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
  auto log2 = lines_of(slurp(dir_.path() + "/argv.log"));
  // The log is appended to, so the single new run is the third line after the two from before.
  ASSERT_EQ(log2.size(), 3u);
  EXPECT_NE(log2[2].find("--pp 128 "), std::string::npos);
}

TEST_F(Children, DraftCountsFromTheStandardErrorLine) {
  ::setenv("TORVEX_STANDIN_MODE", "drafts", 1);
  auto r = run_bench_children(o_, cell_, {}, std::vector<Workload>{{"prose", 128, 64}}, 1);
  ASSERT_TRUE(r) << r.error().full();
  // This mode leaves the drafts member out of the record, so the counts must come from the line
  // with 12/20: accepted first, then offered.
  EXPECT_EQ((*r)[0].drafts_accepted, 12u);
  EXPECT_EQ((*r)[0].drafts_offered, 20u);
}

TEST_F(Children, FailuresAndWhatTheyLeaveBehind) {
  struct Case {
    const char* mode;
    const char* error_start;
    bool json_stays;
  };
  // The record is removed when the child crashes or its schema is wrong. It stays when it reads
  // well but lacks the prompt length asked for.
  const Case cases[] = {
      {"crash", "bench failed: ", false},
      {"schema", "bench wrote an unexpected schema", false},
      {"nopp", "bench JSON has no pp 128", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Clears what the previous case left, so the file count belongs to this case. The runner has
    // to make the folder again itself.
    fs::remove_all(work());
    ::setenv("TORVEX_STANDIN_MODE", c.mode, 1);
    auto r = run_bench_children(o_, cell_, {}, std::vector<Workload>{{"prose", 128, 64}}, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full().rfind(c.error_start, 0), 0u) << r.error().full();
    auto files = work_files();
    EXPECT_EQ(files.size(), c.json_stays ? 1u : 0u);
    if (c.json_stays) {
      ASSERT_FALSE(files.empty());
      // The number is the process id of this test, the parent, not of the child.
      EXPECT_TRUE(files[0].starts_with("bench-" + std::to_string(::getpid()) + "-"));
    }
  }
}

TEST_F(Children, TaskErrors) {
  auto unknown = run_bench_children(o_, cell_, {}, std::vector<Workload>{{"poetry", 1, 1}}, 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown task poetry (expected prose, coding or user:PATH)");
  auto missing = run_bench_children(o_, cell_, {}, std::vector<Workload>{{"user:/no/such/file", 1, 1}}, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "task prompt file /no/such/file does not exist");
  // For a user task the part after the prefix is handed to the child unchanged as --prompt-file.
  std::ofstream(dir_.path() + "/mine.txt") << "text";
  auto user = run_bench_children(o_, cell_, {}, std::vector<Workload>{{"user:" + dir_.path() + "/mine.txt", 16, 1}}, 1);
  ASSERT_TRUE(user) << user.error().full();
  EXPECT_NE(slurp(dir_.path() + "/argv.log").find("--prompt-file " + dir_.path() + "/mine.txt"), std::string::npos);
}

TEST_F(Children, TimeOutKillsAndReapsTheChild) {
  fs::create_directories(work());
  const std::string pidfile = dir_.path() + "/pid";
  // The shell stores its own process id before it sleeps, so the test can look for it afterwards.
  // The word partial goes into a capture file, which must be removed on a time-out too.
  ChildCommand c{"/bin/sh", {"-c", "echo $$ > " + pidfile + "; echo partial; sleep 30"}, {}};
  auto r = run_child_with_timeout(c, 1, work().string(), 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sample timed out after 1s");
  const pid_t pid = std::stoi(slurp(pidfile));
  // Signal 0 delivers nothing and just asks whether the process exists. A killed child not yet
  // waited for would still count as existing and give 0.
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie of ours
  EXPECT_TRUE(work_files().empty());
}

TEST_F(Children, CapturesBothStreamsAndRemovesTheFiles) {
  fs::create_directories(work());
  struct Case {
    std::uint64_t timeout;
    const char* script;
    bool success;
  };
  // A time-out of 0 sets no limit. The second script exits with 2, which is still a completed run:
  // the outcome is returned with both streams and success set to false, not as an error.
  for (Case c : {Case{0, "echo out; echo err >&2", true}, Case{5, "echo out; echo err >&2; exit 2", false}}) {
    auto r = run_child_with_timeout({"/bin/sh", {"-c", c.script}, {}}, c.timeout, work().string(), 3);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
    EXPECT_EQ(r->success, c.success);
    EXPECT_TRUE(work_files().empty());
  }
}

TEST(BenchJsonMean, NamesThePromptLengthAndKey) {
  // The decode entry has a max but no mean, and max is not taken in its place; the error names the
  // full member path.
  JsonValue e = json_read(R"({"pp":128,"prefill_tok_s":{"mean":12.5},"decode_tok_s":{"max":1}})").value();
  EXPECT_EQ(bench_json_mean(e, 128, "prefill_tok_s").value(), 12.5);
  auto r = bench_json_mean(e, 128, "decode_tok_s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bench JSON pp 128 has no decode_tok_s.mean");
}

}  // namespace
}  // namespace torvex

// bench, calibrate and check through the built executable on tiny models.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "support/built_paths.hpp"
#include "gguf/model_file.hpp"
#include "json/json.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

using test::Outcome;

// Runs the built executable with its cache directory inside the test's temporary folder, so that a
// run neither reads nor changes the user's own cache and the calibrate tests can look at what was
// left there.
Outcome run(const fixture::TempDir& dir, const std::vector<std::string>& args) {
  return test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), args,
                       test::exe_env(dir.path(), {"XDG_CACHE_HOME=" + dir.path() + "/cache"}));
}

// The newline that ends the text adds no empty last entry, so two finished lines count as two; an
// empty line in between is kept, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// "pp {:6}: prefill {m} ({lo}-{hi}) tok/s | tg {tg}: decode ... tok/s".
bool is_result_line(const std::string& line, std::uint64_t pp, std::uint64_t tg) {
  // The head is 3 + 6 + 2 = 11 characters as long as pp has at most six digits, and the scan below
  // starts at that fixed offset. A longer pp would need a different offset.
  char head[16];
  std::snprintf(head, sizeof head, "pp %6llu: ", static_cast<unsigned long long>(pp));
  if (!line.starts_with(head)) return false;
  double a, b, c, d, e, f;
  unsigned long long t = 0;
  // Has to start at 0: sscanf returns 7 once the last number is read, even if the closing text
  // then differs, and %n is stored only when that text matched too. An untouched 0 then fails the
  // length comparison below.
  int used = 0;
  if (std::sscanf(line.c_str() + 11, "prefill %lf (%lf-%lf) tok/s | tg %llu: decode %lf (%lf-%lf) tok/s%n", &a, &b, &c, &t,
                  &d, &e, &f, &used) != 7)
    return false;
  // The consumed length must reach the end of the line, so trailing text is refused. Each middle
  // figure must lie within its own range, and the lowest prefill speed must be above zero.
  return static_cast<std::size_t>(used) + 11 == line.size() && t == tg && b <= a && a <= c && e <= d && d <= f && b > 0;
}

TEST(BenchE2E, TextLinesAndTheResultFileOfACpuRun) {
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, {});
  const std::string json = dir.path() + "/bench.json";
  // The context of 16 is too small on purpose: the longest prompt needs 32 + 4 = 36, the value the
  // result file has to show.
  Outcome r = run(dir, {"bench", "--model", model, "--pp", "16,32", "--tg", "4", "--reps", "2", "--ctx", "16",
                        "--json-out", json});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  // Fatal, because the next checks index both lines.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(is_result_line(lines[0], 16, 4)) << lines[0];
  EXPECT_TRUE(is_result_line(lines[1], 32, 4)) << lines[1];
  const std::string text = test::slurp(json);
  // A fatal check for a finished object and its newline, made before the text is parsed and its
  // value taken.
  ASSERT_TRUE(text.ends_with("}\n"));
  JsonValue doc = json_read(text).value();
  EXPECT_EQ(*doc.find("backend")->as_string(), "cpu");
  EXPECT_EQ(doc.find("device")->size(), 0u);
  EXPECT_EQ(doc.find("ctx")->as_u64(), 36u);  // raised to the longest prompt plus --tg
  // The run was given no draft model, yet the counters must be present in the file, as zeros.
  EXPECT_EQ(doc.find("drafts")->find("made")->as_u64(), 0u);
  EXPECT_EQ(doc.find("drafts")->find("accepted")->as_u64(), 0u);
  EXPECT_EQ(*doc.find("schema")->as_string(), "torvex.bench.v1");
  EXPECT_EQ(doc.find("results")->size(), 2u);
  EXPECT_EQ(doc.find("results")->as_array()->at(1).find("pp")->as_u64(), 32u);
  EXPECT_EQ(*doc.find("model")->find("name")->as_string(), "tiny.gguf");
}

// The benchmark models: tables wider than the byte-level vocabulary, which
// is padded with unused tokens to their rows; both roads run the whole
// measurement (greedy replies of random weights may pick any row).
TEST(BenchE2E, ModelWithAPaddedVocabularyRunsOnBothRoads) {
  fixture::TempDir dir;
  fixture::TinyModelOptions o;
  o.n_vocab = 4096;
  o.silent_control_tokens = true;
  o.matrix_type = QuantType::Q8_0;
  const std::string model = fixture::write_tiny_model(dir, o, "padded");
  // Both roads measure the same model file and differ only in --fast-cpu. The fatal checks leave
  // the whole test, so a failure on the exact road means the fast one is not run.
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast road" : "exact road");
    std::vector<std::string> args{"bench", "--model", model, "--pp", "8", "--tg", "4", "--reps", "1"};
    if (fast) args.push_back("--fast-cpu");
    Outcome r = run(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(is_result_line(lines[0], 8, 4)) << lines[0];
  }
}

TEST(BenchE2E, PromptFileOfBlanksIsRefusedBeforeTheModelOpens) {
  fixture::TempDir dir;
  // The unnamed stream is closed at the end of this statement, so the blanks are on disk before
  // the child starts.
  std::ofstream(dir.path() + "/ws.txt") << " \n\t ";
  // The model path names a file that was never written. Getting the prompt file's message shows
  // that the prompt is checked first.
  Outcome r = run(dir, {"bench", "--model", dir.path() + "/absent.gguf", "--prompt-file", dir.path() + "/ws.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--prompt-file " + dir.path() + "/ws.txt is empty"), std::string::npos) << r.err;
}

TEST(BenchE2E, PromptFileTextDrivesTheMeasurement) {
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, {});
  std::ofstream(dir.path() + "/p.txt") << "abc";
  // The file holds three characters while --pp asks for 40 tokens; the result line must still
  // report a prompt of 40.
  Outcome r = run(dir, {"bench", "--model", model, "--pp", "40", "--tg", "2", "--reps", "1", "--prompt-file",
                        dir.path() + "/p.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_result_line(lines_of(r.out).at(0), 40, 2));
}

TEST(CalibrateE2E, RefusesCleanlyOnTheCpu) {
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, {});
  Outcome r = run(dir, {"calibrate", "--model", model, "--samples", "2", "--pp", "16", "--tg", "4", "--ctx", "64",
                        "--minutes", "0", "--reps", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no successful measurement; calibration not written"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("warning: baseline failed"), std::string::npos) << r.err;
  // A calibration without a single measurement must not leave a result in the cache, where a later
  // run could pick it up.
  EXPECT_FALSE(fs::exists(dir.path() + "/cache/pelmoro_torvex/torvex-tiny.json"));
  // The children's capture and result files are gone.
  std::error_code ec;
  // With the error code passed in, a folder that does not exist gives an empty loop instead of an
  // exception. Each leftover is reported without stopping, so one run lists them all.
  for (auto& e : fs::directory_iterator(dir.path() + "/cache/pelmoro_torvex/calibrate", ec))
    ADD_FAILURE() << "left behind: " << e.path();
}

TEST(CalibrateE2E, OptionChecks) {
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, {});
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The last case passes a folder as --model: a companion model belongs to a single main model, so
  // the option is refused there even though the folder holds just one.
  const Case cases[] = {
      {{"calibrate"}, "--model PATH is required (or use `calibrate spec --model PATH`)"},
      {{"calibrate", "--model", model, "--samples", "0"}, "--samples must be positive"},
      {{"calibrate", "--model", dir.path(), "--mtp-model", model}, "--mtp-model and --draft-model belong to one model"},
  };
  for (const auto& c : cases) {
    Outcome r = run(dir, c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // The ignored options are only noted and the status stays 0. The test never creates x.gguf, so
  // its absence must not matter either.
  Outcome notes = run(dir, {"calibrate", "--model", model, "--lora", "x.gguf", "--split", "1,1", "--dry-run"});
  EXPECT_EQ(notes.status, 0) << notes.err;
  EXPECT_NE(notes.err.find("note: --lora is ignored by calibrate; calibration uses the base model"), std::string::npos);
  EXPECT_NE(notes.err.find("note: --split is ignored by calibrate; measurements use the free-VRAM split"),
            std::string::npos);
  EXPECT_NE(notes.err.find("dry run: no measurements taken"), std::string::npos);
}

TEST(CalibrateE2E, FolderGoesOnPastAFailingModel) {
  fixture::TempDir dir;
  fs::create_directories(dir.path() + "/models/sub");
  fixture::write_tiny_model(dir, {}, "models/a");
  std::ofstream(dir.path() + "/models/b.gguf") << "not a model";
  fixture::write_tiny_model(dir, {}, "models/sub/c");
  // The projector file is left out of the count: four .gguf files lie under the folder, but the
  // progress lines below run to 3.
  std::ofstream(dir.path() + "/models/mmproj-a.gguf") << "projector";
  Outcome r = run(dir, {"calibrate", "--model", dir.path() + "/models", "--dry-run"});
  // One failing model makes the whole run end with 1, although the others went through.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("calibrate 1/3: a.gguf"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("calibrate 2/3: b.gguf"), std::string::npos);
  // This line shows that the run went on after b.gguf, and that subfolders are searched and named
  // relative to the given folder.
  EXPECT_NE(r.err.find("calibrate 3/3: sub/c.gguf"), std::string::npos);
  EXPECT_NE(r.err.find("calibrate b.gguf: failed: "), std::string::npos);
  EXPECT_EQ(r.err.find("calibrate a.gguf: failed"), std::string::npos);
  EXPECT_NE(r.err.find("error: calibration failed for b.gguf"), std::string::npos);
}

TEST(CheckE2E, MainEngineModelGoesToTheSharedMemoryPreflight) {
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, {});
  // No GPU back end opens on this machine: the opener's error ends it.
  Outcome r = run(dir, {"check", "--model", model, "--backend", "cuda"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("CUDA init"), std::string::npos) << r.err;
}

// Without a HIP runtime (none here; TORVEX_HIP names a file that does not
// exist, so an installed one is not found either) `--backend hip` ends at
// the runtime search under "HIP init".
TEST(CheckE2E, HipWithoutRuntimeStopsAtHipInit) {
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, {});
  // Calls run_exe directly because run() has a fixed environment with no room for TORVEX_HIP.
  Outcome r = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), {"check", "--model", model, "--backend", "hip"},
                            test::exe_env(dir.path(), {"TORVEX_HIP=/nonexistent/libamdhip64.so"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("HIP init: no HIP runtime: /nonexistent/libamdhip64.so: not loadable"), std::string::npos)
      << r.err;
}

// A device that passes the checks of opening, on the test runtime of the HIP
// tests (tests/hip/fake_hip.cpp): the back end opens, compiles its unit
// through the test hipRTC and `check` says what it does on HIP, for a model
// whose head width the GPU attention takes.
TEST(CheckE2E, HipOnTheTestRuntimeOpensTheDevice) {
  fixture::TempDir dir;
  fixture::TinyModelOptions o;
  o.head_dim = 64;
  const std::string model = fixture::write_tiny_model(dir, o);
  // One test library stands in for both the HIP runtime and hipRTC, so both variables name the
  // same file. The cache goes to the temporary folder, as in run().
  Outcome r = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), {"check", "--model", model, "--backend", "hip"},
                            test::exe_env(dir.path(), {"TORVEX_HIP=" + torvex::test::built(FAKE_HIP_PATH), "TORVEX_HIPRTC=" + torvex::test::built(FAKE_HIP_PATH),
                                                       "XDG_CACHE_HOME=" + dir.file("cache")}));
  EXPECT_EQ(r.status, 0) << r.err;
  // The device line and the verdict are expected on standard error, unlike the summaries of the
  // family checks below, which go to standard output.
  EXPECT_NE(r.err.find("hip: Fake Radeon (gfx1100, wave32, 65536 B shared memory a block)"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("nothing to check on hip"), std::string::npos) << r.err;
}

// The registry row says what `check` does: gemma4 goes to the preflight,
// the other family engines to their own check (raon1's and inkling2_loop's
// refuse a file without their configuration).
TEST(CheckE2E, FamilyModelsByTheirRow) {
  fixture::TempDir dir;
  struct Case {
    const char* arch;
    const char* message;
  };
  // Each file holds nothing but its architecture key. For gemma4 the expected error comes from
  // opening CUDA, so its missing configuration must not be reported first; for the other two it is
  // the missing key, although --backend cuda is given as well.
  const Case cases[] = {
      {"gemma4", "CUDA init"},
      {"raon1", "error: missing GGUF key raon1.block_count"},
      {"inkling2_loop", "error: missing GGUF key inkling2_loop.loop.start"},
  };
  for (const Case& c : cases) {
    fixture::GgufBuilder b;
    b.kv("general.architecture", GgufValue::str(c.arch));
    const std::string path = dir.file(std::string(c.arch) + ".gguf");
    b.write(path);
    Outcome r = run(dir, {"check", "--model", path, "--backend", "cuda"});
    EXPECT_EQ(r.status, 1) << c.arch;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(CheckE2E, FlintAndSensenovaLoopSummaries) {
  fixture::TempDir dir;
  fixture::TinyModelOptions flint;
  flint.arch = "flint";
  flint.n_layer = 3;
  flint.hybrid = false;
  flint.n_expert = 4;
  flint.n_expert_used = 2;
  flint.n_dense = 1;
  const std::string f = fixture::write_tiny_model(dir, flint, "flint");
  Outcome r = run(dir, {"check", "--model", f});
  ASSERT_EQ(r.status, 0) << r.err;
  // The count is read back from the written file, so the expected text follows the fixture when
  // its set of tensors changes.
  const std::size_t tensors = open_model_gguf(f).value().tensors.size();
  // One dense layer out of three leaves two MoE layers. Only the start and the end of the line are
  // compared; the text between them is left open.
  EXPECT_TRUE(r.out.starts_with("check: flint ok: 3 layers (1 dense, 2 MoE), 4 experts (2 used), ")) << r.out;
  EXPECT_TRUE(r.out.ends_with(fmt::format(" sliding-window / no-RoPE layers, {} tensors\n", tensors))) << r.out;

  fixture::TinyModelOptions loop;
  loop.arch = "sensenova_loop";
  loop.n_layer = 6;
  // The end is exclusive: blocks 1 and 2 form the loop, which together with block 0 makes the
  // three physical layers expected below.
  loop.loop_start = 1;
  loop.loop_end = 3;
  loop.mhc_streams = 2;
  // Six entries, matching the six virtual layers of n_layer and not the three physical ones.
  loop.mhc_kinds = {1, 4, 4, 4, 4, 2};
  const std::string l = fixture::write_tiny_model(dir, loop, "loop");
  r = run(dir, {"check", "--model", l});
  ASSERT_EQ(r.status, 0) << r.err;
  // Layers 3 to 5 reuse the blocks of 1 and 2: three physical layers.
  EXPECT_TRUE(r.out.starts_with("check: sensenova_loop ok: 6 virtual layers (3 physical, mhc_streams=2, ")) << r.out;
}

}  // namespace
}  // namespace torvex

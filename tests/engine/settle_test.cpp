/*
 * Pins how a run's settings are decided from options, TORVEX_ switches, a calibration file and
 * facts about the model. The smaller deciders for speculation, slots, device split and projector
 * are called on their own first; the later tests go through settle_engine, which writes settled
 * values back into the Engine it is given and returns what the settings line shows, the
 * calibration it used and the draft count asked for. Those later tests share SettleFixture, which
 * has to exist before settle_engine runs because it redirects the cache folder and clears the
 * switches. Errors and warnings are matched by their text, so rewording one in the engine means
 * changing it here too.
 */
#include "engine/settle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>

#include "engine/engine_defaults.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_projector.hpp"
#include "term/cli.hpp"

namespace torvex {
namespace {

using fixture::ScopedEnv;
using fixture::TempDir;

// Opening an ofstream truncates, so a second call on the same path replaces the old content, which
// the tests rely on when they rewrite a calibration file. Binary mode keeps the size equal to
// text.size(), which matters where a file's byte count is compared. The folder must exist already,
// since ofstream creates none.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

TEST(SpecOptions, ZerosBecomeOneAndTheDraftLimitIsChecked) {
  Engine e;
  e.spec_type = "ngram-simple,ngram-mod";
  // A zero size or hit count is raised to 1 and not refused. The draft limit further down is
  // treated differently: its zero is an error.
  e.spec_ngram_size_n = 0;
  e.spec_ngram_size_m = 0;
  e.spec_ngram_min_hits = 0;
  e.spec_draft_n_max = 16;
  auto s = spec_options(e);
  ASSERT_TRUE(s) << s.error().full();
  // The vector comparison also fixes the order: types come out as the comma list names them.
  EXPECT_EQ(s->types, (std::vector<SpecType>{SpecType::NgramSimple, SpecType::NgramMod}));
  EXPECT_EQ(s->ngram_n, 1u);
  EXPECT_EQ(s->ngram_m, 1u);
  EXPECT_EQ(s->min_hits, 1u);
  EXPECT_EQ(s->mod_n, 1u);
  EXPECT_EQ(s->mod_min_draft, 2u);
  EXPECT_EQ(s->draft_n_max, 16u);
  // 0 and 17 lie just outside the range of 1 to 16, whose upper end passed above. The other fields
  // keep their accepted values, so the limit alone can cause the error.
  for (std::uint64_t bad : {0ull, 17ull}) {
    e.spec_draft_n_max = bad;
    auto r = spec_options(e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), fmt::format("--spec-draft-n-max {}: must be between 1 and 16", bad));
  }
  // The limit goes back into range first, so that the unknown type name is the one thing left to
  // refuse.
  e.spec_draft_n_max = 4;
  e.spec_type = "bogus";
  EXPECT_FALSE(spec_options(e));
}

TEST(ParallelMtp, Rules) {
  // The first four fields are the arguments in call order, the want_ fields the result. Warnings
  // are compared as a whole list, so an empty one asserts that nothing was said.
  struct Case {
    bool gpu;
    std::uint64_t slots, mtp;
    bool can_draft;
    std::uint64_t want_slots, want_mtp;
    std::vector<std::string> warnings;
  };
  // When slots and drafts clash the slots stay and the drafts go: 2 slots with 3 drafts settle as
  // 2 and 0. Zero slots count as 1, so the third row keeps its 2 drafts. Without a GPU the slot
  // count is returned unchanged, 4 for 4, and only a warning tells that it has no effect.
  const Case cases[] = {
      {true, 2, 3, true, 2, 0, {"--parallel 2 and --mtp 3: not supported together, decoding without MTP drafts"}},
      {true, 1, 3, false, 1, 0, {"--mtp 3: this model has no MTP head: decoding without drafts"}},
      {true, 0, 2, true, 1, 2, {}},
      {true, 255, 0, false, 255, 0, {}},
      {false, 4, 2, true, 4, 0,
       {"--parallel 4: requires --gpu (the CPU answers one request at a time)",
        "--mtp 2: requires --gpu: decoding without drafts"}},
      {false, 1, 0, true, 1, 0, {}},
  };
  for (const auto& c : cases) {
    auto r = check_parallel_mtp(c.gpu, c.slots, c.mtp, c.can_draft);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->slots, c.want_slots);
    EXPECT_EQ(r->mtp, c.want_mtp);
    EXPECT_EQ(r->warnings, c.warnings);
  }
  // 255 passes in the table, so 256 is the first count past the limit. It is an error, not a
  // warning with a lowered count.
  auto r = check_parallel_mtp(true, 256, 0, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "--parallel 256: 1 to 255 slots");
}

TEST(Split, FlagEnvironmentAndCalibration) {
  // The switch stays set for the whole test, so each flag below must win over 1,3, and the empty
  // flag must cancel it.
  testing_support::ScopedSwitch split("TORVEX_SPLIT", "1,3");
  auto s = split_from_env_or_flag(std::nullopt, 2);
  ASSERT_TRUE(s);
  // Two layers are unwrapped here: the outer one holds a value or an error, the inner one is empty
  // when no split applies. Having no split is therefore a success, as the next two cases show.
  EXPECT_EQ(**s, (std::vector<double>{1, 3}));
  s = split_from_env_or_flag(std::string(""), 2);  // an empty --split: none
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  s = split_from_env_or_flag(std::string("1,2"), 1);  // one device: ignored
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  s = split_from_env_or_flag(std::string("1,2,3"), 2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "--split 1,2,3: 3 share(s) for 2 device(s) (give one per device in --device order)");
  s = split_from_env_or_flag(std::string("1,-2"), 2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().full(), "--split 1,-2: `-2` is not a positive number");

  // Layer entries that are zero or not a number are left out, so [10, 0, "x", 30] gives the shares
  // 10 and 30, one for each of the two devices.
  auto cal = json_read(R"({"split": {"devices": [0, 1], "gpus": ["A", "B"], "layers": [10, 0, "x", 30]}})");
  ASSERT_TRUE(cal);
  auto c = calibrated_split(*cal, {0, 1}, {"A", "B"}, 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (std::vector<double>{10, 30}));
  // Each of these three calls changes one argument of the match above: the device order, a GPU
  // name, and the count, 3 against the two usable shares. A calibrated split holds just for the
  // setup it was measured on, and any difference yields no split, not an error.
  EXPECT_FALSE(calibrated_split(*cal, {1, 0}, {"A", "B"}, 2));
  EXPECT_FALSE(calibrated_split(*cal, {0, 1}, {"A", "C"}, 2));
  EXPECT_FALSE(calibrated_split(*cal, {0, 1}, {"A", "B"}, 3));
}

TEST(Mmproj, Resolution) {
  TempDir dir;
  std::string model = dir.file("model.gguf");
  // One byte is enough, since the model's path matters here and not its content.
  write_text(model, "x");
  Engine e;
  EXPECT_FALSE(resolve_mmproj(e, model));
  // A candidate that does not open is passed over.
  write_text(dir.file("mmproj-model-f16.gguf"), "x");
  // The skipped candidate must leave a note on stderr, so that a damaged projector is not passed
  // over in silence.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(resolve_mmproj(e, model));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("note: skipping"), std::string::npos);
  // The same name is overwritten with a projector that opens, so content alone makes the
  // difference between skipped and chosen.
  fixture::write_tiny_projector(dir, {}, "mmproj-model-f16.gguf");
  EXPECT_EQ(resolve_mmproj(e, model), dir.file("mmproj-model-f16.gguf"));
  // The word is matched exactly. "none" turns the search off even with a usable projector beside
  // the model, while "None" is taken as a path. A given path is returned unchanged and need not
  // exist: nothing here creates /p/proj.gguf.
  e.mmproj = "none";
  EXPECT_FALSE(resolve_mmproj(e, model));
  e.mmproj = "None";
  EXPECT_EQ(resolve_mmproj(e, model), "None");
  e.mmproj = "/p/proj.gguf";
  EXPECT_EQ(resolve_mmproj(e, model), "/p/proj.gguf");
}

// Engine construction on a model file the test writes, with the calibration
// folder in a temporary place.
struct SettleFixture {
  // Declared first because the cache member below reads its path while being built; members are
  // initialised in declaration order and destroyed in reverse.
  TempDir dir;
  ScopedEnv cache{"XDG_CACHE_HOME", dir.path().c_str()};
  // A null value leaves a switch unset, so settings in the caller's environment cannot change the
  // results. settle_engine writes TORVEX_KV and TORVEX_LLAMA_NUMERICS itself, which is another
  // reason for holding them in scope here.
  testing_support::ScopedSwitch kv{"TORVEX_KV", nullptr}, kvk{"TORVEX_KV_K", nullptr}, kvv{"TORVEX_KV_V", nullptr},
      q8{"TORVEX_KV_Q8", nullptr}, numerics{"TORVEX_LLAMA_NUMERICS", nullptr};
  std::string model;
  // The members are ready before this body runs, so user_cache_dir() already points into the
  // temporary folder. The model is exactly 1000 bytes, the number a calibration's "bytes" is
  // compared with. The cache folder must be created here for calibrate to be able to write into
  // it.
  SettleFixture() {
    model = dir.file("m.gguf");
    write_text(model, std::string(1000, 'x'));
    std::filesystem::create_directories(user_cache_dir().value());
  }
  // The file is the one for "cuda" and device 0, and settle_engine reads it on CPU runs as well.
  // Each call replaces the previous calibration.
  void calibrate(const std::string& json) { write_text(calibration_file_path(model, "cuda", {0}).value(), json); }
};

TEST(SettleEngine, DefaultsWithoutCalibration) {
  SettleFixture f;
  Engine e = testing_support::default_engine();
  // The last argument is the physical memory in bytes. Zero means unknown, so a memory cap can
  // then come from max_ram alone.
  auto r = settle_engine(e, ModelFacts{}, f.model, 0);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_FALSE(r->calibration);
  EXPECT_EQ(e.chunk, 4096u);
  EXPECT_EQ(e.mtp, 0u);
  EXPECT_EQ(e.parallel_slots, 1u);
  EXPECT_EQ(r->shown.chunk, 32u);  // the CPU's own prefill chunk
  EXPECT_EQ(r->shown.short_threshold, 32u);
  EXPECT_FALSE(r->shown.threads);
  // Settling also publishes the cache type through the switch, f16 by default. The numerics switch
  // stays untouched unless its option is set.
  EXPECT_EQ(testing_support::switch_text("TORVEX_KV"), "f16");
  EXPECT_EQ(testing_support::switch_text("TORVEX_LLAMA_NUMERICS"), "<unset>");
}

// Counts that would only exhaust memory or time are refused with the option
// named; a calibration file that holds one is warned about and not used.
TEST(SettleEngine, CountsPastTheirLimitsAreRefused) {
  SettleFixture f;
  struct Case {
    std::function<void(Engine&)> set;
    std::string error;
  };
  const Case cases[] = {
      {[](Engine& e) { e.threads = UINT64_MAX; }, "--threads 18446744073709551615: must be at most 4096"},
      {[](Engine& e) { e.chunk = UINT64_MAX; }, "--chunk 18446744073709551615: must be at most 1048576"},
      {[](Engine& e) { e.short_ = UINT64_MAX; }, "--short 18446744073709551615: must be at most 1048576"},
  };
  for (const Case& c : cases) {
    Engine e = testing_support::default_engine();
    c.set(e);
    auto r = settle_engine(e, ModelFacts{}, f.model, 0);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().full(), c.error);
  }
  Engine e = testing_support::default_engine();
  // The limit itself is still allowed.
  e.threads = 4096;
  EXPECT_TRUE(settle_engine(e, ModelFacts{}, f.model, 0));

  // Limits are judged key by key, so one bad value does not discard the file: chunk stays at its
  // default of 4096, threads stays unset and short is taken as 8. The large number has to survive
  // the JSON reader exactly, because the warning prints it digit for digit.
  f.calibrate(R"({"chunk": 18446744073709551615, "threads": 18446744073709551615, "short": 8})");
  Engine cal = testing_support::default_engine();
  testing::internal::CaptureStderr();
  auto r = settle_engine(cal, ModelFacts{}, f.model, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().full();
  const std::string path = calibration_file_path(f.model, "cuda", {0}).value();
  EXPECT_NE(err.find("warning: " + path + ": \"threads\" 18446744073709551615 is more than 4096: ignored"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("warning: " + path + ": \"chunk\" 18446744073709551615 is more than 1048576: ignored"),
            std::string::npos)
      << err;
  EXPECT_FALSE(r->shown.threads);
  EXPECT_EQ(cal.chunk, 4096u);
  EXPECT_EQ(cal.short_, 8u);  // the usable value still counts
}

// A CPU run's settings line shows what the CPU uses: its own prefill chunk
// and f32 rows, a prompt of two tokens already batched, the pool's threads;
// the chunk, short threshold and cache types of the options and the
// calibration serve a GPU run.
TEST(SettleEngine, CpuSettingsLineShowsWhatTheCpuUses) {
  SettleFixture f;
  f.calibrate(R"({"chunk": 1024, "short": 8, "threads": 2})");
  struct Case {
    const char* what;
    std::function<void(Engine&)> set;
    // Value for TORVEX_CPU_PREFILL_CHUNK; null leaves it unset.
    const char* chunk;
    std::string want;
  };
  const std::string pool = std::to_string(pool_threads());
  // In the second row the options chunk 512, short 64 and kv q8 must not show up, while the
  // switch's 16 does, still labelled as the default. Threads is the one value both sources really
  // change: 2 from the calibration, then 3 once the flag overrides it.
  const Case cases[] = {
      {"calibration", [](Engine&) {}, nullptr,
       "settings: ctx 4096, kv f32, chunk 32 (default), mtp 0 (default), short 2 (default), threads 2 (calibration), "
       "cache-ram 4096 MB"},
      {"flags", [](Engine& e) { e.chunk = 512; e.short_ = 64; e.threads = 3; e.kv = "q8"; }, "16",
       "settings: ctx 4096, kv f32, chunk 16 (default), mtp 0 (default), short 2 (default), threads 3 (flag), "
       "cache-ram 4096 MB"},
  };
  for (const Case& c : cases) {
    // Scoped to one pass of the loop, and set before settle_engine runs so that the settings line
    // can pick it up.
    testing_support::ScopedSwitch chunk{"TORVEX_CPU_PREFILL_CHUNK", c.chunk};
    Engine e = testing_support::default_engine();
    c.set(e);
    testing::internal::CaptureStderr();
    auto r = settle_engine(e, ModelFacts{}, f.model, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << c.what;
    EXPECT_NE(err.find(c.want), std::string::npos) << c.what << ": " << err;
  }
  // Without a thread count the pool's is shown.
  std::filesystem::remove(calibration_file_path(f.model, "cuda", {0}).value());
  Engine e = testing_support::default_engine();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(settle_engine(e, ModelFacts{}, f.model, 0));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("threads " + pool + " (default)"), std::string::npos) << err;
}

TEST(SettleEngine, CalibrationValuesAndTheirChecks) {
  SettleFixture f;
  // "bytes" equals the size of the fixture's model, which is what lets this file count.
  f.calibrate(R"({"chunk": 1024, "short": 8, "threads": 2, "mtp": 3, "bytes": 1000})");
  Engine e = testing_support::default_engine();
  auto r = settle_engine(e, ModelFacts{}, f.model, 0);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->calibration);
  EXPECT_EQ(e.chunk, 1024u);
  EXPECT_TRUE(r->shown.chunk_calibrated);
  EXPECT_EQ(r->shown.short_threshold, 8u);
  EXPECT_EQ(r->shown.threads, 2u);
  EXPECT_TRUE(r->shown.mtp_calibrated);  // taken, then dropped on the CPU
  EXPECT_EQ(e.mtp, 0u);

  // Flags win over the file.
  Engine given = testing_support::default_engine();
  given.chunk = 64;
  given.short_ = 4;
  r = settle_engine(given, ModelFacts{}, f.model, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(given.chunk, 64u);
  EXPECT_TRUE(r->shown.chunk_given);
  EXPECT_EQ(r->shown.short_threshold, 4u);

  // Measured on another file of this name: ignored.
  f.calibrate(R"({"chunk": 1024, "bytes": 999})");
  // 999 differs from the model's 1000 bytes, so the whole file is set aside and chunk falls back
  // to 4096.
  Engine other = testing_support::default_engine();
  r = settle_engine(other, ModelFacts{}, f.model, 0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->calibration);
  EXPECT_EQ(other.chunk, 4096u);

  // A file that does not parse is named in a warning and ignored.
  for (const char* damaged : {"not json {", "[1, 2]"}) {
    // "[1, 2]" is valid JSON but not an object, and is handled like text that does not parse.
    // Neither stops the run: settling succeeds as if there were no calibration.
    f.calibrate(damaged);
    Engine e2 = testing_support::default_engine();
    testing::internal::CaptureStderr();
    r = settle_engine(e2, ModelFacts{}, f.model, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->calibration);
    EXPECT_NE(err.find("warning: calibration file " + calibration_file_path(f.model, "cuda", {0}).value() + " is not a JSON object"),
              std::string::npos)
        << err;
  }
}

TEST(SettleEngine, MtpCountRules) {
  SettleFixture f;
  TempDir drafts;
  // The file's name without its folder is what a calibration's "aux" is compared with.
  std::string draft = drafts.file("draft-q8.gguf");
  write_text(draft, "x");
  struct Case {
    const char* what;
    const char* calibration;
    ModelFacts model;
    bool draft_model;
    const char* spec_type;
    std::uint64_t want_before_cpu;  // the count the rules settle on
    bool calibrated;
  };
  // A dflash size of 16 gives 15 drafts, one less, but a size of 1 stays at 1 and does not drop to
  // 0. A calibrated 5 is taken when its "aux" names the draft file in use, or when there is
  // neither an "aux" nor a draft. A mismatch falls back to what the run would have had anyway, 1
  // with a draft path and 0 without. Choosing a spec type also sets the calibrated count aside.
  const Case cases[] = {
      {"dflash 16", "{}", ModelFacts{0, true, 16, false, 0}, false, "none", 15, false},
      {"dflash 1", "{}", ModelFacts{0, true, 1, false, 0}, false, "none", 1, false},
      {"separate draft", "{}", ModelFacts{0, false, 0, true, 0}, false, "none", 4, false},
      {"draft path", "{}", ModelFacts{}, true, "none", 1, false},
      {"aux matches", R"({"mtp": 5, "aux": "draft-q8.gguf"})", ModelFacts{}, true, "none", 5, true},
      {"aux differs", R"({"mtp": 5, "aux": "other.gguf"})", ModelFacts{}, true, "none", 1, false},
      {"spec cascade", R"({"mtp": 5})", ModelFacts{}, false, "suffix", 0, false},
      {"calibrated", R"({"mtp": 5})", ModelFacts{}, false, "none", 5, true},
      {"aux without a draft", R"({"mtp": 5, "aux": "x.gguf"})", ModelFacts{}, false, "none", 0, false},
  };
  for (const auto& c : cases) {
    // Rows without calibrated values still write "{}", which replaces the file left by the row
    // before.
    f.calibrate(c.calibration);
    Engine e = testing_support::default_engine();
    if (c.draft_model) e.draft_model = draft;
    e.spec_type = c.spec_type;
    auto r = settle_engine(e, c.model, f.model, 0);
    ASSERT_TRUE(r) << c.what << ": " << r.error().full();
    EXPECT_EQ(r->shown.mtp_calibrated, c.calibrated) << c.what;
    // The CPU decodes without drafts whatever was settled.
    EXPECT_EQ(r->mtp_requested, c.want_before_cpu) << c.what;
    EXPECT_EQ(e.mtp, 0u) << c.what;
  }
}

TEST(SettleEngine, HostMemoryCapAndCacheClamp) {
  SettleFixture f;
  const std::uint64_t MB = 1 << 20;
  Engine e = testing_support::default_engine();
  e.max_ram = 100;
  e.cache_ram = 4096;
  // Exactly the cap builds; the prompt cache is clamped to the headroom.
  auto r = settle_engine(e, ModelFacts{100 * MB}, f.model, 0);
  ASSERT_TRUE(r);
  // The cap of 100 MB less the 100 MB the model needs leaves no headroom, so the 4096 asked for
  // becomes 0.
  EXPECT_EQ(e.cache_ram, 0u);
  Engine over = testing_support::default_engine();
  over.max_ram = 100;
  // A single byte over is refused, although the message still rounds the need to 100 MB.
  r = settle_engine(over, ModelFacts{100 * MB + 1}, f.model, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(),
            "model needs ~100 MB of host RAM (baked tensors, LoRA), over the 100 MB cap; lower --ram-margin or raise "
            "--max-ram");
  // Physical memory less the margin.
  Engine phys = testing_support::default_engine();
  // The cap is 1000 - 512 = 488 MB. The model takes 400 of it, which leaves 88 for a cache that
  // asked for 100.
  phys.ram_margin = 512;
  phys.cache_ram = 100;
  r = settle_engine(phys, ModelFacts{400 * MB}, f.model, 1000 * MB);
  ASSERT_TRUE(r);
  EXPECT_EQ(phys.cache_ram, 88u);
  // Unknown physical memory: no cap, no clamp.
  Engine unknown = testing_support::default_engine();
  unknown.cache_ram = 4096;
  // The largest possible need passes, which shows that nothing is compared when the memory is
  // unknown.
  r = settle_engine(unknown, ModelFacts{~0ull}, f.model, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(unknown.cache_ram, 4096u);
}

TEST(SettleEngine, Refusals) {
  SettleFixture f;
  Engine kv = testing_support::default_engine();
  // Type names are case-sensitive: "F16" is refused although "f16" is the default. The one option
  // fills both K and V, hence the pair in the message.
  kv.kv = "F16";
  auto r = settle_engine(kv, ModelFacts{}, f.model, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "unsupported KV combination K=F16, V=F16");

  Engine draft = testing_support::default_engine();
  draft.draft_model = f.dir.file("missing.gguf");
  r = settle_engine(draft, ModelFacts{}, f.model, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "draft model path does not exist: " + f.dir.file("missing.gguf"));

  // The slot check's own error comes through settle_engine unchanged.
  Engine slots = testing_support::default_engine();
  slots.parallel_slots = 256;
  r = settle_engine(slots, ModelFacts{}, f.model, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "--parallel 256: 1 to 255 slots");

  // This expects a test run in which no GPU back end opens; an explicit request for one is then an
  // error.
  Engine gpu = testing_support::default_engine();
  gpu.gpu = true;
  r = settle_engine(gpu, ModelFacts{}, f.model, 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().full().find("no GPU back end could be opened"), std::string::npos);

  // The run without a subcommand falls back to the CPU; its line gives no
  // advice about a --gpu the user never typed.
  Engine fallback = testing_support::default_engine();
  fallback.gpu = true;
  // With this set, the same failure becomes a note on stderr and the run goes on.
  fallback.cpu_fallback = true;
  fallback.llama_numerics = true;
  testing::internal::CaptureStderr();
  r = settle_engine(fallback, ModelFacts{}, f.model, 0);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(testing_support::switch_text("TORVEX_LLAMA_NUMERICS"), "1");
  // The text is matched in two halves because the reason between the parentheses is not fixed
  // here.
  EXPECT_NE(said.find("no GPU backend ("), std::string::npos) << said;
  EXPECT_NE(said.find("), running on the CPU\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("--gpu"), std::string::npos) << said;
}

// On the CPU a draft file's own draft count is dropped with a warning that
// names the option given, never an --mtp that was not.
TEST(SettleEngine, DraftFilesOnTheCpuNameTheirOption) {
  SettleFixture f;
  struct Case {
    bool draft_model, mtp_model;
    std::optional<std::uint64_t> mtp;
    std::string warning;
  };
  const Case cases[] = {
      {true, false, std::nullopt, "--draft-model: requires --gpu: decoding without drafts"},
      {false, true, std::nullopt, "--mtp-model: requires --gpu: decoding without drafts"},
      {true, false, 2, "--mtp 2: requires --gpu: decoding without drafts"},
  };
  for (const Case& c : cases) {
    Engine e = testing_support::default_engine();
    // Any existing file will do as the draft, since the facts about it are passed in separately
    // below.
    if (c.draft_model) e.draft_model = f.model;
    if (c.mtp_model) e.mtp_model = f.model;
    e.mtp = c.mtp;
    ModelFacts facts;
    // This fact alone brings a draft count of 4, as in MtpCountRules. The user never typed that
    // number, so the warning must not read "--mtp 4".
    facts.has_draft_model = true;
    testing::internal::CaptureStderr();
    auto r = settle_engine(e, facts, f.model, 0);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_NE(said.find(c.warning), std::string::npos) << said;
    EXPECT_EQ(said.find("--mtp 4"), std::string::npos) << said;
    // An unset count and a zero both mean decoding without drafts.
    EXPECT_EQ(e.mtp.value_or(0), 0u);
  }
}

}  // namespace
}  // namespace torvex

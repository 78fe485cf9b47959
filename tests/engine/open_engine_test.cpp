// The engine seam: one open of the model's file set, the pool sized before
// the load, the refusals before anything loads, and a runner that runs.
#include "engine/open_engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "engine/engine_defaults.hpp"
#include "engine/kv_types.hpp"
#include "engine/settings.hpp"
#include "gguf/model_file.hpp"
#include "gguf/preload.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using testing_support::ScopedSwitch;

struct SeamFixture {
  fixture::TempDir dir;
  fixture::ScopedEnv cache;
  std::string model;
  SeamFixture() : cache("XDG_CACHE_HOME", dir.path().c_str()) { model = fixture::write_tiny_model(dir, {}); }
  ~SeamFixture() { set_pool_threads(0); }
};

// A command run parses the model file once and reads it ahead once (the
// family calibration and the settings read the opened file).
TEST(OpenEngine, OpensTheModelFileOnce) {
  SeamFixture f;
  ScopedSwitch preload("TORVEX_PRELOAD", "1");
  Engine e = testing_support::default_engine();
  const std::uint64_t before = preloads_started();
  auto en = open_engine(e, f.model, {.command = "generate"});
  ASSERT_TRUE(en) << en.error().full();
  EXPECT_EQ(preloads_started() - before, 1u);
  ASSERT_TRUE(en->tokenizer);
  EXPECT_EQ(en->vocab, fixture::tiny_vocab_size());
  ASSERT_NE(en->arch, nullptr);
  EXPECT_EQ(en->arch->engine, ArchEngine::Main);
}

// The runner the seam builds gives the logits of the model loaded directly.
TEST(OpenEngine, RunnerMatchesTheModelLoadedDirectly) {
  SeamFixture f;
  Engine e = testing_support::default_engine();
  auto en = open_engine(e, f.model, {.command = "generate"});
  ASSERT_TRUE(en) << en.error().full();
  const std::vector<std::uint32_t> ids = {5, 17, 33, 2};
  auto logits = prefill_tokens(en->runner, ids);
  ASSERT_TRUE(logits) << logits.error().full();

  GgufFile file = open_model_gguf(f.model).value();
  Runner direct = cpu_runner(std::make_shared<const Model>(load_model(file, false).value()));
  auto expected = prefill_tokens(direct, ids);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*logits, *expected);
  EXPECT_EQ(runner_kind(en->runner), "cpu");
}

// --threads, else the calibration's "threads", sizes the pool before the
// weights load; without either the pool has one thread per processor.
TEST(OpenEngine, ThreadsAreSettledBeforeTheLoad) {
  SeamFixture f;
  std::filesystem::create_directories(user_cache_dir());
  std::ofstream(calibration_file_path(f.model, "cuda", {0})) << R"({"threads": 2})";
  std::size_t during_load = 0;
  EngineRequest request{.command = "generate"};
  request.before_runner = [&](std::uint64_t) -> Result<void> {
    during_load = pool_threads();
    return {};
  };
  Engine calibrated = testing_support::default_engine();
  ASSERT_TRUE(open_engine(calibrated, f.model, request));
  EXPECT_EQ(during_load, 2u);

  Engine given = testing_support::default_engine();
  given.threads = 3;
  ASSERT_TRUE(open_engine(given, f.model, request));
  EXPECT_EQ(during_load, 3u);
}

// A family record that holds the command's body takes the command: the
// engine stops after the refusals with the file set open and nothing of the
// main engine loaded; a body the record lacks is refused as before.
TEST(OpenEngine, FamilyRecordTakesTheCommandsItHolds) {
  fixture::TempDir dir;
  fixture::GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("inkling2_loop"));
  const std::string path = dir.file("family.gguf");
  b.write(path);
  const FamilyEntries table[] = {
      {.family = "gemma4"},
      {.family = "inkling2",
       .generate = [](cli::Generate&, OpenedEngine&) -> Result<void> { return {}; }},
  };
  Engine e = testing_support::default_engine();
  bool loaded = false;
  EngineRequest request{.command = "generate", .use = ArchUse::Generate, .families = table};
  request.before_load = [&](const GgufFile&, const ModelTokenizer*, Engine&) -> Result<void> {
    loaded = true;
    return {};
  };
  auto en = open_engine(e, path, request);
  ASSERT_TRUE(en) << en.error().full();
  EXPECT_EQ(en->family, &table[1]);
  ASSERT_NE(en->arch, nullptr);
  EXPECT_EQ(en->arch->name, "inkling2_loop");
  EXPECT_FALSE(en->tokenizer);
  EXPECT_FALSE(loaded);

  auto chat = open_engine(e, path, {.command = "chat", .use = ArchUse::Chat, .families = table});
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().full(), "the chat command on 'inkling2_loop' models is not part of this build yet");
}

// What the architecture or the build does not run is refused before the
// weights load, with the reason.
TEST(OpenEngine, RefusalsBeforeTheLoad) {
  fixture::TempDir dir;
  auto family = [&](const char* arch) {
    fixture::GgufBuilder b;
    b.kv("general.architecture", GgufValue::str(arch));
    std::string path = dir.file(std::string(arch) + ".gguf");
    b.write(path);
    return path;
  };
  SeamFixture f;
  const std::vector<std::string> image = {"cat.png"};
  struct Case {
    std::string model;
    EngineRequest request;
    bool gpu;
    std::string message;
  };
  const Case cases[] = {
      {family("gemma4"), {.command = "chat", .use = ArchUse::Chat}, false,
       "the chat command on 'gemma4' models is not part of this build yet"},
      {family("zodudozu4"), {.command = "score", .use = ArchUse::Score, .tokenizer = false}, false,
       "the score command on 'zodudozu4' models is not part of this build yet"},
      {family("raon1"), {.command = "generate", .images = image}, false, "--image is not supported for raon1"},
      {family("gemma4"), {.command = "generate", .images = image}, false, "--image needs --mmproj"},
      {f.model, {.command = "generate", .images = image}, false, "--image needs --mmproj"},
      {f.model, {.command = "generate"}, true,
       "no GPU back end could be opened (run without --gpu to use the CPU)"},
  };
  for (const Case& c : cases) {
    Engine e = testing_support::default_engine();
    e.mmproj = "none";
    e.gpu = c.gpu;
    bool loaded = false;
    EngineRequest request = c.request;
    request.before_runner = [&](std::uint64_t) -> Result<void> {
      loaded = true;
      return {};
    };
    auto en = open_engine(e, c.model, request);
    ASSERT_FALSE(en) << c.message;
    // A --gpu refusal carries the factory's reason (which depends on the
    // machine's devices) as its cause.
    EXPECT_EQ(c.gpu ? en.error().message() : en.error().full(), c.message);
    EXPECT_FALSE(loaded) << c.message;
  }
  // A family that does not run the command at all says what it runs, as the
  // configuration reader does.
  Engine e = testing_support::default_engine();
  auto en = open_engine(e, family("gemma4"), {.command = "perplexity", .use = ArchUse::Perplexity});
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().full(), "'gemma4' models run with chat, generate, bench and serve only");
}

TEST(OpenEngine, HooksSeeTheFileBeforeTheLoadAndTheVocabularyAfter) {
  SeamFixture f;
  Engine e = testing_support::default_engine();
  EngineRequest request{.command = "perplexity", .use = ArchUse::Perplexity};
  request.before_load = [](const GgufFile& file, const ModelTokenizer* tokenizer, Engine& engine) -> Result<void> {
    if (!tokenizer || !gguf_architecture(file)) return fail("no tokenizer or architecture");
    engine.ctx = 300;
    return {};
  };
  request.before_runner = [](std::uint64_t vocab) -> Result<void> { return fail("refused at vocabulary {}", vocab); };
  auto en = open_engine(e, f.model, request);
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().full(), fmt::format("refused at vocabulary {}", fixture::tiny_vocab_size()));
  EXPECT_EQ(e.ctx, 300u);
}

// A size in MB whose bytes overflow is refused naming its option.
TEST(OpenEngine, OverflowingMegabytesAreRefused) {
  SeamFixture f;
  Engine e = testing_support::default_engine();
  e.max_ram = std::uint64_t{1} << 44;
  auto en = open_engine(e, f.model, {.command = "generate"});
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().full(), "--max-ram 17592186044416: too large (the value in bytes does not fit 64 bits)");
  e = testing_support::default_engine();
  e.vram_margin = {"0:17592186044416"};
  auto margins = apply_family_vram_margins(e);
  ASSERT_FALSE(margins);
  EXPECT_NE(margins.error().full().find("--vram-margin 17592186044416: too large"), std::string::npos)
      << margins.error().full();
}

}  // namespace
}  // namespace torvex

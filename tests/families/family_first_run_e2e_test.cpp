// What a user sees first of the eight family engines, through the built
// executable: a run that asked for no GPU says in one note line that none
// opened (a run with --gpu is told why), and a served family model tells
// its clients one slot count and, while loading and after, no context but
// its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "support/built_paths.hpp"
#include "families/deepseek/deepseek_model.hpp"
#include "families/gemma4/gemma4_model.hpp"
#include "families/gigachat4/gigachat4_model.hpp"
#include "families/glm/glm_model.hpp"
#include "families/hy4/hy4_model.hpp"
#include "families/inkling2/inkling2_model.hpp"
#include "families/kolibri/kolibri_model.hpp"
#include "families/raon/raon_model.hpp"
#include "json/json.hpp"
#include "serve/chat_answers.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

struct Family {
  const char* arch;
  fixture::FamilyModelOptions options;
};

std::vector<Family> families() {
  return {{"gemma4", fixture::gemma4_options(fixture::Gemma4Shape{})},
          {"zuzuzur1", test::kolibri_options()},
          {"deepseek41", test::deepseek_options()},
          {"glm5-next", test::glm_options()},
          {"hy_v4_flash", test::hy4_options()},
          {"zodudozu4", test::gigachat4_options()},
          {"raon1", test::raon_options()},
          {"inkling2", test::inkling2_options()}};
}

std::vector<std::string> env_of(const fixture::TempDir& dir) {
  return test::exe_env(dir.path(), {"PATH=/usr/bin:/bin", "TORVEX_WARMUP=0"});
}

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0, start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.substr(start, end - start).find(part) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

constexpr const char* kNote = "note: no GPU opens, running on the CPU (--gpu asks for one and says why not)\n";

// This machine opens no GPU back end (no driver; the suite's lavapipe is no
// GPU): a run that did not ask for one prints the one note, a run with
// --gpu the reason.
TEST(FamilyFirstRun, AProbeThatFindsNoGpuIsOneNoteAndGpuSaysWhy) {
  fixture::TempDir dir;
  for (const Family& f : families()) {
    SCOPED_TRACE(f.arch);
    const std::string path = fixture::write_family_model(dir, f.options, std::string(f.arch) + ".gguf");
    const std::vector<std::string> gen = {"generate", "--model", path, "--prompt", "Hello", "-n", "2"};
    const test::Outcome plain = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), gen, env_of(dir));
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_FALSE(plain.out.empty());
    EXPECT_EQ(lines_with(plain.err, "GPU"), 1u) << plain.err;
    EXPECT_NE(plain.err.find(kNote), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find("no GPU backend loads"), std::string::npos) << plain.err;

    std::vector<std::string> asked = gen;
    asked.push_back("--gpu");
    const test::Outcome gpu = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), asked, env_of(dir));
    ASSERT_EQ(gpu.status, 0) << gpu.err;
    EXPECT_EQ(gpu.out, plain.out);
    EXPECT_NE(gpu.err.find("GPU 0: no GPU backend loads: CUDA: "), std::string::npos) << gpu.err;
    EXPECT_NE(gpu.err.find("; running without it\n"), std::string::npos) << gpu.err;
    EXPECT_EQ(gpu.err.find("note: no GPU opens"), std::string::npos) << gpu.err;
  }
}

// The other commands of one family take the same road: the note, once.
TEST(FamilyFirstRun, ChatAndBenchPrintTheNoteOnce) {
  fixture::TempDir dir;
  const std::string path = fixture::write_family_model(dir, test::hy4_options(), "hy.gguf");
  const test::Outcome chat =
      test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), {"chat", "--model", path, "-n", "2"}, env_of(dir), "Hello\nAgain\n");
  ASSERT_EQ(chat.status, 0) << chat.err;
  EXPECT_EQ(lines_with(chat.err, "GPU"), 1u) << chat.err;
  EXPECT_NE(chat.err.find(kNote), std::string::npos) << chat.err;
  const test::Outcome bench = test::run_exe(
      torvex::test::built(TORVEX_EXE), dir.path(), {"bench", "--model", path, "--pp", "4", "--tg", "2", "--reps", "1"}, env_of(dir));
  ASSERT_EQ(bench.status, 0) << bench.err;
  EXPECT_EQ(lines_with(bench.err, "GPU"), 1u) << bench.err;
}

// From the first answer on, /v1/models and /props give the model's own
// context (never the --ctx default the family does not use), and /health
// and /props the same slot count.
TEST(FamilyFirstRun, ServedFamilyModelsGiveTheirContextAndOneSlotCount) {
  fixture::TempDir dir;
  test::Hy4Shape h;
  h.ctx = 600;
  const std::string path = fixture::write_family_model(dir, test::hy4_options(h), "hy.gguf");
  test::Server s(torvex::test::built(TORVEX_EXE), dir.path(), {"serve", "--addr", "127.0.0.1:0", "--model", path},
                 test::exe_env(dir.path(), {"PATH=/usr/bin:/bin"}));
  ASSERT_NE(s.port(), 0) << s.err();
  bool loaded = false;
  for (int i = 0; i < 3000 && !loaded; ++i) {
    const test::HttpAnswer models = test::curl({s.url("/v1/models")});
    ASSERT_EQ(models.status, 200) << models.body;
    const JsonValue v = test::answer_json(models.body);
    const JsonValue* data = v.find("data");
    ASSERT_TRUE(data);
    if (data->size() > 0) {
      const std::string n_ctx = test::text_at(v, {"data", "0", "meta", "n_ctx"});
      EXPECT_TRUE(n_ctx == "600" || n_ctx == "null") << models.body;
    }
    loaded = test::curl({s.url("/health")}).status == 200;
    if (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(loaded) << s.err();
  const JsonValue models = test::answer_json(test::curl({s.url("/v1/models")}).body);
  EXPECT_EQ(test::text_at(models, {"data", "0", "meta", "n_ctx"}), "600");
  const JsonValue health = test::answer_json(test::curl({s.url("/health")}).body);
  const JsonValue props = test::answer_json(test::curl({s.url("/props")}).body);
  EXPECT_EQ(test::text_at(health, {"slots"}), "1");
  EXPECT_EQ(test::text_at(props, {"total_slots"}), "1");
  EXPECT_EQ(test::text_at(props, {"default_generation_settings", "n_ctx"}), "600");
}

// An answer that cannot be written is an error: generate of every family and
// check of every family engine (gemma4's check is the GPU preflight, which
// wants a device) with standard output on a full device end with a non-zero
// status and say why on standard error.
TEST(FamilyFirstRun, AnAnswerThatCannotBeWrittenFails) {
  fixture::TempDir dir;
  std::string env;
  for (const std::string& e : env_of(dir)) env += fmt::format(" '{}'", e);
  for (const Family& f : families()) {
    SCOPED_TRACE(f.arch);
    const std::string path = fixture::write_family_model(dir, f.options, std::string(f.arch) + ".gguf");
    for (const char* args : {"generate --prompt Hello -n 2", "check"}) {
      if (std::string_view(args) == "check" && std::string_view(f.arch) == "gemma4") continue;
      SCOPED_TRACE(args);
      const std::string err = dir.file("full.err");
      const std::string cmd = fmt::format("cd '{}' && env -i{} '{}' {} --model '{}' >/dev/full 2>'{}'", dir.path(),
                                          env, torvex::test::built(TORVEX_EXE), args, path, err);
      EXPECT_NE(test::run_command(cmd).status, 0) << cmd;
      const std::vector<std::uint8_t> bytes = fixture::read_bytes(err);
      const std::string text(bytes.begin(), bytes.end());
      EXPECT_NE(text.find("write standard output: No space left on device"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace torvex

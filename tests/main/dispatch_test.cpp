/*
 * Checks what the command line turns into before a model runs: adapter arguments, warnings about
 * draft options that have no effect, the default models folder, and the values start-up leaves for
 * later code. The first two tests compare return values against tables. The other two work on
 * state of the whole process, namely environment variables, the explicit context and a run switch.
 * Their lines therefore build on each other and must keep their order.
 */
#include "main/dispatch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/run_env.hpp"
#include "config/architecture.hpp"
#include "main/entry.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

TEST(Dispatch, LoraArgs) {
  struct Case {
    const char* text;
    const char* path;
    float scale;
  };
  // A suffix after the last colon is a scale only if it reads as a number. In "C:\\lora\\a.gguf"
  // the text after the colon is a path, so the whole stays the path with scale 1; adding ":2"
  // splits at the later colon. An empty suffix is no number either, so that colon stays in the
  // path.
  const Case cases[] = {
      {"adapter.gguf:0.5", "adapter.gguf", 0.5f},
      {"adapter.gguf", "adapter.gguf", 1.0f},
      {"C:\\lora\\a.gguf", "C:\\lora\\a.gguf", 1.0f},
      {"C:\\lora\\a.gguf:2", "C:\\lora\\a.gguf", 2.0f},
      {"dir:x/a.gguf:", "dir:x/a.gguf:", 1.0f},
      {"a.gguf:1e-1", "a.gguf", 0.1f},
  };
  for (const auto& c : cases) {
    LoraArg a = parse_lora_arg(c.text);
    EXPECT_EQ(a.path, c.path) << c.text;
    EXPECT_EQ(a.scale, c.scale) << c.text;
  }
}

TEST(Dispatch, IgnoredDraftWarnings) {
  struct Case {
    const char* arch;
    std::optional<std::uint64_t> mtp;
    bool mtp_model, draft_model;
    const char* spec_type;
    std::vector<std::string> warnings;
    ArchUse use = ArchUse::Generate;
  };
  const std::string none = "warning: 'glm5-next' models decode without drafts: --mtp, --mtp-model, --draft-model and --spec-type are ignored";
  // An option counts when it asks for drafts: --mtp 0 brings no warning where 2 does. The rows for
  // 'raon1' show that the same options can be accepted in chat and ignored in serve.
  const Case cases[] = {
      {"glm5-next", 2, false, false, "none", {none}},
      {"glm5-next", 0, false, false, "none", {}},
      {"glm5-next", std::nullopt, false, false, "suffix", {none}},
      {"zodudozu4", 3, false, false, "none", {"warning: 'zodudozu4' models draft one MTP token a step: --mtp counts as 1"}},
      {"zodudozu4", 1, false, false, "none", {}},
      {"zodudozu4", 1, false, false, "ngram-mod",
       {"warning: 'zodudozu4' models draft only with the MTP block of the file: --mtp-model, --draft-model and --spec-type are ignored"}},
      {"inkling2_loop", std::nullopt, true, false, "none",
       {"warning: 'inkling2_loop' models have no MTP drafts: --mtp and --mtp-model are ignored"}},
      {"inkling2_loop", std::nullopt, false, true, "none", {}},
      {"qwen35", 4, true, true, "suffix", {}},
      // raon1 takes a DFlash draft model in chat and generate, nothing else.
      {"raon1", std::nullopt, false, true, "none", {}},
      {"raon1", std::nullopt, false, true, "none", {}, ArchUse::Chat},
      {"raon1", 2, false, true, "suffix",
       {"warning: 'raon1' models draft only with a DFlash model (--draft-model): --mtp, --mtp-model and --spec-type are "
        "ignored"}},
      {"raon1", std::nullopt, false, true, "none",
       {"warning: 'raon1' models take a draft model in chat and generate only: here --mtp, --mtp-model, --draft-model "
        "and --spec-type are ignored"},
       ArchUse::Serve},
      {"raon1", std::nullopt, false, false, "none", {}, ArchUse::Serve},
  };
  for (const auto& c : cases) {
    Engine e;
    e.mtp = c.mtp;
    if (c.mtp_model) e.mtp_model = "mtp.gguf";
    if (c.draft_model) e.draft_model = "draft.gguf";
    e.spec_type = c.spec_type;
    // The whole list is compared, so an extra warning or another order fails too.
    EXPECT_EQ(ignored_draft_warnings(c.arch, e, c.use), c.warnings) << c.arch;
  }
  EXPECT_EQ(find_architecture("inkling2")->family, "inkling2");
  // The lookup needs the full name: a mere beginning of "inkling2" finds nothing.
  EXPECT_EQ(find_architecture("inkling"), nullptr);
}

TEST(Dispatch, DefaultModelsDir) {
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(default_models_dir().value(), "/data/pelmoro_torvex/models");
  // An empty XDG_DATA_HOME counts as unset, so the folder under HOME is used.
  setenv("XDG_DATA_HOME", "", 1);
  unsetenv("LOCALAPPDATA");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_models_dir().value(), "/home/u/.local/share/pelmoro_torvex/models");
  // HOME is still set here, which shows that LOCALAPPDATA goes before it.
  setenv("LOCALAPPDATA", "/local", 1);
  EXPECT_EQ(default_models_dir().value(), "/local/pelmoro_torvex/models");
  unsetenv("LOCALAPPDATA");
}

// Start-up keeps an explicit --ctx and the --ple file for later code, also
// when they come from a preset file, and never a defaulted --ctx.
TEST(Startup, ExplicitContextAndPleFile) {
  set_explicit_ctx(0);
  set_run_switch("TORVEX_PLE", std::nullopt);
  // The result of the run is not looked at, just what start-up recorded. Without --ctx the
  // recorded value stays 0, which means not given.
  run_process({"pelmorotorvex", "chat", "--model", "m.gguf"});
  EXPECT_EQ(explicit_ctx(), 0u);
  run_process({"pelmorotorvex", "chat", "--model", "m.gguf", "--ctx", "8192", "--ple", "table-PLE.gguf"});
  EXPECT_EQ(explicit_ctx(), 8192u);
  // A run switch, never the process environment.
  EXPECT_EQ(run_switch("TORVEX_PLE"), "table-PLE.gguf");
  EXPECT_FALSE(std::getenv("TORVEX_PLE"));

  // Without this reset the 8192 of the run before would remain, and the check could not tell where
  // the value came from.
  set_explicit_ctx(0);
  std::string p = ::testing::TempDir() + "/torvex_ctx.preset";
  FILE* f = std::fopen(p.c_str(), "w");
  std::fputs("ctx = 16384\n", f);
  std::fclose(f);
  run_process({"pelmorotorvex", "generate", "--preset", p, "--model", "m.gguf", "--prompt", "hi"});
  EXPECT_EQ(explicit_ctx(), 16384u);
  ASSERT_TRUE(applied_preset());
  EXPECT_EQ(applied_preset()->names, std::vector<std::string>{"ctx"});
  // Later tests of this process start from a run without these values.
  set_run_switch("TORVEX_PLE", std::nullopt);
  set_explicit_ctx(0);
}

}  // namespace
}  // namespace torvex

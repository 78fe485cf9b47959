/*
 * Follows a preset from its text to the settings a command ends up with. `parse_preset_text`
 * splits the text into named items, `merge_preset` puts them as flags between the command and the
 * user's own arguments, and `args::parse` with `read_cli_command` then shows which value takes
 * effect. The text tests work on strings, while the merge tests write real files to a temporary
 * folder. The last test covers the record of the applied preset that `setting_source` consults.
 */
#include "term/preset.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "term/cli.hpp"

namespace torvex {
namespace {

using V = std::vector<std::string>;

TEST(PresetText, LinesItemsAndComments) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, V>> entries;  // name, items
  };
  // Inside brackets both spaces and commas separate items, and a doubled comma adds no empty one.
  // `[]` gives no items, but `[""]` gives one empty item. In double quotes a backslash is dropped
  // and the next character kept, so `\n` yields a plain `n`; single quotes keep backslashes as
  // they are. Unicode spaces around names and values are trimmed like ASCII ones.
  const Case cases[] = {
      {"# only a comment\n\n   \n  # indented comment\n", {}},
      {"ctx = 8192\r\nfast_cpu=true   # trailing comment\n", {{"ctx", {"8192"}}, {"fast_cpu", {"true"}}}},
      {"image = [a.png, \"b c.png\", 'd.png']", {{"image", {"a.png", "b c.png", "d.png"}}}},
      {"image = [a.png b.png,,c.png]  # three", {{"image", {"a.png", "b.png", "c.png"}}}},
      {"image = []", {{"image", {}}}},
      {"image = [\"\"]", {{"image", {""}}}},
      {"system = \"a # not a comment\"   # comment", {{"system", {"a # not a comment"}}}},
      {"system = \"say \\\"hi\\\" \\\\ \\n\"", {{"system", {"say \"hi\" \\ n"}}}},
      {"system = 'back\\slash'", {{"system", {"back\\slash"}}}},
      {"addr = a=b\"c", {{"addr", {"a=b\"c"}}}},
      {"\u3000ctx\u00a0=\u2003512\u3000", {{"ctx", {"512"}}}},
  };
  for (const auto& c : cases) {
    auto r = parse_preset_text(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().full();
    // Has to stop the test on a mismatch, as the loop below indexes the result by the expected
    // count.
    ASSERT_EQ(r->size(), c.entries.size()) << c.text;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ((*r)[i].name, c.entries[i].first) << c.text;
      EXPECT_EQ((*r)[i].items, c.entries[i].second) << c.text;
    }
  }
  // Every line counts for the numbering, also skipped ones.
  auto numbered = parse_preset_text("# a\n\nctx = 1\n");
  ASSERT_TRUE(numbered);
  EXPECT_EQ((*numbered)[0].line, 3u);
}

TEST(PresetText, Refusals) {
  // Several values need brackets, whether a space or a comma parts them. A lone `""` is refused
  // although `[""]` is accepted in the table above. The message quotes the value as written, with
  // its quotes and any `#` part, so the user can find it in the file.
  const std::pair<const char*, const char*> cases[] = {
      {"# ok\nctx 8192", "line 2: `name = value`, not \"ctx 8192\""},
      {"c.tx = 1", "line 1: bad name \"c.tx\""},
      {" = 1", "line 1: bad name \"\""},
      {"ctx = ", "line 1: bad value \"\""},
      {"system = \"\"", "line 1: bad value \"\\\"\\\"\""},
      {"image = a.png b.png", "line 1: bad value \"a.png b.png\""},
      {"image = a.png,b.png", "line 1: bad value \"a.png,b.png\""},
      {"image = [a.png", "line 1: bad value \"[a.png\""},
      {"image = [a.png # c]", "line 1: bad value \"[a.png # c]\""},
      {"image = [a.png] b", "line 1: bad value \"[a.png] b\""},
      {"system = \"open", "line 1: bad value \"\\\"open\""},
      {"ctx = # nothing", "line 1: bad value \"# nothing\""},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_preset_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().full(), message) << text;
  }
}

class PresetMergeTest : public ::testing::Test {
 protected:
  // The folder is shared by the tests of one process, so they write under different file names.
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("torvex_preset_merge." + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
  args::CommandDef tree = build_command_tree();
  args::CommandDef cli = build_cli();
};

// Covers the forms an entry can take. A true switch becomes a bare flag, a list repeats its flag
// per item, and underscores turn into dashes. `gpu = false` adds no argument yet counts as
// applied, while `think = false` has to be spelled out as `--think=false`. `temp` is dropped from
// both the arguments and the names because the command line gives it.
TEST_F(PresetMergeTest, InsertsUnderTheCommandLine) {
  std::string p = write("a.preset",
                        "ctx = 8192\n"
                        "fast_cpu = true\n"
                        "gpu = false\n"
                        "think = false\n"
                        "image = [a.png, \"b c.png\", c.png]\n"
                        "addr = 0.0.0.0:1\n"   // a serve option: skipped for chat
                        "temp = 0.7\n");
  V raw = {"pelmorotorvex", "chat", "--model", "m.gguf", "--temp=0.2", "--preset", p};
  auto r = merge_preset(tree, raw);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->args, (V{"pelmorotorvex", "chat", "--ctx=8192", "--fast-cpu", "--think=false", "--image=a.png",
                        "--image=b c.png", "--image=c.png", "--model", "m.gguf", "--temp=0.2", "--preset", p}));
  ASSERT_TRUE(r->applied);
  EXPECT_EQ(r->applied->path, p);
  EXPECT_EQ(r->applied->names, (V{"ctx", "fast-cpu", "gpu", "think", "image"}));

  // The merged list parses: the preset's false keeps thinking off, the
  // command line's temperature wins over the file's.
  auto m = args::parse(cli, r->args);
  ASSERT_TRUE(m) << m.error().text;
  auto cmd = read_cli_command(*m);
  const auto& chat = std::get<cli::Chat>(*cmd);
  EXPECT_EQ(chat.engine.ctx, 8192u);
  EXPECT_TRUE(chat.engine.fast_cpu);
  // False because no `--gpu` was passed on; for this switch, leaving the flag out is how the
  // preset's value is expressed.
  EXPECT_FALSE(chat.engine.gpu);
  EXPECT_FALSE(chat.engine.think_default);
  EXPECT_EQ(chat.engine.temp, 0.2f);
  EXPECT_EQ(chat.image, (V{"a.png", "b c.png", "c.png"}));
  // To the parser a merged value looks like one the user typed. That a setting came from the
  // preset is known from `applied->names` alone.
  EXPECT_EQ(m->subcommand->source("ctx"), args::Source::CommandLine);
}

TEST_F(PresetMergeTest, CommandLineWinsInBothForms) {
  std::string p = write("ctx.preset", "ctx = 8192\n");
  // The flag may come as two arguments or as one with `=`. Both must be recognised as giving
  // `ctx`, and a preset value that loses is not reported as applied.
  for (V tail : {V{"--ctx", "4096"}, V{"--ctx=4096"}}) {
    V raw = {"pelmorotorvex", "chat", "--preset=" + p, "--model", "m"};
    raw.insert(raw.end(), tail.begin(), tail.end());
    auto r = merge_preset(tree, raw);
    ASSERT_TRUE(r);
    auto m = args::parse(cli, r->args);
    ASSERT_TRUE(m) << m.error().text;
    EXPECT_EQ(std::get<cli::Chat>(*read_cli_command(*m)).engine.ctx, 4096u);
    EXPECT_TRUE(r->applied->names.empty());
  }
}

TEST_F(PresetMergeTest, CommentsOnlyAppliesNothing) {
  std::string p = write("empty.preset", "# tuning\n\n# none yet\n");
  V raw = {"pelmorotorvex", "serve", "--preset", p};
  auto r = merge_preset(tree, raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->args, raw);
  // `applied` is set even when the file contributes nothing, so an empty preset can be told from
  // no preset, where it is empty.
  ASSERT_TRUE(r->applied);
  EXPECT_TRUE(r->applied->names.empty());
}

TEST_F(PresetMergeTest, NoPresetLeavesTheArguments) {
  V raw = {"pelmorotorvex", "chat", "--model", "m"};
  auto r = merge_preset(tree, raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->args, raw);
  EXPECT_FALSE(r->applied);
}

TEST_F(PresetMergeTest, Refusals) {
  std::string bad_switch = write("switch.preset", "\n\ngpu = yes\n");
  std::string unknown = write("unknown.preset", "frobnicate = 1\n");
  std::string preset_key = write("self.preset", "preset = other\n");
  std::string bad_line = write("line.preset", "ctx 1\n");
  std::string missing = (dir / "missing.preset").string();
  struct Case {
    V raw;
    std::string message;
  };
  // Errors about an entry's meaning start with `path:line:`, whereas those from the text parser
  // keep their own `line N:` after the path. A preset cannot name another preset. `--preset`
  // before the command is refused even though a command follows.
  const Case cases[] = {
      {{"pelmorotorvex", "chat", "--preset", bad_switch}, bad_switch + ":3: `gpu` is true or false"},
      {{"pelmorotorvex", "chat", "--preset", unknown}, unknown + ":1: `frobnicate` is not a flag of any command"},
      {{"pelmorotorvex", "chat", "--preset", preset_key}, preset_key + ":1: `preset` is not a flag of any command"},
      {{"pelmorotorvex", "chat", "--preset", bad_line}, bad_line + ": line 1: `name = value`, not \"ctx 1\""},
      {{"pelmorotorvex", "chat", "--preset", missing},
       "--preset " + missing + ": No such file or directory (os error 2)"},
      {{"pelmorotorvex", "--preset", "x", "chat"}, "--preset goes after a command, as in `pelmorotorvex serve --preset x`"},
      {{"pelmorotorvex", "chat", "--model", "m", "--preset"}, "--preset needs a file"},
  };
  for (const auto& c : cases) {
    auto r = merge_preset(tree, c.raw);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().full(), c.message);
  }
}

// `statistics` must be accepted as a command name here. `ctx` belongs to another command, so it is
// skipped silently, unlike `frobnicate` above, which no command knows. The four arguments
// therefore come back without additions.
TEST_F(PresetMergeTest, AliasChoosesTheCommand) {
  std::string p = write("stats.preset", "ctx = 1\n");  // not a stats flag: skipped
  auto r = merge_preset(tree, {"pelmorotorvex", "statistics", "--preset", p});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->args.size(), 4u);
}

// The recorded preset is looked at first: `chunk` is in its names and reports `preset` even with
// both booleans true. For `threads`, which it lacks, the first boolean decides for `flag`, then
// the second for `calibration`.
TEST(SettingSource, FlagPresetCalibrationDefault) {
  set_applied_preset(AppliedPreset{"tuning.preset", {"chunk"}});
  EXPECT_STREQ(setting_source("chunk", true, true), "preset");
  EXPECT_STREQ(setting_source("threads", true, true), "flag");
  EXPECT_STREQ(setting_source("threads", false, true), "calibration");
  EXPECT_STREQ(setting_source("threads", false, false), "default");
}

}  // namespace
}  // namespace torvex

// The executable as a user runs it: exit statuses, where each text goes, and
// the help pages against their golden copies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/built_paths.hpp"
#include "http/socket.hpp"
#include "main/dispatch.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace {

namespace fs = std::filesystem;

using torvex::test::Outcome;
using torvex::test::slurp;

// Runs the built executable with the arguments, empty standard input, and
// `env` added to a clean environment.
Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // The process id keeps test processes that run at the same time out of each other's folder. Runs
  // within one process share it.
  fs::path dir = fs::path(::testing::TempDir()) / ("torvex_process_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The home folder does not exist, so no settings of the user can change a result. Entries from
  // `env` come after these.
  std::vector<std::string> full = {"NO_COLOR=1", "HOME=/nonexistent-home"};
  full.insert(full.end(), env.begin(), env.end());
  return torvex::test::run_exe(torvex::test::built(TORVEX_EXE), dir.string(), args, full);
}

// The text after the "[hh:mm:ss] " stamp of a diagnostic; "" when the stamp is missing.
std::string after_stamp(const std::string& line) {
  // The stamp is 11 characters long. The length is tested first, so the indexing after it stays
  // inside the string.
  if (line.size() < 11 || line[0] != '[' || line[3] != ':' || line[6] != ':' || line[9] != ']' || line[10] != ' ') return "";
  // The six digit positions: "[12:34:56] error: x" passes and yields "error: x".
  for (int i : {1, 2, 4, 5, 7, 8})
    if (line[i] < '0' || line[i] > '9') return "";
  return line.substr(11);
}

// Golden texts are read from the source tree and compared whole, so a change in wording or spacing
// means updating the file too.
std::string golden(const char* name) { return slurp(fs::path(torvex::test::built(TORVEX_SOURCE_DIR)) / "tests/main/golden" / name); }

TEST(Process, HelpPagesMatchGolden) {
  Outcome top = run({"--help"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.out, golden("help_top.txt"));
  EXPECT_EQ(top.err, "");
  Outcome gen = run({"generate", "--help"});
  EXPECT_EQ(gen.status, 0);
  EXPECT_EQ(gen.out, golden("help_generate.txt"));
  // Help wins over a missing required option after it.
  EXPECT_EQ(run({"generate", "-h", "--model"}).out, gen.out);
}

TEST(Process, HelpListsGroupsInOrderAndHidesTheAlias) {
  Outcome serve = run({"serve", "--help"});
  ASSERT_EQ(serve.status, 0);
  // One option from each stretch of the page, in the order they must appear. The newline in
  // "--gpu\n" ties the match to the option on a line of its own, not to a mention of it elsewhere.
  std::vector<std::string> order = {"--model <MODEL>", "--mcp <MCP>",  "--api-keys <API_KEYS>", "--slot-save-path <DIR>",
                                    "--gpu\n",         "--mmproj",     "--preset <FILE>",       "-h, --help"};
  size_t at = 0;
  for (const auto& o : order) {
    // The search starts from the previous match, so an option that moved ahead of its predecessor
    // is not found.
    size_t pos = serve.out.find(o, at);
    ASSERT_NE(pos, std::string::npos) << o;
    at = pos;
  }
  Outcome top = run({"--help"});
  // The alias still works, as StatsBeforeAnyRequest runs it; it is only left out of the help.
  EXPECT_EQ(top.out.find("statistics"), std::string::npos);
}

// Status 2 is for a command line the parser refuses, 1 for a command that was accepted and then
// failed, such as a missing model or preset file. A --preset placed before the command also ends
// with 1. Standard output must match exactly, so the error cases also show that nothing is printed
// there.
TEST(Process, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;       // exact standard output
    std::string err_part;  // text standard error must hold
  };
  // Model "m" need not exist: in the cases with status 2 the arguments are refused before any file
  // matters. An empty error text matches any output, so the version cases do not check standard
  // error.
  const std::vector<Case> cases = {
      {{"--version"}, 0, "pelmorotorvex 1.5.0\n", ""},
      {{"-V"}, 0, "pelmorotorvex 1.5.0\n", ""},
      {{"generate"}, 2, "", "error: the following required arguments were not provided:\n  --model <MODEL>\n  --prompt <PROMPT>"},
      {{"generate", "--model", "m", "--prompt", "p", "--top-p", "0"}, 2, "", "must be a number in (0, 1]"},
      {{"bench", "--model", "m", "--json-out", "-"}, 2, "", "`-` is not a file"},
      {{"frobnicate"}, 2, "", "unrecognized subcommand 'frobnicate'"},
      {{"generate", "--model", "m", "--prompt", "p", "--threads", "0"}, 2, "",
       "invalid value '0' for '--threads <THREADS>': must be at least 1"},
      {{"generate", "--model", "m", "--prompt", "p", "--gpu", "--backend", "metal"}, 2, "",
       "invalid value 'metal' for '--backend <BACKEND>': the GPU back ends are cuda, vulkan and hip"},
      {{"check", "--model", "m", "--backend", "Vulkan"}, 2, "", "the GPU back ends are cuda, vulkan and hip"},
      {{"info", "--model", "m", "--gpu"}, 2, "", "unexpected argument '--gpu' found"},
      {{"serve", "--version"}, 2, "", "unexpected argument '--version' found"},
      {{"info", "--model", "/nonexistent/m.gguf"}, 1, "", "/nonexistent/m.gguf"},
      {{"generate", "--model", "/nonexistent/m.gguf", "--prompt", "p"}, 1, "", "error: open /nonexistent/m.gguf"},
      {{"chat", "--preset", "/nonexistent/p.preset", "--model", "m"},
       1,
       "",
       "error: --preset /nonexistent/p.preset: No such file or directory (os error 2)"},
      {{"--preset", "p.preset", "chat"}, 1, "", "error: --preset goes after a command, as in `pelmorotorvex serve --preset p.preset`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
  }
}

TEST(Process, ErrorIsOneStampedLine) {
  Outcome r = run({"info", "--model", "/nonexistent/torvex-model.gguf"});
  EXPECT_EQ(r.status, 1);
  const std::string line = after_stamp(r.err);
  EXPECT_TRUE(line.starts_with("error: ")) << r.err;
  // The first newline must be the last character, which means one line. Without a stamp `line`
  // would be empty and both sides would be npos; the check for "error: " above catches that case.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << r.err;
  EXPECT_NE(line.find("/nonexistent/torvex-model.gguf"), std::string::npos) << r.err;
}

TEST(Process, PresetValuesMeetTheParser) {
  fs::path p = fs::path(::testing::TempDir()) / ("torvex_word_ctx." + std::to_string(::getpid()) + ".preset");
  // A value from a preset goes through the same checks as a typed one: the message names --ctx and
  // the status is 2, although the option was never on the command line.
  std::ofstream(p) << "ctx = word\n";
  Outcome r = run({"chat", "--model", "m", "--preset", p.string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid value 'word' for '--ctx <CTX>'"), std::string::npos) << r.err;
}

TEST(Process, StatsBeforeAnyRequest) {
  fs::path data = fs::path(::testing::TempDir()) / ("torvex_stats_data." + std::to_string(::getpid()));
  // Process ids are reused, so a folder of the same name may remain from an earlier run and hold
  // recorded requests.
  fs::remove_all(data);
  // Both names must print the same text. The second pass also shows that the first did not count
  // itself as a request.
  for (const char* name : {"stats", "statistics"}) {
    Outcome r = run({name}, {"XDG_DATA_HOME=" + data.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "no requests recorded yet in " + (data / "pelmoro_torvex" / "usage.json").string() + "\n");
  }
}

TEST(Process, NoSubcommandRunsServeAndWaitsForEnter) {
  // A failing serve: the error, then the request to press Enter.
  Outcome r = run({}, {"TORVEX_API_KEY="});
  EXPECT_EQ(r.status, 1);
  // Comparing everything after the first stamp shows that the request to press Enter has no stamp
  // of its own.
  EXPECT_EQ(after_stamp(r.err), "error: empty API key\npress Enter to close\n") << r.err;
}

TEST(Process, NoSubcommandOpensTheRunningServerWhenTheAddressIsTaken) {
  // The run without a subcommand is `serve --gpu --open` on 127.0.0.1:8080;
  // with the address taken it opens the page of the server already there
  // (no browser here) and ends with status 0.
  auto held = torvex::listen_on("127.0.0.1:8080");
  // `held` lives to the end of the test, so the address stays taken while the child runs. The
  // useless PATH leaves no browser to be found, which makes the program print the address instead.
  Outcome r = run({}, {"PATH=/nonexistent"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("could not open a browser ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("open http://127.0.0.1:8080/"), std::string::npos) << r.err;
}

}  // namespace

namespace info_test {

using torvex::GgufValue;
using torvex::QuantType;

// A small hybrid model file: three encodings among its tensors and one type
// id that names no encoding.
std::string write_info_model(const torvex::fixture::TempDir& dir) {
  // The keys describe a model of four blocks with both attention and state-space sizes. The
  // tensors are only as many as the encoding counts need, not a model that could run.
  torvex::fixture::GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("qwen35"))
      .kv("qwen35.block_count", GgufValue::u32(4))
      .kv("qwen35.embedding_length", GgufValue::u32(64))
      .kv("qwen35.attention.head_count", GgufValue::u32(4))
      .kv("qwen35.attention.head_count_kv", GgufValue::u32(2))
      .kv("qwen35.attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f))
      .kv("qwen35.ssm.inner_size", GgufValue::u32(64))
      .kv("qwen35.ssm.state_size", GgufValue::u32(16))
      .kv("qwen35.ssm.group_count", GgufValue::u32(2))
      .kv("qwen35.ssm.time_step_rank", GgufValue::u32(4))
      .kv("qwen35.ssm.conv_kernel", GgufValue::u32(4))
      .kv("qwen35.feed_forward_length", GgufValue::u32(128));
  b.filled_tensor("token_embd.weight", {64, 32}, QuantType::Q8_0);
  // One norm and one feed-forward tensor per block give four F32 and four Q4K, next to the single
  // Q8_0 embedding.
  for (int i = 0; i < 4; ++i) {
    b.filled_tensor("blk." + std::to_string(i) + ".attn_norm.weight", {64}, QuantType::F32);
    b.filled_tensor("blk." + std::to_string(i) + ".ffn_up.weight", {64, 128}, QuantType::Q4K);
  }
  // Type id 200 is passed as a number along with its 16 raw bytes, since it has no encoding to
  // work out a size from. The info command must still succeed on such a file.
  b.tensor("odd.weight", {4}, 200, std::vector<std::uint8_t>(16, 0));
  return b.write_to(dir, "info-model.gguf");
}

}  // namespace info_test

TEST(Process, InfoPrintsConfigurationAndEncodingCounts) {
  torvex::fixture::TempDir dir;
  const std::string model = info_test::write_info_model(dir);
  Outcome r = run({"info", "--model", model});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, golden("info.txt"));

  Outcome missing = run({"info", "--model", dir.file("absent.gguf")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("absent.gguf"), std::string::npos) << missing.err;
}

TEST(Process, InfoCountColumns) {
  // Counts are right-aligned in five columns and widen past them.
  torvex::GgufFile file;
  // 123456 has six digits, one more than the column holds. Calling the text function on a table in
  // memory avoids writing a file with that many tensors.
  for (int i = 0; i < 123456; ++i) {
    std::string name = "t";
    name += std::to_string(i);
    file.tensors[name] = torvex::TensorInfo{name, {32}, 0, 0, 8};  // Q8_0
  }
  file.tensors["u"] = torvex::TensorInfo{"u", {32}, 0, 0, 0};  // F32
  const std::string text = torvex::model_info_text(file, torvex::ModelConfig{});
  // F32 is padded to five characters and comes first, although its tensor was added last. The
  // leading brace ties the counts to the end of the configuration.
  EXPECT_NE(text.find("}\n    1 F32\n123456 Q8_0\n"), std::string::npos) << text.substr(text.size() - 60);
}

namespace {

// The score command reads and checks its whole input before it opens the model.
TEST(Process, ScoreInputIsCheckedBeforeTheModel) {
  torvex::fixture::TempDir dir;
  struct Case {
    const char* input;
    const char* err_part;
  };
  // The model path is missing in every case, so the order of the checks shows in the message:
  // faulty input is reported as such, and only the last, valid input gets as far as opening the
  // model. Ids must be written as integers, so 5.0 is refused, and so is text after the closing
  // brace.
  const Case cases[] = {
      {R"({"prompt": [], "continuation": [1]})", "error: empty prompt or continuation"},
      {R"({"prompt": [1], "continuation": [5.0]})", "error: bad id"},
      {R"({"prompt": [1]})", "error: missing continuation"},
      {R"({"prompt": [1], "continuation": [2]} trailing)", "error: "},
      {R"({"prompt": [1], "continuation": [2]})", "error: open /nonexistent/m.gguf"},
  };
  for (const auto& c : cases) {
    std::string path = dir.file("input.json");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // child starts. Opening it again truncates the previous case's input.
    std::ofstream(path) << c.input;
    Outcome r = run({"score", "--model", "/nonexistent/m.gguf", "--input", path});
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.input << "\n" << r.err;
  }
  // With both files missing, the error names the input file, which again puts it ahead of the
  // model.
  Outcome missing = run({"score", "--model", "/nonexistent/m.gguf", "--input", dir.file("none.json")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("none.json"), std::string::npos) << missing.err;
}

}  // namespace

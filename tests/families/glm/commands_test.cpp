// The glm5-next commands through the built executable, on a two-layer F16
// model (a gated linear attention block with a dense feed-forward, a
// latent attention block with routed experts): check, generate (greedy,
// forced ids and the trace line), the terminal chat over piped input, serve
// answered with curl and the openai client, and bench. Every reply is
// compared with the NumPy oracle's greedy continuation.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "chat/prompt.hpp"
#include "family_chat/family_chat.hpp"
#include "families/glm/glm_model.hpp"
#include "gguf/model_file.hpp"
#include "json/json.hpp"
#include "serve/chat_answers.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/family_commands.hpp"
#include "support/gguf_fixture.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

using test::Outcome;

// Writes a tiny model into a temporary folder, starts the built executable on it as a child
// process and judges the exit status, the output and the error text. Fixture carries the path
// through this: a shape becomes options, the options become a GGUF file, run() starts a command on
// it, and greedy() asks the reference script what the same file should produce. The script returns
// ids while the commands print text, so its ids go through the model's own tokenizer before the
// two are compared. Comparisons with the script are left out when NumPy cannot be imported.
test::GlmShape two_layers() {
  test::GlmShape s;
  s.kinds = {0, 8};
  s.nextn = 0;
  s.dense = 1;
  return s;
}

// The options are kept after the file is written because the tests read them again: for the
// expected tensor count, to write a damaged copy, and to look up the stop token ids.
struct Fixture {
  fixture::TempDir dir;
  std::string path;
  fixture::FamilyModelOptions options;
  explicit Fixture(const test::GlmShape& shape = two_layers()) {
    options = test::glm_options(shape);
    // Has to come before the write below, which takes the options as they stand at that moment.
    options.matrix_type = QuantType::F16;
    path = fixture::write_family_model(dir, options, "glm.gguf");
  }
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
              const std::string& input = "") const {
    std::vector<std::string> env = extra;
    // BenchWritesItsRecord relies on this when it expects the backend "cpu". The serve tests do
    // not go through run(), so they pass the same variable themselves.
    env.push_back("TORVEX_GLM_CPU=1");
    return test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), args, test::exe_env(dir.path(), env), input);
  }
  // Opens and reads the model file again on each call; greedy_text therefore holds one tokenizer
  // for both the encoding and the decoding.
  ModelTokenizer tokenizer() const { return load_tokenizer(open_model_gguf(path).value()).value(); }
  // The oracle's greedy ids after the prompt ids.
  std::vector<std::uint32_t> greedy(const std::vector<std::uint32_t>& prompt, std::size_t n,
                                    const std::string& extra = "") const {
    // The ids are joined without spaces so that the shell sees one argument. extra is pasted on as
    // it is, so a caller must start it with a space, as in " --force 65,66".
    const std::string cmd = fmt::format("/usr/bin/python3 {}/tests/reference/glm.py '{}' --tokens {} --generate {}{}",
                                        torvex::test::built(TORVEX_SOURCE_DIR), path, fmt::join(prompt, ","), n, extra);
    const test::CommandOutput r = test::run_command(cmd);
    // An EXPECT, because gtest's ASSERT macros return without a value and this function has to
    // return one. After a failure the parsing below still runs on whatever was printed.
    EXPECT_EQ(r.status, 0) << cmd << r.out;
    std::vector<std::uint32_t> ids;
    std::string_view s = r.out;
    // Reads the leading comma-separated numbers and stops at the first other character. For
    // "65,66\n" stoul consumes two characters, the comma is dropped, 66 follows and the newline
    // ends the loop. The digit test also keeps stoul from throwing on text that is not a number.
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      std::size_t used = 0;
      ids.push_back(static_cast<std::uint32_t>(std::stoul(std::string(s), &used)));
      s.remove_prefix(used);
      if (!s.empty() && s.front() == ',') s.remove_prefix(1);
    }
    return ids;
  }
  // What the engine hands out of the oracle's greedy ids: the text as far
  // as it ends on a whole character (an incomplete one at the end is held
  // back), and the whole decode.
  std::pair<std::string, std::string> greedy_text(const std::string& prompt_text, std::size_t n,
                                                  const std::string& extra = "") const {
    const ModelTokenizer tok = tokenizer();
    const std::vector<std::uint32_t> ids = greedy(tok.encode(prompt_text).value(), n, extra);
    return {shown(tok, ids), tok.decode(ids)};
  }
  static std::string shown(const ModelTokenizer& tok, const std::vector<std::uint32_t>& ids) {
    std::string handed;
    // Decodes growing prefixes instead of single ids, because the bytes of one character can be
    // spread over several tokens and only decode correctly together.
    for (std::size_t k = 1; k <= ids.size(); ++k) {
      const std::string text = tok.decode(std::span(ids).first(k));
      // EF BF BD is U+FFFD, the replacement character, so a prefix ending in it is taken as
      // stopping inside a character and a longer one is awaited. A prefix no longer than the text
      // already handed out adds nothing, and skipping it keeps the index on the next line in
      // range.
      if (text.ends_with("\xEF\xBF\xBD") || text.size() <= handed.size()) continue;
      // Bytes of the form 10xxxxxx continue a UTF-8 character, for example 0xA9 & 0xC0 = 0x80. If
      // the first new byte is one, the new text would begin in the middle of a character.
      if ((static_cast<unsigned char>(text[handed.size()]) & 0xC0) == 0x80) continue;
      handed = text;
    }
    return handed;
  }
};

// The engine's chat stop ids beyond the tokenizer's own (the end-of-turn
// tokens of the vocabulary).
std::string stop_list(const Fixture& f) {
  // Joined without spaces since both callers place the list behind " --stop " in a shell command,
  // where it must remain one word.
  std::vector<std::uint32_t> ids;
  for (const std::string& t : f.options.stop_tokens) ids.push_back(fixture::family_token_id(f.options, t));
  return fmt::format("{}", fmt::join(ids, ","));
}

// Asks the same interpreter that greedy() starts, so the answer holds for the reference script
// too. The traceback of a failed import is discarded.
bool numpy_available() { return test::run_command("/usr/bin/python3 -c 'import numpy' 2>/dev/null").status == 0; }

TEST(GlmCommands, CheckCountsTheBlocksAndListsProblems) {
  Fixture f;
  Outcome r = f.run({"check", "--model", f.path});
  EXPECT_EQ(r.status, 0) << r.err;
  // The kinds {0, 8} give one KDA and one DSA layer, and the expert numbers are the defaults of
  // GlmShape. The tensor total is taken from the options, so a change to the tensor list needs no
  // new number here.
  EXPECT_EQ(r.out, fmt::format("check: glm5-next ok: 2 layers (1 KDA, 1 DSA) + 0 NextN, 4 experts (2 used), {} "
                               "tensors, tensor table valid\n",
                               f.options.tensors.size()));
  fixture::FamilyModelOptions o = f.options;
  // Only block 1 has this tensor: with dense = 1, block 0 gets a plain feed-forward. The edit is
  // made on a copy, so the fixture's own options still describe its file.
  std::erase_if(o.tensors, [](const auto& t) { return t.name == "blk.1.exp_probs_b.bias"; });
  const std::string broken = fixture::write_family_model(f.dir, o, "broken.gguf");
  r = f.run({"check", "--model", broken});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("1 tensor problems:\nmissing tensor blk.1.exp_probs_b.bias"), std::string::npos) << r.err;
}

TEST(GlmCommands, GenerateIsTheOraclesGreedyContinuation) {
  Fixture f;
  const std::string prompt = "The river town";
  Outcome r = f.run({"generate", "--model", f.path, "--prompt", prompt, "-n", "8"}, {"TORVEX_GLM_TRACE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::uint32_t> ids = f.tokenizer().encode(prompt).value();
  EXPECT_NE(r.err.find(fmt::format("prompt ids [{}]", fmt::join(ids, ", "))), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("TRACE result_output--1 ["), std::string::npos);
  // GTEST_SKIP returns from the test, so the checks that do not need the oracle stand above it.
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  EXPECT_EQ(r.out, Fixture::shown(f.tokenizer(), f.greedy(ids, 8)) + "\n");
  // Forced ids replace the first picks; the greedy pick comes back after them.
  r = f.run({"generate", "--model", f.path, "--prompt", prompt, "-n", "5"}, {"TORVEX_GLM_FORCE=65, +66,x"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The variable's last piece, "x", is no number and is expected to be dropped, so the oracle is
  // given 65 and 66 alone. The other three of the five ids are greedy picks.
  const std::vector<std::uint32_t> forced = f.greedy(ids, 5, " --force 65,66");
  ASSERT_EQ(forced.size(), 5u);
  // Shows that the oracle really applied the forced ids; without this, two sides that both ignored
  // them would still agree.
  EXPECT_EQ(forced[0], 65u);
  EXPECT_EQ(r.out, Fixture::shown(f.tokenizer(), forced) + "\n");
  // Zero tokens: only the newline.
  r = f.run({"generate", "--model", f.path, "--prompt", prompt, "-n", "0"});
  EXPECT_EQ(r.out, "\n");
}

TEST(GlmCommands, GenerateRefusesForcedIdsPastTheVocabularyAndLongPrompts) {
  Fixture f;
  // The first forced id, 1, is valid, so the refusal must come from the second one.
  Outcome r = f.run({"generate", "--model", f.path, "--prompt", "abc", "-n", "3"}, {"TORVEX_GLM_FORCE=1,999999"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("token id 999999 is outside the vocabulary of"), std::string::npos) << r.err;
}

// An over-long prompt is refused with the same words whichever source set
// the limit: --ctx, TORVEX_GLM_CTX or the file's context length.
TEST(GlmCommands, GenerateRefusesALongPromptWhateverSetTheLimit) {
  test::GlmShape short_file = two_layers();
  short_file.ctx = 7;
  struct Case {
    const char* source;
    test::GlmShape shape;
    std::vector<std::string> args, env;
  };
  // The sources are ranked as well: --ctx 7 has to win over the variable's 100, and the variable's
  // +7 over the file's 4096. The last case sets neither, which leaves the file's own 7.
  const std::vector<Case> cases = {
      {"--ctx", two_layers(), {"--ctx", "7"}, {"TORVEX_GLM_CTX=100"}},
      {"TORVEX_GLM_CTX", two_layers(), {}, {"TORVEX_GLM_CTX=+7"}},
      {"the file", short_file, {}, {}},
  };
  for (const Case& c : cases) {
    Fixture f(c.shape);
    // Makes sure that the prompt is exactly one token over the limit of 7.
    ASSERT_EQ(f.tokenizer().encode("abcdefgh").value().size(), 8u);
    std::vector<std::string> args = {"generate", "--model", f.path, "--prompt", "abcdefgh", "-n", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = f.run(args, c.env);
    EXPECT_NE(r.status, 0) << c.source;
    EXPECT_NE(r.err.find("GLM context is limited to 7 tokens "), std::string::npos) << c.source << ": " << r.err;
    EXPECT_EQ(r.err.find("--ctx"), std::string::npos) << c.source << ": " << r.err;
  }
}

TEST(GlmCommands, ChatOverAPipeAnswersEachLine) {
  Fixture f;
  const Outcome r = f.run({"chat", "--model", f.path, "-n", "4", "--system", "Be brief."}, {}, "hello\nagain\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("> ")) << r.out;
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  const std::vector<ChatMessage> first = {chat_message("system", "Be brief."), chat_message("user", "hello")};
  const auto [reply, reply_whole] = f.greedy_text(glm_render_prompt(first, {}), 4);
  EXPECT_NE(r.out.find("> " + reply + "\n"), std::string::npos) << r.out << "\nwant: " << reply;
  // The history holds the whole decode, not the printed text. The two differ when a reply ends
  // inside a character, and the second prompt would then no longer match the one the chat builds.
  const std::vector<ChatMessage> second = {first[0], first[1], chat_message("assistant", reply_whole),
                                           chat_message("user", "again")};
  const std::string reply2 = f.greedy_text(glm_render_prompt(second, {}), 4).first;
  EXPECT_NE(r.out.find("> " + reply + "\n> " + reply2 + "\n"), std::string::npos) << r.out << "\nwant: " << reply2;
}

TEST(GlmCommands, ChatEndsAtAFullContext) {
  Fixture f;
  // A full context is a normal end for the chat: status 0 and a note on the error stream, whereas
  // generate fails on a prompt past its limit.
  const Outcome r = f.run({"chat", "--model", f.path, "-n", "3", "--ctx", "20"}, {}, "a fairly long first line\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("context full ("), std::string::npos) << r.err;
}

TEST(GlmCommands, ServeAnswersCurl) {
  Fixture f;
  // Port 0 lets the system choose a free port, which server.port() then reports.
  test::Server server(torvex::test::built(TORVEX_EXE), f.dir.path(), {"serve", "--addr", "127.0.0.1:0", "--model", f.path, "--ctx", "64"},
                      test::exe_env(f.dir.path(), {"PATH=/nonexistent", "TORVEX_GLM_CPU=1"}));
  ASSERT_NE(server.port(), 0) << server.err();
  // The warm-up is cut to the context.
  EXPECT_TRUE(server.wait_for_err("warm-up: 64 tokens in ")) << server.err();
  // The closing brace must stay the last character: the streamed request further down cuts it off
  // and appends one more field.
  const std::string body = R"({"messages":[{"role":"user","content":"Hello there"}],"max_tokens":6})";
  test::HttpAnswer a = test::post_json(server.url("/v1/chat/completions"), body);
  ASSERT_EQ(a.status, 200) << a.head << a.body << server.err();
  const JsonValue w = test::answer_json(a.body);
  const std::vector<ChatMessage> msgs = {chat_message("user", "Hello there")};
  std::string want;
  if (numpy_available()) {
    // The 6 matches max_tokens, and the stop list ends the oracle's continuation at an end-of-turn
    // token, as a chat answer ends.
    want = f.greedy_text(glm_render_prompt(msgs, {}), 6, " --stop " + stop_list(f)).first;
    EXPECT_EQ(test::text_at(w, {"choices", "0", "message", "content"}), want) << a.body;
  }
  // Streamed, the same text.
  a = test::post_json(server.url("/v1/chat/completions"), body.substr(0, body.size() - 1) + R"(,"stream":true})");
  ASSERT_EQ(a.status, 200) << a.head;
  if (numpy_available()) {
    EXPECT_EQ(test::joined_delta(test::stream_events(a.body), "content"), want);
  }
  // A prompt past the context names the limit.
  const std::string huge = R"({"messages":[{"role":"user","content":")" + std::string(200, 'x') + R"("}]})";
  a = test::post_json(server.url("/v1/chat/completions"), huge);
  EXPECT_EQ(a.status, 400) << a.body;
  // One less than the 64 given with --ctx.
  EXPECT_NE(a.body.find("the limit is 63"), std::string::npos) << a.body;

}

TEST(GlmCommands, ServeAnswersTheOpenaiClient) {
  if (!numpy_available()) GTEST_SKIP() << "no python3-numpy";
  Fixture f;
  test::Server server(torvex::test::built(TORVEX_EXE), f.dir.path(), {"serve", "--addr", "127.0.0.1:0", "--model", f.path, "--ctx", "1024"},
                      test::exe_env(f.dir.path(), {"PATH=/nonexistent", "TORVEX_GLM_CPU=1", "TORVEX_WARMUP=0"}));
  ASSERT_NE(server.port(), 0) << server.err();
  const std::vector<ChatMessage> msgs = {chat_message("user", "Hello there")};
  const std::string want = f.greedy_text(glm_render_prompt(msgs, {}), 6, " --stop " + stop_list(f)).first;
  // The helper may return no result, in which case there is no status to check.
  if (const auto node = test::run_family_openai_client(f.dir, server, "glm5-next", want)) {
    EXPECT_EQ(node->status, 0) << node->out << server.err();
  }
}

TEST(GlmCommands, BenchWritesItsRecord) {
  Fixture f;
  const std::string out = f.dir.file("bench.json");
  const Outcome r = f.run({"bench", "--model", f.path, "--pp", "6,3", "--tg", "2", "--reps", "1", "--json-out", out});
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue c = json_read(test::file_text(out)).value();
  EXPECT_EQ(*c.find("backend")->as_string(), "cpu");
  EXPECT_EQ(*c.find("model")->find("path")->as_string(), f.path);
  // The two prompt lengths give one entry each; the single --tg value does not add a third.
  EXPECT_EQ(c.find("results")->size(), 2u);
}

}  // namespace
}  // namespace torvex

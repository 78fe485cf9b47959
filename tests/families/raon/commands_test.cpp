// The raon1 commands through the built executable, as a user runs them:
// check, generate (alone and with a DFlash draft model), the refusals of bad draft files and prompts, the
// terminal chat over piped input, bench, and serve answered with curl and the openai client.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "drafters/dflash_fixture.hpp"
#include "families/raon/raon_model.hpp"
#include "json/json.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/family_commands.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using test::Outcome;

// Writes the small raon1 model as raon.gguf and gives the tests its path, its directory and a way
// to run the executable. Tests build their own, so no files are shared between them.
struct Fixture : test::FamilyCommands {
  Fixture() : FamilyCommands(test::raon_options(), "raon.gguf") {}
};

TEST(RaonCommands, CheckNamesTheModel) {
  Fixture f;
  const Outcome r = f.run({"check", "--model", f.path});
  EXPECT_EQ(r.status, 0) << r.err;
  // The tensor count comes from the same options that wrote the file, so adding a tensor to the
  // test model does not break the expected text.
  EXPECT_EQ(r.out, fmt::format("check: raon1 ok: 4 layers, 4 experts (2 used), {} tensors, every tensor of the "
                               "forward is present\n",
                               test::raon_options().tensors.size()));
  // A refused load is the command's error.
  fixture::FamilyModelOptions o = test::raon_options();
  // Changes the existing entry in place. If the key were absent the file would stay valid, check
  // would succeed and the status expectation below would catch it.
  for (auto& [k, v] : o.hparams)
    if (k == "kda.head_dim") v = GgufValue::u32(8);
  const std::string bad = fixture::write_family_model(f.dir, o, "bad.gguf");
  const Outcome b = f.run({"check", "--model", bad});
  EXPECT_NE(b.status, 0);
  EXPECT_NE(b.err.find("unsupported raon1 kda.head_dim 8"), std::string::npos) << b.err;
}

TEST(RaonCommands, GenerateIsDeterministicAndChunkingDoesNotChangeIt) {
  Fixture f;
  const Outcome a = f.run({"generate", "--model", f.path, "--prompt", "Hello, little bird, sing", "-n", "8"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_TRUE(a.out.ends_with("\n")) << a.out;
  // Same command with the chunk length forced to 1, so the prompt goes through in another
  // division; the text must be identical to the run with the default.
  const Outcome b = f.run({"generate", "--model", f.path, "--prompt", "Hello, little bird, sing", "-n", "8"},
                          {"TORVEX_DS_CHUNK=1"});
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out, b.out);
}

// The greedy reply of generate is the oracle's greedy continuation.
TEST(RaonCommands, GenerateFollowsTheOraclesGreedyPicks) {
  Fixture f;
  // The trace puts the prompt and reply ids on stderr. Ids are compared and not text, since
  // different ids can decode to the same text.
  const Outcome r = f.run({"generate", "--model", f.path, "--prompt", "Hello, little bird", "-n", "10"},
                          {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto prompt = test::trace_ids(r.err, "prompt tokens"), reply = test::trace_ids(r.err, "output tokens");
  // These checks stand before the numpy skip, so the trace format is tested even on a machine that
  // cannot run the oracle.
  ASSERT_FALSE(prompt.empty()) << r.err;
  ASSERT_FALSE(reply.empty()) << r.err;
  if (!test::reference_numpy()) GTEST_SKIP() << "no numpy";
  std::string list;
  // Joins the ids with commas and no trailing one: 72 and 101 give "72,101", the form the oracle
  // takes for --tokens and prints for its reply.
  for (std::uint32_t t : prompt) list += fmt::format("{}{}", list.empty() ? "" : ",", t);
  // The oracle gets the ids the command itself produced, so a tokenizer difference cannot enter.
  // Its --generate count has to equal the -n given above.
  const test::CommandOutput o = test::run_command(fmt::format("/usr/bin/python3 {}/tests/reference/raon.py '{}' --tokens {} --out '{}' "
                                                  "--generate 10",
                                                  torvex::test::built(TORVEX_SOURCE_DIR), f.path, list, f.dir.file("o.f64")));
  ASSERT_EQ(o.status, 0) << o.out;
  std::string got;
  for (std::uint32_t t : reply) got += fmt::format("{}{}", got.empty() ? "" : ",", t);
  std::string want = o.out;
  while (!want.empty() && (want.back() == '\n' || want.back() == ' ')) want.pop_back();
  EXPECT_EQ(got, want);
}

TEST(RaonCommands, RefusalsNameWhatIsMissing) {
  Fixture f;
  // A file that is no DFlash drafter.
  Outcome r = f.run({"generate", "--model", f.path, "--prompt", "hi", "-n", "4", "--draft-model", f.path});
  // The target model serves as the bad draft: it is a readable GGUF file, so the refusal comes
  // from the tensor lookup and not from opening it.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("--draft-model " + f.path + ": missing tensor fc.weight"), std::string::npos) << r.err;
  // Nothing may reach stdout before the refusal, or a script reading the reply would take it for
  // output.
  EXPECT_TRUE(r.out.empty()) << r.out;
  test::expect_generate_refuses_long_prompt(f);
  test::expect_generate_refuses_empty_prompt(f);
}

TEST(RaonCommands, ADraftModelKeepsTheReplyOfGenerateAndChat) {
  Fixture f;
  // The vocabulary size is counted from the target's own token list, so the ids the draft model
  // proposes are ids of the target.
  fixture::DraftShape d;
  d.D = 32;
  d.streams = 2;
  d.vocab = fixture::family_vocab_tokens(test::raon_options()).size();
  d.mask = 5;
  const std::string draft = fixture::write_draft(f.dir, d);
  const std::vector<std::string> gen = {"generate", "--model", f.path, "--prompt", "Hello, little bird, sing", "-n", "10"};
  // The baseline runs with history drafts switched off and no draft model, so it is the plain
  // greedy reply the drafted runs are held to.
  const Outcome plain = f.run(gen, {"TORVEX_RAON_SPEC=0"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::vector<std::string> with = gen;
  with.insert(with.end(), {"--draft-model", draft});
  // A block of 2 and one of 8 split the ten tokens differently, yet neither may change the reply:
  // drafts can alter the speed and not the text.
  for (const char* block : {"TORVEX_DFLASH_BLOCK=2", "TORVEX_DFLASH_BLOCK=8"}) {
    const Outcome r = f.run(with, {block, "TORVEX_RAON_PROF=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out) << block;
    // Equal text alone would also come from a draft model that was loaded and never used; the
    // acceptance figure shows that it ran.
    EXPECT_NE(r.err.find("dflash: acc="), std::string::npos) << r.err;
    // The draft model is used, so nothing calls it ignored.
    EXPECT_EQ(r.err.find("ignored"), std::string::npos) << r.err;
  }
  // The options raon1 does not use are named as ignored, and the draft
  // model still runs.
  std::vector<std::string> mixed = with;
  mixed.insert(mixed.end(), {"--spec-type", "ngram-mod"});
  const Outcome m = f.run(mixed);
  ASSERT_EQ(m.status, 0) << m.err;
  EXPECT_EQ(m.out, plain.out);
  EXPECT_NE(m.err.find("warning: 'raon1' models draft only with a DFlash model (--draft-model): --mtp, --mtp-model and "
                       "--spec-type are ignored\n"),
            std::string::npos)
      << m.err;
  // Two input lines make two turns, so the second answer is built on the sequence that the first,
  // possibly drafted, turn left behind.
  const Outcome chat_plain = f.run({"chat", "--model", f.path, "-n", "4"}, {"TORVEX_RAON_SPEC=0"}, "hi\nagain\n");
  const Outcome chat = f.run({"chat", "--model", f.path, "-n", "4", "--draft-model", draft}, {}, "hi\nagain\n");
  ASSERT_EQ(chat.status, 0) << chat.err;
  EXPECT_EQ(chat.out, chat_plain.out);
}

TEST(RaonCommands, ChatAnswersEachLineAndStopsAtAFullContext) {
  Fixture f;
  test::expect_chat_answers_lines_and_stops_at_full_context(f);
}

TEST(RaonCommands, BenchRecordsEveryPromptLength) {
  Fixture f;
  // Two prompt lengths are asked for, the longer one first, and the record must hold two results.
  const std::optional<JsonValue> record = test::bench_record(f, "6,3", {"--ctx", "64"});
  ASSERT_TRUE(record);
  const JsonValue& c = *record;
  EXPECT_EQ(*c.find("backend")->as_string(), "cpu");
  EXPECT_EQ(*c.find("chunk")->as_u64(), 1u);
  EXPECT_EQ(c.find("results")->size(), 2u);
}

TEST(RaonCommands, ServeAnswersWithCurlWithAndWithoutHistoryDrafts) {
  for (const char* drafts : {"TORVEX_RAON_SPEC=0", "TORVEX_RAON_SPEC=1"}) {
    Fixture f;
    // Port 0 lets the system choose a free port, which the test reads back from the server; a port
    // of 0 there means it did not come up.
    std::vector<std::string> args = {"serve", "--addr", "127.0.0.1:0", "--model", f.path, "--alias", "raon-model"};
    // A draft model is accepted and said to be unused by the server, once.
    const bool drafted = std::string_view(drafts).ends_with("1");
    fixture::DraftShape d;
    d.D = 32;
    d.streams = 2;
    d.vocab = fixture::family_vocab_tokens(test::raon_options()).size();
    d.mask = 5;
    if (drafted) args.insert(args.end(), {"--draft-model", fixture::write_draft(f.dir, d)});
    // PATH names a directory that does not exist, so the server cannot find any program by its
    // bare name and must answer without one.
    test::Server server(torvex::test::built(TORVEX_EXE), f.dir.path(), args, test::exe_env(f.dir.path(), {"PATH=/nonexistent", drafts}));
    ASSERT_NE(server.port(), 0) << server.err();
    // Waits for the warm-up report before stderr is searched and the first request is sent.
    EXPECT_TRUE(server.wait_for_err("warm-up: ")) << server.err();
    if (drafted) {
      // The wording differs from the one generate gives: the server lists --draft-model itself
      // among the ignored options.
      const std::string said = "warning: 'raon1' models take a draft model in chat and generate only: here --mtp, "
                               "--mtp-model, --draft-model and --spec-type are ignored\n";
      EXPECT_NE(server.err().find(said), std::string::npos) << server.err();
      EXPECT_EQ(server.err().find("chat and generate use it"), std::string::npos) << server.err();
    }
    // The repeated "abc" gives the history something to draft from when drafts are on, and
    // temperature 0 makes two answers comparable.
    const std::string body =
        R"({"messages":[{"role":"user","content":"abcabcabcabcabcabc"}],"max_tokens":12,"temperature":0,)"
        R"("enable_thinking":false})";
    test::HttpAnswer a = test::post_json(server.url("/v1/chat/completions"), body);
    EXPECT_EQ(a.status, 200) << a.head << a.body;
    EXPECT_NE(a.body.find(R"("model":"raon-model")"), std::string::npos) << a.body;
    // The same request again reuses the sequence and gives the same answer.
    test::HttpAnswer b = test::post_json(server.url("/v1/chat/completions"), body);
    EXPECT_EQ(b.status, 200);
    const JsonValue ja = json_read(a.body).value(), jb = json_read(b.body).value();
    // Only the choices are compared, because other fields of a chat completion, such as its id and
    // creation time, may differ between two requests.
    EXPECT_EQ(json_compact(*ja.find("choices")), json_compact(*jb.find("choices"))) << drafts;
    // A change of effort drops the sequence, and the answer still comes.
    test::HttpAnswer c = test::post_json(
        server.url("/v1/chat/completions"),
        R"({"messages":[{"role":"user","content":"abc"}],"max_tokens":4,"reasoning_effort":"low","stream":true})");
    EXPECT_EQ(c.status, 200);
    // A streamed answer closes with this marker, so finding it at the very end shows that the
    // stream was not cut off.
    EXPECT_TRUE(c.body.ends_with("data: [DONE]\n\n")) << c.body;
  }
}

// The unmodified openai client: the answer the server gives a plain request,
// whole and streamed, and a request with tools answered.
TEST(RaonCommands, ServeAnswersTheOpenaiClient) {
  const std::string clients = std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/clients";
  // Missing node packages are a failure here, whereas missing numpy skips its tests: the client
  // check must not drop out unnoticed.
  if (test::run_command("command -v node").status != 0 || !std::filesystem::exists(clients + "/node_modules/openai")) {
    ADD_FAILURE() << "node or tests/clients/node_modules missing: run scripts/setup";
    return;
  }
  Fixture f;
  test::Server server = f.serve({}, {"TORVEX_WARMUP=0"});
  ASSERT_NE(server.port(), 0) << server.err();
  const test::HttpAnswer a = test::post_json(
      server.url("/v1/chat/completions"),
      R"({"messages":[{"role":"user","content":"Hello there"}],"max_tokens":6,"temperature":0,)"
      R"("chat_template_kwargs":{"enable_thinking":false}})");
  ASSERT_EQ(a.status, 200) << a.body;
  const JsonValue j = json_read(a.body).value();
  // The first choice's message text is what the client must receive too. The status check above
  // comes first because an error body would have no choices to follow.
  const std::string want = *(*j.find("choices")->as_array())[0].find("message")->find("content")->as_string();
  ASSERT_FALSE(want.empty()) << a.body;
  const std::string want_file = f.dir.file("want.txt");
  // The temporary stream closes at the end of the statement, so the file is complete before node
  // reads it. Passing the text by file also keeps its quotes and newlines away from the shell.
  std::ofstream(want_file, std::ios::binary) << want;
  // Node starts in the clients directory so that it resolves the openai package from the
  // node_modules there. Its stderr is merged in to appear in the failure message.
  const test::CommandOutput node = test::run_command(
      fmt::format("cd '{}' && TORVEX_URL='{}' TORVEX_FAMILY=raon1 TORVEX_FAMILY_TOOLS=1 TORVEX_WANT_FILE='{}' node "
                  "--test family_openai.test.mjs 2>&1",
                  clients, server.url(""), want_file));
  EXPECT_EQ(node.status, 0) << node.out << server.err();
}

}  // namespace
}  // namespace torvex

// The zodudozu4 commands through the built executable, as a user runs them:
// check (and its refusal of a broken file), generate against the oracle's
// greedy continuation, drafting with the prediction block (the same text
// and the oracle's drafts line, with a head that always agrees and one that
// mostly does not), score against the oracle's log-probabilities, the
// terminal chat over piped input, and serve answered with curl (the
// reasoning split at the first "</think>").
#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "families/gigachat4/gigachat4_model.hpp"
#include "json/json.hpp"
#include "reference/reference_run.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/family_commands.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using test::Outcome;

struct Fixture : test::FamilyCommands {
  explicit Fixture(const fixture::FamilyModelOptions& o = test::gigachat4_options())
      : FamilyCommands(o, "giga.gguf") {}
  // The oracle's standard output.
  std::string oracle(const std::string& args) const {
    const std::string cmd = fmt::format("{} {}/tests/reference/gigachat4.py '{}' {}", fixture::kReferencePython,
                                        torvex::test::built(TORVEX_SOURCE_DIR), path, args);
    const test::CommandOutput r = test::run_command(cmd);
    EXPECT_EQ(r.status, 0) << cmd;
    return r.out;
  }
};

// The line of the drafts counts, without its time stamp; empty when absent.
std::string drafts_line(const std::string& err) {
  const std::size_t at = err.find("MTP drafts accepted ");
  if (at == std::string::npos) return "";
  return err.substr(at, err.find('\n', at) - at);
}

// A model without recurrent layers (so it drafts on the CPU too).
fixture::FamilyModelOptions attention_only() {
  test::Gigachat4Shape s;
  s.recurrent = {0, 0};
  s.indexer = {true, false};
  s.clamp_exp = {0.0f, 7.0f};
  s.clamp_shexp = {0.2f, 0.0f};
  return test::gigachat4_options(s);
}

void zero_values(fixture::FamilyModelOptions& o, const std::string& name, std::size_t n) {
  for (auto& t : o.tensors)
    if (t.name == name) t.values.assign(n, 0.0f);
}

TEST(Gigachat4Commands, CheckNamesTheModel) {
  Fixture f;
  const Outcome r = f.run({"check", "--model", f.path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("check: zodudozu4 ok: 3 layers, 4 experts (2 used), {} tensors, every tensor of the "
                               "forward is present\n",
                               test::gigachat4_options().tensors.size()));
}

TEST(Gigachat4Commands, CheckRefusesABrokenFile) {
  fixture::FamilyModelOptions o = test::gigachat4_options();
  for (auto& [k, v] : o.hparams)
    if (k == "ssm.conv_kernel") v = GgufValue::u32(1);
  Fixture f(o);
  const Outcome r = f.run({"check", "--model", f.path});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("zodudozu4.ssm.conv_kernel is below 2; the convolution needs two taps"), std::string::npos)
      << r.err;
}

TEST(Gigachat4Commands, GenerateIsTheOraclesGreedyContinuation) {
  Fixture f;
  const Outcome r = f.run({"generate", "--model", f.path, "--prompt", "Hello, little bird", "-n", "12"},
                          {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto prompt = test::trace_ids(r.err, "prompt tokens");
  const auto reply = test::trace_ids(r.err, "output tokens");
  ASSERT_FALSE(prompt.empty()) << r.err;
  EXPECT_NE(r.err.find("TRACE result_norm--1"), std::string::npos);
  EXPECT_NE(r.err.find("TRACE ffn_moe_logits-1 "), std::string::npos);
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  const std::string want = f.oracle(fmt::format("--tokens {} --generate 12 --stop auto", fixture::join_ids(prompt)));
  EXPECT_EQ(want, fixture::join_ids(reply) + "\n");
}

TEST(Gigachat4Commands, DraftsKeepTheTextAndCountAsTheOracle) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  // A head that mostly disagrees (random weights), and one that always
  // agrees: both the main model's and the head's last norms are zero, so
  // every logit is 0 and both pick id 0.
  fixture::FamilyModelOptions agreeing = attention_only();
  zero_values(agreeing, "output_norm.weight", 32);
  zero_values(agreeing, "blk.2.nextn.shared_head_norm.weight", 32);
  for (const auto& [name, o] : {std::pair{"random head", attention_only()}, std::pair{"agreeing head", agreeing}}) {
    Fixture f(o);
    const std::vector<std::string> args{"generate", "--model", f.path, "--prompt", "Once upon", "-n", "9"};
    const Outcome traced = f.run(args, {"TORVEX_DS_TRACE=1"});
    ASSERT_EQ(traced.status, 0) << traced.err;
    const Outcome plain = f.run(args);
    std::vector<std::string> with = args;
    with.insert(with.end(), {"--mtp", "1"});
    const Outcome drafted = f.run(with);
    ASSERT_EQ(drafted.status, 0) << drafted.err;
    EXPECT_EQ(drafted.out, plain.out) << name;
    EXPECT_EQ(drafts_line(plain.err), "") << name;
    const std::string want = f.oracle(
        fmt::format("--tokens {} --generate 9 --stop auto --mtp", fixture::join_ids(test::trace_ids(traced.err, "prompt tokens"))));
    const std::size_t at = want.find("MTP drafts accepted ");
    ASSERT_NE(at, std::string::npos) << want;
    EXPECT_EQ(drafts_line(drafted.err), want.substr(at, want.find('\n', at) - at)) << name << "\n" << drafted.err;
    if (std::string_view(name) == "agreeing head") {
      EXPECT_NE(drafts_line(drafted.err).find("(100.0%)"), std::string::npos);
    }
  }
  // A recurrent layer whose state lives on the host cannot roll a draft
  // back: no drafts, the same text.
  Fixture r;
  const std::vector<std::string> args{"generate", "--model", r.path, "--prompt", "Once upon", "-n", "6"};
  const Outcome plain = r.run(args);
  std::vector<std::string> with = args;
  with.insert(with.end(), {"--mtp", "1"});
  const Outcome drafted = r.run(with);
  ASSERT_EQ(drafted.status, 0) << drafted.err;
  EXPECT_EQ(drafted.out, plain.out);
  EXPECT_EQ(drafts_line(drafted.err), "");
}

// The device road on lavapipe (products, the delta-net with its state on
// the device, the expert calls; the latent attention and the indexer
// decline there and stay on the CPU) gives the CPU road's reply.
TEST(Gigachat4Commands, GenerateOnVulkanGivesTheCpuReply) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver of the suite";
  test::Gigachat4Shape s;
  s.H = 32;
  s.Rkv = 64;
  s.P = 16;
  s.Di = 128;
  s.dk = 32;
  s.I = 64;
  const Fixture f(test::gigachat4_options(s));
  const std::vector<std::string> args{"generate", "--model", f.path, "--prompt", "Hello, little bird, how are you today?",
                                      "-n", "8"};
  test::expect_vulkan_generate_matches_cpu(f, args);
}

TEST(Gigachat4Commands, ScoreIsTheOraclesLogSoftmax) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
  Fixture f;
  const std::string input = f.dir.file("score.json");
  const std::string doc = R"({"prompt":[72,101,108,108,111,32,98],"continuation":[105,114,100,115,33]})";
  std::ofstream(input) << doc;
  const Outcome r = f.run({"score", "--model", f.path, "--input", input});
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue got = json_read(r.out).value();
  const JsonValue want = json_read(f.oracle(fmt::format("--score-input '{}'", input))).value();
  EXPECT_EQ(json_compact(*got.find("argmax")), json_compact(*want.find("argmax")));
  const auto& g = *got.find("top5")->as_array();
  const auto& w = *want.find("top5")->as_array();
  ASSERT_EQ(g.size(), w.size());
  for (std::size_t i = 0; i < g.size(); ++i)
    for (std::size_t k = 0; k < 5; ++k) {
      const auto& gp = *(*g[i].as_array())[k].as_array();
      const auto& wp = *(*w[i].as_array())[k].as_array();
      EXPECT_EQ(gp[0].as_u64(), wp[0].as_u64()) << "position " << i << " rank " << k;
      EXPECT_NEAR(*gp[1].as_f64(), *wp[1].as_f64(), 1e-3) << "position " << i << " rank " << k;
    }
}

TEST(Gigachat4Commands, ChatAnswersEachLineAndStopsAtAFullContext) {
  Fixture f;
  test::expect_chat_answers_lines_and_stops_at_full_context(f);
}

TEST(Gigachat4Commands, ServeSplitsTheReasoningWithCurl) {
  Fixture f;
  test::Server server = f.serve({"--alias", "giga"});
  ASSERT_NE(server.port(), 0) << server.err();
  EXPECT_TRUE(server.wait_for_err("warm-up: ")) << server.err();
  EXPECT_TRUE(server.wait_for_err("loaded giga\n")) << server.err();
  const std::uint32_t end = fixture::family_token_id(test::gigachat4_options(), "</think>");
  // Every pick is "</think>": the first closes the reasoning (which stays
  // empty), the others are content.
  const std::string biased = fmt::format(
      R"({{"messages":[{{"role":"user","content":"Say something"}}],"max_tokens":3,"logit_bias":{{"{}":100}}}})", end);
  test::HttpAnswer a = test::post_json(server.url("/v1/chat/completions"), biased);
  ASSERT_EQ(a.status, 200) << a.head << a.body;
  JsonValue body = json_read(a.body).value();
  JsonValue message = *(*body.find("choices")->as_array())[0].find("message");
  EXPECT_EQ(*message.find("content")->as_string(), "</think></think>") << a.body;
  EXPECT_EQ(message.find("reasoning_content"), nullptr) << a.body;
  EXPECT_NE(a.body.find(R"("model":"giga")"), std::string::npos) << a.body;
  // Thinking off ("reasoning_effort" "none"): every "</think>" is content.
  const std::string off = fmt::format(
      R"({{"messages":[{{"role":"user","content":"Say something"}}],"max_tokens":3,"reasoning_effort":"none",)"
      R"("logit_bias":{{"{}":100}}}})",
      end);
  a = test::post_json(server.url("/v1/chat/completions"), off);
  ASSERT_EQ(a.status, 200) << a.head << a.body;
  message = *(*json_read(a.body).value().find("choices")->as_array())[0].find("message");
  EXPECT_EQ(*message.find("content")->as_string(), "</think></think></think>") << a.body;
  // A plain reply of the random model that never closes its reasoning: all
  // of it is reasoning, streamed as such.
  a = test::post_json(server.url("/v1/chat/completions"),
                      R"({"messages":[{"role":"user","content":"Say something"}],"max_tokens":4,"stream":true,)"
                      R"("stream_options":{"include_usage":true}})");
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_TRUE(a.body.ends_with("\n\ndata: [DONE]\n\n")) << a.body;
  EXPECT_NE(a.body.find(R"({"choices":[],"model":"giga","object":"chat.completion.chunk","usage":)"), std::string::npos)
      << a.body;
  // The unmodified openai client gets the same greedy answer, whole and
  // streamed (thinking off, so the content is the whole reply).
  const std::string settled =
      R"({"model":"giga","messages":[{"role":"user","content":"Hello there"}],"temperature":0,"max_tokens":6,)"
      R"("chat_template_kwargs":{"enable_thinking":false}})";
  a = test::post_json(server.url("/v1/chat/completions"), settled);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string want =
      *(*(*json_read(a.body).value().find("choices")->as_array())[0].find("message")).find("content")->as_string();
  if (const auto node = test::run_family_openai_client(f.dir, server, "giga", want)) {
    EXPECT_EQ(node->status, 0) << node->out << server.err();
  }
  // A prompt beyond the context is refused.
  const std::string huge = R"({"messages":[{"role":"user","content":")" + std::string(5000, 'x') + R"("}]})";
  a = test::post_json(server.url("/v1/chat/completions"), huge);
  EXPECT_EQ(a.status, 400) << a.body;
}

// The bench record: one token a prefill step, mtp as asked; with drafts
// (a model without recurrent layers drafts on the CPU) the drafts line.
TEST(Gigachat4Commands, BenchRecordsAndDrafts) {
  Fixture f(attention_only());
  const std::string json = f.dir.file("bench.json");
  Outcome r = f.run({"bench", "--model", f.path, "--pp", "6,3", "--tg", "5", "--reps", "1", "--ctx", "64",
                     "--json-out", json});
  ASSERT_EQ(r.status, 0) << r.err;
  JsonValue c = json_read(test::file_text(json)).value();
  EXPECT_EQ(*c.find("backend")->as_string(), "cpu");
  EXPECT_EQ(*c.find("chunk")->as_u64(), 1u);
  EXPECT_EQ(*c.find("mtp")->as_u64(), 0u);
  EXPECT_EQ(c.find("results")->size(), 2u);
  EXPECT_EQ(drafts_line(r.err), "");
  r = f.run({"bench", "--model", f.path, "--pp", "6", "--tg", "5", "--reps", "1", "--mtp", "1", "--json-out", json});
  ASSERT_EQ(r.status, 0) << r.err;
  c = json_read(test::file_text(json)).value();
  EXPECT_EQ(*c.find("mtp")->as_u64(), 1u);
  EXPECT_NE(drafts_line(r.err), "") << r.err;
}

}  // namespace
}  // namespace torvex

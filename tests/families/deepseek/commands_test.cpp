// The deepseek41 commands through the built executable, as a user runs them:
// check, generate (its greedy reply against the NumPy oracle's), the
// terminal chat over piped input, bench and its record, and serve answered
// with curl.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "families/deepseek/deepseek_model.hpp"
#include "json/json.hpp"
#include "serve/chat_answers.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/family_commands.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using test::id_list;
using test::Outcome;

// Each test writes its own model file. Passing other options gives a damaged or differently shaped
// model that is run through the same commands.
struct Fixture : test::FamilyCommands {
  explicit Fixture(const fixture::FamilyModelOptions& o = test::deepseek_options())
      : FamilyCommands(o, "deepseek.gguf") {}
};


TEST(DeepseekCommands, CheckCountsTheFilesTensors) {
  Fixture f;
  const Outcome r = f.run({"check", "--model", f.path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("check: deepseek41 ok: 4 layers, 4 experts (2 used), {} tensors, tensor table valid "
                               "(CPU reference only; no GPU path yet)\n",
                               test::deepseek_options().tensors.size()));
  // A broken file: every problem at once, nothing on standard output.
  fixture::FamilyModelOptions o = test::deepseek_options();
  // Two tensors are taken from different blocks, 0 and 2, so a check that stopped at the first
  // problem would fail the count of 2.
  std::erase_if(o.tensors, [](const fixture::FamilyTensor& t) {
    return t.name == "blk.0.attn_sinks.weight" || t.name == "blk.2.attn_compressor_gate.weight";
  });
  Fixture broken(o);
  const Outcome b = broken.run({"check", "--model", broken.path});
  EXPECT_NE(b.status, 0);
  EXPECT_NE(b.err.find("2 tensor problems:\nmissing tensor blk.0.attn_sinks.weight\nmissing tensor "
                       "blk.2.attn_compressor_gate.weight"),
            std::string::npos)
      << b.err;
  EXPECT_TRUE(b.out.empty()) << b.out;
}

TEST(DeepseekCommands, GenerateIsTheOraclesGreedyReply) {
  Fixture f;
  // The trace switch makes the run print its token ids on stderr. Comparing ids avoids depending
  // on how the reply is turned into text.
  const Outcome r = f.run({"generate", "--model", f.path, "--prompt", "Hello, little bird", "-n", "10"},
                          {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto prompt = test::trace_ids(r.err, "prompt tokens");
  const auto reply = test::trace_ids(r.err, "output tokens");
  ASSERT_FALSE(prompt.empty()) << r.err;
  ASSERT_FALSE(reply.empty()) << r.err;
  EXPECT_NE(r.err.find("TRACE result_output--1 ["), std::string::npos);
  // The skip comes after the trace checks, so those still run on a machine without numpy.
  if (!test::reference_numpy()) GTEST_SKIP() << "no numpy";
  const std::string out = f.dir.file("oracle.f64");
  // The oracle starts from the very ids the run reported, so a tokenizer difference cannot enter
  // the comparison. It is asked for reply.size() tokens and not 10, because the reply may have
  // ended early.
  const auto oracle = test::run_command(
      fmt::format("/usr/bin/python3 {}/tests/reference/deepseek.py '{}' --tokens {} --out '{}' --generate {} --ties low",
                  torvex::test::built(TORVEX_SOURCE_DIR), f.path, id_list(prompt), out, reply.size()));
  ASSERT_EQ(oracle.status, 0) << oracle.out;
  std::string want = oracle.out;
  while (!want.empty() && (want.back() == '\n' || want.back() == ' ')) want.pop_back();
  // The oracle's line is cut to the length of the reply's list before comparing, so the reply has
  // to match from its first id and anything after it is ignored.
  EXPECT_EQ(want.substr(0, id_list(reply).size()), id_list(reply));
}

// The device road on lavapipe (products, the expert calls; the latent
// attention routines decline there and the CPU kernels run) gives the CPU
// road's reply.
TEST(DeepseekCommands, GenerateOnVulkanGivesTheCpuReply) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver of the suite";
  test::DeepseekShape s;
  s.d = 64;
  s.rot = 16;
  s.F = 32;
  s.q_lora = 32;
  s.out_lora = 16;
  const Fixture f(test::deepseek_options(s));
  const std::vector<std::string> args{"generate", "--model", f.path, "--prompt", "Hello, little bird, how are you?",
                                      "-n", "8"};
  test::expect_vulkan_generate_matches_cpu(f, args, {"TORVEX_DS_GPU=0"});
}

TEST(DeepseekCommands, GenerateRefusesAnEmptyPrompt) {
  Fixture f;
  test::expect_generate_refuses_empty_prompt(f);
}

TEST(DeepseekCommands, ChatAnswersEachLineOverAPipe) {
  Fixture f;
  // The input is a blank line, two questions and then the end of the pipe, which has to end the
  // chat with status 0.
  const Outcome r = f.run({"chat", "--model", f.path, "-n", "3", "--system", "Be brief."}, {}, "   \nhi there  \nagain\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::size_t prompts = 0;
  // Three lines read plus the prompt that meets the end of input make 4. The test asks for at
  // least that many, because a reply may itself contain "> ". Stepping by 2 moves past the match
  // just counted.
  for (std::size_t at = r.out.find("> "); at != std::string::npos; at = r.out.find("> ", at + 2)) ++prompts;
  EXPECT_GE(prompts, 4u) << r.out;
}

TEST(DeepseekCommands, BenchWritesItsRecord) {
  Fixture f;
  const std::optional<JsonValue> record = test::bench_record(f, "6,3");
  ASSERT_TRUE(record);
  const JsonValue& c = *record;
  EXPECT_EQ(*c.find("backend")->as_string(), "cpu");
  EXPECT_EQ(*c.find("chunk")->as_u64(), 1u);
  // The list "6,3" has two entries, and the record holds two results.
  EXPECT_EQ(c.find("results")->size(), 2u);
}

TEST(DeepseekCommands, ServeAnswersWithCurl) {
  Fixture f;
  test::Server server = f.serve({"--alias", "ds-model"});
  // Port 0 means the server never came up, so the requests below would have nowhere to go.
  ASSERT_NE(server.port(), 0) << server.err();
  EXPECT_TRUE(server.wait_for_err("warm-up: ")) << server.err();
  // The alias must appear both in this line and as "model" in the answer, in place of the file's
  // name.
  EXPECT_TRUE(server.wait_for_err("loaded ds-model\n")) << server.err();
  const std::string body =
      R"({"messages":[{"role":"user","content":"Say something"}],"max_tokens":5,"temperature":0})";
  test::HttpAnswer a = test::post_json(server.url("/v1/chat/completions"), body);
  EXPECT_EQ(a.status, 200) << a.head << a.body;
  EXPECT_NE(a.body.find("\"completion_tokens\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("model":"ds-model")"), std::string::npos) << a.body;
  const std::string streamed =
      R"({"messages":[{"role":"user","content":"Say something"}],"max_tokens":5,"stream":true})";
  test::HttpAnswer s = test::post_json(server.url("/v1/chat/completions"), streamed);
  EXPECT_EQ(s.status, 200) << s.head << s.body;
  // This marker closes an event stream, so finding it shows that the stream was ended properly and
  // not cut off.
  EXPECT_NE(s.body.find("data: [DONE]"), std::string::npos) << s.body;

  // The pinned openai client gets curl's greedy answer, whole and streamed.
  const std::string settled =
      R"({"messages":[{"role":"user","content":"Hello there"}],"max_tokens":6,"temperature":0,)"
      R"("chat_template_kwargs":{"enable_thinking":false}})";
  // Temperature 0 makes the answer repeatable, which is what allows a second client's text to be
  // compared with this one word for word.
  test::HttpAnswer greedy = test::post_json(server.url("/v1/chat/completions"), settled);
  ASSERT_EQ(greedy.status, 200) << greedy.body;
  const std::string want = test::text_at(test::answer_json(greedy.body), {"choices", "0", "message", "content"});
  // An empty result means the client was not run, and the comparison is then left out without
  // failing the test.
  if (const auto node = test::run_family_openai_client(f.dir, server, "ds-model", want)) {
    EXPECT_EQ(node->status, 0) << node->out << server.err();
  }
}

// A last token that leaves a character incomplete still ends the answer,
// as the replacement character, whole and in the last content chunk.
TEST(DeepseekCommands, ServeFlushesAnIncompleteLastCharacter) {
  Fixture f;
  test::Server server = f.serve({}, {"TORVEX_WARMUP=0"});
  ASSERT_NE(server.port(), 0) << server.err();
  ASSERT_TRUE(server.wait_for_err("loaded ")) << server.err();
  // Byte 0xE4 (its token id in this vocabulary) opens a three-byte character.
  const std::string body =
      R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":1,"logit_bias":{"228":100})";
  // The body above lacks its closing brace on purpose: one request adds just the brace, the other
  // adds the stream member first. The token id 228 is 0xE4, a bias of 100 pushes the model to pick
  // it, and max_tokens 1 stops before the two bytes that would complete the character.
  test::HttpAnswer whole = test::post_json(server.url("/v1/chat/completions"), body + "}");
  ASSERT_EQ(whole.status, 200) << whole.body;
  // These three bytes are U+FFFD, the replacement character, in UTF-8.
  EXPECT_EQ(test::text_at(test::answer_json(whole.body), {"choices", "0", "message", "content"}), "\xef\xbf\xbd");
  test::HttpAnswer streamed = test::post_json(server.url("/v1/chat/completions"), body + R"(,"stream":true})");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  // The content pieces of the stream are joined before comparing, so the character must arrive
  // exactly once and as content.
  EXPECT_EQ(test::joined_delta(test::stream_events(streamed.body), "content"), "\xef\xbf\xbd");
}

// The model's context of 4096 stands unless TORVEX_DS_CTX names one: a
// prompt longer than it is refused with the limit named.
TEST(DeepseekCommands, ServeRefusesAPromptPastTheContext) {
  Fixture f;
  // A context of 8 tokens is small enough for one short question to exceed it.
  test::Server server = f.serve({}, {"TORVEX_DS_CTX=8", "TORVEX_WARMUP=0"});
  ASSERT_NE(server.port(), 0) << server.err();
  EXPECT_TRUE(server.wait_for_err("loaded ")) << server.err();
  // Checked after "loaded" has appeared, because a warm-up would have printed its line by then.
  EXPECT_EQ(server.err().find("warm-up: "), std::string::npos) << server.err();
  const std::string body = R"({"messages":[{"role":"user","content":"a rather long question"}],"max_tokens":5})";
  test::HttpAnswer a = test::post_json(server.url("/v1/chat/completions"), body);
  // The prompt is refused as a bad request and is not shortened to fit.
  EXPECT_EQ(a.status, 400) << a.head << a.body;
  EXPECT_NE(a.body.find("8"), std::string::npos) << a.body;
}

}  // namespace
}  // namespace torvex

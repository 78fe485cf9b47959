// The hy_v4_flash commands through the built executable, as a user runs
// them: check on a good and a broken model; generate (its greedy reply
// against the NumPy oracle's, the trace's step path against the chunks);
// the terminal chat over piped input; serve answered with curl and the
// openai client.
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "chat/prompt.hpp"
#include "families/hy4/entries.hpp"
#include "families/hy4/forward.hpp"
#include "families/hy4/hy4_model.hpp"
#include "family_chat/family_chat.hpp"
#include "gguf/model_file.hpp"
#include "json/json.hpp"
#include "serve/chat_answers.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/family_commands.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using test::Outcome;

struct Fixture : test::FamilyCommands {
  Fixture() : FamilyCommands(test::hy4_options(), "hy4.gguf") {}
};

// The greedy reply to a prompt text, from the engine's library.
std::string greedy_text(const std::string& model, const std::string& prompt, std::uint64_t limit) {
  GgufFile file = open_model_gguf(model).value();
  const ModelTokenizer tok = load_tokenizer(file).value();
  Hy4Model m = hy4_load_model(file).value();
  const std::vector<std::uint32_t> ids = tok.encode(prompt).value();
  std::string text;
  hy4_decode_loop(m, tok, hy4_forward(m, ids), limit, [&](std::string_view p) {
    text += p;
    return true;
  });
  return text;
}

// The loop's limits: none picks nothing; the last pick is never fed back;
// a stop id ends the reply unstored.
TEST(Hy4Commands, DecodeLoopLimitsAndStops) {
  Fixture f;
  GgufFile file = open_model_gguf(f.path).value();
  const ModelTokenizer tok = load_tokenizer(file).value();
  Hy4Model m = hy4_load_model(file).value();
  const std::vector<std::uint32_t> ids = tok.encode("Hello").value();
  const std::vector<float> logits = hy4_forward(m, ids);
  const auto sink = [](std::string_view) { return true; };
  Hy4Decoded d = hy4_decode_loop(m, tok, logits, 0, sink);
  EXPECT_TRUE(d.tokens.empty());
  EXPECT_FALSE(d.stopped);
  d = hy4_decode_loop(m, tok, logits, 1, sink);
  ASSERT_EQ(d.tokens.size(), 1u);
  EXPECT_EQ(m.tokens.size(), ids.size());  // not fed
  d = hy4_decode_loop(m, tok, logits, 3, sink);
  EXPECT_EQ(m.tokens.size(), ids.size() + d.tokens.size() - 1);
  // Logits that pick the stop id first.
  std::vector<float> stop(logits.size(), 0.0f);
  stop[tok.stop_ids().front()] = 1.0f;
  d = hy4_decode_loop(m, tok, stop, 5, sink);
  EXPECT_TRUE(d.tokens.empty());
  EXPECT_TRUE(d.stopped);
}

TEST(Hy4Commands, CheckCountsTheLayersItRuns) {
  Fixture f;
  const Outcome r = f.run({"check", "--model", f.path});
  EXPECT_EQ(r.status, 0) << r.err;
  // Four of the file's five blocks: the last is a prediction block.
  EXPECT_EQ(r.out, fmt::format("check: hy_v4_flash ok: 4 layers, 4 experts (2 used), {} tensors, every tensor of the "
                               "forward is present\n",
                               test::hy4_options().tensors.size()));
}

TEST(Hy4Commands, CheckNamesWhatIsWrong) {
  Fixture f;
  fixture::FamilyModelOptions o = test::hy4_options();
  std::erase_if(o.tensors, [](const auto& t) { return t.name == "blk.2.attn_sinks.weight"; });
  const Outcome r = f.run({"check", "--model", fixture::write_family_model(f.dir, o, "broken.gguf")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing tensor blk.2.attn_sinks.weight"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("ok"), std::string::npos);
}

TEST(Hy4Commands, GenerateIsTheOraclesGreedyReply) {
  Fixture f;
  const std::vector<std::string> args{"generate", "--model", f.path, "--prompt", "Hello, little bird", "-n", "10"};
  // The trace sends every token through the decode step and its dumps.
  const Outcome traced = f.run(args, {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(traced.status, 0) << traced.err;
  const auto prompt = test::trace_ids(traced.err, "prompt tokens");
  const auto reply = test::trace_ids(traced.err, "output tokens");
  ASSERT_FALSE(prompt.empty()) << traced.err;
  ASSERT_FALSE(reply.empty()) << traced.err;
  EXPECT_NE(traced.err.find("TRACE hc_init--1 ["), std::string::npos);
  EXPECT_NE(traced.err.find("TRACE engram_out-2 ["), std::string::npos);
  // The chunked prompt gives the same reply.
  const Outcome plain = f.run(args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, traced.out);
  EXPECT_EQ(plain.err.find("TRACE"), std::string::npos);
  EXPECT_EQ(plain.out, greedy_text(f.path, "Hello, little bird", 10) + "\n");

  if (!test::reference_numpy()) GTEST_SKIP() << "no numpy";
  const test::CommandOutput o = test::run_command(
      fmt::format("/usr/bin/python3 {}/tests/reference/hy4.py '{}' --tokens {} --generate 10 --out '{}'",
                  torvex::test::built(TORVEX_SOURCE_DIR), f.path, fmt::join(prompt, ","), f.dir.file("oracle.f64")));
  ASSERT_EQ(o.status, 0) << o.out;
  std::string got = o.out;
  while (!got.empty() && (got.back() == '\n' || got.back() == ' ')) got.pop_back();
  EXPECT_EQ(got, fmt::format("{}", fmt::join(reply, ",")));
}

// The dump folder gets one file per named intermediate (the two sites of a
// layer share their mix names: the later one's file stays), the profile
// line comes once per decode step.
TEST(Hy4Commands, DumpAndProfile) {
  Fixture f;
  const std::string folder = f.dir.file("dump");
  std::filesystem::create_directories(folder);
  const Outcome r = f.run({"generate", "--model", f.path, "--prompt", "Hi", "-n", "2"},
                          {"TORVEX_DS_DUMP=" + folder, "TORVEX_DS_PROF="});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto floats = [&](const std::string& name) {
    return std::filesystem::exists(folder + "/" + name) ? std::filesystem::file_size(folder + "/" + name) / 4 : 0;
  };
  const test::Hy4Shape shape;
  EXPECT_EQ(floats("hc_init.f32"), 4u * shape.E);
  EXPECT_EQ(floats("l_out-3.f32"), 4u * shape.E);
  EXPECT_EQ(floats("hc_pre-1.f32"), 4u);
  EXPECT_EQ(floats("engram_out-0.f32"), 4u * shape.E);
  EXPECT_EQ(floats("engram_out-1.f32"), 0u);  // no engram on block 1
  EXPECT_EQ(floats("ffn_moe_logits-1.f32"), shape.experts);
  EXPECT_EQ(floats("ffn_moe_logits-0.f32"), 0u);  // block 0 is dense
  EXPECT_EQ(floats("result_norm.f32"), shape.E);
  EXPECT_EQ(floats("kv_cmpr-2.f32"), shape.L);
  // "Hi" and one fed pick: a line per step, positions from 0.
  std::size_t lines = 0;
  for (std::size_t at = r.err.find("PROF pos "); at != std::string::npos; at = r.err.find("PROF pos ", at + 1)) ++lines;
  EXPECT_EQ(lines, 3u) << r.err;
  EXPECT_NE(r.err.find("PROF pos 0: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", expert cache hit 0 miss 0, cpu share 0.50\n"), std::string::npos) << r.err;
}

// The device road on lavapipe (products, expert slices, the indexer's
// scores) gives the CPU road's reply; a long prompt reaches the indexer's
// selection.
TEST(Hy4Commands, GenerateOnVulkanGivesTheCpuReply) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver of the suite";
  Fixture f;
  const std::vector<std::string> args{"generate", "--model", f.path, "--prompt",
                                      "Hello, little bird, how are you today?", "-n", "8"};
  test::expect_vulkan_generate_matches_cpu(f, args);
}

TEST(Hy4Commands, GenerateRefusesEmptyAndTooLongPrompts) {
  Fixture f;
  test::expect_generate_refuses_long_prompt(f);
  test::expect_generate_refuses_empty_prompt(f);
}

TEST(Hy4Commands, ChatAnswersEachLineAndStopsAtAFullContext) {
  Fixture f;
  const Outcome r = f.run({"chat", "--model", f.path, "-n", "3", "--system", "Be brief."}, {}, "hi there\nagain\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(test::chat_prompts(r.out), 3u) << r.out;
  // The first reply is the greedy reply to the first turn's rendering.
  // Thinking is on unless the command turns it off.
  const std::string first = hy4_chat_turn(std::string("Be brief."), "hi there", true, true);
  EXPECT_TRUE(r.out.starts_with("> " + greedy_text(f.path, first, 3))) << r.out;
  test::expect_chat_ends_at_full_context(f);
}

TEST(Hy4Commands, LaterChatTurnsCloseTheOpenReply) {
  const std::string turn = hy4_chat_turn(std::string("sys"), "next", false, false);
  EXPECT_TRUE(turn.starts_with("<｜hy_end:opensource｜>")) << turn;
  EXPECT_EQ(turn.find("sys"), std::string::npos) << turn;
  EXPECT_NE(turn.find("next"), std::string::npos) << turn;
}

TEST(Hy4Commands, BenchRunsOnTheCpu) {
  Fixture f;
  const std::optional<JsonValue> record = test::bench_record(f, "9,3", {"--ctx", "64"});
  ASSERT_TRUE(record);
  const JsonValue& c = *record;
  EXPECT_EQ(*c.find("backend")->as_string(), "cpu");
  EXPECT_EQ(*c.find("chunk")->as_u64(), 1u);
  EXPECT_EQ(c.find("results")->size(), 2u);
}

TEST(Hy4Commands, ServeWithCurlAndTheOpenaiClient) {
  Fixture f;
  test::Server s = f.serve();
  ASSERT_TRUE(s.wait_for_err("loaded hy4\n")) << s.err();
  EXPECT_NE(s.err().find("warm-up: "), std::string::npos) << s.err();
  const std::vector<ChatMessage> messages{chat_message("user", "Hello there")};
  const std::string want = greedy_text(f.path, hy4_render_prompt(messages, {}, false, std::nullopt), 6);
  // "reasoning_effort" does not turn thinking on; only enable_thinking does.
  const std::string body =
      R"({"messages":[{"role":"user","content":"Hello there"}],"max_tokens":6,"temperature":0,)"
      R"("reasoning_effort":"high"})";
  const test::HttpAnswer whole = test::post_json(s.url("/v1/chat/completions"), body);
  ASSERT_EQ(whole.status, 200) << whole.body << s.err();
  const JsonValue w = test::answer_json(whole.body);
  EXPECT_EQ(test::text_at(w, {"choices", "0", "message", "content"}), want) << whole.body;
  const test::HttpAnswer streamed = test::curl({"-N", "-X", "POST", "-H", "Content-Type: application/json",
                                                "--data-binary", body.substr(0, body.size() - 1) + R"(,"stream":true})",
                                                s.url("/v1/chat/completions")});
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(test::joined_delta(test::stream_events(streamed.body), "content"), want);
  EXPECT_TRUE(streamed.body.ends_with("\n\ndata: [DONE]\n\n")) << streamed.body;

  if (const auto node = test::run_family_openai_client(f.dir, s, "hy_v4_flash", want)) {
    EXPECT_EQ(node->status, 0) << node->out << s.err();
  }
}

}  // namespace
}  // namespace torvex

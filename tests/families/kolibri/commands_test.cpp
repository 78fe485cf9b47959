// The zuzuzur1 commands through the built executable, as a user runs them:
// check, generate (its greedy reply against the NumPy oracle's logits),
// score (teacher-forced on generate's reply), the terminal chat over piped
// input, and serve answered with curl.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "base/argmax.hpp"
#include "json/json.hpp"
#include "families/kolibri/kolibri_model.hpp"
#include "json/json.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/family_commands.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using test::id_list;
using test::Outcome;

// Runs the built executable as a child process on a tiny generated model and checks its exit
// status, its two output streams and its HTTP answers. Most tests start from a fresh fixture,
// which gives them a model path and a temporary directory for input and output files. Where token
// ids matter, generate runs with tracing on and the ids are read back from stderr; they are then
// passed to score or to the NumPy reference script, whose logits are compared row by row. Checks
// that need NumPy or a Vulkan driver come last in their tests, so the rest still runs on a machine
// without them.
struct Fixture : test::FamilyCommands {
  Fixture() : FamilyCommands(test::kolibri_options(), "kolibri.gguf") {}
};

// The tensor count is taken from the same options that wrote the file, so it follows when tensors
// are added. The layer and expert counts are literal and must be changed by hand.
TEST(KolibriCommands, CheckNamesTheModel) {
  Fixture f;
  const Outcome r = f.run({"check", "--model", f.path});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t tensors = test::kolibri_options().tensors.size();
  EXPECT_EQ(r.out, fmt::format("check: zuzuzur1 ok: 4 layers, 4 experts (2 used), {} tensors, every tensor of the "
                               "forward is present\n",
                               tensors));
}

// The oracle is run once over prompt and reply together, and each reply token must be the argmax
// of the logits at the position before it. This checks every greedy step without running the
// oracle token by token.
TEST(KolibriCommands, GenerateIsGreedyOverTheOraclesLogits) {
  Fixture f;
  // The trace variable makes the program print its token ids to stderr; without it the two lists
  // below would be empty.
  const Outcome r = f.run({"generate", "--model", f.path, "--prompt", "Hello, little bird", "-n", "12"},
                          {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto prompt = test::trace_ids(r.err, "prompt tokens");
  const auto reply = test::trace_ids(r.err, "output tokens");
  ASSERT_FALSE(prompt.empty()) << r.err;
  ASSERT_FALSE(reply.empty()) << r.err;
  EXPECT_NE(r.err.find("TRACE result_norm--1"), std::string::npos);
  // Skipping ends the test here, but the checks above have already counted.
  if (!test::reference_numpy()) GTEST_SKIP() << "no numpy";
  std::vector<std::uint32_t> all = prompt;
  all.insert(all.end(), reply.begin(), reply.end());
  std::string list;
  for (std::uint32_t t : all) list += fmt::format("{}{}", list.empty() ? "" : ",", t);
  // The oracle writes raw 64-bit floats with no header: one row of logits for each token passed
  // in.
  const std::string out = f.dir.file("oracle.f64");
  ASSERT_EQ(test::run_command(fmt::format("/usr/bin/python3 {}/tests/reference/kolibri.py '{}' --tokens {} --out '{}'",
                                          torvex::test::built(TORVEX_SOURCE_DIR), f.path, list, out))
                .status,
            0);
  const std::vector<std::uint8_t> raw = fixture::read_bytes(out);
  // The row width is worked out from the file size, so the vocabulary size need not be known here.
  // It relies on the file holding exactly one row for each token.
  const std::size_t width = raw.size() / 8 / all.size();
  for (std::size_t i = 0; i < reply.size(); ++i) {
    std::vector<float> row(width);
    for (std::size_t k = 0; k < width; ++k) {
      double v;
      // Row p holds the prediction for token p + 1, so reply token i is judged by row
      // prompt.size() - 1 + i. With a prompt of 6 tokens, reply token 0 uses row 5. The copy
      // through memcpy avoids reading a double from a byte buffer directly.
      std::memcpy(&v, raw.data() + ((prompt.size() - 1 + i) * width + k) * 8, 8);
      row[k] = static_cast<float>(v);
    }
    EXPECT_EQ(host_argmax(row), reply[i]) << "reply token " << i;
  }
}


// Teacher-forced on the prompt and reply of generate, score ranks each reply
// token first; its log-probabilities are the oracle's log-softmax.
TEST(KolibriCommands, ScoreMatchesGeneratesTokens) {
  Fixture f;
  const Outcome g = f.run({"generate", "--model", f.path, "--prompt", "Hello, little bird", "-n", "8"},
                          {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(g.status, 0) << g.err;
  const auto prompt = test::trace_ids(g.err, "prompt tokens");
  const auto reply = test::trace_ids(g.err, "output tokens");
  ASSERT_FALSE(prompt.empty()) << g.err;
  // Two tokens at least, so that the continuation has a token that is scored after another reply
  // token.
  ASSERT_GE(reply.size(), 2u) << g.err;
  const std::string input = f.dir.file("score.json");
  // Doubled braces are fmt's escape for single ones, giving {"prompt":[...],"continuation":[...]}.
  // The stream is a temporary, so the file is closed before the program opens it.
  std::ofstream(input) << fmt::format(R"({{"prompt":[{}],"continuation":[{}]}})", id_list(prompt), id_list(reply));
  const Outcome r = f.run({"score", "--model", f.path, "--input", input});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  EXPECT_EQ(r.out.find(' '), std::string::npos) << "one compact line";
  const JsonValue doc = json_read(r.out).value();
  const JsonValue* argmax = doc.find("argmax");
  const JsonValue* top5 = doc.find("top5");
  ASSERT_TRUE(argmax && argmax->is_array() && top5 && top5->is_array()) << r.out;
  ASSERT_EQ(argmax->size(), reply.size());
  // Keeps the id and log-probability pairs of each position for the comparison with the oracle
  // further down.
  std::vector<std::vector<std::pair<std::uint32_t, double>>> pairs;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    // An entry that is not a number becomes the largest 64-bit value, which no 32-bit id equals,
    // so the check fails with a message instead of reading an empty result.
    EXPECT_EQ((*argmax->as_array())[i].as_u64().value_or(~0ull), reply[i]) << "position " << i;
    auto& row = pairs.emplace_back();
    for (const JsonValue& p : *(*top5->as_array())[i].as_array())
      row.emplace_back(static_cast<std::uint32_t>((*p.as_array())[0].as_u64().value()),
                       (*p.as_array())[1].as_f64().value());
    // Must stop the test when it fails, because the next line reads row[0].
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[0].first, reply[i]) << "the argmax comes first";
  }
  // The same stdin, the same line.
  std::ifstream in(input);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A dash as input path makes score read stdin. Its output must be byte for byte that of the file
  // run.
  const Outcome piped = f.run({"score", "--model", f.path, "--input", "-"}, {}, text);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, r.out);

  if (!test::reference_numpy()) GTEST_SKIP() << "no numpy";
  std::vector<std::uint32_t> all = prompt;
  // The last reply token is left out because nothing is predicted after it. With 6 prompt and 8
  // reply tokens the oracle gets 13, and the last row used is 6 - 1 + 7 = 12, the final one.
  all.insert(all.end(), reply.begin(), reply.end() - 1);
  const std::string out = f.dir.file("oracle.f64");
  ASSERT_EQ(test::run_command(fmt::format("/usr/bin/python3 {}/tests/reference/kolibri.py '{}' --tokens {} --out '{}'",
                                          torvex::test::built(TORVEX_SOURCE_DIR), f.path, id_list(all), out))
                .status,
            0);
  const std::vector<std::uint8_t> raw = fixture::read_bytes(out);
  const std::size_t width = raw.size() / 8 / all.size();
  for (std::size_t i = 0; i < reply.size(); ++i) {
    std::vector<double> row(width);
    std::memcpy(row.data(), raw.data() + (prompt.size() - 1 + i) * width * 8, width * 8);
    // The maximum is subtracted before exponentiating so that large logits cannot overflow. For
    // two logits of 1000 the sum is 2 and lse is 1000 + ln 2, where exp(1000) itself would be
    // infinite.
    double m = row[0];
    for (double v : row) m = std::max(m, v);
    double sum = 0;
    for (double v : row) sum += std::exp(v - m);
    const double lse = m + std::log(sum);
    // Compares by token id, not by rank, so near ties that swap places below the first entry do no
    // harm.
    for (const auto& [id, lp] : pairs[i]) EXPECT_NEAR(lp, row[id] - lse, 2e-3) << "position " << i << " id " << id;
  }
}

TEST(KolibriCommands, ScoreRefusesIdsPastTheVocabularyAndTheContext) {
  Fixture f;
  const std::string input = f.dir.file("bad.json");
  // 4294967295 is the largest 32-bit value, so the id still fits its type and has to be caught by
  // the comparison with the vocabulary size.
  std::ofstream(input) << R"({"prompt":[1,2],"continuation":[3,4294967295]})";
  Outcome r = f.run({"score", "--model", f.path, "--input", input});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("token id 4294967295 out of range (vocabulary has "), std::string::npos) << r.err;
  // A refusal must leave stdout empty, so that a caller reading the JSON line never gets a partial
  // one.
  EXPECT_TRUE(r.out.empty()) << r.out;
  // Opening the same path again replaces the earlier content. Here 6 + 4 = 10 ids are given but
  // the last is never fed, so the sequence holds 9, one more than the context of 8.
  std::ofstream(input) << R"({"prompt":[1,2,3,4,5,6],"continuation":[7,8,9,10]})";
  r = f.run({"score", "--model", f.path, "--input", input, "--ctx", "8"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("the sequence would hold 9 tokens, more than the context of 8; raise --ctx"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
}

TEST(KolibriCommands, GenerateRefusesTooLongAndEmptyPrompts) {
  Fixture f;
  // The main engine's refusal: a prompt longer than the context.
  test::expect_generate_refuses_long_prompt(f);
  test::expect_generate_refuses_empty_prompt(f);
}

// A sliding window past the context (or past any count the engine reads) is
// refused when the model loads, naming the key, by generate and by serve;
// neither aborts. Windows of 2^62 + 1 and 2^63 once overflowed the cache
// trim's 4 W and ended both with an uncaught exception.
TEST(KolibriCommands, AWindowWiderThanTheContextIsRefusedAtLoad) {
  // One window value and the text that stderr must contain for it.
  struct Case {
    std::uint64_t window;
    std::string want;
  };
  // The first two pass the reader's limit, and 4 times either one wraps in 64 bits, to 4 and to 0.
  // 4097 is below that limit but one past the context of 4096, so it reaches the second check.
  const Case cases[] = {
      {(std::uint64_t{1} << 62) + 1,
       "zuzuzur1.attention.sliding_window is 4611686018427387905; the largest this build reads is 268435456"},
      {std::uint64_t{1} << 63,
       "zuzuzur1.attention.sliding_window is 9223372036854775808; the largest this build reads is 268435456"},
      {4097, "zuzuzur1.attention.sliding_window is 4097, wider than the model's context of 4096 positions "
             "(zuzuzur1.context_length)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    fixture::FamilyModelOptions o = test::kolibri_options();
    // Replaces the value in place and widens it to 64 bits, since the first two windows do not fit
    // in 32.
    for (auto& [key, value] : o.hparams)
      if (key == "attention.sliding_window") value = GgufValue::u64(c.window);
    fixture::TempDir dir;
    const std::string path = fixture::write_family_model(dir, o, "wide.gguf");
    const Outcome r = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), {"generate", "--model", path, "--prompt", "Hi", "-n", "3"},
                                    test::exe_env(dir.path()));
    // Exactly 1, not just nonzero, so that a process killed by an uncaught exception does not pass
    // for a refusal.
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // Port 0 lets the system choose a free port, so parallel tests do not collide.
    test::Server s(torvex::test::built(TORVEX_EXE), dir.path(), {"serve", "--addr", "127.0.0.1:0", "--model", path},
                   test::exe_env(dir.path(), {"PATH=/nonexistent"}));
    // Waits for the message before waiting for the exit; a server that kept running would fail
    // here or at the next line.
    ASSERT_TRUE(s.wait_for_err(c.want)) << s.err();
    EXPECT_EQ(s.wait(), 1) << s.err();  // ends on its own
  }
}

TEST(KolibriCommands, ChatAnswersEachLineAndStopsAtAFullContext) {
  Fixture f;
  test::expect_chat_answers_lines_and_stops_at_full_context(f);
}

// The bench record: one token a prefill step, the --ctx given, the back end
// the matrix layer ran on; with a GPU the slice cache's expert statistics
// over the routed layers.
TEST(KolibriCommands, BenchRecordNamesWhatRan) {
  Fixture f;
  // The --ctx of 64 is well under the model's own context, so the ctx check below shows that the
  // given value was recorded.
  const std::optional<JsonValue> record = test::bench_record(f, "6,3", {"--ctx", "64"});
  ASSERT_TRUE(record);
  const JsonValue& c = *record;
  EXPECT_EQ(*c.find("backend")->as_string(), "cpu");
  EXPECT_EQ(c.find("device")->size(), 0u);
  // Without a GPU the key is missing altogether, not present with zeros.
  EXPECT_EQ(c.find("expert"), nullptr);
  EXPECT_EQ(*c.find("chunk")->as_u64(), 1u);
  EXPECT_EQ(*c.find("ctx")->as_u64(), 64u);
  EXPECT_EQ(*c.find("model")->find("path")->as_string(), f.path);
  EXPECT_EQ(c.find("results")->size(), 2u);

  // The CPU record is fully checked by now; what follows needs a Vulkan driver.
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver of the suite";
  const std::string gpu = f.dir.file("bench-gpu.json");
  const Outcome r = f.run({"bench", "--model", f.path, "--pp", "6", "--tg", "2", "--reps", "1", "--gpu", "--backend", "vulkan",
             "--json-out", gpu},
            {"TORVEX_VK_ALLOW_CPU=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue v = json_read(test::file_text(gpu)).value();
  EXPECT_EQ(*v.find("backend")->as_string(), "vulkan");
  EXPECT_EQ(json_compact(*v.find("device")), "[0]");
  const JsonValue* x = v.find("expert");
  ASSERT_NE(x, nullptr) << json_compact(v);
  // The total is 36 and follows from the model's shape, so it is exact. Resident and misses are
  // checked only for being above zero.
  EXPECT_EQ(*x->find("total")->as_u64(), 3u * 4u * 3u);  // three routed layers of four experts
  EXPECT_GT(*x->find("resident")->as_u64(), 0u);
  EXPECT_GT(*x->find("misses")->as_u64(), 0u);  // every slice was first looked up absent
}

TEST(KolibriCommands, ServeAnswersWithCurl) {
  Fixture f;
  test::Server server = f.serve({"--alias", "bird-model"});
  // Stops the test if no port was reported, since every URL below is built from it.
  ASSERT_NE(server.port(), 0) << server.err();
  // Both messages are awaited before the first request, so the answers come from a model that has
  // finished loading.
  EXPECT_TRUE(server.wait_for_err("warm-up: ")) << server.err();
  EXPECT_TRUE(server.wait_for_err("loaded bird-model\n")) << server.err();
  // The alias names the model in the list and in every answer.
  test::HttpAnswer listed = test::curl({server.url("/v1/models")});
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(R"("id":"bird-model")"), std::string::npos) << listed.body;
  const std::string body =
      R"({"messages":[{"role":"user","content":"Say something"}],"max_tokens":5,"temperature":0})";
  test::HttpAnswer a = test::post_json(server.url("/v1/chat/completions"), body);
  EXPECT_EQ(a.status, 200) << a.head << a.body;
  EXPECT_NE(a.body.find("\"choices\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("\"completion_tokens\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("model":"bird-model")"), std::string::npos) << a.body;
  // The same request again reuses the sequence; streamed this time.
  const std::string streamed =
      R"({"messages":[{"role":"user","content":"Say something"}],"max_tokens":5,"stream":true})";
  a = test::post_json(server.url("/v1/chat/completions"), streamed);
  EXPECT_EQ(a.status, 200) << a.head;
  // The blank line in front of the marker closes the last data event, so this also checks that the
  // stream's events are properly separated.
  EXPECT_TRUE(a.body.ends_with("\n\ndata: [DONE]\n\n")) << a.body;
  // A chunk with empty choices carries only usage, and this request did not ask for it.
  EXPECT_EQ(a.body.find(R"("choices":[])"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find(R"("model":"kolibri")"), std::string::npos) << a.body;
  // With include_usage the usage comes once more, alone, before the end marker.
  a = test::post_json(server.url("/v1/chat/completions"),
                      R"({"messages":[{"role":"user","content":"Say something"}],"max_tokens":3,"stream":true,)"
                      R"("stream_options":{"include_usage":true}})");
  EXPECT_EQ(a.status, 200) << a.head;
  // Searches from the end for the usage chunk by its literal text, so the order of the JSON keys
  // matters as well as their values.
  const std::size_t usage = a.body.rfind(R"(data: {"choices":[],"model":"bird-model","object":"chat.completion.chunk",)"
                                         R"("usage":{"completion_tokens":)");
  ASSERT_NE(usage, std::string::npos) << a.body;
  // The end marker is 16 characters: two line breaks, the 12 of the data line and two more.
  // Finding it first at size - 16 shows that nothing follows it and that no earlier marker comes
  // after the usage.
  EXPECT_EQ(a.body.find("\n\ndata: [DONE]\n\n", usage), a.body.size() - 16) << a.body;
  // A prompt beyond the context is refused with the limit named.
  std::string huge = R"({"messages":[{"role":"user","content":")" + std::string(5000, 'x') + R"("}]})";
  // The 5000 characters must still encode to more tokens than the context holds. The server
  // answers with a client error and is not expected to cut the prompt.
  a = test::post_json(server.url("/v1/chat/completions"), huge);
  EXPECT_EQ(a.status, 400) << a.body;
}

}  // namespace
}  // namespace torvex

// The family engines (gemma4, zuzuzur1 and hy_v4_flash) through the built executable:
// serve's token and slot routes, the advertised context, prefix reuse across turns
// kept apart per key, the too-long and image refusals, the gemma4 answers' finish
// when the client leaves, a waiting request whose client left, the books under a
// mixed load, and generate's refusal of a prompt longer than the context. Every
// family gets these through the shared family flow.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "support/built_paths.hpp"
#include "families/gemma4/gemma4_model.hpp"
#include "families/gigachat4/gigachat4_model.hpp"
#include "families/glm/glm_model.hpp"
#include "families/hy4/hy4_model.hpp"
#include "families/inkling2/inkling2_model.hpp"
#include "families/kolibri/kolibri_model.hpp"
#include "families/raon/raon_model.hpp"
#include "json/json.hpp"
#include "http/socket.hpp"
#include "serve/chat_answers.hpp"
#include "serve/mixed_load.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

struct FamilyCase {
  const char* name;
  fixture::FamilyModelOptions options;
  std::uint64_t context;      // the model's trained context (no --ctx given)
  std::uint64_t named_limit;  // the limit the too-long refusal names
  const char* image_refusal;  // the answer to an image (no projector is given)
};

std::vector<FamilyCase> family_cases() {
  test::KolibriShape k;
  k.ctx = 300;     // other than the server's default --ctx
  k.window = 100;  // the sliding layers keep every row of these conversations
  test::Hy4Shape h;
  h.ctx = 600;  // its default system block makes the prompts long
  return {FamilyCase{"gemma4", fixture::gemma4_options(fixture::Gemma4Shape{}), 256, 255,
                     "this server has no --mmproj"},
          FamilyCase{"zuzuzur1", test::kolibri_options(k), 300, 300,
                     "image input is not supported for zuzuzur1: the model has no vision projector"},
          FamilyCase{"hy_v4_flash", test::hy4_options(h), 600, 600,
                     "image input is not supported for hy_v4_flash: the model has no vision projector"}};
}

std::vector<std::string> env_of(const fixture::TempDir& dir) {
  return test::exe_env(dir.path(), {"PATH=/usr/bin:/bin", "TORVEX_WARMUP=0"});
}

// A greedy body of (role, content) messages without thinking.
std::string chat_body(const std::vector<std::pair<std::string, std::string>>& messages, std::uint64_t max_tokens) {
  return test::greedy_chat_body(messages, max_tokens);
}

struct Turn {
  std::string content;
  std::uint64_t prompt = 0, cached = 0;
};

Turn ask(const test::Server& s, const std::string& body, const std::string& key) {
  const test::HttpAnswer r =
      test::post_json(s.url("/v1/chat/completions"), body, {"-H", "Authorization: Bearer " + key});
  EXPECT_EQ(r.status, 200) << r.body << s.err();
  const JsonValue v = test::answer_json(r.body);
  Turn t;
  t.content = test::text_at(v, {"choices", "0", "message", "content"});
  t.prompt = std::stoull(test::text_at(v, {"usage", "prompt_tokens"}));
  t.cached = std::stoull(test::text_at(v, {"usage", "prompt_tokens_details", "cached_tokens"}));
  return t;
}

TEST(FamilyServe, TokenRoutesContextReuseAndKeys) {
  fixture::TempDir dir;
  const std::string keys = dir.file("keys.txt");
  std::ofstream(keys) << "alice alice-key-0123456789\nbob bob-key-0123456789\n";
  const std::string alice = "alice-key-0123456789", bob = "bob-key-0123456789";
  for (const FamilyCase& c : family_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = fixture::write_family_model(dir, c.options, std::string(c.name) + ".gguf");
    test::Server s(torvex::test::built(TORVEX_EXE), dir.path(),
                   {"serve", "--addr", "127.0.0.1:0", "--model", path, "--api-key", "admin-key-0123456789", "--api-keys",
                    keys, "--slot-save-path", dir.path()},
                   env_of(dir));
    ASSERT_TRUE(s.wait_for_err(fmt::format("loaded {}\n", c.name))) << s.err();
    const std::vector<std::string> auth = {"-H", "Authorization: Bearer " + alice};

    // The advertised context is the one the answers enforce.
    std::vector<std::string> args = auth;
    args.push_back(s.url("/v1/models"));
    const test::HttpAnswer models = test::curl(args);
    ASSERT_EQ(models.status, 200) << models.body;
    EXPECT_EQ(test::text_at(test::answer_json(models.body), {"data", "0", "meta", "n_ctx"}),
              std::to_string(c.context))
        << models.body;
    args.back() = s.url("/props");
    const test::HttpAnswer props = test::curl(args);
    ASSERT_EQ(props.status, 200) << props.body;
    EXPECT_EQ(test::text_at(test::answer_json(props.body), {"default_generation_settings", "n_ctx"}),
              std::to_string(c.context))
        << props.body;

    // The token routes use the family model's tokenizer.
    const test::HttpAnswer ids = test::post_json(s.url("/tokenize"), R"({"content":"Hello there"})", auth);
    ASSERT_EQ(ids.status, 200) << ids.body;
    const std::string tokens = test::text_at(test::answer_json(ids.body), {"tokens"});
    EXPECT_NE(tokens, "[]");
    const test::HttpAnswer text =
        test::post_json(s.url("/detokenize"), fmt::format(R"({{"tokens":{}}})", tokens), auth);
    ASSERT_EQ(text.status, 200) << text.body;
    EXPECT_EQ(test::text_at(test::answer_json(text.body), {"content"}), "Hello there") << text.body;

    // The slot route answers, and refuses: a family engine has no slots.
    const test::HttpAnswer slot = test::post_json(s.url("/slots/0?action=erase"), "{}",
                                                  {"-H", "Authorization: Bearer admin-key-0123456789"});
    EXPECT_EQ(slot.status, 501) << slot.body;
    EXPECT_NE(slot.body.find("slot save and restore are not available for this model"), std::string::npos) << slot.body;

    // Three turns of alice's: each reuses what the previous turns computed.
    std::vector<std::pair<std::string, std::string>> messages = {{"user", "Hello there"}};
    const Turn first = ask(s, chat_body(messages, 8), alice);
    EXPECT_EQ(first.cached, 0u);
    messages.insert(messages.end(), {{"assistant", first.content}, {"user", "And then?"}});
    const Turn second = ask(s, chat_body(messages, 8), alice);
    EXPECT_GT(second.cached, first.prompt / 2) << second.cached << " of " << second.prompt;
    EXPECT_LT(second.cached, second.prompt);
    messages.insert(messages.end(), {{"assistant", second.content}, {"user", "Tell me more"}});
    const std::string third_body = chat_body(messages, 8);
    const Turn third = ask(s, third_body, alice);
    EXPECT_GT(third.cached, second.prompt / 2) << third.cached << " of " << third.prompt;
    EXPECT_LT(third.cached, third.prompt);

    // Bob's guess of alice's conversation reuses nothing, and his answer is
    // a fresh state's: the reused turns answered the same.
    const Turn guess = ask(s, third_body, bob);
    EXPECT_EQ(guess.cached, 0u);
    EXPECT_EQ(guess.content, third.content);
    // Nor does alice reuse bob's state.
    messages.insert(messages.end(), {{"assistant", third.content}, {"user", "Thanks"}});
    EXPECT_EQ(ask(s, chat_body(messages, 2), alice).cached, 0u);

    // A prompt past the context is refused, naming the family's limit.
    std::string longer;
    for (int i = 0; i < 200; ++i) longer += "ab ";
    const test::HttpAnswer refused =
        test::post_json(s.url("/v1/chat/completions"), chat_body({{"user", longer}}, 4), auth);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find(fmt::format("the limit is {} (", c.named_limit)), std::string::npos) << refused.body;

    // An image is refused, not dropped: the answer names what is missing.
    const test::HttpAnswer image = test::post_json(
        s.url("/v1/chat/completions"),
        R"({"messages":[{"role":"user","content":[{"type":"text","text":"What is this?"},)"
        R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0KGgo="}}]}],"max_tokens":4})",
        auth);
    EXPECT_EQ(image.status, 400) << image.body;
    EXPECT_EQ(test::text_at(test::answer_json(image.body), {"error", "message"}), c.image_refusal) << image.body;
  }
}

// generate refuses a prompt longer than the context before any of it runs:
// gemma4 in the main engine's words, the others with the server's.
TEST(FamilyServe, GenerateRefusesAPromptLongerThanTheContext) {
  fixture::TempDir dir;
  for (const FamilyCase& c : family_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = fixture::write_family_model(dir, c.options, std::string(c.name) + ".gguf");
    const std::string prompt(40, 'x');
    const test::Outcome r = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(),
                                          {"generate", "--model", path, "--ctx", "16", "--prompt", prompt, "-n", "4"},
                                          env_of(dir));
    EXPECT_NE(r.status, 0) << r.out;
    const std::string want = std::string_view(c.name) == "gemma4"
                                 ? "tokens, more than --ctx 16; raise --ctx"
                                 : "tokens, the limit is 16 (the request exceeds the available context size; raise --ctx)";
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// The families whose answer needs room refuse a prompt of exactly the
// context too, and run one a token shorter.
TEST(FamilyServe, GenerateRefusesAPromptOfExactlyTheContext) {
  fixture::TempDir dir;
  test::KolibriShape k;
  k.ctx = 300;
  const std::vector<std::pair<const char*, fixture::FamilyModelOptions>> cases = {
      {"zuzuzur1", test::kolibri_options(k)},
      {"hy_v4_flash", test::hy4_options()},
      {"raon1", test::raon_options()},
      {"zodudozu4", test::gigachat4_options()},
  };
  const std::string prompt = "the cat sat on the mat";
  for (const auto& [name, options] : cases) {
    SCOPED_TRACE(name);
    const std::string path = fixture::write_family_model(dir, options, std::string(name) + ".gguf");
    const auto generate = [&](std::uint64_t ctx, std::vector<std::string> extra_env) {
      std::vector<std::string> env = env_of(dir);
      env.insert(env.end(), extra_env.begin(), extra_env.end());
      return test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(),
                           {"generate", "--model", path, "--ctx", std::to_string(ctx), "--prompt", prompt, "-n", "2"},
                           env);
    };
    // The prompt's token count, from the traced ids of a roomy run.
    const test::Outcome traced = generate(200, {"TORVEX_DS_TRACE=1"});
    ASSERT_EQ(traced.status, 0) << traced.err;
    const std::size_t at = traced.err.find("prompt tokens: [");
    ASSERT_NE(at, std::string::npos) << traced.err;
    const std::string ids = traced.err.substr(at, traced.err.find(']', at) - at);
    const std::uint64_t n = 1 + static_cast<std::uint64_t>(std::count(ids.begin(), ids.end(), ','));
    const test::Outcome full = generate(n, {});
    EXPECT_NE(full.status, 0) << full.out;
    EXPECT_NE(full.err.find(fmt::format("prompt is too long: {} tokens, the limit is {} (the request exceeds the "
                                        "available context size; raise --ctx)",
                                        n, n)),
              std::string::npos)
        << full.err;
    EXPECT_TRUE(full.out.empty()) << full.out;
    const test::Outcome fits = generate(n + 1, {});
    EXPECT_EQ(fits.status, 0) << fits.err;
  }
}

// Every family's profile lines under its switch, each matched whole against
// its template: fixed decimals where the template has them, whole
// milliseconds where it rounds, the shortest number text where it prints a
// plain number. Each line the run writes must be one of the family's forms,
// and the forms marked required must appear.
TEST(FamilyServe, ProfileLinesFollowTheirTemplates) {
  const std::string num = R"(-?\d+(\.\d+)?(e[+-]\d+)?)";
  const auto form = [&](std::string text) {
    for (std::size_t at = text.find("NUM"); at != std::string::npos; at = text.find("NUM", at + num.size()))
      text.replace(at, 3, num);
    return text;
  };
  struct Form {
    std::string pattern;
    bool required;
  };
  struct Case {
    const char* name;
    fixture::FamilyModelOptions options;
    const char* prof;
    std::vector<Form> forms;
  };
  test::KolibriShape k;
  k.ctx = 300;
  const std::vector<Case> cases = {
      {"gemma4", fixture::gemma4_options(fixture::Gemma4Shape{}), "TORVEX_G4_PROF=1",
       {{R"(PROF prefill \d+ tokens in \d+\.\d\d s \(\d+\.\d tok/s\))", true},
        {R"(PROF decode \d+\.\d ms/token over 3 tokens)", true},
        {form(R"(PROF ms attn=NUM \(prep=NUM qkv=NUM core=NUM wo=NUM\) ffn=NUM \(router=NUM card=NUM cpu_exp=NUM\) head=NUM)"),
         true}}},
      {"glm5-next", test::glm_options(), "TORVEX_GLM_PROF=1",
       {{form(R"(PROF tok\d+ total NUMms attn NUMms ffn NUMms expert-cache hit \d+ miss \d+ gpu None)"), true},
        {form(R"(PROF chunk \d+ toks, now \d+ total NUMms)"), false},
        {R"(PRELOAD cap \d+ host \d+)", false}}},
      {"hy_v4_flash", test::hy4_options(), "TORVEX_DS_PROF=1",
       {{R"(PROF pos \d+: \d+ ms \(attn \d+, ffn \d+\), expert cache hit \d+ miss \d+, cpu share \d\.\d\d)", true},
        {form(R"(PROF chunk of \d+ at \d+: NUM ms \(attn NUM, ffn NUM\), cpu share \d\.\d\d)"), true}}},
      {"zodudozu4", test::gigachat4_options(), "TORVEX_DS_PROF=1",
       {{R"(PROF \d+ at \d+: \d+ ms \(attn \d+ of it mla \d+, ffn \d+\), expert cache hit \d+ miss \d+, cpu share \d\.\d\d \(prefill: mean of the layers\))",
         true}}},
      {"zuzuzur1", test::kolibri_options(k), "TORVEX_DS_PROF=1",
       {{form(R"(PROF \d+ at \d+: NUM ms \(attn NUM, ffn NUM\), expert cache hit \d+ miss \d+, cpu share \d\.\d\d)"),
         true}}},
      {"inkling2", test::inkling2_options(), "TORVEX_DS_PROF=1",
       {{R"(PROF pos \d+, \d+ tokens: \d+\.\d ms \(([a-z-]+ \d+\.\d(, )?)*\), expert cache hit \d+ miss \d+, expert ms cpu )"
         R"(\d+\.\d\d copy \d+\.\d\d, chunk share \d\.\d\d, CPU experts \d+ MB in \d+, copied up \d+ of the GPU's \d+, )"
         R"(admitted \d+)",
         true}}},
      {"raon1", test::raon_options(), "TORVEX_RAON_PROF=1",
       {{R"(raon prof \(ms\): hc=\d+\.\d rda=\d+\.\d mla=\d+\.\d ffn=\d+\.\d out=\d+\.\d total=\d+\.\d)", true}}},
  };
  fixture::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = fixture::write_family_model(dir, c.options, std::string(c.name) + ".gguf");
    std::vector<std::string> env = env_of(dir);
    env.push_back(c.prof);
    const test::Outcome r = test::run_exe(
        torvex::test::built(TORVEX_EXE), dir.path(), {"generate", "--model", path, "--prompt", "the cat sat on the mat", "-n", "3"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<bool> seen(c.forms.size(), false);
    std::size_t start = 0;
    for (std::size_t end = r.err.find('\n'); end != std::string::npos; start = end + 1, end = r.err.find('\n', start)) {
      const std::string line = r.err.substr(start, end - start);
      // Stamped lines carry their time before the text.
      const std::size_t at = std::min({line.find("PROF "), line.find("PRELOAD "), line.find("raon prof")});
      if (at == std::string::npos) continue;
      const std::string text = line.substr(at);
      bool matched = false;
      for (std::size_t i = 0; i < c.forms.size(); ++i)
        if (std::regex_match(text, std::regex(c.forms[i].pattern))) matched = seen[i] = true;
      EXPECT_TRUE(matched) << text;
    }
    for (std::size_t i = 0; i < c.forms.size(); ++i)
      EXPECT_TRUE(seen[i] || !c.forms[i].required) << c.forms[i].pattern << "\n" << r.err;
  }
}

// A gemma4 stream whose client leaves finishes with "stop" in the books.
TEST(FamilyServe, Gemma4ClientGoneMidStreamFinishesWithStop) {
  fixture::TempDir dir;
  // Without its end-of-turn token nothing ends a reply before its budget.
  fixture::FamilyModelOptions o = fixture::gemma4_options(fixture::Gemma4Shape{});
  std::erase(o.special_tokens, "<turn|>");
  o.stop_tokens.clear();
  const std::string path = fixture::write_family_model(dir, o, "g4long.gguf");
  test::Server s(torvex::test::built(TORVEX_EXE), dir.path(), {"serve", "--addr", "127.0.0.1:0", "--model", path, "--ctx", "100000"},
                 env_of(dir));
  ASSERT_TRUE(s.wait_for_err("loaded g4long\n")) << s.err();
  // A client that reads the first content chunk and leaves.
  const std::string script = dir.file("leave.py");
  std::ofstream(script) << "import socket, sys\n"
                           "body = sys.argv[2].encode()\n"
                           "c = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                           "c.sendall(b'POST /v1/chat/completions HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n'\n"
                           "          b'Content-Type: application/json\\r\\nContent-Length: %d\\r\\n\\r\\n' % len(body) + body)\n"
                           "seen = b''\n"
                           "while b'\"content\"' not in seen:\n"
                           "    part = c.recv(4096)\n"
                           "    if not part: sys.exit(1)\n"
                           "    seen += part\n"
                           "c.close()\n";
  const std::string body = R"({"messages":[{"role":"user","content":"Hello"}],"stream":true,"max_tokens":90000})";
  const test::CommandOutput client =
      test::run_command(fmt::format("/usr/bin/python3 '{}' {} '{}'", script, s.port(), body));
  ASSERT_EQ(client.status, 0) << client.out << s.err();
  ASSERT_TRUE(s.wait_for_err("finish=")) << s.err();
  const std::string err = s.err();
  const std::size_t done = err.find("done: ");
  ASSERT_NE(done, std::string::npos) << err;
  EXPECT_NE(err.find("finish=stop", done), std::string::npos) << err;
  EXPECT_EQ(err.find("-> 90000 tok", done), std::string::npos) << err;
}

// Sends a chat request on a new connection.
Socket send_chat(const test::Server& s, const std::string& body) {
  Socket c = connect_loopback(static_cast<std::uint16_t>(s.port())).value();
  EXPECT_TRUE(send_all(c, fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                      "application/json\r\nContent-Length: {}\r\n\r\n{}",
                                      body.size(), body)));
  return c;
}

// Hangs up with a reset.
void reset_close(Socket& c) {
  const linger reset{1, 0};
  EXPECT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  c.close();
}

// A request that waits behind a running one and whose client leaves
// meanwhile has nothing of its prompt read and no token made for it; it is
// booked with what it used (gemma4 books a departed client with "stop").
TEST(FamilyServe, AWaitingRequestWhoseClientLeftIsNotRead) {
  fixture::TempDir dir;
  fixture::FamilyModelOptions o = fixture::gemma4_options(fixture::Gemma4Shape{});
  std::erase(o.special_tokens, "<turn|>");
  o.stop_tokens.clear();
  // Room for a long prompt.
  for (auto& [key, value] : o.hparams)
    if (key == "context_length") value = GgufValue::u32(100'000);
  const std::string path = fixture::write_family_model(dir, o, "g4long.gguf");
  const std::string usage_log = dir.file("usage.log");
  test::Server s(torvex::test::built(TORVEX_EXE), dir.path(),
                 {"serve", "--addr", "127.0.0.1:0", "--model", path, "--ctx", "100000", "--usage-log", usage_log},
                 env_of(dir));
  ASSERT_TRUE(s.wait_for_err("loaded g4long\n")) << s.err();
  // The running one: a long prompt, whose prefill takes a while, and a
  // reply of 4,000 tokens (nothing ends it sooner), so that it still
  // runs when the waiting one's client leaves however fast the engine is.
  std::string words;
  for (int i = 0; i < 700; ++i) words += "lorem ipsum ";
  Socket running =
      send_chat(s, fmt::format(R"({{"messages":[{{"role":"user","content":"{}"}}],"max_tokens":4000}})", words));
  ASSERT_TRUE(s.wait_for_err("request: POST /v1/chat/completions")) << s.err();
  Socket waiting =
      send_chat(s, R"({"messages":[{"role":"user","content":"Another question, a longer one"}],"max_tokens":8})");
  // Until the server holds both (at most 600 looks, a hang guard), and a
  // moment for the waiting one's request to be read.
  for (int i = 0; i < 600 && test::curl({s.url("/health")}).body.find("\"waiting\":2") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  reset_close(waiting);
  // Both lines come once the running reply's 4,000 tokens are out, which
  // under the sanitizers on two crowded cores took over a minute: the guard
  // against a hang is ten minutes.
  std::vector<JsonValue> lines;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (lines.size() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines = test::json_lines(usage_log);
  }
  ASSERT_EQ(lines.size(), 2u) << s.err();
  EXPECT_EQ(test::text_at(lines[0], {"completion_tokens"}), "4000") << s.err();
  const JsonValue& left = lines[1];
  EXPECT_EQ(test::text_at(left, {"finish"}), "stop") << s.err();
  EXPECT_EQ(test::text_at(left, {"completion_tokens"}), "0") << s.err();
  EXPECT_EQ(test::text_at(left, {"prompt_tokens"}), test::text_at(left, {"cached_tokens"})) << s.err();
}

// Sixteen clients at once on a family engine, each with a request that is
// answered, one that its client leaves at once and one refused: usage.json
// books, per key, exactly the requests that reached the engine, with the
// tokens of the usage log.
TEST(FamilyServe, MixedLoadIsBookedAlikeInUsageFileAndLog) {
  fixture::TempDir dir;
  const FamilyCase c = family_cases()[2];
  const std::string path = fixture::write_family_model(dir, c.options, std::string(c.name) + ".gguf");
  const std::string keys = dir.file("keys.txt");
  std::ofstream(keys) << "alice alice-key-0123456789\nbob bob-key-0123456789\n";
  const std::string usage_log = dir.file("usage.log");
  test::Server s(torvex::test::built(TORVEX_EXE), dir.path(),
                 {"serve", "--addr", "127.0.0.1:0", "--model", path, "--api-keys", keys, "--usage-log", usage_log},
                 env_of(dir));
  ASSERT_TRUE(s.wait_for_err(fmt::format("loaded {}\n", c.name))) << s.err();
  test::MixedLoad load;
  load.good_body = chat_body({{"user", "Hi"}}, 4);
  std::string words;
  for (int i = 0; i < 20; ++i) words += "Hello there ";
  load.cut_body = chat_body({{"user", words}}, 8);
  const auto reached =
      test::run_mixed_load(s, {{"alice", "alice-key-0123456789"}, {"bob", "bob-key-0123456789"}}, load);
  test::expect_books_agree(test::read_books(dir.path(), usage_log, 32), reached);
}

}  // namespace
}  // namespace torvex

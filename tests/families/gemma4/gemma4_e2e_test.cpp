// The gemma4 engine through the built executable: generate with its
// switches, the terminal chat over a pipe, and serve with curl and the
// openai client; every answer is the engine's greedy continuation computed
// here in process.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/core.h>

#include "support/built_paths.hpp"
#include "chat_api/chat_request.hpp"
#include "engine/images.hpp"
#include "families/gemma4/entries.hpp"
#include "families/gemma4/gemma4_model.hpp"
#include "family_chat/family_chat.hpp"
#include "gguf/model_file.hpp"
#include "json/json.hpp"
#include "reference/reference_run.hpp"
#include "serve/chat_answers.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"
#include "support/tiny_projector.hpp"

namespace torvex {
namespace {

using test::Outcome;

// Matches may overlap, since the search resumes one character after each hit: "aa" is found twice
// in "aaa". An empty word would count once per position, the end included, so pass a real word.
std::size_t count_of(const std::string& text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A gemma4 model with a tiny gemma4v projector beside it.
struct VisionModel {
  // Both fields are paths of files written into the directory given to vision_model. The struct
  // does not hold that directory, so the caller keeps it alive for as long as the paths are used.
  std::string model;
  std::string projector;
};
// Writes the model first, because the projector's output width is taken from the model's shape.
VisionModel vision_model(fixture::TempDir& dir) {
  fixture::Gemma4Shape shape;
  shape.experts = 4;
  VisionModel v;
  v.model = fixture::write_gemma4_model(dir, shape, "g4vision");
  fixture::TinyProjectorOptions p;
  p.type = "gemma4v";
  p.merge = 3;
  p.pos_side = 16;
  // The projected rows stand where token embeddings would in the prefill, so they must have the
  // model's own width.
  p.projection = shape.width;
  // GenerateWithAnImage passes no projector path to the executable and relies on this file being
  // found beside the model, so the directory matters here, not just the returned path.
  v.projector = fixture::write_tiny_projector(dir, p, "mmproj-g4vision.gguf");
  return v;
}

// A 25x19 PNG of random pixels (from `seed`); empty when it could not be made.
std::string write_picture(fixture::TempDir& dir, const std::string& name, std::uint64_t seed) {
  const std::uint32_t w = 25, h = 19;
  // Three floats per pixel, 25 * 19 * 3 = 1425 in all. The size is widened before multiplying so
  // that the product is computed as a size_t.
  const auto f = fixture::random_floats(std::size_t{w} * h * 3, seed, 0.0f, 255.0f);
  std::string pixels;
  // The fraction is dropped, so 254.9 becomes byte 254. The range asked for above keeps each value
  // within a byte; a float outside it would make this conversion undefined.
  for (float x : f) pixels.push_back(static_cast<char>(static_cast<std::uint8_t>(x)));
  const std::string rgb = dir.file(name + ".rgb"), png = dir.file(name + ".png");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file in the next one.
  std::ofstream(rgb, std::ios::binary) << pixels;
  const bool made = test::run_command(fmt::format("/usr/bin/python3 -c \"from PIL import Image; "
                                                  "Image.frombytes('RGB', ({}, {}), open('{}', 'rb').read()).save('{}')\"",
                                                  w, h, rgb, png))
                        .status == 0;
  // Callers assert that the result is not empty, so a failed conversion stops the test there and
  // not later at a missing file.
  return made ? png : std::string();
}

// The image tests need both halves: the reference tools, whose oracle checks the logits, and the
// imaging module with which write_picture encodes its PNG. The probe runs the same interpreter
// path as write_picture, so a module installed for another Python does not count.
bool vision_tools_available() {
  return fixture::reference_available() && std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
}

// The tests share one model file on disk, while each run of the executable is a process of its own
// and each call of greedy loads the file afresh. No sequence state therefore passes from one test
// to another.
class Gemma4E2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixture::TempDir();
    fixture::Gemma4Shape s;
    // BenchRecordNamesWhatRan counts expert slices from this number, 3 layers * 4 experts * 3
    // slices = 36, so a change here has to be carried over there.
    s.experts = 4;
    model_ = new std::string(fixture::write_gemma4_model(*dir_, s, "g4tiny"));
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
  }
  // Runs the built executable to its end with `in` as its standard input. The environment comes
  // after the input, so a call that sets variables but feeds nothing still has to pass an empty
  // string.
  static Outcome run(const std::vector<std::string>& args, const std::string& in = "",
                     const std::vector<std::string>& env = {}) {
    return test::run_exe(torvex::test::built(TORVEX_EXE), dir_->path(), args, test::exe_env(dir_->path(), env), in);
  }
  // The greedy answer to a prompt text: (text, finish).
  static std::pair<std::string, std::string> greedy(const std::string& prompt, std::uint64_t limit, bool turn_stop) {
    // The model is loaded anew for each call, so the prefill below starts from an empty sequence
    // and needs no reset, unlike in ServeAnImage, which keeps one model for two prompts.
    GgufFile file = open_model_gguf(*model_).value();
    const ModelTokenizer tok = load_tokenizer(file).value();
    Gemma4Model m = gemma4_load_model(file).value();
    const auto entries = gemma4_tokenize_with_images(tok, prompt, nullptr).value();
    std::vector<float> logits = gemma4_prefill(m, entries).value();
    // The stop set has to match the command being checked: plain generate ends on the tokenizer's
    // own stop ids, chat and serve on the gemma4 ones. With the wrong set, the expected text could
    // run on past the point where the executable ended, or break off too early.
    const std::vector<std::uint32_t> stops = turn_stop ? gemma4_stop_ids(tok) : tok.stop_ids();
    std::string text;
    const Gemma4Decode d = gemma4_decode_loop(tok, m, stops, nullptr, std::move(logits), limit,
                                              [&](std::string_view p) {
                                                text += p;
                                                return true;
                                              })
                               .value();
    // The second value is compared directly with the finish_reason of the server's answer.
    return {text, d.finish};
  }
  static fixture::TempDir* dir_;
  static std::string* model_;
};
// Null until SetUpTestSuite fills them, so neither may be used by code that runs before the suite
// starts, such as a static initialiser.
fixture::TempDir* Gemma4E2e::dir_ = nullptr;
std::string* Gemma4E2e::model_ = nullptr;

TEST_F(Gemma4E2e, GenerateIsTheGreedyContinuation) {
  const Outcome r = run({"generate", "--model", *model_, "--prompt", "Hello world", "-n", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The output is the continuation and one newline; the prompt itself is not echoed.
  EXPECT_EQ(r.out, greedy("Hello world", 7, false).first + "\n");
  // A prompt of "-" is read from standard input, and must give the same output as the same text on
  // the command line.
  const Outcome piped = run({"generate", "--model", *model_, "--prompt", "-", "-n", "7"}, "Hello world");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, r.out);
  // A machine without a usable GPU says so once at most.
  EXPECT_LE(count_of(r.err, "running without it"), 1u) << r.err;
}

TEST_F(Gemma4E2e, GenerateSwitches) {
  // Forced tokens: unreadable pieces are skipped.
  const Outcome forced = run({"generate", "--model", *model_, "--prompt", "Hi", "-n", "3"},
                             "", {"TORVEX_G4_FORCE=72, x,+105", "TORVEX_G4_TOP5=1", "TORVEX_G4_PROF=1"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  // 72 and 105 are the character codes of H and i. Since generate does not echo its prompt, this
  // beginning comes from the forced tokens: " x" was skipped and "+105" read as 105.
  EXPECT_TRUE(forced.out.starts_with("Hi")) << forced.out;
  EXPECT_NE(forced.err.find("TOP5 0 "), std::string::npos) << forced.err;
  // With -n 3 the steps are numbered 0, 1 and 2, so this is the line of the last one.
  EXPECT_NE(forced.err.find("TOP5 2 "), std::string::npos) << forced.err;
  EXPECT_NE(forced.err.find("PROF decode "), std::string::npos) << forced.err;
  EXPECT_NE(forced.err.find("PROF ms attn="), std::string::npos) << forced.err;
  EXPECT_NE(forced.err.find("PROF prefill "), std::string::npos) << forced.err;
  // The lines in their templates: four decimals per candidate, two for the
  // prefill seconds and one for its rate and for the decode milliseconds.
  const std::regex top5(R"(TOP5 0 (\d+:-?\d+\.\d{4} ){4}\d+:-?\d+\.\d{4}\n)");
  const std::regex prefill(R"(PROF prefill \d+ tokens in \d+\.\d{2} s \(\d+\.\d tok/s\)\n)");
  // The count is the 3 of -n above, so forced tokens are included in it.
  const std::regex decode(R"(PROF decode \d+\.\d ms/token over 3 tokens\n)");
  // The patterns are searched for, not matched against the whole text, as standard error carries
  // other lines too. The first asks for four candidates each followed by a space and a fifth that
  // ends the line.
  EXPECT_TRUE(std::regex_search(forced.err, top5)) << forced.err;
  EXPECT_TRUE(std::regex_search(forced.err, prefill)) << forced.err;
  EXPECT_TRUE(std::regex_search(forced.err, decode)) << forced.err;
  const Outcome past = run({"generate", "--model", *model_, "--prompt", "Hi", "-n", "3"}, "",
                           {"TORVEX_G4_FORCE=100000"});
  EXPECT_NE(past.status, 0);
  // The text stops short of the vocabulary's size, so the check does not depend on the fixture's
  // token count.
  EXPECT_NE(past.err.find("TORVEX_G4_FORCE: token 100000 is past the vocabulary of"), std::string::npos) << past.err;
}

// The bench record names what ran: the back end the matrix layer ran on, the
// chunk of TORVEX_G4_CHUNK, the options; with a GPU the slice cache's
// expert statistics, and a --vram-margin that leaves no room keeps every
// expert on the host.
TEST_F(Gemma4E2e, BenchRecordNamesWhatRan) {
  const std::string cpu = dir_->file("g4bench-cpu.json");
  const Outcome r = run({"bench", "--model", *model_, "--pp", "5", "--tg", "3", "--reps", "1", "--kv", "q8",
                         "--ctx", "6", "--json-out", cpu},
                        "", {"TORVEX_G4_CHUNK=+3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue c = json_read(test::file_text(cpu)).value();
  EXPECT_EQ(*c.find("backend")->as_string(), "cpu");
  // The device entry is present on the CPU as well, but empty; the Vulkan run below records "[0]"
  // in the same place.
  EXPECT_EQ(c.find("device")->size(), 0u);
  // A CPU run has no expert entry at all, so find gives null. That is why the GPU checks assert
  // the pointer before they read through it.
  EXPECT_EQ(c.find("expert"), nullptr);
  // The sign in "+3" is accepted and the number recorded without it. The GPU run below sets no
  // chunk and records 256.
  EXPECT_EQ(*c.find("chunk")->as_u64(), 3u);
  EXPECT_EQ(*c.find("ctx")->as_u64(), 8u);  // raised to the longest prompt plus tg
  EXPECT_EQ(*c.find("kv")->as_string(), "q8");
  EXPECT_EQ(*c.find("model")->find("path")->as_string(), *model_);
  EXPECT_EQ(c.find("results")->size(), 1u);

  // The CPU checks above have already run by now, so a machine without the driver still covers
  // that half of the test.
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver of the suite";
  // Lavapipe is a software Vulkan driver whose device runs on the CPU, hence the variable passed
  // to both GPU runs.
  const std::vector<std::string> lavapipe = {"TORVEX_VK_ALLOW_CPU=1"};
  const std::string gpu = dir_->file("g4bench-gpu.json");
  const Outcome g = run({"bench", "--model", *model_, "--pp", "5", "--tg", "3", "--reps", "1", "--gpu", "--backend",
                         "vulkan", "--json-out", gpu},
                        "", lavapipe);
  ASSERT_EQ(g.status, 0) << g.err;
  const JsonValue v = json_read(test::file_text(gpu)).value();
  EXPECT_EQ(*v.find("backend")->as_string(), "vulkan");
  EXPECT_EQ(*v.find("backend_arg")->as_string(), "vulkan");
  EXPECT_EQ(json_compact(*v.find("device")), "[0]");
  EXPECT_EQ(*v.find("chunk")->as_u64(), 256u);
  const JsonValue* x = v.find("expert");
  ASSERT_NE(x, nullptr) << json_compact(v);
  // Three layers of four experts, three slices each; every routed pick
  // looked up a slice.
  EXPECT_EQ(*x->find("total")->as_u64(), 3u * 4u * 3u);
  EXPECT_GT(*x->find("resident")->as_u64(), 0u);
  EXPECT_GT(*x->find("misses")->as_u64(), 0u);

  // Apart from the margin and the output file this is the command of the previous run, which had
  // experts resident, so the zero below is the margin's doing.
  const std::string margin = dir_->file("g4bench-margin.json");
  const Outcome m = run({"bench", "--model", *model_, "--pp", "5", "--tg", "3", "--reps", "1", "--gpu", "--backend",
                         "vulkan", "--vram-margin", "1048576", "--json-out", margin},
                        "", lavapipe);
  ASSERT_EQ(m.status, 0) << m.err;
  const JsonValue mv = json_read(test::file_text(margin)).value();
  const JsonValue* mx = mv.find("expert");
  ASSERT_NE(mx, nullptr);
  EXPECT_EQ(*mx->find("resident")->as_u64(), 0u);
}

TEST_F(Gemma4E2e, ChatOverAPipe) {
  // Four lines go in: a question, an empty line, one of blanks, and a second question. The end of
  // the input then ends the chat with status 0.
  const Outcome r = run({"chat", "--model", *model_, "-n", "5", "--think", "false"}, "Hello\n\n   \nAgain\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<RoleText> turns = {{"user", "Hello"}};
  // The false here mirrors "--think false" and the 5 mirrors -n; the prompt rendered here has to
  // be the one the chat builds.
  const std::string first = greedy(gemma4_render_prompt(turns, false), 5, true).first;
  // After the first answer come three prompts in a row: the empty line and the blank one are each
  // met with just another prompt, and the third takes "Again". The second answer depends on the
  // earlier turn and is not compared.
  EXPECT_TRUE(r.out.starts_with("> " + first + "\n> > > ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n> ")) << r.out;
  // A prompt of the context's size ends the chat with the context line.
  const Outcome full = run({"chat", "--model", *model_, "-n", "5", "--ctx", "8"}, "Hello there, a longer line\n");
  EXPECT_EQ(full.status, 0) << full.err;
  // Running out of context is an ordinary end of the chat, with status 0 and a message. The match
  // stops at the bracket, so the token counts are left open.
  EXPECT_NE(full.err.find("context full ("), std::string::npos) << full.err;
}

TEST_F(Gemma4E2e, ServeWithCurlAndTheOpenaiClient) {
  auto s = std::make_unique<test::Server>(torvex::test::built(TORVEX_EXE), dir_->path(),
                                          std::vector<std::string>{"serve", "--addr", "127.0.0.1:0", "--model", *model_},
                                          test::exe_env(dir_->path(), {"PATH=/nonexistent"}));
  // Port 0 lets the system choose a free port, and requests wait for this line. The newline in the
  // pattern makes it match the whole model name and not a longer one that begins the same.
  ASSERT_TRUE(s->wait_for_err("loaded g4tiny\n")) << s->err();
  // Checked without waiting, so the warm-up line has to be written before the "loaded" line.
  EXPECT_NE(s->err().find("warm-up: "), std::string::npos) << s->err();
  const std::vector<RoleText> turns = {{"user", "Hello there"}};
  // The limit of 6 and thinking switched off repeat max_tokens and enable_thinking of the request
  // body below; change them together.
  const auto [want, finish] = greedy(gemma4_render_prompt(turns, false), 6, true);
  const std::string body =
      R"({"messages":[{"role":"user","content":"Hello there"}],"max_tokens":6,"temperature":0,)"
      R"("chat_template_kwargs":{"enable_thinking":false}})";
  auto whole = test::post_json(s->url("/v1/chat/completions"), body);
  ASSERT_EQ(whole.status, 200) << whole.body << s->err();
  const JsonValue w = test::answer_json(whole.body);
  EXPECT_EQ(test::text_at(w, {"choices", "0", "message", "content"}), want);
  EXPECT_EQ(test::text_at(w, {"choices", "0", "finish_reason"}), finish);
  // The closing brace is cut off and the stream field appended, so both requests are otherwise
  // identical and must give the same text. The -N switch turns off curl's output buffering.
  auto streamed = test::curl({"-N", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                              body.substr(0, body.size() - 1) + R"(,"stream":true})", s->url("/v1/chat/completions")});
  ASSERT_EQ(streamed.status, 200);
  EXPECT_EQ(test::joined_delta(test::stream_events(streamed.body), "content"), want);

  const std::string clients = std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/clients";
  if (test::run_command("command -v node").status != 0 || !std::filesystem::exists(clients + "/node_modules/openai")) {
    // A missing client fails the test, where a missing Vulkan driver or Python module makes other
    // tests skip.
    ADD_FAILURE() << "node or tests/clients/node_modules missing: run scripts/setup";
    return;
  }
  // The expected text goes through a file because generated text may hold quotes or line breaks
  // that would not survive the shell command. Binary mode keeps its bytes as they are.
  const std::string want_file = dir_->file("want.txt");
  std::ofstream(want_file, std::ios::binary) << want;
  const test::CommandOutput node = test::run_command(
      fmt::format("cd '{}' && TORVEX_URL='{}' TORVEX_FAMILY=gemma4 TORVEX_WANT_FILE='{}' node --test "
                  "family_openai.test.mjs 2>&1",
                  clients, s->url(""), want_file));
  EXPECT_EQ(node.status, 0) << node.out << s->err();
  // Every request is a run of its own; a GPU that cannot open is tried once.
  EXPECT_LE(count_of(s->err(), "running without it"), 1u) << s->err();
}

// --alias names the model in the model list and in every answer, whole and
// streamed.
TEST_F(Gemma4E2e, ServeUnderTheAlias) {
  test::Server s(torvex::test::built(TORVEX_EXE), dir_->path(),
                 {"serve", "--addr", "127.0.0.1:0", "--model", *model_, "--alias", "house-gemma"},
                 test::exe_env(dir_->path(), {"PATH=/nonexistent", "TORVEX_WARMUP=0"}));
  ASSERT_TRUE(s.wait_for_err("loaded house-gemma\n")) << s.err();
  const test::HttpAnswer models = test::curl({s.url("/v1/models")});
  ASSERT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(test::text_at(test::answer_json(models.body), {"data", "0", "id"}), "house-gemma") << models.body;
  // No temperature is given, because the tests below look at the model name and not at the
  // generated text.
  const std::string body = R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":2})";
  const test::HttpAnswer whole = test::post_json(s.url("/v1/chat/completions"), body);
  ASSERT_EQ(whole.status, 200) << whole.body << s.err();
  EXPECT_EQ(test::text_at(test::answer_json(whole.body), {"model"}), "house-gemma") << whole.body;
  const test::HttpAnswer streamed = test::post_json(s.url("/v1/chat/completions"),
                                                    body.substr(0, body.size() - 1) + R"(,"stream":true})");
  ASSERT_EQ(streamed.status, 200);
  const std::vector<JsonValue> events = test::stream_events(streamed.body);
  // Without this, an answer with no events would pass, as the loop below would have nothing to
  // check.
  ASSERT_FALSE(events.empty()) << streamed.body;
  for (const JsonValue& e : events) EXPECT_EQ(test::text_at(e, {"model"}), "house-gemma") << streamed.body;
  // No projector beside the model: a request with an image is refused.
  const test::HttpAnswer image = test::post_json(
      s.url("/v1/chat/completions"),
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}]})");
  EXPECT_EQ(image.status, 400) << image.body;
  // The message shows that the missing projector is the reason for the 400, and not the few bytes
  // sent as a picture.
  EXPECT_NE(image.body.find("this server has no --mmproj"), std::string::npos) << image.body;
}

// Images of OpenAI-style messages through serve: each reaches the tower and
// its rows take the image's positions; the answer is the greedy continuation
// of the same prompt computed here. A second picture in the same place is
// never answered from the first one's computed rows.
TEST_F(Gemma4E2e, ServeAnImage) {
  if (!vision_tools_available()) GTEST_SKIP() << "no python3-numpy or python3-pil";
  // A directory of its own keeps the projector away from the suite's shared model, which
  // ServeUnderTheAlias needs to be without one.
  fixture::TempDir dir;
  const VisionModel v = vision_model(dir);
  test::Server s(torvex::test::built(TORVEX_EXE), dir.path(),
                 {"serve", "--addr", "127.0.0.1:0", "--model", v.model, "--mmproj", v.projector},
                 test::exe_env(dir.path(), {"PATH=/nonexistent", "TORVEX_WARMUP=0"}));
  ASSERT_TRUE(s.wait_for_err("loaded g4vision\n")) << s.err();
  GgufFile file = open_model_gguf(v.model).value();
  const ModelTokenizer tok = load_tokenizer(file).value();
  Gemma4Model m = gemma4_load_model(file).value();
  // Both pictures go to the same running server, and the order matters: the cached count expected
  // below is 0 for seed 5 because it is the first request.
  for (const std::uint64_t seed : {5u, 11u}) {
    SCOPED_TRACE(seed);
    const std::string png = write_picture(dir, fmt::format("picture{}", seed), seed);
    ASSERT_FALSE(png.empty());
    // Without -w0 the encoder would break its output into lines, and a raw line break is not
    // allowed inside a JSON string.
    const std::string url = "data:image/png;base64," + test::run_command(fmt::format("base64 -w0 '{}'", png)).out;
    const std::string body =
        R"({"messages":[{"role":"user","content":[{"type":"text","text":"Look"},)"
        R"({"type":"image_url","image_url":{"url":")" + url + R"("}},{"type":"text","text":"here"}]}],)"
        R"("max_tokens":5,"chat_template_kwargs":{"enable_thinking":false}})";
    const test::HttpAnswer a = test::post_json(s.url("/v1/chat/completions"), body);
    ASSERT_EQ(a.status, 200) << a.body << s.err();

    // The same request in process: its rendered prompt, the picture through
    // the projector, the prefill with its rows and the greedy decode.
    const ChatRequest request = parse_chat_request(body).value();
    // The three content parts are joined by line breaks, with a marker where the picture was. The
    // tokenizer call below replaces that marker with the picture's rows.
    ASSERT_EQ(request.messages[0].content, "Look\n<image>\nhere");
    const std::vector<RoleText> turns = {{"user", request.messages[0].content}};
    const std::vector<LoadedImage> images = load_cli_images(request.messages[0].images, v.projector).value();
    // Height comes before width in each grid pair.
    std::vector<std::array<std::uint64_t, 2>> grids = {{images[0].embeds.grid_h, images[0].embeds.grid_w}};
    std::vector<std::vector<std::vector<float>>> rows = {images[0].embeds.rows};
    const ImagePatches patches{grids, rows};
    const auto entries = gemma4_tokenize_with_images(tok, gemma4_render_prompt(turns, false), &patches).value();
    // The model serves both seeds, so the first picture's sequence has to be dropped here.
    // Otherwise the second expected answer would continue from the first.
    gemma4_reset_sequence(m);
    std::vector<float> logits = gemma4_prefill(m, entries).value();
    std::string want;
    const Gemma4Decode d = gemma4_decode_loop(tok, m, gemma4_stop_ids(tok), nullptr, std::move(logits), 5,
                                              [&](std::string_view piece) {
                                                want += piece;
                                                return true;
                                              })
                               .value();
    const JsonValue w = test::answer_json(a.body);
    EXPECT_EQ(test::text_at(w, {"choices", "0", "message", "content"}), want);
    EXPECT_EQ(test::text_at(w, {"choices", "0", "finish_reason"}), d.finish);
    // Each image row is an entry of its own, so the server's prompt count includes the picture's
    // positions as well as the text tokens.
    EXPECT_EQ(test::text_at(w, {"usage", "prompt_tokens"}), std::to_string(entries.size()));
    // The second picture's request reuses the text before the image and
    // nothing of the first picture's rows.
    std::size_t before_image = 0;
    while (before_image < entries.size() && entries[before_image].row.empty()) ++before_image;
    EXPECT_EQ(test::text_at(w, {"usage", "prompt_tokens_details", "cached_tokens"}),
              std::to_string(seed == 5u ? 0 : before_image));
  }
  // File paths from the network are refused before anything is read.
  const test::HttpAnswer path = test::post_json(
      s.url("/v1/chat/completions"),
      R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"/etc/passwd"}}]}]})");
  EXPECT_EQ(path.status, 400) << path.body;
}

// An image through the gemma4v tower: its rows take the image's positions;
// the answer is the greedy continuation of those rows, whose logits the
// oracle gives from the same rows.
TEST_F(Gemma4E2e, GenerateWithAnImage) {
  if (!vision_tools_available()) GTEST_SKIP() << "no python3-numpy or python3-pil";
  fixture::TempDir dir;
  const VisionModel v = vision_model(dir);
  const std::string& model = v.model;
  const std::string& projector = v.projector;
  const std::string png = write_picture(dir, "picture", 5);
  ASSERT_FALSE(png.empty());
  const std::string prompt = "Look <image> here";
  // No projector is named here, unlike in ServeAnImage, so this run also covers finding it beside
  // the model.
  const Outcome r = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(),
                                  {"generate", "--model", model, "--prompt", prompt, "--image", png, "-n", "5"},
                                  test::exe_env(dir.path()));
  ASSERT_EQ(r.status, 0) << r.err;

  GgufFile file = open_model_gguf(model).value();
  const ModelTokenizer tok = load_tokenizer(file).value();
  const std::vector<std::string> refs = {png};
  const std::vector<LoadedImage> images = load_cli_images(refs, projector).value();
  std::vector<std::array<std::uint64_t, 2>> grids = {{images[0].embeds.grid_h, images[0].embeds.grid_w}};
  std::vector<std::vector<std::vector<float>>> rows = {images[0].embeds.rows};
  const ImagePatches patches{grids, rows};
  const auto entries = gemma4_tokenize_with_images(tok, prompt, &patches).value();
  // Text tokens must remain around the picture, so there have to be more entries than rows.
  ASSERT_GT(entries.size(), rows[0].size());
  Gemma4Model m = gemma4_load_model(file).value();
  std::vector<float> logits = gemma4_prefill(m, entries).value();

  // The oracle from the same rows.
  std::vector<std::uint32_t> ids;
  std::string embeds;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Image positions add their token too, which keeps ids as long as entries and lets the index i
    // name the same position in both.
    ids.push_back(entries[i].token);
    if (entries[i].row.empty()) continue;
    const std::string f32 = dir.file(fmt::format("row{}.f32", i));
    // The row is written as raw 4-byte floats, and the temporary stream closes the file before the
    // oracle is started.
    std::ofstream(f32, std::ios::binary)
        .write(reinterpret_cast<const char*>(entries[i].row.data()), static_cast<std::streamsize>(entries[i].row.size() * 4));
    embeds += fmt::format(" --embed {}:'{}'", i, f32);
  }
  const std::string out = dir.file("oracle.f64");
  ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 {}/tests/reference/gemma4.py '{}' --tokens {} --out '{}'{}",
                                    torvex::test::built(TORVEX_SOURCE_DIR), model, fixture::join_ids(ids), out, embeds)
                            .c_str()),
            0);
  const std::vector<std::uint8_t> raw = fixture::read_bytes(out);
  const std::size_t vocab = logits.size();
  // One 8-byte double per vocabulary entry for each position. The check also keeps the copies
  // below inside the buffer.
  ASSERT_EQ(raw.size(), ids.size() * vocab * 8);
  // The scale starts just above zero so that the division below is defined even if the oracle's
  // logits are all zero.
  double scale = 1e-6, diff = 0;
  for (std::size_t i = 0; i < vocab; ++i) {
    double want = 0;
    // The prefill returns logits for the last position, so the oracle's last row is read. With 3
    // ids and a vocabulary of 10, entry 4 lies at byte (2 * 10 + 4) * 8 = 192. Copying avoids
    // reading a double through a byte pointer.
    std::memcpy(&want, raw.data() + ((ids.size() - 1) * vocab + i) * 8, 8);
    scale = std::max(scale, std::abs(want));
    diff = std::max(diff, std::abs(want - static_cast<double>(logits[i])));
  }
  // The error is relative to the largest oracle logit: if that is 20, no entry may differ by more
  // than 0.002.
  EXPECT_LE(diff / scale, 1e-4);

  std::string text;
  // The decode below takes the logits over, so it has to follow the comparison. It uses the
  // tokenizer's own stop ids, as generate does in the text tests.
  const std::vector<std::uint32_t> stops = tok.stop_ids();
  (void)gemma4_decode_loop(tok, m, stops, nullptr, std::move(logits), 5, [&](std::string_view piece) {
    text += piece;
    return true;
  }).value();
  EXPECT_EQ(r.out, text + "\n");
}

}  // namespace
}  // namespace torvex

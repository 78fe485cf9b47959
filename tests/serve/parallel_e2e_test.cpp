// `serve --gpu --backend vulkan --parallel 4` through the built executable on
// lavapipe: concurrent streams from curl and the unmodified openai client
// (tests/clients/parallel_openai.test.mjs), each greedy reply equal to the
// same request alone, streams that leave early, the slot routes against
// the slot save folder, and image requests answered as on the CPU.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/built_paths.hpp"
#include "json/json.hpp"
#include "serve/chat_answers.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"
#include "support/tiny_projector.hpp"

namespace torvex {
namespace {

using test::Server;

// Widths the device kernels take: attention heads of 64.
fixture::TinyModelOptions model_options() {
  fixture::TinyModelOptions o;
  o.arch = "qwen3";
  o.hybrid = false;
  o.n_layer = 2;
  o.n_head = 2;
  o.n_head_kv = 1;
  o.head_dim = 64;
  o.weight_range = 0.08f;
  return o;
}

// The hybrid (delta-net and attention layers) and mixture-of-experts forms
// of the same widths (delta-net key heads of 32).
fixture::TinyModelOptions hybrid_model_options() {
  fixture::TinyModelOptions o = model_options();
  o.arch = "qwen35";
  o.hybrid = true;
  o.n_layer = 4;
  o.full_attention_interval = 2;
  o.ssm_d_inner = 64;
  o.ssm_d_state = 32;
  o.ssm_n_group = 2;
  o.ssm_dt_rank = 4;
  return o;
}
fixture::TinyModelOptions moe_model_options() {
  fixture::TinyModelOptions o = model_options();
  o.arch = "qwen3moe";
  o.n_expert = 8;
  o.n_expert_used = 2;
  o.n_ff_exp = 32;
  return o;
}

std::unique_ptr<Server> start(const fixture::TempDir& dir, const std::string& model, const std::string& slots,
                              int parallel = 4, const std::vector<std::string>& more_env = {}) {
  std::vector<std::string> env = {"PATH=/nonexistent", "TORVEX_WARMUP=0", "TORVEX_VK_ALLOW_CPU=1", "LP_NUM_THREADS=2"};
  env.insert(env.end(), more_env.begin(), more_env.end());
  if (const char* icd = std::getenv("VK_ICD_FILENAMES")) env.push_back(std::string("VK_ICD_FILENAMES=") + icd);
  auto s = std::make_unique<Server>(
      torvex::test::built(TORVEX_EXE), dir.path(),
      std::vector<std::string>{"serve", "--addr", "127.0.0.1:0", "--model", model, "--gpu", "--backend", "vulkan",
                               "--parallel", std::to_string(parallel), "--ctx", "1024", "--slot-save-path", slots},
      test::exe_env(dir.path(), env));
  EXPECT_TRUE(s->wait_for_err("loaded tiny\n", std::chrono::seconds(120))) << s->err();
  return s;
}

std::string chat_body(const std::string& content, bool stream) {
  return fmt::format(R"({{"messages":[{{"role":"user","content":"{}"}}],"temperature":0,"max_tokens":10,)"
                     R"("stream":{},"chat_template_kwargs":{{"enable_thinking":false}}}})",
                     content, stream ? "true" : "false");
}

TEST(ServeParallel, ConcurrentClientsSlotRoutesAndDepartures) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, model_options(), "tiny");
  const std::string slots = dir.file("slots");
  std::filesystem::create_directories(slots);
  auto s = start(dir, model, slots);
  ASSERT_TRUE(s->port() > 0) << s->err();

  // Eight streamed curl requests at once on four slots: the four that find
  // every slot held wait for one, none is refused.
  const std::vector<std::string> questions = {"Hello there", "The river town woke", "Count the stars",
                                              "A cold morning",  "Tell me more",       "Why is the sky blue",
                                              "Name three birds", "Good night"};
  std::vector<test::HttpAnswer> streams(questions.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < questions.size(); ++i)
      threads.emplace_back([&, i] {
        streams[i] = test::curl({"-N", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                 chat_body(questions[i], true), s->url("/v1/chat/completions")});
      });
    for (std::thread& t : threads) t.join();
  }
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const test::HttpAnswer& r = streams[i];
    ASSERT_EQ(r.status, 200) << r.body << s->err();
    EXPECT_TRUE(r.body.ends_with("data: [DONE]\n\n")) << r.body;
    const auto events = test::stream_events(r.body);
    ASSERT_FALSE(events.empty());
    std::string finish;
    for (const JsonValue& e : events)
      if (const std::string f = test::text_at(e, {"choices", "0", "finish_reason"}); f != "null" && f != "<none>")
        finish = f;
    EXPECT_TRUE(finish == "stop" || finish == "length") << r.body;
    // The same request alone gives the same greedy text.
    auto alone = test::post_json(s->url("/v1/chat/completions"), chat_body(questions[i], false));
    ASSERT_EQ(alone.status, 200) << alone.body;
    EXPECT_EQ(test::joined_delta(events, "content"),
              test::text_at(test::answer_json(alone.body), {"choices", "0", "message", "content"}))
        << questions[i];
  }

  // The openai client: eight streams together, then streams that leave.
  const std::string clients = std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/clients";
  if (test::run_command("command -v node").status == 0 && std::filesystem::exists(clients + "/node_modules/openai")) {
    const test::CommandOutput r = test::run_command(
        fmt::format("cd '{}' && TORVEX_URL='{}' node --test parallel_openai.test.mjs 2>&1", clients, s->url("")));
    EXPECT_EQ(r.status, 0) << r.out << s->err();
    EXPECT_TRUE(s->wait_for_err("client closed the connection", std::chrono::seconds(60))) << s->err();
  } else {
    ADD_FAILURE() << "node or tests/clients/node_modules missing: run scripts/setup";
  }

  // Slot routes: save a slot that holds a prompt, restore it into another,
  // erase it; a file name with a folder in it is refused.
  auto saved = test::post_json(s->url("/slots/0?action=save"), R"({"filename":"zero.bin"})");
  ASSERT_EQ(saved.status, 200) << saved.body << s->err();
  const JsonValue sv = test::answer_json(saved.body);
  EXPECT_NE(test::text_at(sv, {"n_saved"}), "0");
  EXPECT_TRUE(std::filesystem::exists(slots + "/zero.bin"));
  auto restored = test::post_json(s->url("/slots/1?action=restore"), R"({"filename":"zero.bin"})");
  ASSERT_EQ(restored.status, 200) << restored.body << s->err();
  EXPECT_EQ(test::text_at(test::answer_json(restored.body), {"n_restored"}), test::text_at(sv, {"n_saved"}));
  auto erased = test::post_json(s->url("/slots/1?action=erase"), "{}");
  ASSERT_EQ(erased.status, 200) << erased.body;
  EXPECT_EQ(test::text_at(test::answer_json(erased.body), {"n_erased"}), test::text_at(sv, {"n_saved"}));
  auto sneaky = test::post_json(s->url("/slots/0?action=save"), R"({"filename":"../zero.bin"})");
  EXPECT_EQ(sneaky.status, 400) << sneaky.body;
  EXPECT_FALSE(std::filesystem::exists(dir.file("zero.bin")));
}

// Hybrid and mixture-of-experts models through the executable: six streamed
// curl requests at once on four slots (or `parallel`), each equal to the
// same request alone.
void concurrent_equal_alone(const fixture::TinyModelOptions& options, int parallel = 4,
                            const std::vector<std::string>& env = {}) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, options, "tiny");
  const std::string slots = dir.file("slots");
  std::filesystem::create_directories(slots);
  auto s = start(dir, model, slots, parallel, env);
  ASSERT_TRUE(s->port() > 0) << s->err();
  const std::vector<std::string> questions = {"Hello there",  "The river town woke", "Count the stars",
                                              "A cold morning", "Tell me more",       "Good night"};
  std::vector<test::HttpAnswer> streams(questions.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < questions.size(); ++i)
      threads.emplace_back([&, i] {
        streams[i] = test::curl({"-N", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                 chat_body(questions[i], true), s->url("/v1/chat/completions")});
      });
    for (std::thread& t : threads) t.join();
  }
  for (std::size_t i = 0; i < questions.size(); ++i) {
    ASSERT_EQ(streams[i].status, 200) << streams[i].body << s->err();
    EXPECT_TRUE(streams[i].body.ends_with("data: [DONE]\n\n")) << streams[i].body;
    auto alone = test::post_json(s->url("/v1/chat/completions"), chat_body(questions[i], false));
    ASSERT_EQ(alone.status, 200) << alone.body;
    EXPECT_EQ(test::joined_delta(test::stream_events(streams[i].body), "content"),
              test::text_at(test::answer_json(alone.body), {"choices", "0", "message", "content"}))
        << questions[i];
  }
}

TEST(ServeParallel, HybridConcurrentEqualAlone) { concurrent_equal_alone(hybrid_model_options()); }

// A base64 PNG of 24x16 pixels (6x4 image rows through the tiny projector)
// whose bytes follow `seed`.
std::string png_data_url(int seed) {
  const test::CommandOutput png = test::run_command(fmt::format(
      "/usr/bin/python3 -c \"import io,base64,sys; from PIL import Image; b=io.BytesIO(); "
      "Image.frombytes('RGB',(24,16),bytes((i*37+{})%251 for i in range(24*16*3))).save(b,'PNG'); "
      "sys.stdout.write(base64.b64encode(b.getvalue()).decode())\" 2>&1",
      seed));
  return png.status == 0 ? "data:image/png;base64," + png.out : std::string();
}

std::string image_body(const std::string& picture, const std::string& later) {
  return fmt::format(
      R"({{"temperature":0,"max_tokens":8,"chat_template_kwargs":{{"enable_thinking":false}},"messages":[)"
      R"({{"role":"system","content":"Describe it."}},)"
      R"({{"role":"user","content":[{{"type":"image_url","image_url":{{"url":"{}"}}}},{{"type":"text","text":"What is this?"}}]}}{}]}})",
      picture, later);
}

// Image requests on `serve --gpu --parallel 4` (the slots' image prompts,
// image rows read in chunk batches on a model with rotary sections) answer
// as the CPU server does: the first request, a follow-up turn that repeats
// the image and the same turn with another image.
TEST(ServeParallel, ImageRequestsEqualTheCpuServer) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  const std::string picture = png_data_url(0), other = png_data_url(5);
  if (picture.empty() || other.empty()) GTEST_SKIP() << "no python3-pil";
  fixture::TempDir dir;
  fixture::TinyModelOptions o = model_options();
  o.mrope_sections = {12, 10, 6, 4};
  const std::string model = fixture::write_tiny_model(dir, o, "tiny");
  fixture::TinyProjectorOptions p;
  p.projection = o.n_embd;
  const std::string projector = fixture::write_tiny_projector(dir, p, "mmproj-tiny.gguf");
  std::vector<std::string> env = {"PATH=/nonexistent", "TORVEX_WARMUP=0", "TORVEX_VK_ALLOW_CPU=1", "LP_NUM_THREADS=2"};
  if (const char* icd = std::getenv("VK_ICD_FILENAMES")) env.push_back(std::string("VK_ICD_FILENAMES=") + icd);
  const std::string later = R"(,{"role":"assistant","content":"A pattern."},{"role":"user","content":"And the colours?"})";
  const std::vector<std::string> bodies = {image_body(picture, ""), image_body(picture, later), image_body(other, later)};
  std::vector<std::string> answers[2];
  for (bool gpu : {false, true}) {
    std::vector<std::string> args = {"serve", "--addr", "127.0.0.1:0", "--model", model, "--mmproj", projector,
                                     "--ctx", "1024"};
    if (gpu) args.insert(args.end(), {"--gpu", "--backend", "vulkan", "--parallel", "4", "--chunk", "8"});
    Server s(torvex::test::built(TORVEX_EXE), dir.path(), args, test::exe_env(dir.path(), env));
    ASSERT_TRUE(s.wait_for_err("loaded tiny\n", std::chrono::seconds(120))) << s.err();
    for (const std::string& body : bodies) {
      auto r = test::post_json(s.url("/v1/chat/completions"), body);
      ASSERT_EQ(r.status, 200) << (gpu ? "gpu: " : "cpu: ") << r.body << s.err();
      answers[gpu].push_back(test::text_at(test::answer_json(r.body), {"choices", "0", "message", "content"}));
    }
    EXPECT_NE(s.err().find("image: 6x4 tokens encoded in "), std::string::npos) << s.err();
  }
  ASSERT_EQ(answers[0].size(), bodies.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_FALSE(answers[1][i].empty()) << i;
    EXPECT_EQ(answers[1][i], answers[0][i]) << "request " << i;
  }
}

TEST(ServeParallel, MoeConcurrentEqualAlone) { concurrent_equal_alone(moe_model_options()); }

// Six slots: four or more waiting steps run as one batched pass through the
// chunk buffers (plain attention layers: the direct route; delta-net
// layers: the chunk pass).
// Slot files hold a conversation: the user's own, written beside what is in
// the folder (a link at the name an earlier build wrote through, a file of
// that name) without touching it, never read through a link, and refused by a model other than the one
// that saved them, naming both. The other model has the same shapes and
// layout, so only the file's identity tells them apart.
TEST(ServeParallel, SlotFilesArePrivateAndRefusedByAnotherModel) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const std::string model = fixture::write_tiny_model(dir, model_options(), "tiny");
  std::filesystem::create_directories(dir.file("other"));
  fixture::TinyModelOptions other_options = model_options();
  other_options.rope_base = 50000.0f;
  const std::string other = fixture::write_tiny_model(dir, other_options, "other/tiny");
  const std::string slots = dir.file("slots");
  std::filesystem::create_directories(slots);
  const std::string outside = dir.file("outside.txt");
  std::ofstream(outside) << "not yours";
  std::filesystem::create_symlink(outside, slots + "/zero.tmp");
  std::ofstream(slots + "/a.tmp") << "keep";
  namespace fs = std::filesystem;
  {
    auto s = start(dir, model, slots, 2);
    ASSERT_TRUE(s->port() > 0) << s->err();
    auto chat = test::post_json(s->url("/v1/chat/completions"), chat_body("The river town woke", false));
    ASSERT_EQ(chat.status, 200) << chat.body << s->err();
    // The slot the request ran in holds its prompt.
    const std::string held = test::post_json(s->url("/slots/0?action=save"), R"({"filename":"probe.bin"})").status == 200
                                 ? "0"
                                 : "1";
    for (const char* name : {"zero.bin", "a.bin"}) {
      auto saved =
          test::post_json(s->url("/slots/" + held + "?action=save"), fmt::format(R"({{"filename":"{}"}})", name));
      ASSERT_EQ(saved.status, 200) << saved.body << s->err();
      EXPECT_EQ(fs::status(slots + "/" + name).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write)
          << name;
    }
    // A name in the folder that links to a file elsewhere (here a good slot
    // file) is not followed; the file itself restores.
    fs::copy_file(slots + "/a.bin", dir.file("elsewhere.bin"));
    fs::create_symlink(dir.file("elsewhere.bin"), slots + "/linked.bin");
    auto linked = test::post_json(s->url("/slots/" + held + "?action=restore"), R"({"filename":"linked.bin"})");
    EXPECT_EQ(linked.status, 400) << linked.body;
    EXPECT_NE(linked.body.find("linked.bin: a symbolic link, not a file of saved state"), std::string::npos)
        << linked.body;
    auto plain = test::post_json(s->url("/slots/" + held + "?action=restore"), R"({"filename":"a.bin"})");
    EXPECT_EQ(plain.status, 200) << plain.body << s->err();
  }
  EXPECT_TRUE(fs::is_symlink(slots + "/zero.tmp"));
  std::ifstream outside_in(outside), kept(slots + "/a.tmp");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(outside_in)), std::istreambuf_iterator<char>()), "not yours");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "keep");

  auto s = start(dir, other, slots, 2);
  ASSERT_TRUE(s->port() > 0) << s->err();
  auto restored = test::post_json(s->url("/slots/0?action=restore"), R"({"filename":"a.bin"})");
  EXPECT_NE(restored.status, 200) << restored.body;
  EXPECT_NE(restored.body.find("the file holds the state of another model: it was saved by tiny (qwen3, 2 layers"),
            std::string::npos)
      << restored.body;
  EXPECT_NE(restored.body.find("and this model is tiny (qwen3, 2 layers"), std::string::npos) << restored.body;
}

TEST(ServeParallel, BatchedDenseConcurrentEqualAlone) { concurrent_equal_alone(model_options(), 6); }
TEST(ServeParallel, BatchedHybridConcurrentEqualAlone) { concurrent_equal_alone(hybrid_model_options(), 6); }

// Routed experts of chunk widths with none of them in video memory: the
// prompts that arrive together and the decode steps (batched from two
// waiting ones) run through the chunk pass, half of each layer's experts on
// the CPU beside the staged ones.
TEST(ServeParallel, BatchedMoeCpuShareConcurrentEqualAlone) {
  fixture::TinyModelOptions o = moe_model_options();
  o.n_ff_exp = 64;
  concurrent_equal_alone(o, 6, {"TORVEX_EXPERT_MB=0", "TORVEX_CPU_FRAC=0.5", "TORVEX_BATCH_MIN=2"});
}

}  // namespace
}  // namespace torvex

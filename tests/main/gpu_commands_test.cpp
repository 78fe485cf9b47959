// generate and score with --gpu --backend vulkan through the built
// executable on lavapipe, against the same commands on the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/built_paths.hpp"
#include "json/json.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/random.hpp"
#include "support/tiny_model.hpp"
#include "support/tiny_projector.hpp"

namespace torvex {
namespace {

using test::Outcome;

// Widths the device kernels take: attention heads of 64, delta-net key
// heads of 32.
fixture::TinyModelOptions model_options(bool hybrid) {
  fixture::TinyModelOptions o;
  o.arch = hybrid ? "qwen35" : "qwen3";
  o.hybrid = hybrid;
  o.n_layer = hybrid ? 4 : 2;
  o.full_attention_interval = 2;
  o.n_head = 2;
  o.n_head_kv = 1;
  o.head_dim = 64;
  o.ssm_d_state = 32;
  o.weight_range = 0.08f;
  return o;
}

// The lavapipe device of the test environment, admitted as a CPU device.
std::vector<std::string> vulkan_env(const fixture::TempDir& dir) {
  std::vector<std::string> extra = {"TORVEX_VK_ALLOW_CPU=1", "LP_NUM_THREADS=2"};
  if (const char* icd = std::getenv("VK_ICD_FILENAMES")) extra.push_back(std::string("VK_ICD_FILENAMES=") + icd);
  return test::exe_env(dir.path(), extra);
}

Outcome run(const fixture::TempDir& dir, std::vector<std::string> args, bool gpu, const std::string& input = "") {
  if (gpu) args.insert(args.end(), {"--gpu", "--backend", "vulkan"});
  return test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), args, vulkan_env(dir), input);
}

// Two score outputs: the same arg-max ids, and every position's five best
// ids with their log-probabilities within 2e-3.
void expect_same_scores(const std::string& got_text, const std::string& want_text) {
  auto want = json_read(want_text).value();
  auto got = json_read(got_text).value();
  EXPECT_EQ(json_compact(*got.find("argmax")), json_compact(*want.find("argmax")));
  const auto* a = got.find("top5")->as_array();
  const auto* b = want.find("top5")->as_array();
  ASSERT_TRUE(a && b) << got_text;
  ASSERT_EQ(a->size(), b->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    const auto& pa = *(*a)[i].as_array();
    const auto& pb = *(*b)[i].as_array();
    ASSERT_EQ(pa.size(), pb.size());
    for (std::size_t k = 0; k < pa.size(); ++k) {
      const auto& ea = *pa[k].as_array();
      const auto& eb = *pb[k].as_array();
      EXPECT_EQ(json_compact(ea[0]), json_compact(eb[0])) << "position " << i << " rank " << k;
      EXPECT_NEAR(ea[1].as_number()->as_f64(), eb[1].as_number()->as_f64(), 2e-3) << "position " << i << " rank " << k;
    }
  }
}

class GpuCommands : public ::testing::TestWithParam<bool> {};

TEST_P(GpuCommands, GenerateEqualsTheCpu) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const std::string path = fixture::write_tiny_model(dir, model_options(GetParam()));
  const std::vector<std::string> args = {"generate", "--model", path, "--prompt", "The river town woke", "-n", "24"};
  Outcome cpu = run(dir, args, false);
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  Outcome gpu = run(dir, args, true);
  ASSERT_EQ(gpu.status, 0) << gpu.err;
  EXPECT_EQ(gpu.err.find("running on the CPU"), std::string::npos) << gpu.err;
  EXPECT_FALSE(gpu.out.empty());
  EXPECT_EQ(gpu.out, cpu.out);
}

// The prompt in chunks of 4 rows (--short 1 sends every prompt to the
// chunks): the same text as the CPU run.
void expect_chunks_equal_the_cpu(const fixture::TinyModelOptions& o) {
  fixture::TempDir dir;
  const std::string path = fixture::write_tiny_model(dir, o);
  std::vector<std::string> args = {"generate", "--model", path, "--prompt", "The river town woke to bells and rain", "-n",
                                   "16"};
  Outcome cpu = run(dir, args, false);
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  args.insert(args.end(), {"--chunk", "4", "--short", "1"});
  Outcome gpu = run(dir, args, true);
  ASSERT_EQ(gpu.status, 0) << gpu.err;
  EXPECT_EQ(gpu.err.find("running on the CPU"), std::string::npos) << gpu.err;
  EXPECT_FALSE(gpu.out.empty());
  EXPECT_EQ(gpu.out, cpu.out);
}

TEST_P(GpuCommands, GenerateInChunksEqualsTheCpu) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  expect_chunks_equal_the_cpu(model_options(GetParam()));
}

// A rotated hybrid (attention and scan outputs n_embd wide, grouped value
// heads).
TEST(GpuCommandsRotated, GenerateInChunksEqualsTheCpu) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TinyModelOptions o = model_options(true);
  o.n_head = 1;
  o.hadamard = true;
  o.hadamard_grouped = true;
  expect_chunks_equal_the_cpu(o);
}

// Residual streams: mHC streams around the middle layers of a hybrid, and
// hyper-connection streams around routed experts.
TEST(GpuCommandsStreams, GenerateInChunksEqualsTheCpu) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TinyModelOptions mhc = model_options(true);
  mhc.mhc_streams = 2;
  mhc.mhc_kinds = {0, 1, 4, 2};
  expect_chunks_equal_the_cpu(mhc);
  fixture::TinyModelOptions hc = model_options(true);
  hc.arch = "qwen35moe";
  hc.n_expert = 4;
  hc.n_expert_used = 2;
  hc.n_ff_exp = 64;
  hc.hc_n = 2;
  hc.hc_rank = 32;
  expect_chunks_equal_the_cpu(hc);
}

// --prompt-cache: the first run keeps the prompt's prefix in the file, the
// second starts warm from it with the same text; a truncated or foreign
// file is refused by name and the run goes on cold. The file is the user's
// own; a link planted at the name an earlier build wrote through, and a file
// of that name, are left alone.
TEST_P(GpuCommands, PromptCacheWarmStart) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const std::string path = fixture::write_tiny_model(dir, model_options(GetParam()));
  const std::string cache = dir.path() + "/prompts.cache";
  const std::string outside = dir.file("outside.txt");
  std::ofstream(outside) << "not yours";
  std::filesystem::create_symlink(outside, dir.file("prompts.tmp"));
  const std::vector<std::string> args = {"generate", "--model", path, "--prompt", "The river town woke to bells",
                                         "-n", "12", "--prompt-cache", cache, "--chunk", "4", "--short", "1"};
  Outcome first = run(dir, args, true);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err.find("warm start"), std::string::npos) << first.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("prompts.tmp")));
  std::ifstream outside_in(outside);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(outside_in)), std::istreambuf_iterator<char>()), "not yours");
  EXPECT_EQ(std::filesystem::status(cache).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream saved(cache, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(bytes.starts_with("TORVEXPC")) << bytes.size();
  Outcome second = run(dir, args, true);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("warm start: loaded 1 cached prefix state(s)"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("warm start: reused "), std::string::npos) << second.err;
  EXPECT_EQ(second.out, first.out);
  for (const std::string& broken : {bytes.substr(0, bytes.size() / 2), std::string("TORVEXPC") + std::string(40, 'x')}) {
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << broken;
    Outcome cold = run(dir, args, true);
    ASSERT_EQ(cold.status, 0) << cold.err;
    EXPECT_NE(cold.err.find("warning: could not load prompt cache " + cache + ": " + cache + ": "), std::string::npos)
        << cold.err;
    EXPECT_EQ(cold.err.find("warm start"), std::string::npos) << cold.err;
    EXPECT_EQ(cold.out, first.out);
  }
}

TEST_P(GpuCommands, ScoreEqualsTheCpu) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const std::string path = fixture::write_tiny_model(dir, model_options(GetParam()));
  const std::string doc = R"({"prompt": [5, 17, 33, 2, 80, 41], "continuation": [40, 9, 61, 12, 7]})";
  const std::vector<std::string> args = {"score", "--model", path, "--input", "-"};
  Outcome cpu = run(dir, args, false, doc);
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  Outcome gpu = run(dir, args, true, doc);
  ASSERT_EQ(gpu.status, 0) << gpu.err;
  expect_same_scores(gpu.out, cpu.out);
}

// On a device with cooperative matrices (lavapipe of a newer Mesa in a
// driver root, see scripts/driver_roots) the prompt of a head-width-64
// model takes the cooperative products and prompt attention, as the
// profiler's table of kernels shows, and the scores are the CPU run's.
TEST(GpuCommandsCoop, ScoreThroughCooperativeMatricesEqualsTheCpu) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const std::string path = fixture::write_tiny_model(dir, model_options(false));
  // A prompt of 70 tokens: past the stepwise threshold (32), over two
  // attention row tiles of 64.
  std::string prompt;
  for (int i = 0; i < 70; ++i) prompt += fmt::format("{}{}", i ? ", " : "", (i * 37 + 5) % 96);
  const std::string doc = fmt::format(R"({{"prompt": [{}], "continuation": [40, 9, 61, 12, 7]}})", prompt);
  const std::vector<std::string> args = {"score", "--model", path, "--input", "-"};
  std::vector<std::string> gpu_args = args;
  gpu_args.insert(gpu_args.end(), {"--gpu", "--backend", "vulkan"});
  std::vector<std::string> env = vulkan_env(dir);
  env.push_back("TORVEX_VK_PROF=1");
  Outcome gpu = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), gpu_args, env, doc);
  ASSERT_EQ(gpu.status, 0) << gpu.err;
  if (gpu.err.find("cooperative matrix f16 yes") == std::string::npos)
    GTEST_SKIP() << "the Vulkan device has no cooperative matrices";
  EXPECT_EQ(gpu.err.find("(no cooperative matrices)"), std::string::npos) << gpu.err;
  EXPECT_NE(gpu.err.find("prof attn_prefill_64 "), std::string::npos) << gpu.err;
  EXPECT_TRUE(gpu.err.find("prof gemm_f") != std::string::npos || gpu.err.find("prof gemmi") != std::string::npos)
      << gpu.err;
  Outcome cpu = run(dir, args, false, doc);
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  expect_same_scores(gpu.out, cpu.out);
}

// A prompt with an image on a hybrid model with rotary sections: the GPU
// run's text equals the CPU run's.
TEST(GpuCommandsImage, GenerateWithAnImageEqualsTheCpu) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  if (std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3-pil";
  fixture::TempDir dir;
  fixture::TinyModelOptions o = model_options(true);
  o.mrope_sections = {12, 10, 6, 4};
  const std::string path = fixture::write_tiny_model(dir, o);
  fixture::TinyProjectorOptions p;
  p.projection = o.n_embd;
  const std::string projector = fixture::write_tiny_projector(dir, p, "mmproj-tiny.gguf");
  std::vector<std::uint8_t> pixels;
  for (float x : fixture::random_floats(30 * 22 * 3, 21, 0.0f, 255.0f)) pixels.push_back(static_cast<std::uint8_t>(x));
  const std::string rgb = dir.file("picture.rgb"), png = dir.file("picture.png");
  std::ofstream(rgb, std::ios::binary).write(reinterpret_cast<const char*>(pixels.data()), pixels.size());
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"from PIL import Image; Image.frombytes('RGB', (30, 22), open('" + rgb +
                         "', 'rb').read()).save('" + png + "')\"")
                            .c_str()),
            0);
  const std::vector<std::string> args = {"generate", "--model",  path, "--mmproj", projector, "--prompt",
                                         "Look <image> at this", "--image", png, "-n", "12"};
  Outcome cpu = run(dir, args, false);
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  Outcome gpu = run(dir, args, true);
  ASSERT_EQ(gpu.status, 0) << gpu.err;
  EXPECT_EQ(gpu.err.find("running on the CPU"), std::string::npos) << gpu.err;
  EXPECT_NE(gpu.err.find("image: "), std::string::npos) << gpu.err;
  EXPECT_FALSE(gpu.out.empty());
  EXPECT_EQ(gpu.out, cpu.out);
}

// A mixture-of-experts model whose expert budget (TORVEX_EXPERT_MB) holds
// half of its 16 experts of 0.75 MB: the CPU expert worker computes the
// others, and the text is the CPU run's.
fixture::TinyModelOptions experts_options() {
  fixture::TinyModelOptions o = model_options(false);
  o.arch = "qwen3moe";
  o.n_expert = 8;
  o.n_expert_used = 2;
  o.n_ff_exp = 1024;
  o.shared_expert = true;
  o.weight_range = 0.03f;
  o.silent_control_tokens = true;  // the reply runs to its limit
  return o;
}

TEST(GpuCommandsExperts, HalfTheExpertsOnTheCpuGenerateEqualsTheCpu) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const fixture::TinyModelOptions o = experts_options();
  const std::string path = fixture::write_tiny_model(dir, o);
  const std::vector<std::string> args = {"generate", "--model", path, "--prompt", "The river town woke", "-n", "24"};
  Outcome cpu = run(dir, args, false);
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  std::vector<std::string> gpu_args = args;
  gpu_args.insert(gpu_args.end(), {"--gpu", "--backend", "vulkan"});
  std::vector<std::string> env = vulkan_env(dir);
  env.push_back("TORVEX_EXPERT_MB=6");
  Outcome gpu = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), gpu_args, env, "");
  ASSERT_EQ(gpu.status, 0) << gpu.err;
  EXPECT_NE(gpu.err.find("resident experts 8/16"), std::string::npos) << gpu.err;
  EXPECT_NE(gpu.err.find("gen 24 tok"), std::string::npos) << gpu.err;
  EXPECT_EQ(gpu.err.find("running on the CPU"), std::string::npos) << gpu.err;
  EXPECT_FALSE(gpu.out.empty());
  EXPECT_EQ(gpu.out, cpu.out);
}

// Routed experts stored as F16 are refused on the GPU with the reason
// alone: no advice about video memory, which did not run out.
TEST(GpuCommandsRefusals, F16ExpertsAreRefusedWithoutVramAdvice) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  fixture::TinyModelOptions o = experts_options();
  o.matrix_type = QuantType::F16;
  const std::string path = fixture::write_tiny_model(dir, o);
  Outcome gpu = run(dir, {"generate", "--model", path, "--prompt", "The river town woke", "-n", "4"}, true);
  EXPECT_EQ(gpu.status, 1) << gpu.err;
  EXPECT_NE(gpu.err.find("error: loading the model onto the GPU failed: "), std::string::npos) << gpu.err;
  EXPECT_NE(gpu.err.find("has type F16, which the vulkan backend does not support yet"), std::string::npos) << gpu.err;
  EXPECT_EQ(gpu.err.find("VRAM ran out"), std::string::npos) << gpu.err;
}

// A head width the GPU attention does not take: `check` refuses the file
// with the reason `generate --gpu` gives, and a width it takes passes both.
TEST(GpuCommandsRefusals, CheckRefusesTheHeadWidthGenerateRefuses) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  const std::string reason = "attention head_dim 32 unsupported (64, 128, 256 or 512)";
  fixture::TempDir dir;
  fixture::TinyModelOptions o = model_options(false);
  o.head_dim = 32;
  const std::string narrow = fixture::write_tiny_model(dir, o, "narrow");
  Outcome gen = run(dir, {"generate", "--model", narrow, "--prompt", "The river", "-n", "2"}, true);
  EXPECT_EQ(gen.status, 1) << gen.err;
  EXPECT_NE(gen.err.find(reason), std::string::npos) << gen.err;
  Outcome check = run(dir, {"check", "--model", narrow, "--backend", "vulkan"}, false);
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_NE(check.err.find(reason), std::string::npos) << check.err;

  const std::string wide = fixture::write_tiny_model(dir, model_options(false), "wide");
  Outcome passed = run(dir, {"check", "--model", wide, "--backend", "vulkan"}, false);
  EXPECT_EQ(passed.status, 0) << passed.err;
}

// Attention heads of 32 values, which the device's attention kernels do not
// take, are refused while the model loads: serve ends with the refusal
// rather than answering /health and then failing every chat request, and
// score says the same.
TEST(GpuCommandsRefusals, NarrowAttentionHeadsAreRefusedAtLoad) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  fixture::TinyModelOptions o = model_options(false);
  o.head_dim = 32;
  const std::string path = fixture::write_tiny_model(dir, o);
  const std::string refusal =
      "error: loading the model onto the GPU failed: attention head_dim 32 unsupported (64, 128, 256 or 512)";
  test::Server s(torvex::test::built(TORVEX_EXE), dir.path(),
                 {"serve", "--addr", "127.0.0.1:0", "--model", path, "--gpu", "--backend", "vulkan"}, vulkan_env(dir));
  ASSERT_TRUE(s.wait_for_err(refusal)) << s.err();
  EXPECT_EQ(s.wait(), 1) << s.err();
  const Outcome score = run(dir, {"score", "--model", path, "--input", "-"}, true,
                            R"({"prompt": [5, 17, 33], "continuation": [40, 9]})");
  EXPECT_EQ(score.status, 1) << score.err;
  EXPECT_NE(score.err.find(refusal), std::string::npos) << score.err;
}

// The same model scored through the executable: every position's log-
// probabilities are the CPU run's.
TEST(GpuCommandsExperts, HalfTheExpertsOnTheCpuScoreEqualsTheCpu) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const std::string path = fixture::write_tiny_model(dir, experts_options());
  const std::string doc = R"({"prompt": [5, 17, 33, 2, 80, 41], "continuation": [40, 9, 61, 12, 7]})";
  const std::vector<std::string> args = {"score", "--model", path, "--input", "-"};
  Outcome cpu = run(dir, args, false, doc);
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  std::vector<std::string> gpu_args = args;
  gpu_args.insert(gpu_args.end(), {"--gpu", "--backend", "vulkan"});
  std::vector<std::string> env = vulkan_env(dir);
  env.push_back("TORVEX_EXPERT_MB=6");
  Outcome gpu = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), gpu_args, env, doc);
  ASSERT_EQ(gpu.status, 0) << gpu.err;
  EXPECT_NE(gpu.err.find("resident experts 8/16"), std::string::npos) << gpu.err;
  expect_same_scores(gpu.out, cpu.out);
}

// The same model with an MTP block whose feed-forward block has routed
// experts (24 experts with the head's): with half of them on the CPU (the
// head's on its own worker), --mtp 2 drafts with the head and the text is
// the CPU run's.
TEST(GpuCommandsExperts, MtpHeadWithHalfTheExpertsOnTheCpuEqualsTheCpu) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  fixture::TinyModelOptions o = experts_options();
  o.mtp_head = true;
  const std::string path = fixture::write_tiny_model(dir, o);
  const std::vector<std::string> args = {"generate", "--model", path, "--prompt", "The river town woke", "-n", "24"};
  Outcome cpu = run(dir, args, false);
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  std::vector<std::string> gpu_args = args;
  gpu_args.insert(gpu_args.end(), {"--mtp", "2", "--gpu", "--backend", "vulkan"});
  std::vector<std::string> env = vulkan_env(dir);
  env.push_back("TORVEX_EXPERT_MB=9");
  Outcome gpu = test::run_exe(torvex::test::built(TORVEX_EXE), dir.path(), gpu_args, env, "");
  ASSERT_EQ(gpu.status, 0) << gpu.err;
  EXPECT_NE(gpu.err.find("resident experts 12/24"), std::string::npos) << gpu.err;
  EXPECT_NE(gpu.err.find("MTP drafts accepted "), std::string::npos) << gpu.err;
  EXPECT_FALSE(gpu.out.empty());
  EXPECT_EQ(gpu.out, cpu.out);
}

// Drafts change no token of a greedy reply: the n-gram drafter on a prompt
// that repeats itself, and a draft child (another tiny model of the same
// vocabulary); the stats line tells how many drafts were accepted.
TEST_P(GpuCommands, GenerateWithDraftsEqualsPlain) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const std::string path = fixture::write_tiny_model(dir, model_options(GetParam()));
  fixture::TinyModelOptions d = model_options(false);
  d.n_layer = 1;
  d.seed = 5;
  const std::string draft = fixture::write_tiny_model(dir, d, "draft");
  const std::vector<std::string> args = {"generate", "--model", path, "--prompt",
                                         "abcabcabcabcabcabcabcabcabcabc", "-n", "32"};
  Outcome plain = run(dir, args, true);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(plain.out.empty());
  std::vector<std::string> ngram = args;
  ngram.insert(ngram.end(), {"--spec-type", "ngram-simple", "--spec-ngram-size-n", "2"});
  if (GetParam()) ngram.insert(ngram.end(), {"--draft-model", draft});
  Outcome drafted = run(dir, ngram, true);
  ASSERT_EQ(drafted.status, 0) << drafted.err;
  EXPECT_EQ(drafted.out, plain.out);
  const std::string mode = GetParam() ? "FlashCascade (external draft + suffix/ngram)" : "speculative ngram";
  EXPECT_NE(drafted.err.find(mode + " drafts accepted "), std::string::npos) << drafted.err;
  std::vector<std::string> child = args;
  child.insert(child.end(), {"--draft-model", draft});
  Outcome by_child = run(dir, child, true);
  ASSERT_EQ(by_child.status, 0) << by_child.err;
  EXPECT_EQ(by_child.out, plain.out);
  EXPECT_NE(by_child.err.find("external draft drafts accepted "), std::string::npos) << by_child.err;
}

// The drafts of the stats line "speculative ngram drafts accepted A/O":
// (accepted, offered); none without the line.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ngram_drafts(const std::string& err) {
  static constexpr std::string_view kKey = "speculative ngram drafts accepted ";
  const std::size_t at = err.find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t accepted = 0, offered = 0;
  if (std::sscanf(err.c_str() + at + kKey.size(), "%lu/%lu", &accepted, &offered) != 2) return std::nullopt;
  return std::pair{accepted, offered};
}

// N-gram drafts from the lookup caches change no token of a greedy reply,
// and the stats line tells how many were made and accepted: a static cache
// given as a text corpus (the prompt and an earlier reply, twice), and a
// dynamic cache file that the first two runs write and the third drafts
// from.
// The hybrid model drafts too: its recurrent state keeps per-token
// snapshots for the rollback although no MTP count is given.
TEST_P(GpuCommands, GenerateWithLookupCachesEqualsPlain) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  fixture::TinyModelOptions o = model_options(GetParam());
  const std::string path = fixture::write_tiny_model(dir, o);
  const std::string prompt = "The river town woke to bells";
  const std::vector<std::string> args = {"generate", "--model", path, "--prompt", prompt, "-n", "32",
                                         "--spec-type", "ngram-cache"};
  std::vector<std::string> plain_args(args.begin(), args.end() - 2);
  Outcome plain = run(dir, plain_args, true);
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_FALSE(plain.out.empty());
  EXPECT_FALSE(ngram_drafts(plain.err)) << plain.err;
  {
    SCOPED_TRACE("static cache of text");
    const std::string corpus = dir.file("corpus.txt");
    std::ofstream(corpus) << prompt << plain.out << "\n" << prompt << plain.out;
    std::vector<std::string> with_static = args;
    with_static.insert(with_static.end(), {"--lookup-cache-static", corpus});
    Outcome drafted = run(dir, with_static, true);
    ASSERT_EQ(drafted.status, 0) << drafted.err;
    EXPECT_EQ(drafted.out, plain.out);
    const auto drafts = ngram_drafts(drafted.err);
    ASSERT_TRUE(drafts) << drafted.err;
    EXPECT_GT(drafts->first, 0u) << drafted.err;
  }
  SCOPED_TRACE("dynamic cache");
  const std::string dynamic = dir.file("dynamic.bin");
  std::vector<std::string> with_dynamic = args;
  with_dynamic.insert(with_dynamic.end(), {"--lookup-cache-dynamic", dynamic});
  Outcome first = run(dir, with_dynamic, true);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, plain.out);
  ASSERT_TRUE(std::ifstream(dynamic).good()) << "the reply went to the dynamic cache's file";
  // It holds what was said: the user's own.
  EXPECT_EQ(std::filesystem::status(dynamic).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::uint64_t first_accepted = ngram_drafts(first.err).value_or(std::pair{0, 0}).first;
  // The file counts each run's reply once; the dynamic cache drafts a
  // continuation it has seen at least twice, so the third run drafts from
  // the first two.
  Outcome second = run(dir, with_dynamic, true);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, plain.out);
  Outcome third = run(dir, with_dynamic, true);
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, plain.out);
  const auto drafts = ngram_drafts(third.err);
  ASSERT_TRUE(drafts) << third.err;
  EXPECT_GT(drafts->first, first_accepted) << "the earlier replies draft the third\n" << third.err;
}

// A model with an MTP block: --mtp 2 drafts with it, prints the drafts'
// acceptance in the stats line, and changes no token.
TEST_P(GpuCommands, GenerateWithMtpEqualsPlain) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  fixture::TinyModelOptions o = model_options(GetParam());
  o.mtp_head = true;
  const std::string path = fixture::write_tiny_model(dir, o);
  const std::vector<std::string> args = {"generate", "--model", path, "--prompt", "The river town woke", "-n", "24"};
  Outcome plain = run(dir, args, true);
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::vector<std::string> mtp = args;
  mtp.insert(mtp.end(), {"--mtp", "2"});
  Outcome drafted = run(dir, mtp, true);
  ASSERT_EQ(drafted.status, 0) << drafted.err;
  EXPECT_FALSE(plain.out.empty());
  EXPECT_EQ(drafted.out, plain.out);
  EXPECT_NE(drafted.err.find("MTP drafts accepted "), std::string::npos) << drafted.err;
  Outcome cpu = run(dir, args, false);
  ASSERT_EQ(cpu.status, 0) << cpu.err;
  EXPECT_EQ(cpu.out, plain.out);
}

// bench --gpu with an MTP head: the result file's drafts made and
// accepted are the run's, as its stats line tells them.
TEST_P(GpuCommands, BenchReportsDrafts) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  fixture::TinyModelOptions o = model_options(GetParam());
  o.mtp_head = true;
  const std::string path = fixture::write_tiny_model(dir, o);
  const std::string json = dir.path() + "/bench.json";
  Outcome r = run(dir, {"bench", "--model", path, "--pp", "16", "--tg", "12", "--reps", "1", "--mtp", "2",
                        "--json-out", json},
                  true);
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue doc = json_read(test::slurp(json)).value();
  const JsonValue* drafts = doc.find("drafts");
  ASSERT_NE(drafts, nullptr);
  const std::uint64_t made = drafts->find("made")->as_u64().value();
  const std::uint64_t accepted = drafts->find("accepted")->as_u64().value();
  EXPECT_GT(made, 0u);
  EXPECT_LE(accepted, made);
  EXPECT_NE(r.err.find(fmt::format("MTP drafts accepted {}/{} ", accepted, made)), std::string::npos) << r.err;
}

// generate with --mtp N --mtp-model on the companion prints what plain
// generate prints, and its standard error holds each of `notes`; both runs
// take the `extra` arguments.
void companion_equals_plain(const fixture::TempDir& dir, const std::string& path, const std::string& drafts,
                            const std::string& companion, const std::vector<std::string>& notes,
                            const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"generate", "--model", path, "--prompt", "The river town woke", "-n", "24"};
  args.insert(args.end(), extra.begin(), extra.end());
  Outcome plain = run(dir, args, true);
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::vector<std::string> drafting = args;
  drafting.insert(drafting.end(), {"--mtp", drafts, "--mtp-model", companion});
  Outcome drafted = run(dir, drafting, true);
  ASSERT_EQ(drafted.status, 0) << drafted.err;
  EXPECT_FALSE(plain.out.empty());
  EXPECT_EQ(drafted.out, plain.out);
  for (const std::string& note : notes) EXPECT_NE(drafted.err.find(note), std::string::npos) << drafted.err;
}

// An EAGLE3 head companion: --mtp 2 --mtp-model drafts with it and changes
// no token, after a prompt read token by token or in chunks of 4 rows (the
// head reading the chunks' captured rows).
TEST_P(GpuCommands, GenerateWithEagle3EqualsPlain) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const std::string path = fixture::write_tiny_model(dir, model_options(GetParam()));
  fixture::TinyEagle3Options e;
  e.n_head = 2;
  e.n_head_kv = 1;
  e.target_layers = {0, 1, 1};
  const std::string head = fixture::write_tiny_eagle3(dir, e);
  const std::vector<std::string> notes = {"loaded standalone EAGLE3 draft head", "MTP drafts accepted "};
  companion_equals_plain(dir, path, "2", head, notes);
  {
    SCOPED_TRACE("chunked prompt");
    companion_equals_plain(dir, path, "2", head, notes, {"--chunk", "4", "--short", "1"});
  }
}

// A DFlash drafter companion: --mtp 3 --mtp-model drafts whole blocks with
// it and changes no token (beside the hybrid model a drafter with
// convolutions and a candidate selector).
TEST_P(GpuCommands, GenerateWithDflashEqualsPlain) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::TempDir dir;
  const fixture::TinyModelOptions o = model_options(GetParam());
  const std::string path = fixture::write_tiny_model(dir, o);
  fixture::TinyDflashOptions d;
  d.n_head = 2;
  d.n_head_kv = 1;
  if (GetParam()) {
    d.conv_kernel_size = 3;
    d.conv_group_size = 16;
    d.selector_rank = 32;
    d.selector_top_k = 4;
  }
  d.target_layers = {0, static_cast<std::int32_t>(o.n_layer - 1)};
  const std::string drafter = fixture::write_tiny_dflash(dir, d);
  companion_equals_plain(dir, path, "3", drafter, {"DFlash block-diffusion drafter loaded", "DFlash drafts accepted "});
}

INSTANTIATE_TEST_SUITE_P(Models, GpuCommands, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "hybrid" : "dense"; });

}  // namespace
}  // namespace torvex

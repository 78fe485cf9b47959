// Every variant of the tiny-model builder through the NumPy reference: the
// files load, the logits are finite and not degenerate, batched chunks of
// several sizes agree with decode steps, and variants that store the same
// weights differently (rotated, with scale companions, split into parts)
// give the logits of the plain file.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reference/reference_run.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using fixture::TinyModelOptions;

struct Variant {
  // Key of the results map and target of same_as, so labels must be unique; a repeated one would
  // replace the earlier result.
  std::string label;
  // Changes default options in place, so a variant states only what differs from the plain model.
  std::function<void(TinyModelOptions&)> set;
  std::string same_as;  // label of a variant with the same effective weights, or empty
  // Largest absolute logit difference allowed against same_as; 0 demands equal values. It has no
  // effect when same_as is empty.
  double tolerance = 0;
};

std::vector<Variant> variants() {
  // Shared by the plain and the rotated expert variants, so the two differ in the rotation alone.
  auto moe = [](TinyModelOptions& o) {
    o.arch = "qwen35moe";
    o.n_expert = 4;
    o.n_dense = 1;
    o.shared_expert = true;
  };
  // The Q4_K variant also raises n_embd and n_ff to 256, because that format stores blocks of 256
  // elements and a shorter row would not fill one.
  return {
      {"qwen35 hybrid dense", [](TinyModelOptions&) {}, "", 0},
      {"qwen35moe shared expert", moe, "", 0},
      {"qwen3 attention only", [](TinyModelOptions& o) { o.arch = "qwen3"; o.hybrid = false; }, "", 0},
      {"qwen3moe", [](TinyModelOptions& o) { o.arch = "qwen3moe"; o.hybrid = false; o.n_expert = 4; }, "", 0},
      {"qwen3next interleaved key heads", [](TinyModelOptions& o) { o.arch = "qwen3next"; o.full_attention_interval = 2; }, "", 0},
      {"qwen4exp sigmoid gate", [](TinyModelOptions& o) { o.arch = "qwen4exp"; }, "", 0},
      {"flint", [](TinyModelOptions& o) { o.arch = "flint"; o.hybrid = false; o.n_expert = 4; o.n_expert_used = 3; }, "", 0},
      {"sensenova_loop", [](TinyModelOptions& o) { o.arch = "sensenova_loop"; }, "", 0},
      {"Q8_0", [](TinyModelOptions& o) { o.matrix_type = QuantType::Q8_0; }, "", 0},
      {"Q4_0", [](TinyModelOptions& o) { o.matrix_type = QuantType::Q4_0; }, "", 0},
      {"Q4_K", [](TinyModelOptions& o) { o.matrix_type = QuantType::Q4K; o.n_embd = 256; o.n_ff = 256; }, "", 0},
      {"F16", [](TinyModelOptions& o) { o.matrix_type = QuantType::F16; }, "", 0},
      {"BF16", [](TinyModelOptions& o) { o.matrix_type = QuantType::BF16; }, "", 0},
      {"tied output", [](TinyModelOptions& o) { o.tied_output = true; }, "", 0},
      {"scale companions", [](TinyModelOptions& o) { o.scale_companion = true; }, "qwen35 hybrid dense", 0},
      {"split into 3 parts", [](TinyModelOptions& o) { o.shards = 3; }, "qwen35 hybrid dense", 0},
      {"rotated dense", [](TinyModelOptions& o) { o.hadamard = true; }, "qwen35 hybrid dense", 1e-6},
      {"rotated experts", [moe](TinyModelOptions& o) { moe(o); o.hadamard = true; }, "qwen35moe shared expert", 1e-6},
  };
}

TEST(ReferenceOnBuilderModels, EveryVariantLoadsAndChunksAgreeWithDecodeSteps) {
  if (!fixture::reference_available()) GTEST_SKIP() << "skipped: /usr/bin/python3 with numpy is not available";
  // The first entry yields the decode-step run that the others are compared with. The eight tokens
  // split into 3 + 3 + 2 for size 3, while 32 takes them all in one chunk.
  const std::vector<std::uint32_t> chunks = {0, 1, 3, 32};
  const std::uint32_t vocab = fixture::tiny_vocab_size();
  // The last id lies past the vocabulary and reads the last row.
  const std::vector<std::uint32_t> tokens = {0, 1, 72, 101, 256, vocab - 1, 5, vocab + 7};

  const auto all = variants();
  // Declared before pending so that it is destroyed after it: the futures from std::async wait for
  // their tasks, which use the directories by reference. The unique_ptr keeps each directory at a
  // fixed address while the vector grows.
  std::vector<std::unique_ptr<fixture::TempDir>> dirs;
  std::vector<std::future<std::vector<fixture::ReferenceRun>>> pending;
  for (const Variant& v : all) {
    TinyModelOptions o;
    v.set(o);
    dirs.push_back(std::make_unique<fixture::TempDir>());
    const std::string path = fixture::write_tiny_model(*dirs.back(), o);
    // Models are written one after another and only the reference runs overlap. The path is copied
    // into the task, while the directory, tokens and chunks are passed by reference and must
    // outlive it.
    pending.push_back(std::async(std::launch::async, fixture::reference_logits, std::cref(*dirs.back()), path,
                                 std::cref(tokens), std::cref(chunks)));
  }
  std::map<std::string, std::vector<fixture::ReferenceRun>> results;
  // get() waits for the task and rethrows what it threw. All results are gathered before any
  // comparison, so a variant may name any other in same_as.
  for (std::size_t i = 0; i < all.size(); ++i) results[all[i].label] = pending[i].get();

  for (const Variant& v : all) {
    SCOPED_TRACE(v.label);
    const auto& runs = results.at(v.label);
    ASSERT_EQ(runs.size(), chunks.size());
    const fixture::ReferenceRun& steps = runs[0];
    ASSERT_EQ(steps.size(), tokens.size());
    ASSERT_EQ(steps[0].size(), vocab);
    double spread = 0;
    for (const auto& row : steps) {
      for (double x : row) {
        ASSERT_TRUE(std::isfinite(x));
        // Measures how far the entries of a row lie from its first one; a model that ignored its
        // weights could give finite but identical logits, and the check below would catch that.
        spread = std::max(spread, std::fabs(x - row[0]));
      }
    }
    EXPECT_GT(spread, 1e-4) << "logits do not depend on the vocabulary entry";
    for (std::size_t r = 1; r < runs.size(); ++r) {
      for (std::size_t t = 0; t < tokens.size(); ++t) {
        for (std::size_t k = 0; k < vocab; ++k) {
          // The bound is relative for large logits and absolute near zero, so values close to 0 do
          // not demand impossible precision.
          ASSERT_NEAR(runs[r][t][k], steps[t][k], 1e-9 * (1 + std::fabs(steps[t][k])))
              << "chunk " << chunks[r] << " token " << t;
        }
      }
    }
    if (!v.same_as.empty()) {
      // Only the decode-step runs are compared between variants; the chunked runs were already
      // tied to them above. An unknown label makes at() throw.
      const fixture::ReferenceRun& plain = results.at(v.same_as)[0];
      for (std::size_t t = 0; t < tokens.size(); ++t) {
        for (std::size_t k = 0; k < vocab; ++k) {
          ASSERT_NEAR(steps[t][k], plain[t][k], v.tolerance) << "token " << t << " entry " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace torvex

// The summary a decode step's logits product makes of its row on the
// workers that wrote it (the largest logit and every 32nd one) against a
// plain pass over the row, and seeded sampled decodes that draw from it
// against the same decodes drawing from the row alone, on 1, 3 and 8
// threads and both roads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "base/pool.hpp"
#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "ops/sampler.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

class StepSummary : public ::testing::Test {
 protected:
  void TearDown() override { set_pool_threads(0); }
};

// A vocabulary past the sampler's parallel passes and not a multiple of 32.
constexpr std::uint32_t kRows = 20000 + 13;

TEST_F(StepSummary, RegionStepsSummariseTheirRowAndSampledDecodesKeepTheirTokens) {
  fixture::TempDir dir;
  for (const bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "dense");
    fixture::TinyModelOptions o = fixture::q8_step_options(hybrid);
    o.n_vocab = kRows;
    GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, hybrid ? "hybrid" : "dense")).value();
    for (const bool fast : {false, true}) {
      SCOPED_TRACE(fast ? "fast" : "exact");
      const Model m = load_model(file, fast).value();
      ASSERT_EQ(m.output.ne1, kRows);
      std::vector<std::uint32_t> first;
      for (std::size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        set_pool_threads(threads);
        SequenceState s = alloc_layer_caches(m);
        const std::vector<std::uint32_t> prompt = {5, 77, 1024, 9, 300};
        std::vector<float> logits = forward_batch(m, s, prompt, nullptr).value();
        std::vector<float> hidden(m.config.n_embd);
        Sampler with = default_sampler(), without = default_sampler();
        with.temp = without.temp = 0.7f;
        with.top_p = without.top_p = 0.95f;
        with.rng_state = without.rng_state = seed_state(11);
        std::vector<std::uint32_t> tokens;
        std::optional<RowSummary> summary;
        for (int step = 0; step < 6; ++step) {
          const std::uint32_t t = sample(without, logits).value();
          ASSERT_EQ(sample(with, logits, summary ? &*summary : nullptr).value(), t) << "step " << step;
          tokens.push_back(t);
          ASSERT_TRUE(embed_token_into(m, t, hidden).has_value());
          ASSERT_TRUE(forward_step_into(m, s, hidden, s.next_pos, logits, t, &summary).has_value());
          // One thread takes the layers one by one: no summary then.
          ASSERT_EQ(summary.has_value(), threads > 1);
          if (!summary) continue;
          float m_plain = -std::numeric_limits<float>::infinity();
          for (float x : logits) m_plain = x > m_plain ? x : m_plain;
          EXPECT_EQ(summary->max, m_plain);
          ASSERT_EQ(summary->samples.size(), (kRows + 31) / 32);
          for (std::size_t g = 0; g < summary->samples.size(); ++g)
            ASSERT_EQ(summary->samples[g], logits[32 * g]) << "group " << g;
        }
        if (first.empty())
          first = tokens;
        else
          EXPECT_EQ(tokens, first);
      }
    }
  }
}

}  // namespace
}  // namespace torvex

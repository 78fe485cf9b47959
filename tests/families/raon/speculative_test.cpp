// Greedy decoding with verified drafts on a tiny raon1 model: the reply of
// plain greedy decoding whatever the drafter proposes (the model's own
// continuation, wrong ids, nothing), the state after rejections equal to a
// replay's (the drafter's context included), the block length switch, and a
// real DFlash drafter attached to the model.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drafters/dflash_fixture.hpp"
#include "families/raon/raon_model.hpp"
#include "families/raon/speculative.hpp"
#include "gguf/model_file.hpp"
#include "quant/quant_type.hpp"
#include "support/gguf_fixture.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

const std::vector<std::uint32_t> kPrompt{72, 101, 108, 108, 111, 44, 32, 119, 111, 114, 108, 100};

struct Loaded {
  fixture::TempDir dir;
  std::string path;
  GgufFile file;
  RaonModel model;
  std::optional<ModelTokenizer> tokenizer;
};

std::unique_ptr<Loaded> load() {
  auto l = std::make_unique<Loaded>();
  l->path = fixture::write_family_model(l->dir, test::raon_options(), "raon.gguf");
  l->file = open_model_gguf(l->path).value();
  l->model = raon_load_model(l->file).value();
  l->tokenizer = load_tokenizer(l->file).value();
  return l;
}

double max_rel(std::span<const float> a, std::span<const float> b) {
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    m = std::max(m, std::fabs(double(a[i]) - b[i]) / (1.0 + std::fabs(double(b[i]))));
  return a.size() == b.size() ? m : 1e9;
}

RaonDecoded decode(Loaded& l, RaonBlockSource* src, std::uint64_t limit) {
  std::vector<float> logits = raon_forward(l.model, kPrompt);
  return raon_speculative_decode(l.model, src, *l.tokenizer, std::move(logits), limit,
                                 [](std::string_view) { return true; });
}

// The plain greedy reply: one token step per pick, no drafts of any kind.
RaonDecoded plain_reply(std::uint64_t limit) {
  fixture::ScopedEnv spec("TORVEX_RAON_SPEC", "0");
  auto l = load();
  return decode(*l, nullptr, limit);
}

// A source that proposes from a known continuation of the sequence: the
// reply's next ids (perfect), shifted ones (wrong), or a mix.
struct Scripted {
  enum Kind { Perfect, Wrong, FirstOnly, Empty };
  Scripted(Kind k, const RaonModel& m, std::vector<std::uint32_t> seq)
      : kind(k), model(&m), sequence(std::move(seq)), vocab(m.hparams.n_vocab) {}
  Kind kind;
  const RaonModel* model = nullptr;
  std::vector<std::uint32_t> sequence;  // prompt then the plain reply
  std::uint64_t vocab = 0;
  std::vector<std::vector<float>> rows;  // every row handed over
  std::vector<std::uint64_t> counts;     // every count asked for
  RaonBlockSource source(std::uint64_t block_size) {
    RaonBlockSource s;
    s.block_size = block_size;
    s.append = [this](std::span<const std::vector<float>> r) { rows.insert(rows.end(), r.begin(), r.end()); };
    s.draft = [this](std::uint32_t, std::uint64_t count) {
      counts.push_back(count);
      std::vector<std::uint32_t> d;
      const std::size_t p = model->tokens.size();  // the picked token sits at p
      for (std::uint64_t i = 0; i < count && kind != Empty; ++i) {
        const std::uint32_t right = p + 1 + i < sequence.size() ? sequence[p + 1 + i] : 0;
        const bool correct = kind == Perfect || (kind == FirstOnly && i == 0);
        d.push_back(correct ? right : static_cast<std::uint32_t>((right + 1) % vocab));
      }
      return d;
    };
    return s;
  }
};

TEST(RaonSpeculative, RepliesAreThoseOfPlainGreedyWhateverTheDrafts) {
  const std::uint64_t limit = 14;
  const RaonDecoded want = plain_reply(limit);
  ASSERT_FALSE(want.tokens.empty());
  for (auto kind : {Scripted::Perfect, Scripted::Wrong, Scripted::FirstOnly, Scripted::Empty}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto l = load();
    l->model.capture_layers = {0, 2};
    Scripted s(kind, l->model, kPrompt);
    s.sequence.insert(s.sequence.end(), want.tokens.begin(), want.tokens.end());
    RaonBlockSource src = s.source(8);
    const RaonDecoded got = decode(*l, &src, limit);
    EXPECT_EQ(got.tokens, want.tokens);
    EXPECT_EQ(got.stopped, want.stopped);
    // The last pick is never run: the model holds the prompt and all but it.
    EXPECT_EQ(l->model.tokens.size(), kPrompt.size() + got.tokens.size() - 1);
    // Every pick with room for two more tokens drafts; an accepted draft
    // saves the cycle of its own pick (perfect blocks of 3 save three).
    if (kind == Scripted::Perfect) {
      EXPECT_LE(s.counts.size(), (limit + 3) / 4 + 1);
    } else if (kind == Scripted::FirstOnly) {
      EXPECT_LE(s.counts.size(), (limit - 2) / 2 + 1);
    } else {
      EXPECT_EQ(s.counts.size(), limit - 2);
    }
    // The counters: one verification per non-empty block, every draft of it
    // checked, as many kept as the source got right.
    std::uint64_t asked = 0;
    for (std::uint64_t c : s.counts) asked += c;
    const std::uint64_t blocks = kind == Scripted::Empty ? 0 : s.counts.size();
    EXPECT_EQ(got.verifications, blocks);
    EXPECT_EQ(got.drafted, kind == Scripted::Empty ? 0 : asked);
    const std::uint64_t kept = kind == Scripted::Perfect ? asked : kind == Scripted::FirstOnly ? blocks : 0;
    EXPECT_EQ(got.accepted, kept);
  }
}

TEST(RaonSpeculative, HistoryDraftsKeepTheReply) {
  const std::uint64_t limit = 16;
  const RaonDecoded want = plain_reply(limit);
  fixture::ScopedEnv spec("TORVEX_RAON_SPEC", nullptr);
  auto l = load();
  EXPECT_EQ(decode(*l, nullptr, limit).tokens, want.tokens);
}

TEST(RaonSpeculative, AfterRejectionsTheStateAndTheDrafterContextAreAReplays) {
  const std::uint64_t limit = 12;
  const RaonDecoded want = plain_reply(limit);
  for (auto kind : {Scripted::Wrong, Scripted::FirstOnly}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto l = load();
    l->model.capture_layers = {0, 2};
    Scripted s(kind, l->model, kPrompt);
    s.sequence.insert(s.sequence.end(), want.tokens.begin(), want.tokens.end());
    RaonBlockSource src = s.source(4);
    const RaonDecoded got = decode(*l, &src, limit);
    ASSERT_EQ(got.tokens, want.tokens);
    // The replay: the same tokens through the token step, capturing.
    auto r = load();
    r->model.capture_layers = {0, 2};
    std::vector<std::uint32_t> seq = kPrompt;
    seq.insert(seq.end(), got.tokens.begin(), got.tokens.end() - 1);
    for (std::uint32_t t : seq) raon_forward_step(r->model, t, false);
    ASSERT_EQ(l->model.tokens, r->model.tokens);
    // The rows the drafter got plus those not yet handed over: one per
    // processed position, none of a rejected one.
    std::vector<std::vector<float>> rows = s.rows;
    rows.insert(rows.end(), l->model.captured.begin(), l->model.captured.end());
    ASSERT_EQ(rows.size(), r->model.captured.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_LT(max_rel(rows[i], r->model.captured[i]), 1e-4) << i;
    for (std::size_t i = 0; i < l->model.mla_cache.size(); ++i)
      EXPECT_EQ(l->model.mla_cache[i].size(), r->model.mla_cache[i].size());
    EXPECT_LT(max_rel(raon_forward_step(l->model, 9, true), raon_forward_step(r->model, 9, true)), 1e-4);
  }
}

TEST(RaonSpeculative, BlockLengthSwitchSetsTheDraftCount) {
  struct Case {
    const char* value;
    std::uint64_t block_size, count;
  };
  const std::vector<Case> cases = {{nullptr, 8, 3}, {"1", 8, 1}, {"100", 8, 7}, {"abc", 8, 3}, {"+5", 8, 4},
                                   {nullptr, 2, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    fixture::ScopedEnv env("TORVEX_DFLASH_BLOCK", c.value);
    auto l = load();
    Scripted s(Scripted::Empty, l->model, kPrompt);
    RaonBlockSource src = s.source(c.block_size);
    decode(*l, &src, 20);
    ASSERT_FALSE(s.counts.empty());
    EXPECT_EQ(s.counts.front(), c.count);
  }
  // One token left before the limit: no drafting, and the pick is not run.
  auto l = load();
  Scripted s(Scripted::Perfect, l->model, kPrompt);
  RaonBlockSource src = s.source(8);
  EXPECT_EQ(decode(*l, &src, 2).tokens.size(), 2u);
  EXPECT_TRUE(s.counts.empty());
  EXPECT_EQ(l->model.tokens.size(), kPrompt.size() + 1);
}

TEST(RaonSpeculative, AttachedDFlashDrafterDraftsAndKeepsTheReply) {
  const std::uint64_t limit = 12;
  const RaonDecoded want = plain_reply(limit);
  auto l = load();
  fixture::DraftShape d;
  d.D = 32;
  d.streams = 2;
  d.vocab = l->model.hparams.n_vocab;
  d.mask = 5;
  const std::string draft = fixture::write_draft(l->dir, d);
  auto attached = raon_attach_drafter(l->model, draft);
  ASSERT_TRUE(attached) << attached.error().full();
  EXPECT_EQ(l->model.capture_layers, (std::vector<std::uint64_t>{0, 2}));
  RaonBlockSource src = raon_dflash_source((*attached)->drafter, l->model);
  const RaonDecoded got = decode(*l, &src, limit);
  EXPECT_EQ(got.tokens, want.tokens);
  // The context holds every committed position the last cycle handed over.
  EXPECT_GE((*attached)->drafter.ctx_len, kPrompt.size());
  EXPECT_EQ((*attached)->drafter.ctx_len + l->model.captured.size(), l->model.tokens.size());

  // A drafter of another width is refused naming the field.
  d.D = 16;
  const std::string narrow = fixture::write_draft(l->dir, d, "narrow.gguf");
  auto refused = raon_attach_drafter(l->model, narrow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "--draft-model " + narrow +
                                        ": draft model: dflash.embedding_length 16 differs from the target's "
                                        "embedding length 32");
}

// The benchmark's model and draft file (bench/raon): the drafter attaches to
// the model, captures the blocks it names over the four streams, and drafts
// blocks that the model verifies.
TEST(RaonSpeculative, BenchDrafterAttachesAndDrafts) {
  auto l = std::make_unique<Loaded>();
  fixture::FamilyModelOptions o = test::raon_options(test::raon_bench_shape());
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  l->path = fixture::write_family_model(l->dir, o, "raon-bench.gguf");
  l->file = open_model_gguf(l->path).value();
  auto model = raon_load_model(l->file);
  ASSERT_TRUE(model) << model.error().full();
  l->model = std::move(*model);
  l->tokenizer = load_tokenizer(l->file).value();
  const RaonHparams& hp = l->model.hparams;
  const std::string draft = test::raon_bench_draft_builder(hp.n_embd, hp.hc_n, hp.n_vocab).write_to(l->dir, "dflash.gguf");
  auto attached = raon_attach_drafter(l->model, draft);
  ASSERT_TRUE(attached) << attached.error().full();
  EXPECT_EQ(l->model.capture_layers, (std::vector<std::uint64_t>{1, 3, 5, 7}));
  RaonBlockSource src = raon_dflash_source((*attached)->drafter, l->model);
  EXPECT_EQ(src.block_size, 8u);
  const RaonDecoded got = decode(*l, &src, 6);
  ASSERT_FALSE(got.tokens.empty());
  EXPECT_GE(got.verifications, 1u);
  EXPECT_GE(got.drafted, got.verifications);
  EXPECT_EQ((*attached)->drafter.ctx_len + l->model.captured.size(), l->model.tokens.size());
  for (const auto& row : l->model.captured) EXPECT_EQ(row.size(), 4u * hp.hc_n * hp.n_embd);
}

}  // namespace
}  // namespace torvex

// The DSpark drafter: loading and its refusals, the context built from target
// features and its rollback, and the block drafting rules.
#include "drafters/dspark.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "drafters/dspark_model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/stderr_contains.hpp"

namespace torvex {
namespace {

using fixture::DSparkShape;
using fixture::GgufBuilder;
using fixture::TempDir;

// Returns a value, so a fatal ASSERT cannot be used here; the load error is recorded with
// ADD_FAILURE before the result is unwrapped. Tests that need several files side by side pass
// their own names, as the default would overwrite the earlier file.
DSparkDrafter load_ok(const TempDir& dir, const GgufBuilder& b, const char* name = "draft.gguf") {
  auto r = load_dspark_draft(b.write_to(dir, name));
  if (!r) ADD_FAILURE() << fmt::format("{}", r.error());
  return std::move(r).value();
}

// "(loaded)" equals none of the expected messages, so a bad file that is accepted fails the
// comparison in the caller instead of passing unnoticed.
std::string load_error(const TempDir& dir, const GgufBuilder& b) {
  auto r = load_dspark_draft(b.write_to(dir, "bad.gguf"));
  if (r) return "(loaded)";
  return fmt::format("{}", r.error());
}

// Starts at position 0, so whatever the drafter held is replaced and the length becomes n. The
// features depend on position and salt, so two drafters filled with the same salt see the same
// target. A failed ASSERT leaves only this helper, not the calling test.
void fill_context(DSparkDrafter& d, std::uint64_t n, std::uint32_t salt = 0) {
  ASSERT_TRUE(dspark_append_target_features(d, 0, n, n, fixture::features_at(d.n_embd, 0, n, salt)));
}

// ---- loading -----------------------------------------------------------------

TEST(DSparkLoad, ReadsKeysDefaultsAndBothHeadKinds) {
  TempDir dir;
  DSparkShape s;
  GgufBuilder b = fixture::dspark_builder(s);
  // These four keys are optional. Dropping them all from an otherwise valid file shows the
  // loader's own defaults rather than the values the fixture writes.
  fixture::drop_kv(b, "dflash.rope.freq_base");
  fixture::drop_kv(b, "dflash.attention.layer_norm_rms_epsilon");
  fixture::drop_kv(b, "dflash.block_size");
  fixture::drop_kv(b, "dflash.attention.sliding_window");
  DSparkDrafter d = load_ok(dir, b);
  EXPECT_EQ(d.n_layer, 2u);
  EXPECT_EQ(d.rank, 4u);
  EXPECT_EQ(d.block_size, 8u);
  EXPECT_EQ(d.sliding_window, 1024u);
  EXPECT_EQ(d.rope_base, 1000000.0f);
  std::uint32_t eps_bits = 0;
  // The epsilon is compared by its bits: 0x358637BD is the float nearest to 1e-6, so a default off
  // by one rounding step would fail.
  std::memcpy(&eps_bits, &d.eps, 4);
  EXPECT_EQ(eps_bits, 0x358637BDu);
  EXPECT_EQ(d.target_layers, (std::vector<std::uint64_t>{5, 23, 41, 60}));
  EXPECT_TRUE(d.layers[0].sliding);
  EXPECT_FALSE(d.layers[1].sliding);
  EXPECT_TRUE(std::holds_alternative<VocabLogits>(d.markov_head));
  EXPECT_EQ(d.ctx_len, 0u);
  EXPECT_FALSE(d.layers[0].attn_q.handle.has_value());

  // The head kind follows from the tensors in the file, and markov_head is a variant that holds
  // one of the two.
  s.vocab_head = false;
  DSparkDrafter h = load_ok(dir, fixture::dspark_builder(s), "hidden.gguf");
  EXPECT_TRUE(std::holds_alternative<HiddenOut>(h.markov_head));
}

TEST(DSparkLoad, UnusableDefaultedValuesGiveTheDefault) {
  TempDir dir;
  GgufBuilder b = fixture::dspark_builder({});
  // An optional key with an unusable value falls back silently: a negative base, a string and a
  // float where an integer belongs. Required keys behave differently, as the refusal cases below
  // show.
  fixture::set_kv(b, "dflash.rope.freq_base", GgufValue::i32(-5));
  fixture::set_kv(b, "dflash.attention.layer_norm_rms_epsilon", GgufValue::str("0.5"));
  fixture::set_kv(b, "dflash.attention.sliding_window", GgufValue::f32(7.0f));
  // The pattern itself is required, but its entries are read leniently: a float entry counts as
  // not sliding, even 1.0.
  fixture::set_kv(b, "dflash.attention.sliding_window_pattern",
                  GgufValue::arr({GgufValue::f32(1.0f), GgufValue::f32(1.0f)}));
  DSparkDrafter d = load_ok(dir, b);
  EXPECT_EQ(d.rope_base, 1000000.0f);
  EXPECT_EQ(d.eps, 0.000001f);
  EXPECT_EQ(d.sliding_window, 1024u);
  EXPECT_FALSE(d.layers[0].sliding);
  EXPECT_FALSE(d.layers[1].sliding);

  // A double is accepted for the base and narrowed to float. For integer pattern entries only a
  // positive value means sliding: -1 gives false and 2 gives true, so a plain nonzero test would
  // be wrong.
  fixture::set_kv(b, "dflash.rope.freq_base", GgufValue::f64(500.0));
  fixture::set_kv(b, "dflash.attention.sliding_window_pattern",
                  GgufValue::arr({GgufValue::i32(-1), GgufValue::i32(2)}));
  DSparkDrafter e = load_ok(dir, b, "second.gguf");
  EXPECT_EQ(e.rope_base, 500.0f);
  EXPECT_FALSE(e.layers[0].sliding);
  EXPECT_TRUE(e.layers[1].sliding);
}

TEST(DSparkLoad, PreferredTensorsWin) {
  TempDir dir;
  DSparkShape s;
  s.joined_fuse = false;
  GgufBuilder b = fixture::dspark_builder(s);
  // Both norm spellings present: the first-named one wins.
  fixture::put_f32(b, "dspark_norm.weight", {16}, 91);
  // put_f32 fills from a seed in the range -0.5 to 0.5 while the fixture's own tensors use -1 to
  // 1, so the comparisons below can tell which tensor was loaded.
  fixture::put_f32(b, "blk.1.dflare_norm.weight", {16}, 92);
  // A joined fuse array makes the per-layer mixing tensors unread.
  fixture::put_f32(b, "dspark_fuse.weight", {4, 3}, 93);
  fixture::put_f32(b, "blk.0.ctx_mix.weight", {5}, 94);  // wrong size, never read
  DSparkDrafter d = load_ok(dir, b);
  EXPECT_EQ(d.markov_ctx_norm, fixture::random_floats(16, 91, -0.5f, 0.5f));
  EXPECT_EQ(d.layers[1].ctx_norm, fixture::random_floats(16, 92, -0.5f, 0.5f));
  // Twelve values are three groups of four: one for each of the two layers and one for the Markov
  // context.
  EXPECT_EQ(d.fuse, fixture::random_floats(12, 93, -0.5f, 0.5f));

  // Without the joined array the groups of four are appended in layer order.
  GgufBuilder c = fixture::dspark_builder(s);
  DSparkDrafter e = load_ok(dir, c, "split.gguf");
  ASSERT_EQ(e.fuse.size(), 12u);
  const std::uint32_t base = s.seed * 1000 + 2;  // markov_w1 takes the first seed
  EXPECT_EQ(std::vector<float>(e.fuse.begin(), e.fuse.begin() + 4), fixture::random_floats(4, base, -1.0f, 1.0f));
  // The last group comes from markov_ctx_mix, two seeds after layer 0's tensor, which shows that
  // it is placed behind the layers.
  EXPECT_EQ(std::vector<float>(e.fuse.begin() + 8, e.fuse.end()), fixture::random_floats(4, base + 2, -1.0f, 1.0f));
}

// Each case makes one change to a valid file and compares the whole message, so the wording is
// part of what is tested. A message for another defect means the checks run in a different order.
TEST(DSparkLoad, RefusalsNameTheKeyOrTensor) {
  using Edit = std::function<void(GgufBuilder&)>;
  // vocab_head and joined_fuse choose the base file, because some tensors are only read in one of
  // the forms: the per-layer mixing tensors, for example, only matter without the joined array.
  struct Case {
    const char* what;
    bool vocab_head;
    bool joined_fuse;
    Edit edit;
    std::string message;
  };
  // Expected sizes follow from the fixture: width 16, vocabulary 24, rank 4, 4 heads of 8 values,
  // hence 32 query outputs. Shapes are given to the builder as {inputs, outputs} but printed
  // outputs first. The transposed down matrix has the right number of values (384), so only a
  // check of both dimensions can refuse it.
  const std::vector<Case> cases = {
      {"no architecture", true, true, [](GgufBuilder& b) { fixture::drop_kv(b, "general.architecture"); },
       "missing GGUF key general.architecture"},
      {"required key missing", true, true, [](GgufBuilder& b) { fixture::drop_kv(b, "dflash.feed_forward_length"); },
       "missing GGUF key dflash.feed_forward_length"},
      {"required key a float", true, true,
       [](GgufBuilder& b) { fixture::set_kv(b, "dflash.attention.head_count", GgufValue::f32(4.0f)); },
       "dflash.attention.head_count"},
      {"required key negative", true, true,
       [](GgufBuilder& b) { fixture::set_kv(b, "dflash.block_count", GgufValue::i32(-2)); }, "dflash.block_count"},
      {"pattern missing", true, true,
       [](GgufBuilder& b) { fixture::drop_kv(b, "dflash.attention.sliding_window_pattern"); },
       "missing GGUF key dflash.attention.sliding_window_pattern"},
      {"pattern not a list", true, true,
       [](GgufBuilder& b) { fixture::set_kv(b, "dflash.attention.sliding_window_pattern", GgufValue::u32(1)); },
       "dflash.attention.sliding_window_pattern"},
      {"pattern too short", true, true,
       [](GgufBuilder& b) {
         // One entry for two layers. The length has to match the block count exactly, as each
         // layer takes its flag by index.
         fixture::set_kv(b, "dflash.attention.sliding_window_pattern", GgufValue::arr({GgufValue::boolean(true)}));
       },
       "dspark: sliding_window_pattern len 1 != 2"},
      {"target layers not a list", true, true,
       [](GgufBuilder& b) { fixture::set_kv(b, "dflash.target_layers", GgufValue::str("5,23,41,60")); },
       "dflash.target_layers"},
      {"three target layers", true, true,
       [](GgufBuilder& b) {
         fixture::set_kv(b, "dflash.target_layers",
                         GgufValue::arr({GgufValue::u32(1), GgufValue::u32(2), GgufValue::u32(3)}));
       },
       "dspark: expected 4 target_layers, got 3"},
      {"five target layers", true, true,
       [](GgufBuilder& b) {
         GgufArray a(5, GgufValue::u32(1));
         fixture::set_kv(b, "dflash.target_layers", GgufValue::arr(a));
       },
       "dspark: expected 4 target_layers, got 5"},
      {"negative target layer", true, true,
       [](GgufBuilder& b) {
         // Unlike a negative pattern entry, which just reads as false, a negative layer index is
         // refused.
         fixture::set_kv(b, "dflash.target_layers",
                         GgufValue::arr({GgufValue::i32(1), GgufValue::i32(-2), GgufValue::i32(3), GgufValue::i32(4)}));
       },
       "dflash.target_layers entry"},
      {"converted DFlash file", true, true, [](GgufBuilder& b) { fixture::drop_tensor(b, "markov_w1.weight"); },
       "dspark: missing tensor markov_w1.weight"},
      {"joined fuse of the wrong size", true, true,
       [](GgufBuilder& b) { fixture::put_f32(b, "dspark_fuse.weight", {4, 2}, 3); },
       "dspark_fuse.weight len 8 != 12"},
      {"no mixing tensor of layer 0", true, false,
       [](GgufBuilder& b) { fixture::drop_tensor(b, "blk.0.ctx_mix.weight"); },
       "dspark: missing tensor blk.0.ctx_mix.weight"},
      {"layer mixing of the wrong size", true, false,
       [](GgufBuilder& b) { fixture::put_f32(b, "blk.1.ctx_mix.weight", {3}, 3); },
       "blk.1.ctx_mix.weight len 3 != 4"},
      {"Markov mixing of the wrong size", true, false,
       [](GgufBuilder& b) { fixture::put_f32(b, "markov_ctx_mix.weight", {8}, 3); },
       "markov_ctx_mix.weight len 8 != 4"},
      {"mask rows and a half", true, true, [](GgufBuilder& b) { fixture::put_f32(b, "mask_embd.weight", {24}, 3); },
       "dspark: mask_embd.weight len 24 is not rows of 16"},
      {"mask shorter than a row", true, true, [](GgufBuilder& b) { fixture::put_f32(b, "mask_embd.weight", {8}, 3); },
       "dspark: mask_embd.weight len 8 is not rows of 16"},
      {"vocabulary head of another rank", true, true,
       [](GgufBuilder& b) { fixture::put_f32(b, "markov_w2.weight", {8, 24}, 3); },
       "dspark: markov_w2.weight has 8 columns, markov_w1 gives rank 4"},
      {"vocabulary bias short", true, true, [](GgufBuilder& b) { fixture::put_f32(b, "markov_w2.bias", {20}, 3); },
       "dspark: markov_w2.bias len 20 != 24 rows of markov_w2.weight"},
      {"neither head", true, true,
       [](GgufBuilder& b) {
         // With the vocabulary head's weight gone the loader turns to the hidden-out head, so the
         // message names that head's tensor and not markov_w2.
         fixture::drop_tensor(b, "markov_w2.weight");
         fixture::drop_tensor(b, "markov_w2.bias");
       },
       "dspark: missing tensor dspark_hidden_out.weight"},
      // Shapes the computations would read past.
      {"zero heads", true, true,
       [](GgufBuilder& b) { fixture::set_kv(b, "dflash.attention.head_count_kv", GgufValue::u32(0)); },
       "dspark: dflash.attention.head_count_kv is 0"},
      {"heads not a multiple", true, true,
       [](GgufBuilder& b) { fixture::set_kv(b, "dflash.attention.head_count_kv", GgufValue::u32(3)); },
       "dspark: dflash.attention.head_count 4 is not a multiple of dflash.attention.head_count_kv 3"},
      {"query matrix too narrow", true, true,
       [](GgufBuilder& b) { fixture::put_f32(b, "blk.1.attn_q.weight", {16, 24}, 3); },
       "dspark: blk.1.attn_q.weight is 24 x 16 (outputs x inputs), expected 32 x 16"},
      {"down matrix transposed", true, true,
       [](GgufBuilder& b) { fixture::put_f32(b, "blk.0.ffn_down.weight", {16, 24}, 3); },
       "dspark: blk.0.ffn_down.weight is 24 x 16 (outputs x inputs), expected 16 x 24"},
      {"joint projection short", true, true,
       [](GgufBuilder& b) { fixture::put_f32(b, "joint_proj.weight", {38, 12}, 3); },
       "dspark: joint_proj.weight is 12 x 38 (outputs x inputs), expected 12 x 40"},
      {"head norm short", true, true,
       [](GgufBuilder& b) { fixture::put_f32(b, "blk.0.attn_k_norm.weight", {4}, 3); },
       "dspark: blk.0.attn_k_norm.weight holds 4 values, expected 8"},
      {"hidden-out head of another width", false, true,
       [](GgufBuilder& b) { fixture::put_f32(b, "dspark_hidden_out.weight", {4, 8}, 3); },
       "dspark: dspark_hidden_out.weight is 8 x 4 (outputs x inputs), expected 16 x 4"},
      {"layer matrix missing", true, true, [](GgufBuilder& b) { fixture::drop_tensor(b, "blk.1.attn_v_ctx.weight"); },
       "missing tensor blk.1.attn_v_ctx.weight"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    DSparkShape s;
    s.vocab_head = c.vocab_head;
    s.joined_fuse = c.joined_fuse;
    // The builder is made anew for each case, so no edit carries over to the next one.
    GgufBuilder b = fixture::dspark_builder(s);
    c.edit(b);
    EXPECT_EQ(load_error(dir, b), c.message) << c.what;
  }
}

TEST(DSparkLoad, WrongArchitectureNamesPathAndValue) {
  TempDir dir;
  GgufBuilder b = fixture::dspark_builder({});
  fixture::set_kv(b, "general.architecture", GgufValue::str("inkling2"));
  const std::string path = b.write_to(dir, "target.gguf");
  auto r = load_dspark_draft(path);
  ASSERT_FALSE(r);
  // The path is part of the message, so the second file is written to the same name and can be
  // compared against the same prefix.
  EXPECT_EQ(fmt::format("{}", r.error()), path + ": expected architecture 'dflash', got 'inkling2'");
  // An architecture key that is present but not a string is reported as an empty value, not as a
  // missing key.
  fixture::set_kv(b, "general.architecture", GgufValue::u32(3));
  auto q = load_dspark_draft(b.write_to(dir, "target.gguf"));
  ASSERT_FALSE(q);
  EXPECT_EQ(fmt::format("{}", q.error()), path + ": expected architecture 'dflash', got ''");
}

TEST(DSparkLoad, TargetCheckNamesWidthAndVocabulary) {
  TempDir dir;
  DSparkDrafter d = load_ok(dir, fixture::dspark_builder({}));
  // The width has to be equal, but the vocabulary may be smaller than the draft's: 10 target
  // tokens all have a row among the 24 in markov_w1. With 30, ids 24 to 29 would have none.
  EXPECT_TRUE(dspark_check_target(d, 16, 24));
  EXPECT_TRUE(dspark_check_target(d, 16, 10));
  EXPECT_EQ(fmt::format("{}", dspark_check_target(d, 32, 24).error()),
            "dspark: dflash.embedding_length 16 differs from the target's hidden width 32");
  EXPECT_EQ(fmt::format("{}", dspark_check_target(d, 16, 30).error()),
            "dspark: markov_w1.weight has 24 token rows, the target's vocabulary 30");
}

TEST(DSparkLoad, CaptureNoteNamesTheZeroBlocks) {
  TempDir dir;
  DSparkDrafter d = load_ok(dir, fixture::dspark_builder({}));
  // Runs are counted from 0, so 42 runs just include run 41 and there is nothing to report. With
  // 30 only run 41 is out of reach; with 4 all three are, and the wording changes to the plural.
  EXPECT_FALSE(dspark_capture_note(d, 42).has_value());
  EXPECT_EQ(dspark_capture_note(d, 30).value(),
            "dspark: the target has 30 layer runs, so the features of run 41 stay zero (the engine captures runs 5, "
            "23 and 41; the draft file's target_layers [5, 23, 41, 60] are not read)");
  EXPECT_EQ(dspark_capture_note(d, 4).value(),
            "dspark: the target has 4 layer runs, so the features of runs 5, 23, 41 stay zero (the engine captures "
            "runs 5, 23 and 41; the draft file's target_layers [5, 23, 41, 60] are not read)");
}

// ---- context -------------------------------------------------------------------

TEST(DSparkContext, AppendGrowsRollsBackAndRewrites) {
  TempDir dir;
  DSparkDrafter d = load_ok(dir, fixture::dspark_builder({}));
  const std::uint64_t kv = d.kv_dim(), E = d.n_embd;
  fill_context(d, 9);
  // The rule checked throughout this test: every layer's keys and values hold ctx_len * kv_dim
  // floats and the Markov context ctx_len * n_embd. An append or a truncation has to move all of
  // them together.
  EXPECT_EQ(d.ctx_len, 9u);
  for (std::uint64_t i = 0; i < d.n_layer; ++i) {
    EXPECT_EQ(d.ctx_k[i].size(), 9 * kv);
    EXPECT_EQ(d.ctx_v[i].size(), 9 * kv);
  }
  EXPECT_EQ(d.markov_ctx.size(), 9 * E);
  // A copy, because the appends below change the vector in place.
  const auto k9 = d.ctx_k[1];

  // n = 0 leaves even a longer context alone.
  ASSERT_TRUE(dspark_append_target_features(d, 2, 0, 1, fixture::features_at(E, 2, 1, 77)));
  EXPECT_EQ(d.ctx_len, 9u);

  // 3 positions at 5 over 9: entries from 5 dropped, the new ones in place.
  ASSERT_TRUE(dspark_append_target_features(d, 5, 3, 3, fixture::features_at(E, 5, 3, 77)));
  // The new end is 5 + 3 = 8. Old position 8 is gone too, although no new row covered it, because
  // it followed tokens that were replaced.
  EXPECT_EQ(d.ctx_len, 8u);
  EXPECT_EQ(d.ctx_k[1].size(), 8 * kv);
  EXPECT_EQ(d.markov_ctx.size(), 8 * E);
  // Positions 0 to 4 stay bit for bit as they were, so a rollback does not recompute what it
  // keeps. The next check needs the other salt: with equal features the rewritten rows would match
  // the old ones.
  EXPECT_TRUE(std::equal(d.ctx_k[1].begin(), d.ctx_k[1].begin() + 5 * kv, k9.begin()));
  EXPECT_FALSE(std::equal(d.ctx_k[1].begin() + 5 * kv, d.ctx_k[1].end(), k9.begin() + 5 * kv));

  // Truncating at or above the length does nothing; to 0 empties all.
  dspark_truncate(d, 8);
  // Truncating beyond the end must not grow the context with empty rows.
  dspark_truncate(d, 20);
  EXPECT_EQ(d.ctx_len, 8u);
  dspark_truncate(d, 0);
  EXPECT_EQ(d.ctx_len, 0u);
  for (std::uint64_t i = 0; i < d.n_layer; ++i) EXPECT_TRUE(d.ctx_k[i].empty() && d.ctx_v[i].empty());
  EXPECT_TRUE(d.markov_ctx.empty());
}

TEST(DSparkContext, OnlyCommittedRowsAreReadAndRotationFollowsPosition) {
  TempDir dir;
  DSparkDrafter a = load_ok(dir, fixture::dspark_builder({}));
  DSparkDrafter b = load_ok(dir, fixture::dspark_builder({}), "b.gguf");
  const std::uint64_t E = a.n_embd;
  // a: positions one at a time; b: 0..2 in one batch, then 3..4 from a block
  // of 4 verified rows whose last two (rejected drafts) hold other values.
  for (std::uint64_t p = 0; p < 5; ++p)
    ASSERT_TRUE(dspark_append_target_features(a, p, 1, 1, fixture::features_at(E, p, 1)));
  ASSERT_TRUE(dspark_append_target_features(b, 0, 3, 3, fixture::features_at(E, 0, 3)));
  // The features come as four blocks, one per captured layer, each with `rows` rows of E floats.
  // Row t of block j therefore starts at (j * 4 + t) * E here; with E = 16, row 2 of block 1 is at
  // float 96.
  std::vector<float> block = fixture::features_at(E, 3, 4);
  const std::vector<float> junk = fixture::features_at(E, 3, 4, 555);
  for (std::uint64_t j = 0; j < 4; ++j)
    for (std::uint64_t t = 2; t < 4; ++t)
      std::copy_n(junk.begin() + (j * 4 + t) * E, E, block.begin() + (j * 4 + t) * E);
  // n = 2 of rows = 4: the row count sets the distance between the blocks, the committed count how
  // much of each is read. A distance computed from n would pick up rows of the wrong layer or the
  // junk.
  ASSERT_TRUE(dspark_append_target_features(b, 3, 2, 4, block));
  ASSERT_EQ(a.ctx_len, 5u);
  ASSERT_EQ(b.ctx_len, 5u);
  for (std::uint64_t i = 0; i < a.n_layer; ++i) {
    ASSERT_EQ(a.ctx_k[i].size(), b.ctx_k[i].size());
    // In a each position was the first row of its own batch, in b position 4 was the second row of
    // one. Keys rotated by index within the batch instead of by absolute position would differ
    // here. The tolerance leaves room for rounding between batch sizes.
    for (std::size_t x = 0; x < a.ctx_k[i].size(); ++x) EXPECT_NEAR(a.ctx_k[i][x], b.ctx_k[i][x], 1e-5f);
    for (std::size_t x = 0; x < a.ctx_v[i].size(); ++x) EXPECT_NEAR(a.ctx_v[i][x], b.ctx_v[i][x], 1e-5f);
  }
  for (std::size_t x = 0; x < a.markov_ctx.size(); ++x) EXPECT_NEAR(a.markov_ctx[x], b.markov_ctx[x], 1e-5f);
}

TEST(DSparkContext, GapIsRefusedAndLeavesTheContext) {
  TempDir dir;
  DSparkDrafter d = load_ok(dir, fixture::dspark_builder({}));
  fill_context(d, 3);
  // Position 5 over a length of 3 would leave 3 and 4 undefined. Starting exactly at the length is
  // the ordinary append, and starting below it is a rollback.
  auto r = dspark_append_target_features(d, 5, 1, 1, fixture::features_at(d.n_embd, 5, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{}", r.error()), "dspark: features for position 5 leave a gap after 3 context positions");
  EXPECT_EQ(d.ctx_len, 3u);
  EXPECT_EQ(d.markov_ctx.size(), 3 * d.n_embd);
}

TEST(DSparkContextDeath, WrongFeatureSizeStops) {
  // The pool's threads are running: the child re-executes the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  DSparkDrafter d = load_ok(dir, fixture::dspark_builder({}));
  std::vector<float> f = fixture::features_at(d.n_embd, 0, 2);
  // Two rows need 4 * 2 * 16 = 128 floats; this leaves 127. A wrong size ends the process with a
  // message, while a gap comes back as an error the caller can handle.
  f.pop_back();
  EXPECT_DEATH((void)dspark_append_target_features(d, 0, 2, 2, f),
               fixture::stderr_contains("dspark: invalid target_feats size"));
}

// ---- drafting -------------------------------------------------------------------

TEST(DSparkDraft, CountAndGuards) {
  TempDir dir;
  DSparkShape s;
  s.block_size = 8;
  DSparkDrafter d = load_ok(dir, fixture::dspark_builder(s));
  fixture::TinyTarget target(16, 24, 7);
  const DSparkTarget t = target.services();
  fill_context(d, 6);
  // One position of the block belongs to the last token, so a block of 8 yields at most 7
  // proposals: min(15, 7) here and min(3, 7) on the next line.
  EXPECT_EQ(dspark_draft(d, t, 3, 6, 15).size(), 7u);
  EXPECT_EQ(dspark_draft(d, t, 3, 6, 3).size(), 3u);
  EXPECT_TRUE(dspark_draft(d, t, 3, 6, 0).empty());
  EXPECT_TRUE(dspark_draft(d, t, 3, 0, 3).empty());   // nothing processed
  EXPECT_TRUE(dspark_draft(d, t, 3, 7, 3).empty());   // context behind p
  // The target has 24 tokens, so id 99 is outside both tables. The answer is an empty list, not an
  // error, so the caller simply goes on without drafts.
  EXPECT_TRUE(dspark_draft(d, t, 99, 6, 3).empty());  // no Markov row, no embedding
  // A call changes nothing of the context.
  EXPECT_EQ(d.ctx_len, 6u);

  // Block sizes 0 and 1 load and never propose.
  for (std::uint32_t bs : {0u, 1u}) {
    // Size 1 leaves room for the last token only and size 0 not even for that, so both have to end
    // in an empty list before any block is computed.
    GgufBuilder b = fixture::dspark_builder(s);
    fixture::set_kv(b, "dflash.block_size", GgufValue::u32(bs));
    DSparkDrafter z = load_ok(dir, b, "z.gguf");
    fill_context(z, 6);
    EXPECT_TRUE(dspark_draft(z, t, 3, 6, 15).empty()) << bs;
  }
}

TEST(DSparkDraft, ContextPastPAndOutsideTheWindowIsNotRead) {
  TempDir dir;
  DSparkShape s;
  s.sliding_window = 4;
  s.sliding = {true, true};
  DSparkDrafter d = load_ok(dir, fixture::dspark_builder(s));
  fixture::TinyTarget target(16, 24, 7);
  const DSparkTarget t = target.services();
  fill_context(d, 12);
  // At p = 10 a window of 4 covers positions 6 to 9. Those are the ones the second drafter below
  // shares with this one.
  const std::vector<float> ref = dspark_block_out(d, t, 5, 10);
  ASSERT_EQ(ref.size(), d.block_size * d.n_embd);
  // Other features for positions 0..5 (outside a window of 4 at p = 10) and
  // 10..11 (past p) change nothing.
  DSparkDrafter e = load_ok(dir, fixture::dspark_builder(s), "e.gguf");
  fill_context(e, 6, 999);
  ASSERT_TRUE(dspark_append_target_features(e, 6, 4, 4, fixture::features_at(e.n_embd, 6, 4)));
  ASSERT_TRUE(dspark_append_target_features(e, 10, 2, 2, fixture::features_at(e.n_embd, 10, 2, 31)));
  // Exact float equality: positions 6 to 9 were computed in a batch of 12 in d and in a batch of 4
  // in e, and still have to give the same block.
  EXPECT_EQ(dspark_block_out(e, t, 5, 10), ref);
  // The tokens are compared too, because the head runs after the block and has a context of its
  // own that must keep to the same limits.
  EXPECT_EQ(dspark_draft(e, t, 5, 10, 3), dspark_draft(d, t, 5, 10, 3));

  // Without sliding layers the early positions matter.
  s.sliding = {false, false};
  DSparkDrafter f = load_ok(dir, fixture::dspark_builder(s), "f.gguf");
  DSparkDrafter g = load_ok(dir, fixture::dspark_builder(s), "g.gguf");
  fill_context(f, 10);
  // The control for the check above: f and g differ only in positions 0 to 5, with the same salt
  // as before. If the blocks were equal here as well, the earlier equality would say nothing about
  // the window.
  fill_context(g, 6, 999);
  ASSERT_TRUE(dspark_append_target_features(g, 6, 4, 4, fixture::features_at(g.n_embd, 6, 4)));
  EXPECT_NE(dspark_block_out(f, t, 5, 10), dspark_block_out(g, t, 5, 10));
}

TEST(DSparkDraft, MaskRowsAndEmbeddingNorm) {
  TempDir dir;
  fixture::TinyTarget target(16, 24, 7);
  const DSparkTarget t = target.services();
  // One mask row serves every mask position: the same as block_size - 1
  // copies of it; distinct rows give another block.
  DSparkShape s;
  GgufBuilder b1 = fixture::dspark_builder(s);
  DSparkDrafter one = load_ok(dir, b1, "one.gguf");
  const std::vector<float> row = fixture::random_floats(16, 77, -1.0f, 1.0f);
  std::vector<float> copies;
  // Three copies make one row for each mask position of a block of 4.
  for (int i = 0; i < 3; ++i) copies.insert(copies.end(), row.begin(), row.end());
  // f32_tensor adds a tensor with the given values, so the old one has to go first or the file
  // would hold the name twice. put_f32 further down replaces it by itself.
  fixture::drop_tensor(b1, "mask_embd.weight");
  b1.f32_tensor("mask_embd.weight", {16}, row);
  DSparkDrafter single = load_ok(dir, b1, "single.gguf");
  fixture::drop_tensor(b1, "mask_embd.weight");
  b1.f32_tensor("mask_embd.weight", {16, 3}, copies);
  DSparkDrafter same = load_ok(dir, b1, "same.gguf");
  fixture::put_f32(b1, "mask_embd.weight", {16, 3}, 78);
  DSparkDrafter distinct = load_ok(dir, b1, "distinct.gguf");
  // All four get the same context, so a difference between their blocks can only come from the
  // mask rows.
  for (DSparkDrafter* x : {&one, &single, &same, &distinct}) fill_context(*x, 4);
  EXPECT_EQ(dspark_block_out(single, t, 2, 4), dspark_block_out(same, t, 2, 4));
  EXPECT_NE(dspark_block_out(single, t, 2, 4), dspark_block_out(distinct, t, 2, 4));
  // Two rows (fewer than block_size - 1): the first row serves every position.
  std::vector<float> two = row;
  const std::vector<float> other = fixture::random_floats(16, 79, -1.0f, 1.0f);
  two.insert(two.end(), other.begin(), other.end());
  fixture::drop_tensor(b1, "mask_embd.weight");
  b1.f32_tensor("mask_embd.weight", {16, 2}, two);
  DSparkDrafter first = load_ok(dir, b1, "first.gguf");
  fill_context(first, 4);
  // The second row differs from the first, so any use of it would show up against the single-row
  // drafter.
  EXPECT_EQ(dspark_block_out(first, t, 2, 4), dspark_block_out(single, t, 2, 4));

  // With token_embd_norm the raw embedding is normed by the drafter: a target
  // whose own normed embedding is garbage gives the same block.
  s.token_embd_norm = true;
  DSparkDrafter own = load_ok(dir, fixture::dspark_builder(s), "own.gguf");
  fill_context(own, 4);
  DSparkTarget broken = t;
  // Reports success but fills the row with 123, so a drafter that reads the normed embedding gives
  // a visibly different block. Only this copy of the services is changed; t keeps the real
  // function.
  broken.embed_token_normed = [](std::uint32_t, std::span<float> row) -> Result<void> {
    std::fill(row.begin(), row.end(), 123.0f);
    return {};
  };
  EXPECT_EQ(dspark_block_out(own, t, 2, 4), dspark_block_out(own, broken, 2, 4));
  // Without it the target's normed row is what row 0 reads.
  EXPECT_NE(dspark_block_out(one, t, 2, 4), dspark_block_out(one, broken, 2, 4));
}

TEST(DSparkDraft, VocabularyHeadTiesAndEmptyIntersection) {
  TempDir dir;
  DSparkShape s;
  s.vocab = 6;
  GgufBuilder b = fixture::dspark_builder(s);
  // Every score equal: zero head weights and bias, a target head of zeros.
  const std::vector<float> zeros(6 * 4, 0.0f);
  // Weight and bias are dropped as a pair and replaced by zeros of the same shapes, 6 rows of rank
  // 4 and 6 biases, since the loader checks both against each other.
  fixture::drop_tensor(b, "markov_w2.weight");
  fixture::drop_tensor(b, "markov_w2.bias");
  b.f32_tensor("markov_w2.weight", {4, 6}, zeros);
  b.f32_tensor("markov_w2.bias", {6}, std::vector<float>(6, 0.0f));
  DSparkDrafter d = load_ok(dir, b);
  fixture::TinyTarget target(16, 6, 7);
  std::fill(target.out.begin(), target.out.end(), 0.0f);
  fill_context(d, 4);
  // With every score equal the lowest id wins in all three slots.
  EXPECT_EQ(dspark_draft(d, target.services(), 2, 4, 3), (std::vector<std::uint32_t>{0, 0, 0}));
  // Make token 4 and 5 tie at the top: the lower id wins.
  std::vector<float> bias(6, 0.0f);
  bias[4] = bias[5] = 1.0f;
  fixture::drop_tensor(b, "markov_w2.bias");
  b.f32_tensor("markov_w2.bias", {6}, bias);
  DSparkDrafter e = load_ok(dir, b, "tie.gguf");
  fill_context(e, 4);
  EXPECT_EQ(dspark_draft(e, target.services(), 2, 4, 3), (std::vector<std::uint32_t>{4, 4, 4}));
  // An empty intersection with the target's vocabulary proposes 0.
  DSparkTarget none = target.services();
  none.vocab = 0;
  // The list keeps its length of three: having no token to score is not treated like the guards
  // that return an empty list.
  EXPECT_EQ(dspark_draft(e, none, 2, 4, 3), (std::vector<std::uint32_t>{0, 0, 0}));
}

TEST(DSparkDraft, HiddenOutHeadUsesTheTargetArgmax) {
  TempDir dir;
  DSparkShape s;
  s.vocab_head = false;
  DSparkDrafter d = load_ok(dir, fixture::dspark_builder(s));
  fixture::TinyTarget target(16, 24, 7);
  DSparkTarget t = target.services();
  fill_context(d, 4);
  std::vector<std::vector<float>> seen;
  t.head_argmax = [&](std::span<const float> h) -> std::uint32_t {
    seen.emplace_back(h.begin(), h.end());
    return static_cast<std::uint32_t>(seen.size() + 10);
  };
  EXPECT_EQ(dspark_draft(d, t, 2, 4, 3), (std::vector<std::uint32_t>{11, 12, 13}));
  // Exactly three calls for three wanted tokens, each with a row of the target's width, 16, which
  // the target's head expects.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].size(), 16u);
}

TEST(DSparkDraft, DeviceCopyDeclinesWithoutADeviceAndIsTriedOnce) {
  TempDir dir;
  // No back-end opener is installed in this test: the context stays off.
  DSparkDrafter d = load_ok(dir, fixture::dspark_builder({}));
  fixture::TinyTarget target(16, 24, 7);
  const DSparkTarget t = target.services();
  EXPECT_FALSE(markov_gpu_upload(d, t));
  auto& head = std::get<VocabLogits>(d.markov_head);
  // Two levels of optional: the outer one is set once an upload has been tried, the inner one
  // stays empty when it was declined. The outer check is fatal because the next line reads through
  // it.
  ASSERT_TRUE(head.device.has_value());
  EXPECT_FALSE(head.device->has_value());
  // A declined attempt stays declined: the second call finds the outer optional set and gives the
  // same answer.
  EXPECT_FALSE(markov_gpu_upload(d, t));
  // Drafting still works on the CPU.
  fill_context(d, 4);
  EXPECT_EQ(dspark_draft(d, t, 2, 4, 3).size(), 3u);
}

}  // namespace
}  // namespace torvex

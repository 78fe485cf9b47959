// The hy_v4_flash engine's configuration and loading: the tiny model's
// hyper-parameters, every refusal of the configuration reader with its exact
// text, the token map's conversions, and the loader's tensor checks.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "base/run_env.hpp"
#include "families/hy4/hy4.hpp"
#include "families/hy4/hy4_model.hpp"
#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

using Options = fixture::FamilyModelOptions;

// Changes the value where the key already stands and appends it otherwise, so an edit leaves one
// entry a key. Keys are given without the architecture's prefix: "block_count" here is the
// "hy_v4_flash.block_count" of the error texts.
void set_key(Options& o, const std::string& key, GgufValue value) {
  for (auto& [k, v] : o.hparams)
    if (k == key) {
      v = std::move(value);
      // Returning at the first match matters twice: value has been moved from, and falling out of
      // the loop would append the key a second time.
      return;
    }
  o.hparams.emplace_back(key, std::move(value));
}

// A key that is not in the list is no error here. A misspelt name therefore leaves the model
// valid, and a refusal case shows it by the reader succeeding.
void drop_key(Options& o, const std::string& key) {
  std::erase_if(o.hparams, [&](const auto& kv) { return kv.first == key; });
}

void drop_tensor(Options& o, const std::string& name) {
  std::erase_if(o.tensors, [&](const auto& t) { return t.name == name; });
}

// Replaces the shape alone; the name and the f32 flag stay as hy4_options wrote them. The new
// shape is moved into the tensor that matches, so a name must stand for one tensor in the list. An
// unknown name changes nothing.
void set_dims(Options& o, const std::string& name, std::vector<std::uint64_t> dims) {
  for (auto& t : o.tensors)
    if (t.name == name) t.dims = std::move(dims);
}

// Keeps the written model's directory alive for as long as the opened file is used. Members are
// destroyed in reverse order, so file goes before dir; swapping the two would end the directory
// first.
struct Opened {
  fixture::TempDir dir;
  std::optional<GgufFile> file;
};

// Writes the options as a GGUF file and opens it. A failed open is recorded with EXPECT, since
// ASSERT cannot return from a function with a result, and leaves file empty. The table-driven
// tests therefore assert f->file before they read through it.
std::unique_ptr<Opened> open(const Options& o) {
  auto r = std::make_unique<Opened>();
  auto file = open_model_gguf(fixture::write_family_model(r->dir, o, "hy4.gguf"));
  EXPECT_TRUE(file) << file.error().full();
  if (file) r->file.emplace(std::move(*file));
  return r;
}

// The expected numbers follow from the defaults of Hy4Shape, so a change of that shape has to be
// carried over here.
TEST(Hy4Hparams, ReadsTheTinyModel) {
  const auto f = open(test::hy4_options());
  const auto h = hy4_read_hparams(*f->file);
  ASSERT_TRUE(h) << h.error().full();
  EXPECT_EQ(h->block_count, 5u);
  EXPECT_EQ(h->layer_count, 4u);  // the prediction block is not run
  // The file's lists have five entries; the reader hands back the four of the blocks that run. The
  // fifth, also 4 heads, is cut off with the prediction block.
  EXPECT_EQ(h->head_count, (std::vector<std::uint64_t>{4, 4, 2, 4}));
  EXPECT_EQ(h->sliding_window_pattern, (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(h->swiglu_clamp_exp, (std::vector<float>{0.0f, 7.0f, 0.0f, 7.0f}));
  EXPECT_EQ(h->indexer_pool, 4u);
  EXPECT_EQ(h->indexer_pools_by_score, 2u);  // 12 / 4 - 1
  EXPECT_EQ(h->context_length, 4096u);
  // Compared with the fixture's own token list and not with a literal, so the test follows a
  // change of the small vocabulary.
  EXPECT_EQ(h->vocab_size, fixture::family_vocab_tokens(test::hy4_options()).size());
  ASSERT_TRUE(h->engram);
  EXPECT_EQ(h->engram->layers, (std::vector<std::uint64_t>{0, 2}));
  // Two orders (bigrams and trigrams) times two engram layers times two heads an order make 8 hash
  // heads.
  EXPECT_EQ(h->engram->head_offsets.size(), 8u);
  // hy4_options gives tokens 10 to 12 the id -1 and every other token t the id t % 50, so token 11
  // is unmapped and token 61 shares id 11.
  EXPECT_EQ(h->engram->token_map[11], -1);
  EXPECT_EQ(h->engram->token_map[61], 11);
  EXPECT_TRUE(h->expert_weights_norm);
  EXPECT_FLOAT_EQ(h->hc_magnitude, 2.0f);
}

TEST(Hy4Hparams, OptionalKeysAndTheContext) {
  Options o = test::hy4_options();
  drop_key(o, "nextn_predict_layers");
  drop_key(o, "context_length");
  // One missing key switches off its whole group: attention.indexer.kpool and the other ple and
  // engram keys are still in the file, yet the pool reads as 0 and there is no engram.
  for (const char* k : {"attention.indexer.top_k", "ple.layers"}) drop_key(o, k);
  auto f = open(o);
  auto h = hy4_read_hparams(*f->file);
  ASSERT_TRUE(h) << h.error().full();
  // Without a prediction count no block is held back, so all five of the file's blocks count as
  // layers.
  EXPECT_EQ(h->layer_count, 5u);
  EXPECT_EQ(h->context_length, 32768u);
  EXPECT_EQ(h->indexer_pool, 0u);
  EXPECT_EQ(h->indexer_pools_by_score, 0u);
  EXPECT_FALSE(h->engram);

  // A prediction count of another kind counts as none; --ctx wins.
  o = test::hy4_options();
  set_key(o, "nextn_predict_layers", GgufValue::f32(1.0f));
  set_key(o, "context_length", GgufValue::u32(131072));
  f = open(o);
  // The explicit context is state outside the options, so it is set just before the read and put
  // back to 0 before the first ASSERT. An early return between the two would leave 1024 in force
  // for later tests.
  set_explicit_ctx(1024);
  h = hy4_read_hparams(*f->file);
  set_explicit_ctx(0);
  ASSERT_TRUE(h) << h.error().full();
  EXPECT_EQ(h->layer_count, 5u);
  EXPECT_EQ(h->context_length, 1024u);
}

// Each case spoils one thing in an otherwise valid model, so the message can come from that edit
// alone. Some numbers: 5 multipliers fall short of 2 layers times 3; a budget of 7 over pools of 4
// gives 7 / 4 - 1 = 0 pools by score; pad token 11 is one of the three unmapped tokens.
TEST(Hy4Hparams, RefusesBadConfigurations) {
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    // The start of the expected message, not necessarily the whole of it.
    std::string error;
  };
  // The inner lambda captures by value because it outlives the call: key and v are gone by the
  // time the loop runs the stored edit.
  const auto set = [](std::string key, GgufValue v) { return [=](Options& o) { set_key(o, key, v); }; };
  const std::vector<Case> cases = {
      {"no block count", [](Options& o) { drop_key(o, "block_count"); }, "missing GGUF key hy_v4_flash.block_count"},
      {"block count as a float", set("block_count", GgufValue::f32(5)), "hy_v4_flash.block_count"},
      {"negative block count", set("block_count", GgufValue::i32(-5)), "hy_v4_flash.block_count"},
      {"prediction blocks cover the file", set("nextn_predict_layers", GgufValue::u32(5)),
       "nextn_predict_layers 5 is not below block_count 5"},
      {"heads as text", set("attention.head_count", GgufValue::str("4")), "hy_v4_flash.attention.head_count"},
      {"clamp as text", set("swiglu_clamp_exp", GgufValue::str("7")), "hy_v4_flash.swiglu_clamp_exp"},
      {"clamp element as text",
       set("swiglu_clamp_exp", GgufValue::arr({GgufValue::str("a"), GgufValue::str("b")})), "swiglu_clamp_exp"},
      {"no clamp", [](Options& o) { drop_key(o, "swiglu_clamp_exp"); },
       "missing GGUF key hy_v4_flash.swiglu_clamp_exp"},
      // The list covers the blocks run but not the file's blocks.
      {"short pattern", set("attention.sliding_window_pattern", test::u32_list({1, 0, 0, 1})),
       "per-layer metadata does not cover 5 blocks"},
      {"eight streams", set("hyper_connection.count", GgufValue::u32(8)),
       "only 4 hyper-connection streams are supported"},
      {"softmax gating", set("expert_gating_func", GgufValue::u32(1)), "unsupported Hy4 variant"},
      {"two shared experts", set("expert_shared_count", GgufValue::u32(2)), "unsupported Hy4 variant"},
      {"two latent heads", set("attention.head_count_kv", GgufValue::u32(2)), "unsupported Hy4 variant"},
      {"short multipliers", set("ple.layer_multipliers", test::u32_list({1, 2, 3, 4, 5})),
       "engram metadata is inconsistent"},
      {"short head sizes", set("ple.head_vocab_sizes", test::u32_list({5, 5, 5, 5, 5, 5, 5})),
       "engram metadata is inconsistent"},
      {"token map as a number", set("engram.token_map", GgufValue::u32(3)), "engram.token_map"},
      {"token map of floats", set("engram.token_map", GgufValue::arr({GgufValue::f32(1), GgufValue::f32(2)})),
       "token_map"},
      {"pad past the map", set("engram.pad_token_id", GgufValue::u32(100000)), "engram pad token is not mapped"},
      {"unmapped pad", set("engram.pad_token_id", GgufValue::u32(11)), "engram pad token is not mapped"},
      {"pool of 1", set("attention.indexer.kpool", GgufValue::u32(1)), "unsupported indexer pool size"},
      {"budget below two pools", set("attention.indexer.top_k", GgufValue::u32(7)), "unsupported indexer pool size"},
      {"tail flag as an integer", set("attention.indexer.kpool_select_tail", GgufValue::u32(1)),
       "only the tail-selecting indexer is supported"},
      {"tail flag off", set("attention.indexer.kpool_select_tail", GgufValue::boolean(false)),
       "only the tail-selecting indexer is supported"},
      {"no tail flag", [](Options& o) { drop_key(o, "attention.indexer.kpool_select_tail"); },
       "only the tail-selecting indexer is supported"},
      {"no embedding table", [](Options& o) { drop_tensor(o, "token_embd.weight"); }, "missing token_embd.weight"},
      {"no freq base", [](Options& o) { drop_key(o, "rope.freq_base_swa"); },
       "missing GGUF key hy_v4_flash.rope.freq_base_swa"},
      // Values the forward would divide by or read past with.
      {"unigram engram", set("ple.ngram_size", GgufValue::u32(0)), "hy_v4_flash.ple.ngram_size is 0"},
      {"empty hash head", set("ple.head_vocab_sizes", test::u32_list({5, 4, 5, 0, 5, 4, 5, 4})),
       "hy_v4_flash.ple.head_vocab_sizes entry 3 is 0"},
      {"odd rotated width", set("rope.dimension_count", GgufValue::u32(7)), "hy_v4_flash.rope.dimension_count is 7"},
      {"rotation past the head", set("rope.dimension_count", GgufValue::u32(24)),
       "hy_v4_flash.rope.dimension_count is 24"},
      {"no heads", set("attention.head_count", test::u32_list({4, 0, 2, 4, 4})),
       "layer 1: hy_v4_flash.attention.head_count is 0"},
      {"no window", set("attention.sliding_window", GgufValue::u32(0)), "hy_v4_flash.attention.sliding_window is 0"},
      {"no experts", set("expert_count", GgufValue::u32(0)), "hy_v4_flash.expert_count is 0"},
      {"no head width", set("attention.key_length_mla", GgufValue::u32(0)), "hy_v4_flash.attention.key_length_mla is 0"},
  };
  for (const Case& c : cases) {
    Options o = test::hy4_options();
    c.edit(o);
    const auto f = open(o);
    // The spoiled file must still open as GGUF; otherwise the refusal would not be the
    // configuration reader's.
    ASSERT_TRUE(f->file) << c.name;
    const auto h = hy4_read_hparams(*f->file);
    ASSERT_FALSE(h) << c.name;
    // substr stops at the end of a shorter message, so a message that is too short fails the
    // comparison and does not throw.
    EXPECT_EQ(h.error().full().substr(0, c.error.size()), c.error) << c.name << ": " << h.error().full();
    // A whole-key message is exactly the key.
    if (c.error.starts_with("hy_v4_flash.") && c.error.find(' ') == std::string::npos) {
      // A prefix check alone would also accept a longer text such as "hy_v4_flash.block_count is
      // 0" where the bare key is expected.
      EXPECT_EQ(h.error().full(), c.error) << c.name;
    }
  }
}

// Unsigned values and booleans keep their low 32 bits read as signed: 2^32 + 9 becomes 9, and
// 0x80000000 becomes the smallest int32. Of the signed kinds i32 may carry -1, while the negative
// i8, i16 and i64 elements are refused, as are floats and text.
TEST(Hy4Hparams, TokenMapElements) {
  struct Case {
    GgufValue element;
    std::optional<std::int32_t> id;  // none: refused with "token_map"
  };
  const std::vector<Case> cases = {
      {GgufValue::u8(7), 7},
      {GgufValue::u16(300), 300},
      {GgufValue::u32(70000), 70000},
      {GgufValue::boolean(true), 1},
      {GgufValue::i32(-1), -1},  // unmapped
      {GgufValue::i8(5), 5},
      {GgufValue::i8(-1), std::nullopt},
      {GgufValue::i16(-2), std::nullopt},
      {GgufValue::i64(-3), std::nullopt},
      {GgufValue::u64((std::uint64_t{1} << 32) + 9), 9},     // the low 32 bits
      {GgufValue::u32(0x80000000u), std::numeric_limits<std::int32_t>::min()},  // reads as unmapped
      {GgufValue::f32(1.0f), std::nullopt},
      {GgufValue::f64(1.0), std::nullopt},
      {GgufValue::str("1"), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<GgufValue> one{c.element};
    const auto r = collect_token_map(one);
    if (c.id) {
      ASSERT_TRUE(r) << gguf_value_debug(c.element);
      EXPECT_EQ(r->at(0), *c.id) << gguf_value_debug(c.element);
    } else {
      ASSERT_FALSE(r) << gguf_value_debug(c.element);
      EXPECT_EQ(r.error().full(), "token_map");
    }
  }
}

TEST(Hy4Load, LayersOfEveryKind) {
  const auto f = open(test::hy4_options());
  auto m = hy4_load_model(*f->file);
  ASSERT_TRUE(m) << m.error().full();
  ASSERT_EQ(m->layers.size(), 4u);
  // leading_dense_block_count is 1, so block 0 has the plain feed-forward and blocks 1 to 3 have
  // experts.
  EXPECT_TRUE(m->layers[0].dense);
  EXPECT_FALSE(m->layers[0].experts);
  EXPECT_TRUE(m->layers[1].experts);
  EXPECT_TRUE(m->layers[1].indexer);
  EXPECT_FALSE(m->layers[2].indexer);
  EXPECT_TRUE(m->layers[0].engram);
  EXPECT_FALSE(m->layers[1].engram);
  EXPECT_TRUE(m->layers[2].engram);
  EXPECT_EQ(m->layers[2].head_count, 2u);
  // The sliding layer takes rope.freq_base_swa and the full one rope.freq_base; the fixture gives
  // them different values so that a mix-up shows.
  EXPECT_FLOAT_EQ(m->layers[0].rope.freq_base, 1000.0f);   // sliding
  EXPECT_FLOAT_EQ(m->layers[1].rope.freq_base, 10000.0f);  // full
  EXPECT_EQ(m->layers[1].rope.n_rot, 8u);
  // Heads times latent width: the tensor is written as {24 - 8, 4 * 16}, and its second dimension
  // is the row count.
  EXPECT_EQ(m->layers[1].attn_k_b.rows, 4u * 16u);
  EXPECT_TRUE(m->per_layer_token_embd);
  // A freshly loaded model holds no tokens yet, but has a row entry for each of the four layers
  // that run.
  EXPECT_TRUE(m->tokens.empty());
  EXPECT_EQ(m->kv_rows.size(), 4u);
  EXPECT_EQ(m->cpu_share, 0.5f);
  EXPECT_FALSE(m->trace);
}

// The expected shapes follow from the tiny model: block 2 has 2 heads of 24, so its query has 48
// rows and not 72, and the key matrix takes the 24 - 8 = 16 values that are not rotated. Hash head
// 7 starts at row 7 * 5 = 35 and has 5 - 1 = 4 rows, so its last row is 38, which a table of 38
// rows counted from 0 does not have.
TEST(Hy4Load, TensorRefusals) {
  struct Case {
    const char* name;
    std::function<void(Options&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing router", [](Options& o) { drop_tensor(o, "blk.1.ffn_gate_inp.weight"); },
       "missing tensor blk.1.ffn_gate_inp.weight"},
      {"missing site scale", [](Options& o) { drop_tensor(o, "blk.3.hc_ffn_scale.weight"); },
       "missing tensor blk.3.hc_ffn_scale.weight"},
      {"query of another width", [](Options& o) { set_dims(o, "blk.2.attn_q_b.weight", {24, 72}); },
       "tensor blk.2.attn_q_b.weight has shape [24, 72], expected [24, 48]"},
      {"absorption of another width", [](Options& o) { set_dims(o, "blk.1.attn_k_b.weight", {24, 64}); },
       "tensor blk.1.attn_k_b.weight has shape [24, 64], expected [16, 64]"},
      {"site of 6 logits", [](Options& o) { set_dims(o, "blk.0.hc_attn_fn.weight", {128, 6}); },
       "tensor blk.0.hc_attn_fn.weight has 6 rows; the site needs at least 8 mixing logits"},
      {"site of 7 base values", [](Options& o) { set_dims(o, "blk.1.hc_ffn_base.weight", {7}); },
       "tensor blk.1.hc_ffn_base.weight: 7 values, the configuration needs 8"},
      {"hash rows past the table", [](Options& o) { set_dims(o, "per_layer_token_embd.weight", {8, 38}); },
       "hash head 7 covers rows 35 to 38, past the 38 rows"},  // sizes alternate 5, 4
      {"table rows of another width", [](Options& o) { set_dims(o, "per_layer_token_embd.weight", {16, 40}); },
       "tensor per_layer_token_embd.weight has rows of 16 values"},
      {"indexer on a sliding layer",
       [](Options& o) {
         // Position 4 is the block digit after "blk.", so the tensors of block 1's indexer move to
         // block 3, which is sliding. Their shapes stay valid, which leaves the kind of layer as
         // the reason for the refusal.
         for (auto& t : o.tensors)
           if (t.name.starts_with("blk.1.indexer")) t.name.replace(4, 1, "3");
       },
       "layer 3: a sliding-window layer cannot own an indexer"},
  };
  for (const Case& c : cases) {
    Options o = test::hy4_options();
    c.edit(o);
    const auto f = open(o);
    // As with the configuration cases, the file has to open first, so that the refusal is the
    // loader's.
    ASSERT_TRUE(f->file) << c.name;
    const auto m = hy4_load_model(*f->file);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().full().substr(0, c.error.size()), c.error) << c.name << ": " << m.error().full();
  }
}

TEST(Hy4Load, OptionalGroupsAreNotLookedUp) {
  // Without the indexer keys the indexer tensors are never read, without the
  // engram keys the engram tensors are not needed, a sliding layer without
  // indexer tensors loads, and a trace switch of any text is on.
  Options o = test::hy4_options();
  drop_key(o, "attention.indexer.top_k");
  // Takes out the keys of both prefixes, since the engram's configuration is spread over "ple."
  // and "engram.".
  std::erase_if(o.hparams, [](const auto& kv) { return kv.first.starts_with("ple.") || kv.first.starts_with("engram."); });
  drop_tensor(o, "per_layer_token_embd.weight");
  std::erase_if(o.tensors, [](const auto& t) { return t.name.find("engram_") != std::string::npos; });
  set_dims(o, "blk.1.indexer.attn_k.weight", {3});  // malformed but never read
  const auto f = open(o);
  // An empty text is a set switch, unlike nullopt, which clears it. It is cleared again before the
  // ASSERT, because an early return would leave tracing on for tests that expect m->trace to be
  // false.
  set_run_switch("TORVEX_DS_TRACE", std::string());
  auto m = hy4_load_model(*f->file);
  set_run_switch("TORVEX_DS_TRACE", std::nullopt);
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_FALSE(m->layers[1].indexer);
  EXPECT_FALSE(m->layers[0].engram);
  EXPECT_FALSE(m->per_layer_token_embd);
  EXPECT_TRUE(m->trace);
}

}  // namespace
}  // namespace torvex

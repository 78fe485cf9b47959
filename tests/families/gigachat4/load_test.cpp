// The zodudozu4 engine's configuration, loading and shared routines: the
// reader's refusals with their exact messages, the sizes refused at load,
// the layer pattern and the prediction block, the rotary settings and the
// cache margin, the reset, the gated norm and the clamped SwiGLU.
#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "families/gigachat4/gigachat4_model.hpp"
#include "families/gigachat4/entries.hpp"
#include "families/gigachat4/gigachat4.hpp"
#include "family_ops/experts_ffn.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "support/gguf_fixture.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

using Set = std::vector<std::pair<std::string, GgufValue>>;

// Overwrites a key that is present and appends one that is not, so a case can both change and add
// keys. It cannot remove a key, and it leaves the tensors untouched.
void apply(fixture::FamilyModelOptions& o, const Set& set) {
  for (const auto& [key, value] : set) {
    bool found = false;
    for (auto& [k, v] : o.hparams)
      if (k == key) v = value, found = true;
    if (!found) o.hparams.push_back({key, value});
  }
}

// Runs just the key reader on a freshly written file, without loading a model. A failure to open
// the file comes back in the same Result, so a test sees it as an error text too.
Result<Gigachat4Hparams> read_with(const fixture::TempDir& dir, const Set& set, const test::Gigachat4Shape& s = {}) {
  fixture::FamilyModelOptions o = test::gigachat4_options(s);
  apply(o, set);
  auto file = open_model_gguf(fixture::write_family_model(dir, o, "h.gguf"));
  if (!file) return fail(std::move(file.error()));
  return gigachat4_read_hparams(*file);
}

// Members are destroyed in reverse order, so the model goes before the file, and whatever in it
// points into the file stays valid until then.
struct Loaded {
  GgufFile file;
  Gigachat4Model model;
};

// The pair lives on the heap so that the file keeps its address when the result is handed to the
// caller. TRY returns the first error, from opening or from loading, unchanged.
Result<std::unique_ptr<Loaded>> load_with(const fixture::TempDir& dir, const fixture::FamilyModelOptions& o,
                                          bool mtp = false) {
  auto l = std::make_unique<Loaded>();
  l->file = TRY(open_model_gguf(fixture::write_family_model(dir, o, "m.gguf")));
  l->model = TRY(gigachat4_load_model(l->file, {.mtp = mtp}));
  return l;
}

TEST(Gigachat4Hparams, RefusalsNameTheKey) {
  struct Case {
    const char* name;
    Set set;
    std::string error;
  };
  // Where a case sets several keys, the extra ones keep the other relations intact so that the
  // intended check is the one that fires. An odd rotation of 7 needs key_length 16 + 7 = 23, and a
  // latent of 0 needs key_length 0 + 8 and value_length 0. The absurd state keeps inner_size a
  // multiple of the 4 value heads and then asks for 2^16 * 2^20 = 2^36 state values.
  const std::vector<Case> cases = {
      {"short layer pattern", {{"attention.recurrent_layers", test::f32_array({0, 1})}},
       "attention.recurrent_layers does not cover 3 layers"},
      {"gating", {{"expert_gating_func", GgufValue::u32(1)}}, "unsupported GigaChat 4 variant"},
      {"shared experts", {{"expert_shared_count", GgufValue::u32(2)}}, "unsupported GigaChat 4 variant"},
      {"K/V heads", {{"attention.head_count_kv", GgufValue::u32(2)}}, "unsupported GigaChat 4 variant"},
      {"key length", {{"attention.key_length", GgufValue::u32(25)}}, "unsupported GigaChat 4 attention shape"},
      {"value length", {{"attention.value_length", GgufValue::u32(17)}}, "unsupported GigaChat 4 attention shape"},
      {"rotation as wide as the head",
       {{"rope.dimension_count", GgufValue::u32(24)}, {"attention.key_length", GgufValue::u32(40)}},
       "unsupported GigaChat 4 attention shape"},
      {"negative count", {{"expert_count", GgufValue::i32(-1)}}, "zodudozu4.expert_count"},
      {"text for a count", {{"ssm.state_size", GgufValue::str("8")}}, "zodudozu4.ssm.state_size"},
      {"pattern not a list", {{"attention.recurrent_layers", GgufValue::f32(0)}}, "zodudozu4.attention.recurrent_layers"},
      {"clamp list of text", {{"swiglu_clamp_exp", GgufValue::str("7")}}, "zodudozu4.swiglu_clamp_exp"},
      {"more prediction blocks than blocks", {{"nextn_predict_layers", GgufValue::u32(9)}},
       "zodudozu4.nextn_predict_layers (9) is larger than zodudozu4.block_count (4)"},
      {"yarn without its factor", {{"rope.scaling.type", GgufValue::str("yarn")}},
       "missing GGUF key zodudozu4.rope.scaling.factor"},
      // Sizes the forward divides by or allocates from.
      {"no heads", {{"attention.head_count", GgufValue::u32(0)}}, "zodudozu4.attention.head_count is 0; attention needs at least one head"},
      {"no query latent", {{"attention.q_lora_rank", GgufValue::u32(0)}}, "zodudozu4.attention.q_lora_rank is 0; the query latent needs at least one value"},
      {"no value width", {{"attention.value_length_mla", GgufValue::u32(0)}},
       "zodudozu4.attention.value_length_mla is 0; an attention head needs at least one value"},
      {"no latent",
       {{"attention.kv_lora_rank", GgufValue::u32(0)}, {"attention.key_length", GgufValue::u32(8)},
        {"attention.value_length", GgufValue::u32(0)}},
       "zodudozu4.attention.kv_lora_rank is 0; the key/value latent needs at least one value"},
      {"odd rotation",
       {{"rope.dimension_count", GgufValue::u32(7)}, {"attention.key_length", GgufValue::u32(23)}},
       "zodudozu4.rope.dimension_count is odd; rotated values come in pairs"},
      {"rotation wider than an indexer key", {{"attention.indexer.key_length", GgufValue::u32(4)}},
       "zodudozu4.rope.dimension_count is larger than attention.indexer.key_length"},
      {"one convolution tap", {{"ssm.conv_kernel", GgufValue::u32(1)}}, "zodudozu4.ssm.conv_kernel is below 2; the convolution needs two taps"},
      {"no key groups", {{"ssm.group_count", GgufValue::u32(0)}}, "zodudozu4.ssm.group_count is 0; a recurrent layer needs a key head"},
      {"value heads not a multiple of the groups", {{"ssm.time_step_rank", GgufValue::u32(3)}},
       "zodudozu4.ssm.time_step_rank is not a positive multiple of ssm.group_count"},
      {"inner size not a multiple of the heads", {{"ssm.inner_size", GgufValue::u32(30)}},
       "zodudozu4.ssm.inner_size is not a positive multiple of ssm.time_step_rank"},
      {"absurd state",
       {{"ssm.state_size", GgufValue::u64(std::uint64_t{1} << 16)}, {"ssm.inner_size", GgufValue::u64(std::uint64_t{1} << 20)},
        {"ssm.time_step_rank", GgufValue::u32(4)}},
       "zodudozu4.ssm.state_size and the other ssm sizes make a recurrent state too large to hold"},
      {"no experts", {{"expert_count", GgufValue::u32(0)}}, "zodudozu4.expert_count is 0; a mixture-of-experts layer needs an expert"},
      {"more used than experts", {{"expert_used_count", GgufValue::u32(5)}},
       "zodudozu4.expert_used_count is not between 1 and expert_count"},
  };
  fixture::TempDir dir;
  for (const Case& c : cases) {
    auto h = read_with(dir, c.set);
    ASSERT_FALSE(h) << c.name;
    // The whole message is compared, so rewording an error in the reader means changing this table
    // as well.
    EXPECT_EQ(h.error().full(), c.error) << c.name;
  }
  // A missing required key names the full key.
  fixture::FamilyModelOptions o = test::gigachat4_options();
  // Done by hand because apply can set a key but not take one out.
  std::erase_if(o.hparams, [](const auto& kv) { return kv.first == "ssm.inner_size"; });
  auto file = open_model_gguf(fixture::write_family_model(dir, o, "nokey.gguf"));
  ASSERT_TRUE(file);
  EXPECT_EQ(gigachat4_read_hparams(*file).error().full(), "missing GGUF key zodudozu4.ssm.inner_size");
  // Without recurrent layers the recurrent sizes are not needed; without
  // expert layers the expert counts are not.
  test::Gigachat4Shape plain;
  // Two attention layers, both with a dense feed-forward, so neither the recurrent nor the expert
  // sizes are used. The zeros set below are refused in the table above, where such layers exist.
  plain.recurrent = {0, 0};
  plain.dense = 2;
  EXPECT_TRUE(read_with(dir, {{"ssm.conv_kernel", GgufValue::u32(0)}, {"ssm.group_count", GgufValue::u32(0)},
                              {"expert_count", GgufValue::u32(0)}},
                        plain));
}

TEST(Gigachat4Hparams, ReadingsOfTheKeys) {
  fixture::TempDir dir;
  {
    // The prediction block is not a main layer; the pattern's extra
    // entries are ignored; -0.0 is attention, NaN recurrent.
    test::Gigachat4Shape s;
    // Four entries would make the shape write block_count 5. The override to 4 leaves 4 - 1 = 3
    // main layers, which makes the last entry the surplus one.
    s.recurrent = {-0.0f, std::nanf(""), 0.0f, 1.0f};
    auto h = read_with(dir, {{"block_count", GgufValue::u32(4)}}, s);
    ASSERT_TRUE(h) << h.error().full();
    EXPECT_EQ(h->n_layers, 3u);
    EXPECT_FALSE(h->recurrent[0]);
    EXPECT_TRUE(h->recurrent[1]);
    EXPECT_FALSE(h->recurrent[2]);
    EXPECT_TRUE(h->expert_weights_norm);
    // The default options serve for the comparison because the vocabulary does not depend on the
    // shape.
    EXPECT_EQ(h->n_vocab, fixture::family_vocab_tokens(test::gigachat4_options()).size());
    EXPECT_EQ(h->swiglu_clamp_exp, (std::vector<float>{0.0f, 7.0f, 0.3f}));
  }
  {
    // "nextn_predict_layers" stored as a float counts as absent.
    auto h = read_with(dir, {{"nextn_predict_layers", GgufValue::f32(1.0f)}, {"block_count", GgufValue::u32(3)}});
    ASSERT_TRUE(h);
    // Had the 1.0f been taken as one block, 3 - 1 = 2 main layers would remain.
    EXPECT_EQ(h->n_layers, 3u);
  }
  {
    // A scaling name other than "yarn" (also in capitals) leaves YaRN off
    // and its factor unread.
    auto h = read_with(dir, {{"rope.scaling.type", GgufValue::str("YARN")}, {"rope.scaling.factor", GgufValue::str("x")},
                             {"context_length", GgufValue::u32(131072)}});
    // The factor holds text, so reading it as a number would have failed here. With scaling off
    // the factor falls back to 1 and the original context to context_length.
    ASSERT_TRUE(h) << h.error().full();
    EXPECT_EQ(h->rope_scaling_factor, 1.0f);
    EXPECT_EQ(h->rope_orig_ctx, 131072u);
    EXPECT_EQ(h->mscale_all_dim, 0.0f);
  }
  {
    test::Gigachat4Shape s;
    s.yarn = true;
    auto h = read_with(dir, {}, s);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->rope_scaling_factor, 4.0f);
    EXPECT_EQ(h->rope_orig_ctx, 64u);
    // The file holds 0.1 and the reader keeps ten times that. The product is compared with a
    // tolerance since 0.1 has no exact float form.
    EXPECT_FLOAT_EQ(h->mscale_all_dim, 1.0f);
    // The shape writes no key for this one, so 32 is the reader's default.
    EXPECT_EQ(h->yarn_beta_fast, 32.0f);
  }
  {
    // The context override replaces the context, not the training context.
    set_explicit_ctx(8192);
    auto h = read_with(dir, {{"context_length", GgufValue::u32(131072)}});
    // The override is global. It is cleared before the first assertion, because a failing ASSERT
    // leaves the test at once and would carry 8192 into later tests.
    set_explicit_ctx(0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->n_ctx, 8192u);
    EXPECT_EQ(h->rope_orig_ctx, 131072u);
  }
  {
    auto h = read_with(dir, {{"swiglu_clamp_exp", GgufValue::arr(GgufArray{})}});
    ASSERT_TRUE(h);
    // An empty clamp list is accepted and stays empty; it is not filled up to the number of
    // layers.
    EXPECT_TRUE(h->swiglu_clamp_exp.empty());
  }
}

TEST(Gigachat4Load, RotaryAndCacheMargin) {
  // Filled in by hand, without a file, since gigachat4_rope needs just these few fields.
  Gigachat4Hparams h;
  h.n_rot = 64;
  h.rope_freq_base = 10000.0f;
  h.rope_scaling_factor = 1.0f;
  RopeYarn r = gigachat4_rope(h);
  // A factor of 1 means no scaling: the extrapolation mix and both correction bounds stay 0.
  EXPECT_EQ(r.ext_factor, 0.0f);
  EXPECT_EQ(r.freq_scale, 1.0f);
  EXPECT_EQ(r.corr_low, 0.0f);
  EXPECT_EQ(r.corr_high, 0.0f);
  h.rope_scaling_factor = 40.0f;
  h.rope_orig_ctx = 4096;
  r = gigachat4_rope(h);
  EXPECT_EQ(r.ext_factor, 1.0f);
  EXPECT_EQ(r.freq_scale, 1.0f / 40.0f);
  // d(beta) = 64 ln(4096 / (2 pi beta)) / (2 ln 10000).
  const auto d = [](float beta) { return 64.0f * std::log(4096.0f / (2.0f * 3.1415927f * beta)) / (2.0f * std::log(10000.0f)); };
  // With these numbers d(32) is about 10.47 and d(1) about 22.51, so the bounds are 10 and 23. The
  // low bound is rounded down and the high one up, which widens the range of rotated pairs that
  // are blended.
  EXPECT_EQ(r.corr_low, std::floor(d(32.0f)));
  EXPECT_EQ(r.corr_high, std::ceil(d(1.0f)));

  Gigachat4Hparams m;
  m.n_layers = 10;
  // An all-false pattern makes ten attention layers, so no recurrent layer enters the figure.
  m.recurrent.assign(10, false);
  m.n_ctx = 8192;
  m.kv_lora_rank = 512;
  m.n_rot = 64;
  m.indexer_head_dim = 128;
  EXPECT_EQ(gigachat4_cache_margin(m), 489422848u);
  // Sizes from a hostile file saturate instead of wrapping round.
  m.n_ctx = std::uint64_t{1} << 62;
  EXPECT_EQ(gigachat4_cache_margin(m), std::numeric_limits<std::uint64_t>::max());
}

TEST(Gigachat4Load, LayersPredictionBlockAndState) {
  fixture::TempDir dir;
  const std::uint64_t GiB = std::uint64_t{1} << 30;
  set_vram_margins(std::span(&GiB, 1));
  auto l = load_with(dir, test::gigachat4_options());
  ASSERT_TRUE(l) << l.error().full();
  Gigachat4Model& m = (*l)->model;
  // The margin list is global. Loading must leave the caller's value in place, without an entry of
  // its own for the cache.
  EXPECT_EQ(vram_margin_list(), std::vector<std::uint64_t>{GiB});
  ASSERT_EQ(m.layers.size(), 3u);
  EXPECT_FALSE(m.mtp);
  EXPECT_EQ(m.states.size(), 3u);
  // One share more than there are layers: 4 for three layers, and 5 below once the prediction
  // block is loaded.
  EXPECT_EQ(m.cpu_share, std::vector<float>(4, 0.5f));
  const auto& a0 = std::get<Gigachat4Attention>(m.layers[0].mixer);
  EXPECT_TRUE(a0.indexer);
  EXPECT_EQ(a0.attn_k_b.size(), 2u);
  // The stored tensor has 2 * 16 = 32 rows; each head gets its own view of 16.
  EXPECT_EQ(a0.attn_k_b[1].rows, 16u);
  EXPECT_EQ(a0.attn_k_b[1].cols, 16u);
  // The second head starts 16 rows of 16 four-byte values after the first, so the heads are slices
  // of one block of memory and not separate copies.
  EXPECT_EQ(a0.attn_v_b[1].data, a0.attn_v_b[0].data + 16 * 16 * 4);
  EXPECT_TRUE(std::holds_alternative<Gigachat4Dense>(m.layers[0].ffn));
  EXPECT_TRUE(std::holds_alternative<Gigachat4DeltaNet>(m.layers[1].mixer));
  EXPECT_TRUE(std::holds_alternative<Gigachat4Moe>(m.layers[1].ffn));
  EXPECT_FALSE(std::get<Gigachat4Attention>(m.layers[2].mixer).indexer);
  // The gate-down values regrouped: stored as n rows of k, kept as k rows of n.
  EXPECT_EQ(m.layers[0].attn_norm.gate_down.size(), 64u);
  // After the reset: a recurrent layer holds zeros of its sizes, attention
  // caches are empty.
  EXPECT_EQ(m.states[1].conv_window, std::vector<float>(3 * (32 + 2 * 2 * 8), 0.0f));
  // The window keeps the K - 1 = 3 earlier inputs of 64 channels, 192 values. The state has dk * I
  // = 8 * 32 = 256 values: 4 heads, each with 8 key by 8 value components.
  EXPECT_EQ(m.states[1].ssm_state, std::vector<float>(8 * 32, 0.0f));
  EXPECT_TRUE(m.states[0].conv_window.empty());
  EXPECT_TRUE(m.states[0].latent_cache.empty());
  // Dirties one thing of each kind, so the checks after the reset cannot pass on values left from
  // loading. The recurrent state must be zeroed at its full size, while the attention cache must
  // become empty.
  m.states[0].latent_cache.assign(24, 1);
  m.states[1].ssm_state[3] = 2.0f;
  m.states[1].on_device = true;
  m.tokens = {1, 2};
  gigachat4_reset_state(m);
  EXPECT_TRUE(m.states[0].latent_cache.empty());
  EXPECT_EQ(m.states[1].ssm_state[3], 0.0f);
  EXPECT_FALSE(m.states[1].on_device);
  EXPECT_TRUE(m.tokens.empty());

  // Asked for, the prediction block is one more attention layer with a
  // dense feed-forward even without leading dense layers.
  test::Gigachat4Shape s;
  // With no leading dense layers, layer 0 turns into an experts layer. That shows the dense
  // feed-forward of the prediction block does not come from the dense count.
  s.dense = 0;
  auto p = load_with(dir, test::gigachat4_options(s), true);
  ASSERT_TRUE(p) << p.error().full();
  Gigachat4Model& pm = (*p)->model;
  ASSERT_EQ(pm.layers.size(), 4u);
  EXPECT_TRUE(pm.mtp);
  EXPECT_TRUE(std::holds_alternative<Gigachat4Attention>(pm.layers[3].mixer));
  EXPECT_TRUE(std::holds_alternative<Gigachat4Dense>(pm.layers[3].ffn));
  EXPECT_TRUE(std::holds_alternative<Gigachat4Moe>(pm.layers[0].ffn));
  EXPECT_EQ(pm.cpu_share.size(), 5u);
  EXPECT_EQ(pm.states.size(), 4u);
  // One history entry for the single prediction block, E = 32 zeros wide.
  ASSERT_EQ(pm.mtp->hidden_history.size(), 1u);
  EXPECT_EQ(pm.mtp->hidden_history[0], std::vector<float>(32, 0.0f));

  // Asked for on a file without the block's tensors: loads without it.
  s.mtp_tensors = false;
  // block_count still includes the block, so the loader has to go by the tensors: asking for a
  // block that is not there is no error and leaves the three main layers.
  auto q = load_with(dir, test::gigachat4_options(s), true);
  ASSERT_TRUE(q) << q.error().full();
  EXPECT_FALSE((*q)->model.mtp);
  EXPECT_EQ((*q)->model.layers.size(), 3u);
}

TEST(Gigachat4Load, TensorRefusals) {
  struct Case {
    const char* name;
    // A std::function, because the lambdas returned by drop and reshape have different types and
    // must fit in one table.
    std::function<void(fixture::FamilyModelOptions&)> edit;
    std::string error;
  };
  const auto drop = [](std::string name) {
    // The returned lambda runs after drop has returned, so it has to hold its own copy of the
    // name. A name that matches no tensor changes nothing; the load then succeeds and the case
    // fails, which exposes a typo.
    return [name](fixture::FamilyModelOptions& o) { std::erase_if(o.tensors, [&](const auto& t) { return t.name == name; }); };
  };
  const auto reshape = [](std::string name, std::vector<std::uint64_t> dims) {
    return [name, dims](fixture::FamilyModelOptions& o) {
      for (auto& t : o.tensors)
        if (t.name == name) t.dims = dims;
    };
  };
  // The expected sizes follow from the default shape: 2 heads * 24 = 48 query rows, 2 * 16 = 32
  // key rows, 4 taps * 64 channels = 256 convolution values, and 32 / 4 = 8 for the output norm,
  // which may also span all 32. Ten rows cannot be shared out among 4 experts.
  const std::vector<Case> cases = {
      {"missing latent norm gate", drop("blk.0.attn_kv_a_norm_gate_up.weight"),
       "missing tensor blk.0.attn_kv_a_norm_gate_up.weight"},
      {"missing recurrent vector", drop("blk.1.ssm_dt.bias"), "missing tensor blk.1.ssm_dt.bias"},
      {"query projection shape", reshape("blk.2.attn_q_b.weight", {16, 40}),
       "tensor blk.2.attn_q_b.weight has shape [16, 40], expected [16, 48]"},
      {"short decay vector", reshape("blk.1.ssm_a", {3}), "tensor blk.1.ssm_a has shape [3], expected at least 4 values"},
      {"short convolution", reshape("blk.1.ssm_conv1d.weight", {3, 64}),
       "tensor blk.1.ssm_conv1d.weight has shape [3, 64], expected at least 256 values"},
      {"output norm of another width", reshape("blk.1.ssm_norm.weight", {5}),
       "tensor blk.1.ssm_norm.weight has 5 values, expected 8 (one per value component) or 32"},
      {"expert stack not a multiple", reshape("blk.2.ffn_gate_exps.weight", {32, 10}),
       "tensor blk.2.ffn_gate_exps.weight has shape [32, 10], expected [32, a positive multiple of 4 rows]"},
      {"one-dimensional embedding", reshape("token_embd.weight", {32}),
       "token_embd.weight has 1 dimension(s); the vocabulary size is its second"},
      {"per-head split", reshape("blk.0.attn_k_b.weight", {16, 31}),
       "tensor blk.0.attn_k_b.weight has shape [16, 31], expected [16, 32]"},
  };
  fixture::TempDir dir;
  for (const Case& c : cases) {
    // Fresh options for every case, so that one edit does not carry over into the next.
    fixture::FamilyModelOptions o = test::gigachat4_options();
    c.edit(o);
    auto l = load_with(dir, o);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().full(), c.error) << c.name;
  }
  // Lists are read whatever their dimensions, rows one after another.
  {
    fixture::FamilyModelOptions o = test::gigachat4_options();
    // The number of values is what counts: 2 * 2 = 4 decay values and 16 * 16 = 256 convolution
    // values match the usual {4} and {4, 64}.
    reshape("blk.1.ssm_a", {2, 2})(o);
    reshape("blk.1.ssm_conv1d.weight", {16, 16})(o);
    auto any = load_with(dir, o);
    ASSERT_TRUE(any) << any.error().full();
    EXPECT_EQ(std::get<Gigachat4DeltaNet>((*any)->model.layers[1].mixer).ssm_a.size(), 4u);
  }
  // An indexer that keeps no position.
  auto l = load_with(dir, [] {
    fixture::FamilyModelOptions o = test::gigachat4_options();
    apply(o, {{"attention.indexer.top_k", GgufValue::u32(0)}});
    return o;
  }());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().full(), "zodudozu4.attention.indexer.top_k is 0; the indexer must keep at least one position");
  // Without "indexer.attn_q_b.weight" the layer has no indexer, even with
  // its other tensors present.
  fixture::FamilyModelOptions o = test::gigachat4_options();
  // Changes the tensors alone: the indexer keys and the layer's remaining indexer tensors stay in
  // the file.
  drop("blk.0.indexer.attn_q_b.weight")(o);
  auto n = load_with(dir, o);
  ASSERT_TRUE(n) << n.error().full();
  EXPECT_FALSE(std::get<Gigachat4Attention>((*n)->model.layers[0].mixer).indexer);
}

TEST(Gigachat4Routines, GatedNormAndClampedSwiglu) {
  const std::vector<float> x{1.0f, -2.0f, 3.0f, 0.5f};
  const float eps = 1e-6f;
  float s = 0.0f;
  for (float v : x) s += v * v;
  // The squares sum to 14.25, so the mean is 3.5625 and r is about 0.53. The epsilon is added to
  // the mean inside the root, which keeps r finite for an all-zero input.
  const float r = 1.0f / std::sqrt(eps + s / 4.0f);
  // Without whole gate rows: the weighted RMS norm; a short weight leaves
  // the tail unweighted.
  Gigachat4Norm plain{.weight = {2.0f, 1.0f}, .gate_up = {1, 1, 1}, .gate_down = {}};
  // Three gate-up values do not fill a row of four, so there is no gate and no sigmoid factor. The
  // fourth output uses a weight of 1.
  std::vector<float> y = gigachat4_rms_norm(plain, x, eps);
  EXPECT_FLOAT_EQ(y[0], x[0] * r * 2.0f);
  EXPECT_FLOAT_EQ(y[3], x[3] * r);
  // Two gate rows but one gate-down row: only the first gate counts.
  Gigachat4Norm gated{.weight = {1, 1, 1, 1}, .gate_up = {0.1f, 0.2f, -0.3f, 0.4f, 9, 9, 9, 9},
                      .gate_down = {0.5f, -0.5f, 1.0f, 2.0f}};
  // The number of gates is the smaller count of whole rows in the two lists, here 1. The nines of
  // the second gate-up row would shift the result far beyond the tolerance if they were used.
  y = gigachat4_rms_norm(gated, x, eps);
  float d = 0.0f;
  // The products with x add up to 0.1 - 0.4 - 0.9 + 0.2 = -1, so d is -r, about -0.53, and its
  // SiLU a is about -0.196.
  for (int i = 0; i < 4; ++i) d += gated.gate_up[i] * x[i] * r;
  const float a = d / (1.0f + std::exp(-d));
  for (int i = 0; i < 4; ++i) {
    const float g = a * gated.gate_down[i];
    // The gate multiplies by twice a sigmoid, so a gate sum of 0 leaves the value unchanged. For i
    // = 3, g is about -0.39 and the factor about 0.81.
    EXPECT_NEAR(y[i], x[i] * r * 2.0f / (1.0f + std::exp(-g)), 1e-6f) << i;
  }
  const float silu7 = 7.0f / (1.0f + std::exp(-7.0f)), silu10 = 10.0f / (1.0f + std::exp(-10.0f));
  // The first argument is limited before its SiLU, 10 to 7, and the second on both sides, -9 to
  // -7. A limit of 0, or one as small as 1e-6, switches the clamp off, as the next two lines
  // check.
  EXPECT_FLOAT_EQ(swiglu_clamped(10.0f, -9.0f, 7.0f), silu7 * -7.0f);
  EXPECT_FLOAT_EQ(swiglu_clamped(10.0f, -9.0f, 0.0f), silu10 * -9.0f);
  EXPECT_FLOAT_EQ(swiglu_clamped(10.0f, -9.0f, 1e-6f), silu10 * -9.0f);
}

TEST(Gigachat4Routines, GatedNormGivesTheRowLoopsBitsPastAGroupOfEightRows) {
  // Eleven gate rows (one group of eight and a short one) over a width with
  // a partial group, checked against the row-by-row loops.
  const std::size_t n = 13, m = 11;
  std::vector<float> x(n), up(m * n), down(m * n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Sines and cosines give fixed values of mixed sign and size, so that a changed order of
    // additions is likely to show in the last bits.
    x[i] = std::sin(0.7f * static_cast<float>(i) + 0.3f) * 2.0f;
    w[i] = 0.5f + 0.1f * static_cast<float>(i);
  }
  for (std::size_t i = 0; i < m * n; ++i) {
    up[i] = std::cos(0.37f * static_cast<float>(i)) * 0.4f;
    down[i] = std::sin(0.53f * static_cast<float>(i) + 1.0f) * 0.3f;
  }
  const float eps = 1e-6f;
  const Gigachat4Norm norm{.weight = w, .gate_up = up, .gate_down = down};
  const std::vector<float> got = gigachat4_rms_norm(norm, x, eps);
  float s = 0.0f;
  for (float v : x) s += v * v;
  const float r = 1.0f / std::sqrt(eps + s / static_cast<float>(n));
  std::vector<float> y(n), g(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * r * w[i];
  // Float addition depends on order, so these loops define the result: the products of a row are
  // added by rising i, and the gates enter g by rising j. The dot product reads y, the input
  // already normalized and weighted. A grouped version must keep both orders.
  for (std::size_t j = 0; j < m; ++j) {
    float d = 0.0f;
    for (std::size_t i = 0; i < n; ++i) d += up[j * n + i] * y[i];
    const float a = d / (1.0f + std::exp(-d));
    for (std::size_t i = 0; i < n; ++i) g[i] += a * down[j * n + i];
  }
  ASSERT_EQ(got.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    // The factor is formed first and multiplied in last. Writing y * 2 / (1 + exp(-g)), as the
    // test above does, rounds differently and could miss by a bit.
    const float want = y[i] * (2.0f * (1.0f / (1.0f + std::exp(-g[i]))));
    // Compared as bits because == on floats treats 0.0 and -0.0 as equal and NaN as unequal to
    // itself.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want)) << i;
  }
}

TEST(Gigachat4Chat, LaterTurnsCloseTheReplyAndDropTheSystemBlock) {
  // The first turn opens with the start token and the system block, and ends inside an open think
  // tag for the model to continue.
  const std::string first = gigachat4_chat_turn(std::string("Be brief."), "hi", true, true);
  EXPECT_EQ(first, "<s>system<|role_sep|>\nBe brief.<|message_sep|>\n\nuser<|role_sep|>\nhi<|message_sep|>\n\n"
                   "assistant<|role_sep|>\n<think>");
  // The same system text is passed again but must not appear. The leading separator ends the
  // previous reply, and the empty think pair leaves the model to start on the answer itself.
  const std::string later = gigachat4_chat_turn(std::string("Be brief."), "again", false, false);
  EXPECT_EQ(later, "<|message_sep|>\n\nuser<|role_sep|>\nagain<|message_sep|>\n\nassistant<|role_sep|>\n"
                   "<think></think>\n\n");
}

}  // namespace
}  // namespace torvex

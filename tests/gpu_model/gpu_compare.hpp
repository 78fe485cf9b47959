// What the GPU model tests share: the tiny model variants the device
// kernels take, their CPU model, and the comparison of a GPU model's logits
// and greedy tokens with the CPU model's.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/argmax.hpp"
#include "gguf/model_file.hpp"
#include "gpu_model/gpu_model.hpp"
#include "gpu_model/gpu_sequences.hpp"
#include "gpu_model/slots.hpp"
#include "gpu_model/step_batch.hpp"
#include "gpu_model/step_rows.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_backend.hpp"
#include "support/tiny_model.hpp"

namespace torvex::gpu_test {

using fixture::TinyModelOptions;

// Widths the device kernels take: attention heads of 64, delta-net key heads
// of 32.
inline TinyModelOptions dense_options() {
  TinyModelOptions o;
  o.arch = "qwen3";
  o.hybrid = false;
  o.vocabulary = false;
  o.n_vocab = 96;
  o.n_layer = 3;
  o.n_embd = 64;
  o.n_head = 4;
  o.n_head_kv = 2;
  o.head_dim = 64;
  o.n_ff = 96;
  o.weight_range = 0.08f;
  return o;
}

// Dense models whose attention layers differ from the plain ones: sliding
// windows (the 44 positions of a compared run pass the window of 5), sinks,
// layers without rotation, rotation of a quarter of each head.
inline std::vector<std::pair<std::string, TinyModelOptions>> attention_variants() {
  std::vector<std::pair<std::string, TinyModelOptions>> v;
  TinyModelOptions o = dense_options();
  o.swa_layers = {true, false, true};
  o.sliding_window = 5;
  v.emplace_back("SlidingWindow", o);
  o = dense_options();
  o.attn_sinks = true;
  v.emplace_back("Sinks", o);
  o = dense_options();
  o.rope_layers = {true, false, true};
  v.emplace_back("NoRotation", o);
  o = dense_options();
  o.n_rot = 16;
  v.emplace_back("PartialRotary", o);
  return v;
}

inline TinyModelOptions hybrid_options() {
  TinyModelOptions o = dense_options();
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

// A mixture-of-experts model of 8 experts of 0.75 MB a slot (24 slots in
// 18 MB) with a shared expert: with TORVEX_EXPERT_MB=9 half of them stay on
// the CPU expert worker.
inline TinyModelOptions half_experts_options() {
  TinyModelOptions o = dense_options();
  o.arch = "qwen3moe";
  o.n_expert = 8;
  o.n_expert_used = 2;
  o.n_ff_exp = 1024;
  o.shared_expert = true;
  o.weight_range = 0.03f;
  return o;
}

// The tiny models with feed-forward widths the chunk products take.
inline TinyModelOptions chunk_dense() {
  TinyModelOptions o = dense_options();
  o.n_ff = 128;
  return o;
}
inline TinyModelOptions chunk_hybrid() {
  TinyModelOptions o = hybrid_options();
  o.n_ff = 128;
  return o;
}
// Routed experts whose products take whole chunks (down rows of 64 values),
// on a hybrid stack.
inline TinyModelOptions chunk_moe() {
  TinyModelOptions o = chunk_hybrid();
  o.arch = "qwen35moe";
  o.n_expert = 8;
  o.n_expert_used = 2;
  o.n_ff_exp = 64;
  return o;
}

// The host reference back end with f16 key/value caches.
inline std::unique_ptr<fixture::HostBackend> host(fixture::RefProfile p = fixture::RefProfile::Cuda) {
  auto b = std::make_unique<fixture::HostBackend>(p);
  b->k_mode = KvMode::F16;
  b->v_mode = KvMode::F16;
  return b;
}

// mHC streams over a hybrid stack: a plain layer, then layers that enter,
// stay inside and leave the streams (the pending residual of the plain layer
// added before the copy into the streams).
inline TinyModelOptions mhc_options() {
  TinyModelOptions o = hybrid_options();
  o.mhc_streams = 2;
  o.mhc_kinds = {0, 1, 4, 2};
  return o;
}

// A block-sparse indexer on the attention layers keeping 2 blocks of 4
// positions: a 44-token run selects blocks from position 11 on.
inline TinyModelOptions indexer_options() {
  TinyModelOptions o = hybrid_options();
  o.idx_top_k = 8;
  return o;
}

// Hyper-connection streams (2 of them) around mixture-of-experts blocks,
// the per-layer-embedding block on layer 1 when `ple`.
inline TinyModelOptions hc_options(bool ple) {
  TinyModelOptions o = hybrid_options();
  o.arch = "qwen35moe";
  o.n_expert = 4;
  o.n_expert_used = 2;
  o.hc_n = 2;
  o.hc_rank = 32;  // the up projection's rows take whole blocks of 32
  if (ple) {
    o.n_embd_ple = 8;
    o.ple_layers = {1};
  }
  return o;
}

struct Loaded {
  fixture::TempDir dir;
  std::unique_ptr<GgufFile> file;
  std::shared_ptr<const Model> model;
};

inline std::unique_ptr<Loaded> load(const TinyModelOptions& o) {
  auto l = std::make_unique<Loaded>();
  const std::string path = fixture::write_tiny_model(l->dir, o);
  l->file = std::make_unique<GgufFile>(open_model_gguf(path).value());
  auto m = load_model(*l->file, false);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  l->model = std::make_shared<const Model>(std::move(*m));
  return l;
}

inline GpuModel gpu(const Loaded& l, std::unique_ptr<Backend> b, std::uint64_t ctx = 256) {
  GpuLoadArgs a;
  a.ctx = ctx;
  auto g = load_gpu_model(l.model, std::move(b), a);
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().message());
  return std::move(*g);
}

// Each position's logits within 1e-3 of the largest logit's magnitude.
inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  float top = 0;
  for (float v : want) top = std::max(top, std::fabs(v));
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 1e-3f * std::max(top, 1.0f)) << where << " logit " << i;
}

inline const std::vector<std::uint32_t> kPrompt = {1, 17, 42, 5, 88, 23, 60, 9, 31, 2, 77, 14};

// The logits of kPrompt fed token by token, position after position.
inline std::vector<std::vector<float>> cpu_prompt_logits(const Model& m) {
  SequenceState s = alloc_layer_caches(m, 64);
  std::vector<std::vector<float>> out;
  for (std::uint32_t t : kPrompt) out.push_back(forward_step(m, s, embed_token(m, t).value(), s.next_pos, t).value().logits);
  return out;
}

inline std::vector<std::vector<float>> gpu_prompt_logits(GpuModel& g) {
  std::vector<std::vector<float>> out;
  for (std::uint32_t t : kPrompt) {
    auto r = gpu_step_logits(g, t);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return out;
    out.push_back(std::move(*r));
  }
  return out;
}

// The largest |a - b| over all positions' logits.
inline float max_gap(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  float gap = 0.0f;
  for (std::size_t p = 0; p < a.size(); ++p)
    for (std::size_t i = 0; i < a[p].size(); ++i) gap = std::max(gap, std::fabs(a[p][i] - b[p][i]));
  return gap;
}

inline std::vector<std::vector<float>> minus(const std::vector<std::vector<float>>& a,
                                             const std::vector<std::vector<float>>& b) {
  std::vector<std::vector<float>> d = a;
  for (std::size_t p = 0; p < a.size(); ++p)
    for (std::size_t i = 0; i < a[p].size(); ++i) d[p][i] -= b[p][i];
  return d;
}

// What an adapter adds on the device (logits with it minus without) against
// what it adds on the CPU, for a model whose products take int8 copies of
// the activations. Each run's rounding gap is about the plain run's, so the
// two effects differ by at most about twice that gap, and a routing near-tie
// that the rounding tips in one run only adds about one more: the bound is
// three times the plain run's gap. The bound must stay well below the
// effect, or a left-out adapter could hide under it.
inline void expect_int8_adapter_effect(const std::vector<std::vector<float>>& cpu_plain,
                                       const std::vector<std::vector<float>>& cpu_lora,
                                       const std::vector<std::vector<float>>& gpu_plain,
                                       const std::vector<std::vector<float>>& gpu_lora) {
  ASSERT_EQ(gpu_plain.size(), cpu_plain.size());
  ASSERT_EQ(gpu_lora.size(), cpu_lora.size());
  const float effect = max_gap(cpu_lora, cpu_plain);
  const float rounding = max_gap(gpu_plain, cpu_plain);
  EXPECT_LE(max_gap(minus(gpu_lora, gpu_plain), minus(cpu_lora, cpu_plain)), 3.0f * rounding);
  EXPECT_LT(3.0f * rounding, 0.25f * effect);
}

// The prompt position by position, then 32 greedy steps, on both models.
inline void compare_with_cpu(const Loaded& l, GpuModel& g) {
  SequenceState s = alloc_layer_caches(*l.model, 256);
  std::vector<float> cpu_logits, gpu_logits;
  for (std::size_t i = 0; i < kPrompt.size(); ++i) {
    auto c = forward_step(*l.model, s, embed_token(*l.model, kPrompt[i]).value(), s.next_pos, kPrompt[i]);
    ASSERT_TRUE(c.has_value());
    cpu_logits = c->logits;
    auto d = gpu_step_logits(g, kPrompt[i]);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    gpu_logits = *d;
    expect_close(gpu_logits, cpu_logits, "prompt position " + std::to_string(i));
  }
  for (int step = 0; step < 32; ++step) {
    const std::uint32_t tc = host_argmax(cpu_logits), tg = host_argmax(gpu_logits);
    ASSERT_EQ(tg, tc) << "greedy step " << step;
    auto c = forward_step(*l.model, s, embed_token(*l.model, tc).value(), s.next_pos, tc);
    ASSERT_TRUE(c.has_value());
    cpu_logits = c->logits;
    gpu_logits = gpu_step_logits(g, tg).value();
  }
  EXPECT_EQ(g.position, kPrompt.size() + 32);
}

// A rows pass over three slots holding prompts of 11, 4 and 6 tokens, made
// by `make(slot count)`: each row's logits equal a one-slot model's step of
// the same sequence; a row that asks for no logits gets the pick only;
// every slot advances by one, the current slot stays.
template <typename Make>
void rows_pass_equals_alone(const Loaded& l, Make make) {
  const std::vector<std::vector<std::uint32_t>> prompts = {
      {1, 17, 42, 5, 88, 23, 60, 9, 31, 2, 77}, {3, 3, 70, 12}, {50, 8, 19, 64, 2, 91}};
  GpuModel g = make(3);
  std::vector<GpuModel> alone;
  for (std::uint64_t slot = 0; slot < 3; ++slot) {
    switch_slot(g, slot);
    alone.push_back(make(1));
    for (std::uint32_t t : prompts[slot]) {
      ASSERT_TRUE(gpu_step_logits(g, t).has_value());
      ASSERT_TRUE(gpu_step_logits(alone.back(), t).has_value());
    }
  }
  switch_slot(g, 2);
  const std::vector<StepRow> rows = {{2, 5, true}, {0, 9, false}, {1, 33, true}};
  auto got = step_rows(g, rows);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const std::string arch = l.model->config.arch;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::vector<float> want = gpu_step_logits(alone[rows[k].slot], rows[k].token).value();
    EXPECT_EQ((*got)[k].token, host_argmax(want)) << arch << " row " << k;
    if (rows[k].logits)
      expect_close((*got)[k].logits, want, arch + " row " + std::to_string(k));
    else
      EXPECT_TRUE((*got)[k].logits.empty());
  }
  EXPECT_EQ(g.current_slot, 2u);
  EXPECT_EQ(g.position, prompts[2].size() + 1);
  EXPECT_EQ(g.slots[0].position, prompts[0].size() + 1);
  EXPECT_EQ(g.slots[1].tokens.back(), 33u);
  EXPECT_TRUE(g.row_table.empty());
  // A second pass replays the captured graph of the same slots.
  const std::vector<StepRow> again = {{2, 7, true}, {0, 8, true}, {1, 6, true}};
  auto next = step_rows(g, again);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  for (std::size_t k = 0; k < again.size(); ++k)
    expect_close((*next)[k].logits, gpu_step_logits(alone[again[k].slot], again[k].token).value(),
                 arch + " second pass row " + std::to_string(k));
}

// Each slot keeps its own snapshot: two owners' conversations over two
// slots, each prompt running 20 positions past its kept prefix and three
// steps on; then each owner's next prompt leaves that slot's sequence right
// after the kept prefix, goes on from the slot's own snapshot (after the
// other owner's prompt took its snapshot in the other slot) and gives a
// fresh read's logits. `model(slot count)` makes the models.
template <typename Make>
void slots_go_on_from_their_snapshots(Make model, const std::string& name) {
  GpuModel g = model(2);
  for (const GpuSlotState& s : g.slots) EXPECT_EQ(s.snapshot.has_value(), &s != &g.slots[0]) << name;
  ASSERT_TRUE(g.snapshot.has_value()) << name;
  auto seq = gpu_sequences(g);
  const auto ids = [](std::uint32_t n, std::uint32_t mul, std::uint32_t add) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t i = 0; i < n; ++i) v.push_back((i * mul + add) % 90);
    return v;
  };
  struct Owner {
    std::uint64_t tag, keep;
    std::vector<std::uint32_t> first, next;
    std::uint64_t slot = 0;
  };
  std::vector<Owner> owners = {{5, 10, ids(30, 37, 5), {}}, {6, 13, ids(30, 13, 2), {}}};
  for (Owner& o : owners) {
    o.next.assign(o.first.begin(), o.first.begin() + static_cast<std::ptrdiff_t>(o.keep));
    for (std::uint32_t t : ids(6, 11, static_cast<std::uint32_t>(o.tag))) o.next.push_back(t);
  }
  for (Owner& o : owners) {
    PrefillAnswer a = seq->prefill(o.first, 0, o.keep, o.tag, nullptr, {}).value();
    EXPECT_EQ(a.reused, 0u) << name;
    o.slot = a.slot;
    SlotToken pair{a.slot, static_cast<std::uint32_t>(host_argmax(a.logits))};
    for (int i = 0; i < 3; ++i) pair.token = seq->step(std::span(&pair, 1), false).value().front().token;
    ASSERT_TRUE(seq->release(a.slot).has_value());
  }
  ASSERT_NE(owners[0].slot, owners[1].slot) << name;
  GpuModel fresh = model(1);
  for (const Owner& o : owners) {
    const std::string where = fmt::format("{}: owner {}", name, o.tag);
    auto a = seq->prefill(o.next, 0, o.keep, o.tag, nullptr, {});
    ASSERT_TRUE(a.has_value()) << where << ": " << a.error().message();
    EXPECT_EQ(a->slot, o.slot) << where;
    EXPECT_EQ(a->reused, o.keep) << where;
    ASSERT_TRUE(reset_slot_sequence(fresh).has_value());
    std::vector<float> want;
    for (std::uint32_t t : o.next) want = gpu_step_logits(fresh, t).value();
    expect_close(a->logits, want, where);
  }
}

// The batched decode over six slots holding prompts of 11, 4 and 6 tokens
// in slots 0, 3 and 5, made by `make(slot count)` (with chunk buffers): rows
// of slots 3, 3, 3, 5, 0 run the three rows of slot 3 at consecutive
// positions; every answer equals a one-slot model's step of the same
// sequence; a row that asks for no logits gets the pick only; every slot
// advances by its rows, the current slot stays; a pass without answers runs
// no output head yet advances.
template <typename Make>
void batch_equals_alone(Make make) {
  const std::map<std::uint64_t, std::vector<std::uint32_t>> prompts = {
      {0, {1, 17, 42, 5, 88, 23, 60, 9, 31, 2, 77}}, {3, {3, 3, 70, 12}}, {5, {50, 8, 19, 64, 2, 91}}};
  GpuModel g = make(6);
  ASSERT_EQ(batch_capacity(g), 6u);
  std::map<std::uint64_t, GpuModel> alone;
  for (const auto& [slot, prompt] : prompts) {
    switch_slot(g, slot);
    alone.emplace(slot, make(1));
    for (std::uint32_t t : prompt) {
      ASSERT_TRUE(gpu_step_logits(g, t).has_value());
      ASSERT_TRUE(gpu_step_logits(alone.at(slot), t).has_value());
    }
  }
  switch_slot(g, 3);
  const std::vector<StepRow> rows = {{3, 5, true}, {3, 9, true}, {3, 40, false}, {5, 33, true}, {0, 7, true}};
  auto got = step_batch(g, rows, true);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::vector<float> want = gpu_step_logits(alone.at(rows[k].slot), rows[k].token).value();
    EXPECT_EQ((*got)[k].token, host_argmax(want)) << "row " << k;
    if (rows[k].logits)
      expect_close((*got)[k].logits, want, "row " + std::to_string(k));
    else
      EXPECT_TRUE((*got)[k].logits.empty());
  }
  EXPECT_EQ(g.current_slot, 3u);
  EXPECT_EQ(g.position, 4u + 3);
  EXPECT_EQ(g.slots[5].position, 6u + 1);
  EXPECT_EQ(g.slots[0].position, 11u + 1);
  EXPECT_EQ(g.tokens, (std::vector<std::uint32_t>{3, 3, 70, 12, 5, 9, 40}));
  const std::vector<StepRow> quiet = {{3, 8, false}, {5, 2, false}};
  auto none = step_batch(g, quiet, false);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(g.position, 8u);
  EXPECT_EQ(g.slots[5].position, 8u);
  ASSERT_TRUE(gpu_step_logits(alone.at(3), 8).has_value());
  ASSERT_TRUE(gpu_step_logits(alone.at(5), 2).has_value());
  const std::vector<StepRow> last = {{3, 11, true}, {5, 12, true}};
  auto next = step_batch(g, last, false);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  ASSERT_EQ(next->size(), 2u);
  for (std::size_t k = 0; k < last.size(); ++k)
    expect_close((*next)[k].logits, gpu_step_logits(alone.at(last[k].slot), last[k].token).value(),
                 "after a quiet pass, row " + std::to_string(k));
}

}  // namespace torvex::gpu_test

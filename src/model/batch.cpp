#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/q8k.hpp"
#include "model/internal.hpp"
#include "model/model.hpp"
#include "model/tensors.hpp"

namespace torvex {

using model_detail::ensure;
using model_detail::silu_times;

std::uint64_t prefill_chunk_size(std::optional<std::string_view> text) {
  constexpr std::uint64_t kDefault = 32;
  if (!text) return kDefault;
  std::string_view t = *text;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || v == 0) return kDefault;
  return v;
}

namespace {

// Rows of one chunk: n vectors of `width` values, joined.
struct Rows {
  std::size_t n = 0, width = 0;
  std::vector<float> data;
  void reset(std::size_t rows, std::size_t w) {
    n = rows;
    width = w;
    data.assign(rows * w, 0.0f);
  }
  // The same shape without clearing: for rows that are written whole
  // before they are read.
  void shape(std::size_t rows, std::size_t w) {
    n = rows;
    width = w;
    data.resize(rows * w);
  }
  std::span<float> row(std::size_t t) { return std::span<float>(data).subspan(t * width, width); }
};

// The batch rotated when the model's rotation is dense; else untouched.
Result<void> batch_rotate(const Model& model, Rows& r) {
  const ModelConfig& c = model.config;
  if (!(c.hadamard && c.hadamard->dense)) return {};
  for (std::size_t t = 0; t < r.n; ++t) TRY(hadamard_rotate_in_place(*c.hadamard, r.row(t), 1, 1));
  return {};
}

using Clock = std::chrono::steady_clock;

// Runs row(r) for every row of a chunk on the pool, a row at a time: the
// steps between products (norms, gates, residual adds) run there rather
// than on the calling thread while the workers wait. Each row's values are
// its own, so who runs it changes nothing.
template <class Row>
void each_row(std::size_t n, Row&& row) {
  parallel_for(n, 1, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) row(r);
  });
}

// Readies `holder` for the rows of a chunk that are about to be computed
// when the product by w will read them quantised from it, so that the task
// making a row also quantises it; nullptr when the product quantises them
// itself (or not at all).
QuantizedInput* quantize_as_made(const Model& model, const TensorView& w, std::size_t n, std::size_t width,
                                 QuantizedInput& holder) {
  if (!model_matmul_quantises(model, w, n)) return nullptr;
  quantized_rows_for(holder, n, width);
  return &holder;
}

// Whether the model rotates a chunk's rows between the steps (batch_rotate).
bool rotates_rows(const Model& model) { return model.config.hadamard && model.config.hadamard->dense; }

// g = silu(g) * u over rows of `width` values, a row per task; each row
// quantised into q as well when it is given.
void silu_gate_rows(Rows& g, const Rows& u, QuantizedInput* q = nullptr) {
  const std::size_t w = g.width;
  each_row(g.n, [&](std::size_t r) {
    float* gr = g.data.data() + r * w;
    const float* ur = u.data.data() + r * w;
    silu_times(gr, ur, gr, w);
    if (q) quantize_row_into(*q, r, std::span<const float>(gr, w));
  });
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Adds the seconds of its life to `into`.
struct Timed {
  double& into;
  Clock::time_point start = Clock::now();
  ~Timed() { into += seconds_since(start); }
};

// Y = w X; with `clock`, its seconds added there.
void matmul(const Model& model, const TensorView& w, Rows& x, Rows& y, QuantizedInput* holder,
            double* clock = nullptr) {
  const Clock::time_point t = Clock::now();
  y.reset(x.n, w.ne1);
  model_matmul_into(model, w, x.data, x.n, y.data, holder);
  if (clock != nullptr) *clock += seconds_since(t);
}

// Working rows of a chunk's mixture-of-experts block. The expert inputs,
// hidden rows and outputs are indexed by place: expert e's rows are places
// first[e] .. first[e + 1], so every expert works in an area of its own.
struct ExpertRows {
  Rows router, shared_gate, shared_up, shared_down, shared_logit;
  std::vector<std::pair<std::uint64_t, float>> route;  // row r's kept experts at slots r * used ..
  std::vector<std::size_t> order;
  std::vector<std::size_t> first, filled;  // places of each expert
  std::vector<std::size_t> slot_at;        // the route slot of each place
  std::vector<std::size_t> place_of;       // the place of each route slot
  std::vector<std::uint64_t> active;       // experts with at least one row
  std::vector<float> x, gate, up, down;    // by place
  std::vector<float> acc;
  // For the block as phases of a region (experts_in_region): every
  // expert's three weights, and each place's quantised input and hidden row.
  std::vector<TensorView> gate_w, up_w, down_w;
  std::vector<ActRow> x_acts, h_acts, shared_acts;
};

// A row's quantised form is made block by block, each block of
// kQ8KBlock values from its own values alone: a piece of a row that is one
// block ([c0, c1), c0 a multiple of the block, c1 the block's end or the
// row's) quantised by itself gives the bits of the row quantised whole.
constexpr std::size_t kQ8KBlock = 256;

void quantise_piece(QuantizedInput& into, std::size_t r, const float* row, std::size_t c0, std::size_t c1) {
  quantize_q8k_into(std::span<const float>(row + c0, c1 - c0),
                    std::span<BlockQ8K>(into.blocks[r]).subspan(c0 / kQ8KBlock, 1));
}

// The output rows of a chunk's attention quantised piece by piece as their
// key groups finish (ColumnsDone).
struct OutputPieces {
  const float* rows = nullptr;
  std::size_t width = 0;
  QuantizedInput* into = nullptr;
  static void quantise(void* ctx, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1) {
    const auto& p = *static_cast<const OutputPieces*>(ctx);
    for (std::size_t r = r0; r < r1; ++r) quantise_piece(*p.into, r, p.rows + r * p.width, c0, c1);
  }
};

struct Chunk {
  Rows hidden, a, x, q, k, v, o, proj, qkv, z, b, al, f, gate, up, qh;
  std::vector<KeyRange> keys;                         // the same as ranges (fast road)
  std::vector<float> attention_parts;                 // the tiled attention's runs of tiles
  std::vector<StepScratch> row_scratch;               // each row's rotation table
  ExpertRows moe;
  // The fast road's attention as phases of a region (ready_attention): the
  // cache row of the chunk's first row, the tasks, and where the finished
  // pieces of the output rows are quantised.
  std::size_t first_row = 0;
  ChunkAttention attention;
  OutputPieces pieces;
  // The pages the attention layers' new cache rows take, made present by
  // the members as a region's first phase (room_made), not one by one by
  // member 0 while the others wait.
  std::vector<RoomPiece> room;
  bool room_made = false;
};

// Rows [r0, r1)'s kept experts from the router's logits in m.router, at
// their slots of m.route (sized for every row); one and order: room.
void route_rows(const ModelConfig& c, ExpertRows& m, std::size_t r0, std::size_t r1,
                std::vector<std::pair<std::uint64_t, float>>& one, std::vector<std::size_t>& order) {
  const std::size_t used = c.n_expert_used;
  for (std::size_t r = r0; r < r1; ++r) {
    routes_from_logits(c, m.router.row(r), one, order);
    MODEL_INVARIANT(one.size() == used);
    std::copy(one.begin(), one.end(), m.route.begin() + static_cast<std::ptrdiff_t>(r * used));
  }
}

// The places of the routes in m.route: each expert's slots together, in
// row order.
void place_slots(const ModelConfig& c, std::size_t n, ExpertRows& m) {
  const std::size_t slots = n * c.n_expert_used;
  m.first.assign(c.n_expert + 1, 0);
  for (const auto& [e, w] : m.route) ++m.first[e + 1];
  m.active.clear();
  for (std::size_t e = 0; e < c.n_expert; ++e) {
    if (m.first[e + 1] != 0) m.active.push_back(e);
    m.first[e + 1] += m.first[e];
  }
  m.filled.assign(c.n_expert, 0);
  m.slot_at.resize(slots);
  m.place_of.resize(slots);
  for (std::size_t k = 0; k < slots; ++k) {
    const std::uint64_t e = m.route[k].first;
    const std::size_t place = m.first[e] + m.filled[e]++;
    m.slot_at[place] = k;
    m.place_of[k] = place;
  }
}

// Every row's kept experts from the router's logits in m.router, and the
// places: each expert's route slots together, in row order.
void place_routes(const ModelConfig& c, std::size_t n, ExpertRows& m, StepScratch& s) {
  // Routes: row r's kept experts at slots r * used .. in ranking order.
  m.route.resize(n * c.n_expert_used);
  route_rows(c, m, 0, n, s.route, m.order);
  place_slots(c, n, m);
}

// The mixture-of-experts block over a chunk's normed rows `f`, added into
// `hidden`. Every row is routed first; then each expert runs its products
// once over all rows routed to it, so its weight rows are read once per
// chunk rather than once per row, and the shared expert once over the whole
// chunk. Each output of a product depends only on its own weight row and
// input row, and each row's results are added in its own route order with
// the shared expert last, as moe_block_ffn adds them: the values are those
// of the block run row by row. Rotated experts and LoRA adapters take the
// row-by-row block.
// Row r of a chunk's expert outputs summed by their weights, in route order,
// then the shared expert's, into its own row of `acc`, added to the hidden row.
void add_expert_sums(const FfnTensors& t, ExpertRows& m, Rows& hidden, std::size_t r, std::size_t used,
                     std::size_t ne) {
  float* acc = m.acc.data() + r * ne;
  std::fill(acc, acc + ne, 0.0f);
  for (std::size_t i = 0; i < used; ++i) {
    const float w = m.route[r * used + i].second;
    const float* d = m.down.data() + m.place_of[r * used + i] * ne;
    for (std::size_t j = 0; j < ne; ++j) acc[j] = w * d[j] + acc[j];
  }
  if (t.shared) {
    const float share = t.shared_gate ? model_detail::sigmoid(m.shared_logit.row(r)[0]) : 1.0f;
    const auto d = m.shared_down.row(r);
    for (std::size_t j = 0; j < ne; ++j) acc[j] = share * d[j] + acc[j];
  }
  auto h = hidden.row(r);
  for (std::size_t k = 0; k < ne; ++k) h[k] += acc[k];
}

Result<void> moe_chunk_ffn(const Model& model, std::uint64_t layer, Rows& f, Rows& hidden, ExpertRows& m,
                           StepScratch& s) {
  const ModelConfig& c = model.config;
  const FfnTensors& t = model.layer[layer].ffn;
  const std::size_t n = f.n, ne = c.n_embd;
  if (c.hadamard || !model.lora.adapters.empty() || n < 2) {
    ensure(s.acc, ne);
    for (std::size_t r = 0; r < n; ++r) {
      TRY(moe_block_ffn(model, layer, f.row(r), s.acc, s));
      auto h = hidden.row(r);
      for (std::size_t k = 0; k < ne; ++k) h[k] += s.acc[k];
    }
    return {};
  }
  QuantizedInput held;  // f quantised once for the router and the shared expert
  matmul(model, t.router, f, m.router, &held);
  place_routes(c, n, m, s);
  const std::size_t used = c.n_expert_used, slots = n * used;
  const std::size_t ff = t.gate_exps.ne1 / c.n_expert;
  m.x.resize(slots * ne);
  m.gate.resize(slots * ff);
  m.up.resize(slots * ff);
  m.down.resize(slots * ne);
  each_row(slots, [&](std::size_t p) {
    const auto src = f.row(m.slot_at[p] / used);
    std::copy(src.begin(), src.end(), m.x.begin() + static_cast<std::ptrdiff_t>(p * ne));
  });
  // The experts side by side, each over its own places; a product's own
  // loop runs on whichever threads are free.
  parallel_for(m.active.size(), 1, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::uint64_t e = m.active[i];
      const std::size_t p0 = m.first[e], cnt = m.first[e + 1] - p0;
      const TensorView gv = expert_view(t.gate_exps, c.n_expert, e), uv = expert_view(t.up_exps, c.n_expert, e),
                       dv = expert_view(t.down_exps, c.n_expert, e);
      const std::span<const float> x(m.x.data() + p0 * ne, cnt * ne);
      const std::span<float> g(m.gate.data() + p0 * ff, cnt * ff), u(m.up.data() + p0 * ff, cnt * ff);
      QuantizedInput hx;
      model_matmul_into(model, gv, x, cnt, g, &hx);
      model_matmul_into(model, uv, x, cnt, u, &hx);
      silu_times(g.data(), u.data(), g.data(), g.size());
      model_matmul_into(model, dv, g, cnt, std::span<float>(m.down.data() + p0 * ne, cnt * ne), nullptr);
    }
  });
  if (t.shared) {
    matmul(model, t.gate_sh, f, m.shared_gate, &held);
    matmul(model, t.up_sh, f, m.shared_up, &held);
    silu_gate_rows(m.shared_gate, m.shared_up);
    matmul(model, t.down_sh, m.shared_gate, m.shared_down, nullptr);
    if (t.shared_gate) matmul(model, t.gate_inp_sh, f, m.shared_logit, &held);
  }
  // Each row's sum in its own route order, the shared expert last, in a
  // row of its own of `acc`.
  m.acc.resize(n * ne);
  each_row(n, [&](std::size_t r) { add_expert_sums(t, m, hidden, r, used, ne); });
  return {};
}

Result<void> finish_layer(const Model& model, SequenceState& state, std::uint64_t i, Chunk& ch);

// The exact road's attention of a chunk's rows, their k and v rows cached
// and their query heads in ch.qh: each row over its visible keys.
void exact_chunk_attention(const Model& model, const SequenceState& state, std::uint64_t i, Chunk& ch) {
  const std::size_t n = ch.hidden.n;
  ch.keys.resize(n);
  for (std::size_t r = 0; r < n; ++r) ch.keys[r] = model_detail::visible_range(model.config, i, state.n_past + r);
  attention_chunk_exact(model, i, n, ch.q.data.data(), ch.q.width, ch.qh.data.data(),
                        std::get<AttnCache>(state.layers[i]), ch.keys, ch.o.data.data());
}

Result<void> batch_layer(const Model& model, SequenceState& state, std::uint64_t i, Chunk& ch,
                         std::span<const RopePosition> pos) {
  const ModelConfig& c = model.config;
  const LayerTensors& t = model.layer[i];
  const std::size_t n = ch.hidden.n, ne = c.n_embd;
  StepScratch& s = state.scratch;
  PrefillTimes& times = state.prefill_times;
  ch.a.reset(n, ne);
  ch.x.reset(n, ne);
  // The mixer's first products read x; without a rotation it is a, and the
  // norm's task quantises it for them.
  QuantizedInput holder;
  const TensorView& first_w = t.kind == LayerKind::Attn ? t.attn.q : t.delta.qkv;
  QuantizedInput* made = rotates_rows(model) ? nullptr : quantize_as_made(model, first_w, n, ne, holder);
  each_row(n, [&](std::size_t r) {
    const auto a = ch.a.row(r);
    rms_norm_into(ch.hidden.row(r), t.attn_norm, c.eps, a);
    std::copy(a.begin(), a.end(), ch.x.row(r).begin());
    if (made) quantize_row_into(*made, r, a);
  });
  TRY(batch_rotate(model, ch.x));
  LayerCache& cache = state.layers[i];
  if (auto* ac = std::get_if<AttnCache>(&cache)) {
    if (t.kind != LayerKind::Attn) return fail("layer {}: the state holds an attention cache for a recurrent layer", i);
    matmul(model, t.attn.q, ch.x, ch.q, &holder, &times.products);
    matmul(model, t.attn.k, ch.x, ch.k, &holder, &times.products);
    matmul(model, t.attn.v, ch.x, ch.v, &holder, &times.products);
    const Clock::time_point core = Clock::now();
    const std::size_t hd = c.head_dim, nh = c.n_head;
    ch.o.reset(n, nh * hd);
    // The chunk's k and v rows go into the cache first, in order; then every
    // (position, head) pair reads only rows already there, so the pairs run
    // side by side with the values of the one-by-one order.
    ch.qh.reset(n, nh * hd);
    attention_append_rows(model, i, n, ch.q.data.data(), ch.q.width, ch.k.data.data(), ch.v.data.data(), *ac,
                          state.n_past, pos, ch.qh.data.data(), ch.row_scratch);
    if (model.fast_cpu) {
      // The fast road: the chunk's rows in tiles against the cache, each
      // row's keys one range (no list of positions, which grows with depth).
      ch.keys.resize(n);
      for (std::size_t r = 0; r < n; ++r) ch.keys[r] = model_detail::visible_range(c, i, state.n_past + r);
      attention_chunk_tiled(model, i, n, ch.q.data.data(), ch.q.width, ch.qh.data.data(), *ac, ch.keys,
                            ch.o.data.data(), ch.attention_parts);
      times.attention += seconds_since(core);
      TRY(batch_rotate(model, ch.o));
      matmul(model, t.attn.o, ch.o, ch.proj, nullptr, &times.products);
      return finish_layer(model, state, i, ch);
    }
    exact_chunk_attention(model, state, i, ch);
    times.attention += seconds_since(core);
    TRY(batch_rotate(model, ch.o));
    matmul(model, t.attn.o, ch.o, ch.proj, nullptr, &times.products);
  } else {
    if (t.kind != LayerKind::Delta) return fail("layer {}: the state holds a recurrent cache for an attention layer", i);
    DeltaCache& dc = std::get<DeltaCache>(cache);
    QuantizedInput raw;
    // Without a rotation x is a: its quantised rows serve all four.
    QuantizedInput* of_a = rotates_rows(model) ? &raw : &holder;
    matmul(model, t.delta.qkv, ch.x, ch.qkv, &holder, &times.products);
    matmul(model, t.delta.gate, ch.x, ch.z, &holder, &times.products);
    matmul(model, t.delta.beta, ch.a, ch.b, of_a, &times.products);
    matmul(model, t.delta.alpha, ch.a, ch.al, of_a, &times.products);
    ch.o.reset(n, c.ssm_d_inner);
    {
      Timed tm{times.delta};
      TRY(delta_net_chunk(model, i, n, ch.qkv.data, ch.z.data, ch.b.data, ch.al.data, dc, ch.o.data, s));
    }
    matmul(model, t.delta.out, ch.o, ch.proj, nullptr, &times.products);
  }
  return finish_layer(model, state, i, ch);
}

// The rest of a layer after its mixer's output projection in ch.proj: the
// residual add and the feed-forward block.
Result<void> finish_layer(const Model& model, SequenceState& state, std::uint64_t i, Chunk& ch) {
  const ModelConfig& c = model.config;
  const LayerTensors& t = model.layer[i];
  const std::size_t n = ch.hidden.n, ne = c.n_embd;
  StepScratch& s = state.scratch;
  PrefillTimes& times = state.prefill_times;
  ch.f.reset(n, ne);
  // A dense block without a rotation: the norm's task quantises its row for
  // the gate and up products, the gate's task for the down product.
  const bool dense_plain = !t.ffn.moe && !rotates_rows(model);
  QuantizedInput holder, gated;
  QuantizedInput* made = dense_plain ? quantize_as_made(model, t.ffn.gate, n, ne, holder) : nullptr;
  each_row(n, [&](std::size_t r) {
    auto h = ch.hidden.row(r);
    auto o = ch.proj.row(r);
    for (std::size_t k = 0; k < ne; ++k) h[k] += o[k];
    const auto f = ch.f.row(r);
    rms_norm_into(h, t.ffn_norm, c.eps, f);
    if (made) quantize_row_into(*made, r, f);
  });
  if (t.ffn.moe) {
    Timed tm{times.products};
    return moe_chunk_ffn(model, i, ch.f, ch.hidden, ch.moe, s);
  }
  TRY(batch_rotate(model, ch.f));
  matmul(model, t.ffn.gate, ch.f, ch.gate, &holder, &times.products);
  matmul(model, t.ffn.up, ch.f, ch.up, &holder, &times.products);
  silu_gate_rows(ch.gate, ch.up,
                 dense_plain ? quantize_as_made(model, t.ffn.down, n, ch.gate.width, gated) : nullptr);
  TRY(batch_rotate(model, ch.gate));
  matmul(model, t.ffn.down, ch.gate, ch.proj, &gated, &times.products);
  for (std::size_t r = 0; r < n; ++r) {
    auto h = ch.hidden.row(r);
    auto o = ch.proj.row(r);
    for (std::size_t k = 0; k < ne; ++k) h[k] += o[k];
  }
  return {};
}

// Whether layer i of a chunk of n rows runs as one parallel region
// (layer_in_region): every product of the layer takes model_matmul_team,
// and no rotation or adapter sits between the steps.
bool region_fits(const Model& model, std::uint64_t i, std::size_t n) {
  const LayerTensors& t = model.layer[i];
  if (rotates_rows(model) || model.config.hadamard || !model.lora.adapters.empty() || n < 2) return false;
  const auto fits = [&](std::initializer_list<const TensorView*> ws) {
    for (const TensorView* w : ws)
      if (!model_matmul_team_fits(model, *w, n)) return false;
    return true;
  };
  if (t.kind == LayerKind::Attn) {
    if (!fits({&t.attn.q, &t.attn.k, &t.attn.v, &t.attn.o})) return false;
  } else if (t.kind == LayerKind::Delta) {
    if (!fits({&t.delta.qkv, &t.delta.gate, &t.delta.beta, &t.delta.alpha, &t.delta.out})) return false;
  } else {
    return false;
  }
  return t.ffn.moe || fits({&t.ffn.gate, &t.ffn.up, &t.ffn.down});
}

// The mixer's core between its input and output products, as batch_layer
// runs it: the attention of the chunk's rows against the cache (their keys
// and values appended first; the exact road's), or the delta rule over the
// chunk. Its loops run wherever its caller's loops do.
Result<void> mixer_core(const Model& model, SequenceState& state, std::uint64_t i, Chunk& ch,
                        std::span<const RopePosition> pos) {
  const ModelConfig& c = model.config;
  const std::size_t n = ch.hidden.n;
  StepScratch& s = state.scratch;
  LayerCache& cache = state.layers[i];
  if (auto* dc = std::get_if<DeltaCache>(&cache)) {
    ch.o.reset(n, c.ssm_d_inner);
    return delta_net_chunk(model, i, n, ch.qkv.data, ch.z.data, ch.b.data, ch.al.data, *dc, ch.o.data, s);
  }
  AttnCache& ac = std::get<AttnCache>(cache);
  const std::size_t hd = c.head_dim, nh = c.n_head;
  ch.o.shape(n, nh * hd);
  ch.qh.shape(n, nh * hd);
  attention_append_rows(model, i, n, ch.q.data.data(), ch.q.width, ch.k.data.data(), ch.v.data.data(), ac,
                        state.n_past, pos, ch.qh.data.data(), ch.row_scratch);
  exact_chunk_attention(model, state, i, ch);
  return {};
}

// Holders of the inputs a layer's products read quantised, one per input.
struct LayerInputs {
  // The kernels the chunk's products take, the switches read once per chunk.
  StepKernels kernels;
  QuantizedInput a, o, f, g;
  QuantizedInput places, hidden, shared;  // the experts' inputs and hidden rows by place; the shared expert's
};

// Readies the fast road's attention of layer i as phases of a region, on
// member 0 while the others start the layer's first products: room in the
// cache for the chunk's key and value rows, every row's keys, and the
// tasks over `members` rooms, whose output rows are quantised into in.o
// piece by piece as they finish.
void ready_attention(const Model& model, SequenceState& state, std::uint64_t i, Chunk& ch, LayerInputs& in,
                     std::size_t members) {
  const ModelConfig& c = model.config;
  const std::size_t n = ch.hidden.n, width = c.n_head * c.head_dim;
  AttnCache& ac = std::get<AttnCache>(state.layers[i]);
  ch.first_row = ac.k.size() / (c.n_head_kv * c.head_dim);
  attention_room_rows(model, n, ac, ch.room_made);
  if (ch.row_scratch.size() < n) ch.row_scratch.resize(n);
  ch.o.shape(n, width);
  ch.qh.shape(n, width);
  ch.keys.resize(n);
  for (std::size_t r = 0; r < n; ++r) ch.keys[r] = model_detail::visible_range(c, i, state.n_past + r);
  MODEL_INVARIANT(in.o.blocks.size() >= n && in.o.blocks[0].size() * kQ8KBlock >= width);
  ch.pieces = {ch.o.data.data(), width, &in.o};
  plan_chunk_attention(model, i, n, ch.q.data.data(), ch.q.width, ch.qh.data.data(), ac, ch.keys, ch.o.data.data(),
                       members, ch.attention_parts, ch.attention, ColumnsDone{&ch.pieces, &OutputPieces::quantise},
                       kQ8KBlock);
}

// Whether layer i's mixture-of-experts block of n rows runs as phases of
// the layer's region (experts_in_region): the batched block
// (moe_chunk_ffn's) whose products all take the region's products.
bool experts_fit(const Model& model, std::uint64_t i, std::size_t n) {
  const ModelConfig& c = model.config;
  const FfnTensors& t = model.layer[i].ffn;
  if (c.hadamard || !model.lora.adapters.empty() || !model.lora.deltas.empty() || n < 2) return false;
  if (!model_matmul_team_fits(model, t.router, n)) return false;
  if (t.shared && !(model_matmul_team_fits(model, t.gate_sh, n) && model_matmul_team_fits(model, t.up_sh, n) &&
                    model_matmul_team_fits(model, t.down_sh, n) &&
                    (!t.shared_gate || model_matmul_team_fits(model, t.gate_inp_sh, n))))
    return false;
  if (!model.fast_cpu) return true;
  // Every expert's slice has the shape and type of the first's.
  for (const TensorView* w : {&t.gate_exps, &t.up_exps, &t.down_exps}) {
    const TensorView v = expert_view(*w, c.n_expert, 0);
    if (!select_kernels(quant_code(v.quant)).fits(v.ne0)) return false;
  }
  return true;
}

// Every expert's three weights of layer i, for experts_in_region.
void expert_views(const Model& model, std::uint64_t i, ExpertRows& m) {
  const ModelConfig& c = model.config;
  const FfnTensors& t = model.layer[i].ffn;
  m.gate_w.resize(c.n_expert);
  m.up_w.resize(c.n_expert);
  m.down_w.resize(c.n_expert);
  for (std::size_t e = 0; e < c.n_expert; ++e) {
    m.gate_w[e] = expert_view(t.gate_exps, c.n_expert, e);
    m.up_w[e] = expert_view(t.up_exps, c.n_expert, e);
    m.down_w[e] = expert_view(t.down_exps, c.n_expert, e);
  }
}

// Readies the rows and holders experts_in_region writes (its shapes follow
// from the chunk's rows alone).
void ready_experts(const Model& model, std::uint64_t i, std::size_t n, ExpertRows& m, LayerInputs& in) {
  const ModelConfig& c = model.config;
  const FfnTensors& t = model.layer[i].ffn;
  const std::size_t ne = c.n_embd, slots = n * c.n_expert_used, ff = t.gate_exps.ne1 / c.n_expert;
  m.router.shape(n, t.router.ne1);
  m.route.resize(slots);
  m.x.resize(slots * ne);
  m.gate.resize(slots * ff);
  m.up.resize(slots * ff);
  m.down.resize(slots * ne);
  m.acc.resize(n * ne);
  expert_views(model, i, m);
  if (t.shared) {
    m.shared_gate.shape(n, t.gate_sh.ne1);
    m.shared_up.shape(n, t.up_sh.ne1);
    m.shared_down.shape(n, ne);
    if (t.shared_gate) m.shared_logit.shape(n, t.gate_inp_sh.ne1);
  }
  if (!model.fast_cpu) return;
  const auto acts = [](QuantizedInput& h, std::size_t rows, std::size_t width, std::vector<ActRow>& out) {
    quantized_rows_for(h, rows, width);
    out.resize(rows);
    for (std::size_t j = 0; j < rows; ++j) out[j] = ActRow{h.blocks[j].data(), h.blocks[j].size()};
  };
  acts(in.places, slots, ne, m.x_acts);
  acts(in.hidden, slots, ff, m.h_acts);
  if (t.shared) acts(in.shared, n, t.down_sh.ne0, m.shared_acts);
}

// moe_chunk_ffn's batched block as phases of the layer's region: the router
// and the shared expert's first products over the chunk; the routes (each
// member its rows'), placed by member 0; the experts' products, each over the rows routed to it, cut by weight
// bytes times rows; the sums. Each value's operations are moe_chunk_ffn's.
// f's rows are in in.f on the fast road. tail(r) runs on row r's member
// once the row's sums are in `hidden`.
template <class Tail>
Result<void> experts_in_region(const RegionTeam& team, const Model& model, std::uint64_t i, Rows& f, Rows& hidden,
                               ExpertRows& m, LayerInputs& in, Tail&& tail) {
  const ModelConfig& c = model.config;
  const FfnTensors& t = model.layer[i].ffn;
  const std::size_t n = f.n, ne = c.n_embd, used = c.n_expert_used, slots = n * used;
  const std::size_t ff = t.gate_exps.ne1 / c.n_expert;
  const bool fast = model.fast_cpu;
  {
    std::vector<MatvecJob> jobs = {{&t.router, m.router.data}};
    if (t.shared) {
      jobs.push_back({&t.gate_sh, m.shared_gate.data});
      jobs.push_back({&t.up_sh, m.shared_up.data});
      if (t.shared_gate) jobs.push_back({&t.gate_inp_sh, m.shared_logit.data});
    }
    model_matmul_team(team, model, jobs, f.data, n, &in.f, in.kernels);
  }
  if (!team.sync()) return {};
  {
    // Each member routes its rows; member 0 places them.
    std::vector<std::pair<std::uint64_t, float>> one;
    std::vector<std::size_t> order;
    const auto [r0, r1] = team.share(n);
    route_rows(c, m, r0, r1, one, order);
  }
  if (!team.sync()) return {};
  TRY(team.lead([&]() -> Result<void> {
    place_slots(c, n, m);
    return {};
  }));
  {
    const auto [p0, p1] = team.share(slots);
    for (std::size_t p = p0; p < p1; ++p) {
      const auto src = f.row(m.slot_at[p] / used);
      float* dst = m.x.data() + p * ne;
      std::copy(src.begin(), src.end(), dst);
      if (fast) quantize_row_into(in.places, p, std::span<const float>(dst, ne));
    }
  }
  if (t.shared) {
    const std::size_t w = m.shared_gate.width;
    const auto [r0, r1] = team.share(n);
    for (std::size_t r = r0; r < r1; ++r) {
      float* gr = m.shared_gate.data.data() + r * w;
      const float* ur = m.shared_up.data.data() + r * w;
      silu_times(gr, ur, gr, w);
      if (fast) quantize_row_into(in.shared, r, std::span<const float>(gr, w));
    }
  }
  if (!team.sync()) return {};
  std::vector<TeamProduct> jobs;
  jobs.reserve(2 * m.active.size() + 1);
  for (const std::uint64_t e : m.active) {
    const std::size_t p0 = m.first[e], cnt = m.first[e + 1] - p0;
    const std::span<const float> x(m.x.data() + p0 * ne, cnt * ne);
    const ActRow* acts = fast ? m.x_acts.data() + p0 : nullptr;
    jobs.push_back({&m.gate_w[e], x, cnt, std::span<float>(m.gate.data() + p0 * ff, cnt * ff), acts});
    jobs.push_back({&m.up_w[e], x, cnt, std::span<float>(m.up.data() + p0 * ff, cnt * ff), acts});
  }
  if (t.shared)
    jobs.push_back({&t.down_sh, m.shared_gate.data, n, m.shared_down.data, fast ? m.shared_acts.data() : nullptr});
  model_products_team(team, model, jobs);
  if (!team.sync()) return {};
  {
    const auto [p0, p1] = team.share(slots);
    for (std::size_t p = p0; p < p1; ++p) {
      float* g = m.gate.data() + p * ff;
      const float* u = m.up.data() + p * ff;
      silu_times(g, u, g, ff);
      if (fast) quantize_row_into(in.hidden, p, std::span<const float>(g, ff));
    }
  }
  if (!team.sync()) return {};
  jobs.clear();
  for (const std::uint64_t e : m.active) {
    const std::size_t p0 = m.first[e], cnt = m.first[e + 1] - p0;
    jobs.push_back({&m.down_w[e], std::span<const float>(m.gate.data() + p0 * ff, cnt * ff), cnt,
                    std::span<float>(m.down.data() + p0 * ne, cnt * ne), fast ? m.h_acts.data() + p0 : nullptr});
  }
  model_products_team(team, model, jobs);
  if (!team.sync()) return {};
  const auto [r0, r1] = team.share(n);
  for (std::size_t r = r0; r < r1; ++r) {
    add_expert_sums(t, m, hidden, r, used, ne);
    tail(r);
  }
  return {};
}

// Shapes the rows every layer of a chunk of n rows writes alike.
void ready_rows(const Model& model, std::size_t n, Chunk& ch, LayerInputs& in) {
  const std::size_t ne = model.config.n_embd;
  in.kernels = step_kernels_now();
  ch.a.shape(n, ne);
  ch.f.shape(n, ne);
  ch.proj.shape(n, ne);
  if (model.fast_cpu) {
    quantized_rows_for(in.a, n, ne);
    quantized_rows_for(in.f, n, ne);
  }
}

// Shapes the rows of layer i's own widths that layer_in_region writes:
// the mixer's, the feed-forward block's, and the experts' where they run in
// the region (experts_fit). With `experts_shaped` the experts' rows already
// have layer i's shapes (same_expert_rows): only its weights are set, and no
// row that another member may still read is touched.
void ready_layer(const Model& model, std::uint64_t i, std::size_t n, Chunk& ch, LayerInputs& in,
                 bool experts_shaped = false) {
  const LayerTensors& t = model.layer[i];
  const bool attn = t.kind == LayerKind::Attn;
  if (attn) {
    ch.q.shape(n, t.attn.q.ne1);
    ch.k.shape(n, t.attn.k.ne1);
    ch.v.shape(n, t.attn.v.ne1);
  } else {
    ch.qkv.shape(n, t.delta.qkv.ne1);
    ch.z.shape(n, t.delta.gate.ne1);
    ch.b.shape(n, t.delta.beta.ne1);
    ch.al.shape(n, t.delta.alpha.ne1);
  }
  if (model.fast_cpu) quantized_rows_for(in.o, n, attn ? t.attn.o.ne0 : t.delta.out.ne0);
  if (t.ffn.moe) {
    if (experts_shaped)
      expert_views(model, i, ch.moe);
    else if (experts_fit(model, i, n))
      ready_experts(model, i, n, ch.moe, in);
    return;
  }
  ch.gate.shape(n, t.ffn.gate.ne1);
  ch.up.shape(n, t.ffn.up.ne1);
  if (model.fast_cpu) quantized_rows_for(in.g, n, t.ffn.down.ne0);
}

// The pages of the new cache rows of layers [from, to) where the region
// runs their attention (the fast road's), for the members to make present
// as the region's first phase (make_room).
void gather_room(const Model& model, const SequenceState& state, std::uint64_t from, std::uint64_t to, Chunk& ch) {
  ch.room.clear();
  ch.room_made = model.fast_cpu;
  if (!ch.room_made) return;
  for (std::uint64_t i = from; i < to; ++i)
    if (const auto* ac = std::get_if<AttnCache>(&state.layers[i]))
      attention_room_pieces(model, ch.hidden.n, *ac, ch.room);
}

// Every member's claimed pieces of gather_room's pages made present.
void make_room(const RegionTeam& team, const Chunk& ch) {
  team.claimed(ch.room.size(), [&](std::size_t p) { make_room_present(ch.room[p]); });
}

// One layer of the chunk as one parallel region (region_fits): every step
// of the layer a phase that all members share, rows by rows and products by
// weight bytes, the phases meeting at the team's barriers; the mixer's core
// led by member 0 with its loops served by the team. The steps and each
// value's operations are batch_layer's, so are the values. A
// mixture-of-experts block runs in the region with `experts`
// (experts_fit); else the region ends after the feed-forward norm and the
// caller runs the block. With `normed` the mixer's input (ch.a, in.a) is
// already made; with `next` the last phase also makes the next layer's (its
// norm of each row once the row is whole) and member 0 readies the next
// layer's rows (ready_layer), so that the layers follow one another in one
// region with no barrier between them.
Result<void> layer_in_region(const RegionTeam& team, const Model& model, SequenceState& state, std::uint64_t i,
                             Chunk& ch, std::span<const RopePosition> pos, LayerInputs& in, bool experts,
                             bool normed = false, std::optional<std::uint64_t> next = std::nullopt) {
  const ModelConfig& c = model.config;
  const LayerTensors& t = model.layer[i];
  const std::size_t n = ch.hidden.n, ne = c.n_embd;
  PrefillTimes& times = state.prefill_times;
  const bool fast = model.fast_cpu;
  const bool lead = team.index() == 0;  // member 0 keeps the clocks
  const bool attn = t.kind == LayerKind::Attn;
  Clock::time_point t0 = Clock::now();
  const auto rows = [&](auto&& row) {
    const auto [r0, r1] = team.share(n);
    for (std::size_t r = r0; r < r1; ++r) row(r);
  };
  const auto clock = [&](double& into) {
    const Clock::time_point now = Clock::now();
    if (lead) into += std::chrono::duration<double>(now - t0).count();
    t0 = now;
  };
  // The mixer's input of a layer from the rows of `hidden`.
  const auto mixer_input = [&](const LayerTensors& l, std::size_t r) {
    const auto a = ch.a.row(r);
    rms_norm_into(ch.hidden.row(r), l.attn_norm, c.eps, a);
    if (fast) quantize_row_into(in.a, r, a);
  };
  // The layer's last phase, on row r once its sums are in: the next
  // layer's input.
  const auto tail = [&](std::size_t r) {
    if (next) mixer_input(model.layer[*next], r);
  };
  if (!normed) rows([&](std::size_t r) { mixer_input(t, r); });
  if (!team.sync()) return {};
  t0 = Clock::now();
  // The fast road's attention runs as phases of its own; member 0 readies
  // them before it claims its part of the first products.
  const bool tiled = attn && fast;
  if (attn) {
    if (tiled && lead) ready_attention(model, state, i, ch, in, team.size());
    const MatvecJob jobs[] = {{&t.attn.q, ch.q.data}, {&t.attn.k, ch.k.data}, {&t.attn.v, ch.v.data}};
    model_matmul_team(team, model, jobs, ch.a.data, n, &in.a, in.kernels);
  } else {
    const MatvecJob jobs[] = {{&t.delta.qkv, ch.qkv.data},
                              {&t.delta.gate, ch.z.data},
                              {&t.delta.beta, ch.b.data},
                              {&t.delta.alpha, ch.al.data}};
    model_matmul_team(team, model, jobs, ch.a.data, n, &in.a, in.kernels);
  }
  if (!team.sync()) return {};
  clock(times.products);
  if (tiled) {
    // Each member's rows into the cache; then the tasks, claimed, each
    // finished piece of the output rows quantised by the task that ends it.
    AttnCache& ac = std::get<AttnCache>(state.layers[i]);
    rows([&](std::size_t r) {
      attention_append_row(model, i, r, ch.first_row, ch.q.data.data(), ch.q.width, ch.k.data.data(),
                           ch.v.data.data(), ac, state.n_past, pos[r], ch.qh.data.data(), ch.row_scratch[r]);
    });
    if (!team.sync()) return {};
    team.claimed(ch.attention.tasks.size(),
                 [&](std::size_t u) { chunk_attention_task(model, ch.attention, u, team.index()); });
    if (!team.sync()) return {};
    clock(times.attention);
  } else {
    TRY(team.lead([&]() -> Result<void> {
      TRY(mixer_core(model, state, i, ch, pos));
      if (!fast) return {};
      // The output product's inputs, as a served loop rather than a phase of
      // its own: it waits for no member that holds none of its rows.
      parallel_for(n, 1, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t r = r0; r < r1; ++r) quantize_row_into(in.o, r, ch.o.row(r));
      });
      return {};
    }));
    clock(attn ? times.attention : times.delta);
  }
  t0 = Clock::now();
  {
    const MatvecJob jobs[] = {{attn ? &t.attn.o : &t.delta.out, ch.proj.data}};
    model_matmul_team(team, model, jobs, ch.o.data, n, &in.o, in.kernels);
  }
  if (!team.sync()) return {};
  clock(times.products);
  // The residual add and the feed-forward input.
  rows([&](std::size_t r) {
    auto h = ch.hidden.row(r);
    auto o = ch.proj.row(r);
    for (std::size_t k = 0; k < ne; ++k) h[k] += o[k];
    const auto f = ch.f.row(r);
    rms_norm_into(h, t.ffn_norm, c.eps, f);
    if (fast && (!t.ffn.moe || experts)) quantize_row_into(in.f, r, f);
  });
  if (!team.sync()) return {};
  if (t.ffn.moe) {
    if (!experts) return {};
    t0 = Clock::now();
    TRY(experts_in_region(team, model, i, ch.f, ch.hidden, ch.moe, in, tail));
    // The experts' rows are still read by members adding up their sums: a
    // next experts' layer has their shapes (chunk_region_fits).
    if (next && lead) ready_layer(model, *next, n, ch, in, model.layer[*next].ffn.moe);
    clock(times.products);
    return {};
  }
  t0 = Clock::now();
  {
    const MatvecJob jobs[] = {{&t.ffn.gate, ch.gate.data}, {&t.ffn.up, ch.up.data}};
    model_matmul_team(team, model, jobs, ch.f.data, n, &in.f, in.kernels);
  }
  if (!team.sync()) return {};
  clock(times.products);
  {
    // By pieces of the rows, each a block of their quantised form made
    // alone: the members' shares differ by one piece rather than one row.
    const std::size_t ff = ch.gate.width, per = (ff + kQ8KBlock - 1) / kQ8KBlock;
    const auto [p0, p1] = team.share(n * per);
    for (std::size_t p = p0; p < p1; ++p) {
      const std::size_t r = p / per, c0 = p % per * kQ8KBlock, c1 = std::min(ff, c0 + kQ8KBlock);
      float* gr = ch.gate.data.data() + r * ff;
      const float* ur = ch.up.data.data() + r * ff;
      silu_times(gr + c0, ur + c0, gr + c0, c1 - c0);
      if (fast) quantise_piece(in.g, r, gr, c0, c1);
    }
  }
  if (!team.sync()) return {};
  t0 = Clock::now();
  {
    const MatvecJob jobs[] = {{&t.ffn.down, ch.proj.data}};
    model_matmul_team(team, model, jobs, ch.gate.data, n, &in.g, in.kernels);
  }
  if (!team.sync()) return {};
  clock(times.products);
  if (next && lead) ready_layer(model, *next, n, ch, in);
  rows([&](std::size_t r) {
    auto h = ch.hidden.row(r);
    auto o = ch.proj.row(r);
    for (std::size_t k = 0; k < ne; ++k) h[k] += o[k];
    tail(r);
  });
  return {};
}

// Whether layer i's cache is of the layer's kind.
Result<void> check_cache_kind(const Model& model, const SequenceState& state, std::uint64_t i) {
  const bool attn = model.layer[i].kind == LayerKind::Attn;
  if (attn == std::holds_alternative<AttnCache>(state.layers[i])) return {};
  if (attn) return fail("layer {}: the state holds a recurrent cache for an attention layer", i);
  return fail("layer {}: the state holds an attention cache for a recurrent layer", i);
}

// Whether two mixture-of-experts blocks have rows of the same shapes
// (ready_experts of one leaves the other's rows where they are).
bool same_expert_rows(const Model& model, const FfnTensors& a, const FfnTensors& b) {
  const std::size_t e = model.config.n_expert;
  if (a.router.ne1 != b.router.ne1 || a.gate_exps.ne1 / e != b.gate_exps.ne1 / e || a.shared != b.shared) return false;
  if (!a.shared) return true;
  return a.gate_sh.ne1 == b.gate_sh.ne1 && a.up_sh.ne1 == b.up_sh.ne1 && a.down_sh.ne0 == b.down_sh.ne0 &&
         a.shared_gate == b.shared_gate && (!a.shared_gate || a.gate_inp_sh.ne1 == b.gate_inp_sh.ne1);
}

// Whether all layers of a chunk of n rows run as one parallel region
// (chunk_in_region): each layer fits a region of its own with its experts
// inside it, and where an experts' layer follows another their rows have
// the same shapes (member 0 readies the next layer's while the others still
// add up this one's sums).
bool chunk_region_fits(const Model& model, std::size_t n) {
  const std::uint64_t layers = model.config.n_layer;
  if (layers == 0) return false;
  for (std::uint64_t i = 0; i < layers; ++i) {
    const FfnTensors& f = model.layer[i].ffn;
    if (!region_fits(model, i, n) || (f.moe && !experts_fit(model, i, n))) return false;
    if (f.moe && i + 1 < layers && model.layer[i + 1].ffn.moe && !same_expert_rows(model, f, model.layer[i + 1].ffn))
      return false;
  }
  return true;
}

// Every layer of the chunk in one parallel region (chunk_region_fits): the
// layers' phases as layer_in_region runs them, a layer's last phase making
// the next one's input row by row, so the team meets at no barrier and no
// pool wake-up between two layers; the rows' embeddings (of `tokens`) are
// its first phase. The values are those of the layers one by one. False
// (nothing run, ch.hidden as it was) when the team has one member: the
// caller takes the embeddings and layers one by one then.
Result<bool> chunk_in_region(const Model& model, SequenceState& state, Chunk& ch,
                             std::span<const std::uint32_t> tokens, std::span<const RopePosition> pos,
                             LayerInputs& in) {
  const std::uint64_t layers = model.config.n_layer;
  const std::size_t n = ch.hidden.n;
  for (std::uint64_t i = 0; i < layers; ++i) TRY(check_cache_kind(model, state, i));
  ready_rows(model, n, ch, in);
  ready_layer(model, 0, n, ch, in);
  gather_room(model, state, 0, layers, ch);
  bool alone = false;
  TRY(parallel_region([&](const RegionTeam& team) -> Result<void> {
    if (team.size() == 1) {
      alone = true;
      return {};
    }
    make_room(team, ch);
    // Each member embeds the rows whose norms it takes first.
    const auto [r0, r1] = team.share(n);
    for (std::size_t r = r0; r < r1; ++r) TRY(embed_token_into(model, tokens[r], ch.hidden.row(r)));
    for (std::uint64_t i = 0; i < layers && !team.failed(); ++i) {
      const std::optional<std::uint64_t> next = i + 1 < layers ? std::optional<std::uint64_t>(i + 1) : std::nullopt;
      TRY(layer_in_region(team, model, state, i, ch, pos, in, model.layer[i].ffn.moe, i > 0, next));
    }
    return {};
  }));
  return !alone;
}

// Layer i of the chunk: as one parallel region where it fits, else step by
// step (batch_layer). A region of one member (one thread, or a caller that
// is itself a pool task) takes the steps, whose loops then find the pool.
Result<void> chunk_layer(const Model& model, SequenceState& state, std::uint64_t i, Chunk& ch,
                         std::span<const RopePosition> pos, LayerInputs& in) {
  const std::size_t n = ch.hidden.n;
  if (!region_fits(model, i, n)) return batch_layer(model, state, i, ch, pos);
  const LayerTensors& t = model.layer[i];
  TRY(check_cache_kind(model, state, i));
  // Every row the region writes, shaped before it starts.
  ready_rows(model, n, ch, in);
  ready_layer(model, i, n, ch, in);
  gather_room(model, state, i, i + 1, ch);
  const bool experts = t.ffn.moe && experts_fit(model, i, n);
  bool alone = false;
  TRY(parallel_region([&](const RegionTeam& team) -> Result<void> {
    if (team.size() == 1) {
      alone = true;
      return {};
    }
    make_room(team, ch);
    return layer_in_region(team, model, state, i, ch, pos, in, experts);
  }));
  if (alone) return batch_layer(model, state, i, ch, pos);
  if (t.ffn.moe && !experts) {
    Timed tm{state.prefill_times.products};
    return moe_chunk_ffn(model, i, ch.f, ch.hidden, ch.moe, state.scratch);
  }
  return {};
}

}  // namespace

Result<std::vector<float>> forward_batch(const Model& model, SequenceState& state,
                                         std::span<const std::uint32_t> tokens,
                                         const std::function<void(std::uint64_t)>& progress,
                                         const std::function<bool()>& stop) {
  const ModelConfig& c = model.config;
  std::vector<float> logits;
  if (tokens.empty()) return logits;
  logits.assign(model.output.ne1, 0.0f);
  auto report = [&](std::uint64_t n) {
    if (progress) progress(n);
  };
  const bool batched = c.mhc_streams == 0 && c.hc_n == 0 && tokens.size() >= kShortestBatchedPrompt && !model.has_indexer;
  if (!batched) {
    std::vector<float> hidden(c.n_embd);
    for (std::uint32_t tok : tokens) {
      if (stop && stop()) return fail(prefill_cancelled_error());
      TRY(embed_token_into(model, tok, hidden));
      TRY(forward_step_into(model, state, hidden, state.next_pos, logits, tok));
      report(1);
    }
    return logits;
  }
  if (state.layers.size() < c.n_layer)
    return fail("the sequence state holds {} layers for a model of {}", state.layers.size(), c.n_layer);

  const std::optional<std::string> chunk_switch = run_switch("TORVEX_CPU_PREFILL_CHUNK");
  const std::uint64_t chunk = prefill_chunk_size(chunk_switch);
  Chunk ch;
  LayerInputs inputs;
  std::vector<RopePosition> pos;
  std::vector<float> last(c.n_embd);
  for (std::size_t at = 0; at < tokens.size();) {
    if (stop && stop()) return fail(prefill_cancelled_error());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(tokens.size() - at, chunk));
    const Clock::time_point started = Clock::now();
    const PrefillTimes before = state.prefill_times;
    ch.hidden.reset(n, c.n_embd);
    pos.assign(n, state.next_pos);
    const std::int64_t base = state.next_pos.c[0];
    for (std::size_t r = 1; r < n; ++r) pos[r] = RopePosition::text(base + static_cast<std::int64_t>(r));
    const std::span<const std::uint32_t> rows = tokens.subspan(at, n);
    bool whole = false;
    if (chunk_region_fits(model, n)) whole = TRY(chunk_in_region(model, state, ch, rows, pos, inputs));
    if (!whole) {
      for (std::size_t r = 0; r < n; ++r) TRY(embed_token_into(model, rows[r], ch.hidden.row(r)));
      for (std::uint64_t i = 0; i < c.n_layer; ++i) TRY(chunk_layer(model, state, i, ch, pos, inputs));
    }
    PrefillTimes& pt = state.prefill_times;
    pt.rest += seconds_since(started) - (pt.products - before.products) - (pt.attention - before.attention) -
               (pt.delta - before.delta);
    state.n_past += n;
    state.next_pos = RopePosition::text(static_cast<std::int64_t>(pos[n - 1].c[0]) + 1);
    auto lr = ch.hidden.row(n - 1);
    std::copy(lr.begin(), lr.end(), last.begin());
    report(n);
    at += n;
  }
  TRY(output_head_into(model, last, logits, state.scratch));
  return logits;
}

}  // namespace torvex

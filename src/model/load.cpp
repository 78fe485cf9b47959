/*
 * Builds a Model from a parsed GGUF file, then allocates, measures and resets the per-sequence
 * caches that go with it. Loading reads the config, finishes every change to the weights
 * (repacking, drafts, adapters, packed rows), and only then looks tensors up by name and checks
 * their shapes against the config. The resolve functions share one Resolver, which borrows the
 * model's config and weights and its list of decoded floats. Most errors end the load with a
 * message; trouble in the MTP block only drops MTP drafts. The cache functions repeat the size
 * formulas used while resolving, so the two must change together.
 */
#include <atomic>
#include <string>

#include "base/log.hpp"
#include "gguf/model_file.hpp"
#include "gguf/reader.hpp"
#include "gguf/value.hpp"
#include "model/drafts.hpp"
#include "model/internal.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "saved_state/prompt_cache.hpp"
#include "weights/repack.hpp"

namespace torvex {

namespace {

// Looks up and checks the tensors of one model.
struct Resolver {
  // These are references into the Model being loaded, so a Resolver must not outlive that model or
  // be used after it has moved.
  const ModelConfig& c;
  const ModelWeights& w;
  // Receives the decoded copies that returned spans may point into. Growing the outer list moves
  // the inner vectors but leaves their buffers in place, so earlier spans stay valid.
  std::vector<std::vector<float>>& owned;

  // Both dimensions must match exactly: `in` is the length of a row (ne0) and `out` the number of
  // rows (ne1). A missing tensor and a wrong shape both come back as an error.
  Result<TensorView> mat(std::uint64_t layer, std::string_view name, std::uint64_t in, std::uint64_t out) {
    TensorView v = TRY(layer_tensor(w, layer, name));
    if (v.ne0 != in || v.ne1 != out)
      return fail("tensor blk.{}.{}: {} x {} values, expected {} x {}", layer, name, v.ne0, v.ne1, in, out);
    return v;
  }
  // A short vector of at least `min` values (norms may be shorter than the
  // width they normalise: min 0).
  Result<std::span<const float>> vec(std::uint64_t layer, std::string_view name, std::uint64_t min) {
    TensorView v = TRY(layer_tensor(w, layer, name));
    // Only the total count is compared, so the shape does not matter and a longer vector passes.
    if (v.ne0 * v.ne1 < min)
      return fail("tensor blk.{}.{}: {} values, expected at least {}", layer, name, v.ne0 * v.ne1, min);
    return weight_floats(owned, v);
  }
  bool has(std::uint64_t layer, std::string_view name) { return has_layer_weight(w, layer, name); }
};

// Also serves the MTP block, which is passed as layer n_layer.
Result<void> resolve_attn(Resolver& r, std::uint64_t i, AttnTensors& t) {
  const ModelConfig& c = r.c;
  // A gated query projection yields twice the width: 32 heads of 128 values need 4096 rows, or
  // 8192 with q_gate. The output matrix below still takes rows of 4096, so the extra half is gone
  // before it.
  const std::uint64_t qw = c.n_head * c.head_dim * (c.q_gate ? 2 : 1);
  const std::uint64_t kvw = c.n_head_kv * c.head_dim;
  t.q = TRY(r.mat(i, "attn_q.weight", c.n_embd, qw));
  t.k = TRY(r.mat(i, "attn_k.weight", c.n_embd, kvw));
  t.v = TRY(r.mat(i, "attn_v.weight", c.n_embd, kvw));
  t.o = TRY(r.mat(i, "attn_output.weight", c.n_head * c.head_dim, c.n_embd));
  // The key and query norms cover one head, not the full projection, hence head_dim values.
  t.q_norm = TRY(r.vec(i, "attn_q_norm.weight", c.head_dim));
  t.k_norm = TRY(r.vec(i, "attn_k_norm.weight", c.head_dim));
  if (c.attn_sinks) t.sinks = TRY(r.vec(i, "attn_sinks.weight", 0));
  // The indexer is optional per layer. The test on n_layer keeps it out of the MTP block, whose
  // index equals n_layer.
  if (c.idx_top_k != 0 && i < c.n_layer && r.has(i, "indexer.k_proj.weight")) {
    // The upper limit bounds a width read from the file before it goes into the products below and
    // into cache sizes.
    if (c.idx_head_dim == 0 || c.idx_n_head == 0 || c.idx_head_dim > c.head_dim * 64)
      return fail("blk.{}: indexer with {} heads of {} values", i, c.idx_n_head, c.idx_head_dim);
    // alloc_layer_caches and state_bytes_per_position read this flag to add the indexer keys to a
    // layer's cache.
    t.indexer = true;
    t.idx_k = TRY(r.mat(i, "indexer.k_proj.weight", c.n_embd, c.idx_head_dim));
    t.idx_q = TRY(r.mat(i, "indexer.q_proj.weight", c.n_embd, c.idx_n_head * c.idx_head_dim));
    t.idx_q_norm = TRY(r.vec(i, "indexer.q_norm.weight", c.idx_head_dim));
    t.idx_k_norm = TRY(r.vec(i, "indexer.k_norm.weight", c.idx_head_dim));
    // Rotation touches the first n_rot values of a head at most, so an indexer head must be at
    // least that wide.
    if (c.n_rot > c.idx_head_dim) return fail("blk.{}: indexer heads of {} values rotate {}", i, c.idx_head_dim, c.n_rot);
  }
  return {};
}

// Relies on check_sizes having refused a zero ssm_dt_rank, and an inner size it does not divide,
// for models with delta layers.
Result<void> resolve_delta(Resolver& r, std::uint64_t i, DeltaTensors& t) {
  const ModelConfig& c = r.c;
  const std::uint64_t g = c.ssm_n_group * c.ssm_d_state;
  // One projection yields the values and two key-sized parts side by side. With an inner size of
  // 1024 and 8 groups of 16, that is 1024 + 2 * 128 = 1280 channels; alloc_layer_caches uses the
  // same sum for the convolution state.
  const std::uint64_t channels = c.ssm_d_inner + 2 * g;
  const std::uint64_t vh = c.ssm_dt_rank;
  t.qkv = TRY(r.mat(i, "attn_qkv.weight", c.n_embd, channels));
  t.gate = TRY(r.mat(i, "attn_gate.weight", c.n_embd, c.ssm_d_inner));
  t.beta = TRY(r.mat(i, "ssm_beta.weight", c.n_embd, vh));
  t.alpha = TRY(r.mat(i, "ssm_alpha.weight", c.n_embd, vh));
  t.out = TRY(r.mat(i, "ssm_out.weight", c.ssm_d_inner, c.n_embd));
  t.dt_bias = TRY(r.vec(i, "ssm_dt.bias", vh));
  t.a = TRY(r.vec(i, "ssm_a", vh));
  // Checked by hand because the exact shape matters, one row of ssm_conv taps per channel, yet the
  // result is wanted as floats: mat returns a view and vec tests only the total.
  TensorView conv = TRY(layer_tensor(r.w, i, "ssm_conv1d.weight"));
  if (conv.ne0 != c.ssm_conv || conv.ne1 != channels)
    return fail("tensor blk.{}.ssm_conv1d.weight: {} x {} values, expected {} x {}", i, conv.ne0, conv.ne1,
                c.ssm_conv, channels);
  t.conv = weight_floats(r.owned, conv);
  // The norm spans one value head: an inner size of 1024 over 16 heads needs at least 64 values.
  t.norm = TRY(r.vec(i, "ssm_norm.weight", c.ssm_d_inner / vh));
  return {};
}

// Picks a dense or a mixture-of-experts block for the layer. Hidden widths come from the gate
// tensor rather than the config, and the other matrices must agree with it.
Result<void> resolve_ffn(Resolver& r, std::uint64_t i, FfnTensors& t, bool always_moe) {
  const ModelConfig& c = r.c;
  auto gated = [&](std::string_view g, std::string_view u, std::string_view d, TensorView& gv, TensorView& uv,
                   TensorView& dv) -> Result<void> {
    // The gate is looked up without a fixed row count, since its ne1 defines the hidden width that
    // up and down are then held to.
    gv = TRY(layer_tensor(r.w, i, g));
    if (gv.ne0 != c.n_embd) return fail("tensor blk.{}.{}: rows of {} values, expected {}", i, g, gv.ne0, c.n_embd);
    uv = TRY(r.mat(i, u, c.n_embd, gv.ne1));
    dv = TRY(r.mat(i, d, gv.ne1, c.n_embd));
    return {};
  };
  // The first n_dense layers are dense and the rest use experts, unless always_moe overrides that.
  // A model without experts is dense throughout.
  t.moe = c.n_expert != 0 && (always_moe || i >= c.n_dense);
  if (always_moe && !t.moe)
    return fail("blk.{}: hyper-connection layers run a mixture-of-experts block, but the model has no experts", i);
  if (!t.moe) return gated("ffn_gate.weight", "ffn_up.weight", "ffn_down.weight", t.gate, t.up, t.down);

  const std::uint64_t ne = c.n_expert;
  if (c.n_expert_used == 0) return fail("blk.{}: mixture of experts with no experts used per token", i);
  t.router = TRY(r.mat(i, "ffn_gate_inp.weight", c.n_embd, ne));
  t.gate_exps = TRY(layer_tensor(r.w, i, "ffn_gate_exps.weight"));
  // ne is nonzero here because t.moe required it. Zero rows need their own test, as 0 is a
  // multiple of everything.
  if (t.gate_exps.ne0 != c.n_embd || t.gate_exps.ne1 % ne != 0 || t.gate_exps.ne1 == 0)
    return fail("tensor blk.{}.ffn_gate_exps.weight: {} x {} values, expected {} x a multiple of {}", i,
                t.gate_exps.ne0, t.gate_exps.ne1, c.n_embd, ne);
  // All experts are stacked in one tensor: 32768 rows over 64 experts give each a hidden width of
  // 512.
  const std::uint64_t ff = t.gate_exps.ne1 / ne;
  t.up_exps = TRY(r.mat(i, "ffn_up_exps.weight", c.n_embd, ff * ne));
  t.down_exps = TRY(r.mat(i, "ffn_down_exps.weight", ff, c.n_embd * ne));
  // The shared expert is optional and recognised by its up matrix; once that exists, its gate and
  // down matrices are required too.
  if (r.has(i, "ffn_up_shexp.weight")) {
    t.shared = true;
    TRY(gated("ffn_gate_shexp.weight", "ffn_up_shexp.weight", "ffn_down_shexp.weight", t.gate_sh, t.up_sh,
              t.down_sh));
    // A further optional gate for the shared expert, looked for only when that expert exists.
    if (r.has(i, "ffn_gate_inp_shexp.weight")) {
      t.shared_gate = true;
      t.gate_inp_sh = TRY(layer_tensor(r.w, i, "ffn_gate_inp_shexp.weight"));
      if (t.gate_inp_sh.ne0 != c.n_embd || t.gate_inp_sh.ne1 == 0)
        return fail("tensor blk.{}.ffn_gate_inp_shexp.weight: {} x {} values, expected {} x 1", i,
                    t.gate_inp_sh.ne0, t.gate_inp_sh.ne1, c.n_embd);
    }
  }
  return {};
}

// A hyper-connection mix: per-stream norm rows, down from the streams, up
// into at most the streams, an optional inject from the streams.
Result<HcTensors> resolve_hc(Resolver& r, const std::string& prefix) {
  // The streams lie end to end in one row: 4 streams of 1024 values make a width of 4096.
  const std::uint64_t width = r.c.hc_n * r.c.n_embd;
  // The prefix carries the full name up to the part, so the same code serves a layer's mixes and
  // the output head.
  auto get = [&](std::string_view part) { return weights_tensor(r.w, fmt::format("{}{}.weight", prefix, part)); };
  HcTensors t;
  TensorView norm = TRY(get("norm"));
  t.norm = weight_floats(r.owned, norm);
  t.down = TRY(get("down"));
  if (t.down.ne0 != width)
    return fail("tensor {}down.weight: rows of {} values, expected {} ({} streams of {})", prefix, t.down.ne0, width,
                r.c.hc_n, r.c.n_embd);
  t.up = TRY(get("up"));
  // The rows of down set the inner width, which up must take as its row length.
  if (t.up.ne0 != t.down.ne1 || t.up.ne1 > width)
    return fail("tensor {}up.weight: {} x {} values, expected rows of {} and at most {} rows", prefix, t.up.ne0,
                t.up.ne1, t.down.ne1, width);
  // A failed lookup here means the mix has no inject; it is not passed on as an error.
  if (auto inject = get("inject")) {
    // An inject whose product cannot run would silently write nothing back.
    if (inject->ne0 != width)
      return fail("tensor {}inject.weight: rows of {} values, expected {}", prefix, inject->ne0, width);
    t.has_inject = true;
    t.inject = *inject;
  }
  return t;
}

// Resolves one mHC mix, with `block` choosing the attention or the feed-forward one.
Result<MhcTensors> resolve_mhc(Resolver& r, std::uint64_t i, std::string_view block) {
  const std::uint64_t S = r.c.mhc_streams;
  MhcTensors t;
  const std::string w = fmt::format("{}.weight", block), b = fmt::format("{}.bias", block);
  t.w = TRY(layer_tensor(r.w, i, w));
  const std::uint64_t logits = t.w.ne1;
  // Each input row holds all the streams. The row count is either exactly 2S, or 2S plus a full S
  // x S matrix or more: with 4 streams, 8 or at least 24, while 9 to 23 are refused.
  if (t.w.ne0 != S * r.c.n_embd || (logits != 2 * S && logits < 2 * S + S * S))
    return fail("tensor blk.{}.{}: {} x {} values, expected rows of {} and {} or at least {} rows", i, w, t.w.ne0,
                logits, S * r.c.n_embd, 2 * S, 2 * S + S * S);
  t.bias = TRY(r.vec(i, b, 0));
  return t;
}

// Must run after read_ple, which fills the head lists and makes sure both have the same length.
Result<void> resolve_ple_table(Resolver& r, Model& m) {
  m.ple_table = TRY(weights_tensor(r.w, kPleTensorName));
  if (m.ple_table.ne0 != r.c.n_embd_ple)
    return fail("tensor {}: rows of {} values, expected {}", kPleTensorName, m.ple_table.ne0, r.c.n_embd_ple);
  for (std::size_t k = 0; k < m.ple_head_offsets.size(); ++k) {
    const std::uint64_t first = m.ple_head_offsets[k], count = m.ple_head_sizes[k];
    // Testing `first` before subtracting keeps the unsigned difference from wrapping, and first +
    // count is avoided because it could overflow. In a table of 1000 rows, a head at 900 with 200
    // rows fails because 200 > 100.
    if (first > m.ple_table.ne1 || count > m.ple_table.ne1 - first)
      return fail("tensor {}: head {} reads rows {}..{} of a table of {} rows", kPleTensorName, k, first,
                  first + count, m.ple_table.ne1);
  }
  return {};
}

Result<void> resolve_ple_block(Resolver& r, const Model& m, std::uint64_t i, PleBlockTensors& t) {
  const ModelConfig& c = r.c;
  const std::uint64_t width = c.hc_n * c.n_embd;
  // ple_source is set by read_ple, which runs only when the config gives a per-layer embedding
  // width.
  if (m.ple_source == PleSource::None)
    return fail("tensor blk.{}.ple_key.weight: the model has no per-layer embedding table", i);
  t.key = TRY(r.mat(i, "ple_key.weight", c.n_embd, width));
  t.value = TRY(layer_tensor(r.w, i, "ple_value.weight"));
  if (t.value.ne0 != c.n_embd)
    return fail("tensor blk.{}.ple_value.weight: rows of {} values, expected {}", i, t.value.ne0, c.n_embd);
  t.norm_key = TRY(r.vec(i, "ple_norm_key.weight", width));
  t.norm_query = TRY(r.vec(i, "ple_norm_query.weight", width));
  t.norm_conv = TRY(r.vec(i, "ple_norm_conv.weight", width));
  TensorView conv = TRY(layer_tensor(r.w, i, "ple_conv1d.weight"));
  // The four taps match the conv_kernel value that read_ple insists on.
  if (conv.ne0 * conv.ne1 < 4 * width)
    return fail("tensor blk.{}.ple_conv1d.weight: {} values, expected 4 taps for each of {} channels", i,
                conv.ne0 * conv.ne1, width);
  t.conv = weight_floats(r.owned, conv);
  // Set last, so a block is marked present only once every tensor in it has passed.
  t.present = true;
  return {};
}

// Guards the divisions and loops that follow, so it has to run before any layer is resolved.
// Attention and delta sizes are checked only if some layer of that kind exists; a pure attention
// model may leave the delta sizes at zero.
Result<void> check_sizes(const ModelConfig& c) {
  if (c.n_embd == 0) return fail("the model has an embedding width of 0");
  if (c.layers.size() < c.n_layer) return fail("the model lists {} layer kinds for {} layers", c.layers.size(), c.n_layer);
  bool attn = false, delta = false;
  // The conditional yields a reference to one of the two flags, and every kind other than Attn
  // counts as delta.
  for (std::uint64_t i = 0; i < c.n_layer; ++i) (c.layers[i] == LayerKind::Attn ? attn : delta) = true;
  // The zero tests come first so that the remainder is never taken by zero. Query heads must split
  // evenly over key/value heads: 32 over 8 passes, 32 over 6 does not.
  if (attn && (c.n_head == 0 || c.n_head_kv == 0 || c.head_dim == 0 || c.n_head % c.n_head_kv != 0))
    return fail("attention with {} query heads, {} key/value heads of {} values", c.n_head, c.n_head_kv, c.head_dim);
  if (attn && c.n_rot > c.head_dim) return fail("rotary width {} exceeds the head width {}", c.n_rot, c.head_dim);
  if (delta && (c.ssm_n_group == 0 || c.ssm_dt_rank == 0 || c.ssm_d_state == 0 || c.ssm_conv < 2 ||
                c.ssm_dt_rank % c.ssm_n_group != 0 || c.ssm_d_inner % c.ssm_dt_rank != 0))
    return fail("delta layers with {} key heads, {} value heads, inner size {}, state size {}, convolution {}",
                c.ssm_n_group, c.ssm_dt_rank, c.ssm_d_inner, c.ssm_d_state, c.ssm_conv);
  return {};
}

// Reads one required number. A missing key and a value that is no unsigned integer give different
// errors, both naming the key.
Result<std::uint64_t> ple_count(const GgufFile& f, const std::string& key) {
  auto it = f.metadata.find(key);
  if (it == f.metadata.end()) return fail("missing GGUF key {}", key);
  auto v = gguf_value_as_u64(it->second);
  if (!v) return std::unexpected(Error(key));
  return *v;
}

// As ple_count, but for an array: one unreadable element fails the whole list. An empty array
// gives an empty list, which read_ple then refuses by its size checks.
Result<std::vector<std::uint64_t>> ple_list(const GgufFile& f, const std::string& key) {
  auto it = f.metadata.find(key);
  if (it == f.metadata.end()) return fail("missing GGUF key {}", key);
  const GgufArray* arr = it->second.arr();
  if (!arr) return std::unexpected(Error(key));
  std::vector<std::uint64_t> out;
  for (const GgufValue& e : *arr) {
    auto v = gguf_value_as_u64(e);
    if (!v) return std::unexpected(Error(key));
    out.push_back(*v);
  }
  return out;
}

// Fills the ple fields of the model from metadata. Needs m.config and m.weights in place, and must
// come before resolve_ple_table and resolve_ple_block.
Result<void> read_ple(const GgufFile& f, Model& m) {
  const std::string& arch = m.config.arch;
  auto key = [&](std::string_view k) { return fmt::format("{}.ple.{}", arch, k); };
  const std::uint64_t heads = TRY(ple_count(f, key("heads_per_ngram")));
  const std::uint64_t ngram = TRY(ple_count(f, key("ngram_size")));
  if (ngram != 3 || heads == 0) return fail("unsupported PLE geometry");
  if (TRY(ple_count(f, key("conv_kernel"))) != 4) return fail("unsupported PLE geometry");
  // The view is dropped; this call only fails early when the table does not exist.
  TRY(weights_tensor(m.weights, kPleTensorName));
  auto t = f.tensors.find(std::string(kPleTensorName));
  // Direct row reads need the table to be listed in this file and its shard to support them;
  // otherwise rows come from the mapping.
  m.ple_source = t != f.tensors.end() && shard_direct_rows(f, t->second.shard) ? PleSource::Direct : PleSource::Map;
  m.ple_multipliers = TRY(ple_list(f, key("layer_multipliers")));
  m.ple_head_offsets = TRY(ple_list(f, key("head_offsets")));
  m.ple_head_sizes = TRY(ple_list(f, key("head_vocab_sizes")));
  m.ple_eos_token = TRY(ple_count(f, key("eos_token_id")));
  m.ple_heads_per_ngram = heads;
  bool ok = m.ple_multipliers.size() == 3 && m.ple_head_offsets.size() == 2 * heads &&
            m.ple_head_sizes.size() == m.ple_head_offsets.size();
  for (std::uint64_t s : m.ple_head_sizes) ok = ok && s != 0;
  // The rows read by all heads, joined, must fill one embedding: 4 heads per n-gram give 8
  // offsets, and 8 rows of 256 values fit an n_embd of 2048.
  ok = ok && m.ple_head_offsets.size() * m.config.n_embd_ple == m.config.n_embd;
  if (!ok) return fail("bad PLE metadata");
  return {};
}

}  // namespace

// The order of steps matters: views taken further down point at whatever data the weights hold
// then, so repacking, drafts and adapters all come first.
Result<Model> load_model(const GgufFile& file, bool fast_cpu, std::span<const std::pair<std::string, float>> lora,
                         const GgufFile* companion, bool cpu_rows) {
  Model m;
  m.config = TRY(read_model_config(file));
  m.identity = model_identity(file, m.config);
  m.fast_cpu = fast_cpu;
  const DraftCompanion drafts = classify_companion(m.config, companion);
  m.weights = TRY(build_model_weights(file, drafts.head(), m.config));
  if (fast_cpu) repack_ptq1_for_cpu(m.weights);
  TRY(attach_draft(m, drafts));
  if (!TRY(check_tensor_types(m.weights, m.config.n_layer)) && m.config.n_nextn != 0) {
    log_line("note: the MTP (nextn) layer has a quant type this engine does not support; loading without MTP");
    // A zero here makes the MTP step at the end skip its block.
    m.config.n_nextn = 0;
  }
  // Adapters attach before any view is taken, so that the products see the
  // merged copies and the deltas are found under the views they use.
  if (!lora.empty()) TRY(attach_lora(m.weights, fast_cpu, m.config.n_expert, lora, m.lora));
  // The last argument is true when packed rows were asked for without fast_cpu.
  if (fast_cpu || cpu_rows) m.packed_rows = pack_rows_for_cpu(m.weights, !fast_cpu);
  const ModelConfig& c = m.config;

  m.token_embd = TRY(weights_tensor(m.weights, "token_embd.weight"));
  if (m.token_embd.ne0 != c.n_embd)
    return fail("tensor token_embd.weight: rows of {} values, expected {}", m.token_embd.ne0, c.n_embd);
  if (m.token_embd.ne1 == 0) return fail("tensor token_embd.weight has no rows");
  {
    // Page the embedding table in before the first token.
    std::uint8_t sink = 0;
    // One byte per 4096 is enough to fault in each page: a 1 MiB table takes 256 reads. The
    // volatile access stops the compiler from dropping them.
    for (std::uint64_t at = 0; at < m.token_embd.len; at += 4096)
      sink ^= reinterpret_cast<const volatile std::uint8_t*>(m.token_embd.data)[at];
    // Gives the result a visible use; being atomic, it can be stored to by loads running on
    // several threads at once.
    static std::atomic<std::uint8_t> keep;
    keep.store(sink, std::memory_order_relaxed);
  }

  // The output norm is required for a model without per-layer embeddings and optional for one with
  // them.
  if (c.n_embd_ple == 0) {
    TensorView norm = TRY(weights_tensor(m.weights, "output_norm.weight"));
    m.output_norm = weight_floats(m.owned_floats, norm);
  } else {
    TRY(read_ple(file, m));
    if (has_weight(m.weights, "output_norm.weight"))
      m.output_norm = weight_floats(m.owned_floats, TRY(weights_tensor(m.weights, "output_norm.weight")));
  }
  if (has_weight(m.weights, "output.weight")) {
    m.output = TRY(weights_tensor(m.weights, "output.weight"));
    if (m.output.ne0 != c.n_embd)
      return fail("tensor output.weight: rows of {} values, expected {}", m.output.ne0, c.n_embd);
  } else {
    // Without its own output matrix the model reuses the embedding table, whose row width was
    // checked above.
    m.output = m.token_embd;
  }

  TRY(check_sizes(c));
  Resolver r{c, m.weights, m.owned_floats};
  if (c.n_embd_ple != 0) TRY(resolve_ple_table(r, m));
  const bool hc = c.hc_n != 0;
  if (hc) {
    // The hyper-connection head has no output norm and no fallback to the
    // embedding table.
    if (!has_weight(m.weights, "output.weight")) return fail("missing tensor {}", "output.weight");
    m.output_hc = TRY(resolve_hc(r, "output_hc_"));
  }
  // Sized once up front, so the reference `t` taken in each pass stays valid.
  m.layer.resize(c.n_layer);
  for (std::uint64_t i = 0; i < c.n_layer; ++i) {
    LayerTensors& t = m.layer[i];
    t.kind = c.layers[i];
    // Hyper-connection layers carry norms inside their own mixes, so the two plain layer norms are
    // not looked up.
    if (!hc) {
      t.attn_norm = TRY(r.vec(i, "attn_norm.weight", 0));
      t.ffn_norm = TRY(r.vec(i, "post_attention_norm.weight", 0));
    }
    if (t.kind == LayerKind::Attn) {
      TRY(resolve_attn(r, i, t.attn));
      m.has_indexer = m.has_indexer || t.attn.indexer;
    } else {
      TRY(resolve_delta(r, i, t.delta));
    }
    TRY(resolve_ffn(r, i, t.ffn, hc));
    if (hc) {
      t.hc_attn = TRY(resolve_hc(r, fmt::format("blk.{}.hc_attn_", i)));
      t.hc_ffn = TRY(resolve_hc(r, fmt::format("blk.{}.hc_ffn_", i)));
      if (r.has(i, "ple_key.weight")) TRY(resolve_ple_block(r, m, i, t.ple));
    } else if (c.mhc_streams != 0 && i < c.mhc_layer_kinds.size() && c.mhc_layer_kinds[i] != 0) {
      // Reached only for layers marked nonzero in mhc_layer_kinds; a list shorter than the layer
      // count leaves the remaining layers plain.
      t.mhc_attn = TRY(resolve_mhc(r, i, "mhc_attn"));
      t.mhc_ffn = TRY(resolve_mhc(r, i, "mhc_ffn"));
    }
  }
  // The MTP block of a plain-stream model. It only feeds drafts: a block
  // that cannot be read (a companion file with part of it, say) leaves the
  // model without MTP drafts rather than failing the load.
  if (c.n_nextn > 0 && !hc && r.has(c.n_layer, "nextn.eh_proj.weight")) {
    const std::uint64_t n = c.n_layer;
    // Wrapped in a lambda called at once so that TRY returns from the lambda and not from
    // load_model. That turns a failure in here into the note below.
    auto block = [&]() -> Result<MtpTensors> {
      MtpTensors mt;
      mt.layer.attn_norm = TRY(r.vec(n, "attn_norm.weight", 0));
      mt.layer.ffn_norm = TRY(r.vec(n, "post_attention_norm.weight", 0));
      TRY(resolve_attn(r, n, mt.layer.attn));
      TRY(resolve_ffn(r, n, mt.layer.ffn, false));
      // Takes two embedding-wide vectors joined into one row: with n_embd 4096, rows of 8192
      // values in and 4096 out.
      mt.eh_proj = TRY(r.mat(n, "nextn.eh_proj.weight", 2 * c.n_embd, c.n_embd));
      mt.enorm = TRY(r.vec(n, "nextn.enorm.weight", c.n_embd));
      mt.hnorm = TRY(r.vec(n, "nextn.hnorm.weight", c.n_embd));
      mt.shared_head_norm = TRY(r.vec(n, "nextn.shared_head_norm.weight", c.n_embd));
      return mt;
    }();
    if (block)
      m.mtp = std::move(*block);
    else
      logf("note: the MTP block of layer {} cannot be used ({:#}); decoding without MTP drafts", n, block.error());
  }
  return m;
}

// Allocates the state of one sequence of up to n_ctx positions, one cache per listed layer.
// Attention caches start empty with room reserved, while delta and convolution states have a fixed
// size and start at zero.
SequenceState alloc_layer_caches(const Model& model, std::uint64_t n_ctx) {
  const ModelConfig& c = model.config;
  SequenceState s;
  const std::uint64_t channels = c.ssm_d_inner + 2 * c.ssm_n_group * c.ssm_d_state;
  // A model without delta layers may have a rank of 0, so the divisor is raised to 1.
  const std::uint64_t hv = c.ssm_d_inner / std::max<std::uint64_t>(c.ssm_dt_rank, 1);
  const std::uint64_t kvw = c.n_head_kv * c.head_dim;
  for (std::size_t i = 0; i < c.layers.size(); ++i) {
    if (c.layers[i] == LayerKind::Attn) {
      AttnCache a;
      // Reserving the full context up front lets the cache grow to n_ctx positions without moving.
      // With 8 heads of 128 values and 4096 positions, the keys take 4194304 floats, or 16 MiB.
      a.k.reserve(n_ctx * kvw);
      a.v.reserve(n_ctx * kvw);
      // c.layers may be longer than model.layer, hence the bounds test.
      if (i < model.layer.size() && model.layer[i].attn.indexer) a.idx_k.reserve(n_ctx * c.idx_head_dim);
      s.layers.emplace_back(std::move(a));
    } else {
      DeltaCache d;
      // A convolution of ssm_conv taps needs only the previous ssm_conv - 1 inputs: 4 taps over
      // 1280 channels keep 3840 floats.
      d.conv.assign(channels * (c.ssm_conv > 0 ? c.ssm_conv - 1 : 0), 0.0f);
      d.state.assign(c.ssm_d_state * c.ssm_dt_rank * hv, 0.0f);
      s.layers.emplace_back(std::move(d));
    }
  }
  // Nine rows of every PLE block (of one, when no layer carries it).
  if (c.n_embd_ple != 0)
    s.ple_conv_state.assign(9 * c.hc_n * c.n_embd * std::max<std::uint64_t>(ple_block_count(model), 1), 0.0f);
  // Rows of one position that grow with it: attention scores and visible
  // positions, indexer block scores and ranks.
  // A step's attention on the pool (attention_heads_room: its scores,
  // and per run its largest scores and sums); a counter of runs and one per
  // key group. One head alone takes a row of scores.
  const HeadsRoom heads = attention_heads_room(model, static_cast<std::size_t>(n_ctx) + 1);
  s.scratch.scores.reserve(std::max<std::size_t>(heads.scores, n_ctx + 1));
  s.scratch.score_max.reserve(heads.run_max);
  s.scratch.head_sync.reserve(2 + c.n_head);
  s.scratch.positions.reserve(n_ctx);
  // One entry per block of 4 positions, counting a partial last block: 10 positions need 3.
  s.scratch.idx_scores.reserve(n_ctx / 4 + 1);
  // Sized for the larger of its two uses, ranking experts and ranking indexer blocks.
  s.scratch.order.reserve(std::max<std::uint64_t>(c.n_expert, n_ctx / 4 + 1));
  return s;
}

// Counts what alloc_layer_caches reserves per position. Delta layers are skipped because their
// state does not grow. For 32 attention layers of 8 heads of 128 values, 2 * 1024 * 32 floats make
// 256 KiB.
std::uint64_t state_bytes_per_position(const Model& model) {
  const ModelConfig& c = model.config;
  std::uint64_t floats = 0;
  for (std::size_t i = 0; i < c.layers.size(); ++i) {
    if (c.layers[i] != LayerKind::Attn) continue;
    floats += 2 * c.n_head_kv * c.head_dim;
    if (i < model.layer.size() && model.layer[i].attn.indexer) floats += c.idx_head_dim;
  }
  return 4 * floats;
}

// Returns a sequence to its starting state without giving up memory, so it can be reused for a new
// prompt.
void reset_layer_caches(SequenceState& s) {
  for (LayerCache& layer : s.layers) {
    if (auto* a = std::get_if<AttnCache>(&layer)) {
      // clear drops the length but keeps the reserved capacity. Delta states below are zeroed in
      // place instead, because their size must stay as allocated.
      a->k.clear();
      a->v.clear();
      a->idx_k.clear();
    } else {
      auto& d = std::get<DeltaCache>(layer);
      std::fill(d.conv.begin(), d.conv.end(), 0.0f);
      std::fill(d.state.begin(), d.state.end(), 0.0f);
    }
  }
  std::fill(s.ple_conv_state.begin(), s.ple_conv_state.end(), 0.0f);
  s.n_past = 0;
  s.next_pos = RopePosition{};
  // -1 is no token id, so it marks that no earlier tokens exist.
  s.ple_history = {-1, -1};
}

// Index n_layer stands for the MTP block when one was loaded; anything beyond gives null. The
// pointer refers into the model and lasts only as long as it does.
const LayerTensors* layer_tensors(const Model& model, std::uint64_t i) {
  if (i < model.layer.size()) return &model.layer[i];
  if (i == model.config.n_layer && model.mtp) return &model.mtp->layer;
  return nullptr;
}

std::uint64_t host_ram_bytes(const Model& model) {
  // Decoded copies of vectors stored in other encodings than aligned F32.
  std::uint64_t n = lora_host_ram_bytes(model.lora);
  // A draft is a model of its own, so its total is added by recursion.
  if (model.draft) n += host_ram_bytes(*model.draft);
  for (const auto& v : model.owned_floats) n += 4 * v.size();
  // Overrides are counted by their stored bytes, since they may be in any encoding.
  for (const auto& [name, view] : model.weights.overrides) n += view.len;
  return n;
}

}  // namespace torvex

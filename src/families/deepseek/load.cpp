/*
 * Loads a model from an opened GGUF file and keeps per-device mirrors of its key-value rows in
 * step with the state held on the host. Loading checks tensor shapes against a table derived from
 * the hyperparameters, fills the layers, then creates mirrors when the run allows them. A mirror
 * is one growing array of half-float rows, with id lists that say which row belongs to which layer
 * and position. The host rows in layer_kv are the source: code that cuts or clears them finishes
 * with deepseek_reset_state, which renumbers the rows before deepseek_visible_rows hands out ids
 * again.
 */
#include "families/deepseek/deepseek.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/half.hpp"
#include "base/invariant.hpp"
#include "base/run_env.hpp"
#include "family_ops/load.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "mat/device.hpp"

namespace torvex {
namespace {

std::string blk(std::uint64_t i, std::string_view suffix) { return fmt::format("blk.{}.{}", i, suffix); }

// The tensor's row length and row count (the product of the other
// dimensions) against the table's entry.
Result<void> check_shape(const GgufFile& file, const std::string& name, const std::vector<std::uint64_t>& dims) {
  // Dimensions {64, 32, 8} give a row length of 64 and 32 * 8 = 256 rows. An empty list gives row
  // length 0 and one row.
  std::uint64_t rows = 1;
  for (std::size_t i = 1; i < dims.size(); ++i) rows *= dims[i];
  return check_tensor_shape(file, name, dims.empty() ? 0 : dims[0], rows);
}

// Pairs each read with a shape check against the table. It holds references, so the file and the
// table must outlive it.
struct Loader {
  const GgufFile& file;
  const std::vector<DeepseekTensor>& table;

  const std::vector<std::uint64_t>& dims_of(const std::string& name) const {
    for (const DeepseekTensor& t : table)
      if (t.name == name) return t.dims;
    // A name absent from the table is a mismatch in the code, not a bad file, so it ends here
    // instead of in a failed Result. Names used by the loader and those from deepseek_tensor_names
    // must change together.
    invariant_broken(fmt::format("deepseek41: {} is not in the tensor table", name));
  }
  Result<Mat> mat(const std::string& name) const {
    TRY(check_shape(file, name, dims_of(name)));
    return load_mat(file, name);
  }
  Result<Mat> split(const std::string& name, std::uint64_t n) const {
    TRY(check_shape(file, name, dims_of(name)));
    return load_mat_split(file, name, n);
  }
  Result<std::vector<float>> vec(const std::string& name) const {
    TRY(check_shape(file, name, dims_of(name)));
    return load_f32_tensor(file, name);
  }
  Result<HcBlock> hc(std::uint64_t i, std::string_view site) const {
    HcBlock b;
    b.fn = TRY(mat(blk(i, fmt::format("hc_{}_fn.weight", site))));
    const std::vector<float> base = TRY(vec(blk(i, fmt::format("hc_{}_base.weight", site))));
    const std::vector<float> scale = TRY(vec(blk(i, fmt::format("hc_{}_scale.weight", site))));
    // copy_n takes its count from the block's own arrays, not from the vectors read, so the
    // table's shapes must give at least that many values.
    std::copy_n(base.begin(), b.base.size(), b.base.begin());
    std::copy_n(scale.begin(), b.scale.size(), b.scale.begin());
    return b;
  }
};

// Bytes of the layer's two-dimensional expert tensors (the stacked
// three-dimensional ones the table asks for count 0).
std::uint64_t flat_expert_bytes(const GgufFile& file, std::uint64_t i) {
  // The trailing dot keeps layer 1 from also matching the tensors of layers 10 to 19.
  const std::string prefix = fmt::format("blk.{}.", i);
  std::uint64_t sum = 0;
  for (const auto& [name, t] : file.tensors) {
    if (!name.starts_with(prefix) || name.find("_exps") == std::string::npos || t.dims.size() != 2) continue;
    if (auto b = tensor_bytes(file, t)) sum += b->size();
  }
  return sum;
}

}  // namespace

Result<DeepseekModel> deepseek_load_model(const GgufFile& file) {
  DeepseekModel m;
  m.hparams = TRY(deepseek_read_hparams(file));
  const DeepseekHparams& h = m.hparams;
  const std::vector<DeepseekTensor> table = deepseek_tensor_names(h);
  const Loader ld{file, table};
  m.layers.resize(h.n_layer);
  for (std::uint64_t i = 0; i < h.n_layer; ++i) {
    DeepseekLayer& L = m.layers[i];
    // Runs before this layer's own tensors are loaded. A layer whose expert tensors are all
    // stacked passes 0.
    advance_device_cursor(flat_expert_bytes(file, i));
    // A layer whose kv_src names another layer reads that layer's compressed rows, so it needs no
    // compressor of its own and these members stay empty.
    if (h.kv_src[i] == static_cast<std::int32_t>(i)) {
      L.attn_compressor_kv = TRY(ld.mat(blk(i, "attn_compressor_kv.weight")));
      if (h.compress_codes[i] == 2) L.attn_compressor_gate = TRY(ld.mat(blk(i, "attn_compressor_gate.weight")));
      L.attn_compressor_norm = TRY(ld.vec(blk(i, "attn_compressor_norm.weight")));
    }
    if (h.engram && std::find(h.engram->ple_layers.begin(), h.engram->ple_layers.end(), i) !=
                        h.engram->ple_layers.end()) {
      L.engram_kv = TRY(ld.mat(blk(i, "engram_kv.weight")));
      L.engram_gate = TRY(ld.vec(blk(i, "engram_gate.weight")));
    }
    L.attn_norm = TRY(ld.vec(blk(i, "attn_norm.weight")));
    L.attn_sinks = TRY(ld.vec(blk(i, "attn_sinks.weight")));
    L.attn_q_a_norm = TRY(ld.vec(blk(i, "attn_q_a_norm.weight")));
    L.attn_kv_a_norm = TRY(ld.vec(blk(i, "attn_kv_a_norm.weight")));
    L.attn_q_a = TRY(ld.mat(blk(i, "attn_q_a.weight")));
    L.attn_q_b = TRY(ld.mat(blk(i, "attn_q_b.weight")));
    L.attn_kv = TRY(ld.mat(blk(i, "attn_kv.weight")));
    L.attn_output_a = TRY(ld.split(blk(i, "attn_output_a.weight"), h.n_groups));
    L.attn_output_b = TRY(ld.mat(blk(i, "attn_output_b.weight")));
    L.hc_attn = TRY(ld.hc(i, "attn"));
    L.hc_ffn = TRY(ld.hc(i, "ffn"));
    L.ffn_norm = TRY(ld.vec(blk(i, "ffn_norm.weight")));
    L.ffn_gate_inp = TRY(ld.mat(blk(i, "ffn_gate_inp.weight")));
    L.exp_probs_b = TRY(ld.vec(blk(i, "exp_probs_b.bias")));
    L.ffn_gate_exps = TRY(ld.mat(blk(i, "ffn_gate_exps.weight")));
    L.ffn_up_exps = TRY(ld.mat(blk(i, "ffn_up_exps.weight")));
    L.ffn_down_exps = TRY(ld.mat(blk(i, "ffn_down_exps.weight")));
    L.ffn_gate_shexp = TRY(ld.mat(blk(i, "ffn_gate_shexp.weight")));
    L.ffn_up_shexp = TRY(ld.mat(blk(i, "ffn_up_shexp.weight")));
    L.ffn_down_shexp = TRY(ld.mat(blk(i, "ffn_down_shexp.weight")));
    // The compress code doubles as the group size in the functions below. Zero means no
    // compression, and such a layer gets its rope without the yarn variant.
    const bool compressed = h.compress_codes[i] != 0;
    L.rope = rope_yarn_for_layer({.yarn = compressed,
                                  .n_rot = h.n_rot,
                                  .rope_freq_base = h.rope_freq_base,
                                  .yarn_freq_base = h.compress_rope_freq_base,
                                  .scaling_factor = h.rope_scaling_factor,
                                  .original_context = h.rope_orig_ctx,
                                  .beta_fast = h.yarn_beta_fast,
                                  .beta_slow = h.yarn_beta_slow});
  }
  if (h.engram) {
    const EngramConfig& e = *h.engram;
    const auto it = file.tensors.find("per_layer_token_embd.weight");
    if (it == file.tensors.end()) return fail("missing tensor per_layer_token_embd.weight");
    // The row length must match exactly, while the row count is left to the file and is held only
    // to the head ranges checked next.
    const std::vector<std::uint64_t>& d = it->second.dims;
    if (d.size() != 2 || d[0] != e.n_embd_ple)
      return fail("tensor per_layer_token_embd.weight has shape [{}], expected [{}, rows]", fmt::join(d, ", "),
                  e.n_embd_ple);
    // Every head's rows must lie inside the table the hash indexes.
    for (std::size_t c = 0; c < e.head_offsets.size(); ++c) {
      const std::uint64_t end = e.head_offsets[c] + e.head_vocab_sizes[c];
      // The second test catches a sum that wrapped around 64 bits. With 140 rows, offset 100 and
      // size 50 end at 150 and are refused.
      if (end > d[1] || end < e.head_offsets[c])
        return fail("deepseek41.ple.head_offsets entry {}: rows {} .. {} lie past the {} rows of "
                    "per_layer_token_embd.weight",
                    c, e.head_offsets[c], end, d[1]);
    }
    m.per_layer_token_embd = TRY(load_mat_host(file, "per_layer_token_embd.weight"));
  }
  // This tensor goes through load_mat_host instead of Loader::mat, so its shape check has to be
  // called here.
  TRY(check_shape(file, "token_embd.weight", ld.dims_of("token_embd.weight")));
  m.token_embd = TRY(load_mat_host(file, "token_embd.weight"));
  m.output_norm = TRY(ld.vec("output_norm.weight"));
  m.output = TRY(ld.mat("output.weight"));
  m.layer_kv.assign(h.n_layer, {});
  m.switches = read_family_switches("TORVEX_DS");
  m.trace = m.switches.trace;
  m.cpu_share = 0.5f;
  // The attention mirrors: one per device that holds a layer's attn_q_b.
  m.layer_state.assign(h.n_layer, 0);
  for (std::uint64_t i = 0; i < h.n_layer; ++i) {
    const auto& qb = m.layers[i].attn_q_b.handle;
    // The bits above the low 24 of a handle are the device index: 0x02000005 gives 2. Layers with
    // no handle, or with the streamed one, stay on index 0.
    if (qb && *qb != kStreamedHandle) m.layer_state[i] = *qb >> 24;
  }
  // Rounds up to a multiple of 64: a head_dim of 80 gives 143 / 64 = 2, hence 128.
  const std::uint64_t kv_width = (h.head_dim + 63) / 64 * 64;
  // When one of these conditions fails, states stays empty and deepseek_visible_rows returns
  // nullopt for each layer.
  if (hybrid_gpu_status() && !run_switch("TORVEX_DS_CPU_ATTN") && kv_width <= 512 && h.n_head % 4 == 0) {
    std::uint64_t count = 1;
    // States are indexed by device index, so the count is the highest index plus one, and an index
    // that no layer uses still gets a state.
    for (std::uint64_t s : m.layer_state) count = std::max(count, s + 1);
    for (std::uint64_t s = 0; s < count; ++s) {
      auto st = std::make_unique<DeepseekState>();
      st->kv_width = kv_width;
      // A row is kv_width values followed by one value per head.
      st->stride = h.n_head + kv_width;
      st->window_row_ids.assign(h.n_layer, {});
      st->comp_row_ids.assign(h.n_layer, {});
      m.states.push_back(std::move(st));
    }
  }
  // Needs layer_kv, layer_state and states in place. It writes the sink rows, so the mirrors are
  // usable before the first position runs.
  deepseek_reset_state(m);
  return m;
}

// Appends one row as half floats and returns its index. Values past the stride are dropped and a
// short row is filled with zeros, so the array stays a whole number of rows and the division below
// is exact.
std::uint32_t state_push_row(DeepseekState& st, std::span<const float> values) {
  const auto id = static_cast<std::uint32_t>(st.rows.size() / st.stride);
  for (float v : values.first(std::min<std::size_t>(values.size(), st.stride))) st.rows.push_back(f32_to_f16(v));
  st.rows.resize((std::size_t{id} + 1) * st.stride, 0);
  return id;
}

// Rebuilds every mirror from the host rows. All earlier row ids become invalid, which is why the
// id lists are replaced in the same pass.
void deepseek_reset_state(DeepseekModel& m) {
  const DeepseekHparams& h = m.hparams;
  for (std::size_t s = 0; s < m.states.size(); ++s) {
    DeepseekState& st = *m.states[s];
    std::vector<bool> marked(h.n_layer, false);
    // Marks the source layers whose compressed rows are read by a layer on this device. The source
    // may itself sit on another device, so its rows can end up in several mirrors. A negative
    // kv_src counts as layer 0.
    for (std::uint64_t l = 0; l < h.n_layer; ++l)
      if (m.layer_state[l] == s) marked[static_cast<std::size_t>(std::max<std::int32_t>(0, h.kv_src[l]))] = true;
    st.rows.clear();
    st.sink_row_ids.clear();
    st.synced_rows = 0;
    std::vector<float> sink(st.kv_width + h.n_head, 0.0f);
    for (std::uint64_t l = 0; l < h.n_layer; ++l) {
      const std::vector<float>& sinks = m.layers[l].attn_sinks;
      // The key-value part of the sink row stays zero and only the per-head tail changes from
      // layer to layer. Heads past the end of the sinks get zero.
      for (std::uint64_t k = 0; k < h.n_head; ++k) sink[st.kv_width + k] = k < sinks.size() ? sinks[k] : 0.0f;
      st.sink_row_ids.push_back(state_push_row(st, sink));
    }
    std::vector<std::vector<std::int32_t>> comp(h.n_layer), window(h.n_layer);
    for (std::uint64_t j = 0; j < h.n_layer; ++j) {
      const DeepseekLayerKv& kv = m.layer_kv[j];
      if (marked[j])
        for (const std::vector<float>& row : kv.compressed)
          comp[j].push_back(static_cast<std::int32_t>(state_push_row(st, row)));
      if (m.layer_state[j] == s && !kv.raw.empty()) {
        const std::size_t g = kv.raw.size();
        // Positions that have left the window get -1 instead of a row, so the list index remains
        // the position. With a window of 4 and 10 raw rows, positions 0 to 5 get -1 and 6 to 9 get
        // rows.
        for (std::size_t k = 0; k < g; ++k)
          window[j].push_back(k + h.window < g ? -1 : static_cast<std::int32_t>(state_push_row(st, kv.raw[k])));
      }
    }
    st.comp_row_ids = std::move(comp);
    st.window_row_ids = std::move(window);
  }
}

bool deepseek_state_needs_rebuild(const DeepseekModel& m) {
  const DeepseekHparams& h = m.hparams;
  std::uint64_t C = 0;
  for (const DeepseekLayerKv& kv : m.layer_kv) C += kv.compressed.size();
  // Rows that leave the window stay in the mirror until a rebuild. A fresh one holds at most C
  // rows plus a window and a sink per layer, so it lies under this budget. With C = 100, a window
  // of 128 and 4 layers the budget is 2 * (100 + 516) + 4096 = 5328 rows.
  const std::uint64_t budget = 2 * (C + (h.window + 1) * h.n_layer) + 4096;
  for (const auto& st : m.states)
    if (st->rows.size() / st->stride > budget) return true;
  return false;
}

// Lists the mirror rows that each of the n positions from p attends to: the sink, the raw window,
// then the compressed groups. A layer without a mirror gives nullopt.
std::optional<VisibleRows> deepseek_visible_rows(const DeepseekModel& m, std::size_t layer, std::uint64_t p,
                                                 std::size_t n) {
  if (layer >= m.layer_state.size() || m.layer_state[layer] >= m.states.size()) return std::nullopt;
  const DeepseekHparams& h = m.hparams;
  const DeepseekState& S = *m.states[m.layer_state[layer]];
  const auto src = static_cast<std::size_t>(std::max<std::int32_t>(0, h.kv_src[layer]));
  const std::uint64_t R = h.compress_codes[layer];
  const std::vector<std::int32_t>& window = S.window_row_ids[layer];
  std::vector<std::vector<std::int32_t>> lists(n);
  VisibleRows v;
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t X = p + t;
    // The rows of these positions must be in the window list before this call.
    if (X >= window.size()) invariant_broken(fmt::format("deepseek41 layer {}: position {} has no row", layer, X));
    std::vector<std::int32_t>& list = lists[t];
    list.push_back(static_cast<std::int32_t>(S.sink_row_ids[layer]));
    if (h.window > 0) {
      // For position 9 and a window of 4 this starts at 6. The test comes first because the
      // unsigned subtraction would wrap for early positions.
      const std::uint64_t Z = X + 1 < h.window ? 0 : X + 1 - h.window;
      for (std::uint64_t k = Z; k <= X; ++k) list.push_back(window[k]);
    }
    // Only groups complete at this position are visible: position 9 with groups of 4 sees 10 / 4 =
    // 2, even if later positions have completed more.
    const std::uint64_t I =
        R == 0 ? 0 : std::min<std::uint64_t>((X + 1) / R, S.comp_row_ids[src].size());
    for (std::uint64_t c = 0; c < I; ++c) list.push_back(S.comp_row_ids[src][c]);
    v.width = std::max<std::uint64_t>(v.width, list.size());
  }
  for (const auto& list : lists) {
    v.ids.insert(v.ids.end(), list.begin(), list.end());
    // Shorter lists are padded with id 0, which is also a real row, so readers must use counts to
    // find where a list ends.
    v.ids.resize(v.ids.size() + (v.width - list.size()), 0);
    v.counts.push_back(static_cast<std::uint32_t>(list.size()));
  }
  return v;
}

// The host rows are cleared first, because the reset refills the mirrors from them.
void deepseek_new_sequence(DeepseekModel& m) {
  for (DeepseekLayerKv& kv : m.layer_kv) kv = {};
  deepseek_reset_state(m);
  m.history.clear();
}

// Cuts the sequence to its first n positions. False means the state is unchanged, either because n
// exceeds what is held or because a group stands in the way.
bool deepseek_keep_positions(DeepseekModel& m, std::size_t n) {
  const std::size_t held = m.history.size();
  if (n >= held) return n == held;
  const DeepseekHparams& h = m.hparams;
  // All layers are checked before any is cut, so a refusal cannot leave them at different lengths.
  for (std::uint64_t i = 0; i < h.n_layer; ++i) {
    const std::uint64_t R = h.compress_codes[i];
    if (R == 0 || h.kv_src[i] != static_cast<std::int32_t>(i)) continue;
    // The rows of a group are pooled when it completes: a cut inside a
    // completed group cannot be undone.
    if (n % R != 0 && m.layer_kv[i].compressed.size() > n / R) return false;
  }
  for (std::uint64_t i = 0; i < h.n_layer; ++i) {
    DeepseekLayerKv& kv = m.layer_kv[i];
    kv.raw.resize(n);
    const std::uint64_t R = h.compress_codes[i];
    if (R == 0 || h.kv_src[i] != static_cast<std::int32_t>(i)) continue;
    // For n = 10 and groups of 4, two compressed rows stay and the 10 % 4 = 2 first entries of the
    // open group remain pending.
    kv.compressed.resize(std::min<std::size_t>(kv.compressed.size(), n / R));
    kv.pending_kv.resize(n % R);
    kv.pending_gate.resize(n % R);
  }
  m.history.resize(n);
  // The mirrors hold rows of the dropped positions: rebuilt from the kept ones.
  deepseek_reset_state(m);
  return true;
}

}  // namespace torvex

// The load of one device shard: refusals first, then the layers, the output
// head, the scratch and step buffers, in a fixed order; all or nothing.
#include <algorithm>
#include <map>
#include <string>

#include <fmt/ranges.h>

#include "backend/kernel_names.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "gguf/model_file.hpp"
#include "gguf/reader.hpp"
#include "gpu_model/dflash.hpp"
#include "gpu_model/gpu_model.hpp"
#include "gpu_model/hadamard_upload.hpp"
#include "gpu_model/memory_plan.hpp"
#include "gpu_model/prefill.hpp"
#include "gpu_model/prefix_reuse.hpp"
#include "gpu_model/stages.hpp"
#include "host_attn/host_attn.hpp"
#include "model/layers.hpp"
#include "model/tensors.hpp"
#include "weights/residency.hpp"

namespace torvex {
namespace {

// Types with no GPU path are refused under any name, while F16 is refused by name:
// blk.0.ffn_up_exps.weight in F16 fails on the "_exps." part and a "dflash." tensor on its prefix,
// but blk.0.attn_q.weight in F16 passes.
bool refused_type(QuantType t, std::string_view name) {
  switch (t) {
    case QuantType::Q1_0:
    case QuantType::PQ2_0:
    case QuantType::PTQ1R:
    case QuantType::Q8_1:
    case QuantType::Q8K:
    case QuantType::MXFP4:
      return true;
    case QuantType::F16:
      return name.find("_exps.") != std::string_view::npos || name.starts_with("dflash.");
    default:
      return false;
  }
}

// Every tensor of the file in name order, but the per-layer-embedding table
// and tensors of unknown type ids.
Result<void> check_weight_types(const GgufFile& file, std::string_view backend) {
  for (const auto& [name, info] : file.tensors) {
    if (name == "per_layer_token_embd.weight") continue;
    auto type = quant_type_from_ggml(info.ggml_type);
    if (!type) continue;
    // The first refused tensor ends the load, before any device memory is allocated.
    if (refused_type(*type, name))
      return fail("tensor {} has type {}, which the {} backend does not support yet", name, quant_type_name(*type),
                  backend);
  }
  return {};
}

// Shapes the device code would index past its arrays with, or divide by
// zero with; the CPU load accepts some of them.
Result<void> check_shapes(const Model& m) {
  const ModelConfig& c = m.config;
  bool attention = false, recurrent = false;
  // Any kind other than Attn counts as recurrent, so a model that mixes both kinds goes through
  // both groups of checks below.
  for (LayerKind k : c.layers) (k == LayerKind::Attn ? attention : recurrent) = true;
  if (attention) {
    if (c.head_dim == 0) return fail("tensor blk.0.attn_q.weight: head_dim 0");
    // The zero test comes first because the modulo would divide by it. 32 query heads over 8
    // key/value heads pass; over 6 they leave a remainder of 2 and fail.
    if (c.n_head_kv == 0 || c.n_head % c.n_head_kv != 0)
      return fail("tensor blk.0.attn_k.weight: {} key/value heads do not divide {} query heads", c.n_head_kv,
                  c.n_head);
    if (c.n_rot > c.head_dim) return fail("tensor blk.0.attn_q.weight: n_rot {} is above head_dim {}", c.n_rot, c.head_dim);
    TRY(check_attention_head_dim(c.head_dim));
  }
  if (recurrent) {
    // Zero groups and zero heads are refused here, which also lets the next check divide by
    // ssm_dt_rank.
    if (c.ssm_n_group == 0 || c.ssm_dt_rank == 0 || c.ssm_dt_rank % c.ssm_n_group != 0)
      return fail("tensor blk.0.ssm_a: {} value heads are not a multiple of {} key heads", c.ssm_dt_rank,
                  c.ssm_n_group);
    // The quotient is the width of one value head: ssm_d_inner 4096 with 32 heads gives 128.
    // load_gpu_layer sizes the scan state from the same quotient, so a remainder would leave
    // channels without state.
    if (c.ssm_d_inner % c.ssm_dt_rank != 0)
      return fail("tensor blk.0.ssm_out.weight: ssm_d_inner {} does not split into {} heads", c.ssm_d_inner,
                  c.ssm_dt_rank);
    if (c.ssm_conv == 0) return fail("tensor blk.0.ssm_conv1d.weight: a convolution of 0 taps");
  }
  if (c.mhc_streams > 4) return fail("tensor blk.0.mhc_attn.weight: {} mHC streams (at most 4)", c.mhc_streams);
  // The used count is compared only where the model has experts; with n_expert 0 its value does
  // not matter here.
  if (c.n_expert_used > c.n_expert && c.n_expert > 0)
    return fail("tensor blk.0.ffn_gate_inp.weight: {} experts used of {}", c.n_expert_used, c.n_expert);
  return {};
}

// Uploads of one shard load. A looped or shared block is uploaded once: the
// layers that use a block without their own copy of a tensor get a second
// handle on the block's device memory. An upload is reused only for the very
// same host bytes, so a layer with its own copy never hands it to another.
struct Loader {
  Backend& b;
  const Model& m;
  // One finished upload and the host bytes it came from. matrix() fills `matrix` and the named
  // floats() fills `buffer`; the other member stays empty.
  struct Upload {
    const void* data = nullptr;
    // The view's len for a matrix, but the number of floats, not bytes, for a vector.
    std::uint64_t len = 0;
    DeviceMatrix matrix;
    GpuBuffer buffer;
  };
  // Keyed by block index and tensor name. It lives as long as the load; the layers hold handles of
  // their own.
  std::map<std::pair<std::uint64_t, std::string>, Upload, std::less<>> uploads;

  // With phys_layer {0, 1, 0, 1}, layer 2 gives block 0. An index past the table stands for
  // itself, so layer 4, where a draft head of that model sits, gives 4 and does not meet a looped
  // block.
  std::uint64_t block_of(std::uint64_t layer) const {
    const auto& phys = m.config.phys_layer;
    return layer < phys.size() ? phys[layer] : layer;
  }
  // Gives nullptr both for an unknown key and for a known key with other host bytes; the caller
  // then uploads. The pointer is into the map, so callers copy the handle out at once.
  const Upload* reuse(std::uint64_t layer, std::string_view what, const void* data, std::uint64_t len) const {
    auto it = uploads.find(std::pair{block_of(layer), std::string(what)});
    if (it == uploads.end() || it->second.data != data || it->second.len != len) return nullptr;
    return &it->second;
  }
  // try_emplace keeps the first entry of a key. A later layer of the same block with its own copy
  // is uploaded but not recorded, so the block's first upload stays the one that is shared.
  void remember(std::uint64_t layer, std::string_view what, Upload u) {
    uploads.try_emplace(std::pair{block_of(layer), std::string(what)}, std::move(u));
  }

  Result<DeviceMatrix> matrix(const TensorView& v, std::string_view what, std::uint64_t layer) {
    if (const Upload* u = reuse(layer, what, v.data, v.len)) return u->matrix;
    auto up = b.upload_matrix(v);
    // The back end's error gains the tensor's full name here, since the upload call gets just the
    // view.
    if (!up) return fail(std::move(up.error()).context(fmt::format("blk.{}.{}", layer, what)));
    remember(layer, what, {v.data, v.len, *up, {}});
    return *up;
  }
  // An empty vector gives an empty buffer and no error, which is how optional norms and biases
  // pass through. Callers that need the vector must test it themselves, as load_gpu_layer does for
  // the Q and K norms. This overload records nothing for reuse.
  Result<GpuBuffer> floats(std::span<const float> v) {
    if (v.empty()) return GpuBuffer{};
    GpuBuffer buf = TRY(b.alloc(4 * v.size()));
    TRY(b.upload(v.data(), 4 * v.size(), buf, 0));
    return buf;
  }
  // A layer's vector of the model (a norm, gate or bias of its block).
  Result<GpuBuffer> floats(std::span<const float> v, std::string_view what, std::uint64_t layer) {
    // Keeps absent vectors out of the upload map, where they would otherwise be entered with
    // length 0.
    if (v.empty()) return GpuBuffer{};
    if (const Upload* u = reuse(layer, what, v.data(), v.size())) return u->buffer;
    GpuBuffer buf = TRY(floats(v));
    remember(layer, what, {v.data(), v.size(), {}, buf});
    return buf;
  }
};

// The snapshot series of a delta-net layer for verify passes of up to
// depth + 1 rows, at the back end's stride.
Result<GpuSpecSnapshots> alloc_spec_snapshots(Backend& b, const ModelConfig& c, std::uint64_t depth) {
  GpuSpecSnapshots s;
  // A stride of 0 counts as 1. load_gpu_model applies the same clamp when it sets room aside for
  // the series before slot fitting; the two must agree, or the slots are fitted around a size
  // other than the one allocated here.
  s.stride = std::max<std::uint64_t>(b.state_snap_stride(), 1);
  const SpecSeriesShape shape = spec_series_shape(c, depth, s.stride, kStepRows);
  s.conv_count = shape.conv_count;
  s.scan_count = shape.scan_count;
  // The shape counts floats, hence the factor 4 for bytes. beta and g have one value per gate each
  // and so share a size.
  s.y = TRY(b.alloc(4 * shape.y_floats));
  s.beta = TRY(b.alloc(4 * shape.gate_floats));
  s.g = TRY(b.alloc(4 * shape.gate_floats));
  s.conv = TRY(b.alloc(4 * shape.conv_floats));
  s.scan = TRY(b.alloc(4 * shape.scan_floats));
  return s;
}

// A tensor of the EAGLE3 layer (index n_layer) with the shape its settings
// need.
Result<TensorView> eagle3_tensor(const Model& m, std::string_view name, std::uint64_t rows, std::uint64_t row_len) {
  // The head's layer comes right after the target's: with 32 layers, numbered 0 to 31, its tensors
  // are named blk.32.
  const std::uint64_t n = m.config.n_layer;
  const TensorView v = TRY(layer_tensor(m.weights, n, name));
  // ne1 is the number of rows and ne0 the row length. The work buffers are sized from the metadata
  // and not from the tensors, so a mismatch has to stop the load here.
  if (v.ne1 != rows || v.ne0 != row_len)
    return fail("draft model: blk.{}.{} is {}x{}, its metadata needs {}x{}", n, name, v.ne1, v.ne0, rows, row_len);
  return v;
}

// The EAGLE3 head: its layer's matrices and norms from layer n_layer, its
// projection and output matrices, one K and one V buffer, the work rows.
Result<GpuDraftHead> load_eagle3_head(Loader& ld, std::uint64_t capacity) {
  const Model& m = ld.m;
  const ModelConfig& c = m.config;
  const Eagle3Config& e = *c.eagle3;
  const std::uint64_t n = c.n_layer, embd = c.n_embd;
  // The zero tests stand before the modulo, which would divide by n_head_kv. d2t must have exactly
  // one entry per id of the draft vocabulary.
  if (e.n_head == 0 || e.n_head_kv == 0 || e.head_dim == 0 || e.n_head % e.n_head_kv != 0 || e.n_rot > e.head_dim ||
      e.n_ff == 0 || e.draft_vocab == 0 || e.d2t.size() != e.draft_vocab)
    return fail("draft model: bad EAGLE3 metadata (heads {}/{}x{}, rope {}, ff {}, draft vocab {} with {} d2t entries)",
                e.n_head, e.n_head_kv, e.head_dim, e.n_rot, e.n_ff, e.draft_vocab, e.d2t.size());
  if (!e.rope_neox) return fail("draft model: an EAGLE3 head with the interleaved rotary form runs only on the CPU");
  // Widths of one row of queries and of keys or values: 32 heads of 128 give 4096, and 8 key/value
  // heads give 1024.
  const std::uint64_t qw = e.n_head * e.head_dim, kvw = e.n_head_kv * e.head_dim;
  // Backs the spans that weight_floats returns for converted tensors, so it must outlive the
  // uploads made in `norm`. `norm` uses the floats overload that records nothing, so no pointer
  // into this storage is left in the upload map.
  std::vector<std::vector<float>> owned;
  auto norm = [&](std::string_view name) -> Result<GpuBuffer> {
    const TensorView v = TRY(eagle3_tensor(m, name, 1, embd));
    return ld.floats(weight_floats(owned, v));
  };
  auto matrix = [&](std::string_view name, std::uint64_t rows, std::uint64_t row_len) -> Result<DeviceMatrix> {
    return ld.matrix(TRY(eagle3_tensor(m, name, rows, row_len)), name, n);
  };
  GpuDraftHead h;
  GpuLayer& l = h.layer;
  l.index = n;
  l.kind = 1;
  l.post_attention_norm = TRY(norm("post_attention_norm.weight"));
  // Q, K and V take rows of 2 x n_embd, the width of a row of h.concat allocated below; the later
  // matrices of the layer work at n_embd again.
  l.attn_q = TRY(matrix("attn_q.weight", qw, 2 * embd));
  l.attn_k = TRY(matrix("attn_k.weight", kvw, 2 * embd));
  l.attn_v = TRY(matrix("attn_v.weight", kvw, 2 * embd));
  h.enorm = TRY(norm("nextn.enorm.weight"));
  h.hnorm = TRY(norm("nextn.hnorm.weight"));
  l.attn_output = TRY(matrix("attn_output.weight", embd, qw));
  // The back end says how many 16-bit words `capacity` rows of kvw values take in its cache
  // format; the factor 2 makes them bytes. K and V are asked separately because their formats may
  // differ.
  l.kv.k.push_back(TRY(ld.b.alloc(2 * ld.b.k_row_words(capacity * kvw))));
  l.kv.v.push_back(TRY(ld.b.alloc(2 * ld.b.v_row_words(capacity * kvw))));
  l.ffn_gate = TRY(matrix("ffn_gate.weight", e.n_ff, embd));
  l.ffn_up = TRY(matrix("ffn_up.weight", e.n_ff, embd));
  l.ffn_down = TRY(matrix("ffn_down.weight", embd, e.n_ff));
  GpuEagle3 x;
  x.extract_layers = e.extract_layers;
  x.n_head = e.n_head;
  x.n_head_kv = e.n_head_kv;
  x.head_dim = e.head_dim;
  x.n_rot = e.n_rot;
  x.n_ff = e.n_ff;
  x.draft_vocab = e.draft_vocab;
  x.rope_base = e.rope_base;
  x.eps = e.eps;
  x.norm_before_residual = e.norm_before_residual;
  x.d2t = e.d2t;
  // fc reduces three joined rows of n_embd to one, which is why x.features below has room for 3 x
  // n_embd floats per row.
  x.fc = TRY(matrix("eagle3.fc.weight", embd, 3 * embd));
  x.output = TRY(matrix("eagle3.output.weight", e.draft_vocab, embd));
  Backend& b = ld.b;
  x.features = TRY(b.alloc(4 * 3 * kStepRows * embd));
  x.hidden_in = TRY(b.alloc(4 * kStepRows * embd));
  x.q = TRY(b.alloc(4 * kStepRows * qw));
  x.k = TRY(b.alloc(4 * kStepRows * kvw));
  x.v = TRY(b.alloc(4 * kStepRows * kvw));
  x.att = TRY(b.alloc(4 * kStepRows * qw));
  // The same formula as the "attp" entry of scratch_list, but with the head's own dimensions. For
  // 32 heads of 128 it gives 32 x 32 x 130 = 133120 floats per row.
  x.attp = TRY(b.alloc(4 * 32 * kStepRows * e.n_head * (e.head_dim + 2)));
  x.gate = TRY(b.alloc(4 * kStepRows * e.n_ff));
  x.up = TRY(b.alloc(4 * kStepRows * e.n_ff));
  // The head's residual rows; a new sequence reads zeros until its first pass.
  TRY(b.zero(x.hidden_in));
  h.eagle3 = std::move(x);
  h.shared_head_norm = TRY(norm("nextn.shared_head_norm.weight"));
  h.emb_rows = TRY(b.alloc(4 * kStepRows * embd));
  h.concat = TRY(b.alloc(4 * kStepRows * 2 * embd));
  h.input = TRY(b.alloc(4 * kStepRows * embd));
  h.positions = TRY(b.alloc(8 * kStepRows));
  h.rope_positions = TRY(b.alloc(8 * kStepRows));
  // Equals the capacity the K and V buffers above were sized for; the two must change together.
  h.kv_positions = capacity;
  return h;
}

// The DFlash drafter: its settings and tensors checked, its layers uploaded
// with one key/value cache each, its projection and norms, the work rows.
// A target with mHC streams runs without it (a warning); one with
// hyper-connection streams gets the coefficients that collapse them.
Result<std::optional<GpuDflashDrafter>> load_dflash_drafter(Loader& ld, std::uint64_t capacity,
                                                            std::uint64_t draft_len) {
  const Model& m = ld.m;
  const ModelConfig& c = m.config;
  const DFlashConfig& cfg = *c.dflash;
  // Runs before the first upload, so a bad drafter file costs no device memory.
  TRY(check_dflash_tensors(m, cfg));
  if (c.mhc_streams != 0) {
    log_line("warning: DFlash draft model: targets with mHC streams run only without the GPU drafter; "
             "decoding without drafts");
    // An empty optional is not an error: g.dflash stays empty and the target loads as usual.
    // Nothing has been allocated for the drafter at this point.
    return std::nullopt;
  }
  Backend& b = ld.b;
  std::vector<std::vector<float>> owned;
  auto tensor = [&](std::string name) { return weights_tensor(m.weights, name); };
  auto norm = [&](std::string name) -> Result<GpuBuffer> { return ld.floats(weight_floats(owned, TRY(tensor(name)))); };
  // These names carry the "dflash." prefix and the drafter's layer number, so their entries in the
  // upload map stay apart from the target's and from each other, even where block_of maps two
  // indices to one block. For the tensors outside a layer, 0 is just a key.
  auto matrix = [&](std::string name, std::uint64_t layer) -> Result<DeviceMatrix> {
    return ld.matrix(TRY(tensor(name)), name, layer);
  };
  GpuDflashDrafter d;
  d.config = cfg;
  const std::uint64_t e = cfg.n_embd, qw = cfg.n_head * cfg.head_dim, kvw = cfg.n_head_kv * cfg.head_dim;
  std::uint64_t swa = 0;
  for (std::uint64_t i = 0; i < cfg.n_layer; ++i) {
    auto name = [&](std::string_view part) { return fmt::format("dflash.blk.{}.{}.weight", i, part); };
    GpuDflashLayer l;
    l.attn_norm = TRY(norm(name("attn_norm")));
    l.ffn_norm = TRY(norm(name("ffn_norm")));
    l.q_norm = TRY(norm(name("attn_q_norm")));
    l.k_norm = TRY(norm(name("attn_k_norm")));
    l.q = TRY(matrix(name("attn_q"), i));
    l.k = TRY(matrix(name("attn_k"), i));
    l.v = TRY(matrix(name("attn_v"), i));
    l.o = TRY(matrix(name("attn_output"), i));
    l.gate = TRY(matrix(name("ffn_gate"), i));
    l.up = TRY(matrix(name("ffn_up"), i));
    l.down = TRY(matrix(name("ffn_down"), i));
    // The convolution tensors are required only with a nonzero kernel size; the taps and conv
    // buffers further down depend on the same condition.
    if (cfg.conv_kernel_size != 0) {
      l.attn_conv_proj = TRY(matrix(name("attn_conv_proj"), i));
      l.mlp_conv_proj = TRY(matrix(name("mlp_conv_proj"), i));
      l.attn_conv_base = TRY(norm(fmt::format("dflash.blk.{}.attn_conv_base.weight", i)));
      l.mlp_conv_base = TRY(norm(fmt::format("dflash.blk.{}.mlp_conv_base.weight", i)));
    }
    l.k_cache = TRY(b.alloc(2 * b.k_row_words(capacity * kvw)));
    l.v_cache = TRY(b.alloc(2 * b.v_row_words(capacity * kvw)));
    // A layer past the end of layer_swa counts as full: four layers with two set flags are logged
    // as SWA=2, full=2.
    l.swa = i < cfg.layer_swa.size() && cfg.layer_swa[i];
    swa += l.swa ? 1 : 0;
    d.layers.push_back(std::move(l));
  }
  // front() on an empty vector is undefined, so a drafter without layers is logged with "?".
  const std::string weight_type =
      d.layers.empty() ? std::string("?") : std::string(quant_type_name(d.layers.front().q.type));
  log_line(fmt::format(
      "DFlash block-diffusion drafter loaded: {} layers (SWA={}, full={}), block_size={}, k={}, w={}, "
      "target_layers=[{}]",
      cfg.n_layer, swa, cfg.n_layer - swa, cfg.block_size, draft_len, weight_type, fmt::join(cfg.target_layer_ids, ", ")));
  d.fc = TRY(matrix("dflash.fc.weight", 0));
  d.hidden_norm = TRY(norm("dflash.hidden_norm.weight"));
  d.norm = TRY(norm("dflash.norm.weight"));
  const std::uint64_t rows = kStepRows;
  // Room for one target row per entry of target_layer_ids, at the target's n_embd and not the
  // drafter's: 5 entries at 4096 take 20480 floats per row.
  d.capture = TRY(b.alloc(4 * rows * cfg.target_layer_ids.size() * c.n_embd));
  {
    // One constant for every stream and channel. Without hyper-connections hc_n is 0 and the
    // product vanishes; the max then keeps one float, so neither the allocation nor the upload has
    // length 0.
    const std::vector<float> twelves(std::max<std::uint64_t>(c.n_embd * c.hc_n * rows, 1), 12.0f);
    d.collapse = TRY(b.alloc(4 * twelves.size()));
    TRY(b.upload(twelves.data(), 4 * twelves.size(), d.collapse, 0));
    d.mean = TRY(b.alloc(4 * rows * c.n_embd));
  }
  for (GpuBuffer* buf : {&d.fused, &d.fused_norm, &d.x, &d.xn, &d.mix, &d.ye}) *buf = TRY(b.alloc(4 * rows * e));
  for (GpuBuffer* buf : {&d.q_raw, &d.q, &d.att}) *buf = TRY(b.alloc(4 * rows * qw));
  // Unlike the buffers above, these hold the rows of all drafter layers side by side, hence the
  // factor n_layer; the max keeps the size above 0 for a drafter without layers.
  for (GpuBuffer* buf : {&d.k_raw, &d.k, &d.v}) *buf = TRY(b.alloc(4 * rows * std::max<std::uint64_t>(cfg.n_layer, 1) * kvw));
  d.attp = TRY(b.alloc(4 * 32 * rows * cfg.n_head * (cfg.head_dim + 2)));
  for (GpuBuffer* buf : {&d.gate, &d.up}) *buf = TRY(b.alloc(4 * rows * cfg.n_ff));
  for (GpuBuffer* buf : {&d.block_positions, &d.block_extent, &d.context_positions, &d.picks})
    *buf = TRY(b.alloc(8 * rows));
  if (cfg.conv_kernel_size != 0) {
    // Floats of taps per row. A kernel of 4 over n_embd 1024 in groups of 64 gives 2 x 4 x 16 =
    // 128.
    const std::uint64_t taps = 2 * cfg.conv_kernel_size * (e / cfg.conv_group_size);
    for (GpuBuffer* buf : {&d.attn_taps, &d.mlp_taps}) *buf = TRY(b.alloc(4 * rows * taps));
    d.conv = TRY(b.alloc(4 * rows * e));
  }
  if (cfg.selector_rank != 0) {
    d.selector = TRY(matrix("dflash.selector.hidden_proj.weight", 0));
    d.selector_rows = TRY(b.alloc(4 * rows * cfg.selector_rank));
    // Both codebooks stay on the host as views into the model's weights; only the projection is
    // uploaded. The views need the model alive, which the shard's shared pointer sees to.
    d.pred_codebook = TRY(tensor("dflash.selector.pred_codebook.weight"));
    d.succ_codebook = TRY(tensor("dflash.selector.succ_codebook.weight"));
  }
  // Runs after the buffers exist, so the drafter is handed over in its starting state.
  reset_dflash(d);
  return std::optional<GpuDflashDrafter>(std::move(d));
}

// Builds the device side of one layer: its own tensors through the Loader, which shares looped
// blocks, and one set of state buffers per slot. It serves the shard's layers and also the MTP
// head, which comes in as layer n_layer with one slot and without an indexer. Routed expert
// matrices are not uploaded here; load_experts places them later in what memory remains.
Result<GpuLayer> load_gpu_layer(Loader& ld, const LayerTensors& t, std::uint64_t i, std::uint64_t slots,
                                std::uint64_t capacity, std::uint64_t ctx, bool qsa) {
  const ModelConfig& c = ld.m.config;
  GpuLayer g;
  g.index = i;
  // 1 is attention and 0 is delta-net. The snapshot series and alloc_batch_rows test these
  // numbers.
  g.kind = t.kind == LayerKind::Attn ? 1 : 0;
  g.attn_norm = TRY(ld.floats(t.attn_norm, "attn_norm.weight", i));
  g.post_attention_norm = TRY(ld.floats(t.ffn_norm, "post_attention_norm.weight", i));
  if (t.kind == LayerKind::Attn) {
    g.attn_q = TRY(ld.matrix(t.attn.q, "attn_q.weight", i));
    g.attn_k = TRY(ld.matrix(t.attn.k, "attn_k.weight", i));
    g.attn_v = TRY(ld.matrix(t.attn.v, "attn_v.weight", i));
    g.attn_output = TRY(ld.matrix(t.attn.o, "attn_output.weight", i));
    // floats() would turn an absent norm into an empty buffer without an error, so the two
    // required ones are tested first.
    if (t.attn.q_norm.empty() || t.attn.k_norm.empty())
      return fail("missing tensor blk.{}.{}", i, t.attn.q_norm.empty() ? "attn_q_norm.weight" : "attn_k_norm.weight");
    g.attn_q_norm = TRY(ld.floats(t.attn.q_norm, "attn_q_norm.weight", i));
    g.attn_k_norm = TRY(ld.floats(t.attn.k_norm, "attn_k_norm.weight", i));
    g.attn_sinks = TRY(ld.floats(t.attn.sinks, "attn_sinks.weight", i));
    const std::uint64_t kvw = c.n_head_kv * c.head_dim;
    // Decided per layer. The flag selects mapped memory for every slot of the layer below, and
    // stage_host_kv reads it later to size its staging buffers.
    g.kv.on_host = kv_on_host(i);
    for (std::uint64_t s = 0; s < slots; ++s) {
      const std::uint64_t kb = 2 * ld.b.k_row_words(capacity * kvw), vb = 2 * ld.b.v_row_words(capacity * kvw);
      g.kv.k.push_back(TRY(g.kv.on_host ? ld.b.alloc_mapped(kb) : ld.b.alloc(kb)));
      g.kv.v.push_back(TRY(g.kv.on_host ? ld.b.alloc_mapped(vb) : ld.b.alloc(vb)));
    }
    // Needs both the model-wide flag and this layer's own indexer. Its state is sized by the
    // context length, not by the cache capacity the K and V buffers use.
    if (qsa && t.attn.indexer) g.indexer = TRY(load_indexer(ld.b, t.attn, i, slots, ctx));
  } else {
    g.attn_qkv = TRY(ld.matrix(t.delta.qkv, "attn_qkv.weight", i));
    g.attn_gate = TRY(ld.matrix(t.delta.gate, "attn_gate.weight", i));
    g.ssm_beta = TRY(ld.matrix(t.delta.beta, "ssm_beta.weight", i));
    g.ssm_alpha = TRY(ld.matrix(t.delta.alpha, "ssm_alpha.weight", i));
    g.ssm_out = TRY(ld.matrix(t.delta.out, "ssm_out.weight", i));
    g.ssm_dt_bias = TRY(ld.floats(t.delta.dt_bias, "ssm_dt.bias", i));
    g.ssm_a = TRY(ld.floats(t.delta.a, "ssm_a", i));
    g.ssm_conv1d = TRY(ld.floats(t.delta.conv, "ssm_conv1d.weight", i));
    g.ssm_norm = TRY(ld.floats(t.delta.norm, "ssm_norm.weight", i));
    // Width of the joined QKV row: the values plus two parts of groups x state size. With
    // ssm_d_inner 4096, 16 groups and a state of 128 it is 4096 + 2 x 16 x 128 = 8192.
    const std::uint64_t channels = c.ssm_d_inner + 2 * c.ssm_n_group * c.ssm_d_state;
    const std::uint64_t head = c.ssm_d_inner / std::max<std::uint64_t>(c.ssm_dt_rank, 1);
    for (std::uint64_t s = 0; s < slots; ++s) {
      // A convolution of n taps needs the n - 1 rows before the current one: 4 taps over 8192
      // channels keep 3 x 8192 floats. The subtraction is unsigned and would wrap at 0 taps, which
      // check_shapes refuses for a model with recurrent layers.
      g.state.conv.push_back(TRY(ld.b.alloc(4 * (c.ssm_conv - 1) * channels)));
      // One head x d_state matrix per value head: 32 heads of 128 x 128 are 524288 floats, or 2
      // MiB per slot and layer.
      g.state.scan.push_back(TRY(ld.b.alloc(4 * c.ssm_dt_rank * head * c.ssm_d_state)));
    }
  }
  if (c.hc_n > 0) {
    // These stages take the back end rather than the Loader, so they do not go through its upload
    // map.
    g.hc_attn = TRY(load_hc_stage(ld.b, t.hc_attn, fmt::format("blk.{}.hc_attn_", i)));
    g.hc_ffn = TRY(load_hc_stage(ld.b, t.hc_ffn, fmt::format("blk.{}.hc_ffn_", i)));
    if (t.ple.present) {
      g.ple = TRY(load_ple_stage(ld.b, t.ple, i));
      // The rings of the PLE layers lie one after another in a single buffer per slot, allocated
      // later by load_gpu_model with the same ple_ring_bytes. The layer with ordinal 2 starts two
      // ring sizes in.
      g.ple->ring_offset = ple_block_ordinal(ld.m, i) * ple_ring_bytes(c);
    }
  }
  // Hyper-connections win over mHC streams when both are set, as in scratch_list. A layer past the
  // end of mhc_layer_kinds, or with kind 0, runs as a plain residual layer.
  const bool mhc = c.hc_n == 0 && c.mhc_streams > 0 && i < c.mhc_layer_kinds.size() && c.mhc_layer_kinds[i] != 0;
  if (t.ffn.moe && mhc) return fail("blk.{}: mHC streams around routed experts on the GPU: not part of this build yet", i);
  if (t.ffn.moe) {
    g.ffn_gate_inp = TRY(ld.matrix(t.ffn.router, "ffn_gate_inp.weight", i));
    if (t.ffn.shared) {
      g.ffn_gate_shexp = TRY(ld.matrix(t.ffn.gate_sh, "ffn_gate_shexp.weight", i));
      g.ffn_up_shexp = TRY(ld.matrix(t.ffn.up_sh, "ffn_up_shexp.weight", i));
      g.ffn_down_shexp = TRY(ld.matrix(t.ffn.down_sh, "ffn_down_shexp.weight", i));
      if (t.ffn.shared_gate) g.ffn_gate_inp_shexp = TRY(ld.matrix(t.ffn.gate_inp_sh, "ffn_gate_inp_shexp.weight", i));
    }
    // A routed layer has no dense gate, up and down matrices to load. Its ffn_gate_inp marks it as
    // routed for alloc_batch_rows and, on the MTP head, for load_experts.
    return g;
  }
  g.ffn_gate = TRY(ld.matrix(t.ffn.gate, "ffn_gate.weight", i));
  g.ffn_up = TRY(ld.matrix(t.ffn.up, "ffn_up.weight", i));
  g.ffn_down = TRY(ld.matrix(t.ffn.down, "ffn_down.weight", i));
  if (mhc) {
    g.mhc_attn = TRY(load_mhc_stage(ld.b, t.mhc_attn, i, "mhc_attn"));
    g.mhc_ffn = TRY(load_mhc_stage(ld.b, t.mhc_ffn, i, "mhc_ffn"));
    g.mhc_kind = c.mhc_layer_kinds[i];
  }
  return g;
}

// The expert cache of the shard's layers and, unless every expert is
// resident on a back end that needs no CPU, the CPU expert worker.
Result<void> load_experts(GpuModel& g, Backend& b, std::uint64_t free1, std::uint64_t margin, std::uint64_t first,
                          std::uint64_t end, std::optional<ExpertCacheFigures>& figures) {
  const ModelConfig& c = g.model->config;
  const std::optional<std::string> mb = run_switch("TORVEX_EXPERT_MB");
  // free1 was measured after every other buffer of the shard was allocated, so the budget covers
  // what is really left. TORVEX_EXPERT_MB, where set, takes part in it.
  const ExpertBudget budget = expert_budget(free1, margin, mb ? std::optional<std::string_view>(*mb) : std::nullopt);
  if (budget.note) log_line(*budget.note);
  // The MTP head's routed experts (layer n_layer) share the cache and its
  // pools with the shard's layers.
  const bool head_experts = g.mtp_head && !g.mtp_head->eagle3 && g.mtp_head->layer.ffn_gate_inp.has_value();
  const std::uint64_t cache_end = expert_cache_end(end, head_experts);
  g.expert_cache = TRY(build_expert_cache(*g.model, b, budget.bytes, first, cache_end));
  g.experts = expert_runtime_from_env();
  const ExpertCache& cache = *g.expert_cache;
  std::vector<std::uint64_t> layers;
  for (std::uint64_t l = first; l < end; ++l)
    if (cache.layers[l]) layers.push_back(l);
  // A head exists only on the shard that ends at n_layer, so index `end` is the head's own layer.
  // head_experts is tested first, which keeps a shard without such a head from reading that entry.
  const bool head_mapped = head_experts && cache.layers[end].has_value();
  // The CPU worker is left out only when every expert has a slot and the back end can run the
  // routing without a CPU. One expert without a slot is enough to need it.
  if ((!layers.empty() || head_mapped) && !(cache.all_resident() && b.gpu_only_moe())) {
    if (!layers.empty()) g.cpu_worker = TRY(spawn_cpu_expert_worker(g.model, b, layers));
    // The head gets a worker of its own, for its single layer, beside the one for the shard's
    // layers.
    if (head_mapped) g.mtp_head->worker = TRY(spawn_cpu_expert_worker(g.model, b, {end}));
    g.moe_backup =
        TRY(b.alloc(4 * kStepRows * std::max<std::uint64_t>(c.hc_n, 1) * c.n_embd * (cache_end - first)));
  }
  // 24. Next-layer prefetch: a table of k ids per layer, the head's too.
  if (const std::optional<std::string> on = run_switch("TORVEX_MOE_PREFETCH"); on && *on != "0") {
    // The value 0 counts as off, like an unset switch. A device that cannot prefetch gets a note
    // and the load goes on without the table.
    if (!b.can_prefetch_moe()) {
      log_line(fmt::format(
          "note: TORVEX_MOE_PREFETCH ignored on {} (gfx11xx/iGPU L2 cache too small for MoE expert prefetch)",
          b.device_name()));
    } else {
      // Four bytes per id, with one row for each of the n_layer layers and one more for the head:
      // 48 layers and 8 ids take 4 x 49 x 8 = 1568 bytes.
      g.expert_pred = TRY(b.alloc((4 * c.n_layer + 4) * c.n_expert_used));
      // New device memory has no defined content; zeroed, every entry is a valid expert id until a
      // prediction is written.
      TRY(b.zero(*g.expert_pred));
    }
  }
  ExpertCacheFigures f;
  for (const ExpertSlotPool& p : cache.pools) {
    f.pool_bytes += p.buffer.len;
    f.resident += p.slots();
  }
  f.experts_per_layer = c.n_expert;
  // One entry per mapped layer, in layer order, with the head's last. Layers may share a pool, so
  // this list can be longer than the list of pools.
  for (std::uint64_t l : layers) f.slot_bytes.push_back(cache.pools[cache.layers[l]->pool].slot_bytes);
  if (head_mapped) f.slot_bytes.push_back(cache.pools[cache.layers[end]->pool].slot_bytes);
  figures = std::move(f);
  return {};
}

// Two device buffers as large as the largest host-resident K buffer, so that
// a prefill can stage the cache; without room the prefill reads it over the
// bus, which the line says.
void stage_host_kv(Backend& b, GpuModel& g) {
  std::vector<std::uint64_t> host_k;
  for (const GpuLayer& l : g.layers)
    if (l.kv.on_host)
      for (const GpuBuffer& k : l.kv.k) host_k.push_back(k.len);
  // has_value() means that setting the switch to 0 also turns staging off, unlike
  // TORVEX_MOE_PREFETCH. No size back means there is nothing to stage, and no line is logged.
  const auto bytes = host_kv_staging_bytes(host_k, run_switch("TORVEX_HA_NO_STAGE").has_value());
  if (!bytes) return;
  // Staging is optional, so a failed allocation is not passed on. If the second buffer fails, the
  // first is released when it goes out of scope, and the shard keeps either both or none.
  if (auto first = b.alloc(*bytes)) {
    if (auto second = b.alloc(*bytes)) {
      g.host_kv_staging = std::pair{*first, *second};
      return;
    }
  }
  log_line(host_kv_staging_line(*bytes));
}

// The batched-row buffers of a shard, when its layers, heads and buffers
// allow the batched decode of many slots (see gpu_model.hpp); none
// otherwise.
Result<std::optional<GpuBatchRows>> alloc_batch_rows(Backend& b, const GpuModel& g, std::uint64_t first,
                                                     std::uint64_t end, std::uint64_t slot_count, bool qsa) {
  const ModelConfig& c = g.model->config;
  // Stays true only if every layer is attention with a dense feed-forward; one delta-net or routed
  // layer clears it.
  bool direct = true;
  for (const GpuLayer& l : g.layers) direct = direct && l.kind == 1 && !l.ffn_gate_inp;
  // A shard of plain layers inside a split decodes through the rows pass.
  if (direct && (first != 0 || end != c.n_layer)) return std::nullopt;
  if (end == c.n_layer && (!g.output_norm || !g.output_head)) return std::nullopt;
  // None of these conditions is an error: the shard loads without the batched path, and its slots
  // step through the rows pass.
  if (g.mtp_head || c.hadamard || c.n_embd_ple > 0 || c.hc_n > 0 || qsa) return std::nullopt;
  for (const GpuLayer& l : g.layers) {
    if (l.attn_norm.len == 0 || l.post_attention_norm.len == 0 || l.hc_attn || l.hc_ffn || l.mhc_attn)
      return std::nullopt;
    // A layer past the end of rope_layer counts as rotary; only an explicit false entry rules the
    // batch out.
    if (l.index < c.rope_layer.size() && !c.rope_layer[l.index]) return std::nullopt;
  }
  // A rows pass already takes four slots at once, so the batch needs at least five to gain
  // anything. The plan is needed too, because its capacity sets the row count below.
  if (!g.prefill_plan || slot_count < 5 || !b.allows_xq()) return std::nullopt;
  GpuBatchRows r;
  r.rows = g.prefill_plan->capacity;
  // At most one answer per slot, per row and 128 in all: 8 slots with 512 rows give 8, while 200
  // slots give 128.
  r.answers = std::min<std::uint64_t>({slot_count, r.rows, 128});
  r.direct = direct;
  r.positions = TRY(b.alloc(8 * r.rows));
  r.addresses = TRY(b.alloc(16 * g.layers.size() * r.rows));
  // Only the shard that ends the model computes logits; another one gets a single float, so that
  // the buffer still exists.
  r.logits = TRY(b.alloc(end == c.n_layer ? 4 * r.answers * c.n_vocab : 4));
  r.tokens = TRY(b.alloc(4 * r.answers));
  r.partials = TRY(b.alloc(4 * 32 * r.answers * c.n_head * (c.head_dim + 2)));
  return std::optional<GpuBatchRows>(std::move(r));
}

}  // namespace

// Names the scratch buffers with the floats that one row needs; load_gpu_model multiplies by four
// bytes and kStepRows. The names are the keys under which the buffers are found later, so a rename
// must also be made in lookup_scratch_buffers. q8_words entries hold the quantized form of a
// vector, already counted in words.
std::vector<std::pair<std::string, std::uint64_t>> scratch_list(const ModelConfig& c, bool qsa) {
  const std::uint64_t qw = c.n_head * c.head_dim;
  const std::uint64_t kvw = c.n_head_kv * c.head_dim;
  const std::uint64_t channels = c.ssm_d_inner + 2 * c.ssm_n_group * c.ssm_d_state;
  const std::uint64_t per_token = std::max<std::uint64_t>(c.n_expert_used, 1);
  // Wide enough for a dense layer or for all experts of one token together: 8 experts of 1408 need
  // 11264, even if n_ff is smaller. The max with 1 keeps the entries sized for a model without
  // experts.
  std::uint64_t f = std::max(c.n_ff, c.n_ff_exp * per_token);
  if (c.dflash) f = std::max(f, c.dflash->n_ff);
  // Only the quantized copy "attq" grows with a wider drafter; "att" keeps the target's width
  // because the drafter has its own buffer for it.
  std::uint64_t attq = qw;
  if (c.dflash) attq = std::max(attq, c.dflash->n_head * c.dflash->head_dim);
  std::vector<std::pair<std::string, std::uint64_t>> l = {
      {"h", c.n_embd},
      {"hq", q8_words(c.n_embd)},
      {"mix", c.n_embd},
      {"qkv", channels},
      {"z", c.ssm_d_inner},
      {"beta", c.ssm_dt_rank},
      {"g", c.ssm_dt_rank},
      {"y", channels},
      {"o", c.ssm_d_inner},
      {"qg", 2 * qw},
      {"q", qw},
      {"kraw", kvw},
      {"k", kvw},
      {"v", kvw},
      {"att", qw},
      {"rl", c.n_expert},
      {"wts", per_token},
      {"ge", f},
      {"ue", f},
      {"ye", per_token * c.n_embd},
      {"shg", c.n_ff_shexp},
      {"shu", c.n_ff_shexp},
      {"shy", c.n_embd},
      {"sg", 1},
      {"wh", per_token},
      {"attp", 32 * c.n_head * (c.head_dim + 2)},
      {"ffq", q8_words(f)},
      {"shq", q8_words(c.n_ff_shexp)},
      {"attq", q8_words(attq)},
      {"oq", q8_words(c.ssm_d_inner)},
  };
  // Fixed sizes, which hold because load_gpu_model refuses an indexer other than 4 heads of 128: 4
  // x 128 = 512.
  if (qsa) {
    l.emplace_back("ik", 128);
    l.emplace_back("iq", 512);
    l.emplace_back("iqn", 512);
  }
  // The two branches exclude each other and both define "xn" and "mo". The list is emplaced into a
  // map, where a second entry of the same name would be ignored.
  if (c.hc_n > 0) {
    for (auto [name, n] : {std::pair<const char*, std::uint64_t>{"xn", c.n_embd * c.hc_n},
                           {"lo", c.hc_rank},
                           {"hg", c.n_embd * c.hc_n},
                           {"inj", c.hc_n},
                           {"mo", c.n_embd},
                           {"pk", c.n_embd * c.hc_n},
                           {"pq", c.n_embd * c.hc_n},
                           {"pg", c.n_embd * c.hc_n},
                           {"pn", c.n_embd * c.hc_n},
                           {"pv", c.n_embd},
                           {"emb", c.n_embd}})
      l.emplace_back(name, n);
  } else if (c.mhc_streams > 0) {
    l.emplace_back("mr", c.mhc_streams * c.n_embd);
    l.emplace_back("xn", c.mhc_streams * c.n_embd);
    l.emplace_back("mo", c.n_embd);
  }
  if (c.hadamard) l.emplace_back("hr", c.n_embd);
  return l;
}

// Builds one shard in a single pass. A failed TRY returns at once, and the buffers made so far are
// released with the locals, before the back end, which is a parameter until it moves into the
// shard near the end. The step numbers in the comments are labels and do not run in order: the
// depth, for one, is settled before the slots because its snapshots take memory from them.
Result<GpuModel> load_gpu_model(std::shared_ptr<const Model> model, std::unique_ptr<Backend> backend,
                                const GpuLoadArgs& args) {
  const Model& m = *model;
  const ModelConfig& c = m.config;
  Backend& b = *backend;
  const std::uint64_t end = args.end.value_or(c.n_layer);
  // 1. Slot range.
  TRY(check_parallel(args.parallel));
  // 2. Weight types.
  if (m.weights.file) TRY(check_weight_types(*m.weights.file, b.name()));
  // 3. Hyper-connections.
  if (c.hc_n > 0 && c.n_expert == 0) return fail("hyper-connections without MoE are not supported on the GPU");
  TRY(check_shapes(m));
  // first equal to end passes and gives a shard without layers. The size test protects the
  // m.layer[i] reads below.
  if (args.first > end || end > c.n_layer || m.layer.size() < c.n_layer)
    return fail("layers {}..{}: the model has {} layers", args.first, end, c.n_layer);
  // 4. Free memory at the start.
  const MemInfo free0 = TRY(b.mem_info());
  // 7. Speculation depth (before slot fitting: the snapshot series takes
  // room beside the slots).
  const std::uint64_t max_rows = b.max_step_tokens();
  // A verify pass runs the drafts plus one more row, so a back end that takes 8 rows allows 7
  // drafts even if 10 are asked for. With 0 rows the result is 0 and not a wrapped subtraction.
  std::uint64_t draft_len = std::min(args.draft_len, max_rows > 0 ? max_rows - 1 : 0);
  if (c.n_embd_ple > 0) draft_len = std::min(draft_len, kPleDraftCap);
  std::uint64_t snapshot_depth = 0;
  // The depth follows the drafts, up to 16. Without drafts, TORVEX_SPEC_SNAP still gives the
  // series the largest depth that the step rows allow.
  if (draft_len > 0)
    snapshot_depth = std::min<std::uint64_t>(draft_len, 16);
  else if (run_switch("TORVEX_SPEC_SNAP"))
    snapshot_depth = std::min<std::uint64_t>(max_rows > 0 ? max_rows - 1 : 0, 16);

  // 5. Slot fitting.
  SlotFitInput fit_in;
  fit_in.ctx = args.ctx;
  fit_in.margin = args.margin;
  fit_in.parallel = args.parallel;
  fit_in.free0 = free0.free;
  fit_in.has_experts = c.n_expert > 0;
  // Looks at the whole model and not just this shard's layers, and stops at the first one on the
  // host.
  for (std::uint64_t i = 0; i < c.n_layer && !fit_in.any_host_kv; ++i) fit_in.any_host_kv = kv_on_host(i);
  if (m.weights.file) {
    // Adds up the whole file, whichever layers the shard takes. A tensor whose size cannot be told
    // is left out of the sum.
    std::vector<TensorBytes> sizes;
    for (const auto& [name, info] : m.weights.file->tensors)
      if (auto bytes = tensor_bytes(*m.weights.file, info)) sizes.push_back({name, bytes->size()});
    fit_in.weights_bytes = plan_weights_bytes(sizes);
  }
  fit_in.shard = slot_state_shape(c, args.first, end, cache_words_of(b));
  // Follows the count asked for, as the fitted one is not known yet. It matches step 17, where
  // several slots get a snapshot buffer set each.
  fit_in.shard.snapshot_copy = args.parallel >= 2;
  // The snapshot series of the delta-net layers is one per layer, whatever
  // the slot count, and comes out of the same room as the slots' state.
  fit_in.shard_fixed_bytes = spec_series_bytes(
      fit_in.shard, spec_series_shape(c, snapshot_depth, std::max<std::uint64_t>(b.state_snap_stride(), 1), kStepRows),
      snapshot_depth);
  const SlotFit fit = TRY(fit_slots(fit_in));
  if (fit.warning) log_line(*fit.warning);
  // From here on the fitted count and capacity apply, not args.parallel and args.ctx, since the
  // fit may settle on other figures.
  const std::uint64_t slot_count = fit.slot_count;
  const std::uint64_t kv_capacity = fit.kv_capacity;
  // 6. QSA indexer.
  bool qsa = false;
  if (c.idx_top_k > 0) {
    // One layer with an indexer anywhere in the model is enough, so every shard of a split reaches
    // the same answer.
    for (std::uint64_t i = 0; i < c.n_layer && !qsa; ++i) qsa = m.layer[i].attn.indexer;
    if (qsa && (c.idx_n_head != 4 || c.idx_head_dim != 128))
      return fail("QSA indexer: {} heads of {} (the GPU kernels take {} of {})", c.idx_n_head, c.idx_head_dim, 4, 128);
  }
  GpuModel g;
  g.model = model;
  // 8. Layers.
  Loader ld{b, m, {}};
  for (std::uint64_t i = args.first; i < end; ++i) {
    g.layers.push_back(TRY(load_gpu_layer(ld, m.layer[i], i, slot_count, kv_capacity, args.ctx, qsa)));
    // A recurrent state is overwritten by every token, so going back past rejected drafts needs
    // saved copies. Attention layers keep a row per position and need none.
    if (snapshot_depth > 0 && g.layers.back().kind == 0)
      g.layers.back().spec_snapshots = TRY(alloc_spec_snapshots(b, c, snapshot_depth));
  }
  // 10. The MTP head of the last shard, one slot; its routed experts join
  // the shard's expert cache.
  if (end == c.n_layer && draft_len > 0 && m.mtp && !c.eagle3) {
    GpuDraftHead h;
    // The same path as an ordinary layer, at index n_layer and with one slot. Sharing the Loader
    // lets it reuse uploads where its host bytes are the same.
    h.layer = TRY(load_gpu_layer(ld, m.mtp->layer, c.n_layer, 1, kv_capacity, args.ctx, false));
    h.kv_positions = kv_capacity;
    h.eh_proj = TRY(ld.matrix(m.mtp->eh_proj, "nextn.eh_proj.weight", c.n_layer));
    h.enorm = TRY(ld.floats(m.mtp->enorm));
    h.hnorm = TRY(ld.floats(m.mtp->hnorm));
    h.shared_head_norm = TRY(ld.floats(m.mtp->shared_head_norm));
    h.emb_rows = TRY(b.alloc(4 * kStepRows * c.n_embd));
    h.concat = TRY(b.alloc(4 * kStepRows * 2 * c.n_embd));
    h.input = TRY(b.alloc(4 * kStepRows * c.n_embd));
    h.positions = TRY(b.alloc(8 * kStepRows));
    h.rope_positions = TRY(b.alloc(8 * kStepRows));
    g.mtp_head = std::move(h);
  }
  // 10. The EAGLE3 head of the last shard, one slot.
  if (end == c.n_layer && draft_len > 0 && c.eagle3 && c.n_nextn > 0)
    g.mtp_head = TRY(load_eagle3_head(ld, kv_capacity));
  // 10. The DFlash drafter of a single-device chain with one slot.
  if (end == c.n_layer && args.first == 0 && draft_len > 0 && slot_count == 1 && c.dflash)
    g.dflash = TRY(load_dflash_drafter(ld, kv_capacity, draft_len));
  // 9. Output head.
  if (end == c.n_layer) {
    if (c.hc_n == 0) {
      // Tested here because floats() would accept an empty norm and return an empty buffer.
      if (m.output_norm.empty()) return fail("missing tensor output_norm.weight");
      g.output_norm = TRY(ld.floats(m.output_norm));
    } else {
      g.output_hc = TRY(load_hc_stage(b, m.output_hc, "output_hc_"));
    }
    auto head = b.upload_matrix(m.output);
    if (!head) head = b.upload_matrix(m.token_embd);  // the tied embedding; the first error is dropped
    if (!head) return fail(std::move(head.error()).context("token_embd.weight"));
    g.output_head = *head;
    // The vocabulary subsets of the MTP layer and the drafter, against the
    // output head (an EAGLE3 head drafts over its own vocabulary).
    if (g.mtp_head && !g.mtp_head->eagle3) {
      // Built only now because it needs the output head, which is uploaded after the drafting
      // heads. Without a subset the flag stays off.
      g.mtp_head->subset = TRY(build_vocab_subset(c.n_vocab, m.weights.file, b, &*g.output_head));
      g.mtp_head->vocab_subset_on = g.mtp_head->subset.has_value();
    }
    if (g.dflash) {
      g.dflash->subset = TRY(build_vocab_subset(c.n_vocab, m.weights.file, b, &*g.output_head));
      g.dflash->vocab_subset_on = g.dflash->subset.has_value();
    }
  }
  // Per slot the per-layer-embedding rings of every PLE layer, zero-filled.
  if (c.n_embd_ple > 0)
    for (std::uint64_t s = 0; s < slot_count; ++s) {
      // One ring per PLE block in a single allocation, which the layers address through
      // ring_offset. The max keeps the size above 0 when the model counts no such block.
      const std::uint64_t bytes = ple_ring_bytes(c) * std::max<std::uint64_t>(ple_block_count(m), 1);
      std::pair<GpuBuffer, GpuBuffer> ring{TRY(b.alloc(bytes)), TRY(b.alloc(bytes))};
      TRY(b.zero(ring.first));
      TRY(b.zero(ring.second));
      g.ple_rings.push_back(std::move(ring));
    }
  // 11-13. Scratch, with the rotation's entry and sign vectors.
  if (c.hadamard) {
    const Hadamard& h = *c.hadamard;
    if (m.weights.file)
      for (const auto& [name, info] : m.weights.file->tensors) {
        if (name.find("_exps.") == std::string::npos) continue;
        // Stricter than check_weight_types: there an unknown type id is skipped, here it fails the
        // load, because an expert matrix in a rotated file must be of a known type.
        const QuantType t = TRY(quant_type_from_ggml(info.ggml_type));
        if (t != QuantType::F32 && t != QuantType::BF16 && t != QuantType::F8E4M3 && t != QuantType::TQ2T &&
            t != QuantType::TQK6 && t != QuantType::TQK7)
          return fail("{}: a rotated (zodiv.hadamard) expert matrix of type {} runs only on the CPU", name,
                      quant_type_name(t));
      }
    const std::uint64_t qw = c.n_head * c.head_dim;
    if (h.dense && c.n_expert > 0)
      return fail("a rotated (zodiv.hadamard) dense file with routed experts runs only on the CPU");
    if (h.dense) {
      // The signs are uploaded for n_embd and the feed-forward width only, so the attention output
      // and ssm_out must have the width n_embd. An ssm_d_inner of 0 means no recurrent layers and
      // passes.
      if (qw != c.n_embd || (c.ssm_d_inner > 0 && c.ssm_d_inner != qw))
        return fail("a rotated (zodiv.hadamard) dense file runs on the GPU only with attention and ssm_out widths of n_embd");
    }
    // The contains test avoids a second upload when both widths are equal. A width for which the
    // file has no signs fails the load.
    for (std::uint64_t w : {c.n_embd, h.dense ? c.n_ff : c.n_ff_exp})
      if (!g.hadamard_signs.contains(w)) g.hadamard_signs.emplace(w, TRY(upload_hadamard_signs(b, h, w)));
  }
  if (c.mhc_streams > 0) {
    // Every stream starts with weight 1 on every channel.
    const std::vector<float> ones(c.mhc_streams * c.n_embd, 1.0f);
    g.mhc_init = TRY(b.alloc(4 * ones.size()));
    TRY(b.upload(ones.data(), 4 * ones.size(), g.mhc_init, 0));
  }
  for (const auto& [name, n] : scratch_list(c, qsa)) g.scratch.emplace(name, TRY(b.alloc(4 * kStepRows * n)));
  // A dense rotated file whose value heads are grouped: the scan output
  // reaches ssm_out through the grouping's permutation (exactly sized).
  if (c.hadamard && c.hadamard->dense && c.ssm_d_inner > 0)
    if (const auto perm = hadamard_group_perm(*c.hadamard, c.ssm_d_inner, c.ssm_n_group, c.ssm_dt_rank)) {
      GpuBuffer hperm = TRY(b.alloc(4 * perm->size()));
      TRY(b.upload(perm->data(), 4 * perm->size(), hperm, 0));
      g.scratch.emplace("hperm", std::move(hperm));
    }
  // The hyper-connection MoE output adds into "mo", which each write-back
  // clears again.
  if (auto mo = g.scratch.find("mo"); mo != g.scratch.end()) TRY(b.zero(mo->second));
  // 14. Step buffers.
  const std::uint64_t per_token = std::max<std::uint64_t>(c.n_expert_used, 1);
  const std::uint64_t streams = std::max<std::uint64_t>(c.hc_n, 1);
  g.hidden_rows = TRY(b.alloc(4 * kStepRows * streams * c.n_embd));
  g.logits_rows = TRY(b.alloc(4 * kStepRows * c.n_vocab));
  // Room for the ids of every expert used by each row; a model without experts still gets one id
  // per row, so the buffer is never empty.
  g.expert_ids = TRY(b.alloc(4 * kStepRows * per_token));
  g.step_words = TRY(b.alloc(4 * kStepRows));
  g.expert_slots = TRY(b.alloc(4 * kStepRows * per_token));
  g.step_positions = TRY(b.alloc(8 * kStepRows));
  g.rope_positions = TRY(b.alloc(8 * kStepRows));
  g.section_positions = TRY(b.alloc(32));
  // 15. The chunk buffers of the prefill (none with run-time adapters).
  if (m.lora.adapters.empty())
    g.prefill_plan = TRY(make_prefill_plan(b, m, args.first, end, args.chunk, g.mtp_head && g.mtp_head->eagle3));
  // 16. Indexer buffers, with the block masks of a chunk's rows (whole
  // selection launches of them).
  if (qsa) {
    // Rounds the chunk capacity up to whole selection launches: if a launch took 32 rows, a
    // capacity of 100 would give 131 / 32 = 4 launches, or 128 rows. Without a prefill plan it is
    // 0.
    const std::uint64_t mask_rows =
        g.prefill_plan ? (g.prefill_plan->capacity + kQsaScoreRows - 1) / kQsaScoreRows * kQsaScoreRows : 0;
    g.qsa = TRY(alloc_qsa_state(b, c, slot_count, args.ctx, mask_rows));
  }
  // 17. Slots: with several, each keeps its own snapshot buffers (slot 0's
  // are live, as the current slot's).
  g.slots.assign(slot_count, GpuSlotState{});
  // With one slot no snapshot buffers are made here. With several, g.slots[0].snapshot stays empty
  // because slot 0 is the current one and its buffers sit in the shard itself.
  if (slot_count >= 2)
    for (std::uint64_t s = 0; s < slot_count; ++s)
      (s == 0 ? g.snapshot : g.slots[s].snapshot) = TRY(alloc_snapshot_buffers(b, g.layers, true));
  g.slot_kv_capacity = fit.slot_kv_capacity;
  // 18. Batched-row buffers.
  g.batch_rows = TRY(alloc_batch_rows(b, g, args.first, end, slot_count, qsa));
  // 20. Host key/value staging.
  stage_host_kv(b, g);
  // 21. The margin check, then the plan line.
  const MemInfo free1 = TRY(b.mem_info());
  // Comes after all fixed buffers and before the expert cache, which is sized from the same
  // reading to fill what is left.
  TRY(check_margin(free1.free, args.margin));
  // 22-24. The expert cache in what is left, and the CPU worker for the
  // experts without a slot.
  std::optional<ExpertCacheFigures> expert_figures;
  if (c.n_expert > 0) TRY(load_experts(g, b, free1.free, args.margin, args.first, end, expert_figures));
  PlanFigures plan;
  plan.free0 = free0.free;
  // The two readings bracket the fixed allocations: 24 GiB free before and 10 GiB after mean the
  // shard took 14 GiB without its expert cache.
  plan.free1 = free1.free;
  plan.ctx = args.ctx;
  plan.kv_capacity = kv_capacity;
  plan.slot_count = slot_count;
  plan.kv_grows = fit.kv_grows;
  plan.kv_slot_bytes = kv_slot_bytes(fit_in.shard, kv_capacity);
  plan.experts = expert_figures;
  plan.prefill_bytes = g.prefill_plan ? g.prefill_plan->bytes : 0;
  log_line(plan_line(plan));
  if (auto traffic = expert_traffic_line(expert_figures, c.n_expert, c.n_expert_used, g.expert_pred.has_value())) log_line(*traffic);
  // 27. The pages the upload read may go.
  trim_working_set();
  // 28. The shard.
  g.backend = std::move(backend);
  g.first_layer = args.first;
  g.ctx_len = args.ctx;
  g.kv_capacity = kv_capacity;
  g.draft_len = draft_len;
  g.snapshot_depth = snapshot_depth;
  // 19. The draft child: the draft model on the same device, one slot, its
  // own graph keys.
  if (end == c.n_layer && draft_len > 0 && slot_count == 1 && m.draft) {
    // Goes through g.backend, so it must come after the back end has moved into the shard. The
    // child gets a Backend object of its own over the same device.
    std::unique_ptr<Backend> shared = TRY(g.backend->share_device());
    GpuLoadArgs child_args;
    child_args.ctx = args.ctx;
    child_args.chunk = args.chunk;
    child_args.margin = args.margin;
    // A recursive load of the draft model. first, end, parallel and draft_len keep the defaults of
    // GpuLoadArgs, and the child measures free memory anew, after everything the target has taken.
    GpuModel child = TRY(load_gpu_model(m.draft, std::move(shared), child_args));
    // The 1 has the key's own type; a plain int would overflow at a shift of 52.
    child.graph_tag = GraphKey{1} << 52;
    g.draft_child = std::make_unique<GpuModel>(std::move(child));
  }
  return g;
}

// Copies the handles out of the name map once, so that their users need no string lookups. A name
// that scratch_list did not add stays empty: a plain model fills just h and hq, one with mHC
// streams also xn, and one with hyper-connections all of them.
ScratchRecord lookup_scratch_buffers(const GpuModel& shard) {
  ScratchRecord r;
  auto get = [&](std::string_view name) -> std::optional<GpuBuffer> {
    auto it = shard.scratch.find(name);
    if (it == shard.scratch.end()) return std::nullopt;
    return it->second;
  };
  r.xn = get("xn");
  r.lo = get("lo");
  r.hg = get("hg");
  r.inj = get("inj");
  r.h = get("h");
  r.hq = get("hq");
  r.emb = get("emb");
  r.pk = get("pk");
  r.pq = get("pq");
  r.pg = get("pg");
  r.pn = get("pn");
  r.pv = get("pv");
  return r;
}

}  // namespace torvex

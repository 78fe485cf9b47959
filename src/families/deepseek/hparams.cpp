/*
 * Turns the metadata of a GGUF file into a DeepseekHparams and checks the file's tensor directory
 * against it, without reading tensor data. deepseek_read_hparams stops at the first bad key or
 * value; on the way it settles which earlier layer feeds each compressed layer and, when the
 * n-gram keys exist, hands over to read_engram. deepseek_tensor_names derives names and shapes
 * purely from that result, and deepseek_check_tensors compares them with the file, gathering every
 * mismatch into one error. The order is therefore read, then check, then deepseek_check_line,
 * which reports success without testing anything itself.
 */
#include "families/deepseek/hparams.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "family_ops/load.hpp"
#include "quant/quant_type.hpp"

namespace torvex {
namespace {

constexpr std::string_view kArch = "deepseek41";

// For metadata lookups and messages that need the whole key; the FamilyKeys readers below take the
// short form, with the prefix supplied through kArch.
std::string full_key(std::string_view key) { return family_key(kArch, key); }

// Equal neighbours fail, so a list that passes also holds no duplicates. Empty and one-element
// lists pass.
bool strictly_increasing(const std::vector<std::uint64_t>& v) {
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!(v[i - 1] < v[i])) return false;
  return true;
}

bool contains(const std::vector<std::uint64_t>& v, std::uint64_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Token-map entries as 32-bit memory ids; an entry that is no integer
// refuses the map.
std::optional<std::vector<std::int32_t>> collect_token_map(const GgufArray& arr) {
  std::vector<std::int32_t> out;
  out.reserve(arr.size());
  for (const GgufValue& e : arr) {
    const std::optional<std::int64_t> x = std::visit(
        [](const auto& v) -> std::optional<std::int64_t> {
          using T = std::decay_t<decltype(v)>;
          // bool counts as an integral type in C++, so it has to be excluded by name; floats,
          // strings and nested arrays end in the same refusal.
          if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            if constexpr (std::is_unsigned_v<T>) {
              // Must come before the cast to a signed type: an unsigned 64-bit 2^64 - 1 would
              // otherwise turn into -1 and pass as an unmapped entry.
              if (v > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
            }
            return static_cast<std::int64_t>(v);
          } else {
            return std::nullopt;
          }
        },
        e.v);
    // Negative values within 32 bits are kept, since they mark unmapped tokens. One bad entry
    // drops the whole map, because positions are token ids and skipping an entry would shift all
    // later ones.
    if (!x || *x < INT32_MIN || *x > INT32_MAX) return std::nullopt;
    out.push_back(static_cast<std::int32_t>(*x));
  }
  return out;
}

Result<EngramConfig> read_engram(const GgufFile& f, std::uint64_t n_layer) {
  const FamilyKeys keys{f, kArch};
  EngramConfig e;
  e.ple_layers = TRY(keys.u64_list("ple.layers"));
  e.ngram_size = TRY(keys.u64("ple.ngram_size"));
  e.heads_per_ngram = TRY(keys.u64("ple.heads_per_ngram"));
  e.multipliers = TRY(keys.u64_list("ple.layer_multipliers"));
  e.head_offsets = TRY(keys.u64_list("ple.head_offsets"));
  e.head_vocab_sizes = TRY(keys.u64_list("ple.head_vocab_sizes"));
  // Orders 2 .. N: with N below 2 the per-head counts below would wrap.
  if (e.ngram_size < 2)
    return fail("{} is {}; the n-gram memory needs orders of at least 2 tokens", full_key("ple.ngram_size"),
                e.ngram_size);
  const std::uint64_t L = e.ple_layers.size();
  // One head per listed layer, order and head index. With 2 layers, ngram_size 3 and 4 heads per
  // order that is 2 * 2 * 4 = 16 offsets and 16 sizes, while the multipliers number 2 * 3 = 6.
  const std::uint64_t heads = L * (e.ngram_size - 1) * e.heads_per_ngram;
  if (e.multipliers.size() != L * e.ngram_size || e.head_offsets.size() != heads ||
      e.head_vocab_sizes.size() != heads)
    return fail("engram metadata is inconsistent");
  const GgufValue* map = TRY(required_meta(f, full_key("engram.token_map")));
  const GgufArray* arr = map->arr();
  if (arr == nullptr) return fail("engram.token_map");
  auto ids = collect_token_map(*arr);
  if (!ids) return fail("engram.token_map");
  e.token_map = std::move(*ids);
  e.pad_token_id = TRY(keys.u64("engram.pad_token_id"));
  // An empty layer list satisfies both conditions. The upper bound keeps each listed layer a real
  // layer of the model.
  const bool layers_ok =
      strictly_increasing(e.ple_layers) && std::all_of(e.ple_layers.begin(), e.ple_layers.end(),
                                                       [&](std::uint64_t l) { return l < n_layer; });
  // The pad id has to be an index into the token map, so an empty map is refused here too: no id
  // is below 0.
  if (e.pad_token_id >= e.token_map.size() || !layers_ok) return fail("engram layers or pad token out of range");
  e.n_embd_ple = TRY(keys.u64("embedding_length_per_layer_input"));
  // The hash takes every head's row modulo its vocabulary.
  for (std::size_t c = 0; c < e.head_vocab_sizes.size(); ++c)
    if (e.head_vocab_sizes[c] == 0)
      return fail("{} entry {} is 0; every n-gram head needs at least one table row",
                  full_key("ple.head_vocab_sizes"), c);
  return e;
}

std::string dims_text(const std::vector<std::uint64_t>& d) { return fmt::format("[{}]", fmt::join(d, ", ")); }

}  // namespace

Result<DeepseekHparams> deepseek_read_hparams(const GgufFile& f) {
  const FamilyKeys keys{f, kArch};
  DeepseekHparams h;
  // A missing key and a value that is not a string both leave name null and give the same refusal,
  // with an empty architecture in the message.
  const GgufValue* arch = optional_meta(f, "general.architecture");
  const std::string* name = arch == nullptr ? nullptr : arch->str();
  if (name == nullptr || *name != kArch) return fail("architecture '{}' is not deepseek41", name ? *name : "");

  h.n_layer = TRY(keys.u64("block_count"));
  const std::vector<std::uint64_t> ratios = TRY(keys.u64_list("attention.compress_ratios"));
  // A longer list is accepted; entries past n_layer are not used.
  if (ratios.size() < h.n_layer)
    return fail("compress_ratios has {} entries for {} layers", ratios.size(), h.n_layer);
  const std::vector<std::uint64_t> kv_list = TRY(keys.u64_list("attention.kv_source_layers"));
  const std::vector<std::uint64_t> idx_list = TRY(keys.u64_list("attention.indexer.source_layers"));
  // This bound is what lets a source layer index the ratios in the loop below, as there are at
  // least n_layer of them.
  for (const auto* list : {&kv_list, &idx_list})
    for (std::uint64_t x : *list)
      if (x >= h.n_layer) return fail("kv/index source layer out of range");

  // The latest key/value source (K) and indexer source (X) met so far; -1 until the first one.
  // They are carried from layer to layer, so the loop has to run in ascending order.
  std::int64_t K = -1, X = -1;
  h.compress_codes.assign(h.n_layer, 0);
  h.kv_src.assign(h.n_layer, -1);
  h.index_src.assign(h.n_layer, -1);
  // Example: codes 0, 2, 2, 1 with layers 1 and 3 in both source lists. Layer 0 keeps -1, layers 1
  // and 2 take source 1, and layer 3 takes itself.
  for (std::uint64_t i = 0; i < h.n_layer; ++i) {
    const std::uint64_t c = ratios[i];
    // Updating K and X before they are used below makes a source layer its own source, which
    // deepseek_tensor_names relies on to recognise it.
    if (contains(kv_list, i)) {
      if (c == 0) return fail("source layer {} has compress ratio 0", i);
      K = static_cast<std::int64_t>(i);
    }
    if (contains(idx_list, i)) {
      if (c == 0) return fail("source layer {} has compress ratio 0", i);
      X = static_cast<std::int64_t>(i);
    }
    // Only codes 0, 1 and 2 exist; testing before the narrowing to 8 bits keeps a value such as
    // 256 from being stored as 0.
    if (c >= 3) return fail("layer {}: compress ratio code {}", i, c);
    h.compress_codes[i] = static_cast<std::uint8_t>(c);
    // An uncompressed layer keeps its sources at -1 but does not reset K and X, so a later
    // compressed layer can still use a source from before it.
    if (c == 0) continue;
    // The order of the tests matters: K >= 0 and X >= K together prove that both can index ratios.
    // X >= K also means a new key/value source needs an indexer source at the same layer or later,
    // before the next compressed layer is resolved: with K = 3 and X = 1, layer 3 is refused. Both
    // sources must share the layer's own code.
    if (K < 0 || X < K || ratios[static_cast<std::size_t>(K)] != c || ratios[static_cast<std::size_t>(X)] != c)
      return fail("layer {}: ratio {} without a matching kv/index source", i, c);
    h.kv_src[i] = static_cast<std::int32_t>(K);
    h.index_src[i] = static_cast<std::int32_t>(X);
  }

  // Optional: when the key is absent, or holds a kind neither branch takes, the field stays at -1.
  // The second branch catches a signed 32-bit value that the unsigned conversion turns down.
  if (const GgufValue* v = optional_meta(f, full_key("attention.indexer.candidate_source_layer"))) {
    if (const auto u = gguf_value_as_u64(*v))
      h.idx_candidate_source = static_cast<std::int32_t>(*u);
    else if (const auto* s = std::get_if<std::int32_t>(&v->v))
      h.idx_candidate_source = *s;
  }

  // The presence of this one key switches the n-gram memory on; from then on the other keys
  // read_engram asks for are required.
  if (f.metadata.contains(full_key("ple.layers"))) h.engram = TRY(read_engram(f, h.n_layer));

  if (!f.tensors.contains("token_embd.weight")) return fail("missing token_embd.weight");
  h.n_embd = TRY(keys.u64("embedding_length"));
  h.n_head = TRY(keys.u64("attention.head_count"));
  h.head_dim = TRY(keys.u64("attention.key_length"));
  h.n_rot = TRY(keys.u64("rope.dimension_count"));
  h.q_lora_rank = TRY(keys.u64("attention.q_lora_rank"));
  h.n_groups = TRY(keys.u64("attention.output_group_count"));
  h.out_lora_rank = TRY(keys.u64("attention.output_lora_rank"));
  h.n_vocab = TRY(token_embd_vocab_size(f));

  h.rms_eps = TRY(keys.f32("attention.layer_norm_rms_epsilon"));
  h.window = TRY(keys.u64("attention.sliding_window"));
  h.hc_n = TRY(keys.u64("hyper_connection.count"));
  h.hc_eps = TRY(keys.f32("hyper_connection.epsilon"));
  h.hc_sinkhorn_iters = TRY(keys.u64("hyper_connection.sinkhorn_iterations"));
  h.n_expert = TRY(keys.u64("expert_count"));
  h.n_expert_used = TRY(keys.u64("expert_used_count"));
  h.n_ff_exp = TRY(keys.u64("expert_feed_forward_length"));
  h.n_expert_shared = TRY(keys.u64("expert_shared_count"));
  h.gating_func = static_cast<std::uint32_t>(TRY(keys.u64("expert_gating_func")));
  const GgufValue* norm = TRY(required_meta(f, full_key("expert_weights_norm")));
  // The key must exist, but a value that does not convert to an unsigned integer counts as false
  // instead of failing.
  h.weights_norm = gguf_value_as_u64(*norm).value_or(0) != 0;
  h.expert_weights_scale = TRY(keys.f32("expert_weights_scale"));
  h.swiglu_clamp_exp = TRY(keys.f32_list("swiglu_clamp_exp"));
  h.swiglu_clamp_shexp = TRY(keys.f32_list("swiglu_clamp_shexp"));
  h.rope_freq_base = TRY(keys.f32("rope.freq_base"));
  h.compress_rope_freq_base = TRY(keys.f32("attention.compress_rope_freq_base"));
  h.rope_scaling_factor = TRY(keys.f32("rope.scaling.factor"));
  h.rope_orig_ctx = TRY(keys.u64("rope.scaling.original_context_length"));
  h.yarn_beta_fast = TRY(keys.f32("rope.scaling.yarn_beta_fast"));
  h.yarn_beta_slow = TRY(keys.f32("rope.scaling.yarn_beta_slow"));
  h.idx_n_head = TRY(keys.u64("attention.indexer.head_count"));
  h.idx_head_dim = TRY(keys.u64("attention.indexer.key_length"));
  h.idx_top_k = TRY(keys.u64("attention.indexer.top_k"));
  // These two keys may be absent and then read as 0, unlike the other indexer sizes, which are
  // required.
  h.idx_block_size = TRY(keys.optional_u64("attention.indexer.candidate_block_size")).value_or(0);
  h.idx_top_k_blocks = TRY(keys.optional_u64("attention.indexer.candidate_top_k_blocks")).value_or(0);

  if (h.hc_n != 4) return fail("only 4 hyper-connection streams are supported");
  if (h.swiglu_clamp_exp.size() < h.n_layer || h.swiglu_clamp_shexp.size() < h.n_layer)
    return fail("swiglu clamp arrays too short");
  // n_groups is tested for 0 before the remainder divides by it. Divisibility also makes the
  // per-group row length Hd / n_groups in deepseek_tensor_names exact.
  if (h.n_head == 0 || h.n_groups == 0 || h.n_head % h.n_groups != 0 || h.idx_top_k == 0)
    return fail("bad attention dimensions");
  // n_rot may be smaller than the head width, and 0 passes.
  if (h.head_dim == 0 || h.n_rot > h.head_dim || h.n_rot % 2 != 0)
    return fail("rope dims must be even and at most the head width");
  // The router splits every stacked expert tensor by the expert count.
  if (h.n_expert == 0) return fail("{} is 0; the routed layers need at least one expert", full_key("expert_count"));
  return h;
}

// Expects a configuration accepted by deepseek_read_hparams: it indexes the per-layer lists up to
// n_layer and divides by n_groups without checking either.
std::vector<DeepseekTensor> deepseek_tensor_names(const DeepseekHparams& h) {
  std::vector<DeepseekTensor> t;
  // W is the output width of each hyper-connection matrix: with the 4 required streams, 4 * 6 =
  // 24.
  const std::uint64_t E = h.n_embd, V = h.n_vocab, W = h.hc_n * (h.hc_n + 2);
  t.push_back({"token_embd.weight", {E, V}});
  t.push_back({"output_norm.weight", {E}});
  t.push_back({"output.weight", {E, V}});
  if (h.engram) {
    const EngramConfig& e = *h.engram;
    // R is the number of rows the shared memory table must have, the furthest end of any head's
    // range. Offsets 0 and 100 with sizes 100 and 50 give 150; the heads need not be in order.
    std::uint64_t R = 0;
    for (std::size_t j = 0; j < std::min(e.head_offsets.size(), e.head_vocab_sizes.size()); ++j)
      R = std::max(R, e.head_offsets[j] + e.head_vocab_sizes[j]);
    t.push_back({"per_layer_token_embd.weight", {e.n_embd_ple, R}});
  }
  const std::uint64_t Hd = h.n_head * h.head_dim, F = h.n_ff_exp, Fs = h.n_expert_shared * h.n_ff_exp;
  for (std::uint64_t i = 0; i < h.n_layer; ++i) {
    auto add = [&](std::string_view suffix, std::vector<std::uint64_t> dims) {
      t.push_back({fmt::format("blk.{}.{}", i, suffix), std::move(dims)});
    };
    // A layer is a source exactly when it points at itself; the -1 of an uncompressed layer never
    // matches.
    const bool kv_source = h.kv_src[i] == static_cast<std::int32_t>(i);
    const bool idx_source = h.index_src[i] == static_cast<std::int32_t>(i);
    add("attn_norm.weight", {E});
    add("attn_sinks.weight", {h.n_head});
    add("attn_q_a.weight", {E, h.q_lora_rank});
    add("attn_q_a_norm.weight", {h.q_lora_rank});
    add("attn_q_b.weight", {h.q_lora_rank, Hd});
    add("attn_kv.weight", {E, h.head_dim});
    add("attn_kv_a_norm.weight", {h.head_dim});
    // The heads are split into groups: 8 heads of 64 values in 4 groups give rows of 512 / 4 =
    // 128, with out_lora_rank outputs for each group.
    add("attn_output_a.weight", {Hd / h.n_groups, h.out_lora_rank * h.n_groups});
    add("attn_output_b.weight", {h.out_lora_rank * h.n_groups, E});
    for (std::string_view site : {"attn", "ffn"}) {
      add(fmt::format("hc_{}_fn.weight", site), {h.hc_n * E, W});
      add(fmt::format("hc_{}_base.weight", site), {W});
      add(fmt::format("hc_{}_scale.weight", site), {3});
    }
    if (kv_source) {
      add("attn_compressor_kv.weight", {E, h.head_dim});
      add("attn_compressor_norm.weight", {h.head_dim});
      // A source with code 1 has no gate tensor; only code 2 needs one.
      if (h.compress_codes[i] == 2) add("attn_compressor_gate.weight", {E, h.head_dim});
      add("indexer.attn_k.weight", {h.head_dim, h.idx_head_dim});
      add("indexer.k_norm.weight", {h.idx_head_dim});
    }
    // Tested apart from kv_source, because an indexer source may be a later layer than the
    // key/value source it goes with.
    if (idx_source) {
      add("indexer.attn_q_b.weight", {h.q_lora_rank, h.idx_n_head * h.idx_head_dim});
      add("indexer.proj.weight", {E, h.idx_n_head});
    }
    if (h.engram && contains(h.engram->ple_layers, i)) {
      const EngramConfig& e = *h.engram;
      // The row length is one token's whole memory vector, all orders and heads joined: ngram_size
      // 3, 4 heads and 32 values per row give 2 * 4 * 32 = 256. The output holds hc_n + 1 = 5
      // vectors of E values.
      add("engram_kv.weight", {(e.ngram_size - 1) * e.heads_per_ngram * e.n_embd_ple, (h.hc_n + 1) * E});
      add("engram_gate.weight", {E, h.hc_n});
    }
    add("ffn_gate_inp.weight", {E, h.n_expert});
    add("exp_probs_b.bias", {h.n_expert});
    add("ffn_norm.weight", {E});
    // The experts are stacked along the last dimension, so one tensor holds the matrices of all of
    // them.
    add("ffn_gate_exps.weight", {E, F, h.n_expert});
    add("ffn_down_exps.weight", {F, E, h.n_expert});
    add("ffn_up_exps.weight", {E, F, h.n_expert});
    add("ffn_gate_shexp.weight", {E, Fs});
    add("ffn_down_shexp.weight", {Fs, E});
    add("ffn_up_shexp.weight", {E, Fs});
  }
  return t;
}

// Tensors in the file that the table does not name are ignored.
Result<void> deepseek_check_tensors(const DeepseekHparams& h, const GgufFile& file) {
  std::vector<std::string> lines;
  for (const DeepseekTensor& e : deepseek_tensor_names(h)) {
    const auto it = file.tensors.find(e.name);
    if (it == file.tensors.end()) {
      lines.push_back(fmt::format("missing tensor {}", e.name));
      continue;
    }
    const std::vector<std::uint64_t>& d = it->second.dims;
    // The memory table alone may have more rows than the heads reach, or extra dimensions. All
    // others must match exactly, including the number of dimensions.
    const bool ok = e.name == "per_layer_token_embd.weight"
                        ? d.size() >= 2 && d[0] == e.dims[0] && d[1] >= e.dims[1]
                        : d == e.dims;
    if (!ok) lines.push_back(fmt::format("{}: dims {}, expected {}", e.name, dims_text(d), dims_text(e.dims)));
    // Checked even when the dimensions were wrong, so one tensor can add two lines; the count in
    // the error is of problems, not of tensors.
    if (auto q = quant_type_from_ggml(it->second.ggml_type); !q)
      lines.push_back(fmt::format("{}: {}", e.name, q.error().message()));
  }
  if (lines.empty()) return {};
  return fail("{} tensor problems:\n{}", lines.size(), fmt::join(lines, "\n"));
}

// The tensor count is the size of the file's directory, so it includes tensors outside the table.
std::string deepseek_check_line(const DeepseekHparams& h, const GgufFile& file) {
  return fmt::format(
      "check: deepseek41 ok: {} layers, {} experts ({} used), {} tensors, tensor table valid (CPU reference only; no "
      "GPU path yet)",
      h.n_layer, h.n_expert, h.n_expert_used, file.tensors.size());
}

}  // namespace torvex

/*
 * Derives the expected name and shape of each tensor from the hyperparameters, loads the run
 * blocks into a GlmModel, and manages the model's sequence state, context limit and dumps. One
 * function describes a block's tensors, and both the full directory check and the loader's own
 * shape check build on it. Loading reads the configuration, checks it, compares shapes, and only
 * then loads weights and sizes the state. The reset and the room check work on the token history
 * that the model carries.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/run_env.hpp"
#include "base/text.hpp"
#include "families/glm/glm.hpp"
#include "family_ops/dump.hpp"
#include "family_ops/load.hpp"
#include "quant/quant_type.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

// Formats as "[4, 1, 8192]" for the shape messages.
std::string dims_text(std::span<const std::uint64_t> d) { return fmt::format("[{}]", fmt::join(d, ", ")); }

// Trailing dimensions of size 1 dropped, at least one kept.
std::vector<std::uint64_t> trimmed(std::vector<std::uint64_t> d) {
  while (d.size() > 1 && d.back() == 1) d.pop_back();
  // [64, 1, 1] becomes [64] and [1, 1] becomes [1], while [4, 1, 8192] stays whole because
  // trimming stops at the first larger size from the end. The size test also keeps back() off an
  // empty list.
  return d;
}

// Block 3 and "attn_q.weight" give "blk.3.attn_q.weight".
std::string blk(std::uint64_t i, std::string_view name) { return fmt::format("blk.{}.{}", i, name); }

// With 3 leading dense blocks, blocks 0 to 2 are dense and block 3 is the first routed one. The
// table and the loader share this test, so the shapes checked are those of the tensors loaded.
bool moe_block(const GlmHparams& hp, std::uint64_t i) { return i >= hp.leading_dense_block_count; }

// The table's entries of one block (hyper-connection sites only for run
// blocks, the nextn tensors only for the others).
void block_entries(const GlmHparams& hp, std::uint64_t i, std::vector<GlmTensorEntry>& out) {
  // W is the width of all gated linear heads together, 128 * 64 = 8192 under the reader's checks.
  const std::uint64_t n = hp.embedding_length, H = hp.head_count, W = hp.kda_head_dim * H;
  // P is 4 * (4 + 2) = 24 for four streams, the number of base values load_hyper_connection
  // requires. S equals the width of one routed expert, since the reader accepts a single shared
  // expert.
  const std::uint64_t P = hp.hc_count * (hp.hc_count + 2), S = hp.expert_shared_count * hp.expert_feed_forward_length;
  const auto add = [&](std::string_view name, std::vector<std::uint64_t> dims) {
    out.push_back({blk(i, name), std::move(dims)});
  };
  add("attn_norm.weight", {n});
  add("ffn_norm.weight", {n});
  if (i < hp.layer_count) {
    for (std::string_view kind : {"attn", "ffn"}) {
      // The input is the four streams side by side, hence hc_count times the embedding width.
      add(fmt::format("hc_{}_fn.weight", kind), {hp.hc_count * n, P});
      add(fmt::format("hc_{}_base.weight", kind), {P});
      add(fmt::format("hc_{}_scale.weight", kind), {3});
    }
  }
  // The flag must be the one load_attention branches on; if the two differed, the loader would
  // fetch tensors whose shapes were never compared.
  if (hp.dsa_layers[i]) {
    add("attn_q_a.weight", {n, hp.q_lora_rank});
    add("attn_q_a_norm.weight", {hp.q_lora_rank});
    add("attn_q_b.weight", {hp.q_lora_rank, H * hp.key_length_mla});
    add("attn_kv_a_mqa.weight", {n, hp.kv_lora_rank});
    add("attn_kv_a_norm.weight", {hp.kv_lora_rank});
    // The last dimension stacks one matrix per head. Keys and values are stored in opposite
    // orientations: here the latent width comes second, in attn_v_b it comes first.
    add("attn_k_b.weight", {hp.key_length_mla, hp.kv_lora_rank, H});
    add("attn_v_b.weight", {hp.kv_lora_rank, hp.value_length_mla, H});
    add("attn_output.weight", {H * hp.value_length_mla, n});
    add("indexer.attn_k.weight", {n, hp.indexer_key_length});
    add("indexer.attn_q_b.weight", {hp.q_lora_rank, hp.indexer_head_count * hp.indexer_key_length});
    add("indexer.k_norm.weight", {hp.indexer_key_length});
    add("indexer.k_norm.bias", {hp.indexer_key_length});
    add("indexer.proj.weight", {n, hp.indexer_head_count});
    // One row of indexer_key_length values for each of the indexer_kpool positions in a pool.
    add("indexer_compressor_ape.weight", {hp.indexer_key_length, hp.indexer_kpool});
    add("indexer_compressor_gate.weight", {n, hp.indexer_key_length});
  } else {
    add("attn_q.weight", {n, W});
    add("attn_k.weight", {n, W});
    add("attn_v.weight", {n, W});
    add("attn_output.weight", {W, n});
    // One value per head, and the name has no ".weight" suffix.
    add("ssm_a", {H});
    add("ssm_beta.weight", {n, H});
    // The tap index runs fastest, so a channel's K taps lie next to each other in the file;
    // load_attention reorders them.
    for (std::string_view p : {"q", "k", "v"}) add(fmt::format("ssm_conv1d_{}.weight", p), {hp.conv_kernel, 1, W});
    add("ssm_dt.bias", {W});
    add("ssm_f_a.weight", {n, hp.kda_head_dim});
    add("ssm_f_b.weight", {hp.kda_head_dim, W});
    add("ssm_g_a.weight", {n, hp.kda_head_dim});
    add("ssm_g_b.weight", {hp.kda_head_dim, W});
    add("ssm_norm.weight", {hp.kda_head_dim});
  }
  if (!moe_block(hp, i)) {
    add("ffn_gate.weight", {n, hp.feed_forward_length});
    add("ffn_up.weight", {n, hp.feed_forward_length});
    add("ffn_down.weight", {hp.feed_forward_length, n});
  } else {
    add("ffn_gate_inp.weight", {n, hp.expert_count});
    add("exp_probs_b.bias", {hp.expert_count});
    // The routed experts are stacked along the last dimension, one matrix per expert.
    add("ffn_gate_exps.weight", {n, hp.expert_feed_forward_length, hp.expert_count});
    add("ffn_up_exps.weight", {n, hp.expert_feed_forward_length, hp.expert_count});
    add("ffn_down_exps.weight", {hp.expert_feed_forward_length, n, hp.expert_count});
    add("ffn_gate_shexp.weight", {n, S});
    add("ffn_up_shexp.weight", {n, S});
    add("ffn_down_shexp.weight", {S, n});
  }
  // Prediction blocks appear in the full table, but the loader does not ask for them because it
  // stops at layer_count.
  if (i >= hp.layer_count) {
    add("nextn.eh_proj.weight", {2 * n, n});
    add("nextn.enorm.weight", {n});
    add("nextn.hnorm.weight", {n});
    add("nextn.shared_head_norm.weight", {n});
  }
}

// Comes first in the full table, ahead of the blocks.
void global_entries(const GlmHparams& hp, std::vector<GlmTensorEntry>& out) {
  out.push_back({"token_embd.weight", {hp.embedding_length, hp.vocab_size}});
  out.push_back({"output_norm.weight", {hp.embedding_length}});
  out.push_back({"output.weight", {hp.embedding_length, hp.vocab_size}});
}

// A "{stem}.scale" tensor of one F32 value beside a table's "{stem}.weight".
bool scale_companion(const std::set<std::string>& names, const std::string& name, const TensorInfo& t) {
  constexpr std::string_view kSuffix = ".scale";
  // Type 0 is F32. The suffix test also makes the substr below valid, since the name is then at
  // least as long as the suffix.
  if (!name.ends_with(kSuffix) || t.ggml_type != 0) return false;
  // The product starts at 1, so [1], [1, 1] and an empty shape all count as one value.
  std::uint64_t count = 1;
  for (std::uint64_t d : t.dims) count *= d;
  if (count != 1) return false;
  // "blk.0.ffn_up.scale" is accepted because "blk.0.ffn_up.weight" is in the table;
  // "blk.0.ssm_a.scale" is not, because ssm_a is listed without ".weight".
  return names.contains(name.substr(0, name.size() - kSuffix.size()) + ".weight");
}

// These two add the block prefix and pass a load error on: mat for tensors kept as matrices, vec
// for those kept as plain floats.
Result<Mat> mat(const GgufFile& f, std::uint64_t i, std::string_view name) { return load_mat(f, blk(i, name)); }
Result<std::vector<float>> vec(const GgufFile& f, std::uint64_t i, std::string_view name) {
  return load_f32_tensor(f, blk(i, name));
}

// Fills the variant alternative that dsa_layers selects. The forward can therefore tell a block's
// kind from the variant as well as from the flag. The first failed load returns its error, and the
// partly filled local is discarded.
Result<GlmAttention> load_attention(const GgufFile& f, const GlmHparams& hp, std::uint64_t i) {
  if (hp.dsa_layers[i]) {
    GlmDsa a;
    a.attn_q_a = TRY(mat(f, i, "attn_q_a.weight"));
    a.attn_q_a_norm = TRY(vec(f, i, "attn_q_a_norm.weight"));
    a.attn_q_b = TRY(mat(f, i, "attn_q_b.weight"));
    a.attn_kv_a_mqa = TRY(mat(f, i, "attn_kv_a_mqa.weight"));
    a.attn_kv_a_norm = TRY(vec(f, i, "attn_kv_a_norm.weight"));
    a.attn_k_b = TRY(mat(f, i, "attn_k_b.weight"));
    a.attn_v_b = TRY(mat(f, i, "attn_v_b.weight"));
    a.attn_output = TRY(mat(f, i, "attn_output.weight"));
    a.indexer_attn_k = TRY(mat(f, i, "indexer.attn_k.weight"));
    a.indexer_attn_q_b = TRY(mat(f, i, "indexer.attn_q_b.weight"));
    a.indexer_proj = TRY(mat(f, i, "indexer.proj.weight"));
    a.indexer_compressor_gate = TRY(mat(f, i, "indexer_compressor_gate.weight"));
    a.indexer_k_norm = TRY(vec(f, i, "indexer.k_norm.weight"));
    a.indexer_k_norm_bias = TRY(vec(f, i, "indexer.k_norm.bias"));
    a.indexer_compressor_ape = TRY(vec(f, i, "indexer_compressor_ape.weight"));
    return GlmAttention(std::move(a));
  }
  GlmKda a;
  a.attn_q = TRY(mat(f, i, "attn_q.weight"));
  a.attn_k = TRY(mat(f, i, "attn_k.weight"));
  a.attn_v = TRY(mat(f, i, "attn_v.weight"));
  a.attn_output = TRY(mat(f, i, "attn_output.weight"));
  a.ssm_conv1d[0] = TRY(vec(f, i, "ssm_conv1d_q.weight"));
  a.ssm_conv1d[1] = TRY(vec(f, i, "ssm_conv1d_k.weight"));
  a.ssm_conv1d[2] = TRY(vec(f, i, "ssm_conv1d_v.weight"));
  // K is the number of taps per channel and W the number of channels.
  const std::uint64_t K = hp.conv_kernel, W = hp.head_count * hp.kda_head_dim;
  for (std::size_t p = 0; p < 3; ++p)
    if (K > 0 && a.ssm_conv1d[p].size() == K * W) {
      // Transposes the taps from channel-major to tap-major, so that one tap's values for all
      // channels are contiguous. With K = 4 and W = 8192, tap 1 of channel 2 moves from index 2 *
      // 4 + 1 = 9 to 1 * 8192 + 2 = 8194. A size other than K * W leaves the copy empty, which
      // keeps the indexing in bounds.
      a.ssm_conv_taps[p].resize(K * W);
      for (std::uint64_t c = 0; c < W; ++c)
        for (std::uint64_t r = 0; r < K; ++r) a.ssm_conv_taps[p][r * W + c] = a.ssm_conv1d[p][c * K + r];
    }
  a.ssm_dt_bias = TRY(vec(f, i, "ssm_dt.bias"));
  a.ssm_a = TRY(vec(f, i, "ssm_a"));
  a.ssm_beta = TRY(mat(f, i, "ssm_beta.weight"));
  a.ssm_f_a = TRY(mat(f, i, "ssm_f_a.weight"));
  a.ssm_f_b = TRY(mat(f, i, "ssm_f_b.weight"));
  a.ssm_g_a = TRY(mat(f, i, "ssm_g_a.weight"));
  a.ssm_g_b = TRY(mat(f, i, "ssm_g_b.weight"));
  a.ssm_norm = TRY(vec(f, i, "ssm_norm.weight"));
  return GlmAttention(std::move(a));
}

// Chooses dense or routed by moe_block, as the table does; the order of the loads decides which
// missing tensor is named first.
Result<GlmFfn> load_ffn(const GgufFile& f, const GlmHparams& hp, std::uint64_t i) {
  if (!moe_block(hp, i)) {
    GlmDense d;
    d.ffn_gate = TRY(mat(f, i, "ffn_gate.weight"));
    d.ffn_up = TRY(mat(f, i, "ffn_up.weight"));
    d.ffn_down = TRY(mat(f, i, "ffn_down.weight"));
    return GlmFfn(std::move(d));
  }
  GlmMoe m;
  m.ffn_gate_inp = TRY(mat(f, i, "ffn_gate_inp.weight"));
  m.exp_probs_b = TRY(vec(f, i, "exp_probs_b.bias"));
  m.ffn_gate_exps = TRY(mat(f, i, "ffn_gate_exps.weight"));
  m.ffn_up_exps = TRY(mat(f, i, "ffn_up_exps.weight"));
  m.ffn_down_exps = TRY(mat(f, i, "ffn_down_exps.weight"));
  m.ffn_gate_shexp = TRY(mat(f, i, "ffn_gate_shexp.weight"));
  m.ffn_up_shexp = TRY(mat(f, i, "ffn_up_shexp.weight"));
  m.ffn_down_shexp = TRY(mat(f, i, "ffn_down_shexp.weight"));
  return GlmFfn(std::move(m));
}

}  // namespace

// Covers block_count rather than layer_count, so the prediction blocks are expected in the file
// even though they never run.
std::vector<GlmTensorEntry> glm_tensor_names(const GlmHparams& hp) {
  std::vector<GlmTensorEntry> out;
  global_entries(hp, out);
  for (std::uint64_t i = 0; i < hp.block_count; ++i) block_entries(hp, i, out);
  return out;
}

// Gathers problems instead of stopping at the first, so one run shows a file's whole state. The
// loader here does not call it; it makes its own, narrower shape comparison.
Result<void> glm_check_tensors(const GlmHparams& hp, const GgufFile& file) {
  const std::vector<GlmTensorEntry> table = glm_tensor_names(hp);
  std::vector<std::string> problems;
  for (const GlmTensorEntry& e : table) {
    const auto it = file.tensors.find(e.name);
    if (it == file.tensors.end()) {
      problems.push_back(fmt::format("missing tensor {}", e.name));
      continue;
    }
    // Shapes are compared without trailing ones, but the message prints both as they were given.
    if (trimmed(it->second.dims) != trimmed(e.dims))
      problems.push_back(fmt::format("{}: dims {}, expected {}", e.name, dims_text(it->second.dims), dims_text(e.dims)));
    // Independent of the shape test, so one tensor can add two lines.
    if (auto q = quant_type_from_ggml(it->second.ggml_type); !q)
      problems.push_back(fmt::format("{}: {}", e.name, q.error().message()));
  }
  std::set<std::string> names;
  for (const GlmTensorEntry& e : table) names.insert(e.name);
  std::vector<std::string> extra;
  std::size_t companions = 0;
  for (const auto& [name, info] : file.tensors) {
    if (names.contains(name)) continue;
    // A companion is counted rather than listed, so that the comparison of totals below can leave
    // it out.
    if (scale_companion(names, name, info))
      ++companions;
    else
      extra.push_back(name);
  }
  if (file.tensors.size() - companions != table.size())
    for (const std::string& name : extra) problems.push_back(fmt::format("unexpected tensor {}", name));
  if (problems.empty()) return {};
  // The headline still gives the full number: 100 problems print the count 100 and the first 40
  // lines.
  const std::size_t shown = std::min<std::size_t>(problems.size(), 40);
  return fail("{} tensor problems:\n{}", problems.size(),
              fmt::join(std::span(problems).first(shown), "\n"));
}

// fn stays a matrix, while base and scale are copied into the fixed-size arrays of HcBlock.
Result<HcBlock> load_hyper_connection(const GgufFile& file, std::uint64_t i, std::string_view kind) {
  HcBlock b;
  b.fn = TRY(load_mat(file, blk(i, fmt::format("hc_{}_fn.weight", kind))));
  const std::vector<float> base = TRY(load_f32_tensor(file, blk(i, fmt::format("hc_{}_base.weight", kind))));
  const std::vector<float> scale = TRY(load_f32_tensor(file, blk(i, fmt::format("hc_{}_scale.weight", kind))));
  // copy_n reads exactly the array's length, so a shorter tensor must be refused first. Surplus
  // values would be ignored, though glm_load_model has already compared the shapes by then.
  if (base.size() < b.base.size() || scale.size() < b.scale.size())
    return fail("blk.{}.hc_{}: {} base and {} scale values, the mix needs 24 and 3", i, kind, base.size(),
                scale.size());
  std::copy_n(base.begin(), b.base.size(), b.base.begin());
  std::copy_n(scale.begin(), b.scale.size(), b.scale.begin());
  return b;
}

// Any failure returns before a model exists, so a caller never sees a partly loaded one. Tensors
// of the prediction blocks are neither compared nor loaded.
Result<GlmModel> glm_load_model(const GgufFile& file) {
  GlmModel m;
  m.hparams = TRY(glm_read_hparams(file));
  // A reference into m, so it stays valid while m is being filled.
  const GlmHparams& hp = m.hparams;
  TRY(glm_check_runnable(hp));
  // The forward relies on the table's shapes: the run blocks' and the global
  // tensors are compared before anything is loaded. Absent ones are left to
  // the loads below, which name the first in load order.
  {
    // Built from the same entry functions as the full table, but only up to layer_count.
    std::vector<GlmTensorEntry> run;
    global_entries(hp, run);
    for (std::uint64_t i = 0; i < hp.layer_count; ++i) block_entries(hp, i, run);
    for (const GlmTensorEntry& e : run) {
      const auto it = file.tensors.find(e.name);
      if (it != file.tensors.end() && trimmed(it->second.dims) != trimmed(e.dims))
        return fail("{}: dims {}, expected {}", e.name, dims_text(it->second.dims), dims_text(e.dims));
    }
  }
  for (std::uint64_t i = 0; i < hp.layer_count; ++i) {
    // Each part into a local first: an early return from inside an
    // aggregate's initializer would leave its finished members undestroyed.
    GlmAttention attn = TRY(load_attention(file, hp, i));
    auto ffn = TRY(load_ffn(file, hp, i));
    GlmLayer l{.attn_norm = {}, .ffn_norm = {}, .hc_attn = {}, .hc_ffn = {}, .hc_attn_lanes = {}, .hc_ffn_lanes = {},
               .attn = std::move(attn), .ffn = std::move(ffn)};
    l.attn_norm = TRY(vec(file, i, "attn_norm.weight"));
    l.ffn_norm = TRY(vec(file, i, "ffn_norm.weight"));
    l.hc_attn = TRY(load_hyper_connection(file, i, "attn"));
    l.hc_ffn = TRY(load_hyper_connection(file, i, "ffn"));
    // Must follow the two loads above, because the lanes are made from the loaded matrices. The
    // result is empty when a matrix does not take that form.
    l.hc_attn_lanes = q8_lanes_of(l.hc_attn.fn);
    l.hc_ffn_lanes = q8_lanes_of(l.hc_ffn.fn);
    // Null for a gated linear block, which has no per-head value matrices to convert.
    if (auto* a = std::get_if<GlmDsa>(&l.attn)) {
      for (std::uint64_t h = 0; h < hp.head_count; ++h) {
        // Takes head h's part of the stacked value matrix.
        std::optional<Q8Lanes> v = q8_lanes_of(mat_block(a->attn_v_b, h, hp.head_count));
        if (!v) {
          // All heads or none: if head 5 does not convert, the 5 entries already made are dropped.
          // An index below head_count is thus valid whenever v_lanes is not empty.
          a->v_lanes.clear();
          break;
        }
        a->v_lanes.push_back(std::move(*v));
      }
    }
    m.layers.push_back(std::move(l));
  }
  // Loaded after the blocks, so a missing block tensor is reported before a missing global one.
  m.token_embd = TRY(load_mat(file, "token_embd.weight"));
  m.output_norm = TRY(load_f32_tensor(file, "output_norm.weight"));
  m.output = TRY(load_mat(file, "output.weight"));
  // One empty state per run block, indexed like layers; last_routes below is sized the same way.
  m.states.resize(hp.layer_count);
  m.switches = read_family_switches("TORVEX_GLM");
  m.trace = m.switches.trace;
  m.last_routes.resize(hp.layer_count);
  // One counter per pair of run block and expert: with 8 experts, expert 5 of block 3 is at 3 * 8
  // + 5 = 29.
  m.expert_usage.assign(hp.layer_count * hp.expert_count, 0);
  return m;
}

// Forgets the sequence but keeps the weights, the switches and the sizes of the per-block lists,
// so the model can take tokens again without reloading.
void glm_reset_state(GlmModel& model) {
  // Replacing the whole struct clears the pooled keys together with device_pooled. If that count
  // survived, a device's keys from the old sequence would pass for the new one's.
  for (GlmLayerState& s : model.states) s = GlmLayerState{};
  model.tokens.clear();
  for (auto& r : model.last_routes) r.clear();
  // Zeroed in place, since the index arithmetic needs the table at its full size.
  std::fill(model.expert_usage.begin(), model.expert_usage.end(), 0u);
}

// An unset switch gives nullopt, and so does text that does not parse, so callers fall back to
// their default in both cases.
std::optional<std::uint64_t> glm_env_u64(std::string_view name) {
  const auto v = run_switch(name);
  if (!v) return std::nullopt;
  return parse_plus_decimal(*v);
}

std::uint64_t glm_context_limit(const GlmModel& model) {
  // 0 from explicit_ctx stands for "not given" and moves on to the next source.
  if (const std::uint64_t ctx = explicit_ctx(); ctx != 0) return ctx;
  // Taken as it stands, without a cap at the model's context_length.
  if (const auto env = glm_env_u64("TORVEX_GLM_CTX")) return *env;
  return model.hparams.context_length;
}

// Call it before appending, as it counts the tokens already in the history. The limit itself is
// allowed: with 4000 tokens held and a limit of 4096, 96 more pass and 97 fail.
Result<void> glm_check_room(const GlmModel& model, std::uint64_t more) {
  const std::uint64_t limit = glm_context_limit(model);
  if (model.tokens.size() + more > limit) return fail("GLM context is limited to {} tokens ", limit);
  return {};
}

void glm_dump_tensor(const GlmModel& model, std::string_view name, std::int32_t layer, std::span<const float> values) {
  const std::optional<std::string>& folder = model.switches.dump;
  // Returns early when there is neither a dump folder nor a trace, so calls left in the forward
  // pass cost little in a normal run.
  if (!folder && !model.trace) return;
  family_dump_tensor(folder, model.trace, name, layer, values);
}

}  // namespace torvex

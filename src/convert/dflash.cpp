/*
 * Turns a DFlash checkpoint into one GGUF file. read_settings reduces the JSON to a
 * DFlashSettings, with derive_dflash_target_layers filling in the target layers when the
 * configuration lists none. convert_dflash_checkpoint then looks up each expected tensor by its
 * checkpoint name, converts its rows and queues it under its GGUF name, writes the settings as
 * metadata, and hands both to write_gguf_file. The layer count, convolution size and selector rank
 * from the settings decide which tensors are required, so a configuration that disagrees with the
 * weights ends in a missing-tensor error before any output is written.
 */
#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "convert/checkpoint_config.hpp"
#include "convert/convert.hpp"
#include "convert/safetensors.hpp"
#include "gguf/writer.hpp"

namespace torvex {

namespace {

// The initial values of eps, rope_base, block_size and the two scales match the fallbacks in
// read_settings. Zero in conv_kernel_size or selector_rank means that part is absent: neither its
// tensors nor its keys are written.
struct DFlashSettings {
  std::uint64_t n_layer = 0, n_embd = 0, n_ff = 0, n_head = 0, n_head_kv = 0, head_dim = 0, n_rot = 0;
  float eps = 1e-6f, rope_base = 1e7f;
  std::uint64_t sliding_window = 0, block_size = 16, mask_token_id = 0;
  float input_embedding_scale = 1.0f, output_multiplier = 1.0f;
  std::uint64_t conv_kernel_size = 0, conv_group_size = 0, selector_rank = 0, selector_top_k = 0;
  std::vector<std::int32_t> target_layers;
  std::vector<std::uint32_t> swa_pattern;
};

Result<DFlashSettings> read_settings(const OrderedJson& top, const std::string& path, std::uint64_t default_layers) {
  DFlashSettings s;
  const OrderedJson* section = top.find("dflash_config");
  // Without a "dflash_config" member the top level stands in for the section, so the keys looked
  // up only in the section are then read from the top level.
  if (section == nullptr) section = &top;
  s.n_layer = TRY(required_integer({&top}, "num_hidden_layers", path));
  s.n_embd = TRY(required_integer({&top}, "hidden_size", path));
  s.n_ff = TRY(required_integer({&top}, "intermediate_size", path));
  s.n_head = TRY(required_integer({&top}, "num_attention_heads", path));
  s.n_head_kv = TRY(required_integer({&top}, "num_key_value_heads", path));
  // Without an explicit size the embedding is split evenly over the heads: 4096 / 32 = 128. The
  // max keeps a head count of 0 from dividing by zero.
  s.head_dim = json_integer(top.find("head_dim")).value_or(s.n_embd / std::max<std::uint64_t>(s.n_head, 1));
  s.n_rot = json_integer(top.find("rope_dimension_count")).value_or(s.head_dim);
  s.eps = json_number(top.find("rms_norm_eps")).value_or(1e-6f);
  const OrderedJson* rope_params = top.find("rope_parameters");
  // A rope_theta inside "rope_parameters" wins over one at the top level; rope_params may be null,
  // which first_holding skips.
  const OrderedJson* theta = first_holding({rope_params, &top}, "rope_theta");
  s.rope_base = json_number(theta).value_or(1e7f);
  s.sliding_window = json_integer(top.find("sliding_window")).value_or(0);
  s.block_size = json_integer(first_holding({section, &top}, "block_size")).value_or(16);
  auto mask = json_integer(first_holding({section, &top}, "mask_token_id"));
  if (!mask) return fail("missing dflash_config.mask_token_id");
  s.mask_token_id = *mask;
  s.input_embedding_scale = json_number(first_holding({section, &top}, "input_embedding_scale")).value_or(1.0f);
  s.output_multiplier = json_number(first_holding({section, &top}, "output_multiplier")).value_or(1.0f);
  s.conv_kernel_size = json_integer(first_holding({section}, "conv_kernel_size")).value_or(0);
  s.conv_group_size = json_integer(first_holding({section}, "conv_group_size")).value_or(0);
  s.selector_rank = json_integer(first_holding({section}, "selector_rank")).value_or(0);
  s.selector_top_k = json_integer(first_holding({section}, "selector_top_k")).value_or(0);
  const OrderedJson* ids = first_holding({section}, "target_layer_ids");
  // An absent, empty or non-array list falls through to the derived layers; a list with one
  // non-integer entry is an error instead.
  if (ids != nullptr && ids->is_array() && !ids->as_array()->empty()) {
    for (const OrderedJson& e : *ids->as_array()) {
      auto v = json_signed_integer(e);
      if (!v) return fail("bad target_layer_ids");
      s.target_layers.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
    }
  } else {
    const std::uint64_t layers = json_integer(top.find("num_target_layers")).value_or(default_layers);
    s.target_layers = TRY(derive_dflash_target_layers(s.n_layer, layers));
  }
  // Every layer starts as not sliding. A layer_types list shorter than n_layer is ignored as a
  // whole, and entries past n_layer are not read, so the pattern always has one flag per layer.
  s.swa_pattern.assign(s.n_layer, 0);
  const OrderedJson* types = top.find("layer_types");
  if (types != nullptr && types->is_array() && types->as_array()->size() >= s.n_layer) {
    for (std::uint64_t i = 0; i < s.n_layer; ++i) {
      const std::string* t = (*types->as_array())[i].as_string();
      s.swa_pattern[i] = t != nullptr && *t == "sliding_attention" ? 1 : 0;
    }
  }
  return s;
}

}  // namespace

Result<std::vector<std::int32_t>> derive_dflash_target_layers(std::uint64_t n_layer, std::uint64_t target_layers) {
  const std::uint64_t L = target_layers;
  if (n_layer == 1) return std::vector<std::int32_t>{static_cast<std::int32_t>(static_cast<std::uint32_t>(L / 2))};
  // This check must come before the loop: L - 4 is unsigned and would wrap round for a smaller L.
  if (n_layer > 1 && L < 4)
    return fail("a target model of {} layers cannot feed {} DFlash drafter layers (give target_layer_ids)", L, n_layer);
  std::vector<std::int32_t> out;
  for (std::uint64_t i = 0; i < n_layer; ++i) {
    // The first layer gives 1 and the last 1 + (L - 4) = L - 3. For 5 layers and L = 36 the result
    // is 1, 9, 17, 25, 33. The product is taken in 128 bits so that it cannot overflow, and
    // n_layer - 1 is not zero here because one layer returned earlier and zero layers never enter
    // the loop.
    const unsigned __int128 spread = static_cast<unsigned __int128>(i) * (L - 4) / (n_layer - 1);
    out.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(1 + static_cast<std::uint64_t>(spread))));
  }
  return out;
}

Result<void> convert_dflash_checkpoint(const std::string& safetensors, const std::string& config,
                                       const std::string& output, std::uint64_t target_layers_default) {
  const OrderedJson top = TRY(read_checkpoint_config(config));
  const DFlashSettings s = TRY(read_settings(top, config, target_layers_default));
  const SafetensorsFile file = TRY(open_safetensors(safetensors));

  const std::string out_name = std::filesystem::path(output).filename().string();
  const std::optional<std::string> q4_switch = run_switch("TORVEX_DFLASH_Q4");
  // Only the file name is searched, not its folders. A name holding "q4_0" selects Q4_0 even when
  // the switch is "0".
  const bool q4 = out_name.find("q4_0") != std::string::npos || (q4_switch && *q4_switch != "0");
  const std::uint32_t chosen = q4 ? kTensorQ4_0 : kTensorQ8_0;

  std::vector<WrittenTensor> tensors;
  std::vector<ConvertedRows> keep;
  // Each queued tensor borrows its bytes from an entry of keep, so keep must not reallocate while
  // it grows. At most 6 tensors plus 15 per layer are added, which stays within 32 + 18 per layer;
  // raise the reserve when adding more.
  keep.reserve(32 + 18 * s.n_layer);
  auto add = [&](const std::string& ckpt, const std::string& gguf, std::uint32_t type) -> Result<void> {
    auto it = file.index.find(ckpt);
    if (it == file.index.end()) return fail("{}: missing DFlash tensor {}", safetensors, ckpt);
    const SafetensorsTensor& t = it->second;
    // The block formats pack 32 values at a time, so a row of 4100 (remainder 4) becomes BF16.
    // Changing the by-value parameter affects this tensor alone and keeps the converted rows and
    // the recorded type in agreement.
    if ((type == kTensorQ8_0 || type == kTensorQ4_0) && !t.shape.empty() && t.shape.back() % 32 != 0) type = kTensorBF16;
    keep.push_back(TRY(safetensors_rows(t, ckpt, type)));
    WrittenTensor w;
    w.name = gguf;
    // GGUF lists the row length first, the reverse of the checkpoint's order: shape [1024, 4096]
    // becomes dims [4096, 1024].
    w.dims.assign(t.shape.rbegin(), t.shape.rend());
    w.ggml_type = type;
    w.borrowed = keep.back().bytes();
    tensors.push_back(std::move(w));
    return {};
  };
  // This matrix and the selector's ask for Q8_0 whatever was chosen; the Q4_0 choice reaches only
  // matrices inside the layers.
  TRY(add("fc.weight", "dflash.fc.weight", kTensorQ8_0));
  TRY(add("hidden_norm.weight", "dflash.hidden_norm.weight", kTensorF32));
  TRY(add("norm.weight", "dflash.norm.weight", kTensorF32));
  for (std::uint64_t i = 0; i < s.n_layer; ++i) {
    auto ck = [&](std::string_view rest) { return fmt::format("layers.{}.{}", i, rest); };
    auto gg = [&](std::string_view rest) { return fmt::format("dflash.blk.{}.{}", i, rest); };
    TRY(add(ck("input_layernorm.weight"), gg("attn_norm.weight"), kTensorF32));
    TRY(add(ck("post_attention_layernorm.weight"), gg("ffn_norm.weight"), kTensorF32));
    TRY(add(ck("self_attn.q_norm.weight"), gg("attn_q_norm.weight"), kTensorF32));
    TRY(add(ck("self_attn.k_norm.weight"), gg("attn_k_norm.weight"), kTensorF32));
    TRY(add(ck("self_attn.q_proj.weight"), gg("attn_q.weight"), chosen));
    TRY(add(ck("self_attn.k_proj.weight"), gg("attn_k.weight"), chosen));
    TRY(add(ck("self_attn.v_proj.weight"), gg("attn_v.weight"), chosen));
    TRY(add(ck("self_attn.o_proj.weight"), gg("attn_output.weight"), chosen));
    TRY(add(ck("mlp.gate_proj.weight"), gg("ffn_gate.weight"), chosen));
    TRY(add(ck("mlp.up_proj.weight"), gg("ffn_up.weight"), chosen));
    TRY(add(ck("mlp.down_proj.weight"), gg("ffn_down.weight"), chosen));
    if (s.conv_kernel_size != 0) {
      TRY(add(ck("attention_conv.base_kernel"), gg("attn_conv_base.weight"), kTensorF32));
      TRY(add(ck("attention_conv.kernel_projection.weight"), gg("attn_conv_proj.weight"), chosen));
      TRY(add(ck("mlp_conv.base_kernel"), gg("mlp_conv_base.weight"), kTensorF32));
      TRY(add(ck("mlp_conv.kernel_projection.weight"), gg("mlp_conv_proj.weight"), chosen));
    }
  }
  if (s.selector_rank != 0) {
    TRY(add("candidate_selector.hidden_projection.weight", "dflash.selector.hidden_proj.weight", kTensorQ8_0));
    TRY(add("candidate_selector.predecessor_codebook", "dflash.selector.pred_codebook.weight", kTensorQ8_0));
    TRY(add("candidate_selector.successor_codebook", "dflash.selector.succ_codebook.weight", kTensorQ8_0));
  }

  GgufKvBuf kv;
  set_arch_dflash(kv);
  kv.u32("general.alignment", 32);
  kv.u32("dflash.block_count", s.n_layer);
  kv.u32("dflash.block_size", s.block_size);
  kv.u32("dflash.mask_token_id", s.mask_token_id);
  kv.u32("dflash.embedding_length", s.n_embd);
  kv.u32("dflash.feed_forward_length", s.n_ff);
  kv.u32("dflash.attention.head_count", s.n_head);
  kv.u32("dflash.attention.head_count_kv", s.n_head_kv);
  kv.u32("dflash.attention.key_length", s.head_dim);
  kv.f32("dflash.attention.layer_norm_rms_epsilon", s.eps);
  kv.u32("dflash.attention.sliding_window", s.sliding_window);
  kv.u32("dflash.rope.dimension_count", s.n_rot);
  kv.f32("dflash.rope.freq_base", s.rope_base);
  kv.f32("dflash.input_embedding_scale", s.input_embedding_scale);
  kv.f32("dflash.output_multiplier", s.output_multiplier);
  // The same conditions as for the tensors above, so these keys appear exactly when their tensors
  // do.
  if (s.conv_kernel_size != 0) {
    kv.u32("dflash.conv_kernel_size", s.conv_kernel_size);
    kv.u32("dflash.conv_group_size", s.conv_group_size);
  }
  if (s.selector_rank != 0) {
    kv.u32("dflash.selector_rank", s.selector_rank);
    kv.u32("dflash.selector_top_k", s.selector_top_k);
  }
  kv.i32_array("dflash.target_layers", s.target_layers);
  kv.u32_array("dflash.attention.sliding_window_pattern", s.swa_pattern);
  // keep has to live until this call returns, since the tensors only borrow their bytes.
  TRY(write_gguf_file(output, kv.bytes, kv.pairs, tensors));

  // Logged after the write so that file_mib measures the finished file.
  logf("converted DFlash safetensors -> {} ({:.1f} MiB, layers={}, block={}, mask={}, target_layers={}, heads={}x{}, "
       "kv={}, ff={}, Q8_0)",
       output, file_mib(output), s.n_layer, s.block_size, s.mask_token_id,
       bracketed_list<std::int32_t>(s.target_layers), s.n_head, s.head_dim, s.n_head_kv, s.n_ff);
  // Two drafters read "dflash" files, in two layouts; say which one this is.
  logf("note: {} holds \"dflash.\"-prefixed tensors: it drafts for the generic model (--draft-model); the family "
       "engines' DFlash drafter (raon1) reads another layout and refuses it",
       output);
  return {};
}

}  // namespace torvex

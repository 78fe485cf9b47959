/*
 * Turns a checkpoint's JSON config and safetensors file into a GGUF file with a single block.
 * Settings are resolved first, because the d2t check compares the tensor's length with the draft
 * vocabulary size found there. A fixed name table then drives the tensor conversion, and d2t is
 * appended last as an I32 tensor. Converted bytes are borrowed from the mapped file or from
 * buffers held in a side list, so both must stay alive until write_gguf_file returns. A missing
 * tensor or a bad d2t ends the conversion before that call.
 */
#include <fmt/format.h>

#include "base/log.hpp"
#include "convert/checkpoint_config.hpp"
#include "convert/convert.hpp"
#include "convert/safetensors.hpp"
#include "gguf/writer.hpp"

namespace torvex {

namespace {

// The zero sizes never reach the output: the first four must come from the config, and head_dim is
// computed when the config gives none.
struct Eagle3Settings {
  std::uint64_t n_embd = 0, n_ff = 0, n_head = 0, n_head_kv = 0, head_dim = 0;
  float eps = 1e-6f, rope_base = 1e6f;
  bool norm_before_residual = false;
  std::uint64_t draft_vocab = 32000;
  std::vector<std::int32_t> extract_layers;
};

struct Eagle3Name {
  const char* ckpt;
  const char* gguf;
  std::uint32_t type;
};

// Every row is required, and the tensors are written in this order. Norm weights are stored as F32
// and the other matrices as BF16.
constexpr Eagle3Name kTensors[] = {
    {"fc.weight", "fc.weight", kTensorBF16},
    {"midlayer.input_layernorm.weight", "blk.0.attn_norm.weight", kTensorF32},
    {"midlayer.hidden_norm.weight", "blk.0.attn_norm_2.weight", kTensorF32},
    {"midlayer.self_attn.q_proj.weight", "blk.0.attn_q.weight", kTensorBF16},
    {"midlayer.self_attn.k_proj.weight", "blk.0.attn_k.weight", kTensorBF16},
    {"midlayer.self_attn.v_proj.weight", "blk.0.attn_v.weight", kTensorBF16},
    {"midlayer.self_attn.o_proj.weight", "blk.0.attn_output.weight", kTensorBF16},
    {"midlayer.post_attention_layernorm.weight", "blk.0.ffn_norm.weight", kTensorF32},
    {"midlayer.mlp.gate_proj.weight", "blk.0.ffn_gate.weight", kTensorBF16},
    {"midlayer.mlp.up_proj.weight", "blk.0.ffn_up.weight", kTensorBF16},
    {"midlayer.mlp.down_proj.weight", "blk.0.ffn_down.weight", kTensorBF16},
    {"norm.weight", "output_norm.weight", kTensorF32},
    {"lm_head.weight", "output.weight", kTensorBF16},
};

}  // namespace

Result<void> convert_eagle3_checkpoint(const std::string& safetensors, const std::string& config,
                                       const std::string& output, std::uint64_t target_layers_default) {
  const OrderedJson top = TRY(read_checkpoint_config(config));
  const OrderedJson* section = top.find("transformer_layer_config");
  // A flat config has no nested section, so both lookup candidates below become the same object.
  if (section == nullptr) section = &top;
  Eagle3Settings s;
  s.n_embd = TRY(required_integer({section, &top}, "hidden_size", config));
  s.n_ff = TRY(required_integer({section, &top}, "intermediate_size", config));
  s.n_head = TRY(required_integer({section, &top}, "num_attention_heads", config));
  s.n_head_kv = TRY(required_integer({section, &top}, "num_key_value_heads", config));
  // Without a head_dim the width is split evenly: 4096 over 32 heads gives 128. The fallback is
  // computed even when head_dim is present, so the max with 1 keeps a head count of 0 from
  // dividing by zero.
  s.head_dim = json_integer(first_holding({section, &top}, "head_dim")).value_or(s.n_embd / std::max<std::uint64_t>(s.n_head, 1));
  s.eps = json_number(first_holding({section, &top}, "rms_norm_eps")).value_or(1e-6f);
  s.rope_base = json_number(first_holding({section, &top}, "rope_theta")).value_or(1e6f);
  // Read from the top level only; an absent or non-boolean value means false.
  const OrderedJson* nbr = top.find("norm_before_residual");
  s.norm_before_residual = nbr != nullptr && nbr->as_bool().value_or(false);

  const SafetensorsFile file = TRY(open_safetensors(safetensors));
  auto d2t = file.index.find("d2t");
  // The config's size wins over the d2t length. If neither gives one, 32000 stays, but the d2t
  // checks further down then fail the conversion.
  if (auto v = json_integer(top.find("draft_vocab_size"))) {
    s.draft_vocab = *v;
  } else if (d2t != file.index.end() && !d2t->second.shape.empty()) {
    s.draft_vocab = d2t->second.shape[0];
  }
  const OrderedJson* ids = top.find("eagle_aux_hidden_state_layer_ids");
  if (ids != nullptr && ids->is_array() && !ids->as_array()->empty()) {
    for (const OrderedJson& e : *ids->as_array()) {
      auto v = json_signed_integer(e);
      if (!v) return fail("bad extract layer");
      // The casts keep the low 32 bits, so -1 remains -1.
      s.extract_layers.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(*v)));
    }
    if (s.extract_layers.size() != 3)
      return fail("expected 3 EAGLE3 extract_layers, got {}", bracketed_list<std::int32_t>(s.extract_layers));
  } else {
    // Used when the id list is absent, empty or not an array. For 48 layers this yields 2, 24 and
    // 45; below 3 layers the last id is 0 instead of a wrapped subtraction.
    const std::uint64_t L = target_layers_default;
    for (std::uint64_t v : {std::uint64_t{2}, L / 2, L >= 3 ? L - 3 : 0})
      s.extract_layers.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
  }

  std::vector<WrittenTensor> tensors;
  std::vector<ConvertedRows> keep;
  for (const Eagle3Name& n : kTensors) {
    std::string_view name = n.ckpt;
    auto it = file.index.find(name);
    // Nine characters is the length of "midlayer.", so "midlayer.mlp.up_proj.weight" is retried as
    // "layers.0.mlp.up_proj.weight".
    if (it == file.index.end() && name.starts_with("midlayer."))
      it = file.index.find("layers.0." + std::string(name.substr(9)));
    if (it == file.index.end()) return fail("{}: missing EAGLE3 tensor {}", safetensors, n.ckpt);
    // Growth of this list moves the entries, and a moved vector keeps its heap buffer, so spans
    // taken from earlier entries stay valid.
    keep.push_back(TRY(safetensors_rows(it->second, it->first, n.type)));
    WrittenTensor w;
    w.name = n.gguf;
    // Stored shapes are outermost first and GGUF dims innermost first, so [10, 20] becomes {20,
    // 10}.
    w.dims.assign(it->second.shape.rbegin(), it->second.shape.rend());
    w.ggml_type = n.type;
    w.borrowed = keep.back().bytes();
    tensors.push_back(std::move(w));
  }
  if (d2t == file.index.end()) return fail("{}: missing EAGLE3 d2t tensor", safetensors);
  const SafetensorsTensor& d = d2t->second;
  if (d.shape.size() != 1 || d.shape[0] != s.draft_vocab)
    return fail("unexpected d2t shape {} (draft_vocab={})", bracketed_list<std::uint64_t>(d.shape), s.draft_vocab);
  // After this test, anything that is not I64 must be I32, which the choice of id conversion below
  // relies on.
  if (d.dtype != "I64" && d.dtype != "I32") return fail("unexpected d2t dtype {}", d.dtype);
  TRY(check_safetensors_length(d, "d2t"));
  WrittenTensor map;
  map.name = "d2t";
  map.dims = {s.draft_vocab};
  map.ggml_type = kTensorI32;
  map.data = d.dtype == "I64" ? d2t_to_ids_i64(d.data) : d2t_to_ids_i32(d.data);
  tensors.push_back(std::move(map));

  GgufKvBuf kv;
  set_arch_eagle3(kv);
  kv.u32("general.alignment", 32);
  kv.u32("eagle3.block_count", 1);
  kv.u32("eagle3.embedding_length", s.n_embd);
  kv.u32("eagle3.feed_forward_length", s.n_ff);
  kv.u32("eagle3.attention.head_count", s.n_head);
  kv.u32("eagle3.attention.head_count_kv", s.n_head_kv);
  kv.u32("eagle3.attention.key_length", s.head_dim);
  kv.f32("eagle3.attention.layer_norm_rms_epsilon", s.eps);
  kv.u32("eagle3.rope.dimension_count", s.head_dim);
  kv.f32("eagle3.rope.freq_base", s.rope_base);
  kv.boolean("eagle3.rope.neox", true);
  kv.boolean("eagle3.norm_before_residual", s.norm_before_residual);
  kv.i32_array("eagle3.target_layers", s.extract_layers);
  TRY(write_gguf_file(output, kv.bytes, kv.pairs, tensors));

  logf("converted EAGLE3 safetensors -> {} ({:.1f} MiB, extract_layers={}, heads={}x{}, kv={}, ff={}, draft_vocab={})",
       output, file_mib(output), bracketed_list<std::int32_t>(s.extract_layers), s.n_head, s.head_dim, s.n_head_kv,
       s.n_ff, s.draft_vocab);
  return {};
}

}  // namespace torvex

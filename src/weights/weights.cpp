/*
 * Resolves tensor names to views of bytes in model files or owned copies, and builds the override
 * map those lookups consult first. build_model_weights sets the file, alias and layer fields
 * before anything else, because its splitting steps already look tensors up through layer_tensor.
 * It then enters the split pieces and the draft tensors as overrides and checks the stacked expert
 * tensors last. expert_slice and the slice iterator later cut ranges out of such views, relying on
 * rows that divide evenly among the experts.
 */
#include "weights/weights.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"
#include "gguf/model_file.hpp"
#include "quant/dequant.hpp"
#include "weights/drafts.hpp"

namespace torvex {

namespace {

const TensorInfo* find_exact(const GgufFile& file, const std::string& name) {
  auto it = file.tensors.find(name);
  return it == file.tensors.end() ? nullptr : &it->second;
}

// The exact name, then each alias whose suffix the name ends with.
const TensorInfo* find_aliased(const GgufFile& file, std::string_view name, std::span<const TensorAlias> aliases) {
  if (const TensorInfo* t = find_exact(file, std::string(name))) return t;
  // The first alias that leads to an existing tensor wins, so table order matters. With suffix
  // "a.weight" and replacement "b.weight", the name "blk.3.a.weight" is tried as "blk.3.b.weight".
  for (const TensorAlias& a : aliases) {
    if (!name.ends_with(a.suffix)) continue;
    std::string other(name.substr(0, name.size() - a.suffix.size()));
    other += a.replacement;
    if (const TensorInfo* t = find_exact(file, other)) return t;
  }
  return nullptr;
}

// The value of a one-element F32 "{stem}.scale" tensor beside "{stem}.weight".
float companion_scale(const GgufFile& file, std::string_view name) {
  constexpr std::string_view kWeight = ".weight";
  if (name.size() < kWeight.size() || !name.ends_with(kWeight)) return 1.0f;
  std::string scale_name(name.substr(0, name.size() - kWeight.size()));
  scale_name += ".scale";
  const TensorInfo* t = find_exact(file, scale_name);
  // Type 0 is F32. A scale tensor of another type or size is treated as absent rather than as an
  // error, and the weight keeps scale 1.
  if (t == nullptr || t->ggml_type != 0) return 1.0f;
  auto bytes = tensor_bytes(file, *t);
  if (!bytes || bytes->size() != 4) return 1.0f;
  float s;
  // Copied rather than read through a cast pointer, since the bytes in the file need not be
  // aligned for a float.
  std::memcpy(&s, bytes->data(), 4);
  return s;
}

// Multiplies all dimensions after the first: {64, 8, 4} gives 32 rows, and a one-dimensional
// tensor gives 1. Overflow is refused because a wrapped count could slip through the row checks
// that follow.
Result<std::uint64_t> rows_of(const TensorInfo& t) {
  std::uint64_t rows = 1;
  for (std::size_t i = 1; i < t.dims.size(); ++i)
    if (__builtin_mul_overflow(rows, t.dims[i], &rows)) return fail("GGUF tensor bytes out of range");
  return rows;
}

// A view of a directory entry; a refused encoding and bad sizes name it.
Result<TensorView> view_of(const GgufFile& file, const TensorInfo& t, float scale) {
  const QuantType type = TRY_CTX(quant_type_from_ggml(t.ggml_type), fmt::format("tensor {}", t.name));
  if (t.dims.empty()) return fail("tensor {} has no dimensions", t.name);
  auto bytes = TRY_CTX(tensor_bytes(file, t), fmt::format("tensor {}", t.name));
  const std::uint64_t ne0 = t.dims[0];
  // Row offsets are computed as whole multiples of row_bytes, which needs every row to end on a
  // block boundary.
  if (ne0 % block_size(type) != 0)
    return fail("tensor {}: row length {} is not a whole number of {} blocks of {}", t.name, ne0,
                quant_type_name(type), block_size(type));
  const std::uint64_t ne1 = TRY_CTX(rows_of(t), fmt::format("tensor {}", t.name));
  return TensorView{bytes.data(), bytes.size(), ne0, ne1, scale, type};
}

std::string layer_name(std::uint64_t layer, std::string_view name) { return fmt::format("blk.{}.{}", layer, name); }

// A view over `rows` rows of `v` starting at row `first` (same bytes).
TensorView row_range(const TensorView& v, std::uint64_t first, std::uint64_t rows) {
  // Nothing is checked here; callers first compare the row count of v with the sum of the parts
  // they cut. The result has no x8 pointer, as that data describes the full set of rows.
  const std::uint64_t r = row_bytes(v.quant, v.ne0);
  return TensorView{v.data + first * r, rows * r, v.ne0, rows, v.scale, v.quant};
}

// a + b, saturated (for expected row counts computed from file values).
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  // A sum stuck at UINT64_MAX will not match a realistic row count, whereas a wrapped one might
  // match by chance and let a split run past the data.
  std::uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

// Cuts each fused tensor into its first hc_rank rows ("down") and the following hc_n rows
// ("inject"). With hc_rank 8 and hc_n 4 it must have 12 rows: 0 to 7 and 8 to 11. The loop also
// covers the n_nextn layers after the regular ones.
Result<void> split_hyper_connections(ModelWeights& w, const ModelConfig& c) {
  const std::uint64_t expected = sat_add(c.hc_n, c.hc_rank);
  const std::uint64_t layers = sat_add(c.n_layer, c.n_nextn);
  for (std::uint64_t i = 0; i < layers; ++i) {
    for (std::string_view kind : {"attn", "ffn"}) {
      auto fused = layer_tensor(w, i, fmt::format("hc_{}_down_inject.weight", kind));
      // A failed lookup means there is nothing to split in this layer. The lookup may fall back to
      // the layer's block, but the overrides are entered under the layer's own number.
      if (!fused) continue;
      if (c.hc_n == 0 || fused->ne1 != expected)
        return fail("blk.{}.hc_{}_down_inject: {} rows, expected {}", i, kind, fused->ne1, expected);
      w.overrides[fmt::format("blk.{}.hc_{}_down.weight", i, kind)] = row_range(*fused, 0, c.hc_rank);
      w.overrides[fmt::format("blk.{}.hc_{}_inject.weight", i, kind)] = row_range(*fused, c.hc_rank, c.hc_n);
    }
  }
  return {};
}

Result<void> split_recurrent_block(ModelWeights& w, const ModelConfig& c, std::uint64_t k) {
  // Two state parts for each group. With ssm_n_group 4 and ssm_d_state 16 this is 128; with
  // ssm_d_inner 100 the fused tensor below must have 328 rows, of which the first 228 become
  // attn_qkv and the last 100 attn_gate.
  const std::uint64_t groups_state = sat_mul(sat_mul(2, c.ssm_n_group), c.ssm_d_state);
  if (auto fused = layer_tensor(w, k, "attn_qkv_gate.weight")) {
    const std::uint64_t expected = sat_add(sat_mul(2, c.ssm_d_inner), groups_state);
    if (fused->ne1 != expected) return fail("blk.{}.attn_qkv_gate: {} rows, expected {}", k, fused->ne1, expected);
    const std::uint64_t qkv_rows = c.ssm_d_inner + groups_state;
    w.overrides[layer_name(k, "attn_qkv.weight")] = row_range(*fused, 0, qkv_rows);
    w.overrides[layer_name(k, "attn_gate.weight")] = row_range(*fused, qkv_rows, c.ssm_d_inner);
  }
  // Here all beta rows come before all alpha rows, so two views into the same bytes are enough and
  // nothing is copied.
  if (auto fused = layer_tensor(w, k, "ssm_beta_alpha.weight")) {
    if (c.ssm_dt_rank == 0 || fused->ne1 != sat_mul(2, c.ssm_dt_rank))
      return fail("blk.{}.ssm_beta_alpha: {} rows for {}", k, fused->ne1, c.ssm_dt_rank);
    w.overrides[layer_name(k, "ssm_beta.weight")] = row_range(*fused, 0, c.ssm_dt_rank);
    w.overrides[layer_name(k, "ssm_alpha.weight")] = row_range(*fused, c.ssm_dt_rank, c.ssm_dt_rank);
  }
  // Here beta and alpha alternate group by group, so neither half is contiguous and both have to
  // be copied out.
  if (auto fused = layer_tensor(w, k, "ssm_ba.weight")) {
    const std::uint64_t r = row_bytes(fused->quant, fused->ne0);
    // These conditions keep the copies below in bounds: the rank divides into whole groups, and
    // the byte length is exactly 2 * ssm_dt_rank rows, so half of it holds one side.
    const bool ok = c.ssm_n_group != 0 && c.ssm_dt_rank != 0 && c.ssm_dt_rank % c.ssm_n_group == 0 &&
                    fused->ne1 == sat_mul(2, c.ssm_dt_rank) && fused->len == sat_mul(fused->ne1, r);
    if (!ok)
      return fail("blk.{}.ssm_ba: {} rows, {} bytes for group_count {}, time_step_rank {}", k, fused->ne1,
                  fused->len, c.ssm_n_group, c.ssm_dt_rank);
    // Groups of g beta rows followed by g alpha rows.
    const std::uint64_t g = c.ssm_dt_rank / c.ssm_n_group;
    std::vector<std::uint8_t> beta(fused->len / 2), alpha(fused->len / 2);
    for (std::uint64_t grp = 0; grp < c.ssm_n_group; ++grp) {
      const std::uint8_t* src = fused->data + grp * 2 * g * r;
      std::memcpy(beta.data() + grp * g * r, src, g * r);
      std::memcpy(alpha.data() + grp * g * r, src + g * r, g * r);
    }
    w.overrides[layer_name(k, "ssm_beta.weight")] =
        TensorView{beta.data(), beta.size(), fused->ne0, c.ssm_dt_rank, fused->scale, fused->quant};
    w.overrides[layer_name(k, "ssm_alpha.weight")] =
        TensorView{alpha.data(), alpha.size(), fused->ne0, c.ssm_dt_rank, fused->scale, fused->quant};
    // The overrides above point into these buffers. Moving the vectors keeps the buffers in place,
    // and split_copies keeps them alive as long as the weights.
    w.split_copies.push_back(std::move(beta));
    w.split_copies.push_back(std::move(alpha));
  }
  return {};
}

// Every occurrence of ".ffn_conv" replaced by ".mlp_conv".
std::string conv_renamed(std::string_view s) {
  std::string out;
  constexpr std::string_view from = ".ffn_conv", to = ".mlp_conv";
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(s.substr(at, hit - at));
    out.append(to);
  }
  out.append(s.substr(at));
  return out;
}

// Maps a draft file's tensor name to the name it gets among the overrides; none leaves the tensor
// out. "blk.0.ffn_conv_base" becomes "dflash.blk.0.mlp_conv_base.weight".
std::optional<std::string> dflash_name(std::string_view name) {
  if (name == "fc.weight") return "dflash.fc.weight";
  if (name == "output_norm.weight") return "dflash.norm.weight";
  if (name == "enc.output_norm.weight") return "dflash.hidden_norm.weight";
  if (name == "selector_hidden.weight") return "dflash.selector.hidden_proj.weight";
  if (name == "selector_successor.weight") return "dflash.selector.succ_codebook.weight";
  if (name == "selector_predecessor.weight") return "dflash.selector.pred_codebook.weight";
  if (!name.starts_with("blk.")) return std::nullopt;
  if (name.ends_with("_base"))
    return fmt::format("dflash.{}_base.weight", conv_renamed(name.substr(0, name.size() - 5)));
  return fmt::format("dflash.blk.{}", conv_renamed(name.substr(4)));
}

// Moves the draft's block 0 to block n. The three norm names have to be tested before the general
// prefix, which would also match them: for n = 32, "blk.0.attn_norm.weight" becomes
// "blk.32.nextn.enorm.weight", while "blk.0.attn_q.weight" just becomes "blk.32.attn_q.weight".
std::optional<std::string> draft_head_name(std::string_view name, std::uint64_t n) {
  if (name == "fc.weight") return fmt::format("blk.{}.eagle3.fc.weight", n);
  if (name == "output.weight") return fmt::format("blk.{}.eagle3.output.weight", n);
  if (name == "output_norm.weight") return fmt::format("blk.{}.nextn.shared_head_norm.weight", n);
  if (name == "blk.0.attn_norm.weight") return fmt::format("blk.{}.nextn.enorm.weight", n);
  if (name == "blk.0.attn_norm_2.weight") return fmt::format("blk.{}.nextn.hnorm.weight", n);
  if (name == "blk.0.ffn_norm.weight") return fmt::format("blk.{}.post_attention_norm.weight", n);
  if (name.starts_with("blk.0.")) return fmt::format("blk.{}.{}", n, name.substr(6));
  return std::nullopt;
}

// Enters every supported tensor of the companion under its new name.
template <class Rename>
Result<void> import_companion(ModelWeights& w, const GgufFile& companion, Rename rename) {
  for (const auto& [name, t] : companion.tensors) {
    if (t.dims.empty() || !quant_type_from_ggml(t.ggml_type)) continue;
    std::optional<std::string> target = rename(name);
    if (!target) continue;
    // An unknown encoding was skipped above, but bad sizes still fail the whole import. The view
    // points into the companion's data, and it replaces an override already entered under that
    // name.
    w.overrides[*target] = TRY(view_of(companion, t, 1.0f));
  }
  return {};
}

// Stacked expert tensors must divide into the configured experts, so that
// expert slices never pass the end of the data.
Result<void> check_expert_rows(const ModelWeights& w) {
  auto check = [&](std::string_view name) -> Result<void> {
    if (!name.ends_with("_exps.weight")) return {};
    // Goes through the normal lookup so that an override is checked in place of the file tensor it
    // hides. A name that cannot be resolved passes here, and its error appears when it is used.
    auto v = weights_tensor(w, name);
    if (!v) return {};
    if (w.n_expert == 0 || v->ne1 < w.n_expert || v->ne1 % w.n_expert != 0)
      return fail("tensor {}: {} rows for {} experts", name, v->ne1, w.n_expert);
    return {};
  };
  for (const auto& [name, t] : w.file->tensors) TRY(check(name));
  for (const auto& [name, v] : w.overrides) TRY(check(name));
  return {};
}

// "blk.{n}." with n an unsigned decimal (optional "+"): n.
std::optional<std::uint64_t> block_number(std::string_view name) {
  if (!name.starts_with("blk.")) return std::nullopt;
  std::string_view rest = name.substr(4);
  rest = rest.substr(0, rest.find('.'));
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The number must fill everything up to the next dot: "blk.12.x" gives 12, while "blk.12a.x" and
  // values beyond 64 bits give none.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

}  // namespace

Result<TensorView> weights_tensor(const ModelWeights& w, std::string_view name) {
  if (!w.overrides.empty()) {
    auto it = w.overrides.find(name);
    if (it != w.overrides.end()) return it->second;
  }
  const GgufFile* where = w.file;
  const TensorInfo* t = find_aliased(*w.file, name, w.aliases);
  if (t == nullptr && w.companion != nullptr) {
    where = w.companion;
    t = find_aliased(*w.companion, name, w.aliases);
  }
  if (t == nullptr) return fail("missing tensor {}", name);
  // Tested ahead of view_of so that the error carries the name the caller asked for; view_of would
  // report the directory entry's name, which differs when an alias matched.
  TRY_CTX(quant_type_from_ggml(t->ggml_type), fmt::format("tensor {}", name));
  return view_of(*where, *t, companion_scale(*where, name));
}

Result<TensorView> layer_tensor(const ModelWeights& w, std::uint64_t layer, std::string_view name) {
  // With phys_layer {0, 1, 0}, layer 2 tries "blk.2." first and then "blk.0."; layer 5 lies past
  // the end and uses "blk.5." alone.
  const std::uint64_t block = layer < w.phys_layer.size() ? w.phys_layer[layer] : layer;
  if (block != layer) {
    if (auto own = weights_tensor(w, layer_name(layer, name))) return own;
  }
  return weights_tensor(w, layer_name(block, name));
}

Result<ModelWeights> load_model_weights(const GgufFile& file, const GgufFile* companion) {
  const ModelConfig config = TRY(read_model_config(file));
  return build_model_weights(file, companion, config);
}

Result<ModelWeights> build_model_weights(const GgufFile& file, const GgufFile* companion, const ModelConfig& c) {
  ModelWeights w;
  w.phys_layer = c.phys_layer;
  w.file = &file;
  w.aliases = c.aliases;
  w.companion = companion;
  w.n_expert = c.n_expert;

  TRY(split_hyper_connections(w, c));
  for (std::uint64_t k = 0; k < c.n_layer; ++k) {
    // A layer that shares another block needs no split of its own, because layer_tensor falls back
    // to the overrides entered for that block.
    if (k < w.phys_layer.size() && w.phys_layer[k] != k) continue;
    TRY(split_recurrent_block(w, c, k));
  }
  if (const GgufFile* dflash = standalone_dflash_draft(companion)) {
    TRY(import_companion(w, *dflash, dflash_name));
  }
  if (const GgufFile* head = dflash_or_other_draft(companion)) {
    // The draft head takes the first block number after the model's own n_layer layers.
    const std::uint64_t n = c.n_layer;
    TRY(import_companion(w, *head, [n](std::string_view name) -> std::optional<std::string> {
      if (name == "d2t" || name == "t2d" || name == "token_embd.weight") return std::nullopt;
      return draft_head_name(name, n);
    }));
  }
  // Runs after the splits and imports so that their overrides are covered as well.
  TRY(check_expert_rows(w));
  return w;
}

// A tensor passes when its encoding is both known and decodable. A refusal in a layer at or above
// first_mtp_layer only turns the result to false and the walk goes on; elsewhere, or in a tensor
// without a block number, it ends the walk with an error.
Result<bool> check_tensor_types(const ModelWeights& w, std::uint64_t first_mtp_layer) {
  bool all = true;
  auto walk = [&](const GgufFile& file) -> Result<void> {
    for (const auto& [name, t] : file.tensors) {
      if (name == "d2t" || name == "t2d") continue;
      Result<void> readable = [&]() -> Result<void> {
        const QuantType type = TRY(quant_type_from_ggml(t.ggml_type));
        return require_decodable(type);
      }();
      if (readable) continue;
      auto layer = block_number(name);
      if (layer && *layer >= first_mtp_layer) {
        all = false;
        continue;
      }
      return fail(std::move(readable).error().context(fmt::format("tensor {}", name)));
    }
    return {};
  };
  TRY(walk(*w.file));
  if (w.companion != nullptr) TRY(walk(*w.companion));
  return all;
}

std::vector<QuantType> weight_types_in_use(const GgufFile& file) {
  std::vector<QuantType> out;
  for (const auto& [name, t] : file.tensors) {
    if (name == kPleTensorName) continue;
    auto type = quant_type_from_ggml(t.ggml_type);
    if (!type) continue;
    QuantType q = *type;
    if (q == QuantType::Q1_0 || q == QuantType::PQ2_0 || q == QuantType::PTQ1R || q == QuantType::Q8_1 ||
        q == QuantType::Q8K || q == QuantType::MXFP4)
      continue;
    if (q == QuantType::F16) {
      if (name.find("_exps.") != std::string::npos || name.starts_with("dflash.")) continue;
      // Folded into F32 before the duplicate test, so a file with both F16 and F32 tensors lists
      // F32 once.
      q = QuantType::F32;
    }
    if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(q);
  }
  return out;
}

ByteRange expert_slice(const TensorView& view, std::uint64_t n_expert, std::uint64_t expert) {
  if (n_expert == 0 || expert >= n_expert) {
    logf("error: expert {} of a tensor with {} experts", expert, n_expert);
    std::abort();
  }
  // With 64 rows of 100 bytes and 8 experts, b is 800 and expert 3 covers bytes 2400 to 3199.
  const std::uint64_t b = row_bytes(view.quant, view.ne0) * (view.ne1 / n_expert);
  if ((expert + 1) * b > view.len) {
    logf("error: expert {} passes the end of its tensor ({} bytes)", expert, view.len);
    std::abort();
  }
  return ByteRange{view.data + expert * b, b};
}

ExpertSliceIter expert_slices(const ModelWeights& w, std::uint64_t layer, std::span<const std::string> names,
                              std::span<const std::uint32_t> experts) {
  // The iterator borrows the weights, the names and the expert list, so all three must outlive it.
  return ExpertSliceIter{&w, layer, names, experts, 0, 0, std::nullopt};
}

std::optional<ByteRange> expert_slice_iter_next(ExpertSliceIter& it) {
  // Picks up where the last call stopped; the current view is kept between calls, so a name is
  // looked up once and not again for each expert. With a missing name A, a present name B and
  // experts {4, 1}, successive calls give B's slice 4, B's slice 1, then none, and none again
  // after that.
  while (it.name_index < it.names.size()) {
    if (!it.current) {
      auto v = layer_tensor(*it.weights, it.layer, it.names[it.name_index]);
      if (!v || it.experts.empty()) {
        ++it.name_index;
        continue;
      }
      it.current = *v;
      it.expert_index = 0;
    }
    if (it.expert_index < it.experts.size()) {
      return expert_slice(*it.current, it.weights->n_expert, it.experts[it.expert_index++]);
    }
    // Clearing the view makes the next round look up the next name and restart the expert list.
    it.current.reset();
    ++it.name_index;
  }
  return std::nullopt;
}

}  // namespace torvex

/*
 * Works out what a companion GGUF holds and records it on the target model. classify_companion
 * runs first and may clear n_nextn, which attach_draft later tests. attach_draft reads metadata
 * from the companion but takes the EAGLE3 shapes from m.weights, so the companion's tensors must
 * already be merged there. Its cases are tried in a fixed order (external model, existing MTP
 * head, DFlash, EAGLE3, MTP companion) and the first match ends the call. Each reader fills a
 * local record and returns it whole, so a failed read stores no partial record.
 */
#include "model/drafts.hpp"

#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "base/require.hpp"
#include "gguf/model_file.hpp"
#include "gguf/reader.hpp"
#include "gguf/value.hpp"
#include "model/model.hpp"
#include "weights/drafts.hpp"

namespace torvex {

namespace {

// Null means the key is absent; otherwise the pointer borrows from f.metadata and is valid only as
// long as that entry.
const GgufValue* meta(const GgufFile& f, std::string_view key) {
  auto it = f.metadata.find(std::string(key));
  return it == f.metadata.end() ? nullptr : &it->second;
}

// A missing key and a value that does not convert both come back empty, so a caller's value_or
// default covers the two cases alike.
std::optional<std::uint64_t> meta_u64(const GgufFile& f, std::string_view key) {
  const GgufValue* v = meta(f, key);
  return v == nullptr ? std::nullopt : gguf_value_as_u64(*v);
}

std::optional<float> meta_f32(const GgufFile& f, std::string_view key) {
  const GgufValue* v = meta(f, key);
  return v == nullptr ? std::nullopt : gguf_value_as_f32(*v);
}

// Accepts only a value stored as a bool: an integer 1 yields empty, and the caller's default
// applies.
std::optional<bool> meta_bool(const GgufFile& f, std::string_view key) {
  const GgufValue* v = meta(f, key);
  if (v == nullptr) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&v->v)) return *b;
  return std::nullopt;
}

bool architecture_is(const GgufFile& f, std::string_view name) {
  const GgufValue* v = meta(f, "general.architecture");
  return v != nullptr && v->str() != nullptr && *v->str() == name;
}

// Target blocks are numbered 0 to n_layer - 1, so the head's block sits one past them: a 32-layer
// target probes blk.32.nextn.eh_proj.weight.
std::string nextn_probe(std::uint64_t n_layer) { return fmt::format("blk.{}.nextn.eh_proj.weight", n_layer); }

Result<DFlashConfig> read_dflash(const GgufFile& f, const ModelConfig& target) {
  DFlashConfig d;
  const GgufValue* layers = meta(f, dflash_key::kTargetLayers);
  const GgufArray* arr = layers == nullptr ? nullptr : layers->arr();
  TRY(require_found(arr != nullptr, 0, dflash_key::kTargetLayers.data()));
  // Without dflash.fc.weight the file is taken to count its target layers from 1.
  const bool one_indexed = !f.tensors.contains("dflash.fc.weight");
  d.target_layer_ids = TRY(dflash_target_layers(*arr, one_indexed));
  for (std::uint64_t id : d.target_layer_ids)
    if (id >= target.n_layer)
      return fail("dflash target_layer_ids out of range for {} layers: [{}]", target.n_layer,
                  fmt::join(d.target_layer_ids, ", "));
  d.n_layer = TRY(require_present(meta_u64(f, dflash_key::kBlockCount), std::string(dflash_key::kBlockCount)));
  d.n_ff = TRY(require_present(meta_u64(f, dflash_key::kFeedForwardLength), std::string(dflash_key::kFeedForwardLength)));
  // The tokenizer's key is only a fallback; when both are absent the error names the first key.
  std::optional<std::uint64_t> mask = meta_u64(f, dflash_key::kMaskTokenId);
  if (!mask) mask = meta_u64(f, dflash_key::kTokenizerMaskTokenId);
  d.mask_token_id = static_cast<std::uint32_t>(TRY(require_present(mask, std::string(dflash_key::kMaskTokenId))));
  d.layer_swa.assign(d.n_layer, false);
  // A pattern shorter than n_layer is ignored as a whole, leaving every layer false. In a longer
  // one the surplus entries are not read, and an entry that does not convert counts as false.
  if (const GgufValue* p = meta(f, dflash_key::kSlidingWindowPattern);
      p != nullptr && p->arr() != nullptr && p->arr()->size() >= d.n_layer) {
    for (std::uint64_t i = 0; i < d.n_layer; ++i) {
      auto v = gguf_value_as_u64((*p->arr())[i]);
      d.layer_swa[i] = v && *v != 0;
    }
  }
  // A missing block size becomes 16, and a stored 0 or 1 is raised to 2.
  d.block_size = std::max<std::uint64_t>(meta_u64(f, dflash_key::kBlockSize).value_or(16), 2);
  d.n_embd = meta_u64(f, dflash_key::kEmbeddingLength).value_or(target.n_embd);
  d.n_head = meta_u64(f, dflash_key::kHeadCount).value_or(target.n_head);
  d.n_head_kv = meta_u64(f, dflash_key::kHeadCountKv).value_or(target.n_head_kv);
  // Without a stored key length the width is split evenly over the heads, 4096 / 32 = 128. The max
  // keeps a head count of 0 from dividing by zero.
  d.head_dim = meta_u64(f, dflash_key::kKeyLength).value_or(d.n_embd / std::max<std::uint64_t>(d.n_head, 1));
  d.n_rot = meta_u64(f, dflash_key::kRopeDimensionCount).value_or(d.head_dim);
  d.sliding_window = meta_u64(f, dflash_key::kSlidingWindow).value_or(0);
  d.conv_kernel_size = meta_u64(f, dflash_key::kConvKernelSize).value_or(0);
  d.conv_group_size = meta_u64(f, dflash_key::kConvGroupSize).value_or(0);
  d.selector_rank = meta_u64(f, dflash_key::kSelectorRank).value_or(0);
  d.selector_top_k = meta_u64(f, dflash_key::kSelectorTopK).value_or(0);
  d.rope_base = meta_f32(f, dflash_key::kRopeFreqBase).value_or(target.rope_base);
  d.eps = meta_f32(f, dflash_key::kRmsEps).value_or(target.eps);
  d.input_embedding_scale = meta_f32(f, dflash_key::kInputEmbeddingScale).value_or(1.0f);
  d.output_multiplier = meta_f32(f, dflash_key::kOutputMultiplier).value_or(1.0f);
  return d;
}

// Builds the table from draft token id to target token id. Without a d2t tensor each id maps to
// itself, so a draft_vocab of 3 gives [0, 1, 2].
Result<std::vector<std::int32_t>> read_d2t(const GgufFile& f, std::uint64_t draft_vocab, std::uint64_t n_vocab) {
  std::vector<std::int32_t> out;
  auto it = f.tensors.find("d2t");
  if (it == f.tensors.end()) {
    for (std::uint64_t i = 0; i < draft_vocab; ++i) out.push_back(static_cast<std::int32_t>(i));
    return out;
  }
  const TensorInfo& t = it->second;
  if (t.dims.empty()) return fail("d2t tensor has no dimensions");
  if (t.dims[0] != draft_vocab) return fail("d2t len {} != draft_vocab {}", t.dims[0], draft_vocab);
  std::uint64_t width = 0;
  if (t.ggml_type == 26) width = 4;
  else if (t.ggml_type == 27) width = 8;
  else return fail("unsupported EAGLE3 d2t tensor type {}", t.ggml_type);
  // The loop below reads exactly this many bytes. It copies with memcpy because a byte span
  // promises no alignment for wider integers.
  const std::span<const std::uint8_t> bytes = TRY(tensor_bytes_checked(f, t, draft_vocab * width));
  out.resize(draft_vocab);
  for (std::uint64_t i = 0; i < draft_vocab; ++i) {
    if (width == 4) {
      std::memcpy(&out[i], bytes.data() + 4 * i, 4);
    } else {
      std::int64_t v;
      std::memcpy(&v, bytes.data() + 8 * i, 8);
      out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
    }
  }
  bool increasing = true;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) increasing = increasing && out[i] < out[i + 1];
  // A table that is not strictly increasing is read as offsets from the draft id: [0, 0, 3]
  // becomes [0, 1, 5], while a stored [0, 1, 5] is kept. The sum is unsigned because signed
  // overflow would be undefined.
  if (!increasing)
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[i]) + static_cast<std::uint32_t>(i));
  // The sign is tested before the cast, so a negative entry is reported as such and not compared
  // as a huge unsigned number.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] < 0 || static_cast<std::uint64_t>(out[i]) >= n_vocab)
      return fail("d2t maps draft token {} to {}, outside the vocabulary of {}", i, out[i], n_vocab);
  return out;
}

// Shapes come from the tensors merged at layer index n, one past the target's last layer;
// hyperparameters come from the companion's metadata and mostly fall back to the target's own.
Result<Eagle3Config> read_eagle3(const GgufFile& f, const Model& m) {
  const ModelConfig& c = m.config;
  const std::uint64_t n = c.n_layer;
  Eagle3Config e;
  const TensorView q = TRY(layer_tensor(m.weights, n, "attn_q.weight"));
  const TensorView k = TRY(layer_tensor(m.weights, n, "attn_k.weight"));
  const TensorView gate = TRY(layer_tensor(m.weights, n, "ffn_gate.weight"));
  const TensorView out = TRY(layer_tensor(m.weights, n, "eagle3.output.weight"));
  e.n_ff = gate.ne1;
  e.n_head = meta_u64(f, "eagle3.attention.head_count").value_or(c.n_head);
  // Head sizes follow from the projection rows: q with 4096 rows and 32 heads gives head_dim 128,
  // and k with 1024 rows then gives 8 key/value heads. Each divisor is held at 1 or more.
  e.head_dim = q.ne1 / std::max<std::uint64_t>(e.n_head, 1);
  e.n_head_kv = std::max<std::uint64_t>(k.ne1 / std::max<std::uint64_t>(e.head_dim, 1), 1);
  e.n_rot = meta_u64(f, "eagle3.rope.dimension_count").value_or(e.head_dim);
  e.draft_vocab = out.ne1;
  e.rope_base = meta_f32(f, "eagle3.rope.freq_base").value_or(c.rope_base);
  e.eps = meta_f32(f, "eagle3.attention.layer_norm_rms_epsilon").value_or(c.eps);
  e.norm_before_residual = meta_bool(f, "eagle3.norm_before_residual").value_or(false);
  e.rope_neox = meta_bool(f, "eagle3.rope.neox").value_or(true);
  const GgufValue* layers = meta(f, "eagle3.target_layers");
  if (layers == nullptr) layers = meta(f, "eagle3.extract_layers");
  // Only an array of exactly three entries is used; any other shape falls through to the defaults,
  // without an error.
  if (layers != nullptr && layers->arr() != nullptr && layers->arr()->size() == 3) {
    for (std::size_t i = 0; i < 3; ++i) {
      const GgufValue& el = (*layers->arr())[i];
      // Floating-point entries are refused here, before any conversion to an integer.
      auto v = el.kind() == GgufKind::F32 || el.kind() == GgufKind::F64 ? std::nullopt : gguf_value_as_u64(el);
      if (!v) return fail("bad eagle3 extract layer");
      e.extract_layers[i] = *v;
    }
  } else {
    // For n = 32 the defaults are 2, 16 and 29. The guard stops n - 3 from wrapping, and with n of
    // 2 or less the entry 2 then fails the range check below.
    e.extract_layers = {2, n / 2, n <= 2 ? 0 : n - 3};
  }
  for (std::uint64_t l : e.extract_layers)
    if (l >= n) return fail("eagle3 extract layer {} out of range for {} layers", l, n);
  e.d2t = TRY(read_d2t(f, e.draft_vocab, c.n_vocab));
  return e;
}

}  // namespace

DraftCompanion classify_companion(ModelConfig& config, const GgufFile* companion) {
  DraftCompanion dc;
  dc.file = companion;
  if (companion == nullptr) return dc;
  // Clearing n_nextn also matters later: attach_draft returns early while it is non-zero and would
  // never reach the DFlash case.
  if (config.n_nextn != 0 && companion->tensors.contains("dflash.fc.weight")) {
    log_line("note: DFlash draft model given: the target's own MTP head is not used");
    config.n_nextn = 0;
  }
  const auto& t = companion->tensors;
  // Any of these marks makes the file a head companion, even if it also carries a token embedding,
  // so they are tested before the external check.
  if (t.empty() || t.contains("fc.weight") || t.contains("dflash.fc.weight") ||
      t.contains(nextn_probe(config.n_layer)))
    return dc;
  // A configuration that cannot be read is not an error here; the file is then simply treated as a
  // head companion.
  dc.external = t.contains("token_embd.weight") && read_model_config(*companion).has_value();
  return dc;
}

Result<void> attach_draft(Model& m, const DraftCompanion& dc) {
  if (dc.file == nullptr) return {};
  const GgufFile& f = *dc.file;
  ModelConfig& c = m.config;
  if (dc.external) {
    Model draft = TRY(load_model(f, m.fast_cpu));
    if (draft.config.n_vocab != c.n_vocab)
      return fail("standalone draft model vocab ({}) != target vocab ({})", draft.config.n_vocab, c.n_vocab);
    logf("note: loaded standalone external draft model (arch={}, layers={}, embd={}, vocab={})", draft.config.arch,
         draft.config.n_layer, draft.config.n_embd, draft.config.n_vocab);
    // Stored only after the vocabulary check, so a rejected draft never reaches m.draft.
    m.draft = std::make_shared<Model>(std::move(draft));
    return {};
  }
  // A target that still has its own MTP head keeps it, and the companion's head records are not
  // read.
  if (c.n_nextn != 0) return {};
  if (f.tensors.contains("dflash.fc.weight") || architecture_is(f, "dflash")) {
    DFlashConfig d = TRY(read_dflash(f, c));
    logf("note: loaded standalone DFlash{} draft model (layers={}, block={}, mask={}, target_layers=[{}], heads={}x{}, "
         "kv={}, ff={})",
         d.selector_rank != 0 ? "2" : "", d.n_layer, d.block_size, d.mask_token_id, fmt::join(d.target_layer_ids, ", "),
         d.n_head, d.head_dim, d.n_head_kv, d.n_ff);
    // Moved last, since the log line above still reads d.
    c.dflash = std::move(d);
    return {};
  }
  // Looks in the merged weights, not in the file, because read_eagle3 takes its shapes from there.
  if (layer_tensor(m.weights, c.n_layer, "eagle3.fc.weight")) {
    Eagle3Config e = TRY(read_eagle3(f, m));
    logf("note: loaded standalone EAGLE3 draft head (extract_layers=[{}], heads={}x{}, kv={}, ff={}, draft_vocab={})",
         fmt::join(e.extract_layers, ", "), e.n_head, e.head_dim, e.n_head_kv, e.n_ff, e.draft_vocab);
    c.eagle3 = std::move(e);
    c.n_nextn = 1;
    return {};
  }
  // This head needs no record of its own: setting the count to 1 is enough. A companion that
  // matches no case leaves the configuration as it was and still succeeds.
  if (f.tensors.contains(nextn_probe(c.n_layer))) {
    c.n_nextn = 1;
    logf("note: loaded standalone MTP draft head from companion GGUF (layer {})", c.n_layer);
  }
  return {};
}

}  // namespace torvex

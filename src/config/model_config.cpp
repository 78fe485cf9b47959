/*
 * Turns a model file's metadata and tensor names into one ModelConfig, and prints that record as
 * debug text. read_model_config first picks a row of kArchRows by architecture name, then reads
 * keys through Meta, which prepends the architecture prefix, and stops at the first error. Later
 * steps build on earlier ones: the layer count sizes the per-layer lists, the layer kinds decide
 * whether the ssm keys are required, and the hyper-connection kinds can supply the layer loop that
 * physical_layers uses. model_config_debug formats the finished record through DebugWriter and
 * debug_real without reading the file again.
 */
#include "config/model_config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/core.h>

#include "base/require.hpp"
#include "base/text.hpp"
#include "config/architecture.hpp"
#include "gguf/reader.hpp"

namespace torvex {

const char* layer_kind_name(LayerKind kind) { return kind == LayerKind::Attn ? "Attn" : "Delta"; }

namespace {

// The error text in read_model_config spells out 512, so a change here has to be made there as
// well.
constexpr std::uint64_t kMaxExperts = 512;
constexpr std::uint64_t kMaxBlocks = 65536;

// How the layer kinds default when the file has no recurrent-layer flags.
enum class DefaultLayers { AllAttn, Interval };

// The settings that come from the architecture name and not from the file's keys. The alias span
// points at the static arrays below, and read_model_config copies its entries.
struct ArchRow {
  std::string_view name;
  bool q_gate;
  bool k_interleave;
  std::span<const TensorAlias> aliases;
  DefaultLayers default_layers;
};

constexpr TensorAlias kFfnNormAlias[] = {{"post_attention_norm.weight", "ffn_norm.weight"}};
constexpr TensorAlias kMhcAliases[] = {
    {"mhc_attn.weight", "hc_attn_fn.weight"},
    {"mhc_attn.bias", "hc_attn_fn.bias"},
    {"mhc_ffn.weight", "hc_ffn_fn.weight"},
    {"mhc_ffn.bias", "hc_ffn_fn.bias"},
};

constexpr ArchRow kArchRows[] = {
    {"qwen3", false, false, kFfnNormAlias, DefaultLayers::AllAttn},
    {"qwen3moe", false, false, kFfnNormAlias, DefaultLayers::AllAttn},
    {"flint", false, false, kFfnNormAlias, DefaultLayers::AllAttn},
    {"qwen35", true, false, {}, DefaultLayers::Interval},
    {"qwen35moe", true, false, {}, DefaultLayers::Interval},
    {"qwen4exp", true, false, {}, DefaultLayers::Interval},
    {"qwen3next", true, true, {}, DefaultLayers::Interval},
    {"sensenova_loop", true, false, kMhcAliases, DefaultLayers::Interval},
};

// Metadata access under the architecture prefix.
class Meta {
 public:
  // Keeps a reference to the file, so a Meta must not outlive it; the prefix is its own copy. For
  // qwen3, block_count is looked up as qwen3.block_count.
  Meta(const GgufFile& file, std::string_view arch) : file_(file), prefix_(fmt::format("{}.", arch)) {}

  std::string key(std::string_view name) const { return prefix_ + std::string(name); }

  const GgufValue* find(std::string_view name) const {
    auto it = file_.metadata.find(key(name));
    return it == file_.metadata.end() ? nullptr : &it->second;
  }

  // Unsigned integers and booleans as they are, non-negative signed
  // integers; anything else, or absence, gives 0.
  std::uint64_t opt_count(std::string_view name) const {
    const GgufValue* v = find(name);
    if (!v) return 0;
    return gguf_value_as_u64(*v).value_or(0);
  }

  // Unlike opt_count, this separates an absent key from one of the wrong type. A present 0 passes,
  // so a caller that divides by the result has to test it.
  Result<std::uint64_t> req_count(std::string_view name) const {
    const GgufValue* v = find(name);
    if (!v) return fail("missing GGUF key {}", key(name));
    auto n = gguf_value_as_u64(*v);
    if (!n) return fail("{}: not an integer", key(name));
    return *n;
  }

  // Numbers (signed only when not negative) and booleans; else none.
  std::optional<float> opt_real(std::string_view name) const {
    const GgufValue* v = find(name);
    if (!v) return std::nullopt;
    return gguf_value_as_f32(*v);
  }

  // The first n_layer entries as flags; none when the key is absent.
  Result<std::optional<std::vector<bool>>> layer_flags(std::string_view name, std::uint64_t n_layer) const {
    const GgufValue* v = find(name);
    if (!v) return std::optional<std::vector<bool>>{};
    // A key of the wrong type or a list that is too short is an error, not a fallback, because the
    // caller applies its default when the result is empty. Extra entries are ignored, so a list
    // that also covers prediction blocks is accepted.
    const GgufArray* a = v->arr();
    if (!a) return fail("{}: not an array", key(name));
    if (a->size() < n_layer) return fail("{} has {} entries for {} layers", key(name), a->size(), n_layer);
    std::vector<bool> flags(n_layer, false);
    for (std::uint64_t i = 0; i < n_layer; ++i) flags[i] = flag_of((*a)[i]);
    return std::optional<std::vector<bool>>{std::move(flags)};
  }

 private:
  static bool flag_of(const GgufValue& e) {
    return std::visit(
        [](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, bool>) {
            return x;
          } else if constexpr (std::is_integral_v<T>) {
            return x > 0;
          } else {
            return false;
          }
        },
        e.v);
  }

  const GgufFile& file_;
  std::string prefix_;
};

bool has_tensor(const GgufFile& file, const std::string& name) { return file.tensors.contains(name); }

bool layer_has_weights(const GgufFile& file, std::uint64_t i) {
  return has_tensor(file, fmt::format("blk.{}.attn_norm.weight", i)) ||
         has_tensor(file, fmt::format("blk.{}.hc_attn_norm.weight", i));
}

std::vector<std::uint8_t> read_mhc_layer_kinds(const Meta& meta, std::uint64_t n_layer, std::uint64_t streams,
                                               std::uint64_t loop_count) {
  if (const GgufValue* v = meta.find("mhc.layer_kinds")) {
    // A list that is too short is passed over and the kinds are worked out from the start and end
    // keys, where layer_flags would fail. Entries past n_layer are ignored, and an unreadable
    // entry becomes 0.
    if (const GgufArray* a = v->arr(); a && a->size() >= n_layer) {
      std::vector<std::uint8_t> kinds(n_layer);
      for (std::uint64_t i = 0; i < n_layer; ++i)
        kinds[i] = static_cast<std::uint8_t>(gguf_value_as_u64((*a)[i]).value_or(0) & 0xFF);
      return kinds;
    }
  }
  const std::uint64_t start = meta.opt_count("mhc.start");
  const std::uint64_t end = meta.opt_count("mhc.end");
  // An empty result means no layer kinds, which layer_loop reads as no loop from this source. The
  // test also keeps end - start below from wrapping.
  if (streams == 0 || end <= start) return {};
  // The range runs loop_count times one after another, and the product needs 128 bits because two
  // 64-bit counts can overflow. Start 2, end 6 and count 3 reach layer 14; with 20 layers, layer 2
  // is the start, 3 to 12 are inner and 13 is the end. With 10 layers the limit is cut to 10 and
  // layer 9 becomes the end.
  const unsigned __int128 reach =
      static_cast<unsigned __int128>(start) + static_cast<unsigned __int128>(end - start) * loop_count;
  const std::uint64_t limit = reach < n_layer ? static_cast<std::uint64_t>(reach) : n_layer;
  std::vector<std::uint8_t> kinds(n_layer, 0);
  for (std::uint64_t i = 0; i < n_layer; ++i) {
    if (i < start || i >= limit) {
      kinds[i] = 0;
    } else if (i == start) {
      kinds[i] = kMhcLoopStart;
    } else if (i + 1 == limit) {
      kinds[i] = kMhcLoopEnd;
    } else {
      kinds[i] = kMhcLoopInner;
    }
  }
  return kinds;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> layer_loop(std::uint64_t loop_start, std::uint64_t loop_end,
                                                                   const std::vector<std::uint8_t>& kinds) {
  // The result is a half-open range with end > start, which physical_layers needs for its modulo.
  // The explicit loop keys win over the kinds.
  if (loop_end > loop_start) return std::pair{loop_start, loop_end};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (!(kinds[i] & kMhcLoopStart)) continue;
    // The search for the end begins at the start layer itself, so one layer carrying both bits is
    // a loop of length one; j + 1 makes the end exclusive. A start without an end gives no loop.
    for (std::size_t j = i; j < kinds.size(); ++j) {
      if (kinds[j] & kMhcLoopEnd) return std::pair<std::uint64_t, std::uint64_t>{i, j + 1};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Maps each layer to the layer whose tensors it uses. A layer with its own weights maps to itself,
// and the rules below fill in the others.
std::vector<std::uint64_t> physical_layers(const GgufFile& file, std::uint64_t n_layer,
                                           std::optional<std::pair<std::uint64_t, std::uint64_t>> loop) {
  std::vector<bool> has(n_layer);
  std::optional<std::uint64_t> first_missing;
  for (std::uint64_t i = 0; i < n_layer; ++i) {
    has[i] = layer_has_weights(file, i);
    if (!has[i] && !first_missing) first_missing = i;
  }
  // The first layer with weights at or after the first one without.
  std::uint64_t next_with_weights = n_layer;
  if (first_missing) {
    next_with_weights = *first_missing;
    while (next_with_weights < n_layer && !has[next_with_weights]) ++next_with_weights;
  }
  std::vector<std::uint64_t> phys(n_layer);
  for (std::uint64_t i = 0; i < n_layer; ++i) {
    if (has[i]) {
      phys[i] = i;
    } else if (loop) {
      const auto [s, e] = *loop;
      // With loop [4, 8), layer 10 without weights maps to 4 + 6 % 4 = 6. The conditional keeps i
      // - s from wrapping for a layer before the loop, which maps to s.
      phys[i] = s + ((i > s ? i - s : 0) % (e - s));
    } else if (first_missing && *first_missing != 0) {
      const std::uint64_t d = *first_missing;
      // Without a loop, the missing layers repeat the stored ones just before the gap, by as many
      // as the gap is long but at most d. Layers 8 to 11 missing with 12 present: d = 8, l = 4, so
      // they map to 4 to 7. With 2 to 7 missing and d = 2, l is 2 and they map to 0, 1, 0, 1, 0,
      // 1. A second gap reuses the d and l of the first.
      std::uint64_t l = std::min(next_with_weights - d, d);
      if (l == 0) l = 1;
      phys[i] = d - l + ((i - d) % l);
    } else {
      phys[i] = i;
    }
  }
  return phys;
}

std::optional<std::array<std::uint64_t, 4>> read_mrope_sections(const Meta& meta) {
  const GgufValue* v = meta.find("rope.dimension_sections");
  if (!v) return std::nullopt;
  const GgufArray* a = v->arr();
  // A malformed value counts as absent here, with no error. Entries after the fourth are ignored.
  if (!a || a->size() < 4) return std::nullopt;
  std::array<std::uint64_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = gguf_value_as_u64((*a)[i]);
    if (!n) return std::nullopt;
    out[i] = *n;
  }
  return out;
}

}  // namespace

Result<ModelConfig> read_model_config(const GgufFile& file) {
  ModelConfig c;

  // 1-2: the architecture selects the per-architecture settings.
  const std::optional<std::string_view> arch = gguf_architecture(file);
  if (!arch) {
    if (!file.metadata.contains("general.architecture"))
      return fail("missing GGUF key {}", "general.architecture");
    return fail("general.architecture");
  }
  const ArchRow* row = nullptr;
  for (const ArchRow& r : kArchRows) {
    if (r.name == *arch) row = &r;
  }
  if (!row) {
    const ArchitectureRow* known = find_architecture(*arch);
    // Family architectures are known but have no row here, so they get a message naming the
    // commands that run them; unknown names and draft ones fall through to the supported list.
    if (known && known->engine == ArchEngine::Family)
      return fail("'{}' models run with chat, generate, bench and serve only", *arch);
    return fail("unsupported architecture '{}' (supported: {})", *arch, main_architecture_list());
  }
  c.arch = *arch;
  c.q_gate = row->q_gate;
  c.k_interleave = row->k_interleave;
  c.aliases.assign(row->aliases.begin(), row->aliases.end());
  const Meta meta(file, c.arch);

  // 3: main layers and next-token-prediction blocks.
  c.n_nextn = meta.opt_count("nextn_predict_layers");
  const std::uint64_t block_count = TRY(meta.req_count("block_count"));
  // Every per-layer list has one entry per layer: a crafted count must not
  // turn into gigabytes of lists.
  if (block_count > kMaxBlocks)
    return fail("{} {} is more than {} blocks", meta.key("block_count"), block_count, kMaxBlocks);
  // Prediction blocks are counted in block_count, so this check keeps the subtraction below from
  // wrapping: 49 blocks with 1 of them for prediction leave 48 main layers.
  if (c.n_nextn > block_count)
    return fail("{} {} exceeds {} {}", meta.key("nextn_predict_layers"), c.n_nextn, meta.key("block_count"),
                block_count);
  c.n_layer = block_count - c.n_nextn;

  // 4: layer kinds.
  auto recurrent = TRY(meta.layer_flags("attention.recurrent_layers", c.n_layer));
  c.layers.assign(c.n_layer, LayerKind::Attn);
  if (recurrent) {
    for (std::uint64_t i = 0; i < c.n_layer; ++i) c.layers[i] = (*recurrent)[i] ? LayerKind::Delta : LayerKind::Attn;
  } else if (row->default_layers == DefaultLayers::Interval) {
    // Every interval-th layer is attention: with 4, layers 3, 7 and 11 are Attn and the ones
    // between them Delta. Replacing 0 also keeps the modulo valid.
    std::uint64_t interval = meta.opt_count("full_attention_interval");
    if (interval == 0) interval = 4;
    for (std::uint64_t i = 0; i < c.n_layer; ++i)
      c.layers[i] = (i + 1) % interval == 0 ? LayerKind::Attn : LayerKind::Delta;
  }
  const bool has_delta = std::find(c.layers.begin(), c.layers.end(), LayerKind::Delta) != c.layers.end();

  // 5: widths and heads.
  c.n_embd = TRY(meta.req_count("embedding_length"));
  c.n_head = TRY(meta.req_count("attention.head_count"));
  c.head_dim = meta.opt_count("attention.key_length");
  if (c.head_dim == 0) {
    // A head count of 0 matters where it would be the divisor; with key_length given it is
    // accepted. A width of 4096 over 32 heads gives 128.
    if (c.n_head == 0)
      return fail("{} is 0 and {} is absent or 0", meta.key("attention.head_count"), meta.key("attention.key_length"));
    c.head_dim = c.n_embd / c.n_head;
  }

  // 6-7: experts and leading dense blocks.
  c.n_expert = meta.opt_count("expert_count");
  if (c.n_expert > kMaxExperts) return fail("{} experts (at most 512 supported)", c.n_expert);
  c.n_dense = meta.opt_count("leading_dense_block_count");
  if (c.n_dense > c.n_layer) return fail("{} leading dense blocks for {} layers", c.n_dense, c.n_layer);

  // 8-12: hyper-connection streams, the layer loop and shared blocks.
  c.mhc_streams = meta.opt_count("mhc.streams");
  const std::uint64_t loop_start = meta.opt_count("loop.start");
  const std::uint64_t loop_end = meta.opt_count("loop.end");
  std::uint64_t loop_count = meta.opt_count("loop.count");
  if (loop_count == 0) loop_count = 1;
  c.mhc_layer_kinds = read_mhc_layer_kinds(meta, c.n_layer, c.mhc_streams, loop_count);
  if (c.mhc_streams != 0 && c.mhc_streams != 2 && c.mhc_streams != 4)
    return fail("unsupported mhc.streams {} (expected 2 or 4)", c.mhc_streams);
  // Needs mhc_layer_kinds filled in first, because they are the loop source when the loop keys
  // give none.
  c.phys_layer = physical_layers(file, c.n_layer, layer_loop(loop_start, loop_end, c.mhc_layer_kinds));

  // 13: sliding windows and rotary layers.
  auto swa = TRY(meta.layer_flags("attention.sliding_window_pattern", c.n_layer));
  // The two defaults are opposite: without its key no layer has a sliding window, while each layer
  // is rotary.
  c.swa = swa ? std::move(*swa) : std::vector<bool>(c.n_layer, false);
  auto rope = TRY(meta.layer_flags("attention.rope_pattern", c.n_layer));
  c.rope_layer = rope ? std::move(*rope) : std::vector<bool>(c.n_layer, true);
  c.n_swa = meta.opt_count("attention.sliding_window");
  if (c.n_swa == 0 && std::find(c.swa.begin(), c.swa.end(), true) != c.swa.end())
    return fail("sliding-window layers without attention.sliding_window");

  // 14: the token embedding table gives the vocabulary size.
  auto embd_it = file.tensors.find("token_embd.weight");
  const TensorInfo* embd = TRY(require_present(
      embd_it == file.tensors.end() ? std::optional<const TensorInfo*>{} : std::optional{&embd_it->second},
      "missing tensor token_embd.weight"));
  // The vocabulary size is taken from dims[1] further down, which this check makes readable.
  if (embd->dims.size() < 2)
    return fail("tensor token_embd.weight has {} dimensions, expected at least 2", embd->dims.size());

  // 15: key/value heads and rotary dimensions.
  c.n_head_kv = TRY(meta.req_count("attention.head_count_kv"));
  c.n_rot = meta.opt_count("rope.dimension_count");
  // Relies on head_dim being settled above, and makes rotation cover the whole head by default.
  if (c.n_rot == 0) c.n_rot = c.head_dim;
  c.mrope_sections = read_mrope_sections(meta);

  // 16: rotary base, norm epsilon, vocabulary.
  c.rope_base = meta.opt_real("rope.freq_base").value_or(10000.0f);
  // The epsilon has no default, unlike the rotary base; a value that is not a number gives the
  // same message as an absent key.
  auto eps = meta.opt_real("attention.layer_norm_rms_epsilon");
  if (!eps) return fail("missing rms epsilon");
  c.eps = *eps;
  c.n_vocab = embd->dims[1];

  // 17: feed-forward widths and expert routing.
  c.n_ff = meta.opt_count("feed_forward_length");
  c.n_expert_used = meta.opt_count("expert_used_count");
  c.n_ff_exp = meta.opt_count("expert_feed_forward_length");
  c.n_ff_shexp = meta.opt_count("expert_shared_feed_forward_length");
  c.expert_weights_scale = meta.opt_real("expert_weights_scale").value_or(0.0f);
  // The key is read for flint alone; elsewhere the field keeps the value ModelConfig starts with.
  if (c.arch == "flint") c.router_sigmoid = meta.opt_count("expert_gating_func") == 2;

  // 18-19: rotation record and attention sinks.
  c.hadamard = TRY(read_hadamard(file));
  c.attn_sinks = has_tensor(file, "blk.0.attn_sinks.weight");

  // 20: recurrent sizes, required when the model has delta layers.
  auto ssm = [&](std::string_view name) -> Result<std::uint64_t> {
    // With delta layers an absent size is an error; without them it reads as 0, and the
    // divisibility check at the end is skipped.
    if (has_delta) return meta.req_count(name);
    return meta.opt_count(name);
  };
  c.ssm_d_inner = TRY(ssm("ssm.inner_size"));
  c.ssm_d_state = TRY(ssm("ssm.state_size"));
  c.ssm_n_group = TRY(ssm("ssm.group_count"));
  c.ssm_dt_rank = TRY(ssm("ssm.time_step_rank"));
  c.ssm_conv = TRY(ssm("ssm.conv_kernel"));

  // 21: hyper-connections, per-layer embeddings, indexer.
  c.hc_n = meta.opt_count("hyper_connection.count");
  c.hc_rank = meta.opt_count("hyper_connection.low_rank");
  c.n_embd_ple = meta.opt_count("embedding_length_per_layer_input");
  c.idx_n_head = meta.opt_count("attention.indexer.head_count");
  c.idx_head_dim = meta.opt_count("attention.indexer.key_length");
  c.idx_top_k = meta.opt_count("attention.indexer.top_k");

  // 22: the recurrent sizes must split into heads and groups.
  if (has_delta) {
    // The zero tests come first so that neither modulo divides by 0. Groups 16, rank 48 and inner
    // size 6144 pass, since 48 % 16 and 6144 % 48 are both 0.
    const bool ok = c.ssm_n_group != 0 && c.ssm_dt_rank != 0 && c.ssm_dt_rank % c.ssm_n_group == 0 &&
                    c.ssm_d_inner % c.ssm_dt_rank == 0;
    if (!ok)
      return fail("bad ssm dims: group_count {}, time_step_rank {}, inner_size {}", c.ssm_n_group, c.ssm_dt_rank,
                  c.ssm_d_inner);
  }
  return c;
}

// ---- debug text ----

std::string debug_real(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to the same float. The
  // digits and the exponent are then taken apart and laid out again.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // "-1.2345e+06"
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos)) {
    if (ch != '.') digits += ch;
  }
  // atoi drops the plus sign and leading zeros, turning +06 into 6; it needs a terminated string,
  // hence the copy.
  const int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  const float mag = std::fabs(value);
  // Very large and very small magnitudes keep the exponent form, so 1e-06 becomes 1e-6. Zero is
  // excluded and prints as 0.0.
  if (mag >= 1e16f || (mag != 0.0f && mag < 1e-4f)) {
    std::string_view mantissa(digits);
    if (mantissa.size() > 1) return fmt::format("{}{}.{}e{}", sign, mantissa.substr(0, 1), mantissa.substr(1), exp);
    return fmt::format("{}{}e{}", sign, mantissa, exp);
  }
  std::string out = sign;
  if (exp >= 0) {
    const std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    // int_len is the count of digits before the point. For 1000000 the digits are 1 and int_len is
    // 7, so six zeros and .0 are added; 12.5 has digits 125 and int_len 2 and is split after 12.
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    out += "0.";
    // For 0.00015 the exponent is -4, so three zeros go before the digits 15.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

namespace {

// Writes the multi-line debug layout: fields four spaces deeper than their
// record, lists and optionals opening on the field's line.
class DebugWriter {
 public:
  void field(std::string_view name, std::string_view value) { out_ += fmt::format("    {}: {},\n", name, value); }

  // A list of already formatted members.
  void list(std::string_view name, const std::vector<std::string>& members) {
    if (members.empty()) {
      field(name, "[]");
      return;
    }
    out_ += fmt::format("    {}: [\n", name);
    for (const auto& m : members) out_ += fmt::format("        {},\n", m);
    out_ += "    ],\n";
  }

  // A present optional whose value is one line.
  void some(std::string_view name, std::string_view value) {
    out_ += fmt::format("    {}: Some(\n        {},\n    ),\n", name, value);
  }

  // Open to model_config_debug, which appends the two values nested deeper than these methods
  // handle, the mrope sections and the aliases.
  std::string out_;
};

template <class T, class F>
std::vector<std::string> members(const std::vector<T>& v, F f) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& x : v) out.push_back(f(x));
  return out;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string model_config_debug(const ModelConfig& c) {
  DebugWriter w;
  auto count = [&](std::string_view name, std::uint64_t v) { w.field(name, fmt::format("{}", v)); };
  auto real = [&](std::string_view name, float v) { w.field(name, debug_real(v)); };
  auto flag = [&](std::string_view name, bool v) { w.field(name, bool_text(v)); };
  auto flags = [&](std::string_view name, const std::vector<bool>& v) {
    w.list(name, members(v, [](bool b) { return bool_text(b); }));
  };

  // The order of the calls is the order of the fields in the text, so moving one changes the
  // output.
  w.field("arch", torvex::quoted(c.arch));
  count("n_layer", c.n_layer);
  count("n_nextn", c.n_nextn);
  count("n_embd", c.n_embd);
  count("n_head", c.n_head);
  count("n_head_kv", c.n_head_kv);
  count("head_dim", c.head_dim);
  count("n_rot", c.n_rot);
  if (c.mrope_sections) {
    w.out_ += "    mrope_sections: Some(\n        [\n";
    for (std::uint64_t s : *c.mrope_sections) w.out_ += fmt::format("            {},\n", s);
    w.out_ += "        ],\n    ),\n";
  } else {
    w.field("mrope_sections", "None");
  }
  real("rope_base", c.rope_base);
  real("eps", c.eps);
  count("n_vocab", c.n_vocab);
  count("n_ff", c.n_ff);
  count("n_expert", c.n_expert);
  count("n_expert_used", c.n_expert_used);
  count("n_ff_exp", c.n_ff_exp);
  count("n_ff_shexp", c.n_ff_shexp);
  count("n_dense", c.n_dense);
  real("expert_weights_scale", c.expert_weights_scale);
  flag("router_sigmoid", c.router_sigmoid);
  if (c.hadamard) {
    w.some("hadamard", hadamard_debug(*c.hadamard));
  } else {
    w.field("hadamard", "None");
  }
  count("n_swa", c.n_swa);
  flags("swa", c.swa);
  flags("rope_layer", c.rope_layer);
  flag("attn_sinks", c.attn_sinks);
  count("ssm_d_inner", c.ssm_d_inner);
  count("ssm_d_state", c.ssm_d_state);
  count("ssm_n_group", c.ssm_n_group);
  count("ssm_dt_rank", c.ssm_dt_rank);
  count("ssm_conv", c.ssm_conv);
  count("hc_n", c.hc_n);
  count("hc_rank", c.hc_rank);
  count("mhc_streams", c.mhc_streams);
  w.list("mhc_layer_kinds", members(c.mhc_layer_kinds, [](std::uint8_t k) { return fmt::format("{}", k); }));
  w.list("phys_layer", members(c.phys_layer, [](std::uint64_t k) { return fmt::format("{}", k); }));
  count("n_embd_ple", c.n_embd_ple);
  count("idx_n_head", c.idx_n_head);
  count("idx_head_dim", c.idx_head_dim);
  count("idx_top_k", c.idx_top_k);
  w.list("layers", members(c.layers, [](LayerKind k) { return std::string(layer_kind_name(k)); }));
  flag("q_gate", c.q_gate);
  flag("k_interleave", c.k_interleave);
  if (c.aliases.empty()) {
    w.field("aliases", "[]");
  } else {
    w.out_ += "    aliases: [\n";
    for (const TensorAlias& a : c.aliases)
      w.out_ += fmt::format("        (\n            {},\n            {},\n        ),\n", torvex::quoted(a.suffix),
                            torvex::quoted(a.replacement));
    w.out_ += "    ],\n";
  }
  // The draft-head records carry no fields yet: their debug form is the bare type name.
  if (c.eagle3) {
    w.some("eagle3", "Eagle3Config");
  } else {
    w.field("eagle3", "None");
  }
  if (c.dflash) {
    w.some("dflash", "DFlashConfig");
  } else {
    w.field("dflash", "None");
  }
  return "ModelConfig {\n" + w.out_ + "}";
}

}  // namespace torvex

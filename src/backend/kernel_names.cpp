/*
 * Composes the names of the GPU kernels from a family and a weight type, and decides which variant
 * a type or a column count gets. The full list starts from a fixed table and grows by loops over
 * the weight types, with some integer families added only for devices that have the matching
 * instructions. Single names and the list share one spelling function, so the two agree. Tuning
 * values come from run switches, and text that does not parse counts as unset instead of raising
 * an error. The type lists are built once, on first use, and handed out by reference.
 */
#include "backend/kernel_names.hpp"

#include <cctype>
#include <limits>

#include <fmt/core.h>

#include "backend/switches.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"

namespace torvex {

namespace {

constexpr std::string_view kFixedKernels[] = {
    "ds_rope", "rope_freq", "rope_cs", "qsa_pool", "qsa_score", "qsa_select", "rms_norm", "quant_xq",
    "argmax_part", "argmax_rows", "l2_norm", "rope_neox", "rms_norm_rope", "add", "swiglu", "swiglu_clamp",
    "situ", "situ_q", "softcap", "swiglu_q", "ssm_gates", "conv_silu", "deltanet_seq", "norm_gate", "kv_store",
    "kv_store_turbo", "attn_merge", "ha_post", "ha_wait", "router_topk", "moe_combine", "moe_route", "conv_seq",
    "conv_state", "moe_combine_seq", "moe_prefetch", "attn_prefill_64", "attn_prefill_128", "attn_prefill_256",
    "quant_q8", "gemm_splitk_sum", "x_to_f16", "hc_silu", "hc_mix", "hc_write", "ple_gate", "ple_conv",
    "dflash2_conv", "hadamard", "ink_mix", "ink_ctrl_gate", "ink_ctrl_out", "ink_ctrl_gate_b", "ink_ctrl_out_b",
    "ink_conv", "ink_conv_batch", "ink_clip", "ink_attn", "ink_attn_128", "ink_attn_128_q4", "ink_attn_merge",
    "ink_attn_prefill_32", "ink_attn_prefill_64", "ink_attn_prefill_128", "ink_attn_prefill_128_old",
    "ink_attn_prefill_128_kp", "ink_attn_prefill_128_kp16", "ink_attn_prefill_sh_32", "ink_attn_prefill_sh_64",
    "ink_attn_prefill_sh_128", "ink_ffn_sum", "ink_ffn_sum_mb", "ink_slots", "ink_route", "attn_sel", "mla_attn",
    "mla_attn_tc", "mla_combine", "idx_score", "idx_score_dec", "vit_attn", "vit_norm", "vit_bias", "vit_rope",
    "vit_attn_tc_80", "vit_attn_tc_128"};
static_assert(std::size(kFixedKernels) == 86);

// Anything but 128, 256 or 512 counts as unset, so the caller goes on to its next switch.
std::optional<std::uint32_t> block_size_value(std::string_view name) {
  auto v = unicode_switch(name);
  if (!v) return std::nullopt;
  auto n = parse_plus_decimal(trim_unicode_space(*v));
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (*n != 128 && *n != 256 && *n != 512) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> rows_per_warp_value(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto n = parse_plus_decimal(trim_unicode_space(*text));
  if (!n || *n < 1 || *n > 64) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

}  // namespace

// Lowercases from the end of the family on, leaving the family's own spelling alone. The cast to
// unsigned char is needed because tolower is undefined for negative values.
std::string kernel_type_name(std::string_view family, QuantType type) {
  std::string name = fmt::format("{}_{}", family, quant_type_name(type));
  for (std::size_t i = family.size(); i < name.size(); ++i)
    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  return name;
}

// Types not listed get 256, the strictest answer. Each multiple divides 256, so a matrix whose
// column count is a multiple of 256 suits every type.
std::uint32_t gemv_col_multiple(QuantType type) {
  switch (type) {
    case QuantType::F32: case QuantType::F16: case QuantType::BF16: case QuantType::F8E4M3:
    case QuantType::Q4_0: case QuantType::Q4_1: case QuantType::Q5_0: case QuantType::Q5_1:
    case QuantType::Q8_0: case QuantType::Q8_1: case QuantType::IQ4NL: case QuantType::MXFP4:
      return 32;
    case QuantType::Q2_0: case QuantType::NVFP4:
      return 64;
    case QuantType::Q1_0: case QuantType::PQ2_0: case QuantType::PTQ1_0: case QuantType::PTQ1R:
    case QuantType::TQ2T: case QuantType::TQK6: case QuantType::TQK7:
      return 128;
    default:
      return 256;
  }
}

// These are the sizes for which kernel_name_list makes attn_decode names, so the two must change
// together.
Result<void> check_attention_head_dim(std::uint64_t head_dim) {
  if (head_dim != 64 && head_dim != 128 && head_dim != 256 && head_dim != 512)
    return fail("attention head_dim {} unsupported (64, 128, 256 or 512)", head_dim);
  return {};
}

// Q8_0 with 288 columns passes, as 288 is 9 * 32, and gets the "_p" name because 288 is no
// multiple of 256; 300 columns are refused. Types that need a multiple of 256 never get the suffix
// here.
Result<std::pair<std::string, std::uint64_t>> gemv_kernel_name(std::string_view family, QuantType type,
                                                               std::uint64_t cols) {
  const std::uint32_t multiple = gemv_col_multiple(type);
  if (cols % multiple != 0)
    return fail("{} tensor with {} columns: GEMV needs a multiple of {}", quant_type_name(type), cols, multiple);
  std::string name = kernel_type_name(family, type);
  if (cols % 256 != 0) name += "_p";
  return std::pair{std::move(name), cols};
}

// An n of 0 or 1 reads the dense switch, a larger one the MoE switch, and the general switch comes
// second. With n = 8, TORVEX_GEMV_BLOCK_MOE=300 and TORVEX_GEMV_BLOCK=128, the bad 300 is passed
// over and the result is 128.
std::uint32_t gemv_block_size(std::uint64_t n) {
  if (auto v = block_size_value(n <= 1 ? "TORVEX_GEMV_BLOCK_DENSE" : "TORVEX_GEMV_BLOCK_MOE")) return *v;
  if (auto v = block_size_value("TORVEX_GEMV_BLOCK")) return *v;
  return 256;
}

// The specific text wins although it is the second parameter. Both must lie in 1 to 64 to count;
// the default is returned without that check.
std::uint32_t env_rows_per_warp(std::optional<std::string_view> general, std::optional<std::string_view> specific,
                                std::uint32_t def) {
  if (auto v = rows_per_warp_value(specific)) return *v;
  if (auto v = rows_per_warp_value(general)) return *v;
  return def;
}

bool mmq_for_type(QuantType type) {
  // Decided before the switch is read, so TORVEX_MMQ cannot turn these types on.
  switch (type) {
    case QuantType::F32: case QuantType::BF16: case QuantType::F8E4M3:
    case QuantType::TQ2T: case QuantType::TQK6: case QuantType::TQK7:
      return false;
    default:
      break;
  }
  // Once set, the list is the whole answer: a type it does not name is off, whatever its default.
  if (auto list = unicode_switch("TORVEX_MMQ")) {
    const std::string_view name = quant_type_name(type);
    std::string_view rest = *list;
    while (true) {
      const std::size_t comma = rest.find(',');
      // Entries must match exactly, in case and without spaces, so a blank after a comma makes the
      // next entry miss. For the last entry, comma is npos and substr takes all that is left.
      if (rest.substr(0, comma) == name) return true;
      if (comma == std::string_view::npos) return false;
      rest.remove_prefix(comma + 1);
    }
  }
  if (type == QuantType::IQ2XS || type == QuantType::IQ2S) return run_switch("TORVEX_LLAMA_NUMERICS").has_value();
  return true;
}

// F16 is absent; the default matrix upload widens it to F32. A type added here brings ten names to
// kernel_name_list, and up to three more if it is an integer type.
const std::vector<QuantType>& gpu_weight_types() {
  static const std::vector<QuantType> types = {
      QuantType::F32,   QuantType::BF16,  QuantType::F8E4M3, QuantType::Q8_0,   QuantType::Q2K,   QuantType::Q3K,
      QuantType::Q4K,   QuantType::Q5K,   QuantType::Q6K,    QuantType::IQ1S,   QuantType::IQ1M,  QuantType::IQ2XXS,
      QuantType::IQ2XS, QuantType::IQ2S,  QuantType::IQ3XXS, QuantType::IQ3S,   QuantType::IQ4XS, QuantType::IQ4NL,
      QuantType::Q2_0,  QuantType::TQ1_0, QuantType::PTQ1_0, QuantType::TQ2_0,  QuantType::TQ2T,  QuantType::TQK6,
      QuantType::TQK7,  QuantType::Q4_1,  QuantType::Q5_1,   QuantType::Q4_0,   QuantType::Q5_0,  QuantType::NVFP4};
  return types;
}

bool gpu_float_input_type(QuantType t) {
  return t == QuantType::F32 || t == QuantType::BF16 || t == QuantType::F8E4M3 || t == QuantType::TQ2T ||
         t == QuantType::TQK6 || t == QuantType::TQK7;
}

// Filtered from the weight types, so the order is the same and 24 of the 30 remain.
const std::vector<QuantType>& gpu_integer_types() {
  static const std::vector<QuantType> types = [] {
    std::vector<QuantType> out;
    for (QuantType t : gpu_weight_types()) {
      if (!gpu_float_input_type(t)) out.push_back(t);
    }
    return out;
  }();
  return types;
}

std::vector<std::string> kernel_name_list(bool int8_mma, bool dp4a) {
  std::vector<std::string> names;
  // The full count with int8_mma: 86 fixed names, 30 types times 10 families, 24 integer types
  // times 3, and 9 for attention decoding. With dp4a alone the list has 443 names, with neither
  // 395.
  names.reserve(467);
  for (std::string_view n : kFixedKernels) names.emplace_back(n);
  for (QuantType t : gpu_weight_types())
    for (std::string_view f : {"dequant", "gemv", "gemvn", "moe_gemv", "gemm", "gemms", "gemmm"})
      names.push_back(kernel_type_name(f, t));
  for (QuantType t : gpu_weight_types())
    for (std::string_view f : {"gemv", "gemvn", "moe_gemv"}) names.push_back(kernel_type_name(f, t) + "_p");
  if (int8_mma || dp4a)
    for (QuantType t : gpu_integer_types())
      for (std::string_view f : {"gemmi", "gemmis"}) names.push_back(kernel_type_name(f, t));
  if (int8_mma)
    for (QuantType t : gpu_integer_types()) names.push_back(kernel_type_name("gemmd", t));
  for (int h : {64, 128, 256, 512}) {
    names.push_back(fmt::format("attn_decode_{}", h));
    names.push_back(fmt::format("attn_decode_gqa_{}", h));
  }
  names.emplace_back("attn_decode_gqa4_128");
  return names;
}

// Gives the family pattern and a byte count worked out from the head size at the end of the name.
// Names outside these families, or without a readable number, give no value.
std::optional<DynamicSmem> kernel_dynamic_smem(std::string_view name) {
  if (name.size() >= 12 && name.starts_with("attn_prefill")) {
    if (name.size() < 14) return std::nullopt;
    // The number starts after "attn_prefill_", which is 13 characters long. For 128 the result is
    // 256 * 128 + 7168 = 39936 bytes.
    auto hd = parse_plus_decimal(name.substr(13));
    // The limit is rearranged so that the product and sum below cannot wrap.
    if (!hd || *hd > (std::numeric_limits<std::uint64_t>::max() - 7168) / 256) return std::nullopt;
    return DynamicSmem{"attn_prefill_*", 256 * *hd + 7168};
  }
  if (name.size() >= 15 && name.starts_with("attn_decode_gqa")) {
    // Dropping the 4s makes "attn_decode_gqa4_128" and "attn_decode_gqa_128" give the same size,
    // 4096 + 32768 = 36864 bytes.
    std::string_view rest = name.substr(15);
    while (!rest.empty() && rest.front() == '4') rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '_') return std::nullopt;
    auto hd = parse_plus_decimal(rest.substr(1));
    if (!hd || *hd > std::numeric_limits<std::uint64_t>::max() / 64) return std::nullopt;
    std::uint64_t bytes = 32 * *hd;
    if (*hd == 128) bytes += 32768;
    if (*hd == 256) bytes += 65536;
    return DynamicSmem{"attn_decode_gqa*", bytes};
  }
  // No size is derived from these names; they carry the largest 64-bit value, which would wrap if
  // anything were added to it.
  if (name.starts_with("gemvn")) return DynamicSmem{"gemvn_*", std::numeric_limits<std::uint64_t>::max()};
  if (name.starts_with("mla_attn")) return DynamicSmem{"mla_attn*", std::numeric_limits<std::uint64_t>::max()};
  return std::nullopt;
}

}  // namespace torvex

/*
 * Makes the SPIR-V binaries embedded in the program available by module name. One macro list pairs
 * each module name with the symbol of its binary, and a second series of macro calls declares
 * those symbols. vk_module_table() expands the list into a static array, and find_module()
 * searches such a table by name. The byte data is never copied: entries are views of the embedded
 * arrays. A new module needs an entry in the list and, unless it shares a binary, a declaration
 * too.
 */
#include "vulkan/modules.hpp"

#include <array>
#include <cstddef>

// The product modules in table order: X(name of the module, name of its
// embedded SPIR-V). quant_xq and swiglu_q share one module.
#define TORVEX_VK_MODULES(X) \
  X(add, add) \
  X(argmax_rows, argmax_rows) \
  X(attn_decode, attn_decode) \
  X(attn_decode_llama, attn_decode_llama) \
  X(attn_merge, attn_merge) \
  X(attn_prefill_128, attn_prefill_128) \
  X(attn_prefill_256, attn_prefill_256) \
  X(attn_prefill_64, attn_prefill_64) \
  X(attn_prefill_dp, attn_prefill_dp) \
  X(attn_prefill_llama, attn_prefill_llama) \
  X(attn_prefill_tile, attn_prefill_tile) \
  X(attn_sel, attn_sel) \
  X(conv_seq, conv_seq) \
  X(conv_state, conv_state) \
  X(conv_silu, conv_silu) \
  X(deltanet, deltanet) \
  X(dflash2_conv, dflash2_conv) \
  X(dequant, dequant) \
  X(gemm_f, gemm_f) \
  X(gemm_f_dp, gemm_f_dp) \
  X(gemm_fs, gemm_fs) \
  X(gemm_red, gemm_red) \
  X(gemmi, gemmi) \
  X(gemmi_16, gemmi_16) \
  X(gemmi_dp, gemmi_dp) \
  X(gemmi_s, gemmi_s) \
  X(gemmi_s2, gemmi_s2) \
  X(gemmi_s2_16, gemmi_s2_16) \
  X(gemmi_s_16, gemmi_s_16) \
  X(gemv_f, gemv_f) \
  X(gemv_q, gemv_q) \
  X(hadamard, hadamard) \
  X(hc_mix, hc_mix) \
  X(hc_silu, hc_silu) \
  X(hc_write, hc_write) \
  X(ink_attn, ink_attn) \
  X(ink_attn_merge, ink_attn_merge) \
  X(ink_attn_prefill, ink_attn_prefill) \
  X(ink_clip, ink_clip) \
  X(ink_conv, ink_conv) \
  X(ink_conv_batch, ink_conv_batch) \
  X(ink_ctrl_gate, ink_ctrl_gate) \
  X(ink_ctrl_out, ink_ctrl_out) \
  X(ink_ffn_sum, ink_ffn_sum) \
  X(ink_mix, ink_mix) \
  X(ink_route, ink_route) \
  X(kv_store, kv_store) \
  X(l2_norm, l2_norm) \
  X(moe_combine, moe_combine) \
  X(moe_combine_seq, moe_combine_seq) \
  X(moe_down_combine, moe_down_combine) \
  X(moe_gemv_f, moe_gemv_f) \
  X(moe_gemv_q, moe_gemv_q) \
  X(moe_route, moe_route) \
  X(norm_gate, norm_gate) \
  X(ple_conv, ple_conv) \
  X(ple_gate, ple_gate) \
  X(qsa_pool, qsa_pool) \
  X(qsa_score, qsa_score) \
  X(qsa_select, qsa_select) \
  X(quant_q8, quant_q8) \
  X(quant_xq, quant_xq) \
  X(rms_norm, rms_norm) \
  X(rope_neox, rope_neox) \
  X(router_topk, router_topk) \
  X(situ, situ) \
  X(situ_q, situ_q) \
  X(softcap, softcap) \
  X(ssm_gates, ssm_gates) \
  X(swiglu, swiglu) \
  X(swiglu_clamp, swiglu_clamp) \
  X(swiglu_q, quant_xq) \
  X(vit_attn, vit_attn) \
  X(vit_attn_cm, vit_attn_cm) \
  X(vit_bias, vit_bias) \
  X(vit_norm, vit_norm) \
  X(vit_rope, vit_rope)

// Declares the byte array and its size for one binary; only spv forms the symbol names, and name
// is unused. extern is needed because a const at namespace scope otherwise has internal linkage in
// C++. The calls stand outside the namespace, so the symbols are looked up in the global one.
#define TORVEX_VK_DECLARE(name, spv)             \
  extern const unsigned char torvex_spv_##spv[]; \
  extern const std::size_t torvex_spv_##spv##_size;
// The order of these lines has no effect, as the table follows the list above. There is one line
// per binary, not per module: swiglu_q has none because its entry uses the quant_xq symbols. A
// binary missing here stops the table from compiling, while one declared but not embedded shows up
// when linking.
TORVEX_VK_DECLARE(add, add)
TORVEX_VK_DECLARE(argmax_rows, argmax_rows)
TORVEX_VK_DECLARE(moe_combine, moe_combine)
TORVEX_VK_DECLARE(moe_down_combine, moe_down_combine)
TORVEX_VK_DECLARE(deltanet, deltanet)
TORVEX_VK_DECLARE(moe_route, moe_route)
TORVEX_VK_DECLARE(attn_decode, attn_decode)
TORVEX_VK_DECLARE(attn_decode_llama, attn_decode_llama)
TORVEX_VK_DECLARE(attn_merge, attn_merge)
TORVEX_VK_DECLARE(attn_prefill_dp, attn_prefill_dp)
TORVEX_VK_DECLARE(attn_prefill_llama, attn_prefill_llama)
TORVEX_VK_DECLARE(attn_prefill_tile, attn_prefill_tile)
TORVEX_VK_DECLARE(attn_sel, attn_sel)
TORVEX_VK_DECLARE(conv_silu, conv_silu)
TORVEX_VK_DECLARE(router_topk, router_topk)
TORVEX_VK_DECLARE(dequant, dequant)
TORVEX_VK_DECLARE(gemm_f_dp, gemm_f_dp)
TORVEX_VK_DECLARE(gemm_red, gemm_red)
TORVEX_VK_DECLARE(gemmi_dp, gemmi_dp)
TORVEX_VK_DECLARE(gemm_f, gemm_f)
TORVEX_VK_DECLARE(gemm_fs, gemm_fs)
TORVEX_VK_DECLARE(gemmi, gemmi)
TORVEX_VK_DECLARE(gemmi_16, gemmi_16)
TORVEX_VK_DECLARE(gemmi_s, gemmi_s)
TORVEX_VK_DECLARE(gemmi_s_16, gemmi_s_16)
TORVEX_VK_DECLARE(gemmi_s2, gemmi_s2)
TORVEX_VK_DECLARE(gemmi_s2_16, gemmi_s2_16)
TORVEX_VK_DECLARE(attn_prefill_64, attn_prefill_64)
TORVEX_VK_DECLARE(attn_prefill_128, attn_prefill_128)
TORVEX_VK_DECLARE(attn_prefill_256, attn_prefill_256)
TORVEX_VK_DECLARE(vit_attn_cm, vit_attn_cm)
TORVEX_VK_DECLARE(gemv_f, gemv_f)
TORVEX_VK_DECLARE(gemv_q, gemv_q)
TORVEX_VK_DECLARE(hc_silu, hc_silu)
TORVEX_VK_DECLARE(kv_store, kv_store)
TORVEX_VK_DECLARE(l2_norm, l2_norm)
TORVEX_VK_DECLARE(moe_gemv_f, moe_gemv_f)
TORVEX_VK_DECLARE(moe_gemv_q, moe_gemv_q)
TORVEX_VK_DECLARE(norm_gate, norm_gate)
TORVEX_VK_DECLARE(quant_q8, quant_q8)
TORVEX_VK_DECLARE(quant_xq, quant_xq)
TORVEX_VK_DECLARE(rms_norm, rms_norm)
TORVEX_VK_DECLARE(rope_neox, rope_neox)
TORVEX_VK_DECLARE(situ, situ)
TORVEX_VK_DECLARE(softcap, softcap)
TORVEX_VK_DECLARE(swiglu, swiglu)
TORVEX_VK_DECLARE(swiglu_clamp, swiglu_clamp)
TORVEX_VK_DECLARE(vit_attn, vit_attn)
TORVEX_VK_DECLARE(hadamard, hadamard)
TORVEX_VK_DECLARE(hc_mix, hc_mix)
TORVEX_VK_DECLARE(ple_conv, ple_conv)
TORVEX_VK_DECLARE(ple_gate, ple_gate)
TORVEX_VK_DECLARE(situ_q, situ_q)
TORVEX_VK_DECLARE(ssm_gates, ssm_gates)
TORVEX_VK_DECLARE(hc_write, hc_write)
TORVEX_VK_DECLARE(vit_bias, vit_bias)
TORVEX_VK_DECLARE(vit_norm, vit_norm)
TORVEX_VK_DECLARE(vit_rope, vit_rope)
TORVEX_VK_DECLARE(conv_seq, conv_seq)
TORVEX_VK_DECLARE(conv_state, conv_state)
TORVEX_VK_DECLARE(dflash2_conv, dflash2_conv)
TORVEX_VK_DECLARE(moe_combine_seq, moe_combine_seq)
TORVEX_VK_DECLARE(ink_ffn_sum, ink_ffn_sum)
TORVEX_VK_DECLARE(ink_conv, ink_conv)
TORVEX_VK_DECLARE(ink_conv_batch, ink_conv_batch)
TORVEX_VK_DECLARE(ink_mix, ink_mix)
TORVEX_VK_DECLARE(ink_ctrl_gate, ink_ctrl_gate)
TORVEX_VK_DECLARE(ink_ctrl_out, ink_ctrl_out)
TORVEX_VK_DECLARE(ink_route, ink_route)
TORVEX_VK_DECLARE(ink_attn, ink_attn)
TORVEX_VK_DECLARE(ink_attn_merge, ink_attn_merge)
TORVEX_VK_DECLARE(ink_attn_prefill, ink_attn_prefill)
TORVEX_VK_DECLARE(ink_clip, ink_clip)
TORVEX_VK_DECLARE(qsa_pool, qsa_pool)
TORVEX_VK_DECLARE(qsa_score, qsa_score)
TORVEX_VK_DECLARE(qsa_select, qsa_select)

namespace torvex::vulkan {

namespace {

// Wraps the bytes without copying. The span stays valid because the embedded arrays live as long
// as the program.
std::span<const std::uint8_t> bytes_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const std::uint8_t*>(data), size};
}

}  // namespace

// The macro turns each pair into one entry: X(swiglu_q, quant_xq) becomes the name "swiglu_q" with
// the bytes of torvex_spv_quant_xq and their size. #name makes the lookup string, so renaming a
// module in the list also changes the name that callers must pass.
std::span<const SpirvModule> vk_module_table() {
#define TORVEX_VK_ENTRY(name, spv) SpirvModule{#name, bytes_of(torvex_spv_##spv, torvex_spv_##spv##_size)},
  // Built once, on the first call, which C++ makes thread-safe for a local static. Being static is
  // also what keeps the returned span valid after the function ends.
  static const SpirvModule table[] = {TORVEX_VK_MODULES(TORVEX_VK_ENTRY)};
#undef TORVEX_VK_ENTRY
  // The span takes its length from the array type, so the count follows the list without being
  // kept anywhere.
  return table;
}

// Linear search for an exact, case-sensitive match; with duplicate names the first entry wins. The
// result points into the caller's table and is valid only as long as that table is.
const SpirvModule* find_module(std::span<const SpirvModule> table, std::string_view name) {
  for (const SpirvModule& m : table)
    if (m.name == name) return &m;
  // An unknown name is not an error here: callers must test for null before using the result.
  return nullptr;
}

}  // namespace torvex::vulkan

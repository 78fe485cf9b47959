// The products and compute operations whose kernels this build does not have
// yet: each fails at once, naming the operation, and queues nothing.
#include <fmt/core.h>

#include "cuda/gpu_impl.hpp"

namespace torvex::cuda {

namespace {

Error not_built(const char* op) {
  return Error(fmt::format("cuda: {} is not available: this build has no CUDA kernels for it yet", op));
}

}  // namespace

Result<void> Gpu::gemm_view(QuantType, std::uint64_t, std::uint64_t, DevAddr, std::uint64_t, DevAddr, std::int32_t, std::uint64_t, DevAddr, DevAddr, std::int32_t, std::uint32_t) { return fail(not_built("gemm_view")); }
Result<void> Gpu::gemm(const DeviceMatrix&, std::uint64_t, DevAddr, std::int32_t, DevAddr, std::int32_t, std::uint32_t) { return fail(not_built("gemm")); }
Result<void> Gpu::gemv(const DeviceMatrix&, DevAddr, DevAddr) { return fail(not_built("gemv")); }
Result<void> Gpu::gemvn(const DeviceMatrix&, DevAddr, std::int32_t, DevAddr, std::int32_t, std::uint64_t) { return fail(not_built("gemvn")); }
Result<void> Gpu::gemvn_qx(const DeviceMatrix&, DevAddr, std::int32_t, DevAddr, DevAddr, std::int32_t, std::uint64_t) { return fail(not_built("gemvn_qx")); }
Result<void> Gpu::gemv_pair(const DeviceMatrix&, const DeviceMatrix&, DevAddr, std::int32_t, DevAddr, DevAddr, DevAddr, std::uint64_t) { return fail(not_built("gemv_pair")); }
Result<void> Gpu::gemv_rows(const DeviceMatrix&, DevAddr, DevAddr, DevAddr, DevAddr) {
  return fail("gemv_rows unsupported on this backend");
}
Result<void> Gpu::moe_gemv(QuantType, std::uint64_t, std::uint64_t, DevAddr, std::uint64_t, DevAddr, std::uint64_t, DevAddr, std::int32_t, std::int32_t, DevAddr, std::optional<MoePair>, DevAddr) { return fail(not_built("moe_gemv")); }
Result<void> Gpu::dequant(const DeviceMatrix&, std::uint64_t, DevAddr) { return fail(not_built("dequant")); }
Result<void> Gpu::quant_xq(DevAddr, std::int32_t, std::int32_t, std::uint64_t, DevAddr) { return fail(not_built("quant_xq")); }
Result<void> Gpu::rms_norm(DevAddr, std::int32_t, DevAddr, DevAddr, std::int32_t, std::int32_t, std::uint64_t, float) { return fail(not_built("rms_norm")); }
Result<void> Gpu::rms_norm_ex(DevAddr, std::int32_t, DevAddr, DevAddr, std::int32_t, std::int32_t, std::uint64_t, float, DevAddr, DevAddr) { return fail(not_built("rms_norm_ex")); }
Result<void> Gpu::argmax(DevAddr, std::int32_t, std::uint64_t, DevAddr) { return fail(not_built("argmax")); }
Result<void> Gpu::l2_norm(DevAddr, std::int32_t, std::int32_t, std::int32_t, std::uint64_t, float) { return fail(not_built("l2_norm")); }
Result<void> Gpu::rope_range(DevAddr, std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t, DevAddr, float, std::uint64_t, std::uint64_t) { return fail(not_built("rope_range")); }
Result<void> Gpu::rms_norm_rope(DevAddr, std::int32_t, DevAddr, DevAddr, std::uint64_t, std::uint64_t, float, std::uint64_t, std::uint64_t, DevAddr, float) { return fail(not_built("rms_norm_rope")); }
Result<void> Gpu::rms_norm_rope_kv(DevAddr, std::int32_t, DevAddr, DevAddr, std::uint64_t, std::uint64_t, float, std::uint64_t, std::uint64_t, DevAddr, float, DevAddr, DevAddr, DevAddr) { return fail(not_built("rms_norm_rope_kv")); }
Result<void> Gpu::add(DevAddr, DevAddr, std::uint64_t) { return fail(not_built("add")); }
Result<void> Gpu::swiglu(DevAddr, DevAddr, std::uint64_t) { return fail(not_built("swiglu")); }
Result<void> Gpu::swiglu_clamp(DevAddr, DevAddr, std::uint64_t, float) { return fail(not_built("swiglu_clamp")); }
Result<void> Gpu::ds_rope(DevAddr, std::int32_t, DevAddr, std::int32_t, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, DevAddr, bool, float, DevAddr) { return fail(not_built("ds_rope")); }
Result<void> Gpu::situ_q(DevAddr, std::uint64_t, std::uint64_t, DevAddr, float, float, DevAddr) { return fail(not_built("situ_q")); }
Result<void> Gpu::softcap(DevAddr, std::uint64_t, float) { return fail(not_built("softcap")); }
Result<void> Gpu::situ(DevAddr, std::uint64_t, std::uint64_t, DevAddr, float, float) { return fail(not_built("situ")); }
Result<void> Gpu::ink_mix_batch(DevAddr, std::int32_t, DevAddr, DevAddr, std::uint64_t, DevAddr, std::int32_t, std::uint64_t) { return fail(not_built("ink_mix_batch")); }
Result<void> Gpu::ink_ctrl_batch(DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::uint64_t, std::uint64_t) { return fail(not_built("ink_ctrl_batch")); }
Result<void> Gpu::ink_conv(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::int32_t) { return fail(not_built("ink_conv")); }
Result<void> Gpu::ink_conv_batch(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::int32_t, std::uint64_t) { return fail(not_built("ink_conv_batch")); }
Result<void> Gpu::ink_clip_n(DevAddr, DevAddr, std::int32_t, std::uint64_t, std::uint64_t, float, float, float, DevAddr, std::int32_t, std::int32_t, std::int32_t, float, float) { return fail(not_built("ink_clip_n")); }
Result<void> Gpu::ink_clip_pos(DevAddr, DevAddr, std::int32_t, std::uint64_t, std::uint64_t, float, float, float, DevAddr, std::int32_t, DevAddr, float, float) { return fail(not_built("ink_clip_pos")); }
Result<void> Gpu::ink_attn(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return fail(not_built("ink_attn")); }
Result<void> Gpu::ink_attn2(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, DevAddr, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return fail(not_built("ink_attn2")); }
Result<void> Gpu::ink_attn_prefill(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return fail(not_built("ink_attn_prefill")); }
Result<void> Gpu::ink_ffn_sum_batch(DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::uint64_t, DevAddr) { return fail(not_built("ink_ffn_sum_batch")); }
Result<void> Gpu::attn_sel(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::int32_t, float) { return fail(not_built("attn_sel")); }
Result<void> Gpu::idx_score(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) { return fail(not_built("idx_score")); }
Result<void> Gpu::mla_attn(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::int32_t, std::uint64_t, DevAddr, std::int32_t, float) { return fail(not_built("mla_attn")); }
Result<void> Gpu::vit_norm(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::int32_t, float) { return fail(not_built("vit_norm")); }
Result<void> Gpu::vit_bias(DevAddr, std::int32_t, DevAddr, std::uint64_t, std::uint64_t, std::int32_t) { return fail(not_built("vit_bias")); }
Result<void> Gpu::vit_rope(DevAddr, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, float) { return fail(not_built("vit_rope")); }
Result<void> Gpu::vit_attn(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, float) { return fail(not_built("vit_attn")); }
Result<void> Gpu::ink_slots(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, DevAddr, std::int32_t) { return fail(not_built("ink_slots")); }
Result<void> Gpu::ink_ffn_sum_mb(DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, DevAddr, std::int32_t, DevAddr, DevAddr) { return fail(not_built("ink_ffn_sum_mb")); }
Result<void> Gpu::ink_route(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, float, std::uint64_t) { return fail(not_built("ink_route")); }
Result<void> Gpu::hadamard(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t) { return fail(not_built("hadamard")); }
Result<void> Gpu::swiglu_q(DevAddr, DevAddr, std::uint64_t, std::uint64_t, DevAddr) { return fail(not_built("swiglu_q")); }
Result<void> Gpu::ssm_gates(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::int32_t) { return fail(not_built("ssm_gates")); }
Result<void> Gpu::conv_silu(DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::int32_t, float) { return fail(not_built("conv_silu")); }
Result<void> Gpu::deltanet_seq(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, bool, std::int32_t, std::int32_t, float, std::int32_t, std::int32_t, DevAddr, std::int32_t) { return fail(not_built("deltanet_seq")); }
Result<void> Gpu::conv_state(DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::int32_t, DevAddr, std::int32_t) { return fail(not_built("conv_state")); }
Result<void> Gpu::dflash2_conv(DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return fail(not_built("dflash2_conv")); }
Result<void> Gpu::attn_prefill_ex(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::int32_t, std::uint64_t, float, DevAddr, std::int32_t, DevAddr, std::int32_t) { return fail(not_built("attn_prefill_ex")); }
Result<void> Gpu::qsa_pool(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::int32_t, float, float) { return fail(not_built("qsa_pool")); }
Result<void> Gpu::qsa_select(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return fail(not_built("qsa_select")); }
Result<void> Gpu::moe_combine_seq(DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, DevAddr, DevAddr, std::uint64_t, std::uint64_t) { return fail(not_built("moe_combine_seq")); }
Result<void> Gpu::norm_gate(DevAddr, DevAddr, DevAddr, std::uint32_t, std::uint64_t, float) { return fail(not_built("norm_gate")); }
Result<DevAddr> Gpu::norm_gate_xq(DevAddr, DevAddr, DevAddr, std::uint32_t, std::uint64_t, float, DevAddr) { return fail(not_built("norm_gate_xq")); }
Result<DevAddr> Gpu::norm_gate_sigmoid_xq(DevAddr, DevAddr, DevAddr, std::uint32_t, std::uint64_t, float, DevAddr) { return fail(not_built("norm_gate_sigmoid_xq")); }
Result<void> Gpu::hc_silu(DevAddr, float, std::uint64_t) { return fail(not_built("hc_silu")); }
Result<void> Gpu::hc_mix(DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint32_t, std::uint64_t) { return fail(not_built("hc_mix")); }
Result<void> Gpu::hc_write(DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint32_t, std::uint64_t, bool) { return fail(not_built("hc_write")); }
Result<void> Gpu::ple_gate(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t) { return fail(not_built("ple_gate")); }
Result<void> Gpu::ple_conv(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t) { return fail(not_built("ple_conv")); }
Result<void> Gpu::kv_store(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, DevAddr, std::uint64_t) { return fail(not_built("kv_store")); }
Result<DevAddr> Gpu::attn_decode_xq(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, float, std::int32_t, std::uint64_t, DevAddr, DevAddr, std::int32_t, DevAddr, std::int32_t) { return fail(not_built("attn_decode_xq")); }
Result<void> Gpu::rms_norm_rope_batch(DevAddr, std::int32_t, DevAddr, DevAddr, std::uint64_t, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, float, std::uint64_t, DevAddr, float, DevAddr, DevAddr, std::uint64_t) { return fail(not_built("rms_norm_rope_batch")); }
Result<void> Gpu::attn_decode_kvt(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, float, std::uint64_t, DevAddr, std::int32_t, DevAddr, std::uint64_t) { return fail(not_built("attn_decode_kvt")); }
Result<void> Gpu::attn_decode_ex(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, float, std::int32_t, std::uint64_t, DevAddr, std::int32_t) { return fail(not_built("attn_decode_ex")); }
Result<void> Gpu::router_topk(DevAddr, std::uint64_t, std::uint64_t, float, DevAddr, DevAddr, std::uint64_t, bool) { return fail(not_built("router_topk")); }
Result<void> Gpu::moe_route(DevAddr, std::uint64_t, std::uint64_t, float, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, DevAddr, std::uint64_t, DevAddr, bool) { return fail(not_built("moe_route")); }
Result<void> Gpu::moe_combine(DevAddr, DevAddr, DevAddr, std::uint64_t, DevAddr, DevAddr, DevAddr, std::uint64_t, DevAddr, DevAddr, std::uint64_t, std::uint64_t) { return fail(not_built("moe_combine")); }
Result<void> Gpu::moe_prefetch(DevAddr, std::uint64_t, DevAddr, DevAddr, std::uint64_t, std::uint64_t) { return fail(not_built("moe_prefetch")); }

}  // namespace torvex::cuda

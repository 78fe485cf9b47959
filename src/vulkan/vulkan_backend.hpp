// VulkanBackend: the Backend object of one Vulkan device. Objects made by
// share_device share the VulkanDevice, its 4 MiB scratch and its lookup-
// table buffer; each has its own small scratch slots.
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "backend/backend.hpp"
#include "vulkan/device.hpp"
#include "vulkan/plans.hpp"

namespace torvex::vulkan {

class VulkanBackend final : public Backend {
 public:
  VulkanBackend(std::shared_ptr<VulkanDevice> device, GpuBuffer scratch, GpuBuffer tables, GpuBuffer small);

  VulkanDevice& device() const { return *dev_; }
  const std::shared_ptr<VulkanDevice>& shared_device() const { return dev_; }
  const GpuBuffer& scratch() const { return scratch_; }
  const GpuBuffer& tables() const { return tables_; }

  std::string_view name() const override { return "vulkan"; }
  std::string device_name() const override;
  Result<std::unique_ptr<Backend>> share_device() override;

  Result<GpuBuffer> alloc(std::uint64_t n) override;
  Result<void> upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) override;
  Result<void> download(const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) override;
  Result<void> copy(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst, std::uint64_t dst_offset,
                    std::uint64_t n) override;
  Result<void> zero(const GpuBuffer& buffer) override;
  Result<MemInfo> mem_info() override;
  Result<void> sync() override;

  Result<void> graph(GraphKey key, const WorkFn& work) override;
  // The interface gives no way to report it: while a graph is being
  // captured the call does nothing (the graph stays).
  void drop_graph(GraphKey key) override;
  Result<void> drop_graphs() override;
  Result<void> parallel(const WorkFn& work) override;
  Result<void> beside(const WorkFn& work) override;
  Result<void> join_beside() override;
  Result<void> flush() override;
  bool can_overlap() const override;
  bool take_combine_miss() override;

  bool use_mmq(QuantType type) const override;
  Result<PinnedBuffer> alloc_pinned(std::uint64_t words) override;
  Result<void> check_shared_memory(std::span<const std::uint8_t> types, bool verbose) override;
  std::uint64_t k_row_words(std::uint64_t n) const override;
  std::uint64_t v_row_words(std::uint64_t n) const override;
  bool use_mmq_moe(QuantType type) const override;
  bool has_gemv_rows() const override { return true; }

  Result<void> add(DevAddr x, DevAddr y, std::uint64_t n) override;
  Result<void> ds_rope(DevAddr x, std::int32_t xs, DevAddr y, std::int32_t ys, std::uint64_t rows, std::int32_t nh,
                       std::int32_t hd, std::int32_t ow, std::int32_t n_rot, DevAddr cs, bool inverse, float scale,
                       DevAddr sink) override;
  Result<void> idx_score(DevAddr q, DevAddr w, DevAddr k, DevAddr out, std::uint64_t nt, std::uint64_t nk,
                         std::uint64_t nh, std::uint64_t hd) override;
  Result<void> mla_attn(DevAddr q, DevAddr kc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t,
                        std::uint64_t nh, std::uint64_t hd, std::uint64_t vd, std::int32_t ns, std::uint64_t nmax,
                        DevAddr qp, std::int32_t qps, float qsc) override;
  bool has_expert_pool() const override { return false; }
  Result<void> ink_slots(DevAddr ids, DevAddr wts, DevAddr table, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb,
                         std::int32_t nh, std::int32_t h_off, DevAddr step, std::int32_t k) override;
  Result<void> ink_ffn_sum_mb(DevAddr acc, DevAddr d, DevAddr wh, std::int32_t k, std::int32_t n, DevAddr mb,
                              std::int32_t y_off, DevAddr step, DevAddr slots) override;
  std::uint64_t state_snap_stride() const override { return 4; }
  bool allows_xq() const override;
  std::uint64_t max_step_tokens() const override { return 17; }
  bool gpu_only_moe() const override { return true; }
  bool can_prefetch_moe() const override;
  Result<void> moe_prefetch(DevAddr, std::uint64_t, DevAddr, DevAddr, std::uint64_t, std::uint64_t) override {
    return {};
  }

  // Matrix products (products.cpp).
  TORVEX_OP_gemm_view(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_gemm(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_gemv(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_gemvn(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_gemvn_qx(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_gemv_pair(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_gemv_rows(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_gemv_rows_n(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_moe_gemv(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_moe_down_combine(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_dequant(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_quant_xq(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_quant_q8(TORVEX_BACKEND_OVERRIDE)

  // Norms, rotations, elementwise operations, the cache store, arg-max, routing, convolution, decode attention (ops.cpp).
  TORVEX_OP_rms_norm(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rms_norm_ex(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rms_norm_rope(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rms_norm_rope_kv(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rms_norm_rope_batch(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rope_range(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_l2_norm(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_argmax(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_swiglu(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_swiglu_clamp(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_softcap(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_hc_silu(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_situ(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_swiglu_q(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_norm_gate(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_norm_gate_xq(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_norm_gate_sigmoid_xq(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_kv_store(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_router_topk(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_conv_silu(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_deltanet_seq(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_moe_route(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_moe_combine(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_attn_decode_ex(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_attn_decode_xq(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_attn_decode_kvt(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_attn_prefill_ex(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_attn_sel(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_vit_attn(TORVEX_BACKEND_OVERRIDE)

  // Elementwise, recurrent and convolution, hyper-connection, per-layer embedding, vision-tower and
  // Inkling 2 operations, the sorted expert combine (table_ops.cpp).
  TORVEX_OP_situ_q(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_hadamard(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ssm_gates(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_hc_mix(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ple_gate(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ple_conv(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_hc_write(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_vit_norm(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_vit_bias(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_vit_rope(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_conv_state(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_dflash2_conv(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_moe_combine_seq(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_ffn_sum_batch(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_conv(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_conv_batch(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_mix_batch(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_ctrl_batch(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_route(TORVEX_BACKEND_OVERRIDE)

  // Inkling 2 ring clip, ring and prompt attention; the sparse-attention indexer (ink_ops.cpp).
  TORVEX_OP_ink_clip_n(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_clip_n2(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_clip_pos(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_clip_pos2(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_attn(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_attn2(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_attn_prefill(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_qsa_pool(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_qsa_select(TORVEX_BACKEND_OVERRIDE)

 private:
  // One cached int8 copy of an activation matrix (the q8 layout).
  struct QuantXCache {
    std::mutex mu;
    GpuBuffer buffer;
    std::uint64_t capacity = 0;
    bool valid = false;
    std::array<std::uint64_t, 4> key{};  // x, x stride, rows, cols
  };

  PlanFacts plan_facts() const;
  // Records a plan's dispatches in order; the first error stops it.
  Result<void> record(const Plan& plan);
  // A plan whose steps may use the device's xq buffer, recorded under its lock.
  Result<void> record_xq(const Plan& plan);
  QuantXCache& gemm_cache(std::uint64_t x_rows, std::uint64_t cols);
  // The q8 copy of x in the entry (made when it is not there), or 0 when the
  // type or cols take no int8 path. Entry locked by the caller.
  Result<DevAddr> quantize_x(QuantXCache& e, QuantType t, std::uint64_t cols, std::uint64_t x_rows, DevAddr x,
                             std::uint64_t x_stride);
  Result<void> vk_gemm(const GemmArgs& a);
  // Decode attention in two passes (split partials, merge); answers xq when
  // the int8 copy was written.
  Result<DevAddr> attn_decode_any(AttnDecodeArgs a);

  std::shared_ptr<VulkanDevice> dev_;
  GpuBuffer scratch_;  // 4 MiB, shared with share_device objects
  GpuBuffer tables_;   // the lookup-table blob, shared likewise
  QuantXCache small_;  // 1 MiB from opening, one per object
  QuantXCache large_;  // quantised activations past the small slot, grown on demand
  std::mutex split_k_mu_;
  GpuBuffer split_k_;  // 7 MiB, made on first use by the split-K products
  std::mutex part_mu_;
  GpuBuffer part_;  // decode-attention partials when the caller gives none, grown on demand
};

}  // namespace torvex::vulkan

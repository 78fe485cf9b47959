// The Backend operations of a VulkanBackend: device services, memory,
// ordering, fixed answers, the element-wise add and the refusals.
#include <cstdio>
#include <cstdlib>

#include "backend/kernel_names.hpp"
#include "base/log.hpp"
#include "vulkan/vulkan_backend.hpp"

namespace torvex::vulkan {

namespace {

std::unexpected<Error> pending(std::string_view op) {
  return std::unexpected(Error(fmt::format("vulkan: {} has no Vulkan kernel yet", op)));
}

std::uint64_t words_for(std::uint32_t mode, std::uint64_t n) {
  switch (mode) {
    case 0: return n;
    case 1: return n * 17 / 32;
    case 2: return n * 9 / 32;
    case 3: return n * 3 / 16;
    case 4:
    case 5:
    case 6: return n * 9 / 32;
  }
  std::fprintf(stderr, "KV cache mode %u out of range\n", mode);
  std::abort();
}

void emit_stamped(std::string_view line) { log_line(line); }

}  // namespace

VulkanBackend::VulkanBackend(std::shared_ptr<VulkanDevice> device, GpuBuffer scratch, GpuBuffer tables,
                             GpuBuffer small)
    : dev_(std::move(device)), scratch_(std::move(scratch)), tables_(std::move(tables)), small_(std::move(small)) {}

std::string VulkanBackend::device_name() const {
  VkPhysicalDeviceProperties p{};
  dev_->ifn.vkGetPhysicalDeviceProperties(dev_->phys, &p);
  return decode_device_name(std::span<const char>(p.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE), "");
}

Result<std::unique_ptr<Backend>> VulkanBackend::share_device() {
  GpuBuffer small = TRY(vk_create_buffer(dev_, 1ull << 20, MemoryKind::DeviceLocal)).first;
  return std::unique_ptr<Backend>(std::make_unique<VulkanBackend>(dev_, scratch_, tables_, std::move(small)));
}

Result<GpuBuffer> VulkanBackend::alloc(std::uint64_t n) {
  return TRY(vk_create_buffer(dev_, n, MemoryKind::DeviceLocal)).first;
}

Result<void> VulkanBackend::upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) {
  return vk_upload(*dev_, host, n, dst, offset);
}

Result<void> VulkanBackend::download(const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) {
  return vk_download(*dev_, src, offset, host, n);
}

Result<void> VulkanBackend::copy(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst,
                                 std::uint64_t dst_offset, std::uint64_t n) {
  return vk_copy(*dev_, src, src_offset, dst, dst_offset, n);
}

Result<void> VulkanBackend::zero(const GpuBuffer& buffer) { return vk_zero(*dev_, buffer); }
Result<MemInfo> VulkanBackend::mem_info() { return vk_mem_info(*dev_); }
Result<void> VulkanBackend::sync() { return vk_sync(*dev_); }

Result<void> VulkanBackend::graph(GraphKey key, const WorkFn& work) { return vk_graph(*dev_, key, work); }
void VulkanBackend::drop_graph(GraphKey key) { (void)vk_drop_graph(*dev_, key); }
Result<void> VulkanBackend::drop_graphs() { return vk_drop_graphs(*dev_); }
Result<void> VulkanBackend::parallel(const WorkFn& work) { return vk_parallel(*dev_, work); }
Result<void> VulkanBackend::beside(const WorkFn& work) { return vk_beside(*dev_, work); }
Result<void> VulkanBackend::join_beside() { return vk_join_beside(*dev_); }
Result<void> VulkanBackend::flush() { return vk_flush(*dev_); }
bool VulkanBackend::can_overlap() const { return dev_->has_transfer; }
bool VulkanBackend::take_combine_miss() { return vk_take_combine_miss(*dev_); }

bool VulkanBackend::use_mmq(QuantType type) const {
  if (dev_->caps.int8_coop_k != 0 || dev_->caps.int8_dot) return mmq_for_type(type);
  return false;
}

bool VulkanBackend::use_mmq_moe(QuantType type) const { return mmq_for_type(type); }

Result<PinnedBuffer> VulkanBackend::alloc_pinned(std::uint64_t words) {
  const std::uint64_t bytes = std::max<std::uint64_t>(words, 1) * 4;
  auto [buf, host] = TRY(vk_create_buffer(dev_, bytes, MemoryKind::Pinned));
  PinnedBuffer p;
  p.addr = buf.addr;
  p.len = buf.len;
  p.host = host;
  p.owner = std::move(buf.owner);
  return p;
}

Result<void> VulkanBackend::check_shared_memory(std::span<const std::uint8_t> types, bool verbose) {
  PreflightCaps caps;
  caps.coop_f16 = dev_->caps.coop_f16;
  caps.int8_coop_k = dev_->caps.int8_coop_k;
  caps.int8_dot = dev_->caps.int8_dot;
  caps.llama_numerics = dev_->caps.llama_numerics;
  caps.table_addr = tables_.addr;
  return run_preflight(vk_module_table(), types, caps, device_spec(*dev_), dev_->caps.smem_limit, verbose,
                       emit_stamped);
}

std::uint64_t VulkanBackend::k_row_words(std::uint64_t n) const { return words_for(dev_->caps.kv_k, n); }
std::uint64_t VulkanBackend::v_row_words(std::uint64_t n) const { return words_for(dev_->caps.kv_v, n); }

bool VulkanBackend::allows_xq() const { return !dev_->caps.llama_numerics; }
bool VulkanBackend::can_prefetch_moe() const { return !dev_->caps.no_moe_prefetch && !dev_->caps.integrated; }

Result<void> VulkanBackend::add(DevAddr x, DevAddr y, std::uint64_t n) {
  return vk_dispatch(*dev_, "add", {}, {(n + 255) / 256, 1, 1},
                     {push_u64(x), push_u64(y), push_u32(static_cast<std::uint32_t>(n))});
}

Result<void> VulkanBackend::ds_rope(DevAddr, std::int32_t, DevAddr, std::int32_t, std::uint64_t, std::int32_t,
                                    std::int32_t, std::int32_t, std::int32_t, DevAddr, bool, float, DevAddr) {
  return std::unexpected(not_implemented("vulkan", "ds_rope not implemented"));
}
Result<void> VulkanBackend::idx_score(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t,
                                      std::uint64_t) {
  return std::unexpected(not_implemented("vulkan", "indexer scores not implemented"));
}
Result<void> VulkanBackend::mla_attn(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t,
                                     std::uint64_t, std::uint64_t, std::int32_t, std::uint64_t, DevAddr, std::int32_t,
                                     float) {
  return std::unexpected(not_implemented("vulkan", "MLA attention not implemented"));
}
Result<void> VulkanBackend::ink_slots(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t,
                                      std::int32_t, DevAddr, std::int32_t) {
  return std::unexpected(not_implemented("vulkan", "no Inkling 2 expert pool kernels"));
}
Result<void> VulkanBackend::ink_ffn_sum_mb(DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, DevAddr,
                                           std::int32_t, DevAddr, DevAddr) {
  return std::unexpected(not_implemented("vulkan", "no Inkling 2 expert pool kernels"));
}

// ---- Operations whose kernels come later

Result<void> VulkanBackend::gemm_view(QuantType, std::uint64_t, std::uint64_t, DevAddr, std::uint64_t, DevAddr, std::int32_t, std::uint64_t, DevAddr, DevAddr, std::int32_t, std::uint32_t) { return pending("gemm_view"); }
Result<void> VulkanBackend::gemm(const DeviceMatrix&, std::uint64_t, DevAddr, std::int32_t, DevAddr, std::int32_t, std::uint32_t) { return pending("gemm"); }
Result<void> VulkanBackend::gemv(const DeviceMatrix&, DevAddr, DevAddr) { return pending("gemv"); }
Result<void> VulkanBackend::gemvn(const DeviceMatrix&, DevAddr, std::int32_t, DevAddr, std::int32_t, std::uint64_t) { return pending("gemvn"); }
Result<void> VulkanBackend::gemvn_qx(const DeviceMatrix&, DevAddr, std::int32_t, DevAddr, DevAddr, std::int32_t, std::uint64_t) { return pending("gemvn_qx"); }
Result<void> VulkanBackend::gemv_pair(const DeviceMatrix&, const DeviceMatrix&, DevAddr, std::int32_t, DevAddr, DevAddr, DevAddr, std::uint64_t) { return pending("gemv_pair"); }
Result<void> VulkanBackend::gemv_rows(const DeviceMatrix&, DevAddr, DevAddr, DevAddr, DevAddr) { return pending("gemv_rows"); }
Result<void> VulkanBackend::moe_gemv(QuantType, std::uint64_t, std::uint64_t, DevAddr, std::uint64_t, DevAddr, std::uint64_t, DevAddr, std::int32_t, std::int32_t, DevAddr, std::optional<MoePair>, DevAddr) { return pending("moe_gemv"); }
Result<void> VulkanBackend::dequant(const DeviceMatrix&, std::uint64_t, DevAddr) { return pending("dequant"); }
Result<void> VulkanBackend::quant_xq(DevAddr, std::int32_t, std::int32_t, std::uint64_t, DevAddr) { return pending("quant_xq"); }
Result<void> VulkanBackend::rms_norm(DevAddr, std::int32_t, DevAddr, DevAddr, std::int32_t, std::int32_t, std::uint64_t, float) { return pending("rms_norm"); }
Result<void> VulkanBackend::rms_norm_ex(DevAddr, std::int32_t, DevAddr, DevAddr, std::int32_t, std::int32_t, std::uint64_t, float, DevAddr, DevAddr) { return pending("rms_norm_ex"); }
Result<void> VulkanBackend::argmax(DevAddr, std::int32_t, std::uint64_t, DevAddr) { return pending("argmax"); }
Result<void> VulkanBackend::l2_norm(DevAddr, std::int32_t, std::int32_t, std::int32_t, std::uint64_t, float) { return pending("l2_norm"); }
Result<void> VulkanBackend::rope_range(DevAddr, std::int32_t, std::uint64_t, std::uint64_t, std::uint64_t, DevAddr, float, std::uint64_t, std::uint64_t) { return pending("rope_range"); }
Result<void> VulkanBackend::rms_norm_rope(DevAddr, std::int32_t, DevAddr, DevAddr, std::uint64_t, std::uint64_t, float, std::uint64_t, std::uint64_t, DevAddr, float) { return pending("rms_norm_rope"); }
Result<void> VulkanBackend::rms_norm_rope_kv(DevAddr, std::int32_t, DevAddr, DevAddr, std::uint64_t, std::uint64_t, float, std::uint64_t, std::uint64_t, DevAddr, float, DevAddr, DevAddr, DevAddr) { return pending("rms_norm_rope_kv"); }
Result<void> VulkanBackend::swiglu(DevAddr, DevAddr, std::uint64_t) { return pending("swiglu"); }
Result<void> VulkanBackend::swiglu_clamp(DevAddr, DevAddr, std::uint64_t, float) { return pending("swiglu_clamp"); }
Result<void> VulkanBackend::situ_q(DevAddr, std::uint64_t, std::uint64_t, DevAddr, float, float, DevAddr) { return pending("situ_q"); }
Result<void> VulkanBackend::softcap(DevAddr, std::uint64_t, float) { return pending("softcap"); }
Result<void> VulkanBackend::situ(DevAddr, std::uint64_t, std::uint64_t, DevAddr, float, float) { return pending("situ"); }
Result<void> VulkanBackend::ink_mix_batch(DevAddr, std::int32_t, DevAddr, DevAddr, std::uint64_t, DevAddr, std::int32_t, std::uint64_t) { return pending("ink_mix_batch"); }
Result<void> VulkanBackend::ink_ctrl_batch(DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::uint64_t, std::uint64_t) { return pending("ink_ctrl_batch"); }
Result<void> VulkanBackend::ink_conv(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::int32_t) { return pending("ink_conv"); }
Result<void> VulkanBackend::ink_conv_batch(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::int32_t, std::uint64_t) { return pending("ink_conv_batch"); }
Result<void> VulkanBackend::ink_clip_n(DevAddr, DevAddr, std::int32_t, std::uint64_t, std::uint64_t, float, float, float, DevAddr, std::int32_t, std::int32_t, std::int32_t, float, float) { return pending("ink_clip_n"); }
Result<void> VulkanBackend::ink_clip_pos(DevAddr, DevAddr, std::int32_t, std::uint64_t, std::uint64_t, float, float, float, DevAddr, std::int32_t, DevAddr, float, float) { return pending("ink_clip_pos"); }
Result<void> VulkanBackend::ink_attn(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return pending("ink_attn"); }
Result<void> VulkanBackend::ink_attn2(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, DevAddr, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return pending("ink_attn2"); }
Result<void> VulkanBackend::ink_attn_prefill(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return pending("ink_attn_prefill"); }
Result<void> VulkanBackend::ink_ffn_sum_batch(DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::uint64_t, DevAddr) { return pending("ink_ffn_sum_batch"); }
Result<void> VulkanBackend::attn_sel(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::int32_t, float) { return pending("attn_sel"); }
Result<void> VulkanBackend::vit_norm(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::int32_t, float) { return pending("vit_norm"); }
Result<void> VulkanBackend::vit_bias(DevAddr, std::int32_t, DevAddr, std::uint64_t, std::uint64_t, std::int32_t) { return pending("vit_bias"); }
Result<void> VulkanBackend::vit_rope(DevAddr, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t, float) { return pending("vit_rope"); }
Result<void> VulkanBackend::vit_attn(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, float) { return pending("vit_attn"); }
Result<void> VulkanBackend::ink_route(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, float, std::uint64_t) { return pending("ink_route"); }
Result<void> VulkanBackend::hadamard(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t) { return pending("hadamard"); }
Result<void> VulkanBackend::swiglu_q(DevAddr, DevAddr, std::uint64_t, std::uint64_t, DevAddr) { return pending("swiglu_q"); }
Result<void> VulkanBackend::ssm_gates(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::int32_t) { return pending("ssm_gates"); }
Result<void> VulkanBackend::conv_silu(DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::int32_t, float) { return pending("conv_silu"); }
Result<void> VulkanBackend::deltanet_seq(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, bool, std::int32_t, std::int32_t, float, std::int32_t, std::int32_t, DevAddr, std::int32_t) { return pending("deltanet_seq"); }
Result<void> VulkanBackend::conv_state(DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::int32_t, DevAddr, std::int32_t) { return pending("conv_state"); }
Result<void> VulkanBackend::dflash2_conv(DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return pending("dflash2_conv"); }
Result<void> VulkanBackend::attn_prefill_ex(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::int32_t, std::uint64_t, float, DevAddr, std::int32_t, DevAddr, std::int32_t) { return pending("attn_prefill_ex"); }
Result<void> VulkanBackend::qsa_pool(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::int32_t, float, float) { return pending("qsa_pool"); }
Result<void> VulkanBackend::qsa_select(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) { return pending("qsa_select"); }
Result<void> VulkanBackend::moe_combine_seq(DevAddr, DevAddr, DevAddr, DevAddr, std::int32_t, DevAddr, DevAddr, std::uint64_t, std::uint64_t) { return pending("moe_combine_seq"); }
Result<void> VulkanBackend::norm_gate(DevAddr, DevAddr, DevAddr, std::uint32_t, std::uint64_t, float) { return pending("norm_gate"); }
Result<DevAddr> VulkanBackend::norm_gate_xq(DevAddr, DevAddr, DevAddr, std::uint32_t, std::uint64_t, float, DevAddr) { return pending("norm_gate_xq"); }
Result<DevAddr> VulkanBackend::norm_gate_sigmoid_xq(DevAddr, DevAddr, DevAddr, std::uint32_t, std::uint64_t, float, DevAddr) { return pending("norm_gate_sigmoid_xq"); }
Result<void> VulkanBackend::hc_silu(DevAddr, float, std::uint64_t) { return pending("hc_silu"); }
Result<void> VulkanBackend::hc_mix(DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint32_t, std::uint64_t) { return pending("hc_mix"); }
Result<void> VulkanBackend::hc_write(DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint32_t, std::uint64_t, bool) { return pending("hc_write"); }
Result<void> VulkanBackend::ple_gate(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t) { return pending("ple_gate"); }
Result<void> VulkanBackend::ple_conv(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t) { return pending("ple_conv"); }
Result<void> VulkanBackend::kv_store(DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, DevAddr, std::uint64_t) { return pending("kv_store"); }
Result<DevAddr> VulkanBackend::attn_decode_xq(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, float, std::int32_t, std::uint64_t, DevAddr, DevAddr, std::int32_t, DevAddr, std::int32_t) { return pending("attn_decode_xq"); }
Result<void> VulkanBackend::rms_norm_rope_batch(DevAddr, std::int32_t, DevAddr, DevAddr, std::uint64_t, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, float, std::uint64_t, DevAddr, float, DevAddr, DevAddr, std::uint64_t) { return pending("rms_norm_rope_batch"); }
Result<void> VulkanBackend::attn_decode_kvt(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, float, std::uint64_t, DevAddr, std::int32_t, DevAddr, std::uint64_t) { return pending("attn_decode_kvt"); }
Result<void> VulkanBackend::attn_decode_ex(DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, std::uint64_t, float, std::int32_t, std::uint64_t, DevAddr, std::int32_t) { return pending("attn_decode_ex"); }
Result<void> VulkanBackend::router_topk(DevAddr, std::uint64_t, std::uint64_t, float, DevAddr, DevAddr, std::uint64_t, bool) { return pending("router_topk"); }
Result<void> VulkanBackend::moe_route(DevAddr, std::uint64_t, std::uint64_t, float, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, DevAddr, std::uint64_t, std::uint64_t, DevAddr, std::uint64_t, DevAddr, bool) { return pending("moe_route"); }
Result<void> VulkanBackend::moe_combine(DevAddr, DevAddr, DevAddr, std::uint64_t, DevAddr, DevAddr, DevAddr, std::uint64_t, DevAddr, DevAddr, std::uint64_t, std::uint64_t) { return pending("moe_combine"); }

}  // namespace torvex::vulkan

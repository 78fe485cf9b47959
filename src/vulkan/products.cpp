// The matrix products of a VulkanBackend: each operation builds its plan
// (plans.hpp) and records it. Products that quantise their inputs into the
// device's shared xq buffer hold the device's xq lock from the quantisation
// to the product, so two objects on one device never interleave there.
#include "backend/kernel_names.hpp"
#include "vulkan/vulkan_backend.hpp"

namespace torvex::vulkan {

namespace {

// Looks for the address among the 8-byte push arguments of the pipelines that use quantised
// inputs. A plan given a caller's own xq carries a different address there, so it does not match.
// The size test keeps a narrower argument with equal bits from counting as an address.
bool uses_xq(const Plan& plan, DevAddr xq) {
  for (const Dispatch& d : plan)
    if (d.pipeline == "quant_xq" || d.pipeline == "gemv_q" || d.pipeline == "moe_gemv_q" ||
        d.pipeline == "moe_down_combine")
      for (const PushArg& a : d.push)
        if (a.size == 8 && a.bits == xq) return true;
  return false;
}

// Negative strides become 0 before the cast; without the clamp, -1 would wrap to a huge unsigned
// 64-bit stride. A stride of 256 passes unchanged.
std::uint64_t stride_of(std::int32_t s) { return static_cast<std::uint64_t>(std::max(s, 0)); }

}  // namespace

PlanFacts VulkanBackend::plan_facts() const {
  PlanFacts f;
  f.llama_numerics = dev_->caps.llama_numerics;
  f.int8_coop_k = dev_->caps.int8_coop_k;
  f.coop_f16 = dev_->caps.coop_f16;
  f.int8_dot = dev_->caps.int8_dot;
  // One cache in mode 4 or above is enough, so key mode 0 with value mode 4 gives true.
  f.turbo_kv = dev_->caps.kv_k >= 4 || dev_->caps.kv_v >= 4;
  f.table_addr = tables_.addr;
  f.xq_addr = scratch_.addr;
  return f;
}

// Stops at the first dispatch that fails and returns its error; the dispatches recorded before it
// are not taken back here.
Result<void> VulkanBackend::record(const Plan& plan) {
  for (const Dispatch& d : plan) TRY(vk_dispatch(*dev_, d.pipeline, d.constants, d.groups, d.push));
  return {};
}

// The plan is already built when this is called, so a planning error returns without touching the
// lock. Plans that leave the shared buffer alone are recorded without waiting for it.
Result<void> VulkanBackend::record_xq(const Plan& plan) {
  if (!uses_xq(plan, scratch_.addr)) return record(plan);
  std::lock_guard lock(dev_->xq_mu);
  return record(plan);
}

// ---- One-row products

Result<void> VulkanBackend::gemv(const DeviceMatrix& w, DevAddr x, DevAddr y) {
  // The third-from-last group of zeros matters: xq of 0 tells the plan that no quantised inputs
  // exist yet, and with n = 1 there is no second row for a stride to reach.
  return record_xq(TRY(plan_gemv(plan_facts(), w, x, 0, 0, y, 0, 1)));
}

Result<void> VulkanBackend::gemvn(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr y,
                                  std::int32_t y_stride, std::uint64_t n) {
  return record_xq(TRY(plan_gemv(plan_facts(), w, x, stride_of(x_stride), 0, y, stride_of(y_stride), n)));
}

Result<void> VulkanBackend::gemvn_qx(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y,
                                     std::int32_t y_stride, std::uint64_t n) {
  return record_xq(TRY(plan_gemv(plan_facts(), w, x, stride_of(x_stride), xq, y, stride_of(y_stride), n)));
}

Result<void> VulkanBackend::gemv_pair(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr x, std::int32_t x_stride,
                                      DevAddr xq, DevAddr y1, DevAddr y2, std::uint64_t n) {
  return record_xq(TRY(plan_gemv_pair(plan_facts(), w1, w2, x, stride_of(x_stride), xq, y1, y2, n)));
}

Result<void> VulkanBackend::gemv_rows(const DeviceMatrix& w, DevAddr x, DevAddr rows, DevAddr count, DevAddr y) {
  return record_xq(TRY(plan_gemv_rows_n(plan_facts(), w, x, w.cols, 0, rows, count, y, 1)));
}

Result<void> VulkanBackend::gemv_rows_n(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq,
                                        DevAddr rows, DevAddr count, DevAddr y, std::uint64_t n) {
  return record_xq(TRY(plan_gemv_rows_n(plan_facts(), w, x, stride_of(x_stride), xq, rows, count, y, n)));
}

Result<void> VulkanBackend::moe_gemv(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w,
                                     std::uint64_t stride, DevAddr ids, std::uint64_t count, DevAddr x,
                                     std::int32_t x_stride, std::int32_t xg, DevAddr y, std::optional<MoePair> pair,
                                     DevAddr xq) {
  return record_xq(TRY(plan_moe_gemv(plan_facts(), type, rows, cols, w, stride, ids, count, x, stride_of(x_stride),
                                     stride_of(xg), y, pair, xq)));
}

// The fused down product and combine where it applies (one token, at most
// 32 experts, int8 inputs already quantised, whole 256-value blocks); the
// interface's two steps otherwise.
Result<void> VulkanBackend::moe_down_combine(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w,
                                             std::uint64_t stride, DevAddr act, DevAddr xq, DevAddr ye, DevAddr x,
                                             DevAddr wts, std::uint64_t k, DevAddr sh, DevAddr sg, DevAddr mb,
                                             std::uint64_t y_off, DevAddr step, DevAddr slots, std::uint64_t t) {
  // act and ye are needed only by the two-step route; the fused plan takes slots as its expert
  // ids.
  if (!fused_down_combine(type, cols, xq, k, t))
    return Backend::moe_down_combine(type, rows, cols, w, stride, act, xq, ye, x, wts, k, sh, sg, mb, y_off, step,
                                     slots, t);
  // The fused test also accepts zero tokens, so empty work has to end here, before the restart of
  // the condition below.
  if (rows == 0 || t == 0) return {};
  // The mailbox address is copied in a scope of its own, so the device lock is released before
  // record_xq may take xq_mu.
  DevAddr cmb = 0;
  {
    std::lock_guard lock(dev_->mu);
    cmb = dev_->mailbox_addr;
  }
  TRY(record_xq(TRY(plan_moe_down_combine(plan_facts(), type, rows, cols, w, stride, slots, xq, x, wts, k, sh, sg, mb,
                                          y_off, step, cmb, t))));
  // With no mb address there is no give-up word, so the condition in force stays as it is.
  if (!mb) return {};
  // As after moe_combine: what follows depends on the give-up word.
  std::lock_guard lock(dev_->mu);
  // The capturing flag is read and the condition restarted under one hold of the device lock, so
  // the flag cannot change between them for code that honours that lock.
  if (dev_->rec.capturing) return {};
  return vk_restart_condition(*dev_);
}

Result<void> VulkanBackend::dequant(const DeviceMatrix& w, std::uint64_t rows, DevAddr out) {
  return record(TRY(plan_dequant(plan_facts(), w, rows, out)));
}

Result<void> VulkanBackend::quant_xq(DevAddr x, std::int32_t xs, std::int32_t n, std::uint64_t rows, DevAddr out) {
  // Tested while n is still signed, so a negative count never reaches the unsigned cast. 0, -32
  // and 48 are refused; 64 passes.
  if (n <= 0 || n % 32 != 0) return fail("quant_xq: {} values per row (a multiple of 32)", n);
  return record_xq(plan_quant_xq(plan_facts(), x, stride_of(xs), static_cast<std::uint64_t>(n), rows, out));
}

// ---- Many-row products

VulkanBackend::QuantXCache& VulkanBackend::gemm_cache(std::uint64_t x_rows, std::uint64_t cols) {
  // With two slots, a small activation block does not displace the copy kept for a large one.
  return gemm_small_slot(x_rows, cols) ? small_ : large_;
}

// Returns the address of an int8 copy of x, or 0 when the type or column count rules one out. The
// caller must hold e.mu, since the entry is read and rewritten here.
Result<DevAddr> VulkanBackend::quantize_x(QuantXCache& e, QuantType t, std::uint64_t cols, std::uint64_t x_rows,
                                          DevAddr x, std::uint64_t x_stride) {
  if (!gemm_int8_type(t, cols)) return DevAddr{0};
  // The key holds the address and shape of x, not its contents. Callers must clear e.valid when
  // new values are written at the same address.
  const std::array<std::uint64_t, 4> key = {x, x_stride, x_rows, cols};
  if (e.valid && e.key == key) return e.buffer.addr;
  // For 16 rows of 256 values this is 16 * (256 + 32 + 64) = 5632 bytes.
  const std::uint64_t need = q8_copy_bytes(x_rows, cols);
  GpuBuffer buffer = e.buffer;
  // The new buffer stays local until the quantisation is recorded, so a failed creation leaves the
  // entry unchanged. Capacity only grows; smaller copies reuse the larger buffer.
  if (e.capacity < need) buffer = TRY(vk_create_buffer(dev_, need, MemoryKind::DeviceLocal)).first;
  TRY(record(plan_quant_q8(plan_facts(), x, x_stride, cols, x_rows, buffer.addr)));
  if (e.capacity < need) {
    e.buffer = std::move(buffer);
    e.capacity = need;
  }
  // Set only after recording succeeded, so a new key is never stored for a copy that was not
  // recorded.
  e.valid = true;
  e.key = key;
  return e.buffer.addr;
}

Result<void> VulkanBackend::quant_q8(const DeviceMatrix& w, std::uint64_t rows, DevAddr x, std::int32_t x_stride) {
  if (!gemm_int8_type(w.type, w.cols)) return {};
  // A later GEMM finds this copy only if its x address, stride, row count and columns all match,
  // because slot and key derive from them.
  QuantXCache& e = gemm_cache(rows, w.cols);
  std::lock_guard lock(e.mu);
  // The caller quantises because x is new: a copy kept under the same key
  // (new activations written at the same address) is stale.
  e.valid = false;
  TRY(quantize_x(e, w.type, w.cols, rows, x, stride_of(x_stride)));
  return {};
}

Result<void> VulkanBackend::vk_gemm(const GemmArgs& a) {
  // The zero test is separate because 0 % 64 is 0 and would pass the second one. 100 columns are
  // refused, 128 accepted.
  if (a.cols == 0 || a.cols % 64 != 0)
    return fail("{} matrix with {} columns: GEMM needs a multiple of 64", quant_type_name(a.type), a.cols);
  if (a.ntiles == 0) return {};
  const PlanFacts f = plan_facts();
  QuantXCache& e = gemm_cache(a.x_rows, a.cols);
  std::lock_guard lock(e.mu);
  const std::array<std::uint64_t, 4> key = {a.x, a.x_stride, a.x_rows, a.cols};
  // Bit 4 of flags is the caller's permission to reuse a copy; a matching key alone is not enough.
  const bool cached = (a.flags & 4) && e.valid && e.key == key;
  bool in_parallel = false;
  {
    std::lock_guard device_lock(dev_->mu);
    in_parallel = dev_->rec.in_parallel;
  }
  const GemmChoice c = TRY(choose_gemm(f, a, cached, in_parallel));
  // Without bit 4 the kept copy counts as stale, even under an equal key, which forces quantize_x
  // to quantise again. This follows choose_gemm, so a refused choice leaves the entry alone.
  if (!(a.flags & 4)) e.valid = false;
  DevAddr copy = 0, split = 0;
  if (c.path != GemmPath::Float) {
    copy = TRY(quantize_x(e, a.type, a.cols, a.x_rows, a.x, a.x_stride));
    if (!copy) return fail("int8 GEMM without a quantized x");
  }
  // Products using different cache slots hold different entry locks, so creating the shared
  // scratch needs its own. It is created once, on first need, at a fixed size; with ks = 1 split
  // stays 0.
  if (c.split && c.ks >= 2) {
    std::lock_guard split_lock(split_k_mu_);
    if (!split_k_.addr) split_k_ = TRY(vk_create_buffer(dev_, kSplitKBytes, MemoryKind::DeviceLocal)).first;
    split = split_k_.addr;
  }
  // The entry's lock is still held here, so no other call can requantise the slot between the
  // quantisation and the product that reads it.
  return record(plan_gemm(f, a, c, copy, split));
}

Result<void> VulkanBackend::gemm(const DeviceMatrix& w, std::uint64_t n, DevAddr x, std::int32_t x_stride, DevAddr y,
                                 std::int32_t y_stride, std::uint32_t flags) {
  GemmArgs a;
  a.type = w.type;
  a.rows = w.rows;
  a.cols = w.cols;
  // Rounds up to tiles of 128 positions: 1 and 128 give one tile, 129 gives two. n = 0 gives none,
  // and vk_gemm then records nothing.
  a.ntiles = (n + 127) / 128;
  a.weight = w.data;
  a.nd = n;
  a.x = x;
  a.x_stride = stride_of(x_stride);
  a.x_rows = n;
  a.y = y;
  a.y_stride = stride_of(y_stride);
  a.flags = flags;
  a.sc = w.scale;
  return vk_gemm(a);
}

Result<void> VulkanBackend::gemm_view(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr tiles,
                                      std::uint64_t ntiles, DevAddr x, std::int32_t x_stride, std::uint64_t x_rows,
                                      DevAddr xrow, DevAddr y, std::int32_t y_stride, std::uint32_t flags) {
  // The weights come through the tile list, so weight and nd keep their 0 defaults and sc stays
  // 1.0.
  GemmArgs a;
  a.type = type;
  a.rows = rows;
  a.cols = cols;
  a.tiles = tiles;
  a.ntiles = ntiles;
  a.x = x;
  a.x_stride = stride_of(x_stride);
  // Counts the rows of x itself, apart from ntiles; it picks the cache slot and sizes the int8
  // copy.
  a.x_rows = x_rows;
  a.xrow = xrow;
  a.y = y;
  a.y_stride = stride_of(y_stride);
  a.flags = flags;
  return vk_gemm(a);
}

}  // namespace torvex::vulkan

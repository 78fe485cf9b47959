#include "support/host_backend.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "base/run_env.hpp"

namespace torvex::fixture {

namespace {

std::uint8_t* at(DevAddr a) { return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(a)); }

// The operations a profile refuses, with the refusal's text (the back end's
// name fills the placeholder).
const char* vulkan_refusal(std::string_view op) {
  if (op == "ds_rope") return "{}: ds_rope not implemented";
  if (op == "idx_score") return "{}: indexer scores not implemented";
  if (op == "mla_attn") return "{}: MLA attention not implemented";
  if (op == "ink_slots" || op == "ink_ffn_sum_mb") return "{}: no Inkling 2 expert pool kernels";
  return nullptr;
}

}  // namespace

HostBackend::HostBackend(RefProfile p) : profile(p), k_mode(kv_mode_k()), v_mode(kv_mode_v()) {}

Result<void> HostBackend::enter(const char* op) {
  if (lost) return fail(gpu_lost_error());
  if (auto it = fail_ops.find(op); it != fail_ops.end()) {
    Error e = it->second;
    if (fail_once.erase(op)) fail_ops.erase(it);
    return fail(std::move(e));
  }
  if (profile == RefProfile::Vulkan) {
    if (const char* refusal = vulkan_refusal(op)) return fail(Error(fmt::format(fmt::runtime(refusal), name())));
  } else if (std::string_view(op) == "gemv_rows") {
    return fail("gemv_rows unsupported on this backend");
  }
  return {};
}

Result<void> HostBackend::issue(Call call) {
  if (capture_) {
    capture_->push_back(std::move(call));
    return {};
  }
  if (parallel_) {
    parallel_->push_back(std::move(call));
    return {};
  }
  if (beside_) {
    beside_->push_back(std::move(call));
    return {};
  }
  return call();
}

Result<void> HostBackend::run_beside_pending() {
  std::vector<Call> pending = std::move(beside_pending_);
  beside_pending_.clear();
  for (auto& c : pending) TRY(c());
  return {};
}

Result<void> HostBackend::unbuilt(const char* op) const {
  return fail("host reference: {} has no reference body", op);
}

DevAddr HostBackend::xq_kept(std::uint32_t n, DevAddr xq) const {
  if (xq == 0 || n % 32 != 0 || run_switch("TORVEX_LLAMA_NUMERICS")) return 0;
  return xq;
}

std::string_view HostBackend::name() const { return profile == RefProfile::Cuda ? "cuda" : "vulkan"; }
std::string HostBackend::device_name() const { return "host reference"; }

Result<std::unique_ptr<Backend>> HostBackend::share_device() {
  TRY(enter("share_device"));
  auto b = std::make_unique<HostBackend>(profile);
  b->live = live;
  return std::unique_ptr<Backend>(std::move(b));
}

Result<GpuBuffer> HostBackend::alloc(std::uint64_t n) {
  TRY(enter("alloc"));
  if (fail_alloc) return fail("{}", *fail_alloc);
  const std::uint64_t len = n == 0 ? 1 : n;
  // 64 spare bytes keep vector loads of a row end inside the allocation.
  auto* bytes = new std::vector<std::uint8_t>(len + 64, 0);
  bytes->resize(len);
  ++*live;
  ++allocs;
  std::shared_ptr<int> counter = live;
  GpuBuffer b;
  b.owner = std::shared_ptr<void>(bytes, [counter](void* p) {
    delete static_cast<std::vector<std::uint8_t>*>(p);
    --*counter;
  });
  b.addr = reinterpret_cast<std::uintptr_t>(bytes->data());
  b.len = len;
  return b;
}

Result<void> HostBackend::upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) {
  TRY(enter("upload"));
  if (fail_upload) return fail("{}", *fail_upload);
  if (!buffer_range_ok(n, offset, dst.len)) return fail(upload_range_error(n, offset, dst.len));
  // The caller may reuse its memory at once: the bytes travel with the call.
  auto staged = std::make_shared<std::vector<std::uint8_t>>(static_cast<const std::uint8_t*>(host),
                                                            static_cast<const std::uint8_t*>(host) + n);
  GpuBuffer keep = dst;
  return issue([this, staged, keep, offset]() -> Result<void> {
    ran.emplace_back("upload");
    if (!staged->empty()) std::memcpy(at(keep.addr) + offset, staged->data(), staged->size());
    return {};
  });
}

Result<void> HostBackend::download(const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) {
  TRY(enter("download"));
  if (!buffer_range_ok(n, offset, src.len)) return fail(download_range_error(n, offset, src.len));
  TRY(run_beside_pending());
  if (n) std::memcpy(host, at(src.addr) + offset, n);
  ran.emplace_back("download");
  return {};
}

Result<void> HostBackend::copy(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst,
                               std::uint64_t dst_offset, std::uint64_t n) {
  TRY(enter("copy"));
  if (!buffer_range_ok(n, src_offset, src.len) || !buffer_range_ok(n, dst_offset, dst.len))
    return fail(copy_range_error(n));
  GpuBuffer s = src, d = dst;
  return issue([this, s, d, src_offset, dst_offset, n]() -> Result<void> {
    ran.emplace_back("copy");
    if (n) std::memmove(at(d.addr) + dst_offset, at(s.addr) + src_offset, n);
    return {};
  });
}

Result<void> HostBackend::zero(const GpuBuffer& buffer) {
  TRY(enter("zero"));
  GpuBuffer b = buffer;
  return issue([this, b]() -> Result<void> {
    ran.emplace_back("zero");
    std::memset(at(b.addr), 0, b.len);
    return {};
  });
}

Result<MemInfo> HostBackend::mem_info() {
  TRY(enter("mem_info"));
  if (!mem_script.empty()) {
    MemInfo m = mem_script.front();
    mem_script.pop_front();
    return m;
  }
  return mem_default;
}

Result<void> HostBackend::sync() {
  TRY(enter("sync"));
  return run_beside_pending();
}

Result<void> HostBackend::graph(GraphKey key, const WorkFn& work) {
  TRY(enter("graph"));
  if (auto it = graphs_.find(key); it != graphs_.end()) {
    for (auto& c : it->second) TRY(c());
    return {};
  }
  if (capture_ || graphs_.size() >= kMaxGraphs) return work();
  std::vector<Call> calls;
  capture_ = &calls;
  auto r = work();
  capture_ = nullptr;
  if (!r) return r;
  if (calls.empty()) return fail("empty graph");
  for (auto& c : calls) TRY(c());
  graphs_[key] = std::move(calls);
  return {};
}

void HostBackend::drop_graph(GraphKey key) { graphs_.erase(key); }

Result<void> HostBackend::drop_graphs() {
  TRY(enter("drop_graphs"));
  graphs_.clear();
  return {};
}

Result<void> HostBackend::parallel(const WorkFn& work) {
  TRY(enter("parallel"));
  if (capture_ || parallel_ || beside_) return work();
  std::vector<Call> calls;
  parallel_ = &calls;
  auto r = work();
  parallel_ = nullptr;
  std::mt19937_64 rng(shuffle_seed++);
  std::shuffle(calls.begin(), calls.end(), rng);
  for (auto& c : calls) TRY(c());
  return r;
}

Result<void> HostBackend::beside(const WorkFn& work) {
  TRY(enter("beside"));
  if (capture_ || parallel_ || beside_) return work();
  std::vector<Call> calls;
  beside_ = &calls;
  auto r = work();
  beside_ = nullptr;
  for (auto& c : calls) beside_pending_.push_back(std::move(c));
  return r;
}

Result<void> HostBackend::join_beside() {
  TRY(enter("join_beside"));
  return run_beside_pending();
}

bool HostBackend::can_overlap() const { return profile == RefProfile::Cuda; }

bool HostBackend::take_combine_miss() {
  const bool m = combine_miss;
  combine_miss = false;
  return m;
}

bool HostBackend::use_mmq(QuantType type) const { return mmq_for_type(type); }

Result<PinnedBuffer> HostBackend::alloc_pinned(std::uint64_t words) {
  TRY(enter("alloc_pinned"));
  if (words > UINT64_MAX / 4) return fail("Pinned host allocation size overflow");
  GpuBuffer b = TRY(alloc(std::max<std::uint64_t>(words, 1) * 4));
  return PinnedBuffer{b.owner, b.addr, b.len, at(b.addr)};
}

std::optional<PinnedBuffer> HostBackend::alloc_host(std::uint64_t n) {
  if (profile == RefProfile::Vulkan) return std::nullopt;
  auto p = alloc_pinned((n + 3) / 4);
  if (!p) return std::nullopt;
  return *p;
}

std::uint64_t HostBackend::k_row_words(std::uint64_t n) const { return kv_mode_words(k_mode, n); }
std::uint64_t HostBackend::v_row_words(std::uint64_t n) const { return kv_mode_words(v_mode, n); }
bool HostBackend::use_mmq_moe(QuantType type) const { return profile == RefProfile::Vulkan && mmq_for_type(type); }
bool HostBackend::has_gemv_rows() const { return profile == RefProfile::Vulkan; }

Result<void> HostBackend::gemv_rows_n(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq,
                                      DevAddr rows, DevAddr count, DevAddr y, std::uint64_t n) {
  if (profile == RefProfile::Cuda) return Backend::gemv_rows_n(w, x, x_stride, xq, rows, count, y, n);
  TRY(enter("gemv_rows_n"));
  if (n < 1 || n > 17) return fail("gemv_rows_n: {} inputs (1 to {})", n, 17);
  return issue([=, this]() { ran.emplace_back("gemv_rows_n"); return ref_gemv_rows_n(w, x, x_stride, xq, rows, count, y, n); });
}

bool HostBackend::has_expert_pool() const { return profile == RefProfile::Cuda; }
std::uint64_t HostBackend::state_snap_stride() const { return profile == RefProfile::Cuda ? 1 : 4; }
bool HostBackend::allows_xq() const { return true; }
std::uint64_t HostBackend::max_step_tokens() const { return profile == RefProfile::Cuda ? 4 : 17; }
bool HostBackend::gpu_only_moe() const { return true; }
bool HostBackend::can_prefetch_moe() const { return profile == RefProfile::Cuda; }

// ---- Products and compute operations: checks, then the reference body.

Result<void> HostBackend::gemm_view(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr tiles, std::uint64_t ntiles, DevAddr x, std::int32_t x_stride, std::uint64_t x_rows, DevAddr xrow, DevAddr y, std::int32_t y_stride, std::uint32_t flags) {
  TRY(enter("gemm_view"));
  return issue([=, this]() { ran.emplace_back("gemm_view"); return ref_gemm_view(type, rows, cols, tiles, ntiles, x, x_stride, x_rows, xrow, y, y_stride, flags); });
}

Result<void> HostBackend::gemm(const DeviceMatrix& w, std::uint64_t n, DevAddr x, std::int32_t x_stride, DevAddr y, std::int32_t y_stride, std::uint32_t flags) {
  TRY(enter("gemm"));
  return issue([=, this]() { ran.emplace_back("gemm"); return ref_gemm(w, n, x, x_stride, y, y_stride, flags); });
}

Result<void> HostBackend::gemv(const DeviceMatrix& w, DevAddr x, DevAddr y) {
  TRY(enter("gemv"));
  return issue([=, this]() { ran.emplace_back("gemv"); return ref_gemv(w, x, y); });
}

Result<void> HostBackend::gemvn(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr y, std::int32_t y_stride, std::uint64_t n) {
  TRY(enter("gemvn"));
  return issue([=, this]() { ran.emplace_back("gemvn"); return ref_gemvn(w, x, x_stride, y, y_stride, n); });
}

Result<void> HostBackend::gemvn_qx(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y, std::int32_t y_stride, std::uint64_t n) {
  TRY(enter("gemvn_qx"));
  return issue([=, this]() { ran.emplace_back("gemvn_qx"); return ref_gemvn_qx(w, x, x_stride, xq, y, y_stride, n); });
}

Result<void> HostBackend::gemv_pair(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y1, DevAddr y2, std::uint64_t n) {
  TRY(enter("gemv_pair"));
  return issue([=, this]() { ran.emplace_back("gemv_pair"); return ref_gemv_pair(w1, w2, x, x_stride, xq, y1, y2, n); });
}

Result<void> HostBackend::gemv_rows(const DeviceMatrix& w, DevAddr x, DevAddr rows, DevAddr count, DevAddr y) {
  TRY(enter("gemv_rows"));
  return issue([=, this]() { ran.emplace_back("gemv_rows"); return ref_gemv_rows(w, x, rows, count, y); });
}

Result<void> HostBackend::moe_gemv(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w, std::uint64_t stride, DevAddr ids, std::uint64_t count, DevAddr x, std::int32_t x_stride, std::int32_t xg, DevAddr y, std::optional<MoePair> pair, DevAddr xq) {
  TRY(enter("moe_gemv"));
  return issue([=, this]() { ran.emplace_back("moe_gemv"); return ref_moe_gemv(type, rows, cols, w, stride, ids, count, x, x_stride, xg, y, pair, xq); });
}

Result<void> HostBackend::dequant(const DeviceMatrix& w, std::uint64_t rows, DevAddr out) {
  TRY(enter("dequant"));
  return issue([=, this]() { ran.emplace_back("dequant"); return ref_dequant(w, rows, out); });
}

Result<void> HostBackend::quant_xq(DevAddr x, std::int32_t xs, std::int32_t n, std::uint64_t rows, DevAddr out) {
  TRY(enter("quant_xq"));
  return issue([=, this]() { ran.emplace_back("quant_xq"); return ref_quant_xq(x, xs, n, rows, out); });
}

Result<void> HostBackend::rms_norm(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps) {
  TRY(enter("rms_norm"));
  return issue([=, this]() { ran.emplace_back("rms_norm"); return ref_rms_norm(x, x_stride, w, out, out_stride, n, rows, eps); });
}

Result<void> HostBackend::rms_norm_ex(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps, DevAddr xq, DevAddr res) {
  TRY(enter("rms_norm_ex"));
  return issue([=, this]() { ran.emplace_back("rms_norm_ex"); return ref_rms_norm_ex(x, x_stride, w, out, out_stride, n, rows, eps, xq, res); });
}

Result<void> HostBackend::argmax(DevAddr x, std::int32_t n, std::uint64_t rows, DevAddr out) {
  TRY(enter("argmax"));
  return issue([=, this]() { ran.emplace_back("argmax"); return ref_argmax(x, n, rows, out); });
}

Result<void> HostBackend::l2_norm(DevAddr x, std::int32_t n, std::int32_t per, std::int32_t stride, std::uint64_t rows, float eps) {
  TRY(enter("l2_norm"));
  return issue([=, this]() { ran.emplace_back("l2_norm"); return ref_l2_norm(x, n, per, stride, rows, eps); });
}

Result<void> HostBackend::rope_range(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base, std::uint64_t lo, std::uint64_t hi) {
  TRY(enter("rope_range"));
  return issue([=, this]() { ran.emplace_back("rope_range"); return ref_rope_range(x, stride, rows, per, n_rot, step, base, lo, hi); });
}

Result<void> HostBackend::rms_norm_rope(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base) {
  TRY(enter("rms_norm_rope"));
  return issue([=, this]() { ran.emplace_back("rms_norm_rope"); return ref_rms_norm_rope(x, x_stride, w, out, n, rows, eps, per, n_rot, step, base); });
}

Result<void> HostBackend::rms_norm_rope_kv(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kc, DevAddr vc) {
  TRY(enter("rms_norm_rope_kv"));
  return issue([=, this]() { ran.emplace_back("rms_norm_rope_kv"); return ref_rms_norm_rope_kv(x, x_stride, w, out, n, rows, eps, per, n_rot, step, base, v, kc, vc); });
}

Result<void> HostBackend::add(DevAddr x, DevAddr y, std::uint64_t n) {
  TRY(enter("add"));
  return issue([=, this]() { ran.emplace_back("add"); return ref_add(x, y, n); });
}

Result<void> HostBackend::swiglu(DevAddr g, DevAddr u, std::uint64_t n) {
  TRY(enter("swiglu"));
  return issue([=, this]() { ran.emplace_back("swiglu"); return ref_swiglu(g, u, n); });
}

Result<void> HostBackend::swiglu_clamp(DevAddr g, DevAddr u, std::uint64_t n, float lim) {
  TRY(enter("swiglu_clamp"));
  return issue([=, this]() { ran.emplace_back("swiglu_clamp"); return ref_swiglu_clamp(g, u, n, lim); });
}

Result<void> HostBackend::ds_rope(DevAddr x, std::int32_t xs, DevAddr y, std::int32_t ys, std::uint64_t rows, std::int32_t nh, std::int32_t hd, std::int32_t ow, std::int32_t n_rot, DevAddr cs, bool inverse, float scale, DevAddr sink) {
  TRY(enter("ds_rope"));
  return issue([=, this]() { ran.emplace_back("ds_rope"); return ref_ds_rope(x, xs, y, ys, rows, nh, hd, ow, n_rot, cs, inverse, scale, sink); });
}

Result<void> HostBackend::situ_q(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb, DevAddr out) {
  TRY(enter("situ_q"));
  return issue([=, this]() { ran.emplace_back("situ_q"); return ref_situ_q(y, n, rows, sc, beta, lb, out); });
}

Result<void> HostBackend::softcap(DevAddr x, std::uint64_t n, float cap) {
  TRY(enter("softcap"));
  return issue([=, this]() { ran.emplace_back("softcap"); return ref_softcap(x, n, cap); });
}

Result<void> HostBackend::situ(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb) {
  TRY(enter("situ"));
  return issue([=, this]() { ran.emplace_back("situ"); return ref_situ(y, n, rows, sc, beta, lb); });
}

Result<void> HostBackend::ink_mix_batch(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q, std::uint64_t qrows, DevAddr out, std::int32_t n, std::uint64_t nt) {
  TRY(enter("ink_mix_batch"));
  return issue([=, this]() { ran.emplace_back("ink_mix_batch"); return ref_ink_mix_batch(blocks, nb, cur, q, qrows, out, n, nt); });
}

Result<void> HostBackend::ink_ctrl_batch(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur, std::int32_t nins, DevAddr msg, DevAddr gate, DevAddr out, std::int32_t n, std::int32_t rank, std::uint64_t count, std::uint64_t nt) {
  TRY(enter("ink_ctrl_batch"));
  return issue([=, this]() { ran.emplace_back("ink_ctrl_batch"); return ref_ink_ctrl_batch(down, gain, forget, cur, nins, msg, gate, out, n, rank, count, nt); });
}

Result<void> HostBackend::ink_conv(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n, std::int32_t nc, std::int32_t per) {
  TRY(enter("ink_conv"));
  return issue([=, this]() { ran.emplace_back("ink_conv"); return ref_ink_conv(cur, w, taps, hist, out, n, nc, per); });
}

Result<void> HostBackend::ink_conv_batch(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n, std::int32_t nc, std::int32_t per, std::uint64_t nt) {
  TRY(enter("ink_conv_batch"));
  return issue([=, this]() { ran.emplace_back("ink_conv_batch"); return ref_ink_conv_batch(cur, w, taps, hist, out, n, nc, per, nt); });
}

Result<void> HostBackend::ink_clip_n(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t dst_at0, std::int32_t ring, std::int32_t pos0, float log_alpha, float log_floor) {
  TRY(enter("ink_clip_n"));
  return issue([=, this]() { ran.emplace_back("ink_clip_n"); return ref_ink_clip_n(x, scale, w, rows, nt, thr, eps, mul, dst, dst_at0, ring, pos0, log_alpha, log_floor); });
}

Result<void> HostBackend::ink_clip_pos(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t ring, DevAddr pos_ptr, float log_alpha, float log_floor) {
  TRY(enter("ink_clip_pos"));
  return issue([=, this]() { ran.emplace_back("ink_clip_pos"); return ref_ink_clip_pos(x, scale, w, rows, nt, thr, eps, mul, dst, ring, pos_ptr, log_alpha, log_floor); });
}

Result<void> HostBackend::ink_attn(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias, DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext) {
  TRY(enter("ink_attn"));
  return issue([=, this]() { ran.emplace_back("ink_attn"); return ref_ink_attn(q, r, sink, gate, k, v, bias, sc, out, rows, at, nh, nkv, hd, nr, ext); });
}

Result<void> HostBackend::ink_attn2(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias, DevAddr sc, DevAddr out, std::int32_t max_rows, std::int32_t ring, DevAddr pos_ptr, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext) {
  TRY(enter("ink_attn2"));
  return issue([=, this]() { ran.emplace_back("ink_attn2"); return ref_ink_attn2(q, r, sink, gate, k, v, bias, sc, out, max_rows, ring, pos_ptr, nh, nkv, hd, nr, ext); });
}

Result<void> HostBackend::ink_attn_prefill(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr kc, DevAddr vc, DevAddr kc_new, DevAddr vc_new, DevAddr bias, DevAddr outp, DevAddr pos, std::uint64_t nt, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext, std::int32_t ring, std::int32_t win) {
  TRY(enter("ink_attn_prefill"));
  return issue([=, this]() { ran.emplace_back("ink_attn_prefill"); return ref_ink_attn_prefill(q, r, sink, gate, kc, vc, kc_new, vc_new, bias, outp, pos, nt, nh, nkv, hd, nr, ext, ring, win); });
}

Result<void> HostBackend::ink_ffn_sum_batch(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne, std::int32_t n, std::uint64_t nt, DevAddr cpu) {
  TRY(enter("ink_ffn_sum_batch"));
  return issue([=, this]() { ran.emplace_back("ink_ffn_sum_batch"); return ref_ink_ffn_sum_batch(acc, d, wts, ne, n, nt, cpu); });
}

Result<void> HostBackend::attn_sel(DevAddr q, DevAddr kc, DevAddr vc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, std::int32_t ns, float scale) {
  TRY(enter("attn_sel"));
  return issue([=, this]() { ran.emplace_back("attn_sel"); return ref_attn_sel(q, kc, vc, idx, cnt, out, t, nh, nkv, hd, ns, scale); });
}

Result<void> HostBackend::idx_score(DevAddr q, DevAddr w, DevAddr k, DevAddr out, std::uint64_t nt, std::uint64_t nk, std::uint64_t nh, std::uint64_t hd) {
  TRY(enter("idx_score"));
  return issue([=, this]() { ran.emplace_back("idx_score"); return ref_idx_score(q, w, k, out, nt, nk, nh, hd); });
}

Result<void> HostBackend::mla_attn(DevAddr q, DevAddr kc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t, std::uint64_t nh, std::uint64_t hd, std::uint64_t vd, std::int32_t ns, std::uint64_t nmax, DevAddr qp, std::int32_t qps, float qsc) {
  TRY(enter("mla_attn"));
  return issue([=, this]() { ran.emplace_back("mla_attn"); return ref_mla_attn(q, kc, idx, cnt, out, t, nh, hd, vd, ns, nmax, qp, qps, qsc); });
}

Result<void> HostBackend::vit_norm(DevAddr x, DevAddr out, DevAddr w, DevAddr b, std::uint64_t rows, std::int32_t n, float eps) {
  TRY(enter("vit_norm"));
  return issue([=, this]() { ran.emplace_back("vit_norm"); return ref_vit_norm(x, out, w, b, rows, n, eps); });
}

Result<void> HostBackend::vit_bias(DevAddr y, std::int32_t stride, DevAddr bias, std::uint64_t rows, std::uint64_t cols, std::int32_t act) {
  TRY(enter("vit_bias"));
  return issue([=, this]() { ran.emplace_back("vit_bias"); return ref_vit_bias(y, stride, bias, rows, cols, act); });
}

Result<void> HostBackend::vit_rope(DevAddr x, std::uint64_t tokens, std::int32_t nh, std::int32_t hd, std::int32_t m, std::int32_t mx, float base) {
  TRY(enter("vit_rope"));
  return issue([=, this]() { ran.emplace_back("vit_rope"); return ref_vit_rope(x, tokens, nh, hd, m, mx, base); });
}

Result<void> HostBackend::vit_attn(DevAddr q, DevAddr k, DevAddr v, DevAddr out, std::uint64_t n, std::uint64_t nh, std::uint64_t hd, float scale) {
  TRY(enter("vit_attn"));
  return issue([=, this]() { ran.emplace_back("vit_attn"); return ref_vit_attn(q, k, v, out, n, nh, hd, scale); });
}

Result<void> HostBackend::ink_slots(DevAddr ids, DevAddr wts, DevAddr table, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb, std::int32_t nh, std::int32_t h_off, DevAddr step, std::int32_t k) {
  TRY(enter("ink_slots"));
  return issue([=, this]() { ran.emplace_back("ink_slots"); return ref_ink_slots(ids, wts, table, slots, wh, h, mb, nh, h_off, step, k); });
}

Result<void> HostBackend::ink_ffn_sum_mb(DevAddr acc, DevAddr d, DevAddr wh, std::int32_t k, std::int32_t n, DevAddr mb, std::int32_t y_off, DevAddr step, DevAddr slots) {
  TRY(enter("ink_ffn_sum_mb"));
  return issue([=, this]() { ran.emplace_back("ink_ffn_sum_mb"); return ref_ink_ffn_sum_mb(acc, d, wh, k, n, mb, y_off, step, slots); });
}

Result<void> HostBackend::ink_route(DevAddr logits, DevAddr bias, DevAddr ids, DevAddr wts, DevAddr gu_sc, DevAddr dn_sc, DevAddr gsc_out, std::int32_t n, std::int32_t k, float exp_scale, std::uint64_t rows) {
  TRY(enter("ink_route"));
  return issue([=, this]() { ran.emplace_back("ink_route"); return ref_ink_route(logits, bias, ids, wts, gu_sc, dn_sc, gsc_out, n, k, exp_scale, rows); });
}

Result<void> HostBackend::hadamard(DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out, std::uint64_t n, std::uint64_t bs, std::uint64_t rows) {
  TRY(enter("hadamard"));
  return issue([=, this]() { ran.emplace_back("hadamard"); return ref_hadamard(x, u, s, perm, out, n, bs, rows); });
}

Result<void> HostBackend::swiglu_q(DevAddr g, DevAddr u, std::uint64_t n, std::uint64_t rows, DevAddr out) {
  TRY(enter("swiglu_q"));
  return issue([=, this]() { ran.emplace_back("swiglu_q"); return ref_swiglu_q(g, u, n, rows, out); });
}

Result<void> HostBackend::ssm_gates(DevAddr beta, DevAddr g, DevAddr dt_bias, DevAddr a, std::uint64_t n, std::int32_t nv) {
  TRY(enter("ssm_gates"));
  return issue([=, this]() { ran.emplace_back("ssm_gates"); return ref_ssm_gates(beta, g, dt_bias, a, n, nv); });
}

Result<void> HostBackend::conv_silu(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw, std::int32_t nn, float eps) {
  TRY(enter("conv_silu"));
  return issue([=, this]() { ran.emplace_back("conv_silu"); return ref_conv_silu(qkv, state, w, y, ch, kw, nn, eps); });
}

Result<void> HostBackend::deltanet_seq(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb, DevAddr ga, DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk, std::int32_t dv, float scale, std::int32_t t, std::int32_t ych, DevAddr snap, std::int32_t nsnap) {
  TRY(enter("deltanet_seq"));
  return issue([=, this]() { ran.emplace_back("deltanet_seq"); return ref_deltanet_seq(y, s, beta, g, dtb, ga, o, nk, nv, ilv, dk, dv, scale, t, ych, snap, nsnap); });
}

Result<void> HostBackend::conv_state(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw, std::int32_t t, DevAddr snap, std::int32_t nsnap) {
  TRY(enter("conv_state"));
  return issue([=, this]() { ran.emplace_back("conv_state"); return ref_conv_state(qkv, state, w, y, ch, kw, t, snap, nsnap); });
}

Result<void> HostBackend::dflash2_conv(DevAddr x, DevAddr dyn, DevAddr base, DevAddr out, std::int32_t h, std::int32_t gs, std::int32_t k, std::int32_t t, std::int32_t part) {
  TRY(enter("dflash2_conv"));
  return issue([=, this]() { ran.emplace_back("dflash2_conv"); return ref_dflash2_conv(x, dyn, base, out, h, gs, k, t, part); });
}

Result<void> HostBackend::attn_prefill_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step, std::uint64_t t, std::uint64_t nh, std::int32_t nkv, std::uint64_t hd, float scale, DevAddr qm, std::int32_t mw, DevAddr sink, std::int32_t win) {
  TRY(enter("attn_prefill_ex"));
  return issue([=, this]() { ran.emplace_back("attn_prefill_ex"); return ref_attn_prefill_ex(q, kc, vc, qg, out, step, t, nh, nkv, hd, scale, qm, mw, sink, win); });
}

Result<void> HostBackend::qsa_pool(DevAddr ik, DevAddr ring, DevAddr pool, DevAddr w, DevAddr step, std::uint64_t t, std::int32_t n_rot, float base, float eps) {
  TRY(enter("qsa_pool"));
  return issue([=, this]() { ran.emplace_back("qsa_pool"); return ref_qsa_pool(ik, ring, pool, w, step, t, n_rot, base, eps); });
}

Result<void> HostBackend::qsa_select(DevAddr q, DevAddr pool, DevAddr score, DevAddr sel, DevAddr mask, DevAddr step, std::int32_t r0, std::uint64_t rows, std::int32_t nbs, std::int32_t top, std::int32_t sst, std::int32_t mw) {
  TRY(enter("qsa_select"));
  return issue([=, this]() { ran.emplace_back("qsa_select"); return ref_qsa_select(q, pool, score, sel, mask, step, r0, rows, nbs, top, sst, mw); });
}

Result<void> HostBackend::moe_combine_seq(DevAddr x, DevAddr ye, DevAddr wts, DevAddr inv, std::int32_t k, DevAddr sh, DevAddr sg, std::uint64_t n, std::uint64_t t) {
  TRY(enter("moe_combine_seq"));
  return issue([=, this]() { ran.emplace_back("moe_combine_seq"); return ref_moe_combine_seq(x, ye, wts, inv, k, sh, sg, n, t); });
}

Result<void> HostBackend::norm_gate(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps) {
  TRY(enter("norm_gate"));
  return issue([=, this]() { ran.emplace_back("norm_gate"); return ref_norm_gate(o, w, z, n, heads, eps); });
}

Result<DevAddr> HostBackend::norm_gate_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps, DevAddr xq) {
  TRY(enter("norm_gate_xq"));
  const DevAddr kept = xq_kept(n, xq);
  TRY(issue([=, this]() { ran.emplace_back("norm_gate_xq"); return ref_norm_gate_xq(o, w, z, n, heads, eps, kept); }));
  return kept;
}

Result<DevAddr> HostBackend::norm_gate_sigmoid_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps, DevAddr xq) {
  TRY(enter("norm_gate_sigmoid_xq"));
  const DevAddr kept = xq_kept(n, xq);
  TRY(issue([=, this]() { ran.emplace_back("norm_gate_sigmoid_xq"); return ref_norm_gate_sigmoid_xq(o, w, z, n, heads, eps, kept); }));
  return kept;
}

Result<void> HostBackend::hc_silu(DevAddr x, float sc, std::uint64_t n) {
  TRY(enter("hc_silu"));
  return issue([=, this]() { ran.emplace_back("hc_silu"); return ref_hc_silu(x, sc, n); });
}

Result<void> HostBackend::hc_mix(DevAddr xn, DevAddr g, DevAddr out, std::uint64_t n, std::uint32_t hc, std::uint64_t tokens) {
  TRY(enter("hc_mix"));
  return issue([=, this]() { ran.emplace_back("hc_mix"); return ref_hc_mix(xn, g, out, n, hc, tokens); });
}

Result<void> HostBackend::hc_write(DevAddr r, DevAddr out, DevAddr inj, std::uint64_t n, std::uint32_t hc, std::uint64_t tokens, bool clear) {
  TRY(enter("hc_write"));
  return issue([=, this]() { ran.emplace_back("hc_write"); return ref_hc_write(r, out, inj, n, hc, tokens, clear); });
}

Result<void> HostBackend::ple_gate(DevAddr key, DevAddr query, DevAddr value, DevAddr gated, std::uint64_t n, std::uint64_t streams, std::uint64_t tokens) {
  TRY(enter("ple_gate"));
  return issue([=, this]() { ran.emplace_back("ple_gate"); return ref_ple_gate(key, query, value, gated, n, streams, tokens); });
}

Result<void> HostBackend::ple_conv(DevAddr r, DevAddr gated, DevAddr norm, DevAddr kw, DevAddr ring, DevAddr step, std::uint64_t d, std::uint64_t nt) {
  TRY(enter("ple_conv"));
  return issue([=, this]() { ran.emplace_back("ple_conv"); return ref_ple_conv(r, gated, norm, kw, ring, step, d, nt); });
}

Result<void> HostBackend::kv_store(DevAddr k, DevAddr v, DevAddr kc, DevAddr vc, std::uint64_t n, std::uint64_t ntok, DevAddr step, std::uint64_t hd) {
  TRY(enter("kv_store"));
  return issue([=, this]() { ran.emplace_back("kv_store"); return ref_kv_store(k, v, kc, vc, n, ntok, step, hd); });
}

Result<DevAddr> HostBackend::attn_decode_xq(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst, DevAddr sink, std::int32_t win) {
  TRY(enter("attn_decode_xq"));
  const DevAddr kept = xq_kept(32, xq);
  TRY(issue([=, this]() { ran.emplace_back("attn_decode_xq"); return ref_attn_decode_xq(q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, gq_min, nt, kept, sel, sst, sink, win); }));
  return kept;
}

Result<void> HostBackend::rms_norm_rope_batch(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo, std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out, std::uint64_t per, std::uint64_t n, float eps, std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kvt, std::uint64_t nt) {
  TRY(enter("rms_norm_rope_batch"));
  return issue([=, this]() { ran.emplace_back("rms_norm_rope_batch"); return ref_rms_norm_rope_batch(qx, q_stride, qw, qo, qper, x, w, out, per, n, eps, n_rot, step, base, v, kvt, nt); });
}

Result<void> HostBackend::attn_decode_kvt(DevAddr q, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::uint64_t nt, DevAddr sink, std::int32_t win, DevAddr kvt, std::uint64_t ns1) {
  TRY(enter("attn_decode_kvt"));
  return issue([=, this]() { ran.emplace_back("attn_decode_kvt"); return ref_attn_decode_kvt(q, qg, out, part, step, nh, nkv, hd, scale, nt, sink, win, kvt, ns1); });
}

Result<void> HostBackend::attn_decode_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr sink, std::int32_t win) {
  TRY(enter("attn_decode_ex"));
  return issue([=, this]() { ran.emplace_back("attn_decode_ex"); return ref_attn_decode_ex(q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, gq_min, nt, sink, win); });
}

Result<void> HostBackend::router_topk(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr ids, DevAddr wts, std::uint64_t tokens, bool sigmoid) {
  TRY(enter("router_topk"));
  return issue([=, this]() { ran.emplace_back("router_topk"); return ref_router_topk(p, n, k, extra_scale, ids, wts, tokens, sigmoid); });
}

Result<void> HostBackend::moe_route(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr table, DevAddr ids, DevAddr wts, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb, std::uint64_t nh, std::uint64_t h_off, DevAddr step, std::uint64_t t, DevAddr pid, bool sigmoid) {
  TRY(enter("moe_route"));
  return issue([=, this]() { ran.emplace_back("moe_route"); return ref_moe_route(p, n, k, extra_scale, table, ids, wts, slots, wh, h, mb, nh, h_off, step, t, pid, sigmoid); });
}

Result<void> HostBackend::moe_combine(DevAddr x, DevAddr ye, DevAddr w, std::uint64_t k, DevAddr sh, DevAddr sg, DevAddr mb, std::uint64_t y_off, DevAddr step, DevAddr slots, std::uint64_t n, std::uint64_t t) {
  TRY(enter("moe_combine"));
  return issue([=, this]() { ran.emplace_back("moe_combine"); return ref_moe_combine(x, ye, w, k, sh, sg, mb, y_off, step, slots, n, t); });
}

Result<void> HostBackend::moe_prefetch(DevAddr ids, std::uint64_t k, DevAddr table, DevAddr base, std::uint64_t stride, std::uint64_t bytes) {
  TRY(enter("moe_prefetch"));
  return issue([=, this]() { ran.emplace_back("moe_prefetch"); return ref_moe_prefetch(ids, k, table, base, stride, bytes); });
}

}  // namespace torvex::fixture

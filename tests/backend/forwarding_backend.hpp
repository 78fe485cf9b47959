// A back end that forwards every operation to another one and reports the
// name of each operation it forwarded (the queries excepted) to `after`:
// the frame of test wrappers that change or watch one operation of any
// back end.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "backend/backend.hpp"

namespace torvex::fixture {

class ForwardingBackend : public Backend {
 public:
  explicit ForwardingBackend(std::unique_ptr<Backend> inner) : inner_(std::move(inner)) {}
  Backend& inner() { return *inner_; }

 protected:
  // Called after each forwarded operation, whatever its result.
  virtual void after(std::string_view) {}

 public:
  /* 0 */ std::string_view name() const override { return inner_->name(); }
  /* 1 */ std::string device_name() const override { return inner_->device_name(); }
  /* 2 */ Result<std::unique_ptr<Backend>> share_device() override {
    auto result = inner_->share_device();
    after("share_device");
    return result;
  }
  /* 3 */ Result<GpuBuffer> alloc(std::uint64_t n) override {
    auto result = inner_->alloc(n);
    after("alloc");
    return result;
  }
  /* 4 */ Result<GpuBuffer> alloc_mapped(std::uint64_t n) override {
    auto result = inner_->alloc_mapped(n);
    after("alloc_mapped");
    return result;
  }
  /* 5 */ Result<bool> host_attention(DevAddr q, DevAddr kc, DevAddr vc, DevAddr gate, DevAddr out, DevAddr step, std::uint64_t heads, std::uint64_t kv_heads, std::uint64_t head_dim, float scale, std::uint64_t rows) override {
    auto result = inner_->host_attention(q, kc, vc, gate, out, step, heads, kv_heads, head_dim, scale, rows);
    after("host_attention");
    return result;
  }
  /* 6 */ Result<void> upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) override {
    auto result = inner_->upload(host, n, dst, offset);
    after("upload");
    return result;
  }
  /* 7 */ Result<void> download(const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) override {
    auto result = inner_->download(src, offset, host, n);
    after("download");
    return result;
  }
  /* 8 */ Result<void> copy(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst, std::uint64_t dst_offset, std::uint64_t n) override {
    auto result = inner_->copy(src, src_offset, dst, dst_offset, n);
    after("copy");
    return result;
  }
  /* 9 */ Result<void> zero(const GpuBuffer& buffer) override {
    auto result = inner_->zero(buffer);
    after("zero");
    return result;
  }
  /* 10 */ Result<MemInfo> mem_info() override {
    auto result = inner_->mem_info();
    after("mem_info");
    return result;
  }
  /* 11 */ Result<void> sync() override {
    auto result = inner_->sync();
    after("sync");
    return result;
  }
  /* 12 */ Result<void> upload_side(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) override {
    auto result = inner_->upload_side(host, n, dst, offset);
    after("upload_side");
    return result;
  }
  /* 13 */ Result<bool> register_host(const void* host, std::uint64_t n) override {
    auto result = inner_->register_host(host, n);
    after("register_host");
    return result;
  }
  /* 14 */ Result<GpuEvent> record_side() override {
    auto result = inner_->record_side();
    after("record_side");
    return result;
  }
  /* 15 */ Result<void> wait_main(GpuEvent event) override {
    auto result = inner_->wait_main(event);
    after("wait_main");
    return result;
  }
  /* 16 */ Result<GpuEvent> record_main() override {
    auto result = inner_->record_main();
    after("record_main");
    return result;
  }
  /* 17 */ Result<void> wait_side(GpuEvent event) override {
    auto result = inner_->wait_side(event);
    after("wait_side");
    return result;
  }
  /* 18 */ Result<void> graph(GraphKey key, const WorkFn& work) override {
    auto result = inner_->graph(key, work);
    after("graph");
    return result;
  }
  /* 19 */ void drop_graph(GraphKey key) override {
    inner_->drop_graph(key);
    after("drop_graph");
  }
  /* 20 */ Result<void> drop_graphs() override {
    auto result = inner_->drop_graphs();
    after("drop_graphs");
    return result;
  }
  /* 21 */ Result<void> parallel(const WorkFn& work) override {
    auto result = inner_->parallel(work);
    after("parallel");
    return result;
  }
  /* 22 */ Result<void> beside(const WorkFn& work) override {
    auto result = inner_->beside(work);
    after("beside");
    return result;
  }
  /* 23 */ Result<void> join_beside() override {
    auto result = inner_->join_beside();
    after("join_beside");
    return result;
  }
  /* 24 */ Result<void> flush() override {
    auto result = inner_->flush();
    after("flush");
    return result;
  }
  /* 25 */ bool can_overlap() const override { return inner_->can_overlap(); }
  /* 26 */ bool take_combine_miss() override {
    auto result = inner_->take_combine_miss();
    after("take_combine_miss");
    return result;
  }
  /* 27 */ bool use_mmq(QuantType type) const override { return inner_->use_mmq(type); }
  /* 28 */ bool no_int8_mma() const override { return inner_->no_int8_mma(); }
  /* 29 */ Result<PinnedBuffer> alloc_pinned(std::uint64_t words) override {
    auto result = inner_->alloc_pinned(words);
    after("alloc_pinned");
    return result;
  }
  /* 30 */ std::optional<PinnedBuffer> alloc_host(std::uint64_t n) override {
    auto result = inner_->alloc_host(n);
    after("alloc_host");
    return result;
  }
  /* 31 */ Result<void> check_shared_memory(std::span<const std::uint8_t> types, bool verbose) override {
    auto result = inner_->check_shared_memory(types, verbose);
    after("check_shared_memory");
    return result;
  }
  /* 32 */ Result<DeviceMatrix> upload_matrix(const TensorView& view) override {
    auto result = inner_->upload_matrix(view);
    after("upload_matrix");
    return result;
  }
  /* 33 */ Result<DeviceMatrix> upload_matrix_raw(const TensorView& view) override {
    auto result = inner_->upload_matrix_raw(view);
    after("upload_matrix_raw");
    return result;
  }
  /* 34 */ std::uint64_t k_row_words(std::uint64_t n) const override { return inner_->k_row_words(n); }
  /* 35 */ std::uint64_t v_row_words(std::uint64_t n) const override { return inner_->v_row_words(n); }
  /* 36 */ std::pair<std::uint64_t, std::uint64_t> kv_row_words(std::uint64_t n) const override { return inner_->kv_row_words(n); }
  /* 37 */ Result<void> gemm_view(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr tiles, std::uint64_t ntiles, DevAddr x, std::int32_t x_stride, std::uint64_t x_rows, DevAddr xrow, DevAddr y, std::int32_t y_stride, std::uint32_t flags) override {
    auto result = inner_->gemm_view(type, rows, cols, tiles, ntiles, x, x_stride, x_rows, xrow, y, y_stride, flags);
    after("gemm_view");
    return result;
  }
  /* 38 */ bool use_mmq_moe(QuantType type) const override { return inner_->use_mmq_moe(type); }
  /* 39 */ Result<void> gemm(const DeviceMatrix& w, std::uint64_t n, DevAddr x, std::int32_t x_stride, DevAddr y, std::int32_t y_stride, std::uint32_t flags) override {
    auto result = inner_->gemm(w, n, x, x_stride, y, y_stride, flags);
    after("gemm");
    return result;
  }
  /* 40 */ Result<void> quant_q8(const DeviceMatrix& w, std::uint64_t rows, DevAddr x, std::int32_t x_stride) override {
    auto result = inner_->quant_q8(w, rows, x, x_stride);
    after("quant_q8");
    return result;
  }
  /* 41 */ Result<void> gemv(const DeviceMatrix& w, DevAddr x, DevAddr y) override {
    auto result = inner_->gemv(w, x, y);
    after("gemv");
    return result;
  }
  /* 42 */ Result<void> gemvn(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr y, std::int32_t y_stride, std::uint64_t n) override {
    auto result = inner_->gemvn(w, x, x_stride, y, y_stride, n);
    after("gemvn");
    return result;
  }
  /* 43 */ Result<void> gemvn_qx(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y, std::int32_t y_stride, std::uint64_t n) override {
    auto result = inner_->gemvn_qx(w, x, x_stride, xq, y, y_stride, n);
    after("gemvn_qx");
    return result;
  }
  /* 44 */ Result<void> gemv_pair(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y1, DevAddr y2, std::uint64_t n) override {
    auto result = inner_->gemv_pair(w1, w2, x, x_stride, xq, y1, y2, n);
    after("gemv_pair");
    return result;
  }
  /* 45 */ bool has_gemv_rows() const override { return inner_->has_gemv_rows(); }
  /* 46 */ Result<void> gemv_rows(const DeviceMatrix& w, DevAddr x, DevAddr rows, DevAddr count, DevAddr y) override {
    auto result = inner_->gemv_rows(w, x, rows, count, y);
    after("gemv_rows");
    return result;
  }
  /* 47 */ Result<void> gemv_rows_n(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr rows, DevAddr count, DevAddr y, std::uint64_t n) override {
    auto result = inner_->gemv_rows_n(w, x, x_stride, xq, rows, count, y, n);
    after("gemv_rows_n");
    return result;
  }
  /* 48 */ Result<void> moe_gemv(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w, std::uint64_t stride, DevAddr ids, std::uint64_t count, DevAddr x, std::int32_t x_stride, std::int32_t xg, DevAddr y, std::optional<MoePair> pair, DevAddr xq) override {
    auto result = inner_->moe_gemv(type, rows, cols, w, stride, ids, count, x, x_stride, xg, y, pair, xq);
    after("moe_gemv");
    return result;
  }
  /* 49 */ Result<void> dequant(const DeviceMatrix& w, std::uint64_t rows, DevAddr out) override {
    auto result = inner_->dequant(w, rows, out);
    after("dequant");
    return result;
  }
  /* 50 */ Result<void> quant_xq(DevAddr x, std::int32_t xs, std::int32_t n, std::uint64_t rows, DevAddr out) override {
    auto result = inner_->quant_xq(x, xs, n, rows, out);
    after("quant_xq");
    return result;
  }
  /* 51 */ Result<void> rms_norm(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps) override {
    auto result = inner_->rms_norm(x, x_stride, w, out, out_stride, n, rows, eps);
    after("rms_norm");
    return result;
  }
  /* 52 */ Result<void> rms_norm_ex(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps, DevAddr xq, DevAddr res) override {
    auto result = inner_->rms_norm_ex(x, x_stride, w, out, out_stride, n, rows, eps, xq, res);
    after("rms_norm_ex");
    return result;
  }
  /* 53 */ Result<void> rms_norm_rows(DevAddr x, DevAddr w, DevAddr out, std::int32_t n, std::int32_t wr, std::uint64_t rows, float eps) override {
    auto result = inner_->rms_norm_rows(x, w, out, n, wr, rows, eps);
    after("rms_norm_rows");
    return result;
  }
  /* 54 */ Result<void> argmax(DevAddr x, std::int32_t n, std::uint64_t rows, DevAddr out) override {
    auto result = inner_->argmax(x, n, rows, out);
    after("argmax");
    return result;
  }
  /* 55 */ Result<void> l2_norm(DevAddr x, std::int32_t n, std::int32_t per, std::int32_t stride, std::uint64_t rows, float eps) override {
    auto result = inner_->l2_norm(x, n, per, stride, rows, eps);
    after("l2_norm");
    return result;
  }
  /* 56 */ Result<void> rope(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base) override {
    auto result = inner_->rope(x, stride, rows, per, n_rot, step, base);
    after("rope");
    return result;
  }
  /* 57 */ Result<void> rope_range(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base, std::uint64_t lo, std::uint64_t hi) override {
    auto result = inner_->rope_range(x, stride, rows, per, n_rot, step, base, lo, hi);
    after("rope_range");
    return result;
  }
  /* 58 */ Result<void> rope_sections(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per, std::uint64_t n_rot, const std::array<DevAddr, 4>& steps, float base, const std::array<std::uint64_t, 3>& sections) override {
    auto result = inner_->rope_sections(x, stride, rows, per, n_rot, steps, base, sections);
    after("rope_sections");
    return result;
  }
  /* 59 */ Result<void> rms_norm_rope(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base) override {
    auto result = inner_->rms_norm_rope(x, x_stride, w, out, n, rows, eps, per, n_rot, step, base);
    after("rms_norm_rope");
    return result;
  }
  /* 60 */ Result<void> rms_norm_rope_kv(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kc, DevAddr vc) override {
    auto result = inner_->rms_norm_rope_kv(x, x_stride, w, out, n, rows, eps, per, n_rot, step, base, v, kc, vc);
    after("rms_norm_rope_kv");
    return result;
  }
  /* 61 */ Result<void> rms_norm_rope_qkv(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo, std::uint64_t qrows, std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out, std::uint64_t rows, std::uint64_t per, std::uint64_t n, float eps, std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kc, DevAddr vc) override {
    auto result = inner_->rms_norm_rope_qkv(qx, q_stride, qw, qo, qrows, qper, x, w, out, rows, per, n, eps, n_rot, step, base, v, kc, vc);
    after("rms_norm_rope_qkv");
    return result;
  }
  /* 62 */ Result<void> add(DevAddr x, DevAddr y, std::uint64_t n) override {
    auto result = inner_->add(x, y, n);
    after("add");
    return result;
  }
  /* 63 */ Result<void> swiglu(DevAddr g, DevAddr u, std::uint64_t n) override {
    auto result = inner_->swiglu(g, u, n);
    after("swiglu");
    return result;
  }
  /* 64 */ Result<void> swiglu_clamp(DevAddr g, DevAddr u, std::uint64_t n, float lim) override {
    auto result = inner_->swiglu_clamp(g, u, n, lim);
    after("swiglu_clamp");
    return result;
  }
  /* 65 */ Result<void> ds_rope(DevAddr x, std::int32_t xs, DevAddr y, std::int32_t ys, std::uint64_t rows, std::int32_t nh, std::int32_t hd, std::int32_t ow, std::int32_t n_rot, DevAddr cs, bool inverse, float scale, DevAddr sink) override {
    auto result = inner_->ds_rope(x, xs, y, ys, rows, nh, hd, ow, n_rot, cs, inverse, scale, sink);
    after("ds_rope");
    return result;
  }
  /* 66 */ Result<void> situ_q(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb, DevAddr out) override {
    auto result = inner_->situ_q(y, n, rows, sc, beta, lb, out);
    after("situ_q");
    return result;
  }
  /* 67 */ Result<void> softcap(DevAddr x, std::uint64_t n, float cap) override {
    auto result = inner_->softcap(x, n, cap);
    after("softcap");
    return result;
  }
  /* 68 */ Result<void> situ(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb) override {
    auto result = inner_->situ(y, n, rows, sc, beta, lb);
    after("situ");
    return result;
  }
  /* 69 */ Result<void> ink_mix(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q, std::uint64_t qrows, DevAddr out, std::int32_t n) override {
    auto result = inner_->ink_mix(blocks, nb, cur, q, qrows, out, n);
    after("ink_mix");
    return result;
  }
  /* 70 */ Result<void> ink_mix_batch(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q, std::uint64_t qrows, DevAddr out, std::int32_t n, std::uint64_t nt) override {
    auto result = inner_->ink_mix_batch(blocks, nb, cur, q, qrows, out, n, nt);
    after("ink_mix_batch");
    return result;
  }
  /* 71 */ Result<void> ink_ctrl(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur, std::int32_t nins, DevAddr msg, DevAddr gate, DevAddr out, std::int32_t n, std::int32_t rank, std::uint64_t count) override {
    auto result = inner_->ink_ctrl(down, gain, forget, cur, nins, msg, gate, out, n, rank, count);
    after("ink_ctrl");
    return result;
  }
  /* 72 */ Result<void> ink_ctrl_batch(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur, std::int32_t nins, DevAddr msg, DevAddr gate, DevAddr out, std::int32_t n, std::int32_t rank, std::uint64_t count, std::uint64_t nt) override {
    auto result = inner_->ink_ctrl_batch(down, gain, forget, cur, nins, msg, gate, out, n, rank, count, nt);
    after("ink_ctrl_batch");
    return result;
  }
  /* 73 */ Result<void> ink_conv(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n, std::int32_t nc, std::int32_t per) override {
    auto result = inner_->ink_conv(cur, w, taps, hist, out, n, nc, per);
    after("ink_conv");
    return result;
  }
  /* 74 */ Result<void> ink_conv_batch(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n, std::int32_t nc, std::int32_t per, std::uint64_t nt) override {
    auto result = inner_->ink_conv_batch(cur, w, taps, hist, out, n, nc, per, nt);
    after("ink_conv_batch");
    return result;
  }
  /* 75 */ Result<void> ink_clip(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, float thr, float eps, float mul, DevAddr dst) override {
    auto result = inner_->ink_clip(x, scale, w, rows, thr, eps, mul, dst);
    after("ink_clip");
    return result;
  }
  /* 76 */ Result<void> ink_clip2(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, float thr, float eps, float mul, DevAddr dst) override {
    auto result = inner_->ink_clip2(x, scale, w, rows, thr, eps, mul, dst);
    after("ink_clip2");
    return result;
  }
  /* 77 */ Result<void> ink_clip_n(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t dst_at0, std::int32_t ring, std::int32_t pos0, float log_alpha, float log_floor) override {
    auto result = inner_->ink_clip_n(x, scale, w, rows, nt, thr, eps, mul, dst, dst_at0, ring, pos0, log_alpha, log_floor);
    after("ink_clip_n");
    return result;
  }
  /* 78 */ Result<void> ink_clip_n2(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t dst_at0, std::int32_t ring, std::int32_t pos0, float log_alpha, float log_floor) override {
    auto result = inner_->ink_clip_n2(x, scale, w, rows, nt, thr, eps, mul, dst, dst_at0, ring, pos0, log_alpha, log_floor);
    after("ink_clip_n2");
    return result;
  }
  /* 79 */ Result<void> ink_clip_pos(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t ring, DevAddr pos_ptr, float log_alpha, float log_floor) override {
    auto result = inner_->ink_clip_pos(x, scale, w, rows, nt, thr, eps, mul, dst, ring, pos_ptr, log_alpha, log_floor);
    after("ink_clip_pos");
    return result;
  }
  /* 80 */ Result<void> ink_clip_pos2(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t ring, DevAddr pos_ptr, float log_alpha, float log_floor) override {
    auto result = inner_->ink_clip_pos2(x, scale, w, rows, nt, thr, eps, mul, dst, ring, pos_ptr, log_alpha, log_floor);
    after("ink_clip_pos2");
    return result;
  }
  /* 81 */ Result<void> ink_attn(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias, DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext) override {
    auto result = inner_->ink_attn(q, r, sink, gate, k, v, bias, sc, out, rows, at, nh, nkv, hd, nr, ext);
    after("ink_attn");
    return result;
  }
  /* 82 */ Result<void> ink_attn2(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias, DevAddr sc, DevAddr out, std::int32_t max_rows, std::int32_t ring, DevAddr pos_ptr, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext) override {
    auto result = inner_->ink_attn2(q, r, sink, gate, k, v, bias, sc, out, max_rows, ring, pos_ptr, nh, nkv, hd, nr, ext);
    after("ink_attn2");
    return result;
  }
  /* 83 */ Result<void> ink_attn_prefill(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr kc, DevAddr vc, DevAddr kc_new, DevAddr vc_new, DevAddr bias, DevAddr outp, DevAddr pos, std::uint64_t nt, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext, std::int32_t ring, std::int32_t win) override {
    auto result = inner_->ink_attn_prefill(q, r, sink, gate, kc, vc, kc_new, vc_new, bias, outp, pos, nt, nh, nkv, hd, nr, ext, ring, win);
    after("ink_attn_prefill");
    return result;
  }
  /* 84 */ Result<void> ink_ffn_sum(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne, std::int32_t n, DevAddr cpu) override {
    auto result = inner_->ink_ffn_sum(acc, d, wts, ne, n, cpu);
    after("ink_ffn_sum");
    return result;
  }
  /* 85 */ Result<void> ink_ffn_sum_batch(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne, std::int32_t n, std::uint64_t nt, DevAddr cpu) override {
    auto result = inner_->ink_ffn_sum_batch(acc, d, wts, ne, n, nt, cpu);
    after("ink_ffn_sum_batch");
    return result;
  }
  /* 86 */ Result<void> attn_sel(DevAddr q, DevAddr kc, DevAddr vc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, std::int32_t ns, float scale) override {
    auto result = inner_->attn_sel(q, kc, vc, idx, cnt, out, t, nh, nkv, hd, ns, scale);
    after("attn_sel");
    return result;
  }
  /* 87 */ Result<void> idx_score(DevAddr q, DevAddr w, DevAddr k, DevAddr out, std::uint64_t nt, std::uint64_t nk, std::uint64_t nh, std::uint64_t hd) override {
    auto result = inner_->idx_score(q, w, k, out, nt, nk, nh, hd);
    after("idx_score");
    return result;
  }
  /* 88 */ Result<void> mla_attn(DevAddr q, DevAddr kc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t, std::uint64_t nh, std::uint64_t hd, std::uint64_t vd, std::int32_t ns, std::uint64_t nmax, DevAddr qp, std::int32_t qps, float qsc) override {
    auto result = inner_->mla_attn(q, kc, idx, cnt, out, t, nh, hd, vd, ns, nmax, qp, qps, qsc);
    after("mla_attn");
    return result;
  }
  /* 89 */ Result<void> vit_norm(DevAddr x, DevAddr out, DevAddr w, DevAddr b, std::uint64_t rows, std::int32_t n, float eps) override {
    auto result = inner_->vit_norm(x, out, w, b, rows, n, eps);
    after("vit_norm");
    return result;
  }
  /* 90 */ Result<void> vit_bias(DevAddr y, std::int32_t stride, DevAddr bias, std::uint64_t rows, std::uint64_t cols, std::int32_t act) override {
    auto result = inner_->vit_bias(y, stride, bias, rows, cols, act);
    after("vit_bias");
    return result;
  }
  /* 91 */ Result<void> vit_rope(DevAddr x, std::uint64_t tokens, std::int32_t nh, std::int32_t hd, std::int32_t m, std::int32_t mx, float base) override {
    auto result = inner_->vit_rope(x, tokens, nh, hd, m, mx, base);
    after("vit_rope");
    return result;
  }
  /* 92 */ Result<void> vit_attn(DevAddr q, DevAddr k, DevAddr v, DevAddr out, std::uint64_t n, std::uint64_t nh, std::uint64_t hd, float scale) override {
    auto result = inner_->vit_attn(q, k, v, out, n, nh, hd, scale);
    after("vit_attn");
    return result;
  }
  /* 93 */ bool has_expert_pool() const override { return inner_->has_expert_pool(); }
  /* 94 */ Result<void> ink_slots(DevAddr ids, DevAddr wts, DevAddr table, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb, std::int32_t nh, std::int32_t h_off, DevAddr step, std::int32_t k) override {
    auto result = inner_->ink_slots(ids, wts, table, slots, wh, h, mb, nh, h_off, step, k);
    after("ink_slots");
    return result;
  }
  /* 95 */ Result<void> ink_ffn_sum_mb(DevAddr acc, DevAddr d, DevAddr wh, std::int32_t k, std::int32_t n, DevAddr mb, std::int32_t y_off, DevAddr step, DevAddr slots) override {
    auto result = inner_->ink_ffn_sum_mb(acc, d, wh, k, n, mb, y_off, step, slots);
    after("ink_ffn_sum_mb");
    return result;
  }
  /* 96 */ Result<void> ink_route(DevAddr logits, DevAddr bias, DevAddr ids, DevAddr wts, DevAddr gu_sc, DevAddr dn_sc, DevAddr gsc_out, std::int32_t n, std::int32_t k, float exp_scale, std::uint64_t rows) override {
    auto result = inner_->ink_route(logits, bias, ids, wts, gu_sc, dn_sc, gsc_out, n, k, exp_scale, rows);
    after("ink_route");
    return result;
  }
  /* 97 */ Result<void> hadamard(DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out, std::uint64_t n, std::uint64_t bs, std::uint64_t rows) override {
    auto result = inner_->hadamard(x, u, s, perm, out, n, bs, rows);
    after("hadamard");
    return result;
  }
  /* 98 */ Result<void> swiglu_q(DevAddr g, DevAddr u, std::uint64_t n, std::uint64_t rows, DevAddr out) override {
    auto result = inner_->swiglu_q(g, u, n, rows, out);
    after("swiglu_q");
    return result;
  }
  /* 99 */ Result<void> ssm_gates(DevAddr beta, DevAddr g, DevAddr dt_bias, DevAddr a, std::uint64_t n, std::int32_t nv) override {
    auto result = inner_->ssm_gates(beta, g, dt_bias, a, n, nv);
    after("ssm_gates");
    return result;
  }
  /* 100 */ Result<void> conv_silu(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw, std::int32_t nn, float eps) override {
    auto result = inner_->conv_silu(qkv, state, w, y, ch, kw, nn, eps);
    after("conv_silu");
    return result;
  }
  /* 101 */ Result<void> deltanet_seq(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb, DevAddr ga, DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk, std::int32_t dv, float scale, std::int32_t t, std::int32_t ych, DevAddr snap, std::int32_t nsnap) override {
    auto result = inner_->deltanet_seq(y, s, beta, g, dtb, ga, o, nk, nv, ilv, dk, dv, scale, t, ych, snap, nsnap);
    after("deltanet_seq");
    return result;
  }
  /* 102 */ Result<void> conv_silu_multi(DevAddr qkv, DevAddr tab, std::span<const DevAddr> states, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw, float eps) override {
    auto result = inner_->conv_silu_multi(qkv, tab, states, w, y, ch, kw, eps);
    after("conv_silu_multi");
    return result;
  }
  /* 103 */ Result<void> deltanet_seq_multi(DevAddr y, DevAddr tab, std::span<const DevAddr> states, DevAddr beta, DevAddr g, DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk, std::int32_t dv, float scale, std::int32_t ych) override {
    auto result = inner_->deltanet_seq_multi(y, tab, states, beta, g, o, nk, nv, ilv, dk, dv, scale, ych);
    after("deltanet_seq_multi");
    return result;
  }
  /* 104 */ std::uint64_t state_snap_stride() const override { return inner_->state_snap_stride(); }
  /* 105 */ Result<void> deltanet(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb, DevAddr ga, DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk, std::int32_t dv, float scale, std::int32_t t, std::int32_t ych, DevAddr snap, std::int32_t nsnap) override {
    auto result = inner_->deltanet(y, s, beta, g, dtb, ga, o, nk, nv, ilv, dk, dv, scale, t, ych, snap, nsnap);
    after("deltanet");
    return result;
  }
  /* 106 */ Result<void> conv_state(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw, std::int32_t t, DevAddr snap, std::int32_t nsnap) override {
    auto result = inner_->conv_state(qkv, state, w, y, ch, kw, t, snap, nsnap);
    after("conv_state");
    return result;
  }
  /* 107 */ Result<void> dflash2_conv(DevAddr x, DevAddr dyn, DevAddr base, DevAddr out, std::int32_t h, std::int32_t gs, std::int32_t k, std::int32_t t, std::int32_t part) override {
    auto result = inner_->dflash2_conv(x, dyn, base, out, h, gs, k, t, part);
    after("dflash2_conv");
    return result;
  }
  /* 108 */ Result<void> attn_prefill(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step, std::uint64_t t, std::uint64_t nh, std::int32_t nkv, std::uint64_t hd, float scale, DevAddr qm, std::int32_t mw) override {
    auto result = inner_->attn_prefill(q, kc, vc, qg, out, step, t, nh, nkv, hd, scale, qm, mw);
    after("attn_prefill");
    return result;
  }
  /* 109 */ Result<void> attn_prefill_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step, std::uint64_t t, std::uint64_t nh, std::int32_t nkv, std::uint64_t hd, float scale, DevAddr qm, std::int32_t mw, DevAddr sink, std::int32_t win) override {
    auto result = inner_->attn_prefill_ex(q, kc, vc, qg, out, step, t, nh, nkv, hd, scale, qm, mw, sink, win);
    after("attn_prefill_ex");
    return result;
  }
  /* 110 */ Result<void> qsa_pool(DevAddr ik, DevAddr ring, DevAddr pool, DevAddr w, DevAddr step, std::uint64_t t, std::int32_t n_rot, float base, float eps) override {
    auto result = inner_->qsa_pool(ik, ring, pool, w, step, t, n_rot, base, eps);
    after("qsa_pool");
    return result;
  }
  /* 111 */ Result<void> qsa_select(DevAddr q, DevAddr pool, DevAddr score, DevAddr sel, DevAddr mask, DevAddr step, std::int32_t r0, std::uint64_t rows, std::int32_t nbs, std::int32_t top, std::int32_t sst, std::int32_t mw) override {
    auto result = inner_->qsa_select(q, pool, score, sel, mask, step, r0, rows, nbs, top, sst, mw);
    after("qsa_select");
    return result;
  }
  /* 112 */ Result<void> moe_combine_seq(DevAddr x, DevAddr ye, DevAddr wts, DevAddr inv, std::int32_t k, DevAddr sh, DevAddr sg, std::uint64_t n, std::uint64_t t) override {
    auto result = inner_->moe_combine_seq(x, ye, wts, inv, k, sh, sg, n, t);
    after("moe_combine_seq");
    return result;
  }
  /* 113 */ Result<void> norm_gate(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps) override {
    auto result = inner_->norm_gate(o, w, z, n, heads, eps);
    after("norm_gate");
    return result;
  }
  /* 114 */ Result<DevAddr> norm_gate_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps, DevAddr xq) override {
    auto result = inner_->norm_gate_xq(o, w, z, n, heads, eps, xq);
    after("norm_gate_xq");
    return result;
  }
  /* 115 */ Result<DevAddr> norm_gate_sigmoid_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps, DevAddr xq) override {
    auto result = inner_->norm_gate_sigmoid_xq(o, w, z, n, heads, eps, xq);
    after("norm_gate_sigmoid_xq");
    return result;
  }
  /* 116 */ Result<void> hc_silu(DevAddr x, float sc, std::uint64_t n) override {
    auto result = inner_->hc_silu(x, sc, n);
    after("hc_silu");
    return result;
  }
  /* 117 */ Result<void> hc_mix(DevAddr xn, DevAddr g, DevAddr out, std::uint64_t n, std::uint32_t hc, std::uint64_t tokens) override {
    auto result = inner_->hc_mix(xn, g, out, n, hc, tokens);
    after("hc_mix");
    return result;
  }
  /* 118 */ Result<void> hc_write(DevAddr r, DevAddr out, DevAddr inj, std::uint64_t n, std::uint32_t hc, std::uint64_t tokens, bool clear) override {
    auto result = inner_->hc_write(r, out, inj, n, hc, tokens, clear);
    after("hc_write");
    return result;
  }
  /* 119 */ Result<void> ple_gate(DevAddr key, DevAddr query, DevAddr value, DevAddr gated, std::uint64_t n, std::uint64_t streams, std::uint64_t tokens) override {
    auto result = inner_->ple_gate(key, query, value, gated, n, streams, tokens);
    after("ple_gate");
    return result;
  }
  /* 120 */ Result<void> ple_conv(DevAddr r, DevAddr gated, DevAddr norm, DevAddr kw, DevAddr ring, DevAddr step, std::uint64_t d, std::uint64_t nt) override {
    auto result = inner_->ple_conv(r, gated, norm, kw, ring, step, d, nt);
    after("ple_conv");
    return result;
  }
  /* 121 */ Result<void> kv_store(DevAddr k, DevAddr v, DevAddr kc, DevAddr vc, std::uint64_t n, std::uint64_t ntok, DevAddr step, std::uint64_t hd) override {
    auto result = inner_->kv_store(k, v, kc, vc, n, ntok, step, hd);
    after("kv_store");
    return result;
  }
  /* 122 */ Result<void> attn_decode(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::uint64_t nt) override {
    auto result = inner_->attn_decode(q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, nt);
    after("attn_decode");
    return result;
  }
  /* 123 */ Result<DevAddr> attn_decode_xq(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst, DevAddr sink, std::int32_t win) override {
    auto result = inner_->attn_decode_xq(q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, gq_min, nt, xq, sel, sst, sink, win);
    after("attn_decode_xq");
    return result;
  }
  /* 124 */ bool allows_xq() const override { return inner_->allows_xq(); }
  /* 125 */ Result<void> rms_norm_rope_batch(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo, std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out, std::uint64_t per, std::uint64_t n, float eps, std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kvt, std::uint64_t nt) override {
    auto result = inner_->rms_norm_rope_batch(qx, q_stride, qw, qo, qper, x, w, out, per, n, eps, n_rot, step, base, v, kvt, nt);
    after("rms_norm_rope_batch");
    return result;
  }
  /* 126 */ Result<void> attn_decode_kvt(DevAddr q, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::uint64_t nt, DevAddr sink, std::int32_t win, DevAddr kvt, std::uint64_t ns1) override {
    auto result = inner_->attn_decode_kvt(q, qg, out, part, step, nh, nkv, hd, scale, nt, sink, win, kvt, ns1);
    after("attn_decode_kvt");
    return result;
  }
  /* 127 */ Result<void> attn_decode_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr sink, std::int32_t win) override {
    auto result = inner_->attn_decode_ex(q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, gq_min, nt, sink, win);
    after("attn_decode_ex");
    return result;
  }
  /* 128 */ Result<void> router_topk(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr ids, DevAddr wts, std::uint64_t tokens, bool sigmoid) override {
    auto result = inner_->router_topk(p, n, k, extra_scale, ids, wts, tokens, sigmoid);
    after("router_topk");
    return result;
  }
  /* 129 */ Result<void> moe_route(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr table, DevAddr ids, DevAddr wts, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb, std::uint64_t nh, std::uint64_t h_off, DevAddr step, std::uint64_t t, DevAddr pid, bool sigmoid) override {
    auto result = inner_->moe_route(p, n, k, extra_scale, table, ids, wts, slots, wh, h, mb, nh, h_off, step, t, pid, sigmoid);
    after("moe_route");
    return result;
  }
  /* 130 */ Result<void> moe_combine(DevAddr x, DevAddr ye, DevAddr w, std::uint64_t k, DevAddr sh, DevAddr sg, DevAddr mb, std::uint64_t y_off, DevAddr step, DevAddr slots, std::uint64_t n, std::uint64_t t) override {
    auto result = inner_->moe_combine(x, ye, w, k, sh, sg, mb, y_off, step, slots, n, t);
    after("moe_combine");
    return result;
  }
  /* 131 */ std::uint64_t max_step_tokens() const override { return inner_->max_step_tokens(); }
  /* 132 */ bool gpu_only_moe() const override { return inner_->gpu_only_moe(); }
  /* 133 */ bool can_prefetch_moe() const override { return inner_->can_prefetch_moe(); }
  /* 134 */ Result<void> moe_prefetch(DevAddr ids, std::uint64_t k, DevAddr table, DevAddr base, std::uint64_t stride, std::uint64_t bytes) override {
    auto result = inner_->moe_prefetch(ids, k, table, base, stride, bytes);
    after("moe_prefetch");
    return result;
  }
  /* 135 */ Result<void> moe_down_combine(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w, std::uint64_t stride, DevAddr act, DevAddr xq, DevAddr ye, DevAddr x, DevAddr wts, std::uint64_t k, DevAddr sh, DevAddr sg, DevAddr mb, std::uint64_t y_off, DevAddr step, DevAddr slots, std::uint64_t t) override {
    auto result = inner_->moe_down_combine(type, rows, cols, w, stride, act, xq, ye, x, wts, k, sh, sg, mb, y_off, step, slots, t);
    after("moe_down_combine");
    return result;
  }

 private:
  std::unique_ptr<Backend> inner_;
};

}  // namespace torvex::fixture

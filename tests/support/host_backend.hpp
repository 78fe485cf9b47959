// The host reference back end: every Backend operation computed in plain
// C++ over host memory (device address = host address). It is the oracle of
// the device back ends (the parity harness in tests/backend compares them
// with it) and the back end of tests that drive engine code without a GPU.
//
// Test controls: scripted mem_info answers, injected failures per operation
// (or a lost device for every operation), and two profiles that answer the
// capability queries and refusals of the CUDA and the Vulkan back ends.
// Ordering is modelled, not ignored: `graph` records the calls of its
// closure with their argument values and replays them; `parallel` runs the
// calls of its closure in a shuffled order; work issued inside `beside`
// waits until `join_beside`, `sync` or `download`.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backend/backend.hpp"

namespace torvex::fixture {

enum class RefProfile { Cuda, Vulkan };

class HostBackend : public Backend {
 public:
  explicit HostBackend(RefProfile profile = RefProfile::Cuda);

  // ---- Test controls.
  RefProfile profile;
  // Allocations made and not yet released.
  std::shared_ptr<int> live = std::make_shared<int>(0);
  int allocs = 0;
  // When set, every alloc / upload fails with this message.
  std::optional<std::string> fail_alloc;
  std::optional<std::string> fail_upload;
  // Injected failures: the operation of that name fails with the error
  // (once when `fail_once` holds the name, else every time).
  std::map<std::string, Error> fail_ops;
  std::set<std::string> fail_once;
  // Every operation fails with the lost-device error.
  bool lost = false;
  // mem_info answers these in turn, then `mem_default`.
  std::deque<MemInfo> mem_script;
  MemInfo mem_default{std::uint64_t{8} << 30, std::uint64_t{16} << 30};
  // The combine-miss mark of the Vulkan profile (take_combine_miss clears it).
  bool combine_miss = false;
  // Names of the operations in the order they ran (replays included).
  std::vector<std::string> ran;
  // Polls before a mailbox wait gives up as a lost device.
  std::uint64_t mailbox_polls = std::uint64_t{1} << 20;
  // Seed of the order in which `parallel` runs its calls.
  std::uint64_t shuffle_seed = 1;
  KvMode k_mode, v_mode;
  // The device's opt-in shared memory per block, bytes (the MLA shape check).
  std::uint64_t smem_optin = 101376;

  // The bytes of a buffer made by this back end.
  static const std::vector<std::uint8_t>& bytes(const GpuBuffer& b) {
    return *static_cast<const std::vector<std::uint8_t>*>(b.owner.get());
  }
  std::size_t graphs_kept() const { return graphs_.size(); }

  // ---- Device services.
  std::string_view name() const override;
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
  void drop_graph(GraphKey key) override;
  Result<void> drop_graphs() override;
  Result<void> parallel(const WorkFn& work) override;
  Result<void> beside(const WorkFn& work) override;
  Result<void> join_beside() override;
  bool can_overlap() const override;
  bool take_combine_miss() override;
  bool use_mmq(QuantType type) const override;
  Result<PinnedBuffer> alloc_pinned(std::uint64_t words) override;
  std::optional<PinnedBuffer> alloc_host(std::uint64_t n) override;
  std::uint64_t k_row_words(std::uint64_t n) const override;
  std::uint64_t v_row_words(std::uint64_t n) const override;
  bool use_mmq_moe(QuantType type) const override;
  bool has_gemv_rows() const override;
  Result<void> gemv_rows_n(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr rows,
                           DevAddr count, DevAddr y, std::uint64_t n) override;
  bool has_expert_pool() const override;
  std::uint64_t state_snap_stride() const override;
  bool allows_xq() const override;
  std::uint64_t max_step_tokens() const override;
  bool gpu_only_moe() const override;
  bool can_prefetch_moe() const override;

  // ---- Products and compute operations.
  Result<void> gemm_view(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr tiles, std::uint64_t ntiles, DevAddr x, std::int32_t x_stride, std::uint64_t x_rows, DevAddr xrow, DevAddr y, std::int32_t y_stride, std::uint32_t flags) override;
  Result<void> gemm(const DeviceMatrix& w, std::uint64_t n, DevAddr x, std::int32_t x_stride, DevAddr y, std::int32_t y_stride, std::uint32_t flags) override;
  Result<void> gemv(const DeviceMatrix& w, DevAddr x, DevAddr y) override;
  Result<void> gemvn(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr y, std::int32_t y_stride, std::uint64_t n) override;
  Result<void> gemvn_qx(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y, std::int32_t y_stride, std::uint64_t n) override;
  Result<void> gemv_pair(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y1, DevAddr y2, std::uint64_t n) override;
  Result<void> gemv_rows(const DeviceMatrix& w, DevAddr x, DevAddr rows, DevAddr count, DevAddr y) override;
  Result<void> moe_gemv(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w, std::uint64_t stride, DevAddr ids, std::uint64_t count, DevAddr x, std::int32_t x_stride, std::int32_t xg, DevAddr y, std::optional<MoePair> pair, DevAddr xq) override;
  Result<void> dequant(const DeviceMatrix& w, std::uint64_t rows, DevAddr out) override;
  Result<void> quant_xq(DevAddr x, std::int32_t xs, std::int32_t n, std::uint64_t rows, DevAddr out) override;
  Result<void> rms_norm(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps) override;
  Result<void> rms_norm_ex(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps, DevAddr xq, DevAddr res) override;
  Result<void> argmax(DevAddr x, std::int32_t n, std::uint64_t rows, DevAddr out) override;
  Result<void> l2_norm(DevAddr x, std::int32_t n, std::int32_t per, std::int32_t stride, std::uint64_t rows, float eps) override;
  Result<void> rope_range(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base, std::uint64_t lo, std::uint64_t hi) override;
  Result<void> rms_norm_rope(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base) override;
  Result<void> rms_norm_rope_kv(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kc, DevAddr vc) override;
  Result<void> add(DevAddr x, DevAddr y, std::uint64_t n) override;
  Result<void> swiglu(DevAddr g, DevAddr u, std::uint64_t n) override;
  Result<void> swiglu_clamp(DevAddr g, DevAddr u, std::uint64_t n, float lim) override;
  Result<void> ds_rope(DevAddr x, std::int32_t xs, DevAddr y, std::int32_t ys, std::uint64_t rows, std::int32_t nh, std::int32_t hd, std::int32_t ow, std::int32_t n_rot, DevAddr cs, bool inverse, float scale, DevAddr sink) override;
  Result<void> situ_q(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb, DevAddr out) override;
  Result<void> softcap(DevAddr x, std::uint64_t n, float cap) override;
  Result<void> situ(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb) override;
  Result<void> ink_mix_batch(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q, std::uint64_t qrows, DevAddr out, std::int32_t n, std::uint64_t nt) override;
  Result<void> ink_ctrl_batch(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur, std::int32_t nins, DevAddr msg, DevAddr gate, DevAddr out, std::int32_t n, std::int32_t rank, std::uint64_t count, std::uint64_t nt) override;
  Result<void> ink_conv(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n, std::int32_t nc, std::int32_t per) override;
  Result<void> ink_conv_batch(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n, std::int32_t nc, std::int32_t per, std::uint64_t nt) override;
  Result<void> ink_clip_n(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t dst_at0, std::int32_t ring, std::int32_t pos0, float log_alpha, float log_floor) override;
  Result<void> ink_clip_pos(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t ring, DevAddr pos_ptr, float log_alpha, float log_floor) override;
  Result<void> ink_attn(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias, DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext) override;
  Result<void> ink_attn2(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias, DevAddr sc, DevAddr out, std::int32_t max_rows, std::int32_t ring, DevAddr pos_ptr, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext) override;
  Result<void> ink_attn_prefill(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr kc, DevAddr vc, DevAddr kc_new, DevAddr vc_new, DevAddr bias, DevAddr outp, DevAddr pos, std::uint64_t nt, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext, std::int32_t ring, std::int32_t win) override;
  Result<void> ink_ffn_sum_batch(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne, std::int32_t n, std::uint64_t nt, DevAddr cpu) override;
  Result<void> attn_sel(DevAddr q, DevAddr kc, DevAddr vc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, std::int32_t ns, float scale) override;
  Result<void> idx_score(DevAddr q, DevAddr w, DevAddr k, DevAddr out, std::uint64_t nt, std::uint64_t nk, std::uint64_t nh, std::uint64_t hd) override;
  Result<void> mla_attn(DevAddr q, DevAddr kc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t, std::uint64_t nh, std::uint64_t hd, std::uint64_t vd, std::int32_t ns, std::uint64_t nmax, DevAddr qp, std::int32_t qps, float qsc) override;
  Result<void> vit_norm(DevAddr x, DevAddr out, DevAddr w, DevAddr b, std::uint64_t rows, std::int32_t n, float eps) override;
  Result<void> vit_bias(DevAddr y, std::int32_t stride, DevAddr bias, std::uint64_t rows, std::uint64_t cols, std::int32_t act) override;
  Result<void> vit_rope(DevAddr x, std::uint64_t tokens, std::int32_t nh, std::int32_t hd, std::int32_t m, std::int32_t mx, float base) override;
  Result<void> vit_attn(DevAddr q, DevAddr k, DevAddr v, DevAddr out, std::uint64_t n, std::uint64_t nh, std::uint64_t hd, float scale) override;
  Result<void> ink_slots(DevAddr ids, DevAddr wts, DevAddr table, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb, std::int32_t nh, std::int32_t h_off, DevAddr step, std::int32_t k) override;
  Result<void> ink_ffn_sum_mb(DevAddr acc, DevAddr d, DevAddr wh, std::int32_t k, std::int32_t n, DevAddr mb, std::int32_t y_off, DevAddr step, DevAddr slots) override;
  Result<void> ink_route(DevAddr logits, DevAddr bias, DevAddr ids, DevAddr wts, DevAddr gu_sc, DevAddr dn_sc, DevAddr gsc_out, std::int32_t n, std::int32_t k, float exp_scale, std::uint64_t rows) override;
  Result<void> hadamard(DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out, std::uint64_t n, std::uint64_t bs, std::uint64_t rows) override;
  Result<void> swiglu_q(DevAddr g, DevAddr u, std::uint64_t n, std::uint64_t rows, DevAddr out) override;
  Result<void> ssm_gates(DevAddr beta, DevAddr g, DevAddr dt_bias, DevAddr a, std::uint64_t n, std::int32_t nv) override;
  Result<void> conv_silu(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw, std::int32_t nn, float eps) override;
  Result<void> deltanet_seq(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb, DevAddr ga, DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk, std::int32_t dv, float scale, std::int32_t t, std::int32_t ych, DevAddr snap, std::int32_t nsnap) override;
  Result<void> conv_state(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw, std::int32_t t, DevAddr snap, std::int32_t nsnap) override;
  Result<void> dflash2_conv(DevAddr x, DevAddr dyn, DevAddr base, DevAddr out, std::int32_t h, std::int32_t gs, std::int32_t k, std::int32_t t, std::int32_t part) override;
  Result<void> attn_prefill_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step, std::uint64_t t, std::uint64_t nh, std::int32_t nkv, std::uint64_t hd, float scale, DevAddr qm, std::int32_t mw, DevAddr sink, std::int32_t win) override;
  Result<void> qsa_pool(DevAddr ik, DevAddr ring, DevAddr pool, DevAddr w, DevAddr step, std::uint64_t t, std::int32_t n_rot, float base, float eps) override;
  Result<void> qsa_select(DevAddr q, DevAddr pool, DevAddr score, DevAddr sel, DevAddr mask, DevAddr step, std::int32_t r0, std::uint64_t rows, std::int32_t nbs, std::int32_t top, std::int32_t sst, std::int32_t mw) override;
  Result<void> moe_combine_seq(DevAddr x, DevAddr ye, DevAddr wts, DevAddr inv, std::int32_t k, DevAddr sh, DevAddr sg, std::uint64_t n, std::uint64_t t) override;
  Result<void> norm_gate(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps) override;
  Result<DevAddr> norm_gate_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps, DevAddr xq) override;
  Result<DevAddr> norm_gate_sigmoid_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps, DevAddr xq) override;
  Result<void> hc_silu(DevAddr x, float sc, std::uint64_t n) override;
  Result<void> hc_mix(DevAddr xn, DevAddr g, DevAddr out, std::uint64_t n, std::uint32_t hc, std::uint64_t tokens) override;
  Result<void> hc_write(DevAddr r, DevAddr out, DevAddr inj, std::uint64_t n, std::uint32_t hc, std::uint64_t tokens, bool clear) override;
  Result<void> ple_gate(DevAddr key, DevAddr query, DevAddr value, DevAddr gated, std::uint64_t n, std::uint64_t streams, std::uint64_t tokens) override;
  Result<void> ple_conv(DevAddr r, DevAddr gated, DevAddr norm, DevAddr kw, DevAddr ring, DevAddr step, std::uint64_t d, std::uint64_t nt) override;
  Result<void> kv_store(DevAddr k, DevAddr v, DevAddr kc, DevAddr vc, std::uint64_t n, std::uint64_t ntok, DevAddr step, std::uint64_t hd) override;
  Result<DevAddr> attn_decode_xq(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst, DevAddr sink, std::int32_t win) override;
  Result<void> rms_norm_rope_batch(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo, std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out, std::uint64_t per, std::uint64_t n, float eps, std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kvt, std::uint64_t nt) override;
  Result<void> attn_decode_kvt(DevAddr q, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::uint64_t nt, DevAddr sink, std::int32_t win, DevAddr kvt, std::uint64_t ns1) override;
  Result<void> attn_decode_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr sink, std::int32_t win) override;
  Result<void> router_topk(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr ids, DevAddr wts, std::uint64_t tokens, bool sigmoid) override;
  Result<void> moe_route(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr table, DevAddr ids, DevAddr wts, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb, std::uint64_t nh, std::uint64_t h_off, DevAddr step, std::uint64_t t, DevAddr pid, bool sigmoid) override;
  Result<void> moe_combine(DevAddr x, DevAddr ye, DevAddr w, std::uint64_t k, DevAddr sh, DevAddr sg, DevAddr mb, std::uint64_t y_off, DevAddr step, DevAddr slots, std::uint64_t n, std::uint64_t t) override;
  Result<void> moe_prefetch(DevAddr ids, std::uint64_t k, DevAddr table, DevAddr base, std::uint64_t stride, std::uint64_t bytes) override;

 private:
  using Call = std::function<Result<void>()>;
  // Failure injection and the profile's refusals, before anything is issued.
  Result<void> enter(const char* op);
  // Runs a call now, or records it for a graph, a parallel section or a
  // beside section.
  Result<void> issue(Call call);
  Result<void> run_beside_pending();
  Result<void> unbuilt(const char* op) const;
  DevAddr xq_kept(std::uint32_t n, DevAddr xq) const;
  Result<void> ref_attn_decode_any(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step,
                                   std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                   std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst, DevAddr sink,
                                   std::int32_t win, DevAddr kvt);
  Result<void> ink_clip_body(const char* op, DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                             std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t dst_at0,
                             std::int32_t ring, std::int32_t pos0, DevAddr pos_ptr, float log_alpha, float log_floor);
  Result<void> ink_attn_body(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias,
                             DevAddr out, std::int64_t rows, std::int64_t live, std::int64_t at, std::uint64_t nh,
                             std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext);
  // Polls a mailbox word until it holds `seq`; a word that never does ends
  // as a lost device after `mailbox_polls` polls.
  Result<void> wait_mailbox_word(volatile std::uint32_t* word, std::uint32_t seq);
  Result<void> ref_gemv_rows_n(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr rows,
                               DevAddr count, DevAddr y, std::uint64_t n);

  Result<void> ref_gemm_view(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr tiles, std::uint64_t ntiles, DevAddr x, std::int32_t x_stride, std::uint64_t x_rows, DevAddr xrow, DevAddr y, std::int32_t y_stride, std::uint32_t flags);
  Result<void> ref_gemm(const DeviceMatrix& w, std::uint64_t n, DevAddr x, std::int32_t x_stride, DevAddr y, std::int32_t y_stride, std::uint32_t flags);
  Result<void> ref_gemv(const DeviceMatrix& w, DevAddr x, DevAddr y);
  Result<void> ref_gemvn(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr y, std::int32_t y_stride, std::uint64_t n);
  Result<void> ref_gemvn_qx(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y, std::int32_t y_stride, std::uint64_t n);
  Result<void> ref_gemv_pair(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y1, DevAddr y2, std::uint64_t n);
  Result<void> ref_gemv_rows(const DeviceMatrix& w, DevAddr x, DevAddr rows, DevAddr count, DevAddr y);
  Result<void> ref_moe_gemv(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w, std::uint64_t stride, DevAddr ids, std::uint64_t count, DevAddr x, std::int32_t x_stride, std::int32_t xg, DevAddr y, std::optional<MoePair> pair, DevAddr xq);
  Result<void> ref_dequant(const DeviceMatrix& w, std::uint64_t rows, DevAddr out);
  Result<void> ref_quant_xq(DevAddr x, std::int32_t xs, std::int32_t n, std::uint64_t rows, DevAddr out);
  Result<void> ref_rms_norm(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps);
  Result<void> ref_rms_norm_ex(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps, DevAddr xq, DevAddr res);
  Result<void> ref_argmax(DevAddr x, std::int32_t n, std::uint64_t rows, DevAddr out);
  Result<void> ref_l2_norm(DevAddr x, std::int32_t n, std::int32_t per, std::int32_t stride, std::uint64_t rows, float eps);
  Result<void> ref_rope_range(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base, std::uint64_t lo, std::uint64_t hi);
  Result<void> ref_rms_norm_rope(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base);
  Result<void> ref_rms_norm_rope_kv(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out, std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per, std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kc, DevAddr vc);
  Result<void> ref_add(DevAddr x, DevAddr y, std::uint64_t n);
  Result<void> ref_swiglu(DevAddr g, DevAddr u, std::uint64_t n);
  Result<void> ref_swiglu_clamp(DevAddr g, DevAddr u, std::uint64_t n, float lim);
  Result<void> ref_ds_rope(DevAddr x, std::int32_t xs, DevAddr y, std::int32_t ys, std::uint64_t rows, std::int32_t nh, std::int32_t hd, std::int32_t ow, std::int32_t n_rot, DevAddr cs, bool inverse, float scale, DevAddr sink);
  Result<void> ref_situ_q(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb, DevAddr out);
  Result<void> ref_softcap(DevAddr x, std::uint64_t n, float cap);
  Result<void> ref_situ(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta, float lb);
  Result<void> ref_ink_mix_batch(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q, std::uint64_t qrows, DevAddr out, std::int32_t n, std::uint64_t nt);
  Result<void> ref_ink_ctrl_batch(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur, std::int32_t nins, DevAddr msg, DevAddr gate, DevAddr out, std::int32_t n, std::int32_t rank, std::uint64_t count, std::uint64_t nt);
  Result<void> ref_ink_conv(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n, std::int32_t nc, std::int32_t per);
  Result<void> ref_ink_conv_batch(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out, std::int32_t n, std::int32_t nc, std::int32_t per, std::uint64_t nt);
  Result<void> ref_ink_clip_n(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t dst_at0, std::int32_t ring, std::int32_t pos0, float log_alpha, float log_floor);
  Result<void> ref_ink_clip_pos(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t ring, DevAddr pos_ptr, float log_alpha, float log_floor);
  Result<void> ref_ink_attn(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias, DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext);
  Result<void> ref_ink_attn2(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias, DevAddr sc, DevAddr out, std::int32_t max_rows, std::int32_t ring, DevAddr pos_ptr, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext);
  Result<void> ref_ink_attn_prefill(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr kc, DevAddr vc, DevAddr kc_new, DevAddr vc_new, DevAddr bias, DevAddr outp, DevAddr pos, std::uint64_t nt, std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext, std::int32_t ring, std::int32_t win);
  Result<void> ref_ink_ffn_sum_batch(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne, std::int32_t n, std::uint64_t nt, DevAddr cpu);
  Result<void> ref_attn_sel(DevAddr q, DevAddr kc, DevAddr vc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, std::int32_t ns, float scale);
  Result<void> ref_idx_score(DevAddr q, DevAddr w, DevAddr k, DevAddr out, std::uint64_t nt, std::uint64_t nk, std::uint64_t nh, std::uint64_t hd);
  Result<void> ref_mla_attn(DevAddr q, DevAddr kc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t t, std::uint64_t nh, std::uint64_t hd, std::uint64_t vd, std::int32_t ns, std::uint64_t nmax, DevAddr qp, std::int32_t qps, float qsc);
  Result<void> ref_vit_norm(DevAddr x, DevAddr out, DevAddr w, DevAddr b, std::uint64_t rows, std::int32_t n, float eps);
  Result<void> ref_vit_bias(DevAddr y, std::int32_t stride, DevAddr bias, std::uint64_t rows, std::uint64_t cols, std::int32_t act);
  Result<void> ref_vit_rope(DevAddr x, std::uint64_t tokens, std::int32_t nh, std::int32_t hd, std::int32_t m, std::int32_t mx, float base);
  Result<void> ref_vit_attn(DevAddr q, DevAddr k, DevAddr v, DevAddr out, std::uint64_t n, std::uint64_t nh, std::uint64_t hd, float scale);
  Result<void> ref_ink_slots(DevAddr ids, DevAddr wts, DevAddr table, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb, std::int32_t nh, std::int32_t h_off, DevAddr step, std::int32_t k);
  Result<void> ref_ink_ffn_sum_mb(DevAddr acc, DevAddr d, DevAddr wh, std::int32_t k, std::int32_t n, DevAddr mb, std::int32_t y_off, DevAddr step, DevAddr slots);
  Result<void> ref_ink_route(DevAddr logits, DevAddr bias, DevAddr ids, DevAddr wts, DevAddr gu_sc, DevAddr dn_sc, DevAddr gsc_out, std::int32_t n, std::int32_t k, float exp_scale, std::uint64_t rows);
  Result<void> ref_hadamard(DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out, std::uint64_t n, std::uint64_t bs, std::uint64_t rows);
  Result<void> ref_swiglu_q(DevAddr g, DevAddr u, std::uint64_t n, std::uint64_t rows, DevAddr out);
  Result<void> ref_ssm_gates(DevAddr beta, DevAddr g, DevAddr dt_bias, DevAddr a, std::uint64_t n, std::int32_t nv);
  Result<void> ref_conv_silu(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw, std::int32_t nn, float eps);
  Result<void> ref_deltanet_seq(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb, DevAddr ga, DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk, std::int32_t dv, float scale, std::int32_t t, std::int32_t ych, DevAddr snap, std::int32_t nsnap);
  Result<void> ref_conv_state(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw, std::int32_t t, DevAddr snap, std::int32_t nsnap);
  Result<void> ref_dflash2_conv(DevAddr x, DevAddr dyn, DevAddr base, DevAddr out, std::int32_t h, std::int32_t gs, std::int32_t k, std::int32_t t, std::int32_t part);
  Result<void> ref_attn_prefill_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step, std::uint64_t t, std::uint64_t nh, std::int32_t nkv, std::uint64_t hd, float scale, DevAddr qm, std::int32_t mw, DevAddr sink, std::int32_t win);
  Result<void> ref_qsa_pool(DevAddr ik, DevAddr ring, DevAddr pool, DevAddr w, DevAddr step, std::uint64_t t, std::int32_t n_rot, float base, float eps);
  Result<void> ref_qsa_select(DevAddr q, DevAddr pool, DevAddr score, DevAddr sel, DevAddr mask, DevAddr step, std::int32_t r0, std::uint64_t rows, std::int32_t nbs, std::int32_t top, std::int32_t sst, std::int32_t mw);
  Result<void> ref_moe_combine_seq(DevAddr x, DevAddr ye, DevAddr wts, DevAddr inv, std::int32_t k, DevAddr sh, DevAddr sg, std::uint64_t n, std::uint64_t t);
  Result<void> ref_norm_gate(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps);
  Result<void> ref_norm_gate_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps, DevAddr xq);
  Result<void> ref_norm_gate_sigmoid_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps, DevAddr xq);
  Result<void> ref_hc_silu(DevAddr x, float sc, std::uint64_t n);
  Result<void> ref_hc_mix(DevAddr xn, DevAddr g, DevAddr out, std::uint64_t n, std::uint32_t hc, std::uint64_t tokens);
  Result<void> ref_hc_write(DevAddr r, DevAddr out, DevAddr inj, std::uint64_t n, std::uint32_t hc, std::uint64_t tokens, bool clear);
  Result<void> ref_ple_gate(DevAddr key, DevAddr query, DevAddr value, DevAddr gated, std::uint64_t n, std::uint64_t streams, std::uint64_t tokens);
  Result<void> ref_ple_conv(DevAddr r, DevAddr gated, DevAddr norm, DevAddr kw, DevAddr ring, DevAddr step, std::uint64_t d, std::uint64_t nt);
  Result<void> ref_kv_store(DevAddr k, DevAddr v, DevAddr kc, DevAddr vc, std::uint64_t n, std::uint64_t ntok, DevAddr step, std::uint64_t hd);
  Result<void> ref_attn_decode_xq(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst, DevAddr sink, std::int32_t win);
  Result<void> ref_rms_norm_rope_batch(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo, std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out, std::uint64_t per, std::uint64_t n, float eps, std::uint64_t n_rot, DevAddr step, float base, DevAddr v, DevAddr kvt, std::uint64_t nt);
  Result<void> ref_attn_decode_kvt(DevAddr q, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::uint64_t nt, DevAddr sink, std::int32_t win, DevAddr kvt, std::uint64_t ns1);
  Result<void> ref_attn_decode_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr sink, std::int32_t win);
  Result<void> ref_router_topk(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr ids, DevAddr wts, std::uint64_t tokens, bool sigmoid);
  Result<void> ref_moe_route(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale, DevAddr table, DevAddr ids, DevAddr wts, DevAddr slots, DevAddr wh, DevAddr h, DevAddr mb, std::uint64_t nh, std::uint64_t h_off, DevAddr step, std::uint64_t t, DevAddr pid, bool sigmoid);
  Result<void> ref_moe_combine(DevAddr x, DevAddr ye, DevAddr w, std::uint64_t k, DevAddr sh, DevAddr sg, DevAddr mb, std::uint64_t y_off, DevAddr step, DevAddr slots, std::uint64_t n, std::uint64_t t);
  Result<void> ref_moe_prefetch(DevAddr ids, std::uint64_t k, DevAddr table, DevAddr base, std::uint64_t stride, std::uint64_t bytes);

  std::map<GraphKey, std::vector<Call>> graphs_;
  std::vector<Call>* capture_ = nullptr;
  std::vector<Call>* parallel_ = nullptr;
  std::vector<Call>* beside_ = nullptr;
  std::vector<Call> beside_pending_;
};

}  // namespace torvex::fixture

// The GPU back-end interface: one polymorphic object per opened device,
// owned by the engine object that uses it and made by the factory
// (backend_factory). Every back end (CUDA, HIP, Vulkan) implements the 136
// operations in the order declared here; operations with a body here are the
// interface's defaults, which a back end may leave as they are.
//
// Argument conventions: buffers that an operation checks or keeps are
// GpuBuffer handles; matrices are DeviceMatrix; host memory is (address, byte
// count); every other device operand is a plain device address (DevAddr, 0 =
// absent where the operand is optional). Counts that become launch extents
// are u64, strides and widths i32 element counts, scalars f32.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "quant/quant_type.hpp"
#include "weights/view.hpp"

namespace torvex {

using DevAddr = std::uint64_t;

// A shared handle of one device allocation; cheap to copy. Copies share the
// allocation, which the back end's release action frees once, when the last
// copy is dropped.
struct GpuBuffer {
  std::shared_ptr<void> owner;  // type-erased holder whose deleter releases the memory
  std::uint64_t addr = 0;       // device address used by kernels and copies
  std::uint64_t len = 0;        // usable byte length
};

// Page-locked host memory that the device addresses directly: the host reads
// and writes through `host` while kernels use `addr`. Mailboxes live here.
struct PinnedBuffer {
  std::shared_ptr<void> owner;
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
  void* host = nullptr;
};

// An index into a back end's ring of 64 events (only HIP keeps the ring; the
// others answer 0 and their waits do nothing).
using GpuEvent = std::uint32_t;
// Names one captured launch graph of `Backend::graph`.
using GraphKey = std::uint64_t;
inline constexpr std::size_t kMaxGraphs = 32;

// A weight matrix on the device.
struct DeviceMatrix {
  GpuBuffer buffer;
  std::uint64_t rows = 0;  // tensor rows
  std::uint64_t cols = 0;  // values per row
  DevAddr data = 0;        // address of the first row
  float scale = 1.0f;      // multiplier of every product with this matrix
  QuantType type = QuantType::F32;
};

struct MemInfo {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};

// The second matrix of an expert GEMV run by grid z = 1: byte offsets of its
// weights and of its outputs from the first matrix's.
struct MoePair {
  std::int64_t w2 = 0;
  std::int64_t y2 = 0;
};

// A closure that queues work on a back end.
using WorkFn = std::function<Result<void>()>;

// Element type of a key or value cache.
enum class KvMode : std::uint8_t { F16 = 0, Q8 = 1, Q4 = 2, Q2 = 3, Turbo4 = 4, Turbo3 = 5, Turbo2 = 6 };
// The combined code of a back end whose K and V modes differ.
inline constexpr std::uint32_t kKvModeMixed = 10;

// "q8" 1, "q4" 2, "q2" 3, "turbo4"/"turboquant" 4, "turbo3" 5, "turbo2" 6;
// anything else (case matters, nothing trimmed) is f16.
KvMode parse_kv_mode(std::string_view name);
// The K and V cache modes from TORVEX_KV_K / TORVEX_KV_V, TORVEX_KV (with its
// paired names) and TORVEX_KV_Q8, read through the run switches.
KvMode kv_mode_k();
KvMode kv_mode_v();
// 16-bit words that n values take in a cache of this mode.
std::uint64_t kv_mode_words(KvMode mode, std::uint64_t n);

// The lost-device error: "GPU device lost", kind GpuLost.
Error gpu_lost_error();

// True when [offset, offset + n) lies inside a buffer of `len` bytes.
bool buffer_range_ok(std::uint64_t n, std::uint64_t offset, std::uint64_t len);
// "htod: {n} bytes at {offset} into {len}".
Error upload_range_error(std::uint64_t n, std::uint64_t offset, std::uint64_t len);
// "dtoh: {n} bytes at {offset} from {len}".
Error download_range_error(std::uint64_t n, std::uint64_t offset, std::uint64_t len);
// "dtod: {n} bytes out of range".
Error copy_range_error(std::uint64_t n);
// The refusal of an operation a back end lacks, "{backend}: {what}".
Error not_implemented(std::string_view backend, std::string_view what);

class Backend {
 public:
  virtual ~Backend() = default;

  // ---- Identity (0 to 2)
  /* 0 */ virtual std::string_view name() const = 0;
  /* 1 */ virtual std::string device_name() const = 0;
  /* 2 */ virtual Result<std::unique_ptr<Backend>> share_device() = 0;

  // ---- Memory and copies (3 to 13)
  // Device memory of max(n, 1) bytes, zero-filled.
  /* 3 */ virtual Result<GpuBuffer> alloc(std::uint64_t n) = 0;
  // Host memory the device addresses directly (key/value caches in RAM).
  /* 4 */ virtual Result<GpuBuffer> alloc_mapped(std::uint64_t n);
  // Decode attention computed by the CPU over a host-resident cache; false
  // when the back end or the shapes do not qualify (nothing done).
  /* 5 */ virtual Result<bool> host_attention(DevAddr q, DevAddr kc, DevAddr vc, DevAddr gate, DevAddr out,
                                              DevAddr step, std::uint64_t heads, std::uint64_t kv_heads,
                                              std::uint64_t head_dim, float scale, std::uint64_t rows);
  /* 6 */ virtual Result<void> upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) = 0;
  // Copies once the work queued before it on the main stream has finished.
  /* 7 */ virtual Result<void> download(const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) = 0;
  /* 8 */ virtual Result<void> copy(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst,
                                    std::uint64_t dst_offset, std::uint64_t n) = 0;
  /* 9 */ virtual Result<void> zero(const GpuBuffer& buffer) = 0;
  /* 10 */ virtual Result<MemInfo> mem_info() = 0;
  /* 11 */ virtual Result<void> sync() = 0;
  /* 12 */ virtual Result<void> upload_side(const void* host, std::uint64_t n, const GpuBuffer& dst,
                                           std::uint64_t offset);
  /* 13 */ virtual Result<bool> register_host(const void* host, std::uint64_t n);

  // ---- Ordering (14 to 26)
  /* 14 */ virtual Result<GpuEvent> record_side();
  /* 15 */ virtual Result<void> wait_main(GpuEvent event);
  /* 16 */ virtual Result<GpuEvent> record_main();
  /* 17 */ virtual Result<void> wait_side(GpuEvent event);
  // Captures the closure's launches once under `key` and replays them later.
  /* 18 */ virtual Result<void> graph(GraphKey key, const WorkFn& work) = 0;
  /* 19 */ virtual void drop_graph(GraphKey key) = 0;
  /* 20 */ virtual Result<void> drop_graphs() = 0;
  /* 21 */ virtual Result<void> parallel(const WorkFn& work);
  /* 22 */ virtual Result<void> beside(const WorkFn& work);
  /* 23 */ virtual Result<void> join_beside();
  /* 24 */ virtual Result<void> flush();
  /* 25 */ virtual bool can_overlap() const;
  /* 26 */ virtual bool take_combine_miss();

  // ---- Capabilities, host buffers and sizes (27 to 38)
  /* 27 */ virtual bool use_mmq(QuantType type) const = 0;
  /* 28 */ virtual bool no_int8_mma() const;
  // Zero-filled page-locked memory of max(words, 1) 4-byte words.
  /* 29 */ virtual Result<PinnedBuffer> alloc_pinned(std::uint64_t words) = 0;
  /* 30 */ virtual std::optional<PinnedBuffer> alloc_host(std::uint64_t n);
  // The shared-memory preflight of `check`: weight-type codes, report flag.
  /* 31 */ virtual Result<void> check_shared_memory(std::span<const std::uint8_t> types, bool verbose);
  /* 32 */ virtual Result<DeviceMatrix> upload_matrix(const TensorView& view);
  /* 33 */ virtual Result<DeviceMatrix> upload_matrix_raw(const TensorView& view);
  /* 34 */ virtual std::uint64_t k_row_words(std::uint64_t n) const = 0;
  /* 35 */ virtual std::uint64_t v_row_words(std::uint64_t n) const = 0;
  // (K words + V words, K words).
  /* 36 */ virtual std::pair<std::uint64_t, std::uint64_t> kv_row_words(std::uint64_t n) const;
  /* 37 */ virtual Result<void> gemm_view(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr tiles,
                                         std::uint64_t ntiles, DevAddr x, std::int32_t x_stride,
                                         std::uint64_t x_rows, DevAddr xrow, DevAddr y, std::int32_t y_stride,
                                         std::uint32_t flags) = 0;
  /* 38 */ virtual bool use_mmq_moe(QuantType type) const;

  // ---- Matrix products (39 to 47)
  /* 39 */ virtual Result<void> gemm(const DeviceMatrix& w, std::uint64_t n, DevAddr x, std::int32_t x_stride,
                                    DevAddr y, std::int32_t y_stride, std::uint32_t flags) = 0;
  /* 40 */ virtual Result<void> quant_q8(const DeviceMatrix& w, std::uint64_t rows, DevAddr x,
                                        std::int32_t x_stride);
  /* 41 */ virtual Result<void> gemv(const DeviceMatrix& w, DevAddr x, DevAddr y) = 0;
  /* 42 */ virtual Result<void> gemvn(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr y,
                                     std::int32_t y_stride, std::uint64_t n) = 0;
  /* 43 */ virtual Result<void> gemvn_qx(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq,
                                        DevAddr y, std::int32_t y_stride, std::uint64_t n) = 0;
  /* 44 */ virtual Result<void> gemv_pair(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr x,
                                         std::int32_t x_stride, DevAddr xq, DevAddr y1, DevAddr y2,
                                         std::uint64_t n) = 0;
  /* 45 */ virtual bool has_gemv_rows() const;
  // Selected rows of W x: `rows` lists `count` u32 row indices.
  /* 46 */ virtual Result<void> gemv_rows(const DeviceMatrix& w, DevAddr x, DevAddr rows, DevAddr count,
                                         DevAddr y) = 0;
  /* 47 */ virtual Result<void> gemv_rows_n(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq,
                                           DevAddr rows, DevAddr count, DevAddr y, std::uint64_t n);

  // ---- Compute operations (48 to 135)
  /* 48 */ virtual Result<void> moe_gemv(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w,
                                        std::uint64_t stride, DevAddr ids, std::uint64_t count, DevAddr x,
                                        std::int32_t x_stride, std::int32_t xg, DevAddr y,
                                        std::optional<MoePair> pair, DevAddr xq) = 0;
  /* 49 */ virtual Result<void> dequant(const DeviceMatrix& w, std::uint64_t rows, DevAddr out) = 0;
  /* 50 */ virtual Result<void> quant_xq(DevAddr x, std::int32_t xs, std::int32_t n, std::uint64_t rows,
                                        DevAddr out) = 0;
  /* 51 */ virtual Result<void> rms_norm(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out,
                                        std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps) = 0;
  /* 52 */ virtual Result<void> rms_norm_ex(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out,
                                           std::int32_t out_stride, std::int32_t n, std::uint64_t rows, float eps,
                                           DevAddr xq, DevAddr res) = 0;
  /* 53 */ virtual Result<void> rms_norm_rows(DevAddr x, DevAddr w, DevAddr out, std::int32_t n, std::int32_t wr,
                                             std::uint64_t rows, float eps);
  /* 54 */ virtual Result<void> argmax(DevAddr x, std::int32_t n, std::uint64_t rows, DevAddr out) = 0;
  /* 55 */ virtual Result<void> l2_norm(DevAddr x, std::int32_t n, std::int32_t per, std::int32_t stride,
                                       std::uint64_t rows, float eps) = 0;
  /* 56 */ virtual Result<void> rope(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per,
                                    std::uint64_t n_rot, DevAddr step, float base);
  /* 57 */ virtual Result<void> rope_range(DevAddr x, std::int32_t stride, std::uint64_t rows, std::uint64_t per,
                                          std::uint64_t n_rot, DevAddr step, float base, std::uint64_t lo,
                                          std::uint64_t hi) = 0;
  /* 58 */ virtual Result<void> rope_sections(DevAddr x, std::int32_t stride, std::uint64_t rows,
                                             std::uint64_t per, std::uint64_t n_rot,
                                             const std::array<DevAddr, 4>& steps, float base,
                                             const std::array<std::uint64_t, 3>& sections);
  /* 59 */ virtual Result<void> rms_norm_rope(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out,
                                             std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per,
                                             std::uint64_t n_rot, DevAddr step, float base) = 0;
  /* 60 */ virtual Result<void> rms_norm_rope_kv(DevAddr x, std::int32_t x_stride, DevAddr w, DevAddr out,
                                                std::uint64_t n, std::uint64_t rows, float eps, std::uint64_t per,
                                                std::uint64_t n_rot, DevAddr step, float base, DevAddr v,
                                                DevAddr kc, DevAddr vc) = 0;
  /* 61 */ virtual Result<void> rms_norm_rope_qkv(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo,
                                                 std::uint64_t qrows, std::uint64_t qper, DevAddr x, DevAddr w,
                                                 DevAddr out, std::uint64_t rows, std::uint64_t per, std::uint64_t n,
                                                 float eps, std::uint64_t n_rot, DevAddr step, float base, DevAddr v,
                                                 DevAddr kc, DevAddr vc);
  /* 62 */ virtual Result<void> add(DevAddr x, DevAddr y, std::uint64_t n) = 0;
  /* 63 */ virtual Result<void> swiglu(DevAddr g, DevAddr u, std::uint64_t n) = 0;
  /* 64 */ virtual Result<void> swiglu_clamp(DevAddr g, DevAddr u, std::uint64_t n, float lim) = 0;
  /* 65 */ virtual Result<void> ds_rope(DevAddr x, std::int32_t xs, DevAddr y, std::int32_t ys, std::uint64_t rows,
                                       std::int32_t nh, std::int32_t hd, std::int32_t ow, std::int32_t n_rot,
                                       DevAddr cs, bool inverse, float scale, DevAddr sink) = 0;
  /* 66 */ virtual Result<void> situ_q(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta,
                                      float lb, DevAddr out) = 0;
  /* 67 */ virtual Result<void> softcap(DevAddr x, std::uint64_t n, float cap) = 0;
  /* 68 */ virtual Result<void> situ(DevAddr y, std::uint64_t n, std::uint64_t rows, DevAddr sc, float beta,
                                    float lb) = 0;
  /* 69 */ virtual Result<void> ink_mix(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q,
                                       std::uint64_t qrows, DevAddr out, std::int32_t n);
  /* 70 */ virtual Result<void> ink_mix_batch(DevAddr blocks, std::int32_t nb, DevAddr cur, DevAddr q,
                                             std::uint64_t qrows, DevAddr out, std::int32_t n,
                                             std::uint64_t nt) = 0;
  /* 71 */ virtual Result<void> ink_ctrl(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur, std::int32_t nins,
                                        DevAddr msg, DevAddr gate, DevAddr out, std::int32_t n, std::int32_t rank,
                                        std::uint64_t count);
  /* 72 */ virtual Result<void> ink_ctrl_batch(DevAddr down, DevAddr gain, DevAddr forget, DevAddr cur,
                                              std::int32_t nins, DevAddr msg, DevAddr gate, DevAddr out,
                                              std::int32_t n, std::int32_t rank, std::uint64_t count,
                                              std::uint64_t nt) = 0;
  /* 73 */ virtual Result<void> ink_conv(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out,
                                        std::int32_t n, std::int32_t nc, std::int32_t per) = 0;
  /* 74 */ virtual Result<void> ink_conv_batch(DevAddr cur, DevAddr w, DevAddr taps, DevAddr hist, DevAddr out,
                                              std::int32_t n, std::int32_t nc, std::int32_t per,
                                              std::uint64_t nt) = 0;
  /* 75 */ virtual Result<void> ink_clip(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, float thr,
                                        float eps, float mul, DevAddr dst);
  /* 76 */ virtual Result<void> ink_clip2(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, float thr,
                                         float eps, float mul, DevAddr dst);
  /* 77 */ virtual Result<void> ink_clip_n(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                                          std::uint64_t nt, float thr, float eps, float mul, DevAddr dst,
                                          std::int32_t dst_at0, std::int32_t ring, std::int32_t pos0,
                                          float log_alpha, float log_floor) = 0;
  /* 78 */ virtual Result<void> ink_clip_n2(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                                           std::uint64_t nt, float thr, float eps, float mul, DevAddr dst,
                                           std::int32_t dst_at0, std::int32_t ring, std::int32_t pos0,
                                           float log_alpha, float log_floor);
  /* 79 */ virtual Result<void> ink_clip_pos(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                                            std::uint64_t nt, float thr, float eps, float mul, DevAddr dst,
                                            std::int32_t ring, DevAddr pos_ptr, float log_alpha,
                                            float log_floor) = 0;
  /* 80 */ virtual Result<void> ink_clip_pos2(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                                             std::uint64_t nt, float thr, float eps, float mul, DevAddr dst,
                                             std::int32_t ring, DevAddr pos_ptr, float log_alpha, float log_floor);
  /* 81 */ virtual Result<void> ink_attn(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v,
                                        DevAddr bias, DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at,
                                        std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr,
                                        std::int32_t ext) = 0;
  /* 82 */ virtual Result<void> ink_attn2(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v,
                                         DevAddr bias, DevAddr sc, DevAddr out, std::int32_t max_rows,
                                         std::int32_t ring, DevAddr pos_ptr, std::uint64_t nh, std::int32_t nkv,
                                         std::int32_t hd, std::int32_t nr, std::int32_t ext) = 0;
  // `pos` is the position of the chunk's first token (a value, not an address).
  /* 83 */ virtual Result<void> ink_attn_prefill(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr kc,
                                                DevAddr vc, DevAddr kc_new, DevAddr vc_new, DevAddr bias,
                                                DevAddr outp, DevAddr pos, std::uint64_t nt, std::uint64_t nh,
                                                std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext,
                                                std::int32_t ring, std::int32_t win) = 0;
  /* 84 */ virtual Result<void> ink_ffn_sum(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne, std::int32_t n,
                                           DevAddr cpu);
  /* 85 */ virtual Result<void> ink_ffn_sum_batch(DevAddr acc, DevAddr d, DevAddr wts, std::int32_t ne,
                                                 std::int32_t n, std::uint64_t nt, DevAddr cpu) = 0;
  /* 86 */ virtual Result<void> attn_sel(DevAddr q, DevAddr kc, DevAddr vc, DevAddr idx, DevAddr cnt, DevAddr out,
                                        std::uint64_t t, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd,
                                        std::int32_t ns, float scale) = 0;
  /* 87 */ virtual Result<void> idx_score(DevAddr q, DevAddr w, DevAddr k, DevAddr out, std::uint64_t nt,
                                         std::uint64_t nk, std::uint64_t nh, std::uint64_t hd) = 0;
  /* 88 */ virtual Result<void> mla_attn(DevAddr q, DevAddr kc, DevAddr idx, DevAddr cnt, DevAddr out,
                                        std::uint64_t t, std::uint64_t nh, std::uint64_t hd, std::uint64_t vd,
                                        std::int32_t ns, std::uint64_t nmax, DevAddr qp, std::int32_t qps,
                                        float qsc) = 0;
  /* 89 */ virtual Result<void> vit_norm(DevAddr x, DevAddr out, DevAddr w, DevAddr b, std::uint64_t rows,
                                        std::int32_t n, float eps) = 0;
  /* 90 */ virtual Result<void> vit_bias(DevAddr y, std::int32_t stride, DevAddr bias, std::uint64_t rows,
                                        std::uint64_t cols, std::int32_t act) = 0;
  /* 91 */ virtual Result<void> vit_rope(DevAddr x, std::uint64_t tokens, std::int32_t nh, std::int32_t hd,
                                        std::int32_t m, std::int32_t mx, float base) = 0;
  /* 92 */ virtual Result<void> vit_attn(DevAddr q, DevAddr k, DevAddr v, DevAddr out, std::uint64_t n,
                                        std::uint64_t nh, std::uint64_t hd, float scale) = 0;
  /* 93 */ virtual bool has_expert_pool() const = 0;
  /* 94 */ virtual Result<void> ink_slots(DevAddr ids, DevAddr wts, DevAddr table, DevAddr slots, DevAddr wh,
                                         DevAddr h, DevAddr mb, std::int32_t nh, std::int32_t h_off, DevAddr step,
                                         std::int32_t k) = 0;
  /* 95 */ virtual Result<void> ink_ffn_sum_mb(DevAddr acc, DevAddr d, DevAddr wh, std::int32_t k, std::int32_t n,
                                              DevAddr mb, std::int32_t y_off, DevAddr step, DevAddr slots) = 0;
  /* 96 */ virtual Result<void> ink_route(DevAddr logits, DevAddr bias, DevAddr ids, DevAddr wts, DevAddr gu_sc,
                                         DevAddr dn_sc, DevAddr gsc_out, std::int32_t n, std::int32_t k,
                                         float exp_scale, std::uint64_t rows) = 0;
  /* 97 */ virtual Result<void> hadamard(DevAddr x, DevAddr u, DevAddr s, DevAddr perm, DevAddr out,
                                        std::uint64_t n, std::uint64_t bs, std::uint64_t rows) = 0;
  /* 98 */ virtual Result<void> swiglu_q(DevAddr g, DevAddr u, std::uint64_t n, std::uint64_t rows,
                                        DevAddr out) = 0;
  /* 99 */ virtual Result<void> ssm_gates(DevAddr beta, DevAddr g, DevAddr dt_bias, DevAddr a, std::uint64_t n,
                                         std::int32_t nv) = 0;
  /* 100 */ virtual Result<void> conv_silu(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch,
                                          std::int32_t kw, std::int32_t nn, float eps) = 0;
  /* 101 */ virtual Result<void> deltanet_seq(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb,
                                             DevAddr ga, DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv,
                                             std::int32_t dk, std::int32_t dv, float scale, std::int32_t t,
                                             std::int32_t ych, DevAddr snap, std::int32_t nsnap) = 0;
  /* 102 */ virtual Result<void> conv_silu_multi(DevAddr qkv, DevAddr tab, std::span<const DevAddr> states,
                                                DevAddr w, DevAddr y, std::int32_t ch, std::int32_t kw, float eps);
  /* 103 */ virtual Result<void> deltanet_seq_multi(DevAddr y, DevAddr tab, std::span<const DevAddr> states,
                                                   DevAddr beta, DevAddr g, DevAddr o, std::int32_t nk,
                                                   std::int32_t nv, bool ilv, std::int32_t dk, std::int32_t dv,
                                                   float scale, std::int32_t ych);
  /* 104 */ virtual std::uint64_t state_snap_stride() const = 0;
  /* 105 */ virtual Result<void> deltanet(DevAddr y, DevAddr s, DevAddr beta, DevAddr g, DevAddr dtb, DevAddr ga,
                                         DevAddr o, std::int32_t nk, std::int32_t nv, bool ilv, std::int32_t dk,
                                         std::int32_t dv, float scale, std::int32_t t, std::int32_t ych,
                                         DevAddr snap, std::int32_t nsnap);
  /* 106 */ virtual Result<void> conv_state(DevAddr qkv, DevAddr state, DevAddr w, DevAddr y, std::int32_t ch,
                                           std::int32_t kw, std::int32_t t, DevAddr snap, std::int32_t nsnap) = 0;
  /* 107 */ virtual Result<void> dflash2_conv(DevAddr x, DevAddr dyn, DevAddr base, DevAddr out, std::int32_t h,
                                             std::int32_t gs, std::int32_t k, std::int32_t t, std::int32_t part) = 0;
  /* 108 */ virtual Result<void> attn_prefill(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out,
                                             DevAddr step, std::uint64_t t, std::uint64_t nh, std::int32_t nkv,
                                             std::uint64_t hd, float scale, DevAddr qm, std::int32_t mw);
  /* 109 */ virtual Result<void> attn_prefill_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out,
                                                DevAddr step, std::uint64_t t, std::uint64_t nh, std::int32_t nkv,
                                                std::uint64_t hd, float scale, DevAddr qm, std::int32_t mw,
                                                DevAddr sink, std::int32_t win) = 0;
  /* 110 */ virtual Result<void> qsa_pool(DevAddr ik, DevAddr ring, DevAddr pool, DevAddr w, DevAddr step,
                                         std::uint64_t t, std::int32_t n_rot, float base, float eps) = 0;
  /* 111 */ virtual Result<void> qsa_select(DevAddr q, DevAddr pool, DevAddr score, DevAddr sel, DevAddr mask,
                                           DevAddr step, std::int32_t r0, std::uint64_t rows, std::int32_t nbs,
                                           std::int32_t top, std::int32_t sst, std::int32_t mw) = 0;
  /* 112 */ virtual Result<void> moe_combine_seq(DevAddr x, DevAddr ye, DevAddr wts, DevAddr inv, std::int32_t k,
                                                DevAddr sh, DevAddr sg, std::uint64_t n, std::uint64_t t) = 0;
  /* 113 */ virtual Result<void> norm_gate(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads,
                                          float eps) = 0;
  // The two int8-copy forms answer the copy address they wrote (0: none).
  /* 114 */ virtual Result<DevAddr> norm_gate_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n,
                                                 std::uint64_t heads, float eps, DevAddr xq) = 0;
  /* 115 */ virtual Result<DevAddr> norm_gate_sigmoid_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n,
                                                         std::uint64_t heads, float eps, DevAddr xq) = 0;
  /* 116 */ virtual Result<void> hc_silu(DevAddr x, float sc, std::uint64_t n) = 0;
  /* 117 */ virtual Result<void> hc_mix(DevAddr xn, DevAddr g, DevAddr out, std::uint64_t n, std::uint32_t hc,
                                       std::uint64_t tokens) = 0;
  /* 118 */ virtual Result<void> hc_write(DevAddr r, DevAddr out, DevAddr inj, std::uint64_t n, std::uint32_t hc,
                                         std::uint64_t tokens, bool clear) = 0;
  /* 119 */ virtual Result<void> ple_gate(DevAddr key, DevAddr query, DevAddr value, DevAddr gated,
                                         std::uint64_t n, std::uint64_t streams, std::uint64_t tokens) = 0;
  /* 120 */ virtual Result<void> ple_conv(DevAddr r, DevAddr gated, DevAddr norm, DevAddr kw, DevAddr ring,
                                         DevAddr step, std::uint64_t d, std::uint64_t nt) = 0;
  /* 121 */ virtual Result<void> kv_store(DevAddr k, DevAddr v, DevAddr kc, DevAddr vc, std::uint64_t n,
                                         std::uint64_t ntok, DevAddr step, std::uint64_t hd) = 0;
  /* 122 */ virtual Result<void> attn_decode(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out,
                                            DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv,
                                            std::uint64_t hd, float scale, std::uint64_t nt);
  /* 123 */ virtual Result<DevAddr> attn_decode_xq(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out,
                                                   DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv,
                                                   std::uint64_t hd, float scale, std::int32_t gq_min,
                                                   std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst,
                                                   DevAddr sink, std::int32_t win) = 0;
  /* 124 */ virtual bool allows_xq() const = 0;
  /* 125 */ virtual Result<void> rms_norm_rope_batch(DevAddr qx, std::int32_t q_stride, DevAddr qw, DevAddr qo,
                                                    std::uint64_t qper, DevAddr x, DevAddr w, DevAddr out,
                                                    std::uint64_t per, std::uint64_t n, float eps,
                                                    std::uint64_t n_rot, DevAddr step, float base, DevAddr v,
                                                    DevAddr kvt, std::uint64_t nt) = 0;
  /* 126 */ virtual Result<void> attn_decode_kvt(DevAddr q, DevAddr qg, DevAddr out, DevAddr part, DevAddr step,
                                                std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                                std::uint64_t nt, DevAddr sink, std::int32_t win, DevAddr kvt,
                                                std::uint64_t ns1) = 0;
  /* 127 */ virtual Result<void> attn_decode_ex(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out,
                                               DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv,
                                               std::uint64_t hd, float scale, std::int32_t gq_min, std::uint64_t nt,
                                               DevAddr sink, std::int32_t win) = 0;
  /* 128 */ virtual Result<void> router_topk(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale,
                                            DevAddr ids, DevAddr wts, std::uint64_t tokens, bool sigmoid) = 0;
  /* 129 */ virtual Result<void> moe_route(DevAddr p, std::uint64_t n, std::uint64_t k, float extra_scale,
                                          DevAddr table, DevAddr ids, DevAddr wts, DevAddr slots, DevAddr wh,
                                          DevAddr h, DevAddr mb, std::uint64_t nh, std::uint64_t h_off, DevAddr step,
                                          std::uint64_t t, DevAddr pid, bool sigmoid) = 0;
  /* 130 */ virtual Result<void> moe_combine(DevAddr x, DevAddr ye, DevAddr w, std::uint64_t k, DevAddr sh,
                                            DevAddr sg, DevAddr mb, std::uint64_t y_off, DevAddr step,
                                            DevAddr slots, std::uint64_t n, std::uint64_t t) = 0;
  /* 131 */ virtual std::uint64_t max_step_tokens() const = 0;
  /* 132 */ virtual bool gpu_only_moe() const = 0;
  /* 133 */ virtual bool can_prefetch_moe() const = 0;
  /* 134 */ virtual Result<void> moe_prefetch(DevAddr ids, std::uint64_t k, DevAddr table, DevAddr base,
                                             std::uint64_t stride, std::uint64_t bytes) = 0;
  // Expert down projection of the routed experts (moe_gemv of `act`, one
  // row of `cols` values per product, into `ye`), then moe_combine into x.
  /* 135 */ virtual Result<void> moe_down_combine(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w,
                                                 std::uint64_t stride, DevAddr act, DevAddr xq, DevAddr ye,
                                                 DevAddr x, DevAddr wts, std::uint64_t k, DevAddr sh, DevAddr sg,
                                                 DevAddr mb, std::uint64_t y_off, DevAddr step, DevAddr slots,
                                                 std::uint64_t t);
};

// Number of operations of the interface.
inline constexpr int kBackendOperations = 136;

}  // namespace torvex

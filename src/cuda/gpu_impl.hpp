// cuda::Gpu, the CUDA implementation of Backend for one device. Internal to
// the cuda module and its tests; engines hold it as a Backend.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "backend/switches.hpp"
#include "cuda/device.hpp"
#include "cuda/driver.hpp"
#include "cuda/kernel_table.hpp"
#include "cuda/tier.hpp"

namespace torvex::cuda {

// The device's primary context and the driver errors that releases could not
// report; shared by the back end and every buffer it handed out.
struct DeviceContext {
  const Driver* driver = nullptr;
  CUdevice device = 0;
  CUcontext context = nullptr;
  std::mutex mu;
  std::optional<Error> pending;
  ~DeviceContext();

  // Reports a pending release error, then makes the context current.
  Result<void> enter();
  // Stores a release failure for the next operation to report.
  void keep_pending(const char* entry, CUresult r);
};

// A page-locked ring that stages uploads, so that callers may reuse their
// memory as soon as an upload returns.
struct StagingRing {
  std::uint8_t* base = nullptr;  // page-locked host memory
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  struct Chunk {
    std::uint64_t start, end;
    CUevent event;
  };
  std::deque<Chunk> in_flight;
};

// The module image of the filled-in kernel source for a device (compute
// capability, "sm_XY"): the NVRTC build with its cache, or a test's own.
using ModuleBuilder =
    std::function<Result<std::vector<std::uint8_t>>(const std::string& source, int major, int minor, const std::string&)>;

struct LaunchDims {
  std::uint32_t x = 1, y = 1, z = 1;
};

class Gpu final : public Backend {
 public:
  ~Gpu() override;

  // ---- Fields filled by cuda_open.
  std::shared_ptr<DeviceContext> ctx;
  ModuleBuilder module_builder;  // what opened this device's module, for share_device
  std::uint32_t index = 0;
  int major = 0, minor = 0;
  std::string name_text;
  std::string sm_arch;
  CudaTier tier = CudaTier::Ampere;
  CUstream main_stream = nullptr;
  CUstream side_stream = nullptr;
  KernelTable kernels;
  std::uint32_t kv_mode = 0;
  KvMode k_mode = KvMode::F16, v_mode = KvMode::F16;
  int smem_optin = 49152;
  int sm_count = 0;
  GpuKernelSwitches switches;
  bool int8_mma = false;
  bool dp4a_prefill = false;
  bool sm80_kernels = false;
  bool turing = false;
  bool stream_ordered_alloc = false;
  GpuBuffer one_byte, scratch_64k;
  GpuBuffer attn_part;  // decode attention partials when the caller gives none
  GpuBuffer mla_part;   // MLA split records, grown on demand; mla_mu from the size check to the last launch
  std::mutex mla_mu;
  StagingRing ring;          // 64 MiB, uploads of 256 KiB and more
  StagingRing small_ring;    // 4 MiB, smaller uploads
  CUevent staging_event = nullptr;
  CUevent sync_event = nullptr;
  CUevent extra_event = nullptr;

  // Tests: told the kernel and the argument widths of every launch.
  std::function<void(const std::string& kernel, const std::vector<std::uint32_t>& widths)> launch_observer;
  // Tests: each launch's kernel, grid and dynamic shared memory bytes.
  std::function<void(const std::string& kernel, LaunchDims grid, std::uint32_t shared)> shape_observer;

  // ---- State kept between operations.
  // -1 default, -2 inside beside, 0 or more inside parallel (launch count).
  std::int64_t stream_mode = -1;
  struct KeptGraph {
    CUgraph graph;
    CUgraphExec exec;
  };
  std::mutex graph_mu;
  std::map<GraphKey, KeptGraph> graph_cache;
  std::mutex beside_mu;
  std::optional<CUevent> pending_beside;
  std::mutex staging_mu;
  // The products over many positions: the quantiser lock, the last int8 and
  // half-precision copies of an input, the scratch buffers (made on first
  // use, two halves each: main stream, side stream).
  std::mutex quant_mu;
  struct QuantQ8Cache {
    GpuBuffer buffer;
    bool valid = false;
    DevAddr x = 0;
    std::int32_t x_stride = 0;
    std::uint64_t rows = 0, cols = 0;
  } q8_cache;
  std::mutex f16_mu;
  struct HalfCache {
    bool valid = false;
    DevAddr x = 0;
    std::int32_t x_stride = 0;
    std::uint64_t nd = 0, cols = 0;
    DevAddr dst = 0;
  } f16_cache;
  GpuBuffer small_batch_scratch, half_input, split_partials, split_counters;
  // The rotary tables: a frequency table per (base bits, n_rot), the pairs
  // asked for while the main stream was capturing, the (sine, cosine) table.
  std::mutex rope_mu;
  std::map<std::pair<std::uint32_t, std::uint32_t>, GpuBuffer> rope_freqs;
  std::vector<std::pair<float, std::uint32_t>> rope_pending;
  GpuBuffer rope_cs_table;

  // ---- Launch conventions.
  // The stream of the next launch (advances the mode inside parallel).
  CUstream launch_stream();
  // The stream uploads go to.
  CUstream upload_stream() const { return stream_mode == -1 ? main_stream : side_stream; }
  // Looks the kernel up, queues it, then runs the synchronous check.
  Result<void> launch_kernel(const std::string& kernel, LaunchDims grid, LaunchDims block, std::uint32_t shared,
                             std::vector<void*> args);
  // With TORVEX_CUDA_SYNC: waits for the main, then the side stream.
  Result<void> sync_check(const std::string& kernel);
  // The loaded kernel of that name; a name the table lacks is a broken
  // invariant and stops the process.
  CUfunction cuda_kernel(const std::string& kernel) const;
  // Records the sync event on the main stream and polls it.
  Result<void> wait_main_stream();
  // `waiter` waits for all work queued so far on `signaller`.
  Result<void> join(CUstream waiter, CUstream signaller);

  // ---- Backend.
  std::string_view name() const override { return "cuda"; }
  std::string device_name() const override { return name_text; }
  Result<std::unique_ptr<Backend>> share_device() override;
  Result<GpuBuffer> alloc(std::uint64_t n) override;
  Result<GpuBuffer> alloc_mapped(std::uint64_t n) override;
  // Decode attention over mapped host caches by the CPU (host_attention.cpp).
  TORVEX_OP_host_attention(TORVEX_BACKEND_OVERRIDE)
  // The process's host-attention mailbox, built by the first mapped
  // allocation (and its thread with TORVEX_HA_MAILBOX).
  Result<void> build_host_attn_mailbox();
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
  bool can_overlap() const override { return true; }
  bool use_mmq(QuantType type) const override;
  bool no_int8_mma() const override { return !int8_mma; }
  Result<PinnedBuffer> alloc_pinned(std::uint64_t words) override;
  std::optional<PinnedBuffer> alloc_host(std::uint64_t n) override;
  std::uint64_t k_row_words(std::uint64_t n) const override { return kv_mode_words(k_mode, n); }
  std::uint64_t v_row_words(std::uint64_t n) const override { return kv_mode_words(v_mode, n); }
  bool use_mmq_moe(QuantType type) const override;
  bool has_expert_pool() const override { return true; }
  std::uint64_t state_snap_stride() const override { return 1; }
  bool allows_xq() const override { return true; }
  std::uint64_t max_step_tokens() const override { return 4; }
  bool gpu_only_moe() const override { return true; }
  bool can_prefetch_moe() const override { return true; }

  // The kernel operations without kernels yet (refused in gpu_ops.cpp).
#define TORVEX_CUDA_PENDING(op) TORVEX_OP_##op(TORVEX_BACKEND_OVERRIDE)
#include "cuda/ops_pending.inc"
#undef TORVEX_CUDA_PENDING

  // The kernel operations with kernels: the norms and the quantiser
  // (ops_norm.cpp).
  TORVEX_OP_quant_xq(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rms_norm(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rms_norm_ex(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_argmax(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_l2_norm(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_hadamard(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_norm_gate(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_norm_gate_xq(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_norm_gate_sigmoid_xq(TORVEX_BACKEND_OVERRIDE)
  // The activations, hyper-connection, per-layer-embedding and Inkling 2
  // controller operations (ops_act.cpp).
  TORVEX_OP_add(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_swiglu(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_swiglu_clamp(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_softcap(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_situ(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_situ_q(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_swiglu_q(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_hc_silu(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_hc_mix(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_hc_write(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ple_gate(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ple_conv(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_mix_batch(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_ctrl_batch(TORVEX_BACKEND_OVERRIDE)
  // The rotary embeddings (ops_rope.cpp).
  TORVEX_OP_rope_range(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ds_rope(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rms_norm_rope(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rms_norm_rope_kv(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rms_norm_rope_qkv(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rms_norm_rope_batch(TORVEX_BACKEND_OVERRIDE)
  // The key/value cache store (ops_kv.cpp).
  TORVEX_OP_kv_store(TORVEX_BACKEND_OVERRIDE)
  // Decode and prompt attention (ops_attn.cpp): the operations and the routine behind
  // them; `part` 0 uses the back end's own scratch.
  TORVEX_OP_attn_decode_xq(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_attn_decode_ex(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_attn_decode_kvt(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_attn_prefill_ex(TORVEX_BACKEND_OVERRIDE)
  // The delta-net gates and recurrence and the causal convolutions
  // (ops_recurrent.cpp).
  TORVEX_OP_ssm_gates(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_deltanet_seq(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_deltanet_seq_multi(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_conv_silu(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_conv_silu_multi(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_conv_state(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_dflash2_conv(TORVEX_BACKEND_OVERRIDE)
  // Expert routing, prefetch and combines (ops_moe.cpp).
  TORVEX_OP_router_topk(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_moe_route(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_moe_prefetch(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_moe_combine(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_moe_combine_seq(TORVEX_BACKEND_OVERRIDE)
  // The vision tower's operations (ops_vision.cpp).
  TORVEX_OP_vit_norm(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_vit_bias(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_vit_rope(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_vit_attn(TORVEX_BACKEND_OVERRIDE)
  // Attention over key lists and the indexers (ops_sparse.cpp).
  TORVEX_OP_attn_sel(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_idx_score(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_qsa_pool(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_qsa_select(TORVEX_BACKEND_OVERRIDE)
  // Inkling 2 convolutions, router and expert pool (ops_ink_pool.cpp).
  TORVEX_OP_ink_conv(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_conv_batch(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_route(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_slots(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_ffn_sum_mb(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_ffn_sum_batch(TORVEX_BACKEND_OVERRIDE)
  // Latent attention (ops_mla.cpp).
  TORVEX_OP_mla_attn(TORVEX_BACKEND_OVERRIDE)
  Result<void> cuda_attn_decode(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step,
                                std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                std::int32_t gq_min, std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst,
                                DevAddr sink, std::int32_t win, DevAddr kvt, std::uint64_t ns1);
  // The matrix-vector products and the row dequantisation (gpu_products.cpp).
  TORVEX_OP_gemv(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_gemvn(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_gemvn_qx(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_gemv_pair(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_dequant(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_moe_gemv(TORVEX_BACKEND_OVERRIDE)
  // The Inkling 2 ring cache: row clip and store, decode and prompt
  // attention (ops_ink_ring.cpp).
  TORVEX_OP_ink_clip_n(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_clip_pos(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_attn(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_attn2(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_ink_attn_prefill(TORVEX_BACKEND_OVERRIDE)
  // The chunk kernel and merge behind ink_attn (pos_ptr 0) and ink_attn2;
  // `keys` sizes the chunk grid.
  Result<void> ink_attn_launch(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias,
                               DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at, std::int32_t ring,
                               DevAddr pos_ptr, std::int32_t keys, std::uint64_t nh, std::int32_t nkv, std::int32_t hd,
                               std::int32_t nr, std::int32_t ext);
  // The products over many positions and their int8 input copy (gpu_gemm.cpp).
  TORVEX_OP_gemm(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_gemm_view(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_quant_q8(TORVEX_BACKEND_OVERRIDE)

  // Queues `kernel` with the arguments given, each passed with its own
  // width (DevAddr and u64 as 64 bits, int32/uint32/float as 32).
  template <class... A>
  Result<void> launch(const std::string& kernel, LaunchDims grid, LaunchDims block, std::uint32_t shared, A... args) {
    static_assert(((sizeof(A) == 4 || sizeof(A) == 8) && ...), "kernel arguments are 32 or 64 bits wide");
    if (launch_observer) launch_observer(kernel, {static_cast<std::uint32_t>(sizeof(A))...});
    if (shape_observer) shape_observer(kernel, grid, shared);
    return launch_kernel(kernel, grid, block, shared, std::vector<void*>{static_cast<void*>(&args)...});
  }

 private:
  Result<void> staged_upload(StagingRing& r, const std::uint8_t* src, std::uint64_t n, CUdeviceptr dst,
                             std::uint64_t chunk_limit, CUstream stream);
};

// A launch grid or block of x by y by z (each taken to 32 bits), and the low
// 32 bits of a count as the kernel's int parameter.
inline LaunchDims dims3(std::uint64_t x, std::uint64_t y = 1, std::uint64_t z = 1) {
  return LaunchDims{static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(z)};
}
inline std::int32_t lo32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The process-wide synchronous-check switch (TORVEX_CUDA_SYNC present, read
// once).
bool cuda_sync_enabled();

// The open steps after the driver answered, for a device known to the
// driver; shared by cuda_open and share_device.
Result<std::unique_ptr<Gpu>> open_gpu(std::uint32_t device);

// open_gpu over a given driver table and module builder (the host execution
// of the tests opens the back end this way).
Result<std::unique_ptr<Gpu>> open_gpu_on(const Driver* d, std::uint32_t device, const ModuleBuilder& build);

// What the cache rows of a key and a value mode need of the head width hd
// (n values a token): the refusal kv_store gives before launching.
Result<void> check_kv_head(KvMode k_mode, KvMode v_mode, std::uint64_t n, std::uint64_t hd);

// Query heads one block of the grouped decode attention kernel serves.
std::uint64_t decode_group_size(std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd);

// The device table of rotation frequencies of (base, n_rot), made on first
// request and kept; none while the main stream is capturing a graph (the
// pair is queued for Gpu::graph to make after the capture).
Result<std::optional<DevAddr>> cuda_rope_freq(Gpu& gpu, float base, std::uint32_t n_rot);

// The step's (sine, cosine) table of every token and angle from the
// frequency table `fr`; none, with nothing queued, unless the table exists,
// nt · (n_rot / 2) lies in 1 .. 131072, fr is given and the call is outside
// parallel and beside.
Result<std::optional<DevAddr>> cuda_rope_cs(Gpu& gpu, DevAddr step, DevAddr kvt, std::uint32_t nt, std::uint32_t n_rot,
                                            DevAddr fr);

}  // namespace torvex::cuda

// The HIP implementation of Backend for one AMD GPU: the object hip_open
// returns, its streams, event ring, kernel table, staging ring, registered
// host ranges and graph cache. For the module's sources and its tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "backend/switches.hpp"
#include "hip/runtime.hpp"

namespace torvex::hip {

inline constexpr std::uint32_t kEventRing = 64;
inline constexpr std::uint64_t kStagingBytes = 67108864;
inline constexpr std::uint64_t kStagedFrom = 262144;
inline constexpr std::uint64_t kArgmaxScratchBytes = 32768;

// A runtime event with its own hold on the runtime; destroyed with it.
struct HipEvent {
  std::shared_ptr<const HipApi> api;
  hipEvent_t event = nullptr;
  HipEvent() = default;
  HipEvent(std::shared_ptr<const HipApi> a, hipEvent_t e) : api(std::move(a)), event(e) {}
  HipEvent(HipEvent&& o) noexcept : api(std::move(o.api)), event(std::exchange(o.event, nullptr)) {}
  HipEvent& operator=(HipEvent&&) = delete;
  ~HipEvent();
};

// An event created with flags 2 (no timing), failure named "hipEventCreate".
Result<HipEvent> create_event(const std::shared_ptr<const HipApi>& api);

// A captured graph and its instantiation.
struct GraphEntry {
  std::shared_ptr<const HipApi> api;
  hipGraphExec_t exec = nullptr;
  hipGraph_t graph = nullptr;
  GraphEntry(std::shared_ptr<const HipApi> a, hipGraphExec_t e, hipGraph_t g) : api(std::move(a)), exec(e), graph(g) {}
  GraphEntry(const GraphEntry&) = delete;
  GraphEntry& operator=(const GraphEntry&) = delete;
  ~GraphEntry();
};

// A host range registered with the device: start and end on 4096-byte
// pages, the registered address the start.
struct RegisteredRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t registered = 0;
};

// A chunk of the staging ring still being copied: [start, end) and the
// event recorded after its copy.
struct InFlight {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  HipEvent event;
};

// The 64 MiB pinned staging ring: freed first, then the events still queued.
struct StagingRing {
  std::shared_ptr<const HipApi> api;
  void* host = nullptr;
  DevAddr device = 0;
  std::uint64_t write = 0;
  std::deque<InFlight> queue;
  StagingRing() = default;
  StagingRing(const StagingRing&) = delete;
  StagingRing& operator=(const StagingRing&) = delete;
  ~StagingRing();
};

// The rotary frequency tables by (base bits, rotary width), and the
// requests made while the main stream was capturing.
struct RopeTables {
  std::map<std::pair<std::uint32_t, std::uint64_t>, GpuBuffer> tables;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pending;
};

// The launch shape: grid, block, dynamic shared memory.
struct LaunchShape {
  std::uint32_t gx = 1, gy = 1, gz = 1;
  std::uint32_t bx = 1, by = 1, bz = 1;
  std::uint32_t smem = 0;
};

class HipBackend final : public Backend {
 public:
  explicit HipBackend(std::shared_ptr<const HipApi> api, std::uint64_t device);
  ~HipBackend() override;
  HipBackend(const HipBackend&) = delete;
  HipBackend& operator=(const HipBackend&) = delete;

  // Opening steps 15 to 22 over the code object; the first failure ends it.
  Result<void> build(const std::vector<std::uint8_t>& code, std::uint64_t smem, std::string gfx_arch);

  // Launches a kernel of the table on the main stream; `args` are the
  // addresses of the argument values in the kernel's parameter order.
  Result<void> hip_launch(const std::string& name, const LaunchShape& shape, std::vector<void*> args);

  // Device memory of max(n, 1) bytes, not initialised.
  Result<GpuBuffer> hip_malloc(std::uint64_t n);

  // The rotary frequency table of (base, n_rot): its address, or none while
  // the main stream captures (the request is kept for after the capture) or
  // when building it failed (`error` then holds why).
  std::optional<DevAddr> hip_rope_freq(float base, std::uint64_t n_rot, Result<void>& error);
  // Builds the tables requested during a capture; true when there were any.
  Result<bool> build_pending_rope_tables();
  std::size_t rope_pending();

  std::uint64_t smem_per_block() const { return smem_per_block_; }
  const std::string& gfx_arch() const { return gfx_arch_; }
  const std::optional<std::string>& pci_bus_id() const { return pci_bus_id_; }
  const GpuKernelSwitches& kernel_flags() const { return kernel_flags_; }
  std::uint32_t kv_mode() const { return kv_mode_; }
  KvMode k_mode() const { return k_mode_; }
  KvMode v_mode() const { return v_mode_; }
  bool graphs_off() const { return graphs_off_.load(); }
  std::size_t kernel_count() const { return kernels_.size(); }
  std::size_t cached_graphs();

  // ---- Identity, memory, ordering, queries.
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
  Result<void> upload_side(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) override;
  Result<bool> register_host(const void* host, std::uint64_t n) override;
  Result<GpuEvent> record_side() override;
  Result<void> wait_main(GpuEvent event) override;
  Result<GpuEvent> record_main() override;
  Result<void> wait_side(GpuEvent event) override;
  Result<void> graph(GraphKey key, const WorkFn& work) override;
  void drop_graph(GraphKey key) override;
  Result<void> drop_graphs() override;
  bool use_mmq(QuantType type) const override;
  Result<PinnedBuffer> alloc_pinned(std::uint64_t words) override;
  std::uint64_t k_row_words(std::uint64_t n) const override;
  std::uint64_t v_row_words(std::uint64_t n) const override;
  bool use_mmq_moe(QuantType type) const override;
  Result<void> quant_q8(const DeviceMatrix& w, std::uint64_t rows, DevAddr x, std::int32_t x_stride) override;
  bool has_gemv_rows() const override;
  bool has_expert_pool() const override;
  std::uint64_t state_snap_stride() const override;
  bool allows_xq() const override;
  std::uint64_t max_step_tokens() const override;
  bool gpu_only_moe() const override;
  bool can_prefetch_moe() const override;

  // ---- The kernel operations, and the defaults this back end launches itself.
  TORVEX_BACKEND_OPS(TORVEX_BACKEND_KERNEL_OVERRIDE)
  TORVEX_OP_rms_norm_rows(TORVEX_BACKEND_OVERRIDE)
  TORVEX_OP_rms_norm_rope_qkv(TORVEX_BACKEND_OVERRIDE)

 private:
  // The frequency table for a fused rotation, or 0 while capturing.
  Result<DevAddr> rope_table_for(float base, std::uint64_t n_rot);
  Result<void> hip_attn_decode(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step,
                               std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::int32_t gq_min,
                               std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst, DevAddr sink,
                               std::int32_t win, DevAddr kvt, std::uint64_t ns1);
  Result<void> ink_attn_launch(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias,
                               DevAddr sc, DevAddr out, std::int32_t rows, std::int32_t at, std::int32_t ring,
                               DevAddr pos_ptr, std::int32_t keys, std::uint64_t nh, std::int32_t nkv, std::int32_t hd,
                               std::int32_t nr, std::int32_t ext);
  Result<void> hip_upload(hipStream_t stream, const void* host, std::uint64_t n, const GpuBuffer& dst,
                          std::uint64_t offset);
  Result<void> upload_staged(hipStream_t stream, const std::uint8_t* src, std::uint64_t n, DevAddr dst);
  bool registered_covers(std::uint64_t start, std::uint64_t end);
  Result<GpuEvent> record_on(hipStream_t stream);
  Result<void> wait_on(hipStream_t stream, GpuEvent event);
  Result<void> sync_both();
  Result<void> give_up_graphs(const Error& why, const WorkFn& work);

  // Owning fields, released in this order after the teardown (members go
  // in reverse declaration order).
  StagingRing staging_;
  std::mutex staging_mutex_;
  RopeTables rope_tables_;
  std::mutex rope_mutex_;
  std::map<GraphKey, std::unique_ptr<GraphEntry>> graphs_;
  std::mutex graphs_mutex_;
  GpuBuffer argmax_scratch_;
  // Decode attention's partial results when the caller gives none; used on
  // the main stream only, like every launch.
  GpuBuffer attn_part_;
  std::optional<std::string> pci_bus_id_;
  std::string gfx_arch_;
  std::unordered_map<std::string, hipFunction_t> kernels_;
  std::vector<RegisteredRange> registered_;
  std::shared_mutex registered_mutex_;
  std::vector<HipEvent> events_;
  // Recorded after each allocation's fill for the side stream to wait on;
  // apart from the ring, so that fills never re-record a caller's slot.
  std::optional<HipEvent> fill_event_;
  std::shared_ptr<const HipApi> api_;

  // Plain fields.
  std::uint64_t device_ = 0;
  hipStream_t main_stream_ = nullptr;
  hipStream_t side_stream_ = nullptr;
  std::atomic<std::uint64_t> event_counter_{0};
  std::uint64_t smem_per_block_ = 0;
  GpuKernelSwitches kernel_flags_{};
  std::uint32_t kv_mode_ = 0;
  KvMode k_mode_ = KvMode::F16;
  KvMode v_mode_ = KvMode::F16;
  std::atomic<bool> graphs_off_{false};
};

// The graph switch, read once per process: off under TORVEX_NO_GRAPH (any
// value) or TORVEX_HIP_GRAPH exactly "0".
bool hip_graphs_on();

}  // namespace torvex::hip

// The HIP back-end object: the rest of opening (streams, event ring, kernel
// table, scratch and staging ring), the launch, memory and copies with the
// staging ring, the event ring, graphs and the teardown.
#include "hip/backend.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "hip/hip.hpp"
#include "hip/unit.hpp"

namespace torvex::hip {

namespace {

constexpr unsigned kStreamNonBlocking = 1;
constexpr unsigned kEventNoTiming = 2;
constexpr unsigned kHostMallocMapped = 3;
constexpr unsigned kRegisterPortableReadOnly = 9;
constexpr unsigned kRegisterPortable = 1;
constexpr int kCaptureThreadLocal = 1;
constexpr std::uint64_t kPage = 4096;

bool trace_launches() {
  static const bool on = run_switch("TORVEX_HIP_TRACE").has_value();
  return on;
}

// With this on, hip_launch waits after each kernel, so an error that shows only while the kernel
// runs is reported under that kernel's name instead of by a later call.
bool sync_launches() {
  static const bool on = run_switch("TORVEX_HIP_SYNC").has_value();
  return on;
}

void* as_ptr(DevAddr a) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(a)); }
DevAddr as_addr(const void* p) { return static_cast<DevAddr>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

bool hip_graphs_on() {
  static const bool on = [] {
    if (run_switch("TORVEX_NO_GRAPH")) return false;
    const auto v = unicode_switch("TORVEX_HIP_GRAPH");
    return !(v && *v == "0");
  }();
  return on;
}

HipEvent::~HipEvent() {
  if (event) api->hipEventDestroy(event);
}

Result<HipEvent> create_event(const std::shared_ptr<const HipApi>& api) {
  hipEvent_t e = nullptr;
  TRY(hip_check(*api, api->hipEventCreateWithFlags(&e, kEventNoTiming), "hipEventCreate"));
  return HipEvent(api, e);
}

GraphEntry::~GraphEntry() {
  if (exec) api->hipGraphExecDestroy(exec);
  if (graph) api->hipGraphDestroy(graph);
}

StagingRing::~StagingRing() {
  if (host) api->hipHostFree(host);
  // The queued events go after the ring, with the members.
}

HipBackend::HipBackend(std::shared_ptr<const HipApi> api, std::uint64_t device)
    : api_(std::move(api)), device_(device) {
  // The ring's destructor frees through its own api pointer, so this must be set before build puts
  // memory in staging_.host.
  staging_.api = api_;
  k_mode_ = kv_mode_k();
  v_mode_ = kv_mode_v();
  kv_mode_ = k_mode_ == v_mode_ ? static_cast<std::uint32_t>(k_mode_) : kKvModeMixed;
}

// Queued copies may still read the staging ring or registered host ranges, so both streams are
// drained before those are released. Null streams are skipped, as build can fail before creating
// them.
HipBackend::~HipBackend() {
  const HipApi& a = *api_;
  if (side_stream_) (void)a.hipStreamSynchronize(side_stream_);
  if (main_stream_) (void)a.hipStreamSynchronize(main_stream_);
  std::shared_lock lock(registered_mutex_);
  for (const RegisteredRange& r : registered_) (void)a.hipHostUnregister(as_ptr(r.registered));
}

// Must succeed before launches, copies or alloc, which need the streams, events, kernel table and
// ring made here. A failure returns at once and leaves the object partly filled.
Result<void> HipBackend::build(const std::vector<std::uint8_t>& code, std::uint64_t smem, std::string gfx_arch) {
  const HipApi& a = *api_;
  smem_per_block_ = smem;
  gfx_arch_ = std::move(gfx_arch);
  TRY(hip_check(a, a.hipStreamCreateWithFlags(&main_stream_, kStreamNonBlocking), "hipStreamCreate"));
  TRY(hip_check(a, a.hipStreamCreateWithFlags(&side_stream_, kStreamNonBlocking), "hipStreamCreate(side)"));
  events_.reserve(kEventRing);
  for (std::uint32_t i = 0; i < kEventRing; ++i) events_.push_back(TRY(create_event(api_)));
  fill_event_.emplace(TRY(create_event(api_)));

  hipModule_t module = nullptr;
  TRY(hip_check(a, a.hipModuleLoadData(&module, code.data()), "hipModuleLoadData"));
  for (const std::string& kernel : kernel_name_list(false, false)) {
    hipFunction_t fn = nullptr;
    TRY(hip_check(a, a.hipModuleGetFunction(&fn, module, kernel.c_str()),
                  fmt::format("hipModuleGetFunction({})", kernel)));
    if (auto wish = kernel_dynamic_smem(kernel)) TRY(hip_opt_in_shared(a, fn, kernel, wish->bytes, smem));
    kernels_.emplace(kernel, fn);
  }

  argmax_scratch_ = TRY(hip_malloc(kArgmaxScratchBytes));

  void* ring = nullptr;
  TRY(hip_check(a, a.hipHostMalloc(&ring, kStagingBytes, kHostMallocMapped), "hipHostMalloc(ring)"));
  // Stored before the next call that can fail, so that the ring's destructor frees the memory if
  // the device address cannot be had.
  staging_.host = ring;
  void* ring_device = nullptr;
  TRY(hip_check(a, a.hipHostGetDevicePointer(&ring_device, ring, 0), "hipHostGetDevicePointer(ring)"));
  staging_.device = as_addr(ring_device);

  pci_bus_id_ = hip_pci_bus_id(a, static_cast<int>(device_));
  kernel_flags_ = hip_kernel_flags();
  return {};
}

// The launch is only queued: success means HIP accepted it, not that the kernel has finished.
// While graph() is capturing, it is recorded instead of run.
Result<void> HipBackend::hip_launch(const std::string& name, const LaunchShape& s, std::vector<void*> args) {
  auto it = kernels_.find(name);
  if (it == kernels_.end()) return fail("HIP kernel {} is not loaded", name);
  if (trace_launches())
    fmt::print(stderr, "hip launch {} grid ({}, {}, {}) block ({}, {}, {}) smem {}\n", name, s.gx, s.gy, s.gz, s.bx,
               s.by, s.bz, s.smem);
  const HipApi& a = *api_;
  if (hipError_t r = a.hipModuleLaunchKernel(it->second, s.gx, s.gy, s.gz, s.bx, s.by, s.bz, s.smem, main_stream_,
                                             args.data(), nullptr);
      r != 0)
    return fail("{}: {}", name, hip_error_text(a, r));
  if (sync_launches())
    if (hipError_t r = a.hipStreamSynchronize(main_stream_); r != 0)
      return fail("kernel {} failed: {}", name, hip_error_text(a, r));
  return {};
}

// A request for 0 bytes becomes 1, and b.len carries the raised length. The deleter keeps its own
// hold on the runtime table, so a buffer may outlive the back end that made it.
Result<GpuBuffer> HipBackend::hip_malloc(std::uint64_t n) {
  const std::uint64_t len = std::max<std::uint64_t>(n, 1);
  void* p = nullptr;
  TRY(hip_check(*api_, api_->hipMalloc(&p, len), "hipMalloc"));
  GpuBuffer b;
  b.owner = std::shared_ptr<void>(p, [api = api_](void* q) { api->hipFree(q); });
  b.addr = as_addr(p);
  b.len = len;
  return b;
}

// ---- Identity and queries.

std::string_view HipBackend::name() const { return "hip"; }
std::string HipBackend::device_name() const { return hip_device_name(*api_, static_cast<int>(device_)); }
Result<std::unique_ptr<Backend>> HipBackend::share_device() {
  return fail("backend {} does not support device sharing", "hip");
}
std::uint64_t HipBackend::k_row_words(std::uint64_t n) const { return kv_mode_words(k_mode_, n); }
std::uint64_t HipBackend::v_row_words(std::uint64_t n) const { return kv_mode_words(v_mode_, n); }
bool HipBackend::use_mmq(QuantType) const { return false; }
bool HipBackend::use_mmq_moe(QuantType) const { return false; }
Result<void> HipBackend::quant_q8(const DeviceMatrix&, std::uint64_t, DevAddr, std::int32_t) { return {}; }
bool HipBackend::has_gemv_rows() const { return false; }
bool HipBackend::has_expert_pool() const { return true; }
std::uint64_t HipBackend::state_snap_stride() const { return 1; }
bool HipBackend::allows_xq() const { return true; }
std::uint64_t HipBackend::max_step_tokens() const { return 4; }
bool HipBackend::gpu_only_moe() const { return true; }
bool HipBackend::can_prefetch_moe() const { return false; }

// ---- Memory and copies.

Result<GpuBuffer> HipBackend::alloc(std::uint64_t n) {
  GpuBuffer b = TRY(hip_malloc(n));
  TRY(hip_check(*api_, api_->hipMemsetAsync(as_ptr(b.addr), 0, b.len, main_stream_), "hipMemsetAsync"));
  // The fill runs on the main stream; side uploads into the fresh buffer
  // must come after it, so the side stream waits for it too.
  TRY(hip_check(*api_, api_->hipEventRecord(fill_event_->event, main_stream_), "hipEventRecord"));
  TRY(hip_check(*api_, api_->hipStreamWaitEvent(side_stream_, fill_event_->event, 0), "hipStreamWaitEvent"));
  return b;
}

// Queued on the main stream with no event for the side stream, unlike alloc: an upload_side into
// the same buffer has to be ordered by record_main and wait_side.
Result<void> HipBackend::zero(const GpuBuffer& buffer) {
  return hip_check(*api_, api_->hipMemsetAsync(as_ptr(buffer.addr), 0, buffer.len, main_stream_), "hipMemsetAsync");
}

Result<void> HipBackend::upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) {
  return hip_upload(main_stream_, host, n, dst, offset);
}

Result<void> HipBackend::upload_side(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) {
  return hip_upload(side_stream_, host, n, dst, offset);
}

// A single range must hold all of [start, end). With [4096, 8192) and [8192, 12288) registered, a
// request for 6000 to 9000 is not covered, although the two ranges together contain it.
bool HipBackend::registered_covers(std::uint64_t start, std::uint64_t end) {
  std::shared_lock lock(registered_mutex_);
  return std::any_of(registered_.begin(), registered_.end(),
                     [&](const RegisteredRange& r) { return r.start <= start && end <= r.end; });
}

Result<void> HipBackend::hip_upload(hipStream_t stream, const void* host, std::uint64_t n, const GpuBuffer& dst,
                                    std::uint64_t offset) {
  if (!buffer_range_ok(n, offset, dst.len)) return fail(upload_range_error(n, offset, dst.len));
  const std::uint64_t start = as_addr(host);
  // 262143 bytes skip the ring; 262144 take it unless the source is registered. A copy from
  // registered memory may still be reading after this returns, so those bytes must stay unchanged
  // until it has finished.
  if (n < kStagedFrom || registered_covers(start, start + n))
    return hip_check(*api_, api_->hipMemcpyAsync(as_ptr(dst.addr + offset), host, n, kMemcpyHostToDevice, stream),
                     "hipMemcpyAsync(htod)");
  return upload_staged(stream, static_cast<const std::uint8_t*>(host), n, dst.addr + offset);
}

// On success the caller's memory is no longer needed, though device copies may still be running.
// With the write offset at 0, 150 MiB goes as 64, 64 and 22 MiB, each placed at offset 0, so the
// second and third wait for the one before.
Result<void> HipBackend::upload_staged(hipStream_t stream, const std::uint8_t* src, std::uint64_t n, DevAddr dst) {
  const HipApi& a = *api_;
  // Uploads on both streams share one ring, so the lock covers its write offset, queue and bytes
  // for the whole upload.
  std::lock_guard lock(staging_mutex_);
  StagingRing& ring = staging_;
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t len = std::min(n - done, kStagingBytes);
    std::uint64_t e = ring.write;
    // A chunk is never split across the end. With write at 48 MiB and len 32 MiB, 80 exceeds 64,
    // so the chunk takes [0, 32 MiB) and the tail is left unused this round.
    if (e + len > kStagingBytes) e = 0;
    auto overlaps = [&] {
      return std::any_of(ring.queue.begin(), ring.queue.end(),
                         [&](const InFlight& f) { return f.start < e + len && e < f.end; });
    };
    // Retires chunks oldest first until none in flight touches [e, e + len); otherwise the memcpy
    // below could overwrite bytes a copy has yet to read. An empty queue never overlaps, so
    // front() is always valid.
    while (overlaps()) {
      TRY(hip_check(a, a.hipEventSynchronize(ring.queue.front().event.event), "hipEventSynchronize"));
      ring.queue.pop_front();
    }
    std::memcpy(static_cast<std::uint8_t*>(ring.host) + e, src + done, len);
    TRY(hip_check(a,
                  a.hipMemcpyAsync(as_ptr(dst + done), as_ptr(ring.device + e), len, kMemcpyHostToDevice, stream),
                  "hipMemcpyAsync(htod ring)"));
    HipEvent ev = TRY(create_event(api_));
    TRY(hip_check(a, a.hipEventRecord(ev.event, stream), "hipEventRecord"));
    ring.queue.push_back(InFlight{e, e + len, std::move(ev)});
    ring.write = e + len;
    done += len;
  }
  return {};
}

Result<void> HipBackend::download(const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) {
  if (!buffer_range_ok(n, offset, src.len)) return fail(download_range_error(n, offset, src.len));
  // Draining both streams first makes uploads and kernels already queued on either one show in the
  // bytes read. The copy itself blocks, so host is filled when this returns success.
  TRY(sync_both());
  return hip_check(*api_, api_->hipMemcpy(host, as_ptr(src.addr + offset), n, kMemcpyDeviceToHost),
                   "hipMemcpyAsync(dtoh)");
}

Result<void> HipBackend::copy(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst,
                              std::uint64_t dst_offset, std::uint64_t n) {
  if (!buffer_range_ok(n, src_offset, src.len) || !buffer_range_ok(n, dst_offset, dst.len))
    return fail(copy_range_error(n));
  return hip_check(*api_,
                   api_->hipMemcpyAsync(as_ptr(dst.addr + dst_offset), as_ptr(src.addr + src_offset), n,
                                        kMemcpyDeviceToDevice, main_stream_),
                   "hipMemcpyAsync(dtod)");
}

Result<bool> HipBackend::register_host(const void* host, std::uint64_t n) {
  const std::uint64_t addr = as_addr(host);
  if (registered_covers(addr, addr + n)) return true;
  // Rounded out to whole pages: address 5000 with 4000 bytes gives start 4096 and end 12288, so
  // 8192 bytes are registered.
  const std::uint64_t start = addr / kPage * kPage;
  const std::uint64_t end = (addr + n + kPage - 1) / kPage * kPage;
  const HipApi& a = *api_;
  // Read-only registration is tried first; if it is refused the plain form is tried, and only that
  // second error is returned.
  if (a.hipHostRegister(as_ptr(start), end - start, kRegisterPortableReadOnly) != 0)
    TRY(hip_check(a, a.hipHostRegister(as_ptr(start), end - start, kRegisterPortable), "hipHostRegister"));
  std::unique_lock lock(registered_mutex_);
  registered_.push_back(RegisteredRange{start, end, start});
  return true;
}

Result<PinnedBuffer> HipBackend::alloc_pinned(std::uint64_t words) {
  const std::uint64_t len = std::max<std::uint64_t>(words, 1) * 4;
  const HipApi& a = *api_;
  void* host = nullptr;
  TRY(hip_check(a, a.hipHostMalloc(&host, len, kHostMallocMapped), "hipHostMalloc"));
  std::shared_ptr<void> owner(host, [api = api_](void* p) { api->hipHostFree(p); });
  std::memset(host, 0, len);
  void* device = nullptr;
  TRY(hip_check(a, a.hipHostGetDevicePointer(&device, host, 0), "hipHostGetDevicePointer"));
  PinnedBuffer p;
  p.owner = std::move(owner);
  p.addr = as_addr(device);
  p.len = len;
  p.host = host;
  return p;
}

Result<MemInfo> HipBackend::mem_info() {
  std::size_t free = 0, total = 0;
  TRY(hip_check(*api_, api_->hipMemGetInfo(&free, &total), "hipMemGetInfo"));
  MemInfo m{free, total};
  // Takes the smaller figure: 20 GiB free by HIP and 18 GiB by the card gives 18. Without a
  // matching card HIP's figure stands.
  if (auto card = drm_card_free("/sys/class/drm", pci_bus_id_, total)) m.free = std::min<std::uint64_t>(m.free, *card);
  return m;
}

// ---- Ordering.

Result<void> HipBackend::sync_both() {
  TRY(hip_check(*api_, api_->hipStreamSynchronize(side_stream_), "hipStreamSynchronize(side)"));
  return hip_check(*api_, api_->hipStreamSynchronize(main_stream_), "hipStreamSynchronize");
}

Result<void> HipBackend::sync() { return sync_both(); }

// Both streams draw slots from one counter, so the 65th record reuses slot 0. The caller gets the
// slot, not a running count, and must issue its wait before the slot comes round again, or it
// waits for a newer record.
Result<GpuEvent> HipBackend::record_on(hipStream_t stream) {
  const auto slot = static_cast<GpuEvent>(event_counter_.fetch_add(1) % kEventRing);
  TRY(hip_check(*api_, api_->hipEventRecord(events_[slot].event, stream), "hipEventRecord"));
  return slot;
}

Result<void> HipBackend::wait_on(hipStream_t stream, GpuEvent event) {
  return hip_check(*api_, api_->hipStreamWaitEvent(stream, events_[event % kEventRing].event, 0),
                   "hipStreamWaitEvent");
}

Result<GpuEvent> HipBackend::record_main() { return record_on(main_stream_); }
Result<GpuEvent> HipBackend::record_side() { return record_on(side_stream_); }
Result<void> HipBackend::wait_main(GpuEvent event) { return wait_on(main_stream_, event); }
Result<void> HipBackend::wait_side(GpuEvent event) { return wait_on(side_stream_, event); }

std::size_t HipBackend::cached_graphs() {
  std::lock_guard lock(graphs_mutex_);
  return graphs_.size();
}

// Capturing records launches without executing them, so calling work here does not run them twice.
// The flag is never cleared, and graph() tests it before the cache, so stored graphs are no longer
// launched either.
Result<void> HipBackend::give_up_graphs(const Error& why, const WorkFn& work) {
  graphs_off_.store(true);
  logf("hip: graph capture failed ({}); forwards run uncaptured from here", why.full());
  return work();
}

// The first call for a key runs work under capture, then stores and launches the graph; later
// calls launch the stored graph without calling work. Work must therefore issue the same launches
// with the same arguments until the key is dropped.
Result<void> HipBackend::graph(GraphKey key, const WorkFn& work) {
  if (!hip_graphs_on() || graphs_off_.load()) return work();
  const HipApi& a = *api_;
  {
    // Held across the launch, so that drop_graph cannot destroy the entry between lookup and
    // launch.
    std::lock_guard lock(graphs_mutex_);
    if (!graphs_.empty())
      if (auto it = graphs_.find(key); it != graphs_.end())
        return hip_check(a, a.hipGraphLaunch(it->second->exec, main_stream_), "hipGraphLaunch");
  }
  {
    std::unique_lock lock(graphs_mutex_);
    // Stored keys have returned above, so the limit turns away new keys only. The lock is released
    // first so that work may itself call graph().
    if (graphs_.size() >= kMaxGraphs) {
      lock.unlock();
      return work();
    }
  }
  // Captures do not nest: inside an outer capture, work simply adds its launches to that graph.
  int capturing = 0;
  (void)a.hipStreamIsCapturing(main_stream_, &capturing);
  if (capturing) return work();
  if (auto r = hip_check(a, a.hipStreamBeginCapture(main_stream_, kCaptureThreadLocal), "hipStreamBeginCapture"); !r)
    return give_up_graphs(r.error(), work);
  Result<void> ran = work();
  hipGraph_t captured = nullptr;
  // Ended even when work failed, or the main stream would stay in capture mode.
  const hipError_t ended = a.hipStreamEndCapture(main_stream_, &captured);
  if (!ran) {
    if (captured) a.hipGraphDestroy(captured);
    return ran;
  }
  TRY(hip_check(a, ended, "hipStreamEndCapture"));
  if (!captured) return fail("empty HIP graph");
  hipGraphExec_t exec = nullptr;
  if (auto r = hip_check(a, a.hipGraphInstantiateWithFlags(&exec, captured, 0), "hipGraphInstantiate"); !r) {
    a.hipGraphDestroy(captured);
    return give_up_graphs(r.error(), work);
  }
  auto entry = std::make_unique<GraphEntry>(api_, exec, captured);
  // The capture ran nothing on the device, so this first launch does the work of the current call.
  TRY(hip_check(a, a.hipGraphLaunch(exec, main_stream_), "hipGraphLaunch"));
  // Rotary tables asked for during the capture are built now; the graph,
  // recorded without them, is dropped and the next call captures again.
  if (TRY(build_pending_rope_tables())) return {};
  std::lock_guard lock(graphs_mutex_);
  graphs_[key] = std::move(entry);
  return {};
}

void HipBackend::drop_graph(GraphKey key) {
  std::lock_guard lock(graphs_mutex_);
  graphs_.erase(key);
}

// Queued launches may still use the graphs, so both streams finish before the cache is emptied; if
// that wait fails, the cache is left as it was.
Result<void> HipBackend::drop_graphs() {
  TRY(sync_both());
  std::lock_guard lock(graphs_mutex_);
  graphs_.clear();
  return {};
}

}  // namespace torvex::hip

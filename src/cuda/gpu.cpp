/*
 * Runs a CUDA device as a back end: opening it builds and loads the kernels, after which launches,
 * copies and fills are queued on streams. Work goes in order to a main stream; parallel and beside
 * bring in a side stream and order the two with events. stream_mode holds the current rule: -1
 * outside both, -2 in beside, 0 or more in parallel, where it counts launches. Host bytes reach
 * the device through two staging rings, and repeated launch sequences are kept as graphs by key.
 * Errors met in buffer deleters wait in the DeviceContext until the next enter.
 */
#include "cuda/gpu.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include <immintrin.h>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "cuda/gpu_impl.hpp"
#include "cuda/kernel_source.hpp"

namespace torvex::cuda {

namespace {

constexpr std::uint64_t kRingBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kSmallRingBytes = std::uint64_t{4} << 20;
// Uploads below 256 KiB take the small ring, which has room for 16 of that size; one of exactly
// 262144 bytes takes the large ring.
constexpr std::uint64_t kDirectLimit = 262144;
constexpr std::uint64_t kHugePage = std::uint64_t{2} << 20;

Error init_error(Error e) { return std::move(e).context("CUDA init", ErrorKind::BackendInit); }

// Returns from the enclosing function without any clean-up; a step that must first destroy an
// event or a graph tests its code by hand instead.
#define CU_TRY(call, entry)                                         \
  do {                                                              \
    if (CUresult cu_r_ = (call); cu_r_ != CUDA_SUCCESS)             \
      return fail(driver_error(entry, cu_r_));                      \
  } while (0)

}  // namespace

// ---- Device context.

DeviceContext::~DeviceContext() {
  // A failed retain sets context to null, so only a context that was retained is released.
  if (driver && context) driver->cuDevicePrimaryCtxRelease_v2(device);
}

// Makes the context current on the calling thread. It first hands over, once, an error kept from
// an earlier release, so a call can fail for something an unrelated buffer's deleter met.
Result<void> DeviceContext::enter() {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (pending) {
      Error e = std::move(*pending);
      pending.reset();
      return fail(std::move(e));
    }
  }
  CUcontext cur = nullptr;
  CU_TRY(driver->cuCtxGetCurrent(&cur), "cuCtxGetCurrent");
  if (cur != context) CU_TRY(driver->cuCtxSetCurrent(context), "cuCtxSetCurrent");
  return {};
}

// For releases that cannot return a Result. The first failure is kept until enter reports it;
// others that come before then are dropped.
void DeviceContext::keep_pending(const char* entry, CUresult r) {
  if (r == CUDA_SUCCESS) return;
  std::lock_guard<std::mutex> lock(mu);
  if (!pending) pending = driver_error(entry, r);
}

bool cuda_sync_enabled() {
  static const bool on = run_switch("TORVEX_CUDA_SYNC").has_value();
  return on;
}

// ---- Construction.

Gpu::~Gpu() {
  // Also runs on a Gpu that open_gpu_on gave up half way, so the handles below may still be null.
  if (!ctx) return;
  const Driver& d = *ctx->driver;
  (void)ctx->enter();
  // The graphs hold launches of functions from the kernel table, so they go before it.
  for (auto& [key, g] : graph_cache) {
    d.cuGraphExecDestroy(g.exec);
    d.cuGraphDestroy(g.graph);
  }
  graph_cache.clear();
  if (pending_beside) d.cuEventDestroy_v2(*pending_beside);
  for (StagingRing* r : {&ring, &small_ring}) {
    for (auto& c : r->in_flight) {
      // The GPU may still be reading this chunk; its event is waited for before the ring's memory
      // is freed.
      d.cuEventSynchronize(c.event);
      d.cuEventDestroy_v2(c.event);
    }
    if (r->base) d.cuMemFreeHost(r->base);
  }
  for (CUevent e : {staging_event, sync_event, extra_event})
    if (e) d.cuEventDestroy_v2(e);
  // Queued work may still use the buffers and kernels dropped below, so both streams are drained
  // first.
  if (main_stream) d.cuStreamSynchronize(main_stream);
  if (side_stream) d.cuStreamSynchronize(side_stream);
  one_byte = {};
  scratch_64k = {};
  attn_part = {};
  kernels.clear();
  if (side_stream) d.cuStreamDestroy_v2(side_stream);
  if (main_stream) d.cuStreamDestroy_v2(main_stream);
}

Result<std::unique_ptr<Gpu>> open_gpu(std::uint32_t device) {
  return open_gpu_on(driver(), device,
                     [](const std::string& source, int major, int minor,
                        const std::string& sm_arch) -> Result<std::vector<std::uint8_t>> {
                       return build_kernels(source, major, minor, sm_arch, TRY(user_cache_dir()));
                     });
}

Result<std::unique_ptr<Gpu>> open_gpu_on(const Driver* d, std::uint32_t device, const ModuleBuilder& build) {
  // The two KV modes are settled here for the life of the Gpu: they go into the kernel source and
  // later into its fields. A clash with llama numerics is reported before the device is touched.
  const KvMode k = kv_mode_k();
  const KvMode v = kv_mode_v();
  if ((k != KvMode::F16 || v != KvMode::F16) && llama_numerics())
    return fail("--kv q8/q4 does not combine with --llama-numerics (its attention reads f16 KV)");
  // The driver library of this system: nvcuda.dll on Windows.
#ifdef _WIN32
  if (!d) return fail(init_error(Error("no NVIDIA driver (nvcuda.dll)")));
#else
  if (!d) return fail(init_error(Error("no NVIDIA driver (libcuda.so.1)")));
#endif
  if (CUresult r = d->cuInit(0); r != CUDA_SUCCESS) return fail(init_error(driver_error("cuInit", r)));
  CUdevice dev = 0;
  if (CUresult r = d->cuDeviceGet(&dev, static_cast<int>(device)); r != CUDA_SUCCESS)
    return fail(init_error(driver_error("cuDeviceGet", r)));
  // Each buffer's deleter shares this context, so it stays retained until the last buffer is gone,
  // even when the Gpu goes first.
  auto ctx = std::make_shared<DeviceContext>();
  ctx->driver = d;
  ctx->device = dev;
  if (CUresult r = d->cuDevicePrimaryCtxRetain(&ctx->context, dev); r != CUDA_SUCCESS) {
    ctx->context = nullptr;
    return fail(init_error(driver_error("cuDevicePrimaryCtxRetain", r)));
  }
  if (auto r = ctx->enter(); !r) return fail(init_error(std::move(r).error()));

  // From here on a failed step destroys g, whose destructor releases what has been made so far.
  auto g = std::make_unique<Gpu>();
  g->ctx = ctx;
  g->module_builder = build;
  g->index = device;
  CU_TRY(d->cuDeviceGetAttribute(&g->major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev), "cuDeviceGetAttribute");
  CU_TRY(d->cuDeviceGetAttribute(&g->minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev), "cuDeviceGetAttribute");
  auto read_name = [&] {
    char buf[256] = {};
    if (d->cuDeviceGetName(buf, sizeof buf, dev) != CUDA_SUCCESS) return std::string();
    buf[sizeof buf - 1] = 0;
    return std::string(buf);
  };
  g->name_text = read_name();
  if (g->major < 7)
    return fail(init_error(Error(fmt::format(
        "{} is sm_{}{}: the CUDA backend requires sm_70 or newer (Volta, Turing, Ampere and later); Pascal and older "
        "cards have no tensor cores and are not supported",
        g->name_text, g->major, g->minor))));
  // A failed query or an answer of 49152 or less gives 49152 (48 KiB); an answer of 65536 is kept.
  int optin = 0;
  if (d->cuDeviceGetAttribute(&optin, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, dev) != CUDA_SUCCESS ||
      optin < 49153)
    optin = 49152;
  g->smem_optin = optin;
  g->sm_arch = fmt::format("sm_{}{}", g->major, g->minor);
  const bool gemm_fma = run_switch("TORVEX_GEMM_FMA").has_value();
  const bool gemm_tc = run_switch("TORVEX_GEMM_TC").has_value();
  g->tier = choose_tier(g->major, g->minor, read_name(), gemm_fma, gemm_tc);
  logf("cuda device {}: {}, {}{}", device, g->name_text, g->sm_arch, tier_label(g->tier));

  // Must exist before the first alloc, which queues its zero fill on this stream.
  CU_TRY(d->cuStreamCreate(&g->main_stream, CU_STREAM_NON_BLOCKING), "cuStreamCreate");

  const std::string source = kernel_source(kernel_defines(k, v, g->tier), g->tier);
  std::vector<std::uint8_t> cubin = TRY(build(source, g->major, g->minor, g->sm_arch));
  auto module = std::make_shared<LoadedModule>();
  if (CUresult r = d->cuModuleLoadData(&module->module, cubin.data()); r != CUDA_SUCCESS)
    return fail(driver_error("cuModuleLoadData", r).context("load cubin"));
  module->driver = d;

  if (g->tier == CudaTier::TuringFma && !run_switch("TORVEX_NO_DP4A")) {
    g->dp4a_prefill = true;
    logf("cuda device {}: TU11x native __dp4a prefill GEMM + f16x2 prefill attention enabled", device);
  }
  // Read again without the floor used above: the kernel table gets the driver's own figure, and
  // here a failed query fails the open.
  int optin_again = 0;
  CU_TRY(d->cuDeviceGetAttribute(&optin_again, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, dev),
         "cuDeviceGetAttribute");
  KernelTableSettings settings;
  settings.major = g->major;
  // Compute capability 7.5 counts; 7.0 and 7.2 do not.
  settings.turing = g->major == 7 && g->minor > 4;
  settings.optin = optin_again;
  settings.carveout = carveout_mode();
  std::vector<std::string> lines;
  g->kernels = TRY(build_kernel_table(*d, module, kernel_name_list(g->major >= 8, g->dp4a_prefill), settings, lines));
  for (const auto& l : lines) log_line(l);

  // Stream-ordered allocation needs both optional entry points and a device that reports memory
  // pools. This is settled before the first alloc, which picks its driver call by it.
  int pools = 0;
  g->stream_ordered_alloc = d->cuMemAllocAsync && d->cuMemFreeAsync &&
                            d->cuDeviceGetAttribute(&pools, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, dev) ==
                                CUDA_SUCCESS &&
                            pools != 0;
  g->one_byte = TRY(g->alloc(1));
  g->scratch_64k = TRY(g->alloc(65536));
  // Write-combined memory is quick to fill in order but very slow for the CPU to read, so host
  // code should only write to the rings.
  for (auto [r, size] : {std::pair{&g->ring, kRingBytes}, std::pair{&g->small_ring, kSmallRingBytes}}) {
    void* p = nullptr;
    CU_TRY(d->cuMemHostAlloc(&p, size, CU_MEMHOSTALLOC_WRITECOMBINED), "cuMemHostAlloc");
    r->base = static_cast<std::uint8_t*>(p);
    r->size = size;
  }
  CU_TRY(d->cuEventCreate(&g->staging_event, CU_EVENT_BLOCKING_SYNC), "cuEventCreate");
  CU_TRY(d->cuEventCreate(&g->extra_event, CU_EVENT_DISABLE_TIMING), "cuEventCreate");
  CU_TRY(d->cuEventCreate(&g->sync_event, CU_EVENT_DISABLE_TIMING), "cuEventCreate");
  CU_TRY(d->cuDeviceGetAttribute(&g->sm_count, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, dev), "cuDeviceGetAttribute");
  CU_TRY(d->cuStreamCreate(&g->side_stream, CU_STREAM_NON_BLOCKING), "cuStreamCreate");
  // Keeps side-stream work behind the zero fills of the two buffers allocated above.
  TRY(g->join(g->side_stream, g->main_stream));
  g->switches = read_gpu_kernel_switches();

  g->k_mode = k;
  g->v_mode = v;
  g->kv_mode = k == v ? static_cast<std::uint32_t>(k) : kKvModeMixed;
  g->int8_mma = g->major >= 8;
  g->sm80_kernels = g->major >= 8;
  g->turing = g->major == 7 && g->minor > 4;
  return g;
}

Result<std::unique_ptr<Backend>> cuda_open(std::uint32_t device) {
  auto g = TRY(open_gpu(device));
  return std::unique_ptr<Backend>(std::move(g));
}

Result<std::unique_ptr<Backend>> Gpu::share_device() {
  // The new Gpu has its own streams, rings and graphs. The driver keeps one primary context per
  // device, so both objects work in the same address space.
  auto g = TRY(open_gpu_on(ctx->driver, index, module_builder));
  return std::unique_ptr<Backend>(std::move(g));
}

// ---- Launch conventions.

CUstream Gpu::launch_stream() {
  // Only parallel alternates: at stream_mode 0, 1, 2 the launches go to main, side, main. In
  // beside (-2) they stay on the main stream.
  if (stream_mode < 0) return main_stream;
  return (stream_mode++ % 2 == 0) ? main_stream : side_stream;
}

CUfunction Gpu::cuda_kernel(const std::string& kernel) const {
  auto it = kernels.find(kernel);
  if (it == kernels.end()) {
    std::fprintf(stderr, "internal error: CUDA kernel %s is not in the kernel table\n", kernel.c_str());
    std::abort();
  }
  return it->second.function;
}

// args points to the kernel's parameters; the driver copies them during the launch, so they need
// to live only until this returns. Success means queued, not finished: a fault inside the kernel
// shows at a later driver call unless sync_check waits for it.
Result<void> Gpu::launch_kernel(const std::string& kernel, LaunchDims grid, LaunchDims block, std::uint32_t shared,
                                std::vector<void*> args) {
  CUfunction f = cuda_kernel(kernel);
  CUstream s = launch_stream();
  if (auto r = ctx->enter(); !r) return fail(std::move(r).error().context(fmt::format("launch {}", kernel)));
  if (CUresult r = ctx->driver->cuLaunchKernel(f, grid.x, grid.y, grid.z, block.x, block.y, block.z, shared, s,
                                               args.data(), nullptr);
      r != CUDA_SUCCESS)
    return fail(driver_error("cuLaunchKernel", r).context(fmt::format("launch {}", kernel)));
  return sync_check(kernel);
}

Result<void> Gpu::sync_check(const std::string& kernel) {
  // With the switch on, waiting for both streams after every launch ties a fault to the kernel
  // just launched, at the price of all overlap.
  if (!cuda_sync_enabled()) return {};
  for (CUstream s : {main_stream, side_stream})
    if (CUresult r = ctx->driver->cuStreamSynchronize(s); r != CUDA_SUCCESS)
      return fail(driver_error("cuStreamSynchronize", r).context(fmt::format("kernel {} failed", kernel)));
  return {};
}

// Waits for what the main stream held when the event was recorded. It polls, with 256 pauses
// between queries, and never sleeps. Side-stream work is covered only as far as the main stream
// was already joined to it.
Result<void> Gpu::wait_main_stream() {
  TRY(ctx->enter());
  const Driver& d = *ctx->driver;
  CU_TRY(d.cuEventRecord(sync_event, main_stream), "cuEventRecord");
  while (true) {
    CUresult r = d.cuEventQuery(sync_event);
    if (r == CUDA_SUCCESS) return {};
    if (r != CUDA_ERROR_NOT_READY) return fail(driver_error("cuEventQuery", r));
    for (int i = 0; i < 256; ++i) _mm_pause();
  }
}

// Makes later work on waiter start after everything signaller holds now. The wait happens on the
// device; the host goes on at once.
Result<void> Gpu::join(CUstream waiter, CUstream signaller) {
  TRY(ctx->enter());
  const Driver& d = *ctx->driver;
  CUevent e = nullptr;
  CU_TRY(d.cuEventCreate(&e, CU_EVENT_DISABLE_TIMING), "cuEventCreate");
  CUresult r = d.cuEventRecord(e, signaller);
  if (r == CUDA_SUCCESS) r = d.cuStreamWaitEvent(waiter, e, 0);
  const char* entry = r == CUDA_SUCCESS ? nullptr : "cuStreamWaitEvent";
  // Allowed with the wait still queued: the driver frees the event's resources once it has
  // completed.
  d.cuEventDestroy_v2(e);
  if (entry) return fail(driver_error(entry, r));
  return {};
}

// ---- Memory.

Result<GpuBuffer> Gpu::alloc(std::uint64_t n) {
  TRY(ctx->enter());
  const Driver& d = *ctx->driver;
  // A request for 0 bytes becomes 1, so the buffer still has a real address, and its len is then
  // 1.
  const std::uint64_t len = std::max<std::uint64_t>(n, 1);
  CUdeviceptr p = 0;
  if (stream_ordered_alloc)
    CU_TRY(d.cuMemAllocAsync(&p, len, main_stream), "cuMemAllocAsync");
  else
    CU_TRY(d.cuMemAlloc_v2(&p, len), "cuMemAlloc_v2");
  std::shared_ptr<DeviceContext> keep = ctx;
  GpuBuffer b;
  // The last owner may let go on any thread, so the context is made current there first. Ownership
  // is set up before the fill is queued, so a failed fill still frees the memory.
  b.owner = std::shared_ptr<void>(reinterpret_cast<void*>(static_cast<std::uintptr_t>(p)), [keep](void* q) {
    CUcontext cur = nullptr;
    if (keep->driver->cuCtxGetCurrent(&cur) == CUDA_SUCCESS && cur != keep->context)
      keep->driver->cuCtxSetCurrent(keep->context);
    keep->keep_pending("cuMemFree", keep->driver->cuMemFree_v2(reinterpret_cast<std::uintptr_t>(q)));
  });
  b.addr = p;
  b.len = len;
  CU_TRY(d.cuMemsetD8Async(p, 0, len, main_stream), "cuMemsetD8Async");
  // Inside parallel or beside uploads go to the side stream: it must not
  // overtake the fill.
  if (stream_mode != -1) TRY(join(side_stream, main_stream));
  return b;
}

// The caller holds staging_mu, which guards the ring's position and chunk list. chunk_limit must
// not exceed the ring's size, since a chunk lies in one piece. 150 MiB through the empty 64 MiB
// ring go as 64, 64 and 22 MiB: each starts at 0, and the second and third wait for the one
// before.
Result<void> Gpu::staged_upload(StagingRing& r, const std::uint8_t* src, std::uint64_t n, CUdeviceptr dst,
                                std::uint64_t chunk_limit, CUstream stream) {
  const Driver& d = *ctx->driver;
  CU_TRY(d.cuEventSynchronize(staging_event), "cuEventSynchronize");
  std::uint64_t done = 0;
  while (done < n) {
    const std::uint64_t size = std::min(n - done, chunk_limit);
    // A chunk that would run past the end starts over at 0; one that ends exactly there still
    // fits.
    if (r.pos + size > r.size) r.pos = 0;
    const std::uint64_t start = r.pos, end = r.pos + size;
    // Bytes the GPU has not read yet must not be overwritten. Chunks are retired oldest first
    // until none left overlaps [start, end), so one that does not overlap may be waited for on the
    // way.
    while (!r.in_flight.empty()) {
      bool overlaps = false;
      for (const auto& c : r.in_flight) overlaps = overlaps || (c.start < end && start < c.end);
      if (!overlaps) break;
      StagingRing::Chunk oldest = r.in_flight.front();
      r.in_flight.pop_front();
      CUresult w = d.cuEventSynchronize(oldest.event);
      d.cuEventDestroy_v2(oldest.event);
      if (w != CUDA_SUCCESS) return fail(driver_error("cuEventSynchronize", w));
    }
    std::memcpy(r.base + start, src + done, size);
    CU_TRY(d.cuMemcpyHtoDAsync_v2(dst + done, r.base + start, size, stream), "cuMemcpyHtoDAsync");
    // Recorded on the same stream right behind the copy: once it is reached, the chunk's staging
    // bytes are free again.
    CUevent e = nullptr;
    CU_TRY(d.cuEventCreate(&e, CU_EVENT_DISABLE_TIMING), "cuEventCreate");
    if (CUresult rec = d.cuEventRecord(e, stream); rec != CUDA_SUCCESS) {
      d.cuEventDestroy_v2(e);
      return fail(driver_error("cuEventRecord", rec));
    }
    r.in_flight.push_back({start, end, e});
    r.pos = end;
    done += size;
  }
  return {};
}

Result<void> Gpu::upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) {
  if (!buffer_range_ok(n, offset, dst.len)) return fail(upload_range_error(n, offset, dst.len));
  TRY(ctx->enter());
  // An empty upload still has its offset checked and still reports a kept error.
  if (n == 0) return {};
  const CUstream s = upload_stream();
  std::lock_guard<std::mutex> lock(staging_mu);
  // Every upload goes through page-locked staging memory, so the caller may
  // reuse its bytes at once: small ones through the small ring in one piece,
  // the rest through the 64 MiB ring in chunks of at most 64 MiB.
  if (n < kDirectLimit)
    return staged_upload(small_ring, static_cast<const std::uint8_t*>(host), n, dst.addr + offset, n, s);
  return staged_upload(ring, static_cast<const std::uint8_t*>(host), n, dst.addr + offset, kRingBytes, s);
}

Result<void> Gpu::download(const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) {
  if (!buffer_range_ok(n, offset, src.len)) return fail(download_range_error(n, offset, src.len));
  // The copy sees the main-stream work queued so far, and a download of 0 bytes still waits for
  // that work. The synchronize after the copy is what makes the host bytes valid on return.
  TRY(wait_main_stream());
  const Driver& d = *ctx->driver;
  if (n) CU_TRY(d.cuMemcpyDtoHAsync_v2(host, src.addr + offset, n, main_stream), "cuMemcpyDtoHAsync");
  CU_TRY(d.cuStreamSynchronize(main_stream), "cuStreamSynchronize");
  return {};
}

Result<void> Gpu::copy(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst,
                       std::uint64_t dst_offset, std::uint64_t n) {
  if (!buffer_range_ok(n, src_offset, src.len) || !buffer_range_ok(n, dst_offset, dst.len))
    return fail(copy_range_error(n));
  TRY(ctx->enter());
  // Goes to the main stream inside parallel too, so there it has no order against launches on the
  // side stream.
  CU_TRY(ctx->driver->cuMemcpyDtoDAsync_v2(dst.addr + dst_offset, src.addr + src_offset, n, main_stream),
         "cuMemcpyDtoDAsync");
  return {};
}

Result<void> Gpu::zero(const GpuBuffer& buffer) {
  TRY(ctx->enter());
  CU_TRY(ctx->driver->cuMemsetD8Async(buffer.addr, 0, buffer.len, main_stream), "cuMemsetD8Async");
  return {};
}

Result<MemInfo> Gpu::mem_info() {
  TRY(ctx->enter());
  std::size_t free_bytes = 0, total = 0;
  CU_TRY(ctx->driver->cuMemGetInfo_v2(&free_bytes, &total), "cuMemGetInfo");
  return MemInfo{free_bytes, total};
}

Result<PinnedBuffer> Gpu::alloc_pinned(std::uint64_t words) {
  // The size is in 4-byte words; this keeps words * 4 from wrapping.
  if (words > std::numeric_limits<std::uint64_t>::max() / 4) return fail("Pinned host allocation size overflow");
  TRY(ctx->enter());
  const Driver& d = *ctx->driver;
  const std::uint64_t len = std::max<std::uint64_t>(words, 1) * 4;
  void* p = nullptr;
  CU_TRY(d.cuMemHostAlloc(&p, len, CU_MEMHOSTALLOC_PORTABLE | CU_MEMHOSTALLOC_DEVICEMAP), "cuMemHostAlloc");
  std::shared_ptr<DeviceContext> keep = ctx;
  std::shared_ptr<void> owner(p, [keep](void* q) { keep->keep_pending("cuMemFreeHost", keep->driver->cuMemFreeHost(q)); });
  std::memset(p, 0, len);
  CUdeviceptr dp = 0;
  CU_TRY(d.cuMemHostGetDevicePointer_v2(&dp, p, 0), "cuMemHostGetDevicePointer");
  return PinnedBuffer{std::move(owner), dp, len, p};
}

std::optional<PinnedBuffer> Gpu::alloc_host(std::uint64_t n) {
  // Rounds up without forming n + 3, which could wrap: 10 bytes give 2 + 1 = 3 words, or 12 bytes.
  // The cause of a failure is not passed on.
  auto p = alloc_pinned(n / 4 + (n % 4 != 0));
  if (!p) return std::nullopt;
  return std::move(*p);
}

Result<GpuBuffer> Gpu::alloc_mapped(std::uint64_t n) {
  TRY(ctx->enter());
  const Driver& d = *ctx->driver;
  const std::uint64_t want = std::max<std::uint64_t>(n, 1);
  // Leaves room for both the rounding and the extra page below.
  if (want > std::numeric_limits<std::uint64_t>::max() - 2 * kHugePage) return fail("mapped host memory of {} bytes", n);
  // One page more than the rounded length is reserved, so that an aligned stretch fits wherever
  // mmap places it: 3 MiB give a len of 4 MiB and a reserve of 6 MiB.
  const std::uint64_t len = (want + kHugePage - 1) / kHugePage * kHugePage;
  const std::uint64_t reserve = len + kHugePage;
  void* base = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return fail(io_error(errno).context(fmt::format("map {} bytes of host memory", reserve)));
  const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) / kHugePage * kHugePage;
  void* aligned = reinterpret_cast<void*>(a);
  std::memset(aligned, 0, len);
  if (CUresult r = d.cuMemHostRegister_v2(aligned, len, CU_MEMHOSTREGISTER_PORTABLE | CU_MEMHOSTREGISTER_DEVICEMAP);
      r != CUDA_SUCCESS) {
    ::munmap(base, reserve);
    return fail(driver_error("cuMemHostRegister", r));
  }
  CUdeviceptr dp = 0;
  CUresult r = d.cuMemHostGetDevicePointer_v2(&dp, aligned, 0);
  // The two addresses must be equal, so that addr serves as host pointer and device address alike.
  if (r != CUDA_SUCCESS || dp != a) {
    d.cuMemHostUnregister(aligned);
    ::munmap(base, reserve);
    if (r != CUDA_SUCCESS) return fail(driver_error("cuMemHostGetDevicePointer", r));
    return fail("mapped host memory has a device address other than its host one (no UVA)");
  }
  std::shared_ptr<DeviceContext> keep = ctx;
  GpuBuffer b;
  // Unregisters before unmapping, as the driver holds the pages until then. munmap needs the start
  // of the whole reservation, not the aligned address.
  b.owner = std::shared_ptr<void>(aligned, [keep, base, reserve](void* q) {
    keep->keep_pending("cuMemHostUnregister", keep->driver->cuMemHostUnregister(q));
    ::munmap(base, reserve);
  });
  b.addr = dp;
  // The size asked for, not the rounded one, so range checks stop at n.
  b.len = n;
  TRY(build_host_attn_mailbox());
  return b;
}

// ---- Ordering.

Result<void> Gpu::sync() { return wait_main_stream(); }

// Neighbouring launches land on different streams, so work must not rely on their order. Sections
// do not nest: an inner one would set the mode back to -1 for the rest of the outer one.
Result<void> Gpu::parallel(const WorkFn& work) {
  TRY(join(side_stream, main_stream));
  stream_mode = 0;
  auto r = work();
  stream_mode = -1;
  // Joined before work's own result is returned, so a failed work also leaves the streams in
  // order.
  TRY(join(main_stream, side_stream));
  return r;
}

Result<void> Gpu::beside(const WorkFn& work) {
  TRY(join(side_stream, main_stream));
  stream_mode = -2;
  auto r = work();
  stream_mode = -1;
  const Driver& d = *ctx->driver;
  CUevent e = nullptr;
  CU_TRY(d.cuEventCreate(&e, CU_EVENT_DISABLE_TIMING), "cuEventCreate");
  if (CUresult rec = d.cuEventRecord(e, side_stream); rec != CUDA_SUCCESS) {
    d.cuEventDestroy_v2(e);
    return fail(driver_error("cuEventRecord", rec));
  }
  // The main stream waits here for the section before this one, while this one's event stays
  // pending. After sections 1, 2 and 3 it has waited for 1 and 2; join_beside settles 3.
  std::optional<CUevent> older;
  {
    std::lock_guard<std::mutex> lock(beside_mu);
    older = pending_beside;
    pending_beside = e;
  }
  if (older) {
    CUresult w = d.cuStreamWaitEvent(main_stream, *older, 0);
    d.cuEventDestroy_v2(*older);
    if (w != CUDA_SUCCESS) return fail(driver_error("cuStreamWaitEvent", w));
  }
  return r;
}

Result<void> Gpu::join_beside() {
  std::optional<CUevent> e;
  {
    std::lock_guard<std::mutex> lock(beside_mu);
    e = pending_beside;
    pending_beside.reset();
  }
  // Not needed any more: the join covers everything queued on the side stream, that section
  // included.
  if (e) ctx->driver->cuEventDestroy_v2(*e);
  return join(main_stream, side_stream);
}

// With a kept graph, work is not called: the recorded commands run again with the arguments they
// had at capture. The key must therefore stand for everything that work's launches depend on,
// buffer addresses included.
Result<void> Gpu::graph(GraphKey key, const WorkFn& work) {
  const Driver& d = *ctx->driver;
  {
    std::unique_lock<std::mutex> lock(graph_mu);
    if (auto it = graph_cache.find(key); it != graph_cache.end()) {
      CUgraphExec exec = it->second.exec;
      lock.unlock();
      TRY(ctx->enter());
      CU_TRY(d.cuGraphLaunch(exec, main_stream), "cuGraphLaunch");
      return {};
    }
  }
  if (cuda_sync_enabled() || run_switch("TORVEX_NO_GRAPH")) return work();
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(graph_mu);
    full = graph_cache.size() >= kMaxGraphs;
  }
  // A full cache evicts nothing; a new key's work then runs directly on each call.
  if (full) return work();
  TRY(ctx->enter());
  CU_TRY(d.cuStreamBeginCapture_v2(main_stream, CU_STREAM_CAPTURE_MODE_THREAD_LOCAL), "cuStreamBeginCapture");
  // Launches on the main stream are recorded here, not run. The capture is ended before r is
  // tested, or a failed work would leave the stream capturing.
  auto r = work();
  CUgraph g = nullptr;
  CU_TRY(d.cuStreamEndCapture(main_stream, &g), "cuStreamEndCapture");
  // The rotary tables asked for during the capture are made now.
  std::vector<std::pair<float, std::uint32_t>> pending;
  {
    std::lock_guard<std::mutex> lock(rope_mu);
    pending.swap(rope_pending);
  }
  // Made outside the capture, so that making them is not recorded, and before the launch that may
  // read them. This precedes the test of r because the list has already been emptied.
  for (const auto& [base, n_rot] : pending) {
    if (auto made = cuda_rope_freq(*this, base, n_rot); !made) {
      d.cuGraphDestroy(g);
      return fail(std::move(made).error());
    }
  }
  if (!r) {
    d.cuGraphDestroy(g);
    return r;
  }
  std::size_t nodes = 0;
  if (CUresult c = d.cuGraphGetNodes(g, nullptr, &nodes); c != CUDA_SUCCESS) {
    d.cuGraphDestroy(g);
    return fail(driver_error("cuGraphGetNodes", c));
  }
  if (nodes == 0) {
    d.cuGraphDestroy(g);
    return fail("empty CUDA graph");
  }
  CUgraphExec exec = nullptr;
  if (CUresult c = d.cuGraphInstantiateWithFlags(&exec, g, CUDA_GRAPH_INSTANTIATE_FLAG_AUTO_FREE_ON_LAUNCH);
      c != CUDA_SUCCESS) {
    d.cuGraphDestroy(g);
    return fail(driver_error("cuGraphInstantiateWithFlags", c));
  }
  // The capture executed nothing, so this launch does the first call's work. A graph is kept only
  // once it has launched.
  if (CUresult c = d.cuGraphLaunch(exec, main_stream); c != CUDA_SUCCESS) {
    d.cuGraphExecDestroy(exec);
    d.cuGraphDestroy(g);
    return fail(driver_error("cuGraphLaunch", c));
  }
  std::lock_guard<std::mutex> lock(graph_mu);
  // The lock was free during the capture, so another call may have stored this key meanwhile; its
  // pair is destroyed before being replaced.
  if (auto it = graph_cache.find(key); it != graph_cache.end()) {
    d.cuGraphExecDestroy(it->second.exec);
    d.cuGraphDestroy(it->second.graph);
  }
  graph_cache[key] = KeptGraph{g, exec};
  return {};
}

void Gpu::drop_graph(GraphKey key) {
  std::lock_guard<std::mutex> lock(graph_mu);
  auto it = graph_cache.find(key);
  if (it == graph_cache.end()) return;
  // With no result to return, failures wait for the next enter.
  ctx->keep_pending("cuGraphExecDestroy", ctx->driver->cuGraphExecDestroy(it->second.exec));
  ctx->keep_pending("cuGraphDestroy", ctx->driver->cuGraphDestroy(it->second.graph));
  graph_cache.erase(it);
}

Result<void> Gpu::drop_graphs() {
  // Unlike drop_graph, this first waits for the main stream, where the graphs run.
  TRY(wait_main_stream());
  std::lock_guard<std::mutex> lock(graph_mu);
  for (auto& [key, g] : graph_cache) {
    ctx->keep_pending("cuGraphExecDestroy", ctx->driver->cuGraphExecDestroy(g.exec));
    ctx->keep_pending("cuGraphDestroy", ctx->driver->cuGraphDestroy(g.graph));
  }
  graph_cache.clear();
  return {};
}

// ---- Capability answers.

bool Gpu::use_mmq(QuantType type) const {
  if (!int8_mma && !dp4a_prefill) return false;
  if (mmq_for_type(type)) return true;
  // These two types depend on the dp4a path, and setting TORVEX_MMQ, to whatever value, turns them
  // off here.
  if ((type == QuantType::IQ2XS || type == QuantType::IQ2S) && dp4a_prefill)
    return !run_switch("TORVEX_MMQ").has_value();
  return false;
}

bool Gpu::use_mmq_moe(QuantType type) const {
  // open_gpu_on sets sm80_kernels and int8_mma by the same test, so this gate and the one in
  // use_mmq agree on a Gpu it opened.
  if (!sm80_kernels && !dp4a_prefill) return false;
  if (mmq_for_type(type)) return true;
  if ((type == QuantType::IQ2XS || type == QuantType::IQ2S) && dp4a_prefill)
    return !run_switch("TORVEX_MMQ").has_value();
  return false;
}

}  // namespace torvex::cuda

/*
 * Implements the HIP entry points as plain functions over one in-process device and hands them to
 * the HIP back end as its runtime table. Memory sets, asynchronous copies and launches go through
 * run_on_stream, which either runs them at once or records them while the stream captures. HIP
 * handles are host pointers cast to the HIP types, so they mean nothing outside this process.
 * open_hip_host ties it together: it packs the address of the kernel table into an image, which
 * module_load unpacks again when the back end loads it.
 */
#include "hip_host.hpp"

#include <cstdlib>
#include <cstring>

#include "backend/switches.hpp"
#include "hip/backend.hpp"
#include "host_device.hpp"

namespace torvex::cuda::host {

namespace {

using hip::hipError_t;
using hip::hipEvent_t;
using hip::hipFunction_t;
using hip::hipGraph_t;
using hip::hipGraphExec_t;
using hip::hipModule_t;
using hip::hipStream_t;

constexpr hipError_t kSuccess = 0;
constexpr hipError_t kInvalidValue = 1;
constexpr hipError_t kOutOfMemory = 2;
constexpr hipError_t kNotFound = 500;
constexpr hipError_t kLaunchFailure = 719;

// The switch has no default; the return after it covers a value outside the enumeration.
hipError_t code(HostStatus s) {
  switch (s) {
    case HostStatus::Ok: return kSuccess;
    case HostStatus::InvalidValue: return kInvalidValue;
    case HostStatus::OutOfMemory: return kOutOfMemory;
    case HostStatus::NotFound: return kNotFound;
    case HostStatus::LaunchFailed: return kLaunchFailure;
  }
  return kInvalidValue;
}

HostDevice& device() {
  // Allocated once and never deleted, so it stays usable for objects destroyed late at process
  // exit. Each back end opened here shares it, with its streams, functions and last error.
  static HostDevice* d = [] {
    auto* made = new HostDevice;
    // Completes the message for an unknown kernel: "kernel x is not in the HIP unit".
    made->missing_from = "the HIP unit";
    return made;
  }();
  return *d;
}

// During a capture, success means only that the call was recorded; its own status appears when the
// graph is launched.
hipError_t on_stream(hipStream_t s, HostOp op) { return code(run_on_stream(device(), s, std::move(op))); }

hipError_t hip_init(unsigned) { return kSuccess; }
hipError_t device_count(int* n) {
  *n = 1;
  return kSuccess;
}
hipError_t set_device(int d) { return d == 0 ? kSuccess : kInvalidValue; }
hipError_t device_name(char* buf, int len, int) {
  std::snprintf(buf, static_cast<std::size_t>(len), "%s", "host execution (HIP)");
  return kSuccess;
}
// Attributes not listed read as 0 with success, so a query for one does not fail. The shared
// memory size agrees with the 65536 that open_hip_host passes to build.
hipError_t device_attribute(int* v, int attr, int) {
  switch (attr) {
    case hip::kAttrWarpSize: *v = 32; break;
    case hip::kAttrSharedPerBlock:
    case hip::kAttrSharedPerBlockOptin: *v = 65536; break;
    default: *v = 0; break;
  }
  return kSuccess;
}
hipError_t mem_info(std::size_t* free_bytes, std::size_t* total) {
  *free_bytes = kHostFreeBytes;
  *total = kHostTotalBytes;
  return kSuccess;
}
// The block comes from aligned_alloc and so is released with std::free in hip_free. Pinned host
// memory uses the same pair.
hipError_t hip_malloc(void** p, std::size_t n) {
  *p = host_allocate(n);
  return *p ? kSuccess : kOutOfMemory;
}
hipError_t hip_free(void* p) {
  std::free(p);
  return kSuccess;
}
// Captures by value, because a recorded call runs after this function has returned.
hipError_t memset_async(void* p, int v, std::size_t n, hipStream_t s) {
  return on_stream(s, [=] {
    std::memset(p, v, n);
    return HostStatus::Ok;
  });
}
// Bypasses the stream, so it copies at once even while a capture is running, and is not part of
// the graph.
hipError_t memcpy_sync(void* dst, const void* src, std::size_t n, int) {
  std::memmove(dst, src, n);
  return kSuccess;
}
// Records the two pointers, not the bytes: each replay copies what the source holds at that time,
// so both blocks must live as long as the graph is launched.
hipError_t memcpy_async(void* dst, const void* src, std::size_t n, int, hipStream_t s) {
  return on_stream(s, [=] {
    std::memmove(dst, src, n);
    return HostStatus::Ok;
  });
}
hipError_t stream_create(hipStream_t* s, unsigned) {
  *s = static_cast<hipStream_t>(create_stream(device()));
  return kSuccess;
}
// Nothing is ever pending: outside a capture, a call has finished by the time it returns.
hipError_t stream_sync(hipStream_t) { return kSuccess; }
hipError_t stream_begin_capture(hipStream_t s, int) {
  begin_capture(device(), s);
  return kSuccess;
}
hipError_t stream_end_capture(hipStream_t s, hipGraph_t* g) {
  *g = reinterpret_cast<hipGraph_t>(end_capture(device(), s));
  return kSuccess;
}
hipError_t stream_is_capturing(hipStream_t s, int* status) {
  *status = is_capturing(device(), s) ? 1 : 0;
  return kSuccess;
}
// The executable is the graph itself under another type, with no copy made. The graph must
// therefore outlive its launches, and only graph_destroy frees it; graph_exec_destroy leaves it
// alone.
hipError_t graph_instantiate(hipGraphExec_t* exec, hipGraph_t g, unsigned long long) {
  *exec = reinterpret_cast<hipGraphExec_t>(g);
  return kSuccess;
}
// Runs the nodes on the calling thread, whatever the stream, and returns the first failure.
hipError_t graph_launch(hipGraphExec_t exec, hipStream_t) {
  return code(launch_graph(*reinterpret_cast<const HostGraph*>(exec)));
}
hipError_t graph_exec_destroy(hipGraphExec_t) { return kSuccess; }
hipError_t graph_destroy(hipGraph_t g) {
  destroy_graph(reinterpret_cast<HostGraph*>(g));
  return kSuccess;
}
hipError_t event_create(hipEvent_t* e, unsigned) {
  *e = static_cast<hipEvent_t>(create_event());
  return kSuccess;
}
hipError_t event_record(hipEvent_t e, hipStream_t s) {
  record_event(device(), e, s);
  return kSuccess;
}
hipError_t event_sync(hipEvent_t) { return kSuccess; }
hipError_t event_destroy(hipEvent_t e) {
  destroy_event(device(), e);
  return kSuccess;
}
// Has no work to wait for; its effect is to make the stream join the capture in which the event
// was recorded.
hipError_t stream_wait(hipStream_t s, hipEvent_t e, unsigned) {
  wait_event(device(), s, e);
  return kSuccess;
}
hipError_t host_malloc(void** p, std::size_t n, unsigned) { return hip_malloc(p, n); }
// Host and device share one address space here, so the pointer maps to itself.
hipError_t host_device_pointer(void** d, void* p, unsigned) {
  *d = p;
  return kSuccess;
}
hipError_t host_register(void*, std::size_t, unsigned) { return kSuccess; }
hipError_t host_unregister(void*) { return kSuccess; }
// The code object open_hip_host makes (table_image with the magic "HOST").
hipError_t module_load(hipModule_t* m, const void* image) {
  // Checks the four magic bytes before the bytes after them are read as a table address. The
  // module handle is that address, so loading allocates nothing.
  if (std::memcmp(image, "HOST", 4) != 0) return kInvalidValue;
  *m = reinterpret_cast<hipModule_t>(const_cast<std::vector<HostEntry>*>(image_table(image)));
  return kSuccess;
}
// Succeeds for an unknown name too; the missing kernel shows up as kNotFound when it is launched.
hipError_t module_function(hipFunction_t* f, hipModule_t m, const char* name) {
  const auto* table = reinterpret_cast<const std::vector<HostEntry>*>(m);
  *f = reinterpret_cast<hipFunction_t>(const_cast<HostFunction*>(find_function(device(), table, name)));
  return kSuccess;
}
hipError_t module_launch(hipFunction_t fn, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                         unsigned bz, unsigned shared, hipStream_t s, void** args, void**) {
  // The arguments are copied inside launch_kernel, so the caller's array may go away once this
  // returns, even during a capture.
  return code(launch_kernel(device(), *reinterpret_cast<const HostFunction*>(fn), Dim3{gx, gy, gz},
                            Dim3{bx, by, bz}, shared, s, args));
}
hipError_t func_set_attribute(const void*, int, int) { return kSuccess; }
const char* error_string(hipError_t r) {
  switch (r) {
    case kSuccess: return "hipSuccess";
    case kInvalidValue: return "hipErrorInvalidValue";
    case kOutOfMemory: return "hipErrorOutOfMemory";
    case kNotFound: return "hipErrorNotFound";
    case kLaunchFailure: return "hipErrorLaunchFailure";
    default: return "hipErrorUnknown";
  }
}

std::shared_ptr<const hip::HipApi> host_api() {
  // Made once and shared by later opens; const from here on, so no back end can change it for
  // another.
  static const std::shared_ptr<const hip::HipApi> api = [] {
    auto a = std::make_shared<hip::HipApi>();
    a->path = "host execution";
    a->hipInit = hip_init;
    a->hipGetDeviceCount = device_count;
    a->hipSetDevice = set_device;
    a->hipDeviceGetName = device_name;
    a->hipDeviceGetAttribute = device_attribute;
    a->hipMemGetInfo = mem_info;
    a->hipMalloc = hip_malloc;
    a->hipFree = hip_free;
    a->hipMemsetAsync = memset_async;
    a->hipMemcpy = memcpy_sync;
    a->hipMemcpyAsync = memcpy_async;
    a->hipStreamCreateWithFlags = stream_create;
    a->hipStreamSynchronize = stream_sync;
    a->hipStreamBeginCapture = stream_begin_capture;
    a->hipStreamEndCapture = stream_end_capture;
    a->hipStreamIsCapturing = stream_is_capturing;
    a->hipGraphInstantiateWithFlags = graph_instantiate;
    a->hipGraphLaunch = graph_launch;
    a->hipGraphExecDestroy = graph_exec_destroy;
    a->hipGraphDestroy = graph_destroy;
    a->hipEventCreateWithFlags = event_create;
    a->hipEventRecord = event_record;
    a->hipEventSynchronize = event_sync;
    a->hipEventDestroy = event_destroy;
    a->hipStreamWaitEvent = stream_wait;
    a->hipHostMalloc = host_malloc;
    a->hipHostFree = hip_free;
    a->hipHostGetDevicePointer = host_device_pointer;
    a->hipHostRegister = host_register;
    a->hipHostUnregister = host_unregister;
    a->hipModuleLoadData = module_load;
    a->hipModuleGetFunction = module_function;
    a->hipModuleLaunchKernel = module_launch;
    a->hipFuncSetAttribute = func_set_attribute;
    a->hipGetErrorString = error_string;
    return std::shared_ptr<const hip::HipApi>(std::move(a));
  }();
  return api;
}

}  // namespace

// Reads the one shared device, so the message may stem from any back end opened here, and it stays
// after later launches succeed.
std::string last_hip_launch_error() { return last_error(device()); }

// Checks the cache modes first, so a refused mode builds nothing. If the build fails, TRY returns
// its error and the back end is released on the way out.
Result<std::unique_ptr<Backend>> open_hip_host() {
  if (kv_mode_k() != KvMode::F16 || kv_mode_v() != KvMode::F16)
    return fail("the HIP host execution has f16 caches only (its unit is built for K and V mode f16)");
  // The image holds only this address, so it must point at the table itself and not at a local
  // copy.
  const std::vector<HostEntry>* table = &host_kernels_hip();
  auto backend = std::make_unique<hip::HipBackend>(host_api(), 0);
  TRY(backend->build(table_image("HOST", table), 65536, "gfx1030"));
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace torvex::cuda::host

/*
 * Implements the CUDA driver's entry points as plain functions over one process-wide HostDevice
 * and hands them out as a Driver table. Handles are ordinary pointers cast to the driver's types:
 * a device address is a host address, a module is the build's entry table, and a graph and its
 * executable are the same HostGraph. Copies, fills, host functions and kernel launches go through
 * the shared device, which runs or records them, and its HostStatus is turned into a CUresult on
 * the way out. open_cuda_host sets the target first, then opens the GPU back end on the table with
 * a "compiler" that selects a prebuilt kernel table instead of compiling.
 */
#include "host_gpu.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "backend/switches.hpp"
#include "cuda/gpu_impl.hpp"
#include "host_device.hpp"
#include "runtime.hpp"

namespace torvex::cuda::host {

namespace {

constexpr CUresult kInvalidValue = 1;
constexpr CUresult kOutOfMemory = 2;
constexpr CUresult kNotFound = 500;
constexpr CUresult kLaunchFailed = 719;
constexpr CUresult kNotSupported = 801;

// The switch has no default, so a compiler that checks enum switches can report a new HostStatus
// left out here; the return after it covers values outside the enum.
CUresult code(HostStatus s) {
  switch (s) {
    case HostStatus::Ok: return CUDA_SUCCESS;
    case HostStatus::InvalidValue: return kInvalidValue;
    case HostStatus::OutOfMemory: return kOutOfMemory;
    case HostStatus::NotFound: return kNotFound;
    case HostStatus::LaunchFailed: return kLaunchFailed;
  }
  return kInvalidValue;
}

// The driver's state: the host device and the build it runs.
struct State {
  // Ends the device's message for a kernel the build lacks: "kernel X is not in the kernel text
  // yet".
  State() { device.missing_from = "the kernel text yet"; }
  HostDevice device;
  // Guards target only; the device carries its own mutex.
  std::mutex mu;
  // One value for the whole process: the latest open_cuda_host decides what the attribute and name
  // queries report.
  HostTarget target = HostTarget::Sm80;
  // Only its address matters: it serves as the one context handle.
  int context_token = 0;
};

// Allocated on first use and never deleted, so a call made while other statics are being destroyed
// still finds it.
State& state() {
  static State* s = new State;
  return *s;
}

HostDevice& device() { return state().device; }

void* host(CUdeviceptr p) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(p)); }

// A recorded op runs after the entry point has returned, so the lambdas passed here capture by
// value. They copy pointers, not the bytes behind them: the buffers must still exist at each
// replay, which reads what they hold by then.
CUresult on_stream(CUstream s, HostOp op) { return code(run_on_stream(device(), s, std::move(op))); }

CUresult cu_init(unsigned) { return CUDA_SUCCESS; }
// An unlisted code returns kInvalidValue and leaves *name unwritten, so the caller has to check
// the result before using the name.
CUresult cu_error_name(CUresult r, const char** name) {
  switch (r) {
    case CUDA_SUCCESS: *name = "CUDA_SUCCESS"; return CUDA_SUCCESS;
    case kInvalidValue: *name = "CUDA_ERROR_INVALID_VALUE"; return CUDA_SUCCESS;
    case kNotFound: *name = "CUDA_ERROR_NOT_FOUND"; return CUDA_SUCCESS;
    case kLaunchFailed: *name = "CUDA_ERROR_LAUNCH_FAILED"; return CUDA_SUCCESS;
    case kNotSupported: *name = "CUDA_ERROR_NOT_SUPPORTED"; return CUDA_SUCCESS;
    default: return kInvalidValue;
  }
}
CUresult cu_device_count(int* n) {
  *n = 1;
  return CUDA_SUCCESS;
}
CUresult cu_device_get(CUdevice* d, int i) {
  if (i != 0) return kInvalidValue;
  *d = 0;
  return CUDA_SUCCESS;
}
CUresult cu_uuid(CUuuid* u, CUdevice) {
  std::memset(u->bytes, 0x11, sizeof u->bytes);
  return CUDA_SUCCESS;
}
// Returns a copy taken under the lock. The mutex is not recursive, so a caller must not already
// hold it.
HostTarget target() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().target;
}

// Sm75 reports 7 and 5 (compute capability 7.5) with 65536 bytes of shared memory per block;
// otherwise the answer is 8 and 0 with 101376 bytes. An attribute not listed reads as 0 and still
// succeeds.
CUresult cu_attribute(int* v, int attr, CUdevice) {
  const bool tu11x = target() == HostTarget::Sm75;
  switch (attr) {
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: *v = tu11x ? 7 : 8; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: *v = tu11x ? 5 : 0; break;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN: *v = tu11x ? 65536 : 101376; break;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: *v = 4; break;
    default: *v = 0; break;
  }
  return CUDA_SUCCESS;
}
CUresult cu_name(char* buf, int len, CUdevice) {
  // The TU11x build stands for a GeForce GTX 1660, whose name picks the FMA tier.
  std::snprintf(buf, static_cast<std::size_t>(len), "%s",
                target() == HostTarget::Sm75 ? "NVIDIA GeForce GTX 1660 (host execution)" : "host execution");
  return CUDA_SUCCESS;
}
// Gives the same handle as cu_ctx_get and counts nothing, which is why release and set have no
// work to do.
CUresult cu_ctx_retain(CUcontext* c, CUdevice) {
  *c = reinterpret_cast<CUcontext>(&state().context_token);
  return CUDA_SUCCESS;
}
CUresult cu_ctx_release(CUdevice) { return CUDA_SUCCESS; }
CUresult cu_ctx_get(CUcontext* c) {
  *c = reinterpret_cast<CUcontext>(&state().context_token);
  return CUDA_SUCCESS;
}
CUresult cu_ctx_set(CUcontext) { return CUDA_SUCCESS; }
// Fixed figures: allocations do not lower the free count.
CUresult cu_mem_info(std::size_t* free_bytes, std::size_t* total) {
  *free_bytes = kHostFreeBytes;
  *total = kHostTotalBytes;
  return CUDA_SUCCESS;
}
CUresult cu_alloc(CUdeviceptr* p, std::size_t n) {
  void* q = host_allocate(n);
  if (!q) return kOutOfMemory;
  *p = reinterpret_cast<std::uintptr_t>(q);
  return CUDA_SUCCESS;
}
CUresult cu_free(CUdeviceptr p) {
  std::free(host(p));
  return CUDA_SUCCESS;
}
CUresult cu_host_alloc(void** p, std::size_t n, unsigned) {
  // Stays 0 when the allocation fails, so *p becomes null along with the error code.
  CUdeviceptr d = 0;
  CUresult r = cu_alloc(&d, n);
  *p = host(d);
  return r;
}
CUresult cu_free_host(void* p) {
  std::free(p);
  return CUDA_SUCCESS;
}
CUresult cu_host_device_pointer(CUdeviceptr* d, void* p, unsigned) {
  *d = reinterpret_cast<std::uintptr_t>(p);
  return CUDA_SUCCESS;
}
CUresult cu_host_register(void*, std::size_t, unsigned) { return CUDA_SUCCESS; }
CUresult cu_host_unregister(void*) { return CUDA_SUCCESS; }
CUresult cu_htod(CUdeviceptr d, const void* src, std::size_t n, CUstream s) {
  return on_stream(s, [=] {
    std::memmove(host(d), src, n);
    return HostStatus::Ok;
  });
}
CUresult cu_dtoh(void* dst, CUdeviceptr src, std::size_t n, CUstream s) {
  return on_stream(s, [=] {
    std::memmove(dst, host(src), n);
    return HostStatus::Ok;
  });
}
CUresult cu_dtod(CUdeviceptr d, CUdeviceptr src, std::size_t n, CUstream s) {
  return on_stream(s, [=] {
    std::memmove(host(d), host(src), n);
    return HostStatus::Ok;
  });
}
// The stream's host function runs where the stream reaches it.
CUresult cu_host_func(CUstream s, CUhostFn fn, void* data) {
  return on_stream(s, [=] {
    fn(data);
    return HostStatus::Ok;
  });
}
CUresult cu_memset(CUdeviceptr d, unsigned char v, std::size_t n, CUstream s) {
  return on_stream(s, [=] {
    std::memset(host(d), v, n);
    return HostStatus::Ok;
  });
}
CUresult cu_stream_create(CUstream* s, unsigned) {
  *s = static_cast<CUstream>(create_stream(device()));
  return CUDA_SUCCESS;
}
CUresult cu_stream_destroy(CUstream s) {
  destroy_stream(device(), s);
  return CUDA_SUCCESS;
}
// Nothing is left pending to wait for: outside a capture, an op has finished by the time its call
// returns.
CUresult cu_stream_sync(CUstream) { return CUDA_SUCCESS; }
CUresult cu_stream_wait(CUstream s, CUevent e, unsigned) {
  wait_event(device(), s, e);
  return CUDA_SUCCESS;
}
CUresult cu_begin_capture(CUstream s, int) {
  begin_capture(device(), s);
  return CUDA_SUCCESS;
}
// The graph now belongs to the caller, who releases it through cu_graph_destroy.
CUresult cu_end_capture(CUstream s, CUgraph* g) {
  *g = reinterpret_cast<CUgraph>(end_capture(device(), s));
  return CUDA_SUCCESS;
}
CUresult cu_is_capturing(CUstream s, int* on) {
  *on = is_capturing(device(), s) ? 1 : 0;
  return CUDA_SUCCESS;
}
CUresult cu_event_create(CUevent* e, unsigned) {
  *e = static_cast<CUevent>(create_event());
  return CUDA_SUCCESS;
}
CUresult cu_event_destroy(CUevent e) {
  destroy_event(device(), e);
  return CUDA_SUCCESS;
}
CUresult cu_event_record(CUevent e, CUstream s) {
  record_event(device(), e, s);
  return CUDA_SUCCESS;
}
CUresult cu_event_query(CUevent) { return CUDA_SUCCESS; }
CUresult cu_event_sync(CUevent) { return CUDA_SUCCESS; }
// The executable is the graph itself, not a copy, so the graph must outlive each launch of it.
// Destroying the executable therefore frees nothing; cu_graph_destroy does.
CUresult cu_graph_instantiate(CUgraphExec* exec, CUgraph g, unsigned long long) {
  *exec = reinterpret_cast<CUgraphExec>(g);
  return CUDA_SUCCESS;
}
// The stream is ignored: the nodes are replayed within this call, and the first failure becomes
// its result.
CUresult cu_graph_launch(CUgraphExec exec, CUstream) {
  return code(launch_graph(*reinterpret_cast<const HostGraph*>(exec)));
}
CUresult cu_graph_exec_destroy(CUgraphExec) { return CUDA_SUCCESS; }
CUresult cu_graph_destroy(CUgraph g) {
  destroy_graph(reinterpret_cast<HostGraph*>(g));
  return CUDA_SUCCESS;
}
// Reports the count only; the node array argument is ignored.
CUresult cu_graph_nodes(CUgraph g, void**, std::size_t* n) {
  *n = reinterpret_cast<const HostGraph*>(g)->nodes.size();
  return CUDA_SUCCESS;
}
// The image open_cuda_host's builder made (table_image with the ELF magic).
CUresult cu_module_load(CUmodule* m, const void* image) {
  *m = reinterpret_cast<CUmodule>(const_cast<std::vector<HostEntry>*>(image_table(image)));
  return CUDA_SUCCESS;
}
CUresult cu_module_unload(CUmodule) { return CUDA_SUCCESS; }
// Succeeds even for a kernel the build does not define; the error comes when that function is
// launched.
CUresult cu_module_function(CUfunction* f, CUmodule m, const char* name) {
  const auto* table = reinterpret_cast<const std::vector<HostEntry>*>(m);
  *f = reinterpret_cast<CUfunction>(const_cast<HostFunction*>(find_function(device(), table, name)));
  return CUDA_SUCCESS;
}
CUresult cu_func_attribute(int* v, int, CUfunction) {
  *v = 0;
  return CUDA_SUCCESS;
}
CUresult cu_func_set_attribute(CUfunction, int, int) { return CUDA_SUCCESS; }
CUresult cu_launch(CUfunction fn, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                   unsigned shared, CUstream s, void** args, void**) {
  return code(launch_kernel(device(), *reinterpret_cast<const HostFunction*>(fn), Dim3{gx, gy, gz},
                            Dim3{bx, by, bz}, shared, s, args));
}

Driver make_driver() {
  Driver d;
  d.cuInit = cu_init;
  d.cuGetErrorName = cu_error_name;
  d.cuDeviceGetCount = cu_device_count;
  d.cuDeviceGet = cu_device_get;
  d.cuDeviceGetUuid_v2 = cu_uuid;
  d.cuDeviceGetAttribute = cu_attribute;
  d.cuDeviceGetName = cu_name;
  d.cuDevicePrimaryCtxRetain = cu_ctx_retain;
  d.cuDevicePrimaryCtxRelease_v2 = cu_ctx_release;
  d.cuCtxGetCurrent = cu_ctx_get;
  d.cuCtxSetCurrent = cu_ctx_set;
  d.cuMemGetInfo_v2 = cu_mem_info;
  d.cuMemAlloc_v2 = cu_alloc;
  d.cuMemFree_v2 = cu_free;
  d.cuMemHostAlloc = cu_host_alloc;
  d.cuMemFreeHost = cu_free_host;
  d.cuMemHostGetDevicePointer_v2 = cu_host_device_pointer;
  d.cuMemHostRegister_v2 = cu_host_register;
  d.cuMemHostUnregister = cu_host_unregister;
  d.cuMemcpyHtoDAsync_v2 = cu_htod;
  d.cuMemcpyDtoHAsync_v2 = cu_dtoh;
  d.cuMemcpyDtoDAsync_v2 = cu_dtod;
  d.cuLaunchHostFunc = cu_host_func;
  d.cuMemsetD8Async = cu_memset;
  d.cuStreamCreate = cu_stream_create;
  d.cuStreamDestroy_v2 = cu_stream_destroy;
  d.cuStreamSynchronize = cu_stream_sync;
  d.cuStreamWaitEvent = cu_stream_wait;
  d.cuStreamBeginCapture_v2 = cu_begin_capture;
  d.cuStreamEndCapture = cu_end_capture;
  d.cuStreamIsCapturing = cu_is_capturing;
  d.cuEventCreate = cu_event_create;
  d.cuEventDestroy_v2 = cu_event_destroy;
  d.cuEventRecord = cu_event_record;
  d.cuEventQuery = cu_event_query;
  d.cuEventSynchronize = cu_event_sync;
  d.cuGraphInstantiateWithFlags = cu_graph_instantiate;
  d.cuGraphLaunch = cu_graph_launch;
  d.cuGraphExecDestroy = cu_graph_exec_destroy;
  d.cuGraphDestroy = cu_graph_destroy;
  d.cuGraphGetNodes = cu_graph_nodes;
  d.cuModuleLoadData = cu_module_load;
  d.cuModuleUnload = cu_module_unload;
  d.cuModuleGetFunction = cu_module_function;
  d.cuFuncGetAttribute = cu_func_attribute;
  d.cuFuncSetAttribute = cu_func_set_attribute;
  d.cuLaunchKernel = cu_launch;
  return d;
}

// The value of `#define NAME v` in the kernel source (0 when absent).
int source_define(const std::string& source, const std::string& name) {
  // The trailing space keeps a longer name from matching, and atoi stops at the first character
  // that is no digit: "#define K_MODE 2" followed by a newline gives 2 for K_MODE. The first match
  // in the source wins.
  const std::string key = "#define " + name + " ";
  const std::size_t at = source.find(key);
  return at == std::string::npos ? 0 : std::atoi(source.c_str() + at + key.size());
}

}  // namespace

const Driver& host_driver() {
  // Built once and kept, so the address given to open_gpu_on stays valid.
  static const Driver d = make_driver();
  return d;
}

std::string last_launch_error() { return last_error(device()); }

Result<std::unique_ptr<Backend>> open_cuda_host(HostTarget target) {
  // Checked before the target is stored, so a refused open leaves the earlier target in place.
  if (target == HostTarget::Sm75 && !llama_numerics())
    return fail("the TU11x host execution runs the kernel text built with the reference int8 numerics: "
                "set TORVEX_LLAMA_NUMERICS");
  {
    // Stored before the back end opens, so that device queries made while opening answer for the
    // new target. The block releases the lock first, because target() takes the same mutex and
    // would deadlock.
    std::lock_guard<std::mutex> lock(state().mu);
    state().target = target;
  }
  // The "compiler" picks the host build of the target and the source's
  // cache modes.
  auto g = TRY(open_gpu_on(&host_driver(), 0,
                           [target](const std::string& source, int, int,
                                    const std::string&) -> Result<std::vector<std::uint8_t>> {
                             const int k = source_define(source, "K_MODE"), v = source_define(source, "V_MODE");
                             const std::vector<HostEntry>* table = host_kernels_for(target, k, v);
                             if (!table)
                               return fail("the host execution has no build of the kernel text for K cache mode {} "
                                           "and V cache mode {} (it has f16/f16, q8/q4, q2/turbo4 and "
                                           "turbo3/turbo2, the last three at compute capability 8.0)",
                                           k, v);
                             // The literal is split because E is a hex digit: written as one
                             // string, the escape would take it in. The image carries the table's
                             // address, which cu_module_load reads back.
                             return table_image("\x7f" "ELF", table);
                           }));
  return std::unique_ptr<Backend>(std::move(g));
}

}  // namespace torvex::cuda::host

#include "host_gpu.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "backend/switches.hpp"
#include "cuda/gpu_impl.hpp"
#include "runtime.hpp"

namespace torvex::cuda::host {

namespace {

constexpr CUresult kInvalidValue = 1;
constexpr CUresult kNotFound = 500;
constexpr CUresult kLaunchFailed = 719;
constexpr CUresult kNotSupported = 801;

// A stream being captured records its calls; another stream that waits on
// an event recorded by a capturing stream joins that capture (as CUDA's
// cross-stream capture does) and records into the same graph, in the order
// the calls are made, until the capture ends.
struct StreamState {
  bool capturing = false;
  std::vector<std::function<CUresult()>> recorded;
  CUstream joined = nullptr;  // the capturing stream this one records into
};

struct GraphState {
  std::vector<std::function<CUresult()>> nodes;
};

// A kernel the text does not define yet: found, so the kernel table builds,
// and refused when launched.
struct Missing {
  std::string name;
};

struct Function {
  std::string name;
  const HostKernel* kernel = nullptr;  // null: not in the text
};

// The driver's state: streams, functions and the last launch error.
struct State {
  std::mutex mu;
  std::map<CUstream, StreamState> streams;
  // By module (the build's entry table) and name.
  std::map<std::pair<const void*, std::string>, std::unique_ptr<Function>> functions;
  // Events recorded by a capturing stream (or one that joined it): the
  // capturing stream.
  std::map<CUevent, CUstream> event_capture;
  std::string last_error;
  HostTarget target = HostTarget::Sm80;
  int context_token = 0, event_token = 0;
};

State& state() {
  static State* s = new State;
  return *s;
}

void* host(CUdeviceptr p) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(p)); }

// Runs `op` now, or records it when the stream is being captured.
CUresult on_stream(CUstream s, std::function<CUresult()> op) {
  {
    std::lock_guard<std::mutex> lock(state().mu);
    auto it = state().streams.find(s);
    if (it != state().streams.end() && it->second.joined) it = state().streams.find(it->second.joined);
    if (it != state().streams.end() && it->second.capturing) {
      it->second.recorded.push_back(std::move(op));
      return CUDA_SUCCESS;
    }
  }
  return op();
}

CUresult launch(const Function& f, Dim3 grid, Dim3 block, unsigned shared, void* const* args) {
  if (!f.kernel) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().last_error = fmt::format("kernel {} is not in the kernel text yet", f.name);
    return kNotFound;
  }
  auto r = run_grid(f.name, *f.kernel, grid, block, shared, args);
  if (!r) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().last_error = r.error().message();
    return kLaunchFailed;
  }
  return CUDA_SUCCESS;
}

CUresult cu_init(unsigned) { return CUDA_SUCCESS; }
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
HostTarget target() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().target;
}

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
CUresult cu_mem_info(std::size_t* free_bytes, std::size_t* total) {
  *free_bytes = std::size_t{8} << 30;
  *total = std::size_t{16} << 30;
  return CUDA_SUCCESS;
}
CUresult cu_alloc(CUdeviceptr* p, std::size_t n) {
  void* q = std::aligned_alloc(256, (n + 255) / 256 * 256);
  if (!q) return 2;  // out of memory
  *p = reinterpret_cast<std::uintptr_t>(q);
  return CUDA_SUCCESS;
}
CUresult cu_free(CUdeviceptr p) {
  std::free(host(p));
  return CUDA_SUCCESS;
}
CUresult cu_host_alloc(void** p, std::size_t n, unsigned) {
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
    return CUDA_SUCCESS;
  });
}
CUresult cu_dtoh(void* dst, CUdeviceptr src, std::size_t n, CUstream s) {
  return on_stream(s, [=] {
    std::memmove(dst, host(src), n);
    return CUDA_SUCCESS;
  });
}
CUresult cu_dtod(CUdeviceptr d, CUdeviceptr src, std::size_t n, CUstream s) {
  return on_stream(s, [=] {
    std::memmove(host(d), host(src), n);
    return CUDA_SUCCESS;
  });
}
// The stream's host function runs where the stream reaches it.
CUresult cu_host_func(CUstream s, CUhostFn fn, void* data) {
  return on_stream(s, [=] {
    fn(data);
    return CUDA_SUCCESS;
  });
}
CUresult cu_memset(CUdeviceptr d, unsigned char v, std::size_t n, CUstream s) {
  return on_stream(s, [=] {
    std::memset(host(d), v, n);
    return CUDA_SUCCESS;
  });
}
CUresult cu_stream_create(CUstream* s, unsigned) {
  auto* token = new int(0);
  *s = reinterpret_cast<CUstream>(token);
  std::lock_guard<std::mutex> lock(state().mu);
  state().streams[*s] = {};
  return CUDA_SUCCESS;
}
CUresult cu_stream_destroy(CUstream s) {
  {
    std::lock_guard<std::mutex> lock(state().mu);
    state().streams.erase(s);
  }
  delete reinterpret_cast<int*>(s);
  return CUDA_SUCCESS;
}
CUresult cu_stream_sync(CUstream) { return CUDA_SUCCESS; }
CUresult cu_stream_wait(CUstream s, CUevent e, unsigned) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto it = state().event_capture.find(e);
  if (it != state().event_capture.end() && it->second != s) state().streams[s].joined = it->second;
  return CUDA_SUCCESS;
}
CUresult cu_begin_capture(CUstream s, int) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto& st = state().streams[s];
  st.capturing = true;
  st.recorded.clear();
  return CUDA_SUCCESS;
}
CUresult cu_end_capture(CUstream s, CUgraph* g) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto& st = state().streams[s];
  st.capturing = false;
  auto* graph = new GraphState{std::move(st.recorded)};
  st.recorded.clear();
  for (auto& [id, other] : state().streams)
    if (other.joined == s) other.joined = nullptr;
  std::erase_if(state().event_capture, [s](const auto& kv) { return kv.second == s; });
  *g = reinterpret_cast<CUgraph>(graph);
  return CUDA_SUCCESS;
}
CUresult cu_is_capturing(CUstream s, int* on) {
  std::lock_guard<std::mutex> lock(state().mu);
  const StreamState& st = state().streams[s];
  *on = st.capturing || st.joined ? 1 : 0;
  return CUDA_SUCCESS;
}
CUresult cu_event_create(CUevent* e, unsigned) {
  *e = reinterpret_cast<CUevent>(new int(0));
  return CUDA_SUCCESS;
}
CUresult cu_event_destroy(CUevent e) {
  {
    std::lock_guard<std::mutex> lock(state().mu);
    state().event_capture.erase(e);
  }
  delete reinterpret_cast<int*>(e);
  return CUDA_SUCCESS;
}
CUresult cu_event_record(CUevent e, CUstream s) {
  std::lock_guard<std::mutex> lock(state().mu);
  const StreamState& st = state().streams[s];
  if (st.joined) state().event_capture[e] = st.joined;
  else if (st.capturing) state().event_capture[e] = s;
  else state().event_capture.erase(e);
  return CUDA_SUCCESS;
}
CUresult cu_event_query(CUevent) { return CUDA_SUCCESS; }
CUresult cu_event_sync(CUevent) { return CUDA_SUCCESS; }
CUresult cu_graph_instantiate(CUgraphExec* exec, CUgraph g, unsigned long long) {
  *exec = reinterpret_cast<CUgraphExec>(g);
  return CUDA_SUCCESS;
}
CUresult cu_graph_launch(CUgraphExec exec, CUstream) {
  for (auto& node : reinterpret_cast<GraphState*>(exec)->nodes)
    if (CUresult r = node(); r != CUDA_SUCCESS) return r;
  return CUDA_SUCCESS;
}
CUresult cu_graph_exec_destroy(CUgraphExec) { return CUDA_SUCCESS; }
CUresult cu_graph_destroy(CUgraph g) {
  delete reinterpret_cast<GraphState*>(g);
  return CUDA_SUCCESS;
}
CUresult cu_graph_nodes(CUgraph g, void**, std::size_t* n) {
  *n = reinterpret_cast<GraphState*>(g)->nodes.size();
  return CUDA_SUCCESS;
}
// The image open_cuda_host's builder made: the ELF magic, then the address
// of the build's entry table, which stands for the module.
CUresult cu_module_load(CUmodule* m, const void* image) {
  const std::vector<HostEntry>* table = nullptr;
  std::memcpy(&table, static_cast<const std::uint8_t*>(image) + 4, sizeof table);
  *m = reinterpret_cast<CUmodule>(const_cast<std::vector<HostEntry>*>(table));
  return CUDA_SUCCESS;
}
CUresult cu_module_unload(CUmodule) { return CUDA_SUCCESS; }
CUresult cu_module_function(CUfunction* f, CUmodule m, const char* name) {
  std::lock_guard<std::mutex> lock(state().mu);
  const auto* table = reinterpret_cast<const std::vector<HostEntry>*>(m);
  auto& slot = state().functions[{table, name}];
  if (!slot) {
    slot = std::make_unique<Function>();
    slot->name = name;
    for (const std::vector<HostEntry>* t = table; t && !slot->kernel; t = host_kernels_beneath(t))
      for (const HostEntry& e : *t)
        if (e.name == name) slot->kernel = &e.kernel;
  }
  *f = reinterpret_cast<CUfunction>(slot.get());
  return CUDA_SUCCESS;
}
CUresult cu_func_attribute(int* v, int, CUfunction) {
  *v = 0;
  return CUDA_SUCCESS;
}
CUresult cu_func_set_attribute(CUfunction, int, int) { return CUDA_SUCCESS; }
CUresult cu_launch(CUfunction fn, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                   unsigned shared, CUstream s, void** args, void**) {
  const Function& f = *reinterpret_cast<const Function*>(fn);
  const Dim3 grid{gx, gy, gz}, block{bx, by, bz};
  // A captured launch keeps copies of its argument values.
  std::vector<std::vector<std::uint8_t>> copies;
  if (f.kernel)
    for (std::size_t i = 0; i < f.kernel->param_sizes.size(); ++i) {
      const auto* p = static_cast<const std::uint8_t*>(args[i]);
      copies.emplace_back(p, p + f.kernel->param_sizes[i]);
    }
  return on_stream(s, [&f, grid, block, shared, copies = std::move(copies)]() mutable {
    std::vector<void*> ptrs;
    for (auto& c : copies) ptrs.push_back(c.data());
    return launch(f, grid, block, shared, ptrs.data());
  });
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
  const std::string key = "#define " + name + " ";
  const std::size_t at = source.find(key);
  return at == std::string::npos ? 0 : std::atoi(source.c_str() + at + key.size());
}

}  // namespace

const Driver& host_driver() {
  static const Driver d = make_driver();
  return d;
}

std::string last_launch_error() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().last_error;
}

Result<std::unique_ptr<Backend>> open_cuda_host(HostTarget target) {
  if (target == HostTarget::Sm75 && !llama_numerics())
    return fail("the TU11x host execution runs the kernel text built with the reference int8 numerics: "
                "set TORVEX_LLAMA_NUMERICS");
  {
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
                             std::vector<std::uint8_t> image{0x7f, 'E', 'L', 'F'};
                             image.resize(4 + sizeof table);
                             std::memcpy(image.data() + 4, &table, sizeof table);
                             return image;
                           }));
  return std::unique_ptr<Backend>(std::move(g));
}

}  // namespace torvex::cuda::host

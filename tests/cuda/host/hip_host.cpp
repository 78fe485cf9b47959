#include "hip_host.hpp"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

#include <fmt/core.h>

#include "backend/switches.hpp"
#include "hip/backend.hpp"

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

// A capturing stream records its calls; a stream that waits on an event
// recorded during a capture joins it and records into the same graph.
struct StreamState {
  bool capturing = false;
  std::vector<std::function<hipError_t()>> recorded;
  hipStream_t joined = nullptr;
};

struct GraphState {
  std::vector<std::function<hipError_t()>> nodes;
};

struct Function {
  std::string name;
  const HostKernel* kernel = nullptr;  // null: not in the unit
};

struct State {
  std::mutex mu;
  std::map<hipStream_t, StreamState> streams;
  std::map<std::string, std::unique_ptr<Function>> functions;
  std::map<hipEvent_t, hipStream_t> event_capture;
  std::string last_error;
};

State& state() {
  static State* s = new State;
  return *s;
}

hipError_t on_stream(hipStream_t s, std::function<hipError_t()> op) {
  {
    std::lock_guard<std::mutex> lock(state().mu);
    auto it = state().streams.find(s);
    if (it != state().streams.end() && it->second.joined) it = state().streams.find(it->second.joined);
    if (it != state().streams.end() && it->second.capturing) {
      it->second.recorded.push_back(std::move(op));
      return kSuccess;
    }
  }
  return op();
}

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
  *free_bytes = std::size_t{8} << 30;
  *total = std::size_t{16} << 30;
  return kSuccess;
}
hipError_t hip_malloc(void** p, std::size_t n) {
  *p = std::aligned_alloc(256, (n + 255) / 256 * 256);
  return *p ? kSuccess : kOutOfMemory;
}
hipError_t hip_free(void* p) {
  std::free(p);
  return kSuccess;
}
hipError_t memset_async(void* p, int v, std::size_t n, hipStream_t s) {
  return on_stream(s, [=] {
    std::memset(p, v, n);
    return kSuccess;
  });
}
hipError_t memcpy_sync(void* dst, const void* src, std::size_t n, int) {
  std::memmove(dst, src, n);
  return kSuccess;
}
hipError_t memcpy_async(void* dst, const void* src, std::size_t n, int, hipStream_t s) {
  return on_stream(s, [=] {
    std::memmove(dst, src, n);
    return kSuccess;
  });
}
hipError_t stream_create(hipStream_t* s, unsigned) {
  *s = reinterpret_cast<hipStream_t>(new int(0));
  std::lock_guard<std::mutex> lock(state().mu);
  state().streams[*s] = {};
  return kSuccess;
}
hipError_t stream_sync(hipStream_t) { return kSuccess; }
hipError_t begin_capture(hipStream_t s, int) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto& st = state().streams[s];
  st.capturing = true;
  st.recorded.clear();
  return kSuccess;
}
hipError_t end_capture(hipStream_t s, hipGraph_t* g) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto& st = state().streams[s];
  st.capturing = false;
  *g = reinterpret_cast<hipGraph_t>(new GraphState{std::move(st.recorded)});
  st.recorded.clear();
  for (auto& [id, other] : state().streams)
    if (other.joined == s) other.joined = nullptr;
  std::erase_if(state().event_capture, [s](const auto& kv) { return kv.second == s; });
  return kSuccess;
}
hipError_t is_capturing(hipStream_t s, int* status) {
  std::lock_guard<std::mutex> lock(state().mu);
  const StreamState& st = state().streams[s];
  *status = st.capturing || st.joined ? 1 : 0;
  return kSuccess;
}
hipError_t graph_instantiate(hipGraphExec_t* exec, hipGraph_t g, unsigned long long) {
  *exec = reinterpret_cast<hipGraphExec_t>(g);
  return kSuccess;
}
hipError_t graph_launch(hipGraphExec_t exec, hipStream_t) {
  for (auto& node : reinterpret_cast<GraphState*>(exec)->nodes)
    if (hipError_t r = node(); r != kSuccess) return r;
  return kSuccess;
}
hipError_t graph_exec_destroy(hipGraphExec_t) { return kSuccess; }
hipError_t graph_destroy(hipGraph_t g) {
  delete reinterpret_cast<GraphState*>(g);
  return kSuccess;
}
hipError_t event_create(hipEvent_t* e, unsigned) {
  *e = reinterpret_cast<hipEvent_t>(new int(0));
  return kSuccess;
}
hipError_t event_record(hipEvent_t e, hipStream_t s) {
  std::lock_guard<std::mutex> lock(state().mu);
  const StreamState& st = state().streams[s];
  if (st.joined) state().event_capture[e] = st.joined;
  else if (st.capturing) state().event_capture[e] = s;
  else state().event_capture.erase(e);
  return kSuccess;
}
hipError_t event_sync(hipEvent_t) { return kSuccess; }
hipError_t event_destroy(hipEvent_t e) {
  {
    std::lock_guard<std::mutex> lock(state().mu);
    state().event_capture.erase(e);
  }
  delete reinterpret_cast<int*>(e);
  return kSuccess;
}
hipError_t stream_wait(hipStream_t s, hipEvent_t e, unsigned) {
  std::lock_guard<std::mutex> lock(state().mu);
  auto it = state().event_capture.find(e);
  if (it != state().event_capture.end() && it->second != s) state().streams[s].joined = it->second;
  return kSuccess;
}
hipError_t host_malloc(void** p, std::size_t n, unsigned) { return hip_malloc(p, n); }
hipError_t host_device_pointer(void** d, void* p, unsigned) {
  *d = p;
  return kSuccess;
}
hipError_t host_register(void*, std::size_t, unsigned) { return kSuccess; }
hipError_t host_unregister(void*) { return kSuccess; }
// The code object open_hip_host makes: "HOST" and the address of the entry
// table.
hipError_t module_load(hipModule_t* m, const void* image) {
  if (std::memcmp(image, "HOST", 4) != 0) return kInvalidValue;
  const std::vector<HostEntry>* table = nullptr;
  std::memcpy(&table, static_cast<const std::uint8_t*>(image) + 4, sizeof table);
  *m = reinterpret_cast<hipModule_t>(const_cast<std::vector<HostEntry>*>(table));
  return kSuccess;
}
hipError_t module_function(hipFunction_t* f, hipModule_t m, const char* name) {
  std::lock_guard<std::mutex> lock(state().mu);
  const auto* table = reinterpret_cast<const std::vector<HostEntry>*>(m);
  auto& slot = state().functions[name];
  if (!slot) {
    slot = std::make_unique<Function>();
    slot->name = name;
    for (const HostEntry& e : *table)
      if (e.name == name) slot->kernel = &e.kernel;
  }
  *f = reinterpret_cast<hipFunction_t>(slot.get());
  return kSuccess;
}
hipError_t launch_now(const Function& f, Dim3 grid, Dim3 block, unsigned shared, void* const* args) {
  if (!f.kernel) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().last_error = fmt::format("kernel {} is not in the HIP unit", f.name);
    return kNotFound;
  }
  auto r = run_grid(f.name, *f.kernel, grid, block, shared, args);
  if (!r) {
    std::lock_guard<std::mutex> lock(state().mu);
    state().last_error = r.error().message();
    return kLaunchFailure;
  }
  return kSuccess;
}
hipError_t module_launch(hipFunction_t fn, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                         unsigned bz, unsigned shared, hipStream_t s, void** args, void**) {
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
    return launch_now(f, grid, block, shared, ptrs.data());
  });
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
    a->hipStreamBeginCapture = begin_capture;
    a->hipStreamEndCapture = end_capture;
    a->hipStreamIsCapturing = is_capturing;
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

std::string last_hip_launch_error() {
  std::lock_guard<std::mutex> lock(state().mu);
  return state().last_error;
}

Result<std::unique_ptr<Backend>> open_hip_host() {
  if (kv_mode_k() != KvMode::F16 || kv_mode_v() != KvMode::F16)
    return fail("the HIP host execution has f16 caches only (its unit is built for K and V mode f16)");
  const std::vector<HostEntry>* table = &host_kernels_hip();
  std::vector<std::uint8_t> code{'H', 'O', 'S', 'T'};
  code.resize(4 + sizeof table);
  std::memcpy(code.data() + 4, &table, sizeof table);
  auto backend = std::make_unique<hip::HipBackend>(host_api(), 0);
  TRY(backend->build(code, 65536, "gfx1030"));
  return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace torvex::cuda::host

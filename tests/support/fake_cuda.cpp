// A stand-in CUDA driver for tests, built as "libcuda.so.1" and reached by the
// real loading code through the library path the tests set. Host memory
// stands in for device memory; streams, events and captures are kept as an
// ordered text log that tests read back. Devices, failures, kernel lists and
// memory figures are set through the fakecu_* control functions.
//
// Built twice: once complete and once without cuDeviceGetUuid_v2
// (FAKE_CUDA_NO_UUID), for drivers that predate it.
#include <elf.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using CUresult = int;

constexpr CUresult kSuccess = 0;
constexpr CUresult kInvalidValue = 1;
constexpr CUresult kOutOfMemory = 2;
constexpr CUresult kNotInitialized = 3;
constexpr CUresult kInvalidDevice = 101;
constexpr CUresult kInvalidImage = 200;
constexpr CUresult kInvalidContext = 201;
constexpr CUresult kNotFound = 500;
constexpr CUresult kNotReady = 600;
constexpr CUresult kIllegalAddress = 700;
constexpr CUresult kStreamCaptureInvalidated = 901;

struct Device {
  int major = 8, minor = 6;
  std::string name = "Fake GPU";
  int optin = 101376;
  int sms = 84;
  bool has_uuid = true;
  unsigned char uuid[16] = {};
  int pools = 1;
};

struct Context {
  int device = 0;
};

struct Node {
  std::string line;
  std::function<void()> effect;
};

struct Stream {
  int id = 0;
  bool capturing = false;
  std::vector<Node> captured;
};

struct Event {
  int id = 0;
  unsigned flags = 0;
};

struct Graph {
  std::vector<Node> nodes;
};

struct GraphExec {
  std::vector<Node> nodes;
};

struct Function {
  std::string name;
  int static_smem = 0;
};

struct Module {
  std::map<std::string, std::unique_ptr<Function>> functions;
};

struct State {
  std::recursive_mutex mu;
  std::vector<Device> devices = {Device{}};
  bool initialised = false;
  std::vector<std::unique_ptr<Context>> primary;
  std::map<int, int> primary_refs;
  std::vector<std::string> log;
  std::string log_text;
  struct Failure {
    CUresult code;
    int after;
  };
  std::map<std::string, Failure> failures;
  std::optional<std::vector<std::string>> functions;
  std::map<std::string, int> static_smem;
  // Parameter sizes in bytes per kernel name; a launch of a kernel listed
  // here logs its argument bytes.
  std::map<std::string, std::vector<int>> param_sizes;
  int not_ready = 0;
  std::size_t mem_free = std::size_t{6} << 30, mem_total = std::size_t{8} << 30;
  long long pointer_offset = 0;
  std::atomic<long> live_allocations{0};
  std::map<std::uint64_t, std::size_t> device_allocs;
  std::map<void*, std::size_t> host_allocs;
  std::set<void*> registered;
  int next_stream = 1, next_event = 1;
  std::vector<Module*> modules;
};

State& st() {
  static State* s = new State;
  return *s;
}

thread_local Context* current = nullptr;

void log_line(std::string line) {
  st().log.push_back(std::move(line));
}

// Counts a call of an entry point and answers its injected failure, if any.
CUresult check(const char* entry) {
  auto& s = st();
  auto it = s.failures.find(entry);
  if (it == s.failures.end()) return kSuccess;
  if (it->second.after > 0) {
    --it->second.after;
    return kSuccess;
  }
  return it->second.code;
}

#define FAKE_ENTRY(name)                         \
  std::lock_guard<std::recursive_mutex> lock(st().mu);     \
  if (CUresult r_ = check(name); r_ != kSuccess) \
  return r_

int stream_id(void* s) { return s ? static_cast<Stream*>(s)->id : 0; }

// Runs or captures a stream operation.
void enqueue(void* stream, std::string line, std::function<void()> effect) {
  auto* s = static_cast<Stream*>(stream);
  if (s && s->capturing) {
    s->captured.push_back(Node{"captured " + line, std::move(effect)});
    return;
  }
  log_line(line);
  if (effect) effect();
}

std::vector<std::string> elf_functions(const void* image) {
  std::vector<std::string> out;
  const auto* base = static_cast<const unsigned char*>(image);
  if (std::memcmp(base, ELFMAG, SELFMAG) != 0 || base[EI_CLASS] != ELFCLASS64) return out;
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(base);
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(base + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    const auto* syms = reinterpret_cast<const Elf64_Sym*>(base + sh[i].sh_offset);
    const char* names = reinterpret_cast<const char*>(base + sh[sh[i].sh_link].sh_offset);
    for (std::size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k)
      if (ELF64_ST_TYPE(syms[k].st_info) == STT_FUNC && syms[k].st_name) out.emplace_back(names + syms[k].st_name);
  }
  return out;
}

const char* error_name(CUresult r) {
  switch (r) {
    case kSuccess: return "CUDA_SUCCESS";
    case kInvalidValue: return "CUDA_ERROR_INVALID_VALUE";
    case kOutOfMemory: return "CUDA_ERROR_OUT_OF_MEMORY";
    case kNotInitialized: return "CUDA_ERROR_NOT_INITIALIZED";
    case 100: return "CUDA_ERROR_NO_DEVICE";
    case kInvalidDevice: return "CUDA_ERROR_INVALID_DEVICE";
    case kInvalidImage: return "CUDA_ERROR_INVALID_IMAGE";
    case kInvalidContext: return "CUDA_ERROR_INVALID_CONTEXT";
    case kNotFound: return "CUDA_ERROR_NOT_FOUND";
    case kNotReady: return "CUDA_ERROR_NOT_READY";
    case kIllegalAddress: return "CUDA_ERROR_ILLEGAL_ADDRESS";
    case kStreamCaptureInvalidated: return "CUDA_ERROR_STREAM_CAPTURE_INVALIDATED";
    case 999: return "CUDA_ERROR_UNKNOWN";
    default: return nullptr;
  }
}

}  // namespace

extern "C" {

// ---- Control functions of the tests.

void fakecu_reset() {
  auto& s = st();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  s.devices = {Device{}};
  for (int i = 0; i < 16; ++i) s.devices[0].uuid[i] = static_cast<unsigned char>(i);
  s.log.clear();
  s.failures.clear();
  s.functions.reset();
  s.static_smem.clear();
  s.param_sizes.clear();
  s.not_ready = 0;
  s.mem_free = std::size_t{6} << 30;
  s.mem_total = std::size_t{8} << 30;
  s.pointer_offset = 0;
}

// Devices, separated by ";": "major minor optin sms uuid name", the UUID as
// 32 hexadecimal digits or "none", the name the rest of the entry.
void fakecu_set_devices(const char* spec) {
  auto& s = st();
  std::lock_guard<std::recursive_mutex> lock(s.mu);
  s.devices.clear();
  std::string all(spec);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    std::istringstream in(all.substr(start, end - start));
    Device d;
    std::string uuid;
    in >> d.major >> d.minor >> d.optin >> d.sms >> uuid;
    std::getline(in >> std::ws, d.name);
    d.has_uuid = uuid != "none";
    for (int i = 0; d.has_uuid && i < 16; ++i) d.uuid[i] = static_cast<unsigned char>(std::stoi(uuid.substr(2 * i, 2), nullptr, 16));
    s.devices.push_back(d);
    start = end + 1;
  }
}

// The entry point fails with `code` from its (after + 1)-th call on.
void fakecu_fail(const char* entry, int code, int after) {
  std::lock_guard<std::recursive_mutex> lock(st().mu);
  st().failures[entry] = State::Failure{code, after};
}

// Kernel names the loaded modules hold (newline-separated); null: the
// STT_FUNC symbols of the image, which must then be an ELF file.
void fakecu_set_functions(const char* names) {
  std::lock_guard<std::recursive_mutex> lock(st().mu);
  if (!names) {
    st().functions.reset();
    return;
  }
  std::vector<std::string> list;
  std::istringstream in(names);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) list.push_back(line);
  st().functions = std::move(list);
}

// The parameter sizes of kernel `name`, comma-separated byte counts.
void fakecu_set_param_sizes(const char* name, const char* sizes) {
  std::lock_guard<std::recursive_mutex> lock(st().mu);
  std::vector<int> list;
  std::istringstream in(sizes);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) list.push_back(std::stoi(item));
  st().param_sizes[name] = std::move(list);
}

void fakecu_set_static_smem(const char* name, int bytes) {
  std::lock_guard<std::recursive_mutex> lock(st().mu);
  st().static_smem[name] = bytes;
}

void fakecu_set_not_ready(int n) {
  std::lock_guard<std::recursive_mutex> lock(st().mu);
  st().not_ready = n;
}

void fakecu_set_mem(std::size_t free_bytes, std::size_t total_bytes) {
  std::lock_guard<std::recursive_mutex> lock(st().mu);
  st().mem_free = free_bytes;
  st().mem_total = total_bytes;
}

void fakecu_set_pointer_offset(long long offset) {
  std::lock_guard<std::recursive_mutex> lock(st().mu);
  st().pointer_offset = offset;
}

long fakecu_live_allocations() { return st().live_allocations.load(); }

int fakecu_stream_id(void* stream) { return stream_id(stream); }

// The log lines so far, newline-terminated; valid until the next call.
const char* fakecu_log() {
  std::lock_guard<std::recursive_mutex> lock(st().mu);
  st().log_text.clear();
  for (const auto& l : st().log) st().log_text += l + "\n";
  return st().log_text.c_str();
}

void fakecu_clear_log() {
  std::lock_guard<std::recursive_mutex> lock(st().mu);
  st().log.clear();
}

// ---- Driver entry points.

CUresult cuGetErrorName(CUresult r, const char** out) {
  const char* n = error_name(r);
  if (!n) return kInvalidValue;
  *out = n;
  return kSuccess;
}

CUresult cuInit(unsigned flags) {
  FAKE_ENTRY("cuInit");
  if (flags != 0) return kInvalidValue;
  // A process that cannot call the control functions (the executable under
  // test) takes its devices from FAKECU_DEVICES, in fakecu_set_devices' form,
  // and one failing entry point from FAKECU_FAIL ("entry code after").
  if (!st().initialised) {
    if (const char* devices = std::getenv("FAKECU_DEVICES")) fakecu_set_devices(devices);
    if (const char* failing = std::getenv("FAKECU_FAIL")) {
      std::istringstream in(failing);
      std::string entry;
      int code = 999, after = 0;
      in >> entry >> code >> after;
      if (!entry.empty()) fakecu_fail(entry.c_str(), code, after);
    }
  }
  st().initialised = true;
  return kSuccess;
}

CUresult cuDeviceGetCount(int* count) {
  FAKE_ENTRY("cuDeviceGetCount");
  if (!st().initialised) return kNotInitialized;
  *count = static_cast<int>(st().devices.size());
  return kSuccess;
}

CUresult cuDeviceGet(int* dev, int ordinal) {
  FAKE_ENTRY("cuDeviceGet");
  if (!st().initialised) return kNotInitialized;
  if (ordinal < 0 || ordinal >= static_cast<int>(st().devices.size())) return kInvalidDevice;
  *dev = ordinal;
  return kSuccess;
}

#ifndef FAKE_CUDA_NO_UUID
CUresult cuDeviceGetUuid_v2(unsigned char* uuid, int dev) {
  FAKE_ENTRY("cuDeviceGetUuid_v2");
  if (dev < 0 || dev >= static_cast<int>(st().devices.size())) return kInvalidDevice;
  if (!st().devices[dev].has_uuid) return kNotFound;
  std::memcpy(uuid, st().devices[dev].uuid, 16);
  return kSuccess;
}
#endif

CUresult cuDeviceGetAttribute(int* value, int attr, int dev) {
  FAKE_ENTRY("cuDeviceGetAttribute");
  if (dev < 0 || dev >= static_cast<int>(st().devices.size())) return kInvalidDevice;
  const Device& d = st().devices[dev];
  switch (attr) {
    case 16: *value = d.sms; break;
    case 75: *value = d.major; break;
    case 76: *value = d.minor; break;
    case 97: *value = d.optin; break;
    case 115: *value = d.pools; break;
    default: return kInvalidValue;
  }
  log_line("attribute " + std::to_string(attr));
  return kSuccess;
}

CUresult cuDeviceGetName(char* name, int len, int dev) {
  FAKE_ENTRY("cuDeviceGetName");
  if (dev < 0 || dev >= static_cast<int>(st().devices.size())) return kInvalidDevice;
  std::snprintf(name, static_cast<std::size_t>(len), "%s", st().devices[dev].name.c_str());
  return kSuccess;
}

CUresult cuDevicePrimaryCtxRetain(void** ctx, int dev) {
  FAKE_ENTRY("cuDevicePrimaryCtxRetain");
  auto& s = st();
  if (dev < 0 || dev >= static_cast<int>(s.devices.size())) return kInvalidDevice;
  while (static_cast<int>(s.primary.size()) <= dev) {
    auto c = std::make_unique<Context>();
    c->device = static_cast<int>(s.primary.size());
    s.primary.push_back(std::move(c));
  }
  ++s.primary_refs[dev];
  *ctx = s.primary[dev].get();
  log_line("context retain " + std::to_string(dev));
  return kSuccess;
}

CUresult cuDevicePrimaryCtxRelease_v2(int dev) {
  FAKE_ENTRY("cuDevicePrimaryCtxRelease_v2");
  --st().primary_refs[dev];
  log_line("context release " + std::to_string(dev));
  return kSuccess;
}

CUresult cuCtxGetCurrent(void** ctx) {
  FAKE_ENTRY("cuCtxGetCurrent");
  *ctx = current;
  return kSuccess;
}

CUresult cuCtxSetCurrent(void* ctx) {
  FAKE_ENTRY("cuCtxSetCurrent");
  current = static_cast<Context*>(ctx);
  return kSuccess;
}

CUresult cuMemGetInfo_v2(std::size_t* free_bytes, std::size_t* total) {
  FAKE_ENTRY("cuMemGetInfo_v2");
  *free_bytes = st().mem_free;
  *total = st().mem_total;
  return kSuccess;
}

static CUresult device_alloc(std::uint64_t* ptr, std::size_t n, const char* how, void* stream) {
  void* p = std::aligned_alloc(256, (n + 255) / 256 * 256);
  if (!p) return kOutOfMemory;
  *ptr = reinterpret_cast<std::uintptr_t>(p);
  st().device_allocs[*ptr] = n;
  ++st().live_allocations;
  std::string line = std::string(how) + " " + std::to_string(n);
  if (stream) line += " stream " + std::to_string(stream_id(stream));
  log_line(line);
  return kSuccess;
}

CUresult cuMemAlloc_v2(std::uint64_t* ptr, std::size_t n) {
  FAKE_ENTRY("cuMemAlloc_v2");
  return device_alloc(ptr, n, "alloc", nullptr);
}

CUresult cuMemAllocAsync(std::uint64_t* ptr, std::size_t n, void* stream) {
  FAKE_ENTRY("cuMemAllocAsync");
  return device_alloc(ptr, n, "alloc async", stream);
}

static CUresult device_free(std::uint64_t ptr) {
  auto it = st().device_allocs.find(ptr);
  if (it == st().device_allocs.end()) return kInvalidValue;
  st().device_allocs.erase(it);
  std::free(reinterpret_cast<void*>(static_cast<std::uintptr_t>(ptr)));
  --st().live_allocations;
  return kSuccess;
}

CUresult cuMemFree_v2(std::uint64_t ptr) {
  FAKE_ENTRY("cuMemFree_v2");
  return device_free(ptr);
}

CUresult cuMemFreeAsync(std::uint64_t ptr, void*) {
  FAKE_ENTRY("cuMemFreeAsync");
  return device_free(ptr);
}

CUresult cuMemHostAlloc(void** p, std::size_t n, unsigned flags) {
  FAKE_ENTRY("cuMemHostAlloc");
  *p = std::aligned_alloc(4096, (n + 4095) / 4096 * 4096);
  if (!*p) return kOutOfMemory;
  st().host_allocs[*p] = n;
  ++st().live_allocations;
  log_line("host alloc " + std::to_string(n) + " flags " + std::to_string(flags));
  return kSuccess;
}

CUresult cuMemFreeHost(void* p) {
  FAKE_ENTRY("cuMemFreeHost");
  if (!st().host_allocs.erase(p)) return kInvalidValue;
  std::free(p);
  --st().live_allocations;
  return kSuccess;
}

CUresult cuMemHostGetDevicePointer_v2(std::uint64_t* dptr, void* p, unsigned) {
  FAKE_ENTRY("cuMemHostGetDevicePointer_v2");
  *dptr = reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uint64_t>(st().pointer_offset);
  return kSuccess;
}

CUresult cuMemHostRegister_v2(void* p, std::size_t n, unsigned flags) {
  FAKE_ENTRY("cuMemHostRegister_v2");
  st().registered.insert(p);
  log_line("host register " + std::to_string(n) + " flags " + std::to_string(flags) + " aligned " +
           std::to_string(reinterpret_cast<std::uintptr_t>(p) % (std::uintptr_t{2} << 20) == 0));
  return kSuccess;
}

CUresult cuMemHostUnregister(void* p) {
  FAKE_ENTRY("cuMemHostUnregister");
  if (!st().registered.erase(p)) return kInvalidValue;
  log_line("host unregister");
  return kSuccess;
}

CUresult cuMemcpyHtoDAsync_v2(std::uint64_t dst, const void* src, std::size_t n, void* stream) {
  FAKE_ENTRY("cuMemcpyHtoDAsync_v2");
  enqueue(stream, "htod " + std::to_string(n) + " stream " + std::to_string(stream_id(stream)),
          [dst, src, n] { std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(dst)), src, n); });
  return kSuccess;
}

CUresult cuMemcpyDtoHAsync_v2(void* dst, std::uint64_t src, std::size_t n, void* stream) {
  FAKE_ENTRY("cuMemcpyDtoHAsync_v2");
  enqueue(stream, "dtoh " + std::to_string(n) + " stream " + std::to_string(stream_id(stream)),
          [dst, src, n] { std::memcpy(dst, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(src)), n); });
  return kSuccess;
}

CUresult cuMemcpyDtoDAsync_v2(std::uint64_t dst, std::uint64_t src, std::size_t n, void* stream) {
  FAKE_ENTRY("cuMemcpyDtoDAsync_v2");
  enqueue(stream, "dtod " + std::to_string(n) + " stream " + std::to_string(stream_id(stream)), [dst, src, n] {
    std::memmove(reinterpret_cast<void*>(static_cast<std::uintptr_t>(dst)),
                 reinterpret_cast<const void*>(static_cast<std::uintptr_t>(src)), n);
  });
  return kSuccess;
}

CUresult cuMemsetD8Async(std::uint64_t dst, unsigned char v, std::size_t n, void* stream) {
  FAKE_ENTRY("cuMemsetD8Async");
  enqueue(stream, "memset " + std::to_string(n) + " stream " + std::to_string(stream_id(stream)),
          [dst, v, n] { std::memset(reinterpret_cast<void*>(static_cast<std::uintptr_t>(dst)), v, n); });
  return kSuccess;
}

CUresult cuStreamCreate(void** stream, unsigned flags) {
  FAKE_ENTRY("cuStreamCreate");
  if (!current) return kInvalidContext;
  auto* s = new Stream;
  s->id = st().next_stream++;
  *stream = s;
  log_line("stream create " + std::to_string(s->id) + " flags " + std::to_string(flags));
  return kSuccess;
}

CUresult cuStreamDestroy_v2(void* stream) {
  FAKE_ENTRY("cuStreamDestroy_v2");
  log_line("stream destroy " + std::to_string(stream_id(stream)));
  delete static_cast<Stream*>(stream);
  return kSuccess;
}

CUresult cuStreamSynchronize(void* stream) {
  FAKE_ENTRY("cuStreamSynchronize");
  log_line("stream sync " + std::to_string(stream_id(stream)));
  return kSuccess;
}

CUresult cuStreamWaitEvent(void* stream, void* event, unsigned) {
  FAKE_ENTRY("cuStreamWaitEvent");
  enqueue(stream,
          "stream " + std::to_string(stream_id(stream)) + " waits event " +
              std::to_string(static_cast<Event*>(event)->id),
          nullptr);
  return kSuccess;
}

CUresult cuStreamBeginCapture_v2(void* stream, int mode) {
  FAKE_ENTRY("cuStreamBeginCapture_v2");
  auto* s = static_cast<Stream*>(stream);
  s->capturing = true;
  s->captured.clear();
  log_line("capture begin stream " + std::to_string(s->id) + " mode " + std::to_string(mode));
  return kSuccess;
}

CUresult cuStreamEndCapture(void* stream, void** graph) {
  FAKE_ENTRY("cuStreamEndCapture");
  auto* s = static_cast<Stream*>(stream);
  if (!s->capturing) return kInvalidValue;
  s->capturing = false;
  auto* g = new Graph;
  g->nodes = std::move(s->captured);
  s->captured.clear();
  *graph = g;
  log_line("capture end stream " + std::to_string(s->id) + " nodes " + std::to_string(g->nodes.size()));
  return kSuccess;
}

CUresult cuStreamIsCapturing(void* stream, int* status) {
  FAKE_ENTRY("cuStreamIsCapturing");
  *status = static_cast<Stream*>(stream)->capturing ? 1 : 0;
  return kSuccess;
}

CUresult cuEventCreate(void** event, unsigned flags) {
  FAKE_ENTRY("cuEventCreate");
  auto* e = new Event;
  e->id = st().next_event++;
  e->flags = flags;
  *event = e;
  ++st().live_allocations;
  return kSuccess;
}

CUresult cuEventDestroy_v2(void* event) {
  FAKE_ENTRY("cuEventDestroy_v2");
  delete static_cast<Event*>(event);
  --st().live_allocations;
  return kSuccess;
}

CUresult cuEventRecord(void* event, void* stream) {
  FAKE_ENTRY("cuEventRecord");
  enqueue(stream,
          "record event " + std::to_string(static_cast<Event*>(event)->id) + " stream " +
              std::to_string(stream_id(stream)),
          nullptr);
  return kSuccess;
}

CUresult cuEventQuery(void* event) {
  FAKE_ENTRY("cuEventQuery");
  if (st().not_ready > 0) {
    --st().not_ready;
    return kNotReady;
  }
  log_line("query event " + std::to_string(static_cast<Event*>(event)->id));
  return kSuccess;
}

CUresult cuEventSynchronize(void* event) {
  FAKE_ENTRY("cuEventSynchronize");
  log_line("wait event " + std::to_string(static_cast<Event*>(event)->id));
  return kSuccess;
}

CUresult cuGraphGetNodes(void* graph, void** nodes, std::size_t* count) {
  FAKE_ENTRY("cuGraphGetNodes");
  if (nodes) return kInvalidValue;
  *count = static_cast<Graph*>(graph)->nodes.size();
  return kSuccess;
}

CUresult cuGraphInstantiateWithFlags(void** exec, void* graph, unsigned long long flags) {
  FAKE_ENTRY("cuGraphInstantiateWithFlags");
  auto* e = new GraphExec;
  e->nodes = static_cast<Graph*>(graph)->nodes;
  *exec = e;
  log_line("graph instantiate flags " + std::to_string(flags));
  return kSuccess;
}

CUresult cuGraphLaunch(void* exec, void* stream) {
  FAKE_ENTRY("cuGraphLaunch");
  auto* e = static_cast<GraphExec*>(exec);
  log_line("graph launch stream " + std::to_string(stream_id(stream)) + " nodes " + std::to_string(e->nodes.size()));
  for (auto& n : e->nodes) {
    log_line("  " + n.line);
    if (n.effect) n.effect();
  }
  return kSuccess;
}

CUresult cuGraphExecDestroy(void* exec) {
  FAKE_ENTRY("cuGraphExecDestroy");
  delete static_cast<GraphExec*>(exec);
  log_line("graph exec destroy");
  return kSuccess;
}

CUresult cuGraphDestroy(void* graph) {
  FAKE_ENTRY("cuGraphDestroy");
  delete static_cast<Graph*>(graph);
  return kSuccess;
}

CUresult cuModuleLoadData(void** module, const void* image) {
  FAKE_ENTRY("cuModuleLoadData");
  auto& s = st();
  std::vector<std::string> names;
  if (s.functions) {
    names = *s.functions;
  } else {
    if (std::memcmp(image, ELFMAG, SELFMAG) != 0) return kInvalidImage;
    names = elf_functions(image);
  }
  auto* m = new Module;
  for (const auto& n : names) {
    auto f = std::make_unique<Function>();
    f->name = n;
    if (auto it = s.static_smem.find(n); it != s.static_smem.end()) f->static_smem = it->second;
    m->functions[n] = std::move(f);
  }
  *module = m;
  log_line("module load " + std::to_string(names.size()) + " functions");
  return kSuccess;
}

CUresult cuModuleUnload(void* module) {
  FAKE_ENTRY("cuModuleUnload");
  delete static_cast<Module*>(module);
  log_line("module unload");
  return kSuccess;
}

CUresult cuModuleGetFunction(void** fn, void* module, const char* name) {
  FAKE_ENTRY("cuModuleGetFunction");
  auto* m = static_cast<Module*>(module);
  auto it = m->functions.find(name);
  if (it == m->functions.end()) return kNotFound;
  *fn = it->second.get();
  return kSuccess;
}

CUresult cuFuncGetAttribute(int* value, int attr, void* fn) {
  FAKE_ENTRY("cuFuncGetAttribute");
  if (attr != 1) return kInvalidValue;
  *value = static_cast<Function*>(fn)->static_smem;
  return kSuccess;
}

CUresult cuFuncSetAttribute(void* fn, int attr, int value) {
  FAKE_ENTRY("cuFuncSetAttribute");
  log_line("set " + static_cast<Function*>(fn)->name + " " + (attr == 8 ? "dynamic" : attr == 9 ? "carveout" : "attr") +
           " " + std::to_string(value));
  return kSuccess;
}

CUresult cuLaunchKernel(void* fn, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                        unsigned smem, void* stream, void** params, void** extra) {
  FAKE_ENTRY("cuLaunchKernel");
  if (extra) return kInvalidValue;
  const std::string& name = static_cast<Function*>(fn)->name;
  std::string args;
  if (auto it = st().param_sizes.find(name); it != st().param_sizes.end()) {
    // Each argument as its bytes in hexadecimal, most significant first.
    args = " args";
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      const auto* bytes = static_cast<const unsigned char*>(params[i]);
      args += ' ';
      for (int b = it->second[i] - 1; b >= 0; --b) {
        static constexpr char kHex[] = "0123456789abcdef";
        args += kHex[bytes[b] >> 4];
        args += kHex[bytes[b] & 15];
      }
    }
  }
  enqueue(stream,
          "launch " + name + " grid " + std::to_string(gx) + "," + std::to_string(gy) + "," + std::to_string(gz) +
              " block " + std::to_string(bx) + "," + std::to_string(by) + "," + std::to_string(bz) + " smem " +
              std::to_string(smem) + " stream " + std::to_string(stream_id(stream)) + args,
          nullptr);
  return kSuccess;
}

CUresult cuLaunchHostFunc(void* stream, void (*fn)(void*), void* data) {
  FAKE_ENTRY("cuLaunchHostFunc");
  enqueue(stream, "host function stream " + std::to_string(stream_id(stream)), [fn, data] { fn(data); });
  return kSuccess;
}

}  // extern "C"

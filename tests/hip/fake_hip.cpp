// A HIP runtime and hipRTC of our own for the tests: the entry points the
// back end resolves, with host memory as device memory and devices scripted
// through FAKE_HIP_* variables read at each call. Counters are read by the
// tests through fake_hip_stats(). Built as a shared library the back end
// loads through its real search (TORVEX_HIP / TORVEX_HIPRTC).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Stats {
  int compiles = 0;
  int inits = 0;
  int programs_alive = 0;
  char last_options[1024] = {};
};
Stats g_stats;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// "fail" makes the attribute query fail.
int attribute(const char* name, int fallback, int* out) {
  const char* v = std::getenv(name);
  if (v && std::strcmp(v, "fail") == 0) return 1;
  *out = v && *v ? std::atoi(v) : fallback;
  return 0;
}

thread_local char g_error_text[64];

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT Stats* fake_hip_stats() { return &g_stats; }

EXPORT int hipInit(unsigned flags) {
  ++g_stats.inits;
  return flags == 0 ? env_int("FAKE_HIP_INIT", 0) : 1;
}
EXPORT int hipGetDeviceCount(int* n) {
  *n = env_int("FAKE_HIP_DEVICES", 1);
  return 0;
}
EXPORT int hipSetDevice(int) { return 0; }
EXPORT int hipDeviceGetName(char* buf, int len, int) {
  const char* name = std::getenv("FAKE_HIP_NAME");
  if (name && std::strcmp(name, "fail") == 0) return 1;
  std::snprintf(buf, static_cast<std::size_t>(len), "%s", name ? name : "Fake Radeon");
  return 0;
}
EXPORT int hipDeviceGetAttribute(int* value, int attr, int) {
  switch (attr) {
    case 87: return attribute("FAKE_HIP_WARP", 32, value);
    case 75: return attribute("FAKE_HIP_SMEM75", 65536, value);
    case 74: return attribute("FAKE_HIP_SMEM74", 65536, value);
    default: *value = 0; return 0;
  }
}
EXPORT int hipMemGetInfo(std::size_t* free, std::size_t* total) {
  *free = std::size_t{6} << 30;
  *total = std::size_t{8} << 30;
  return 0;
}
EXPORT int hipMalloc(void** p, std::size_t n) {
  *p = std::malloc(n ? n : 1);
  return *p ? 0 : 2;
}
EXPORT int hipFree(void* p) {
  std::free(p);
  return 0;
}
EXPORT int hipMemsetAsync(void* p, int v, std::size_t n, void*) {
  std::memset(p, v, n);
  return 0;
}
EXPORT int hipMemcpy(void* d, const void* s, std::size_t n, int) {
  std::memmove(d, s, n);
  return 0;
}
EXPORT int hipMemcpyAsync(void* d, const void* s, std::size_t n, int, void*) {
  std::memmove(d, s, n);
  return 0;
}
EXPORT int hipStreamCreateWithFlags(void** s, unsigned) {
  static int streams = 0;
  *s = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1000 + ++streams));
  return 0;
}
EXPORT int hipStreamSynchronize(void*) { return 0; }
EXPORT int hipStreamBeginCapture(void*, int) { return 0; }
EXPORT int hipStreamEndCapture(void*, void** g) {
  *g = reinterpret_cast<void*>(0x2000);
  return 0;
}
EXPORT int hipStreamIsCapturing(void*, int* status) {
  *status = 0;
  return 0;
}
#ifndef FAKE_HIP_MISSING_GRAPHS
EXPORT int hipGraphInstantiateWithFlags(void** e, void*, unsigned long long) {
  *e = reinterpret_cast<void*>(0x3000);
  return 0;
}
#endif
EXPORT int hipGraphLaunch(void*, void*) { return 0; }
EXPORT int hipGraphExecDestroy(void*) { return 0; }
EXPORT int hipGraphDestroy(void*) { return 0; }
EXPORT int hipEventCreateWithFlags(void** e, unsigned) {
  *e = std::malloc(1);
  return 0;
}
EXPORT int hipEventRecord(void*, void*) { return 0; }
EXPORT int hipEventSynchronize(void*) { return 0; }
EXPORT int hipEventDestroy(void* e) {
  std::free(e);
  return 0;
}
EXPORT int hipStreamWaitEvent(void*, void*, unsigned) { return 0; }
EXPORT int hipHostMalloc(void** p, std::size_t n, unsigned) {
  *p = std::malloc(n ? n : 1);
  return *p ? 0 : 2;
}
EXPORT int hipHostFree(void* p) {
  std::free(p);
  return 0;
}
EXPORT int hipHostGetDevicePointer(void** d, void* h, unsigned) {
  *d = h;
  return 0;
}
EXPORT int hipHostRegister(void*, std::size_t, unsigned) { return 0; }
EXPORT int hipHostUnregister(void*) { return 0; }
EXPORT int hipModuleLoadData(void** m, const void*) {
  *m = reinterpret_cast<void*>(0x4000);
  return 0;
}
EXPORT int hipModuleGetFunction(void** f, void*, const char* name) {
  *f = const_cast<char*>(name);
  return 0;
}
EXPORT int hipModuleLaunchKernel(void*, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, unsigned, void*,
                                 void**, void**) {
  return 0;
}
// Refuses sizes above FAKE_HIP_FUNC_LIMIT (default: none).
EXPORT int hipFuncSetAttribute(const void*, int, int value) {
  const int limit = env_int("FAKE_HIP_FUNC_LIMIT", 1 << 30);
  return value > limit ? 1 : 0;
}
// Status 999 has no text.
EXPORT const char* hipGetErrorString(int status) {
  if (status == 999) return nullptr;
  std::snprintf(g_error_text, sizeof g_error_text, "hipError%d", status);
  return g_error_text;
}
// The record holds FAKE_HIP_ARCH at byte 396 (a "gfx" field in the middle of
// the record); "none" leaves it empty, "fail" fails the call.
EXPORT int hipGetDeviceProperties(void* record, int) {
  const char* arch = std::getenv("FAKE_HIP_ARCH");
  if (arch && std::strcmp(arch, "fail") == 0) return 1;
  auto* bytes = static_cast<char*>(record);
  std::memcpy(bytes, "Fake Radeon", 11);
  if (!arch || std::strcmp(arch, "none") != 0) {
    const char* text = arch ? arch : "gfx1100:sramecc-:xnack-";
    std::memcpy(bytes + 396, text, std::strlen(text));
  }
  return 0;
}
EXPORT int hipDeviceGetPCIBusId(char* buf, int len, int) {
  std::snprintf(buf, static_cast<std::size_t>(len), "0000:0A:00.0");
  return 0;
}

// ---- hipRTC: a program holds its source; the "code object" is the
// architecture option and the source's length. FAKE_HIPRTC_FAIL makes the
// compile fail with that text as its log; FAKE_HIPRTC_LOG gives a warning log.
namespace {
struct Program {
  std::string source;
  std::string code;
  std::string log;
};
}  // namespace

EXPORT int hiprtcVersion(int* major, int* minor) {
  *major = 6;
  *minor = 2;
  return 0;
}
EXPORT int hiprtcCreateProgram(Program** p, const char* src, const char*, int, const char**, const char**) {
  *p = new Program{src, {}, {}};
  ++g_stats.programs_alive;
  return 0;
}
EXPORT int hiprtcCompileProgram(Program* p, int n, const char** options) {
  ++g_stats.compiles;
  std::string joined;
  for (int i = 0; i < n; ++i) joined += std::string(i ? " " : "") + options[i];
  std::snprintf(g_stats.last_options, sizeof g_stats.last_options, "%s", joined.c_str());
  if (const char* f = std::getenv("FAKE_HIPRTC_FAIL")) {
    p->log = f;
    return 6;
  }
  if (const char* l = std::getenv("FAKE_HIPRTC_LOG")) p->log = l;
  p->code = std::string(n ? options[0] : "") + " " + std::to_string(p->source.size());
  return 0;
}
EXPORT int hiprtcGetProgramLogSize(Program* p, std::size_t* n) {
  *n = p->log.size() + 1;
  return 0;
}
EXPORT int hiprtcGetProgramLog(Program* p, char* out) {
  std::memcpy(out, p->log.c_str(), p->log.size() + 1);
  return 0;
}
EXPORT int hiprtcGetCodeSize(Program* p, std::size_t* n) {
  *n = p->code.size();
  return 0;
}
EXPORT int hiprtcGetCode(Program* p, char* out) {
  std::memcpy(out, p->code.data(), p->code.size());
  return 0;
}
EXPORT int hiprtcDestroyProgram(Program** p) {
  delete *p;
  *p = nullptr;
  --g_stats.programs_alive;
  return 0;
}
EXPORT const char* hiprtcGetErrorString(int status) {
  std::snprintf(g_error_text, sizeof g_error_text, "HIPRTC_ERROR_%d", status);
  return g_error_text;
}

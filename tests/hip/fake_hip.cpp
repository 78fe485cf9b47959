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
#include <map>
#include <set>
#include <string>

namespace {

// Stands in for the GPU runtime: entry points that queue work check for a scripted failure, write
// a line to the call log and then act on plain host memory at once. Object counters live in one
// global record that goes up on creation and down on release, so a test can spot leaks. Between
// begin and end of a capture, memory work on that stream is counted instead of run, and the count
// decides whether a graph comes out. The compiler half keeps programs on the heap and shares the
// counters and the error text buffer. The access header declares the same fields again and casts
// to them, so order and types must match in both places.
struct Stats {
  int compiles = 0;
  int inits = 0;
  int programs_alive = 0;
  char last_options[1024] = {};
  // Live objects of the runtime: device and pinned allocations, events,
  // captured and instantiated graphs, registered host ranges.
  int device_allocs = 0;
  int host_allocs = 0;
  int events = 0;
  int graphs = 0;
  int execs = 0;
  int registered = 0;
};
Stats g_stats;

// The calls that matter for order, one a line, since the last reset.
std::string g_log;
std::map<std::string, int> g_calls;
// Owns the text behind kernel handles. Set nodes do not move, so a handle stays valid as more
// names are added, and a reset leaves them in place.
std::set<std::string> g_names;
std::map<void*, int> g_stream_ids;
void* g_capturing = nullptr;
int g_captured = 0;

void note(const std::string& line) {
  g_log += line;
  g_log += '\n';
}

std::string stream_name(void* s) {
  auto it = g_stream_ids.find(s);
  return it == g_stream_ids.end() ? "S?" : "S" + std::to_string(it->second);
}

// FAKE_HIP_FAIL_<entry> = N fails the Nth call of that entry since the last
// reset with status 700; "*" fails every call.
int injected(const char* entry) {
  const int n = ++g_calls[entry];
  const char* v = std::getenv((std::string("FAKE_HIP_FAIL_") + entry).c_str());
  if (!v || !*v) return 0;
  if (std::strcmp(v, "*") == 0 || std::atoi(v) == n) return 700;
  return 0;
}

// Work queued on a stream that is capturing is recorded, not run.
bool captured(void* stream) {
  // The null test comes first so that a null stream does not match the null that means no capture
  // is open.
  if (!g_capturing || stream != g_capturing) return false;
  ++g_captured;
  return true;
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// "fail" makes the attribute query fail.
int attribute(const char* name, int fallback, int* out) {
  const char* v = std::getenv(name);
  // On "fail" the output is left untouched, so a caller sees only the status.
  if (v && std::strcmp(v, "fail") == 0) return 1;
  *out = v && *v ? std::atoi(v) : fallback;
  return 0;
}

thread_local char g_error_text[64];

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

// Hands out the live record, not a copy: values read through it change with later calls.
EXPORT Stats* fake_hip_stats() { return &g_stats; }
// The pointer is good only until the log next grows or is cleared, so callers copy the text.
EXPORT const char* fake_hip_log() { return g_log.c_str(); }
// Counters, stream numbers, kernel names and an open capture survive a reset. A test that checks
// counters should compare them with values taken beforehand.
EXPORT void fake_hip_reset() {
  g_log.clear();
  g_calls.clear();
}

EXPORT int hipInit(unsigned flags) {
  // Counted before the result is chosen, so failed initialisations count too.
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
    // Any other attribute succeeds with 0, so a query for a new one needs its own case here to
    // return something useful.
    default: *value = 0; return 0;
  }
}
EXPORT int hipMemGetInfo(std::size_t* free, std::size_t* total) {
  if (int r = injected("hipMemGetInfo")) return r;
  *free = std::size_t{6} << 30;
  *total = std::size_t{8} << 30;
  return 0;
}
EXPORT int hipMalloc(void** p, std::size_t n) {
  // The failure check precedes the log and the counter, so a failed call leaves neither a line nor
  // a live object. Most entries keep this order.
  if (int r = injected("hipMalloc")) return r;
  *p = std::malloc(n ? n : 1);
  if (!*p) return 2;
  ++g_stats.device_allocs;
  note("hipMalloc " + std::to_string(n));
  return 0;
}
EXPORT int hipFree(void* p) {
  std::free(p);
  --g_stats.device_allocs;
  note("hipFree");
  return 0;
}
EXPORT int hipMemsetAsync(void* p, int v, std::size_t n, void* s) {
  if (int r = injected("hipMemsetAsync")) return r;
  note("hipMemsetAsync " + std::to_string(n) + " " + stream_name(s));
  // Logged either way, but the bytes change only when the stream is not capturing.
  if (!captured(s)) std::memset(p, v, n);
  return 0;
}
EXPORT int hipMemcpy(void* d, const void* s, std::size_t n, int kind) {
  if (int r = injected("hipMemcpy")) return r;
  note("hipMemcpy " + std::to_string(n) + " kind " + std::to_string(kind));
  // Runs even during a capture, since this call takes no stream. The kind is logged and has no
  // effect on the copy.
  std::memmove(d, s, n);
  return 0;
}
EXPORT int hipMemcpyAsync(void* d, const void* s, std::size_t n, int kind, void* st) {
  if (int r = injected("hipMemcpyAsync")) return r;
  note("hipMemcpyAsync " + std::to_string(n) + " kind " + std::to_string(kind) + " " + stream_name(st));
  if (!captured(st)) std::memmove(d, s, n);
  return 0;
}
EXPORT int hipStreamCreateWithFlags(void** s, unsigned flags) {
  if (int r = injected("hipStreamCreateWithFlags")) return r;
  // Numbers start at 1 and are not restarted by a reset: the first stream is handle 0x1001 and
  // logs as "S1", the next is 0x1002 and "S2".
  static int streams = 0;
  *s = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x1000 + ++streams));
  g_stream_ids[*s] = streams;
  note("hipStreamCreateWithFlags " + std::to_string(flags) + " " + stream_name(*s));
  return 0;
}
EXPORT int hipStreamSynchronize(void* s) {
  if (int r = injected("hipStreamSynchronize")) return r;
  note("hipStreamSynchronize " + stream_name(s));
  return 0;
}
EXPORT int hipStreamBeginCapture(void* s, int mode) {
  if (int r = injected("hipStreamBeginCapture")) return r;
  note("hipStreamBeginCapture " + stream_name(s) + " mode " + std::to_string(mode));
  g_capturing = s;
  // Starts from zero so that work from an earlier capture cannot make an empty one yield a graph.
  g_captured = 0;
  return 0;
}
// The graph is null when nothing was queued during the capture.
EXPORT int hipStreamEndCapture(void* s, void** g) {
  note("hipStreamEndCapture " + stream_name(s));
  // The capture is closed before the failure check, so a scripted failure still leaves the stream
  // running work normally, with a null graph.
  g_capturing = nullptr;
  *g = nullptr;
  if (int r = injected("hipStreamEndCapture")) return r;
  if (g_captured == 0) return 0;
  *g = std::malloc(1);
  ++g_stats.graphs;
  return 0;
}
EXPORT int hipStreamIsCapturing(void* s, int* status) {
  *status = g_capturing && g_capturing == s ? 1 : 0;
  return 0;
}
#ifndef FAKE_HIP_MISSING_GRAPHS
// Left out of the build when FAKE_HIP_MISSING_GRAPHS is defined, which gives a library where
// looking up this symbol fails.
EXPORT int hipGraphInstantiateWithFlags(void** e, void*, unsigned long long) {
  if (int r = injected("hipGraphInstantiateWithFlags")) return r;
  *e = std::malloc(1);
  ++g_stats.execs;
  note("hipGraphInstantiateWithFlags");
  return 0;
}
#endif
// Nothing is replayed: memory work recorded in a capture never touches memory, so tests can check
// a launch through the log but not through its results.
EXPORT int hipGraphLaunch(void*, void* s) {
  if (int r = injected("hipGraphLaunch")) return r;
  note("hipGraphLaunch " + stream_name(s));
  return 0;
}
EXPORT int hipGraphExecDestroy(void* e) {
  std::free(e);
  --g_stats.execs;
  note("hipGraphExecDestroy");
  return 0;
}
EXPORT int hipGraphDestroy(void* g) {
  std::free(g);
  --g_stats.graphs;
  note("hipGraphDestroy");
  return 0;
}
EXPORT int hipEventCreateWithFlags(void** e, unsigned flags) {
  if (int r = injected("hipEventCreateWithFlags")) return r;
  if (flags != 2) return 1;
  *e = std::malloc(1);
  ++g_stats.events;
  return 0;
}
EXPORT int hipEventRecord(void*, void* s) {
  if (int r = injected("hipEventRecord")) return r;
  note("hipEventRecord " + stream_name(s));
  return 0;
}
EXPORT int hipEventSynchronize(void*) {
  if (int r = injected("hipEventSynchronize")) return r;
  note("hipEventSynchronize");
  return 0;
}
EXPORT int hipEventDestroy(void* e) {
  std::free(e);
  --g_stats.events;
  return 0;
}
EXPORT int hipStreamWaitEvent(void* s, void*, unsigned) {
  if (int r = injected("hipStreamWaitEvent")) return r;
  note("hipStreamWaitEvent " + stream_name(s));
  return 0;
}
EXPORT int hipHostMalloc(void** p, std::size_t n, unsigned flags) {
  if (int r = injected("hipHostMalloc")) return r;
  *p = std::malloc(n ? n : 1);
  if (!*p) return 2;
  // A non-zero fill makes code that expects fresh pinned memory to be zeroed show up.
  std::memset(*p, 0xA5, n ? n : 1);
  ++g_stats.host_allocs;
  note("hipHostMalloc " + std::to_string(n) + " flags " + std::to_string(flags));
  return 0;
}
EXPORT int hipHostFree(void* p) {
  std::free(p);
  --g_stats.host_allocs;
  note("hipHostFree");
  return 0;
}
EXPORT int hipHostGetDevicePointer(void** d, void* h, unsigned) {
  if (int r = injected("hipHostGetDevicePointer")) return r;
  *d = h;
  return 0;
}
EXPORT int hipHostRegister(void* p, std::size_t n, unsigned flags) {
  // Logged ahead of the failure check, so refused attempts appear too. The first number is the
  // offset within a 4096-byte block: address 0x12345 logs 837.
  note("hipHostRegister " + std::to_string(reinterpret_cast<std::uintptr_t>(p) % 4096) + " " + std::to_string(n) +
       " flags " + std::to_string(flags));
  if (int r = injected("hipHostRegister")) return r;
  ++g_stats.registered;
  return 0;
}
EXPORT int hipHostUnregister(void*) {
  --g_stats.registered;
  note("hipHostUnregister");
  return 0;
}
EXPORT int hipModuleLoadData(void** m, const void*) {
  if (int r = injected("hipModuleLoadData")) return r;
  *m = reinterpret_cast<void*>(0x4000);
  return 0;
}
// FAKE_HIP_NO_KERNEL names a kernel the module lacks.
EXPORT int hipModuleGetFunction(void** f, void*, const char* name) {
  const char* missing = std::getenv("FAKE_HIP_NO_KERNEL");
  if (missing && std::strcmp(missing, name) == 0) return 500;
  *f = const_cast<char*>(g_names.insert(name).first->c_str());
  return 0;
}
EXPORT int hipModuleLaunchKernel(void* f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                                 unsigned bz, unsigned smem, void* s, void** args, void**) {
  if (int r = injected("hipModuleLaunchKernel")) return r;
  // The result is ignored because no kernel runs in either case. The call matters for its count,
  // without which a capture holding only launches would end in a null graph.
  captured(s);
  note("launch " + std::string(static_cast<const char*>(f)) + " (" + std::to_string(gx) + "," + std::to_string(gy) +
       "," + std::to_string(gz) + ") (" + std::to_string(bx) + "," + std::to_string(by) + "," + std::to_string(bz) +
       ") " + std::to_string(smem) + " " + stream_name(s));
  // FAKE_HIP_ARGS_<kernel> ("8,8,4,...") reads that many arguments of the
  // kernel with those byte widths and logs their values as unsigned numbers.
  const std::string widths_var = std::string("FAKE_HIP_ARGS_") + static_cast<const char*>(f);
  if (const char* widths = std::getenv(widths_var.c_str())) {
    std::string line = "args";
    int i = 0;
    for (const char* w = widths; *w; ++i) {
      const int width = std::atoi(w);
      std::uint64_t value = 0;
      // Copies into the low bytes of a zeroed 64-bit value, so a 4-byte 7 logs as 7 on a
      // little-endian host. Widths must not exceed 8, and the list must not be longer than the
      // argument array.
      std::memcpy(&value, args[i], static_cast<std::size_t>(width));
      line += " " + std::to_string(value);
      while (*w && *w != ',') ++w;
      // Steps over the comma. For "8,8,4" the loop makes three passes and then stops at the
      // terminator.
      if (*w == ',') ++w;
    }
    note(line);
  }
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
  // Eleven bytes are the text without its terminator. The record is not cleared here, so the
  // caller must pass it zeroed for the strings to end properly.
  std::memcpy(bytes, "Fake Radeon", 11);
  if (!arch || std::strcmp(arch, "none") != 0) {
    const char* text = arch ? arch : "gfx1100:sramecc-:xnack-";
    // The default text is 23 bytes and fills 396 to 418, so the record must reach past that.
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
// Created on the heap by hiprtcCreateProgram and owned by the caller until hiprtcDestroyProgram.
// Code and log stay empty until a compile sets them.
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
  // Stored before the failure branch, so the options of a failed compile can be read as well. Text
  // beyond 1023 characters is cut.
  std::snprintf(g_stats.last_options, sizeof g_stats.last_options, "%s", joined.c_str());
  if (const char* f = std::getenv("FAKE_HIPRTC_FAIL")) {
    p->log = f;
    return 6;
  }
  if (const char* l = std::getenv("FAKE_HIPRTC_LOG")) p->log = l;
  // With first option "-x" and a 120-byte source the code is "-x 120". Equal lengths and first
  // options therefore give equal code, whatever the source says.
  p->code = std::string(n ? options[0] : "") + " " + std::to_string(p->source.size());
  return 0;
}
EXPORT int hiprtcGetProgramLogSize(Program* p, std::size_t* n) {
  *n = p->log.size() + 1;
  return 0;
}
EXPORT int hiprtcGetProgramLog(Program* p, char* out) {
  // Copies the terminator too, matching the reported size, so an empty log still needs one byte.
  std::memcpy(out, p->log.c_str(), p->log.size() + 1);
  return 0;
}
EXPORT int hiprtcGetCodeSize(Program* p, std::size_t* n) {
  *n = p->code.size();
  return 0;
}
EXPORT int hiprtcGetCode(Program* p, char* out) {
  // Unlike the log, the code is copied without a terminator, and the buffer need only hold the
  // size reported.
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
  // Uses the same per-thread buffer as hipGetErrorString, so a later call to either on this thread
  // overwrites the text.
  std::snprintf(g_error_text, sizeof g_error_text, "HIPRTC_ERROR_%d", status);
  return g_error_text;
}

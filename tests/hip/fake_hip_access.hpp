// The test runtime's own read-outs (fake_hip.cpp), reached through the
// library the back end loaded: counters, live objects and the call log.
#pragma once

#include <dlfcn.h>

#include <string>
#include "support/built_paths.hpp"

namespace torvex::hip::fake {

struct Stats {
  int compiles;
  int inits;
  int programs_alive;
  char last_options[1024];
  int device_allocs;
  int host_allocs;
  int events;
  int graphs;
  int execs;
  int registered;
};

inline void* library() {
  void* lib = ::dlopen(torvex::test::built(FAKE_HIP_PATH).c_str(), RTLD_NOW | RTLD_NOLOAD);
  return lib ? lib : ::dlopen(torvex::test::built(FAKE_HIP_PATH).c_str(), RTLD_NOW);
}

inline Stats& stats() { return *reinterpret_cast<Stats* (*)()>(::dlsym(library(), "fake_hip_stats"))(); }
// The calls logged since the last reset, one a line.
inline std::string log() { return reinterpret_cast<const char* (*)()>(::dlsym(library(), "fake_hip_log"))(); }
// Empties the log and restarts the per-entry call counts of injected failures.
inline void reset() { reinterpret_cast<void (*)()>(::dlsym(library(), "fake_hip_reset"))(); }

}  // namespace torvex::hip::fake

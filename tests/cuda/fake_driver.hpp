// The control functions of the test driver that the real loading code finds
// as "libcuda.so.1" (the tests run with its folder on the library path).
#pragma once

#include <cstddef>
#include <string>

namespace torvex::fixture {

struct FakeDriver {
  void (*reset)() = nullptr;
  void (*set_devices)(const char*) = nullptr;
  void (*fail)(const char*, int, int) = nullptr;
  void (*set_functions)(const char*) = nullptr;
  void (*set_static_smem)(const char*, int) = nullptr;
  void (*set_param_sizes)(const char*, const char*) = nullptr;
  void (*set_not_ready)(int) = nullptr;
  void (*set_mem)(std::size_t, std::size_t) = nullptr;
  void (*set_pointer_offset)(long long) = nullptr;
  long (*live_allocations)() = nullptr;
  int (*stream_id)(void*) = nullptr;
  const char* (*log)() = nullptr;
  void (*clear_log)() = nullptr;

  std::string log_text() const { return log(); }
};

// The control table of the loaded test driver; null when the process did not
// load it (no test driver on the library path).
const FakeDriver* fake_driver();

}  // namespace torvex::fixture

// The device both host runtime tables stand on (the CUDA driver's and the
// HIP runtime's): host memory for device memory, streams that run each call
// at once or record it while captured, graphs that replay what a capture
// recorded, events that carry a capture across streams, and kernel launches
// into the host build of the kernel text. Each table keeps its own entry
// points and turns a HostStatus into its own error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime.hpp"

namespace torvex::cuda::host {

enum class HostStatus { Ok, InvalidValue, OutOfMemory, NotFound, LaunchFailed };

// What the device reports as free and as its whole memory.
inline constexpr std::size_t kHostFreeBytes = std::size_t{8} << 30;
inline constexpr std::size_t kHostTotalBytes = std::size_t{16} << 30;

using HostOp = std::function<HostStatus()>;

// A stream being captured records its calls; another stream that waits on
// an event recorded by a capturing stream joins that capture (as the GPU
// runtimes' cross-stream capture does) and records into the same graph, in
// the order the calls are made, until the capture ends.
struct HostStream {
  bool capturing = false;
  std::vector<HostOp> recorded;
  const void* joined = nullptr;  // the capturing stream this one records into
};

struct HostGraph {
  std::vector<HostOp> nodes;
};

// A kernel looked up by name: found even when the build does not define it,
// so that a kernel table builds, and refused when launched.
struct HostFunction {
  std::string name;
  const HostKernel* kernel = nullptr;  // null: not in the build
};

struct HostDevice {
  // Where a kernel missing from the build is said to be missing from
  // ("kernel X is not in <missing_from>").
  std::string missing_from;
  std::mutex mu;
  std::map<const void*, HostStream> streams;
  // By module (the build's entry table) and name.
  std::map<std::pair<const void*, std::string>, std::unique_ptr<HostFunction>> functions;
  // Events recorded by a capturing stream (or one that joined it): the
  // capturing stream.
  std::map<const void*, const void*> event_capture;
  std::string last_error;
};

// Device memory: 256-byte aligned host memory (null when out of memory),
// released with std::free.
void* host_allocate(std::size_t bytes);

// Runs `op` now, or records it when `stream` is being captured.
HostStatus run_on_stream(HostDevice& device, const void* stream, HostOp op);

void* create_stream(HostDevice& device);
void destroy_stream(HostDevice& device, void* stream);
void begin_capture(HostDevice& device, const void* stream);
// Ends the capture: the graph of what it recorded (destroy_graph releases it).
HostGraph* end_capture(HostDevice& device, const void* stream);
bool is_capturing(HostDevice& device, const void* stream);

void* create_event();
void destroy_event(HostDevice& device, void* event);
void record_event(HostDevice& device, const void* event, const void* stream);
void wait_event(HostDevice& device, const void* stream, const void* event);

// Replays the graph's calls in order; the first that fails ends it.
HostStatus launch_graph(const HostGraph& graph);
void destroy_graph(HostGraph* graph);

// The image a host "compiler" makes for a build: four magic bytes, then the
// address of the build's entry table, which stands for the module.
std::vector<std::uint8_t> table_image(const char (&magic)[5], const std::vector<HostEntry>* table);
const std::vector<HostEntry>* image_table(const void* image);

// The function `name` of the module `table` (or of the builds beneath it).
const HostFunction* find_function(HostDevice& device, const std::vector<HostEntry>* table, const char* name);

// Launches `f` on `stream` (a captured launch keeps copies of its argument
// values). A failure's message is kept for last_error.
HostStatus launch_kernel(HostDevice& device, const HostFunction& f, Dim3 grid, Dim3 block, unsigned shared,
                         const void* stream, void* const* args);
std::string last_error(HostDevice& device);

}  // namespace torvex::cuda::host

/*
 * Models streams, events, captures and kernel launches for a device that is the host process. Each
 * operation is a callable: run_on_stream executes it at once, or appends it to the capturing
 * stream's list, which end_capture turns into a graph for launch_graph to replay. A stream that
 * waits on an event from a capture joins that capture, and its operations go to the same list. The
 * device's mutex guards its maps and last error, but is not held while an operation runs.
 */
#include "host_device.hpp"

#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

namespace torvex::cuda::host {

// Rounds up to a multiple of 256, as aligned_alloc expects of the size: 1 becomes 256 and 257
// becomes 512.
void* host_allocate(std::size_t bytes) { return std::aligned_alloc(256, (bytes + 255) / 256 * 256); }

HostStatus run_on_stream(HostDevice& device, const void* stream, HostOp op) {
  {
    std::lock_guard<std::mutex> lock(device.mu);
    auto it = device.streams.find(stream);
    // A joined stream records into the list of the stream it joined, which keeps the operations of
    // both in call order.
    if (it != device.streams.end() && it->second.joined) it = device.streams.find(it->second.joined);
    if (it != device.streams.end() && it->second.capturing) {
      it->second.recorded.push_back(std::move(op));
      return HostStatus::Ok;
    }
  }
  // Runs after the lock is released: a failing launch takes the same mutex to store its message
  // and would otherwise deadlock.
  return op();
}

void* create_stream(HostDevice& device) {
  // The int is never read; its address serves as a unique handle.
  void* stream = new int(0);
  std::lock_guard<std::mutex> lock(device.mu);
  device.streams[stream] = {};
  return stream;
}

void destroy_stream(HostDevice& device, void* stream) {
  {
    std::lock_guard<std::mutex> lock(device.mu);
    device.streams.erase(stream);
  }
  delete static_cast<int*>(stream);
}

void begin_capture(HostDevice& device, const void* stream) {
  std::lock_guard<std::mutex> lock(device.mu);
  auto& st = device.streams[stream];
  st.capturing = true;
  st.recorded.clear();
}

HostGraph* end_capture(HostDevice& device, const void* stream) {
  std::lock_guard<std::mutex> lock(device.mu);
  auto& st = device.streams[stream];
  st.capturing = false;
  auto* graph = new HostGraph{std::move(st.recorded)};
  // A moved-from vector has no specified content, so it is emptied explicitly.
  st.recorded.clear();
  for (auto& [id, other] : device.streams)
    if (other.joined == stream) other.joined = nullptr;
  // Forgets the events of the finished capture, or a later wait on one would join a stream that no
  // longer captures.
  std::erase_if(device.event_capture, [stream](const auto& kv) { return kv.second == stream; });
  return graph;
}

bool is_capturing(HostDevice& device, const void* stream) {
  std::lock_guard<std::mutex> lock(device.mu);
  const HostStream& st = device.streams[stream];
  return st.capturing || st.joined;
}

void* create_event() { return new int(0); }

void destroy_event(HostDevice& device, void* event) {
  {
    std::lock_guard<std::mutex> lock(device.mu);
    device.event_capture.erase(event);
  }
  delete static_cast<int*>(event);
}

// Stores the stream that owns the capture, not the joined one, so joins never form chains.
// Recording outside a capture drops the event's earlier mark.
void record_event(HostDevice& device, const void* event, const void* stream) {
  std::lock_guard<std::mutex> lock(device.mu);
  const HostStream& st = device.streams[stream];
  if (st.joined) device.event_capture[event] = st.joined;
  else if (st.capturing) device.event_capture[event] = stream;
  else device.event_capture.erase(event);
}

void wait_event(HostDevice& device, const void* stream, const void* event) {
  std::lock_guard<std::mutex> lock(device.mu);
  auto it = device.event_capture.find(event);
  // A stream does not join itself when it waits on an event of its own capture.
  if (it != device.event_capture.end() && it->second != stream) device.streams[stream].joined = it->second;
}

HostStatus launch_graph(const HostGraph& graph) {
  for (const HostOp& node : graph.nodes)
    if (HostStatus r = node(); r != HostStatus::Ok) return r;
  return HostStatus::Ok;
}

void destroy_graph(HostGraph* graph) { delete graph; }

// Layout is four magic bytes, then the raw pointer: 12 bytes with 64-bit pointers. The table is
// not copied and must outlive each use of the image.
std::vector<std::uint8_t> table_image(const char (&magic)[5], const std::vector<HostEntry>* table) {
  std::vector<std::uint8_t> image(magic, magic + 4);
  image.resize(4 + sizeof table);
  std::memcpy(image.data() + 4, &table, sizeof table);
  return image;
}

const std::vector<HostEntry>* image_table(const void* image) {
  const std::vector<HostEntry>* table = nullptr;
  // Copied bytewise because the pointer sits at offset 4, which need not be aligned for it.
  std::memcpy(&table, static_cast<const std::uint8_t*>(image) + 4, sizeof table);
  return table;
}

const HostFunction* find_function(HostDevice& device, const std::vector<HostEntry>* table, const char* name) {
  std::lock_guard<std::mutex> lock(device.mu);
  // One slot per table and name. The function is held by pointer, so its address stays valid as
  // more are added, and a repeated lookup returns the same one.
  auto& slot = device.functions[{table, name}];
  if (!slot) {
    slot = std::make_unique<HostFunction>();
    slot->name = name;
    // Tables beneath are searched only until a kernel is found, so an entry in an upper table
    // hides one of the same name below.
    for (const std::vector<HostEntry>* t = table; t && !slot->kernel; t = host_kernels_beneath(t))
      for (const HostEntry& e : *t)
        if (e.name == name) slot->kernel = &e.kernel;
  }
  return slot.get();
}

namespace {

HostStatus launch_now(HostDevice& device, const HostFunction& f, Dim3 grid, Dim3 block, unsigned shared,
                      void* const* args) {
  if (!f.kernel) {
    std::lock_guard<std::mutex> lock(device.mu);
    device.last_error = fmt::format("kernel {} is not in {}", f.name, device.missing_from);
    return HostStatus::NotFound;
  }
  auto r = run_grid(f.name, *f.kernel, grid, block, shared, args);
  if (!r) {
    std::lock_guard<std::mutex> lock(device.mu);
    device.last_error = r.error().message();
    return HostStatus::LaunchFailed;
  }
  return HostStatus::Ok;
}

}  // namespace

HostStatus launch_kernel(HostDevice& device, const HostFunction& f, Dim3 grid, Dim3 block, unsigned shared,
                         const void* stream, void* const* args) {
  // Argument values are copied now, since the caller's storage may be gone when a graph replays
  // the launch. An unknown kernel has no sizes to copy by and is reported by launch_now.
  std::vector<std::vector<std::uint8_t>> copies;
  if (f.kernel)
    for (std::size_t i = 0; i < f.kernel->param_sizes.size(); ++i) {
      const auto* p = static_cast<const std::uint8_t*>(args[i]);
      copies.emplace_back(p, p + f.kernel->param_sizes[i]);
    }
  // Device and function are held by reference and must outlive the graph. The pointer list is
  // rebuilt on each run from the copies the callable owns.
  return run_on_stream(device, stream, [&device, &f, grid, block, shared, copies = std::move(copies)]() mutable {
    std::vector<void*> ptrs;
    for (auto& c : copies) ptrs.push_back(c.data());
    return launch_now(device, f, grid, block, shared, ptrs.data());
  });
}

std::string last_error(HostDevice& device) {
  std::lock_guard<std::mutex> lock(device.mu);
  return device.last_error;
}

}  // namespace torvex::cuda::host

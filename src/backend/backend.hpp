// The GPU back-end interface: one polymorphic object per opened device,
// owned by the engine object that uses it and made by the factory
// (backend_factory). Every back end (CUDA, HIP, Vulkan) implements the 136
// operations listed in backend_ops.def, in that order; operations of kind
// BASE have a body here, the interface's default, which a back end may leave
// as it is.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "backend/backend_ops.def"
#include "base/error.hpp"
#include "quant/quant_type.hpp"
#include "weights/view.hpp"

namespace torvex {

using DevAddr = std::uint64_t;

// A shared handle of one device allocation; cheap to copy. Copies share the
// allocation, which the back end's release action frees once, when the last
// copy is dropped.
struct GpuBuffer {
  std::shared_ptr<void> owner;  // type-erased holder whose deleter releases the memory
  std::uint64_t addr = 0;       // device address used by kernels and copies
  std::uint64_t len = 0;        // usable byte length
};

// Page-locked host memory that the device addresses directly: the host reads
// and writes through `host` while kernels use `addr`. Mailboxes live here.
struct PinnedBuffer {
  std::shared_ptr<void> owner;
  std::uint64_t addr = 0;
  std::uint64_t len = 0;
  void* host = nullptr;
};

// An index into a back end's ring of 64 events (only HIP keeps the ring; the
// others answer 0 and their waits do nothing).
using GpuEvent = std::uint32_t;
// Names one captured launch graph of `Backend::graph`.
using GraphKey = std::uint64_t;
inline constexpr std::size_t kMaxGraphs = 32;

// A weight matrix on the device.
struct DeviceMatrix {
  GpuBuffer buffer;
  std::uint64_t rows = 0;  // tensor rows
  std::uint64_t cols = 0;  // values per row
  DevAddr data = 0;        // address of the first row
  float scale = 1.0f;      // multiplier of every product with this matrix
  QuantType type = QuantType::F32;
};

// (K words + V words, K words) of kv_row_words.
using RowWords = std::pair<std::uint64_t, std::uint64_t>;

struct MemInfo {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};

// The second matrix of an expert GEMV run by grid z = 1: byte offsets of its
// weights and of its outputs from the first matrix's.
struct MoePair {
  std::int64_t w2 = 0;
  std::int64_t y2 = 0;
};

// A closure that queues work on a back end.
using WorkFn = std::function<Result<void>()>;

// Element type of a key or value cache.
enum class KvMode : std::uint8_t { F16 = 0, Q8 = 1, Q4 = 2, Q2 = 3, Turbo4 = 4, Turbo3 = 5, Turbo2 = 6 };
// The combined code of a back end whose K and V modes differ.
inline constexpr std::uint32_t kKvModeMixed = 10;

// "q8" 1, "q4" 2, "q2" 3, "turbo4"/"turboquant" 4, "turbo3" 5, "turbo2" 6;
// anything else (case matters, nothing trimmed) is f16.
KvMode parse_kv_mode(std::string_view name);
// The K and V cache modes from TORVEX_KV_K / TORVEX_KV_V, TORVEX_KV (with its
// paired names) and TORVEX_KV_Q8, read through the run switches.
KvMode kv_mode_k();
KvMode kv_mode_v();
// 16-bit words that n values take in a cache of this mode.
std::uint64_t kv_mode_words(KvMode mode, std::uint64_t n);

// The lost-device error: "GPU device lost", kind GpuLost.
Error gpu_lost_error();

// True when [offset, offset + n) lies inside a buffer of `len` bytes.
bool buffer_range_ok(std::uint64_t n, std::uint64_t offset, std::uint64_t len);
// "htod: {n} bytes at {offset} into {len}".
Error upload_range_error(std::uint64_t n, std::uint64_t offset, std::uint64_t len);
// "dtoh: {n} bytes at {offset} from {len}".
Error download_range_error(std::uint64_t n, std::uint64_t offset, std::uint64_t len);
// "dtod: {n} bytes out of range".
Error copy_range_error(std::uint64_t n);
// The refusal of an operation a back end lacks, "{backend}: {what}".
Error not_implemented(std::string_view backend, std::string_view what);

// ---- Turning an entry of the list into code.
#define TORVEX_BACKEND_QUAL_CONST const
#define TORVEX_BACKEND_QUAL_NONE
#define TORVEX_BACKEND_TAIL_PURE = 0
#define TORVEX_BACKEND_TAIL_KERNEL = 0
#define TORVEX_BACKEND_TAIL_KERNEL_ADDR = 0
#define TORVEX_BACKEND_TAIL_BASE
// The tokens after the kind, when the kind is KERNEL or KERNEL_ADDR.
#define TORVEX_BACKEND_WHEN_KERNEL(kind, ...) TORVEX_BACKEND_WHEN_KERNEL_##kind(__VA_ARGS__)
#define TORVEX_BACKEND_WHEN_KERNEL_PURE(...)
#define TORVEX_BACKEND_WHEN_KERNEL_BASE(...)
#define TORVEX_BACKEND_WHEN_KERNEL_KERNEL(...) __VA_ARGS__
#define TORVEX_BACKEND_WHEN_KERNEL_KERNEL_ADDR(...) __VA_ARGS__
// The interface's own declaration of an operation.
#define TORVEX_BACKEND_VIRTUAL(slot, kind, qual, ret, name, params, args) \
  virtual ret name params TORVEX_BACKEND_QUAL_##qual TORVEX_BACKEND_TAIL_##kind;
// A back end's declaration of its body of an operation:
// TORVEX_OP_gemv(TORVEX_BACKEND_OVERRIDE) declares gemv.
#define TORVEX_BACKEND_OVERRIDE(slot, kind, qual, ret, name, params, args) \
  ret name params TORVEX_BACKEND_QUAL_##qual override;
// The same for the kernel operations only:
// TORVEX_BACKEND_OPS(TORVEX_BACKEND_KERNEL_OVERRIDE) declares all of them.
#define TORVEX_BACKEND_KERNEL_OVERRIDE(slot, kind, qual, ret, name, params, args) \
  TORVEX_BACKEND_WHEN_KERNEL(kind, TORVEX_BACKEND_OVERRIDE(slot, kind, qual, ret, name, params, args))

// Bodies made from the list take their parameters through here, so that a
// refusal that reads none of them raises no unused-parameter warning.
template <class... Args>
constexpr void unused_arguments(const Args&...) {}

class Backend {
 public:
  virtual ~Backend() = default;

  TORVEX_BACKEND_OPS(TORVEX_BACKEND_VIRTUAL)
};

// Number of operations of the interface.
#define TORVEX_BACKEND_COUNT_ONE(...) +1
inline constexpr int kBackendOperations = 0 TORVEX_BACKEND_OPS(TORVEX_BACKEND_COUNT_ONE);
static_assert(kBackendOperations == 136);
// The slots of the list, which must count up from 0 in list order.
#define TORVEX_BACKEND_SLOT_OF(slot, ...) slot,
inline constexpr int kBackendSlots[] = {TORVEX_BACKEND_OPS(TORVEX_BACKEND_SLOT_OF)};
consteval bool backend_slots_in_order() {
  for (int i = 0; i < kBackendOperations; ++i)
    if (kBackendSlots[i] != i) return false;
  return true;
}
static_assert(backend_slots_in_order(), "backend_ops.def: entries out of slot order");

}  // namespace torvex

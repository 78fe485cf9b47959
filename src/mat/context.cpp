#include "mat/context.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"

namespace torvex {

std::atomic<std::uint64_t> gpu_round_trips{0};
std::atomic<std::uint64_t> slice_hits{0};
std::atomic<std::uint64_t> slice_misses{0};

namespace {

enum class BuildState : std::uint8_t { NotBuilt, Disabled, Ready };

constexpr std::uint64_t kFractionReserve = 58'720'256;  // 56 MiB
constexpr std::uint64_t kRoomReserve = 805'306'368;     // 768 MiB
constexpr std::size_t kMaxDevices = 256;

// Lock order: build lock, then the context lock, then the margin lock.
std::mutex build_lock;
BuildState build_state = BuildState::NotBuilt;

std::mutex margin_lock;
std::vector<std::uint64_t> vram_margins;

// Host byte ranges [from, to) unmapped since the context last looked: what
// the context holds of them is dropped before its next placement or lookup
// (forget_unmapped_bytes). Noted only while a context is built. Never
// destroyed: a mapping may be dropped during the static destruction at exit
// (by a preload thread still running), and its hook must find the list.
struct UnmappedRanges {
  std::mutex lock;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};
UnmappedRanges& unmapped_ranges() {
  static UnmappedRanges* u = new UnmappedRanges;
  return *u;
}
std::atomic<bool> any_unmapped{false};  // the list is not empty (a look without the lock)
std::atomic<bool> context_ready{false};

void note_unmapped(const std::uint8_t* data, std::size_t size) {
  if (!context_ready.load()) return;
  const auto from = reinterpret_cast<std::uint64_t>(data);
  const std::pair<std::uint64_t, std::uint64_t> range(from, from + size);
  UnmappedRanges& u = unmapped_ranges();
  std::lock_guard lock(u.lock);
  // Rooms given back and made again at the same addresses between two looks
  // are noted once.
  if (std::find(u.ranges.begin(), u.ranges.end(), range) == u.ranges.end()) u.ranges.push_back(range);
  any_unmapped.store(true);
}

std::mutex opener_lock;
HybridBackendOpener backend_opener;
// The back-end name and device list that failed to open with the installed
// opener: later builds (a run after a run) do not try them again.
std::optional<std::string> unopenable;

using OpenerFunction = Result<std::unique_ptr<Backend>> (*)(std::optional<std::string_view>, std::uint32_t);

// Whether two openers are the same plain function.
bool same_opener(const HybridBackendOpener& a, const HybridBackendOpener& b) {
  const OpenerFunction* fa = a.target<OpenerFunction>();
  const OpenerFunction* fb = b.target<OpenerFunction>();
  return fa != nullptr && fb != nullptr && *fa == *fb;
}

// Never destroyed: back ends must not be torn down by static destruction at
// exit, after the driver libraries may have gone; a run's end resets it.
HybridGpuContext& the_context() {
  static HybridGpuContext* ctx = new HybridGpuContext;
  return *ctx;
}

// The run environment guard drops this layer's state at the end of a run;
// the reset is installed as soon as there is state to drop.
void install_reset() {
  static std::once_flag once;
  std::call_once(once, [] {
    set_hybrid_context_reset(&reset_hybrid_gpu_context);
    set_unmap_hook(&note_unmapped);
  });
}

// A switch that is set and not exactly "0".
bool switch_on(std::string_view name) {
  const auto v = run_switch(name);
  return v.has_value() && *v != "0";
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = s.find(',');
    out.push_back(trim(s.substr(0, at)));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// The whole text as a decimal number.
std::optional<double> parse_number(std::string_view s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A float byte count as an unsigned count: negative and NaN give 0, values
// of 2^64 and more the largest count.
std::uint64_t to_count(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::vector<std::uint32_t> device_list() {
  std::vector<std::uint32_t> out;
  if (const auto text = run_switch("TORVEX_DS_DEVICES")) {
    for (std::string_view piece : split_commas(*text)) {
      const auto n = parse_plus_decimal(piece);
      if (n && *n <= std::numeric_limits<std::uint32_t>::max()) out.push_back(static_cast<std::uint32_t>(*n));
    }
  }
  if (out.empty()) out.push_back(0);
  return out;
}

double fraction_for(std::string_view text, std::uint64_t m) {
  std::vector<double> nums;
  for (std::string_view piece : split_commas(text)) {
    if (const auto v = parse_number(piece)) nums.push_back(*v);
  }
  if (nums.size() == 1) return nums[0];
  if (nums.size() == 2) return m >= (std::uint64_t{1} << 33) ? nums[1] : nums[0];
  return 0.8;
}

struct BuildSettings {
  std::optional<double> experts_total;  // G x 10^9 bytes
  std::string fraction;
  std::optional<double> room_gb;
};

std::unique_ptr<DeviceSlot> build_device_slot(std::unique_ptr<Backend> backend, std::size_t p, std::uint64_t m,
                                              std::uint64_t total, const BuildSettings& s) {
  auto slot = std::make_unique<DeviceSlot>();
  auto input = backend->alloc(kStagingBytes);
  if (!input) return nullptr;
  auto output = backend->alloc(kStagingBytes);
  if (!output) return nullptr;
  auto stream = backend->alloc(kStreamScratchBytes);
  if (!stream) return nullptr;
  double share;
  if (s.experts_total)
    share = *s.experts_total * 1e9 * static_cast<double>(m) / static_cast<double>(total);
  else
    share = fraction_for(s.fraction, m) * static_cast<double>(m > kFractionReserve ? m - kFractionReserve : 0);
  std::uint64_t cap = m;
  {
    std::lock_guard lock(margin_lock);
    if (p < vram_margins.size()) cap = vram_margins[p] > m ? 0 : m - vram_margins[p];
  }
  slot->budget = std::min(to_count(share), cap);
  if (s.room_gb) {
    slot->room = to_count(*s.room_gb * 1e9);
  } else {
    const std::uint64_t taken = slot->budget + kRoomReserve;
    slot->room = m > taken && taken >= slot->budget ? m - taken : 0;
  }
  slot->backend = std::move(backend);
  slot->input = std::move(*input);
  slot->output = std::move(*output);
  slot->stream = std::move(*stream);
  return slot;
}

// Opens and sizes the devices of the TORVEX_DS_ switches; nothing when
// offload is off or a device cannot be opened or given its buffers.
std::optional<std::vector<std::unique_ptr<DeviceSlot>>> build_devices() {
  if (!switch_on("TORVEX_DS_GPU")) return std::nullopt;
  const std::optional<std::string> name = run_switch("TORVEX_DS_BACKEND");
  const std::vector<std::uint32_t> numbers = device_list();
  BuildSettings s;
  if (const auto g = run_switch("TORVEX_DS_GPU_EXPERTS")) s.experts_total = parse_number(*g);
  s.fraction = run_switch("TORVEX_DS_GPU_FRACTION").value_or("");
  if (const auto r = run_switch("TORVEX_DS_ROOM_GB")) s.room_gb = parse_number(*r);
  if (numbers.size() > kMaxDevices) {
    logf("TORVEX_DS_DEVICES names {} devices, more than the {} a handle can address; running without a GPU",
         numbers.size(), kMaxDevices);
    return std::nullopt;
  }
  std::string key = name.value_or("") + ":";
  for (std::uint32_t d : numbers) key += fmt::format("{},", d);
  HybridBackendOpener opener;
  {
    std::lock_guard lock(opener_lock);
    // Known not to open: no second try and no second message.
    if (unopenable == key) return std::nullopt;
    opener = backend_opener;
  }
  std::vector<std::unique_ptr<Backend>> backends;
  for (std::uint32_t d : numbers) {
    Result<std::unique_ptr<Backend>> b =
        opener ? opener(name ? std::optional<std::string_view>(*name) : std::nullopt, d)
               : Result<std::unique_ptr<Backend>>(fail("this program opens no GPU back end for the matrix layer"));
    if (!b) {
      // A probe the engine made by default says only that it found nothing;
      // a GPU asked for (--gpu, TORVEX_DS_GPU) is told why it did not open.
      if (run_switch_given("TORVEX_DS_GPU"))
        logf("GPU {}: {:#}; running without it", d, b.error());
      else
        logf("note: no GPU opens, running on the CPU (--gpu asks for one and says why not)");
      std::lock_guard lock(opener_lock);
      unopenable = key;
      return std::nullopt;
    }
    backends.push_back(std::move(*b));
  }
  std::vector<std::uint64_t> mem;
  std::uint64_t total = 0;
  for (auto& b : backends) {
    const auto info = b->mem_info();
    const std::uint64_t m = info ? std::max<std::uint64_t>(info->free, 1) : 1;
    mem.push_back(m);
    total += m;
  }
  std::vector<std::unique_ptr<DeviceSlot>> slots;
  for (std::size_t p = 0; p < backends.size(); ++p) {
    auto slot = build_device_slot(std::move(backends[p]), p, mem[p], total, s);
    if (!slot) return std::nullopt;
    slots.push_back(std::move(slot));
  }
  return slots;
}

// Device 0's used bytes as the read-outs see them.
std::uint64_t used_as_read(const HybridGpuContext& ctx, std::size_t p) {
  const std::uint64_t used = ctx.devices[p]->used;
  if (p != 0) return used;
  const std::uint64_t pending = ctx.reclaimed_bytes->load();
  return used > pending ? used - pending : 0;
}

}  // namespace

SharedDeviceBuffer::~SharedDeviceBuffer() {
  if (reclaimed && charged > 0) reclaimed->fetch_add(charged);
}

namespace {
std::unique_lock<std::mutex> lock_once(HybridGpuContext& ctx) {
  if (hybrid_lock_held_by_me(ctx)) invariant_broken("GPU device lock taken twice by one thread");
  return std::unique_lock<std::mutex>(ctx.lock);
}
}  // namespace

HybridLock::HybridLock(HybridGpuContext& ctx)
    : ctx_(ctx), lock_(lock_once(ctx)), exceptions_(std::uncaught_exceptions()) {
  ctx_.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

HybridLock::~HybridLock() {
  if (std::uncaught_exceptions() > exceptions_) invariant_broken(fmt::format("{}", gpu_lock_poisoned_error()));
  ctx_.owner.store(std::thread::id(), std::memory_order_relaxed);
}

bool hybrid_lock_held_by_me(const HybridGpuContext& ctx) {
  return ctx.owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void set_hybrid_backend_opener(HybridBackendOpener opener) {
  std::lock_guard lock(opener_lock);
  if (!same_opener(backend_opener, opener)) unopenable.reset();
  backend_opener = std::move(opener);
}

HybridGpuContext* hybrid_gpu_context() {
  install_reset();
  std::lock_guard lock(build_lock);
  if (build_state == BuildState::Ready) return &the_context();
  if (build_state == BuildState::Disabled) return nullptr;
  auto slots = build_devices();
  HybridGpuContext& ctx = the_context();
  {
    HybridLock held(ctx);
    static_cast<HybridContents&>(ctx) = HybridContents{};
    if (slots) ctx.devices = std::move(*slots);
  }
  build_state = slots ? BuildState::Ready : BuildState::Disabled;
  context_ready.store(slots.has_value());
  return slots ? &ctx : nullptr;
}

void reset_hybrid_gpu_context() {
  std::lock_guard lock(build_lock);
  HybridContents old;
  {
    HybridGpuContext& ctx = the_context();
    HybridLock held(ctx);
    old = std::move(static_cast<HybridContents&>(ctx));
    static_cast<HybridContents&>(ctx) = HybridContents{};
  }
  build_state = BuildState::NotBuilt;
  context_ready.store(false);
  {
    UnmappedRanges& u = unmapped_ranges();
    std::lock_guard lock(u.lock);
    u.ranges.clear();
    any_unmapped.store(false);
  }
  std::lock_guard margins(margin_lock);
  vram_margins.clear();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> take_unmapped_ranges() {
  if (!any_unmapped.load()) return {};
  UnmappedRanges& u = unmapped_ranges();
  std::lock_guard lock(u.lock);
  any_unmapped.store(false);
  return std::exchange(u.ranges, {});
}

void set_vram_margins(std::span<const std::uint64_t> margins) {
  install_reset();
  std::lock_guard lock(margin_lock);
  vram_margins.assign(margins.begin(), margins.end());
}

std::vector<std::uint64_t> vram_margin_list() {
  std::lock_guard lock(margin_lock);
  return vram_margins;
}

std::uint64_t max_vram_margin() {
  std::lock_guard lock(margin_lock);
  return vram_margins.empty() ? 0 : *std::max_element(vram_margins.begin(), vram_margins.end());
}

std::optional<HybridGpuStatus> hybrid_gpu_status() {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return std::nullopt;
  HybridLock held(*ctx);
  HybridGpuStatus s;
  s.backend = std::string(ctx->devices[0]->backend->name());
  s.cached_slices = ctx->slice_index.size();
  std::uint64_t used = 0;
  for (const auto& d : ctx->devices) used += d->used;
  const std::uint64_t pending = ctx->reclaimed_bytes->load();
  s.used_bytes = used > pending ? used - pending : 0;
  return s;
}

std::optional<HybridGpuInfo> hybrid_gpu_info() {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return std::nullopt;
  HybridLock held(*ctx);
  Backend& b = *ctx->devices[0]->backend;
  HybridGpuInfo info;
  info.backend = std::string(b.name());
  info.device = b.device_name();
  if (const auto m = b.mem_info()) info.memory = std::pair(m->total - std::min(m->free, m->total), m->total);
  return info;
}

std::uint64_t hybrid_budget_left(const HybridGpuContext& ctx) {
  std::uint64_t left = 0;
  for (std::size_t p = 0; p < ctx.devices.size(); ++p) {
    const std::uint64_t used = used_as_read(ctx, p);
    const std::uint64_t budget = ctx.devices[p]->budget;
    if (budget > used) left += budget - used;
  }
  return left;
}

void hybrid_lower_budget(HybridGpuContext& ctx, std::size_t device, std::uint64_t bytes) {
  if (device >= ctx.devices.size()) return;
  std::uint64_t& budget = ctx.devices[device]->budget;
  budget = budget > bytes ? budget - bytes : 0;
}

std::uint64_t hybrid_free_bytes() {
  HybridGpuContext* ctx = hybrid_gpu_context();
  if (!ctx) return 0;
  HybridLock held(*ctx);
  return hybrid_budget_left(*ctx);
}

std::optional<std::pair<GpuBuffer, std::vector<std::uint64_t>>> device_scratch_parts(
    DeviceSlot& slot, std::span<const std::uint64_t> sizes) {
  std::vector<std::uint64_t> offsets;
  std::uint64_t total = 0;
  for (std::uint64_t n : sizes) {
    offsets.push_back(total);
    const std::uint64_t rounded = (n + 15) / 16 * 16;
    if (rounded < n || total + rounded < total) return std::nullopt;
    total += rounded;
  }
  std::lock_guard lock(slot.arena_lock);
  if (slot.arena.len < total) {
    auto grown = slot.backend->alloc(total);
    if (!grown) return std::nullopt;
    slot.arena = std::move(*grown);
  }
  return std::pair(slot.arena, std::move(offsets));
}

Error gpu_lock_poisoned_error() { return Error("GPU device lock poisoned"); }

}  // namespace torvex

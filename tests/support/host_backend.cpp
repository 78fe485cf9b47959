/*
 * Stands in for a GPU back end by running its operations in host memory, with a profile choosing
 * whether it answers as CUDA or Vulkan. An operation first passes enter, which reports a lost
 * device, a scripted failure or a refusal. Copies and kernels then go to issue as closures, which
 * run at once or are held by an open graph, parallel or beside section. The closures log their
 * names in `ran` when they execute, so the log shows the order of execution and not of the calls.
 */
#include "support/host_backend.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "base/run_env.hpp"

namespace torvex::fixture {

namespace {

// A device address here is simply a host pointer held as an integer.
std::uint8_t* at(DevAddr a) { return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(a)); }

// The operations a profile refuses, with the refusal's text (the back end's
// name fills the placeholder).
const char* vulkan_refusal(std::string_view op) {
  if (op == "ds_rope") return "{}: ds_rope not implemented";
  if (op == "idx_score") return "{}: indexer scores not implemented";
  if (op == "mla_attn") return "{}: MLA attention not implemented";
  if (op == "ink_slots" || op == "ink_ffn_sum_mb") return "{}: no Inkling 2 expert pool kernels";
  return nullptr;
}

}  // namespace

// The two cache modes are read once, here; k_row_words and v_row_words work from these copies.
HostBackend::HostBackend(RefProfile p) : profile(p), k_mode(kv_mode_k()), v_mode(kv_mode_v()) {}

// The order matters: a lost device hides a scripted failure, and a scripted failure hides the
// profile's own refusal.
Result<void> HostBackend::enter(const char* op) {
  if (lost) return fail(gpu_lost_error());
  if (auto it = fail_ops.find(op); it != fail_ops.end()) {
    // The error is copied first, because erasing the entry destroys it. An operation also named in
    // fail_once fails this one time and passes on the next call.
    Error e = it->second;
    if (fail_once.erase(op)) fail_ops.erase(it);
    return fail(std::move(e));
  }
  if (profile == RefProfile::Vulkan) {
    // The text is picked at run time, so fmt::runtime is needed to use it as a format string.
    if (const char* refusal = vulkan_refusal(op)) return fail(Error(fmt::format(fmt::runtime(refusal), name())));
  } else if (std::string_view(op) == "gemv_rows") {
    return fail("gemv_rows unsupported on this backend");
  }
  return {};
}

// Success means only that the call was accepted when a section is open; its own error appears when
// the list is run. Capture is tested first, so a graph recorded inside a parallel or beside
// section gathers its calls for itself.
Result<void> HostBackend::issue(Call call) {
  if (capture_) {
    capture_->push_back(std::move(call));
    return {};
  }
  if (parallel_) {
    parallel_->push_back(std::move(call));
    return {};
  }
  if (beside_) {
    beside_->push_back(std::move(call));
    return {};
  }
  return call();
}

Result<void> HostBackend::run_beside_pending() {
  // The list is emptied before the calls run. If one fails, those after it are dropped and a later
  // sync does not try them again.
  std::vector<Call> pending = std::move(beside_pending_);
  beside_pending_.clear();
  for (auto& c : pending) TRY(c());
  return {};
}

Result<void> HostBackend::unbuilt(const char* op) const {
  return fail("host reference: {} has no reference body", op);
}

// Decides whether the int8 copy is written, before the kernel runs, so the answer is known even
// for a recorded call. An n of 64 keeps the address; 48 is not a multiple of 32 and gives 0, as do
// a zero address and the numerics switch.
DevAddr HostBackend::xq_kept(std::uint32_t n, DevAddr xq) const {
  if (xq == 0 || n % 32 != 0 || run_switch("TORVEX_LLAMA_NUMERICS")) return 0;
  return xq;
}

std::string_view HostBackend::name() const { return profile == RefProfile::Cuda ? "cuda" : "vulkan"; }
std::string HostBackend::device_name() const { return "host reference"; }

Result<std::unique_ptr<Backend>> HostBackend::share_device() {
  TRY(enter("share_device"));
  auto b = std::make_unique<HostBackend>(profile);
  // The new back end counts its live buffers on the same counter. Scripted failures, capacity and
  // graphs are not handed over.
  b->live = live;
  return std::unique_ptr<Backend>(std::move(b));
}

Result<GpuBuffer> HostBackend::alloc(std::uint64_t n) { return alloc_bytes(n, true); }

// Pinned memory comes through here too, uncharged, so a failure scripted for "alloc" also stops
// alloc_pinned.
Result<GpuBuffer> HostBackend::alloc_bytes(std::uint64_t n, bool charged) {
  TRY(enter("alloc"));
  if (fail_alloc) return fail("{}", *fail_alloc);
  // An empty request still gets one byte, and with it an address of its own.
  const std::uint64_t len = n == 0 ? 1 : n;
  // Compared by subtraction so that the sum cannot overflow. With a capacity of 100 and 60 bytes
  // live, 50 more fail because 60 is above 100 - 50; the message then reports 40 free.
  if (charged && capacity && (len > *capacity || *live_bytes_ > *capacity - len))
    return fail("out of memory: {} bytes asked, {} of {} free", len, *capacity - std::min(*capacity, *live_bytes_),
                *capacity);
  // 64 spare bytes keep vector loads of a row end inside the allocation.
  auto* bytes = new std::vector<std::uint8_t>(len + 64, 0);
  // Shrinking a vector does not move its storage, so the spare bytes stay allocated behind the
  // reported length.
  bytes->resize(len);
  ++*live;
  ++allocs;
  // The deleter holds the counters themselves and not the back end, so a buffer may be released
  // after the back end is gone.
  std::shared_ptr<int> counter = live;
  std::shared_ptr<std::uint64_t> held = live_bytes_;
  const std::uint64_t charge = charged ? len : 0;
  *held += charge;
  GpuBuffer b;
  // Copies of the buffer share this owner, and the last one to go frees the bytes and takes back
  // exactly what was charged.
  b.owner = std::shared_ptr<void>(bytes, [counter, held, charge](void* p) {
    delete static_cast<std::vector<std::uint8_t>*>(p);
    --*counter;
    *held -= charge;
  });
  b.addr = reinterpret_cast<std::uintptr_t>(bytes->data());
  b.len = len;
  return b;
}

Result<void> HostBackend::upload_named(const char* op, const void* host, std::uint64_t n, const GpuBuffer& dst,
                                       std::uint64_t offset) {
  TRY(enter(op));
  if (fail_upload) return fail("{}", *fail_upload);
  if (!buffer_range_ok(n, offset, dst.len)) return fail(upload_range_error(n, offset, dst.len));
  // The caller may reuse its memory at once: the bytes travel with the call.
  auto staged = std::make_shared<std::vector<std::uint8_t>>(static_cast<const std::uint8_t*>(host),
                                                            static_cast<const std::uint8_t*>(host) + n);
  // The copy of the buffer keeps its memory alive until the call has run. Inside a graph the
  // staged bytes are kept as well, so each replay writes the bytes of the first run.
  GpuBuffer keep = dst;
  return issue([this, op, staged, keep, offset]() -> Result<void> {
    ran.emplace_back(op);
    if (!staged->empty()) std::memcpy(at(keep.addr) + offset, staged->data(), staged->size());
    return {};
  });
}

Result<void> HostBackend::upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) {
  return upload_named("upload", host, n, dst, offset);
}

Result<void> HostBackend::upload_side(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) {
  return upload_named("upload_side", host, n, dst, offset);
}

Result<GpuEvent> HostBackend::record(const char* op, std::set<GpuEvent>& into) {
  TRY(enter(op));
  // Both streams draw from one counter, so an event number never names two records. The event is
  // known from here on, even if the recorded call has yet to run.
  const GpuEvent e = ++last_event_;
  into.insert(e);
  TRY(issue([this, op]() -> Result<void> {
    ran.emplace_back(op);
    return {};
  }));
  return e;
}

Result<void> HostBackend::wait(const char* op, GpuEvent event, const std::set<GpuEvent>& recorded) {
  TRY(enter(op));
  // Nothing is really waited for; the check catches a wait on the wrong stream. If record_side
  // returned 1, wait_main(1) passes and wait_side(1) fails.
  if (!recorded.contains(event)) return fail("{}: event {} was not recorded on the other stream", op, event);
  return issue([this, op]() -> Result<void> {
    ran.emplace_back(op);
    return {};
  });
}

Result<GpuEvent> HostBackend::record_side() { return record("record_side", side_events_); }
Result<void> HostBackend::wait_main(GpuEvent event) { return wait("wait_main", event, side_events_); }
Result<GpuEvent> HostBackend::record_main() { return record("record_main", main_events_); }
Result<void> HostBackend::wait_side(GpuEvent event) { return wait("wait_side", event, main_events_); }

Result<void> HostBackend::download(const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) {
  TRY(enter("download"));
  if (!buffer_range_ok(n, offset, src.len)) return fail(download_range_error(n, offset, src.len));
  // Work set beside the main line may produce what is read here, so it runs first. The range check
  // comes before it, so a refused download leaves that work pending.
  TRY(run_beside_pending());
  // The copy bypasses issue, because the caller expects the bytes on return. It therefore never
  // becomes part of a graph.
  if (n) std::memcpy(host, at(src.addr) + offset, n);
  ran.emplace_back("download");
  return {};
}

Result<void> HostBackend::copy(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst,
                               std::uint64_t dst_offset, std::uint64_t n) {
  TRY(enter("copy"));
  if (!buffer_range_ok(n, src_offset, src.len) || !buffer_range_ok(n, dst_offset, dst.len))
    return fail(copy_range_error(n));
  GpuBuffer s = src, d = dst;
  return issue([this, s, d, src_offset, dst_offset, n]() -> Result<void> {
    ran.emplace_back("copy");
    // memmove allows the two ranges to overlap within one buffer.
    if (n) std::memmove(at(d.addr) + dst_offset, at(s.addr) + src_offset, n);
    return {};
  });
}

Result<void> HostBackend::zero(const GpuBuffer& buffer) {
  TRY(enter("zero"));
  GpuBuffer b = buffer;
  return issue([this, b]() -> Result<void> {
    ran.emplace_back("zero");
    std::memset(at(b.addr), 0, b.len);
    return {};
  });
}

Result<MemInfo> HostBackend::mem_info() {
  TRY(enter("mem_info"));
  // Scripted answers are used up one per call, ahead of the capacity and then the default.
  if (!mem_script.empty()) {
    MemInfo m = mem_script.front();
    mem_script.pop_front();
    return m;
  }
  // The min keeps the unsigned subtraction from wrapping when more is live than a capacity set
  // later allows: 120 live of 100 gives 0 free.
  if (capacity) return MemInfo{*capacity - std::min(*capacity, *live_bytes_), *capacity};
  return mem_default;
}

Result<void> HostBackend::sync() {
  TRY(enter("sync"));
  return run_beside_pending();
}

// The first run under a key records the calls and executes them; later runs repeat them without
// calling `work`. Addresses and arguments therefore stay those of the first run until the graph is
// dropped.
Result<void> HostBackend::graph(GraphKey key, const WorkFn& work) {
  TRY(enter("graph"));
  if (auto it = graphs_.find(key); it != graphs_.end()) {
    for (auto& c : it->second) TRY(c());
    return {};
  }
  // Inside another capture, or with the table full, the work runs unrecorded for this key; in a
  // capture its calls join the outer graph.
  if (capture_ || graphs_.size() >= kMaxGraphs) return work();
  std::vector<Call> calls;
  capture_ = &calls;
  auto r = work();
  // Cleared before any return, as it points to a local list.
  capture_ = nullptr;
  if (!r) return r;
  if (calls.empty()) return fail("empty graph");
  for (auto& c : calls) TRY(c());
  // Stored only once every call has succeeded, so a failed first run is recorded afresh next time.
  graphs_[key] = std::move(calls);
  return {};
}

// An unknown key is ignored, and no scripted failure applies, unlike drop_graphs.
void HostBackend::drop_graph(GraphKey key) { graphs_.erase(key); }

Result<void> HostBackend::drop_graphs() {
  TRY(enter("drop_graphs"));
  graphs_.clear();
  return {};
}

Result<void> HostBackend::parallel(const WorkFn& work) {
  TRY(enter("parallel"));
  // A section opened inside another adds its calls to the list already open, if there is one, and
  // is not shuffled on its own.
  if (capture_ || parallel_ || beside_) return work();
  std::vector<Call> calls;
  parallel_ = &calls;
  auto r = work();
  parallel_ = nullptr;
  // Running in random order brings out calls that wrongly depend on one another. The seed moves on
  // with each section, so orders vary within a run but repeat from the same starting seed.
  std::mt19937_64 rng(shuffle_seed++);
  std::shuffle(calls.begin(), calls.end(), rng);
  // The calls gathered before a failure in `work` still run, and an error from one of them is
  // returned in place of that failure.
  for (auto& c : calls) TRY(c());
  return r;
}

Result<void> HostBackend::beside(const WorkFn& work) {
  TRY(enter("beside"));
  if (capture_ || parallel_ || beside_) return work();
  std::vector<Call> calls;
  beside_ = &calls;
  auto r = work();
  beside_ = nullptr;
  // The calls wait here until join_beside, sync or download. Main-line calls issued meanwhile run
  // before them, so results from this section may be read only after one of the three.
  for (auto& c : calls) beside_pending_.push_back(std::move(c));
  return r;
}

Result<void> HostBackend::join_beside() {
  TRY(enter("join_beside"));
  return run_beside_pending();
}

bool HostBackend::can_overlap() const { return profile == RefProfile::Cuda; }

// Reading the flag clears it, so one miss is reported once.
bool HostBackend::take_combine_miss() {
  const bool m = combine_miss;
  combine_miss = false;
  return m;
}

bool HostBackend::use_mmq(QuantType type) const { return mmq_for_type(type); }

Result<PinnedBuffer> HostBackend::alloc_pinned(std::uint64_t words) {
  TRY(enter("alloc_pinned"));
  // Checked before the multiplication by 4 below, which would otherwise wrap to a small size.
  if (words > UINT64_MAX / 4) return fail("Pinned host allocation size overflow");
  GpuBuffer b = TRY(alloc_bytes(std::max<std::uint64_t>(words, 1) * 4, false));
  return PinnedBuffer{b.owner, b.addr, b.len, at(b.addr)};
}

Result<bool> HostBackend::register_host(const void* host, std::uint64_t n) {
  TRY(enter("register_host"));
  // Only notes the request for the test to inspect; the answer is whatever the test set in
  // registers_host.
  registered.emplace_back(host, n);
  return registers_host;
}

std::optional<PinnedBuffer> HostBackend::alloc_host(std::uint64_t n) {
  if (profile == RefProfile::Vulkan) return std::nullopt;
  // Rounds bytes up to whole 32-bit words: 5 bytes ask for 2 words, so 8 bytes. A failure becomes
  // an empty answer and its error text is lost.
  auto p = alloc_pinned((n + 3) / 4);
  if (!p) return std::nullopt;
  return *p;
}

std::uint64_t HostBackend::k_row_words(std::uint64_t n) const { return kv_mode_words(k_mode, n); }
std::uint64_t HostBackend::v_row_words(std::uint64_t n) const { return kv_mode_words(v_mode, n); }
bool HostBackend::use_mmq_moe(QuantType type) const { return profile == RefProfile::Vulkan && mmq_for_type(type); }
bool HostBackend::has_gemv_rows() const { return profile == RefProfile::Vulkan; }

Result<void> HostBackend::gemv_rows_n(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq,
                                      DevAddr rows, DevAddr count, DevAddr y, std::uint64_t n) {
  // The CUDA profile uses the base class's version, so the limit on n and the log entry below
  // belong to Vulkan alone.
  if (profile == RefProfile::Cuda) return Backend::gemv_rows_n(w, x, x_stride, xq, rows, count, y, n);
  TRY(enter("gemv_rows_n"));
  if (n < 1 || n > 17) return fail("gemv_rows_n: {} inputs (1 to {})", n, 17);
  return issue([=, this]() { ran.emplace_back("gemv_rows_n"); return ref_gemv_rows_n(w, x, x_stride, xq, rows, count, y, n); });
}

bool HostBackend::has_expert_pool() const { return profile == RefProfile::Cuda; }
std::uint64_t HostBackend::state_snap_stride() const { return profile == RefProfile::Cuda ? 1 : 4; }
bool HostBackend::allows_xq() const { return true; }
std::uint64_t HostBackend::max_step_tokens() const { return profile == RefProfile::Cuda ? 4 : 17; }
bool HostBackend::gpu_only_moe() const { return true; }
bool HostBackend::can_prefetch_moe() const { return profile == RefProfile::Cuda; }

// ---- Products and compute operations: checks, then the reference body.

// The kernel operations that answer nothing: the checks, then the reference
// body, issued now or recorded.
#define TORVEX_HOST_KERNEL_BODY(ret, name, params, args)                                    \
  ret HostBackend::name params {                                                           \
    TRY(enter(#name));                                                                     \
    return issue([=, this]() -> Result<void> {                                             \
      if (skipped_after_miss()) return {};                                                 \
      ran.emplace_back(#name);                                                             \
      return ref_##name args;                                                              \
    });                                                                                    \
  }
// The kind of each listed operation picks one of these macros by name pasting. Only KERNEL yields
// a body; the other three expand to nothing, so a new operation of those kinds needs its
// definition elsewhere.
#define TORVEX_HOST_KERNEL_KIND_KERNEL(ret, name, params, args) TORVEX_HOST_KERNEL_BODY(ret, name, params, args)
#define TORVEX_HOST_KERNEL_KIND_KERNEL_ADDR(ret, name, params, args)
#define TORVEX_HOST_KERNEL_KIND_PURE(ret, name, params, args)
#define TORVEX_HOST_KERNEL_KIND_BASE(ret, name, params, args)
#define TORVEX_HOST_KERNEL(slot, kind, qual, ret, name, params, args) \
  TORVEX_HOST_KERNEL_KIND_##kind(ret, name, params, args)
// Defines one method for each KERNEL entry of the list. Arguments are captured by value, since the
// closure may run long after the call has returned.
TORVEX_BACKEND_OPS(TORVEX_HOST_KERNEL)
#undef TORVEX_HOST_KERNEL

// The kernel operations that answer the address of the int8 copy they wrote
// (0 when they kept none).
Result<DevAddr> HostBackend::norm_gate_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps, DevAddr xq) {
  TRY(enter("norm_gate_xq"));
  // The body is given the kept address and not the caller's, so it sees 0 exactly when the caller
  // is told that there is no copy.
  const DevAddr kept = xq_kept(n, xq);
  TRY(issue([=, this]() { ran.emplace_back("norm_gate_xq"); return ref_norm_gate_xq(o, w, z, n, heads, eps, kept); }));
  return kept;
}

Result<DevAddr> HostBackend::norm_gate_sigmoid_xq(DevAddr o, DevAddr w, DevAddr z, std::uint32_t n, std::uint64_t heads, float eps, DevAddr xq) {
  TRY(enter("norm_gate_sigmoid_xq"));
  const DevAddr kept = xq_kept(n, xq);
  TRY(issue([=, this]() { ran.emplace_back("norm_gate_sigmoid_xq"); return ref_norm_gate_sigmoid_xq(o, w, z, n, heads, eps, kept); }));
  return kept;
}

Result<DevAddr> HostBackend::attn_decode_xq(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr part, DevAddr step, std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale, std::int32_t gq_min, std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst, DevAddr sink, std::int32_t win) {
  TRY(enter("attn_decode_xq"));
  // Passing 32 always meets the multiple-of-32 rule, which leaves only a zero address or the
  // numerics switch to refuse the copy.
  const DevAddr kept = xq_kept(32, xq);
  TRY(issue([=, this]() { ran.emplace_back("attn_decode_xq"); return ref_attn_decode_xq(q, kc, vc, qg, out, part, step, nh, nkv, hd, scale, gq_min, nt, kept, sel, sst, sink, win); }));
  return kept;
}

}  // namespace torvex::fixture

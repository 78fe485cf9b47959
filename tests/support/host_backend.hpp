// The host reference back end: every Backend operation computed in plain
// C++ over host memory (device address = host address). It is the oracle of
// the device back ends (the parity harness in tests/backend compares them
// with it) and the back end of tests that drive engine code without a GPU.
//
// Test controls: scripted mem_info answers, injected failures per operation
// (or a lost device for every operation), and two profiles that answer the
// capability queries and refusals of the CUDA and the Vulkan back ends.
// Ordering is modelled, not ignored: `graph` records the calls of its
// closure with their argument values and replays them; `parallel` runs the
// calls of its closure in a shuffled order; work issued inside `beside`
// waits until `join_beside`, `sync` or `download`. The side stream runs in
// order with the main one; its events are checked (a wait names an event
// the other stream recorded) and every copy and event shows in `ran`.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backend/backend.hpp"

namespace torvex::fixture {

enum class RefProfile { Cuda, Vulkan };

class HostBackend : public Backend {
 public:
  explicit HostBackend(RefProfile profile = RefProfile::Cuda);

  // ---- Test controls.
  RefProfile profile;
  // Allocations made and not yet released.
  std::shared_ptr<int> live = std::make_shared<int>(0);
  int allocs = 0;
  // When set, every alloc / upload fails with this message.
  std::optional<std::string> fail_alloc;
  std::optional<std::string> fail_upload;
  // Injected failures: the operation of that name fails with the error
  // (once when `fail_once` holds the name, else every time).
  std::map<std::string, Error> fail_ops;
  std::set<std::string> fail_once;
  // Every operation fails with the lost-device error.
  bool lost = false;
  // mem_info answers these in turn, then `mem_default`.
  std::deque<MemInfo> mem_script;
  MemInfo mem_default{std::uint64_t{8} << 30, std::uint64_t{16} << 30};
  // A device of this many bytes: once the script is used up, mem_info
  // reports what the live buffers leave of it (total = capacity), and an
  // alloc past it fails with "out of memory" (pinned host buffers are not
  // charged).
  std::optional<std::uint64_t> capacity;
  // Bytes of the live device buffers.
  std::uint64_t live_bytes() const { return *live_bytes_; }
  // What register_host answers (the CUDA and Vulkan back ends cannot
  // register host memory); `fail_ops` can make it fail. Ranges asked for.
  bool registers_host = false;
  std::vector<std::pair<const void*, std::uint64_t>> registered;
  // The combine-miss mark of the Vulkan profile (take_combine_miss clears it).
  bool combine_miss = false;
  // Names of the operations in the order they ran (replays included).
  std::vector<std::string> ran;
  // Polls before a mailbox wait gives up as a lost device.
  std::uint64_t mailbox_polls = std::uint64_t{1} << 20;
  // Seed of the order in which `parallel` runs its calls.
  std::uint64_t shuffle_seed = 1;
  KvMode k_mode, v_mode;
  // The device's opt-in shared memory per block, bytes (the MLA shape check).
  std::uint64_t smem_optin = 101376;

  // The bytes of a buffer made by this back end.
  static const std::vector<std::uint8_t>& bytes(const GpuBuffer& b) {
    return *static_cast<const std::vector<std::uint8_t>*>(b.owner.get());
  }
  std::size_t graphs_kept() const { return graphs_.size(); }
  bool holds_graph(GraphKey key) const { return graphs_.contains(key); }

  // ---- Device services.
  std::string_view name() const override;
  std::string device_name() const override;
  Result<std::unique_ptr<Backend>> share_device() override;
  Result<GpuBuffer> alloc(std::uint64_t n) override;
  Result<void> upload(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) override;
  Result<void> download(const GpuBuffer& src, std::uint64_t offset, void* host, std::uint64_t n) override;
  Result<void> upload_side(const void* host, std::uint64_t n, const GpuBuffer& dst, std::uint64_t offset) override;
  Result<GpuEvent> record_side() override;
  Result<void> wait_main(GpuEvent event) override;
  Result<GpuEvent> record_main() override;
  Result<void> wait_side(GpuEvent event) override;
  Result<void> copy(const GpuBuffer& src, std::uint64_t src_offset, const GpuBuffer& dst, std::uint64_t dst_offset,
                    std::uint64_t n) override;
  Result<void> zero(const GpuBuffer& buffer) override;
  Result<MemInfo> mem_info() override;
  Result<void> sync() override;
  Result<void> graph(GraphKey key, const WorkFn& work) override;
  void drop_graph(GraphKey key) override;
  Result<void> drop_graphs() override;
  Result<void> parallel(const WorkFn& work) override;
  Result<void> beside(const WorkFn& work) override;
  Result<void> join_beside() override;
  bool can_overlap() const override;
  bool take_combine_miss() override;
  bool use_mmq(QuantType type) const override;
  Result<PinnedBuffer> alloc_pinned(std::uint64_t words) override;
  Result<bool> register_host(const void* host, std::uint64_t n) override;
  std::optional<PinnedBuffer> alloc_host(std::uint64_t n) override;
  std::uint64_t k_row_words(std::uint64_t n) const override;
  std::uint64_t v_row_words(std::uint64_t n) const override;
  bool use_mmq_moe(QuantType type) const override;
  bool has_gemv_rows() const override;
  Result<void> gemv_rows_n(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr rows,
                           DevAddr count, DevAddr y, std::uint64_t n) override;
  bool has_expert_pool() const override;
  std::uint64_t state_snap_stride() const override;
  bool allows_xq() const override;
  std::uint64_t max_step_tokens() const override;
  bool gpu_only_moe() const override;
  bool can_prefetch_moe() const override;

  // ---- Products and compute operations: checks, then the reference body.
  TORVEX_BACKEND_OPS(TORVEX_BACKEND_KERNEL_OVERRIDE)

 private:
  using Call = std::function<Result<void>()>;
  std::shared_ptr<std::uint64_t> live_bytes_ = std::make_shared<std::uint64_t>(0);
  Result<GpuBuffer> alloc_bytes(std::uint64_t n, bool charged);
  // Failure injection and the profile's refusals, before anything is issued.
  Result<void> enter(const char* op);
  // Runs a call now, or records it for a graph, a parallel section or a
  // beside section.
  Result<void> issue(Call call);
  Result<void> run_beside_pending();
  Result<void> unbuilt(const char* op) const;
  // Under the Vulkan profile a combine that gave up waiting leaves the
  // kernels after it unrun until the miss is taken, as the device's
  // conditional rendering does (copies still run).
  bool skipped_after_miss() const { return profile == RefProfile::Vulkan && combine_miss; }
  DevAddr xq_kept(std::uint32_t n, DevAddr xq) const;
  Result<void> ref_attn_decode_any(DevAddr q, DevAddr kc, DevAddr vc, DevAddr qg, DevAddr out, DevAddr step,
                                   std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, float scale,
                                   std::uint64_t nt, DevAddr xq, DevAddr sel, std::int32_t sst, DevAddr sink,
                                   std::int32_t win, DevAddr kvt);
  Result<void> ink_clip_body(const char* op, DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                             std::uint64_t nt, float thr, float eps, float mul, DevAddr dst, std::int32_t dst_at0,
                             std::int32_t ring, std::int32_t pos0, DevAddr pos_ptr, float log_alpha, float log_floor);
  Result<void> ink_attn_body(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v, DevAddr bias,
                             DevAddr out, std::int64_t rows, std::int64_t live, std::int64_t at, std::uint64_t nh,
                             std::int32_t nkv, std::int32_t hd, std::int32_t nr, std::int32_t ext);
  // Polls a mailbox word until it holds `seq`; a word that never does ends
  // as a lost device after `mailbox_polls` polls.
  Result<void> wait_mailbox_word(volatile std::uint32_t* word, std::uint32_t seq);
  Result<void> ref_gemv_rows_n(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr rows,
                               DevAddr count, DevAddr y, std::uint64_t n);

  // The reference body of each kernel operation (host_reference.cpp,
  // host_reference_ink.cpp): ref_<op> with the operation's parameters.
#define TORVEX_HOST_REF(slot, kind, qual, ret, name, params, args) \
  TORVEX_BACKEND_WHEN_KERNEL(kind, Result<void> ref_##name params;)
  TORVEX_BACKEND_OPS(TORVEX_HOST_REF)
#undef TORVEX_HOST_REF

  std::map<GraphKey, std::vector<Call>> graphs_;
  std::vector<Call>* capture_ = nullptr;
  std::vector<Call>* parallel_ = nullptr;
  std::vector<Call>* beside_ = nullptr;
  std::vector<Call> beside_pending_;
  // Events recorded on each stream.
  GpuEvent last_event_ = 0;
  std::set<GpuEvent> main_events_, side_events_;
  Result<void> upload_named(const char* op, const void* host, std::uint64_t n, const GpuBuffer& dst,
                            std::uint64_t offset);
  Result<GpuEvent> record(const char* op, std::set<GpuEvent>& into);
  Result<void> wait(const char* op, GpuEvent event, const std::set<GpuEvent>& recorded);
};

}  // namespace torvex::fixture

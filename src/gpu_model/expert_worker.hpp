// The CPU expert worker of a GPU shard and the per-layer mailbox it shares
// with the device: in a decode step the device routes every token row,
// computes the experts that hold a cache slot and posts the other choices
// with the layer input to the layer's block of 32-bit words in mapped host
// memory; the worker thread "torvex-cpu-experts" computes them on the CPU and
// writes the weighted sums back for the device's combine.
//
//   CpuExpertWorker w = TRY(spawn_cpu_expert_worker(model, backend, {1, 2, 3}));
//   std::uint32_t seq = post_cpu_expert_step(w, needs_cpu);  // before the step's launches
//
// Block of layer L at word L * stride: 0 request, 1 rows, 2 skip, 8 the
// combine-miss mark, 16 done, 32.. the route arrays (ids, weights, slots,
// each rows * k words), h_off.. the input rows, y_off.. the result rows.
// Sequence numbers are unsigned 32-bit, 0 names no step; a word has reached
// s when it is not 0 and (word - s) read as a signed number is 0 or more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "base/mailbox.hpp"
#include "model/routed_experts.hpp"

namespace torvex {

struct Model;

// Most token rows a block takes in one step.
inline constexpr std::uint64_t kMailboxRows = 17;

struct MoeMailboxLayout {
  std::uint64_t k = 0, n = 0;
  std::uint64_t h_words = 0;  // H: header and route arrays
  std::uint64_t r_words = 0;  // R: first word of the result rows
  std::uint64_t stride = 0;   // S: words of one block
};
// H = 32 + 51k rounded up to 16, R = H + 17n, S = H + 34n rounded up to 16.
MoeMailboxLayout moe_mailbox_layout(std::uint64_t k, std::uint64_t n);

// Whether a mailbox word has reached sequence s.
bool mailbox_reached(std::uint32_t word, std::uint32_t s);

// One routed choice as the host reads it back after a step.
struct RouteEntry {
  std::uint32_t id = 0;
  float weight = 0.0f;
  std::int32_t slot = 0;  // negative: computed on the CPU
};
// The routing of the last step of one block (rows * k entries, row-major).
std::vector<RouteEntry> read_layer_routes(const std::uint32_t* block, std::uint64_t k);

struct CpuExpertWorkerShared;

// The worker: its thread, its step channel and its mailbox area.
class CpuExpertWorker {
 public:
  CpuExpertWorker(CpuExpertWorker&&) = delete;
  ~CpuExpertWorker();  // stops and joins the thread, then releases the mailbox

  const std::vector<std::uint64_t>& layers() const { return layers_; }
  MoeMailboxLayout layout() const { return layout_; }
  // The mailbox area: its device address for the kernels, host words here.
  const PinnedBuffer& mailbox() const { return mailbox_; }
  std::uint32_t* block(std::uint64_t layer) const;
  std::uint32_t last_seq() const { return last_seq_; }
  // Nanoseconds the worker spent answering layers.
  std::uint64_t busy_ns() const;
  // Sends the next sequence number (4294967295 + 1 gives 1) and answers it.
  std::uint32_t post_step();
  // Test access: the sequence counter.
  void set_last_seq(std::uint32_t s) { last_seq_ = s; }

 private:
  friend Result<std::unique_ptr<CpuExpertWorker>> spawn_cpu_expert_worker(std::shared_ptr<const Model>, Backend&,
                                                                          std::vector<std::uint64_t>, MailboxWait);
  CpuExpertWorker() = default;
  std::vector<std::uint64_t> layers_;
  MoeMailboxLayout layout_;
  PinnedBuffer mailbox_;
  std::shared_ptr<CpuExpertWorkerShared> shared_;
  std::thread thread_;
  std::uint32_t last_seq_ = 0;
};

// Starts the worker for the MoE layers `layers` of the model (its mailbox
// from the back end's alloc_pinned, S x (largest layer + 1) words).
Result<std::unique_ptr<CpuExpertWorker>> spawn_cpu_expert_worker(std::shared_ptr<const Model> model, Backend& backend,
                                                                 std::vector<std::uint64_t> layers,
                                                                 MailboxWait wait = {});

// Waits (by `wait`) until word 16 of the block equals `seq`; a wait past
// `wait.give_up` fails as a lost device.
Result<void> wait_mailbox_done(const std::uint32_t* block, std::uint32_t seq, const MailboxWait& wait);

}  // namespace torvex

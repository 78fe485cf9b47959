// Decode attention of layers whose key/value caches live in mapped host
// memory: the request goes to the CPU attention (src/host_attn) as a host
// function on the stream or through the process's mailbox, and the merge
// kernel divides out its partials.
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "base/run_env.hpp"
#include "cuda/gpu_impl.hpp"
#include "host_attn/host_attn.hpp"

namespace torvex::cuda {

namespace {

constexpr std::uint64_t kAreaWords = 0x202000;  // query and partials areas, floats
constexpr std::uint64_t kMaxRows = 64;
constexpr std::uint64_t kMaxPartialsPerRow = 32896;  // heads x (head size + 2)

// The process's mailbox: control words, query, partials and positions in
// mapped host memory, and the device word of the last request's sequence.
// Built once, by the first mapped allocation of any CUDA back end.
struct Mailbox {
  PinnedBuffer words, query, partials, positions;
  GpuBuffer seq;
  bool served = false;  // the "host-attn" thread polls the words (TORVEX_HA_MAILBOX)
};

struct MailboxState {
  std::mutex mu;
  std::optional<Mailbox> box;
};

// Never destroyed: the "host-attn" thread and the device read the buffers
// to the end of the process.
MailboxState& mailbox_state() {
  static MailboxState& s = *new MailboxState;
  return s;
}

// The tasks handed to the CPU side: one per layer cache and shape, kept for
// the life of the process (the CPU side reads them by address).
struct TaskRegistry {
  std::mutex mu;
  std::vector<std::unique_ptr<HostAttnTask>> tasks;
};

TaskRegistry& task_registry() {
  static TaskRegistry& r = *new TaskRegistry;
  return r;
}

const HostAttnTask* find_task(const Mailbox& box, DevAddr kc, DevAddr vc, std::uint64_t rows, std::uint64_t heads,
                              std::uint64_t kv_heads, std::uint64_t head_size, std::uint32_t kv_mode, float scale) {
  TaskRegistry& reg = task_registry();
  std::lock_guard lock(reg.mu);
  for (const auto& t : reg.tasks)
    if (reinterpret_cast<DevAddr>(t->kc) == kc && reinterpret_cast<DevAddr>(t->vc) == vc && t->rows == rows &&
        t->nh == heads && t->nkv == kv_heads && t->hd == head_size && t->kv_mode == kv_mode &&
        std::memcmp(&t->scale, &scale, sizeof scale) == 0)
      return t.get();
  auto t = std::make_unique<HostAttnTask>();
  t->mq = reinterpret_cast<const float*>(box.query.addr);
  t->ms = reinterpret_cast<const void*>(box.positions.addr);
  t->part = reinterpret_cast<float*>(box.partials.addr);
  t->kc = reinterpret_cast<const void*>(kc);
  t->vc = reinterpret_cast<const void*>(vc);
  t->nh = heads;
  t->nkv = kv_heads;
  t->hd = head_size;
  t->rows = rows;
  t->scale = scale;
  t->kv_mode = kv_mode;
  reg.tasks.push_back(std::move(t));
  return reg.tasks.back().get();
}

}  // namespace

Result<void> Gpu::build_host_attn_mailbox() {
  MailboxState& st = mailbox_state();
  std::lock_guard lock(st.mu);
  if (st.box) return {};
  Mailbox box;
  box.words = TRY(alloc_pinned(64));
  box.query = TRY(alloc_pinned(kAreaWords));
  box.partials = TRY(alloc_pinned(kAreaWords));
  box.positions = TRY(alloc_pinned(128));
  box.seq = TRY(alloc(64));
  TRY(zero(box.seq));
  TRY(sync());
  box.served = run_switch("TORVEX_HA_MAILBOX").has_value();
  st.box = std::move(box);
  if (st.box->served) spawn_host_attn_thread(static_cast<HostAttnMailbox*>(st.box->words.host));
  return {};
}

Result<bool> Gpu::host_attention(DevAddr q, DevAddr kc, DevAddr vc, DevAddr gate, DevAddr out, DevAddr step,
                                 std::uint64_t heads, std::uint64_t kv_heads, std::uint64_t head_size, float scale,
                                 std::uint64_t rows) {
  if (head_size == 0 || head_size % 32 != 0 || rows == 0 || rows > kMaxRows || kv_mode > 2 || kv_heads == 0 ||
      heads % kv_heads != 0)
    return false;
  if (heads > kMaxPartialsPerRow / (head_size + 2)) return false;
  std::optional<Mailbox> box;
  {
    MailboxState& st = mailbox_state();
    std::lock_guard lock(st.mu);
    if (!st.box) return false;
    box = *st.box;
  }
  const HostAttnTask* task = find_task(*box, kc, vc, rows, heads, kv_heads, head_size, kv_mode, scale);
  const auto task_addr = reinterpret_cast<DevAddr>(task);
  if (box->served) {
    const std::uint64_t nq = heads * rows * head_size;
    TRY(launch("ha_post", dims3(1), dims3(256), 0, q, step, box->query.addr, box->positions.addr, lo32(nq),
               lo32(rows * 2), box->words.addr, box->seq.addr, task_addr));
    TRY(launch("ha_wait", dims3(1), dims3(32), 0, box->words.addr, box->seq.addr));
  } else {
    TRY(ctx->enter());
    const Driver& d = *ctx->driver;
    // The copies and the host function share one stream choice.
    CUstream s = launch_stream();
    if (CUresult r = d.cuMemcpyDtoDAsync_v2(box->query.addr, q, heads * head_size * rows * 4, s); r != CUDA_SUCCESS)
      return fail(driver_error("cuMemcpyDtoDAsync", r));
    if (CUresult r = d.cuMemcpyDtoDAsync_v2(box->positions.addr, step, rows * 8, s); r != CUDA_SUCCESS)
      return fail(driver_error("cuMemcpyDtoDAsync", r));
    if (CUresult r = d.cuLaunchHostFunc(s, host_attn_callback, const_cast<HostAttnTask*>(task)); r != CUDA_SUCCESS)
      return fail(driver_error("cuLaunchHostFunc", r));
  }
  TRY(launch("attn_merge", dims3(heads, 1, rows), dims3(256), 0, box->partials.addr, gate, out, lo32(head_size),
             std::int32_t{1}, step, std::int32_t{1}, std::int32_t{0}, DevAddr{0}, DevAddr{0}));
  return true;
}

}  // namespace torvex::cuda

// Host attention: the decode attention of layers whose key/value caches live
// in host memory, computed on the CPU for the GPU back end. The back end
// copies the query rows and positions into host memory and hands over a
// `HostAttnTask`, either as a host function on its stream
// (`host_attn_callback`) or through the `HostAttnMailbox` that the
// "host-attn" thread polls; the answer is one unnormalised partial per query
// row and head, which the back end's merge kernel divides out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace torvex {

// One request shape of one layer, built by the back end and kept for the
// life of the process; the service only reads it. Cache element types of
// `kv_mode`: 0 f16, 1 q8 (`hd` signed bytes then `hd`/32 f16 scales), 2 q4
// (`hd`/2 bytes of nibbles, low nibble the even element, then `hd`/32 f16
// scales; value (nibble - 8) x scale). The row of position p and key/value
// head kvh is row p x `nkv` + kvh.
struct HostAttnTask {
  const float* mq;          // rows x nh x hd query values (row, head, dimension)
  const void* ms;           // one 8-byte slot per row; its first i32 (little endian) is the row's position
  float* part;              // rows x nh partials of hd + 2 floats: accumulator, maximum, sum
  const void* kc;           // first key cache row of the layer
  const void* vc;           // first value cache row of the layer
  std::uint64_t nh;         // query heads
  std::uint64_t nkv;        // key/value heads; heads kvh*G .. kvh*G+G-1 share head kvh, G = nh / nkv
  std::uint64_t hd;         // head width, a multiple of 32
  std::uint64_t rows;       // query rows, 1 to 64
  float scale;              // factor of every query-key product
  std::uint32_t kv_mode;    // 0 f16, 1 q8, 2 q4
};
// The back end writes this record field by field: keep the layout fixed.
static_assert(offsetof(HostAttnTask, nh) == 40 && offsetof(HostAttnTask, rows) == 64);
static_assert(offsetof(HostAttnTask, scale) == 72 && offsetof(HostAttnTask, kv_mode) == 76 && sizeof(HostAttnTask) == 80);

// The 64 words of pinned, device-mapped host memory shared with the GPU.
// Word 0: request sequence (GPU); words 4 and 5: the task address, low half
// first (GPU); word 16: done sequence (this side).
struct HostAttnMailbox {
  std::uint32_t words[64];
};

// Serves one request: reads the task and its areas, writes every partial of
// the output area and returns when done. A task outside the back end's
// limits (see `check_host_attn_task`) stops the process naming the field.
void serve_host_attention(const HostAttnTask* task);

// The host-function entry the back end enqueues on its stream; `user_data`
// is the task's address. Any failure inside stops the process: nothing
// unwinds into the GPU runtime's thread.
void host_attn_callback(void* user_data) noexcept;

// Starts the detached "host-attn" thread (2 MiB stack) that runs
// `host_attn_poll_loop` on the mailbox, and returns at once. A thread that
// cannot be started stops the process with "host-attn thread: {error}".
void spawn_host_attn_thread(HostAttnMailbox* mailbox);

// Serves the mailbox's requests one after the other; never returns.
[[noreturn]] void host_attn_poll_loop(HostAttnMailbox* mailbox);

// How a side of the mailbox waits: pause hints for `spin` since the last
// request served (or since the wait began), then sleeps of `sleep` between
// polls. `give_up` bounds a wait for an answer (0: no bound).
struct HostAttnWait {
  std::chrono::nanoseconds spin = std::chrono::milliseconds(2);
  std::chrono::nanoseconds sleep = std::chrono::microseconds(50);
  std::chrono::nanoseconds give_up{0};
};

// The poll loop's body with its waits given: serves requests until `stop`
// is set.
void host_attn_serve_until(HostAttnMailbox* mailbox, const std::atomic<bool>& stop, const HostAttnWait& wait);

// The device's side of one request made from the host: the task's address
// into words 4 and 5, a full fence, `seq` into word 0, then a wait until
// word 16 equals `seq` and a full fence. A wait past `wait.give_up` ends as
// a lost device ("GPU device lost", kind GpuLost): the serving side is gone.
Result<void> host_attn_request(HostAttnMailbox* mailbox, const HostAttnTask* task, std::uint32_t seq,
                               const HostAttnWait& wait);

// Whether layer `layer` keeps its key/value cache in host memory, from
// TORVEX_KV_HOST (read at every call): "all", or a decimal N for layers N
// and above.
bool kv_on_host(std::uint64_t layer);
// The same for a given value of the switch (none: unset).
bool kv_on_host_value(const std::optional<std::string>& value, std::uint64_t layer);

}  // namespace torvex

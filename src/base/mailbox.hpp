// A mailbox in memory the CPU and a GPU share: 32-bit words read and written
// without tearing, and the rule every CPU thread follows while it waits on
// GPU work (pause hints for a while, then short sleeps between polls).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace torvex {

// How the CPU side of a mailbox waits for the device: pause hints for
// `spin`, then sleeps of `sleep` between polls. `give_up` bounds a wait that
// must end (a device that never answers is a lost device); zero: unbounded.
struct MailboxWait {
  std::chrono::nanoseconds spin = std::chrono::milliseconds(2);
  std::chrono::nanoseconds sleep = std::chrono::microseconds(50);
  std::chrono::nanoseconds give_up{0};
};

inline std::uint32_t mailbox_load(const std::uint32_t* w) {
  return std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(w)).load(std::memory_order_relaxed);
}
inline void mailbox_store(std::uint32_t* w, std::uint32_t v) {
  std::atomic_ref<std::uint32_t>(*w).store(v, std::memory_order_relaxed);
}

inline void mailbox_pause() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

// One pass of the wait rule for a wait that began at `t0`.
inline void mailbox_wait_once(std::chrono::steady_clock::time_point t0, const MailboxWait& w) {
  if (std::chrono::steady_clock::now() - t0 < w.spin)
    mailbox_pause();
  else
    std::this_thread::sleep_for(w.sleep);
}

}  // namespace torvex

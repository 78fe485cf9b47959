/*
 * Keeps a client's connection alive with periodic writes while its answer is still being prepared.
 * The early variant runs on a detached thread with its own duplicate of the socket, and shares an
 * `EarlyKeepAlive` with the request's side, which ends it through `notify_state_waiters` or by
 * dropping the hold.
 */
#include "serve/keep_alive.hpp"

#include "serve/respond.hpp"

namespace torvex {

KeepAliveHold::~KeepAliveHold() {
  {
    // Set under the mutex so that the change cannot fall between the writer's check and its sleep,
    // which would lose the wake-up.
    std::lock_guard lock(state_->mutex);
    state_->dropped = true;
  }
  state_->wake.notify_all();
}

// The early writer holds this mutex while it writes, so this call waits for a write in progress.
// Afterwards no early bytes can follow, and the result tells reliably whether the head was already
// attempted.
bool notify_state_waiters(EarlyKeepAlive& state) {
  bool head_sent = false;
  {
    std::lock_guard lock(state.mutex);
    state.started = true;
    head_sent = state.head_sent;
  }
  state.wake.notify_all();
  return head_sent;
}

std::shared_ptr<KeepAliveHold> start_early_keep_alive(const Socket& s, KeepAliveTimes times) {
  auto own = duplicate(s);
  if (!own) return nullptr;
  auto state = std::make_shared<EarlyKeepAlive>();
  try {
    std::thread(run_early_keep_alive, state, std::move(*own), times).detach();
  } catch (const std::system_error&) {
    return nullptr;  // the duplicate closed with the failed thread's arguments
  }
  return std::make_shared<KeepAliveHold>(std::move(state));
}

void run_early_keep_alive(std::shared_ptr<EarlyKeepAlive> state, Socket own, KeepAliveTimes times) {
  auto wait = times.early_head;
  std::unique_lock lock(state->mutex);
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + wait;
    state->wake.wait_until(lock, until, [&] { return state->started || state->dropped; });
    if (state->started || state->dropped) return;
    // The first round sends the stream head, later ones a keep-alive: with waits of 5 s and 10 s,
    // the head goes out at about 5 s and the first keep-alive at 15 s.
    const bool had_head = std::exchange(state->head_sent, true);
    const auto written = had_head ? write_keep_alive(own) : send_all(own, sse_stream_head(own));
    if (!written) return;
    wait = times.interval;
  }
}

void keep_alive_writer(KeepAliveScope& scope, const Socket& s, std::chrono::milliseconds interval) {
  std::unique_lock lock(scope.mutex);
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + interval;
    if (scope.wake.wait_until(lock, until, [&] { return scope.done; })) return;
    // Unlocked during the write, so a slow client does not block whoever sets `done`.
    lock.unlock();
    const bool written = write_keep_alive(s).has_value();
    lock.lock();
    if (!written) return;
  }
}

}  // namespace torvex

// Keep-alive writers of streamed answers: event-stream comments ": keep-alive"
// while a prefill runs (`with_keep_alive`), and the early keep-alive of a
// streamed request that waits to be answered (`start_early_keep_alive`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "http/socket.hpp"

namespace torvex {

struct KeepAliveTimes {
  std::chrono::milliseconds early_head{10'000};  // quiet time before the early head
  std::chrono::milliseconds interval{15'000};    // quiet time between comments
};

// Shared by a waiting request and its early keep-alive thread.
struct EarlyKeepAlive {
  std::mutex mutex;
  std::condition_variable wake;
  bool started = false;    // the router began to answer the request
  bool head_sent = false;  // the keep-alive thread wrote the event-stream head
  bool dropped = false;    // the request went unanswered
};

// The request's hold on its early keep-alive: when the last copy of the
// request goes, the thread is woken and ends without writing.
class KeepAliveHold {
 public:
  explicit KeepAliveHold(std::shared_ptr<EarlyKeepAlive> state) : state_(std::move(state)) {}
  KeepAliveHold(const KeepAliveHold&) = delete;
  KeepAliveHold& operator=(const KeepAliveHold&) = delete;
  ~KeepAliveHold();
  EarlyKeepAlive& state() const { return *state_; }

 private:
  std::shared_ptr<EarlyKeepAlive> state_;
};

// Marks the request as being answered, wakes its keep-alive thread (which
// then writes nothing more) and returns whether the head is already on the
// wire.
bool notify_state_waiters(EarlyKeepAlive& state);

// Starts the detached early keep-alive thread on a duplicate of the socket;
// none when the socket cannot be duplicated or the thread cannot start.
std::shared_ptr<KeepAliveHold> start_early_keep_alive(const Socket& s, KeepAliveTimes times = {});
// The thread's body: the head after `early_head` of quiet, then a comment
// after every `interval`, until the request is taken up or dropped or a
// write fails; closes `own` when it ends.
void run_early_keep_alive(std::shared_ptr<EarlyKeepAlive> state, Socket own, KeepAliveTimes times);

// The scoped keep-alive writer's stop signal.
struct KeepAliveScope {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
};
void keep_alive_writer(KeepAliveScope& scope, const Socket& s, std::chrono::milliseconds interval);

// Runs `work` on the calling thread; with `keep_alive`, a scoped thread
// writes a comment after every `interval` of quiet until the work ends and
// is joined before this returns. When the thread cannot start, the work
// runs without it.
template <class F>
auto with_keep_alive(const Socket& s, bool keep_alive, F&& work,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(15'000)) {
  if (!keep_alive) return work();
  KeepAliveScope scope;
  std::thread writer;
  try {
    writer = std::thread([&scope, &s, interval] { keep_alive_writer(scope, s, interval); });
  } catch (const std::system_error&) {
    return work();
  }
  struct Join {
    KeepAliveScope& scope;
    std::thread& writer;
    ~Join() {
      {
        std::lock_guard lock(scope.mutex);
        scope.done = true;
      }
      scope.wake.notify_all();
      writer.join();
    }
  } join{scope, writer};
  return work();
}

}  // namespace torvex

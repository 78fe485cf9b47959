// The link between a server request thread and the engine thread that owns
// the model and its slots: the job messages, their one-shot reply channels,
// the job channel, and the request side's SlotLink.
//
// A request thread sends EngineJob values through a JobSender; the engine
// thread takes them from the JobReceiver and answers each through the
// job's ReplySender. Dropping a ReplySender without sending closes the reply;
// dropping the JobReceiver closes the channel (later sends fail) and drops
// the jobs still queued, which closes their replies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace torvex {

namespace slot_detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;
};
}  // namespace slot_detail

// The sending end of a one-shot reply; closes the reply when dropped unsent.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<slot_detail::OneShotState<T>> s) : s_(std::move(s)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ReplySender() { close(); }
  void send(T value) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      s_->value = std::move(value);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->m);
      s_->closed = true;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<slot_detail::OneShotState<T>> s_;
};

enum class ReplyWait : std::uint8_t { Value, Closed, Timeout };

// The receiving end of a one-shot reply.
template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<slot_detail::OneShotState<T>> s) : s_(std::move(s)) {}
  // Waits until a value or the close arrives, or until `deadline`.
  ReplyWait wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(s_->m);
    if (!s_->cv.wait_until(lock, deadline, [&] { return s_->closed; })) return ReplyWait::Timeout;
    return s_->value ? ReplyWait::Value : ReplyWait::Closed;
  }
  // Waits without a deadline; none when the reply closed unanswered.
  std::optional<T> wait() {
    std::unique_lock lock(s_->m);
    s_->cv.wait(lock, [&] { return s_->closed; });
    return std::move(s_->value);
  }
  // The value after wait_until answered Value.
  T take() {
    std::lock_guard lock(s_->m);
    return std::move(*s_->value);
  }

 private:
  std::shared_ptr<slot_detail::OneShotState<T>> s_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto s = std::make_shared<slot_detail::OneShotState<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A monotonic clock reading.
struct MonoTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};

struct PrefillAnswer {
  std::vector<float> logits;
  std::uint64_t reused = 0;
  std::uint64_t slot = 0;
  MonoTime started;
};
struct StepAnswer {
  std::uint32_t token = 0;  // the engine thread's greedy pick
  std::optional<std::vector<float>> logits;
};

struct ReleaseJob {
  std::uint64_t slot = 0;
};
struct ChatPrefillJob {
  std::vector<std::uint32_t> ids;
  std::uint64_t sys = 0;
  std::uint64_t keep = 0;
  std::uint64_t owner_tag = 0;
  CancelFlag cancel;
  ReplySender<Result<PrefillAnswer>> reply;
};
struct StepJob {
  std::uint64_t slot = 0;
  std::uint32_t token = 0;
  bool want_logits = false;
  ReplySender<Result<StepAnswer>> reply;
};
using EngineJob = std::variant<ReleaseJob, ChatPrefillJob, StepJob>;

namespace slot_detail {
struct JobQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<EngineJob> jobs;
  bool receiver_gone = false;
};
}  // namespace slot_detail

// The sending end of the engine thread's job channel (copies share it).
class JobSender {
 public:
  explicit JobSender(std::shared_ptr<slot_detail::JobQueue> q) : q_(std::move(q)) {}
  // False when the engine thread's receiver is gone.
  bool send(EngineJob job) const;

 private:
  std::shared_ptr<slot_detail::JobQueue> q_;
};

class JobReceiver {
 public:
  explicit JobReceiver(std::shared_ptr<slot_detail::JobQueue> q) : q_(std::move(q)) {}
  JobReceiver(JobReceiver&&) noexcept = default;
  JobReceiver& operator=(JobReceiver&&) noexcept = default;
  ~JobReceiver();
  // The next job, waiting up to `timeout`; none when nothing came.
  std::optional<EngineJob> recv_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<slot_detail::JobQueue> q_;
};

std::pair<JobSender, JobReceiver> make_job_channel();

// A request thread's link to its slot.
struct SlotLink {
  bool holds_slot = false;
  std::uint64_t slot_index = 0;
  JobSender jobs;
  std::optional<MonoTime> prefill_started;
  std::uint64_t owner_tag = 0;
  std::optional<int> client_socket;  // only to notice that the client went away
};

// Whether the peer of a connected socket has closed it (checked without
// blocking).
bool client_gone(int socket);

// Sends the step and waits for the engine thread's answer. Fails with "step
// before chat" without a slot, "model gone" when the engine thread is gone,
// "receiving on a closed channel" when the reply closes unanswered.
Result<StepAnswer> slot_step(SlotLink& link, std::uint32_t token, bool want_logits);

// The chat prefill through the engine thread: releases a held slot first,
// then sends the job and waits in 250 ms rounds, raising the cancel flag when
// the client has gone. Fails with "model gone" or "client closed the
// connection"; an error reply is returned as it is.
Result<PrefillAnswer> slot_prefill_chat(SlotLink& link, std::vector<std::uint32_t> ids, std::uint64_t sys,
                                        std::uint64_t keep);

}  // namespace torvex

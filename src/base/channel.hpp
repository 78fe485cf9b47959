// Channels between threads: one-shot replies and a many-sender job channel.
//
//   auto [tx, rx] = make_reply<int>();      // tx to the answering thread
//   tx.send(42);                            // or drop tx: the reply closes
//   std::optional<int> v = rx.wait();       // none when closed unanswered
//
//   auto [jobs, inbox] = make_channel<Job>();  // copies of `jobs` share it
//   jobs.send(Job{...});                      // false once `inbox` is gone
//   std::optional<Job> j = inbox.recv_for(std::chrono::milliseconds(250));
//
// Dropping a ReplySender without sending closes the reply; dropping the
// ChannelReceiver closes the channel (later sends fail) and drops the values
// still queued (which closes the replies they carry).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace torvex {

namespace channel_detail {
template <class T>
struct OneShotState {
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;
};
}  // namespace channel_detail

// The sending end of a one-shot reply; closes the reply when dropped unsent.
template <class T>
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<channel_detail::OneShotState<T>> s) : s_(std::move(s)) {}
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
  std::shared_ptr<channel_detail::OneShotState<T>> s_;
};

enum class ReplyWait : std::uint8_t { Value, Closed, Timeout };

// The receiving end of a one-shot reply.
template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<channel_detail::OneShotState<T>> s) : s_(std::move(s)) {}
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
  std::shared_ptr<channel_detail::OneShotState<T>> s_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
  auto s = std::make_shared<channel_detail::OneShotState<T>>();
  return {ReplySender<T>(s), ReplyReceiver<T>(s)};
}

namespace channel_detail {
template <class T>
struct Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> items;
  bool receiver_gone = false;
  std::size_t senders = 0;  // live sending ends; none left closes the channel
};
}  // namespace channel_detail

// The sending end of a channel (copies share it).
template <class T>
class ChannelSender {
 public:
  // A sender of no channel (to be assigned); its sends fail.
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<channel_detail::Queue<T>> q) : q_(std::move(q)) { attach(); }
  ChannelSender(const ChannelSender& o) : q_(o.q_) { attach(); }
  ChannelSender(ChannelSender&& o) noexcept : q_(std::move(o.q_)) {}
  ChannelSender& operator=(const ChannelSender& o) {
    if (this != &o) {
      detach();
      q_ = o.q_;
      attach();
    }
    return *this;
  }
  ChannelSender& operator=(ChannelSender&& o) noexcept {
    if (this != &o) {
      detach();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~ChannelSender() { detach(); }
  // False when the receiver is gone.
  bool send(T value) const {
    if (!q_) return false;
    {
      std::lock_guard lock(q_->m);
      if (q_->receiver_gone) return false;
      q_->items.push_back(std::move(value));
    }
    q_->cv.notify_one();
    return true;
  }
  // Takes back, in order, the values still queued that `pred` accepts: the
  // receiver never gets them. `pred` runs under the channel's lock.
  template <class Pred>
  std::vector<T> take_back_if(Pred pred) const {
    std::vector<T> out;
    if (!q_) return out;
    std::lock_guard lock(q_->m);
    for (auto it = q_->items.begin(); it != q_->items.end();) {
      if (pred(static_cast<const T&>(*it))) {
        out.push_back(std::move(*it));
        it = q_->items.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

 private:
  void attach() {
    if (!q_) return;
    std::lock_guard lock(q_->m);
    ++q_->senders;
  }
  void detach() {
    if (!q_) return;
    bool last = false;
    {
      std::lock_guard lock(q_->m);
      last = --q_->senders == 0;
    }
    if (last) q_->cv.notify_all();
    q_.reset();
  }
  std::shared_ptr<channel_detail::Queue<T>> q_;
};

// The receiving end of a channel; closes it when dropped.
template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<channel_detail::Queue<T>> q) : q_(std::move(q)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ~ChannelReceiver() {
    if (!q_) return;
    std::deque<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(q_->m);
    q_->receiver_gone = true;
    dropped.swap(q_->items);
  }
  // The next value, waiting up to `timeout`; none when nothing came (at
  // once when the channel is closed and empty).
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(q_->m);
    if (!q_->cv.wait_for(lock, timeout, [&] { return !q_->items.empty() || q_->senders == 0; }) ||
        q_->items.empty())
      return std::nullopt;
    std::optional<T> value(std::in_place, std::move(q_->items.front()));
    q_->items.pop_front();
    return value;
  }
  // The next value, waiting until `deadline`; none when nothing came by then
  // (at once when the channel is closed and empty).
  std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(q_->m);
    if (!q_->cv.wait_until(lock, deadline, [&] { return !q_->items.empty() || q_->senders == 0; }) ||
        q_->items.empty())
      return std::nullopt;
    std::optional<T> value(std::in_place, std::move(q_->items.front()));
    q_->items.pop_front();
    return value;
  }
  // Every sending end is gone and nothing is left to receive.
  bool closed() const {
    std::lock_guard lock(q_->m);
    return q_->senders == 0 && q_->items.empty();
  }

 private:
  std::shared_ptr<channel_detail::Queue<T>> q_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel() {
  auto q = std::make_shared<channel_detail::Queue<T>>();
  return {ChannelSender<T>(q), ChannelReceiver<T>(q)};
}

}  // namespace torvex

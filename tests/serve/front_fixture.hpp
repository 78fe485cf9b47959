// A server front for tests: the shared handles, a log that keeps its lines,
// the request channel, connection contexts over socket pairs and an accept
// thread on a loopback port.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "serve/front.hpp"

namespace torvex::fixture {

// Log lines kept in order; waits for a line without timing assertions.
class LogStore {
 public:
  void add(std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(std::string_view line) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l == line) return true;
    return false;
  }
  // Waits (up to 20 s, a hang guard) for a line equal to `line`.
  bool wait_for(std::string_view line) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& l : lines_)
        if (l == line) return true;
      return false;
    });
  }
  LogSink sink() {
    return [this](std::string_view line) { add(line); };
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Polls `done` every millisecond for up to 20 s (a hang guard, not a timing
// assertion).
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Reads until the peer closes (or 20 s pass without data).
inline std::string read_all(const Socket& s) {
  (void)set_recv_timeout(s, std::chrono::seconds(20));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline void write_all_ignoring_errors(const Socket& s, std::string_view bytes) { (void)send_all(s, bytes); }

// The 400/401/403 answer the front writes without a CORS block.
inline std::string front_json_answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}
inline std::string error_body(std::string_view message, std::string_view type) {
  return json_compact(error_json(message, type));
}

struct Front {
  std::shared_ptr<WaitingCount> waiting = std::make_shared<WaitingCount>(0);
  std::shared_ptr<KeyStore> keys;
  std::shared_ptr<OpenRequestTable> per_key = std::make_shared<OpenRequestTable>();
  std::shared_ptr<LogStore> log = std::make_shared<LogStore>();
  std::shared_ptr<FrontHooks> hooks = std::make_shared<FrontHooks>();
  std::optional<std::uint64_t> max_per_key;
  RequestLimits limits;
  KeepAliveTimes keep_alive;
  std::string listen_host = "127.0.0.1:8080";
  std::vector<std::string> allowed_hosts;
  std::optional<RequestSender> tx;
  std::optional<RequestReceiver> rx;

  explicit Front(ApiKeys k = {}) : keys(std::make_shared<KeyStore>(std::move(k))) {
    auto [s, r] = make_channel<IncomingRequest>();
    tx.emplace(std::move(s));
    rx.emplace(std::move(r));
  }

  LogSink sink() {
    auto l = log;
    return [l](std::string_view line) { l->add(line); };
  }

  ConnectionContext connection(Socket s, std::uint64_t number) {
    return ConnectionContext{max_per_key, *tx,       listen_host, allowed_hosts, std::chrono::steady_clock::now(),
                             std::move(s), waiting,  keys,        per_key,       hooks,
                             number,       false,    limits,      keep_alive,    sink(),
                             nullptr,      UINT64_MAX, ReadingSlot{}};
  }

  AcceptContext accept_context(Socket listener, std::atomic<bool>* stop) {
    AcceptContext a;
    a.max_per_key = max_per_key;
    a.sender = *tx;
    a.listen_host = listen_host;
    a.allowed_hosts = allowed_hosts;
    a.start_time = std::chrono::steady_clock::now();
    a.listener = std::move(listener);
    a.stop_flag = stop;
    a.waiting = waiting;
    a.keys = keys;
    a.per_key = per_key;
    a.hooks = hooks;
    a.limits = limits;
    a.keep_alive = keep_alive;
    a.log = sink();
    return a;
  }

  // Runs one connection over a socket pair: a writer thread sends `request`
  // and half-closes, the connection thread's body runs here; a handed-on
  // request is taken off the channel (into `handed`, else dropped). Returns
  // what the client received: the whole answer, or for a handed-on request
  // what was written before the hand-over.
  std::string exchange(std::string_view request, std::optional<IncomingRequest>* handed = nullptr,
                       std::uint64_t number = 0) {
    auto pair = socket_pair().value();
    Socket client = std::move(pair.first);
    auto unit = admit_connection(waiting, UINT64_MAX).value();
    std::thread writer([&] {
      write_all_ignoring_errors(client, request);
      ::shutdown(client.fd(), SHUT_WR);
    });
    read_request(connection(std::move(pair.second), number), std::move(unit));
    auto got = rx->recv_for(std::chrono::milliseconds(0));
    writer.join();
    if (got) {
      // Handed on: whatever the front wrote is in the buffer already.
      std::string early;
      char buf[4096];
      for (ssize_t n; (n = ::recv(client.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        early.append(buf, static_cast<std::size_t>(n));
      if (handed) *handed = std::move(got);
      return early;
    }
    if (handed) handed->reset();
    return read_all(client);
  }
};

// An accept thread on 127.0.0.1 with a free port; stopped and joined when
// the object goes.
class LoopbackServer {
 public:
  LoopbackServer(Front& front, std::function<void(AcceptContext&)> adjust = {}) {
    Socket listener = listen_on("127.0.0.1:0").value();
    port_ = local_port(listener).value();
    fd_ = listener.fd();
    AcceptContext a = front.accept_context(std::move(listener), &stop_);
    if (adjust) adjust(a);
    thread_ = std::thread([a = std::move(a)]() mutable { accept_loop(std::move(a)); });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::atomic<bool>& stop() { return stop_; }

 private:
  std::atomic<bool> stop_{false};
  std::uint16_t port_ = 0;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace torvex::fixture

// Sockets of the HTTP server: an owned descriptor with the few operations the
// server needs (time-outs, whole writes without SIGPIPE, peer address,
// duplication, shutdown of the sending side, a non-blocking peek), and the
// listening socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace torvex {

// The open client connections of a server, so that a stop can cut those
// still open once its time to drain is up.
class ConnectionTable {
 public:
  std::uint64_t add(int fd);
  void remove(std::uint64_t ticket);
  // Shuts down both directions of every connection still in the table (its
  // request then sees its client gone); returns how many.
  std::uint64_t cut_all();

 private:
  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, int> open_;
};

// One owned socket descriptor; closed when the owner goes. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)),
        interim_answers_(o.interim_answers_),
        table_(std::move(o.table_)),
        ticket_(o.ticket_) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void close();
  // Gives up ownership without closing.
  int release();
  // Keeps the descriptor in `table` until it is closed or released.
  void track(std::shared_ptr<ConnectionTable> table);
  // Whether the peer may be sent an interim answer (an HTTP/1.1 client;
  // set once its request line is read).
  bool interim_answers() const { return interim_answers_; }
  void set_interim_answers(bool on) { interim_answers_ = on; }

 private:
  void untrack();
  int fd_ = -1;
  bool interim_answers_ = false;
  std::shared_ptr<ConnectionTable> table_;
  std::uint64_t ticket_ = 0;
};

// Sets the send or receive time-out (whole milliseconds, at least 1).
Result<void> set_send_timeout(const Socket& s, std::chrono::milliseconds t);
Result<void> set_recv_timeout(const Socket& s, std::chrono::milliseconds t);
// Writes all bytes; a send interrupted by a signal is repeated; a send that
// takes nothing or fails ends it with the error. Never raises SIGPIPE.
Result<void> send_all(const Socket& s, std::string_view bytes);
// The bytes `send_all` has sent from the calling thread so far (whether a
// request's answer has begun: the guard around a route compares it).
std::uint64_t bytes_sent_by_this_thread();
// One receive of at most `buf.size()` bytes (and at most 2^31 - 1); 0 at the
// end of the stream; interrupted receives are repeated. The error keeps the
// errno in its Io link (EAGAIN / EWOULDBLOCK for a time-out).
Result<std::size_t> recv_some(const Socket& s, std::span<std::uint8_t> buf);
// Shuts down the sending side.
void shutdown_send(const Socket& s);
// A second descriptor of the same connection.
Result<Socket> duplicate(const Socket& s);

// The peer's IP address and port as a comparable key ("1.2.3.4:5",
// "[::1]:5%scope/flow"); none for sockets without an IP peer.
std::optional<std::string> peer_address_key(const Socket& s);
// The address whose connections share one budget: the peer's IPv4 address
// (an IPv4-mapped one included) or the /64 prefix of its IPv6 address
// ("2001:db8:1:2::/64"); "local" for sockets without an IP peer.
std::string peer_budget_key(const Socket& s);
// Whether the peer is a loopback address: 127.0.0.0/8, ::1 or an IPv4-mapped
// 127.x address. False when the peer address cannot be read.
bool peer_is_loopback(const Socket& s);

// A connected pair of stream sockets (tests, benchmarks).
Result<std::pair<Socket, Socket>> socket_pair();

// The host and port of a listen address "host:port" (IPv4 name or address,
// or "[v6]:port", the brackets dropped). Errors: "listen address {}: want
// host:port"; "listen address {}: the port must be a whole number from 0 to
// 65535, got {}".
Result<std::pair<std::string, std::uint16_t>> split_listen_address(std::string_view address);
// The listening socket on a listen address (split_listen_address's errors
// first); port 0 takes a free port. SO_REUSEADDR is set.
Result<Socket> listen_on(std::string_view address, int backlog = 128);
// The port a bound socket listens on.
Result<std::uint16_t> local_port(const Socket& s);
// A blocking connect to 127.0.0.1:port (tests, benchmarks).
Result<Socket> connect_loopback(std::uint16_t port);

}  // namespace torvex

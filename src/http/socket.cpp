/*
 * Wraps POSIX stream sockets for the server: ownership, time-outs, sending and receiving, peer
 * identity, listening and connecting. A Socket owns one descriptor and may also be listed in a
 * shared ConnectionTable, through which another thread can cut it. Closing, releasing or
 * overwriting a Socket takes it off the table first, so the table does not hold a number the
 * Socket has given up. The peer helpers all start from peer_of, which yields nothing for a socket
 * without an IP peer, and each picks its own answer for that case. Failed system calls are
 * returned as errors built from errno.
 */
#include "http/socket.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

namespace torvex {

// The ticket, not the descriptor, is the key: the kernel reuses descriptor numbers, while tickets
// only count up, so a late remove cannot hit a newer connection.
std::uint64_t ConnectionTable::add(int fd) {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_++;
  open_.emplace(ticket, fd);
  return ticket;
}

void ConnectionTable::remove(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  open_.erase(ticket);
}

std::uint64_t ConnectionTable::cut_all() {
  // A descriptor leaves the table under this lock before it is closed, so
  // each one here is still the connection's own.
  std::lock_guard lock(mutex_);
  // Shutdown wakes a thread blocked on the socket but leaves the descriptor open, because its
  // Socket still owns it and will close it. Entries stay listed until their owners remove them.
  for (const auto& [ticket, fd] : open_) (void)::shutdown(fd, SHUT_RDWR);
  return open_.size();
}

Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test, assigning a Socket to itself would close the descriptor it is meant to
  // keep.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    interim_answers_ = o.interim_answers_;
    // The table entry moves along unchanged, since descriptor number and ticket stay the same; the
    // source is left with no table and so cannot remove it.
    table_ = std::move(o.table_);
    ticket_ = o.ticket_;
  }
  return *this;
}

void Socket::untrack() {
  // Moving table_ out leaves it null, so a second untrack does nothing, and the local pointer
  // keeps the table alive during remove.
  if (auto t = std::move(table_)) t->remove(ticket_);
}

void Socket::close() {
  // Must precede ::close: once closed, the number may be given to another connection, which
  // cut_all would then shut down.
  untrack();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int Socket::release() {
  untrack();
  return std::exchange(fd_, -1);
}

void Socket::track(std::shared_ptr<ConnectionTable> table) {
  // Leaving the old table first keeps a Socket to one entry at most. An invalid descriptor or a
  // null table then simply leaves it untracked.
  untrack();
  if (fd_ < 0 || !table) return;
  ticket_ = table->add(fd_);
  table_ = std::move(table);
}

namespace {

Result<void> set_timeout(const Socket& s, int option, std::chrono::milliseconds t) {
  // A zero timeval means "wait forever" to the kernel, so zero and negative times are raised to 1
  // ms. 1500 ms becomes 1 s and 500000 us.
  long long ms = std::max<long long>(1, t.count());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(s.fd(), SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(io_error(errno));
  return {};
}

std::optional<sockaddr_storage> peer_of(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return std::nullopt;
  return ss;
}

}  // namespace

Result<void> set_send_timeout(const Socket& s, std::chrono::milliseconds t) { return set_timeout(s, SO_SNDTIMEO, t); }
Result<void> set_recv_timeout(const Socket& s, std::chrono::milliseconds t) { return set_timeout(s, SO_RCVTIMEO, t); }

namespace {
// Counts what the kernel accepted, including the bytes of a send_all that failed later on.
thread_local std::uint64_t sent_by_thread = 0;
}  // namespace

std::uint64_t bytes_sent_by_this_thread() { return sent_by_thread; }

Result<void> send_all(const Socket& s, std::string_view bytes) {
  // A send may take only part: of 10 bytes with 4 taken, the next round offers the remaining 6.
  // Empty input succeeds without a system call.
  while (!bytes.empty()) {
    const ssize_t n = ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno));
    }
    if (n == 0) return fail(Error("failed to write whole buffer", ErrorKind::Io, 0));
    sent_by_thread += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> recv_some(const Socket& s, std::span<std::uint8_t> buf) {
  const std::size_t want = std::min<std::size_t>(buf.size(), INT_MAX);
  for (;;) {
    const ssize_t n = ::recv(s.fd(), buf.data(), want, 0);
    // 0 means the end of the stream only if buf has room, as a receive into an empty buffer gives
    // 0 too.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return fail(io_error(errno));
  }
}

void shutdown_send(const Socket& s) { ::shutdown(s.fd(), SHUT_WR); }

Result<Socket> duplicate(const Socket& s) {
  // Both descriptors refer to one connection, so a shutdown through either affects both. The new
  // Socket starts untracked and with interim answers off.
  const int fd = ::fcntl(s.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(io_error(errno));
  return Socket(fd);
}

std::optional<std::string> peer_address_key(const Socket& s) {
  const auto ss = peer_of(s);
  if (!ss) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss->ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&*ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&*ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  return fmt::format("[{}]:{}%{}/{}", text, ntohs(a->sin6_port), a->sin6_scope_id, a->sin6_flowinfo);
}

std::string peer_budget_key(const Socket& s) {
  const auto ss = peer_of(s);
  if (!ss) return "local";
  char text[INET6_ADDRSTRLEN] = {};
  if (ss->ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&*ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return text;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&*ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    return text;
  }
  in6_addr prefix = a->sin6_addr;
  // Clears the lower 64 bits, so 2001:db8:1:2:a:b:c:d and 2001:db8:1:2::9 share one key.
  std::memset(&prefix.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return fmt::format("{}/64", text);
}

bool peer_is_loopback(const Socket& s) {
  const auto ss = peer_of(s);
  if (!ss) return false;
  if (ss->ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&*ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&*ss);
  if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
}

Result<std::pair<Socket, Socket>> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(io_error(errno));
  return std::pair<Socket, Socket>(Socket(fds[0]), Socket(fds[1]));
}

Result<std::pair<std::string, std::uint16_t>> split_listen_address(std::string_view address) {
  // The last colon separates the port, since a bracketed IPv6 host has colons of its own:
  // "[::1]:80" splits into "[::1]" and "80".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("listen address {}: want host:port", address);
  std::string host(address.substr(0, colon));
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::uint32_t value = 0;
  // Over-long ports are already refused here, so value may wrap in the loop without effect.
  // "99999" passes this test and fails the range check below.
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    ok = ok && c >= '0' && c <= '9';
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!ok || value > 65535)
    return fail("listen address {}: the port must be a whole number from 0 to 65535, got {}", address, port);
  return std::pair(std::move(host), static_cast<std::uint16_t>(value));
}

Result<Socket> listen_on(std::string_view address, int backlog) {
  auto [host, port_number] = TRY(split_listen_address(address));
  const std::string port = std::to_string(port_number);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE, the null host passed for an address like ":8080" resolves to the wildcard
  // address.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return fail("listen address {}: {}", address, ::gai_strerror(rc));
  Error last(fmt::format("listen address {}: no address", address));
  // Tries the resolved addresses in order and keeps the first that binds and listens; if none
  // does, the latest failure is reported.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!s.valid()) {
      last = io_error(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s.fd(), backlog) != 0) {
      // errno is read before continue destroys s, whose close could overwrite it.
      last = io_error(errno);
      continue;
    }
    ::freeaddrinfo(found);
    return s;
  }
  ::freeaddrinfo(found);
  return fail(std::move(last).context(fmt::format("listen on {}", address)));
}

Result<std::uint16_t> local_port(const Socket& s) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail(io_error(errno));
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return fail("socket has no IP address");
}

Result<Socket> connect_loopback(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return fail(io_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;
    if (errno != EINTR) return fail(io_error(errno));
  }
}

}  // namespace torvex

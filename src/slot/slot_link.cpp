#include "slot/slot_link.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/device_lost.hpp"

namespace torvex {

Error client_closed_error() { return Error("client closed the connection", ErrorKind::ClientGone); }

Error server_stopping_error() { return Error("server is stopping, retry later", ErrorKind::Stopping); }

namespace {

// The interim answer that goes out on an "Expect: 100-continue", and the
// probe: an interim answer of another length, so that the bytes sent tell
// whether a probe went out already.
constexpr std::string_view kExpectAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n";

// The bytes sent on a TCP connection so far (none for other sockets).
std::optional<std::uint64_t> bytes_sent(int socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
  if (size < offsetof(tcp_info, tcpi_bytes_sent) + sizeof info.tcpi_bytes_sent) return std::nullopt;
  return info.tcpi_bytes_sent;
}

}  // namespace

bool client_gone(int socket, bool interim_answers) {
  pollfd p{socket, POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  if (n <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got != 0) return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  // The end of the client's input: it either closed the connection or only
  // shut down its sending side and still waits for the answer. Bytes sent to
  // a closed connection bring back a reset, which the next check sees as a
  // hang-up. Once the answer's head went out, its own writes do that; before
  // it, one interim "100 Continue" (which HTTP/1.1 clients skip) goes out:
  // when nothing was sent yet, or only the one that answered an "Expect".
  // An HTTP/1.0 client must not get one: until the answer begins, its
  // half-close and its close look alike.
  if (!interim_answers) return false;
  const std::optional<std::uint64_t> sent = bytes_sent(socket);
  if (!sent || (*sent != 0 && *sent != kExpectAnswer.size())) return false;
  const ssize_t wrote = ::send(socket, kProbe.data(), kProbe.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

Result<StepAnswer> slot_step(SlotLink& link, std::uint32_t token, bool want_logits) {
  if (!link.holds_slot) return fail("step before chat");
  auto [tx, rx] = make_reply<Result<StepAnswer>>();
  if (!link.jobs.send(StepJob{link.slot_index, token, want_logits, std::move(tx)}))
    return std::unexpected(model_gone_error());
  auto answer = rx.wait();
  if (!answer) return fail("receiving on a closed channel");
  return std::move(*answer);
}

Result<PrefillAnswer> slot_prefill_chat(SlotLink& link, std::vector<std::uint32_t> ids, std::uint64_t sys,
                                        std::uint64_t keep, std::shared_ptr<const PrefillImages> images) {
  if (link.holds_slot) {
    link.holds_slot = false;
    (void)link.jobs.send(ReleaseJob{link.slot_index});
  }
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = make_reply<Result<PrefillAnswer>>();
  if (!link.jobs.send(
          ChatPrefillJob{std::move(ids), sys, keep, link.owner_tag, cancel, std::move(tx), std::move(images)}))
    return std::unexpected(model_gone_error());
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    const ReplyWait w = rx.wait_until(deadline);
    if (w == ReplyWait::Closed) {
      if (cancel->load()) return fail(client_closed_error());
      return std::unexpected(model_gone_error());
    }
    if (w == ReplyWait::Value) {
      Result<PrefillAnswer> reply = rx.take();
      if (!reply) return std::unexpected(std::move(reply).error());
      link.holds_slot = true;
      link.slot_index = reply->slot;
      link.prefill_started = reply->started;
      return std::move(*reply);
    }
    if (!cancel->load() && link.client_socket && client_gone(*link.client_socket, link.client_interim))
      cancel->store(true);
  }
}

}  // namespace torvex

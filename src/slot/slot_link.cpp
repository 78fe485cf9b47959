#include "slot/slot_link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/device_lost.hpp"

namespace torvex {

Error client_closed_error() { return Error("client closed the connection", ErrorKind::ClientGone); }

bool client_gone(int socket) {
  pollfd p{socket, POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  if (n <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  // The end of the client's input is no sign that it left: a client may shut
  // down its sending side after the request and still read the answer. It
  // left when the connection hung up or failed (a write after it closed
  // brings the reset).
  char byte;
  const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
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
    if (!cancel->load() && link.client_socket && client_gone(*link.client_socket)) cancel->store(true);
  }
}

}  // namespace torvex

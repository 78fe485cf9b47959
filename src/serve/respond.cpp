/*
 * Formats the server's HTTP answers and keeps the counts that limit how many connections and
 * requests may wait. The response writers build head and body as one string and hand it to a
 * single send_all. Most of them put the peer's CORS block last in the head; the early refusal has
 * none. admit_connection hands out a WaitingUnit, and join_queue later adds a second count to the
 * same unit.
 */
#include "serve/respond.hpp"

#include <fmt/format.h>

#include "http/checks.hpp"
#include "slot/slot_link.hpp"

namespace torvex {

bool client_left(const Socket& s) { return client_gone(s.fd(), s.interim_answers()); }

std::optional<WaitingUnit> admit_connection(const std::shared_ptr<WaitingCount>& count, std::uint64_t limit) {
  // fetch_add returns the value before, so testing and reserving are one atomic step and two
  // threads cannot both get the last place. With limit 2 and 2 already counted, the add is undone
  // and none is returned. The count can briefly stand above the limit.
  const std::uint64_t before = count->fetch_add(1);
  if (before >= limit) {
    count->fetch_sub(1);
    return std::nullopt;
  }
  return WaitingUnit(count);
}

bool WaitingUnit::join_queue(const std::shared_ptr<WaitingCount>& queued, std::uint64_t limit) {
  if (!queued) return true;
  const std::uint64_t before = queued->fetch_add(1);
  if (before >= limit) {
    queued->fetch_sub(1);
    return false;
  }
  // A unit held from an earlier join is released only now, after the new one succeeded, so a
  // refused join leaves the old one in place.
  if (auto old = std::exchange(queued_, queued)) old->fetch_sub(1);
  return true;
}

JsonValue error_json(std::string_view message, std::string_view type) {
  JsonValue inner = JsonValue::object();
  inner.set("message", JsonValue(message));
  inner.set("type", JsonValue(type));
  JsonValue out = JsonValue::object();
  out.set("error", std::move(inner));
  return out;
}

Result<void> write_response(const Socket& s, std::string_view status, std::string_view content_type,
                            std::string_view body, std::string_view extra_head) {
  // The format puts the blank line directly after this block, so the block must be empty or end
  // with its own "\r\n".
  const std::string cors = take_peer_cors(s);
  std::string text =
      fmt::format("HTTP/1.1 {}\r\n{}Content-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n", status,
                  extra_head, content_type, body.size(), cors);
  text += body;
  return send_all(s, text);
}

void write_front_json(const Socket& s, WaitingUnit& unit, JsonValue value, std::string_view status) {
  const std::string body = json_compact(value);
  const std::string cors = take_peer_cors(s);
  std::string text = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: {}\r\n"
      "Connection: close\r\n{}\r\n",
      status, body.size(), cors);
  text += body;
  (void)send_all(s, text);
  // Given back whether or not the send worked, so the connection counts until its answer is out.
  unit.give_back();
}

Result<void> write_json_response(bool stream_open, const Socket& s, std::string_view status, JsonValue value) {
  const std::string body = json_compact(value);
  // The head of an open stream has already gone out, so the status is dropped and the client
  // learns of an error from the event body alone.
  if (stream_open) return send_all(s, fmt::format("data: {}\n\n", body));
  return write_response(s, status, "application/json", body);
}

Result<void> write_metrics_response(const Socket& s, std::string_view text) {
  const std::string cors = take_peer_cors(s);
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nCache-Control: no-store\r\nContent-Length: {}\r\n"
      "Connection: close\r\n{}\r\n",
      text.size(), cors);
  out += text;
  return send_all(s, out);
}

std::string sse_stream_head(const Socket& s) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n{}\r\n",
      take_peer_cors(s));
}

Result<void> write_keep_alive(const Socket& s) { return send_all(s, ": keep-alive\n\n"); }

std::string early_refusal_text(EarlyRefusal why) {
  const bool stopping = why == EarlyRefusal::Stopping;
  const std::string body =
      json_compact(error_json(stopping ? "server is stopping, retry later" : "server busy, retry later", "overloaded_error"));
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      stopping ? 5 : 2, body.size(), body);
}

// Taking the socket by value ends the caller's ownership. The time-out keeps a peer that does not
// read from holding up the calling thread for long.
void write_early_refusal(Socket s, EarlyRefusal why) {
  (void)set_send_timeout(s, std::chrono::milliseconds(5000));
  (void)send_all(s, early_refusal_text(why));
  shutdown_send(s);
}

}  // namespace torvex

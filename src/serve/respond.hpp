// Response writers of the server. Every response carries "Connection: close"
// and the peer's CORS block (taken once from the per-peer table); writes
// never raise SIGPIPE.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "engine/families.hpp"
#include "engine/family_generate.hpp"
#include "http/socket.hpp"
#include "json/json.hpp"

namespace torvex {

// The shared count of open connections.
using WaitingCount = std::atomic<std::uint64_t>;

// One admitted connection's unit of the waiting count, and once its request
// head is in, its unit of the count of waiting requests (--max-waiting);
// both given back exactly once, by `give_back` or when the owner goes.
// Move-only.
class WaitingUnit {
 public:
  WaitingUnit() = default;
  explicit WaitingUnit(std::shared_ptr<WaitingCount> count) : count_(std::move(count)) {}
  WaitingUnit(WaitingUnit&& o) noexcept = default;
  WaitingUnit& operator=(WaitingUnit&& o) noexcept {
    if (this != &o) {
      give_back();
      count_ = std::move(o.count_);
      queued_ = std::move(o.queued_);
    }
    return *this;
  }
  WaitingUnit(const WaitingUnit&) = delete;
  WaitingUnit& operator=(const WaitingUnit&) = delete;
  ~WaitingUnit() { give_back(); }
  bool held() const { return count_ != nullptr; }
  // Adds 1 to `queued` and keeps it when the value before was below
  // `limit`; otherwise takes it back and returns false. No count: true.
  bool join_queue(const std::shared_ptr<WaitingCount>& queued, std::uint64_t limit);
  void give_back() {
    if (auto q = std::move(queued_)) q->fetch_sub(1);
    if (auto c = std::move(count_)) c->fetch_sub(1);
  }

 private:
  std::shared_ptr<WaitingCount> count_;
  std::shared_ptr<WaitingCount> queued_;
};

// Adds 1 to the count and keeps it when the value before was below `limit`;
// otherwise takes it back and returns none.
std::optional<WaitingUnit> admit_connection(const std::shared_ptr<WaitingCount>& count, std::uint64_t limit);

// The error object {"error":{"message":...,"type":...}}.
JsonValue error_json(std::string_view message, std::string_view type);

// "HTTP/1.1 {status}" with the content type, length, CORS block and body;
// `extra_head` (whole header lines, each ending "\r\n") goes after the
// status line.
Result<void> write_response(const Socket& s, std::string_view status, std::string_view content_type,
                            std::string_view body, std::string_view extra_head = {});
// The front's JSON answer (with "Cache-Control: no-store"); write errors are
// ignored; the connection's unit is given back after the write.
void write_front_json(const Socket& s, WaitingUnit& unit, JsonValue value, std::string_view status);
// The router's JSON answer; on an event stream that is already open, one
// "data: {}\n\n" event instead of a response.
Result<void> write_json_response(bool stream_open, const Socket& s, std::string_view status, JsonValue value);
// The metrics answer (text/plain; version=0.0.4).
Result<void> write_metrics_response(const Socket& s, std::string_view text);
// The head of an event-stream answer with the peer's CORS block.
std::string sse_stream_head(const Socket& s);
// ": keep-alive\n\n", written whole.
Result<void> write_keep_alive(const Socket& s);
// Whether the client of a request's socket has gone: `client_gone` with the
// interim answers its request line allows.
bool client_left(const Socket& s);

// The accept thread's refusals, written before any request byte is read.
enum class EarlyRefusal { Stopping, Busy };
// Writes the 503 under a 5-second send time-out (errors ignored), shuts down
// the sending side and closes the socket.
void write_early_refusal(Socket s, EarlyRefusal why);
std::string early_refusal_text(EarlyRefusal why);

}  // namespace torvex

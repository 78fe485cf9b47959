// The HTTP/1.1 request reader: one request per connection, read from a byte
// source (a socket under the request deadline, or memory for tests and the
// fuzzer) within fixed limits that are enforced before anything is stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/socket.hpp"

namespace torvex {

// The early keep-alive a request may carry (serve/keep_alive.hpp).
class KeepAliveHold;

// The reader's limits; the defaults are the server's.
struct RequestLimits {
  std::chrono::milliseconds send_timeout{30'000};
  std::chrono::milliseconds whole_request{120'000};  // from the connection thread's start
  std::chrono::milliseconds head_time{10'000};       // the request head, from the same start
  std::chrono::milliseconds quiet_read{30'000};      // longest wait of one receive
  std::size_t read_buffer = 8'192;
  std::size_t head = 65'536;  // request line, header lines and the empty line
  std::size_t body = 8'388'608;
  std::size_t chunk_line = 1'024;  // one chunk-size or chunk-end line
  std::size_t trailer = 65'536;
};

// The parsed request. Texts are UTF-8; absent headers give empty texts.
struct HttpRequest {
  std::string method;
  std::string path;  // the whole request target, query included
  std::string host;
  std::string authorization;  // Authorization, else "Bearer " and X-API-Key
  std::string origin;
  std::string access_control_request_headers;
  std::string body;
  std::shared_ptr<KeepAliveHold> keep_alive;
  bool json_body = false;  // the last Content-Type begins "application/json"
  bool proxied = false;    // Forwarded, X-Real-IP or X-Forwarded-* came
  bool expect_continue = false;  // "Expect: 100-continue" came
  // The request line names HTTP/1.1: the client takes interim answers
  // ("100 Continue"), which an HTTP/1.0 client must never be sent.
  bool http11 = false;
};

// Where the reader's bytes come from. A read returns 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

// Bytes in memory, handed out at most `piece` at a time.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes, std::size_t piece = SIZE_MAX) : bytes_(bytes), piece_(piece) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  std::size_t consumed() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// One receive bounded by the request deadline: waits at most the time left
// and at most `limits.quiet_read`; past the deadline, or when a receive that
// was given all the time left times out: "the request did not arrive within
// {} s" with `allowed` (the whole request's time when not given).
Result<std::size_t> recv_with_deadline(const Socket& s, std::span<std::uint8_t> buf,
                                       std::chrono::steady_clock::time_point deadline, const RequestLimits& limits,
                                       std::optional<std::chrono::milliseconds> allowed = std::nullopt);

// A socket read through `recv_with_deadline`. The deadline may be moved on
// (from the head's to the whole request's).
class SocketSource final : public ByteSource {
 public:
  SocketSource(const Socket& s, std::chrono::steady_clock::time_point deadline, const RequestLimits& limits,
               std::optional<std::chrono::milliseconds> allowed = std::nullopt)
      : socket_(s), deadline_(deadline), limits_(limits), allowed_(allowed) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    return recv_with_deadline(socket_, buf, deadline_, limits_, allowed_);
  }
  void set_deadline(std::chrono::steady_clock::time_point deadline, std::optional<std::chrono::milliseconds> allowed) {
    deadline_ = deadline;
    allowed_ = allowed;
  }

 private:
  const Socket& socket_;
  std::chrono::steady_clock::time_point deadline_;
  const RequestLimits& limits_;
  std::optional<std::chrono::milliseconds> allowed_;
};

class Buffered;

// One request read in two steps: the head, then (once the caller decided
// the request may go on) the body. The head step refuses a body larger than
// the limit before any body byte is read.
class RequestReader {
 public:
  RequestReader(ByteSource& source, const RequestLimits& limits);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // The method, target and headers; the body is still empty.
  Result<HttpRequest> read_head();
  // Whether the head announced a body (a length above 0, or chunks).
  bool body_announced() const { return chunked_ || length_ > 0; }
  // Reads the body the head announced into `req.body`.
  Result<void> read_body(HttpRequest& req);

 private:
  std::unique_ptr<Buffered> in_;
  const RequestLimits& limits_;
  std::uint64_t length_ = 0;
  bool chunked_ = false;
};

// Reads one request. Errors: "empty request", "no path", "headers cut off or
// too long", "stream did not contain valid UTF-8", "bad Content-Length",
// "two different Content-Length values", "body too large", "body cut off",
// "bad chunk size", "bad chunk end", "chunked body cut off", or the source's
// error.
Result<HttpRequest> read_http_request(ByteSource& source, const RequestLimits& limits = {});

}  // namespace torvex

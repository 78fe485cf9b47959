/*
 * Reads one HTTP request from a byte source under size limits, and receives socket bytes under a
 * deadline. RequestReader wraps the source in a Buffered, whose leftover bytes carry over from the
 * head to the body. read_head must run first: it parses the request line and headers and sets
 * chunked_ and length_, by which read_body chooses between chunked and fixed-length reading. A
 * read of zero bytes means the end of the stream throughout, and each caller decides whether that
 * is an error.
 */
#include "http/reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace torvex {

// Hands out at most piece_ bytes per call, so input can arrive in fragments; once all bytes are
// consumed it returns 0, the end of the stream.
Result<std::size_t> MemorySource::read(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min({buf.size(), piece_, bytes_.size() - pos_});
  std::memcpy(buf.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> recv_with_deadline(const Socket& s, std::span<std::uint8_t> buf,
                                       std::chrono::steady_clock::time_point deadline, const RequestLimits& limits,
                                       std::optional<std::chrono::milliseconds> allowed) {
  using namespace std::chrono;
  // The seconds in the message come from `allowed` or the whole-request limit; the deadline itself
  // is what decides.
  const auto late = [&] {
    return fail(Error(fmt::format("the request did not arrive within {} s",
                                  duration_cast<seconds>(allowed.value_or(limits.whole_request)).count()),
                      ErrorKind::Io, ETIMEDOUT));
  };
  const auto now = steady_clock::now();
  if (now >= deadline) return late();
  // Rounded up, so a remaining 0.3 ms asks for a 1 ms timeout and not for 0.
  const auto left = ceil<milliseconds>(deadline - now);
  // Remembers which limit set the timeout. With a quiet limit of 10 s, 30 s left waits 10 s and a
  // timeout is returned as the receive error; 4 s left waits 4 s and a timeout is reported as a
  // late request.
  const bool cut = left > limits.quiet_read;
  TRY(set_recv_timeout(s, cut ? limits.quiet_read : left));
  auto got = recv_some(s, buf);
  if (got) return got;
  const auto& link = got.error().chain().back();
  const bool timed_out = link.kind == ErrorKind::Io && (link.code == EAGAIN || link.code == EWOULDBLOCK);
  if (timed_out && !cut) return late();
  // A socket that was shut down reads as the end of the stream, not as a failure.
  if (link.kind == ErrorKind::Io && link.code == ESHUTDOWN) return std::size_t{0};
  return got;
}

// A buffered reader over a byte source; every refill is one source read.
class Buffered {
 public:
  // At least one byte of room: an empty buffer would make every refill return 0 and look like the
  // end of the stream.
  Buffered(ByteSource& src, std::size_t capacity) : src_(src), buf_(std::max<std::size_t>(capacity, 1)) {}

  // Appends bytes through the next line feed, at most `max`; the count.
  Result<std::size_t> read_line(std::string& out, std::size_t max) {
    std::size_t got = 0;
    while (got < max) {
      // At the end of the stream the bytes gathered so far are returned. A result without a line
      // feed therefore means either that or that `max` was reached, and 0 means nothing was left
      // or `max` was 0.
      if (!TRY(fill())) break;
      const std::size_t avail = std::min(end_ - pos_, max - got);
      const auto* start = buf_.data() + pos_;
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', avail));
      const std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : avail;
      out.append(reinterpret_cast<const char*>(start), take);
      pos_ += take;
      got += take;
      if (lf) break;
    }
    return got;
  }

  // Appends up to `n` bytes, fewer only at the end of the stream; the count.
  Result<std::size_t> read_exact(std::string& out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const std::size_t want = n - got;
      // The direct path needs an empty buffer, or newer bytes would land in the body ahead of
      // buffered ones.
      if (pos_ == end_ && want >= buf_.size()) {
        // Large reads go straight into the body, which grows only by what
        // arrived (no zero fill of the room offered to the receive).
        const std::size_t step = std::min<std::size_t>(want, std::max<std::size_t>(buf_.size(), 1 << 18));
        // Declared outside the callback because the callback can only return a length; the read's
        // error travels through r.
        Result<std::size_t> r = std::size_t{0};
        if (out.size() + step > out.capacity()) out.reserve(std::max(out.size() + step, 2 * out.capacity()));
        // The value returned by the callback becomes the string's size: with 100 bytes present and
        // 1460 received, the size is 1560 whatever room was offered. A failed read restores the
        // old size.
        out.resize_and_overwrite(out.size() + step, [&](char* p, std::size_t n) {
          const std::size_t old = n - step;
          r = src_.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(p + old), step));
          return old + (r ? *r : 0);
        });
        if (!r) return fail(std::move(r).error());
        if (*r == 0) break;
        got += *r;
        continue;
      }
      if (!TRY(fill())) break;
      const std::size_t take = std::min(end_ - pos_, want);
      out.append(reinterpret_cast<const char*>(buf_.data() + pos_), take);
      pos_ += take;
      got += take;
    }
    return got;
  }

 private:
  Result<bool> fill() {
    if (pos_ < end_) return true;
    // Reached only when everything buffered was consumed, so no unread byte is overwritten. Both
    // positions are reset first, so a failed read leaves the buffer empty.
    pos_ = end_ = 0;
    end_ = TRY(src_.read(buf_));
    return end_ > 0;
  }

  // Held by reference, so the source must outlive the reader.
  ByteSource& src_;
  std::vector<std::uint8_t> buf_;
  // Unread bytes are those from pos_ up to, but not including, end_.
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

namespace {

// Changes only A to Z, independent of the locale; other bytes pass through.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Digits of `base` with one optional leading "+"; none when empty, not a
// number or beyond 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tested before multiplying, so v never wraps. In base 16, "1" and fifteen zeros give 2^60,
    // which exceeds the quotient 2^60 - 1, so a 17th digit is refused.
    if (v > (UINT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

Result<void> check_utf8(std::string_view line) {
  if (!utf8_valid(line)) return fail("stream did not contain valid UTF-8");
  return {};
}

// Each round reads a size line, that many data bytes and the line end after them; a size of 0 ends
// the body once the trailer lines are consumed.
Result<void> read_chunked(Buffered& in, std::string& body, const RequestLimits& limits) {
  std::string line;
  for (;;) {
    line.clear();
    if (TRY(in.read_line(line, limits.chunk_line)) == 0) return fail("chunked body cut off");
    std::string_view size_text = line;
    // Drops a chunk extension: "1A;x=1" leaves "1A", a chunk of 26 bytes.
    size_text = size_text.substr(0, size_text.find(';'));
    const auto size = parse_unsigned(trim_unicode_space(size_text), 16);
    if (!size) return fail("bad chunk size");
    if (*size == 0) {
      // One budget covers all trailer lines together. Their content is discarded, and reading
      // stops at a blank line, at the end of the stream or when the budget is used up.
      std::size_t budget = limits.trailer;
      for (;;) {
        line.clear();
        const std::size_t n = TRY(in.read_line(line, budget));
        budget -= n;
        if (n == 0 || trim_unicode_space(line).empty()) break;
      }
      return {};
    }
    // Subtracting on the limit's side avoids overflow from a huge chunk size. The body starts
    // empty and passes this test before each growth, so the difference cannot go below zero.
    if (*size > limits.body - body.size()) return fail("body too large");
    // The whole allowed body as address space at once, so that growing never
    // copies; its pages are touched only as bytes arrive.
    if (body.capacity() < body.size() + *size) body.reserve(limits.body);
    if (TRY(in.read_exact(body, *size)) < *size) return fail("chunked body cut off");
    line.clear();
    TRY(in.read_line(line, limits.chunk_line));
    // A stream that ends right here passes as an empty line; the next size line then reads 0 bytes
    // and fails as cut off.
    if (!trim_unicode_space_end(line).empty()) return fail("bad chunk end");
  }
}

}  // namespace

RequestReader::RequestReader(ByteSource& source, const RequestLimits& limits)
    : in_(std::make_unique<Buffered>(source, limits.read_buffer)), limits_(limits) {}

// Defined here because destroying the unique_ptr needs the complete Buffered type.
RequestReader::~RequestReader() = default;

Result<HttpRequest> RequestReader::read_head() {
  Buffered& in = *in_;
  const RequestLimits& limits = limits_;
  HttpRequest req;
  // One budget is shared by the request line and all headers. A line that exhausts it is cut, and
  // the following read returns 0 and fails as too long.
  std::size_t budget = limits.head;
  std::string line;

  budget -= TRY(in.read_line(line, budget));
  TRY(check_utf8(line));
  {
    const auto words = split_unicode_space(line);
    // Also the result when the peer closes without sending anything, since the line is then empty.
    if (words.empty()) return fail("empty request");
    if (words.size() == 1) return fail("no path");
    req.method = words[0];
    req.path = words[1];
    // Any other version, or none, leaves http11 false; words after the third are ignored.
    req.http11 = words.size() >= 3 && words[2] == "HTTP/1.1";
  }

  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  for (;;) {
    line.clear();
    const std::size_t n = TRY(in.read_line(line, budget));
    if (n == 0) return fail("headers cut off or too long");
    budget -= n;
    TRY(check_utf8(line));
    const std::string_view t = trim_unicode_space_end(line);
    if (t.empty()) break;
    // A bare CR or another control character in a header could split an
    // answer that repeats the value (the preflight's allowed headers).
    for (char c : t)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
        return fail("a control character in a header");
    const std::size_t colon = t.find(':');
    // A line without a colon, or with an empty name, is skipped and does not fail the request.
    if (colon == std::string_view::npos || colon == 0) continue;
    const std::string name = ascii_lower(t.substr(0, colon));
    const std::string_view value = trim_unicode_space(t.substr(colon + 1));
    if (name == "host") {
      req.host = value;
    } else if (name == "origin") {
      req.origin = value;
    } else if (name == "authorization") {
      req.authorization = value;
    } else if (name == "x-api-key") {
      // Turned into the bearer form so that later checks see one kind of credential. A non-empty
      // Authorization header wins in either order: it blocks this assignment or overwrites its
      // result.
      if (req.authorization.empty()) req.authorization = "Bearer " + std::string(value);
    } else if (name == "content-type") {
      // A prefix test, so "application/json; charset=utf-8" counts as JSON as well.
      req.json_body = value.starts_with("application/json");
    } else if (name == "content-length") {
      const auto length = parse_unsigned(value, 10);
      if (!length) return fail("bad Content-Length");
      // A repeated header must repeat the value: which body length a
      // different one meant is unknown.
      if (content_length && *content_length != *length) return fail("two different Content-Length values");
      content_length = length;
    } else if (name == "transfer-encoding") {
      if (ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
    } else if (name == "expect") {
      req.expect_continue = ascii_lower(value) == "100-continue";
    } else if (name == "access-control-request-headers") {
      req.access_control_request_headers = value;
    } else if (name == "forwarded" || name == "x-real-ip" || name.starts_with("x-forwarded-")) {
      req.proxied = true;
    }
  }

  chunked_ = chunked;
  // With chunked coding the announced length is not used; without either header the body is empty.
  length_ = chunked ? 0 : content_length.value_or(0);
  // Checked before read_body reserves length_ bytes, so an oversized announcement allocates
  // nothing. Chunked bodies are checked chunk by chunk.
  if (length_ > limits.body) return fail("body too large");
  return req;
}

Result<void> RequestReader::read_body(HttpRequest& req) {
  if (chunked_) return read_chunked(*in_, req.body, limits_);
  // Room for the announced body; its pages are touched only as bytes arrive.
  req.body.reserve(length_);
  // read_exact returns fewer bytes only at the end of the stream. A length of 0 returns at once
  // without touching the source.
  if (TRY(in_->read_exact(req.body, length_)) < length_) return fail("body cut off");
  return {};
}

// Reads head and body in one go. A caller that has to act between the two, for example on
// expect_continue, can use RequestReader directly.
Result<HttpRequest> read_http_request(ByteSource& source, const RequestLimits& limits) {
  RequestReader reader(source, limits);
  HttpRequest req = TRY(reader.read_head());
  TRY(reader.read_body(req));
  return req;
}

}  // namespace torvex

// The HTTP transport: each message is the body of one POST to the server's
// URL; the answer comes back as one JSON document or inside an event stream.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "mcp/mcp_client.hpp"

namespace torvex {
namespace {

// Accepts tab and codes 32 to 126, so a value with a line break never gets into the Mcp-Session-Id
// line of a later request. The Content-Type value goes through the same test. An empty string
// passes.
bool valid_session_id(const std::string& v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

std::string trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Reads an event stream line by line until the answer to `id` appears.
struct EventStreamReader {
  std::uint64_t id = 0;
  std::string line;
  // Counts the bytes accepted over the whole stream, not per line. It never exceeds
  // kMcpMessageLimit, so the subtraction in feed cannot wrap.
  std::size_t taken = 0;
  std::optional<JsonValue> answer;
  std::optional<Error> error;

  // false: stop reading (answer found, limit reached, or a bad line).
  bool feed(std::span<const std::uint8_t> bytes) {
    std::string_view chunk(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    bool at_limit = false;
    // Cuts the chunk that crosses the limit but still handles the lines within the cut: with
    // 16777000 bytes taken, 216 of the next 300 are used, and an answer that ends in those 216 is
    // found.
    if (chunk.size() > kMcpMessageLimit - taken) {
      chunk = chunk.substr(0, kMcpMessageLimit - taken);
      at_limit = true;
    }
    taken += chunk.size();
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      // Without a newline, substr takes the rest of the chunk and the loop ends. The unfinished
      // line stays in `line` for the next feed to append to, so an answer may be split over chunks
      // at any byte.
      line.append(chunk.substr(0, nl));
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!take_line()) return false;
    }
    return !at_limit;
  }

  bool take_line() {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string current = std::move(line);
    line.clear();
    if (!utf8_valid(current)) {
      error = Error("the event stream is not UTF-8 text");
      return false;
    }
    if (current.size() < 5 || !current.starts_with("data:")) return true;
    auto parsed = json_read(trim_space(std::string_view(current).substr(5)));
    // An object with "method" is a request or notification from the server, so it is passed over
    // even if its id equals ours. A data line that does not parse is skipped too; each line has to
    // hold a whole JSON document by itself.
    if (!parsed || !parsed->is_object() || parsed->find("method")) return true;
    if (mcp_is_answer_to(*parsed, id)) {
      answer = std::move(*parsed);
      return false;
    }
    return true;
  }
};

}  // namespace

McpHttpServer make_mcp_http_server(const McpHttpConfig& config) {
  McpHttpServer s;
  s.url = config.url;
  s.headers = config.headers;
  s.client.connect_timeout_ms = 30'000;
  const std::uint64_t secs = mcp_timeout_secs();
  // A zero time-out is an immediate deadline: nothing is sent (curl's 0
  // would mean no limit, and its shortest limit can still be met on loopback).
  const std::uint64_t max_ms = std::numeric_limits<std::uint32_t>::max();
  s.no_time = secs == 0;
  // The seconds are capped before the multiplication so that the milliseconds fit 32 bits: at most
  // 4294967 s, which is 4294967000 ms.
  s.client.total_timeout_ms = static_cast<std::uint32_t>(secs == 0 ? 1 : std::min<std::uint64_t>(secs, max_ms / 1000) * 1000);
  s.client.fail_on_status = false;
  s.client.max_redirects = 10;
  s.client.method = "POST";
  s.client.proxy = proxy_for_url(config.url);
  return s;
}

Result<std::optional<JsonValue>> mcp_http_send(McpHttpServer& server, const JsonValue& message, bool await_answer,
                                               std::uint64_t id) {
  if (server.no_time)
    return fail(Error("no answer in 0 s (TORVEX_MCP_TIMEOUT is 0)").context(fmt::format("POST {}", server.url)));
  HttpGetOptions o = server.client;
  o.headers = {"Content-Type: application/json", "Accept: application/json, text/event-stream",
               fmt::format("MCP-Protocol-Version: {}", kMcpProtocolVersion)};
  for (const auto& [name, value] : server.headers) o.headers.push_back(fmt::format("{}: {}", name, value));
  if (server.session_id) o.headers.push_back(fmt::format("Mcp-Session-Id: {}", *server.session_id));
  o.post_body = json_compact(message);

  long status = 0;
  bool stream = false;
  bool truncated = false;
  std::string document;
  EventStreamReader events;
  events.id = id;
  // Runs before any body byte is handled, because on_body picks its branch by `stream`. A session
  // id is kept on the server for the following requests, and a reply without a valid one leaves
  // the old id. The body is declined for an error status or when no answer is awaited.
  o.on_head = [&](long st, const std::vector<std::pair<std::string, std::string>>& fields) {
    status = st;
    if (const std::string* sid = http_field(fields, "Mcp-Session-Id"); sid && valid_session_id(*sid))
      server.session_id = *sid;
    if (const std::string* type = http_field(fields, "Content-Type"))
      stream = valid_session_id(*type) && type->starts_with("text/event-stream");
    return status < 400 && await_answer;
  };
  o.on_body = [&](std::span<const std::uint8_t> bytes) {
    if (stream) return events.feed(bytes);
    const std::size_t room = kMcpMessageLimit - document.size();
    if (bytes.size() > room) {
      document.append(reinterpret_cast<const char*>(bytes.data()), room);
      truncated = true;
      return false;
    }
    document.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  };
  auto r = http_request(server.url, o);
  if (!r) {
    // An error raised while reading the body is passed on as it is; others get the "POST ..."
    // context, a text that run_chat_tool_call searches for when it decides whether to drop the
    // server.
    if (r.error().in_body) return fail(std::move(r.error().error));
    return fail(std::move(r.error().error).context(fmt::format("POST {}", server.url)));
  }
  // Comes before the await_answer test, so a message that expects no answer still reports a
  // refusal by the server.
  if (status >= 400) return fail("{} answered HTTP {}", server.url, status);
  if (!await_answer) return std::optional<JsonValue>();
  if (stream) {
    if (events.error) return fail(std::move(*events.error));
    if (events.answer) return std::optional<JsonValue>(std::move(*events.answer));
    // The last line may have ended without a newline and still be waiting in `line`. take_line
    // returns false both for an answer and for bad UTF-8, so the answer is tested here and the
    // error on the next line.
    if (!events.line.empty() && !events.take_line() && events.answer) return std::optional<JsonValue>(std::move(*events.answer));
    if (events.error) return fail(std::move(*events.error));
    return fail("{}: the stream ended without an answer", server.url);
  }
  (void)truncated;
  if (!utf8_valid(document)) return fail("the answer is not UTF-8 text");
  auto parsed = json_read(document);
  if (!parsed) return fail(std::move(parsed).error().context("MCP answer is not JSON"));
  return std::optional<JsonValue>(std::move(*parsed));
}

}  // namespace torvex

// The client side of the Model Context Protocol for one configured server:
// start (a child process spoken to by lines on its standard input and
// output, or an HTTP endpoint), the initialization handshake, the tool list,
// requests and their answers, and the few requests a server may send back.
//
// A slot is guarded by its own lock, which the caller holds around a whole
// start or request, so one server never has two exchanges at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "http_client/http_client.hpp"
#include "json/json.hpp"
#include "mcp/mcp_config.hpp"
#include "process/process.hpp"

namespace torvex {

inline constexpr const char* kMcpProtocolVersion = "2025-06-18";
// Answers (stdio lines, HTTP bodies and event streams) are read up to this size.
inline constexpr std::size_t kMcpMessageLimit = 16u << 20;
// Tool lists stop after this many pages even when the server offers more.
inline constexpr int kMcpMaxToolPages = 1000;

// Lines a stdio server's reader may hold queued (and their bytes; one line
// of any size up to kMcpMessageLimit still passes an empty queue).
inline constexpr std::size_t kMcpQueuedLines = 4096;
inline constexpr std::size_t kMcpQueuedBytes = kMcpMessageLimit;

// The lines a server's reader thread passes on, in order. A full queue holds
// the reader back (and so the server's output) until lines are taken.
class McpLineQueue {
 public:
  enum class Pop : std::uint8_t { Line, Closed, Timeout };
  explicit McpLineQueue(std::size_t max_lines = kMcpQueuedLines, std::size_t max_bytes = kMcpQueuedBytes)
      : max_lines_(max_lines), max_bytes_(max_bytes) {}
  // Waits while the queue is full; false once the receiver is gone (the
  // reader then stops).
  bool push(std::string line);
  void close();
  void drop_receiver();
  // A queued line even when the deadline has passed; otherwise waits until
  // the deadline (none: without limit) for one.
  Pop pop(std::string& line, const std::optional<std::chrono::steady_clock::time_point>& deadline);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  const std::size_t max_lines_;
  const std::size_t max_bytes_;
  bool closed_ = false;
  bool receiver_ = true;
};

struct McpStdioServer {
  Child child;  // its group is killed and reaped when the server is dropped
  std::shared_ptr<McpLineQueue> lines;
  McpStdioServer() = default;
  McpStdioServer(McpStdioServer&&) = default;
  McpStdioServer& operator=(McpStdioServer&&) = default;
  ~McpStdioServer();
};

struct McpHttpServer {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> session_id;
  HttpGetOptions client;
  bool no_time = false;  // a zero time-out: every request fails at once, unsent
};

struct McpServer {
  std::variant<McpStdioServer, McpHttpServer> transport;
};

// One entry of a tool list: {"description", "inputSchema", "name"} copied
// from the server (null where it sent none).
using McpTool = JsonValue;

struct McpSlot {
  std::timed_mutex lock;
  std::vector<McpTool> tools;
  McpTransportConfig config;
  std::optional<std::string> error;
  std::unique_ptr<McpServer> server;
  std::uint64_t next_id = 1;
};

// Starts the slot's server when none runs, with the handshake and the tool
// list; the caller holds slot.lock. A failed start leaves no server behind
// and the old tool list in place.
Result<void> connect_mcp_server(McpSlot& slot);

// Sends one request and gives the answer's "result" (null when none).
Result<JsonValue> mcp_request(McpServer& server, std::uint64_t id, const std::string& method, JsonValue params);

// Sends one message: over stdio the line only (answers come through the
// line queue); over HTTP the POST, with the answer when one is awaited.
Result<std::optional<JsonValue>> mcp_send(McpServer& server, const JsonValue& message, bool await_answer,
                                          std::uint64_t id);

// The HTTP transport's exchange (mcp_http.cpp).
Result<std::optional<JsonValue>> mcp_http_send(McpHttpServer& server, const JsonValue& message, bool await_answer,
                                               std::uint64_t id);
McpHttpServer make_mcp_http_server(const McpHttpConfig& config);

// The variables of this process a stdio server does not inherit (as
// ChildCommand::env_drop): the server's own TORVEX_* settings with the admin
// key, and the hub token. A server's "env" passes any of them by name.
std::vector<std::string> mcp_hidden_environment();

// The program a stdio command names: a name without "/" is looked up in
// `path_list` (a PATH value); none found: the name as it is.
std::string mcp_find_program(const std::string& command, const std::string& path_list);

// Helpers shared by both transports.
bool mcp_is_answer_to(const JsonValue& message, std::uint64_t id);
Result<JsonValue> mcp_answer_result(const JsonValue& answer);

}  // namespace torvex

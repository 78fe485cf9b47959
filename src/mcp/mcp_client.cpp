/*
 * Connects to MCP servers, either child processes on pipes or HTTP endpoints, and exchanges
 * JSON-RPC messages with them. connect_mcp_server starts the transport, performs the initialize
 * handshake and collects the tool list before it fills the slot. For a child process, a detached
 * thread reads its output into a bounded McpLineQueue, and stdio_request takes lines from there
 * until the answer with its id appears. The thread and the server share ownership of the queue, so
 * either may finish first. HTTP messages go through mcp_http_send instead.
 */
#include "mcp/mcp_client.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/run_env.hpp"
#include "base/utf8.hpp"
#include "term/cli.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

// Writes all bytes to a pipe with SIGPIPE held back on this thread, so that
// a server that has exited gives an error instead of ending the program.
Result<void> write_pipe(int fd, std::string_view bytes) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  // A SIGPIPE from a write goes to the writing thread, so blocking it here is enough and other
  // threads keep their masks.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  Result<void> r = write_all_fd(fd, bytes);
  if (!r) {
    // Take the SIGPIPE the failed write raised, if one is pending.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      // The zero time-out makes this a poll. The signal must be taken before the old mask returns,
      // or it would be delivered at that moment.
      const timespec zero{0, 0};
      sigtimedwait(&block, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return r;
}

// Reads the child's output line by line into the queue; ends at the end of
// the output, a read error, a line that is not UTF-8, or once no one listens.
// Lines longer than the message limit are dropped whole.
void mcp_stdout_reader(int fd, std::shared_ptr<McpLineQueue> queue) {
  char buf[8192];
  std::string line;
  bool skipping = false;
  bool go_on = true;
  // Ends the current line: strips a trailing carriage return and queues the text, or only resets
  // the state when the line was too long. The clear also gives the moved-from string a known
  // value.
  auto deliver = [&]() {
    if (!skipping) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!utf8_valid(line) || !queue->push(std::move(line))) go_on = false;
    }
    line.clear();
    skipping = false;
  };
  while (go_on) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (go_on && !chunk.empty()) {
      // Without a newline, substr takes the rest of the chunk, which stays in `line` until a later
      // read completes it.
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // The check covers what is already held plus the new part, so an endless line can't grow
        // the buffer. The remainder is ignored up to the next newline.
        if (line.size() + part.size() > kMcpMessageLimit) {
          skipping = true;
          line.clear();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      deliver();
    }
  }
  // The last line may lack its newline and is still delivered.
  if (go_on && (!line.empty() || skipping)) deliver();
  ::close(fd);
  // Wakes a waiting pop, which reports Closed once the queued lines are used up.
  queue->close();
}

JsonValue request_message(std::uint64_t id, const std::string& method, JsonValue params) {
  JsonValue m = JsonValue::object();
  m.set("id", id);
  m.set("jsonrpc", "2.0");
  m.set("method", method);
  m.set("params", std::move(params));
  return m;
}

// It carries no id, which in JSON-RPC marks a message that gets no answer.
JsonValue notification_message(const std::string& method) {
  JsonValue m = JsonValue::object();
  m.set("jsonrpc", "2.0");
  m.set("method", method);
  return m;
}

// The reply to a request the server sent us.
JsonValue reply_to_server(const JsonValue& request) {
  JsonValue m = JsonValue::object();
  // The id is dereferenced unchecked, so callers must have found one, as stdio_request does.
  m.set("id", *request.find("id"));
  m.set("jsonrpc", "2.0");
  const JsonValue* method = request.find("method");
  if (method && method->is_string() && *method->as_string() == "ping") {
    m.set("result", JsonValue::object());
  } else {
    JsonValue error = JsonValue::object();
    // The JSON-RPC code for a method that is not available.
    error.set("code", -32601);
    error.set("message", "not supported");
    m.set("error", std::move(error));
  }
  return m;
}

Result<McpServer> start_stdio(const McpStdioConfig& config) {
  ChildCommand command;
  std::string path_list;
  if (std::optional<std::string> p = run_switch("PATH")) path_list = std::move(*p);
  // A PATH in the server's configuration replaces ours, so the program is looked up in the same
  // list the child is given.
  for (const auto& [name, value] : config.env)
    if (name == "PATH") path_list = value;
  command.program = mcp_find_program(config.command, path_list);
  command.args = config.args;
  command.env_add = config.env;
  // The server's own settings and secrets (the admin key, hub tokens) stay
  // here unless the configuration hands them over by name.
  command.env_drop = mcp_hidden_environment();
  auto child = spawn_child(command, {ChildStream::pipe(), ChildStream::pipe(), ChildStream::null()});
  if (!child) {
    // Only the last message of the error chain is kept, under a context naming the command.
    const std::string cause = child.error().chain().back().message;
    return fail(Error(cause, ErrorKind::Io).context(fmt::format("start {}", config.command)));
  }
  // The reader gets its own descriptor and closes it itself, so it doesn't depend on the lifetime
  // of the child object.
  const int out = ::dup(child->stdout_fd());
  if (out < 0) return fail(io_error(errno).context(fmt::format("start {}", config.command)));
  McpStdioServer s;
  s.child = std::move(*child);
  s.lines = std::make_shared<McpLineQueue>();
  std::thread(mcp_stdout_reader, out, s.lines).detach();
  return McpServer{std::move(s)};
}

// Sends one request and waits for its answer, handling whatever the server sends in between.
Result<JsonValue> stdio_request(McpStdioServer& s, std::uint64_t id, const std::string& method, const JsonValue& message) {
  TRY(write_pipe(s.child.stdin_fd(), json_compact(message) + "\n"));
  const std::uint64_t timeout = mcp_timeout_secs();
  std::optional<Clock::time_point> deadline;
  // A time-out the clock cannot hold means no deadline.
  const std::uint64_t max_secs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - Clock::now()).count());
  // The deadline is set once for the whole wait, so unrelated lines don't extend it.
  if (timeout < max_secs) deadline = Clock::now() + std::chrono::seconds(timeout);
  std::string line;
  for (;;) {
    switch (s.lines->pop(line, deadline)) {
      case McpLineQueue::Pop::Timeout: return fail("no answer to {} in {} s", method, timeout);
      case McpLineQueue::Pop::Closed: return fail("the server exited during {}", method);
      case McpLineQueue::Pop::Line: break;
    }
    auto parsed = json_read(line);
    // Output that is not a JSON object, such as a stray log line, is skipped.
    if (!parsed || !parsed->is_object()) continue;
    if (parsed->find("method")) {
      const JsonValue* rid = parsed->find("id");
      // A method with an id is a request from the server and gets a reply; one without is a
      // notification and is ignored.
      if (rid && !rid->is_null()) TRY(write_pipe(s.child.stdin_fd(), json_compact(reply_to_server(*parsed)) + "\n"));
      continue;
    }
    // Answers with another id are dropped, for example a late one to a request that already timed
    // out.
    if (mcp_is_answer_to(*parsed, id)) return mcp_answer_result(*parsed);
  }
}

}  // namespace

// Blocks the reader while the queue is full, which in turn holds back the child once its pipe
// fills. Returns false when the receiver is gone.
bool McpLineQueue::push(std::string line) {
  {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] {
      // An empty queue accepts a line of any size; otherwise a line above max_bytes_ would wait
      // forever.
      return !receiver_ || lines_.empty() ||
             (lines_.size() < max_lines_ && bytes_ + line.size() <= max_bytes_);
    });
    if (!receiver_) return false;
    bytes_ += line.size();
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
  return true;
}

void McpLineQueue::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Discards what is queued and makes current and later pushes return false, which ends the reader.
void McpLineQueue::drop_receiver() {
  {
    std::lock_guard lock(m_);
    receiver_ = false;
    lines_.clear();
    bytes_ = 0;
  }
  cv_.notify_all();  // a reader waiting for room stops
}

McpLineQueue::Pop McpLineQueue::pop(std::string& line, const std::optional<Clock::time_point>& deadline) {
  std::unique_lock lock(m_);
  auto ready = [&] { return !lines_.empty() || closed_; };
  if (deadline) {
    // The predicate is tested once more at the deadline, so a line that is already there is
    // returned and not reported as a time-out.
    if (!cv_.wait_until(lock, *deadline, ready)) return Pop::Timeout;
  } else {
    cv_.wait(lock, ready);
  }
  // Closed is reported only after the remaining lines were taken, so an answer sent just before
  // the exit still arrives.
  if (lines_.empty()) return Pop::Closed;
  line = std::move(lines_.front());
  lines_.pop_front();
  // The size is read from the moved-to string and matches what push added.
  bytes_ -= line.size();
  lock.unlock();
  cv_.notify_all();  // room for a waiting reader
  return Pop::Line;
}

McpStdioServer::~McpStdioServer() {
  // The receiver goes first so that a reader blocked in push can stop. The pointer is null in a
  // moved-from server, such as the local one in start_stdio.
  if (lines) lines->drop_receiver();
  if (child.running()) (void)child.terminate();
}

std::vector<std::string> mcp_hidden_environment() { return {"TORVEX_*", "HF_TOKEN"}; }

std::string mcp_find_program(const std::string& command, const std::string& path_list) {
  // A command with a slash is already a path and is not searched for.
  if (command.empty() || command.find('/') != std::string::npos) return command;
  std::size_t at = 0;
  // The <= lets an empty last element count, and an empty element means the current directory:
  // ":/bin" with "srv" tries "./srv", then "/bin/srv".
  while (at <= path_list.size()) {
    std::size_t colon = path_list.find(':', at);
    if (colon == std::string::npos) colon = path_list.size();
    const std::string_view dir = std::string_view(path_list).substr(at, colon - at);
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? std::string_view(".") : dir, command);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  // With no match the bare name is returned, and starting it is left to spawn_child.
  return command;
}

bool mcp_is_answer_to(const JsonValue& message, std::uint64_t id) {
  // A message with a method is the server's own request, whose id may happen to equal ours.
  if (!message.is_object() || message.find("method")) return false;
  const JsonValue* rid = message.find("id");
  if (!rid) return false;
  const JsonNumber* n = rid->as_number();
  // Only an unsigned number matches: the string "7" does not answer request 7.
  return n && n->kind == JsonNumber::Kind::Unsigned && n->u == id;
}

// An error member wins over a result, and its message becomes the failure text when it is a
// string. An answer with neither gives an empty value, not a failure.
Result<JsonValue> mcp_answer_result(const JsonValue& answer) {
  if (!answer.is_object()) return JsonValue();
  if (const JsonValue* error = answer.find("error")) {
    const JsonValue* message = error->find("message");
    if (message && message->is_string()) return fail(Error(*message->as_string()));
    return fail(Error("MCP error"));
  }
  if (const JsonValue* result = answer.find("result")) return *result;
  return JsonValue();
}

Result<std::optional<JsonValue>> mcp_send(McpServer& server, const JsonValue& message, bool await_answer,
                                          std::uint64_t id) {
  if (auto* http = std::get_if<McpHttpServer>(&server.transport)) return mcp_http_send(*http, message, await_answer, id);
  auto& stdio = std::get<McpStdioServer>(server.transport);
  TRY(write_pipe(stdio.child.stdin_fd(), json_compact(message) + "\n"));
  // On a pipe this returns right after the write, whatever await_answer says; mcp_request uses
  // stdio_request when it needs the answer.
  return std::optional<JsonValue>();
}

Result<JsonValue> mcp_request(McpServer& server, std::uint64_t id, const std::string& method, JsonValue params) {
  const JsonValue message = request_message(id, method, std::move(params));
  if (auto* stdio = std::get_if<McpStdioServer>(&server.transport)) return stdio_request(*stdio, id, method, message);
  std::optional<JsonValue> answer = TRY(mcp_send(server, message, true, id));
  return mcp_answer_result(answer ? *answer : JsonValue());
}

Result<void> connect_mcp_server(McpSlot& slot) {
  // Calling this again on a connected slot does nothing, so the tool list isn't refreshed.
  if (slot.server) return {};
  std::unique_ptr<McpServer> server;
  if (const auto* stdio = std::get_if<McpStdioConfig>(&slot.config)) {
    server = std::make_unique<McpServer>(TRY(start_stdio(*stdio)));
  } else {
    server = std::make_unique<McpServer>(McpServer{make_mcp_http_server(std::get<McpHttpConfig>(slot.config))});
  }
  JsonValue params = JsonValue::object();
  JsonValue client = JsonValue::object();
  client.set("name", "pelmorotorvex");
  client.set("version", kProgramVersion);
  params.set("capabilities", JsonValue::object());
  params.set("clientInfo", std::move(client));
  params.set("protocolVersion", kMcpProtocolVersion);
  // On any failure below the new server is dropped (a child is killed).
  TRY(mcp_request(*server, 1, "initialize", std::move(params)));
  // The protocol expects this notification after the initialize answer and before ordinary
  // requests.
  TRY(mcp_send(*server, notification_message("notifications/initialized"), false, 0));
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  // The page limit stops a server that keeps returning a cursor.
  for (int page = 0; page < kMcpMaxToolPages; ++page) {
    JsonValue list_params = JsonValue::object();
    if (cursor) list_params.set("cursor", *cursor);
    const JsonValue result = TRY(mcp_request(*server, ++slot.next_id, "tools/list", std::move(list_params)));
    if (const JsonValue* list = result.find("tools"); list && list->is_array()) {
      for (const auto& t : *list->as_array()) {
        McpTool tool = JsonValue::object();
        // Each tool ends up with exactly these three keys; a missing one is stored as an empty
        // value and other members are dropped.
        for (const char* key : {"name", "description", "inputSchema"}) {
          const JsonValue* v = t.is_object() ? t.find(key) : nullptr;
          tool.set(key, v ? *v : JsonValue());
        }
        tools.push_back(std::move(tool));
      }
    }
    const JsonValue* next = result.find("nextCursor");
    // The count is checked after a whole page, so the list can pass 1000: 990 tools plus a page of
    // 50 keeps 1040 and then stops.
    if (!next || !next->is_string() || tools.size() >= 1000) break;
    cursor = *next->as_string();
  }
  // The server and tools are stored only now, so a failed attempt leaves the slot unconnected and
  // the call can be repeated.
  slot.server = std::move(server);
  slot.tools = std::move(tools);
  return {};
}

}  // namespace torvex

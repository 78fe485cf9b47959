/*
 * Keeps the list of configured MCP servers and carries starts, tool calls and the final shutdown
 * to them. A load builds new slots and swaps them in as a whole; other functions copy shared
 * pointers out under the list lock, release it, and then lock the slots they work on. A slot taken
 * out of the list therefore lives on until its last user is done. Servers start lazily: both the
 * status request and a tool call go through connect_mcp_server while holding the slot's lock.
 */
#include "mcp/mcp_registry.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/run_env.hpp"
#include "base/platform.hpp"
#include "base/utf8.hpp"

namespace torvex {
namespace {

JsonValue text_or_null(const std::optional<std::string>& s) { return s ? JsonValue(*s) : JsonValue(nullptr); }

Result<std::vector<McpServerConfig>> read_config_file(const std::string& path) {
  // A FIFO or device in its place is refused without waiting on it.
  Result<std::string> text = read_regular_file(path);
  if (!text) {
    // The last link of the chain is taken as the root cause. A file that does not exist means no
    // servers are configured and is no error; every other failure is reported.
    const ErrorLink& cause = text.error().chain().back();
    if (cause.kind == ErrorKind::Io && cause.code == ENOENT) return std::vector<McpServerConfig>{};
    return fail(std::move(text.error()));
  }
  const std::string& s = *text;
  if (!utf8_valid(s)) return fail("{}: the file is not UTF-8 text", path);
  return parse_mcp_config(s);
}

}  // namespace

Result<std::string> mcp_config_path(const std::optional<std::string>& option) {
  if (option) return *option;
  if (std::optional<std::string> env = run_switch("TORVEX_MCP")) return *env;
  // "mcp.json" beside the default models folder.
  return (std::filesystem::path(TRY(default_models_dir())).parent_path() / "mcp.json").string();
}

void load_mcp_config(McpState& state, bool force) {
  std::lock_guard load(state.load_lock);
  if (state.loaded && !force) return;
  // Set before the read, so a failed read also counts as loaded: later calls keep the stored error
  // until a forced load reads the file again.
  state.loaded = true;
  auto configs = read_config_file(state.path);
  {
    std::lock_guard lock(state.error_lock);
    state.error = configs ? std::nullopt : std::optional<std::string>(configs.error().full());
  }
  // Stays empty when the configuration is bad, and is swapped in all the same: a reload of a
  // broken file removes the servers that were listed before.
  std::vector<std::pair<std::string, std::shared_ptr<McpSlot>>> slots;
  if (configs) {
    for (auto& c : *configs) {
      auto slot = std::make_shared<McpSlot>();
      slot->config = std::move(c.transport);
      slots.emplace_back(std::move(c.name), std::move(slot));
    }
  }
  std::vector<std::pair<std::string, std::shared_ptr<McpSlot>>> old;
  {
    std::lock_guard lock(state.list_lock);
    old = std::exchange(state.servers, std::move(slots));
  }
  // `old` goes out of scope here, outside the list lock: a slot no call uses
  // ends its server now, one in use when its call lets go.
}

JsonValue start_mcp_servers(McpState& state, bool reload) {
  load_mcp_config(state, reload);
  std::vector<std::pair<std::string, std::shared_ptr<McpSlot>>> list;
  {
    std::lock_guard lock(state.list_lock);
    list = state.servers;
  }
  std::vector<std::thread> starters;
  starters.reserve(list.size());
  for (auto& [name, slot] : list) {
    // The thread holds its own shared pointer and locks just its slot, so the servers start side
    // by side. The joins still wait for the slowest one.
    starters.emplace_back([s = slot] {
      std::lock_guard lock(s->lock);
      auto r = connect_mcp_server(*s);
      s->error = r ? std::nullopt : std::optional<std::string>(r.error().full());
    });
  }
  for (auto& t : starters) t.join();

  JsonValue servers = JsonValue::array();
  // The slot is locked again because a tool call may have taken it since its starter thread let
  // go.
  for (auto& [name, slot] : list) {
    std::lock_guard lock(slot->lock);
    JsonValue entry = JsonValue::object();
    entry.set("name", name);
    entry.set("error", text_or_null(slot->error));
    JsonValue tools = JsonValue::array();
    for (const auto& t : slot->tools) tools.push_back(t);
    entry.set("tools", std::move(tools));
    servers.push_back(std::move(entry));
  }
  JsonValue status = JsonValue::object();
  status.set("path", utf8_sanitize(state.path));
  {
    std::lock_guard lock(state.error_lock);
    status.set("error", text_or_null(state.error));
  }
  status.set("servers", std::move(servers));
  return status;
}

void stop_mcp_servers(McpState& state, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::shared_ptr<McpSlot>> slots;
  {
    std::lock_guard lock(state.list_lock);
    for (const auto& [name, s] : state.servers) slots.push_back(s);
  }
  // One point in time bounds both the waits for slot locks and the waits for children. With a
  // grace of 2000 ms, a slot that takes 1500 ms to lock leaves 500 ms for everything after it.
  const Clock::time_point deadline = Clock::now() + grace;
  std::vector<std::unique_lock<std::timed_mutex>> held;
  std::vector<Child*> children;
  for (const auto& s : slots) {
    std::unique_lock lock(s->lock, deadline);
    if (!lock.owns_lock()) continue;
    if (s->server)
      if (auto* stdio = std::get_if<McpStdioServer>(&s->server->transport); stdio && stdio->child.running()) {
        // SIGTERM goes out in this first pass, so that the children shut down at the same time
        // while the second loop waits for them in turn.
        stdio->child.signal_group(SIGTERM);
        children.push_back(&stdio->child);
      }
    // The lock is kept until the function returns: `children` holds plain pointers into the slot's
    // server, which a tool call could otherwise reset meanwhile.
    held.push_back(std::move(lock));
  }
  // One grace period for all: each child gets what is left of it.
  for (Child* c : children) {
    // Negative once the deadline has passed; the floor of 1 ms below still gives each remaining
    // child its terminate call.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    (void)c->terminate(std::max(left, std::chrono::milliseconds(1)));
  }
}

bool mcp_server_configured(McpState& state, const std::string& server) {
  std::lock_guard lock(state.list_lock);
  for (const auto& [name, s] : state.servers)
    if (name == server) return true;
  return false;
}

// Non-text items become a placeholder: type "image" gives "[image]", and an item without a string
// type gives "[content]". A text item without a string "text" gives an empty string.
std::string mcp_content_text(const JsonValue& item) {
  const JsonValue* type = item.is_object() ? item.find("type") : nullptr;
  const std::string kind = type && type->is_string() ? *type->as_string() : "content";
  if (kind == "text") {
    const JsonValue* text = item.find("text");
    return text && text->is_string() ? *text->as_string() : std::string();
  }
  return fmt::format("[{}]", kind);
}

Result<JsonValue> run_chat_tool_call(McpState& state, const std::string& server, const std::string& tool,
                                     const JsonValue& arguments) {
  load_mcp_config(state, false);
  std::shared_ptr<McpSlot> slot;
  {
    std::lock_guard lock(state.list_lock);
    for (const auto& [name, s] : state.servers)
      if (name == server) slot = s;
  }
  if (!slot) return fail("no MCP server {}", server);
  // Held from the start of the server to the end of the answer, so calls to one server run one
  // after another while other servers stay free.
  std::lock_guard lock(slot->lock);
  TRY(connect_mcp_server(*slot));
  JsonValue params = JsonValue::object();
  params.set("arguments", arguments);
  params.set("name", tool);
  auto result = mcp_request(*slot->server, ++slot->next_id, "tools/call", std::move(params));
  if (!result) {
    // The kind of failure is told by the message text. A time-out, an exited process or a failed
    // POST drops the server, and the next call then starts a new one; other errors leave it
    // running. Rewording those messages in the transports changes this choice.
    const std::string text = result.error().full();
    if (text.starts_with("no answer") || text.find("exited") != std::string::npos ||
        text.find("POST ") != std::string::npos)
      slot->server.reset();
    return fail(std::move(result).error());
  }
  std::string content;
  if (const JsonValue* items = result->find("content"); items && items->is_array()) {
    bool first = true;
    for (const auto& item : *items->as_array()) {
      // A flag rather than a test for empty content, so that an empty first item keeps its place:
      // "" and "b" give "\nb".
      if (!first) content += '\n';
      first = false;
      content += mcp_content_text(item);
    }
  }
  const JsonValue* is_error = result->find("isError");
  JsonValue out = JsonValue::object();
  out.set("content", content);
  // A missing or non-boolean "isError" counts as success.
  out.set("is_error", is_error && is_error->is_bool() ? *is_error->as_bool() : false);
  return out;
}

}  // namespace torvex

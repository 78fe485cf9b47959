// The MCP registry of one `serve` run: reads the configuration when first
// needed (and again on a reload), starts the configured servers on demand,
// reports their state and tools to the chat page and runs its tool calls.
//
// Locks: the load lock for a whole load, inside it briefly the error lock
// and then the list lock; a slot's own lock for a whole start or tool call,
// never taken while the list lock is held.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "mcp/mcp_client.hpp"

namespace torvex {

struct McpState {
  explicit McpState(std::string config_path) : path(std::move(config_path)) {}
  const std::string path;

  std::mutex load_lock;
  bool loaded = false;  // under load_lock
  std::mutex list_lock;
  std::vector<std::pair<std::string, std::shared_ptr<McpSlot>>> servers;  // under list_lock
  std::mutex error_lock;
  std::optional<std::string> error;  // under error_lock
};

// The configuration path of `serve`: --mcp, else TORVEX_MCP, else
// "mcp.json" beside the default models folder.
Result<std::string> mcp_config_path(const std::optional<std::string>& option);

// Reads the configuration unless it was read already (force: read anyway);
// an error is kept in state.error. Every read makes fresh slots.
void load_mcp_config(McpState& state, bool force);

// Starts every configured server that does not run (in parallel) and gives
// {"error", "path", "servers": [{"error", "name", "tools"}]}.
JsonValue start_mcp_servers(McpState& state, bool reload);

// Runs one tool ("tools/call") and gives {"content": text, "is_error": bool}.
Result<JsonValue> run_chat_tool_call(McpState& state, const std::string& server, const std::string& tool,
                                     const JsonValue& arguments);

// Ends every running stdio server for the end of the run: SIGTERM to each
// server's process group, up to `grace` for them all, then SIGKILL to what
// is left of each group. A slot whose call holds it past `grace` is left
// as it is.
void stop_mcp_servers(McpState& state, std::chrono::milliseconds grace);

// True when the configuration read last names `server`.
bool mcp_server_configured(McpState& state, const std::string& server);
// The text of one content item of a tool result.
std::string mcp_content_text(const JsonValue& item);

}  // namespace torvex

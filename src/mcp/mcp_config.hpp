// The MCP configuration file: which MCP servers the chat page may use, each
// a local program spoken to over its standard input and output or an HTTP
// endpoint, and the time-out both transports use.
//
//   {"mcpServers": {"files": {"command": "node", "args": ["srv.js"], "env": {"K": "v"}},
//                   "web":   {"url": "https://host/mcp", "headers": {"X-Key": "..."}}}}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace torvex {

struct McpStdioConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // ascending byte order of names
};

struct McpHttpConfig {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // ascending byte order of names
};

using McpTransportConfig = std::variant<McpStdioConfig, McpHttpConfig>;

struct McpServerConfig {
  std::string name;
  McpTransportConfig transport;
};

// The servers of a configuration text in ascending byte order of names, or
// the error of its first bad entry (a file never yields part of its servers).
Result<std::vector<McpServerConfig>> parse_mcp_config(std::string_view text);

// TORVEX_MCP_TIMEOUT in whole seconds (default 120; 0 is a zero time-out),
// read at every call.
std::uint64_t mcp_timeout_secs();
// The same rule for a given value (none: unset).
std::uint64_t mcp_timeout_from(const char* value);

}  // namespace torvex

/*
 * Turns the text of an MCP configuration into a list of server entries, and a time-out setting
 * into a number of seconds. Parsing goes entry by entry in name order and returns at the first
 * entry it cannot use, so a caller gets the whole list or an error. The time-out code reports no
 * error: text it cannot read as a number gives the default.
 */
#include "mcp/mcp_config.hpp"

#include <cstdlib>

#include "base/run_env.hpp"
#include "base/utf8.hpp"
#include "json/json.hpp"

namespace torvex {
namespace {

std::vector<std::pair<std::string, std::string>> string_members(const JsonValue* object) {
  std::vector<std::pair<std::string, std::string>> out;
  // A missing or non-object "env" or "headers" counts as empty, and a member whose value is not a
  // string is skipped without an error.
  if (!object || !object->is_object()) return out;
  for (const auto& [key, value] : *object->as_object())
    if (const std::string* s = value.as_string()) out.emplace_back(key, *s);
  return out;
}

}  // namespace

Result<std::vector<McpServerConfig>> parse_mcp_config(std::string_view text) {
  auto parsed = json_read(text);
  if (!parsed) return fail(std::move(parsed).error().context("MCP config is not JSON"));
  std::vector<McpServerConfig> out;
  const JsonValue* servers = parsed->find("mcpServers");
  if (!servers || !servers->is_object()) return out;
  // Sorted members: byte order of names, a repeated name holding its last value.
  for (const auto& [name, value] : *servers->as_object()) {
    const JsonValue* command = value.find("command");
    // "command" is looked at first, so an entry with both string keys becomes a stdio server and
    // its "url" is not checked.
    if (command && command->is_string()) {
      McpStdioConfig s;
      s.command = *command->as_string();
      if (const JsonValue* args = value.find("args"); args && args->is_array())
        for (const auto& a : *args->as_array())
          if (const std::string* t = a.as_string()) s.args.push_back(*t);
      s.env = string_members(value.find("env"));
      out.push_back({name, std::move(s)});
      continue;
    }
    const JsonValue* url = value.find("url");
    if (url && url->is_string()) {
      const std::string& u = *url->as_string();
      if (!u.starts_with("http://") && !u.starts_with("https://"))
        return fail("MCP server {}: url {} is not http or https", name, u);
      out.push_back({name, McpHttpConfig{u, string_members(value.find("headers"))}});
      continue;
    }
    return fail("MCP server {} has neither \"command\" nor \"url\"", name);
  }
  return out;
}

std::uint64_t mcp_timeout_from(const char* value) {
  constexpr std::uint64_t kDefault = 120;
  if (!value) return kDefault;
  std::string_view v(value);
  if (!utf8_valid(v)) return kDefault;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: n * 10 + d fits exactly when n <= (UINT64_MAX - d) /
    // 10. With n = 1844674407370955161, d = 5 still fits, while d = 6 gives the default.
    if (n > (UINT64_MAX - d) / 10) return kDefault;
    n = n * 10 + d;
  }
  return n;
}

std::uint64_t mcp_timeout_secs() {
  const std::optional<std::string> value = run_switch("TORVEX_MCP_TIMEOUT");
  return mcp_timeout_from(value ? value->c_str() : nullptr);
}

}  // namespace torvex

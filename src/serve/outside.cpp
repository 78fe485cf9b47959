/*
 * Fills the table of functions through which the server reaches MCP, the model hub and the cached
 * model lists, in one of two forms. One form answers with fixed errors or an empty list, the other
 * forwards to the real functions. Both set every entry, so a caller need not test for an empty
 * std::function before a call. The forwarding lambdas capture by value, so the table may be copied
 * and may outlive the call that built it.
 */
#include "serve/outside.hpp"

#include <utility>

#include "mcp/mcp_registry.hpp"

namespace torvex {

OutsideServices unavailable_outside_services() {
  OutsideServices s;
  s.start_mcp_servers = [](bool) {
    JsonValue o = JsonValue::object();
    // This entry returns a plain JsonValue with no way to fail, so the error travels inside the
    // object.
    o.set("error", "MCP is not available in this build");
    o.set("servers", JsonValue::array());
    return o;
  };
  s.run_chat_tool_call = [](const std::string&, const std::string&, const JsonValue&) {
    return ToolCallOutcome{std::nullopt, Error("MCP is not available in this build"), false};
  };
  s.hub_file_list = [](const std::string&) -> Result<std::vector<ListedModel>> {
    return fail("the model hub is not available in this build");
  };
  s.download_hub_file = [](const std::string&, const std::string&, const std::string&,
                           SharedDownload&) -> Result<void> {
    return fail("downloads from the model hub are not available in this build");
  };
  s.cached_model_list = [] { return std::vector<LocalModel>{}; };
  return s;
}

OutsideServices outside_services(std::shared_ptr<McpState> mcp, OutsideEndpoints at) {
  OutsideServices s;
  // Each lambda holds a share of the registry, which therefore lives as long as any copy of the
  // table. The pointer is dereferenced without a check and must not be null.
  s.start_mcp_servers = [mcp](bool reload) { return start_mcp_servers(*mcp, reload); };
  s.run_chat_tool_call = [mcp](const std::string& server, const std::string& tool, const JsonValue& arguments) {
    Result<JsonValue> r = run_chat_tool_call(*mcp, server, tool, arguments);
    if (r) return ToolCallOutcome{std::move(*r), std::nullopt, false};
    // Only a failed call asks whether the server is configured, and it asks the registry as it
    // stands after the failure.
    return ToolCallOutcome{std::nullopt, std::move(r).error(), !mcp_server_configured(*mcp, server)};
  };
  s.hub_file_list = [at](const std::string& repo) { return hub_file_list(repo, at); };
  s.download_hub_file = [at](const std::string& repo, const std::string& file, const std::string& models_dir,
                             SharedDownload& progress) {
    return download_hub_file(repo, file, models_dir, progress, at);
  };
  s.cached_model_list = [] { return cached_model_list(); };
  return s;
}

}  // namespace torvex

// What the server asks of the outside services (MCP tool servers, the model
// hub and the model caches of other tools), as a table of functions. The
// serve command fills it with `outside_services` over the run's MCP registry;
// a context built elsewhere (tests, other front ends) starts with the table
// of `unavailable_outside_services`, which answers each call with the error
// that says so: the MCP listing has no servers and an "error" member, tool
// calls, hub file lists and downloads fail, and the caches hold no models.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "outside/hub.hpp"
#include "term/model_lists.hpp"

namespace torvex {

struct McpState;

// The outcome of one MCP tool call: the result object ({"content",
// "is_error"}) or the failure. `unknown_server` marks a call naming a server
// that is not configured (a client fault, answered 404).
struct ToolCallOutcome {
  std::optional<JsonValue> result;
  std::optional<Error> error;
  bool unknown_server = false;
};

struct OutsideServices {
  // The MCP status object ({"error", "path", "servers": [...]});
  // `reload` reads the configuration again and restarts the servers.
  std::function<JsonValue(bool reload)> start_mcp_servers;
  std::function<ToolCallOutcome(const std::string& server, const std::string& tool, const JsonValue& arguments)>
      run_chat_tool_call;
  // The model files of a hub repository, in the hub's order.
  std::function<Result<std::vector<ListedModel>>(const std::string& repo)> hub_file_list;
  // Downloads one file (every part of a split model) into the models folder.
  std::function<Result<void>(const std::string& repo, const std::string& file, const std::string& models_dir,
                             SharedDownload& progress)>
      download_hub_file;
  // The models in the caches of other tools, named by where they come from.
  std::function<std::vector<LocalModel>()> cached_model_list;
};

// The table of a context without the outside services.
OutsideServices unavailable_outside_services();

// The services themselves: the MCP registry `mcp` (shared by every
// connection thread for the whole run), the model hub at `at`, and the
// caches named by the environment at each call.
OutsideServices outside_services(std::shared_ptr<McpState> mcp, OutsideEndpoints at = production_endpoints());

}  // namespace torvex

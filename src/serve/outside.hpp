// What the server asks of the outside services (MCP tool servers, the model
// hub and the model caches of other tools), as a table of functions the
// serve command fills in. Until a build carries those services, the table of
// `unavailable_outside_services` answers each call with the error that says
// so: the MCP listing has no servers and an "error" member, tool calls, hub
// file lists and downloads fail, and the caches hold no models.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "term/model_lists.hpp"

namespace torvex {

// The server's one background download, as the routes show it.
struct DownloadProgress {
  std::string repo;
  std::string file;
  std::optional<std::string> error;  // the last download's failure
  std::uint64_t done = 0;            // bytes received so far
  std::uint64_t total = 0;           // bytes expected
  bool running = false;              // a download thread works
  bool cancel = false;               // the client asked to stop
};

// The progress record under its lock. The download service updates `done`
// and `total` under `mutex` and stops when it sees `cancel`.
struct SharedDownload {
  std::mutex mutex;
  DownloadProgress progress;
};

// One file of a hub repository.
struct HubFile {
  std::string file;  // path inside the repository
  std::uint64_t bytes = 0;
};

// The outcome of one MCP tool call: the result object ({"content",
// "is_error"}) or the failure. `unknown_server` marks a call naming a server
// that is not configured (a client fault, answered 404).
struct ToolCallOutcome {
  std::optional<JsonValue> result;
  std::optional<Error> error;
  bool unknown_server = false;
};

struct OutsideServices {
  // The MCP status object ({"servers": [...]}, with "error" on failure);
  // `reload` reads the configuration again and restarts the servers.
  std::function<JsonValue(bool reload)> start_mcp_servers;
  std::function<ToolCallOutcome(const std::string& server, const std::string& tool, const JsonValue& arguments)>
      run_chat_tool_call;
  // The files of a hub repository, in the hub's order.
  std::function<Result<std::vector<HubFile>>(const std::string& repo)> hub_file_list;
  // Downloads one file (every part of a split model) into the models folder.
  std::function<Result<void>(const std::string& repo, const std::string& file, const std::string& models_dir,
                             SharedDownload& progress)>
      download_hub_file;
  // The models in the caches of other tools, named by where they come from.
  std::function<std::vector<LocalModel>()> cached_model_list;
};

// The table of a build without the outside services.
OutsideServices unavailable_outside_services();

}  // namespace torvex

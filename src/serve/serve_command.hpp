// The `serve` command: checks the hosting options, builds the shared server
// state, binds the listener, starts the stop watcher and the accept thread,
// announces the address, and runs the model loop on the main thread: load a
// model through the engine seam (or none), serve it until it gives way,
// then load the next one, serve without one, or stop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.hpp"
#include "calib/driver.hpp"
#include "serve/model_server.hpp"
#include "term/cli.hpp"

namespace torvex {

// The hosting options as the server takes them.
struct ServeSetup {
  std::optional<std::string> admin_key;
  std::vector<CustomerKey> customers;
  std::optional<KeyFileWatch> key_file;
  std::vector<std::string> allowed_hosts;
  std::uint64_t max_waiting = UINT64_MAX;
  std::optional<std::uint64_t> max_per_key;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The checks of the hosting options, in order: --auto-unload, --parallel
// (copied into the engine options), the admin key, the allowed hosts, the
// keys file, --max-per-key.
Result<ServeSetup> check_serve_options(cli::Serve& cmd, const EnvLookup& env);

// The front's answers of /health, /metrics and /api/stats from the server's
// books.
std::shared_ptr<const FrontHooks> books_front_hooks(std::shared_ptr<ServerContext> ctx);

// What one pass of the model loop does; tests script them.
struct ModelLoopHooks {
  std::function<Result<LoadedModel>(ServerContext&, Engine&, const std::string&)> load;
  std::function<ModelServerOutcome(LoadedModel*)> serve;
  // Whether the file a load or switch names would load, asked before the
  // served model is let go (none: no check).
  std::function<Result<void>(const std::string&)> check;
  // The calibration a load request asks for ("calibrate": true, with --gpu)
  // before the model loads: model path, options, VRAM margins in MB.
  std::function<Result<void>(const std::string&, const Engine&, std::vector<std::uint64_t>)> calibrate =
      calibrate_before_serve;
};

// The books after an idle unload or a failed load: statistics reset, the
// status names the model that ran before, marked unloaded.
void mark_server_unloaded(ServerContext& ctx, const std::string& path, std::uint64_t context_length);

// Loads the model through the engine seam and fills the server's books.
Result<LoadedModel> load_served_model(ServerContext& ctx, Engine& options, const std::string& path);

// The model loop from the first model (or none) until the server stops. A
// load or switch whose file fails `check` is answered as a failed load and
// the served model stays; a load that fails later loads the model that ran
// before it again (when that fails too, the server waits unloaded and the
// next chat request tries it).
Result<void> run_model_loop(ServerContext& ctx, Engine& options, std::optional<std::string> first,
                            const ModelLoopHooks& hooks);

// Opens a web page in the user's browser; failures are reported and ignored.
void open_in_browser(const std::string& url);

// `families`: the family engines' entry points its models load with.
Result<void> run_serve(cli::Serve& cmd, std::span<const FamilyEntries> families = {});

}  // namespace torvex

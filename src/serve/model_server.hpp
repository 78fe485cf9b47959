// The main thread's serve loop for one loaded model, or none: in serial mode
// it answers the requests of the request channel itself, one at a time, in
// arrival order (streams included); in engine mode (the main engine on a
// GPU with several slots) the engine loop owns the engine and starts one
// request thread per request. It returns when the model has to give way: a
// load request, an idle unload, a request that names another model, or the
// stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "serve/router.hpp"

namespace torvex {

// One loaded model as the serve loop holds it.
struct LoadedModel {
  std::string name;  // served_model_name
  std::string path;
  Runner runner;
  std::optional<ModelTokenizer> tokenizer;
  ToolCallFormat format;
  std::uint64_t slots = 1;  // the Gpu model's slot count
  GpuStateServices* slot_state = nullptr;
  std::shared_ptr<ChatCompletionHandler> family;  // a family engine's answerer
  std::shared_ptr<const ModelTokenizer> family_tokenizer;  // a family engine's tokenizer
  std::shared_ptr<void> owner;  // what the runner points into (the opened file set)
};

enum class ServeMode : std::uint8_t { Serial, Engine };
// Engine mode for a Gpu runner with at least two slots; serial otherwise
// (no model, the CPU, a family engine, one slot).
ServeMode serve_mode(const LoadedModel* model);

struct ModelServerOutcome {
  enum class Kind : std::uint8_t { Load, AutoUnloaded, Switch, Stopped };
  Kind kind = Kind::Stopped;
  std::optional<PendingLoad> load;   // Load
  std::optional<ModelFile> target;   // Switch
};

// What the engine loop shares with the serve loop in engine mode.
struct EngineLoopContext {
  ServerContext* ctx = nullptr;
  RequestReceiver* requests = nullptr;
  LoadedModel* model = nullptr;
  const Engine* options = nullptr;
  std::optional<ModelFile> switch_target;
  std::optional<PendingLoad> load_slot;
  std::atomic<std::uint64_t> in_flight{0};  // running request threads
  std::chrono::steady_clock::time_point activity_clock;
  bool unloaded = false;
  bool declined = false;  // the loop served nothing: answer the requests serially
};

// The engine loop of a GPU model with several slots: returns once every
// request thread it started has ended.
using EngineLoop = std::function<void(EngineLoopContext&)>;

// What a serial pass calls; tests script them.
using SerialRouter = std::function<Result<void>(IncomingRequest&, ServedModel*, std::optional<PendingLoad>&)>;

struct ModelServerHooks {
  EngineLoop engine_loop;  // none: requests are answered one at a time
  SerialRouter router;     // none: route_request under its guard
  std::function<std::chrono::steady_clock::time_point()> now;  // none: the steady clock
  std::chrono::milliseconds poll{200};
};

// Serves until the model gives way. Runs on the main thread.
ModelServerOutcome run_model_server(ServerContext& ctx, RequestReceiver& requests, LoadedModel* model,
                                    const Engine& options, const ModelServerHooks& hooks = {});

}  // namespace torvex

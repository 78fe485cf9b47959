/*
 * Runs the serve loop for a loaded model, or for none, and returns the reason why it ended. A
 * model fit for engine mode is handed to the engine loop first; if that declines, or the mode is
 * serial, requests are answered here one by one. A request that needs another model is parked in
 * `ctx.held_request` before the return, so the next run on the same context takes it up first.
 */
#include "serve/model_server.hpp"

#include <fmt/format.h>

#include "base/device_lost.hpp"

namespace torvex {

ServeMode serve_mode(const LoadedModel* model) {
  if (model && runner_kind_of(model->runner) == RunnerKind::Gpu && model->slots >= 2) return ServeMode::Engine;
  return ServeMode::Serial;
}

namespace {

using Clock = std::chrono::steady_clock;

// Turns what the loop left in its context into an outcome, testing a load before a switch and a
// switch before an unload. None means that the loop declined and the caller serves serially.
std::optional<ModelServerOutcome> engine_mode(ServerContext& ctx, RequestReceiver& requests, LoadedModel& model,
                                              const Engine& options, const ModelServerHooks& hooks,
                                              Clock::time_point now) {
  EngineLoopContext loop;
  loop.ctx = &ctx;
  loop.requests = &requests;
  loop.model = &model;
  loop.options = &options;
  loop.activity_clock = now;
  hooks.engine_loop(loop);
  if (loop.declined) return std::nullopt;
  if (loop.load_slot) return ModelServerOutcome{ModelServerOutcome::Kind::Load, std::move(loop.load_slot), std::nullopt};
  if (loop.switch_target)
    return ModelServerOutcome{ModelServerOutcome::Kind::Switch, std::nullopt, std::move(loop.switch_target)};
  if (loop.unloaded) return ModelServerOutcome{ModelServerOutcome::Kind::AutoUnloaded, std::nullopt, std::nullopt};
  return ModelServerOutcome{};
}

}  // namespace

ModelServerOutcome run_model_server(ServerContext& ctx, RequestReceiver& requests, LoadedModel* model,
                                    const Engine& options, const ModelServerHooks& hooks) {
  const auto now = [&] { return hooks.now ? hooks.now() : Clock::now(); };
  // Cleared only once a model is present; with none, the mark stays and names the switch target
  // further down.
  if (model) ctx.loading_mark.put(std::nullopt);
  if (serve_mode(model) == ServeMode::Engine && hooks.engine_loop)
    if (auto outcome = engine_mode(ctx, requests, *model, options, hooks, now())) return std::move(*outcome);

  // Points into `*model` for the runner and tokenizer, so the model must stay in place while the
  // loop runs.
  std::optional<ServedModel> served;
  if (model)
    served = ServedModel{model->name,
                         model->path,
                         &model->runner,
                         model->tokenizer ? &*model->tokenizer : model->family_tokenizer.get(),
                         model->format, model->slot_state, model->family};
  const std::optional<std::string> loaded_path = model ? std::optional(model->path) : std::nullopt;

  Clock::time_point activity = now();
  for (;;) {
    std::optional<IncomingRequest> in = ctx.held_request.take();
    if (!in) in = requests.recv_for(hooks.poll);
    if (in) {
      const bool chat = is_generation_route(ctx, in->request);
      // While stopping, generation requests are refused but other routes are still answered.
      if (chat && ctx.stopping->load()) {
        refuse_for_stop(ctx, std::move(*in));
        continue;
      }
      if (chat && ctx.model_switch) {
        if (auto target = ctx.model_switch(ctx, in->request, loaded_path)) {
          ctx.held_request.put(std::move(in));
          return {ModelServerOutcome::Kind::Switch, std::nullopt, std::move(target)};
        }
      }
      if (chat && !model) {
        // The model being loaded, else the one unloaded while idle.
        std::optional<ModelFile> mark = ctx.loading_mark.with([](std::optional<ModelFile>& m) { return m; });
        if (!mark) {
          if (auto path = ctx.remembered_model.with([](std::optional<std::string>& p) { return p; }))
            mark = ModelFile{*path, 0};
        }
        if (mark) {
          ctx.held_request.put(std::move(in));
          return {ModelServerOutcome::Kind::Switch, std::nullopt, std::move(mark)};
        }
      }
      std::optional<PendingLoad> pending;
      ServedModel* m = served ? &*served : nullptr;
      Result<void> result =
          hooks.router ? hooks.router(*in, m, pending)
                       : route_request_guarded(in->socket, std::move(in->request), m, options, ctx,
                                               in->request_number, pending);
      in->socket.close();
      in->waiting.give_back();
      // Set after the answer, so a long generation is not idle time. Other routes leave it alone:
      // polling the model list does not keep a model loaded.
      if (chat) activity = now();
      if (!result) {
        // Logged first, since the next call may end the process.
        server_log(ctx, fmt::format("request {}: {:#}", in->request_number, result.error()));
        exit_if_device_lost(result.error());
      }
      in->permit.reset();
      if (pending) return {ModelServerOutcome::Kind::Load, std::move(pending), std::nullopt};
      continue;
    }
    if (requests.closed()) return {};
    if (ctx.stopping->load() && ctx.waiting->load() == 0) {
      server_log(ctx, "stopped");
      return {};
    }
    // Reached only when a poll brought no request. With a limit of 300 s and the last generation
    // ending at 100 s, the first empty poll from 400 s on unloads.
    if (model && ctx.auto_unload && now() - activity >= *ctx.auto_unload)
      return {ModelServerOutcome::Kind::AutoUnloaded, std::nullopt, std::nullopt};
  }
}

}  // namespace torvex

/*
 * Runs the serve command from checked options to the end of the process's serving. The options
 * become a shared ServerContext, the listener is bound, and threads are started that take
 * connections and pass requests through a channel to the calling thread. That thread stays in the
 * model loop, which loads a model, serves it until an outcome comes back, frees it, and goes on
 * with the next model or with none. The stats in the context are the common ground: the loop
 * writes them at each change of state, and the front hooks read them under their lock to answer
 * health, metrics and stats requests. Routes and hooks must be in place before the threads start.
 */
#include "serve/serve_command.hpp"

#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/progress.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/kv_types.hpp"
#include "engine/open_engine.hpp"
#include "gguf/reader.hpp"
#include "gguf/value.hpp"
#include "http/checks.hpp"
#include "mat/context.hpp"
#include "mcp/mcp_registry.hpp"
#include "outside/update.hpp"
#include "serve/chat_route.hpp"
#include "serve/engine_loop.hpp"
#include "serve/family_flow.hpp"
#include "serve/front_routes.hpp"
#include "serve/model_routes.hpp"
#include "serve/usage.hpp"
#include "term/paint.hpp"
#include "term/preset.hpp"

// POSIX leaves it to the program to declare this variable; the spawned browser command is given it
// as its environment.
extern char** environ;

namespace torvex {

namespace fs = std::filesystem;

namespace {

// How long the stdio MCP servers get to end on SIGTERM at the end of a run.
constexpr std::chrono::milliseconds kMcpStopGrace{2000};

// None when the file cannot be queried. The seconds are widened to 64 bits before the
// multiplication, so 2 s and 5 ns give 2,000,000,005.
std::optional<std::int64_t> mtime_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Blank pieces are dropped, so "a.example, ,b.example" gives two hosts and an empty or all-comma
// text gives none. The last piece has no comma after it: `comma` is then npos, `substr` takes the
// rest, and the loop ends after adding it.
std::vector<std::string> split_host_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim_unicode_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// Turns the command line and environment into a ServeSetup, or fails with the text to show. It
// also writes the slot count into `cmd.engine`, so it has to run before the engine options are
// used. The listen address is only tested here; its parsed form is not kept.
Result<ServeSetup> check_serve_options(cli::Serve& cmd, const EnvLookup& env) {
  const Hosting& h = cmd.hosting;
  ServeSetup setup;
  TRY(split_listen_address(cmd.addr));
  if (h.auto_unload && *h.auto_unload == 0) return fail("--auto-unload must be at least 1 second");
  if (h.parallel < 1 || h.parallel > 255) return fail("--parallel {}: 1 to 255 slots", h.parallel);
  cmd.engine.parallel_slots = h.parallel;

  // The command line wins over the environment, and an environment value that is not UTF-8 counts
  // as unset. The emptiness test comes after both, so it covers either source.
  if (cmd.api_key) {
    setup.admin_key = *cmd.api_key;
  } else if (auto k = env("TORVEX_API_KEY"); k && utf8_valid(*k)) {
    setup.admin_key = *k;
  }
  if (setup.admin_key && setup.admin_key->empty()) return fail("empty API key");

  setup.allowed_hosts = h.allowed_hosts;
  // The environment list is consulted only when the command line names no host; the two are not
  // merged.
  if (setup.allowed_hosts.empty()) {
    if (auto hosts = env("TORVEX_ALLOWED_HOSTS"); hosts && utf8_valid(*hosts))
      setup.allowed_hosts = split_host_list(*hosts);
  }

  if (h.api_keys) {
    const std::string& path = *h.api_keys;
    // The modification time is taken before the file is read. If the file is rewritten in between,
    // the recorded time is the older one, so the rewrite still shows as a difference from it.
    setup.key_file = KeyFileWatch{path, mtime_ns(path)};
    std::string text = TRY_CTX(read_regular_file(path), fmt::format("reading {}", path));
    setup.customers = TRY_CTX(parse_api_keys_file(text), fmt::format("in {}", path));
    for (const CustomerKey& c : setup.customers)
      if (setup.admin_key && c.key == *setup.admin_key) return fail("the admin key is also a customer key");
    // A key file without keys is accepted as long as there is an admin key. With neither, the run
    // would start without any key although a key file was asked for.
    if (setup.customers.empty() && !setup.admin_key) return fail("the key file has no keys");
    // The dynamic lookup cache is one for the whole server: every key's
    // conversations would go into it and draft the others' replies.
    if (cmd.engine.lookup_cache_dynamic)
      return fail("--lookup-cache-dynamic keeps one lookup cache for every conversation, so it is not taken with "
                  "--api-keys, whose keys are kept apart");
  }
  if (h.max_per_key && *h.max_per_key == 0) return fail("--max-per-key must be at least 1");
  setup.max_per_key = h.max_per_key;
  setup.max_waiting = max_waiting_limit(h.max_waiting);
  return setup;
}

// Builds the answers the front can give from the shared stats alone, without the model's thread.
// The hooks hold their own reference to the context, so it lives at least as long as they do.
// Routes not handled in the switch go to `answer_front_content`.
std::shared_ptr<const FrontHooks> books_front_hooks(std::shared_ptr<ServerContext> ctx) {
  auto hooks = std::make_shared<FrontHooks>();
  hooks->answer = [ctx](FrontRoute route, FrontCall& call) {
    const Socket& socket = call.connection.socket;
    const std::uint64_t open = ctx->waiting->load();
    // Leaves one out of the count for the request being answered: 3 open give 2 others. The test
    // for 0 keeps the unsigned subtraction from wrapping to a huge number.
    const std::uint64_t others = open > 0 ? open - 1 : 0;
    const auto uptime = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ctx->start_time).count());
    switch (route) {
      case FrontRoute::Health: {
        struct Seen {
          bool unloaded, model, loading;
          std::uint64_t slots;
        };
        // The four values are copied out under one lock, so they belong to the same moment, and
        // the socket is written after the lock is released. A slow client therefore does not hold
        // up threads that update the stats.
        const Seen s = ctx->stats.with([](ServerStats& st) {
          return Seen{st.unloaded, st.model.has_value(), st.loading, st.slots};
        });
        // How many connections wait is the admin's to know (everybody's on
        // a server without keys).
        const bool admin = call.identity && call.identity->is_admin;
        JsonValue body = JsonValue::object();
        // Tested before the model's presence because `mark_server_unloaded` sets a model name as
        // well. An unloaded server answers 200, since a chat request can bring its model back; one
        // that is loading or has no model answers 503.
        if (s.unloaded) {
          body.set("status", "ok");
          body.set("unloaded", true);
          if (admin) body.set("waiting", others);
          write_front_json(socket, call.waiting, std::move(body), "200 OK");
        } else if (s.loading || !s.model) {
          body.set("status", s.loading ? "loading" : "no model");
          write_front_json(socket, call.waiting, std::move(body), "503 Service Unavailable");
        } else {
          body.set("slots", s.slots);
          body.set("status", "ok");
          if (admin) body.set("waiting", others);
          write_front_json(socket, call.waiting, std::move(body), "200 OK");
        }
        return true;
      }
      case FrontRoute::Metrics: {
        const std::string text = ctx->stats.with([&](ServerStats& st) { return write_metrics(st, others, uptime); });
        (void)write_metrics_response(socket, text);
        // The JSON answers hand `call.waiting` to `write_front_json`; this one is plain text
        // written directly, so its place in the waiting count is given back here.
        call.waiting.give_back();
        return true;
      }
      case FrontRoute::Stats: {
        JsonValue body = ctx->stats.with([](ServerStats& st) { return status_json(st); });
        body.set("system", host_stats_json());
        body.set("uptime_s", uptime);
        write_front_json(socket, call.waiting, std::move(body), "200 OK");
        return true;
      }
      default:
        return answer_front_content(*ctx, route, call);
    }
  };
  hooks->family_engine_loaded = [ctx] { return ctx->stats.with([](ServerStats& s) { return s.family_engine; }); };
  return hooks;
}

// Shows a model as unloaded but still known by name, file and context length. The reset comes
// first because the fields set after it would otherwise be at risk of being cleared again. The
// name is worked out before the lock is taken. Callers put the path into `remembered_model`
// themselves.
void mark_server_unloaded(ServerContext& ctx, const std::string& path, std::uint64_t context_length) {
  const std::string name = served_model_name(ctx, path);
  ctx.stats.with([&](ServerStats& s) {
    reset_server_stats(s, std::nullopt);
    s.model = name;
    s.stem = model_stem_name(path);
    s.model_path = path;
    s.unloaded = true;
    s.ctx = context_length;
  });
}

// Opens the model file and returns everything needed to serve it, with the stats following along:
// name and path first, the rest once the engine is open. On an error the stats stay as they were
// set at the start, and the model loop's failure path puts them right.
Result<LoadedModel> load_served_model(ServerContext& ctx, Engine& options, const std::string& path) {
  const std::string name = served_model_name(ctx, path);
  server_log(ctx, fmt::format("loading {}", path));
  ctx.stats.with([&](ServerStats& s) {
    reset_server_stats(s, name);
    s.stem = model_stem_name(path);
    s.model_path = path;
    // The context is told once the engine has it: a family engine takes
    // its model's own.
  });

  EngineRequest request{.command = "serve", .use = ArchUse::Serve, .families = ctx.families};
  // Runs with the file's metadata at hand and records the context length the model was trained
  // with. The key carries the architecture as its prefix: for "llama" it is
  // "llama.context_length". A file without an architecture or that key records none.
  request.before_load = [&ctx](const GgufFile& file, const ModelTokenizer*, Engine&) -> Result<void> {
    std::optional<std::uint64_t> trained;
    if (auto arch = gguf_architecture(file)) {
      if (auto it = file.metadata.find(fmt::format("{}.context_length", *arch)); it != file.metadata.end())
        trained = gguf_value_as_u64(it->second);
    }
    ctx.stats.with([&](ServerStats& s) { s.ctx_train = trained; });
    return {};
  };
  OpenedEngine opened = TRY(open_engine(options, path, request));

  LoadedModel model;
  model.name = name;
  model.path = path;
  if (opened.family) {
    // A family engine's model: its answerer takes the chat requests.
    FamilyService service = make_family_service(TRY(opened.family->serve(options, opened, name)));
    model.family = std::make_shared<ChatCompletionHandler>(std::move(service.answer));
    model.family_tokenizer = std::move(service.tokenizer);
    // The family engine runs on the matrix layer's devices when it built
    // them, else on the CPU.
    const std::optional<HybridGpuInfo> gpu = hybrid_gpu_info();
    // A family engine returns from this branch, so `runner`, `tokenizer`, `slots` and `format` of
    // the model keep their defaults and the chat handler in `family` answers instead.
    ctx.stats.with([&](ServerStats& s) {
      s.loading = false;
      s.backend = gpu ? gpu->backend : "cpu";
      s.device = gpu ? gpu->device : "";
      s.ctx = service.context;
      // A family engine answers one request at a time.
      s.slots = 1;
      s.family_engine = true;
    });
    // What is left of the opened engine is moved into `owner`, which keeps it alive as long as the
    // model. It has to come after the last use of `opened`.
    model.owner = std::make_shared<OpenedEngine>(std::move(opened));
    server_log(ctx, fmt::format("loaded {}", name));
    return model;
  }
  model.runner = std::move(opened.runner);
  // Served prompts come in bursts: they must not move the decode placement
  // of the experts.
  set_prefill_protect(model.runner, true);
  model.tokenizer = std::move(opened.tokenizer);
  model.slots = opened.settled.slots;
  // Read before the stats lock is taken, so the runner is not queried while other threads wait for
  // the stats.
  const RunnerStatus status = runner_status(model.runner);
  ctx.stats.with([&](ServerStats& s) {
    s.loading = false;
    s.backend = opened.settled.backend.name;
    s.device.clear();
    s.ctx = options.ctx;
    s.slots = opened.settled.slots;
    s.ram_cap = opened.settled.ram_cap;
    s.family_engine = false;
    s.vram = status.vram;
    s.experts = status.expert_counters;
    s.drafts = status.draft_counters;
  });

  std::optional<std::string_view> tmpl;
  // `tmpl` is a view into the metadata of `opened.file`, not a copy. The format must be detected
  // from it before `opened` is moved into `owner` below. A file without a template, or with one
  // that is not a text, passes none.
  if (auto it = opened.file.metadata.find("tokenizer.chat_template"); it != opened.file.metadata.end())
    if (const std::string* t = it->second.str()) tmpl = *t;
  model.format = detect_tool_call_format(tmpl);
  server_log(ctx, fmt::format("chat template: {}", tool_call_format_text(model.format)));
  model.owner = std::make_shared<OpenedEngine>(std::move(opened));
  server_log(ctx, fmt::format("loaded {}", name));
  return model;
}

namespace {

// The write's result is dropped on purpose: a client that has gone away does not change that the
// model is loaded and will be served.
void answer_loaded(Socket& s, std::string_view name) {
  JsonValue body = JsonValue::object();
  body.set("loaded", std::string(name));
  (void)write_response(s, "200 OK", "application/json", json_compact(body));
  s.close();
}

void answer_load_failed(Socket& s, const Error& e) {
  (void)write_response(s, "500 Internal Server Error", "application/json",
                       json_compact(error_json(e.full(), "server_error")));
  s.close();
}

// Answers the chat request that was held while its model was to be loaded. The head is written by
// hand because it carries Retry-After. `cors` sits directly before the blank line that ends the
// head, so it must be empty or whole header lines, each ending in CRLF. The client sees the
// model's stem, while the log gets the full path.
void answer_switch_failed(Socket& s, const std::string& path, const Error& e) {
  const std::string body =
      json_compact(error_json(fmt::format("loading {}: {:#}", model_stem_name(path), e), "server_error"));
  const std::string cors = take_peer_cors(s);
  (void)send_all(s, fmt::format("HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\nContent-Type: "
                                "application/json\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                                body.size(), cors, body));
  s.close();
}

}  // namespace

// Each round either waits without a model or loads `next` and serves it. Say A is served and a
// load of B is asked for: A is freed, `previous` is A and `next` is B. If B fails, its client gets
// a 500, `next` becomes A and `restoring` is set. If A loads, both marks are cleared; if not, A is
// shown as unloaded and remembered. An error is returned only when a load fails with nobody to
// answer and nothing to go back to, as with the first model.
Result<void> run_model_loop(ServerContext& ctx, Engine& options, std::optional<std::string> first,
                            const ModelLoopHooks& hooks) {
  std::optional<std::string> next = std::move(first);
  std::optional<Socket> load_socket;
  // The model that gave way to the load under way: loaded again when that
  // load fails, so that a failed load or switch leaves the server serving
  // what it served. `restoring` marks that reload.
  std::optional<std::string> previous;
  bool restoring = false;

  // The candidate file of a load or switch is checked while the served model
  // still runs; a file that would not load is answered as a failed load and
  // the model keeps serving. True when the outcome was refused.
  const auto refused = [&](ModelServerOutcome& out) {
    if (!hooks.check) return false;
    if (out.kind != ModelServerOutcome::Kind::Load && out.kind != ModelServerOutcome::Kind::Switch) return false;
    const std::string& path = out.kind == ModelServerOutcome::Kind::Load ? out.load->model_path : out.target->path;
    Result<void> checked = hooks.check(path);
    if (checked) return false;
    // The settings left for the refused load are thrown away, since otherwise the next load, of
    // another model, would take them up.
    server_log(ctx, fmt::format("not loading {:#}", checked.error()));
    (void)ctx.pending_load_options.take();
    if (out.kind == ModelServerOutcome::Kind::Load) {
      answer_load_failed(out.load->socket, checked.error());
    } else if (std::optional<IncomingRequest> held = ctx.held_request.take()) {
      answer_switch_failed(held->socket, path, checked.error());
    }
    return true;
  };

  for (;;) {
    if (!next) {
      ModelServerOutcome out = hooks.serve(nullptr);
      if (refused(out)) continue;
      switch (out.kind) {
        case ModelServerOutcome::Kind::Load:
          // An explicit load replaces whatever model was remembered from an earlier unload. A
          // switch keeps it, so that a failed switch can show that model as unloaded again.
          ctx.remembered_model.put(std::nullopt);
          next = std::move(out.load->model_path);
          load_socket = std::move(out.load->socket);
          break;
        case ModelServerOutcome::Kind::Switch:
          next = std::move(out.target->path);
          break;
        default:
          return {};
      }
    }
    // `next` is emptied at once, so that a round which sets no successor falls into the wait
    // without a model.
    const std::string path = std::move(*next);
    next.reset();

    // Taken before the load's settings are applied, so that a failed load can go back to exactly
    // these values.
    const Engine saved_options = options;
    const std::uint64_t saved_ctx = explicit_ctx();
    // Success here means that the loop goes on, which is why callers write TRY and then
    // `continue`; an error ends the loop. It answers whoever waits for the load, then picks what
    // comes next: the previous model, the remembered one shown as unloaded, or no model.
    const auto load_failed = [&](const Error& e) -> Result<void> {
      server_log(ctx, fmt::format("loading {}: {:#}", path, e));
      if (restoring) {
        // The model that ran before did not load again either: the next
        // chat request tries it once more.
        restoring = false;
        mark_server_unloaded(ctx, path, explicit_ctx());
        ctx.remembered_model.put(path);
        return {};
      }
      if (load_socket) {  // the settings the load request brought are undone
        // The old settings must be back before `previous` is loaded again below, or that model
        // would come up with the context and KV types meant for the failed one.
        options = saved_options;
        set_explicit_ctx(saved_ctx);
        TRY(apply_kv_types(options.kv, options.k, options.v));
      }
      bool switched = false;
      if (load_socket) {
        answer_load_failed(*load_socket, e);
        load_socket.reset();
      } else if (std::optional<IncomingRequest> held = ctx.held_request.take()) {
        answer_switch_failed(held->socket, path, e);
        switched = true;
      } else if (!previous) {
        return fail(e);
      }
      if (previous) {
        next = std::move(*previous);
        previous.reset();
        restoring = true;
        return {};
      }
      // Reached with `switched` when the switch began without a loaded model. The remembered model
      // is then shown as unloaded once more and put back, so a later chat request can still bring
      // it in.
      std::optional<std::string> remembered = switched ? ctx.remembered_model.take() : std::nullopt;
      if (remembered) {
        mark_server_unloaded(ctx, *remembered, explicit_ctx());
        ctx.remembered_model.put(std::move(remembered));
      } else {
        ctx.stats.with([](ServerStats& s) { reset_server_stats(s, std::nullopt); });
      }
      return {};
    };

    // Settings a load request left for this load.
    if (JsonValue settings = ctx.pending_load_options.take(); !settings.is_null()) {
      auto applied = engine_for_model_settings(options, settings);
      if (!applied) {
        TRY(load_failed(applied.error()));
        continue;
      }
      options = std::move(*applied);
      // The context counts as explicitly chosen only when the request named one; a missing or null
      // "ctx" leaves the earlier choice alone.
      if (const JsonValue* c = settings.find("ctx"); c && !c->is_null()) set_explicit_ctx(options.ctx);
      if (auto kv = apply_kv_types(options.kv, options.k, options.v); !kv) {
        TRY(load_failed(kv.error()));
        continue;
      }
      // A calibration asked for with the load, on the GPU only: the searched
      // knobs must not be pinned by options, so that its results count.
      const JsonValue* calibrate = settings.is_object() ? settings.find("calibrate") : nullptr;
      if (calibrate && calibrate->as_bool() == true && options.gpu) {
        options.chunk.reset();
        options.mtp.reset();
        auto calibrated = [&]() -> Result<void> {
          TRY(apply_kv_types(options.kv, options.k, options.v));
          ctx.stats.with([&](ServerStats& s) { reset_server_stats(s, served_model_name(ctx, path)); });
          std::vector<std::uint64_t> margins = TRY(parse_vram_margins(options.vram_margin, options.device));
          return hooks.calibrate(path, options, std::move(margins));
        }();
        if (!calibrated) {
          TRY(load_failed(calibrated.error()));
          continue;
        }
      }
    }

    auto loaded = hooks.load(ctx, options, path);
    if (!loaded) {
      TRY(load_failed(loaded.error()));
      continue;
    }
    // Only a finished load gives up the way back. Cleared any earlier, a failure would leave
    // nothing to restore.
    previous.reset();
    restoring = false;
    std::optional<LoadedModel> model(std::move(*loaded));
    // The client of the load request is answered only now, when the model is ready. The socket is
    // then dropped, so that a later failure in another round is not answered on it.
    if (load_socket) {
      answer_loaded(*load_socket, model->name);
      load_socket.reset();
    }
    ModelServerOutcome out = hooks.serve(&*model);
    while (refused(out)) out = hooks.serve(&*model);

    // The stats let go of the model before its engine is destroyed, so the front stops reporting
    // it first. The run's figures are printed while the runner still exists.
    ctx.stats.with([](ServerStats& s) { reset_server_stats(s, std::nullopt); });
    if (auto r = print_run_stats(model->runner); !r) server_log(ctx, fmt::format("{:#}", r.error()));
    // Frees this model before the next one is loaded, so the two do not have to fit in memory
    // together.
    model.reset();  // the engine, then the tokenizer and the model files

    switch (out.kind) {
      case ModelServerOutcome::Kind::Load:
        previous = path;
        next = std::move(out.load->model_path);
        load_socket = std::move(out.load->socket);
        break;
      case ModelServerOutcome::Kind::AutoUnloaded:
        server_log(ctx, fmt::format("unloaded {} after {} s without a chat request", path,
                                    ctx.auto_unload ? ctx.auto_unload->count() : 0));
        // `next` stays empty here, so the following round waits without a model while the path is
        // kept for the next chat request.
        mark_server_unloaded(ctx, path, explicit_ctx());
        ctx.remembered_model.put(path);
        break;
      case ModelServerOutcome::Kind::Switch:
        previous = path;
        ctx.remembered_model.put(path);
        next = std::move(out.target->path);
        break;
      case ModelServerOutcome::Kind::Stopped:
        return {};
    }
  }
}

void open_in_browser(const std::string& url) {
  // Started without waiting for it; the child is reaped by nobody only when
  // it outlives the server, which then ends anyway.
  pid_t pid = 0;
  // `posix_spawnp` takes its arguments as `char*` but does not change them, so the casts are
  // sound. The address goes over as a single argument with no shell between, so its characters
  // need no quoting.
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  // The browser starts with the default signal dispositions (this process
  // ignores SIGPIPE).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without this flag the signal set given above is ignored, and the browser would inherit the
  // ignored SIGPIPE.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // The error number is the return value, not `errno`, so `rc` is what gets reported.
  const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) log_line(fmt::format("could not open a browser ({}); open {}", io_error(rc), url));
}

namespace {

bool loopback_host(std::string_view host) {
  const std::string h = normalize_host(host);
  return h == "localhost" || h.starts_with("127.") || h == "[::1]" || h == "::1";
}

// The host part of "host:port" or "[v6]:port".
std::string host_of(std::string_view addr) {
  // Cuts at the last colon because an IPv6 host has colons of its own: "[::1]:8080" gives "[::1]".
  // Text without a colon is returned whole.
  const std::size_t colon = addr.rfind(':');
  return std::string(colon == std::string_view::npos ? addr : addr.substr(0, colon));
}

}  // namespace

// Sets up one run and stays in it until the model loop ends. The options are checked first, so a
// bad one fails before the address is bound or any thread runs.
Result<void> run_serve(cli::Serve& cmd, std::span<const FamilyEntries> families) {
  const EnvLookup env = [](const char* name) { return run_switch(name); };
  // A write to a connection the client has closed would otherwise end the whole process by
  // SIGPIPE; now it fails as an ordinary write error.
  ignore_broken_pipes();
  TRY(kv_type_pair(cmd.engine.kv, cmd.engine.k, cmd.engine.v));
  TRY(family_env_defaults(cmd.engine, process_args()));
  ServeSetup setup = TRY(check_serve_options(cmd, env));
  const Hosting& h = cmd.hosting;

  auto ctx = std::make_shared<ServerContext>();
  ctx->listen_host = host_of(cmd.addr);
  ctx->allowed_hosts = setup.allowed_hosts;
  ctx->models_dir = cmd.models_dir ? *cmd.models_dir : TRY(default_models_dir());
  ctx->slot_save_path = h.slot_save_path;
  ctx->alias = h.alias;
  ctx->max_tokens = h.max_tokens;
  if (h.auto_unload) ctx->auto_unload = std::chrono::seconds(*h.auto_unload);
  ctx->keys = std::make_shared<KeyStore>(ApiKeys{setup.admin_key, setup.customers});
  ctx->usage_path = TRY(usage_json_path());
  if (h.usage_log) ctx->usage_log = TRY(UsageLog::open(*h.usage_log));
  if (!h.cors_origin.empty()) set_cors_origins(h.cors_origin);
  // One MCP registry for the whole run; its servers start when the chat page first asks.
  auto mcp = std::make_shared<McpState>(TRY(mcp_config_path(cmd.mcp)));
  ctx->outside = outside_services(mcp);
  ctx->families = families;
  // The span is captured by value, which copies only its pointer and length. The entries behind it
  // must outlive the context.
  ctx->check_model = [families](const std::string& path) {
    return check_model_file(path, EngineRequest{.command = "serve", .use = ArchUse::Serve, .families = families});
  };
  install_chat_routes(*ctx);
  install_model_routes(*ctx);

  auto listener = listen_on(cmd.addr);
  if (!listener) {
    const std::string url = fmt::format("http://{}/", cmd.addr);
    const Error& e = listener.error();
    // With the browser asked for, an address already in use is taken to mean that a server runs
    // there: its page is opened and the command ends without an error.
    if (cmd.open && e.full().find("in use") != std::string::npos) {
      open_in_browser(url);
      return {};
    }
    return fail(std::move(listener.error()));
  }
  // The address with the port bound (port 0 takes a free one).
  std::string shown = cmd.addr;
  if (auto port = local_port(*listener); port && cmd.addr.ends_with(":0"))
    shown = fmt::format("{}:{}", cmd.addr.substr(0, cmd.addr.size() - 2), *port);
  const std::string url = fmt::format("http://{}/", shown);

  const bool keys = setup.admin_key || !setup.customers.empty();
  if (!keys && !loopback_host(ctx->listen_host))
    log_line(fmt::format("warning: no API key on {}: anyone who can reach this address can use the server (set "
                         "--api-key; see docs/HOSTING.md)",
                         shown));
  for (const std::string& o : h.cors_origin)
    if (o == "*" && !keys) {
      log_line("warning: --cors-origin * without API keys lets every web page use this server (set --api-key; see "
               "docs/HOSTING.md)");
      break;
    }

  start_update_check();
  decode_progress_on().store(true);
  start_progress_reporter();
  // The accept side and the stop watcher each get a copy of the sender; the receiver stays on this
  // thread and is read by the model server.
  auto [sender, receiver] = make_channel<IncomingRequest>();
  install_stop_signals();
  AcceptContext accept;
  accept.max_per_key = setup.max_per_key;
  accept.sender = sender;
  accept.listen_host = ctx->listen_host;
  accept.allowed_hosts = ctx->allowed_hosts;
  accept.key_file = setup.key_file;
  accept.start_time = ctx->start_time;
  accept.listener = std::move(*listener);
  accept.waiting = ctx->waiting;
  accept.keys = ctx->keys;
  accept.per_key = ctx->per_key;
  accept.hooks = books_front_hooks(ctx);
  accept.max_waiting = setup.max_waiting;
  accept.no_webui = h.no_webui;
  // One table shared with the watcher, so that both sides see the same open connections.
  accept.connections = std::make_shared<ConnectionTable>();
  StopWatcher watcher;
  watcher.waiting = ctx->waiting;
  watcher.connections = accept.connections;
  watcher.refuse_waiting = [ctx, queue = sender] { refuse_waiting_requests(*ctx, queue); };
  // The stdio MCP servers end with the run also when the watcher ends it.
  watcher.exit = [mcp] {
    stop_mcp_servers(*mcp, kMcpStopGrace);
    // `_Exit` runs no destructors or exit handlers and does not flush the standard streams, so
    // buffered output is flushed by hand. The MCP servers are stopped before it for the same
    // reason.
    std::fflush(nullptr);
    std::_Exit(0);
  };
  TRY(start_server_threads(std::move(accept), std::move(watcher)));

  log_line(fmt::format("listening on {} (models folder: {})", bold_then_dim(url), ctx->models_dir));
  if (cmd.open) open_in_browser(url);

  // A reference, not a copy: settings that come with a load request change these options, and they
  // stay changed for the models served after it.
  Engine& options = cmd.engine;
  ModelLoopHooks hooks;
  hooks.load = load_served_model;
  hooks.check = ctx->check_model;
  ModelServerHooks server_hooks;
  server_hooks.engine_loop = serve_engine_loop;
  hooks.serve = [&](LoadedModel* m) { return run_model_server(*ctx, receiver, m, options, server_hooks); };
  // Without a model on the command line the loop starts by waiting with none loaded. The result is
  // kept rather than returned at once, so the MCP servers are stopped after a failed run too.
  Result<void> ran = run_model_loop(*ctx, options, cmd.model, hooks);
  // However the run ends, the stdio MCP servers end with it.
  stop_mcp_servers(*mcp, kMcpStopGrace);
  return ran;
}

}  // namespace torvex

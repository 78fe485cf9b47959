/*
 * Takes a parsed request from its socket to a written answer. run_request_thread calls
 * route_request_guarded, which turns an exception into a 500, around route_request, which checks
 * host, key, content type and the key's rights before dispatch picks a handler. Handlers receive
 * what they need in a RouteCall and write their own answer; some of them are looked up in the
 * context's route table. A model load asked for by a route is left in `pending` and published only
 * after the request has given up its slot and permit.
 */
#include "serve/router.hpp"

#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "base/device_lost.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/settings.hpp"
#include "http/checks.hpp"
#include "saved_state/slot_files.hpp"

namespace torvex {

void server_log(const ServerContext& ctx, std::string_view line) {
  if (ctx.log) ctx.log(line);
  else log_line(line);
}

// Both parts are views into `target` and last only as long as it does. "/a?" gives an empty query,
// while "/a" gives none.
std::pair<std::string_view, std::optional<std::string_view>> split_route_path(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, q), target.substr(q + 1)};
}

// The first "action=" pair wins and its value is returned as written, without percent-decoding:
// "x=1&action=save" gives "save". The match is on the start of a pair, so "xaction=save" is passed
// over.
std::optional<std::string_view> query_action(std::string_view query) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("action=")) return pair.substr(7);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

Result<void> write_bad_request(const Socket& s, std::string_view text, bool stream_open) {
  return write_json_response(stream_open, s, "400 Bad Request", error_json(text, "invalid_request_error"));
}

std::optional<std::string> take_repo_field(JsonValue value) {
  const JsonValue* repo = value.find("repo");
  if (!repo || !repo->as_string()) return std::nullopt;
  // The string is copied out, because `repo` points into `value`, which ends with this call.
  return *repo->as_string();
}

Result<JsonValue> json_string_value(std::string_view bytes) {
  if (!utf8_valid(bytes)) return fail("stream did not contain valid UTF-8");
  return JsonValue(std::string(bytes));
}

std::string model_stem_name(std::string_view path) {
  std::string_view name = path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || !path.ends_with(name)) return "torvex";
  // Only the last extension is cut: "a.b.gguf" becomes "a.b". A leading dot is kept, so ".gguf"
  // does not become empty, and ".." is left whole since cutting at its last dot would leave ".".
  if (name != "..") {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  }
  // A file name may hold any bytes, but this name must be valid UTF-8 to be used as text, so
  // others get the fixed name.
  if (!utf8_valid(name)) return "torvex";
  return std::string(name);
}

std::string served_model_name(const ServerContext& ctx, std::string_view path) {
  if (ctx.alias) return *ctx.alias;
  return model_stem_name(path);
}

namespace {

constexpr std::string_view kChatRoutes[] = {"/v1/chat/completions", "/v1/messages", "/v1/messages/count_tokens"};
// The only paths open to a key that is not an admin key. They are compared with the path without
// its query.
constexpr std::string_view kCustomerRoutes[] = {"/v1/chat/completions", "/v1/messages", "/v1/messages/count_tokens",
                                                "/v1/models", "/tokenize", "/detokenize"};

bool one_of(std::string_view s, std::span<const std::string_view> set) {
  for (std::string_view x : set)
    if (x == s) return true;
  return false;
}

}  // namespace

// Tells before routing whether a request is chat work, by the same host, key and content type
// tests that route_request makes, so a request that would be refused with 401, 403 or 415 does not
// count. Keep the two in step.
bool is_generation_route(ServerContext& ctx, const HttpRequest& req) {
  if (req.method != "POST" || !req.json_body) return false;
  if (!one_of(split_route_path(req.path).first, kChatRoutes)) return false;
  const ApiKeys keys = ctx.keys->snapshot();
  if (keys_configured(keys)) return check_bearer_key(keys, req.authorization).has_value();
  return host_allowed(req.host, ctx.listen_host, ctx.allowed_hosts);
}

void refuse_waiting_requests(ServerContext& ctx, const RequestSender& queue) {
  // Requests that do not match stay in the queue and are still served. The refusals are written
  // after the queue call has returned, since each may wait on a slow client.
  std::vector<IncomingRequest> refused =
      queue.take_back_if([&](const IncomingRequest& in) { return is_generation_route(ctx, in.request); });
  for (IncomingRequest& in : refused) refuse_for_stop(ctx, std::move(in));
}

void refuse_for_stop(ServerContext& ctx, IncomingRequest in) {
  server_log(ctx, fmt::format("request {}: the server is stopping, answered 503", in.request_number));
  write_early_refusal(std::move(in.socket), EarlyRefusal::Stopping);
}

bool has_calibration_file(ServerContext& ctx, const std::vector<std::uint64_t>& devices, const std::string& model) {
  // The name is copied out inside `with`, so the file lookup below runs outside that access to the
  // statistics.
  const std::string gpu = ctx.stats.with([](ServerStats& s) { return s.gpu_name; });
  const Result<std::string> path = calibration_file_path(model, gpu, devices);
  std::error_code ec;
  // The error_code form does not throw on a file system error; such an error, like a failed path,
  // counts as no file.
  return path && std::filesystem::exists(*path, ec) && !ec;
}

// ---- Token and slot routes -----------------------------------------------------

namespace {

Result<bool> read_flag(const JsonValue& body, std::string_view name) {
  const JsonValue* v = body.find(name);
  // A missing member and an explicit null both mean false; a value of another type is an error
  // instead of being converted.
  if (!v || v->is_null()) return false;
  if (auto b = v->as_bool()) return *b;
  return fail("{}: not a boolean", name);
}

}  // namespace

Result<JsonValue> tokenize_request(const ModelTokenizer& tokenizer, std::string_view body) {
  JsonValue v = TRY(json_read(body));
  const JsonValue* content = v.find("content");
  if (!content || !content->as_string()) return fail("content: a string is required");
  const bool add_special = TRY(read_flag(v, "add_special"));
  std::vector<std::uint32_t> ids = TRY(tokenizer.encode(*content->as_string()));
  if (add_special) {
    // A tokenizer without a BOS id leaves the ids as they are, even when the flag is set.
    if (auto bos = tokenizer.bos_id()) ids.insert(ids.begin(), *bos);
  }
  const bool with_pieces = TRY(read_flag(v, "with_pieces"));
  // Reserved up front: a long text has hundreds of thousands of ids.
  JsonValue::Array tokens;
  tokens.reserve(ids.size());
  if (!with_pieces) {
    for (std::uint32_t id : ids) tokens.emplace_back(id);
  } else {
    const std::vector<std::string>& pieces = tokenizer.token_pieces();
    for (std::uint32_t id : ids) {
      // An id past the end of the piece table gives an empty piece instead of reading out of
      // bounds.
      const std::string_view bytes = id < pieces.size() ? std::string_view(pieces[id]) : std::string_view();
      JsonValue piece;
      if (utf8_valid(bytes)) {
        piece = JsonValue(std::string(bytes));
      } else {
        // One token can hold part of a multi-byte character, which a JSON string cannot carry. Its
        // bytes are listed as numbers: the first byte of "é" alone gives [195].
        piece = JsonValue::array();
        for (unsigned char c : bytes) piece.push_back(static_cast<unsigned>(c));
      }
      JsonValue entry = JsonValue::object();
      entry.set("id", id);
      entry.set("piece", std::move(piece));
      tokens.push_back(std::move(entry));
    }
  }
  JsonValue answer = JsonValue::object();
  answer.set("tokens", JsonValue(std::move(tokens)));
  return answer;
}

Result<JsonValue> detokenize_request(const ModelTokenizer& tokenizer, std::string_view body) {
  JsonValue v = TRY(json_read(body));
  std::vector<std::uint32_t> ids;
  const JsonValue* tokens = v.find("tokens");
  // A missing or null "tokens" is no error and decodes an empty list.
  if (tokens && !tokens->is_null()) {
    const auto* arr = tokens->as_array();
    if (!arr) return fail("tokens: an array of ids is required");
    const std::uint64_t vocab = tokenizer.vocab_size();
    for (const JsonValue& e : *arr) {
      const JsonNumber* n = e.as_number();
      // The kind test turns away negative and fractional numbers before `u` is read. With a
      // vocabulary of 32000, 31999 passes and 32000 is refused.
      if (!n || n->kind != JsonNumber::Kind::Unsigned || n->u >= vocab)
        return fail("tokens: {} is not a token id", json_compact(e));
      ids.push_back(static_cast<std::uint32_t>(n->u));
    }
  }
  JsonValue answer = JsonValue::object();
  answer.set("content", tokenizer.decode(ids));
  return answer;
}

namespace {

Result<void> write_error(const RouteCall& c, std::string_view status, std::string_view message,
                         std::string_view type) {
  return write_json_response(c.stream_open, c.socket, status, error_json(message, type));
}

Result<void> write_ok(const RouteCall& c, JsonValue value) {
  return write_json_response(c.stream_open, c.socket, "200 OK", std::move(value));
}

Result<void> no_model(const RouteCall& c) {
  return write_error(c, "503 Service Unavailable", "no model loaded", "server_error");
}

Result<void> token_route(RouteCall& c, bool encode) {
  if (!c.model || !c.model->tokenizer) return no_model(c);
  auto answer = encode ? tokenize_request(*c.model->tokenizer, c.request.body)
                       : detokenize_request(*c.model->tokenizer, c.request.body);
  if (!answer) return write_bad_request(c.socket, answer.error().full(), c.stream_open);
  return write_ok(c, std::move(*answer));
}

// A decimal unsigned 64-bit number, "+" allowed in front.
std::optional<std::uint64_t> parse_slot_id(std::string_view s) {
  // One plus sign is removed, so "+5" is 5, while "++5" fails on the second sign and "+" alone is
  // refused as empty.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tested before the multiplication, which would wrap unnoticed. With v at 1844674407370955161,
    // the digit 5 still fits and gives UINT64_MAX, but 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<JsonValue> run_slot_action(RouteCall& c, std::uint64_t slot, const std::string& action,
                                  const std::optional<std::string>& filename, const std::optional<std::string>& path) {
  // slot_route comes here only when the model has a runner: without one the kind counts as Own,
  // which is answered 501 first.
  Runner& runner = *c.model->runner;
  // A request thread holds only a link to the engine, so the action goes to the engine thread as a
  // job and this thread blocks until the reply. A send that fails and a reply that never comes
  // both mean the model is gone.
  if (auto* link = std::get_if<SlotLink>(&runner.engine)) {
    auto [reply, answer] = make_reply<Result<std::string>>();
    if (!link->jobs.send(SlotActionJob{slot, action, filename, path, c.identity.key_id, std::move(reply)}))
      return fail(model_gone_error());
    auto text = answer.wait();
    if (!text) return fail(model_gone_error());
    // Two layers of failure meet here: the wait itself was checked above, and TRY passes on the
    // error of the action.
    std::string body = TRY(std::move(*text));
    return json_read(body);
  }
  // Without a link the action runs directly on this thread and needs `slot_state`, which
  // slot_route has checked for the Gpu kind.
  SlotActionRequest req{filename, path.value_or(""), c.identity.key_id};
  return slot_save_restore(*c.model->slot_state, slot, action, req);
}

Result<void> slot_route(RouteCall& c) {
  // Checked before the model, so a server without the save folder answers 501 even when no model
  // is loaded.
  if (!c.ctx.slot_save_path)
    return write_error(c, "501 Not Implemented", "slot save and restore need --slot-save-path", "not_supported_error");
  if (!c.model) return no_model(c);
  // 7 is the length of "/slots/", which dispatch has matched before calling this.
  const std::optional<std::uint64_t> slot = parse_slot_id(c.route_path.substr(7));
  if (!slot) return write_bad_request(c.socket, fmt::format("bad slot id in {}", c.route_path), c.stream_open);
  const auto query = split_route_path(c.request.path).second;
  // A missing query or action becomes an empty string, which the last branch below refuses with a
  // 400.
  const std::string action(query ? query_action(*query).value_or("") : std::string_view());
  std::optional<std::string> filename, path;
  if (action == "save" || action == "restore") {
    auto body = json_read(c.request.body);
    // Unreadable JSON, a missing member and a member that is not a string all become an empty
    // name, and the name check decides on it.
    const JsonValue* name = body ? body->find("filename") : nullptr;
    std::string n = name && name->as_string() ? *name->as_string() : std::string();
    // Must come before the join below: std::filesystem drops the folder when the right side is an
    // absolute path, and ".." would lead out of it.
    if (!is_valid_name_part(n))
      return write_bad_request(c.socket, fmt::format("bad filename {}: a plain file name, no folders", n),
                               c.stream_open);
    path = (std::filesystem::path(*c.ctx.slot_save_path) / n).string();
    filename = std::move(n);
  } else if (action != "erase") {
    return write_bad_request(c.socket, fmt::format("action must be save, restore or erase, not {}", action),
                             c.stream_open);
  }
  const RunnerKind kind = c.model->runner ? runner_kind_of(*c.model->runner) : RunnerKind::Own;
  const bool has_slots = kind == RunnerKind::Slot || (kind == RunnerKind::Gpu && c.model->slot_state);
  if (!has_slots)
    return write_error(c, "501 Not Implemented", "slot save and restore are not available for this model",
                       "not_supported_error");
  auto answer = run_slot_action(c, *slot, action, filename, path);
  if (!answer) return write_bad_request(c.socket, answer.error().full(), c.stream_open);
  return write_ok(c, std::move(*answer));
}

// A route of the table whose body another module installs.
Result<void> installed_route(RouteCall& c, std::string_view method) {
  const std::string key = fmt::format("{} {}", method, c.route_path);
  // The key is the method and the path without its query, such as "POST /v1/messages". An entry
  // holding an empty function is treated as absent, since calling it would throw.
  if (auto it = c.ctx.routes.find(key); it != c.ctx.routes.end() && it->second) return it->second(c);
  // Reached only when no handler is installed: a chat route then answers 503 without a model, and
  // 501 with one.
  if (!c.model && one_of(c.route_path, kChatRoutes)) return no_model(c);
  return write_error(c, "501 Not Implemented", fmt::format("{} is not available in this build yet", key),
                     "not_supported_error");
}

// The methods a known path takes (the front's own routes included), as an
// Allow value; none for a path that is no route.
std::optional<std::string_view> allowed_methods(std::string_view path) {
  static constexpr std::string_view kGet[] = {"/", "/health", "/metrics", "/api/stats", "/api/mcp",
                                              "/v1/models", "/props", "/api/models"};
  static constexpr std::string_view kPost[] = {"/api/load", "/api/hf/files", "/api/download/cancel", "/tokenize",
                                               "/detokenize", "/api/mcp/call", "/api/mcp/reload"};
  if (path == "/api/download") return "GET, POST";
  if (one_of(path, kGet) || path.starts_with("/katex/")) return "GET";
  if (one_of(path, kPost) || one_of(path, kChatRoutes) || path.starts_with("/slots/")) return "POST";
  return std::nullopt;
}

Result<void> dispatch(RouteCall& c) {
  const std::string& method = c.request.method;
  const std::string_view path = c.route_path;
  // Decides on 405 before any handler runs. POST on "/health" gets "Allow: GET", and DELETE on a
  // known path gets 405 as well. "GET, POST" equals neither single method, so both pass. An
  // unknown path has no Allow value and goes on to the 404.
  if (const auto allow = allowed_methods(path);
      allow && !((method == "GET" && *allow != "POST") || (method == "POST" && *allow != "GET"))) {
    const std::string body = json_compact(error_json(
        fmt::format("{} does not take {}; use {}", path, method, *allow), "invalid_request_error"));
    return write_response(c.socket, "405 Method Not Allowed", "application/json", body,
                          fmt::format("Allow: {}\r\n", *allow));
  }
  // Known paths without a branch here, such as GET "/health", also end in the 404 at the bottom.
  if (method == "GET") {
    if (path == "/api/models" || path == "/api/download") return installed_route(c, method);
  } else if (method == "POST") {
    if (path == "/api/load" || path == "/api/hf/files") return installed_route(c, method);
    if (path.starts_with("/slots/")) return slot_route(c);
    if (path == "/tokenize") return token_route(c, true);
    if (path == "/detokenize") return token_route(c, false);
    if (path == "/api/download" || path == "/v1/messages" || path == "/api/download/cancel" ||
        one_of(path, kChatRoutes))
      return installed_route(c, method);
  }
  return write_error(c, "404 Not Found", fmt::format("no route {} {}", method, c.request.path), "not_found");
}

}  // namespace

// The order of the checks decides which error a client sees: bad request, then host, key, content
// type and the rights of the key, and only then the route. Each refusal returns the result of its
// write, so a refusal that was sent is not an error to the caller.
Result<void> route_request(Socket& socket, Result<HttpRequest> request, ServedModel* model, const Engine& options,
                           ServerContext& ctx, std::uint64_t request_number, std::optional<PendingLoad>& pending) {
  // Closed at the end, but left open for the guard when a route throws.
  struct CloseAtEnd {
    Socket& s;
    // Comparing counts, rather than testing for any live exception, also works if this function is
    // called while another exception is already unwinding.
    int unwinding = std::uncaught_exceptions();
    ~CloseAtEnd() {
      if (std::uncaught_exceptions() == unwinding) s.close();
    }
  } close_at_end{socket};

  if (!request) {
    (void)write_bad_request(socket, request.error().full());
    // The client has its 400, and the error is still returned so that the caller can log it.
    return fail(std::move(request.error()));
  }
  const HttpRequest& req = *request;
  // Settled before the checks below answer: if the waiting client already has an open event
  // stream, their refusals must go out as events, because a second response head would corrupt the
  // stream.
  const bool stream_open = req.keep_alive ? notify_state_waiters(req.keep_alive->state()) : false;

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned cast below.
  if (since_epoch.count() < 0) return fail("the system clock is before 1970");
  const auto created = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

  // One snapshot serves all the checks, so a change of keys during the request cannot make them
  // disagree.
  const ApiKeys keys = ctx.keys->snapshot();
  const auto refuse = [&](std::string_view status, std::string_view message, std::string_view type) {
    return write_json_response(stream_open, socket, status, error_json(message, type));
  };
  // The Host header is compared only on a server without keys.
  if (!keys_configured(keys) && !host_allowed(req.host, ctx.listen_host, ctx.allowed_hosts))
    return refuse("403 Forbidden", "bad Host header: name this host with --allowed-hosts, or set --api-key",
                  "forbidden");
  const std::optional<KeyIdentity> identity = check_bearer_key(keys, req.authorization);
  if (!identity) return refuse("401 Unauthorized", "missing or wrong API key", "invalid_api_key");
  if (req.method == "POST" && !req.json_body)
    return refuse("415 Unsupported Media Type", "Content-Type must be application/json", "invalid_request_error");
  const std::string_view route_path = split_route_path(req.path).first;
  // Tested before dispatch, so such a key gets 403 even for a path that does not exist.
  if (!identity->is_admin && !one_of(route_path, kCustomerRoutes))
    return refuse("403 Forbidden",
                  "this key may use only /v1/chat/completions, /v1/messages (and count_tokens), /v1/models, "
                  "/tokenize and /detokenize",
                  "permission_error");

  // `route_path` is a view into the request's path, so the request must stay alive and unchanged
  // until dispatch returns.
  RouteCall call{socket, req, model, options, ctx, *identity, request_number, created, pending, stream_open, route_path};
  auto result = dispatch(call);
  return result;  // a socket handed over as a PendingLoad was moved out: closing it here does nothing
}

Result<void> route_request_guarded(Socket& socket, Result<HttpRequest> request, ServedModel* model,
                                   const Engine& options, ServerContext& ctx, std::uint64_t request_number,
                                   std::optional<PendingLoad>& pending) {
  // Remembered so that the handler below can tell whether an answer was begun. If this thread sent
  // anything since, a 500 head would land in the middle of that answer, so the socket is just
  // closed.
  const std::uint64_t sent_before = bytes_sent_by_this_thread();
  try {
    return route_request(socket, std::move(request), model, options, ctx, request_number, pending);
  } catch (...) {
    if (socket.valid() && bytes_sent_by_this_thread() == sent_before)
      (void)write_json_response(false, socket, "500 Internal Server Error", error_json("panicked", "server_error"));
    // Needed here because route_request leaves the socket open when it is left by an exception.
    socket.close();
    return fail(panicked_error());
  }
}

void run_request_thread(RequestThreadArgs args) {
  ServerContext& ctx = *args.ctx;
  IncomingRequest in = std::move(args.incoming);
  // Must be worked out before the request is moved into the routing call below.
  const bool generation = is_generation_route(ctx, in.request);
  SlotLink link;
  link.jobs = args.jobs;
  // Held in an optional so that it can be destroyed before the function ends. `model` points into
  // it and must not be used after the reset.
  std::optional<Runner> runner = slot_runner(std::move(link));
  ServedModel model{args.model_name, args.model_path, &*runner, args.tokenizer, args.format, nullptr, nullptr};
  std::optional<PendingLoad> pending;
  Result<void> result =
      route_request_guarded(in.socket, std::move(in.request), &model, *args.options, ctx, in.request_number, pending);
  // The slot goes back to the engine thread with the request's end, however
  // it ended (a client that left included).
  if (auto* held = std::get_if<SlotLink>(&runner->engine); held && held->holds_slot) {
    // Cleared before the release is sent, so that nothing that reads the flag later gives the same
    // slot back twice.
    held->holds_slot = false;
    (void)held->jobs.send(ReleaseJob{held->slot_index});
  }
  // The runner, permit and waiting unit go before the pending load is published, so whoever takes
  // up the load does not find this request still holding them.
  runner.reset();
  in.permit.reset();
  in.waiting.give_back();
  if (!result) {
    // Logged first, since the next call may end the process.
    server_log(ctx, fmt::format("request {}: {:#}", in.request_number, result.error()));
    exit_if_device_lost(result.error());
  }
  if (pending) ctx.pending_load.put(std::move(pending));
  // Set for failed chat requests too, and at the end of the request rather than its start.
  if (generation) ctx.last_generation.put(std::chrono::steady_clock::now());
  // Comes last, so a thread that sees the count drop also finds the pending load and the time
  // already stored.
  if (args.running) args.running->fetch_sub(1);
}

}  // namespace torvex

/*
 * Builds the content answers behind one dispatcher, `answer_front_content`, whose return value
 * tells the front whether the request is finished. Answers that report the model first copy its
 * state out of `ctx.stats` in one step, so the JSON is built from a single consistent snapshot. A
 * true return means a response was attempted and the call's waiting unit was passed on or given
 * back; a false return leaves socket and unit untouched, so the request can go on. MCP calls run
 * to their end on the calling thread before anything is written.
 */
#include "serve/front_routes.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "http/checks.hpp"
#include "serve/model_routes.hpp"
#include "serve/web_files.hpp"

namespace torvex {

namespace {

// Seconds since 1970. A clock set before then gives 0, because casting a negative count to
// unsigned would wrap to a huge number.
std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A copy of the model fields taken together, used after the access to `ctx.stats` has ended.
// `path` is copied even when the model is unloaded, so only `name` tells whether one is loaded.
struct ModelSeen {
  std::optional<std::string> name;  // present while a model is loaded
  std::string path;
  std::uint64_t ctx = 0;
  std::optional<std::uint64_t> ctx_train;
  std::uint64_t slots = 0;
  bool loading = false;  // the context is not known yet
};

ModelSeen model_seen(ServerContext& ctx) {
  return ctx.stats.with([](ServerStats& s) {
    return ModelSeen{s.unloaded ? std::nullopt : s.model, s.model_path, s.ctx, s.ctx_train, s.slots, s.loading};
  });
}

// An unknown value becomes JSON null, which keeps it apart from a real 0.
JsonValue optional_number(const std::optional<std::uint64_t>& v) { return v ? JsonValue(*v) : JsonValue(); }

// The context size, null while the model loads.
JsonValue seen_context(const ModelSeen& seen) { return seen.loading ? JsonValue() : JsonValue(seen.ctx); }

void log_to(const ConnectionContext& c, std::string_view line) {
  if (c.log) c.log(line);
  else log_line(line);
}

void answer_mcp(ServerContext& ctx, FrontCall& call) {
  const Socket& socket = call.connection.socket;
  const HttpRequest& req = call.request;
  // The query is cut off before comparing: "/api/mcp/reload?x=1" gives "/api/mcp/reload". Without
  // a '?', `find` returns npos and `substr` keeps the whole path.
  const std::string_view route = std::string_view(req.path).substr(0, req.path.find('?'));
  OutsideServices& out = ctx.outside;
  if (route == "/api/mcp" || route == "/api/mcp/reload") {
    JsonValue status = out.start_mcp_servers ? out.start_mcp_servers(route != "/api/mcp")
                                             : unavailable_outside_services().start_mcp_servers(false);
    write_front_json(socket, call.waiting, std::move(status), "200 OK");
    return;
  }
  auto parsed = json_read(req.body);
  const JsonValue body = parsed ? std::move(*parsed) : JsonValue();
  // A field that is missing or not a string reads as empty, so a malformed body still reaches the
  // tool call, which then decides the outcome.
  const auto text = [&](std::string_view name) {
    const JsonValue* v = body.find(name);
    return v && v->as_string() ? *v->as_string() : std::string();
  };
  const std::string server = text("server");
  const std::string tool = text("tool");
  const JsonValue* a = body.find("arguments");
  // Anything but an object, such as a list or a missing field, is replaced by an empty object, so
  // the tool call can rely on the type.
  const JsonValue arguments = a && a->is_object() ? *a : JsonValue::object();
  const std::uint64_t number = call.connection.request_number;
  log_to(call.connection, fmt::format("request {}: mcp {} {}", number, server, tool));
  ToolCallOutcome outcome = out.run_chat_tool_call ? out.run_chat_tool_call(server, tool, arguments)
                                                   : unavailable_outside_services().run_chat_tool_call(server, tool, arguments);
  // A result wins even if an error is set as well. Without one, an unknown server is answered 404
  // and any other failure 502; an outcome with neither result nor error gets a generic message.
  if (outcome.result) {
    write_front_json(socket, call.waiting, std::move(*outcome.result), "200 OK");
    return;
  }
  const Error e = outcome.error ? *outcome.error : Error("the tool gave no result");
  log_to(call.connection, fmt::format("request {}: mcp {} {}: {:#}", number, server, tool, e));
  if (outcome.unknown_server)
    write_front_json(socket, call.waiting, error_json(e.full(), "not_found"), "404 Not Found");
  else
    write_front_json(socket, call.waiting, error_json(e.full(), "server_error"), "502 Bad Gateway");
}

// The length is that of the same view sent as the body, so header and content agree. Send failures
// are ignored: the client may have left, and the unit has to go back either way.
void answer_page(FrontCall& call) {
  const Socket& socket = call.connection.socket;
  const std::string_view page = chat_page();
  const std::string cors = take_peer_cors(socket);
  (void)send_all(socket, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nX-Frame-Options: "
                                     "DENY\r\nContent-Security-Policy: frame-ancestors 'none'\r\nContent-Length: "
                                     "{}\r\nConnection: close\r\n{}\r\n",
                                     page.size(), cors));
  (void)send_all(socket, page);
  call.waiting.give_back();
}

// Requires a path that starts with "/katex/", since `substr` throws on a shorter one. The rest
// must equal an asset name exactly: "/katex/a/b.css" looks for "a/b.css". No file system is
// touched, so a name outside the table simply finds nothing.
bool answer_katex(FrontCall& call) {
  const std::string_view name = std::string_view(call.request.path).substr(std::string_view("/katex/").size());
  for (const WebFile& f : katex_assets()) {
    if (f.name != name) continue;
    const Socket& socket = call.connection.socket;
    (void)take_peer_cors(socket);  // no CORS block on these files
    (void)send_all(socket, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nCache-Control: max-age=31536000, "
                                       "immutable\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                       f.mime, f.bytes.size()));
    (void)send_all(socket, f.bytes);
    call.waiting.give_back();
    return true;
  }
  return false;
}

}  // namespace

// The served model comes first and is the one entry with `meta`. Admins also get the models found
// by `list_models`; other keys see an empty list while nothing is loaded.
JsonValue client_models_json(ServerContext& ctx, const KeyIdentity& who, std::uint64_t now) {
  const ModelSeen seen = model_seen(ctx);
  JsonValue data = JsonValue::array();
  const auto entry = [&](const std::string& id) {
    JsonValue m = JsonValue::object();
    m.set("created", now);
    m.set("id", id);
    m.set("object", "model");
    m.set("owned_by", "torvex");
    return m;
  };
  if (seen.name) {
    JsonValue m = entry(*seen.name);
    JsonValue meta = JsonValue::object();
    meta.set("n_ctx", seen_context(seen));
    meta.set("n_ctx_train", optional_number(seen.ctx_train));
    m.set("meta", std::move(meta));
    data.push_back(std::move(m));
  }
  if (who.is_admin) {
    std::set<std::string, std::less<>> added;
    for (const ModelEntry& e : list_models(ctx)) {
      std::string id = model_stem_name(e.path);
      // Two files with the same stem would give the same id, so the second is dropped, as is a
      // file whose stem is the served model's name.
      if ((seen.name && id == *seen.name) || (seen.name && id == seen.path) || added.contains(id)) continue;
      added.insert(id);
      data.push_back(entry(id));
    }
  }
  JsonValue body = JsonValue::object();
  body.set("data", std::move(data));
  body.set("object", "list");
  return body;
}

JsonValue props_json(ServerContext& ctx, const KeyIdentity& who) {
  const ModelSeen seen = model_seen(ctx);
  JsonValue body = JsonValue::object();
  body.set("build_info", fmt::format("{} {}", kProgramName, kProgramVersion));
  JsonValue defaults = JsonValue::object();
  defaults.set("n_ctx", seen_context(seen));
  defaults.set("params", JsonValue::object());
  body.set("default_generation_settings", std::move(defaults));
  if (who.is_admin) {
    body.set("model_alias", seen.name ? *seen.name : seen.path);
    body.set("model_path", seen.path);
  } else {
    // Where the model lies on this computer is the operator's business.
    body.set("model_alias", seen.name ? JsonValue(*seen.name) : JsonValue(nullptr));
    body.set("model_path", nullptr);
  }
  body.set("n_ctx_train", optional_number(seen.ctx_train));
  body.set("role", "model");
  // A slot count of 0 is reported as 1, so clients never read a total of zero.
  body.set("total_slots", std::max<std::uint64_t>(seen.slots, 1));
  return body;
}

bool answer_front_content(ServerContext& ctx, FrontRoute route, FrontCall& call) {
  const Socket& socket = call.connection.socket;
  switch (route) {
    case FrontRoute::Models:
      // Without an identity the key has not been checked yet, so the request goes on instead of
      // being answered.
      if (!call.identity) return false;
      write_front_json(socket, call.waiting, client_models_json(ctx, *call.identity, unix_now()), "200 OK");
      return true;
    case FrontRoute::Props:
      if (!call.identity) return false;
      write_front_json(socket, call.waiting, props_json(ctx, *call.identity), "200 OK");
      return true;
    case FrontRoute::Mcp:
      answer_mcp(ctx, call);
      return true;
    case FrontRoute::Page:
      answer_page(call);
      return true;
    case FrontRoute::Katex:
      return answer_katex(call);
    default:
      return false;
  }
}

}  // namespace torvex

/*
 * Answers the model management requests and decides when a generation request calls for another
 * model. Handlers read the JSON body leniently, check its fields and write either a JSON result or
 * a JSON error. A load is not carried out here: `load_route` leaves the socket and the chosen path
 * in `c.pending` for the serve loop. A download runs on a detached thread that shares one
 * mutex-guarded progress record with the start, status and cancel handlers. The model list is
 * rebuilt at each use, while the results of checking its files are kept in `ctx.file_checks`
 * between calls.
 */
#include "serve/model_routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/settings.hpp"
#include "engine/settle.hpp"
#include "http/checks.hpp"
#include "outside/hub.hpp"
#include "serve/respond.hpp"

namespace torvex {

namespace fs = std::filesystem;

namespace {

// Compares part by part without touching the disk: "/m//a" equals "/m/a", but a symbolic link and
// its target, or a path with "..", stay different.
bool same_path(std::string_view a, std::string_view b) { return fs::path(a) == fs::path(b); }

// A size that cannot be read counts as 0, so a file that has vanished still gets its row instead
// of an exception.
std::uint64_t file_bytes(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// The entry already in the list wins, so the order in which callers add their sources decides
// which id, flag and size a path keeps.
void add_unique(std::vector<ModelEntry>& out, ModelEntry e) {
  for (const ModelEntry& have : out)
    if (same_path(have.path, e.path)) return;
  out.push_back(std::move(e));
}

Result<void> write_error(const RouteCall& c, std::string_view status, std::string_view message,
                         std::string_view type) {
  return write_json_response(c.stream_open, c.socket, status, error_json(message, type));
}

Result<void> write_ok(const RouteCall& c, std::string_view status, JsonValue value) {
  return write_json_response(c.stream_open, c.socket, status, std::move(value));
}

// A text as a JSON string, so that any byte shows in a message.
std::string as_json_text(std::string_view text) { return json_compact(JsonValue(std::string(text))); }

std::string bad_repo_message(std::string_view repo) {
  return fmt::format("repo {}: give a repository name as owner/name (letters, digits, \"-\", \".\" and \"_\")",
                     as_json_text(repo));
}

// Text that does not parse becomes JSON null, so a broken body is treated like one whose fields
// are absent.
JsonValue body_or_null(std::string_view body) {
  auto parsed = json_read(body);
  return parsed ? std::move(*parsed) : JsonValue();
}

// A missing member and one that is no string both give the empty text; "model": 5 reads the same
// as no "model" at all.
std::string text_member(const JsonValue& body, std::string_view name) {
  const JsonValue* v = body.find(name);
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string();
}

JsonValue optional_number(const std::optional<std::uint64_t>& v) { return v ? JsonValue(*v) : JsonValue(); }

std::string join_margins(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// GET /api/models
Result<void> models_route(RouteCall& c) {
  std::optional<std::string> loading =
      c.ctx.loading_mark.with([](std::optional<ModelFile>& m) { return m ? std::optional(m->path) : std::nullopt; });
  std::vector<ModelEntry> entries = list_models(c.ctx);
  const std::optional<std::string> loaded = c.model ? std::optional(c.model->path) : std::nullopt;
  // Must come before `models_json`, which copies the `error` of each entry into its row.
  check_listed_models(c.ctx, entries, loaded);
  struct Seen {
    std::optional<std::uint64_t> ctx_train;
    bool family;
  };
  // Both values are taken in one access, so they describe the same state of the server.
  const Seen seen = c.ctx.stats.with([](ServerStats& s) { return Seen{s.ctx_train, s.family_engine}; });
  const Engine& o = c.options;
  JsonValue options = JsonValue::object();
  options.set("cache_ram", o.cache_ram);
  // True or false is given only for a loaded model on the GPU that no family engine runs; null
  // means that the question does not apply.
  if (c.model && !seen.family && o.gpu)
    options.set("calibrated", has_calibration_file(c.ctx, o.device, c.model->path));
  else
    options.set("calibrated", nullptr);
  options.set("chunk", optional_number(o.chunk));
  options.set("ctx", o.ctx);
  options.set("ctx_train", optional_number(seen.ctx_train));
  options.set("gpu", o.gpu);
  options.set("kv", o.kv);
  options.set("mtp", optional_number(o.mtp));
  options.set("vram_margin", join_margins(o.vram_margin));
  JsonValue body = JsonValue::object();
  body.set("dir", c.ctx.models_dir);
  body.set("models", models_json(entries, o, loaded, loading));
  body.set("options", std::move(options));
  return write_ok(c, "200 OK", std::move(body));
}

// POST /api/load
Result<void> load_route(RouteCall& c) {
  const JsonValue body = body_or_null(c.request.body);
  const std::string id = text_member(body, "model");
  const JsonValue* options = body.find("options");
  // The resulting engine is thrown away; this only tests whether the settings are acceptable. It
  // comes before the path check because that one remembers the path, so refused options leave the
  // model list unchanged.
  if (auto checked = engine_for_model_settings(c.options, options ? *options : JsonValue()); !checked)
    return write_error(c, "400 Bad Request", checked.error().full(), "invalid_request_error");
  std::optional<std::string> path;
  // A "path" that is not a string is ignored, and the lookup goes by id.
  if (const JsonValue* p = body.find("path"); p && p->as_string()) {
    path = *p->as_string();
    if (auto ok = check_model_path(c.ctx, *path); !ok)
      return write_error(c, "400 Bad Request", ok.error().full(), "invalid_request_error");
  }
  // The list has to be built after `check_model_path`: a path accepted just now is in
  // `extra_model_paths` and is found here even when it lies outside the models folder.
  const std::optional<ModelEntry> entry = find_model_entry(list_models(c.ctx), path, id);
  if (!entry)
    return write_error(c, "404 Not Found", fmt::format("no model {} in {}", id, c.ctx.models_dir), "not_found");

  JsonValue pending = options ? *options : JsonValue();
  if (const JsonValue* cal = body.find("calibrate"); cal && cal->as_bool() == true) {
    // Absent options are null at this point, and the calibrate member needs an object to go into.
    if (!pending.is_object()) pending = JsonValue::object();
    pending.set("calibrate", true);
  }
  c.ctx.pending_load_options.put(std::move(pending));
  // The socket moves out with the request, so nothing is written here and the plain success below
  // does not mean that the client has its answer.
  c.pending = PendingLoad{entry->path, std::move(c.socket)};
  return {};
}

// POST /api/hf/files
Result<void> hub_files_route(RouteCall& c) {
  const std::string repo = take_repo_field(body_or_null(c.request.body)).value_or("");
  if (!is_hub_repo_name(repo)) return write_error(c, "400 Bad Request", bad_repo_message(repo), "invalid_request_error");
  // A hub service that was not supplied becomes an error value, so it takes the same 502 path as a
  // lookup that failed.
  auto files = c.ctx.outside.hub_file_list ? c.ctx.outside.hub_file_list(repo)
                                           : Result<std::vector<ListedModel>>(fail("the model hub is not available"));
  if (!files) return write_error(c, "502 Bad Gateway", files.error().full(), "server_error");
  JsonValue out = JsonValue::object();
  out.set("files", hub_files_json(*files));
  return write_ok(c, "200 OK", std::move(out));
}

// Copying under the lock lets the caller build the JSON and write to a slow client without holding
// up the download thread.
DownloadProgress progress_copy(SharedDownload& d) {
  std::lock_guard lock(d.mutex);
  return d.progress;
}

// GET and POST /api/download, POST /api/download/cancel
Result<void> download_route(RouteCall& c) {
  SharedDownload& d = *c.ctx.download;
  return write_ok(c, "200 OK", download_progress_json(progress_copy(d)));
}

Result<void> start_download_route(RouteCall& c) {
  const JsonValue body = body_or_null(c.request.body);
  const std::string repo = text_member(body, "repo");
  const std::string file = text_member(body, "file");
  if (!is_hub_repo_name(repo)) return write_error(c, "400 Bad Request", bad_repo_message(repo), "invalid_request_error");
  if (!saved_file_name(file) || !hub_url_path(file))
    return write_error(c, "400 Bad Request",
                       fmt::format("file {}: give the path of a .gguf file in the repository (no empty, \".\" or "
                                   "\"..\" parts)",
                                   as_json_text(file)),
                       "invalid_request_error");
  std::shared_ptr<SharedDownload> d = c.ctx.download;
  DownloadProgress now;
  bool busy = false;
  {
    // The test and the claim share one lock, so two requests at once cannot both find the slot
    // free. Assigning a whole new record also puts cancel, done and total back to their defaults,
    // so nothing carries over from the previous download.
    std::lock_guard lock(d->mutex);
    busy = d->progress.running;
    if (!busy) d->progress = DownloadProgress{.repo = repo, .file = file, .running = true, .error = std::nullopt};
    now = d->progress;
  }
  if (busy) return write_error(c, "409 Conflict", "a download is already running", "conflict");
  OutsideServices services = c.ctx.outside;
  LogSink log = c.ctx.log;
  const std::string models_dir = c.ctx.models_dir;
  // The thread can outlive this call and its `RouteCall`, so it captures copies, and its copy of
  // the shared pointer keeps the progress record alive.
  const bool started = start_detached_thread([services, repo, file, models_dir, d, log] {
    download_thread(services, repo, file, models_dir, *d, log);
  });
  // Gives the claim back. Left at true, `running` would make later starts answer 409 although no
  // thread exists to clear it.
  if (!started) {
    std::lock_guard lock(d->mutex);
    d->progress.running = false;
    d->progress.error = "could not start the download thread";
    now = d->progress;
  }
  return write_ok(c, "202 Accepted", download_progress_json(now));
}

Result<void> cancel_download_route(RouteCall& c) {
  SharedDownload& d = *c.ctx.download;
  DownloadProgress now;
  {
    std::lock_guard lock(d.mutex);
    // Only raises a flag in the shared record and does not wait, so the reply can still show the
    // download as running.
    d.progress.cancel = true;
    now = d.progress;
  }
  return write_ok(c, "200 OK", download_progress_json(now));
}

// The top-level member names of a JSON object text (a body already known
// to parse), in order, repeats kept; none when the text is no object.
std::optional<std::vector<std::string>> top_level_names(std::string_view text) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // The extra step after a backslash passes over the escaped character, so the inner quote of
  // "a\"b" does not end the string. Without a closing quote the result is the text's length, which
  // ends the outer loop.
  const auto string_end = [&](std::size_t from) {  // index after the closing quote
    for (std::size_t k = from + 1; k < text.size(); ++k) {
      if (text[k] == '\\') ++k;
      else if (text[k] == '"') return k + 1;
    }
    return text.size();
  };
  skip_space();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  std::vector<std::string> names;
  // Depth 0 means directly inside the outer object, whose brace is already passed. In
  // {"a":{"model":1},"model":"x"} the first "model" is met at depth 1 and skipped; the comma back
  // at depth 0 expects a key again, so the names are a and model.
  int depth = 0;
  bool expect_key = true;
  while (i < text.size()) {
    const char ch = text[i];
    if (ch == '"') {
      const std::size_t end = string_end(i);
      if (depth == 0 && expect_key) {
        auto key = json_read(text.substr(i, end - i));
        if (key && key->as_string()) names.push_back(*key->as_string());
        expect_key = false;
      }
      // Jumping over the whole string keeps brackets and commas inside it from changing the depth
      // or the expected key.
      i = end;
      continue;
    }
    if (ch == '{' || ch == '[') ++depth;
    else if (ch == '}' || ch == ']') {
      if (depth == 0) break;
      --depth;
    } else if (ch == ',' && depth == 0) {
      expect_key = true;
    }
    ++i;
  }
  return names;
}

}  // namespace

bool is_current_model_name(std::string_view name, const ServerContext& ctx, std::string_view loaded_path) {
  return name == served_model_name(ctx, loaded_path) || name == model_stem_name(loaded_path);
}

std::vector<ModelEntry> list_models(ServerContext& ctx) {
  // The order of the sources matters because `add_unique` keeps the first entry: a loaded file
  // that also lies in the models folder keeps its folder id rather than its whole path.
  std::vector<ModelEntry> out;
  for (LocalModel& m : list_model_files(ctx.models_dir))
    out.push_back(ModelEntry{std::move(m.name), m.path.string(), 0, m.size, std::nullopt});
  if (ctx.outside.cached_model_list)
    for (LocalModel& m : ctx.outside.cached_model_list())
      add_unique(out, ModelEntry{std::move(m.name), m.path.string(), 0, m.size, std::nullopt});
  const std::string loaded =
      ctx.stats.with([](ServerStats& s) { return s.model ? s.model_path : std::string(); });
  std::vector<ModelFile> extra = ctx.extra_model_paths.with([](std::vector<ModelFile>& v) { return v; });
  // Placed ahead of the remembered paths, so when the loaded model is among them too, the entry
  // with flag 0 made here is the one that stays.
  if (!loaded.empty()) extra.insert(extra.begin(), ModelFile{loaded, 0});
  for (const ModelFile& f : extra) add_unique(out, ModelEntry{f.path, f.path, f.flag, file_bytes(f.path), std::nullopt});
  return out;
}

namespace {

// Whether `path` lies inside `folder` (both taken lexically).
bool inside_folder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path rel = p.lexically_relative(fs::path(folder).lexically_normal());
  // With folder "/m", "/m/a.gguf" gives "a.gguf" and is inside; "/m/../x" normalizes to "/x",
  // gives "../x" and is outside; "/m" itself gives "." and does not count. An empty result means
  // that no relative path exists.
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

// The first four bytes of a regular file. Opening does not wait (a FIFO
// without a writer) and takes no terminal; anything but a regular file is
// refused before a byte is read.
Result<std::string> read_magic(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(io_error(errno).context(path));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file tested is the one read below even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first because `close` may overwrite `errno`.
    const int e = errno;
    ::close(fd);
    return fail(io_error(e).context(path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("not a regular file").context(path));
  }
  char magic[4];
  std::size_t got = 0;
  int err = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, hence the loop.
  // End of file leaves `err` at 0, which tells a short file from a failed read.
  while (got < sizeof magic) {
    const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) return fail(io_error(err).context(path));
  if (got < sizeof magic) return fail(Error("file shorter than 4 bytes").context(path));
  return std::string(magic, sizeof magic);
}

}  // namespace

Result<void> check_model_path(ServerContext& ctx, const std::string& path) {
  if (!fs::path(path).is_absolute()) return fail("{}: give the full path of the file", path);
  auto magic = read_magic(path);
  const bool gguf = magic && *magic == "GGUF";
  if (!gguf && !inside_folder(path, ctx.models_dir)) {
    // Outside the models folder the answer does not tell a missing file from
    // one that is no model, so that the route is no probe of the disk.
    return fail("{}: not a GGUF model file that can be read (give the full path of a .gguf file)", path);
  }
  // A failed read gets this far only for a path inside the models folder, where the exact cause
  // may be told.
  if (!magic) return fail(std::move(magic).error());
  if (!gguf) return fail("{}: not a GGUF file", path);
  // Compares the exact text, so another spelling of the same path is stored again; `add_unique`
  // folds the two when the list is built.
  ctx.extra_model_paths.with([&](std::vector<ModelFile>& v) {
    for (const ModelFile& f : v)
      if (f.path == path) return;
    v.push_back(ModelFile{path, 0});
  });
  return {};
}

std::optional<ModelEntry> find_model_entry(const std::vector<ModelEntry>& entries,
                                           const std::optional<std::string>& path, std::string_view id) {
  // A given path decides alone and the id is then not looked at. The first match wins, so list
  // order settles equal ids.
  for (const ModelEntry& e : entries)
    if (path ? same_path(e.path, *path) : e.id == id) return e;
  return std::nullopt;
}

JsonValue models_json(const std::vector<ModelEntry>& entries, const Engine& options,
                      const std::optional<std::string>& loaded_path, const std::optional<std::string>& loading_path) {
  JsonValue out = JsonValue::array();
  for (const ModelEntry& e : entries) {
    JsonValue m = JsonValue::object();
    m.set("bytes", e.bytes);
    if (e.error) m.set("error", *e.error);
    m.set("id", e.id);
    m.set("image", resolve_mmproj(options, e.path).has_value());
    // Also true for the model that is still being loaded, not just for the one in use.
    m.set("loaded", (loaded_path && e.path == *loaded_path) || (loading_path && e.path == *loading_path));
    out.push_back(std::move(m));
  }
  return out;
}

JsonValue hub_files_json(const std::vector<ListedModel>& files) {
  JsonValue out = JsonValue::array();
  for (const ListedModel& f : files) {
    JsonValue o = JsonValue::object();
    o.set("bytes", f.size);
    o.set("file", f.path);
    out.push_back(std::move(o));
  }
  return out;
}

JsonValue download_progress_json(const DownloadProgress& p) {
  JsonValue o = JsonValue::object();
  o.set("cancel", p.cancel);
  o.set("done", p.done);
  o.set("error", p.error ? JsonValue(*p.error) : JsonValue());
  o.set("file", p.file);
  o.set("repo", p.repo);
  o.set("running", p.running);
  o.set("total", p.total);
  return o;
}

void download_thread(const OutsideServices& services, std::string repo, std::string file, std::string models_dir,
                     SharedDownload& progress, const LogSink& log) {
  // The mutex is not held across the download; otherwise status and cancel requests would block
  // until it ended.
  Result<void> r = services.download_hub_file
                       ? services.download_hub_file(repo, file, models_dir, progress)
                       : Result<void>(fail("downloads from the model hub are not available in this build"));
  const std::string line = r ? fmt::format("downloaded {} {}", repo, file)
                             : fmt::format("download {} {}: {:#}", repo, file, r.error());
  if (log) log(line);
  else log_line(line);
  // `running` and `error` change under one lock, so a status request cannot see a finished
  // download without its error. This comes last, so the log line is out before another download
  // can start.
  std::lock_guard lock(progress.mutex);
  progress.progress.running = false;
  progress.progress.error = r ? std::nullopt : std::optional<std::string>(r.error().full());
}

void check_listed_models(ServerContext& ctx, std::vector<ModelEntry>& entries,
                         const std::optional<std::string>& loaded_path) {
  if (!ctx.check_model) return;
  for (ModelEntry& e : entries) {
    // Skipped entries keep `error` unset, so the loaded model shows none.
    if (loaded_path && same_path(e.path, *loaded_path)) continue;
    std::error_code ec;
    const auto stamp = fs::last_write_time(e.path, ec);
    const std::int64_t modified =
        ec ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time_since_epoch()).count();
    const std::uint64_t bytes = file_bytes(e.path);
    // A kept result counts only if size and time both match: a file checked at 100 bytes that has
    // grown to 120 is checked again. A file that cannot be examined has 0 for both.
    std::optional<FileCheck> kept = ctx.file_checks.with([&](auto& checks) -> std::optional<FileCheck> {
      auto it = checks.find(e.path);
      if (it == checks.end() || it->second.bytes != bytes || it->second.modified != modified) return std::nullopt;
      return it->second;
    });
    if (!kept) {
      // Size and time were read before the check, so a file that changes during it no longer
      // matches on the next call. The check runs outside `file_checks` access, and successes are
      // kept as well as errors.
      kept = FileCheck{bytes, modified, std::nullopt};
      if (Result<void> r = ctx.check_model(e.path); !r) {
        // The row names the file already: the cause goes without the path.
        std::string text = r.error().full();
        // The 2 covers the colon and the space: "/m/a.gguf: bad header" becomes "bad header".
        if (text.starts_with(e.path + ": ")) text.erase(0, e.path.size() + 2);
        kept->error = std::move(text);
      }
      ctx.file_checks.with([&](auto& checks) { checks[e.path] = *kept; });
    }
    e.error = kept->error;
  }
}

std::optional<ModelFile> requested_model_switch(ServerContext& ctx, const HttpRequest& req,
                                                const std::optional<std::string>& loaded_path) {
  if (!is_generation_route(ctx, req)) return std::nullopt;
  {
    const ApiKeys keys = ctx.keys->snapshot();
    const std::optional<KeyIdentity> who = check_bearer_key(keys, req.authorization);
    // Without an admin key the "model" member causes no switch, and the request goes on as an
    // ordinary one.
    if (!who || !who->is_admin) return std::nullopt;
  }
  auto body = json_read(req.body);
  if (!body || !body->is_object()) return std::nullopt;
  const auto names = top_level_names(req.body);
  if (!names) return std::nullopt;
  // Names are counted in the raw text because `find` yields a single value:
  // {"model":"a","model":"b"} counts 2 and asks for no switch.
  int seen = 0;
  for (const std::string& n : *names) seen += n == "model";
  if (seen > 1) return std::nullopt;  // duplicate field `model`
  const JsonValue* model = body->find("model");
  if (!model || !model->as_string()) return std::nullopt;
  const std::string& name = *model->as_string();
  // Settles the common case before `list_models` has to go through the folders.
  if (loaded_path && is_current_model_name(name, ctx, *loaded_path)) return std::nullopt;
  for (const ModelEntry& e : list_models(ctx)) {
    if (model_stem_name(e.path) != name && e.id != name) continue;
    // Catches the loaded model when it is asked for by its list id, which the name test above may
    // not know; without this it would be switched to itself.
    if (loaded_path && same_path(e.path, *loaded_path)) return std::nullopt;
    return ModelFile{e.path, e.flag};
  }
  return std::nullopt;
}

void install_model_routes(ServerContext& ctx) {
  // Keys are the method, a space and the path. Assigning replaces a handler already installed
  // under the same key.
  ctx.routes["GET /api/models"] = models_route;
  ctx.routes["POST /api/load"] = load_route;
  ctx.routes["POST /api/hf/files"] = hub_files_route;
  ctx.routes["GET /api/download"] = download_route;
  ctx.routes["POST /api/download"] = start_download_route;
  ctx.routes["POST /api/download/cancel"] = cancel_download_route;
  ctx.model_switch = requested_model_switch;
}


}  // namespace torvex

// The API router: every request the front hands on is checked once more
// (Host, key, body type, what a customer key may use), routed by method and
// path, and answered with one JSON error shape on failure; plus the state
// the serve command shares between its threads, the served model as the
// routes see it, and the request thread that runs the router when several
// requests are served at once.
//
// The routes of the router are fixed here; the bodies of the chat routes
// and of the model-management routes are installed in `ServerContext::routes`
// by the modules that build them. A route of the table without a body
// answers 501 naming it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "chat/prompt.hpp"
#include "json/json.hpp"
#include "model/runner.hpp"
#include "saved_state/gpu_state.hpp"
#include "serve/books.hpp"
#include "serve/chat_handler.hpp"
#include "serve/front.hpp"
#include "serve/outside.hpp"
#include "serve/request_log.hpp"
#include "term/cli.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

// A value behind its own lock, taken for one short move at a time.
template <class T>
class Guarded {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  void put(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// A model file with the flag byte its listing carries along.
struct ModelFile {
  std::string path;
  std::uint8_t flag = 0;
  bool operator==(const ModelFile&) const = default;
};

// A model load that /api/load hands over instead of answering: the model
// and the socket to answer once the load is done.
struct PendingLoad {
  std::string model_path;
  Socket socket;
};

// What the model list last found about one file, kept while the file's
// size and modification time stay.
struct FileCheck {
  std::uint64_t bytes = 0;
  std::int64_t modified = 0;  // nanoseconds of the file's modification time
  std::optional<std::string> error;  // none: the file would load
};

// The loaded model as the routes see it.
struct ServedModel {
  std::string name;  // served_model_name
  std::string path;
  Runner* runner = nullptr;  // owned by the thread that runs the router
  const ModelTokenizer* tokenizer = nullptr;
  ToolCallFormat format;
  // The slot files of a Gpu runner's model; none on models without slots.
  GpuStateServices* slot_state = nullptr;
  // A family engine's answerer (its runner is of kind Own); none otherwise.
  std::shared_ptr<ChatCompletionHandler> family;
};

struct ServerContext;

// What a route body gets.
struct RouteCall {
  Socket& socket;
  const HttpRequest& request;
  ServedModel* model;  // none without a model
  const Engine& options;
  ServerContext& ctx;
  const KeyIdentity& identity;
  std::uint64_t request_number = 0;
  std::uint64_t created = 0;  // Unix seconds
  std::optional<PendingLoad>& pending;
  bool stream_open = false;  // the stream head went out while the request waited
  std::string_view route_path;
};

using RouteHandler = std::function<Result<void>(RouteCall&)>;

// The model a generation request asks for, or none (the loaded model's path
// when one is loaded).
using ModelSwitch =
    std::function<std::optional<ModelFile>(ServerContext&, const HttpRequest&, const std::optional<std::string>&)>;

// The state of one `serve` run, shared by the accept thread, the connection
// threads, the request threads and the main thread.
struct ServerContext {
  std::string listen_host;
  std::vector<std::string> allowed_hosts;
  std::string models_dir;
  std::optional<std::string> slot_save_path;
  std::optional<std::string> alias;
  std::optional<std::uint64_t> max_tokens;
  std::optional<std::chrono::seconds> auto_unload;
  std::shared_ptr<WaitingCount> waiting = std::make_shared<WaitingCount>(0);
  std::shared_ptr<KeyStore> keys = std::make_shared<KeyStore>(ApiKeys{});
  std::shared_ptr<OpenRequestTable> per_key = std::make_shared<OpenRequestTable>();
  SharedStats stats;
  std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  std::shared_ptr<const UsageLog> usage_log;
  std::string usage_path;  // empty: no usage.json
  std::atomic<bool>* stopping = &server_stop_flag();

  Guarded<std::optional<PendingLoad>> pending_load;
  Guarded<JsonValue> pending_load_options;
  Guarded<std::optional<IncomingRequest>> held_request;
  Guarded<std::optional<ModelFile>> loading_mark;
  Guarded<std::optional<std::string>> remembered_model;
  Guarded<std::chrono::steady_clock::time_point> last_generation;

  // Bodies of routes built elsewhere, by "METHOD /path" ("POST /slots/" for
  // the slot prefix is built here). Set before serving starts.
  std::map<std::string, RouteHandler, std::less<>> routes;
  ModelSwitch model_switch;  // none: requests never switch the model
  // The family engines' entry points the models load with (none: every
  // family engine's model is refused). Set before serving starts.
  std::span<const FamilyEntries> families;
  // The keep-alive interval of streamed answers and the clock of their
  // comments (tests shorten and inject them); none: the steady clock.
  std::chrono::milliseconds stream_keep_alive{15'000};
  std::function<std::chrono::steady_clock::time_point()> stream_clock;
  // Model files /api/load accepted by full path; the one hub download; the
  // MCP, hub and cache services.
  Guarded<std::vector<ModelFile>> extra_model_paths;
  // The model list's checks of the listed files, by path (see `FileCheck`);
  // `check_model` runs them (none: files are not checked).
  Guarded<std::map<std::string, FileCheck, std::less<>>> file_checks;
  std::function<Result<void>(const std::string&)> check_model;
  std::shared_ptr<SharedDownload> download = std::make_shared<SharedDownload>();
  OutsideServices outside = unavailable_outside_services();
  LogSink log;               // standard error when empty
};

void server_log(const ServerContext& ctx, std::string_view line);

// The target up to its first "?" and the query after it (none without "?").
std::pair<std::string_view, std::optional<std::string_view>> split_route_path(std::string_view target);
// The text after "action=" of the first "&"-separated pair that begins so.
std::optional<std::string_view> query_action(std::string_view query);
// The error object with "invalid_request_error" as "400 Bad Request".
Result<void> write_bad_request(const Socket& s, std::string_view text, bool stream_open = false);
// The "repo" member when `value` is an object and it is a text.
std::optional<std::string> take_repo_field(JsonValue value);
// A JSON text of bytes that must be UTF-8.
Result<JsonValue> json_string_value(std::string_view bytes);
// The file stem: the name before its last "." (a name starting with its only
// "." and ".." stay whole); "torvex" without a file name or when not UTF-8.
std::string model_stem_name(std::string_view path);
// --alias, else the file stem.
std::string served_model_name(const ServerContext& ctx, std::string_view path);
// A POST chat request with a JSON body from a caller who may generate.
bool is_generation_route(ServerContext& ctx, const HttpRequest& req);
// Once the server is stopping, a generation request not yet started is
// answered 503 "server is stopping, retry later" at once (the running ones
// finish): `refuse_for_stop` answers one, `refuse_waiting_requests` takes
// back those still waiting in `queue` and answers them.
void refuse_for_stop(ServerContext& ctx, IncomingRequest in);
void refuse_waiting_requests(ServerContext& ctx, const RequestSender& queue);
// Whether the calibration file of the model exists (false on any error).
bool has_calibration_file(ServerContext& ctx, const std::vector<std::uint64_t>& devices, const std::string& model);

// Runs one routed request: writes exactly one answer (or hands the socket
// over as a PendingLoad) and closes the socket. Errors: the answer's write,
// a clock before 1970, and what the routes return.
Result<void> route_request(Socket& socket, Result<HttpRequest> request, ServedModel* model, const Engine& options,
                           ServerContext& ctx, std::uint64_t request_number, std::optional<PendingLoad>& pending);

// route_request under a guard: an exception that escapes it is the error
// "panicked", answered 500 when nothing of the answer was written yet.
Result<void> route_request_guarded(Socket& socket, Result<HttpRequest> request, ServedModel* model,
                                   const Engine& options, ServerContext& ctx, std::uint64_t request_number,
                                   std::optional<PendingLoad>& pending);

// What a request thread gets from the engine loop.
struct RequestThreadArgs {
  JobSender jobs;
  std::string model_name;
  std::string model_path;
  IncomingRequest incoming;
  std::shared_ptr<ServerContext> ctx;
  const ModelTokenizer* tokenizer = nullptr;
  const Engine* options = nullptr;
  std::atomic<std::uint64_t>* running = nullptr;  // the engine loop's count of request threads
  ToolCallFormat format;
};

// The body of a request thread.
void run_request_thread(RequestThreadArgs args);

// The token routes' work: the answer object or the error text.
Result<JsonValue> tokenize_request(const ModelTokenizer& tokenizer, std::string_view body);
Result<JsonValue> detokenize_request(const ModelTokenizer& tokenizer, std::string_view body);

}  // namespace torvex

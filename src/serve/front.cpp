#include "serve/front.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "http/checks.hpp"
#include "process/process.hpp"

namespace torvex {

std::atomic<bool>& server_stop_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

void on_stop_signal(int sig) {
  static_assert(std::atomic<bool>::is_always_lock_free);
  if (server_stop_flag().exchange(true)) {
    // The second signal: end now, the way the signal ends a process, and
    // take the children (the stdio MCP servers) along.
    kill_child_groups();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
}

// A crash: the children go first, then the signal does what it does by
// default (the handler was reset on entry).
void on_fatal_signal(int sig) {
  kill_child_groups();
  std::raise(sig);
}

}  // namespace

void install_stop_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction fatal{};
  fatal.sa_handler = on_fatal_signal;
  sigemptyset(&fatal.sa_mask);
  fatal.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &fatal, nullptr);
}

void ignore_broken_pipes() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

bool start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

ReadingTable::Entered ReadingTable::enter(const std::string& address, std::uint64_t limit, int socket) {
  if (limit == 0) return {};
  std::lock_guard lock(mutex_);
  std::deque<Place>& places = places_[address];
  Entered out;
  while (places.size() >= limit) {
    // The connection's thread still owns the socket while its place is
    // here (it leaves under this lock before closing it): the shutdown
    // ends its read, and the thread answers and closes as usual.
    places.front().given_up->store(true);
    (void)::shutdown(places.front().socket, SHUT_RD);
    places.pop_front();
    out.evicted = true;
  }
  out.ticket = next_ticket_++;
  out.given_up = std::make_shared<std::atomic<bool>>(false);
  places.push_back(Place{*out.ticket, socket, out.given_up});
  return out;
}

void ReadingTable::leave(const std::string& address, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto it = places_.find(address);
  if (it == places_.end()) return;
  std::erase_if(it->second, [&](const Place& p) { return p.ticket == ticket; });
  if (it->second.empty()) places_.erase(it);
}

std::uint64_t ReadingTable::count(const std::string& address) const {
  std::lock_guard lock(mutex_);
  auto it = places_.find(address);
  return it == places_.end() ? 0 : it->second.size();
}

std::uint64_t max_waiting_limit(std::optional<std::uint64_t> option) {
  if (!option) return UINT64_MAX;
  return *option == 0 ? 1 : *option;
}

namespace {

LogSink or_default(LogSink log) {
  if (log) return log;
  return [](std::string_view line) { log_line(line); };
}

// Whether a body is a JSON object whose "stream" member is true.
bool wants_stream(std::string_view body) {
  auto v = json_read(body);
  if (!v) return false;
  const JsonValue* s = v->find("stream");
  return s && s->as_bool() == true;
}

void answer_preflight(const Socket& s, const HttpRequest& req) {
  (void)take_peer_cors(s);
  const std::string block = cors_headers(req.origin, req.access_control_request_headers);
  (void)send_all(s, fmt::format("HTTP/1.1 204 No Content\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", block));
}

// After an answer given before the body was read: the sending side is shut
// down and what the client still sends is read and dropped, for at most a
// second and at most one body's worth, so that closing does not reset the
// connection before the client has read the answer. One small buffer.
void close_unread(const Socket& s, const RequestLimits& limits) {
  shutdown_send(s);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::uint8_t buf[16'384];
  std::uint64_t dropped = 0;
  while (dropped <= limits.body) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    if (!set_recv_timeout(s, std::chrono::ceil<std::chrono::milliseconds>(until - now))) break;
    auto n = recv_some(s, buf);
    if (!n || *n == 0) break;
    dropped += *n;
  }
}

void answer_too_many(const Socket& s, std::uint64_t limit) {
  const std::string body = json_compact(
      error_json(fmt::format("this key already has {} requests open, retry later", limit), "rate_limit_error"));
  const std::string cors = take_peer_cors(s);
  (void)send_all(s, fmt::format("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Type: application/json\r\n"
                                "Content-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                                body.size(), cors, body));
}

}  // namespace

void read_request(ConnectionContext ctx, WaitingUnit waiting) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + ctx.limits.whole_request;
  const auto head_time = std::min(ctx.limits.head_time, ctx.limits.whole_request);
  const LogSink log = or_default(ctx.log);
  const Socket& socket = ctx.socket;
  const std::uint64_t number = ctx.request_number;
  (void)set_send_timeout(socket, ctx.limits.send_timeout);

  const auto bad_request = [&](const Error& e) {
    log(fmt::format("request {}: {:#}", number, e));
    write_front_json(socket, waiting, error_json(e.full(), "invalid_request_error"), "400 Bad Request");
  };
  SocketSource source(socket, start + head_time, ctx.limits, head_time);
  RequestReader reader(source, ctx.limits);
  auto head = reader.read_head();
  const bool given_up = ctx.reading.given_up();
  ctx.reading.release();
  if (!head && given_up) {
    // A newer connection of its address took its place.
    log(fmt::format("request {}: gave its place to a newer connection of its address, answered 503", number));
    (void)set_send_timeout(socket, std::chrono::milliseconds(5000));
    (void)send_all(socket, early_refusal_text(EarlyRefusal::Busy));
    close_unread(socket, ctx.limits);
    return;
  }
  if (!head) return bad_request(head.error());
  HttpRequest req = std::move(*head);
  ctx.socket.set_interim_answers(req.http11);

  // Answers given before the body was read leave the rest of it unread.
  bool body_read = !reader.body_announced();
  const auto finish_early = [&] {
    if (!body_read) close_unread(socket, ctx.limits);
  };
  if (!waiting.join_queue(ctx.queued, ctx.max_waiting)) {
    log(fmt::format("request {}: {} requests already waiting, answered 503", number, ctx.max_waiting));
    (void)set_send_timeout(socket, std::chrono::milliseconds(5000));
    (void)send_all(socket, early_refusal_text(EarlyRefusal::Busy));
    finish_early();
    return;
  }

  store_peer_cors(socket, req.origin);
  if (req.method == "OPTIONS" && cors_enabled()) {
    answer_preflight(socket, req);
    finish_early();
    return;
  }

  // The keys are copied under the read lock, which is released at once.
  const ApiKeys keys = ctx.keys->snapshot();
  const bool configured = keys_configured(keys);
  const bool local = host_allowed(req.host, ctx.listen_host, ctx.allowed_hosts);
  const bool reachable = configured || local;
  const std::optional<KeyIdentity> identity = check_bearer_key(keys, req.authorization);
  const bool admin = identity && identity->is_admin;
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  const std::string_view route = std::string_view(req.path).substr(0, req.path.find('?'));

  FrontCall call{ctx, req, waiting, identity ? &*identity : nullptr};
  const auto answered = [&](FrontRoute r) {
    if (!(ctx.hooks && ctx.hooks->answer && ctx.hooks->answer(r, call))) return false;
    finish_early();
    return true;
  };

  if (get && req.path == "/health" && answered(FrontRoute::Health)) return;
  if (get && (req.path == "/metrics" || req.path == "/api/stats") && reachable && admin &&
      answered(req.path == "/metrics" ? FrontRoute::Metrics : FrontRoute::Stats))
    return;

  const bool mcp = (post && (route == "/api/mcp/call" || route == "/api/mcp/reload")) || (get && route == "/api/mcp");
  if (mcp && !configured) {
    const bool local_caller = peer_is_loopback(socket) && !req.proxied && host_allowed(req.host, "", {});
    if (!local_caller) {
      write_front_json(socket, waiting,
                       error_json("MCP tools need an API key (--api-key) for requests from another computer or "
                                  "through a proxy",
                                  "forbidden"),
                       "403 Forbidden");
      finish_early();
      return;
    }
  }

  if (!identity || !reachable) {
    // Nothing this caller may still get needs the body: the page and its
    // files, or a refusal, answered before a byte of the body is taken.
    if (get && req.path == "/" && !ctx.no_webui && reachable && answered(FrontRoute::Page)) return;
    if (get && reachable && req.path.starts_with("/katex/") && answered(FrontRoute::Katex)) return;
    if (!identity) {
      write_front_json(socket, waiting, error_json("missing or wrong API key", "invalid_api_key"), "401 Unauthorized");
    } else {
      write_front_json(socket, waiting,
                       error_json("bad Host header: name this host with --allowed-hosts, or set --api-key", "forbidden"),
                       "403 Forbidden");
    }
    finish_early();
    return;
  }

  // A caller that may be served: the body is read now, under the whole
  // request's deadline.
  if (!body_read) {
    if (req.expect_continue && req.http11) (void)send_all(socket, "HTTP/1.1 100 Continue\r\n\r\n");
    source.set_deadline(deadline, std::nullopt);
    if (auto body = reader.read_body(req); !body) return bad_request(body.error());
    body_read = true;
  }

  if (mcp && admin && (get || req.json_body) && answered(FrontRoute::Mcp)) return;
  if (get && req.path == "/" && !ctx.no_webui && answered(FrontRoute::Page)) return;
  if (get && req.path.starts_with("/katex/") && answered(FrontRoute::Katex)) return;

  if (get && (route == "/v1/models" || route == "/props") &&
      answered(route == "/props" ? FrontRoute::Props : FrontRoute::Models))
    return;

  std::optional<KeyPermit> permit;
  if (ctx.max_per_key && !identity->is_admin) {
    permit = lookup_key_open_requests(ctx.per_key, identity->key_id, *ctx.max_per_key);
    if (!permit) {
      log(fmt::format("request {}: {} already has {} requests open, answered 429", number,
                      escape_controls(identity_log_name(*identity)), *ctx.max_per_key));
      answer_too_many(socket, *ctx.max_per_key);
      return;
    }
  }

  const bool family = ctx.hooks && ctx.hooks->family_engine_loaded && ctx.hooks->family_engine_loaded();
  if (family && post && req.path == "/v1/chat/completions" && wants_stream(req.body))
    req.keep_alive = start_early_keep_alive(socket, ctx.keep_alive);

  // When the serve loop is gone the message is dropped: the socket closes
  // without an answer, the unit and permit are given back.
  (void)ctx.sender.send(
      IncomingRequest{std::move(req), std::move(ctx.socket), number, std::move(permit), std::move(waiting)});
}

void accept_loop(AcceptContext ctx) {
  const LogSink log = or_default(ctx.log);
  const auto starter = ctx.start_thread ? ctx.start_thread : ThreadStarter(start_detached_thread);
  std::uint64_t next_number = 0;
  for (;;) {
    const std::uint64_t number = next_number++;
    Socket s(::accept4(ctx.listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!s.valid()) {
      const int err = errno;
      if (err == EINVAL || err == EBADF || err == ENOTSOCK) return;  // the listener was shut down
      log(fmt::format("request {}: {:#}", number, io_error(err)));
      // Out of descriptors and the like: pause instead of spinning.
      std::this_thread::sleep_for(ctx.accept_error_pause);
      continue;
    }
    if (ctx.stop_flag->load()) {
      write_early_refusal(std::move(s), EarlyRefusal::Stopping);
      continue;
    }
    // Every open connection counts; --max-waiting is applied once the
    // request head is in (`read_request`).
    auto unit = admit_connection(ctx.waiting, UINT64_MAX);
    std::string address = peer_budget_key(s);
    const ReadingTable::Entered place =
        unit ? ctx.reading->enter(address, ctx.max_reading_per_address, s.fd()) : ReadingTable::Entered{};
    if (!place.ticket) {
      log(fmt::format("request {}: {} connections from {} still sending their request, answered 503", number,
                      ctx.max_reading_per_address, address));
      write_early_refusal(std::move(s), EarlyRefusal::Busy);
      continue;
    }
    if (place.evicted)
      log(fmt::format("request {}: {} connections from {} still sending their request, the oldest one closed", number,
                      ctx.max_reading_per_address, address));
    ReadingSlot reading(ctx.reading, std::move(address), *place.ticket, place.given_up);
    s.track(ctx.connections);
    if (ctx.key_file) reload_key_file_if_changed(*ctx.key_file, *ctx.keys, log);

    struct Job {
      ConnectionContext ctx;
      WaitingUnit unit;
    };
    auto job = std::make_shared<Job>(Job{
        ConnectionContext{ctx.max_per_key, ctx.sender, ctx.listen_host, ctx.allowed_hosts, ctx.start_time, std::move(s),
                          ctx.waiting, ctx.keys, ctx.per_key, ctx.hooks, number, ctx.no_webui, ctx.limits,
                          ctx.keep_alive, ctx.log, ctx.queued, ctx.max_waiting, std::move(reading)},
        std::move(*unit)});
    const bool started = starter([job] { read_request(std::move(job->ctx), std::move(job->unit)); });
    if (!started) {
      // No thread for this connection: the client is told to come back.
      log(fmt::format("request {}: no thread for the connection, answered 503", number));
      job->ctx.reading.release();
      write_early_refusal(std::move(job->ctx.socket), EarlyRefusal::Busy);
      job->unit.give_back();
    }
  }
}

void stop_watcher(StopWatcher w) {
  using Clock = std::chrono::steady_clock;
  const LogSink log = or_default(w.log);
  std::optional<Clock::time_point> stop_at, cut_at;
  for (;;) {
    std::this_thread::sleep_for(w.times.poll);
    if (!w.stop_flag->load()) continue;
    if (w.refuse_waiting) w.refuse_waiting();
    const Clock::time_point now = Clock::now();
    if (!stop_at) stop_at = now;
    const std::uint64_t open = w.waiting->load();
    if (open != 0) {
      if (cut_at) {
        if (now - *cut_at < w.times.after_cut) continue;
        log(fmt::format("stopping: {} requests did not end after being cut", open));
        break;
      }
      const Clock::time_point drain_end = *stop_at + w.times.drain;
      if (w.connections && now >= drain_end) {
        const std::uint64_t cut = w.connections->cut_all();
        log(fmt::format("stopping: {} requests still open after {} s, cut", cut,
                        std::chrono::duration_cast<std::chrono::seconds>(w.times.drain).count()));
        cut_at = now;
        continue;
      }
      log(fmt::format("stopping: {} requests to finish", open));
      const Clock::time_point report_end =
          now + (w.connections ? std::min<Clock::duration>(w.times.report, drain_end - now)
                               : Clock::duration(w.times.report));
      // Requests that come to wait meanwhile are refused at the next round.
      for (Clock::time_point t = now; t < report_end; t = Clock::now()) {
        std::this_thread::sleep_for(std::min<Clock::duration>(w.times.poll, report_end - t));
        if (w.refuse_waiting) w.refuse_waiting();
      }
      continue;
    }
    std::this_thread::sleep_for(w.times.settle);
    if (w.waiting->load() != 0) continue;
    std::this_thread::sleep_for(w.times.last);
    break;
  }
  log("stopped");
  if (w.exit) {
    w.exit();
  } else {
    std::fflush(nullptr);
    std::_Exit(0);
  }
}

Result<void> start_server_threads(AcceptContext accept, StopWatcher watcher) {
  if (!start_detached_thread([w = std::make_shared<StopWatcher>(std::move(watcher))] { stop_watcher(std::move(*w)); }))
    return fail("failed to spawn thread: the stop watcher");
  auto a = std::make_shared<AcceptContext>(std::move(accept));
  if (!start_detached_thread([a] { accept_loop(std::move(*a)); }))
    return fail("failed to spawn thread: the accept thread");
  return {};
}

}  // namespace torvex

// The server's front door: the accept thread with its admission, the
// connection thread that reads one request and runs the front's checks, the
// stop watcher and the process-wide stop flag.
//
// Requests that pass the front travel on the request channel, with their
// socket, their waiting-count unit and their per-key permit, to the serve
// loop. The routes the front answers with content (health, metrics, stats,
// MCP, the page and its files, models, props) are answered through
// `FrontHooks`; a route without an answer goes on through the checks like
// any other request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "http/keys.hpp"
#include "http/reader.hpp"
#include "http/socket.hpp"
#include "serve/keep_alive.hpp"
#include "serve/respond.hpp"

namespace torvex {

// The process-wide stop flag: false at start, set once, never cleared.
std::atomic<bool>& server_stop_flag();
// SIGINT and SIGTERM set `server_stop_flag`; a second signal ends the
// process at once. That and a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) first kill the process groups of the running children.
void install_stop_signals();
// SIGPIPE ignored for the whole process: a write to a pipe or socket whose
// reader went away (a log forwarder that restarted, a client that left)
// fails with EPIPE instead of ending the server. Children started through
// spawn attributes get the default disposition back.
void ignore_broken_pipes();

// A request that passed the front, on its way to the serve loop. Dropping it
// closes the socket and gives back the permit and the waiting unit.
struct IncomingRequest {
  HttpRequest request;
  Socket socket;
  std::uint64_t request_number = 0;
  std::optional<KeyPermit> permit;
  WaitingUnit waiting;
};

using RequestSender = ChannelSender<IncomingRequest>;
using RequestReceiver = ChannelReceiver<IncomingRequest>;

// The routes whose content the front answers itself.
enum class FrontRoute { Health, Metrics, Stats, Mcp, Page, Katex, Models, Props };

struct ConnectionContext;

// What a front answer gets: the request, its socket, its waiting unit (the
// answer gives it back), and the identity when the key was checked.
struct FrontCall {
  const ConnectionContext& connection;
  const HttpRequest& request;
  WaitingUnit& waiting;
  const KeyIdentity* identity;
};

// The front's answers with content. `answer` returns true when it answered
// the request (and gave back its unit); false lets the request go on.
struct FrontHooks {
  std::function<bool(FrontRoute, FrontCall&)> answer;
  // Whether the loaded model answers through a family engine's own handler
  // (streamed chat requests of such a model get an early keep-alive).
  std::function<bool()> family_engine_loaded;
};

// Connections whose request head is still arriving, counted by the address
// that shares one budget (`peer_budget_key`). They count apart from
// --max-waiting, so that clients that connect and say nothing (or nothing
// that passes the key check) cannot fill the server for everybody else.
class ReadingTable {
 public:
  // What `enter` did: the place's ticket (none: refused, only with a limit
  // of 0), the flag that tells the connection it gave up its place, and
  // whether the address's oldest connection gave up its place for it.
  struct Entered {
    std::optional<std::uint64_t> ticket;
    std::shared_ptr<std::atomic<bool>> given_up;
    bool evicted = false;
  };
  // Adds the connection `socket` of `address`. An address that already has
  // `limit` connections sending their head gives up the one that has been
  // sending the longest: its flag is set and its receiving side shut down,
  // so its head read ends at once (and it is answered 503). Slow heads thus
  // never keep a newer request of the same address (a health check, the
  // admin) out.
  Entered enter(const std::string& address, std::uint64_t limit, int socket);
  void leave(const std::string& address, std::uint64_t ticket);
  std::uint64_t count(const std::string& address) const;

 private:
  struct Place {
    std::uint64_t ticket = 0;
    int socket = -1;
    std::shared_ptr<std::atomic<bool>> given_up;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_ticket_ = 0;
  // Per address, its places oldest first.
  std::unordered_map<std::string, std::deque<Place>> places_;
};

// At most this many connections of one address may be sending their head.
inline constexpr std::uint64_t kMaxReadingPerAddress = 16;

// One connection's place in the reading table, left once its head is in (or
// when the owner goes). Move-only.
class ReadingSlot {
 public:
  ReadingSlot() = default;
  ReadingSlot(std::shared_ptr<ReadingTable> table, std::string address, std::uint64_t ticket,
              std::shared_ptr<std::atomic<bool>> given_up = nullptr)
      : table_(std::move(table)), address_(std::move(address)), ticket_(ticket), given_up_(std::move(given_up)) {}
  ReadingSlot(ReadingSlot&& o) noexcept = default;
  ReadingSlot& operator=(ReadingSlot&& o) noexcept {
    if (this != &o) {
      release();
      table_ = std::move(o.table_);
      address_ = std::move(o.address_);
      ticket_ = o.ticket_;
      given_up_ = std::move(o.given_up_);
    }
    return *this;
  }
  ReadingSlot(const ReadingSlot&) = delete;
  ReadingSlot& operator=(const ReadingSlot&) = delete;
  ~ReadingSlot() { release(); }
  void release() {
    if (auto t = std::move(table_)) t->leave(address_, ticket_);
  }
  // Whether a newer connection of the address took this one's place.
  bool given_up() const { return given_up_ && given_up_->load(); }

 private:
  std::shared_ptr<ReadingTable> table_;
  std::string address_;
  std::uint64_t ticket_ = 0;
  std::shared_ptr<std::atomic<bool>> given_up_;
};

using ThreadStarter = std::function<bool(std::function<void()>)>;
// Starts a detached thread; false when it cannot start.
bool start_detached_thread(std::function<void()> body);

// One admitted connection, owned by its connection thread.
struct ConnectionContext {
  std::optional<std::uint64_t> max_per_key;
  RequestSender sender;
  std::string listen_host;
  std::vector<std::string> allowed_hosts;
  std::chrono::steady_clock::time_point start_time;
  Socket socket;
  std::shared_ptr<WaitingCount> waiting;
  std::shared_ptr<KeyStore> keys;
  std::shared_ptr<OpenRequestTable> per_key;
  std::shared_ptr<const FrontHooks> hooks;
  std::uint64_t request_number = 0;
  bool no_webui = false;
  RequestLimits limits;
  KeepAliveTimes keep_alive;
  LogSink log;
  // The count of requests whose head is in and its --max-waiting limit
  // (none: no limit), and the connection's place among those being read.
  std::shared_ptr<WaitingCount> queued;
  std::uint64_t max_waiting = UINT64_MAX;
  ReadingSlot reading;
};

// Built by the serve command, owned by the accept thread.
struct AcceptContext {
  std::optional<std::uint64_t> max_per_key;
  RequestSender sender;
  std::string listen_host;
  std::vector<std::string> allowed_hosts;
  std::optional<KeyFileWatch> key_file;  // --api-keys and its last modification time
  std::chrono::steady_clock::time_point start_time;
  Socket listener;
  std::atomic<bool>* stop_flag = &server_stop_flag();
  std::shared_ptr<WaitingCount> waiting;
  std::shared_ptr<KeyStore> keys;
  std::shared_ptr<OpenRequestTable> per_key;
  std::shared_ptr<const FrontHooks> hooks;
  std::uint64_t max_waiting = UINT64_MAX;  // --max-waiting (0 taken as 1); no option: no limit
  std::shared_ptr<WaitingCount> queued = std::make_shared<WaitingCount>(0);  // requests whose head is in
  std::shared_ptr<ReadingTable> reading = std::make_shared<ReadingTable>();
  std::uint64_t max_reading_per_address = kMaxReadingPerAddress;
  // Where admitted connections are kept while open (none: not kept).
  std::shared_ptr<ConnectionTable> connections;
  bool no_webui = false;
  RequestLimits limits;
  KeepAliveTimes keep_alive;
  LogSink log;
  ThreadStarter start_thread = start_detached_thread;
  std::chrono::milliseconds accept_error_pause{50};
};

// The --max-waiting value as the accept loop takes it.
std::uint64_t max_waiting_limit(std::optional<std::uint64_t> option);

// The accept thread's body: numbers each connection, refuses it before
// reading a byte when the server stops or its address already has
// `max_reading_per_address` connections sending their head, reloads the key
// file when it changed and starts a connection thread. Returns only when the
// listener is shut down.
void accept_loop(AcceptContext ctx);

// The connection thread's body: reads one request and answers it or hands it
// on; `waiting` is the connection's unit. The head must arrive within
// `limits.head_time`; then the request joins the waiting requests
// (--max-waiting); a caller without a valid key (or, on an open server,
// under a Host name that is not this machine's) is answered before its body
// is read; "Expect: 100-continue" is answered once those checks passed.
void read_request(ConnectionContext ctx, WaitingUnit waiting);

struct StopWatcherTimes {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds report{5'000};
  std::chrono::milliseconds settle{200};
  std::chrono::milliseconds last{3'000};
  // How long open requests may take to finish after the stop, and how long
  // the cut ones then get to end.
  std::chrono::milliseconds drain{60'000};
  std::chrono::milliseconds after_cut{10'000};
};

struct StopWatcher {
  std::atomic<bool>* stop_flag = &server_stop_flag();
  std::shared_ptr<WaitingCount> waiting;
  StopWatcherTimes times;
  LogSink log;
  // Ends the process (status 0) after "stopped"; tests pass their own.
  std::function<void()> exit;
  // The open connections, cut when the drain time is up (none: never cut).
  std::shared_ptr<ConnectionTable> connections;
  // Asked at every poll round once the flag is set: answers the requests
  // that wait to be started (none: they wait with the rest).
  std::function<void()> refuse_waiting;
};

// The stop watcher's body: once the flag is set, has the requests not yet
// started refused (`refuse_waiting`) while it waits for the last open
// connection, logs "stopped" and calls `exit`, then returns. Connections
// still open after `times.drain` are cut (their requests end as cut at their
// next step, and are booked so); `times.after_cut` later it stops anyway.
void stop_watcher(StopWatcher w);

// Starts the stop watcher and then the accept thread, both detached.
Result<void> start_server_threads(AcceptContext accept, StopWatcher watcher);

}  // namespace torvex

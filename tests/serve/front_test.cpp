#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "front_fixture.hpp"
#include "http/checks.hpp"
#include "serve/front.hpp"
#include "slot/slot_link.hpp"

namespace torvex {
namespace {

using namespace std::chrono_literals;
using fixture::Front;
using fixture::LoopbackServer;

const std::string kAdmin = "admin-secret-key-0001";
const std::string kAlice = "alice-secret-key-0002";
const std::string kBob = "bob-secret-key-00003";

ApiKeys keyed() { return ApiKeys{kAdmin, {{"alice", kAlice}, {"bob", kBob}}}; }

std::string get(const std::string& path, const std::string& headers = "Host: localhost\r\n") {
  return "GET " + path + " HTTP/1.1\r\n" + headers + "\r\n";
}

std::string chat(const std::string& key, const std::string& body = "{}") {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + key +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kBusy = early_refusal_text(EarlyRefusal::Busy);
const std::string kStopping = early_refusal_text(EarlyRefusal::Stopping);

TEST(Admission, RefusalTexts) {
  EXPECT_EQ(kBusy,
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2\r\nContent-Type: application/json\r\n"
            "Content-Length: 74\r\nConnection: close\r\n\r\n"
            "{\"error\":{\"message\":\"server busy, retry later\",\"type\":\"overloaded_error\"}}");
  EXPECT_EQ(kStopping,
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Type: application/json\r\n"
            "Content-Length: 81\r\nConnection: close\r\n\r\n"
            "{\"error\":{\"message\":\"server is stopping, retry later\",\"type\":\"overloaded_error\"}}");
  EXPECT_EQ(max_waiting_limit(std::nullopt), UINT64_MAX);
  EXPECT_EQ(max_waiting_limit(0), 1u);
  EXPECT_EQ(max_waiting_limit(3), 3u);
}

// --max-waiting counts requests whose head is in, not connections that
// are still sending theirs: an idle connection holds no place.
TEST(Admission, MaxWaitingOneCountsRequestsNotIdleConnections) {
  Front front;
  LoopbackServer server(front, [](AcceptContext& a) { a.max_waiting = max_waiting_limit(1); });
  Socket idle = connect_loopback(server.port()).value();
  ASSERT_TRUE(fixture::eventually([&] { return front.waiting->load() == 1; }));

  Socket held = connect_loopback(server.port()).value();
  ASSERT_TRUE(send_all(held, get("/v1/models")));
  auto first = front.rx->recv_for(20s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->request_number, 1u);

  Socket refused = connect_loopback(server.port()).value();
  ASSERT_TRUE(send_all(refused, get("/v1/models")));
  EXPECT_EQ(fixture::read_all(refused), kBusy);
  EXPECT_TRUE(front.log->wait_for("request 2: 1 requests already waiting, answered 503"));

  // Once the first is answered and closed, the next request is taken.
  first.reset();
  Socket next = connect_loopback(server.port()).value();
  ASSERT_TRUE(send_all(next, get("/v1/models")));
  auto second = front.rx->recv_for(20s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->request_number, 3u);
  second.reset();
  idle.close();
  EXPECT_TRUE(fixture::eventually([&] { return front.waiting->load() == 0; }));
}

// Connections still sending their head have a budget of their own per
// address: beyond it the connection of that address that has been sending
// the longest is closed, so slow heads never keep a newer request out, and a
// place is free again once a head is in.
TEST(Admission, ConnectionsSendingTheirHeadHaveABudgetPerAddress) {
  Front front;
  LoopbackServer server(front, [](AcceptContext& a) { a.max_reading_per_address = 2; });
  Socket a = connect_loopback(server.port()).value();
  ASSERT_TRUE(fixture::eventually([&] { return front.waiting->load() == 1; }));
  Socket b = connect_loopback(server.port()).value();
  ASSERT_TRUE(fixture::eventually([&] { return front.waiting->load() == 2; }));
  Socket c = connect_loopback(server.port()).value();
  EXPECT_TRUE(front.log->wait_for("request 2: 2 connections from 127.0.0.1 still sending their request, the oldest one closed"));
  // The oldest is told to come back.
  EXPECT_EQ(fixture::read_all(a), kBusy);
  EXPECT_TRUE(front.log->wait_for("request 0: gave its place to a newer connection of its address, answered 503"));
  ASSERT_TRUE(send_all(c, get("/v1/models")));
  auto handed = front.rx->recv_for(20s);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->request_number, 2u);
  // The second one still holds its place and is read.
  ASSERT_TRUE(send_all(b, get("/v1/models")));
  auto also = front.rx->recv_for(20s);
  ASSERT_TRUE(also.has_value());
  EXPECT_EQ(also->request_number, 1u);
}

TEST(Admission, ReadingTableGivesUpTheOldestPlaceOfAFullAddress) {
  ReadingTable table;
  int fds[3][2];
  for (auto& p : fds) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
  const auto first = table.enter("a", 2, fds[0][0]);
  const auto second = table.enter("a", 2, fds[1][0]);
  const auto other = table.enter("b", 2, fds[2][0]);
  ASSERT_TRUE(first.ticket && second.ticket && other.ticket);
  EXPECT_FALSE(first.evicted || second.evicted || other.evicted);
  EXPECT_EQ(table.count("a"), 2u);
  // The third of "a" takes the first's place: the first is told so and its
  // receiving side shut down (its read ends), the others are untouched.
  const auto third = table.enter("a", 2, fds[2][1]);
  ASSERT_TRUE(third.ticket);
  EXPECT_TRUE(third.evicted);
  EXPECT_EQ(table.count("a"), 2u);
  EXPECT_TRUE(first.given_up->load());
  EXPECT_FALSE(second.given_up->load() || other.given_up->load() || third.given_up->load());
  char byte = 0;
  EXPECT_EQ(::recv(fds[0][0], &byte, 1, MSG_DONTWAIT), 0);
  EXPECT_LT(::recv(fds[1][0], &byte, 1, MSG_DONTWAIT), 0);
  // Leaving with an evicted ticket changes nothing; a limit of 0 refuses.
  table.leave("a", *first.ticket);
  EXPECT_EQ(table.count("a"), 2u);
  table.leave("a", *second.ticket);
  EXPECT_EQ(table.count("a"), 1u);
  EXPECT_FALSE(table.enter("c", 0, fds[0][0]).ticket);
  EXPECT_EQ(table.count("b"), 1u);
  for (auto& p : fds) {
    ::close(p[0]);
    ::close(p[1]);
  }
}

// The head has a shorter deadline than the whole request.
TEST(Admission, TheHeadHasItsOwnDeadline) {
  Front front;
  front.limits.head_time = 1s;
  LoopbackServer server(front);
  Socket silent = connect_loopback(server.port()).value();
  EXPECT_EQ(fixture::read_all(silent),
            fixture::front_json_answer("400 Bad Request",
                                       fixture::error_body("the request did not arrive within 1 s", "invalid_request_error")));
  // A head sent in parts within the time is read.
  Socket slow = connect_loopback(server.port()).value();
  ASSERT_TRUE(send_all(slow, "GET /v1/models HTTP/1.1\r\n"));
  ASSERT_TRUE(send_all(slow, "Host: localhost\r\n\r\n"));
  EXPECT_TRUE(front.rx->recv_for(20s).has_value());
}

// A caller without a valid key (or an open server asked under another Host
// name) is answered right after the head: the body is never read, so it
// costs no memory. "Expect: 100-continue" gets its 100 only after the key
// passed.
TEST(Dispatch, CallersThatCannotBeServedAreAnsweredBeforeTheirBody) {
  const std::string unauthorized =
      fixture::front_json_answer("401 Unauthorized", fixture::error_body("missing or wrong API key", "invalid_api_key"));
  const std::string bad_host = fixture::front_json_answer(
      "403 Forbidden",
      fixture::error_body("bad Host header: name this host with --allowed-hosts, or set --api-key", "forbidden"));
  const std::string big = "Content-Type: application/json\r\nContent-Length: 8388608\r\n";
  struct Case {
    const char* name;
    ApiKeys keys;
    std::string head;
    std::string answer;
  };
  const std::vector<Case> table = {
      {"no key", keyed(), "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\n" + big + "\r\n", unauthorized},
      {"wrong key, expecting 100", keyed(),
       "POST /v1/chat/completions HTTP/1.1\r\nAuthorization: Bearer wrong-key-0000000000\r\nExpect: 100-continue\r\n" +
           big + "\r\n",
       unauthorized},
      {"open server, other Host", {}, "POST /tokenize HTTP/1.1\r\nHost: evil.example\r\n" + big + "\r\n", bad_host},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Front front(c.keys);
    LoopbackServer server(front);
    Socket s = connect_loopback(server.port()).value();
    ASSERT_TRUE(send_all(s, c.head));  // the head only: the answer comes without the body
    EXPECT_EQ(fixture::read_all(s), c.answer);
    EXPECT_TRUE(fixture::eventually([&] { return front.waiting->load() == 0; }));
  }

  Front front(keyed());
  LoopbackServer server(front);
  Socket s = connect_loopback(server.port()).value();
  ASSERT_TRUE(send_all(s, "POST /tokenize HTTP/1.1\r\nAuthorization: Bearer " + kAdmin +
                              "\r\nExpect: 100-Continue\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"));
  std::string interim;
  char ch = 0;
  while (!interim.ends_with("\r\n\r\n") && ::recv(s.fd(), &ch, 1, 0) == 1) interim += ch;
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_all(s, R"({"content":"a"})"));
  auto handed = front.rx->recv_for(20s);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->request.body, R"({"content":"a"})");
}

TEST(Admission, StopFlagAndWatcher) {
  Front front;
  LoopbackServer server(front);
  Socket held = connect_loopback(server.port()).value();
  ASSERT_TRUE(fixture::eventually([&] { return front.waiting->load() == 1; }));

  server.stop() = true;
  Socket late = connect_loopback(server.port()).value();
  EXPECT_EQ(fixture::read_all(late), kStopping);

  std::atomic<bool> exited{false};
  StopWatcher w{&server.stop(), front.waiting, StopWatcherTimes{1ms, 5ms, 1ms, 1ms}, front.sink(),
                [&] { exited = true; }, nullptr, {}};
  std::thread watcher([w = std::move(w)]() mutable { stop_watcher(std::move(w)); });
  ASSERT_TRUE(front.log->wait_for("stopping: 1 requests to finish"));
  EXPECT_FALSE(exited.load());

  // The admitted connection runs to its end; then the watcher stops.
  ASSERT_TRUE(send_all(held, get("/v1/models")));
  auto req = front.rx->recv_for(20s);
  ASSERT_TRUE(req.has_value());
  ASSERT_TRUE(write_response(req->socket, "200 OK", "application/json", "{}"));
  req.reset();
  watcher.join();
  EXPECT_TRUE(exited.load());
  const auto lines = front.log->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "stopped");
  EXPECT_TRUE(fixture::read_all(held).starts_with("HTTP/1.1 200 OK\r\n"));
}

// A stop waits for open requests only so long: then their connections are
// cut, so that each request sees its client gone at its next step (and is
// booked as cut), and the watcher stops once they ended.
TEST(Admission, StopCutsWhatIsStillOpenAfterTheDrainTime) {
  Front front;
  auto connections = std::make_shared<ConnectionTable>();
  LoopbackServer server(front, [&](AcceptContext& a) { a.connections = connections; });
  Socket held = connect_loopback(server.port()).value();
  ASSERT_TRUE(send_all(held, get("/v1/models")));
  auto req = front.rx->recv_for(20s);
  ASSERT_TRUE(req.has_value());
  EXPECT_FALSE(client_gone(req->socket.fd(), req->socket.interim_answers()));

  server.stop() = true;
  std::atomic<bool> exited{false};
  StopWatcherTimes times{1ms, 5ms, 1ms, 1ms};
  times.drain = 1s;
  times.after_cut = 60s;
  StopWatcher w{&server.stop(), front.waiting, times, front.sink(), [&] { exited = true; }, connections, {}};
  std::thread watcher([w = std::move(w)]() mutable { stop_watcher(std::move(w)); });
  ASSERT_TRUE(front.log->wait_for("stopping: 1 requests still open after 1 s, cut"));
  // The request's own socket now reads as gone; the client sees the end.
  EXPECT_TRUE(client_gone(req->socket.fd(), req->socket.interim_answers()));
  EXPECT_EQ(fixture::read_all(held), "");
  EXPECT_FALSE(exited.load());
  req.reset();
  watcher.join();
  EXPECT_TRUE(exited.load());
  EXPECT_EQ(front.log->lines().back(), "stopped");
}

TEST(Admission, ThreadThatCannotStartGivesTheUnitBack) {
  Front front;
  LoopbackServer server(front, [](AcceptContext& a) { a.start_thread = [](std::function<void()>) { return false; }; });
  Socket c = connect_loopback(server.port()).value();
  EXPECT_EQ(fixture::read_all(c), kBusy);
  EXPECT_TRUE(fixture::eventually([&] { return front.waiting->load() == 0; }));
  EXPECT_TRUE(front.log->wait_for("request 0: no thread for the connection, answered 503"));
}

TEST(Dispatch, Answers) {
  struct Case {
    const char* name;
    ApiKeys keys;
    std::string request;
    std::string answer;  // empty: handed on
    std::optional<std::uint64_t> max_per_key = std::nullopt;
  };
  const std::string unauthorized =
      fixture::front_json_answer("401 Unauthorized", fixture::error_body("missing or wrong API key", "invalid_api_key"));
  const std::string mcp_refused = fixture::front_json_answer(
      "403 Forbidden",
      fixture::error_body("MCP tools need an API key (--api-key) for requests from another computer or through a proxy",
                          "forbidden"));
  const std::vector<Case> table = {
      {"wrong key", keyed(), chat("not-a-key-at-all-000"), unauthorized},
      {"no key", keyed(), get("/v1/models"), unauthorized},
      {"admin key", keyed(), chat(kAdmin), ""},
      {"customer key", keyed(), chat(kAlice), ""},
      {"x-api-key", keyed(), "GET /v1/models HTTP/1.1\r\nX-Api-Key: " + kBob + "\r\n\r\n", ""},
      {"open server, another Host is refused", {}, get("/v1/models", "Host: evil.example\r\n"),
       fixture::front_json_answer(
           "403 Forbidden",
           fixture::error_body("bad Host header: name this host with --allowed-hosts, or set --api-key", "forbidden"))},
      {"health without a key is not answered by the front yet", keyed(), get("/health"), unauthorized},
      {"OPTIONS without CORS goes on", keyed(), "OPTIONS /v1/models HTTP/1.1\r\nOrigin: https://a.example\r\n\r\n",
       unauthorized},
      // Socket pairs have no IP peer, so the MCP routes of an open server are
      // refused whatever Host they name.
      {"mcp on an open server from no IP peer", {}, get("/api/mcp"), mcp_refused},
      {"mcp call on an open server", {}, "POST /api/mcp/call?x HTTP/1.1\r\nHost: localhost\r\n\r\n", mcp_refused},
      {"mcp with keys goes on to the key check", keyed(), get("/api/mcp"), unauthorized},
      {"not an mcp route", {}, "POST /api/mcp HTTP/1.1\r\nHost: localhost\r\n\r\n", ""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Front front(c.keys);
    front.max_per_key = c.max_per_key;
    std::optional<IncomingRequest> handed;
    EXPECT_EQ(front.exchange(c.request, &handed), c.answer);
    EXPECT_EQ(handed.has_value(), c.answer.empty());
    handed.reset();
    EXPECT_EQ(front.waiting->load(), 0u);
    EXPECT_EQ(front.per_key->entries(), 0u);
  }
}

TEST(Dispatch, MaxPerKey) {
  Front front(keyed());
  front.max_per_key = 1;
  std::optional<IncomingRequest> first;
  EXPECT_EQ(front.exchange(chat(kAlice), &first, 1), "");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->permit.has_value());
  EXPECT_EQ(first->permit->key_id(), key_id(kAlice));

  const std::string body = fixture::error_body("this key already has 1 requests open, retry later", "rate_limit_error");
  EXPECT_EQ(front.exchange(chat(kAlice), nullptr, 2),
            "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 1\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_TRUE(front.log->has("request 2: alice already has 1 requests open, answered 429"));

  // Another key and the admin are not limited by alice's request.
  std::optional<IncomingRequest> other, admin1, admin2;
  EXPECT_EQ(front.exchange(chat(kBob), &other, 3), "");
  EXPECT_EQ(front.exchange(chat(kAdmin), &admin1, 4), "");
  EXPECT_EQ(front.exchange(chat(kAdmin), &admin2, 5), "");
  ASSERT_TRUE(admin1 && admin2);
  EXPECT_FALSE(admin1->permit.has_value());
  EXPECT_EQ(front.per_key->entries(), 2u);

  first.reset();
  other.reset();
  admin1.reset();
  admin2.reset();
  EXPECT_EQ(front.per_key->entries(), 0u);
  EXPECT_EQ(front.waiting->load(), 0u);
  std::optional<IncomingRequest> again;
  EXPECT_EQ(front.exchange(chat(kAlice), &again, 6), "");
}

struct CorsOff {
  ~CorsOff() { set_cors_origins({}); }
};

TEST(Dispatch, Preflight) {
  CorsOff off;
  set_cors_origins({"https://a.example"});
  Front front(keyed());
  const std::string want =
      "HTTP/1.1 204 No Content\r\n" +
      cors_headers_with(std::vector<std::string>{"https://a.example"}, "https://a.example", "x-trace") +
      "Content-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(front.exchange("OPTIONS /v1/chat/completions HTTP/1.1\r\nOrigin: https://a.example\r\n"
                           "Access-Control-Request-Headers: x-trace\r\n\r\n"),
            want);
  EXPECT_EQ(front.exchange("OPTIONS /v1/chat/completions HTTP/1.1\r\nOrigin: https://b.example\r\n\r\n"),
            "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(front.waiting->load(), 0u);
}

// Front routes with content are answered through the hooks when installed;
// a hook that declines lets the request go on.
TEST(Dispatch, FrontHooks) {
  Front front(keyed());
  std::vector<FrontRoute> asked;
  front.hooks->answer = [&](FrontRoute r, FrontCall& call) {
    asked.push_back(r);
    if (r == FrontRoute::Katex) return false;
    write_front_json(call.connection.socket, call.waiting, JsonValue::object(), "200 OK");
    return true;
  };
  const std::string ok = fixture::front_json_answer("200 OK", "{}");
  EXPECT_EQ(front.exchange(get("/health")), ok);
  EXPECT_EQ(front.exchange(get("/metrics", "Authorization: Bearer " + kAdmin + "\r\n")), ok);
  EXPECT_EQ(front.exchange(get("/")), ok);
  std::optional<IncomingRequest> handed;
  EXPECT_EQ(front.exchange(get("/katex/x.js", "Authorization: Bearer " + kAlice + "\r\n"), &handed), "");
  EXPECT_TRUE(handed.has_value());
  handed.reset();
  // A customer key does not reach the metrics; the request goes on.
  EXPECT_EQ(front.exchange(get("/metrics", "Authorization: Bearer " + kAlice + "\r\n"), &handed), "");
  EXPECT_TRUE(handed.has_value());
  handed.reset();
  EXPECT_EQ(front.exchange(get("/v1/models?all", "Authorization: Bearer " + kAlice + "\r\n")), ok);
  EXPECT_EQ(asked, (std::vector<FrontRoute>{FrontRoute::Health, FrontRoute::Metrics, FrontRoute::Page,
                                            FrontRoute::Katex, FrontRoute::Models}));
  EXPECT_EQ(front.waiting->load(), 0u);
}

TEST(Dispatch, EarlyKeepAliveForStreamedFamilyRequests) {
  Front front(keyed());
  front.hooks->family_engine_loaded = [] { return true; };
  std::optional<IncomingRequest> streamed, plain;
  EXPECT_EQ(front.exchange(chat(kAlice, "{\"stream\":true}"), &streamed), "");
  EXPECT_EQ(front.exchange(chat(kAlice, "{\"stream\":false}"), &plain), "");
  ASSERT_TRUE(streamed && plain);
  ASSERT_NE(streamed->request.keep_alive, nullptr);
  EXPECT_EQ(plain->request.keep_alive, nullptr);
  EXPECT_FALSE(notify_state_waiters(streamed->request.keep_alive->state()));
}

// Loopback peers: the MCP rule looks at the peer, the proxy headers and the
// Host; a local caller goes on (no MCP answer is installed here).
TEST(Dispatch, McpLocalityOnLoopback) {
  Front front;
  LoopbackServer server(front);
  const std::string refused = fixture::front_json_answer(
      "403 Forbidden",
      fixture::error_body("MCP tools need an API key (--api-key) for requests from another computer or through a proxy",
                          "forbidden"));
  struct Case {
    const char* name;
    std::string headers;
    bool refused;
  };
  const Case table[] = {
      {"local", "Host: localhost:8080\r\n", false},
      {"proxy header", "Host: localhost\r\nX-Forwarded-For: 10.0.0.1\r\n", true},
      {"Forwarded", "Host: 127.0.0.1\r\nForwarded: for=1.2.3.4\r\n", true},
      {"foreign Host", "Host: mcp.example\r\n", true},
      {"listen host is not enough", "Host: 127.0.0.1:8080\r\n", false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Socket s = connect_loopback(server.port()).value();
    ASSERT_TRUE(send_all(s, "GET /api/mcp HTTP/1.1\r\n" + c.headers + "\r\n"));
    if (c.refused) {
      EXPECT_EQ(fixture::read_all(s), refused);
    } else {
      auto r = front.rx->recv_for(20s);
      ASSERT_TRUE(r.has_value());
    }
  }
  EXPECT_TRUE(fixture::eventually([&] { return front.waiting->load() == 0; }));
}

// A mixed batch over loopback: handed on, 400, 401, 429, clients that vanish
// mid-head and mid-body. Afterwards nothing is held, and no key appears in
// any log line or answer.
TEST(Dispatch, MixedBatchLeavesNothingBehind) {
  Front front(keyed());
  front.max_per_key = 1;
  LoopbackServer server(front);
  std::vector<std::string> answers;
  std::vector<std::thread> clients;
  std::mutex m;
  auto run = [&](std::string bytes, bool vanish) {
    clients.emplace_back([&, bytes = std::move(bytes), vanish] {
      Socket s = connect_loopback(server.port()).value();
      (void)send_all(s, bytes);
      if (vanish) return;  // closes with the request unfinished
      ::shutdown(s.fd(), SHUT_WR);
      std::string a = fixture::read_all(s);
      std::lock_guard lock(m);
      answers.push_back(std::move(a));
    });
  };
  // Alice holds one open request while the batch runs.
  Socket alice = connect_loopback(server.port()).value();
  ASSERT_TRUE(send_all(alice, chat(kAlice)));
  auto held = front.rx->recv_for(20s);
  ASSERT_TRUE(held.has_value());

  run(chat(kAlice), false);                                            // 429
  run(chat("Bearer " + kBob), false);                                  // 401 (the key with a prefix)
  run(chat(kAdmin.substr(0, 10)), false);                              // 401
  run("GET\r\n\r\n", false);                                           // 400
  run("POST / HTTP/1.1\r\nAuthorization: Bearer " + kBob + "\r\n", true);  // vanishes mid-head
  run("POST / HTTP/1.1\r\nAuthorization: Bearer " + kBob + "\r\nContent-Length: 50\r\n\r\nabc", true);  // mid-body
  for (int i = 0; i < 4; ++i) run(chat(kAdmin), false);  // handed on (no per-key limit for the admin)
  std::thread router([&] {
    for (int handed = 0; handed < 4;) {
      auto r = front.rx->recv_for(20s);
      if (!r) break;
      ++handed;
      (void)write_response(r->socket, "200 OK", "application/json", "{}");
    }
  });
  for (auto& c : clients) c.join();
  router.join();
  held.reset();
  alice.close();

  ASSERT_TRUE(fixture::eventually([&] { return front.waiting->load() == 0; }));
  EXPECT_EQ(front.per_key->entries(), 0u);
  std::size_t ok = 0, too_many = 0, unauthorized = 0, bad = 0;
  for (const auto& a : answers) {
    ok += a.starts_with("HTTP/1.1 200 OK");
    too_many += a.starts_with("HTTP/1.1 429");
    unauthorized += a.starts_with("HTTP/1.1 401");
    bad += a.starts_with("HTTP/1.1 400");
  }
  EXPECT_EQ(ok, 4u);
  EXPECT_EQ(too_many, 1u);
  EXPECT_EQ(unauthorized, 2u);
  EXPECT_EQ(bad, 1u);
  ASSERT_TRUE(fixture::eventually([&] { return front.log->lines().size() >= 4; }));
  for (const std::string& secret : {kAdmin, kAlice, kBob, kAdmin.substr(0, 10)}) {
    for (const auto& line : front.log->lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (const auto& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << a;
  }
}

}  // namespace
}  // namespace torvex

namespace torvex {
namespace {

// The first SIGTERM or SIGINT sets the stop flag and the process goes on;
// the second ends it at once, by that signal.
TEST(StopSignalsDeathTest, FirstSetsTheFlagSecondEnds) {
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          install_stop_signals();
          std::raise(sig);
          if (!server_stop_flag().load()) std::_Exit(3);
          std::raise(sig);
          std::_Exit(4);
        },
        testing::KilledBySignal(sig), testing::Matcher<const std::string&>(std::string()));
  }
}

}  // namespace
}  // namespace torvex

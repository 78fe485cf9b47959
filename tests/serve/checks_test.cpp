/*
 * Checks the guards and writers around a connection: host and name checks, CORS headers, response
 * bytes and the test for a client that left. The pure checks run over tables of inputs. The rest
 * use real sockets, closing the server side before reading everything the client received, so an
 * extra or missing byte fails. CORS has process-wide state: a stored block is taken by the next
 * response of that peer, and the origin list must be emptied again after a test.
 */
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "front_fixture.hpp"
#include "http/checks.hpp"
#include "serve/respond.hpp"
#include "slot/slot_link.hpp"

namespace torvex {
namespace {

TEST(HostCheck, NormalizeAndAllow) {
  // The entries carry upper case, a trailing dot, a port and brackets on purpose: they match only
  // because they are normalized like the incoming host.
  const std::vector<std::string> allowed = {"My.Example.ORG.", "box:8080", "[FE80::1]"};
  struct Case {
    std::string host;
    std::string normalized;
    bool allowed;
  };
  // A port is cut off only when it is a number up to 65535; otherwise the text stays whole and
  // matches nothing, as with 65536 or "http". The cut is at the last colon, so a bare "::1"
  // becomes ":" and is refused, while "[::1]" passes. Lower-casing touches ASCII letters only.
  const std::vector<Case> table = {
      {"localhost", "localhost", true},
      {"LOCALHOST", "localhost", true},
      {"localhost...", "localhost", true},
      {"  localhost \t", "localhost", true},
      {"localhost:8080", "localhost", true},
      {"localhost:+8080", "localhost", true},
      {"localhost:65535", "localhost", true},
      {"localhost:65536", "localhost:65536", false},
      {"localhost:99999999999999999999", "localhost:99999999999999999999", false},
      {"localhost:", "localhost:", false},
      {"localhost:http", "localhost:http", false},
      {"", "", false},
      {"  ", "", false},
      {":80", "", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1:80", "127.0.0.1", true},
      {"[::1]", "[::1]", true},
      {"[::1]:8080", "[::1]", true},
      {"::1", ":", false},
      {"my.example.org", "my.example.org", true},
      {"MY.example.org:443", "my.example.org", true},
      {"box", "box", true},
      {"[fe80::1]:9", "[fe80::1]", true},
      {"evil.example", "evil.example", false},
      {"listen.host:1", "listen.host", true},
      {"LISTEN.HOST", "listen.host", true},
      {"\xc3\x89T\xc3\x89", "\xc3\x89t\xc3\x89", false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(normalize_host(c.host), c.normalized);
    // The listen host is compared without its port as well, so "listen.host:1" passes against
    // "listen.host:8080".
    EXPECT_EQ(host_allowed(c.host, "listen.host:8080", allowed), c.allowed);
  }
  // With an empty listen host and no names only the loopback names pass.
  EXPECT_TRUE(host_allowed("localhost:1", "", {}));
  EXPECT_FALSE(host_allowed("listen.host", "", {}));
  // An empty host is refused even though it equals the empty listen host.
  EXPECT_FALSE(host_allowed("", "", {}));
}

TEST(NameCheck, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The length limit is 255 bytes. A dot is refused at the start but allowed at the end. The last
  // row gives its length explicitly, because a plain literal would stop at the zero byte and test
  // the valid name "a".
  const std::vector<Case> table = {
      {"a", true},
      {"slot-1.bin_v2", true},
      {"a.", true},
      {std::string(255, 'x'), true},
      {std::string(256, 'x'), false},
      {"", false},
      {".hidden", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_name_part(c.name), c.ok);
  }
}

TEST(Cors, HeadersExactly) {
  const std::string block_for_a =
      "Access-Control-Allow-Origin: https://a.example\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
      "Access-Control-Allow-Headers: Authorization, Content-Type, x-api-key\r\nAccess-Control-Max-Age: 600\r\n"
      "Vary: Origin\r\n";
  const std::vector<std::string> one = {"https://a.example"};
  const std::vector<std::string> star = {"https://a.example", "*"};
  EXPECT_EQ(cors_headers_with({}, "https://a.example", ""), "");
  EXPECT_EQ(cors_headers_with(one, "https://a.example", ""), block_for_a);
  // Origins are compared byte for byte: another letter case or a trailing slash gives no headers
  // at all.
  EXPECT_EQ(cors_headers_with(one, "https://A.example", ""), "");
  EXPECT_EQ(cors_headers_with(one, "https://a.example/", ""), "");
  EXPECT_EQ(cors_headers_with(one, "", ""), "");
  // A star anywhere in the list wins over the named origins and is sent literally, even for a
  // request without an origin.
  EXPECT_EQ(cors_headers_with(star, "", ""),
            "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Authorization, Content-Type, x-api-key\r\nAccess-Control-Max-Age: 600\r\n"
            "Vary: Origin\r\n");
  // The requested header is appended to the fixed list.
  EXPECT_EQ(cors_headers_with(one, "https://a.example", "x-trace"),
            "Access-Control-Allow-Origin: https://a.example\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Authorization, Content-Type, x-api-key, x-trace\r\n"
            "Access-Control-Max-Age: 600\r\nVary: Origin\r\n");
}

TEST(Cors, PeerTableIsEmptiedPast4096) {
  PeerCorsTable table;
  for (int i = 0; i < 4097; ++i) table.store("peer" + std::to_string(i), "block");
  // The size is checked before inserting: the 4097th store still finds 4096 entries and keeps
  // them. The next one finds 4097, empties the table and leaves only itself.
  EXPECT_EQ(table.size(), 4097u);
  table.store("one more", "block");
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.take("one more"), "block");
  // Taking a block removes it, so a second take finds nothing.
  EXPECT_EQ(table.take("one more"), "");
  EXPECT_EQ(table.size(), 0u);
}

// Restores the process-wide origin list when a test ends.
struct CorsOff {
  ~CorsOff() { set_cors_origins({}); }
};

TEST(Cors, ResponsesCarryThePeersBlockOnce) {
  // A failed ASSERT returns from the test early; the destructor still empties the list, so later
  // tests start with CORS off.
  CorsOff off;
  Socket listener = listen_on("127.0.0.1:0").value();
  Socket client = connect_loopback(local_port(listener).value()).value();
  Socket server(::accept(listener.fd(), nullptr, nullptr));
  ASSERT_TRUE(server.valid());

  // CORS off: nothing is stored.
  store_peer_cors(server, "https://a.example");
  set_cors_origins({"https://a.example"});
  // Switching CORS on afterwards does not bring back a block for the earlier store.
  EXPECT_EQ(take_peer_cors(server), "");

  store_peer_cors(server, "https://a.example");
  ASSERT_TRUE(write_response(server, "200 OK", "application/json", "{}"));
  // The first response used up the stored block, so this one goes out without CORS headers.
  ASSERT_TRUE(write_response(server, "200 OK", "application/json", "{}"));
  server.close();
  const std::string block = cors_headers_with(std::vector<std::string>{"https://a.example"}, "https://a.example", "");
  EXPECT_EQ(fixture::read_all(client),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n" + block +
                "\r\n{}" + "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

TEST(Writers, ExactBytes) {
  auto [client, server] = socket_pair().value();
  auto waiting = std::make_shared<WaitingCount>(0);
  auto unit = admit_connection(waiting, 5).value();
  EXPECT_EQ(waiting->load(), 1u);
  ASSERT_TRUE(write_response(server, "200 OK", "text/plain", ""));
  // Content-Length counts bytes: this single character is two bytes long.
  ASSERT_TRUE(write_response(server, "400 Bad Request", "text/plain", "\xc3\xa9"));
  // Writing the answer also gives the waiting unit back, taking the count from 1 to 0.
  write_front_json(server, unit, error_json("x", "y"), "418 Teapot");
  EXPECT_EQ(waiting->load(), 0u);
  unit.give_back();  // once only
  EXPECT_EQ(waiting->load(), 0u);
  ASSERT_TRUE(write_json_response(false, server, "200 OK", error_json("m", "t")));
  // With true the stream has already begun, so the error goes out as a data event and the status
  // line is not used.
  ASSERT_TRUE(write_json_response(true, server, "200 OK", error_json("m", "t")));
  ASSERT_TRUE(write_metrics_response(server, "torvex_x 1\n"));
  // This only returns the head as text; none of it appears in the bytes read below.
  EXPECT_EQ(sse_stream_head(server),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  // A line that starts with a colon is a comment in an event stream, which clients ignore.
  ASSERT_TRUE(write_keep_alive(server));
  server.close();
  EXPECT_EQ(fixture::read_all(client),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\n\xc3\xa9"
            "HTTP/1.1 418 Teapot\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nContent-Length: 36\r\n"
            "Connection: close\r\n\r\n{\"error\":{\"message\":\"x\",\"type\":\"y\"}}"
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
            "{\"error\":{\"message\":\"m\",\"type\":\"t\"}}"
            "data: {\"error\":{\"message\":\"m\",\"type\":\"t\"}}\n\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nCache-Control: no-store\r\n"
            "Content-Length: 11\r\nConnection: close\r\n\r\ntorvex_x 1\n"
            ": keep-alive\n\n");
  EXPECT_EQ(prompt_too_long_message(5000, 4096),
            "prompt is too long: 5000 tokens, the limit is 4096 (the request exceeds the available context size; "
            "raise --ctx)");
}

TEST(Writers, WritesToAClosedPeerFailWithoutASignal) {
  auto [client, server] = socket_pair().value();
  client.close();
  // A write to a closed stream socket raises SIGPIPE by default, which would end the whole test
  // process.
  auto r = write_response(server, "200 OK", "text/plain", std::string(100'000, 'x'));
  EXPECT_FALSE(r.has_value());  // EPIPE as an error, the process lives on
  EXPECT_TRUE(client_gone(server.fd(), true));
}

// Over TCP: a client that shuts down its sending side has not left (it
// waits for the answer); one that closed or reset its connection has, also
// before a byte of the answer went out: the end of its input brings one
// interim "100 Continue" answer, which a closed connection answers with a
// reset.
TEST(ClientGone, HalfCloseStaysCloseAndResetLeave) {
  Socket listener = listen_on("127.0.0.1:0").value();
  const auto accept_one = [&] { return Socket(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC)); };
  const auto end_seen = [](const Socket& s) {
    // The end of input arrives asynchronously, so the poll is repeated. These clients send no
    // data, so a ready socket means the input has ended or the connection failed.
    return fixture::eventually([&] {
      pollfd p{s.fd(), POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    });
  };
  constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\nConnection: close\r\n\r\n";
  {
    Socket client = connect_loopback(local_port(listener).value()).value();
    Socket server = accept_one();
    ASSERT_TRUE(server.valid());
    // A client that is connected but silent counts as present, and this call sends nothing.
    EXPECT_FALSE(client_gone(server.fd(), true));
    shutdown_send(client);
    ASSERT_TRUE(end_seen(server));
    // Asked again and again: still there, and only one interim answer.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(client_gone(server.fd(), true));
    ASSERT_TRUE(send_all(server, "answer").has_value());
    server.close();
    // Four calls were made, yet the interim answer appears once, ahead of the real one.
    EXPECT_EQ(fixture::read_all(client), std::string(kInterim) + "answer");
  }
  {
    // A peer that takes no interim answers (an HTTP/1.0 client) gets none:
    // its half-close counts as still there.
    Socket client = connect_loopback(local_port(listener).value()).value();
    Socket server = accept_one();
    shutdown_send(client);
    ASSERT_TRUE(end_seen(server));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(client_gone(server.fd(), false));
    ASSERT_TRUE(send_all(server, "answer").has_value());
    server.close();
    EXPECT_EQ(fixture::read_all(client), "answer");
  }
  {
    // The answer's head went out already: the end of input sends nothing.
    Socket client = connect_loopback(local_port(listener).value()).value();
    Socket server = accept_one();
    ASSERT_TRUE(send_all(server, "head").has_value());
    shutdown_send(client);
    ASSERT_TRUE(end_seen(server));
    // Interim answers are allowed here, but one sent now would land in the middle of the answer.
    EXPECT_FALSE(client_gone(server.fd(), true));
    server.close();
    EXPECT_EQ(fixture::read_all(client), "head");
  }
  {
    Socket client = connect_loopback(local_port(listener).value()).value();
    Socket server = accept_one();
    client.close();
    ASSERT_TRUE(end_seen(server));
    // The first call may still say false: its interim answer has to reach the closed client and
    // draw the reset that a later call sees.
    EXPECT_TRUE(fixture::eventually([&] { return client_gone(server.fd(), true); }));
  }
  {
    Socket client = connect_loopback(local_port(listener).value()).value();
    Socket server = accept_one();
    // Linger switched on with a time of zero makes close send a reset instead of a normal end. It
    // must be set before the close, or this would repeat the case above.
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    client.close();
    EXPECT_TRUE(fixture::eventually([&] { return client_gone(server.fd(), true); }));
  }
}

}  // namespace
}  // namespace torvex

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "front_fixture.hpp"
#include "http/reader.hpp"
#include "request_cases.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::Front;

// Every case over memory, handed out whole and in small pieces (so lines and
// chunks cross buffer refills).
TEST(RequestReader, MemoryCases) {
  for (const auto& c : cases::request_cases()) {
    for (std::size_t piece : {std::size_t{SIZE_MAX}, std::size_t{7}}) {
      if (piece != SIZE_MAX && c.bytes.size() > 100'000) continue;  // small pieces for the small cases
      SCOPED_TRACE(c.name + " piece " + std::to_string(piece));
      MemorySource src(c.bytes, piece);
      auto r = read_http_request(src);
      if (!c.error.empty()) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), c.error);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error().full();
      EXPECT_EQ(r->method, c.method);
      EXPECT_EQ(r->path, c.path);
      EXPECT_EQ(r->body, c.body);
      EXPECT_EQ(r->authorization, c.authorization);
      EXPECT_EQ(r->json_body, c.json_body);
      EXPECT_EQ(r->proxied, c.proxied);
    }
  }
}

TEST(RequestReader, KeepsTheLastOfRepeatedHeaders) {
  MemorySource src(
      "GET / HTTP/1.1\r\nHost: a\r\nHOST: b.example \r\nOrigin: o1\r\norigin: o2\r\n"
      "Access-Control-Request-Headers: x-one\r\n\r\n");
  auto r = read_http_request(src).value();
  EXPECT_EQ(r.host, "b.example");
  EXPECT_EQ(r.origin, "o2");
  EXPECT_EQ(r.access_control_request_headers, "x-one");
  EXPECT_EQ(r.body, "");
}

// The body limit is enforced before any body byte is read: the reader stops
// right after the head.
TEST(RequestReader, RefusesAnOversizedBodyBeforeReadingIt) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n";
  const std::string bytes = head + std::string(100'000, 'x');
  MemorySource src(bytes, 1);  // one byte per read: nothing read ahead
  auto r = read_http_request(src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "body too large");
  EXPECT_EQ(src.consumed(), head.size());
}

// The same cases through the connection thread over a socket pair: failures
// get the exact 400 answer and their log line; read requests are handed on.
TEST(RequestReader, SocketPairCases) {
  for (const auto& c : cases::request_cases()) {
    SCOPED_TRACE(c.name);
    Front front;
    std::optional<IncomingRequest> handed;
    const std::string answer = front.exchange(c.bytes, &handed, 7);
    if (!c.error.empty()) {
      EXPECT_EQ(answer, fixture::front_json_answer("400 Bad Request",
                                                   fixture::error_body(c.error, "invalid_request_error")));
      EXPECT_TRUE(front.log->has("request 7: " + c.error));
      EXPECT_FALSE(handed.has_value());
    } else {
      EXPECT_EQ(answer, "");
      ASSERT_TRUE(handed.has_value());
      EXPECT_EQ(handed->request_number, 7u);
      EXPECT_EQ(handed->request.method, c.method);
      EXPECT_EQ(handed->request.path, c.path);
      EXPECT_EQ(handed->request.body.size(), c.body.size());
      EXPECT_TRUE(handed->request.body == c.body);
      EXPECT_EQ(handed->request.authorization, c.authorization);
      EXPECT_EQ(handed->request.json_body, c.json_body);
      EXPECT_EQ(handed->request.proxied, c.proxied);
      EXPECT_FALSE(handed->permit.has_value());
      EXPECT_TRUE(handed->waiting.held());
    }
    handed.reset();
    EXPECT_EQ(front.waiting->load(), 0u);
  }
}

// Short deadlines: a silent client and a trickling one get the deadline
// error; a pause longer than one receive's wait is the socket's time-out.
TEST(RequestReader, Deadlines) {
  struct Case {
    const char* name;
    std::chrono::milliseconds whole, quiet, trickle;
    const char* want_prefix;
  };
  const Case table[] = {
      {"silent", std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), std::chrono::milliseconds(0),
       "the request did not arrive within 1 s"},
      {"trickling", std::chrono::milliseconds(1000), std::chrono::milliseconds(5000), std::chrono::milliseconds(50),
       "the request did not arrive within 1 s"},
      {"quiet past one wait", std::chrono::milliseconds(60'000), std::chrono::milliseconds(50),
       std::chrono::milliseconds(0), "Resource temporarily unavailable"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto [client, server] = socket_pair().value();
    RequestLimits limits;
    limits.whole_request = c.whole;
    limits.quiet_read = c.quiet;
    std::atomic<bool> done{false};
    std::thread trickler([&, &client = client] {
      if (c.trickle.count() == 0) return;
      const std::string head = "GET / HTTP/1.1\r\nX-Slow: ";
      for (std::size_t i = 0; !done; ++i) {
        (void)send_all(client, std::string(1, i < head.size() ? head[i] : 'a'));
        std::this_thread::sleep_for(c.trickle);
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + limits.whole_request;
    SocketSource src(server, deadline, limits);
    auto r = read_http_request(src, limits);
    done = true;
    trickler.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().full().starts_with(c.want_prefix)) << r.error().full();
  }
}

// curl sends a chunked body over a real loopback connection; it arrives
// byte-equal, and the answer written back reaches curl byte-equal.
TEST(RequestReader, CurlChunkedBodyArrivesWhole) {
  if (std::system("curl --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  fixture::TempDir dir;
  std::string body(300'000, '\0');
  std::mt19937 rng(7);
  for (char& ch : body) ch = static_cast<char>(rng());
  {
    std::ofstream(dir.file("body.bin"), std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  Front front;
  fixture::LoopbackServer server(front);
  const std::string cmd = "curl -s -S --max-time 60 -H 'Transfer-Encoding: chunked' -H 'Content-Type: "
                          "application/octet-stream' --data-binary @" +
                          dir.file("body.bin") + " -o " + dir.file("answer.bin") + " http://127.0.0.1:" +
                          std::to_string(server.port()) + "/upload";
  int rc = -1;
  std::thread curl([&] { rc = std::system(cmd.c_str()); });
  auto got = front.rx->recv_for(std::chrono::seconds(60));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->request.method, "POST");
  EXPECT_EQ(got->request.path, "/upload");
  EXPECT_EQ(got->request.body.size(), body.size());
  EXPECT_TRUE(got->request.body == body);
  ASSERT_TRUE(write_response(got->socket, "200 OK", "application/octet-stream", got->request.body));
  got.reset();
  curl.join();
  EXPECT_EQ(rc, 0);
  std::ifstream in(dir.file("answer.bin"), std::ios::binary);
  const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(answer == body);
  EXPECT_EQ(front.waiting->load(), 0u);
}

}  // namespace
}  // namespace torvex

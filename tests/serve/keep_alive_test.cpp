#include <gtest/gtest.h>

#include "front_fixture.hpp"
#include "serve/keep_alive.hpp"

namespace torvex {
namespace {

using namespace std::chrono_literals;

const std::string kComment = ": keep-alive\n\n";
const std::string kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

// Reads exactly `n` bytes (or fewer at the end).
std::string read_n(const Socket& s, std::size_t n) {
  std::string out;
  while (out.size() < n) {
    char buf[256];
    const ssize_t got = ::recv(s.fd(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Comments come while the work is held and none after it: the work itself
// waits until two comments arrived; after the scope only our marker follows.
TEST(KeepAlive, ScopedCommentsWhileWorkIsHeld) {
  auto [client, server] = socket_pair().value();
  (void)set_recv_timeout(client, 20s);
  const int result = with_keep_alive(
      server, true,
      [&, &client = client] {
        EXPECT_EQ(read_n(client, 2 * kComment.size()), kComment + kComment);
        return 7;
      },
      5ms);
  EXPECT_EQ(result, 7);
  ASSERT_TRUE(send_all(server, "END"));
  server.close();
  const std::string rest = fixture::read_all(client);
  // Comments already on their way when the work ended may precede the end.
  std::string tail = rest;
  while (tail.starts_with(kComment)) tail = tail.substr(kComment.size());
  EXPECT_EQ(tail, "END");
}

TEST(KeepAlive, ShortWorkWritesNothing) {
  auto [client, server] = socket_pair().value();
  EXPECT_EQ(with_keep_alive(server, true, [] { return 1; }, 1h), 1);
  EXPECT_EQ(with_keep_alive(server, false, [] { return 2; }, 1ms), 2);
  server.close();
  EXPECT_EQ(fixture::read_all(client), "");
}

TEST(KeepAlive, WorkGoesOnWhenTheClientLeaves) {
  auto [client, server] = socket_pair().value();
  client.close();
  const int r = with_keep_alive(
      server, true,
      [] {
        std::this_thread::sleep_for(30ms);  // several failed comment writes' worth
        return 3;
      },
      1ms);
  EXPECT_EQ(r, 3);
}

TEST(EarlyKeepAlive, TakenInTimeWritesNothing) {
  auto [client, server] = socket_pair().value();
  auto hold = start_early_keep_alive(server, KeepAliveTimes{1h, 1h});
  ASSERT_NE(hold, nullptr);
  EXPECT_FALSE(notify_state_waiters(hold->state()));
  hold.reset();
  server.close();
  // The thread closes its duplicate when it ends: then the client sees the end.
  EXPECT_EQ(fixture::read_all(client), "");
}

TEST(EarlyKeepAlive, LateRequestGetsTheHeadThenComments) {
  auto [client, server] = socket_pair().value();
  (void)set_recv_timeout(client, 20s);
  auto hold = start_early_keep_alive(server, KeepAliveTimes{2ms, 2ms});
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(read_n(client, kHead.size() + kComment.size()), kHead + kComment);
  EXPECT_TRUE(notify_state_waiters(hold->state()));
  // After the notice the router writes; nothing of the thread's interleaves.
  ASSERT_TRUE(send_all(server, "data: x\n\n"));
  hold.reset();
  server.close();
  std::string rest = fixture::read_all(client);
  while (rest.starts_with(kComment)) rest = rest.substr(kComment.size());
  EXPECT_EQ(rest, "data: x\n\n");
}

TEST(EarlyKeepAlive, DroppedRequestEndsItSilently) {
  auto [client, server] = socket_pair().value();
  auto hold = start_early_keep_alive(server, KeepAliveTimes{1h, 1h});
  ASSERT_NE(hold, nullptr);
  hold.reset();  // the request goes unanswered
  server.close();
  EXPECT_EQ(fixture::read_all(client), "");
}

}  // namespace
}  // namespace torvex

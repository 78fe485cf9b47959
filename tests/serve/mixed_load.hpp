// A small mixed load for a server run by a test, and the check that its
// books agree: clients send, in turn, a request that is answered, one whose
// client sends it whole and leaves at once, and one the route refuses. Every
// request that reached the engine is booked once: the --usage-log lines and
// usage.json then hold, per key, the same requests and tokens.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/socket.hpp"
#include "json/json.hpp"
#include "serve/chat_answers.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"

namespace torvex::test {

struct LoadKey {
  std::string name;
  std::string key;
};

struct MixedLoad {
  int clients = 16;
  int rounds = 1;           // each round: one good, one cut and one bad request per client
  std::string good_body;    // answered
  std::string cut_body;     // sent whole, then the client closes
  std::string bad_body = R"({"messages":[{"role":"user","content":"x"})";  // not JSON: 400
};

// Runs the load, client i with key i % keys.size(); gives per key name the
// requests that reached the engine (good and cut).
inline std::map<std::string, std::uint64_t> run_mixed_load(const Server& s, const std::vector<LoadKey>& keys,
                                                            const MixedLoad& load) {
  std::map<std::string, std::uint64_t> reached;
  std::vector<int> good_status(static_cast<std::size_t>(load.clients * load.rounds));
  std::vector<int> bad_status(good_status.size());
  std::vector<std::thread> threads;
  for (int i = 0; i < load.clients; ++i) {
    const LoadKey& k = keys[static_cast<std::size_t>(i) % keys.size()];
    reached[k.name] += 2 * static_cast<std::uint64_t>(load.rounds);
    threads.emplace_back([&, i, auth = "Authorization: Bearer " + k.key] {
      for (int r = 0; r < load.rounds; ++r) {
        const std::size_t at = static_cast<std::size_t>(i * load.rounds + r);
        good_status[at] = post_json(s.url("/v1/chat/completions"), load.good_body, {"-H", auth}).status;
        if (auto c = connect_loopback(static_cast<std::uint16_t>(s.port()))) {
          (void)send_all(*c, fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n"
                                         "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                         auth, load.cut_body.size(), load.cut_body));
        }
        bad_status[at] = post_json(s.url("/v1/chat/completions"), load.bad_body, {"-H", auth}).status;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int st : good_status) EXPECT_EQ(st, 200);
  for (int st : bad_status) EXPECT_EQ(st, 400);
  return reached;
}

// The usage.json of `home`'s server and its --usage-log lines, once the log
// holds `lines` lines (a hang guard of about a minute).
struct Books {
  JsonValue usage;
  std::vector<JsonValue> log;
};

inline std::uint64_t number_at(const JsonValue& v, std::initializer_list<std::string_view> path) {
  const std::string t = text_at(v, path);
  return t == "<none>" ? 0 : std::stoull(t);
}

inline Books read_books(const std::string& home, const std::string& usage_log, std::uint64_t lines) {
  const std::string path = home + "/.local/share/pelmoro_torvex/usage.json";
  Books b;
  for (int i = 0; i < 1200; ++i) {
    b.log = json_lines(usage_log);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::uint64_t booked = 0;
    if (auto v = json_read(text.str())) {
      b.usage = std::move(*v);
      if (const JsonValue* keys = b.usage.find("keys"); keys && keys->as_object())
        for (const auto& [name, totals] : *keys->as_object()) booked += number_at(totals, {"requests"});
    }
    if (b.log.size() >= lines && booked >= lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return b;
}

// Each key's requests in usage.json are those that reached the engine, and
// its requests and tokens there are the sums of its --usage-log lines.
inline void expect_books_agree(const Books& b, const std::map<std::string, std::uint64_t>& reached) {
  std::uint64_t all = 0;
  for (const auto& [name, n] : reached) all += n;
  EXPECT_EQ(b.log.size(), all);
  for (const auto& [name, n] : reached) {
    SCOPED_TRACE(name);
    std::uint64_t requests = 0, prompt = 0, cached = 0, completion = 0;
    for (const JsonValue& line : b.log) {
      if (text_at(line, {"key"}) != name) continue;
      ++requests;
      prompt += number_at(line, {"prompt_tokens"});
      cached += number_at(line, {"cached_tokens"});
      completion += number_at(line, {"completion_tokens"});
      const std::string finish = text_at(line, {"finish"});
      EXPECT_TRUE(finish == "stop" || finish == "length" || finish == "cut") << finish;
    }
    EXPECT_EQ(requests, n);
    const JsonValue* keys = b.usage.find("keys");
    ASSERT_NE(keys, nullptr) << json_compact(b.usage);
    const JsonValue* totals = keys->find(name);
    ASSERT_NE(totals, nullptr) << json_compact(b.usage);
    EXPECT_EQ(number_at(*totals, {"requests"}), requests);
    EXPECT_EQ(number_at(*totals, {"prompt_tokens"}), prompt);
    EXPECT_EQ(number_at(*totals, {"cached_tokens"}), cached);
    EXPECT_EQ(number_at(*totals, {"completion_tokens"}), completion);
  }
}

}  // namespace torvex::test

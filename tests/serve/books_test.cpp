// The server's books: history, resets, the status object, the metrics text,
// timings, the usage-log line and the summary line.
#include <gtest/gtest.h>

#include <fstream>

#include "serve/books.hpp"
#include "serve/request_log.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

// Checks the server's counters and the exact text made from them, using records built by hand.
// record() supplies a finished request whose fixed times and token counts give round speeds, and
// `at` tells one record from another. The Books tests change a ServerStats directly or through its
// functions and then read the fields, the status JSON or the metrics text. The RequestLog tests
// format such records as summary lines, then send them through log_finished_request to a usage log
// in a temporary directory and to a callback that collects the lines.
RequestRecord record(std::uint64_t at, std::uint64_t prompt = 10, std::uint64_t cached = 2,
                     std::uint64_t completion = 5) {
  RequestRecord r;
  r.model = "m";
  r.finish = "stop";
  r.at = at;
  r.system_tokens = 3;
  r.prompt_tokens = prompt;
  r.cached_tokens = cached;
  r.completion_tokens = completion;
  r.prefill_ms = 250;
  r.decode_ms = 500;
  return r;
}

TEST(Books, HistoryKeepsTheLast40AndTotalsSurviveModelChanges) {
  ServerStats s;
  // One more than the history holds, so exactly one record is pushed out. The totals below still
  // count it: 41 * 10 = 410 prompt tokens.
  for (std::uint64_t i = 1; i <= 41; ++i) push_request_history(s, record(i));
  ASSERT_EQ(s.recent.size(), 40u);
  EXPECT_EQ(s.recent.front().at, 2u);  // the first one went
  EXPECT_EQ(s.recent.back().at, 41u);
  EXPECT_EQ(s.requests, 41u);
  EXPECT_EQ(s.prompt_tokens, 410u);
  EXPECT_EQ(s.cached_tokens, 82u);
  EXPECT_EQ(s.completion_tokens, 205u);

  // Moves the fields off their defaults, since a reset that skipped one would otherwise go
  // unnoticed.
  s.model = "old";
  s.backend = "cpu";
  s.ctx = 4096;
  s.slots = 1;
  s.busy = 2;
  s.vram = CountPair{1, 2};
  s.ram_cap = 7;
  s.unloaded = true;
  s.family_engine = true;
  s.ctx_train = 8192;
  // Naming a model marks it as loading; the reset with nullopt further down leaves neither a model
  // nor a load in progress.
  reset_server_stats(s, std::string("next"));
  EXPECT_EQ(s.model, "next");
  EXPECT_TRUE(s.loading);
  EXPECT_FALSE(s.unloaded);
  EXPECT_EQ(s.backend, "");
  EXPECT_EQ(s.ctx, 0u);
  EXPECT_EQ(s.slots, 0u);
  EXPECT_EQ(s.busy, 0u);
  EXPECT_FALSE(s.vram || s.ram_cap || s.ctx_train || s.family_engine);
  EXPECT_EQ(s.requests, 41u);  // the totals never fall
  EXPECT_EQ(s.recent.size(), 40u);
  reset_server_stats(s, std::nullopt);
  EXPECT_FALSE(s.model.has_value());
  EXPECT_FALSE(s.loading);
}

TEST(Books, StatusObjectAndHistoryEntryInByteOrder) {
  ServerStats s;
  s.model = "m";
  s.backend = "cpu";
  s.ctx = 64;
  s.slots = 1;
  s.experts = CountPair{3, 4};
  push_request_history(s, record(9));
  // The whole text is compared, so a new, renamed or reordered member fails here. Members come out
  // sorted by name, absent optionals as null, count pairs as two-element arrays and times with a
  // decimal point.
  EXPECT_EQ(json_compact(status_json(s)),
            R"({"backend":"cpu","busy":0,"cached_tokens":2,"completion_tokens":5,"ctx":64,"device":"","drafts":null,)"
            R"("experts":[3,4],"live_tokens":0,"loading":false,"model":"m","prompt_tokens":10,"ram_cap":null,)"
            R"("recent":[{"at":9,"cached_tokens":2,"completion_tokens":5,"decode_ms":500.0,"finish":"stop",)"
            R"("model":"m","prefill_ms":250.0,"prompt_tokens":10,"system_tokens":3}],"requests":1,"slots":1,)"
            R"("unloaded":false,"vram":null})");
}

TEST(Books, BusyRestartsLiveTokensOnlyFromIdle) {
  SharedStats shared;
  shared.stats.live_tokens = 9;
  // Nothing is busy yet, so the 9 left from earlier replies is cleared. The second call finds one
  // reply running and must keep its 4 tokens.
  mark_reply_busy(shared);
  EXPECT_EQ(shared.stats.live_tokens, 0u);
  shared.stats.live_tokens = 4;
  mark_reply_busy(shared);
  EXPECT_EQ(shared.stats.busy, 2u);
  EXPECT_EQ(shared.stats.live_tokens, 4u);
}

TEST(Books, MetricsTextShowsOptionalSeriesOnlyWhenPresent) {
  ServerStats s;
  const std::string fresh = write_metrics(s, 3, 12);
  EXPECT_TRUE(fresh.starts_with("# HELP torvex_up 1 when a model is loaded and not loading.\n# TYPE torvex_up gauge\n"
                                "torvex_up 0\n"));
  EXPECT_NE(fresh.find("torvex_waiting 3\n"), std::string::npos);
  EXPECT_NE(fresh.find("# TYPE torvex_uptime_seconds counter\ntorvex_uptime_seconds 12\n"), std::string::npos);
  // Searching for the bare word also rules out HELP and TYPE lines of a series that has no value.
  EXPECT_EQ(fresh.find("vram"), std::string::npos);
  EXPECT_EQ(fresh.find("ram_cap"), std::string::npos);
  EXPECT_EQ(fresh.find("expert"), std::string::npos);

  // A model that is still loading does not count as up.
  s.model = "m";
  s.loading = true;
  EXPECT_NE(write_metrics(s, 0, 0).find("torvex_up 0\n"), std::string::npos);
  s.loading = false;
  s.vram = CountPair{5, 6};
  s.ram_cap = 7;
  s.experts = CountPair{8, 9};
  const std::string full = write_metrics(s, 0, 0);
  EXPECT_NE(full.find("torvex_up 1\n"), std::string::npos);
  // The newline in each pattern ends the number, so that 5 cannot match the start of 50.
  for (const char* line : {"torvex_vram_used_bytes 5\n", "torvex_vram_total_bytes 6\n", "torvex_ram_cap_bytes 7\n",
                           "torvex_expert_hits_total 8\n", "torvex_expert_misses_total 9\n"})
    EXPECT_NE(full.find(line), std::string::npos) << line;
}

TEST(Books, Timings) {
  // All 100 prompt tokens are cached and none are generated, so both counts are zero. Speeds and
  // times per token must then be 0.0, not the result of a division by zero.
  EXPECT_EQ(json_compact(timings_json(100, 100, 0, 5, 0)),
            R"({"cache_n":100,"predicted_ms":0.0,"predicted_n":0,"predicted_per_second":0.0,)"
            R"("predicted_per_token_ms":0.0,"prompt_ms":5.0,"prompt_n":0,"prompt_per_second":0.0,)"
            R"("prompt_per_token_ms":0.0})");
  // 10 prompt tokens less 2 cached leave 8 in 400 ms: 20 per second, 50 ms each. 4 generated in
  // 200 ms give the same figures.
  EXPECT_EQ(json_compact(timings_json(10, 2, 4, 400, 200)),
            R"({"cache_n":2,"predicted_ms":200.0,"predicted_n":4,"predicted_per_second":20.0,)"
            R"("predicted_per_token_ms":50.0,"prompt_ms":400.0,"prompt_n":8,"prompt_per_second":20.0,)"
            R"("prompt_per_token_ms":50.0})");
}

TEST(Books, HostFigures) {
  const JsonValue a = host_stats_json();
  const JsonValue b = host_stats_json();
  EXPECT_GE(*a.find("threads")->as_u64(), 1u);
  // Checks that the members exist, not that they hold a number.
  EXPECT_TRUE(a.find("ram_total") && a.find("ram_used") && a.find("rss"));
  // Taken in the same instant, the second has nothing to measure.
  const JsonValue* pct = b.find("cpu_pct");
  ASSERT_NE(pct, nullptr);
  // Null is accepted because a load figure needs some time between two readings.
  EXPECT_TRUE(pct->is_null() || (*pct->as_f64() >= 0 && *pct->as_f64() <= 100));
}

TEST(RequestLog, SummaryLine) {
  // Prefill speed counts uncached tokens: (10 - 2) / 0.25 s = 32. Decode speed is 5 / 0.5 s = 10.
  RequestRecord r = record(1, 10, 2, 5);
  EXPECT_EQ(finished_request_line("open", r, ""),
            "done: key=open model=m prompt=10 tok (2 cached) -> 5 tok in 0.50 s, decode 10.0 tok/s, prefill 32.0 "
            "tok/s, finish=stop");
  // More cached than prompt tokens: no negative speed.
  r = record(1, 2, 10, 5);
  // The counts are unsigned, so a plain 2 - 10 would wrap to a huge number. The zero time covers
  // the division in the same call.
  r.prefill_ms = 0;
  EXPECT_NE(finished_request_line("alice", r, ", expert hit rate 50.0%").find("prefill 0.0 tok/s, expert hit rate "
                                                                              "50.0%, finish=stop"),
            std::string::npos);
}

// A key name that carries control characters cannot move the cursor, clear
// the screen or forge a line of the log: they are written as escapes.
TEST(RequestLog, ControlCharactersOfKeyNamesAreEscaped) {
  const RequestRecord r = record(1, 10, 2, 5);
  struct Case {
    std::string name, shown;
  };
  // Escaping goes by code point: the bytes c2 9b are the single control character U+009B, while
  // the two bytes of é pass unchanged. Backslashes are doubled so that a name containing a written
  // escape differs from an escaped control character. The c1 literal is split because \x would
  // otherwise take the digits 31 as well.
  const Case cases[] = {
      {"bob\x1b[2J", "bob\\u{1b}[2J"},
      {"eve\ndone: key=alice", "eve\\u{a}done: key=alice"},
      {"c1\xc2\x9b" "31m", "c1\\u{9b}31m"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    const std::string line = finished_request_line(c.name, r, "");
    EXPECT_TRUE(line.starts_with("done: key=" + c.shown + " model=m ")) << line;
  }
}

TEST(RequestLog, UsageLogLinesAndLogSinks) {
  fixture::TempDir dir;
  const std::string path = dir.path() + "/usage.log";
  auto log = UsageLog::open(path).value();
  std::vector<std::string> lines;
  // The callback receives a view, so each line is copied into a string to outlast the call.
  RequestLogContext ctx{"open", "", log, "", [&](std::string_view l) { lines.emplace_back(l); }};
  log_finished_request(ctx, record(7), "");
  ctx.key_identity = "alice";
  ctx.key_text = "alice";
  log_finished_request(ctx, record(8), "");
  // One line per request: no usage path is set yet, so nothing is reported about usage totals.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("done: key=open "));
  // The log is still open here, so its lines must have reached the file by the time
  // log_finished_request returns.
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first,
            R"({"at":7,"cached_tokens":2,"completion_tokens":5,"decode_ms":500.0,"finish":"stop","key":"",)"
            R"("model":"m","prefill_ms":250.0,"prompt_tokens":10,"system_tokens":3})");
  EXPECT_EQ(json_read(first).value().size(), 10u);
  EXPECT_NE(second.find(R"("key":"alice")"), std::string::npos);

  // A usage.json that cannot be read is reported, not overwritten.
  const std::string usage = dir.path() + "/usage.json";
  // An empty file exists but is not valid JSON. The temporary stream closes at the end of the
  // statement, before the file is read.
  std::ofstream(usage) << "";
  ctx.usage_path = usage;
  lines.clear();
  log_finished_request(ctx, record(9), "");
  // The summary line still comes first, followed by the report about usage.json.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("stats: in " + usage + ": ")) << lines[1];
  std::ifstream u(usage);
  // End of file at the first character shows that the file is still empty.
  EXPECT_EQ(u.peek(), std::ifstream::traits_type::eof());
}

}  // namespace
}  // namespace torvex

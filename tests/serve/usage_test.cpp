// usage.json: the file format against Python's json module, the reader's
// refusals, the `stats` tables, and recordings that are never lost: threads,
// processes, and a recorder killed at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "serve/request_log.hpp"
#include "serve/usage.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

// The token counts are fixed, so tests vary only the model, the time and the two durations. The
// default durations 1.5 and 20.25 are exact in binary, which keeps their sums exact too.
RequestRecord request(std::string model, std::uint64_t at, double prefill_ms = 1.5, double decode_ms = 20.25) {
  RequestRecord r;
  r.model = std::move(model);
  r.finish = "stop";
  r.at = at;
  r.prompt_tokens = 100;
  r.cached_tokens = 40;
  r.completion_tokens = 7;
  r.prefill_ms = prefill_ms;
  r.decode_ms = decode_ms;
  return r;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(Usage, FileTextIsWhatPythonWrites) {
  fixture::TempDir dir;
  Usage u;
  Totals t;
  add_to_totals(t, request("m", 1700000000));
  // With the first request this sums to 1.6 ms of prefill and 20.2500001 ms of decode, so the
  // number text has to match the shortest form that Python prints.
  add_to_totals(t, request("m", 1700000100, 0.1, 1e-7));
  // The name mixes a quote, a backslash, a two-byte letter, a tab and a control byte. Python run
  // with ensure_ascii=False keeps the letter raw but escapes the others, and the writer must do
  // the same.
  u.models["tiny \"q\" \\ é\t\x01"] = t;
  u.models["a"] = Totals{};
  u.keys["open"] = t;
  const std::string text = usage_file_text(u);
  const std::string path = dir.path() + "/usage.json";
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before Python opens it.
  std::ofstream(path, std::ios::binary) << text;
  // Python loads the file and writes it out again with an indent of 2. sys.stdout.write adds no
  // newline, so the comparison also proves that the file text ends without one.
  const std::string cmd = "/usr/bin/python3 -c \"import json,sys; sys.stdout.write(json.dumps(json.load(open('" + path +
                          "', encoding='utf-8')), indent=2, ensure_ascii=False))\"";
  const auto [status, python] = test::run_command(cmd);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(text, python);
  EXPECT_EQ(parse_usage(text).value(), u);
  // An empty record.
  EXPECT_EQ(usage_file_text(Usage{}), "{\n  \"models\": {},\n  \"keys\": {}\n}");
}

TEST(Usage, ReaderIsLenientInOrderAndStrictInValues) {
  // Another member order, a missing member and an unknown one.
  auto u = parse_usage(R"( {"keys":{"k":{"last":5,"requests":1,"other":[1,{"x":2}]}},"extra":null} )");
  ASSERT_TRUE(u) << u.error().full();
  // The text has no "models" member at all, which reads as an empty map and not as an error.
  EXPECT_TRUE(u->models.empty());
  EXPECT_EQ(u->keys.at("k").requests, 1u);
  EXPECT_EQ(u->keys.at("k").last, 5u);
  EXPECT_EQ(u->keys.at("k").prompt_tokens, 0u);
  // Each text breaks one rule: there must be an object, members may not repeat at either level,
  // counts must be whole and not negative, numbers may not be quoted, and nothing may follow the
  // closing brace.
  const std::vector<std::string> refused = {
      "",
      "   ",
      "[]",
      R"({"models":{},"models":{}})",
      R"({"models":{"m":{"requests":1,"requests":2}}})",
      R"({"models":{"m":{"requests":-1}}})",
      R"({"models":{"m":{"requests":1.5}}})",
      R"({"models":{"m":{"requests":"1"}}})",
      R"({"models":{"m":{"decode_ms":"1"}}})",
      R"({"models":{"m":5}})",
      R"({"models":{}} x)",
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse_usage(text).has_value()) << text;
  // The message has to name the type that was being read, not just say that the text is bad.
  EXPECT_NE(parse_usage("[]").error().full().find("struct Usage"), std::string::npos);
}

TEST(Usage, RecordingCreatesThenAdds) {
  fixture::TempDir dir;
  const std::string path = dir.path() + "/new/folder/usage.json";
  // Neither "new" nor "folder" exists yet, so the recording has to create the folders as well as
  // the file.
  ASSERT_TRUE(record_usage(path, "open", request("m1", 100)));
  Usage u = load_usage(path).value();
  EXPECT_EQ(u.models.at("m1").requests, 1u);
  EXPECT_EQ(u.models.at("m1").first, 100u);
  EXPECT_EQ(u.models.at("m1").last, 100u);
  // Another model under the same key: the models stay apart with one request each, while the key
  // adds both up, keeps 100 as its first time and moves its last time to 200.
  ASSERT_TRUE(record_usage(path, "open", request("m2", 200)));
  u = load_usage(path).value();
  EXPECT_EQ(u.models.size(), 2u);
  EXPECT_EQ(u.keys.at("open").requests, 2u);
  EXPECT_EQ(u.keys.at("open").first, 100u);
  EXPECT_EQ(u.keys.at("open").last, 200u);
  // Two requests of the default 20.25 ms each.
  EXPECT_DOUBLE_EQ(u.keys.at("open").decode_ms, 40.5);
  EXPECT_EQ(read_all(path), usage_file_text(u));
}

TEST(Usage, UnreadableFileIsNeverOverwritten) {
  fixture::TempDir dir;
  const std::string path = dir.path() + "/usage.json";
  // An empty file is refused like a malformed one. Taking it for a fresh start would replace
  // whatever the user had with a single request.
  for (const std::string& text : {std::string(), std::string(R"({"models":{"m":{"requests":-1}}})")}) {
    std::ofstream(path, std::ios::binary) << text;
    auto r = record_usage(path, "open", request("m", 1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full().find("in " + path), std::string::npos) << r.error().full();
    EXPECT_EQ(read_all(path), text);
  }
}

// A full disk, stood in for by a file size limit: a failed append leaves no
// partial line, a failed usage.json write neither a changed file nor its
// temporary.
TEST(Usage, FailedWritesLeaveNoPartialLineAndNoTemporary) {
  fixture::TempDir dir;
  const std::string log_path = dir.path() + "/usage.log";
  auto log = UsageLog::open(log_path).value();
  // This puts 6 bytes in the log, newline included. Under the 20-byte limit set below, only 14
  // bytes of the next line can still be written, so the append fails partway and not at its first
  // byte.
  ASSERT_TRUE(log->append_line("first"));
  const std::string usage_path = dir.path() + "/usage.json";
  ASSERT_TRUE(record_usage(usage_path, "open", request("m", 1)));
  const std::string usage_before = read_all(usage_path);
  // The usage file must already be longer than the limit, or rewriting it could succeed and the
  // test would prove nothing.
  ASSERT_GT(usage_before.size(), 20u);

  struct sigaction ignore{}, old_action{};
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with EFBIG, an ordinary error that the code under test can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both results are only stored here and checked after the limit and the signal action are
  // restored. The limit holds for the whole process, so a failure message that gtest writes to a
  // file could hit it too.
  const Result<void> line = log->append_line(std::string(100, 'x'));
  const Result<void> usage = record_usage(usage_path, "alice", request("m", 2));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_FALSE(line);
  EXPECT_EQ(read_all(log_path), "first\n");
  EXPECT_FALSE(usage);
  EXPECT_EQ(read_all(usage_path), usage_before);
  EXPECT_FALSE(std::filesystem::exists(usage_path + ".tmp"));
  // Both go on once there is room.
  ASSERT_TRUE(log->append_line("second"));
  // The second line starts right after the first newline, so nothing of the failed 101-byte append
  // remains between them.
  EXPECT_EQ(read_all(log_path), "first\nsecond\n");
}

TEST(Usage, CountersSaturate) {
  Totals t;
  t.requests = UINT64_MAX;
  t.prompt_tokens = UINT64_MAX - 1;
  // Wrapping addition would turn the requests into 0 and the prompt tokens into 98 (UINT64_MAX - 1
  // + 100). Both must stop at UINT64_MAX instead.
  add_to_totals(t, request("m", 1));
  EXPECT_EQ(t.requests, UINT64_MAX);
  EXPECT_EQ(t.prompt_tokens, UINT64_MAX);
}

// Every recording reads the file, adds one request and writes it back. If two threads overlapped
// in that, one addition would vanish and the sum would fall below 8 * 50 = 400. Even and odd
// threads use different keys, so the two keys must share the same 400.
TEST(Usage, EightThreadsLoseNothing) {
  fixture::TempDir dir;
  const std::string path = dir.path() + "/usage.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(record_usage(path, "key" + std::to_string(t % 2), request("m", 1000 + i)));
    });
  for (auto& t : threads) t.join();
  const Usage u = load_usage(path).value();
  EXPECT_EQ(u.models.at("m").requests, 400u);
  EXPECT_EQ(u.keys.at("key0").requests + u.keys.at("key1").requests, 400u);
}

// Records `n` requests in a child process; returns its pid.
pid_t recorder(const std::string& path, int n) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A negative `n` never ends the loop; such a child records until it is killed.
    for (int i = 0; i < n || n < 0; ++i)
      if (!record_usage(path, "open", request("m", 1000))) _exit(1);
    // _exit skips the exit handlers and the stdio buffers that the child copied from the test
    // process, so buffered test output is not printed twice.
    _exit(0);
  }
  return pid;
}

TEST(Usage, TwoProcessesLoseNothing) {
  fixture::TempDir dir;
  const std::string path = dir.path() + "/usage.json";
  const pid_t a = recorder(path, 200);
  const pid_t b = recorder(path, 200);
  int sa = 0, sb = 0;
  waitpid(a, &sa, 0);
  waitpid(b, &sb, 0);
  // The child exits with 1 at its first failed recording, so a 0 here also shows that all 200 of
  // its calls succeeded.
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  EXPECT_EQ(load_usage(path).value().models.at("m").requests, 400u);
}

TEST(Usage, KilledRecorderLeavesAWholeFileThatNeverCountsLess) {
  fixture::TempDir dir;
  const std::string path = dir.path() + "/usage.json";
  // The fixed seed repeats the same delays in every run, though where the kill lands still depends
  // on scheduling.
  std::mt19937 rng(7);
  std::uint64_t seen = 0;
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = recorder(path, -1);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    kill(pid, SIGKILL);
    // Besides reaping the child, this makes sure it is gone before the file is read and before the
    // next round starts another recorder.
    waitpid(pid, nullptr, 0);
    auto u = load_usage(path);
    ASSERT_TRUE(u) << "round " << round << ": " << u.error().full();
    // The kill can come before the first recording is complete. The load must succeed even then,
    // and the empty record counts as 0.
    const std::uint64_t now = u->models.empty() ? 0 : u->models.at("m").requests;
    EXPECT_GE(now, seen) << "round " << round;
    seen = now;
  }
  // The next recording goes on from there.
  ASSERT_TRUE(record_usage(path, "open", request("m", 1)));
  // Exactly one more than the last count: whatever a killed recorder left behind neither blocks
  // the next recording nor adds to it.
  EXPECT_EQ(load_usage(path).value().models.at("m").requests, seen + 1);
}

TEST(Usage, HumanCounts) {
  // The pairs sit on both sides of each change of unit. The unit is chosen before rounding, so
  // 999999 gives "1000.0k" and not "1.00M".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},          {9999, "9999"},        {10000, "10.0k"},      {12345, "12.3k"},
      {999999, "1000.0k"}, {1000000, "1.00M"}, {999999999, "1000.00M"}, {1000000000, "1.00B"},
      {UINT64_MAX, "18446744073.71B"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(human_count(n), text) << n;
}

TEST(Usage, StatsTables) {
  Usage u;
  Totals one;
  one.requests = 1;
  one.prompt_tokens = 10;
  one.cached_tokens = 20;  // more cached than prompt: speed 0.0
  one.completion_tokens = 3;
  one.prefill_ms = 5;
  one.decode_ms = 0;  // no decode speed
  one.first = 0;
  one.last = 951782400;  // 2000-02-29
  u.models["a-very-long-model-name"] = one;
  u.models["b"] = one;
  u.keys["k"] = one;
  // The total column is prompt plus output, 10 + 3 = 13, as cached tokens are part of the prompt.
  // A decode time of 0 leaves the decode column blank, and the "all" row sums the counts but shows
  // no speeds or dates.
  const std::string want =
      "model                   requests    prompt    cached    output     total  prefill tok/s  decode tok/s  first  "
      "     last      \n"
      "a-very-long-model-name         1        10        20         3        13            0.0                "
      "1970-01-01  2000-02-29\n"
      "b                              1        10        20         3        13            0.0                "
      "1970-01-01  2000-02-29\n"
      "all                            2        20        40         6        26\n"
      "\n"
      "key  requests    prompt    cached    output     total  prefill tok/s  decode tok/s  first       last      \n"
      "k           1        10        20         3        13            0.0                1970-01-01  2000-02-29\n"
      "\n";
  EXPECT_EQ(print_usage_table(u), want);
  // Names are measured in characters, not bytes.
  Usage wide;
  // Seven letters of two bytes each. The column is 7 wide plus a gap of 2, so "model" is followed
  // by 4 spaces; counting bytes would give 11.
  wide.models["ééééééé"] = one;
  EXPECT_TRUE(print_usage_table(wide).starts_with("model    requests")) << print_usage_table(wide);
}

}  // namespace
}  // namespace torvex

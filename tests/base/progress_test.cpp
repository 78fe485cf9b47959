// The progress reporter on a scripted clock: what it prints pass by pass
// while a window is open and that it falls silent once the window closes.
#include "base/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A reporter over scripted snapshots: snapshot i is read in pass i, time
// moves only by the reporter's sleeps.
struct ScriptedRun {
  Clock::time_point t0 = Clock::time_point{} + seconds(1000);
  Clock::time_point now = t0;
  std::vector<ProgressSnapshot> snapshots;
  std::vector<std::string> lines;
  std::vector<double> line_times;  // seconds since t0 of each printed line
  std::size_t pass = 0;

  void run() {
    ReporterIo io;
    io.now = [&] { return now; };
    io.sleep = [&](Clock::duration d) { now += d; };
    io.print = [&](const std::string& l) {
      lines.push_back(l);
      line_times.push_back(std::chrono::duration<double>(now - t0).count());
    };
    io.snapshot = [&] { return snapshots[pass++]; };
    io.keep_going = [&] { return pass < snapshots.size(); };
    progress_reporter(io);
  }
};

ProgressSnapshot snap(std::optional<ProgressWindow> w, Clock::time_point last, std::uint64_t p, std::uint64_t d) {
  return ProgressSnapshot{w, last, p, d};
}

TEST(ProgressReporter, PrefillLinesEveryPassWhileTheWindowIsOpenNoneAfter) {
  ScriptedRun r;
  decode_progress_on().store(false);
  // The window opened at t0 + 1 s with 100 prefill tokens already counted.
  const ProgressWindow w{r.t0 + seconds(1), 100, 7, 1};
  r.snapshots = {
      snap(w, r.t0 + seconds(2), 300, 7),              // t = 2 s: 200 tokens in 1 s
      snap(w, r.t0 + milliseconds(3500), 600, 7),      // t = 4 s: 500 tokens in 2.5 s
      snap(w, r.t0 + milliseconds(3500), 600, 7),      // t = 6 s: nothing moved, nothing printed
      snap(std::nullopt, r.t0 + seconds(7), 900, 7),   // t = 8 s: the window closed
      snap(std::nullopt, r.t0 + seconds(9), 1200, 7),  // t = 10 s: still closed
  };
  r.run();
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0], "prefill: 200.0 tok/s, 200 tok");
  EXPECT_EQ(r.lines[1], "prefill: 200.0 tok/s, 500 tok");
  EXPECT_EQ(r.line_times, (std::vector<double>{2, 4}));
}

TEST(ProgressReporter, DecodeLinesFollowTheFirstDecodedTokenOnlyWithTheSwitch) {
  for (bool on : {true, false}) {
    ScriptedRun r;
    decode_progress_on().store(on);
    const ProgressWindow w{r.t0, 0, 50, 1};
    r.snapshots = {
        snap(w, r.t0 + seconds(1), 40, 50),  // prefill only
        snap(w, r.t0 + seconds(1), 40, 60),  // 10 tokens decoded in this pass's 2 s
        snap(w, r.t0 + seconds(1), 40, 90),  // 30 more
        snap(w, r.t0 + seconds(1), 40, 90),  // none: nothing printed
    };
    r.run();
    if (on) {
      EXPECT_EQ(r.lines, (std::vector<std::string>{"prefill: 40.0 tok/s, 40 tok", "decode: 5.0 tok/s, 10 tok",
                                                   "decode: 15.0 tok/s, 40 tok"}));
    } else {
      EXPECT_EQ(r.lines, (std::vector<std::string>{"prefill: 40.0 tok/s, 40 tok"}));
    }
  }
  decode_progress_on().store(false);
}

// The process's window and counters read through progress_snapshot: lines
// while the window is open, none once it closed.
TEST(ProgressReporter, RealWindowOpensAndCloses) {
  decode_progress_on().store(false);
  ReporterIo io;
  Clock::time_point now = Clock::now();
  std::vector<std::string> lines;
  int pass = 0;
  io.now = [&] { return now; };
  io.sleep = [&](Clock::duration d) {
    now += d;
    // What happens during the sleep of each pass.
    if (pass == 0) begin_progress_window();
    if (pass <= 1) add_prefill_progress(64);
    if (pass == 2) end_progress_window();
    if (pass >= 2) add_prefill_progress(64);
    ++pass;
  };
  io.print = [&](const std::string& l) { lines.push_back(l); };
  io.snapshot = progress_snapshot;
  io.keep_going = [&] { return pass < 5; };
  progress_reporter(io);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("prefill: ") && lines[0].ends_with(" tok/s, 64 tok")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" tok/s, 128 tok")) << lines[1];
}

TEST(ProgressReporter, DecodedTokensCountShownTokens) {
  const std::uint64_t before = decoded_tokens().load();
  add_decode_progress(3);
  EXPECT_EQ(decoded_tokens().load(), before + 3);
}

}  // namespace
}  // namespace torvex

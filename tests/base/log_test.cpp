/*
 * Pins down the text of stamped log lines, the rules that turn colour on or off, and the
 * bookkeeping of progress counts and windows.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace torvex {
namespace {

struct StampCase {
  const char* text;
  bool color;
  const char* expected;
};

TEST(StampLogLine, Cases) {
  // With colour, leading newlines stay ahead of the stamp, and the severity word is matched as a
  // bare prefix: "errors" paints five letters and leaves the s, while "warn" falls short of
  // "warning" and is dimmed whole.
  const StampCase cases[] = {
      {"loading", false, "[09:05:03] loading"},
      {"warning: low memory", true, "\x1b[2m[09:05:03]\x1b[0m \x1b[1;33mwarning\x1b[0m: low memory"},
      {"plain", true, "\x1b[2m[09:05:03]\x1b[0m \x1b[2mplain\x1b[0m"},
      {"\n\nerror: bad", true, "\n\n\x1b[2m[09:05:03]\x1b[0m \x1b[1;31merror\x1b[0m: bad"},
      {"errors", true, "\x1b[2m[09:05:03]\x1b[0m \x1b[1;31merror\x1b[0ms"},
      {"warn", true, "\x1b[2m[09:05:03]\x1b[0m \x1b[2mwarn\x1b[0m"},
      {"erro", true, "\x1b[2m[09:05:03]\x1b[0m \x1b[2merro\x1b[0m"},
      {"", true, "\x1b[2m[09:05:03]\x1b[0m \x1b[2m\x1b[0m"},
      {"two\nlines", false, "[09:05:03] two\nlines"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stamp_log_line_at(c.text, c.color, 9, 5, 3), c.expected) << c.text;
  }
  EXPECT_EQ(stamp_log_line_at("x", false, 0, 0, 0), "[00:00:00] x");
}

TEST(DecideColor, EnvironmentRules) {
  // Both variables are set up first, so the shell running the tests cannot sway the result.
  setenv("TERM", "xterm", 1);
  unsetenv("NO_COLOR");
  EXPECT_TRUE(decide_color(true, StdStream::Err));
  EXPECT_FALSE(decide_color(false, StdStream::Err));
  // An empty NO_COLOR counts as unset.
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(decide_color(true, StdStream::Err));
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(decide_color(true, StdStream::Out));
  // Cleared again so that only TERM can refuse colour below.
  unsetenv("NO_COLOR");
  setenv("TERM", "dumb", 1);
  EXPECT_FALSE(decide_color(true, StdStream::Err));
}

TEST(Progress, CounterAndWindow) {
  // The count may already be above zero, so only the difference is checked.
  const auto before = prefill_token_count();
  add_prefill_progress(5);
  EXPECT_EQ(prefill_token_count(), before + 5);
  // Windows nest: after two begins, the first end leaves the window open and the second closes it.
  begin_progress_window();
  begin_progress_window();
  end_progress_window();
  EXPECT_TRUE(progress_snapshot().window.has_value());
  end_progress_window();
  EXPECT_FALSE(progress_snapshot().window.has_value());
}

}  // namespace
}  // namespace torvex

/*
 * Runs real child processes, mostly small /bin/sh scripts, and checks what comes back from them.
 * run_child_capture covers the simple path from command to output and status, while spawn_child
 * returns a handle that the tests then wait on, poll, collect from or terminate. Results are
 * asserted before they are dereferenced, since a failed start holds an error instead of a child.
 * Tests that need files share one temporary folder path, rebuilt for each test, and those that set
 * environment variables unset them again at the end.
 */
#include "process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace torvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The folder name holds the process id but not the test name, so tests in one process reuse the
// path and rely on SetUp to empty it.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("torvex-process-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  ChildCommand sh(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, {}}; }
  fs::path dir_;
};

TEST_F(ProcessTest, CapturesBothStreamsAndExitCodes) {
  struct Case {
    const char* script;
    const char* out;
    const char* err;
    bool exited;
    int code;
  };
  // In the last case the shell kills itself with SIGKILL, so there is no exit code: exited is
  // false and the signal is compared instead.
  const Case cases[] = {
      {"echo hello; echo oops >&2", "hello\n", "oops\n", true, 0},
      {"printf 'a b'; exit 3", "a b", "", true, 3},
      {"kill -9 $$", "", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run_child_capture(sh(c.script));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->status.exited, c.exited);
    if (c.exited) EXPECT_EQ(r->status.code, c.code);
    else EXPECT_EQ(r->status.signal, SIGKILL);
    EXPECT_EQ(r->status.success(), c.exited && c.code == 0);
  }
}

TEST_F(ProcessTest, ArgumentsReachTheProgramUntouchedByAnyShell) {
  // Quotes, blanks and shell syntax arrive as the argument they are.
  ChildCommand cmd{"/bin/sh", {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh", "a b", "$(x)", "'q';"}, {}};
  auto r = run_child_capture(cmd);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->out, "[a b][$(x)]['q';]");
}

TEST_F(ProcessTest, AddedEnvironmentReplacesAndExtendsOurs) {
  ::setenv("TORVEX_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("TORVEX_PROCESS_TEST_SET", "old", 1);
  // The grep count has to be 1: the new value takes the place of the old entry, where a second
  // entry under the same name would give 2.
  auto cmd = sh("echo \"$TORVEX_PROCESS_TEST_KEPT $TORVEX_PROCESS_TEST_SET $TORVEX_PROCESS_TEST_NEW\"; env | grep -c '^TORVEX_PROCESS_TEST_SET='");
  // The value "x=y" contains an equals sign itself and must arrive whole.
  cmd.env_add = {{"TORVEX_PROCESS_TEST_SET", "new"}, {"TORVEX_PROCESS_TEST_NEW", "x=y"}};
  auto r = run_child_capture(cmd);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->out, "kept new x=y\n1\n");
  ::unsetenv("TORVEX_PROCESS_TEST_KEPT");
  ::unsetenv("TORVEX_PROCESS_TEST_SET");
}

TEST_F(ProcessTest, DroppedNamesAndPrefixesStayOutUnlessAdded) {
  ::setenv("TORVEX_PROCESS_TEST_A", "a", 1);
  ::setenv("TORVEX_PROCESS_TEST_B", "b", 1);
  ::setenv("PROCESS_TEST_SECRET", "s", 1);
  ::setenv("PROCESS_TEST_SECRET_NOT", "kept", 1);
  auto cmd = sh("env | grep -E '^(TORVEX_PROCESS_TEST|PROCESS_TEST)' | sort");
  // A trailing star drops every name with that prefix. Without it the name must match exactly, so
  // PROCESS_TEST_SECRET_NOT stays.
  cmd.env_drop = {"TORVEX_PROCESS_TEST_*", "PROCESS_TEST_SECRET"};
  // Additions win over drops: B matches the dropped prefix, yet arrives with the value given here
  // and not with our "b".
  cmd.env_add = {{"TORVEX_PROCESS_TEST_B", "given"}};
  auto r = run_child_capture(cmd);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->out, "PROCESS_TEST_SECRET_NOT=kept\nTORVEX_PROCESS_TEST_B=given\n");
  for (const char* n : {"TORVEX_PROCESS_TEST_A", "TORVEX_PROCESS_TEST_B", "PROCESS_TEST_SECRET", "PROCESS_TEST_SECRET_NOT"})
    ::unsetenv(n);
}

TEST_F(ProcessTest, WithoutInheritanceOnlyTheAddedEnvironmentReachesTheChild) {
  ::setenv("TORVEX_PROCESS_TEST_KEPT", "kept", 1);
  // The full path finds the program without a PATH, which the child does not get from us.
  auto cmd = sh("/usr/bin/env");
  cmd.env_add = {{"ONLY", "this"}};
  cmd.inherit_env = false;
  auto r = run_child_capture(cmd);
  ASSERT_TRUE(r) << r.error().full();
  // The shell may add PWD and the like of its own; nothing of ours arrives.
  EXPECT_NE(r->out.find("ONLY=this\n"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("TORVEX_PROCESS_TEST_KEPT"), std::string::npos) << r->out;
  EXPECT_EQ(r->out.find("\nHOME="), std::string::npos) << r->out;
  ::unsetenv("TORVEX_PROCESS_TEST_KEPT");
}

TEST_F(ProcessTest, FilesForOutputAndInput) {
  std::ofstream(dir_ / "in.txt") << "line one\n";
  // Longer than the new output on purpose: if the file were not truncated, the tail of this text
  // would remain after "line one".
  std::ofstream(dir_ / "out.txt") << "previous content that is longer\n";
  // The streams are given in the order input, output, error. err.txt does not exist yet and is
  // created by the start.
  auto child = spawn_child(sh("cat; echo err >&2"), {ChildStream::file((dir_ / "in.txt").string()),
                                                     ChildStream::file((dir_ / "out.txt").string()),
                                                     ChildStream::file((dir_ / "err.txt").string())});
  ASSERT_TRUE(child) << child.error().full();
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_EQ(slurp(dir_ / "out.txt"), "line one\n");  // truncated, not appended
  EXPECT_EQ(slurp(dir_ / "err.txt"), "err\n");
}

TEST_F(ProcessTest, PipeToStandardInput) {
  auto child = spawn_child(sh("tr a-z A-Z"), {ChildStream::pipe(), ChildStream::pipe(), ChildStream::null()});
  ASSERT_TRUE(child) << child.error().full();
  // Six bytes fit in the pipe's buffer, so this write cannot block even if tr has not begun to
  // read.
  ASSERT_TRUE(write_all_fd(child->stdin_fd(), "shout\n"));
  // tr ends only at end of input, so with the write end still open, waiting for its output would
  // never finish.
  auto c = child->collect();  // closes standard input first
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(c->out, "SHOUT\n");
  EXPECT_TRUE(c->status.success());
}

TEST_F(ProcessTest, LargeOutputOnBothPipesDoesNotDeadlock) {
  // More than a pipe buffer on each stream, written interleaved.
  auto r = run_child_capture(sh("i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789; "
                                "echo 0123456789012345678901234567890123456789 >&2; i=$((i+1)); done"));
  ASSERT_TRUE(r) << r.error().full();
  // Each line is 40 digits and a newline, so 3000 lines make 123,000 bytes per stream, above
  // Linux's usual 64 KiB pipe buffer. Reading one stream to its end before the other would leave
  // the child stuck writing to the full one.
  EXPECT_EQ(r->out.size(), 3000u * 41);
  EXPECT_EQ(r->err.size(), 3000u * 41);
}

TEST_F(ProcessTest, OnlyTheStandardDescriptorsAreInherited) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int fd = ::open((dir_ / "leak").c_str(), O_WRONLY | O_CREAT, 0644);
  // Numbers 0 to 2 are the standard streams, which the child has anyway, so the check needs a
  // higher one.
  ASSERT_GE(fd, 3);
  auto r = run_child_capture(sh(fmt::format("if [ -e /proc/self/fd/{} ]; then echo leaked; else echo clean; fi", fd)));
  ::close(fd);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->out, "clean\n");
}

TEST_F(ProcessTest, PollTerminateAndReapTheWholeGroup) {
  // The child starts a grandchild that writes a file once a second; killing
  // the group stops both.
  const auto marker = dir_ / "marker";
  // The closing wait keeps the shell alive beside its background loop. Without it the shell would
  // end at once and the polls below would find it finished.
  auto child = spawn_child(sh(fmt::format("(while true; do date >> {}; sleep 0.05; done) & wait", marker.string())),
                           {ChildStream::null(), ChildStream::null(), ChildStream::null()});
  ASSERT_TRUE(child) << child.error().full();
  EXPECT_EQ(::getpgid(child->pid()), child->pid());  // a group of its own
  // On a busy machine the grandchild may take a while to write its first line.
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(marker));
  auto first = child->poll();
  ASSERT_TRUE(first);
  // Two layers: the outer result says whether the query worked, and an empty inner value means the
  // child is still running.
  EXPECT_FALSE(first->has_value());
  auto waited = child->wait_for(150ms, 20ms);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->has_value());
  // Without a grace period the child ends by SIGKILL, as the status below shows.
  auto st = child->terminate();
  ASSERT_TRUE(st) << st.error().full();
  EXPECT_FALSE(st->exited);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(child->running());
  // The grandchild went with the group: the file stops growing.
  std::this_thread::sleep_for(100ms);
  // The size is taken after a pause, so that a last write can land. A surviving loop appends about
  // every 50 ms and would add several lines in the 200 ms that follow.
  auto size = fs::file_size(marker);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fs::file_size(marker), size);
}

TEST_F(ProcessTest, TerminateWithGraceLetsTheChildEnd) {
  auto child = spawn_child(sh("trap 'exit 7' TERM; while true; do sleep 0.02; done"),
                           {ChildStream::null(), ChildStream::null(), ChildStream::null()});
  ASSERT_TRUE(child);
  // Before the trap exists, SIGTERM would end the shell by its default action and the status would
  // show a signal instead of code 7.
  std::this_thread::sleep_for(100ms);  // let the trap be installed
  // The shell runs its trap once the current 20 ms sleep returns, far inside the 5 second grace.
  // Code 7 can come only from that trap, so it proves that SIGTERM arrived first.
  auto st = child->terminate(5000ms);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 7);
}

TEST_F(ProcessTest, TerminateWithGraceEndsWhatTheChildLeavesInItsGroup) {
  // The child ends on SIGTERM at once; its background loop ignores SIGTERM
  // and only the group's SIGKILL after the grace ends it.
  const fs::path marker = dir_ / "left";
  const fs::path ready = dir_ / "ready";
  // Each process sets its trap before it creates its file, so the files prove that the traps are
  // in place. Terminating earlier could kill the loop with SIGTERM and leave the final SIGKILL
  // untested.
  auto child = spawn_child(
      sh(fmt::format("(trap '' TERM; while true; do date >> {}; sleep 0.05; done) & trap 'exit 3' TERM; "
                     "touch {}; while true; do sleep 0.02; done",
                     marker.string(), ready.string())),
      {ChildStream::null(), ChildStream::null(), ChildStream::null()});
  ASSERT_TRUE(child);
  // Both traps are in place once both files are there.
  while (!fs::exists(marker) || !fs::exists(ready)) std::this_thread::sleep_for(20ms);
  auto st = child->terminate(2000ms);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  // The status is that of the child itself, which left through its trap, even though the rest of
  // the group had to be killed.
  EXPECT_EQ(st->code, 3);
  std::this_thread::sleep_for(100ms);
  auto size = fs::file_size(marker);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fs::file_size(marker), size);
}

TEST_F(ProcessTest, DroppingARunningChildKillsIt) {
  pid_t pid;
  {
    auto child = spawn_child(sh("sleep 30"), {ChildStream::null(), ChildStream::null(), ChildStream::null()});
    ASSERT_TRUE(child);
    // The id is copied out because the handle is destroyed at the end of this block. Signal 0 then
    // only asks whether the process exists; a killed but unreaped child would still count as
    // existing.
    pid = child->pid();
  }
  // Reaped: the id no longer names a process of ours.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(ProcessTest, StartFailuresNameTheProgramOrFile) {
  // A program that cannot be executed is an error of spawn_child itself, not a child that starts
  // and then exits with a failure code.
  auto missing = spawn_child({(dir_ / "no-such-program").string(), {}, {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find("starting " + (dir_ / "no-such-program").string()), std::string::npos);
  // The parent folder "nope" is missing, so the output file cannot be created, and the error has
  // to carry its path.
  auto bad_out = spawn_child(sh("true"), {ChildStream::inherit(), ChildStream::file((dir_ / "nope" / "x").string()),
                                          ChildStream::inherit()});
  ASSERT_FALSE(bad_out);
  EXPECT_NE(bad_out.error().full().find((dir_ / "nope" / "x").string()), std::string::npos);
}

TEST_F(ProcessTest, ExecutablePathIsThisTestProgram) {
  auto p = current_executable_path();
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_TRUE(fs::path(*p).is_absolute());
  // Tied to the name of the built test binary: renaming that target means changing this line.
  EXPECT_EQ(fs::path(*p).filename(), "test_process");
}

TEST(ExitStatusText, NamesCodeOrSignal) {
  EXPECT_EQ((ExitStatus{true, 3, 0}).text(), "exit code 3");
  // rfind with position 0 tests for a prefix, so the text may go on after the number.
  EXPECT_EQ((ExitStatus{false, 0, 9}).text().rfind("signal 9", 0), 0u);
}

}  // namespace
}  // namespace torvex

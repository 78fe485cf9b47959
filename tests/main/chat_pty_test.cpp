// The terminal chat under a pseudo-terminal: Ctrl-C stops a reply and the
// chat goes on at the prompt; Ctrl-C at the prompt ends the chat with exit
// status 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/built_paths.hpp"
#include "families/gemma4/gemma4_model.hpp"
#include "families/kolibri/kolibri_model.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

// A child on the master side of a pseudo-terminal; everything it writes
// (standard output and standard error) is collected in `seen`.
struct PtyChild {
  pid_t pid = -1;
  int master = -1;
  std::string seen;

  ~PtyChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
  }

  // Reads until `text` appears after `from`; false when the child ends or a
  // minute passes (a guard only: the steps below never wait on time).
  bool wait_for(const std::string& text, std::size_t from = 0) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `n` bytes have been seen.
  bool wait_bytes(std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.size() < n) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t r = read(master, buf, sizeof buf);
      if (r <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(r));
    }
    return true;
  }

  // Waits for the exit and returns its status; -1 when it does not end
  // within 30 s. Once the child has closed its terminal the master reports
  // a hang-up at once, so the wait is bounded by the clock, not by polls.
  int wait_exit() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool hung_up = false;
    while (std::chrono::steady_clock::now() < give_up) {
      char buf[4096];
      pollfd p{master, POLLIN, 0};
      if (!hung_up && poll(&p, 1, 100) > 0) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
          seen.append(buf, static_cast<std::size_t>(n));
        else
          hung_up = true;
      } else if (hung_up) {
        usleep(10000);
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

  void type(const std::string& text) { ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
};

void start(PtyChild& c, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> env = test::exe_env(dir);
  const std::string exe = torvex::test::built(TORVEX_EXE);
  c.pid = forkpty(&c.master, nullptr, nullptr, nullptr);
  ASSERT_GE(c.pid, 0);
  if (c.pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(127);
  }
}

// Two turns whose replies are stopped by Ctrl-C, the chat going on at the
// prompt each time, then Ctrl-C at the prompt: a clean end. The model's
// greedy replies never reach an end of turn, so a reply runs far beyond
// what arrives before the interrupt, however late it comes.
void stop_two_replies_then_end(const std::string& dir, const std::string& model, const std::string& ctx) {
  PtyChild c;
  start(c, dir, {"chat", "--model", model, "-n", "100000", "--ctx", ctx});
  ASSERT_TRUE(c.wait_for("> ")) << c.seen;
  EXPECT_NE(c.seen.find("(Ctrl-C stops a reply; Ctrl-C at the prompt or Ctrl-D ends the chat)"), std::string::npos)
      << c.seen;

  for (const char* line : {"hello there", "and again"}) {
    const std::size_t at = c.seen.size();
    c.type(std::string(line) + "\n");
    ASSERT_TRUE(c.wait_for(std::string(line) + "\r\n", at)) << c.seen;  // the echo
    const std::size_t reply_at = c.seen.find(std::string(line) + "\r\n", at) + std::string(line).size() + 2;
    // Some of the reply has arrived: interrupt it.
    ASSERT_TRUE(c.wait_bytes(reply_at + 16)) << c.seen;
    c.type("\x03");
    // The turn ends with its figures and the prompt comes back; the process
    // is still there.
    ASSERT_TRUE(c.wait_for("decode: ", reply_at)) << c.seen;
    const std::size_t decode_at = c.seen.find("decode: ", reply_at);
    EXPECT_NE(c.seen.find(" tok/s, ", decode_at), std::string::npos) << c.seen;
    ASSERT_TRUE(c.wait_for("> ", decode_at)) << c.seen;
    EXPECT_EQ(c.seen.find("context is full", reply_at), std::string::npos) << c.seen;
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, WNOHANG), 0) << c.seen;
  }

  // Ctrl-C at the prompt: a clean end.
  const std::size_t at = c.seen.size();
  c.type("\x03");
  int status = c.wait_exit();
  if (status == -1) {
    // A signal that lands between the chat's last look at its flag and the
    // read (a few instructions) is taken by the next Ctrl-C.
    c.type("\x03");
    status = c.wait_exit();
  }
  EXPECT_EQ(status, 0) << c.seen;
  EXPECT_EQ(c.seen.find("error", at), std::string::npos) << c.seen;
}

TEST(ChatTerminal, CtrlCStopsTheReplyThenEndsTheChatAtThePrompt) {
  fixture::TempDir dir;
  // A reply runs to its limit: tens of thousands of tokens, seconds even for
  // the tiny model.
  fixture::TinyModelOptions o;
  o.silent_control_tokens = true;
  stop_two_replies_then_end(dir.path(), fixture::write_tiny_model(dir, o), "65536");
}

// The family engines' chats share the main engine's handling of Ctrl-C.
TEST(ChatTerminal, CtrlCInTheFamilyEnginesChats) {
  fixture::TempDir dir;
  // gemma4 without its end-of-turn token (the prompt's marker is then plain
  // text), zuzuzur1 without stop tokens: nothing ends a reply early. The
  // small vocabulary leaves out the tiny models' chat tokens, whose
  // <|im_end|> and <|endoftext|> a gpt2 vocabulary always stops at.
  fixture::Gemma4Shape g;
  fixture::FamilyModelOptions gemma = fixture::gemma4_options(g);
  std::erase(gemma.special_tokens, "<turn|>");
  gemma.stop_tokens.clear();
  gemma.vocabulary = fixture::FamilyVocabulary::Small;
  test::KolibriShape k;
  k.ctx = 65536;
  fixture::FamilyModelOptions kolibri = test::kolibri_options(k);
  kolibri.stop_tokens.clear();
  for (const auto& [name, options] : {std::pair{"gemma4", gemma}, std::pair{"zuzuzur1", kolibri}}) {
    SCOPED_TRACE(name);
    stop_two_replies_then_end(dir.path(), fixture::write_family_model(dir, options, std::string(name) + ".gguf"),
                              "65536");
  }
}

}  // namespace
}  // namespace torvex

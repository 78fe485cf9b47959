// The size of the process-wide pool that a family engine runs on, seen from
// outside through the built executable: the threads of the process while a
// family generate, chat, bench or serve runs, with --threads 2 and with
// --threads 5 (the pool is its workers and the calling thread, so the second
// run holds three threads more), and the back end the server records for a
// family model, on the CPU and on the suite's Vulkan device.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/built_paths.hpp"
#include "families/glm/glm_model.hpp"
#include "families/kolibri/kolibri_model.hpp"
#include "json/json.hpp"
#include "process/process.hpp"
#include "serve/chat_answers.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/family_model.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using namespace std::chrono_literals;

std::size_t task_count(pid_t pid) {
  std::size_t n = 0;
  DIR* dir = opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (!dir) return 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// The state letter of /proc/PID/stat ('T' stopped, 'Z' ended, ...).
char process_state(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool wait_until(const auto& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string text_of(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Family {
  const char* name;
  fixture::FamilyModelOptions options;
  std::vector<std::string> env;
};

std::vector<Family> families() {
  fixture::FamilyModelOptions glm = test::glm_options();
  glm.matrix_type = QuantType::F16;
  return {Family{"glm5-next", glm, {"TORVEX_GLM_CPU=1"}}, Family{"zuzuzur1", test::kolibri_options(), {}}};
}

struct FamilyFile {
  fixture::TempDir dir;
  std::string path;
  std::vector<std::string> env;
  explicit FamilyFile(const Family& f) : path(fixture::write_family_model(dir, f.options, "family.gguf")) {
    env = test::exe_env(dir.path(), f.env);
    env.push_back("TORVEX_WARMUP=0");
    // The background page-in of the file runs on threads of its own, one per
    // pool thread, that end when the file is read: on a loaded machine they
    // can still be there when a count is taken. They are not the pool.
    env.push_back("TORVEX_PRELOAD=0");
  }
  ChildCommand command(const std::vector<std::string>& args) const {
    ChildCommand c;
    c.program = torvex::test::built(TORVEX_EXE);
    c.args = args;
    c.inherit_env = false;
    for (const std::string& kv : env) {
      const std::size_t eq = kv.find('=');
      c.env_add.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return c;
  }
};

// The threads of a command's process at the moment `ready` first holds for
// its standard output and error, the process stopped meanwhile so that
// nothing starts or ends; 0 when the command ended first. `input` is given
// through a pipe that stays open until the count is taken.
std::size_t threads_when(const FamilyFile& r, const std::vector<std::string>& args, const std::string& input,
                         const auto& ready) {
  const std::string out = r.dir.path() + "/threads.out", err = r.dir.path() + "/threads.err";
  Result<Child> started = spawn_child(r.command(args), {ChildStream::pipe(), ChildStream::file(out), ChildStream::file(err)});
  EXPECT_TRUE(started) << started.error().full();
  if (!started) return 0;
  Child& c = *started;
  if (!input.empty()) {
    EXPECT_TRUE(write_all_fd(c.stdin_fd(), input));
  }
  std::size_t n = 0;
  const auto ended = [&] {
    const auto p = c.poll();
    return !p || p->has_value();
  };
  const bool seen = wait_until([&] { return ready(text_of(out), text_of(err)) || ended(); });
  if (seen && c.running() && ::kill(c.pid(), SIGSTOP) == 0) {
    if (wait_until([&] { const char s = process_state(c.pid()); return s == 'T' || s == 'Z'; }, 10s) &&
        process_state(c.pid()) == 'T')
      n = task_count(c.pid());
    ::kill(c.pid(), SIGCONT);
  }
  c.close_stdin();
  const Result<ExitStatus> st = c.wait();
  EXPECT_TRUE(st && st->success()) << text_of(err);
  EXPECT_GT(n, 0u) << "the command ended before its threads were counted\n" << text_of(err);
  return n;
}

// The thread count a command's process has most of the time it runs (it
// writes nothing before its end), sampled every fifth of a millisecond, and
// how many samples saw it.
struct Usual {
  std::size_t threads = 0, times = 0;
};
Usual usual_threads(const FamilyFile& r, const std::vector<std::string>& args) {
  const std::string err = r.dir.path() + "/usual.err";
  Result<Child> started = spawn_child(r.command(args), {ChildStream::null(), ChildStream::null(), ChildStream::file(err)});
  EXPECT_TRUE(started) << started.error().full();
  if (!started) return {};
  Child& c = *started;
  std::map<std::size_t, std::size_t> seen;
  for (;;) {
    const auto p = c.poll();
    if (!p || p->has_value()) break;
    if (const std::size_t n = task_count(c.pid()); n > 0) ++seen[n];
    // A short nap: on a loaded machine a sleep lasts longer than asked, and
    // a fast engine's run gives few samples at a millisecond or more each.
    std::this_thread::sleep_for(200us);
  }
  const Result<ExitStatus> st = c.wait();
  EXPECT_TRUE(st && st->success()) << text_of(err);
  Usual usual;
  for (const auto& [n, k] : seen)
    if (k > usual.times) usual = {n, k};
  return usual;
}

// The usual thread count of a bench run at `threads`: a run that gave too
// few samples to tell (a fast engine, or a loaded machine whose naps last
// longer than asked) is made again with four times the tokens.
std::size_t bench_threads(const FamilyFile& r, int threads) {
  Usual usual;
  for (int tg = 400; tg <= 25600; tg *= 4) {
    usual = usual_threads(r, {"bench", "--model", r.path, "--pp", "64", "--tg", std::to_string(tg), "--reps", "3",
                              "--threads", std::to_string(threads)});
    if (usual.times >= 100) return usual.threads;
  }
  ADD_FAILURE() << "too short a run to count its threads (" << usual.times << " samples at " << threads
                << " threads)";
  return usual.threads;
}

std::vector<std::string> with_threads(std::vector<std::string> args, int threads) {
  args.insert(args.end(), {"--threads", std::to_string(threads)});
  return args;
}

TEST(FamilyThreads, GenerateChatAndBenchRunOnAPoolOfTheGivenSize) {
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    const FamilyFile r(f);
    // generate: counted once the reply has begun (-n keeps it going).
    const std::vector<std::string> gen{"generate", "--model", r.path, "--prompt", "Hello there", "-n", "400", "--ctx", "512"};
    const auto replying = [](const std::string& out, const std::string&) { return !out.empty(); };
    const std::size_t g2 = threads_when(r, with_threads(gen, 2), "", replying);
    const std::size_t g5 = threads_when(r, with_threads(gen, 5), "", replying);
    EXPECT_EQ(g5, g2 + 3) << "generate";
    // chat: counted while it waits for the second line, the first answered.
    const std::vector<std::string> chat{"chat", "--model", r.path, "-n", "4"};
    const auto answered = [](const std::string& out, const std::string&) {
      const std::size_t first = out.find("> ");
      return first != std::string::npos && out.find("> ", first + 2) != std::string::npos;
    };
    const std::size_t c2 = threads_when(r, with_threads(chat, 2), "hi\n", answered);
    const std::size_t c5 = threads_when(r, with_threads(chat, 5), "hi\n", answered);
    EXPECT_EQ(c5, c2 + 3) << "chat";
    // bench: the count it runs with most of the time.
    const std::size_t b2 = bench_threads(r, 2);
    const std::size_t b5 = bench_threads(r, 5);
    EXPECT_EQ(b5, b2 + 3) << "bench";
  }
}

// serve: counted once a chat request has been answered (the connection's
// thread gone); the status names the CPU as the family engine's back end,
// one slot.
TEST(FamilyThreads, ServeRunsOnAPoolOfTheGivenSizeAndRecordsItsBackEnd) {
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    const FamilyFile r(f);
    std::size_t counted[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const int threads = i == 0 ? 2 : 5;
      const test::Server s(torvex::test::built(TORVEX_EXE), r.dir.path(),
                           {"serve", "--addr", "127.0.0.1:0", "--model", r.path, "--threads", std::to_string(threads)},
                           r.env);
      ASSERT_NE(s.port(), 0) << s.err();
      ASSERT_TRUE(s.wait_for_err("loaded ")) << s.err();
      const test::HttpAnswer chat = test::post_json(
          s.url("/v1/chat/completions"), R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":3})");
      ASSERT_EQ(chat.status, 200) << chat.body << s.err();
      const JsonValue stats = test::answer_json(test::curl({s.url("/api/stats")}).body);
      EXPECT_EQ(test::text_at(stats, {"backend"}), "cpu");
      EXPECT_EQ(test::text_at(stats, {"device"}), "");
      EXPECT_EQ(test::text_at(stats, {"slots"}), "1");
      // The threads of the connections end after their answers: the count
      // that stays is the server's own.
      std::size_t last = 0, same = 0;
      while (same < 200) {
        const std::size_t n = task_count(s.pid());
        same = n == last ? same + 1 : 0;
        last = n;
        std::this_thread::sleep_for(1ms);
      }
      counted[i] = last;
    }
    EXPECT_EQ(counted[1], counted[0] + 3);
  }
}

// serve --gpu on the suite's Vulkan driver: the status names the device the
// family engine's matrix layer opened.
TEST(FamilyThreads, ServeOnTheVulkanDeviceRecordsIt) {
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver";
  fixture::FamilyModelOptions o = test::kolibri_options();
  const FamilyFile r(Family{"zuzuzur1", o, {"TORVEX_VK_ALLOW_CPU=1", "LP_NUM_THREADS=2",
                                            std::string("VK_ICD_FILENAMES=") + std::getenv("VK_ICD_FILENAMES")}});
  const test::Server s(torvex::test::built(TORVEX_EXE), r.dir.path(),
                       {"serve", "--addr", "127.0.0.1:0", "--model", r.path, "--gpu", "--backend", "vulkan"}, r.env);
  ASSERT_NE(s.port(), 0) << s.err();
  ASSERT_TRUE(s.wait_for_err("loaded ")) << s.err();
  const JsonValue stats = test::answer_json(test::curl({s.url("/api/stats")}).body);
  EXPECT_EQ(test::text_at(stats, {"backend"}), "vulkan") << s.err();
  EXPECT_NE(test::text_at(stats, {"device"}), "") << s.err();
  EXPECT_EQ(test::text_at(stats, {"slots"}), "1");
}

}  // namespace
}  // namespace torvex

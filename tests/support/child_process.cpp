/*
 * Runs programs for the tests and collects what they print, either in one blocking call or as a
 * child that keeps running while the test works with it. These children write to files in the work
 * folder and not to pipes, so none can stall on a full pipe and the text can be read repeatedly
 * while they run. A server is such a child whose port is read from its error output and which is
 * stopped when its object is destroyed. Shell commands take a separate path through popen and
 * inherit the test's own environment.
 */
#include "support/child_process.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace torvex::test {
namespace {

ChildCommand command_of(const std::string& exe, const std::vector<std::string>& args,
                        const std::vector<std::string>& env) {
  ChildCommand c{exe, args, {}};
  // The child sees only the variables listed in `env`, so the settings of the machine cannot
  // change a test.
  c.inherit_env = false;
  for (const auto& e : env) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c". An entry without one becomes a variable
    // with an empty value.
    const std::size_t eq = e.find('=');
    if (eq == std::string::npos) c.env_add.emplace_back(e, "");
    else c.env_add.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  return c;
}

// A child that did not exit by itself, such as one ended by a signal, gives -1.
int status_code(const ExitStatus& s) { return s.exited ? s.code : -1; }

int next_number() {
  static int n = 0;  // every child gets files of its own
  return n++;
}

}  // namespace

// A missing file reads as empty text, which lets callers poll for output before the child has
// written any.
std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> exe_env(const std::string& home, const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"NO_COLOR=1", "HOME=" + home, "TORVEX_NO_UPDATE_CHECK=1"};
  // The Vulkan driver the suite pins (lavapipe alone, its thread count) and the
  // sanitizers' settings reach the child too: without them a --gpu run would
  // open every driver installed on the machine.
  for (const char* name : {"VK_ICD_FILENAMES", "LP_NUM_THREADS", "LSAN_OPTIONS"}) {
    // An unset variable is left out, not passed on as empty.
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool vulkan_icd_present() {
  const char* icd = std::getenv("VK_ICD_FILENAMES");
  return icd && *icd && std::ifstream(icd).good();
}

CommandOutput run_command(const std::string& cmd) {
  CommandOutput r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  // pclose returns the raw wait status, not the exit code: 0 still means success, but an exit code
  // of 3 shows up as 768.
  r.status = pclose(p);
  return r;
}

Outcome run_exe(const std::string& exe, const std::string& workdir, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& stdin_text) {
  // The names are fixed, so two runs at the same time need work folders of their own.
  const std::string in = workdir + "/stdin", out = workdir + "/stdout", err = workdir + "/stderr";
  std::ofstream(in, std::ios::binary) << stdin_text;
  Outcome r;
  auto child = spawn_child(command_of(exe, args, env),
                           {ChildStream::file(in), ChildStream::file(out), ChildStream::file(err)});
  // A failed start is reported in `err`, where a test would also find the program's own messages.
  if (!child) {
    r.err = child.error().full();
    return r;
  }
  auto st = child->wait();
  if (st) r.status = status_code(*st);
  r.out = file_text(out);
  r.err = file_text(err);
  return r;
}

Child::Child(const std::string& exe, const std::string& workdir, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& tag) {
  // The number keeps children with the same tag and folder from sharing output files.
  const int n = next_number();
  out_ = workdir + "/" + tag + std::to_string(n) + ".out";
  err_ = workdir + "/" + tag + std::to_string(n) + ".err";
  auto c = spawn_child(command_of(exe, args, env), {ChildStream::null(), ChildStream::file(out_), ChildStream::file(err_)});
  if (c) {
    child_ = std::move(*c);
    started_ = true;
  } else {
    start_error_ = c.error().full();
  }
}

bool Child::wait_for_err(const std::string& text, std::chrono::seconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (err().find(text) != std::string::npos) return true;
    // The child may have written the text and exited between the read above and this check, so the
    // file is read once more before giving up.
    if (exited()) return err().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool Child::exited() const {
  // A child that never started counts as exited, so waiting loops end and the server's destructor
  // has nothing to stop.
  if (!started_) return true;
  auto s = child_.poll();
  // A failed poll also counts as exited; otherwise only an empty answer means that the child is
  // still running.
  return !s || s->has_value();
}

void Child::signal(int sig) const { child_.signal_group(sig); }

int Child::wait() const {
  if (!started_) return -1;
  auto s = child_.wait();
  return s ? status_code(*s) : -1;
}

int listening_port(const std::string& text) {
  static constexpr std::string_view kLine = "listening on http://127.0.0.1:";
  const std::size_t at = text.find(kLine);
  if (at == std::string::npos) return 0;
  std::size_t i = at + kLine.size();
  int port = 0;
  const std::size_t first = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 5) port = port * 10 + (text[i++] - '0');
  // The file can be read while the line is half written. The port counts only once the '/' after
  // it is there, so "80" of "8080/" is never returned. At most five digits are taken, so a sixth
  // also fails here and `port` cannot overflow.
  if (i == first || i >= text.size() || text[i] != '/') return 0;
  return port;
}

Server::Server(const std::string& exe, const std::string& workdir, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& tag)
    : Child(exe, workdir, args, env, tag) {
  // This matches only the start of the line, so the port may still be missing; the loop below
  // gives it about one second more.
  if (!wait_for_err("listening on ")) return;
  // The line may still be on its way out.
  for (int i = 0; i < 100 && (port_ = listening_port(err())) == 0 && !exited(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

Server::~Server() {
  if (!exited()) {
    signal(SIGTERM);
    // Waiting here means the server has ended before the test goes on to remove its work folder.
    wait();
  }
}

}  // namespace torvex::test

// The built executable run in a child process, as a user would: a clean
// environment (exactly the variables given), standard output and error in
// files of a work folder. `run_exe` runs it to its end; `Child` keeps it
// running for a test to watch, signal and wait for (a server, say).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "process/process.hpp"

namespace torvex::test {

// A whole file's bytes (empty when it cannot be read).
std::string file_text(const std::string& path);
inline std::string slurp(const std::string& path) { return file_text(path); }

struct Outcome {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out, err;
};

// The environment the executable runs in under test: no colours, HOME in the
// test's folder (no user's files are read), no update check, then `extra`.
std::vector<std::string> exe_env(const std::string& home, const std::vector<std::string>& extra = {});

// Runs `exe` with `args` and exactly the environment `env` ("NAME=value"
// entries); `stdin_text` is written to a file in `workdir` and given as
// standard input (empty: end of input at once). The captured streams are
// kept in `workdir` too.
Outcome run_exe(const std::string& exe, const std::string& workdir, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& stdin_text = "");

// A shell command's standard output and its status as pclose gives it (0
// when it exited with 0; -1 when it could not be started).
struct CommandOutput {
  int status = -1;
  std::string out;
};
CommandOutput run_command(const std::string& cmd);

// Whether the Vulkan driver the suite pins (VK_ICD_FILENAMES) is there.
bool vulkan_icd_present();

// A running child with standard input from /dev/null and its outputs in
// files `{workdir}/{tag}{n}.out` and `.err`, n counting up so that every
// child has files of its own. Destroying one that still runs kills it.
class Child {
 public:
  Child(const std::string& exe, const std::string& workdir, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::string& tag = "server");
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  virtual ~Child() = default;

  // False when the program could not be started at all (see start_error).
  bool started() const { return started_; }
  const std::string& start_error() const { return start_error_; }
  std::string err() const { return file_text(err_); }
  std::string out() const { return file_text(out_); }
  // Waits (at most `limit`, a hang guard) until the error text holds `text`;
  // false when the child ended or the limit passed without it.
  bool wait_for_err(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  bool exited() const;
  // Sends `sig` to the child (and whatever it started).
  void signal(int sig) const;
  // The exit status (-1 when ended by a signal); waits.
  int wait() const;
  pid_t pid() const { return child_.pid(); }

 private:
  std::string out_, err_;
  mutable torvex::Child child_;
  bool started_ = false;
  std::string start_error_;
};

// A server started with `--addr 127.0.0.1:0` among its arguments: waits for
// its listening line and reads the bound port from it (0 when it never
// listened). Destroying it stops it with SIGTERM and waits.
class Server : public Child {
 public:
  Server(const std::string& exe, const std::string& workdir, const std::vector<std::string>& args,
         const std::vector<std::string>& env, const std::string& tag = "server");
  ~Server() override;
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int port_ = 0;
};

// The port of the first "listening on http://127.0.0.1:{port}/" in `text`,
// 0 when there is none.
int listening_port(const std::string& text);

}  // namespace torvex::test

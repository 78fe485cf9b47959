// Child processes: a program started from an argument list (never through a
// shell) with added environment variables, its standard streams inherited,
// sent to /dev/null, to files or to pipes, in a process group of its own.
// The caller polls or waits for the end, may terminate the whole group, and
// reads the exit status. No descriptor but the three standard ones reaches
// the child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace torvex {

// What the program is started with: the path of the executable (used as
// given, no search of PATH), the arguments after the program name, and
// variables added to (or replacing those of) this process's environment.
// Without `inherit_env` the child gets `env_add` alone. `env_drop` names
// inherited variables the child does not get (a name ending in "*" stands
// for every name it begins); `env_add` passes whatever it names.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_add;
  bool inherit_env = true;
  std::vector<std::string> env_drop = {};
};

// Where one standard stream of the child goes.
struct ChildStream {
  enum class Kind : std::uint8_t { Inherit, Null, File, Pipe };
  Kind kind = Kind::Inherit;
  std::string path;  // File: standard input opens it for reading; output streams create or truncate it

  static ChildStream inherit() { return {}; }
  static ChildStream null() { return {Kind::Null, {}}; }
  static ChildStream file(std::string p) { return {Kind::File, std::move(p)}; }
  static ChildStream pipe() { return {Kind::Pipe, {}}; }
};

struct ChildStreams {
  ChildStream in, out, err;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit; otherwise through a signal
  int code = 0;         // the exit code when exited
  int signal = 0;       // the signal's number otherwise

  bool success() const { return exited && code == 0; }
  // "exit code 3", "signal 9 (Killed)".
  std::string text() const;
};

// A started child. Move-only; destroying one whose process still runs
// kills its group and reaps it, so no child outlives its owner unnoticed.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Pipe ends of this process (-1 unless that stream is a pipe). The child
  // owns them; close_stdin ends the child's input.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();

  // The status when the child has ended, none while it runs (no blocking).
  Result<std::optional<ExitStatus>> poll();
  // Blocks until the child has ended.
  Result<ExitStatus> wait();
  // Waits at most `limit`, checking every `step`; none when still running.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit,
                                             std::chrono::milliseconds step = std::chrono::milliseconds(100));
  // Sends `signal` to the child's process group (no effect once reaped).
  void signal_group(int signal);
  // SIGTERM to the group, up to `grace` for the child to end, then SIGKILL
  // to what is left of the group (processes the child started too); waits
  // for the child and returns its status.
  Result<ExitStatus> terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // Reads standard output and standard error pipes (whichever are pipes)
  // to their ends, without letting one block the other, then waits.
  struct Collected {
    std::string out, err;
    ExitStatus status;
  };
  Result<Collected> collect();

 private:
  friend Result<Child> spawn_child(const ChildCommand& command, const ChildStreams& streams);
  void release();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts the command in a process group of its own. Errors name the program:
// "starting {program}" with the system's cause (a missing program, a file
// stream that cannot be opened).
Result<Child> spawn_child(const ChildCommand& command, const ChildStreams& streams = {});

// Sends SIGKILL to the process group of every child that has not been
// reaped yet. For the end of a process that no owner will see through (a
// fatal signal, a second stop signal): async-signal-safe.
void kill_child_groups() noexcept;

// Starts the command with standard input inherited and both outputs as
// pipes, collects them and waits.
Result<Child::Collected> run_child_capture(const ChildCommand& command);

// The absolute path of the running executable.
Result<std::string> current_executable_path();

// Writes all of `bytes` to a descriptor (retrying short writes and EINTR).
Result<void> write_all_fd(int fd, std::string_view bytes);
// Reads a descriptor to its end.
Result<std::string> read_all_fd(int fd);

}  // namespace torvex

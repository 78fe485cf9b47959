/*
 * Starts programs with posix_spawn and follows each child until it is reaped. spawn_child collects
 * descriptors in SpawnFds, starts the child as leader of its own process group, enters that group
 * in a global table and hands the pipe ends to a Child. poll, wait, terminate and release all
 * finish through reap, which clears the table slot before the process id is given back to the
 * system. The stored status_ marks a reaped child, after which its id is not signalled or waited
 * for again.
 */
#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace torvex {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus status_from_wait(int w) {
  ExitStatus s;
  if (WIFEXITED(w)) {
    s.exited = true;
    s.code = WEXITSTATUS(w);
  } else if (WIFSIGNALED(w)) {
    s.signal = WTERMSIG(w);
  }
  return s;
}

// Descriptors the parent opened for one spawn; closed on every path.
struct SpawnFds {
  int child[3] = {-1, -1, -1};   // what the child gets as 0, 1, 2
  int parent[3] = {-1, -1, -1};  // our ends of pipes
  ~SpawnFds() {
    for (int& fd : child) close_fd(fd);
    for (int& fd : parent) close_fd(fd);
  }
};

// Inherit leaves fds untouched. Close-on-exec is set as each descriptor is opened, so a child that
// another thread starts at the same moment does not keep it.
Result<void> prepare_stream(const ChildStream& s, int target, SpawnFds& fds, const std::string& program) {
  switch (s.kind) {
    case ChildStream::Kind::Inherit:
      return {};
    case ChildStream::Kind::Null: {
      int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return fail(io_error(errno).context(fmt::format("starting {}: opening /dev/null", program)));
      fds.child[target] = fd;
      return {};
    }
    case ChildStream::Kind::File: {
      int flags = target == 0 ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC);
      int fd = ::open(s.path.c_str(), flags | O_CLOEXEC, 0644);
      if (fd < 0) return fail(io_error(errno).context(fmt::format("starting {}: opening {}", program, s.path)));
      fds.child[target] = fd;
      return {};
    }
    case ChildStream::Kind::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(io_error(errno).context(fmt::format("starting {}: pipe", program)));
      // Standard input: the child reads p[0]; outputs: the child writes p[1].
      fds.child[target] = target == 0 ? p[0] : p[1];
      fds.parent[target] = target == 0 ? p[1] : p[0];
      return {};
    }
  }
  return {};
}

// The pattern "LD_*" drops LD_PRELOAD, "LD" drops just LD, and "*" drops every name.
bool dropped(std::string_view name, const std::vector<std::string>& drop) {
  for (const std::string& d : drop) {
    if (d.ends_with('*') ? name.starts_with(std::string_view(d).substr(0, d.size() - 1)) : name == d) return true;
  }
  return false;
}

// With A=1 and B=2 inherited, A=3 added and B dropped, the child gets just A=3. Replaced names are
// left out first, so the environment does not hold both the inherited and the added value.
std::vector<std::string> child_environment(const ChildCommand& command) {
  const auto& add = command.env_add;
  std::vector<std::string> env;
  for (char** e = command.inherit_env ? environ : nullptr; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : add) replaced = replaced || k == name;
    if (!replaced && !dropped(name, command.env_drop)) env.emplace_back(entry);
  }
  for (const auto& [k, v] : add) env.push_back(k + "=" + v);
  return env;
}

// The process groups of the children that run, for the last moments of a
// process (a fatal signal, a second stop signal) when no owner can end its
// child: a fixed table of lock-free slots that a signal handler may read.
constexpr std::size_t kGroupSlots = 256;

// Zero marks a free slot. The table is constant-initialized, so a first call from a signal handler
// runs no initialization.
std::atomic<pid_t>* group_table() {
  static std::atomic<pid_t> table[kGroupSlots];
  return table;
}

void enter_group(pid_t pid) {
  std::atomic<pid_t>* table = group_table();
  for (std::size_t i = 0; i < kGroupSlots; ++i) {
    // Set anew in each round, because a failed exchange overwrites it with the value found in the
    // slot.
    pid_t empty = 0;
    if (table[i].compare_exchange_strong(empty, pid)) return;
  }
  // More children than slots: the owners still end theirs.
}

void leave_group(pid_t pid) {
  std::atomic<pid_t>* table = group_table();
  for (std::size_t i = 0; i < kGroupSlots; ++i) {
    pid_t held = pid;
    if (table[i].compare_exchange_strong(held, 0)) return;
  }
}

// Waits for the child to end (or only looks, without `block`), leaves the
// group table while the child is still unreaped (its id cannot name another
// group yet), then reaps it. False while it runs.
Result<bool> reap(pid_t pid, bool block, int& w) {
  siginfo_t info{};
  int r;
  do {
    // With WNOHANG, waitid also returns 0 when nothing has ended; si_pid left at zero is how that
    // case is told apart.
    info = {};
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    leave_group(pid);  // reaped elsewhere or never ours: nothing to end any more
    return fail(io_error(errno).context(fmt::format("waiting for process {}", pid)));
  }
  if (info.si_pid != pid) return false;
  leave_group(pid);
  pid_t got;
  // Does not block for long: waitid has already reported the child as ended.
  do {
    got = ::waitpid(pid, &w, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(io_error(errno).context(fmt::format("waiting for process {}", pid)));
  return true;
}

}  // namespace

void kill_child_groups() noexcept {
  std::atomic<pid_t>* table = group_table();
  // A negative pid addresses the whole group. Empty slots must be skipped, since kill with 0 would
  // hit the caller's own group.
  for (std::size_t i = 0; i < kGroupSlots; ++i)
    if (const pid_t pid = table[i].load(); pid > 0) (void)::kill(-pid, SIGKILL);
}

std::string ExitStatus::text() const {
  if (exited) return fmt::format("exit code {}", code);
  return fmt::format("signal {} ({})", signal, ::strsignal(signal));
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

// Releases the child held so far, which kills it if it still runs, then takes over the other's.
// The source is left with -1 and no status, so its destructor neither kills nor closes anything.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() { release(); }

// Kills the group before reaping, while the id still belongs to this child. Once status_ is set no
// signal is sent, since the id may be in use again.
void Child::release() {
  if (running()) {
    ::kill(-pid_, SIGKILL);
    int w = 0;
    (void)reap(pid_, true, w);
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  pid_ = -1;
  status_.reset();
}

void Child::close_stdin() { close_fd(in_); }

// The status is kept because a child can be reaped just once; later calls answer from status_.
Result<std::optional<ExitStatus>> Child::poll() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("polling a child that was never started");
  int w = 0;
  if (!TRY(reap(pid_, false, w))) return std::optional<ExitStatus>();
  status_ = status_from_wait(w);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("waiting for a child that was never started");
  int w = 0;
  if (!TRY(reap(pid_, true, w))) return fail("waiting for process {}: it did not end", pid_);
  status_ = status_from_wait(w);
  return *status_;
}

// Polls before testing the deadline, so an end during the last sleep is still seen and a limit of
// 0 checks once. With a limit of 250 ms and a step of 100, the sleeps are about 100, 100 and 50.
Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (step.count() <= 0) step = std::chrono::milliseconds(1);
  for (;;) {
    auto s = TRY(poll());
    if (s) return s;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
  }
}

void Child::signal_group(int signal) {
  if (running()) ::kill(-pid_, signal);
}

Result<ExitStatus> Child::terminate(std::chrono::milliseconds grace) {
  if (!running()) return wait();
  // Without a grace period the group gets SIGKILL at once. With one, SIGKILL still follows when
  // the child ends early, for group members that ignored SIGTERM.
  if (grace.count() > 0) {
    signal_group(SIGTERM);
    // Waits without reaping: while the child is not reaped its id cannot
    // name another process group, so the SIGKILL below reaches only its own.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      siginfo_t info{};
      const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r < 0 && errno != EINTR) break;
      if (r == 0 && info.si_pid == pid_) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                                                 deadline - now));
    }
  }
  ::kill(-pid_, SIGKILL);
  return wait();
}

// Closes the child's input first, as a child that reads to the end would otherwise wait forever.
// End of file comes when every holder of the write end has closed it, so a background process that
// kept the pipe delays the return beyond the child's own end.
Result<Child::Collected> Child::collect() {
  Collected c;
  close_stdin();
  while (out_ >= 0 || err_ >= 0) {
    pollfd p[2];
    int n = 0;
    if (out_ >= 0) p[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) p[n++] = {err_, POLLIN, 0};
    int r = ::poll(p, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno).context(fmt::format("reading the output of process {}", pid_)));
    }
    for (int i = 0; i < n; ++i) {
      // A hang-up may come without POLLIN; the read then returns 0 and the pipe is closed below.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      std::string& dst = p[i].fd == out_ ? c.out : c.err;
      if (got > 0) {
        dst.append(buf, static_cast<std::size_t>(got));
      } else {
        if (p[i].fd == out_) close_fd(out_);
        else close_fd(err_);
      }
    }
  }
  c.status = TRY(wait());
  return c;
}

Result<Child> spawn_child(const ChildCommand& command, const ChildStreams& streams) {
  const std::string& program = command.program;
  // On return its destructor closes the child's ends in this process. A write end left open here
  // would keep collect from seeing end of file.
  SpawnFds fds;
  TRY(prepare_stream(streams.in, 0, fds, program));
  TRY(prepare_stream(streams.out, 1, fds, program));
  TRY(prepare_stream(streams.err, 2, fds, program));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Inherit has -1 here and gets no dup2. The duplicate does not carry the close-on-exec flag, so
  // it survives the exec.
  for (int target = 0; target < 3; ++target)
    if (fds.child[target] >= 0) posix_spawn_file_actions_adddup2(&actions, fds.child[target], target);
  // Only the three standard streams reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Ignored signals and the signal mask pass through exec, so both are reset; otherwise a child
  // could start with SIGTERM blocked or ignored.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 means a new group whose id is the child's pid, which is what the kill calls with -pid
  // rely on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_s;
  argv_s.reserve(command.args.size() + 1);
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // Pointers are taken once argv_s is complete, because a reallocation would move the strings and
  // leave them dangling.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is used and not errno.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(io_error(rc).context(fmt::format("starting {}", program)));

  Child child;
  child.pid_ = pid;
  enter_group(pid);
  // The exchange passes ownership to child, so the destructor of fds does not close these ends.
  child.in_ = std::exchange(fds.parent[0], -1);
  child.out_ = std::exchange(fds.parent[1], -1);
  child.err_ = std::exchange(fds.parent[2], -1);
  return child;
}

Result<Child::Collected> run_child_capture(const ChildCommand& command) {
  Child child = TRY(spawn_child(command, {ChildStream::inherit(), ChildStream::pipe(), ChildStream::pipe()}));
  return child.collect();
}

Result<std::string> current_executable_path() {
  std::string buf(4096, '\0');
  for (;;) {
    // readlink cuts a long path without an error, so a completely filled buffer counts as too
    // small and is doubled, from 4096 to 8192 and so on.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(io_error(errno).context("reading /proc/self/exe"));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<void> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno).context("writing to a child's pipe"));
    }
    // After a short write, say 4 of 10 bytes, the loop goes on with the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error(errno).context("reading from a child's pipe"));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace torvex

// A fixture server started by a test as a child process: it prints the
// loopback port it listens on as its first line of standard output. The
// child is killed with its process group when the fixture goes away.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "process/process.hpp"

namespace torvex::fixture {

struct LoopbackServer {
  Child child;
  int port = 0;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Starts `program` with `args` and reads its first line (waiting at most
// 20 s); port 0 when none came.
inline LoopbackServer start_loopback_server(const std::string& program, std::vector<std::string> args,
                                            std::vector<std::pair<std::string, std::string>> env = {}) {
  LoopbackServer s;
  auto child = spawn_child(ChildCommand{program, std::move(args), std::move(env)},
                           {ChildStream::null(), ChildStream::pipe(), ChildStream::inherit()});
  if (!child) return s;
  s.child = std::move(*child);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{s.child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    if (::read(s.child.stdout_fd(), &c, 1) != 1) break;
    line += c;
  }
  s.port = std::atoi(line.c_str());
  return s;
}

inline const char* python() { return "/usr/bin/python3"; }
inline const char* node() { return "/usr/bin/node"; }

}  // namespace torvex::fixture

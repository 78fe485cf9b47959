// The built executable run as a server on a loopback port, and curl as its
// client: a test starts `serve --addr 127.0.0.1:0 ...`, reads the bound port
// from the listening line, talks to it with curl and stops it with SIGTERM.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace torvex::test {

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// Runs curl with `args` (each quoted) and reads the answer of `-i`.
inline HttpAnswer curl(const std::vector<std::string>& args) {
  std::string cmd = "curl -s -i --max-time 60";
  for (const auto& a : args) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + q + "'";
  }
  const std::string text = run_command(cmd).out;
  HttpAnswer a;
  const std::size_t end = text.find("\r\n\r\n");
  a.head = text.substr(0, end);
  if (end != std::string::npos) a.body = text.substr(end + 4);
  if (text.starts_with("HTTP/1.1 ")) a.status = std::atoi(text.c_str() + 9);
  return a;
}

// A POST of a JSON body.
inline HttpAnswer post_json(const std::string& url, const std::string& body, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  return curl(args);
}

}  // namespace torvex::test

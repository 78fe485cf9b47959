// The built executable run as a server on a loopback port, and curl as its
// client: a test starts `serve --addr 127.0.0.1:0 ...`, reads the bound port
// from the listening line, talks to it with curl and stops it with SIGTERM.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace torvex::test {

inline std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A child process with standard output and error in files of `workdir`.
class Child {
 public:
  Child(const std::string& exe, const std::string& workdir, const std::vector<std::string>& args,
        const std::vector<std::string>& env, const std::string& tag = "server")
      : out_(workdir + "/" + tag + std::to_string(next_number()) + ".out"),
        err_(workdir + "/" + tag + std::to_string(next_number()) + ".err") {
    pid_ = fork();
    if (pid_ == 0) {
      int i = open("/dev/null", O_RDONLY);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<std::string> argv_s = {exe};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<std::string> env_s = env;
      std::vector<char*> envp;
      for (auto& v : env_s) envp.push_back(v.data());
      envp.push_back(nullptr);
      execve(exe.c_str(), argv.data(), envp.data());
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  static int next_number() {
    static int n = 0;  // every child gets files of its own
    return n++;
  }
  std::string err() const { return file_text(err_); }
  std::string out() const { return file_text(out_); }
  // Waits (at most `limit`, a hang guard) until the error text holds `text`.
  bool wait_for_err(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (err().find(text) != std::string::npos) return true;
      if (exited()) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool exited() const {
    if (status_) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return status_.has_value();
  }
  void signal(int sig) const { kill(pid_, sig); }
  // The exit status (-1 when ended by a signal); waits.
  int wait() const {
    if (!status_) {
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return *status_;
  }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  mutable std::optional<int> status_;
};

// A running server and its port.
class Server : public Child {
 public:
  Server(const std::string& exe, const std::string& workdir, const std::vector<std::string>& args,
         const std::vector<std::string>& env, const std::string& tag = "server")
      : Child(exe, workdir, args, env, tag) {
    if (!wait_for_err("listening on ")) return;
    std::smatch m;
    const std::string text = err();
    static const std::regex re("listening on http://127\\.0\\.0\\.1:([0-9]+)/");
    if (std::regex_search(text, m, re)) port_ = std::stoi(m[1]);
  }
  ~Server() {
    if (!exited()) {
      signal(SIGTERM);
      wait();
    }
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int port_ = 0;
};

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
  std::string text;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  pclose(p);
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

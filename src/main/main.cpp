#include <cstdio>

#include "base/error.hpp"
#include "base/log.hpp"

int main(int argc, char** argv) {
  (void)argv;
  if (argc < 2) {
    std::fputs("usage: pelmorotorvex <command> [options]\n", stderr);
    return 2;
  }
  torvex::log_line(torvex::Error("no commands are built yet").context("error").full());
  return 1;
}

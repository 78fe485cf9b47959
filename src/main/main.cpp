#include <string>
#include <vector>

#include "main/entry.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> raw(argv, argv + argc);
  if (raw.empty()) raw.push_back("pelmorotorvex");
  return torvex::run_process(raw);
}

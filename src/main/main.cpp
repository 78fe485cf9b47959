#include <string>
#include <vector>

#include "base/run_env.hpp"
#include "main/entry.hpp"

int main(int argc, char** argv) {
  // Driver settings go into the environment before any thread exists.
  torvex::prepare_process_environment();
  std::vector<std::string> raw(argv, argv + argc);
  if (raw.empty()) raw.push_back("pelmorotorvex");
  return torvex::run_process(raw);
}

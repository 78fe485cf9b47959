// Writes the seed corpus of the key file fuzz target: key files with
// comments and blank lines, and refused ones. Usage: fuzz_key_file-seeds <folder>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "seed_writer.hpp"

int main(int argc, char** argv) {
  const char* folder = torvex::seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  const std::vector<std::string> seeds = {
      "# customers\nalice sk-alice-0123456789abcdef\n\n  bob\tsk-bob-0123456789abcdef  # second\n",
      "alice sk-alice-0123456789abcdef\r\nalice sk-other-0123456789abcdef\r\n",
      "carol short\n",
      "dave one two three\n",
      "",
  };
  for (std::size_t i = 0; i < seeds.size(); ++i)
    if (!torvex::seeds::write_seed_file(fmt::format("{}/seed{}", folder, i), seeds[i])) return 1;
  return 0;
}

// Writes the seed corpus of the expert profile fuzz target: profiles of a
// model of 4 experts in 2 layers (with and without a head's row), and ones
// that are short, ragged or hold a NaN. Usage: fuzz_expert_profile-seeds <folder>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "seed_writer.hpp"

namespace {

// The two picking bytes (4 experts, 2 layers) and the counts.
std::string profile(const std::vector<float>& counts) {
  std::string out = {static_cast<char>(3), static_cast<char>(1)};
  const std::size_t at = out.size();
  out.resize(at + 4 * counts.size());
  if (!counts.empty()) std::memcpy(out.data() + at, counts.data(), 4 * counts.size());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = torvex::seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  const std::vector<std::string> seeds = {
      profile({1, 2, 3, 4, 0, 0, 5, 6}),
      profile({1, 2, 3, 4, 0, 0, 5, 6, 7, 7, 7, 7}),
      profile({1, 2, 3}),
      profile({1, 2, 3, 4, 0, 0, 5, 6, 1}),
      profile({1, std::nanf(""), 3, 4, 0, 0, 5, -6}),
  };
  for (std::size_t i = 0; i < seeds.size(); ++i)
    if (!torvex::seeds::write_seed_file(fmt::format("{}/seed{}", folder, i), seeds[i])) return 1;
  return 0;
}

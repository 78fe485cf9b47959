// Writes the seed corpus of the n-gram cache fuzz target: caches counted
// from small texts by the project's own writer, and a few broken records.
// Usage: fuzz_ngram_cache-seeds <folder>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ngram/cache.hpp"
#include "seed_writer.hpp"

using namespace torvex;

int main(int argc, char** argv) {
  const char* folder = seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  std::vector<std::string> out;
  for (const std::vector<std::uint32_t>& text :
       {std::vector<std::uint32_t>{1, 2, 1, 2}, {5, 6, 7, 5, 6, 8, 5, 6, 7, 9}, {3, 3, 3, 3, 3, 3}}) {
    NgramCache c;
    update_ngram_cache(c, 1, 4, text, text.size());
    out.push_back(ngram_cache_bytes(c));
  }
  out.push_back(out[1].substr(0, out[1].size() - 3));  // cut inside a record
  std::string bad = out[0];
  bad[16] = 0;  // ncont 0
  out.push_back(bad);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!seeds::write_seed_file(fmt::format("{}/seed{}", folder, i), out[i])) return 1;
  return 0;
}

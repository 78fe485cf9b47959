// Writes the seed corpus of the n-gram text fuzz target: plain texts the
// tokenizer counts, one not UTF-8, and a binary cache of a counted text.
// Usage: fuzz_ngram_text-seeds <folder>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ngram/cache.hpp"
#include "ngram_text/tokenizer.hpp"
#include "seed_writer.hpp"

using namespace torvex;

int main(int argc, char** argv) {
  const char* folder = seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  std::vector<std::string> out = {"the cat and the hat and the bat\n", "th th th the the", "caf\xc3\xa9 \xe2\x82\xac 1",
                                  std::string("bad \xff\xfe utf-8"), std::string(20, '\0')};
  const ModelTokenizer tokenizer = seeds::ngram_tokenizer();
  auto ids = tokenizer.encode(out[0]);
  if (!ids) return 1;
  NgramCache c;
  update_ngram_cache(c, 1, 4, *ids, ids->size());
  out.push_back(ngram_cache_bytes(c));
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!seeds::write_seed_file(fmt::format("{}/seed{}", folder, i), out[i])) return 1;
  return 0;
}

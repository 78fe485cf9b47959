// Feeds arbitrary bytes to the n-gram cache file reader with a tokenizer:
// binary records, or UTF-8 text counted through the tokenizer. A read may
// fail but never crash; every key and continuation of a counted text is an
// id of the vocabulary, every count at least 1. Binary records keep the keys
// they hold: a key of foreign ids only never matches a lookup.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "input_file.hpp"
#include "ngram/cache.hpp"
#include "ngram_text/tokenizer.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ModelTokenizer tokenizer = seeds::ngram_tokenizer();
  const bool binary = parse_binary_ngram_cache({data, size}).has_value();
  auto cache = load_ngram_cache_file(seeds::input_file(data, size), &tokenizer);
  if (!cache) return 0;
  const auto vocab = static_cast<std::int32_t>(tokenizer.vocab_size());
  for (const auto& [key, conts] : *cache) {
    if (conts.empty() || (!binary && key.t[0] < 0)) std::abort();
    for (const auto& [token, count] : conts) {
      if (token < 0 || count < 1) std::abort();
      if (!binary && token >= vocab) std::abort();
    }
    if (!binary)
      for (std::int32_t t : key.t)
        if (t >= vocab) std::abort();
  }
  return 0;
}

// Feeds arbitrary bytes to the binary n-gram cache reader. A parse may fail,
// but never crash or reserve beyond what the bytes can hold; an accepted
// cache writes back to bytes that parse to the same cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ngram/cache.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse_binary_ngram_cache(std::span<const std::uint8_t>(data, size));
  if (!parsed) return 0;
  for (const auto& [key, conts] : *parsed) {
    if (conts.empty()) std::abort();
    for (const auto& [token, count] : conts)
      if (token < 0 || count < 1) std::abort();
  }
  const std::string bytes = ngram_cache_bytes(*parsed);
  auto again = parse_binary_ngram_cache({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!again || *again != *parsed) std::abort();
  return 0;
}

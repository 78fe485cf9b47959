// Feeds arbitrary text to the --api-keys file reader. It may refuse the
// text but never crash; the keys it gives are at least 16 characters, and
// no name or key is given twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "http/keys.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto keys = parse_api_keys_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!keys) return 0;
  std::set<std::string> names, secrets;
  for (const CustomerKey& k : *keys) {
    if (k.key.size() < 16 || k.name.empty()) std::abort();
    if (!names.insert(k.name).second || !secrets.insert(k.key).second) std::abort();
  }
  return 0;
}

// Fuzz target of the server's outside input: the request reader over memory
// (handed out in pieces of a size the input chooses), the key-file parser
// and the Host check. The first byte selects the reader, the second the piece
// size (0: whole).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/checks.hpp"
#include "http/keys.hpp"
#include "http/reader.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t which = data[0] % 3;
  const std::size_t piece = data[1] == 0 ? SIZE_MAX : data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (which) {
    case 0: {
      // Small limits so that every limit is reached by inputs of fuzzer size.
      RequestLimits limits;
      limits.read_buffer = 64;
      limits.head = 512;
      limits.body = 1024;
      limits.chunk_line = 32;
      limits.trailer = 256;
      MemorySource src(rest, piece);
      auto r = read_http_request(src, limits);
      if (r && r->body.size() > limits.body) __builtin_trap();
      if (r && src.consumed() > rest.size()) __builtin_trap();
      break;
    }
    case 1: {
      auto keys = parse_api_keys_file(rest);
      if (keys) {
        ApiKeys set{std::string("admin-key-0123456789"), *keys};
        for (const auto& k : *keys) {
          if (k.key.size() < 16) __builtin_trap();
          auto id = check_bearer_key(set, "Bearer " + k.key);
          if (!id || id->name != k.name || id->key_id == 0) __builtin_trap();
        }
      }
      break;
    }
    default: {
      (void)normalize_host(rest);
      (void)host_allowed(rest, "127.0.0.1:8080", std::vector<std::string>{"example.org"});
      (void)is_valid_name_part(rest);
      break;
    }
  }
  return 0;
}

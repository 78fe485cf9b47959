// Feeds arbitrary bytes to the GGUF parser. A parse may fail, but it must
// never crash, read outside the bytes or allocate beyond what they can hold;
// a successful parse must only accept tensors that lie inside the data.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "gguf/reader.hpp"
#include "quant/quant_type.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = parse_gguf_bytes(std::span<const std::uint8_t>(data, size), "fuzz.gguf", 0);
  if (!parsed) return 0;
  for (const auto& [key, value] : parsed->metadata) (void)gguf_value_debug(value);
  const std::uint64_t available = size > parsed->data_start ? size - parsed->data_start : 0;
  for (const auto& [name, t] : parsed->tensors) {
    auto type = quant_type_from_ggml(t.ggml_type);
    if (!type) continue;
    // The tensor's size, saturated at 2^64 (0 when any factor is 0).
    unsigned __int128 bytes = 0;
    if (!t.dims.empty()) {
      bytes = static_cast<unsigned __int128>(block_bytes(*type)) * (t.dims[0] / block_size(*type));
      for (std::size_t i = 1; i < t.dims.size(); ++i) {
        if (t.dims[i] == 0) {
          bytes = 0;
          break;
        }
        bytes = std::min<unsigned __int128>(bytes * t.dims[i], static_cast<unsigned __int128>(1) << 64);
      }
    }
    if (bytes + t.offset > available) std::abort();  // accepted a tensor past the end
  }
  return 0;
}

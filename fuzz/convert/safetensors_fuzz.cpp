// Feeds arbitrary bytes to the safetensors reader. A read may fail, but never
// crash or read outside the bytes; every indexed tensor lies inside them, and
// converting it to F32 or BF16 either fails or stays inside them too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "convert/safetensors.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto index = read_safetensors(bytes, size, "fuzz.safetensors");
  if (!index) return 0;
  for (const auto& [name, t] : *index) {
    if (t.data.data() < data || t.data.data() + t.data.size() > data + size) std::abort();
    for (std::uint32_t target : {kTensorF32, kTensorBF16}) (void)safetensors_rows(t, name, target);
  }
  return 0;
}

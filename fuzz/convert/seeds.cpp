// Writes the seed corpus of the safetensors fuzz target: small files laid out
// by hand. Usage: fuzz_safetensors-seeds <folder>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "seed_writer.hpp"

namespace {

// Lays out the header length in 8 bytes, then the JSON header, then data filler bytes. The length
// is computed here, so headers can be edited freely, but data must be kept equal to the last end
// offset by hand.
std::string file_of(const std::string& header, std::size_t data) {
  std::string out(8, '\0');
  const std::uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  return out + header + std::string(data, '\x3c');
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = torvex::seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  // Ranges follow shape times element size: four BF16 values take bytes 0 to 8, two F16 values 8
  // to 12. The last seed is the edge case, an empty shape with an empty range at the very end of
  // the data.
  const std::vector<std::string> out = {
      file_of(R"({"__metadata__": {"format": "pt"}, "w": {"dtype": "F32", "shape": [2, 2], "data_offsets": [0, 16]}})", 16),
      file_of(R"({"a": {"dtype": "BF16", "shape": [4], "data_offsets": [0, 8]}, "b": {"dtype": "F16", "shape": [2], "data_offsets": [8, 12]}})", 12),
      file_of(R"({"d2t": {"dtype": "I64", "shape": [3], "data_offsets": [0, 24]}})", 24),
      file_of(R"({"x": {"dtype": "F32", "shape": [], "data_offsets": [4, 4]}})", 4),
  };
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!torvex::seeds::write_seed_file(fmt::format("{}/seed{}", folder, i), out[i])) return 1;
  return 0;
}

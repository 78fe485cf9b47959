// GGUF seed files made by the project's own writer, shared by the seed corpus
// writers of the targets that read model files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gguf/writer.hpp"
#include "seed_writer.hpp"

namespace torvex::seeds {

// The metadata pairs and tensors of one GGUF seed file.
struct GgufSeed {
  std::vector<std::uint8_t> kv;
  std::uint64_t pairs = 0;
  std::vector<WrittenTensor> tensors;
  void add(std::string_view key, const GgufValue& v) { write_gguf_kv_value(kv, pairs, key, v); }
  // A tensor of `bytes` data bytes in a repeating pattern.
  void tensor(std::string name, std::vector<std::uint64_t> dims, std::uint32_t ggml_type, std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 37);
    tensors.push_back(WrittenTensor{std::move(name), std::move(dims), ggml_type, std::move(data)});
  }
  // An F32 tensor of zeros.
  void f32(std::string name, std::vector<std::uint64_t> dims) {
    std::uint64_t n = 1;
    for (auto d : dims) n *= d;
    tensors.push_back(WrittenTensor{std::move(name), std::move(dims), 0, std::vector<std::uint8_t>(4 * n)});
  }
};

// Writes folder/seed-<i>.gguf for each seed; the writer's exit status.
inline int write_gguf_seeds(const char* folder, const std::vector<GgufSeed>& seeds) {
  int i = 0;
  for (const GgufSeed& s : seeds) {
    const std::string path = fmt::format("{}/seed-{}.gguf", folder, i++);
    if (auto r = write_gguf_file(path, s.kv, s.pairs, s.tensors); !r) {
      std::fprintf(stderr, "%s\n", fmt::format("error: {:#}", r.error()).c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace torvex::seeds

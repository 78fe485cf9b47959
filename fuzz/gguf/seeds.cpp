// Writes the seed corpus of the GGUF reader fuzz target: small files made by
// the project's own writer. Usage: fuzz_gguf_reader-seeds <folder>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gguf/writer.hpp"

using namespace torvex;

namespace {

struct Seed {
  std::vector<std::uint8_t> kv;
  std::uint64_t pairs = 0;
  std::vector<WrittenTensor> tensors;
  void add(const char* key, const GgufValue& v) { write_gguf_kv_value(kv, pairs, key, v); }
  void tensor(const char* name, std::vector<std::uint64_t> dims, std::uint32_t type, std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 37);
    tensors.push_back(WrittenTensor{name, std::move(dims), type, std::move(data)});
  }
};

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  {  // metadata of every kind
    Seed s;
    s.add("general.architecture", GgufValue::str("qwen35"));
    s.add("general.alignment", GgufValue::u32(32));
    s.add("u8", GgufValue::u8(1));
    s.add("i8", GgufValue::i8(-1));
    s.add("u16", GgufValue::u16(2));
    s.add("i16", GgufValue::i16(-2));
    s.add("u32", GgufValue::u32(3));
    s.add("i32", GgufValue::i32(-3));
    s.add("u64", GgufValue::u64(4));
    s.add("i64", GgufValue::i64(-4));
    s.add("f32", GgufValue::f32(0.5f));
    s.add("f64", GgufValue::f64(-0.25));
    s.add("bool", GgufValue::boolean(true));
    s.add("nested", GgufValue::arr({GgufValue::arr({GgufValue::u8(1)}), GgufValue::arr({GgufValue::u8(2)})}));
    out.push_back(std::move(s));
  }
  {  // a tokenizer-like vocabulary
    Seed s;
    GgufArray tokens, scores;
    for (int i = 0; i < 40; ++i) {
      tokens.push_back(GgufValue::str(fmt::format("tok{}", i)));
      scores.push_back(GgufValue::f32(static_cast<float>(-i)));
    }
    s.add("tokenizer.ggml.model", GgufValue::str("gpt2"));
    s.add("tokenizer.ggml.tokens", GgufValue::arr(tokens));
    s.add("tokenizer.ggml.scores", GgufValue::arr(scores));
    out.push_back(std::move(s));
  }
  {  // tensors of several encodings
    Seed s;
    s.add("general.architecture", GgufValue::str("qwen3"));
    s.tensor("f32", {4, 2}, 0, 32);
    s.tensor("f16", {8}, 1, 16);
    s.tensor("q4_0", {32, 2}, 2, 36);
    s.tensor("q8_0", {32}, 8, 34);
    s.tensor("q4_k", {256}, 12, 144);
    s.tensor("scalar", {}, 0, 0);
    out.push_back(std::move(s));
  }
  {  // a split part
    Seed s;
    s.add("split.count", GgufValue::u16(2));
    s.tensor("w", {3}, 0, 12);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  int i = 0;
  for (const Seed& s : seeds()) {
    const std::string path = fmt::format("{}/seed-{}.gguf", argv[1], i++);
    if (auto r = write_gguf_file(path, s.kv, s.pairs, s.tensors); !r) {
      std::fprintf(stderr, "%s\n", fmt::format("error: {:#}", r.error()).c_str());
      return 1;
    }
  }
  return 0;
}

// Writes the seed corpus of the GGUF reader fuzz target: small files made by
// the project's own writer. Usage: fuzz_gguf_reader-seeds <folder>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gguf_seeds.hpp"

using namespace torvex;

namespace {

using Seed = seeds::GgufSeed;

// Each block fills its own Seed, so pairs and tensors never carry over into the next file. The
// order of the push_back calls fixes the file names: write_gguf_seeds counts from 0, so the
// vocabulary becomes seed-1.gguf.
std::vector<Seed> make_seeds() {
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
      // Both arrays grow together, so index i pairs a token with its score: tok3 goes with -3.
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
    // The last argument is the data size in bytes. tensor() takes it as given and does not derive
    // it from the shape, so a new shape or type needs a new size by hand. For q4_0, 32 x 2 values
    // make two blocks of 32 at 18 bytes each, 36 in total.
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
  const char* folder = seeds::corpus_folder(argc, argv);
  // 2 marks a wrong call; a failed write gives 1.
  if (!folder) return 2;
  return seeds::write_gguf_seeds(folder, make_seeds());
}

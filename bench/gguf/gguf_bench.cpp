// Parsing a model directory with a large vocabulary, and the Q8_0 / Q4_0
// block quantisers of the draft converter.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "gguf/reader.hpp"
#include "gguf/writer.hpp"

namespace torvex {
namespace {

// A header with a 151,936-token vocabulary (strings, scores, types) and 800
// tensor entries, as a mid-sized model has.
std::vector<std::uint8_t> model_head() {
  // Pairs are collected in their own buffer because the header states their number before the
  // first of them.
  std::vector<std::uint8_t> kv;
  // Passed to each write by reference, then written into the header as the pair count.
  std::uint64_t pairs = 0;
  write_gguf_kv_value(kv, pairs, "general.architecture", GgufValue::str("qwen35"));
  GgufArray tokens, scores, types;
  for (int i = 0; i < 151936; ++i) {
    tokens.push_back(GgufValue::str(fmt::format("token-{}", i)));
    scores.push_back(GgufValue::f32(static_cast<float>(i)));
    types.push_back(GgufValue::i32(1));
  }
  write_gguf_kv_value(kv, pairs, "tokenizer.ggml.tokens", GgufValue::arr(std::move(tokens)));
  write_gguf_kv_value(kv, pairs, "tokenizer.ggml.scores", GgufValue::arr(std::move(scores)));
  write_gguf_kv_value(kv, pairs, "tokenizer.ggml.token_type", GgufValue::arr(std::move(types)));
  // The magic and format version 3 as a little-endian 32-bit integer.
  std::vector<std::uint8_t> out = {'G', 'G', 'U', 'F', 3, 0, 0, 0};
  // Appends the low byte first whatever the host's byte order: 800 becomes 0x20, 0x03 and six zero
  // bytes.
  auto put64 = [&out](std::uint64_t x) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  auto put32 = [&out](std::uint32_t x) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  const int n_tensors = 800;
  // The format puts the tensor count before the pair count; swapping them would make the parser
  // misread everything after.
  put64(n_tensors);
  put64(pairs);
  out.insert(out.end(), kv.begin(), kv.end());
  // Each entry is the name's length and bytes, the number of dimensions, the dimensions, the type
  // and the data offset, in that order.
  for (int i = 0; i < n_tensors; ++i) {
    const std::string name = fmt::format("blk.{}.ffn_down.weight", i);
    put64(name.size());
    out.insert(out.end(), name.begin(), name.end());
    put32(2);
    put64(256);
    put64(4);
    put32(12);  // Q4_K
    // Offsets count from the start of the data section. 256 x 4 values are four blocks of 144
    // bytes, so 576 per tensor, which is also a multiple of the 32-byte alignment.
    put64(static_cast<std::uint64_t>(i) * 576);
  }
  while (out.size() % 32) out.push_back(0);
  // Appends 460,800 zero bytes, so every offset above points at data that is present.
  out.resize(out.size() + n_tensors * 576);
  return out;
}

// The bytes are built once outside the loop, so only parsing is timed.
void BM_ParseModelHead(benchmark::State& state) {
  const auto bytes = model_head();
  for (auto _ : state) {
    auto parsed = parse_gguf_bytes(bytes, "bench.gguf", 0);
    benchmark::DoNotOptimize(parsed);
  }
  // The rate covers the whole buffer, tensor data included, not just the header.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParseModelHead)->Unit(benchmark::kMillisecond);

void BM_Quantize(benchmark::State& state) {
  const std::size_t blocks = 1 << 15;
  // A block is 32 floats of 4 bytes, hence 128; 32,768 blocks make 4 MiB of input.
  std::vector<std::uint8_t> src(blocks * 128);
  for (std::size_t i = 0; i < blocks * 32; ++i) {
    const float v = std::sin(static_cast<float>(i));
    // memcpy stores the float's bytes without treating the byte buffer as a float array.
    std::memcpy(src.data() + 4 * i, &v, 4);
  }
  for (auto _ : state) {
    auto out = quantize_blocks_q8_0_q4_0(src, "F32", blocks, static_cast<std::uint32_t>(state.range(0)));
    benchmark::DoNotOptimize(out.data());
  }
  // An item is one value, not one block, so rates compare directly between the two target types.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * blocks * 32));
}
BENCHMARK(BM_Quantize)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvex
BENCHMARK_MAIN();

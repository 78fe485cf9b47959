// Drafting and the draft files: drafter_draft per cascade type on a 32k-token
// history (µs per call, to be read against one decode step of bench_model),
// the binary lookup-cache parse (MB/s), and a DFlash checkpoint conversion
// (GB/s of checkpoint bytes, against the machine's read bandwidth).
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "convert/convert.hpp"
#include "ngram/drafter.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

// Text-like ids: pieces of earlier text repeat, as in code or chat logs.
std::vector<std::uint32_t> history(std::size_t n, std::uint32_t vocab) {
  std::mt19937 rng(11);
  std::vector<std::uint32_t> out;
  while (out.size() < n) {
    if (out.size() > 64 && rng() % 4 != 0) {
      // from is at most size - 33 and len at most 27, so the copy reads only ids present before it
      // began: at size 65, from <= 32 and the last index read is 58.
      const std::size_t from = rng() % (out.size() - 32);
      const std::size_t len = 4 + rng() % 24;
      for (std::size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
    } else {
      out.push_back(rng() % vocab);
    }
  }
  // The last copy can overshoot n by up to 26 ids.
  out.resize(n);
  return out;
}

void BM_DrafterDraft(benchmark::State& state) {
  const auto type = static_cast<SpecType>(state.range(0));
  SpecOptions o;
  o.types = {type};
  o.n_vocab = 151936;
  NgramDrafter d = new_ngram_drafter(o, nullptr).value();
  const std::vector<std::uint32_t> h = history(32768, 5000);
  // The last 512 ids are held back as the text still to come. at indexes the token just picked,
  // which the context does not hold yet: the context is h[0..32255] and at is 32256.
  drafter_set_context(d, std::span(h).first(h.size() - 512));
  std::size_t at = h.size() - 512;
  std::uint64_t drafted = 0;
  for (auto _ : state) {
    const std::uint32_t t = h[at];
    NgramDraft out = drafter_draft(d, t, 16);
    drafted += out.size();
    benchmark::DoNotOptimize(out.data());
    // Accepting and rewinding stay off the clock, so the figure is drafter_draft alone.
    state.PauseTiming();
    // The drafts the text agrees with are accepted, as a verifier would.
    std::size_t j = 0;
    while (j < out.size() && at + 1 + j < h.size() && out[j] == h[at + 1 + j]) ++j;
    // The picked token goes in with the j matching drafts, which keeps the drafter's history equal
    // to the ids before at. With 3 matches it takes 4 ids and at moves by 4; with none it still
    // moves by 1.
    drafter_accept(d, std::span(&h[at], 1 + j));
    at += 1 + j;
    // at can reach h.size(), where h[at] would read past the end, and at the last id no text is
    // left to check a draft against. The walk then restarts on the same 512 ids.
    if (at + 1 >= h.size()) {
      at = h.size() - 512;
      drafter_set_context(d, std::span(h).first(at));
    }
    state.ResumeTiming();
  }
  state.SetLabel(std::string(spec_type_name(type)));
  state.counters["drafted/call"] = static_cast<double>(drafted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DrafterDraft)->DenseRange(1, 6)->Unit(benchmark::kMicrosecond);

void BM_ParseCache(benchmark::State& state) {
  NgramCache c;
  const std::vector<std::uint32_t> h = history(1 << 20, 50000);
  // Built and serialised before the loop, so only the parse is timed.
  update_ngram_cache(c, 1, 4, h, h.size());
  const std::string bytes = ngram_cache_bytes(c);
  for (auto _ : state) {
    auto parsed = parse_binary_ngram_cache({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    benchmark::DoNotOptimize(parsed->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size() * state.iterations()));
}
BENCHMARK(BM_ParseCache)->Unit(benchmark::kMillisecond);

// A DFlash checkpoint of 2 layers with F32 matrices of 1024 x 4096 (about
// 100 MB), written once, converted each iteration into Q4_0.
void BM_ConvertDFlash(benchmark::State& state) {
  fixture::TempDir dir;
  const std::uint64_t d = 1024, ff = 4096, layers = 2;
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> tensors = {
      {"fc.weight", {d, 2 * d}}, {"hidden_norm.weight", {d}}, {"norm.weight", {d}}};
  for (std::uint64_t i = 0; i < layers; ++i) {
    auto n = [&](const char* s) { return "layers." + std::to_string(i) + "." + s; };
    for (const char* v : {"input_layernorm.weight", "post_attention_layernorm.weight"}) tensors.push_back({n(v), {d}});
    for (const char* v : {"self_attn.q_norm.weight", "self_attn.k_norm.weight"}) tensors.push_back({n(v), {128}});
    for (const char* v : {"self_attn.q_proj.weight", "self_attn.k_proj.weight", "self_attn.v_proj.weight",
                          "self_attn.o_proj.weight"})
      tensors.push_back({n(v), {d, d}});
    tensors.push_back({n("mlp.gate_proj.weight"), {ff, d}});
    tensors.push_back({n("mlp.up_proj.weight"), {ff, d}});
    tensors.push_back({n("mlp.down_proj.weight"), {d, ff}});
  }
  std::string header = "{";
  std::uint64_t offset = 0;
  for (const auto& [name, shape] : tensors) {
    // Starts at the 4 bytes of an F32, so n is a byte count: {1024, 2048} gives 8388608, and the
    // first tensor spans 0 to 8388608.
    std::uint64_t n = 4;
    for (std::uint64_t s : shape) n *= s;
    // offset is 0 only for the first tensor, so it also decides whether a comma is needed. The
    // offsets count from the end of the header, as safetensors defines them.
    header += (offset ? ", \"" : "\"") + name + "\": {\"dtype\": \"F32\", \"shape\": [" + std::to_string(shape[0]) +
              (shape.size() > 1 ? ", " + std::to_string(shape[1]) : "") + "], \"data_offsets\": [" +
              std::to_string(offset) + ", " + std::to_string(offset + n) + "]}";
    offset += n;
  }
  header += "}";
  {
    // The scope closes f, which flushes it before the conversion reads the file.
    std::ofstream f(dir.file("model.safetensors"), std::ios::binary);
    const std::uint64_t n = header.size();
    f.write(reinterpret_cast<const char*>(&n), 8);
    f << header;
    std::vector<float> row(1 << 16);
    std::mt19937 rng(3);
    for (float& x : row) x = static_cast<float>(rng() % 2001) / 1000.0f - 1.0f;
    // The same 65536 values repeat across tensor borders; only the last write may be shorter.
    for (std::uint64_t left = offset; left > 0;) {
      const std::uint64_t k = std::min<std::uint64_t>(left, row.size() * 4);
      f.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(k));
      left -= k;
    }
    // These sizes must agree with d, ff and layers above, and head_dim with the 128-wide q and k
    // norms.
    std::ofstream(dir.file("config.json"))
        << R"({"num_hidden_layers": 2, "hidden_size": 1024, "intermediate_size": 4096, "num_attention_heads": 8,
              "num_key_value_heads": 8, "head_dim": 128, "dflash_config": {"mask_token_id": 5}})";
  }
  for (auto _ : state) {
    auto r = convert_dflash_checkpoint(dir.file("model.safetensors"), dir.file("config.json"),
                                       dir.file("model-dflash-q4_0.gguf"), 40);
    if (!r) state.SkipWithError(r.error().full().c_str());
  }
  // offset has grown to the sum of all tensor bytes, header excluded.
  state.SetBytesProcessed(static_cast<std::int64_t>(offset * state.iterations()));
}
// Wall time, since the main thread's CPU time would miss disk waits and work on other threads.
BENCHMARK(BM_ConvertDFlash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace torvex

BENCHMARK_MAIN();

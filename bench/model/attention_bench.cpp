// The fast road's prompt attention on its own (attention_chunk_tiled; with
// --exact the exact road's, attention_chunk_exact): one chunk of rows
// against a cache of a given depth, in the shape of the dense bench model
// (16 query heads, 8 key heads of 128). Reports multiply-adds per second
// (two per query value and visible key: scores and weighted values).
//
// With --decode, one decode step's heads instead (attention_heads_split, as
// the step's region runs them, on the road --exact chooses) against the
// caches of 28 layers in turn, so that the keys and values come from memory
// as in a step; reports the cache bytes read per second besides.
//
// Usage: bench_attention [--threads=N] [--rows=R] [--decode] [--exact] [depth ...] (default 512 4096)
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "gguf/model_file.hpp"
#include "model/layers.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

int main(int argc, char** argv) {
  using namespace torvex;
  std::size_t threads = 8, rows = 32;
  bool decode = false, exact = false;
  std::vector<std::size_t> depths;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--decode") decode = true;
    else if (a == "--exact") exact = true;
    else if (a.starts_with("--threads=")) threads = std::strtoul(a.c_str() + 10, nullptr, 10);
    else if (a.starts_with("--rows=")) rows = std::strtoul(a.c_str() + 7, nullptr, 10);
    else depths.push_back(std::strtoul(a.c_str(), nullptr, 10));
  }
  if (depths.empty()) depths = {512, 4096};
  fixture::TempDir dir;
  fixture::TinyModelOptions o;
  o.vocabulary = false;
  o.arch = "qwen3";
  o.hybrid = false;
  o.n_layer = 1;
  o.n_embd = 256;
  o.n_head = 16;
  o.n_head_kv = 8;
  o.head_dim = 128;
  o.n_ff = 256;
  GgufFile file = open_model_gguf(fixture::write_tiny_model(dir, o, "attn")).value();
  Model m = load_model(file, !exact).value();
  const ModelConfig& c = m.config;
  const std::size_t hd = c.head_dim, nh = c.n_head, kvw = c.n_head_kv * hd;
  set_pool_threads(threads);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  if (decode) {
    constexpr std::size_t kLayers = 28;
    for (std::size_t depth : depths) {
      std::vector<AttnCache> caches(kLayers);
      for (AttnCache& cache : caches) {
        cache.k.resize(depth * kvw);
        cache.v.resize(depth * kvw);
        for (float& x : cache.k) x = u(rng);
        for (float& x : cache.v) x = u(rng);
      }
      std::vector<float> q(nh * hd), qh(nh * hd), out(nh * hd), scores, run_max;
      std::vector<std::uint32_t> head_sync, positions(depth);
      for (std::size_t i = 0; i < depth; ++i) positions[i] = static_cast<std::uint32_t>(i);
      for (float& x : qh) x = u(rng);
      const auto layer = [&](std::size_t l) {
        attention_heads_split(m, 0, qh.data(), q.data(), caches[l % kLayers], positions, out.data(), scores, run_max,
                              head_sync);
      };
      for (std::size_t l = 0; l < kLayers; ++l) layer(l);
      const auto t0 = std::chrono::steady_clock::now();
      const std::clock_t c0 = std::clock();
      std::size_t calls = 0;
      double secs = 0;
      while (secs < 2.0) {
        layer(calls++);
        secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      }
      const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
      const double macs = 2.0 * static_cast<double>(nh * hd * depth), bytes = 2.0 * 4.0 * static_cast<double>(kvw * depth);
      std::printf("%s decode depth %5zu threads %zu: %8.1f us a layer, %6.1f GB/s of cache, %6.1f G multiply-adds per "
                  "processor second\n",
                  exact ? "exact" : "fast", depth, threads, 1e6 * secs / static_cast<double>(calls),
                  bytes * static_cast<double>(calls) / secs / 1e9, macs * static_cast<double>(calls) / cpu / 1e9);
    }
    return 0;
  }
  for (std::size_t depth : depths) {
    const std::size_t past = depth - rows;
    AttnCache cache;
    cache.k.resize(depth * kvw);
    cache.v.resize(depth * kvw);
    for (float& x : cache.k) x = u(rng);
    for (float& x : cache.v) x = u(rng);
    std::vector<float> q(rows * nh * hd), qh(rows * nh * hd), out(rows * nh * hd);
    for (float& x : qh) x = u(rng);
    std::vector<KeyRange> keys(rows);
    std::vector<float> parts;
    double macs = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      keys[r] = {0, past + r};
      macs += 2.0 * static_cast<double>(nh * hd) * static_cast<double>(past + r + 1);
    }
    const auto chunk = [&] {
      if (exact)
        attention_chunk_exact(m, 0, rows, q.data(), nh * hd, qh.data(), cache, keys, out.data());
      else
        attention_chunk_tiled(m, 0, rows, q.data(), nh * hd, qh.data(), cache, keys, out.data(), parts);
    };
    chunk();
    const auto t0 = std::chrono::steady_clock::now();
    const std::clock_t c0 = std::clock();
    int reps = 0;
    double secs = 0;
    while (secs < 2.0) {
      chunk();
      ++reps;
      secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    std::printf("%s depth %5zu rows %3zu threads %zu: %8.3f ms a chunk, %6.1f G multiply-adds/s, %6.1f G per "
                "processor second\n",
                exact ? "exact" : "fast", depth, rows, threads, 1e3 * secs / reps, macs * reps / secs / 1e9,
                macs * reps / cpu / 1e9);
  }
  return 0;
}

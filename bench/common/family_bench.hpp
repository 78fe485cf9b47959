// Shared by the benchmarks of the family engines (bench/hy4, bench/raon, ...):
// what one token of a model reads and computes, the prompt ids, the two
// bounds measured on the pool, and the figure lines read against them.
//
//   bench::TokenWeights w;                      // per model: every matrix a token uses
//   w.add(layer.attn_q);                        // a whole matrix
//   w.add(layer.ffn_gate_exps, used / count);   // the used experts' share of a stack
//   const double bw = bench::pool_read_bandwidth();
//   bench::print_decode_line("decode", rate, w, bw);
//   bench::print_prefill_line(512, rate, w, bench::pool_int8_peak(8));
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "common/int8_peak.hpp"
#include "common/memory.hpp"
#include "common/run_report.hpp"
#include "mat/mat.hpp"
#include "quant/quant_type.hpp"
#include "support/family_model.hpp"

namespace torvex::bench {

// The weights one token goes through: their encoded bytes (what a decode
// step streams from memory) and their multiply-adds, one per weight (what a
// prompt token computes in the products; attention's own products over the
// cache are not counted).
struct TokenWeights {
  double bytes = 0;
  double macs = 0;
  // Adds `share` of the matrix: 1 for a matrix every token uses, the used
  // experts over the expert count for a stack of experts.
  void add(const Mat& m, double share = 1.0) {
    bytes += share * static_cast<double>(m.len);
    macs += share * static_cast<double>(m.rows) * static_cast<double>(m.cols);
  }
};

// n prompt ids spread over the 256 byte tokens every builder vocabulary has.
inline std::vector<std::uint32_t> bench_prompt_ids(std::size_t n) {
  std::vector<std::uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 7919 + 13) % 256);
  return ids;
}

// The read bandwidth (bytes a second) at the pool's current thread count.
inline double pool_read_bandwidth() {
  return best_read_bandwidth([](std::size_t n, std::size_t g, auto&& f) { parallel_for(n, g, f); });
}

// The int8 multiply-add peak (multiply-adds a second) of the processor's
// best sequence on `threads` pool threads; leaves the pool at that count.
inline double pool_int8_peak(std::size_t threads) { return int8_peak(best_int8_sequence(), threads); }

// "{label} at 8 threads: {rate} tokens/s, {share}% of the bandwidth bound ..."
// with the bound: the bandwidth over the bytes a token reads.
inline void print_decode_line(std::string_view label, double tokens_per_s, const TokenWeights& w,
                              double bandwidth) {
  const double bound = bandwidth / w.bytes;
  std::printf("%.*s at 8 threads: %.1f tokens/s, %.0f%% of the bandwidth bound (%.1f GB/s read, %.0f tokens/s) "
              "(load average %.1f)\n",
              static_cast<int>(label.size()), label.data(), tokens_per_s, 100.0 * tokens_per_s / bound,
              bandwidth / 1e9, bound, load_average());
  std::fflush(stdout);
}

// "pp{n} at 8 threads: {rate} tokens/s, {share}% of the int8 peak ..." with
// the bound: the peak over the multiply-adds a token's products need.
inline void print_prefill_line(std::size_t n, double tokens_per_s, const TokenWeights& w, double peak) {
  const double bound = peak / w.macs;
  std::printf("pp%zu at 8 threads: %.1f tokens/s, %.0f%% of the int8 peak (%.0f G multiply-adds/s, %.1f M a token, "
              "%.0f tokens/s) (load average %.1f)\n",
              n, tokens_per_s, 100.0 * tokens_per_s / bound, peak / 1e9, w.macs / 1e6, bound, load_average());
  std::fflush(stdout);
}

// The builder options of a family's bench model from the family's own:
// Q8_0 matrices, weights within +-0.05.
inline fixture::FamilyModelOptions bench_model_options(fixture::FamilyModelOptions o) {
  o.matrix_type = QuantType::Q8_0;
  o.weight_range = 0.05f;
  return o;
}

// The value of a set-up step; a failure ends the benchmark naming `what`.
template <class T>
T must(std::string_view what, Result<T> r) {
  if (!r) die(what, r.error());
  return std::move(*r);
}

// "model: {size} MB on file, {bytes} MB read per decode token, {macs} M
// multiply-adds a token, load average {load}"
inline void print_model_line(const std::string& path, const TokenWeights& w) {
  std::printf("model: %.0f MB on file, %.1f MB read per decode token, %.1f M multiply-adds a token, "
              "load average %.1f\n",
              static_cast<double>(std::filesystem::file_size(path)) / 1e6, w.bytes / 1e6, w.macs / 1e6,
              load_average());
}

// The prefill figure: a first pass over the prompt pages the weights in,
// `reset` clears the sequence, the second pass is timed and its pp line
// printed (against the int8 peak at 8 threads, measured after the clock
// stops). Gives the logits of the timed pass.
template <class Forward, class Reset>
std::vector<float> measure_prefill(const std::vector<std::uint32_t>& prompt, const TokenWeights& w,
                                   Forward&& forward, Reset&& reset) {
  forward(prompt);
  reset();
  const auto t = Clock::now();
  std::vector<float> logits = forward(prompt);
  const double rate = static_cast<double>(prompt.size()) / seconds_since(t);
  print_prefill_line(prompt.size(), rate, w, pool_int8_peak(8));
  return logits;
}

}  // namespace torvex::bench

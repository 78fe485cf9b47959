/*
 * Prints the quantisation tables as device array definitions, each entry passing through a
 * formatter for its type and one shared joining helper, and hands out the kernel text as a view
 * without copying it.
 */
#include "gpu_kernels/text.hpp"

#include <cstddef>
#include <cstdint>

#include <fmt/core.h>

#include "quant/blocks.hpp"

namespace torvex::gpu_kernels {

// The files of kernels/ joined in name order at build time.
extern const std::string_view kKernelText;

namespace {

// N is deduced from the array, so the whole table is written, while the count in the declaration
// text is typed by hand. The two must agree: too many entries do not compile, and too few leave
// zeros at the end.
template <class T, std::size_t N, class F>
void join_table(std::string& out, const T (&table)[N], F format) {
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ',';
    out += format(table[i]);
  }
}

std::string hex64(std::uint64_t v) { return fmt::format("0x{:x}ULL", v); }

}  // namespace

std::string_view kernel_text() { return kKernelText; }

std::string float_literal(float v) {
  std::string s = fmt::format("{}", v);
  // 1.0f formats as "1", and "1f" is no valid literal, so it becomes "1.0f"; 1e+20 already has an
  // exponent and only gains the "f".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s + "f";
}

std::string kernel_tables(std::string_view u32_suffix) {
  auto hex32 = [u32_suffix](std::uint32_t v) { return fmt::format("0x{:x}{}", v, u32_suffix); };
  std::string out;
  // Only saves regrowth; longer text still fits.
  out.reserve(160000);
  out += "__device__ const unsigned long long iq2xs_grid[512] = {";
  join_table(out, iq2xs_grid, hex64);
  out += "};\n__device__ const unsigned long long iq2xxs_grid[256] = {";
  join_table(out, iq2xxs_grid, hex64);
  out += "};\n__device__ const unsigned long long iq2s_grid[1024] = {";
  join_table(out, iq2s_grid, hex64);
  out += "};\n__device__ const unsigned long long iq1s_grid[2048] = {";
  join_table(out, iq1s_grid, hex64);
  out += "};\n__device__ const unsigned int iq3xxs_grid[256] = {";
  join_table(out, iq3xxs_grid, hex32);
  out += "};\n__device__ const unsigned int iq3s_grid[512] = {";
  join_table(out, iq3s_grid, hex32);
  out += "};\n__device__ const unsigned char ksigns_iq2xs[128] = {";
  // fmt prints 8-bit integers as decimal numbers, not characters.
  join_table(out, ksigns_iq2xs, [](std::uint8_t v) { return fmt::format("{}", v); });
  out += "};\n__device__ const signed char kvalues_iq4nl[16] = {";
  join_table(out, kvalues_iq4nl, [](std::int8_t v) { return fmt::format("{}", v); });
  out += "};\n__device__ const float tq_lut[4096] = {";
  // This build carries no trellis codebook: the table holds zeros, and the
  // trellis types are refused before any of their rows reach a kernel.
  static const float kNoCodebook[4096] = {};
  // Each zero becomes "0.0f", so this table adds 20479 characters with its commas.
  join_table(out, kNoCodebook, float_literal);
  out += "};\n";
  return out;
}

}  // namespace torvex::gpu_kernels

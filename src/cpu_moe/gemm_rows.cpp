/*
 * Selects and runs batched matrix products that handle weight rows eight at a time, either from
 * plain rows or from groups packed beforehand. An X8Form names an instruction set; it is checked
 * against the processor before a function pointer leads to the matching kernel. The calls without
 * a form argument pick the best one themselves. The fits functions decide whether a type, row
 * count and kernel choice qualify, and pack_rows_x8 builds the groups that the packed calls read.
 */
#include "cpu_moe/gemm_rows.hpp"

#include <immintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/platform.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "base/invariant.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/repack.hpp"
#include "cpu_moe/type_kernels.hpp"

namespace torvex {

// The AVX-512 units' entries over plain pointers.
bool gemm_rows_x8_vnni256(std::uint8_t type, const std::uint8_t* weights, std::size_t weights_len, std::size_t rb,
                          const ActRow* acts, std::size_t p, float scale, float* out, std::size_t out_len);
bool gemm_rows_x8_packed_vnni256(std::uint8_t type, const std::uint8_t* groups, std::size_t groups_len,
                                 std::size_t nb, const ActRow* acts, std::size_t p, float scale, float* out,
                                 std::size_t out_len);
bool gemm_rows_x8_vnni512(std::uint8_t type, const std::uint8_t* weights, std::size_t weights_len, std::size_t rb,
                          const ActRow* acts, std::size_t p, float scale, float* out, std::size_t out_len);
bool gemm_rows_x8_packed_vnni512(std::uint8_t type, const std::uint8_t* groups, std::size_t groups_len,
                                 std::size_t nb, const ActRow* acts, std::size_t p, float scale, float* out,
                                 std::size_t out_len);
bool gemm_rows_x8_bw512(std::uint8_t type, const std::uint8_t* weights, std::size_t weights_len, std::size_t rb,
                        const ActRow* acts, std::size_t p, float scale, float* out, std::size_t out_len);
bool gemm_rows_x8_packed_bw512(std::uint8_t type, const std::uint8_t* groups, std::size_t groups_len,
                               std::size_t nb, const ActRow* acts, std::size_t p, float scale, float* out,
                               std::size_t out_len);

namespace {

#include "cpu_moe/gemm_rows_step.inc"

using X8Entry = bool (*)(std::uint8_t, const std::uint8_t*, std::size_t, std::size_t, const ActRow*, std::size_t,
                         float, float*, std::size_t);

// All entries share one signature, so a form can be swapped without touching the arguments.
X8Entry x8_entry(X8Form form) {
  switch (form) {
    case X8Form::Avx2: return x8_run;
    case X8Form::Vnni256: return gemm_rows_x8_vnni256;
    case X8Form::Avx512Bw: return gemm_rows_x8_bw512;
    case X8Form::Avx512Vnni: return gemm_rows_x8_vnni512;
  }
  return x8_run;
}

X8Entry x8_packed_entry(X8Form form) {
  switch (form) {
    case X8Form::Avx2: return x8_run_packed;
    case X8Form::Vnni256: return gemm_rows_x8_packed_vnni256;
    case X8Form::Avx512Bw: return gemm_rows_x8_packed_bw512;
    case X8Form::Avx512Vnni: return gemm_rows_x8_packed_vnni512;
  }
  return x8_run_packed;
}

// Must run before the kernel is called: an unsupported instruction would kill the process with no
// explanation, whereas this names the form.
void x8_require(X8Form form) {
  if (x8_form_runs(form)) return;
  std::fprintf(stderr, "the %s form of the batched product does not run on this processor\n", x8_form_name(form));
  std::abort();
}

}  // namespace

const char* x8_form_name(X8Form form) {
  switch (form) {
    case X8Form::Avx2: return "avx2";
    case X8Form::Vnni256: return "vnni256";
    case X8Form::Avx512Bw: return "avx512bw";
    case X8Form::Avx512Vnni: return "avx512vnni";
  }
  return "avx2";
}

// AVX2 is taken as the baseline and not tested. Vnni256 needs the AVX-512 flags too, because the
// 256-bit encodings of those instructions come with VL.
bool x8_form_runs(X8Form form) {
  const CpuFeatures& f = cpu_features();
  const bool wide = f.avx512f && f.avx512bw && f.avx512vl;
  switch (form) {
    case X8Form::Avx2: return true;
    case X8Form::Avx512Bw: return wide;
    case X8Form::Vnni256:
    case X8Form::Avx512Vnni: return wide && f.avx512vnni;
  }
  // A value outside the enum counts as unable to run, so x8_require aborts on it before an entry
  // is chosen.
  return false;
}

// VNNI is tried first because a processor that has it also passes the Bw test. Vnni256 is not
// chosen here; it runs only when a caller names it.
X8Form x8_best_form() {
  if (x8_form_runs(X8Form::Avx512Vnni)) return X8Form::Avx512Vnni;
  if (x8_form_runs(X8Form::Avx512Bw)) return X8Form::Avx512Bw;
  return X8Form::Avx2;
}

// Ignores the run switches, unlike gemm_rows_fast, and aborts if the processor lacks the form. The
// result is whatever the kernel reports.
bool gemm_rows_fast_form(X8Form form, std::uint8_t type, std::span<const std::uint8_t> weights,
                         std::size_t row_bytes, std::span<const ActRow> acts, float scale, std::span<float> out) {
  x8_require(form);
  return x8_entry(form)(type, weights.data(), weights.size(), row_bytes, acts.data(), acts.size(), scale,
                        out.data(), out.size());
}

bool gemm_rows_packed_form(X8Form form, std::uint8_t type, std::span<const std::uint8_t> groups, std::size_t nb,
                           std::span<const ActRow> acts, float scale, std::span<float> out) {
  x8_require(form);
  return x8_packed_entry(form)(type, groups.data(), groups.size(), nb, acts.data(), acts.size(), scale, out.data(),
                               out.size());
}

namespace {

// The first two switches disable this path by being set at all, even to "0". TORVEX_Q4K_X8
// disables it only when it equals "0".
bool x8_switches_allow() {
  if (run_switch("TORVEX_SCALAR").has_value()) return false;
  if (run_switch("TORVEX_AVX512").has_value()) return false;
  const auto x8 = run_switch("TORVEX_Q4K_X8");
  return !(x8.has_value() && *x8 == "0");
}

}  // namespace

// Zero means the type has no grouped layout; pack_rows_x8 and gemm_rows_packed_fits both test for
// it.
std::size_t x8_group_bytes(std::uint8_t type) {
  switch (type) {
    case 14: return kGroupBytesQ4_0;
    case 15: return kGroupBytesQ4_1;
    case 16: return kGroupBytesQ5_0;
    case 17: return kGroupBytesQ5_1;
    case 18: return kGroupBytesQ8_0;
    case 21: return kGroupBytesQ2K;
    case 22: return kGroupBytesQ3K;
    case 23: return kGroupBytesQ4K;
    case 24: return kGroupBytesQ5K;
    case 25: return kGroupBytesQ6K;
    default: return 0;
  }
}

// Bytes of one block in a single row, so a type 23 row of 1440 bytes holds 10 blocks. The cases
// must match those of x8_group_bytes: pack_rows_x8 checks only the group size before dividing by
// this value, and a type known there but not here would divide by zero.
std::size_t x8_block_bytes(std::uint8_t type) {
  switch (type) {
    case 14: return 18;
    case 15: return 20;
    case 16: return 22;
    case 17: return 24;
    case 18: return 34;
    case 21: return 84;
    case 22: return 110;
    case 23: return 144;
    case 24: return 176;
    case 25: return 210;
    default: return 0;
  }
}

void pack_rows_x8(std::uint8_t type, std::span<const std::uint8_t> weights, std::size_t rb, std::size_t rows,
                  std::span<std::uint8_t> groups) {
  const std::size_t gb = x8_group_bytes(type);
  if (gb == 0) {
    std::fprintf(stderr, "no eight-row groups for weight type %u\n", static_cast<unsigned>(type));
    std::abort();
  }
  // Integer division drops an incomplete last group: 20 rows give 2 groups, and rows 16 to 19 are
  // not packed.
  const std::size_t row_groups = (rows / 8) * (rb / x8_block_bytes(type)) * gb;
  // Both bounds are tested before the parallel part starts, since repack_x8 is handed a bare
  // pointer to the weights.
  if (rows * rb > weights.size()) fatal_slice_end(rows * rb, weights.size());
  if (row_groups > groups.size()) fatal_slice_end(row_groups, groups.size());
  const std::size_t per = (rb / x8_block_bytes(type)) * gb;
  // Group g reads from row 8 * g and writes only its own stretch of per bytes starting at g * per,
  // so workers share no output and need no lock.
  parallel_for(rows / 8, 1, [&](std::size_t g0, std::size_t g1) {
    for (std::size_t g = g0; g < g1; ++g)
      repack_x8(type, weights.data() + 8 * g * rb, 8 * rb, rb, groups.data() + g * per, per);
  });
}

// Does not consult the switches; gemm_rows_packed_fits is where they are applied.
bool gemm_rows_packed(std::uint8_t type, std::span<const std::uint8_t> groups, std::size_t nb,
                      std::span<const ActRow> acts, float scale, std::span<float> out) {
  return gemm_rows_packed_form(x8_best_form(), type, groups, nb, acts, scale, out);
}

// Passing 8 as the input count meets every batch threshold in gemm_rows_fast_fits, so the answer
// depends on type, rows, switches and kernels, not on the size of a later batch.
bool gemm_rows_packed_fits(std::uint8_t type, std::uint64_t rows, const KernelChoice& choice) {
  return x8_group_bytes(type) != 0 && x8_switches_allow() && gemm_rows_fast_fits(type, rows, 8, choice);
}

bool gemm_rows_fast_allowed() { return x8_switches_allow(); }

bool gemm_rows_fast(std::uint8_t type, std::span<const std::uint8_t> weights, std::size_t row_bytes,
                    std::span<const ActRow> acts, float scale, std::span<float> out) {
  // This false comes before any kernel runs, so out is untouched.
  if (!x8_switches_allow()) return false;
  return gemm_rows_fast_form(x8_best_form(), type, weights, row_bytes, acts, scale, out);
}

bool gemm_rows_fast_fits(std::uint8_t type, std::uint64_t rows, std::size_t n_act, const KernelChoice& choice) {
  // Rows must fill whole groups of eight, and a single input is refused: 12 rows or one activation
  // gives false for every type.
  if (rows % 8 != 0 || n_act < 2) return false;
  // The type indexes the table directly, so it must be a valid row number.
  const TypeKernels& row = kernel_table().rows[type];
  const bool legacy = type == quant_code(QuantType::Q4_0) || type == quant_code(QuantType::Q4_1) ||
                      type == quant_code(QuantType::Q5_0) || type == quant_code(QuantType::Q5_1);
  // These types need at least 8 inputs, and the chosen kernels must be the very pointers from the
  // table. A null four-input kernel is accepted here, unlike for the types below.
  if (legacy) {
    // The type's AVX2 one-row kernel, alone or in its four-input form.
    return n_act >= 8 && row.one_simd != nullptr && choice.one == row.one_simd &&
           choice.chunk_many == matmul_rows_chunk_dot4 &&
           (choice.four == nullptr || choice.four == legacy_rows_x4(row.one_simd));
  }
  const bool always = type == quant_code(QuantType::Q8_0) || type == quant_code(QuantType::Q4K) ||
                      type == quant_code(QuantType::Q5K);
  const bool wide = type == quant_code(QuantType::Q2K) || type == quant_code(QuantType::Q3K) ||
                    type == quant_code(QuantType::Q6K);
  // Q8_0, Q4K and Q5K qualify from 2 inputs, the wide types from 8. With 4 inputs Q4K goes on to
  // the kernel checks while Q6K is refused, as is a type in neither list.
  if (!(always || (wide && n_act >= 8))) return false;
  // The null test matters because a table entry that is itself null would otherwise compare equal
  // to a missing four-input kernel.
  const bool own_four = row.four_road == FourColumnRoad::PerType && choice.four != nullptr &&
                        (choice.four == row.four_avx2 || choice.four == row.four_avx512);
  return own_four && choice.one == row.one_simd && choice.chunk_many == matmul_rows_chunk_dot4;
}

}  // namespace torvex

// The batched row product: a chunk of consecutive weight rows of one
// quantised matrix against P activation rows at once, over eight-row groups
// repacked once per group (repack.hpp) and read four activation rows per
// pass (Q4_0, Q4_1, Q5_0, Q5_1: one or two per pass), in the widest form the
// processor has (X8Form). Serves Q4_0, Q4_1,
// Q5_0, Q5_1, Q8_0, Q2_K, Q3_K, Q4_K, Q5_K and Q6_K; every output has the bits of
// the type's per-type one-row kernel (and so of its four-column kernel)
// times the scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cpu_moe/kernels.hpp"

namespace torvex {

// out[r * P + a] = scale * (weight row r . activation row a), P = acts.size(),
// for every whole group of eight weight rows in out (out.size() / (8 * P)
// groups; values after the last whole group are not written). Weight rows
// lie row_bytes apart from weights.data(); a row holds row_bytes / block
// bytes blocks, trailing bytes ignored. Each activation row holds at least
// that many blocks (the 32-value types: an eighth of it, rounded up), values
// in -127..127.
//
// False, with out untouched, when TORVEX_SCALAR or TORVEX_AVX512 is set (any
// value), when TORVEX_Q4K_X8 is exactly "0" (every type, not only Q4_K), or
// for any other weight type; the switches are read at every call. The work
// goes to the processor's best form (x8_best_form). P = 0 stops the process
// ("chunk size must be non-zero"), and so do a weights range or an
// activation row too short for a group.
bool gemm_rows_fast(std::uint8_t type, std::span<const std::uint8_t> weights, std::size_t row_bytes,
                    std::span<const ActRow> acts, float scale, std::span<float> out);

// The instruction forms of the batched product, all with the same results:
// - Avx2: 256-bit byte products summed in 16-bit lanes (eight rows a vector);
// - Vnni256: four-byte dot products (vpdpbusd) on 256-bit vectors (AVX512VL);
// - Avx512Bw: the Avx2 steps on 512-bit vectors, two groups (sixteen rows) a
//   vector, for processors with AVX-512BW but without VNNI;
// - Avx512Vnni: vpdpbusd on 512-bit vectors, two groups a vector.
enum class X8Form : std::uint8_t { Avx2, Vnni256, Avx512Bw, Avx512Vnni };
inline constexpr X8Form kX8Forms[] = {X8Form::Avx2, X8Form::Vnni256, X8Form::Avx512Bw, X8Form::Avx512Vnni};

// "avx2", "vnni256", "avx512bw", "avx512vnni".
const char* x8_form_name(X8Form form);
// Whether this processor runs the form (AVX2 always; the AVX-512 forms need
// AVX512F, AVX512BW and AVX512VL, the VNNI ones AVX512_VNNI as well).
bool x8_form_runs(X8Form form);
// The form gemm_rows_fast and gemm_rows_packed take: Avx512Vnni where it
// runs, else Avx512Bw where it runs, else Avx2.
X8Form x8_best_form();

// gemm_rows_fast in the given form, without the switches; the form must run
// here (x8_form_runs), else the process stops naming it.
bool gemm_rows_fast_form(X8Form form, std::uint8_t type, std::span<const std::uint8_t> weights,
                         std::size_t row_bytes, std::span<const ActRow> acts, float scale, std::span<float> out);

// Whether the switches let gemm_rows_fast run, read now: a caller that runs
// many chunks of one product reads them once, then gives each chunk to
// gemm_rows_fast_form(x8_best_form(), ...), with gemm_rows_fast's results.
bool gemm_rows_fast_allowed();

// The rule under which a product of a matrix of `rows` weight rows with
// `n_act` activation rows offers its chunks to gemm_rows_fast: rows a
// multiple of 8, at least two activation rows, Q8_0, Q4_K or Q5_K, or Q2_K, Q3_K
// or Q6_K with at least eight, and only while `choice` runs the type's own
// four-column kernel with the plain chunk routine (the one the batched
// product gives the bits of); Q4_0, Q4_1, Q5_0 and Q5_1 with at least eight
// (the repacking costs about a pass over the rows) while `choice` runs the
// type's AVX2 one-row kernel with the plain chunk routine, as four-input
// form (legacy_rows_x4) or alone.
bool gemm_rows_fast_fits(std::uint8_t type, std::uint64_t rows, std::size_t n_act, const KernelChoice& choice);

// Weights repacked once into eight-row groups (repack.hpp) and kept so: row
// group g (rows 8g .. 8g+7) is the groups of their blocks 0 .. nb-1, nb =
// row bytes / block bytes.

// Bytes of one group of the type (0 for a type without groups) and of the
// block the group holds eight of.
std::size_t x8_group_bytes(std::uint8_t type);
std::size_t x8_block_bytes(std::uint8_t type);

// Repacks the `rows` rows (a multiple of 8) of rb bytes from `weights` into
// `groups` (rows / 8 group rows), on the worker pool. Stops the process when
// either range is too short or the type has no groups.
void pack_rows_x8(std::uint8_t type, std::span<const std::uint8_t> weights, std::size_t rb, std::size_t rows,
                  std::span<std::uint8_t> groups);

// gemm_rows_fast over group rows repacked beforehand: `groups` starts at a
// row group, nb groups per row; out as there (out.size() / (8 * P) groups).
// Same bits as gemm_rows_fast on the same rows. Tests no switch; false for a
// type without groups. P = 0 or too short a range stops the process.
bool gemm_rows_packed(std::uint8_t type, std::span<const std::uint8_t> groups, std::size_t nb,
                      std::span<const ActRow> acts, float scale, std::span<float> out);
// The same in the given form (which must run here).
bool gemm_rows_packed_form(X8Form form, std::uint8_t type, std::span<const std::uint8_t> groups, std::size_t nb,
                           std::span<const ActRow> acts, float scale, std::span<float> out);

// Whether rows of `type` kept repacked may serve every product of a weight
// of `rows` rows with kernels `choice`, for any number of inputs: the
// switches let gemm_rows_fast run (read at every call), and the type's rule
// of gemm_rows_fast_fits holds for eight inputs (then the group product has
// the bits of the one-row, four-column and chunk routines of the choice).
bool gemm_rows_packed_fits(std::uint8_t type, std::uint64_t rows, const KernelChoice& choice);

}  // namespace torvex

// Kernel signatures, the read-only kernel table (one row per weight type) and
// its selector.
//
// A caller asks per weight type for the kernels that fit the type, the
// environment switches and the processor, and runs them over the rows of a
// weight matrix. A type without a kernel gets an empty answer (nullptr), never
// an error; the caller then takes its own float path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/platform.hpp"
#include "cpu_moe/q8k.hpp"
#include "quant/quant_type.hpp"

namespace torvex {

struct TensorView;

// One weight row (first byte, byte length) against one activation row of
// `act_blocks` blocks: the dot product before the tensor's scale.
using RowKernel = float (*)(const std::uint8_t* row, std::size_t row_len, const BlockQ8K* act, std::size_t act_blocks);

// One activation row of a four-column call: its blocks and their count.
struct ActRow {
  const BlockQ8K* blocks = nullptr;
  std::size_t count = 0;
};
// One weight row against four activation rows (rows[0..3]); writes out[0..3].
using FourColumnKernel = void (*)(float* out, const std::uint8_t* row, std::size_t row_len, const ActRow* rows);

// One weight row against n unquantised activations.
using FloatRowKernel = float (*)(const std::uint8_t* row, std::size_t row_len, const float* x, std::size_t n);

// How a weight type's product with four activation rows at a time is chosen.
enum class FourColumnRoad : std::uint8_t {
  None,         // no four-column kernel: the activations go one by one
  PerType,      // the type's own kernel: the AVX-512 entry on a wide processor, else AVX2;
                // none under the scalar or the AVX512 switch
  PerTypeAvx2,  // the type's own AVX2 kernel on every processor and under the AVX512
                // switch; the integer set's scalar form under the scalar switch
  Integer,      // the integer set's kernel (its scalar form under the scalar switch)
};

// The chunk routines of the row-parallel products (see matvec.hpp): one
// activation row against the 32 weight rows of chunk `chunk`, and several
// activation rows against them.
using MatvecChunkRoutine = void (*)(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                                    const BlockQ8K* act, std::size_t act_blocks, RowKernel one);
using MatmulChunkRoutine = void (*)(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                                    std::span<const ActRow> acts, FourColumnKernel four, RowKernel one);

// Everything the CPU products know about one weight type: its kernels in every
// form, the row lengths they accept and the chunk routines that run them. A
// kernel set for a type is added by filling its row; selection reads nothing
// else.
struct TypeKernels {
  // The type's own one-row kernels: portable, AVX2, and the AVX-512 form
  // (taken by the trellis types on processors with VBMI).
  RowKernel one_scalar = nullptr;
  RowKernel one_simd = nullptr;
  RowKernel one_avx512 = nullptr;
  // The type's own four-column kernels (AVX2, and the AVX-512 entry) and the
  // rule that picks among them and the integer set.
  FourColumnKernel four_avx2 = nullptr;
  FourColumnKernel four_avx512 = nullptr;
  FourColumnRoad four_road = FourColumnRoad::None;
  // The integer set: every form under TORVEX_CPU_SHARED_INT; otherwise its
  // one-row kernels stand in where the type has no own one.
  RowKernel int_one_scalar = nullptr;
  RowKernel int_one_simd = nullptr;
  FourColumnKernel int_four_scalar = nullptr;
  FourColumnKernel int_four_simd = nullptr;
  // One row against unquantised activations.
  FloatRowKernel float_one = nullptr;
  // A row length n takes the kernels only when (n & mask) == 0; the second
  // mask holds under the integer-set switch.
  std::uint64_t block_mask = 255;
  std::uint64_t int_block_mask = 255;
  // The type's own chunk routines (empty: the plain ones). Not taken under the
  // scalar or the integer-set switch.
  MatvecChunkRoutine chunk = nullptr;
  MatmulChunkRoutine chunk_many = nullptr;
};

// One row per weight type, indexed by type code.
struct KernelTable {
  std::array<TypeKernels, kQuantTypeCount> rows{};
};

// The process's table (constant).
const KernelTable& kernel_table();

// The environment switches that steer selection.
struct KernelSwitches {
  bool shared_int = false;  // TORVEX_CPU_SHARED_INT exactly "1" (read once per process)
  bool scalar = false;      // TORVEX_SCALAR present, any value
  bool tq_f32 = false;      // TORVEX_TQ_F32 present, any value
  bool avx512 = false;      // TORVEX_AVX512 present, any value
};
// The switches as they stand now (the shared one as settled for the process).
KernelSwitches current_kernel_switches();

// The AVX-512 abilities that selection looks at.
struct KernelCpu {
  bool wide = false;      // AVX512F, BW, VL and VNNI
  bool trellis = false;   // the same plus AVX512_VBMI
};
KernelCpu kernel_cpu_from(const CpuFeatures& f);

// What a product runs for one weight type: the kernels chosen from its row
// for the switches and processor, the row-length mask, the chunk routines.
struct KernelChoice {
  RowKernel one = nullptr;           // empty: the type takes the float road
  FourColumnKernel four = nullptr;   // empty: activations one by one through `one`
  std::uint64_t block_mask = 255;
  MatvecChunkRoutine chunk = nullptr;       // always set
  MatmulChunkRoutine chunk_many = nullptr;  // always set
  // The kernels apply to rows of n values.
  bool fits(std::uint64_t n) const { return one != nullptr && (n & block_mask) == 0; }
};

// Selection as a pure function of type code, switches, processor and table.
// A code past the table gets an empty choice (with the plain chunk routines).
KernelChoice select_kernels_with(std::uint8_t t, const KernelSwitches& sw, const KernelCpu& cpu,
                                 const KernelTable& table);
// Selection for this process: its switches, its processor, its table. The
// one point where the CPU products choose their kernels.
KernelChoice select_kernels(std::uint8_t t);

// Parts of the choice, for callers that want one kernel.
RowKernel select_row_kernel_with(std::uint8_t t, const KernelSwitches& sw, const KernelCpu& cpu,
                                 const KernelTable& table);
FourColumnKernel select_four_column_kernel_with(std::uint8_t t, const KernelSwitches& sw, const KernelCpu& cpu,
                                                const KernelTable& table);
RowKernel select_row_kernel(std::uint8_t t);
FourColumnKernel select_four_column_kernel(std::uint8_t t);

// The row-length mask of a type, under the integer-set switch or not.
std::uint64_t kernel_block_mask(QuantType t, bool shared_int);

// AVX512F, AVX512BW, AVX512VL and AVX512_VNNI all present (and enabled by the OS).
bool cpu_has_avx512_vnni();

// The integer-set switch: TORVEX_CPU_SHARED_INT is exactly "1". Read once per
// process (concurrent first callers wait); later calls return the stored answer.
bool cpu_shared_int_enabled();
// The rule itself, for a variable's value (nullptr when unset).
bool shared_int_value_on(const char* value);

// The integer one-row set's scalar or SIMD kernel of type code t; none for
// t < 4, t > 36 and the trellis codes 11 to 13.
RowKernel fallback_row_kernel_scalar(std::uint8_t t);
RowKernel fallback_row_kernel_simd(std::uint8_t t);

}  // namespace torvex

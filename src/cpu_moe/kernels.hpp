// Kernel signatures, the read-only kernel tables and their selectors.
//
// A caller asks once per weight type for the kernel that fits the type, the
// environment switches and the processor, keeps it, and runs it over the rows
// of a weight matrix. A type without a kernel gets an empty answer (nullptr),
// never an error; the caller then takes its own float path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/platform.hpp"
#include "cpu_moe/q8k.hpp"

namespace torvex {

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

// The kernel tables; each entry is a kernel or empty. Index rules by type code t:
// float row set t - 3; integer sets t - 4; trellis t - 11; per-type one-row t - 5;
// the per-type four-column kernels are kept by code and chosen by a switch on
// the type inside select_four_column_kernel.
struct RowKernelTable {
  std::array<FloatRowKernel, 11> float_row{};
  std::array<RowKernel, 33> int_row_scalar{};
  std::array<RowKernel, 33> int_row_simd{};
  std::array<RowKernel, 3> trellis_avx2{};
  std::array<RowKernel, 3> trellis_avx512{};
  std::array<RowKernel, 32> type_row_scalar{};
  std::array<RowKernel, 32> type_row_simd{};
  std::array<FourColumnKernel, 33> int_four_scalar{};
  std::array<FourColumnKernel, 33> int_four_simd{};
  std::array<FourColumnKernel, 37> type_four_avx2{};
  std::array<FourColumnKernel, 37> type_four_avx512{};  // entry functions of the AVX-512 kernels
};

// The process's tables (constant).
const RowKernelTable& row_kernel_table();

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

// Selection as a pure function of type code, switches, processor and tables.
RowKernel select_row_kernel_with(std::uint8_t t, const KernelSwitches& sw, const KernelCpu& cpu,
                                 const RowKernelTable& table);
FourColumnKernel select_four_column_kernel_with(std::uint8_t t, const KernelSwitches& sw, const KernelCpu& cpu,
                                                const RowKernelTable& table);

// Selection for this process: its switches, its processor, its tables.
RowKernel select_row_kernel(std::uint8_t t);
FourColumnKernel select_four_column_kernel(std::uint8_t t);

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

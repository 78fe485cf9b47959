// The kernel tables and the two selectors.

#include <mutex>

#include "base/run_env.hpp"

#include "cpu_moe/int_kernels.hpp"
#include "cpu_moe/int_types.hpp"
#include "cpu_moe/kquant_int.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/type_kernels.hpp"
#include "quant/quant_type.hpp"

namespace torvex {

namespace {

constexpr std::uint8_t code(QuantType t) { return quant_code(t); }

bool is_integer_type(std::uint8_t t) { return t >= 4 && t <= 36 && !(t >= 11 && t <= 13); }
bool is_trellis(std::uint8_t t) { return t >= 11 && t <= 13; }

template <class K, std::size_t N>
K entry(const std::array<K, N>& table, std::uint8_t t, std::uint8_t first) {
  if (t < first || t - first >= static_cast<int>(N)) return nullptr;
  return table[t - first];
}

RowKernelTable build_table() {
  RowKernelTable k;
  k.float_row[code(QuantType::F8E4M3) - 3] = dot_f8_e4m3_f32;

  const auto put = [&](QuantType t, RowKernel scalar, RowKernel simd, FourColumnKernel four_scalar,
                       FourColumnKernel four_simd) {
    const std::size_t i = code(t) - 4;
    k.int_row_scalar[i] = scalar;
    k.int_row_simd[i] = simd;
    k.int_four_scalar[i] = four_scalar;
    k.int_four_simd[i] = four_simd;
  };
  put(QuantType::Q4_0, dot_q4_0_int, dot_q4_0_int_simd, dot4_q4_0_int, dot4_q4_0_int_simd);
  put(QuantType::Q4_1, dot_q4_1_int, dot_q4_1_int_simd, dot4_q4_1_int, dot4_q4_1_int_simd);
  put(QuantType::Q5_0, dot_q5_0_int, dot_q5_0_int_simd, dot4_q5_0_int, dot4_q5_0_int_simd);
  put(QuantType::Q5_1, dot_q5_1_int, dot_q5_1_int_simd, dot4_q5_1_int, dot4_q5_1_int_simd);
  put(QuantType::Q8_0, dot_q8_0_int, dot_q8_0_int_simd, dot4_q8_0_int, dot4_q8_0_int_simd);
  put(QuantType::Q8_1, dot_q8_1_int, dot_q8_1_int_simd, dot4_q8_1_int, dot4_q8_1_int_simd);
  put(QuantType::Q8K, dot_q8_k_int, dot_q8_k_int_simd, dot4_q8_k_int, dot4_q8_k_int_simd);

#define TORVEX_PUT_INT(T, name) put(QuantType::T, dot_##name##_int, dot_##name##_int_simd, dot4_##name##_int, dot4_##name##_int_simd)
  TORVEX_PUT_INT(Q1_0, q1_0);
  TORVEX_PUT_INT(Q2_0, q2_0);
  TORVEX_PUT_INT(PQ2_0, pq2_0);
  TORVEX_PUT_INT(TQ1_0, tq1_0);
  TORVEX_PUT_INT(TQ2_0, tq2_0);
  TORVEX_PUT_INT(PTQ1_0, ptq1_0);
  TORVEX_PUT_INT(PTQ1R, ptq1_0r);
  TORVEX_PUT_INT(Q2K, q2_k);
  TORVEX_PUT_INT(Q3K, q3_k);
  TORVEX_PUT_INT(Q4K, q4_k);
  TORVEX_PUT_INT(Q5K, q5_k);
  TORVEX_PUT_INT(Q6K, q6_k);
  TORVEX_PUT_INT(IQ1S, iq1_s);
  put(QuantType::IQ1M, dot_iq1_m_int, dot_iq1_m_int, dot4_iq1_m_int, dot4_iq1_m_int);  // one kernel serves both forms
  TORVEX_PUT_INT(IQ2XXS, iq2_xxs);
  TORVEX_PUT_INT(IQ2XS, iq2_xs);
  TORVEX_PUT_INT(IQ2S, iq2_s);
  TORVEX_PUT_INT(IQ3XXS, iq3_xxs);
  TORVEX_PUT_INT(IQ3S, iq3_s);
  TORVEX_PUT_INT(IQ4XS, iq4_xs);
  TORVEX_PUT_INT(IQ4NL, iq4_nl);
  TORVEX_PUT_INT(MXFP4, mxfp4);
  TORVEX_PUT_INT(NVFP4, nvfp4);
#undef TORVEX_PUT_INT

  // Per-type one-row kernels (scalar, SIMD; either may be absent) and
  // four-column kernels (AVX2, AVX-512 entry).
  const auto row = [&](QuantType t, RowKernel scalar, RowKernel simd) {
    k.type_row_scalar[code(t) - 5] = scalar;
    k.type_row_simd[code(t) - 5] = simd;
  };
  const auto four = [&](QuantType t, FourColumnKernel avx2, FourColumnKernel avx512) {
    k.type_four_avx2[code(t)] = avx2;
    k.type_four_avx512[code(t)] = avx512;
  };
  row(QuantType::Q2_0, dot_q2_0_scalar, dot_q2_0_avx2);
  row(QuantType::TQ1_0, dot_tq1_0_scalar, dot_tq1_0_avx2);
  row(QuantType::PTQ1_0, nullptr, dot_ptq1_0_avx2);
  row(QuantType::PTQ1R, nullptr, dot_ptq1_0r_avx2);
  row(QuantType::Q4_0, dot_q4_0_scalar, dot_q4_0_avx2);
  row(QuantType::Q4_1, dot_q4_1_scalar, dot_q4_1_avx2);
  row(QuantType::Q5_0, dot_q5_0_scalar, dot_q5_0_avx2);
  row(QuantType::Q5_1, dot_q5_1_scalar, dot_q5_1_avx2);
  row(QuantType::Q8_0, dot_q8_0_scalar, dot_q8_0_avx2);
  row(QuantType::Q2K, dot_q2_k_scalar, dot_q2_k_avx2);
  row(QuantType::Q3K, dot_q3_k_scalar, dot_q3_k_avx2);
  row(QuantType::Q4K, dot_q4_k_scalar, dot_q4_k_avx2);
  row(QuantType::Q5K, dot_q5_k_scalar, dot_q5_k_avx2);
  row(QuantType::Q6K, dot_q6_k_scalar, dot_q6_k_avx2);
  row(QuantType::NVFP4, dot_nvfp4_scalar, dot_nvfp4_avx2);
  four(QuantType::Q2_0, dot4_q2_0_avx2, dot4_q2_0_avx2);  // the AVX-512 entry runs the AVX2 kernel
  four(QuantType::PTQ1_0, dot4_ptq1_0_avx2, nullptr);
  four(QuantType::PTQ1R, dot4_ptq1_0r_avx2, nullptr);
  four(QuantType::Q8_0, dot4_q8_0_avx2, dot4_q8_0_avx512);
  four(QuantType::Q2K, dot4_q2_k_avx2, dot4_q2_k_avx512);
  four(QuantType::Q3K, dot4_q3_k_avx2, dot4_q3_k_avx512);
  four(QuantType::Q4K, dot4_q4_k_avx2, dot4_q4_k_avx512);
  four(QuantType::Q5K, dot4_q5_k_avx2, dot4_q5_k_avx512);
  four(QuantType::Q6K, dot4_q6_k_avx2, dot4_q6_k_avx512);
  return k;
}

const RowKernelTable kTable = build_table();

bool env_present(const char* name) { return run_switch(name).has_value(); }

}  // namespace

const RowKernelTable& row_kernel_table() { return kTable; }

bool shared_int_value_on(const char* value) {
  return value != nullptr && value[0] == '1' && value[1] == '\0';
}

bool cpu_shared_int_enabled() {
  static std::once_flag once;
  static bool on = false;
  std::call_once(once, [] {
    const auto v = run_switch("TORVEX_CPU_SHARED_INT");
    on = v.has_value() && shared_int_value_on(v->c_str());
  });
  return on;
}

KernelSwitches current_kernel_switches() {
  KernelSwitches s;
  s.shared_int = cpu_shared_int_enabled();
  s.scalar = env_present("TORVEX_SCALAR");
  s.tq_f32 = env_present("TORVEX_TQ_F32");
  s.avx512 = env_present("TORVEX_AVX512");
  return s;
}

KernelCpu kernel_cpu_from(const CpuFeatures& f) {
  KernelCpu c;
  c.wide = f.avx512f && f.avx512bw && f.avx512vl && f.avx512vnni;
  c.trellis = c.wide && f.avx512vbmi;
  return c;
}

bool cpu_has_avx512_vnni() { return kernel_cpu_from(cpu_features()).wide; }

RowKernel fallback_row_kernel_scalar(std::uint8_t t) {
  const auto i = static_cast<std::uint8_t>(t - 4);
  return i > 32 ? nullptr : kTable.int_row_scalar[i];
}

RowKernel fallback_row_kernel_simd(std::uint8_t t) {
  const auto i = static_cast<std::uint8_t>(t - 4);
  return i > 32 ? nullptr : kTable.int_row_simd[i];
}

RowKernel select_row_kernel_with(std::uint8_t t, const KernelSwitches& sw, const KernelCpu& cpu,
                                 const RowKernelTable& table) {
  if (sw.shared_int && is_integer_type(t))
    return sw.scalar ? table.int_row_scalar[t - 4] : table.int_row_simd[t - 4];
  if (!sw.scalar && !sw.tq_f32 && is_trellis(t))
    return cpu.trellis ? table.trellis_avx512[t - 11] : table.trellis_avx2[t - 11];
  if (sw.scalar) {
    if (RowKernel k = entry(table.type_row_scalar, t, 5)) return k;
    return entry(table.int_row_scalar, t, 4);
  }
  if (RowKernel k = entry(table.type_row_simd, t, 5)) return k;
  return entry(table.int_row_simd, t, 4);
}

FourColumnKernel select_four_column_kernel_with(std::uint8_t t, const KernelSwitches& sw, const KernelCpu& cpu,
                                                const RowKernelTable& table) {
  if (sw.shared_int && is_integer_type(t))
    return sw.scalar ? table.int_four_scalar[t - 4] : table.int_four_simd[t - 4];
  const bool own = t == code(QuantType::PTQ1_0) || t == code(QuantType::PTQ1R);
  if (!sw.scalar && (!sw.avx512 || own)) {
    switch (static_cast<QuantType>(t)) {
      case QuantType::Q2_0: case QuantType::Q8_0:
      case QuantType::Q2K: case QuantType::Q3K: case QuantType::Q4K: case QuantType::Q5K: case QuantType::Q6K:
      case QuantType::IQ1S: case QuantType::IQ1M: case QuantType::IQ2XXS: case QuantType::IQ2XS:
      case QuantType::IQ2S: case QuantType::IQ3XXS: case QuantType::IQ3S: case QuantType::IQ4XS:
      case QuantType::IQ4NL:
        return cpu.wide ? table.type_four_avx512[t] : table.type_four_avx2[t];
      case QuantType::PTQ1_0: case QuantType::PTQ1R:
        return table.type_four_avx2[t];
      case QuantType::Q1_0: case QuantType::PQ2_0: case QuantType::TQ2_0: case QuantType::Q8_1:
      case QuantType::Q8K: case QuantType::MXFP4:
        return table.int_four_simd[t - 4];
      default:
        return nullptr;
    }
  }
  switch (static_cast<QuantType>(t)) {
    case QuantType::Q1_0: case QuantType::PQ2_0: case QuantType::TQ2_0: case QuantType::PTQ1_0:
    case QuantType::PTQ1R: case QuantType::Q8_1: case QuantType::Q8K: case QuantType::MXFP4:
      return sw.scalar ? table.int_four_scalar[t - 4] : table.int_four_simd[t - 4];
    default:
      return nullptr;
  }
}

RowKernel select_row_kernel(std::uint8_t t) {
  return select_row_kernel_with(t, current_kernel_switches(), kernel_cpu_from(cpu_features()), kTable);
}

FourColumnKernel select_four_column_kernel(std::uint8_t t) {
  return select_four_column_kernel_with(t, current_kernel_switches(), kernel_cpu_from(cpu_features()), kTable);
}

}  // namespace torvex

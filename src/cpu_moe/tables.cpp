// The kernel table and its selector.

#include <mutex>

#include "base/run_env.hpp"

#include "cpu_moe/int_kernels.hpp"
#include "cpu_moe/int_types.hpp"
#include "cpu_moe/iq_kernels.hpp"
#include "cpu_moe/trellis_kernels.hpp"
#include "cpu_moe/kquant_int.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/type_kernels.hpp"
#include "quant/quant_type.hpp"

namespace torvex {

namespace {

// Builds one table of kernels with a row per weight type, and picks from it the kernels that suit
// a type, the run switches and the processor. `build_table` fills `kTable` during static
// initialisation and nothing here writes to it later, so selection only reads shared state.
// `select_kernels` gathers the switches and processor flags and hands them to
// `select_kernels_with`, which the narrower selectors also go through. Inside it, `select_one` and
// `select_four` settle the one-row and four-column kernels, and a null result means the table
// offers none for that combination.
constexpr std::uint8_t code(QuantType t) { return quant_code(t); }

// The type codes for which the shared integer switch takes effect: 4 to 36 without the trellis
// codes 11 to 13. So 10 and 14 pass, while 3, 12 and 37 do not.
bool is_integer_type(std::uint8_t t) { return t >= 4 && t <= 36 && !(t >= 11 && t <= 13); }
bool is_trellis(std::uint8_t t) { return t >= 11 && t <= 13; }

// The kernel table: one row per weight type. A new kernel set fills the
// fields of its type's row here.
KernelTable build_table() {
  KernelTable k;
  // Hands out a reference into `k`, so the helpers below can fill different fields of one row at
  // different points without undoing each other.
  const auto row = [&](QuantType t) -> TypeKernels& { return k.rows[code(t)]; };

  row(QuantType::F8E4M3).float_one = dot_f8_e4m3_f32;

  // Types whose four activations at a time go through the integer set.
  for (QuantType t : {QuantType::Q1_0, QuantType::PQ2_0, QuantType::TQ2_0, QuantType::Q8_1, QuantType::Q8K,
                      QuantType::MXFP4})
    row(t).four_road = FourColumnRoad::Integer;
  // Types with own four-column kernels (the AVX-512 entry on wide processors).
  for (QuantType t : {QuantType::Q2_0, QuantType::Q8_0, QuantType::Q2K, QuantType::Q3K, QuantType::Q4K,
                      QuantType::Q5K, QuantType::Q6K, QuantType::IQ1S, QuantType::IQ1M, QuantType::IQ2XXS,
                      QuantType::IQ2XS, QuantType::IQ2S, QuantType::IQ3XXS, QuantType::IQ3S, QuantType::IQ4XS,
                      QuantType::IQ4NL})
    row(t).four_road = FourColumnRoad::PerType;

  // Row lengths: the kernels read whole activation blocks of 256 unless the
  // type's rows come in smaller steps that they handle.
  const auto masks = [&](QuantType t, std::uint64_t own, std::uint64_t shared) {
    // Each mask is a power of two minus one, so a multiple of the block length has no bits in
    // common with it: 288 & 31 is 0, but 288 & 255 is 32. `own` goes with the type's own kernels
    // and `shared` with the shared integer set; types not listed below keep the defaults of
    // `TypeKernels`.
    row(t).block_mask = own;
    row(t).int_block_mask = shared;
  };
  for (QuantType t : {QuantType::Q1_0, QuantType::PQ2_0, QuantType::PTQ1_0, QuantType::PTQ1R}) masks(t, 127, 127);
  for (QuantType t : {QuantType::Q8_1, QuantType::MXFP4}) masks(t, 31, 31);
  for (QuantType t : {QuantType::Q2_0, QuantType::NVFP4}) masks(t, 255, 63);
  for (QuantType t : {QuantType::Q4_0, QuantType::Q4_1, QuantType::Q5_0, QuantType::Q5_1, QuantType::Q8_0,
                      QuantType::IQ4NL})
    masks(t, 255, 31);

  // The integer set.
  const auto integer = [&](QuantType t, RowKernel scalar, RowKernel simd, FourColumnKernel four_scalar,
                           FourColumnKernel four_simd) {
    // These four fields serve twice: they are the whole choice under the shared integer switch,
    // and the fallback where a type has no kernel of its own.
    TypeKernels& r = row(t);
    r.int_one_scalar = scalar;
    r.int_one_simd = simd;
    r.int_four_scalar = four_scalar;
    r.int_four_simd = four_simd;
  };
  integer(QuantType::Q4_0, dot_q4_0_int, dot_q4_0_int_simd, dot4_q4_0_int, dot4_q4_0_int_simd);
  integer(QuantType::Q4_1, dot_q4_1_int, dot_q4_1_int_simd, dot4_q4_1_int, dot4_q4_1_int_simd);
  integer(QuantType::Q5_0, dot_q5_0_int, dot_q5_0_int_simd, dot4_q5_0_int, dot4_q5_0_int_simd);
  integer(QuantType::Q5_1, dot_q5_1_int, dot_q5_1_int_simd, dot4_q5_1_int, dot4_q5_1_int_simd);
  integer(QuantType::Q8_0, dot_q8_0_int, dot_q8_0_int_simd, dot4_q8_0_int, dot4_q8_0_int_simd);
  integer(QuantType::Q8_1, dot_q8_1_int, dot_q8_1_int_simd, dot4_q8_1_int, dot4_q8_1_int_simd);
  integer(QuantType::Q8K, dot_q8_k_int, dot_q8_k_int_simd, dot4_q8_k_int, dot4_q8_k_int_simd);
// The first argument is the enumerator and the second the stem of the function names; the two may
// differ, as with PTQ1R and ptq1_0r.
#define TORVEX_PUT_INT(T, name) integer(QuantType::T, dot_##name##_int, dot_##name##_int_simd, dot4_##name##_int, dot4_##name##_int_simd)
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
  // Written out because the macro would paste the name `dot_iq1_m_int_simd`.
  integer(QuantType::IQ1M, dot_iq1_m_int, dot_iq1_m_int, dot4_iq1_m_int, dot4_iq1_m_int);  // one kernel serves both forms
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

  // The types' own kernels: one-row (scalar, SIMD; either may be absent) and
  // four-column (AVX2, AVX-512 entry).
  const auto one = [&](QuantType t, RowKernel scalar, RowKernel simd) {
    // A null here is allowed: `select_one` then takes the integer kernel of the same form, scalar
    // for scalar and SIMD for SIMD.
    row(t).one_scalar = scalar;
    row(t).one_simd = simd;
  };
  const auto four = [&](QuantType t, FourColumnKernel avx2, FourColumnKernel avx512) {
    row(t).four_avx2 = avx2;
    row(t).four_avx512 = avx512;
  };
  one(QuantType::Q2_0, dot_q2_0_scalar, dot_q2_0_avx2);
  one(QuantType::TQ1_0, dot_tq1_0_scalar, dot_tq1_0_avx2);
  // With the scalar switch on, this type therefore runs `dot_ptq1_0_int`.
  one(QuantType::PTQ1_0, nullptr, dot_ptq1_0_avx2);
  one(QuantType::PTQ1R, nullptr, dot_ptq1_0r_avx2);
  one(QuantType::Q4_0, dot_q4_0_scalar, dot_q4_0_avx2);
  one(QuantType::Q4_1, dot_q4_1_scalar, dot_q4_1_avx2);
  one(QuantType::Q5_0, dot_q5_0_scalar, dot_q5_0_avx2);
  one(QuantType::Q5_1, dot_q5_1_scalar, dot_q5_1_avx2);
  one(QuantType::Q8_0, dot_q8_0_scalar, dot_q8_0_avx2);
  one(QuantType::Q2K, dot_q2_k_scalar, dot_q2_k_avx2);
  one(QuantType::Q3K, dot_q3_k_scalar, dot_q3_k_avx2);
  one(QuantType::Q4K, dot_q4_k_scalar, dot_q4_k_avx2);
  one(QuantType::Q5K, dot_q5_k_scalar, dot_q5_k_avx2);
  one(QuantType::Q6K, dot_q6_k_scalar, dot_q6_k_avx2);
  one(QuantType::NVFP4, dot_nvfp4_scalar, dot_nvfp4_avx2);
  four(QuantType::Q2_0, dot4_q2_0_avx2, dot4_q2_0_avx2);  // the AVX-512 entry runs the AVX2 kernel
  // The null AVX-512 entry is never selected, because the `PerTypeAvx2` road set below reads only
  // `four_avx2` and `int_four_scalar`.
  four(QuantType::PTQ1_0, dot4_ptq1_0_avx2, nullptr);
  four(QuantType::PTQ1R, dot4_ptq1_0r_avx2, nullptr);
  four(QuantType::Q8_0, dot4_q8_0_avx2, dot4_q8_0_avx512);
  four(QuantType::Q2K, dot4_q2_k_avx2, dot4_q2_k_avx512);
  four(QuantType::Q3K, dot4_q3_k_avx2, dot4_q3_k_avx512);
  four(QuantType::Q4K, dot4_q4_k_avx2, dot4_q4_k_avx512);
  four(QuantType::Q5K, dot4_q5_k_avx2, dot4_q5_k_avx512);
  four(QuantType::Q6K, dot4_q6_k_avx2, dot4_q6_k_avx512);
  for (QuantType t : {QuantType::PTQ1_0, QuantType::PTQ1R}) row(t).four_road = FourColumnRoad::PerTypeAvx2;
  // The IQ types' own kernels (IQ4_XS: the AVX-512 entry runs the AVX2 kernel).
#define TORVEX_PUT_IQ(T, name, wide)                             \
  one(QuantType::T, dot_##name##_scalar, dot_##name##_avx2); \
  four(QuantType::T, dot4_##name##_avx2, wide)
  // Each use expands to two statements, so it cannot stand as the body of an unbraced `if` or
  // loop.
  TORVEX_PUT_IQ(IQ1S, iq1_s, dot4_iq1_s_avx512);
  TORVEX_PUT_IQ(IQ1M, iq1_m, dot4_iq1_m_avx512);
  TORVEX_PUT_IQ(IQ2XXS, iq2_xxs, dot4_iq2_xxs_avx512);
  TORVEX_PUT_IQ(IQ2XS, iq2_xs, dot4_iq2_xs_avx512);
  TORVEX_PUT_IQ(IQ2S, iq2_s, dot4_iq2_s_avx512);
  TORVEX_PUT_IQ(IQ3XXS, iq3_xxs, dot4_iq3_xxs_avx512);
  TORVEX_PUT_IQ(IQ3S, iq3_s, dot4_iq3_s_avx512);
  TORVEX_PUT_IQ(IQ4XS, iq4_xs, dot4_iq4_xs_avx2);
  TORVEX_PUT_IQ(IQ4NL, iq4_nl, dot4_iq4_nl_avx512);
#undef TORVEX_PUT_IQ

  // The trellis types: integer kernels (the AVX-512 trio on processors with
  // VBMI; TQ2_T has one kernel for both) and the f32 row functions. Their
  // blocks hold 128 values.
  const auto trellis = [&](QuantType t, RowKernel avx2, RowKernel avx512, FloatRowKernel f32) {
    // `one_scalar` stays unset for these types, and `select_one` gives them no integer fallback,
    // so the scalar switch leaves them without a one-row kernel.
    row(t).one_simd = avx2;
    row(t).one_avx512 = avx512;
    row(t).float_one = f32;
    masks(t, 127, 127);
  };
  trellis(QuantType::TQ2T, dot_tq2_t_avx2, dot_tq2_t_avx2, dot_tq2_t_f32);
  trellis(QuantType::TQK6, dot_tqk6_avx2, dot_tqk6_avx512, dot_tqk6_f32);
  trellis(QuantType::TQK7, dot_tqk7_avx2, dot_tqk7_avx512, dot_tqk7_f32);

  // The 32-value types run a chunk's rows four at a time.
  row(QuantType::Q4_0).chunk = matvec_chunk_q4_0_avx2;
  row(QuantType::Q4_1).chunk = matvec_chunk_q4_1_avx2;
  row(QuantType::Q5_0).chunk = matvec_chunk_q5_0_avx2;
  row(QuantType::Q5_1).chunk = matvec_chunk_q5_1_avx2;
  // PTQ1_0R rows run eight (one activation) or two by four (several) at a time.
  row(QuantType::PTQ1R).chunk = matvec_chunk_ptq1r;
  row(QuantType::PTQ1R).chunk_many = matmul_rows_chunk_ptq1r_dot4;
  return k;
}

const KernelTable kTable = build_table();

// Only presence counts: a switch given as "0" is still on, unlike the shared integer switch, which
// needs exactly "1".
bool env_present(const char* name) { return run_switch(name).has_value(); }

}  // namespace

const KernelTable& kernel_table() { return kTable; }

// Accepts the one-character string "1" and nothing else: "10", "true" and null are all off. The
// second character is read only after the first has matched, so the read stays inside the string.
bool shared_int_value_on(const char* value) {
  return value != nullptr && value[0] == '1' && value[1] == '\0';
}

bool cpu_shared_int_enabled() {
  // The switch is read once per process and the answer kept, so later changes to it have no
  // effect. Concurrent first callers wait in `call_once`, which also makes the plain `bool` sound
  // to read afterwards.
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
  // This value is fixed after its first read, while the three below are asked for again on each
  // call.
  s.shared_int = cpu_shared_int_enabled();
  s.scalar = env_present("TORVEX_SCALAR");
  s.tq_f32 = env_present("TORVEX_TQ_F32");
  s.avx512 = env_present("TORVEX_AVX512");
  return s;
}

KernelCpu kernel_cpu_from(const CpuFeatures& f) {
  KernelCpu c;
  // All four features are required together, since one flag decides for every AVX-512 entry in the
  // table.
  c.wide = f.avx512f && f.avx512bw && f.avx512vl && f.avx512vnni;
  // The trellis kernels also permute single bytes across a 512-bit register, which takes VBMI;
  // `trellis` thus implies `wide`.
  c.trellis = c.wide && f.avx512vbmi;
  return c;
}

bool cpu_has_avx512_vnni() { return kernel_cpu_from(cpu_features()).wide; }

// Ignores switches and processor. The type test comes before the table access, so codes above 36
// give null and are never used as an index.
RowKernel fallback_row_kernel_scalar(std::uint8_t t) {
  return is_integer_type(t) ? kTable.rows[t].int_one_scalar : nullptr;
}

RowKernel fallback_row_kernel_simd(std::uint8_t t) {
  return is_integer_type(t) ? kTable.rows[t].int_one_simd : nullptr;
}

namespace {

// The order of the tests sets the priority: shared integer set, then the trellis rules, then
// scalar against SIMD. The shared switch does not touch trellis types, which have no integer
// kernels in this table.
RowKernel select_one(std::uint8_t t, const TypeKernels& r, const KernelSwitches& sw, const KernelCpu& cpu) {
  if (sw.shared_int && is_integer_type(t)) return sw.scalar ? r.int_one_scalar : r.int_one_simd;
  if (is_trellis(t)) {
    if (sw.scalar) return r.one_scalar;
    // Null means no integer row kernel applies; the f32 function stays in the row's `float_one`.
    if (sw.tq_f32) return nullptr;
    return cpu.trellis ? r.one_avx512 : r.one_simd;
  }
  // Types without their own kernels, such as Q1_0, always end up at the integer entry here and on
  // the next line.
  if (sw.scalar) return r.one_scalar ? r.one_scalar : r.int_one_scalar;
  return r.one_simd ? r.one_simd : r.int_one_simd;
}

// The row's road decides where the kernel comes from, unless the shared integer switch overrides
// it. Callers must expect null even when `select_one` finds a kernel.
FourColumnKernel select_four(std::uint8_t t, const TypeKernels& r, const KernelSwitches& sw, const KernelCpu& cpu) {
  if (sw.shared_int && is_integer_type(t)) return sw.scalar ? r.int_four_scalar : r.int_four_simd;
  switch (r.four_road) {
    case FourColumnRoad::PerType:
      // Either switch turns off the four-column kernels of these types altogether, with no integer
      // fallback. With both off, Q8_0 gets `dot4_q8_0_avx512` on a wide processor and
      // `dot4_q8_0_avx2` elsewhere.
      if (sw.scalar || sw.avx512) return nullptr;
      return cpu.wide ? r.four_avx512 : r.four_avx2;
    case FourColumnRoad::PerTypeAvx2:
      return sw.scalar ? r.int_four_scalar : r.four_avx2;
    case FourColumnRoad::Integer:
      return sw.scalar ? r.int_four_scalar : r.int_four_simd;
    case FourColumnRoad::None:
      break;
  }
  return nullptr;
}

// Adapts `matvec_chunk` to the signature of the table's chunk functions, which take the row kernel
// last rather than third.
void plain_matvec_chunk(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                        const BlockQ8K* act, std::size_t act_blocks, RowKernel one) {
  matvec_chunk(chunk, out, one, w, rb, act, act_blocks);
}

}  // namespace

// Depends on its arguments alone, with no look at the environment or the processor, so any
// combination can be tried against any table.
KernelChoice select_kernels_with(std::uint8_t t, const KernelSwitches& sw, const KernelCpu& cpu,
                                 const KernelTable& table) {
  KernelChoice c;
  c.chunk = plain_matvec_chunk;
  c.chunk_many = matmul_rows_chunk_dot4;
  // A code beyond the table still gets the plain chunk functions set above, with the other fields
  // at their defaults.
  if (t >= table.rows.size()) return c;
  const TypeKernels& r = table.rows[t];
  c.one = select_one(t, r, sw, cpu);
  c.four = select_four(t, r, sw, cpu);
  // The mask must follow the kernel set: Q4_0 has 255 with its own kernels but 31 with the shared
  // ones.
  c.block_mask = sw.shared_int ? r.int_block_mask : r.block_mask;
  // The special chunk functions belong to the types' own SIMD kernels, so a run that asks for
  // scalar or shared integer kernels must keep the plain ones.
  if (!sw.scalar && !sw.shared_int) {
    if (r.chunk) c.chunk = r.chunk;
    if (r.chunk_many) c.chunk_many = r.chunk_many;
  }
  return c;
}

KernelChoice select_kernels(std::uint8_t t) {
  return select_kernels_with(t, current_kernel_switches(), kernel_cpu_from(cpu_features()), kTable);
}

RowKernel select_row_kernel_with(std::uint8_t t, const KernelSwitches& sw, const KernelCpu& cpu,
                                 const KernelTable& table) {
  // Runs the full selection and keeps one field, so the result cannot drift from what
  // `select_kernels_with` reports.
  return select_kernels_with(t, sw, cpu, table).one;
}

FourColumnKernel select_four_column_kernel_with(std::uint8_t t, const KernelSwitches& sw, const KernelCpu& cpu,
                                                const KernelTable& table) {
  return select_kernels_with(t, sw, cpu, table).four;
}

RowKernel select_row_kernel(std::uint8_t t) { return select_kernels(t).one; }

FourColumnKernel select_four_column_kernel(std::uint8_t t) { return select_kernels(t).four; }

// Makes the same mask choice as the selector, but from the caller's flag instead of the run
// switch. The type's code must lie within the table, as it is not checked here.
std::uint64_t kernel_block_mask(QuantType t, bool shared_int) {
  const TypeKernels& r = kTable.rows[code(t)];
  return shared_int ? r.int_block_mask : r.block_mask;
}

}  // namespace torvex

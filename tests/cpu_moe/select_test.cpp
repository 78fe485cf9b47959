/*
 * Checks which kernel the selectors hand out for a type code, a set of switches and a processor.
 * The ordering cases run on a table of marker functions, whose return value encodes a set and a
 * position, so the answer string shows where the selector looked. The other cases compare
 * addresses with the real table from kernel_table(), or test the switch and processor rules
 * directly. Environment variables belong to the whole process, so the tests that set them also
 * unset them, and a choice that is settled once cannot be undone by a later test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cpu_moe/int_kernels.hpp"
#include "cpu_moe/kernels.hpp"
#include "cpu_moe/matvec.hpp"
#include "quant/quant_type.hpp"

namespace torvex {
namespace {

// A table whose every entry is a distinct marker, so a test can see which
// table and index a selector answered from.
template <int Table, int Index>
float row_marker(const std::uint8_t*, std::size_t, const BlockQ8K*, std::size_t) {
  // Packs both numbers into one value: table 6, index 18 gives 6018. An index must stay below 1000
  // to be decoded again; the largest in use is 36, and the largest value, 10036, is exact in a
  // float.
  return static_cast<float>(Table * 1000 + Index);
}
template <int Table, int Index>
void four_marker(float* out, const std::uint8_t*, std::size_t, const ActRow*) {
  // Only column 0 is written, which is the one column four_answer decodes.
  out[0] = static_cast<float>(Table * 1000 + Index);
}

// Numbering starts at 1, so a result of 0 can never pass for a marker: a kernel that wrote nothing
// would read as "0:0".
enum Tables { IntRowScalar = 1, IntRowSimd, TrellisAvx2, Trellis512, TypeRowScalar, TypeRowSimd,
              IntFourScalar, IntFourSimd, TypeFourAvx2, TypeFour512 };

// Markers at the positions of the old per-set arrays (the integer sets at
// code - 4, the per-type one-row kernels at code - 5, trellis at code - 11,
// four-column kernels at the code), so each answer names the set it came from.
constexpr bool is_trellis_code(int code) { return code >= 11 && code <= 13; }
// Codes that get a per-type scalar marker. Codes 9 and 10 are left out because they have only a
// SIMD form, which own_simd adds; codes such as 19, 20 and 35 are in neither list and can be
// answered only from the integer set.
constexpr bool own_scalar(int code) {
  return code == 5 || code == 7 || (code >= 14 && code <= 18) || (code >= 21 && code <= 34) || code == 36;
}
constexpr bool own_simd(int code) { return own_scalar(code) || code == 9 || code == 10; }

template <int Code>
void fill_code(KernelTable& t) {
  TypeKernels& r = t.rows[Code];
  // Codes 0 to 3 lie below the integer set and the trellis codes are a gap inside it, so their
  // integer slots stay empty. Code 4 becomes index 0.
  if constexpr (Code >= 4 && !is_trellis_code(Code)) {
    r.int_one_scalar = row_marker<IntRowScalar, Code - 4>;
    r.int_one_simd = row_marker<IntRowSimd, Code - 4>;
    r.int_four_scalar = four_marker<IntFourScalar, Code - 4>;
    r.int_four_simd = four_marker<IntFourSimd, Code - 4>;
  }
  // Trellis kernels share the one_simd slot with the per-type kernels. own_simd is false for codes
  // 11 to 13, so the assignment further down does not overwrite this one.
  if constexpr (is_trellis_code(Code)) {
    r.one_simd = row_marker<TrellisAvx2, Code - 11>;
    r.one_avx512 = row_marker<Trellis512, Code - 11>;
  }
  if constexpr (Code >= 5 && own_scalar(Code)) r.one_scalar = row_marker<TypeRowScalar, Code - 5>;
  if constexpr (Code >= 5 && own_simd(Code)) r.one_simd = row_marker<TypeRowSimd, Code - 5>;
  // Filled for all codes, even those without a four-column kernel. A "none" in the four-column
  // test for codes 0 to 36 therefore comes from the selector's decision and not from an empty
  // slot.
  r.four_avx2 = four_marker<TypeFourAvx2, Code>;
  r.four_avx512 = four_marker<TypeFour512, Code>;
}
template <int... C>
void fill_codes(KernelTable& t, std::integer_sequence<int, C...>) {
  (fill_code<C>(t), ...);
}

// The full table, every kernel a marker, with the real table's four-column
// roads.
KernelTable marker_table() {
  KernelTable t;
  fill_codes(t, std::make_integer_sequence<int, 37>());
  // The markers say which kernels exist, but not when a four-column kernel may be used; that rule
  // is data of the real table and has to be copied, or the selector would be tested against
  // made-up rules.
  for (std::size_t code = 0; code < t.rows.size(); ++code) t.rows[code].four_road = kernel_table().rows[code].four_road;
  return t;
}

// "table:index" of the answer, or "none".
std::string row_answer(RowKernel k) {
  if (!k) return "none";
  // The markers ignore their arguments, so null rows are fine here. 6018 becomes "6:18".
  const int v = static_cast<int>(k(nullptr, 0, nullptr, 0));
  return std::to_string(v / 1000) + ":" + std::to_string(v % 1000);
}
std::string four_answer(FourColumnKernel k) {
  if (!k) return "none";
  // Zeroed so that a kernel which fails to write gives a fixed wrong answer instead of an
  // indeterminate one.
  float out[4] = {};
  k(out, nullptr, 0, nullptr);
  const int v = static_cast<int>(out[0]);
  return std::to_string(v / 1000) + ":" + std::to_string(v % 1000);
}
std::string at(int table, int index) { return std::to_string(table) + ":" + std::to_string(index); }

constexpr std::uint8_t c(QuantType t) { return quant_code(t); }

// The two flags are wide and trellis, in that order; see the KernelCpu test below for the features
// behind them.
const KernelCpu kAvx2{false, false};
const KernelCpu kWide{true, false};   // AVX-512 with VNNI but without VBMI
const KernelCpu kFull{true, true};

TEST(SelectRowKernel, FollowsSharedSwitchThenTrellisThenPerTypeThenIntegerSet) {
  const KernelTable t = marker_table();
  struct Case {
    const char* what;
    std::uint8_t type;
    KernelSwitches sw;
    KernelCpu cpu;
    std::string want;
  };
  // The switches are set by position: integer set, scalar, TQ_F32, AVX512. Reordering the struct's
  // fields would change what these cases test without a compile error.
  const KernelSwitches none{}, shared{true, false, false, false}, scalar{false, true, false, false},
      shared_scalar{true, true, false, false}, tq{false, false, true, false};
  // Expected positions are written as code minus the first code of the set. Q4_K has code 23, so
  // its per-type SIMD marker is 23 - 5 = 18 ("6:18"), while the shared switch moves it to 23 - 4 =
  // 19 in the integer set ("2:19").
  const Case cases[] = {
      {"per-type SIMD first", c(QuantType::Q4K), none, kAvx2, at(TypeRowSimd, 23 - 5)},
      {"per-type scalar", c(QuantType::Q4K), scalar, kAvx2, at(TypeRowScalar, 23 - 5)},
      {"shared switch: integer SIMD", c(QuantType::Q4K), shared, kAvx2, at(IntRowSimd, 23 - 4)},
      {"shared switch with scalar", c(QuantType::Q4K), shared_scalar, kAvx2, at(IntRowScalar, 23 - 4)},
      {"no per-type kernel: integer SIMD", c(QuantType::Q8K), none, kAvx2, at(IntRowSimd, 20 - 4)},
      {"no per-type kernel, scalar", c(QuantType::Q8K), scalar, kAvx2, at(IntRowScalar, 20 - 4)},
      {"MXFP4 integer", c(QuantType::MXFP4), none, kFull, at(IntRowSimd, 35 - 4)},
      {"PTQ1_0 per-type SIMD", c(QuantType::PTQ1_0), none, kAvx2, at(TypeRowSimd, 9 - 5)},
      {"PTQ1_0 scalar falls back to integer", c(QuantType::PTQ1_0), scalar, kAvx2, at(IntRowScalar, 9 - 4)},
      {"trellis AVX2", c(QuantType::TQK6), none, kAvx2, at(TrellisAvx2, 1)},
      {"trellis AVX2 without VBMI", c(QuantType::TQK6), none, kWide, at(TrellisAvx2, 1)},
      {"trellis AVX-512", c(QuantType::TQK7), none, kFull, at(Trellis512, 2)},
      {"trellis with shared switch", c(QuantType::TQ2T), shared, kAvx2, at(TrellisAvx2, 0)},
      {"trellis with TQ_F32", c(QuantType::TQK6), tq, kFull, "none"},
      {"trellis with scalar", c(QuantType::TQK6), scalar, kFull, "none"},
      {"F32 with shared switch", c(QuantType::F32), shared, kFull, "none"},
      {"F8_E4M3", c(QuantType::F8E4M3), none, kFull, "none"},
  };
  for (const Case& k : cases) EXPECT_EQ(row_answer(select_row_kernel_with(k.type, k.sw, k.cpu, t)), k.want) << k.what;
  // Codes without any one-row kernel, the first code past the filled ones, and the largest value a
  // byte can hold. No switch may turn them into an answer or an out-of-range read.
  for (int code : {0, 1, 2, 37, 255})
    for (const KernelSwitches& sw : {none, shared, scalar, shared_scalar, tq})
      EXPECT_EQ(row_answer(select_row_kernel_with(static_cast<std::uint8_t>(code), sw, kFull, t)), "none") << code;
}

TEST(SelectFourColumnKernel, FollowsSharedSwitchThenPerTypeByProcessorThenIntegerSet) {
  const KernelTable t = marker_table();
  struct Case {
    const char* what;
    std::uint8_t type;
    KernelSwitches sw;
    KernelCpu cpu;
    std::string want;
  };
  const KernelSwitches none{}, shared{true, false, false, false}, scalar{false, true, false, false},
      shared_scalar{true, true, false, false}, avx512{false, false, false, true};
  // The switches do not act alike on all types. Under the scalar switch PTQ1_0 falls back to the
  // integer set but Q8_0 gets nothing; under the AVX512 switch Q4_K gets nothing, while Q8_K keeps
  // its integer kernel and PTQ1_0R its AVX2 one.
  const Case cases[] = {
      {"Q4_K AVX2", c(QuantType::Q4K), none, kAvx2, at(TypeFourAvx2, 23)},
      {"Q4_K AVX-512 without VBMI", c(QuantType::Q4K), none, kWide, at(TypeFour512, 23)},
      {"Q8_0 AVX-512", c(QuantType::Q8_0), none, kFull, at(TypeFour512, 18)},
      {"IQ4_XS AVX-512 entry", c(QuantType::IQ4XS), none, kFull, at(TypeFour512, 33)},
      {"PTQ1_0 AVX2 on AVX-512", c(QuantType::PTQ1_0), none, kFull, at(TypeFourAvx2, 9)},
      {"PTQ1_0R with AVX512 switch", c(QuantType::PTQ1R), avx512, kFull, at(TypeFourAvx2, 10)},
      {"Q4_K with AVX512 switch", c(QuantType::Q4K), avx512, kFull, "none"},
      {"Q8_K with AVX512 switch", c(QuantType::Q8K), avx512, kFull, at(IntFourSimd, 16)},
      {"Q8_1 integer SIMD", c(QuantType::Q8_1), none, kAvx2, at(IntFourSimd, 15)},
      {"TQ2_0 scalar", c(QuantType::TQ2_0), scalar, kAvx2, at(IntFourScalar, 4)},
      {"PTQ1_0 scalar", c(QuantType::PTQ1_0), scalar, kFull, at(IntFourScalar, 5)},
      {"Q8_0 scalar", c(QuantType::Q8_0), scalar, kFull, "none"},
      {"Q4_0 none", c(QuantType::Q4_0), none, kFull, "none"},
      {"NVFP4 none", c(QuantType::NVFP4), none, kFull, "none"},
      {"TQ1_0 none", c(QuantType::TQ1_0), none, kFull, "none"},
      {"Q4_0 with shared switch", c(QuantType::Q4_0), shared, kAvx2, at(IntFourSimd, 10)},
      {"NVFP4 with shared switch, scalar", c(QuantType::NVFP4), shared_scalar, kAvx2, at(IntFourScalar, 32)},
      {"trellis with shared switch", c(QuantType::TQK6), shared, kFull, "none"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(four_answer(select_four_column_kernel_with(k.type, k.sw, k.cpu, t)), k.want) << k.what;
  for (int code : {0, 1, 2, 37, 255})
    for (const KernelSwitches& sw : {none, shared, scalar, shared_scalar, avx512})
      EXPECT_EQ(four_answer(select_four_column_kernel_with(static_cast<std::uint8_t>(code), sw, kFull, t)), "none");
}

// Turns features on step by step. The wide flag needs F, BW, VL and VNNI together, and the trellis
// flag needs VBMI on top; taking BW away again must clear both.
TEST(KernelCpu, NeedsEveryAvx512FeatureItNames) {
  CpuFeatures f;
  f.avx2 = f.fma = f.bmi2 = f.f16c = true;
  EXPECT_FALSE(kernel_cpu_from(f).wide);
  f.avx512f = f.avx512bw = f.avx512vl = true;
  EXPECT_FALSE(kernel_cpu_from(f).wide);
  f.avx512vnni = true;
  EXPECT_TRUE(kernel_cpu_from(f).wide);
  EXPECT_FALSE(kernel_cpu_from(f).trellis);
  f.avx512vbmi = true;
  EXPECT_TRUE(kernel_cpu_from(f).trellis);
  f.avx512bw = false;
  EXPECT_FALSE(kernel_cpu_from(f).wide);
  EXPECT_FALSE(kernel_cpu_from(f).trellis);
  // Ties the rule to the running processor: the public query and the flag must agree on the real
  // feature set.
  EXPECT_EQ(cpu_has_avx512_vnni(), kernel_cpu_from(cpu_features()).wide);
}

TEST(SharedIntSwitch, OnlyTheSingleCharacterOneCounts) {
  EXPECT_TRUE(shared_int_value_on("1"));
  // Values a numeric or prefix parse would accept, such as "01", "1 " and "11", must count as off.
  for (const char* v : {"0", "", "01", " 1", "1 ", "true", "11"}) EXPECT_FALSE(shared_int_value_on(v)) << v;
  EXPECT_FALSE(shared_int_value_on(nullptr));
  // Settled once per process.
  const bool first = cpu_shared_int_enabled();
  ::setenv("TORVEX_CPU_SHARED_INT", first ? "0" : "1", 1);
  // The variable now says the opposite of the first answer, so reading the environment again would
  // fail here.
  EXPECT_EQ(cpu_shared_int_enabled(), first);
  ::unsetenv("TORVEX_CPU_SHARED_INT");
}

TEST(FallbackRowKernels, LookUpTheIntegerSet) {
  EXPECT_EQ(fallback_row_kernel_simd(c(QuantType::Q8_0)), &dot_q8_0_int_simd);
  EXPECT_EQ(fallback_row_kernel_scalar(c(QuantType::Q8K)), &dot_q8_k_int);
  // Below the set, in the trellis gap, and past the last code: the lookup must give null and not a
  // neighbour's kernel.
  for (int code : {0, 3, 11, 12, 13, 37, 255}) {
    EXPECT_EQ(fallback_row_kernel_scalar(static_cast<std::uint8_t>(code)), nullptr) << code;
    EXPECT_EQ(fallback_row_kernel_simd(static_cast<std::uint8_t>(code)), nullptr) << code;
  }
  // Code 4 is the set's first entry (whatever it holds).
  EXPECT_EQ(fallback_row_kernel_simd(4), kernel_table().rows[4].int_one_simd);
}

TEST(KernelTables, HoldTheBuiltKernelsAtTheirCodes) {
  const KernelTable& t = kernel_table();
  EXPECT_EQ(t.rows[c(QuantType::F8E4M3)].float_one, &dot_f8_e4m3_f32);
  EXPECT_EQ(t.rows[c(QuantType::Q4_0)].int_one_scalar, &dot_q4_0_int);
  EXPECT_EQ(t.rows[c(QuantType::Q5_1)].int_one_simd, &dot_q5_1_int_simd);
  EXPECT_EQ(t.rows[c(QuantType::Q8_1)].int_four_scalar, &dot4_q8_1_int);
  EXPECT_EQ(t.rows[c(QuantType::Q8K)].int_four_simd, &dot4_q8_k_int_simd);
  // Positions 7, 8 and 9 of the integer set are codes 11 to 13, the trellis types, which have no
  // integer kernel.
  for (int i : {7, 8, 9}) EXPECT_EQ(t.rows[i + 4].int_one_simd, nullptr);
}

// The process's selectors read TORVEX_SCALAR at every call, with any value.
TEST(SelectRowKernel, ScalarSwitchCountsWithAnyValue) {
  // The integer-set switch takes precedence and is fixed for the process, so the per-type answers
  // expected below could not appear.
  if (cpu_shared_int_enabled()) GTEST_SKIP() << "integer-set switch is on in this environment";
  ::unsetenv("TORVEX_SCALAR");
  EXPECT_EQ(select_row_kernel(c(QuantType::Q8K)), &dot_q8_k_int_simd);
  // Presence counts and not content: even the empty string and "0" select the scalar forms.
  for (const char* v : {"", "0", "1"}) {
    ::setenv("TORVEX_SCALAR", v, 1);
    EXPECT_EQ(select_row_kernel(c(QuantType::Q8K)), &dot_q8_k_int) << '"' << v << '"';
    EXPECT_EQ(select_four_column_kernel(c(QuantType::Q8K)), &dot4_q8_k_int) << '"' << v << '"';
  }
  ::unsetenv("TORVEX_SCALAR");
  // Unsetting the variable brings the SIMD form back, which a cached switch would not do.
  EXPECT_EQ(select_four_column_kernel(c(QuantType::Q8K)), &dot4_q8_k_int_simd);
}

}  // namespace
}  // namespace torvex

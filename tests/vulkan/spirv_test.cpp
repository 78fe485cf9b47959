// Shared-memory sizing of SPIR-V modules: hand-assembled modules for the
// walk, the constant evaluator and the type table; glslc-built test kernels
// sized against hand-computed totals; the preflight's pair lists; and the
// lookup-table blob with its committed GLSL include.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/built_paths.hpp"
#include "base/run_env.hpp"
#include "quant/quant_type.hpp"
#include "test_modules.hpp"
#include "vulkan/lookup_tables.hpp"
#include "vulkan/modules.hpp"
#include "vulkan/spv_smem.hpp"

namespace torvex::vulkan {
namespace {

// A SPIR-V module assembled word by word.
struct Asm {
  // These five words are the SPIR-V header: magic, version 1.6, generator, id bound and schema.
  // The bound stays at 100 although some cases use ids up to 204, so the tests count on the walk
  // accepting ids past it.
  std::vector<std::uint32_t> w = {0x07230203, 0x00010600, 0, 100, 0};
  Asm& op(std::uint32_t code, std::initializer_list<std::uint32_t> operands) {
    // The high half of an instruction's first word counts that word too, hence the + 1:
    // OpTypeFloat with operands {1, 32} starts with 3 << 16 | 22.
    w.push_back(static_cast<std::uint32_t>(operands.size() + 1) << 16 | code);
    w.insert(w.end(), operands);
    return *this;
  }
  // Copies the words in host byte order, so the magic reads back unswapped on the machine running
  // the test.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b(w.size() * 4);
    std::memcpy(b.data(), w.data(), b.size());
    return b;
  }
  // For well-formed modules only, since the result is dereferenced unchecked; malformed ones go to
  // spv_walk directly. The byte vector is a temporary that is gone on return, so the info must not
  // point into it.
  SpirvModuleInfo walk() const { return *spv_walk(bytes()); }
};

// Types shared by the cases: %1 f32, %2 u32, %3 vec4, %4 vec3, %5 u32 64.
Asm base_types() {
  // The five header words and the 19 words added here make 24, so whatever a case appends starts
  // at word 24. The malformed-module messages depend on that number.
  Asm a;
  // Operand order differs by instruction: types (22, 21, 23) put their result id first, while
  // OpConstant (43) puts the type first, so {2, 5, 64} is id 5 of type %2 with value 64.
  a.op(22, {1, 32}).op(21, {2, 32, 0}).op(23, {3, 1, 4}).op(23, {4, 1, 3}).op(43, {2, 5, 64});
  return a;
}

// Adds "Workgroup array of `elem` with length id `len`" under ids 50.. .
void workgroup_array(Asm& a, std::uint32_t id, std::uint32_t elem, std::uint32_t len) {
  // OpTypeArray, an OpTypePointer to it and an OpVariable, both in storage class 4 (Workgroup).
  // This uses up id, id + 1 and id + 2, so a second array in the same module needs a base at least
  // 3 away.
  a.op(28, {id, elem, len}).op(32, {id + 1, 4, id}).op(59, {id + 1, id + 2, 4});
}

const DeviceSpec kDevice{};

// Walks the module and adds up its Workgroup variables, with `values` as the specialization. A
// failure is recorded by the EXPECT and then returned as 0, so the calling test carries on.
std::uint32_t sum(const Asm& a, std::vector<std::uint32_t> values = {}) {
  const SpirvModuleInfo m = a.walk();
  auto r = spv_sum_workgroup(m, "t", spv_spec_map(values, kDevice));
  EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
  return r ? *r : 0;
}

TEST(SpirvWalk, MalformedModules) {
  // The length is checked before the magic, so ten zero bytes report the size and not a magic of
  // 0x0. Empty input passes the length check and fails on the magic.
  std::vector<std::uint8_t> ten(10, 0);
  EXPECT_EQ(spv_walk(ten).error().message(), "SPIR-V is 10 bytes, not a multiple of 4");
  EXPECT_EQ(spv_walk({}).error().message(), "not a SPIR-V module (magic 0x0)");
  Asm swapped;
  // The magic as it looks in the opposite byte order. Such a module is refused, not swapped.
  swapped.w[0] = 0x03022307;
  EXPECT_EQ(spv_walk(swapped.bytes()).error().message(), "not a SPIR-V module (magic 0x3022307)");
  Asm zero = base_types();
  // A count of 0 would never move the walk forward, so it has to end in an error and not a loop.
  zero.w.push_back(0);  // word count 0 at word 24
  EXPECT_EQ(spv_walk(zero.bytes()).error().message(), "truncated SPIR-V instruction at word 24");
  Asm past = base_types();
  // Announces five words where only two are left: the instruction would end at word 29 of a
  // 26-word module.
  past.w.push_back(5u << 16 | 43);
  past.w.push_back(2);
  EXPECT_EQ(spv_walk(past.bytes()).error().message(), "truncated SPIR-V instruction at word 24");
  // A header with no instructions after it is a valid, empty module.
  Asm header_only;
  EXPECT_TRUE(spv_walk(header_only.bytes()));
}

TEST(SpirvSizes, VectorsArraysAndSpecConstants) {
  Asm v4 = base_types();
  // The last argument is the id of the length, not the length: %5 is 64, so 64 vec4 of 16 bytes
  // make 1024.
  workgroup_array(v4, 50, 3, 5);
  EXPECT_EQ(sum(v4), 1024u);
  Asm v3 = base_types();
  workgroup_array(v3, 50, 4, 5);
  // The stride is rounded up to the alignment, so 64 elements take 64 * 16 bytes and not 64 * 12 =
  // 768.
  EXPECT_EQ(sum(v3), 1024u);  // a 3-vector is 12 bytes aligned to 16
  // Length = spec constant 0 (default 1) times 16, of vec4.
  Asm spec = base_types();
  // %10 is the spec constant, decorated with SpecId 0 (decoration 1), and %12 is an
  // OpSpecConstantOp multiplying (132) %10 by %11. The decoration follows the constant here, while
  // the SPIR-V layout puts decorations first, so the walk may not depend on that order.
  spec.op(50, {2, 10, 1}).op(71, {10, 1, 0}).op(43, {2, 11, 16}).op(52, {2, 12, 132, 10, 11});
  workgroup_array(spec, 50, 3, 12);
  EXPECT_EQ(sum(spec), 16u * 16);
  // The override replaces the default: 3 * 16 = 48 elements of 16 bytes, 768 in all.
  EXPECT_EQ(sum(spec, {3}), 3u * 16 * 16);
  // An explicit 0 counts as a value. It must not fall back to the default of 1, which would give
  // 256.
  EXPECT_EQ(sum(spec, {0}), 0u);
  // Two variables add up, each rounded to its own alignment.
  Asm two = spec;
  // Ids 60 to 62 stay clear of the first array's 50 to 52. With the constant at 2 the first array
  // holds 32 vec4 (512 bytes) and this one 64 floats (256 bytes).
  workgroup_array(two, 60, 1, 5);
  EXPECT_EQ(sum(two, {2}), 2u * 256 + 256);
}

// Each type that cannot be sized must end in an error naming the kernel, never in a guessed or
// partial total. The {:#} format prints the whole chain of causes, while message() gives the
// outermost one alone.
TEST(SpirvSizes, RefusedTypes) {
  Asm st = base_types();
  st.op(30, {40, 1, 1}).op(32, {41, 4, 40}).op(59, {41, 42, 4});
  const SpirvModuleInfo m = st.walk();
  auto r = spv_sum_workgroup(m, "k", spv_spec_map({}, kDevice));
  EXPECT_EQ(fmt::format("{:#}", r.error()), "kernel k: OpTypeStruct (type id 40) in Workgroup storage is not modelled");
  Asm wide = base_types();
  // The type is still the 32-bit %2; the second literal word is what makes the constant unusable
  // as a length.
  wide.op(43, {2, 20, 1, 0});  // a 64-bit literal
  workgroup_array(wide, 50, 1, 20);
  auto w = spv_sum_workgroup(wide.walk(), "k", spv_spec_map({}, kDevice));
  EXPECT_EQ(fmt::format("{:#}", w.error()),
            "kernel k: constant 20 is 64-bit or composite; Workgroup sizes take 32-bit constants");
  Asm rt = base_types();
  // OpTypeRuntimeArray has no length, so no size can be computed. Only the outer message is
  // compared here.
  rt.op(29, {40, 1}).op(32, {41, 4, 40}).op(59, {41, 42, 4});
  EXPECT_EQ(spv_sum_workgroup(rt.walk(), "k", {}).error().message(), "kernel k");
  Asm odd = base_types();
  // A float type 12 bits wide, which is not a whole number of bytes.
  odd.op(22, {40, 12}).op(32, {41, 4, 40}).op(59, {41, 42, 4});
  EXPECT_EQ(fmt::format("{:#}", spv_sum_workgroup(odd.walk(), "k", {}).error()),
            "kernel k: type id 40: 12-bit scalars are not supported in Workgroup sizes");
}

TEST(SpirvConstants, Operations) {
  // %20 = 7, %21 = -1, %22 = 2, %23 = -7, %24 = 3, %25 = -3, %26 = 0.
  Asm a = base_types();
  const std::uint32_t vals[] = {7, 0xffffffffu, 2, static_cast<std::uint32_t>(-7), 3, static_cast<std::uint32_t>(-3), 0};
  for (std::uint32_t i = 0; i < 7; ++i) a.op(43, {2, 20 + i, vals[i]});
  // `x` and `y` are ids of the constants above, not values: {135, 23, 22, -3} divides %23 = -7 by
  // %22 = 2.
  struct Case {
    std::uint32_t op, x, y;
    std::int64_t want;  // -1000: error
  };
  // OpSRem takes the sign of the dividend and OpSMod that of the divisor, so -7 and 3 give -1 and
  // 2. The two less-than rows share operands: as unsigned, -7 is 4294967289 and no longer below 2.
  const Case cases[] = {
      {138, 20, 21, 0},    // OpSRem 7 % -1
      {135, 23, 22, -3},   // OpSDiv -7 / 2
      {139, 23, 24, 2},    // OpSMod -7 mod 3
      {139, 20, 25, -2},   // OpSMod 7 mod -3
      {138, 23, 24, -1},   // OpSRem -7 % 3
      {137, 20, 24, 1},    // OpUMod
      {134, 20, 22, 3},    // OpUDiv
      {130, 22, 20, -5},   // OpISub
      {177, 23, 22, 1},    // OpSLessThan -7 < 2
      {176, 23, 22, 0},    // OpULessThan
      {196, 20, 24, 56},   // OpShiftLeftLogical 7 << 3
      {195, 23, 26, -7},   // OpShiftRightArithmetic by 0
      {199, 20, 22, 2},    // OpBitwiseAnd
  };
  // The 13 cases take ids 100 to 112, below the special cases that start at 200.
  std::uint32_t id = 100;
  for (const Case& c : cases) a.op(52, {2, id++, c.op, c.x, c.y});
  a.op(52, {2, 200, 134, 20, 26});       // OpUDiv by zero
  a.op(52, {2, 201, 169, 26, 200, 20});  // OpSelect(0, bad, 7): only the chosen side runs
  a.op(52, {2, 202, 128, 20});           // OpIAdd with one operand
  a.op(52, {2, 203, 12345, 20, 20});     // unknown operation
  a.op(52, {2, 204, 128, 200, 20});      // an operand's error, wrapped twice
  // The walk succeeds although the module holds constants that cannot be evaluated; their errors
  // appear only when spv_eval_constant is asked for them.
  const SpirvModuleInfo m = a.walk();
  const SpecMap spec;
  // Restarts the numbering so that the loop meets the ids in the order they were assigned. Both
  // loops must step through `cases` alike.
  id = 100;
  for (const Case& c : cases) {
    auto r = spv_eval_constant(m, id++, spec);
    ASSERT_TRUE(r) << c.op;
    // The cast reads the 32-bit pattern as signed, so 0xfffffffd matches a wanted -3.
    EXPECT_EQ(static_cast<std::int32_t>(*r), c.want) << "opcode " << c.op;
  }
  EXPECT_EQ(fmt::format("{:#}", spv_eval_constant(m, 200, spec).error()), "id 200: OpUDiv by zero");
  EXPECT_EQ(*spv_eval_constant(m, 201, spec), 7u);
  // Operands are counted from 0 in the message, so the missing second one is operand 1.
  EXPECT_EQ(fmt::format("{:#}", spv_eval_constant(m, 202, spec).error()), "id 202: opcode 128 has no operand 1");
  EXPECT_EQ(fmt::format("{:#}", spv_eval_constant(m, 203, spec).error()),
            "id 203: unsupported OpSpecConstantOp opcode 12345 (a Workgroup size depends on it)");
  // Each level of the evaluation puts its own id in front, which leads from the constant asked for
  // to the one that failed.
  EXPECT_EQ(fmt::format("{:#}", spv_eval_constant(m, 204, spec).error()), "id 204: id 200: OpUDiv by zero");
  EXPECT_EQ(spv_eval_constant(m, 999, spec).error().message(), "id 999 is not a constant");
  // INT_MIN / -1 wraps.
  Asm b = base_types();
  b.op(43, {2, 20, 0x80000000u}).op(43, {2, 21, 0xffffffffu}).op(52, {2, 22, 135, 20, 21});
  // The true quotient, 2^31, does not fit a signed 32-bit integer, and the plain C++ division
  // would be undefined. The evaluator has to yield the wrapped pattern.
  EXPECT_EQ(*spv_eval_constant(b.walk(), 22, spec), 0x80000000u);
}

TEST(SpirvLimit, ExactLimitPassesOneMoreFails) {
  const auto mods = testing::test_modules();
  const DeviceSpec device{};
  const std::uint32_t n4[] = {4};
  auto bytes = spv_workgroup_bytes(mods, "smem_sizes", n4, device);
  ASSERT_TRUE(bytes) << fmt::format("{:#}", bytes.error());
  // The last term grows with the specialized N: 4 * 16 * 4 = 256 makes 2304, while N = 1 gives 64
  // and 2112.
  EXPECT_EQ(*bytes, 1024u + 1024u + 4 * 16 * 4);
  const std::uint32_t n1[] = {1};
  EXPECT_EQ(*spv_workgroup_bytes(mods, "smem_sizes", n1, device), 1024u + 1024u + 64u);
  EXPECT_EQ(*spv_workgroup_bytes(mods, "smem_sizes", {}, device), 2304u);  // the module's default N = 4
  // The limit is inclusive: exactly 2304 bytes pass, and a limit of 2303 is refused.
  EXPECT_EQ(*spv_shared_memory(mods, "smem_sizes", n4, device, 2304), 2304u);
  auto over = spv_shared_memory(mods, "smem_sizes", n4, device, 2303);
  EXPECT_EQ(over.error().message(),
            "vulkan: kernel smem_sizes with specialization [[4]] needs 2304 bytes of shared memory; this device allows "
            "2303 (maxComputeSharedMemorySize). If the card really has more (the AMD Windows driver reports 32768 on "
            "a 9070 XT), set TORVEX_VK_SMEM_LIMIT=49152; no kernel needs more");
  EXPECT_EQ(spv_workgroup_bytes(mods, "missing", n4, device).error().message(), "no Vulkan kernel missing");
}

// Every embedded module, at its default constants and on 32- and 8-wide
// subgroups, fits the 32 KiB a plain device offers (the shared memory of
// every pipeline made from it is sized again when the pipeline is built).
TEST(SpirvSizes, EveryEmbeddedModuleFitsThePlainLimit) {
  for (std::uint32_t width : {32u, 8u}) {
    DeviceSpec device;
    device.subgroup_size = width;
    for (const SpirvModule& m : vk_module_table()) {
      // With no values passed, the subgroup width reaches the sizes through `device` alone.
      // EXPECT, not ASSERT, lets one run list every module that is too large.
      auto bytes = spv_shared_memory(vk_module_table(), m.name, {}, device, 32768);
      EXPECT_TRUE(bytes) << m.name << ": " << fmt::format("{:#}", bytes.error());
    }
  }
}

TEST(Preflight, PairLists) {
  // Keeps order and repeats, since one kernel name occurs once for each set of constants it is
  // built with.
  auto names = [](const std::vector<KernelVariant>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.name);
    return out;
  };
  PreflightCaps coop;
  coop.coop_f16 = true;
  const std::uint8_t f32[] = {quant_code(QuantType::F32)};
  auto p = *preflight_pairs(f32, coop);
  // Two GEMM entries, eight with constants (2 to 9) and moe_gemv_f. The last constant changes
  // first, from (1, 32) to (1, 256), and entry 9 ends in (4, 256). The 1024 equals F32's
  // bytes_per_256.
  ASSERT_EQ(p.size(), 11u);
  EXPECT_EQ(p[0].name, "gemm_f");
  EXPECT_EQ(p[1].name, "gemm_fs");
  EXPECT_EQ(p[2].values, (std::vector<std::uint32_t>{0, 0, 1024, 0, 0, 1, 32}));
  EXPECT_EQ(p[3].values, (std::vector<std::uint32_t>{0, 0, 1024, 0, 0, 1, 256}));
  EXPECT_EQ(p[9].values, (std::vector<std::uint32_t>{0, 0, 1024, 0, 0, 4, 256}));
  EXPECT_EQ(p[10].name, "moe_gemv_f");
  const std::uint8_t f32_twice[] = {quant_code(QuantType::F32), quant_code(QuantType::F32)};
  // A type listed twice adds its pairs once: 11, not 22.
  EXPECT_EQ(preflight_pairs(f32_twice, coop)->size(), 11u);
  PreflightCaps plain;
  // Without coop_f16 the list is one shorter and starts with gemm_f_dp.
  EXPECT_EQ(preflight_pairs(f32, plain)->size(), 10u);
  EXPECT_EQ((*preflight_pairs(f32, plain))[0].name, "gemm_f_dp");
  const std::uint8_t f16[] = {quant_code(QuantType::F16)};
  EXPECT_EQ(names(*preflight_pairs(f16, plain)),
            (std::vector<std::string>{"gemm_f_dp", "gemv_q", "gemv_q", "gemv_q", "gemv_q", "moe_gemv_q", "moe_gemv_q",
                                      "moe_gemv_q", "moe_gemv_q", "moe_down_combine", "dequant"}));
  PreflightCaps dp;
  dp.int8_dot = true;
  const std::uint8_t q4[] = {quant_code(QuantType::Q4_0)};
  const auto q4p = *preflight_pairs(q4, dp);
  EXPECT_EQ(q4p[0].name, "gemmi_dp");  // the int8 path replaces the float GEMM
  // 2 is ggml's number for Q4_0 and 144 its bytes_per_256.
  EXPECT_EQ(q4p.back().values, (std::vector<std::uint32_t>{0, 2, 144, 0, 0}));
  PreflightCaps k16;
  k16.int8_coop_k = 16;
  k16.coop_f16 = true;
  k16.table_addr = 0x1234567890ull;
  // coop_f16 is set as well, yet for Q4_0 the int8 cooperative path comes first, and int8_coop_k =
  // 16 selects the _16 kernels.
  const auto k16p = *preflight_pairs(q4, k16);
  EXPECT_EQ(k16p[0].name, "gemmi_16");
  EXPECT_EQ(k16p[1].name, "gemmi_s_16");
  // Constants are 32-bit words, so the 64-bit table address is split, low half first: 0x1234567890
  // becomes 0x34567890 and 0x12.
  EXPECT_EQ(k16p[0].values[3], 0x34567890u);
  EXPECT_EQ(k16p[0].values[4], 0x12u);
  // A code that belongs to no type fails the whole call and is not skipped.
  const std::uint8_t bad[] = {200};
  EXPECT_FALSE(preflight_pairs(bad, plain));
}

TEST(Preflight, TypeConstants) {
  // Sizes are for 256 values, the super-block of the K quants, so that block formats come out
  // whole. Q4_0 stores 32 values in 18 bytes (a 2-byte scale and 16 bytes of nibbles), and 8 such
  // blocks make 144.
  const std::pair<QuantType, std::uint32_t> bytes[] = {
      {QuantType::F32, 1024}, {QuantType::F16, 512},   {QuantType::BF16, 512},   {QuantType::F8E4M3, 256},
      {QuantType::Q1_0, 36},  {QuantType::Q2_0, 72},   {QuantType::PQ2_0, 68},   {QuantType::TQ1_0, 54},
      {QuantType::TQ2_0, 66}, {QuantType::PTQ1_0, 56}, {QuantType::PTQ1R, 68},   {QuantType::TQ2T, 68},
      {QuantType::TQK6, 52},  {QuantType::TQK7, 60},   {QuantType::Q4_0, 144},   {QuantType::Q4_1, 160},
      {QuantType::Q5_0, 176}, {QuantType::Q5_1, 192},  {QuantType::Q8_0, 272},   {QuantType::Q8_1, 288},
      {QuantType::Q8K, 292},  {QuantType::Q2K, 84},    {QuantType::Q3K, 110},    {QuantType::Q4K, 144},
      {QuantType::Q5K, 176},  {QuantType::Q6K, 210},   {QuantType::IQ1S, 50},    {QuantType::IQ1M, 56},
      {QuantType::IQ2XXS, 66}, {QuantType::IQ2XS, 74}, {QuantType::IQ2S, 82},    {QuantType::IQ3XXS, 98},
      {QuantType::IQ3S, 110}, {QuantType::IQ4XS, 136}, {QuantType::IQ4NL, 144},  {QuantType::MXFP4, 136},
      {QuantType::NVFP4, 144}};
  for (const auto& [t, b] : bytes) EXPECT_EQ(bytes_per_256(t), b) << quant_type_name(t);
  // These are ggml's own type numbers, so they have to stay as ggml defines them.
  EXPECT_EQ(ggml_id_of(QuantType::Q8_0), 8u);
  EXPECT_EQ(ggml_id_of(QuantType::Q3K), 11u);
  EXPECT_EQ(ggml_id_of(QuantType::IQ3XXS), 18u);
}

TEST(LookupTables, GlslTablesAreFresh) {
  const LookupTables t = vk_lookup_tables();
  // ASSERT, because the checks below index the blob directly, up to byte 34307.
  ASSERT_EQ(t.blob.size(), 50752u);
  // Entries are 4 bytes apart, so entry 3 begins at 33792 + 12; only its low byte is compared.
  EXPECT_EQ(t.blob[33792 + 4 * 3], 3);
  EXPECT_EQ(t.blob[33792 + 4 * 1], 129);
  EXPECT_EQ(static_cast<std::int8_t>(t.blob[34304]), -127);  // kvalues_iq4nl[0], sign-extended
  // The top byte of the same 4-byte entry. -127 is stored as 81 ff ff ff; zero extension would
  // leave 00 here. Sixteen such entries end at 34368, the offset at which tq_lut starts.
  EXPECT_EQ(t.blob[34307], 0xff);
  EXPECT_NE(t.include.find("#define iq2s_grid Tab64(TAB + 6144ul).v\n"), std::string::npos);
  EXPECT_TRUE(t.include.ends_with("#define tq_lut TabF(TAB + 34368ul).v\n"));
  const std::string path = std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/src/vulkan/shaders/iq_tables.glsl";
  // The switch rewrites the include in the source tree before the comparison. The stream is a
  // temporary closed at the end of the statement, so the read below sees the complete file.
  if (run_switch("TORVEX_WRITE_TABLES")) {
    std::ofstream(path, std::ios::binary) << t.include;
  }
  // Binary mode on both sides keeps line endings untouched, which a byte-for-byte comparison
  // needs. If the file cannot be opened, the text stays empty and the comparison fails.
  std::ifstream in(path, std::ios::binary);
  std::stringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(committed.str(), t.include) << "regenerate with TORVEX_WRITE_TABLES=1";
}

}  // namespace
}  // namespace torvex::vulkan

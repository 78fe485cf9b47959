/*
 * Works out how much Workgroup (shared) memory a compute kernel needs under given specialization
 * constants, and turns a need above the device's limit into an error. A SPIR-V binary is first
 * walked into tables from ids to instructions; the size of each Workgroup variable is then found
 * by following its type and evaluating the constants that give its array lengths. The walked form
 * does not depend on specialization, so it is cached per kernel name for the whole process, while
 * the sizes are computed on every call. The preflight lists the kernel variants that the weight
 * types and device capabilities call for and puts them through the same check, stopping at the
 * first failure.
 */
#include "vulkan/spv_smem.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "backend/kernel_names.hpp"

namespace torvex::vulkan {

namespace {

constexpr std::uint32_t kMagic = 0x07230203;

// Opcodes recorded by the walk.
constexpr std::uint32_t kOpTypeBool = 20, kOpTypeInt = 21, kOpTypeFloat = 22, kOpTypeVector = 23,
                        kOpTypeMatrix = 24, kOpTypeArray = 28, kOpTypeRuntimeArray = 29, kOpTypeStruct = 30,
                        kOpTypePointer = 32;
constexpr std::uint32_t kOpConstantTrue = 41, kOpConstantFalse = 42, kOpConstant = 43, kOpSpecConstantTrue = 48,
                        kOpSpecConstantFalse = 49, kOpSpecConstant = 50, kOpSpecConstantOp = 52;
constexpr std::uint32_t kOpVariable = 59, kOpDecorate = 71;

bool is_type_op(std::uint32_t op) {
  return (op >= kOpTypeBool && op <= kOpTypeMatrix) || op == kOpTypeArray || op == kOpTypeRuntimeArray ||
         op == kOpTypeStruct || op == kOpTypePointer;
}
bool is_constant_op(std::uint32_t op) {
  // The range from 48 to 52 also takes in opcode 51, which has no name here. Such an id is
  // recorded like the others and is rejected by spv_eval_constant if a size depends on it.
  return op == kOpConstantTrue || op == kOpConstantFalse || op == kOpConstant ||
         (op >= kOpSpecConstantTrue && op <= kOpSpecConstantOp);
}

// The lock guards the map only. Entries are shared and const, so a caller can go on using one
// after releasing the lock.
struct ModuleCache {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const SpirvModuleInfo>> walked;
};
ModuleCache& module_cache() {
  static ModuleCache cache;  // the process-wide cache of walked modules
  return cache;
}

// Evaluates one OpSpecConstantOp on 32-bit values. The words are header, result type, result id,
// inner opcode and then the operands, so operand k sits at word 4 + k. Operands are ids that go
// back through spv_eval_constant, which lets expressions nest. The caller has already checked that
// word 3 exists.
Result<std::uint32_t> eval_op(const SpirvModuleInfo& m, const SpirvInstr& in, const SpecMap& spec) {
  const std::uint32_t* w = m.words.data() + in.at;
  const std::uint32_t op = w[3];
  auto operand = [&](std::uint32_t k) -> Result<std::uint32_t> {
    if (4 + k >= in.words) return fail("opcode {} has no operand {}", op, k);
    return spv_eval_constant(m, w[4 + k], spec);
  };
  auto two = [&]() -> Result<std::pair<std::uint32_t, std::uint32_t>> {
    const std::uint32_t a = TRY(operand(0));
    const std::uint32_t b = TRY(operand(1));
    return std::pair{a, b};
  };
  // Values are kept unsigned, so that addition, subtraction and multiplication wrap instead of
  // overflowing; the signed cases convert just for their own step.
  auto s = [](std::uint32_t v) { return static_cast<std::int32_t>(v); };
  auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  switch (op) {
    case 113: case 114: case 124: return operand(0);
    case 126: return 0u - TRY(operand(0));
    case 128: { auto [a, b] = TRY(two()); return a + b; }
    case 130: { auto [a, b] = TRY(two()); return a - b; }
    case 132: { auto [a, b] = TRY(two()); return a * b; }
    case 134: {
      auto [a, b] = TRY(two());
      if (b == 0) return fail("OpUDiv by zero");
      return a / b;
    }
    case 135: {
      auto [a, b] = TRY(two());
      if (b == 0) return fail("OpSDiv by zero");
      if (s(b) == -1) return 0u - a;  // wraps for the most negative value
      return u(s(a) / s(b));
    }
    case 137: {
      auto [a, b] = TRY(two());
      if (b == 0) return fail("OpUMod by zero");
      return a % b;
    }
    case 138: {
      auto [a, b] = TRY(two());
      if (b == 0) return fail("OpSRem by zero");
      // Any remainder by -1 is 0. It is returned directly because the most negative value divided
      // by -1 overflows in C++, and that makes the remainder undefined too.
      if (s(b) == -1) return 0u;
      return u(s(a) % s(b));
    }
    case 139: {
      auto [a, b] = TRY(two());
      if (b == 0) return fail("OpSMod by zero");
      if (s(b) == -1) return 0u;
      std::int32_t r = s(a) % s(b);
      // C++ gives the remainder the sign of the dividend, while this case needs the sign of the
      // divisor. For -7 and 3, r is -1 and becomes 2; for 7 and -3, r is 1 and becomes -2.
      if (r != 0 && ((r < 0) != (s(b) < 0))) r += s(b);
      return u(r);
    }
    case 164: case 170: { auto [a, b] = TRY(two()); return a == b ? 1u : 0u; }
    case 165: case 171: { auto [a, b] = TRY(two()); return a != b ? 1u : 0u; }
    case 166: { auto [a, b] = TRY(two()); return (a != 0 || b != 0) ? 1u : 0u; }
    case 167: { auto [a, b] = TRY(two()); return (a != 0 && b != 0) ? 1u : 0u; }
    case 168: return TRY(operand(0)) == 0 ? 1u : 0u;
    case 169: {
      const std::uint32_t c = TRY(operand(0));
      // Only the chosen operand is evaluated, so an unsupported expression in the other one does
      // no harm.
      return c != 0 ? operand(1) : operand(2);
    }
    case 172: { auto [a, b] = TRY(two()); return a > b ? 1u : 0u; }
    case 173: { auto [a, b] = TRY(two()); return s(a) > s(b) ? 1u : 0u; }
    case 174: { auto [a, b] = TRY(two()); return a >= b ? 1u : 0u; }
    case 175: { auto [a, b] = TRY(two()); return s(a) >= s(b) ? 1u : 0u; }
    case 176: { auto [a, b] = TRY(two()); return a < b ? 1u : 0u; }
    case 177: { auto [a, b] = TRY(two()); return s(a) < s(b) ? 1u : 0u; }
    case 178: { auto [a, b] = TRY(two()); return a <= b ? 1u : 0u; }
    case 179: { auto [a, b] = TRY(two()); return s(a) <= s(b) ? 1u : 0u; }
    // Shifting a 32-bit value by 32 or more is undefined in C++, so the amount is reduced first: a
    // shift by 33 acts as a shift by 1.
    case 194: { auto [a, b] = TRY(two()); return a >> (b % 32); }
    case 195: { auto [a, b] = TRY(two()); return u(s(a) >> (b % 32)); }
    case 196: { auto [a, b] = TRY(two()); return a << (b % 32); }
    case 197: { auto [a, b] = TRY(two()); return a | b; }
    case 198: { auto [a, b] = TRY(two()); return a ^ b; }
    case 199: { auto [a, b] = TRY(two()); return a & b; }
    case 200: return ~TRY(operand(0));
    default: return fail("unsupported OpSpecConstantOp opcode {} (a Workgroup size depends on it)", op);
  }
}

}  // namespace

// Reads the module once from front to back and keeps, per id, where its instruction lies. The
// tables hold word offsets and not pointers, so they stay valid when the result is moved or copied
// together with its words.
Result<SpirvModuleInfo> spv_walk(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 4 != 0) return fail("SPIR-V is {} bytes, not a multiple of 4", bytes.size());
  SpirvModuleInfo m;
  m.words.resize(bytes.size() / 4);
  // Copied into 32-bit words because the input bytes need not be aligned. The words are taken in
  // host byte order, so a module in the other order fails the magic check.
  if (!bytes.empty()) std::memcpy(m.words.data(), bytes.data(), bytes.size());
  const std::uint32_t first = m.words.empty() ? 0 : m.words[0];
  if (first != kMagic) return fail("not a SPIR-V module (magic {:#x})", first);
  const std::size_t n = m.words.size();
  // The module header takes five words; instructions start after it.
  std::size_t i = 5;
  while (i < n) {
    const std::uint32_t count = m.words[i] >> 16;
    const std::uint32_t op = m.words[i] & 0xffff;
    // A count of 0 would keep the loop on the same word forever, and a count past the end would
    // read outside the module. For example, a count of 4 at word 98 of 100 is refused.
    if (count == 0 || i + count > n) return fail("truncated SPIR-V instruction at word {}", i);
    const SpirvInstr in{static_cast<std::uint32_t>(i), count, op};
    const std::uint32_t* w = m.words.data() + i;
    // The word count is tested before any operand is read, so an instruction too short for its
    // table is passed over.
    if (is_type_op(op) && count > 1) m.types[w[1]] = in;
    else if (is_constant_op(op) && count >= 3) m.constants[w[2]] = in;
    else if (op == kOpDecorate && count >= 4 && w[2] == 1) m.spec_ids[w[1]] = w[3];
    else if (op == kOpVariable && count >= 4 && w[3] == 4) m.workgroup_vars.push_back(w[1]);
    i += count;
  }
  return m;
}

SpecMap spv_spec_map(std::span<const std::uint32_t> values, const DeviceSpec& device) {
  SpecMap map;
  // The position in `values` is the specialization id, so the first value sets id 0. The device
  // entries are written afterwards and win if `values` is long enough to reach ids 12 to 16.
  for (std::size_t i = 0; i < values.size(); ++i) map[static_cast<std::uint32_t>(i)] = values[i];
  map[12] = device.subgroup_size;
  map[13] = device.amd;
  map[14] = device.subgroup64;
  map[15] = device.kv_k;
  map[16] = device.kv_v;
  return map;
}

// Resolves an id to its 32-bit value. A value given for its specialization id comes first and
// replaces whatever the module holds, even a computed expression; without one, the default in the
// module counts.
Result<std::uint32_t> spv_eval_constant(const SpirvModuleInfo& m, std::uint32_t id, const SpecMap& spec) {
  if (auto sid = m.spec_ids.find(id); sid != m.spec_ids.end())
    if (auto v = spec.find(sid->second); v != spec.end()) return v->second;
  const auto it = m.constants.find(id);
  if (it == m.constants.end()) return fail("id {} is not a constant", id);
  const SpirvInstr& in = it->second;
  switch (in.opcode) {
    case kOpConstantTrue:
    case kOpSpecConstantTrue: return 1u;
    case kOpConstantFalse:
    case kOpSpecConstantFalse: return 0u;
    case kOpConstant:
    case kOpSpecConstant:
      // A 32-bit constant has exactly four words: header, type, id and value. A 64-bit one has
      // five and is refused rather than cut to its low half.
      if (in.words != 4) return fail("constant {} is 64-bit or composite; Workgroup sizes take 32-bit constants", id);
      return m.words[in.at + 3];
    case kOpSpecConstantOp: {
      if (in.words < 4) return fail("opcode {} has no operand {}", 0, 0);
      auto r = eval_op(m, in, spec);
      if (!r) return std::unexpected(std::move(r).error().context(fmt::format("id {}", id)));
      return r;
    }
    default: return fail("opcode {} defines a constant in an unsupported way", in.opcode);
  }
}

// Returns size and alignment in bytes, working down through element types. Types without a rule
// here are errors, so a kernel that uses them is refused instead of being counted too low.
Result<std::pair<std::uint64_t, std::uint64_t>> spv_type_size(const SpirvModuleInfo& m, std::uint32_t id,
                                                              const SpecMap& spec) {
  const auto it = m.types.find(id);
  if (it == m.types.end()) return fail("type id {} is not a type", id);
  const SpirvInstr& in = it->second;
  const std::uint32_t* w = m.words.data() + in.at;
  switch (in.opcode) {
    case kOpTypeBool: return std::pair<std::uint64_t, std::uint64_t>{4, 4};
    case kOpTypeInt:
    case kOpTypeFloat: {
      if (in.words < 3) return fail("type without a width");
      const std::uint32_t bits = w[2];
      if (bits > 64 || bits % 8 != 0)
        return fail("type id {}: {}-bit scalars are not supported in Workgroup sizes", id, bits);
      return std::pair<std::uint64_t, std::uint64_t>{bits / 8, bits / 8};
    }
    case kOpTypeVector: {
      if (in.words < 4) return fail("type id {} is not a type", id);
      const auto [s, a] = TRY(spv_type_size(m, w[2], spec));
      (void)a;
      const std::uint64_t c = w[3];
      // Two components align to twice the scalar and every other count to four times. With 4-byte
      // scalars, two components give size 8 and alignment 8, while three give size 12 and
      // alignment 16.
      return std::pair<std::uint64_t, std::uint64_t>{s * c, c == 2 ? 2 * s : 4 * s};
    }
    case kOpTypeMatrix: return fail("OpTypeMatrix (type id {}) in Workgroup storage is not modelled", id);
    case kOpTypeRuntimeArray: return fail("OpTypeRuntimeArray (type id {}) in Workgroup storage has no known size", id);
    case kOpTypeStruct: return fail("OpTypeStruct (type id {}) in Workgroup storage is not modelled", id);
    case kOpTypeArray: {
      if (in.words < 4) return fail("type id {} is not a type", id);
      const auto [s, a] = TRY(spv_type_size(m, w[2], spec));
      const std::uint64_t len = TRY(spv_eval_constant(m, w[3], spec));
      const std::uint64_t align = a == 0 ? 1 : a;
      // Each element is padded to its alignment, the last one included. Ten elements of size 12
      // and alignment 16 have a stride of 16 and take 160 bytes. A zero alignment, which a width
      // of 0 bits would give, has been replaced by 1 to avoid dividing by zero.
      const std::uint64_t stride = (s + align - 1) / align * align;
      return std::pair<std::uint64_t, std::uint64_t>{len * stride, a};
    }
    case kOpTypePointer: {
      if (in.words < 4) return fail("type id {} is not a type", id);
      // The result is the size of what the pointer points to, not of a pointer. The sum relies on
      // this, since Workgroup variables are listed by their pointer types.
      return spv_type_size(m, w[3], spec);
    }
    default: return fail("type id {} is not a type", id);
  }
}

Result<std::uint32_t> spv_sum_workgroup(const SpirvModuleInfo& m, std::string_view kernel, const SpecMap& spec) {
  std::uint64_t total = 0;
  for (std::uint32_t ptr : m.workgroup_vars) {
    auto r = spv_type_size(m, ptr, spec);
    if (!r) return std::unexpected(std::move(r).error().context(fmt::format("kernel {}", kernel)));
    const std::uint64_t align = r->second == 0 ? 1 : r->second;
    // Each variable is rounded up to its own alignment and then added. One of size 12 and
    // alignment 16 plus one of 4 bytes make 16 + 4 = 20.
    total += (r->first + align - 1) / align * align;
    // Stopping as soon as the sum leaves 32 bits keeps further additions from wrapping the 64-bit
    // total back to a small number.
    if (total >> 32) break;
  }
  if (total >> 32) return fail("kernel {}: Workgroup memory size overflows u32", kernel);
  return static_cast<std::uint32_t>(total);
}

Result<std::uint32_t> spv_workgroup_bytes(std::span<const SpirvModule> table, std::string_view kernel,
                                          std::span<const std::uint32_t> values, const DeviceSpec& device) {
  std::shared_ptr<const SpirvModuleInfo> info;
  {
    ModuleCache& cache = module_cache();
    std::lock_guard lock(cache.mu);
    if (auto it = cache.walked.find(std::string(kernel)); it != cache.walked.end()) info = it->second;
  }
  // The module is looked up and walked without the lock, so a slow walk does not hold up other
  // kernels. Two threads may walk the same kernel at once; the later store replaces an equal
  // result. A failed walk is not cached and is tried again on the next call.
  if (!info) {
    const SpirvModule* mod = find_module(table, kernel);
    if (!mod) return fail("no Vulkan kernel {}", kernel);
    auto walked = spv_walk(mod->bytes);
    if (!walked) return std::unexpected(std::move(walked).error().context(fmt::format("kernel {}", kernel)));
    info = std::make_shared<const SpirvModuleInfo>(std::move(*walked));
    ModuleCache& cache = module_cache();
    std::lock_guard lock(cache.mu);
    cache.walked[std::string(kernel)] = info;
  }
  return spv_sum_workgroup(*info, kernel, spv_spec_map(values, device));
}

Result<std::uint32_t> spv_workgroup_bytes(std::string_view kernel, std::span<const std::uint32_t> values,
                                          const DeviceSpec& device) {
  return spv_workgroup_bytes(vk_module_table(), kernel, values, device);
}

Result<std::uint32_t> spv_shared_memory(std::span<const SpirvModule> table, std::string_view kernel,
                                        std::span<const std::uint32_t> values, const DeviceSpec& device,
                                        std::uint32_t limit) {
  const std::uint32_t bytes = TRY(spv_workgroup_bytes(table, kernel, values, device));
  // A need equal to the limit still passes.
  if (bytes <= limit) return bytes;
  return fail(
      "vulkan: kernel {} with specialization [[{}]] needs {} bytes of shared memory; this device allows {} "
      "(maxComputeSharedMemorySize). If the card really has more (the AMD Windows driver reports 32768 on a 9070 "
      "XT), set TORVEX_VK_SMEM_LIMIT=49152; no kernel needs more",
      kernel, fmt::join(values, ", "), bytes, limit);
}

// ---- Preflight

std::uint32_t ggml_id_of(QuantType t) {
  // Searches the mapping backwards by trying ids 0 to 255 and taking the first that yields `t`; if
  // none does, the result is 0.
  for (std::uint32_t id = 0; id < 256; ++id) {
    auto q = quant_type_from_ggml(id);
    if (q && *q == t) return id;
  }
  return 0;
}

std::uint32_t bytes_per_256(QuantType t) { return static_cast<std::uint32_t>(row_bytes(t, 256)); }

TypeConstants type_constants(QuantType t, bool llama_numerics, std::uint64_t table_addr) {
  // These five values become specialization ids 0 to 4, so their order must match what the kernels
  // expect. The 64-bit table address is split into its low and then its high half: 0x100000010
  // becomes 0x10 and 1.
  return TypeConstants{{llama_numerics ? 1u : 0u, ggml_id_of(t), bytes_per_256(t),
                        static_cast<std::uint32_t>(table_addr), static_cast<std::uint32_t>(table_addr >> 32)}};
}

Result<std::vector<KernelVariant>> preflight_pairs(std::span<const std::uint8_t> types, const PreflightCaps& caps) {
  std::vector<KernelVariant> out;
  auto add = [&](std::string_view name, const TypeConstants& tc, std::initializer_list<std::uint32_t> more) {
    KernelVariant v{std::string(name), std::vector<std::uint32_t>(tc.values, tc.values + 5)};
    v.values.insert(v.values.end(), more);
    // A variant already in the list is dropped, so a type that occurs twice in `types` adds
    // nothing the second time. The linear search keeps the order of first appearance.
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  };
  auto float_gemms = [&](const TypeConstants& tc) {
    if (caps.coop_f16) {
      add("gemm_f", tc, {});
      add("gemm_fs", tc, {});
    } else {
      add("gemm_f_dp", tc, {});
    }
  };
  for (std::uint8_t code : types) {
    if (code >= kQuantTypeCount) return fail("unknown weight type code {}", code);
    const QuantType t = static_cast<QuantType>(code);
    const TypeConstants tc = type_constants(t, caps.llama_numerics, caps.table_addr);
    // Float types take only the float kernels and leave the loop body early. With coop_f16 one
    // such type yields 2 + 8 + 1 = 11 variants, and without it 10.
    if (gpu_float_input_type(t)) {
      float_gemms(tc);
      for (std::uint32_t r = 1; r <= 4; ++r) {
        add("gemv_f", tc, {r, 32});
        add("gemv_f", tc, {r, 256});
      }
      add("moe_gemv_f", tc, {});
      continue;
    }
    // The float matrix kernels are listed for a quantized type only when the integer path does not
    // apply, either because the device lacks it or because mmq_for_type rejects the type.
    const bool int8 = (caps.int8_coop_k != 0 || caps.int8_dot) && mmq_for_type(t);
    if (!int8) float_gemms(tc);
    if (caps.int8_coop_k == 16) {
      add("gemmi_16", tc, {});
      add("gemmi_s_16", tc, {});
    } else if (caps.int8_coop_k == 32) {
      add("gemmi", tc, {});
      add("gemmi_s", tc, {});
    } else if (caps.int8_dot) {
      add("gemmi_dp", tc, {});
    }
    for (std::uint32_t r = 1; r <= 4; ++r) add("gemv_q", tc, {r});
    // The extra value follows the five type constants and so becomes specialization id 5. Each
    // listed number is a variant of its own and is checked separately.
    for (std::uint32_t r : {1u, 4u, 8u, 17u}) add("moe_gemv_q", tc, {r});
    add("moe_down_combine", tc, {});
    add("dequant", tc, {});
  }
  return out;
}

Result<void> run_preflight(std::span<const SpirvModule> table, std::span<const std::uint8_t> types,
                           const PreflightCaps& caps, const DeviceSpec& device, std::uint32_t limit, bool verbose,
                           void (*emit)(std::string_view line)) {
  const auto start = std::chrono::steady_clock::now();
  const std::vector<KernelVariant> pairs = TRY(preflight_pairs(types, caps));
  std::uint32_t largest = 0;
  std::string largest_name;
  std::size_t count = 0;
  for (const KernelVariant& v : pairs) {
    // The first variant that does not fit ends the preflight with its error, and the summary line
    // is then not emitted.
    const std::uint32_t bytes = TRY(spv_shared_memory(table, v.name, v.values, device, limit));
    ++count;
    if (verbose) emit(fmt::format("vulkan: preflight {} [{}]: {} bytes", v.name, fmt::join(v.values, ", "), bytes));
    // The test for the first variant makes sure that a name is set even if no variant uses shared
    // memory.
    if (count == 1 || bytes > largest) {
      largest = bytes;
      largest_name = v.name;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  emit(fmt::format(
      "vulkan: shared-memory preflight: {} (kernel, specialization) pairs checked, largest {} bytes ({}) of {} "
      "allowed, {:.1f} ms",
      count, largest, largest_name, limit, ms));
  return {};
}

}  // namespace torvex::vulkan

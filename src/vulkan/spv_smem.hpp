// Shared-memory sizing of SPIR-V compute modules: a walk of a module's
// types, constants and Workgroup variables, the evaluation of
// specialisation-dependent array lengths, the limit test pipelines pass
// before they are created, and the preflight of every GEMM, GEMV and
// dequantisation variant a model's weight types need.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "quant/quant_type.hpp"
#include "vulkan/modules.hpp"

namespace torvex::vulkan {

struct SpirvInstr {
  std::uint32_t at = 0;     // index of the instruction's first word
  std::uint32_t words = 0;  // word count
  std::uint32_t opcode = 0;
};

struct SpirvModuleInfo {
  std::vector<std::uint32_t> words;
  std::unordered_map<std::uint32_t, SpirvInstr> types;
  std::unordered_map<std::uint32_t, SpirvInstr> constants;
  std::unordered_map<std::uint32_t, std::uint32_t> spec_ids;  // id -> constant id
  std::vector<std::uint32_t> workgroup_vars;                  // pointer type ids, module order
};

using SpecMap = std::map<std::uint32_t, std::uint32_t>;

// The constants every pipeline receives besides the caller's values:
// 12 subgroup size, 13 amd, 14 subgroup64, 15 kv_k, 16 kv_v.
struct DeviceSpec {
  std::uint32_t subgroup_size = 32;
  std::uint32_t amd = 0;
  std::uint32_t subgroup64 = 0;
  std::uint32_t kv_k = 0;
  std::uint32_t kv_v = 0;
};

// Walks a module (no kernel context added).
Result<SpirvModuleInfo> spv_walk(std::span<const std::uint8_t> bytes);
// The caller's values as constants 0.., then 12 to 16 from the device.
SpecMap spv_spec_map(std::span<const std::uint32_t> values, const DeviceSpec& device);
Result<std::uint32_t> spv_eval_constant(const SpirvModuleInfo& m, std::uint32_t id, const SpecMap& spec);
// (size, alignment) in bytes.
Result<std::pair<std::uint64_t, std::uint64_t>> spv_type_size(const SpirvModuleInfo& m, std::uint32_t id,
                                                              const SpecMap& spec);
// Sum of the Workgroup variables of a walked module.
Result<std::uint32_t> spv_sum_workgroup(const SpirvModuleInfo& m, std::string_view kernel, const SpecMap& spec);

// The module of `kernel` in `table` (walked once per process and kept in
// the process-wide cache), sized with `values`.
Result<std::uint32_t> spv_workgroup_bytes(std::span<const SpirvModule> table, std::string_view kernel,
                                          std::span<const std::uint32_t> values, const DeviceSpec& device);
// The same against the product table.
Result<std::uint32_t> spv_workgroup_bytes(std::string_view kernel, std::span<const std::uint32_t> values,
                                          const DeviceSpec& device);
// The bytes when at most `limit`, else the overflow error naming the remedy.
Result<std::uint32_t> spv_shared_memory(std::span<const SpirvModule> table, std::string_view kernel,
                                        std::span<const std::uint32_t> values, const DeviceSpec& device,
                                        std::uint32_t limit);

// ---- Preflight

// The five type constants of a typed pipeline.
struct TypeConstants {
  std::uint32_t values[5];
};
// GGML type id of a weight type (the smallest id that maps to it).
std::uint32_t ggml_id_of(QuantType t);
// Bytes per 256 values of a weight type.
std::uint32_t bytes_per_256(QuantType t);
TypeConstants type_constants(QuantType t, bool llama_numerics, std::uint64_t table_addr);

struct PreflightCaps {
  bool coop_f16 = false;
  std::uint32_t int8_coop_k = 0;
  bool int8_dot = false;
  bool llama_numerics = false;
  std::uint64_t table_addr = 0;
};
struct KernelVariant {
  std::string name;
  std::vector<std::uint32_t> values;
  bool operator==(const KernelVariant&) const = default;
};
// The (kernel, values) pairs of the weight-type codes, in order, without
// repeats. An unknown code is an error.
Result<std::vector<KernelVariant>> preflight_pairs(std::span<const std::uint8_t> types, const PreflightCaps& caps);

// Sizes every pair against `limit`; with `verbose` a line per pair; then the
// summary line. Lines go through `emit` (already stamped by the caller's
// choice).
Result<void> run_preflight(std::span<const SpirvModule> table, std::span<const std::uint8_t> types,
                           const PreflightCaps& caps, const DeviceSpec& device, std::uint32_t limit, bool verbose,
                           void (*emit)(std::string_view line));

}  // namespace torvex::vulkan

// The Vulkan operations as pure plans: each operation's argument checks, its
// pipeline choice, specialisation constants, workgroup counts and push
// constants, computed from the device facts without touching the device.
// The back end records a plan's dispatches in order; a plan that fails
// records nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "quant/quant_type.hpp"
#include "vulkan/device.hpp"
#include "vulkan/spv_smem.hpp"

namespace torvex::vulkan {

// What the plans read of a device and its back-end object.
struct PlanFacts {
  bool llama_numerics = false;
  std::uint32_t int8_coop_k = 0;  // 0, 16 or 32
  bool coop_f16 = false;
  bool int8_dot = false;
  bool turbo_kv = false;  // a turbo mode in the key or value cache
  std::uint64_t table_addr = 0;  // the lookup-table blob
  std::uint64_t xq_addr = 0;     // the 4 MiB quantised-input buffer
};

inline constexpr std::uint64_t kXqBytes = 4ull << 20;
inline constexpr std::uint64_t kMaxGemvInputs = 17;

struct Dispatch {
  std::string_view pipeline;
  std::vector<std::uint32_t> constants;
  std::array<std::uint64_t, 3> groups{1, 1, 1};
  std::vector<PushArg> push;
};
using Plan = std::vector<Dispatch>;

// ---- Weight types

// The values of one encoding block.
std::uint32_t block_length(QuantType t);
// The column multiple of a one-row product: 256 under reference numerics,
// else the type's block length.
std::uint32_t gemv_granule(QuantType t, bool llama_numerics);
// The types whose encodings the shaders decode. The trellis types are
// refused by every typed plan for want of their codebook, the others with
// "{} weights have no Vulkan decoder yet".
bool vk_decodes(QuantType t);
// The five constants every typed pipeline receives first (spv_smem's
// type_constants over the plan's facts).
std::array<std::uint32_t, 5> type_constants(const PlanFacts& f, QuantType t);

// ---- Products

Plan plan_quant_xq(const PlanFacts& f, DevAddr x, std::uint64_t x_stride, std::uint64_t cols, std::uint64_t n,
                   DevAddr out);
// One-row products over n inputs (1 to 17); xq, when not 0, holds the inputs
// already quantised.
Result<Plan> plan_gemv(const PlanFacts& f, const DeviceMatrix& m, DevAddr x, std::uint64_t x_stride, DevAddr xq,
                       DevAddr y, std::uint64_t y_stride, std::uint64_t n);
Result<Plan> plan_gemv_pair(const PlanFacts& f, const DeviceMatrix& m1, const DeviceMatrix& m2, DevAddr x,
                            std::uint64_t x_stride, DevAddr xq, DevAddr y1, DevAddr y2, std::uint64_t n);
// Only the listed rows (u32 indices at `rows`; their count is the u32 at
// `count` on the device, at most the matrix's rows).
Result<Plan> plan_gemv_rows_n(const PlanFacts& f, const DeviceMatrix& m, DevAddr x, std::uint64_t x_stride, DevAddr xq,
                              DevAddr rows, DevAddr count, DevAddr y, std::uint64_t n);
// Whether moe_down_combine runs as one fused dispatch: one token (or none),
// at most 32 experts, int8 inputs given, whole 256-value rows of an int8
// type.
bool fused_down_combine(QuantType t, std::uint64_t cols, DevAddr xq, std::uint64_t k, std::uint64_t tokens);
// The fused routed-expert down products and combine of one token.
Result<Plan> plan_moe_down_combine(const PlanFacts& f, QuantType t, std::uint64_t rows, std::uint64_t cols, DevAddr w,
                                   std::uint64_t stride, DevAddr ids, DevAddr xq, DevAddr x, DevAddr cw,
                                   std::uint64_t k, DevAddr sh, DevAddr sg, DevAddr mb, std::uint64_t y_off,
                                   DevAddr step, DevAddr cmb, std::uint64_t tokens);
Result<Plan> plan_moe_gemv(const PlanFacts& f, QuantType t, std::uint64_t rows, std::uint64_t cols, DevAddr w,
                           std::uint64_t stride, DevAddr ids, std::uint64_t slots, DevAddr x, std::uint64_t x_stride,
                           std::uint64_t xg, DevAddr y, const std::optional<MoePair>& pair, DevAddr xq);
Result<Plan> plan_dequant(const PlanFacts& f, const DeviceMatrix& m, std::uint64_t nrows, DevAddr out);

// ---- Many-row products

struct GemmArgs {
  QuantType type = QuantType::F32;
  std::uint64_t rows = 0, cols = 0;
  DevAddr tiles = 0;
  std::uint64_t ntiles = 0;
  DevAddr weight = 0;
  std::uint64_t nd = 0;
  DevAddr x = 0;
  std::uint64_t x_stride = 0, x_rows = 0;
  DevAddr xrow = 0, y = 0;
  std::uint64_t y_stride = 0;
  std::uint32_t flags = 0;
  float sc = 1.0f;
};

enum class GemmPath { Float, Int8Coop, Int8Dot };

struct GemmChoice {
  GemmPath path = GemmPath::Float;
  bool small = false;  // the 32-position variant over (tiles_x, ceil(nd / 32))
  bool split = false;  // the split-K variant (int8 on cooperative matrices, few positions)
  std::uint32_t ks = 1;
  std::uint32_t tile = 0;  // split-K position tile (32 or 64)
};

// The small activation slot serves at most 17 rows of at most 1 MiB.
bool gemm_small_slot(std::uint64_t x_rows, std::uint64_t cols);
// Whether an int8 copy of x is wanted at all (the type and cols allow it).
bool gemm_int8_type(QuantType t, std::uint64_t cols);
// The path of a GEMM: `cached` says a matching int8 copy exists and may be
// reused, `in_parallel` that recording runs inside a parallel closure.
Result<GemmChoice> choose_gemm(const PlanFacts& f, const GemmArgs& a, bool cached, bool in_parallel);
// The dispatches of a choice. `copy` is the q8 copy (int8 paths), `split` the
// split-K scratch (split with ks >= 2). The quantisation itself is
// plan_quant_q8's.
Plan plan_gemm(const PlanFacts& f, const GemmArgs& a, const GemmChoice& c, DevAddr copy, DevAddr split);
Plan plan_quant_q8(const PlanFacts& f, DevAddr x, std::uint64_t x_stride, std::uint64_t cols, std::uint64_t x_rows,
                   DevAddr copy);
// Bytes of the q8 copy of rows of cols values.
inline std::uint64_t q8_copy_bytes(std::uint64_t rows, std::uint64_t cols) { return rows * (cols + cols / 8 + cols / 4); }

inline constexpr std::uint64_t kSplitKBytes = 7ull << 20;

// ---- Decode attention

struct AttnDecodeArgs {
  DevAddr q = 0, kc = 0, vc = 0, qg = 0, out = 0, part = 0, step = 0;
  std::uint64_t nh = 0, nkv = 0, hd = 0;
  float scale = 1.0f;
  std::int32_t gq_min = 0;
  std::uint64_t nt = 0;
  DevAddr xq = 0, sel = 0;
  std::int32_t sst = 0;
  DevAddr sink = 0;
  std::int32_t win = 0;
  DevAddr kvt = 0;
  std::uint64_t ns = 0;  // splits of the partials layout
  std::uint32_t kv_k = 0, kv_v = 0;  // the caches' modes
};

// The query heads one grouped workgroup serves: 8, 4, 2 or 1.
std::uint32_t attn_group(std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd);
// Bytes of the partials of a decode: nt * ns * nh * (hd + 2) floats.
inline std::uint64_t attn_part_bytes(const AttnDecodeArgs& a) { return a.nt * a.ns * a.nh * (a.hd + 2) * 4; }
// The split dispatches (per-head below gq_min positions, grouped from
// gq_min on) and the merge; nothing for nt = 0 or nh = 0.
Result<Plan> plan_attn_decode(const PlanFacts& f, const AttnDecodeArgs& a);

// ---- Prompt attention

struct AttnPrefillArgs {
  DevAddr q = 0, kc = 0, vc = 0, qg = 0, out = 0, step = 0;
  std::uint64_t t = 0, nh = 0, nkv = 0, hd = 0;
  float scale = 1.0f;
  DevAddr qm = 0;
  std::uint32_t mw = 0;
  DevAddr sink = 0;
  std::int32_t win = 0;
};

// The work budget of one submission (query rows times key positions):
// `text` is TORVEX_VK_ATTN_BUDGET when set (a decimal integer, an optional
// "+"; 0 means no splitting); any other text keeps the default, eight times
// larger on f16 cooperative matrices outside reference numerics.
std::uint64_t attn_budget(const PlanFacts& f, const std::optional<std::string>& text);
// The rows of one chunk over `pos` cached positions: every row with budget
// 0, else budget / (pos + rows), at least 1 and at most the rows.
std::uint64_t attn_chunk_rows(std::uint64_t budget, std::uint64_t pos, std::uint64_t rows);

struct PrefillPlan {
  Plan chunks;         // one dispatch a chunk, in row order
  bool submit = false;  // the rows were split: submit after every chunk
};
// `tiled` is the device's tiled-prefill choice, `pos` the cached position
// count read from step. Nothing for T = 0.
Result<PrefillPlan> plan_attn_prefill(const PlanFacts& f, bool tiled, const AttnPrefillArgs& a, std::uint64_t pos,
                                      std::uint64_t budget);
// The argument checks alone, made before step is read.
Result<void> check_attn_prefill(const AttnPrefillArgs& a);

// ---- Selected-key attention

// Query t over its own f16 cache cells idx[t * ns ...] (cnt[t] of them):
// one workgroup a token and K/V head, 32 invocations a query head.
Result<Plan> plan_attn_sel(DevAddr q, DevAddr kc, DevAddr vc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t nt,
                           std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, std::int32_t ns, float scale);

// ---- Vision attention

// Every one of n query rows over all n keys; `scalar` is TORVEX_VIT_SCALAR
// being set (no cooperative matrices).
Result<Plan> plan_vit_attn(const PlanFacts& f, bool scalar, DevAddr q, DevAddr k, DevAddr v, DevAddr out,
                           std::uint64_t n, std::uint64_t nh, std::uint64_t hd, float scale);

}  // namespace torvex::vulkan

/*
 * Turns each tensor operation into a plan: an ordered list of dispatches, each with a kernel name,
 * specialization constants, a workgroup grid and push constants. Nothing is recorded here; the
 * functions only compute from their arguments and from PlanFacts, which carries the device
 * features, the numerics mode and the address of the shared quantized-input buffer. Most planners
 * check shape and weight type first, then pick a float or quantized kernel and size its grid. The
 * order within a plan matters, because a dispatch that quantizes or splits work comes before the
 * one that reads its output. Large matrix products take two steps: choose_gemm settles the path,
 * and plan_gemm turns that choice into dispatches.
 */
#include "vulkan/plans.hpp"

#include <algorithm>
#include <charconv>

#include "backend/kernel_names.hpp"
#include "quant/dequant.hpp"

namespace torvex::vulkan {

namespace {

// Rounds up so a partly filled workgroup is still dispatched: 65 rows at 64 per group give 2, and
// 0 rows give 0. The divisor must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

Result<void> check_decodes(QuantType t) {
  TRY(require_decodable(t));  // the trellis types: no codebook in this build
  if (!vk_decodes(t)) return fail("{} weights have no Vulkan decoder yet", quant_type_name(t));
  return {};
}

// Zero columns are refused here as well, which lets later code divide by the column count.
Result<void> check_granule(QuantType t, std::uint64_t cols, std::uint32_t granule) {
  if (cols == 0 || cols % granule != 0)
    return fail("{} tensor with {} columns: GEMV needs a multiple of {}", quant_type_name(t), cols, granule);
  return {};
}

// The five type constants come first, so extra values start at constant id 5. The order of the
// extras is part of the contract with the kernel, since vk_pipeline assigns ids by position.
std::vector<std::uint32_t> typed(const PlanFacts& f, QuantType t, std::initializer_list<std::uint32_t> more = {}) {
  const auto c = type_constants(f, t);
  std::vector<std::uint32_t> v(c.begin(), c.end());
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

// "gemv_q" over one matrix or a fused pair, or a row list.
Dispatch gemv_q(const PlanFacts& f, QuantType t, std::uint64_t n, std::uint64_t out_rows, DevAddr w, DevAddr xq,
                DevAddr y, DevAddr w2, DevAddr y2, DevAddr row_list, std::uint64_t y_stride, std::uint64_t rows,
                std::uint64_t rows2, std::uint64_t cols, float sc, float sc2) {
  return {"gemv_q",
          typed(f, t, {u32(n)}),
          {ceil_div(out_rows, 8), 1, 1},
          {push_u64(w), push_u64(xq), push_u64(y), push_u64(w2), push_u64(y2), push_u64(row_list),
           push_u32(u32(y_stride)), push_u32(u32(rows)), push_u32(u32(rows2)), push_u32(u32(cols)), push_f32(sc),
           push_f32(sc2)}};
}

}  // namespace

// ---- Weight types

std::uint32_t block_length(QuantType t) {
  switch (t) {
    case QuantType::F32:
    case QuantType::F16:
    case QuantType::BF16:
    case QuantType::F8E4M3:
    case QuantType::Q4_0:
    case QuantType::Q4_1:
    case QuantType::Q5_0:
    case QuantType::Q5_1:
    case QuantType::Q8_0:
    case QuantType::Q8_1:
    case QuantType::IQ4NL:
    case QuantType::MXFP4: return 32;
    case QuantType::Q2_0:
    case QuantType::NVFP4: return 64;
    case QuantType::Q1_0:
    case QuantType::PQ2_0:
    case QuantType::PTQ1_0:
    case QuantType::PTQ1R:
    case QuantType::TQ2T:
    case QuantType::TQK6:
    case QuantType::TQK7: return 128;
    default: return 256;
  }
}

// Llama numerics raises the requirement to 256 columns for every type: a Q8_0 matrix with 96
// columns passes the normal rule of 32 but fails in that mode.
std::uint32_t gemv_granule(QuantType t, bool llama_numerics) { return llama_numerics ? 256 : block_length(t); }

// Only listed types are accepted, so a new quantization type is refused until it is added here.
bool vk_decodes(QuantType t) {
  switch (t) {
    case QuantType::F32:
    case QuantType::F16:
    case QuantType::BF16:
    case QuantType::Q4_0:
    case QuantType::Q4_1:
    case QuantType::Q5_0:
    case QuantType::Q5_1:
    case QuantType::Q8_0:
    case QuantType::Q2K:
    case QuantType::Q3K:
    case QuantType::Q4K:
    case QuantType::Q5K:
    case QuantType::Q6K:
    case QuantType::IQ4NL:
    case QuantType::IQ4XS:
    case QuantType::IQ1S:
    case QuantType::IQ1M:
    case QuantType::IQ2XXS:
    case QuantType::IQ2XS:
    case QuantType::IQ2S:
    case QuantType::IQ3XXS:
    case QuantType::IQ3S:
    case QuantType::Q2_0:
    case QuantType::TQ1_0:
    case QuantType::PTQ1_0:
    case QuantType::TQ2_0:
    case QuantType::F8E4M3:
    case QuantType::MXFP4:
    case QuantType::NVFP4: return true;
    default: return false;
  }
}

std::array<std::uint32_t, 5> type_constants(const PlanFacts& f, QuantType t) {
  const TypeConstants c = type_constants(t, f.llama_numerics, f.table_addr);
  return {c.values[0], c.values[1], c.values[2], c.values[3], c.values[4]};
}

// ---- Products

Plan plan_quant_xq(const PlanFacts& f, DevAddr x, std::uint64_t x_stride, std::uint64_t cols, std::uint64_t n,
                   DevAddr out) {
  return {{"quant_xq",
           {f.llama_numerics ? 1u : 0u},
           {ceil_div(cols, 256), n, 1},
           {push_u64(x), push_u64(out), push_u64(0), push_u32(u32(x_stride)), push_u32(u32(cols))}}};
}

// Plans a matrix times n input vectors. Float weights read x directly, while quantized weights
// read the quantized copy. A zero xq means that copy must be made first, and a nonzero one must
// already hold this x, as x itself is then not read.
Result<Plan> plan_gemv(const PlanFacts& f, const DeviceMatrix& m, DevAddr x, std::uint64_t x_stride, DevAddr xq,
                       DevAddr y, std::uint64_t y_stride, std::uint64_t n) {
  if (n < 1 || n > kMaxGemvInputs) return fail("gemvn: {} inputs (1 to {})", n, kMaxGemvInputs);
  TRY(check_granule(m.type, m.cols, gemv_granule(m.type, f.llama_numerics)));
  TRY(check_decodes(m.type));
  if (gpu_float_input_type(m.type)) {
    // Matrices under 4096 rows get one workgroup per row with 32 threads, larger ones 256 threads
    // for eight rows: 4095 rows make 4095 groups, 4096 rows make 512. The thread count is also a
    // constant of the kernel, so it has to agree with the grid.
    const std::uint32_t threads = m.rows < 4096 ? 32 : 256;
    return Plan{{"gemv_f",
                 typed(f, m.type, {u32(n), threads}),
                 {threads == 32 ? m.rows : ceil_div(m.rows, 8), 1, 1},
                 {push_u64(m.data), push_u64(x), push_u64(y), push_u32(u32(x_stride)), push_u32(u32(y_stride)),
                  push_u32(u32(m.cols)), push_u32(u32(m.rows)), push_f32(m.scale)}}};
  }
  Plan plan;
  if (!xq) {
    // The quantized copy is budgeted at nine bytes for eight values, so one row of 4096 columns
    // takes 4608 bytes. The buffer is shared by all plans that use f.xq_addr, so a later plan
    // overwrites the contents.
    if (m.cols * n * 9 / 8 > kXqBytes)
      return fail("gemv: {} x {} inputs do not fit the quantized-x buffer", n, m.cols);
    plan = plan_quant_xq(f, x, x_stride, m.cols, n, f.xq_addr);
    xq = f.xq_addr;
  }
  plan.push_back(gemv_q(f, m.type, n, m.rows, m.data, xq, y, 0, 0, 0, y_stride, m.rows, 0, m.cols, m.scale, 1.0f));
  return plan;
}

Result<Plan> plan_gemv_pair(const PlanFacts& f, const DeviceMatrix& m1, const DeviceMatrix& m2, DevAddr x,
                            std::uint64_t x_stride, DevAddr xq, DevAddr y1, DevAddr y2, std::uint64_t n) {
  // Two matrices can share one dispatch only with equal type and width and quantized weights.
  // Otherwise two separate plans are joined in order. With no xq each half quantizes x into the
  // same buffer just before using it, so the halves must not be interleaved.
  if (m1.type != m2.type || m1.cols != m2.cols || gpu_float_input_type(m1.type)) {
    Plan plan = TRY(plan_gemv(f, m1, x, x_stride, xq, y1, m1.rows, n));
    Plan second = TRY(plan_gemv(f, m2, x, x_stride, xq, y2, m2.rows, n));
    plan.insert(plan.end(), second.begin(), second.end());
    return plan;
  }
  if (n < 1 || n > kMaxGemvInputs) return fail("gemvq2: {} inputs (1 to {})", n, kMaxGemvInputs);
  TRY(check_granule(m1.type, m1.cols, gemv_granule(m1.type, f.llama_numerics)));
  TRY(check_decodes(m1.type));
  Plan plan;
  if (!xq) {
    if (m1.cols * n * 9 / 8 > kXqBytes)
      return fail("gemvq2: {} x {} inputs do not fit the quantized-x buffer", n, m1.cols);
    plan = plan_quant_xq(f, x, x_stride, m1.cols, n, f.xq_addr);
    xq = f.xq_addr;
  }
  // The grid covers the rows of both matrices as one range. The row counts are pushed separately
  // so the kernel can tell which matrix and output a row belongs to, and each matrix keeps its own
  // scale.
  plan.push_back(gemv_q(f, m1.type, n, m1.rows + m2.rows, m1.data, xq, y1, m2.data, y2, 0, m1.rows, m1.rows, m2.rows,
                        m1.cols, m1.scale, m2.scale));
  return plan;
}

// Multiplies only the rows named in a list on the device. Float weights are refused, because
// gemv_q is the kernel that takes a row list.
Result<Plan> plan_gemv_rows_n(const PlanFacts& f, const DeviceMatrix& m, DevAddr x, std::uint64_t x_stride, DevAddr xq,
                              DevAddr rows, DevAddr count, DevAddr y, std::uint64_t n) {
  if (gpu_float_input_type(m.type)) return fail("gemv_rows: float weights unsupported");
  if (n < 1 || n > kMaxGemvInputs) return fail("gemv_rows_n: {} inputs (1 to {})", n, kMaxGemvInputs);
  TRY(check_granule(m.type, m.cols, gemv_granule(m.type, f.llama_numerics)));
  TRY(check_decodes(m.type));
  Plan plan;
  if (!xq) {
    if (m.cols * n * 9 / 8 > kXqBytes) return fail("gemv_rows: {} x {} do not fit quantized-x buffer", n, m.cols);
    plan = plan_quant_xq(f, x, x_stride, m.cols, n, f.xq_addr);
    xq = f.xq_addr;
  }
  // The count is a device word: the grid covers a list as long as the
  // matrix, the kernel reads the count (second-output slot) for the rows it
  // serves and the output stride.
  plan.push_back(gemv_q(f, m.type, n, m.rows, m.data, xq, y, 0, count, rows, 0, m.rows, 0, m.cols, m.scale, 1.0f));
  return plan;
}

// Plans products where each slot picks its matrix through ids, with the matrices stride apart.
// Every xg slots share one input row, so 24 slots in groups of 8 mean 3 inputs. The slot count
// must divide evenly.
Result<Plan> plan_moe_gemv(const PlanFacts& f, QuantType t, std::uint64_t rows, std::uint64_t cols, DevAddr w,
                           std::uint64_t stride, DevAddr ids, std::uint64_t slots, DevAddr x, std::uint64_t x_stride,
                           std::uint64_t xg, DevAddr y, const std::optional<MoePair>& pair, DevAddr xq) {
  if (xg == 0 || slots % xg != 0) return fail("moe_gemv: {} slots in groups of {}", slots, xg);
  const std::uint64_t ntok = slots / xg;
  TRY(check_granule(t, cols, gemv_granule(t, f.llama_numerics)));
  TRY(check_decodes(t));
  // A second set of weights and outputs doubles the z dimension of the grid instead of adding a
  // dispatch. Without a pair its addresses are pushed as zero.
  const std::uint64_t z = pair ? 2 : 1;
  const DevAddr w2 = pair ? pair->w2 : 0, y2 = pair ? pair->y2 : 0;
  if (gpu_float_input_type(t)) {
    return Plan{{"moe_gemv_f",
                 typed(f, t),
                 {rows, slots, z},
                 {push_u64(w), push_u64(ids), push_u64(x), push_u64(y), push_u64(stride), push_u64(w2), push_u64(y2),
                  push_u32(u32(x_stride)), push_u32(u32(rows)), push_u32(u32(cols)), push_u32(u32(xg))}}};
  }
  Plan plan;
  if (!xq) {
    if (cols * ntok * 9 / 8 > kXqBytes)
      return fail("moe_gemv: {} x {} inputs do not fit the quantized-x buffer", ntok, cols);
    plan = plan_quant_xq(f, x, x_stride, cols, ntok, f.xq_addr);
    xq = f.xq_addr;
  }
  // Input counts are rounded up to a few constants, so that only four pipelines per type are
  // needed: 1 stays 1, 3 becomes 4, 6 becomes 8, and 9 or more use 17. The true count is pushed as
  // well.
  const std::uint32_t bucket = ntok < 2 ? 1 : ntok < 5 ? 4 : ntok < 9 ? 8 : 17;
  // With a single input and narrow rows, one workgroup takes several times the usual eight rows:
  // 1024 columns give a factor of 4, hence 32 rows per group. The factor is pushed too, so grid
  // and kernel agree.
  const std::uint64_t rpw = ntok <= 1 && cols <= 4096 ? std::max<std::uint64_t>(4096 / cols, 1) : 1;
  plan.push_back({"moe_gemv_q",
                  typed(f, t, {bucket}),
                  {ceil_div(rows, 8 * rpw), slots, z},
                  {push_u64(w), push_u64(ids), push_u64(xq), push_u64(y), push_u64(stride), push_u64(w2), push_u64(y2),
                   push_u32(u32(rows)), push_u32(u32(cols)), push_u32(u32(xg)), push_u32(u32(ntok)),
                   push_u32(u32(rpw))}});
  return plan;
}

// Tells whether the fused kernel applies: at most 32 experts and one token, columns in whole
// blocks of 256, quantized weights and an input that is already quantized. plan_moe_down_combine
// fails when this is false, so callers should ask first.
bool fused_down_combine(QuantType t, std::uint64_t cols, DevAddr xq, std::uint64_t k, std::uint64_t tokens) {
  return k <= 32 && cols % 256 == 0 && cols > 0 && xq != 0 && tokens <= 1 && !gpu_float_input_type(t);
}

Result<Plan> plan_moe_down_combine(const PlanFacts& f, QuantType t, std::uint64_t rows, std::uint64_t cols, DevAddr w,
                                   std::uint64_t stride, DevAddr ids, DevAddr xq, DevAddr x, DevAddr cw,
                                   std::uint64_t k, DevAddr sh, DevAddr sg, DevAddr mb, std::uint64_t y_off,
                                   DevAddr step, DevAddr cmb, std::uint64_t tokens) {
  if (!fused_down_combine(t, cols, xq, k, tokens))
    return fail("moe_down_combine: no fused form for {} columns, {} experts, {} tokens", cols, k, tokens);
  TRY(check_decodes(t));
  // Narrow matrices pack more rows into a workgroup, up to 8: 256 columns give 8, 512 give 4, and
  // 2048 or more give 1. The check above has already ruled out zero columns.
  const std::uint64_t h = cols <= 2048 ? std::min<std::uint64_t>(2048 / cols, 8) : 1;
  return Plan{{"moe_down_combine",
               typed(f, t),
               {ceil_div(rows, h), tokens, 1},
               {push_u64(w), push_u64(ids), push_u64(xq), push_u64(stride), push_u64(x), push_u64(cw), push_u64(sh),
                push_u64(sg), push_u64(mb), push_u64(step), push_u64(cmb), push_u32(u32(rows)), push_u32(u32(cols / 256)),
                push_u32(u32(tokens * k)), push_u32(u32(k)), push_u32(u32(y_off)), push_u32(u32(h))}}};
}

// Uses the block length and not the GEMV granule, so llama numerics does not tighten the column
// rule here. Shape and type are checked even when no rows are asked for, and then the plan is
// empty.
Result<Plan> plan_dequant(const PlanFacts& f, const DeviceMatrix& m, std::uint64_t nrows, DevAddr out) {
  TRY(check_granule(m.type, m.cols, block_length(m.type)));
  TRY(check_decodes(m.type));
  if (nrows == 0) return Plan{};
  return Plan{{"dequant",
               typed(f, m.type),
               {nrows, 1, 1},
               {push_u64(m.data), push_u64(out), push_u32(u32(m.cols)), push_f32(m.scale)}}};
}

// ---- Many-row products

bool gemm_small_slot(std::uint64_t x_rows, std::uint64_t cols) {
  return x_rows <= 17 && q8_copy_bytes(x_rows, cols) <= (1ull << 20);
}

bool gemm_int8_type(QuantType t, std::uint64_t cols) { return mmq_for_type(t) && cols % 128 == 0; }

// Picks the kernel family for a many-row product, and plan_gemm must get the same arguments
// together with the result. Every path needs columns in multiples of 64; the int8 paths need
// multiples of 128.
Result<GemmChoice> choose_gemm(const PlanFacts& f, const GemmArgs& a, bool cached, bool in_parallel) {
  if (a.cols == 0 || a.cols % 64 != 0)
    return fail("{} matrix with {} columns: GEMM needs a multiple of 64", quant_type_name(a.type), a.cols);
  TRY(check_decodes(a.type));
  GemmChoice c;
  // Making the int8 copy needs a dispatch that finishes before the product, and vk_dispatch puts
  // no barrier after it inside a parallel region. There the int8 paths are open only if the copy
  // is already cached.
  const bool int8_possible = gemm_int8_type(a.type, a.cols) && (cached || !in_parallel);
  if (int8_possible) {
    if (f.int8_coop_k != 0) c.path = GemmPath::Int8Coop;
    else if (f.int8_dot) c.path = GemmPath::Int8Dot;
  }
  const std::uint64_t tiles_x = ceil_div(a.rows, 64);
  // Few tiles and no tile list select the small-tile kernel. With 1024 rows there are 16 tiles
  // across, so 6 input tiles make 96 and qualify, while 7 make 112 and do not.
  if (!a.tiles && tiles_x * a.ntiles < 112 &&
      (c.path == GemmPath::Int8Coop || (c.path == GemmPath::Float && f.coop_f16)))
    c.small = true;
  // The split form can need a second dispatch that sums partial results, which relies on the
  // barrier left out in parallel regions. It replaces the small form, so that flag is cleared.
  if (c.path == GemmPath::Int8Coop && a.nd <= 64 && (a.flags & 8) && !a.tiles && !a.xrow && !in_parallel) {
    c.split = true;
    c.small = false;
    c.tile = a.nd <= 32 ? 32 : 64;
    const std::uint64_t t = tiles_x * ceil_div(a.nd, c.tile);
    std::uint64_t ks = 1;
    if (t <= 448) {
      // The columns are cut into ks slices to raise the number of workgroups to about 448, with at
      // most 8 slices and at least 256 columns in each. For 4096 rows, 64 inputs and 4096 columns
      // there are 64 tiles, so ks is min(8, 7, 16) = 7. A single slice means no split of the
      // columns.
      ks = std::min<std::uint64_t>({8, 448 / t, a.cols / 256});
      if (ks < 2) ks = 1;
    }
    c.ks = u32(ks);
  }
  return c;
}

// Builds the dispatches for a choice from choose_gemm. On the int8 paths the kernels read copy in
// place of a.x, and this plan does not fill it, so plan_quant_q8 or a cached copy must come first.
// The split buffer is used only when ks is above 1.
Plan plan_gemm(const PlanFacts& f, const GemmArgs& a, const GemmChoice& c, DevAddr copy, DevAddr split) {
  const std::uint64_t tiles_x = ceil_div(a.rows, 64);
  const std::uint64_t n64 = a.cols / 64;
  const std::uint32_t act = a.flags & 3;
  const std::vector<std::uint32_t> tc = typed(f, a.type);
  const std::array<std::uint64_t, 3> main_groups = {tiles_x, a.ntiles, 1};
  const std::array<std::uint64_t, 3> small_groups = {tiles_x, ceil_div(a.nd, 32), 1};
  Plan plan;
  if (c.path == GemmPath::Float) {
    const std::vector<PushArg> push = {push_u64(a.tiles), push_u64(a.weight), push_u64(a.x),
                                       push_u64(a.xrow),  push_u64(a.y),      push_u32(u32(a.nd)),
                                       push_u32(u32(a.x_stride)), push_u32(u32(a.y_stride)), push_u32(u32(a.rows)),
                                       push_u32(u32(n64)), push_u32(act),     push_f32(a.sc)};
    std::string_view name = !f.coop_f16 ? "gemm_f_dp" : c.small ? "gemm_fs" : "gemm_f";
    plan.push_back({name, tc, c.small ? small_groups : main_groups, push});
    // A tile list is sent to both the main and the small-tile kernel with the same grid and push
    // constants. choose_gemm never sets small together with a list, so the two names differ.
    if (a.tiles && f.coop_f16) plan.push_back({"gemm_fs", tc, main_groups, push});
    return plan;
  }
  auto int8_push = [&](DevAddr y, std::uint64_t y_stride, std::uint32_t act_) {
    return std::vector<PushArg>{push_u64(a.tiles), push_u64(a.weight), push_u64(copy), push_u64(a.xrow),
                                push_u64(y),       push_u32(u32(a.nd)), push_u32(u32(y_stride)),
                                push_u32(u32(a.rows)), push_u32(u32(n64)), push_u32(act_), push_f32(a.sc)};
  };
  if (c.split) {
    const bool k16 = f.int8_coop_k == 16;
    const std::string_view name = c.tile == 32 ? (k16 ? "gemmi_s_16" : "gemmi_s") : (k16 ? "gemmi_s2_16" : "gemmi_s2");
    const std::uint64_t gy = ceil_div(a.nd, c.tile);
    if (c.ks == 1) {
      plan.push_back({name, tc, {tiles_x, gy, 1}, int8_push(a.y, a.y_stride, act)});
      return plan;
    }
    // Partial results are written densely, with a.rows as the stride and no activation. gemm_red
    // then adds the slices, and only there are the activation and the caller's stride applied,
    // since an activation on partial sums would give a different result.
    plan.push_back({name, tc, {tiles_x, gy, c.ks}, int8_push(split, a.rows, 0)});
    plan.push_back({"gemm_red",
                    {},
                    {ceil_div(a.nd * a.rows, 256), 1, 1},
                    {push_u64(split), push_u64(a.y), push_u32(u32(a.rows)), push_u32(u32(a.nd)),
                     push_u32(u32(a.y_stride)), push_u32(c.ks), push_u32(act)}});
    return plan;
  }
  std::string_view name = "gemmi_dp";
  std::string_view small_name;
  if (c.path == GemmPath::Int8Coop) {
    const bool k16 = f.int8_coop_k == 16;
    name = c.small ? (k16 ? "gemmi_s_16" : "gemmi_s") : (k16 ? "gemmi_16" : "gemmi");
    small_name = k16 ? "gemmi_s_16" : "gemmi_s";
  }
  const auto push = int8_push(a.y, a.y_stride, act);
  plan.push_back({name, tc, c.small ? small_groups : main_groups, push});
  if (a.tiles && c.path == GemmPath::Int8Coop) plan.push_back({small_name, tc, main_groups, push});
  return plan;
}

// ---- Decode attention

std::uint32_t attn_group(std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd) {
  const std::uint64_t r = nkv ? nh / nkv : 0;
  if (hd <= 256 && r % 8 == 0 && r) return 8;
  if (r % 4 == 0 && r) return 4;
  if (r % 2 == 0 && r) return 2;
  return 1;
}

// Plans attention for newly decoded tokens in two stages: passes that write partial results for
// splits of the keys into a.part, then attn_merge, which combines them. The merge must stay last.
Result<Plan> plan_attn_decode(const PlanFacts& f, const AttnDecodeArgs& a) {
  TRY(check_attention_head_dim(a.hd));
  if (a.nkv == 0 || a.nh % a.nkv != 0) return fail("attention: {} query heads over {} key/value heads", a.nh, a.nkv);
  if ((a.kv_k >= 4 || a.kv_v >= 4) && a.hd % 128 != 0)
    return fail("turbo KV cache: head_dim {} is not a multiple of 128", a.hd);
  if (a.nt == 0 || a.nh == 0) return Plan{};
  constexpr std::int32_t kNoGroup = 2147483647;
  constexpr std::uint64_t kShortSplits = 16;
  // The distance between the partials of two tokens, so a.part has to hold nt times this: 16
  // splits, 32 heads and a head_dim of 128 give 66560.
  const std::uint64_t pz = a.ns * a.nh * (a.hd + 2);
  if (f.llama_numerics) {
    // One per-head pass of 16 splits (fewer when the partials hold fewer),
    // no int8 copy. The per-sequence cache table follows the window.
    const std::uint64_t splits = std::min(kShortSplits, a.ns);
    return Plan{{"attn_decode_llama",
                 {0u, u32(a.hd)},
                 {a.nt * a.nh, splits, 1},
                 {push_u64(a.q), push_u64(a.kc), push_u64(a.vc), push_u64(a.part), push_u64(a.step), push_u64(a.sel),
                  push_u32(u32(a.sst)), push_u32(u32(a.nh)), push_u32(u32(a.nkv)), push_f32(a.scale),
                  push_u32(u32(pz)), push_u32(u32(a.nt)), push_i32(a.win), push_u64(a.kvt)}},
                {"attn_merge",
                 {},
                 {a.nh, 1, a.nt},
                 {push_u64(a.part), push_u64(a.qg), push_u64(a.out), push_u64(a.step), push_u32(u32(a.hd)),
                  push_u32(u32(a.ns)), push_u32(u32(splits)), push_i32(kNoGroup), push_u64(0), push_u64(a.sink)}}};
  }
  const std::uint32_t many = a.nt >= 2 ? 1 : 0;
  const std::uint32_t group = attn_group(a.nh, a.nkv, a.hd);
  // Both decode variants take identical push constants, including the gq_min threshold and the
  // address of the current step; they differ only in their specialization constants and grid.
  const std::vector<PushArg> push = {push_u64(a.q),   push_u64(a.kc),         push_u64(a.vc),
                                     push_u64(a.part), push_u64(a.step),      push_u64(a.sel),
                                     push_u32(u32(a.sst)), push_u32(u32(a.nh)), push_u32(u32(a.nkv)),
                                     push_f32(a.scale), push_i32(a.gq_min),   push_u32(u32(pz)),
                                     push_u32(u32(a.nt)), push_i32(a.win),    push_u64(a.kvt)};
  Plan plan;
  // A threshold of 0 drops the per-head pass and kNoGroup drops the grouped one. With any other
  // value both are planned, and the threshold goes to each of them and to the merge.
  if (a.gq_min != 0)
    plan.push_back({"attn_decode", {0u, u32(a.hd / 32), 1u, 0u, many}, {a.nt * a.nh, kShortSplits, 1}, push});
  // The division is exact, because the group size divides the number of query heads per key/value
  // head and nh is a multiple of nkv.
  if (a.gq_min != kNoGroup)
    plan.push_back({"attn_decode", {0u, u32(a.hd / 32), group, 1u, many}, {a.nt * a.nh / group, a.ns, 1}, push});
  plan.push_back({"attn_merge",
                  {},
                  {a.nh, 1, a.nt},
                  {push_u64(a.part), push_u64(a.qg), push_u64(a.out), push_u64(a.step), push_u32(u32(a.hd)),
                   push_u32(u32(a.ns)), push_u32(u32(kShortSplits)), push_i32(a.gq_min), push_u64(a.xq),
                   push_u64(a.sink)}});
  return plan;
}

// ---- Prompt attention

std::uint64_t attn_budget(const PlanFacts& f, const std::optional<std::string>& text) {
  const std::uint64_t fallback = f.coop_f16 && !f.llama_numerics ? 268435456ull : 33554432ull;
  if (!text) return fallback;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return fallback;
  return v;
}

// Limits a chunk so that its rows times the keys they can see stay within the budget, but never
// below one row. A budget of 33554432 with 8192 rows from position 0 gives 4096 rows, so two
// chunks. The sum of pos and rows saturates instead of wrapping, and it must not be zero.
std::uint64_t attn_chunk_rows(std::uint64_t budget, std::uint64_t pos, std::uint64_t rows) {
  if (budget == 0) return rows;
  const std::uint64_t keys = pos > ~std::uint64_t{0} - rows ? ~std::uint64_t{0} : pos + rows;
  return std::clamp<std::uint64_t>(budget / keys, 1, std::max<std::uint64_t>(rows, 1));
}

Result<void> check_attn_prefill(const AttnPrefillArgs& a) {
  if (a.hd != 64 && a.hd != 128 && a.hd != 256)
    return fail("attention prefill: head_dim {} unsupported (64, 128 or 256)", a.hd);
  if (a.t != 0 && (a.nkv == 0 || a.nh < a.nkv || a.nh % a.nkv != 0))
    return fail("attention prefill: {} query heads over {} key/value heads", a.nh, a.nkv);
  return {};
}

// Plans prompt attention as one dispatch per chunk of rows, each with the same kernel. The submit
// flag tells the caller that the prompt was cut into more than one chunk.
Result<PrefillPlan> plan_attn_prefill(const PlanFacts& f, bool tiled, const AttnPrefillArgs& a, std::uint64_t pos,
                                      std::uint64_t budget) {
  TRY(check_attn_prefill(a));
  PrefillPlan plan;
  if (a.t == 0 || a.nh == 0) return plan;
  const std::uint64_t chunk = attn_chunk_rows(budget, pos, a.t);
  plan.submit = chunk < a.t;
  std::string_view name = "attn_prefill_dp";
  std::vector<std::uint32_t> constants = {0u, u32(a.hd / 32)};
  // The order of these tests is a priority: llama numerics wins over the cooperative kernels,
  // which win over the tiled one, and the plain dot-product kernel is left for the rest.
  if (f.llama_numerics) {
    name = "attn_prefill_llama";
    constants = {0u, u32(a.hd)};
  } else if (f.coop_f16 && !f.turbo_kv) {
    // The cooperative kernels do not read turbo caches (their rotated
    // values need the queries rotated over whole 128-value groups).
    name = a.hd == 64 ? "attn_prefill_64" : a.hd == 128 ? "attn_prefill_128" : "attn_prefill_256";
    constants = {};
  } else if (tiled) {
    name = "attn_prefill_tile";
    constants = {0u, u32(a.hd)};
  }
  // For the tiled kernel up to 32 query heads share a workgroup, and the 32 slots are divided
  // among them: a ratio of 4 gives 8 rows per group, while a ratio of 64 gives 1 row and 2 head
  // groups.
  const std::uint64_t r = a.nh / a.nkv, g = std::min<std::uint64_t>(r, 32), qpw = 32 / g, groups = ceil_div(r, g);
  for (std::uint64_t t0 = 0; t0 < a.t; t0 += chunk) {
    const std::uint64_t rows = std::min(chunk, a.t - t0);
    const std::uint64_t row = t0 * a.nh * a.hd;
    // Query and output addresses move to the chunk's first row, while keys and values keep their
    // base because every chunk reads the whole cache. An absent qg has to stay zero, so no offset
    // is added to it.
    std::vector<PushArg> push = {push_u64(a.q + 4 * row), push_u64(a.kc), push_u64(a.vc),
                                 push_u64(a.qg ? a.qg + 8 * row : 0), push_u64(a.out + 4 * row), push_u64(a.step),
                                 push_u32(u32(rows)), push_u32(u32(a.nh)), push_u32(u32(a.nkv)), push_f32(a.scale),
                                 push_u64(a.qm), push_u32(a.mw)};
    std::array<std::uint64_t, 3> counts{ceil_div(rows, 4), a.nh, 1};
    if (name == "attn_prefill_tile") {
      push.insert(push.end(), {push_u32(u32(qpw)), push_u32(u32(g)), push_u32(u32(groups))});
      counts = {ceil_div(rows, qpw), groups * a.nkv, 1};
    } else if (name == "attn_prefill_llama") {
      // The kernel works row by row, so the grid has no rounding.
      counts = {rows, a.nh, 1};
    } else if (constants.empty()) {
      counts = {ceil_div(rows, 64), a.nh, 1};
    }
    // These go last for every kernel, after the tile values if there are any. The chunk's start
    // row is needed because the shifted query address no longer shows the position in the prompt.
    push.insert(push.end(), {push_u32(u32(t0)), push_u64(a.sink), push_i32(a.win)});
    plan.chunks.push_back({name, constants, counts, std::move(push)});
  }
  return plan;
}

// ---- Selected-key attention

Result<Plan> plan_attn_sel(DevAddr q, DevAddr kc, DevAddr vc, DevAddr idx, DevAddr cnt, DevAddr out, std::uint64_t nt,
                           std::uint64_t nh, std::uint64_t nkv, std::uint64_t hd, std::int32_t ns, float scale) {
  const std::uint64_t per = nkv ? nh / nkv : 0;
  if (hd == 0 || hd % 32 != 0 || hd > 256 || nkv == 0 || nh % nkv != 0 || per < 1 || per > 8)
    return fail("attn_sel: unsupported shape nh={} nkv={} hd={}", nh, nkv, hd);
  if (nt == 0) return Plan{};
  return Plan{{"attn_sel",
               {0u, u32(hd), u32(per), u32(per * 32)},
               {nt, nkv, 1},
               {push_u64(q), push_u64(kc), push_u64(vc), push_u64(idx), push_u64(cnt), push_u64(out), push_u32(u32(nh)),
                push_u32(u32(nkv)), push_u32(static_cast<std::uint32_t>(std::max(ns, 0))), push_f32(scale)}}};
}

// ---- Vision attention

Result<Plan> plan_vit_attn(const PlanFacts& f, bool scalar, DevAddr q, DevAddr k, DevAddr v, DevAddr out,
                           std::uint64_t n, std::uint64_t nh, std::uint64_t hd, float scale) {
  if (hd < 1 || hd > 128) return fail("vit_attn: head dim {} not supported", hd);
  if (n == 0 || nh == 0) return Plan{};
  // The cooperative-matrix kernel needs a head size that is a multiple of 8 and at most 80, and
  // scalar turns it off. It gets the head size as a push constant, whereas the fallback below has
  // it as a specialization constant and covers 32 rows per group instead of 64.
  if (hd % 8 == 0 && hd <= 80 && f.coop_f16 && !scalar)
    return Plan{{"vit_attn_cm",
                 {},
                 {ceil_div(n, 64), nh, 1},
                 {push_u64(q), push_u64(k), push_u64(v), push_u64(out), push_u32(u32(n)), push_u32(u32(nh)),
                  push_u32(u32(hd)), push_f32(scale)}}};
  return Plan{{"vit_attn",
               {0u, u32(hd)},
               {ceil_div(n, 32), nh, 1},
               {push_u64(q), push_u64(k), push_u64(v), push_u64(out), push_u32(u32(n)), push_u32(u32(nh)),
                push_f32(scale)}}};
}

// Writes the int8 copy that the int8 matrix products read, one workgroup per input row. It has to
// be dispatched, and its writes made visible, before a plan_gemm result that uses the same copy
// address.
Plan plan_quant_q8(const PlanFacts& f, DevAddr x, std::uint64_t x_stride, std::uint64_t cols, std::uint64_t x_rows,
                   DevAddr copy) {
  return {{"quant_q8",
           {f.llama_numerics ? 1u : 0u},
           {x_rows, 1, 1},
           {push_u64(x), push_u64(copy), push_u32(u32(x_stride)), push_u32(u32(cols))}}};
}

}  // namespace torvex::vulkan

/*
 * Turns matrix sizes and attention settings into launch shapes, as plain numbers that involve no
 * device call. The two single-matrix GEMV planners convert rows into a grid of blocks. For two
 * matrices, gemv_pair_fuses tells whether gemv_pair_plan applies, and gemv_pair_y2 corrects that
 * plan's output offset when a launch starts at a later input.
 */
#include "launch_plan/launch_plan.hpp"

#include <algorithm>
#include <optional>

#include "backend/kernel_names.hpp"
#include "backend/switches.hpp"

namespace torvex {

namespace {

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The view borrows the characters of `s`, so the caller keeps the string in a named local for as
// long as the view is used.
std::optional<std::string_view> as_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

}  // namespace

GemvPlan gemv_float_plan(std::uint64_t rows, std::uint64_t n) {
  GemvPlan p;
  p.grid_y = static_cast<std::uint32_t>(n);
  if (rows < 4096) {
    p.grid_x = static_cast<std::uint32_t>(rows);
    p.block_x = 32;
  } else {
    p.grid_x = static_cast<std::uint32_t>(ceil_div(rows, 8));
    p.block_x = 256;
  }
  return p;
}

GemvPlan gemv_integer_plan(std::uint64_t rows, std::uint64_t cols, std::uint64_t n) {
  GemvPlan p;
  p.grid_y = static_cast<std::uint32_t>(n);
  // Default used when no switch sets the rows: one input with 8192 rows gives 2, while several
  // inputs with 600 columns give 2048 / 600 = 3.
  std::uint32_t def = 1;
  if (n <= 1)
    def = rows >= 65536 ? 8 : (rows >= 8192 || rows == 2048) ? 2 : 1;
  else
    def = cols <= 512 ? 4 : cols <= 2048 ? std::max<std::uint32_t>(1, static_cast<std::uint32_t>(2048 / cols)) : 1;
  const auto general = unicode_switch("TORVEX_RPW");
  const auto specific = unicode_switch(n <= 1 ? "TORVEX_RPW_DENSE" : "TORVEX_RPW_MOE");
  p.rpw = env_rows_per_warp(as_view(general), as_view(specific), def);
  p.block_x = gemv_block_size(n) / 32 * 32;
  // A block covers rpw rows per 32 threads: with rpw 2 and a block of 256 that is 16 rows, so 100
  // rows need 7 blocks.
  p.grid_x = static_cast<std::uint32_t>(ceil_div(rows, std::uint64_t{p.rpw} * (p.block_x / 32)));
  p.shared = static_cast<std::uint32_t>(cols + cols / 8);
  return p;
}

std::int64_t gemv_pair_y2(const GemvPair& pair, std::uint32_t gz, std::int64_t first, std::int32_t ys) {
  if (gz != 2) return pair.y2;
  // With rows2 100, ys 160 and first 2 the offset moves by 4 * 2 * -60 = -480 bytes.
  return pair.y2 + 4 * first * (static_cast<std::int64_t>(pair.rows2) - ys);
}

bool gemv_pair_fuses(const DeviceMatrix& w1, const DeviceMatrix& w2) {
  return w1.type == w2.type && w1.cols == w2.cols;
}

GemvPairPlan gemv_pair_plan(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr y1, DevAddr y2, std::int32_t s1,
                            std::int32_t s2) {
  const bool first = w1.rows >= w2.rows;
  const DeviceMatrix& other = first ? w2 : w1;
  GemvPairPlan plan;
  plan.lead = first ? &w1 : &w2;
  plan.y = first ? y1 : y2;
  plan.ys = first ? s1 : s2;
  // The other matrix may lie below the lead in memory, so the offset is signed.
  plan.pair.w2 = static_cast<std::int64_t>(other.data - plan.lead->data);
  plan.pair.y2 = static_cast<std::int64_t>((first ? y2 : y1) - plan.y);
  plan.pair.rows2 = first ? s2 : s1;
  plan.pair.sc2 = other.scale;
  return plan;
}

InkAttnPlan ink_attn_plan(const GpuKernelSwitches& switches, std::uint32_t kv_mode, std::int32_t hd, std::int32_t nr,
                          std::int32_t keys) {
  const bool wide = switches.fast_kernels && !switches.ds_attn_old && hd == 128 && nr <= 32;
  InkAttnPlan plan;
  plan.kernel = wide && kv_mode == 0 ? "ink_attn_128" : wide && kv_mode == 2 ? "ink_attn_128_q4" : "ink_attn";
  const std::uint64_t per = plan.kernel == "ink_attn" ? 64 : 128;
  // A negative key count is taken as 0, which still gives one chunk; 65 keys at 64 a chunk give 2.
  const std::uint64_t live = static_cast<std::uint32_t>(std::max(keys, 0));
  plan.chunks = std::max<std::uint64_t>(1, ceil_div(live, per));
  return plan;
}

}  // namespace torvex

// The matrix-vector products and the row dequantisation of the CUDA back end.
#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "backend/switches.hpp"
#include "base/text.hpp"
#include "cuda/gpu_impl.hpp"
#include "cuda/products.hpp"

namespace torvex::cuda {

namespace {

// Shared memory ceiling for a kernel that kernel_dynamic_smem does not report; a reported one may
// go up to the device's smem_optin.
constexpr std::uint64_t kDefaultSharedBytes = 49152;
// Row and column counts are narrowed to int32 at launch, and those casts lose nothing only because
// the counts were first checked against this.
constexpr std::uint64_t kIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Rounds up: 100 rows at 32 a block give (100 + 31) / 32 = 4 blocks. b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// TORVEX_RPW_TQ holding exactly 0, 1, 2 or 4 (an optional "+", no spaces).
std::optional<std::uint32_t> trellis_rpw_switch() {
  auto v = unicode_switch("TORVEX_RPW_TQ");
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (s.starts_with('+')) s.remove_prefix(1);
  // A match is one character long, so s[0] is the whole value: "+2" gives 2, while "3" or "02"
  // gives nullopt and leaves the choice to gemv_launch_shape.
  if (s == "0" || s == "1" || s == "2" || s == "4") return static_cast<std::uint32_t>(s[0] - '0');
  return std::nullopt;
}

// The extents every GEMV and dequantisation kernel takes as 32-bit ints.
Result<void> check_extents(std::string_view op, std::uint64_t rows, std::uint64_t cols) {
  if (rows > kIntMax) return fail("{}: {} rows exceed the kernels' limit of {}", op, rows, kIntMax);
  if (cols > kIntMax) return fail("{}: {} columns exceed the kernels' limit of {}", op, cols, kIntMax);
  return {};
}

// Must run before gemv_launch_shape, which treats a type without a path as Integer instead of
// failing.
Result<void> check_type(std::string_view op, QuantType type) {
  if (!gemv_path(type)) return fail("{}: {} matrices have no CUDA kernels", op, quant_type_name(type));
  return {};
}

// Strides count floats while device addresses count bytes. A negative offset works through
// unsigned wraparound: -2 moves the address back 8 bytes.
DevAddr offset_floats(DevAddr a, std::int64_t floats) {
  return a + static_cast<std::uint64_t>(floats * 4);
}

}  // namespace

// Float and trellis types are listed here and the integer ones come from gpu_integer_types(), so a
// type added to that table takes the Integer path without a change here. nullopt means no kernel.
std::optional<GemvPath> gemv_path(QuantType type) {
  switch (type) {
    case QuantType::F32: case QuantType::BF16: case QuantType::F8E4M3:
      return GemvPath::Float;
    case QuantType::TQ2T: case QuantType::TQK6: case QuantType::TQK7:
      return GemvPath::Trellis;
    default:
      break;
  }
  const auto& ints = gpu_integer_types();
  if (std::find(ints.begin(), ints.end(), type) != ints.end()) return GemvPath::Integer;
  return std::nullopt;
}

// n is the number of products that share the launch: moe_gemv passes its count, but
// cuda_gemv_launch passes 1 even for a batch. Fields a path does not set keep GemvShape's
// defaults.
GemvShape gemv_launch_shape(QuantType type, std::uint64_t rows, std::uint64_t cols, std::uint64_t n) {
  GemvShape s;
  s.grid_y = static_cast<std::uint32_t>(n);
  switch (gemv_path(type).value_or(GemvPath::Integer)) {
    case GemvPath::Float: {
      const GemvPlan p = gemv_float_plan(rows, n);
      s.block_x = p.block_x;
      s.grid_x = p.grid_x;
      return s;
    }
    case GemvPath::Trellis: {
      // The switch wins over the rule below it, which gives 0 only to a single product of fewer
      // than 2048 columns and 4 to the rest.
      if (auto v = trellis_rpw_switch()) s.rpw = *v;
      else s.rpw = cols < 2048 && n == 1 ? 0 : 4;
      s.block_x = 256;
      // A block of 256 threads is 8 warps. With 1000 rows, rpw 4 covers 32 rows a block and needs
      // 32 blocks; rpw 0 is counted as 1, which avoids a zero divisor and needs 125.
      s.grid_x = static_cast<std::uint32_t>(ceil_div(rows, 8 * std::max<std::uint32_t>(s.rpw, 1)));
      return s;
    }
    case GemvPath::Integer:
      break;
  }
  const GemvPlan p = gemv_integer_plan(rows, cols, n);
  s.rpw = p.rpw;
  s.block_x = p.block_x;
  s.grid_x = p.grid_x;
  s.shared = p.shared;
  return s;
}

// Shared launch path of gemv, gemvn, gemvn_qx and gemv_pair. gz is the grid's z extent, 2 when
// pair describes a second matrix and 1 otherwise. Strides are in floats, and a nonzero xq means no
// shared memory is requested.
Result<void> cuda_gemv_launch(Gpu& gpu, const DeviceMatrix& w, DevAddr x, std::int32_t xs, DevAddr xq, DevAddr y,
                              std::int32_t ys, std::uint64_t n, const GemvPair& pair, std::uint32_t gz) {
  // Larger batches are cut into runs of at most four, so the recursion is one level deep: n = 10
  // launches 4, 4 and 2 inputs at offsets 0, 4 and 8. If a later run fails, the earlier ones have
  // already been launched.
  if (n >= 5) {
    for (std::uint64_t k = 0; k * 4 < n; ++k) {
      GemvPair p = pair;
      const auto off = static_cast<std::int64_t>(4 * k);
      // The second matrix's output has to advance with the first one's, or each run would write
      // over the same place.
      p.y2 = gemv_pair_y2(pair, gz, off, ys);
      TRY(cuda_gemv_launch(gpu, w, offset_floats(x, off * xs), xs, 0, offset_floats(y, off * ys), ys,
                           std::min<std::uint64_t>(4, n - 4 * k), p, gz));
    }
    return {};
  }
  if (n == 0) return fail("gemvn: no inputs");
  TRY(check_type("gemv", w.type));
  auto [name, cols] = TRY(gemv_kernel_name("gemv", w.type, w.cols));
  TRY(check_extents("gemv", w.rows, w.cols));
  // Shaped for one product because a batch of up to four goes into one launch with grid y 1; only
  // the shared memory grows with n.
  const GemvShape shape = gemv_launch_shape(w.type, w.rows, w.cols, 1);
  const std::uint64_t need = xq ? 0 : n * std::uint64_t{shape.shared};
  // One input's launch takes the `gemv_` kernel, whose shared memory stays
  // within the default 48 KiB unless the kernel table opted it in.
  const std::uint64_t one_limit =
      kernel_dynamic_smem(name) ? static_cast<std::uint64_t>(gpu.smem_optin) : kDefaultSharedBytes;
  // Tests one input's share, not the batch's, so that the launch-per-input fallback below is known
  // to fit its kernel.
  if (!xq && shape.shared > one_limit)
    return fail("gemv: {} columns need {} bytes of shared memory, more than the kernel's {}", w.cols, shape.shared,
                one_limit);
  const LaunchDims grid{shape.grid_x, 1, gz}, block{shape.block_x, 1, 1};
  const auto rows = static_cast<std::int32_t>(w.rows), icols = static_cast<std::int32_t>(w.cols);
  const auto rpw = static_cast<std::int32_t>(shape.rpw);
  // A batch too big for the device's shared memory falls back to one launch per input. With
  // smem_optin 65536, four inputs of 20000 bytes need 80000, so they run as four launches of 20000
  // each.
  if (!xq && need > static_cast<std::uint64_t>(gpu.smem_optin)) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto ii = static_cast<std::int64_t>(i);
      const std::int64_t y2 = gemv_pair_y2(pair, gz, ii, ys);
      TRY(gpu.launch(name, grid, block, shape.shared, w.data, offset_floats(x, ii * xs), offset_floats(y, ii * ys), rows,
                     icols, rpw, DevAddr{0}, pair.w2, y2, pair.rows2, w.scale, pair.sc2));
    }
    return {};
  }
  const auto shared = static_cast<std::uint32_t>(need);
  if (n == 1)
    return gpu.launch(name, grid, block, shared, w.data, x, y, rows, icols, rpw, xq, pair.w2, pair.y2, pair.rows2,
                      w.scale, pair.sc2);
  // Only the prefix changes, gemv_ to gemvn_. The batched kernel also takes both strides and n, so
  // its argument order differs from the single launch above.
  name.replace(0, 4, "gemvn");
  return gpu.launch(name, grid, block, shared, w.data, x, xs, y, ys, rows, icols, rpw, static_cast<std::int32_t>(n), xq,
                    pair.w2, pair.y2, pair.rows2, w.scale, pair.sc2);
}

// The zero strides are never used, since a single product's launch does not pass them.
Result<void> Gpu::gemv(const DeviceMatrix& w, DevAddr x, DevAddr y) {
  return cuda_gemv_launch(*this, w, x, 0, 0, y, 0, 1, GemvPair{}, 1);
}

Result<void> Gpu::gemvn(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr y, std::int32_t y_stride,
                        std::uint64_t n) {
  return cuda_gemv_launch(*this, w, x, x_stride, 0, y, y_stride, n, GemvPair{}, 1);
}

Result<void> Gpu::gemvn_qx(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y,
                           std::int32_t y_stride, std::uint64_t n) {
  return cuda_gemv_launch(*this, w, x, x_stride, xq, y, y_stride, n, GemvPair{}, 1);
}

// Each output's stride is its own matrix's row count, so with 512 rows the second input's result
// starts 2048 bytes after the first. Matrices that cannot fuse take two launches, and the first
// stays queued if the second fails.
Result<void> Gpu::gemv_pair(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr x, std::int32_t x_stride,
                            DevAddr xq, DevAddr y1, DevAddr y2, std::uint64_t n) {
  auto stride = [](const DeviceMatrix& m) -> Result<std::int32_t> {
    if (m.rows > kIntMax) return fail("gemv_pair: {} rows exceed the kernels' limit of {}", m.rows, kIntMax);
    return static_cast<std::int32_t>(m.rows);
  };
  const std::int32_t s1 = TRY(stride(w1)), s2 = TRY(stride(w2));
  if (!gemv_pair_fuses(w1, w2)) {
    TRY(cuda_gemv_launch(*this, w1, x, x_stride, xq, y1, s1, n, GemvPair{}, 1));
    return cuda_gemv_launch(*this, w2, x, x_stride, xq, y2, s2, n, GemvPair{}, 1);
  }
  const GemvPairPlan plan = gemv_pair_plan(w1, w2, y1, y2, s1, s2);
  // The plan decides which matrix leads, so the output address and stride must come from it too;
  // y1 and s1 may belong to the other matrix.
  return cuda_gemv_launch(*this, *plan.lead, x, x_stride, xq, plan.y, plan.ys, n, plan.pair, 2);
}

// Every routed expert's product of a layer in one launch: grid y the
// products, grid z the gate/up pair. Integer-path types take at least two
// rows a warp, so that a block's input quantisation serves more rows.
Result<void> Gpu::moe_gemv(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w, std::uint64_t stride,
                           DevAddr ids, std::uint64_t count, DevAddr x, std::int32_t x_stride, std::int32_t xg, DevAddr y,
                           std::optional<MoePair> pair, DevAddr xq) {
  TRY(check_type("moe_gemv", type));
  const std::string name = TRY(gemv_kernel_name("moe_gemv", type, cols)).first;
  TRY(check_extents("moe_gemv", rows, cols));
  // Grid y holds the products; the kernel divides by the group.
  if (count > 65535) return fail("moe_gemv: {} products exceed the launch's limit of 65535", count);
  // The kernel divides by xg, so zero must not reach it.
  if (xg <= 0) return fail("moe_gemv: {} products per input row", xg);
  GemvShape shape = gemv_launch_shape(type, rows, cols, count);
  const bool integer = gemv_path(type) == GemvPath::Integer;
  // The block becomes whole warps at two rows each. With block_x 256 that is 8 warps and 16 rows a
  // block, so 1000 rows need 63 blocks. The grid must be recomputed along with rpw, or rows would
  // be covered twice or missed.
  if (integer && shape.rpw == 1) {
    shape.rpw = 2;
    shape.block_x = gemv_block_size(count) / 32 * 32;
    shape.grid_x = static_cast<std::uint32_t>(ceil_div(rows, 2 * std::uint64_t{shape.block_x / 32}));
  }
  // Only integer types without a ready xq ask for shared memory; for the others the limit test
  // below passes trivially.
  const std::uint32_t shared = integer && !xq ? shape.shared : 0;
  const std::uint64_t limit =
      kernel_dynamic_smem(name) ? static_cast<std::uint64_t>(smem_optin) : kDefaultSharedBytes;
  if (shared > limit)
    return fail("moe_gemv: {} columns need {} bytes of shared memory, more than the kernel's {}", cols, shared, limit);
  const MoePair p = pair.value_or(MoePair{});
  return launch(name, {shape.grid_x, static_cast<std::uint32_t>(count), pair ? 2u : 1u}, {shape.block_x, 1, 1}, shared,
                w, ids, stride, x, x_stride, xg, y, static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols),
                static_cast<std::int32_t>(shape.rpw), p.w2, p.y2, xq);
}

// Runs one block of 256 threads per row, for the first rows of the matrix only.
Result<void> Gpu::dequant(const DeviceMatrix& w, std::uint64_t rows, DevAddr out) {
  TRY(check_type("dequant", w.type));
  // Called only for its error; the launch builds its own name from the type alone.
  TRY(gemv_kernel_name("dequant", w.type, w.cols));
  TRY(check_extents("dequant", w.rows, w.cols));
  // Besides guarding the read, this bounds rows by the extent checked above, so the cast to 32
  // bits is lossless.
  if (rows > w.rows) return fail("dequant: {} rows asked of a matrix of {}", rows, w.rows);
  return launch(kernel_type_name("dequant", w.type), {static_cast<std::uint32_t>(rows), 1, 1}, {256, 1, 1}, 0, w.data,
                out, static_cast<std::int32_t>(w.cols), w.scale);
}

}  // namespace torvex::cuda

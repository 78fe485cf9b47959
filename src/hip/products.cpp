// The matrix products of the HIP back end: GEMV (one to four inputs a
// launch, paired matrices by grid z), GEMM over token rows or a tile list,
// dequantisation and the input quantiser.
#include "hip/products.hpp"

#include <algorithm>
#include <limits>

#include "backend/kernel_names.hpp"
#include "backend/switches.hpp"
#include "hip/launch.hpp"

namespace torvex::hip {

namespace {

constexpr std::uint64_t kIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// The kernels take rows and columns as 32-bit ints.
Result<void> check_extents(std::string_view op, std::uint64_t rows, std::uint64_t cols) {
  // Passing this test is what lets callers cast both counts to int32 later without loss; exactly
  // 2147483647 still passes.
  if (rows > kIntMax) return fail("{}: {} rows exceed the kernels' limit of {}", op, rows, kIntMax);
  if (cols > kIntMax) return fail("{}: {} columns exceed the kernels' limit of {}", op, cols, kIntMax);
  return {};
}

// The count is in 4-byte floats, usually a row index times a stride: row 4 with stride 1000 is
// 4000 floats, so the address moves by 16000.
DevAddr offset_floats(DevAddr a, std::int64_t floats) { return a + static_cast<std::uint64_t>(floats * 4); }

}  // namespace

bool gemv_direct(QuantType type) { return gpu_float_input_type(type); }

// The plan's smem is the amount for one input, which hip_gemv then multiplies by n or sets to 0.
// gz is not set here; the callers fill it in.
GemvShape hip_gemv_shape(QuantType type, std::uint64_t rows, std::uint64_t cols, std::uint64_t ny) {
  const GemvPlan p = gemv_direct(type) ? gemv_float_plan(rows, ny) : gemv_integer_plan(rows, cols, ny);
  GemvShape s;
  s.launch.gx = p.grid_x;
  s.launch.gy = p.grid_y;
  s.launch.bx = p.block_x;
  s.launch.smem = p.shared;
  s.rpw = p.rpw;
  return s;
}

// More than four inputs are split into recursive calls of at most four. Up to four go out as one
// launch, or as one launch each when their shared memory together exceeds the block's.
Result<void> hip_gemv(HipBackend& b, const DeviceMatrix& m, DevAddr x, std::int32_t xs, DevAddr xq, DevAddr y,
                      std::int32_t ys, std::uint64_t n, const GemvPair& pair, std::uint32_t nz) {
  if (n == 0) return fail("gemvn: no inputs");
  if (n > 4) {
    // Ten inputs give three groups of 4, 4 and 2, starting at rows 0, 4 and 8. No group exceeds
    // four, so the recursion is one level deep. TRY stops at the first failing group, when earlier
    // ones may already have been launched.
    for (std::uint64_t k = 0; k * 4 < n; ++k) {
      GemvPair p = pair;
      // The second output advances by 4 rows2 floats a group. The groups
      // quantise their own inputs: a quantised copy holds the rows of the
      // whole call, not of one group.
      const auto off = static_cast<std::int64_t>(4 * k);
      p.y2 = gemv_pair_y2(pair, nz, off, ys);
      TRY(hip_gemv(b, m, offset_floats(x, off * xs), xs, 0, offset_floats(y, off * ys), ys,
                   std::min<std::uint64_t>(4, n - 4 * k), p, nz));
    }
    return {};
  }
  auto [name, cols] = TRY(gemv_kernel_name("gemv", m.type, m.cols));
  TRY(check_extents("gemv", m.rows, m.cols));
  // The plan uses the column count that gemv_kernel_name returned, while the kernel argument below
  // is m.cols itself.
  GemvShape shape = hip_gemv_shape(m.type, m.rows, cols, 1);
  shape.launch.gz = nz;
  const auto rows = static_cast<std::int32_t>(m.rows), icols = static_cast<std::int32_t>(m.cols);
  const auto rpw = static_cast<std::int32_t>(shape.rpw);
  // Shared memory of one input. If it is 20000 and the block allows 65536, three inputs (60000)
  // share a launch and four (80000) are launched one by one.
  const std::uint32_t one = shape.launch.smem;
  // With a ready quantised copy the launch reserves no shared memory, so the fit test is skipped
  // and all n inputs go together.
  if (xq) {
    shape.launch.smem = 0;
  } else if (n * std::uint64_t{one} > b.smem_per_block()) {
    // The inputs do not fit together: one launch each with the one-input
    // kernel, the second output of a pair following its own rows.
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto ii = static_cast<std::int64_t>(i);
      const std::int64_t y2 = gemv_pair_y2(pair, nz, ii, ys);
      TRY(launch_kernel(b, name, shape.launch, m.data, offset_floats(x, ii * xs), offset_floats(y, ii * ys), rows,
                        icols, rpw, DevAddr{0}, pair.w2, y2, pair.rows2, m.scale, pair.sc2));
    }
    return {};
  } else {
    shape.launch.smem = static_cast<std::uint32_t>(n * one);
  }
  // The one-input kernel takes no strides and no count, so its argument list differs from the one
  // below.
  if (n == 1)
    return launch_kernel(b, name, shape.launch, m.data, x, y, rows, icols, rpw, xq, pair.w2, pair.y2, pair.rows2,
                         m.scale, pair.sc2);
  // Turns the leading "gemv" into "gemvn" and keeps the rest of the name, so the name must begin
  // with those four letters.
  name.replace(0, 4, "gemvn");
  return launch_kernel(b, name, shape.launch, m.data, x, xs, y, ys, rows, icols, rpw, static_cast<std::int32_t>(n), xq,
                       pair.w2, pair.y2, pair.rows2, m.scale, pair.sc2);
}

Result<void> hip_gemm(HipBackend& b, const GemmCall& c) {
  // The kernel receives cols / 64, so a remainder would be lost in the division.
  if (c.cols % 64 != 0)
    return fail("{} matrix with {} columns: GEMM needs a multiple of 64", quant_type_name(c.type), c.cols);
  TRY(check_extents("gemm", c.rows, c.cols));
  // An empty product succeeds without a launch, but only after the checks above.
  if (c.ny == 0) return {};
  LaunchShape s;
  s.gx = static_cast<std::uint32_t>(ceil_div(c.rows, 64));
  s.gy = static_cast<std::uint32_t>(c.ny);
  s.bx = 256;
  // The lambda captures s by reference, so a grid y changed further down takes effect when it
  // runs. Only the low two bits of act reach the kernel: 6 arrives as 2.
  auto run = [&](const std::string& name) {
    return launch_kernel(b, name, s, c.tiles, c.wd, static_cast<std::int32_t>(c.nd), c.x, c.x_stride, c.xrow, c.y,
                         c.y_stride, static_cast<std::int32_t>(c.rows), static_cast<std::int32_t>(c.cols / 64),
                         static_cast<std::int32_t>(c.act & 3), c.sc);
  };
  // A tile list goes through both kernels, gemm first; if that launch fails, gemms is not started.
  if (c.tiles) {
    TRY(run(kernel_type_name("gemm", c.type)));
    return run(kernel_type_name("gemms", c.type));
  }
  // Small dense products go to gemms. With 640 rows gx is 10: 1400 token rows make ny 11, and 110
  // stays within 111, so gemms runs; 1500 make ny 12, and 120 selects gemm.
  if (c.nd <= 32 || std::uint64_t{s.gx} * c.ny <= 111) {
    // gemms steps through 32 token rows per grid y instead of 128, so the grid is recomputed: 1400
    // rows give 44.
    s.gy = static_cast<std::uint32_t>(ceil_div(c.nd, 32));
    return run(kernel_type_name("gemms", c.type));
  }
  return run(kernel_type_name("gemm", c.type));
}

// ---- The product slots.

Result<void> HipBackend::gemv(const DeviceMatrix& w, DevAddr x, DevAddr y) {
  // The zero strides have no effect, since the only input is at row 0.
  return hip_gemv(*this, w, x, 0, 0, y, 0, 1, GemvPair{}, 1);
}

Result<void> HipBackend::gemvn(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr y,
                               std::int32_t y_stride, std::uint64_t n) {
  return hip_gemv(*this, w, x, x_stride, 0, y, y_stride, n, GemvPair{}, 1);
}

Result<void> HipBackend::gemvn_qx(const DeviceMatrix& w, DevAddr x, std::int32_t x_stride, DevAddr xq, DevAddr y,
                                  std::int32_t y_stride, std::uint64_t n) {
  // Beyond four inputs hip_gemv passes its groups 0 instead of xq and they read x, so x has to be
  // given as well.
  return hip_gemv(*this, w, x, x_stride, xq, y, y_stride, n, GemvPair{}, 1);
}

Result<void> HipBackend::gemv_pair(const DeviceMatrix& w1, const DeviceMatrix& w2, DevAddr x, std::int32_t x_stride,
                                   DevAddr xq, DevAddr y1, DevAddr y2, std::uint64_t n) {
  // Both matrices are checked before any launch, so an oversized second one does not leave the
  // first product already started.
  TRY(check_extents("gemv_pair", w1.rows, w1.cols));
  TRY(check_extents("gemv_pair", w2.rows, w2.cols));
  const auto s1 = static_cast<std::int32_t>(w1.rows), s2 = static_cast<std::int32_t>(w2.rows);
  // Matrices that do not fuse become two independent products, each with its own row count as
  // output stride.
  if (!gemv_pair_fuses(w1, w2)) {
    TRY(hip_gemv(*this, w1, x, x_stride, xq, y1, s1, n, GemvPair{}, 1));
    return hip_gemv(*this, w2, x, x_stride, xq, y2, s2, n, GemvPair{}, 1);
  }
  // The plan decides which matrix leads, so output address and stride are taken from it rather
  // than from y1 and s1. The final 2 makes grid z cover both matrices.
  const GemvPairPlan plan = gemv_pair_plan(w1, w2, y1, y2, s1, s2);
  return hip_gemv(*this, *plan.lead, x, x_stride, xq, plan.y, plan.ys, n, plan.pair, 2);
}

Result<void> HipBackend::gemm(const DeviceMatrix& w, std::uint64_t n, DevAddr x, std::int32_t x_stride, DevAddr y,
                              std::int32_t y_stride, std::uint32_t flags) {
  GemmCall c;
  c.type = w.type;
  c.rows = w.rows;
  c.cols = w.cols;
  // One grid-y step per 128 token rows, rounded up: 300 rows give 3. tiles stays 0, which selects
  // the dense path in hip_gemm.
  c.ny = ceil_div(n, 128);
  c.wd = w.data;
  c.nd = n;
  c.x = x;
  c.x_stride = x_stride;
  c.y = y;
  c.y_stride = y_stride;
  c.act = flags;
  c.sc = w.scale;
  return hip_gemm(*this, c);
}

Result<void> HipBackend::gemm_view(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr tiles,
                                   std::uint64_t ntiles, DevAddr x, std::int32_t x_stride, std::uint64_t,
                                   DevAddr xrow, DevAddr y, std::int32_t y_stride, std::uint32_t flags) {
  // A nonzero tile list makes hip_gemm return before it looks at nd, which stays 0 here. The scale
  // keeps its default of 1.
  GemmCall c;
  c.type = type;
  c.rows = rows;
  c.cols = cols;
  c.tiles = tiles;
  c.ny = ntiles;
  c.x = x;
  c.x_stride = x_stride;
  c.xrow = xrow;
  c.y = y;
  c.y_stride = y_stride;
  c.act = flags;
  return hip_gemm(*this, c);
}

Result<void> HipBackend::moe_gemv(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr w,
                                  std::uint64_t stride, DevAddr ids, std::uint64_t count, DevAddr x,
                                  std::int32_t x_stride, std::int32_t xg, DevAddr y, std::optional<MoePair> pair,
                                  DevAddr xq) {
  const std::string name = TRY(gemv_kernel_name("moe_gemv", type, cols)).first;
  TRY(check_extents("moe_gemv", rows, cols));
  // Grid y holds the products; the kernel divides by the group.
  if (count > 65535) return fail("moe_gemv: {} products exceed the launch's limit of 65535", count);
  if (xg <= 0) return fail("moe_gemv: {} products per input row", xg);
  GemvShape shape = hip_gemv_shape(type, rows, cols, count);
  // Integer types run with rpw of at least 2. Grid x has to follow, since each block now covers
  // twice the rows: with bx 256 a block takes 2 * 8 = 16, so 1000 rows need 63 blocks.
  if (!gemv_direct(type) && shape.rpw == 1) {
    shape.rpw = 2;
    shape.launch.gx = static_cast<std::uint32_t>(ceil_div(rows, 2 * std::uint64_t{shape.launch.bx / 32}));
  }
  shape.launch.gz = pair ? 2 : 1;
  if (xq) shape.launch.smem = 0;
  // Without a pair the kernel still gets these arguments, from a default MoePair, so the argument
  // list is the same in both cases.
  const MoePair p = pair.value_or(MoePair{});
  return launch_kernel(*this, name, shape.launch, w, ids, static_cast<std::int64_t>(stride), x, x_stride, xg, y,
                       static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols),
                       static_cast<std::int32_t>(shape.rpw), p.w2, p.y2, xq);
}

Result<void> HipBackend::dequant(const DeviceMatrix& w, std::uint64_t rows, DevAddr out) {
  // Only a failure matters here: the returned name is dropped and the launch below builds its own.
  TRY(gemv_kernel_name("dequant", w.type, w.cols));
  TRY(check_extents("dequant", w.rows, w.cols));
  // w.rows has already passed the int32 limit, so this bound also keeps the cast of rows below
  // lossless.
  if (rows > w.rows) return fail("dequant: {} rows asked of a matrix of {}", rows, w.rows);
  LaunchShape s;
  s.gx = static_cast<std::uint32_t>(rows);
  s.bx = 256;
  return launch_kernel(*this, kernel_type_name("dequant", w.type), s, w.data, out, static_cast<std::int32_t>(w.cols),
                       w.scale);
}

Result<void> HipBackend::quant_xq(DevAddr x, std::int32_t xs, std::int32_t n, std::uint64_t rows, DevAddr out) {
  // Only rows needs the test, because xs and n already arrive as int32.
  if (rows > kIntMax) return fail("quant_xq: {} rows exceed the kernels' limit of {}", rows, kIntMax);
  LaunchShape s;
  s.gx = static_cast<std::uint32_t>(rows);
  s.bx = 256;
  return launch_kernel(*this, "quant_xq", s, x, xs, n, out);
}

}  // namespace torvex::hip

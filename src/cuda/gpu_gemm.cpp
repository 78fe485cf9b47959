// The matrix products over many positions of the CUDA back end (gemm,
// gemm_view) and the int8 activation copy they read (quant_q8).
#include <algorithm>
#include <bit>
#include <limits>

#include <fmt/core.h>

#include "backend/kernel_names.hpp"
#include "backend/switches.hpp"
#include "base/text.hpp"
#include "cuda/gpu_impl.hpp"
#include "cuda/products.hpp"

namespace torvex::cuda {

namespace {

constexpr std::uint64_t kIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
// Scratch buffers, each two halves (main stream, side stream).
constexpr std::uint64_t kSmallBatchBytes = 16778240;   // per half: 512 bytes of counters, then partial sums
constexpr std::uint64_t kHalfInputBytes = 8388608;     // per half: 2,097,152 half-precision values
constexpr std::uint64_t kSplitFloats = 4194304;        // per half: 2,097,152 partial sums
constexpr std::uint64_t kSplitCounterBytes = 2048;     // per half: 256 counters
// Bounds both nd * cols in the half-precision input and nd * rows * splits in the partial sums, so
// either fits one half of its scratch buffer.
constexpr std::uint64_t kSplitLimit = 2097152;

// Rounds up, so 100 positions in blocks of 32 give 4; b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// TORVEX_SPLITK: a decimal number with an optional "+"; else none.
std::optional<std::uint64_t> splitk_switch() {
  auto v = unicode_switch("TORVEX_SPLITK");
  if (!v) return std::nullopt;
  return parse_plus_decimal(*v);
}

// Admits these two types to the int8 route on dp4a_prefill devices, unless TORVEX_MMQ yields a
// value, whatever that value is.
bool iq2_dp4a_exception(const Gpu& g, QuantType t) {
  return (t == QuantType::IQ2XS || t == QuantType::IQ2S) && g.dp4a_prefill && !unicode_switch("TORVEX_MMQ");
}

// A lazily made scratch buffer of the back end: created zero-filled on first
// use, then kept.
Result<DevAddr> scratch(Gpu& g, GpuBuffer& b, std::uint64_t bytes) {
  // A failed allocation leaves the buffer without an owner, so the next call tries again. The size
  // counts only on the first use. The callers hold quant_mu.
  if (!b.owner) b = TRY(g.alloc(bytes));
  return b.addr;
}

}  // namespace

// The caller must hold quant_mu, which guards q8_cache. An empty optional means that the device,
// type or column count has no int8 route, and is not an error.
Result<std::optional<DevAddr>> cuda_quant_q8(Gpu& g, QuantType t, std::uint64_t cols, std::uint64_t rows, DevAddr x,
                                             std::int32_t x_stride) {
  if (!g.sm80_kernels && !g.dp4a_prefill) return std::optional<DevAddr>{};
  if (!mmq_for_type(t) && !iq2_dp4a_exception(g, t)) return std::optional<DevAddr>{};
  if (cols % 128 != 0) return std::optional<DevAddr>{};
  auto& c = g.q8_cache;
  // The key holds the address and shape of x but not its contents; gemm_raw therefore clears
  // `valid` when its caller does not set the reuse bit.
  if (c.valid && c.x == x && c.x_stride == x_stride && c.rows == rows && c.cols == cols)
    return std::optional<DevAddr>{c.buffer.addr};
  if (cols > kIntMax) return fail("quant_q8: {} columns exceed the kernels' limit of {}", cols, kIntMax);
  if (rows > kIntMax) return fail("quant_q8: {} rows exceed the kernels' limit of {}", rows, kIntMax);
  // With 128 columns a row takes 128 + 16 + 32 = 176 bytes; the multiple of 128 checked above
  // keeps both divisions exact.
  const std::uint64_t need = rows * (cols + cols / 8 + cols / 4);
  if (!c.buffer.owner || c.buffer.len < need) {
    // The entry is invalidated and the old buffer let go before the larger one is requested, so a
    // failed allocation leaves an empty cache and no stale address.
    c.valid = false;
    c.buffer = GpuBuffer{};
    c.buffer = TRY(g.alloc(need));
  }
  TRY(g.launch("quant_q8", {static_cast<std::uint32_t>(rows), 1, 1}, {256, 1, 1}, 0, x, x_stride, c.buffer.addr,
               static_cast<std::int32_t>(cols)));
  // Recorded only once the launch is queued, so a failed launch is never taken for a finished
  // copy.
  c.x = x;
  c.x_stride = x_stride;
  c.rows = rows;
  c.cols = cols;
  c.valid = true;
  return std::optional<DevAddr>{c.buffer.addr};
}

// Picks one of three routes: int8 kernels, a half-precision input copy, or the plain kernels. In
// `flags`, bits 0 and 1 are the activation, 4 promises that x is unchanged since the last call,
// and 8 allows the batched kernels.
Result<void> gemm_raw(Gpu& g, const GemmOperands& o) {
  const QuantType t = o.type;
  if (o.cols % 64 != 0)
    return fail("{} matrix with {} columns: GEMM needs a multiple of 64", quant_type_name(t), o.cols);
  if (!gemv_path(t)) return fail("gemm: {} matrices have no CUDA kernels", quant_type_name(t));
  std::uint64_t v = o.v;
  if (v == 0) return {};
  for (auto [what, value] : {std::pair{"rows", o.rows}, {"columns", o.cols}, {"positions", o.nd}, {"input rows", o.xr}})
    if (value > kIntMax) return fail("gemm: {} {} exceed the kernels' limit of {}", value, what, kIntMax);
  const std::uint64_t gx = ceil_div(o.rows, 64);
  // Small grids are recut from the caller's blocks into blocks of 32 positions. With 4096 rows and
  // 100 positions, gx * v is 64 * 1, so v becomes 4; with 8192 rows it is 128 and v stays 1.
  const bool small = !o.tiles && (o.nd <= 32 || static_cast<std::uint32_t>(gx * v) <= 111);
  if (small) v = ceil_div(o.nd, 32);
  if (v > 65535) return fail("gemm: {} position blocks exceed the grid's limit of 65535", v);

  const std::int64_t m0 = g.stream_mode;
  // An odd launch count selects the second half of each scratch buffer, which keeps calls on the
  // two streams inside parallel out of each other's data.
  const bool side = m0 >= 0 && m0 % 2 == 1;
  std::lock_guard<std::mutex> lock(g.quant_mu);
  // Every launch of one call goes to the stream the entry mode names.
  auto launch = [&](const std::string& name, LaunchDims grid, std::uint32_t shared, auto... args) {
    // A launch advances the mode inside parallel; resetting it first keeps dependent launches,
    // such as a split and its sum, in order on one stream.
    if (m0 >= 0) g.stream_mode = m0;
    return g.launch(name, grid, {256, 1, 1}, shared, args...);
  };
  const bool reuse = (o.flags & 4) != 0;
  const bool batched = (o.flags & 8) != 0;
  const auto act = static_cast<std::int32_t>(o.flags & 3);
  const auto R = static_cast<std::int32_t>(o.rows), C = static_cast<std::int32_t>(o.cols);
  const auto nd = static_cast<std::int32_t>(o.nd);
  bool q8_hit = false;
  if (!reuse) {
    // Lock order is quant_mu, then f16_mu, here and below.
    std::lock_guard<std::mutex> hl(g.f16_mu);
    g.f16_cache.valid = false;
  } else {
    const auto& c = g.q8_cache;
    q8_hit = c.valid && c.x == o.x && c.x_stride == o.xs && c.rows == o.xr && c.cols == o.cols;
  }

  // Inside parallel (m0 of 0 or more) this route needs an existing int8 copy, so no quantising
  // launch is added there.
  const bool int8 = ((g.int8_mma && g.sm80_kernels) || g.dp4a_prefill) && (mmq_for_type(t) || iq2_dp4a_exception(g, t)) &&
                    o.cols % 128 == 0 && (q8_hit || m0 < 0) && gemv_path(t) == GemvPath::Integer;
  if (int8) {
    if (!reuse) g.q8_cache.valid = false;
    if (m0 >= 0) g.stream_mode = m0;
    const auto q = TRY(cuda_quant_q8(g, t, o.cols, o.xr, o.x, o.xs));
    // The conditions of `int8` cover every case in which cuda_quant_q8 returns none, so this is a
    // broken invariant.
    if (!q) {
      std::fprintf(stderr, "int8 GEMM without a quantized x\n");
      std::abort();
    }
    if (o.nd <= 64 && !o.tiles && !o.xrow && batched && g.int8_mma) {
      // Positions are padded to a power of two, at least 8: 20 becomes 32. The column chunk xw
      // shrinks as pb grows: 512 for 8, 256 for 16, then 128.
      const std::uint64_t pb = std::max<std::uint64_t>(8, std::bit_ceil(o.nd));
      const std::uint64_t xw = pb <= 16 ? 4096 / pb : 128;
      std::uint64_t ks = 1;
      if ((o.rows <= 16384 && o.nd <= 32) || (o.rows <= 8192 && o.nd > 32)) {
        if (o.cols >= 2 * xw) ks = 2;
        if (o.nd <= 16 && o.cols >= 2 * xw) {
          // Splits the columns to reach about 256 blocks. With 8192 rows, 4096 columns and 8
          // positions there are 64 row blocks, so p is 4, and 4096 / 512 = 8 chunks allow it: ks
          // is 4.
          const std::uint64_t p = std::bit_ceil(ceil_div(256, ceil_div(o.rows, 128)));
          ks = std::min({std::max<std::uint64_t>(p, 2), o.cols / xw, std::uint64_t{8}});
        }
      }
      const DevAddr base = TRY(scratch(g, g.small_batch_scratch, kSmallBatchBytes)) + (side ? kSmallBatchBytes / 2 : 0);
      // For pb 8 and xw 512 this is 16 * 736 + 2048 = 13824 bytes.
      const auto shared = static_cast<std::uint32_t>(2 * pb * (xw + xw / 8 + xw / 4 + 32) + pb * xw / 2);
      return launch(kernel_type_name("gemmd", t), {static_cast<std::uint32_t>(ceil_div(o.rows, 128) * ks), 1, 1},
                    shared, o.wd, *q, nd, static_cast<std::int32_t>(pb), static_cast<std::int32_t>(ks), base + 512, base,
                    o.y, o.ys, R, C, act, o.sc);
    }
    const LaunchDims grid{static_cast<std::uint32_t>(gx), static_cast<std::uint32_t>(v), 1};
    // With tiles `small` is false, so gemmi and then gemmis run over the same grid; without tiles
    // one family runs.
    for (const char* family : {small ? "gemmis" : "gemmi", o.tiles ? "gemmis" : nullptr}) {
      if (!family) break;
      TRY(launch(kernel_type_name(family, t), grid, 0, o.tiles, o.wd, nd, *q, o.xrow, o.y, o.ys, R, C / 64, act, o.sc));
    }
    return {};
  }

  // The int8 copy is dropped on this route too, or a later call with the reuse bit could match a
  // copy of older contents.
  if (!reuse) g.q8_cache.valid = false;
  const bool h = !o.tiles && !o.xrow && o.nd >= 33 && o.nd <= 64 && batched && o.nd * o.cols <= kSplitLimit;
  DevAddr input = o.x;
  std::int32_t stride = o.xs;
  std::string family = small ? "gemms" : "gemm";
  if (h) {
    const DevAddr half = TRY(scratch(g, g.half_input, kHalfInputBytes)) + (side ? kHalfInputBytes / 2 : 0);
    std::lock_guard<std::mutex> hl(g.f16_mu);
    auto& c = g.f16_cache;
    // The destination is part of the key because a copy in the other stream's half does not serve
    // this call.
    if (!reuse || !c.valid || c.x != o.x || c.x_stride != o.xs || c.nd != o.nd || c.cols != o.cols || c.dst != half) {
      TRY(launch("x_to_f16", {static_cast<std::uint32_t>(ceil_div(o.nd * o.cols, 1024)), 1, 1}, 0, o.x, o.xs, nd, C,
                 half));
      c = {true, o.x, o.xs, o.nd, o.cols, half};
    }
    // One block now spans all 33 to 64 positions, and the copy is packed, so its stride is the
    // column count.
    family = "gemmm";
    v = 1;
    input = half;
    stride = C;
  }
  const std::string name = kernel_type_name(family, t);
  // The family's twelve arguments; the half-precision family takes four
  // more, those of its fused sum.
  auto run = [&](const std::string& kernel, LaunchDims grid, DevAddr tiles, DevAddr xrow, DevAddr y, std::int32_t ys,
                 std::int32_t a_act, DevAddr yo, std::int32_t yo_stride, std::int32_t yact, DevAddr cnt) {
    if (kernel.starts_with("gemmm"))
      return launch(kernel, grid, 0, tiles, o.wd, nd, input, stride, xrow, y, ys, R, C / 64, a_act, o.sc, yo, yo_stride,
                    yact, cnt);
    return launch(kernel, grid, 0, tiles, o.wd, nd, input, stride, xrow, y, ys, R, C / 64, a_act, o.sc);
  };

  if (batched && !o.tiles && !o.xrow && (small || h)) {
    const std::uint64_t target = splitk_switch().value_or(2 * static_cast<std::uint64_t>(std::max(g.sm_count, 0)));
    const std::uint64_t fit = o.nd * o.rows > kSplitLimit ? 0 : kSplitLimit / (o.nd * o.rows);
    // With 128 SMs the target is 256 blocks; 4096 rows, 4096 columns and 16 positions give min(256
    // / 64, 16, 32) = 4 splits. A TORVEX_SPLITK of 0 or 1 turns splitting off.
    const std::uint64_t k = std::min({ceil_div(target, gx * v), o.cols / 256, fit});
    if (k > 1) {
      const std::uint64_t ks = std::min<std::uint64_t>(k, 8);
      const DevAddr part = TRY(scratch(g, g.split_partials, kSplitFloats * 4)) + (side ? kSplitFloats * 2 : 0);
      const LaunchDims grid{static_cast<std::uint32_t>(gx), static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(ks)};
      // The fused sum needs one of the 256 counters per grid block, hence the bound; it writes y
      // itself and spares the second launch.
      if (h && o.rows % 4 == 0 && gx * v <= 256) {
        const DevAddr counters =
            TRY(scratch(g, g.split_counters, kSplitCounterBytes)) + (side ? kSplitCounterBytes / 2 : 0);
        return run(name, grid, 0, 0, part, R, 0, o.y, o.ys, act, counters);
      }
      // The partial sums are written without activation, since it must apply to the complete sum;
      // gemm_splitk_sum receives it instead.
      TRY(run(name, grid, 0, 0, part, R, 0, 0, 0, 0, 0));
      return launch("gemm_splitk_sum", {static_cast<std::uint32_t>(ceil_div(o.nd * o.rows, 256)), 1, 1}, 0, part,
                    static_cast<std::int32_t>(ks), nd, R, o.y, o.ys, act);
    }
  }
  const LaunchDims grid{static_cast<std::uint32_t>(gx), static_cast<std::uint32_t>(v), 1};
  TRY(run(name, grid, o.tiles, o.xrow, o.y, o.ys, act, 0, 0, 0, 0));
  if (o.tiles) TRY(run(kernel_type_name("gemms", t), grid, o.tiles, o.xrow, o.y, o.ys, act, 0, 0, 0, 0));
  return {};
}

Result<void> Gpu::gemm(const DeviceMatrix& w, std::uint64_t n, DevAddr x, std::int32_t x_stride, DevAddr y,
                       std::int32_t y_stride, std::uint32_t flags) {
  GemmOperands o;
  o.type = w.type;
  o.rows = w.rows;
  o.cols = w.cols;
  // Blocks of 128 positions, so 130 positions give 2; n of 0 gives 0 and gemm_raw launches
  // nothing.
  o.v = ceil_div(n, 128);
  o.wd = w.data;
  o.nd = n;
  o.x = x;
  o.xs = x_stride;
  o.xr = n;
  o.y = y;
  o.ys = y_stride;
  o.flags = flags;
  o.sc = w.scale;
  return gemm_raw(*this, o);
}

Result<void> Gpu::gemm_view(QuantType type, std::uint64_t rows, std::uint64_t cols, DevAddr tiles,
                            std::uint64_t ntiles, DevAddr x, std::int32_t x_stride, std::uint64_t x_rows, DevAddr xrow,
                            DevAddr y, std::int32_t y_stride, std::uint32_t flags) {
  GemmOperands o;
  o.type = type;
  o.rows = rows;
  o.cols = cols;
  o.tiles = tiles;
  // The tile count is the grid's second dimension as it stands: 0 launches nothing, and more than
  // 65535 is refused.
  o.v = ntiles;
  o.x = x;
  o.xs = x_stride;
  o.xr = x_rows;
  o.xrow = xrow;
  o.y = y;
  o.ys = y_stride;
  o.flags = flags;
  return gemm_raw(*this, o);
}

Result<void> Gpu::quant_q8(const DeviceMatrix& w, std::uint64_t rows, DevAddr x, std::int32_t x_stride) {
  std::lock_guard<std::mutex> lock(quant_mu);
  // The returned address is discarded, so an input without an int8 route still succeeds; a later
  // gemm with the reuse bit finds the copy through q8_cache.
  TRY(cuda_quant_q8(*this, w.type, w.cols, rows, x, x_stride));
  return {};
}

}  // namespace torvex::cuda

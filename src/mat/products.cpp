#include "mat/products.hpp"
#include "mat/q8_0_round.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/half.hpp"
#include "base/dot8.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "cpu_moe/gemm_rows.hpp"
#include "cpu_moe/type_kernels.hpp"
#include "cpu_moe/matvec.hpp"
#include "cpu_moe/products.hpp"
#include "cpu_moe/q8k.hpp"
#include "mat/context.hpp"
#include "mat/device.hpp"
#include "quant/dequant.hpp"

namespace torvex {

namespace {

bool cpu_ref_forced() { return run_switch("TORVEX_CPU_REF").has_value(); }

using Roads = CpuRoads;

void check_lengths(const Mat& m, std::size_t x, std::size_t y) {
  if (x != m.cols)
    invariant_broken(fmt::format("mat_vec {}: input of {} values for {} columns", m.name, x, m.cols));
  if (y != m.rows) invariant_broken(fmt::format("mat_vec {}: output of {} values for {} rows", m.name, y, m.rows));
}

// m's rows through the fast road's kernel k (from its groups where they
// serve k).
FastRows fast_rows_with(const Mat& m, RowKernel k, const CpuRoads& roads) {
  FastRows f{.w = mat_view(m), .kernel = k, .packed = false, .row_bytes = row_bytes(m.quant, m.cols)};
  KernelChoice choice = roads.kernels(m.quant);
  choice.one = k;
  f.packed = roads.packed(f.w, choice);
  return f;
}

// The fast-road kernel of a matrix for an input of `len` values, without the
// TORVEX_CPU_REF test (the callers make it once).
RowKernel fast_kernel_for(const Mat& m, std::uint64_t len, const Roads& roads) {
  if (m.handle) return nullptr;
  if (len != m.cols) return nullptr;
  if (!m.experts && m.rows < 512) return nullptr;
  if (m.cols % block_size(m.quant) != 0) return nullptr;
  return roads.kernels(m.quant).one;
}

// Through the CPU product driver: byte-balanced ranges of 32-row chunks, one
// per pool thread, each chunk through the type's chunk routine (every row
// gets the bits of k; several rows per pass where the type has such a
// routine).
void fast_road(const Mat& m, RowKernel k, std::span<const float> x, std::span<float> y, const Roads& roads) {
  const std::vector<BlockQ8K> q = quantize_q8k(x);
  const TensorView w = mat_view(m);
  KernelChoice choice = roads.kernels(m.quant);
  choice.one = k;
  const ProductJob job[] = {{&w, y}};
  const ActRow act{q.data(), q.size()};
  const bool packed = roads.packed(w, choice);
  const ProductPlan p = plan_products(job);
  run_product_plan(p, [&](std::size_t, std::size_t local, std::size_t r0, std::size_t rows) {
    product_chunk(w, choice, packed, local, r0, y.subspan(r0, rows), p.row_bytes[0], act);
  });
}

// The fast road's kernel for m under the switches read in `roads`
// (cpu_fast_kernel's rule).
std::optional<RowKernel> fast_kernel(const Mat& m, const Roads& roads) {
  if (!m.experts && m.rows < 512) return std::nullopt;
  if (roads.forced) return std::nullopt;
  if (m.cols % block_size(m.quant) != 0) return std::nullopt;
  const KernelChoice choice = roads.kernels(m.quant);
  if (choice.one == nullptr) return std::nullopt;
  return choice.one;
}

// dot8_sequential over G groups of eight Q8_0 rows (whole 32-value blocks)
// against one input, rows[8 g + t] into out[8 g + t]: every value decoded in
// registers as dequantize_row decodes it (the block's scale times the byte,
// one rounding), so each lane has the bits of the scratch-row form. The
// groups' sums are independent chains side by side.
template <std::size_t G>
void q8_0_dot8(const std::uint8_t* const* rows, const float* x, std::size_t cols, float* out) {
  __m256 acc[G];
  for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
  for (std::size_t b = 0; b < cols / 32; ++b) {
    float d[8 * G];
    for (std::size_t t = 0; t < 8 * G; ++t) {
      std::uint16_t h;
      std::memcpy(&h, rows[t] + 34 * b, sizeof h);
      d[t] = f16_to_f32(h);
    }
    for (std::size_t s = 0; s < 4; ++s) {
      const float* xk = x + 32 * b + 8 * s;
      for (std::size_t g = 0; g < G; ++g) {
        __m256 v[8];
        for (std::size_t t = 0; t < 8; ++t) {
          const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[8 * g + t] + 34 * b + 2 + 8 * s));
          v[t] = _mm256_mul_ps(_mm256_set1_ps(d[8 * g + t]), _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)));
        }
        transpose8(v);
        for (std::size_t j = 0; j < 8; ++j) acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(v[j], _mm256_set1_ps(xk[j])));
      }
    }
  }
  for (std::size_t g = 0; g < G; ++g) _mm256_storeu_ps(out + 8 * g, acc[g]);
}

// Groups [b, e) of eight rows of the reference road against the rounded
// input xr: the eight rows in the lanes of one vector (the same sums as the
// one-row loop, each lane its own row).
void reference_groups(const Mat& m, const float* xr, std::span<float> y, std::size_t b, std::size_t e) {
  const std::size_t rb = row_bytes(m.quant, m.cols);
  const std::size_t cols = m.cols;
  float sums[32];
  if (m.quant == QuantType::Q8_0 && cols % 32 == 0) {
    // Up to four groups at a time, so that their chains of additions overlap.
    for (std::size_t g = b; g < e;) {
      const std::size_t n = std::min<std::size_t>(4, e - g);
      const std::uint8_t* rows[32];
      for (std::size_t t = 0; t < 8 * n; ++t) rows[t] = m.data + (8 * g + t) * rb;
      if (n == 4)
        q8_0_dot8<4>(rows, xr, cols, sums);
      else if (n == 3)
        q8_0_dot8<3>(rows, xr, cols, sums);
      else if (n == 2)
        q8_0_dot8<2>(rows, xr, cols, sums);
      else
        q8_0_dot8<1>(rows, xr, cols, sums);
      for (std::size_t t = 0; t < 8 * n; ++t) y[8 * g + t] = sums[t] * m.scale;
      g += n;
    }
    return;
  }
  std::vector<float> scratch(8 * cols);
  for (std::size_t g = b; g < e; ++g) {
    for (std::size_t t = 0; t < 8; ++t)
      dequantize_row(m.quant, m.data + (8 * g + t) * rb, rb, scratch.data() + t * cols, cols);
    const float* rows[8];
    for (std::size_t t = 0; t < 8; ++t) rows[t] = scratch.data() + t * cols;
    dot8_sequential(rows, xr, cols, sums);
    for (std::size_t t = 0; t < 8; ++t) y[8 * g + t] = sums[t] * m.scale;
  }
}

// The rows past the last whole group of eight, one by one.
void reference_tail(const Mat& m, const float* xr, std::span<float> y) {
  const std::size_t rb = row_bytes(m.quant, m.cols);
  const std::size_t cols = m.cols;
  std::vector<float> scratch(cols);
  for (std::size_t r = m.rows / 8 * 8; r < m.rows; ++r) {
    dequantize_row(m.quant, m.data + r * rb, rb, scratch.data(), cols);
    float sum = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) sum += scratch[c] * xr[c];
    y[r] = sum * m.scale;
  }
}

void reference_road(const Mat& m, std::span<const float> x, std::span<float> y) {
  std::vector<float> xr(x.begin(), x.end());
  round_reference_input(m.quant, m.experts, xr);
  parallel_for(m.rows / 8, 0, [&](std::size_t b, std::size_t e) { reference_groups(m, xr.data(), y, b, e); });
  reference_tail(m, xr.data(), y);
}

// reference_road on the calling thread.
void reference_rows_serial(const Mat& m, std::span<const float> x, std::span<float> y) {
  std::vector<float> xr(x.begin(), x.end());
  round_reference_input(m.quant, m.experts, xr);
  reference_groups(m, xr.data(), y, 0, m.rows / 8);
  reference_tail(m, xr.data(), y);
}

// The reference road for n input rows: each group of eight weight rows
// dequantised once per slice of the inputs and summed against every input
// of the slice (the bits of n calls of reference_road). A matrix of few
// groups splits the inputs into slices so that every pool thread has work.
std::vector<float> reference_rows(const Mat& m, std::span<const std::span<const float>> rows) {
  const std::size_t n = rows.size(), cols = m.cols, out_rows = m.rows;
  std::vector<std::vector<float>> xr(n);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      xr[t].assign(rows[t].begin(), rows[t].end());
      round_reference_input(m.quant, m.experts, xr[t]);
    }
  });
  std::vector<float> result(n * out_rows);
  const std::size_t rb = row_bytes(m.quant, cols);
  const std::size_t groups = (out_rows + 7) / 8;
  const std::size_t want = 4 * pool_threads();
  const std::size_t slices = groups >= want ? 1 : std::min(n, (want + groups - 1) / groups);
  parallel_for(groups * slices, 0, [&](std::size_t b, std::size_t e) {
    std::vector<float> scratch(8 * cols);
    constexpr std::size_t kInputs = 16;
    float sums[8 * kInputs];
    const float* xs[kInputs];
    for (std::size_t task = b; task < e; ++task) {
      const std::size_t g = task / slices, s = task % slices;
      const std::size_t r0 = 8 * g, k = std::min<std::size_t>(8, out_rows - r0);
      for (std::size_t t = 0; t < k; ++t)
        dequantize_row(m.quant, m.data + (r0 + t) * rb, rb, scratch.data() + t * cols, cols);
      const float* w[8];
      for (std::size_t t = 0; t < 8; ++t) w[t] = scratch.data() + t * cols;
      const std::size_t lo = s * n / slices, hi = (s + 1) * n / slices;
      // Full groups: several inputs against the eight rows side by side.
      for (std::size_t i0 = lo; k == 8 && i0 < hi; i0 += kInputs) {
        const std::size_t c = std::min(kInputs, hi - i0);
        for (std::size_t j = 0; j < c; ++j) xs[j] = xr[i0 + j].data();
        dot8_sequential_each(w, xs, c, cols, sums);
        for (std::size_t j = 0; j < c; ++j) {
          float* y = result.data() + (i0 + j) * out_rows + r0;
          for (std::size_t t = 0; t < 8; ++t) y[t] = sums[8 * j + t] * m.scale;
        }
      }
      for (std::size_t i = lo; k < 8 && i < hi; ++i) {
        float* y = result.data() + i * out_rows + r0;
        for (std::size_t t = 0; t < k; ++t) {
          float sum = 0.0f;
          for (std::size_t c = 0; c < cols; ++c) sum += w[t][c] * xr[i][c];
          y[t] = sum * m.scale;
        }
      }
    }
  });
  return result;
}

float f32_row_dot(const Mat& m, std::size_t r, std::span<const float> x) {
  const std::uint8_t* row = m.data + r * m.cols * 4;
  float sum = 0.0f;
  for (std::size_t c = 0; c < m.cols; ++c) {
    float w;
    std::memcpy(&w, row + 4 * c, 4);
    sum += x[c] * w;
  }
  return sum * m.scale;
}

// Rows [b, e) of the F32 road: eight rows a vector where the rows are
// float-aligned (each lane the bits of f32_row_dot), the rest one by one.
void f32_rows(const Mat& m, std::span<const float> x, std::span<float> y, std::size_t b, std::size_t e) {
  std::size_t r = b;
  if (reinterpret_cast<std::uintptr_t>(m.data) % alignof(float) == 0) {
    const float* w = reinterpret_cast<const float*>(m.data);
    for (; r + 8 <= e; r += 8) {
      const float* rows[8];
      for (std::size_t t = 0; t < 8; ++t) rows[t] = w + (r + t) * m.cols;
      float sums[8];
      dot8_sequential(rows, x.data(), m.cols, sums);
      for (std::size_t t = 0; t < 8; ++t) y[r + t] = sums[t] * m.scale;
    }
  }
  for (; r < e; ++r) y[r] = f32_row_dot(m, r, x);
}

// The F32 road for n input rows in one pass: blocks of 64 weight rows for
// every input row (each value the bits of f32_rows over the whole matrix).
std::vector<float> f32_mul_rows(const Mat& m, std::span<const std::span<const float>> rows) {
  constexpr std::size_t kBlock = 64;
  const std::size_t n = rows.size(), out_rows = m.rows, blocks = (out_rows + kBlock - 1) / kBlock;
  std::vector<float> result(n * out_rows);
  parallel_for(n * blocks, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t task = b; task < e; ++task) {
      const std::size_t t = task / blocks, r0 = task % blocks * kBlock;
      f32_rows(m, rows[t], std::span<float>(result).subspan(t * out_rows, out_rows), r0,
               std::min(r0 + kBlock, out_rows));
    }
  });
  return result;
}

void f32_road(const Mat& m, std::span<const float> x, std::span<float> y) {
  // A few short rows on the calling thread; a few long ones (a router or a
  // mixing matrix over a wide input) still go over the pool, eight rows a
  // piece.
  if (m.rows <= 64 && m.rows * m.cols < 65536) {
    f32_rows(m, x, y, 0, m.rows);
    return;
  }
  if (m.rows <= 64) {
    parallel_for((m.rows + 7) / 8, 1, [&](std::size_t b, std::size_t e) {
      f32_rows(m, x, y, 8 * b, std::min<std::size_t>(8 * e, m.rows));
    });
    return;
  }
  parallel_for(m.rows, 0, [&](std::size_t b, std::size_t e) { f32_rows(m, x, y, b, e); });
}

// std::round's value and sign without the library call: the integer part
// by truncation, one step away from zero from a half on (every step exact
// below 2^22); larger values, infinities and NaN through std::round.
float round_half_away(float v) {
  if (!(std::fabs(v) < 4194304.0f)) return std::round(v);
  int i = static_cast<int>(v);
  if (std::fabs(v - static_cast<float>(i)) >= 0.5f) i += v > 0.0f ? 1 : -1;
  return std::copysign(static_cast<float>(i), v);
}

// A block of another length, or one holding a value that is not a finite
// number: round_half_away value by value.
void round_block32_plain(std::span<float> v) {
  float amax = 0.0f;
  for (float a : v) amax = std::max(amax, std::fabs(a));
  const float d = amax / 127.0f;
  if (d == 0.0f) return;
  const float h = f16_to_f32(f32_to_f16(d));
  for (float& a : v) a = round_half_away(a / d) * h;
}

void round_block32(std::span<float> v) {
  if (v.size() != 32) {
    round_block32_plain(v);
    return;
  }
  float* p = v.data();
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 mx = _mm256_setzero_ps(), odd = _mm256_setzero_ps();
  for (std::size_t k = 0; k < 4; ++k) {
    const __m256 a = _mm256_andnot_ps(sign, _mm256_loadu_ps(p + 8 * k));
    mx = _mm256_max_ps(mx, a);
    // Not a number, or infinite.
    odd = _mm256_or_ps(odd, _mm256_cmp_ps(a, _mm256_set1_ps(3.4028235e38f), _CMP_NLE_UQ));
  }
  if (_mm256_movemask_ps(odd) != 0) {
    round_block32_plain(v);
    return;
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, mx);
  float amax = 0.0f;
  for (float l : lanes) amax = std::max(amax, l);
  const float d = amax / 127.0f;
  if (d == 0.0f) return;
  const __m256 block[4] = {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _mm256_loadu_ps(p + 16),
                           _mm256_loadu_ps(p + 24)};
  round_q8_0_block_lanes(block, d, p);
}

void round_block256(std::span<float> v) {
  float amax = 0.0f, m = 0.0f;
  for (float a : v) {
    if (std::fabs(a) > amax) {
      amax = std::fabs(a);
      m = a;
    }
  }
  if (amax == 0.0f) {
    std::fill(v.begin(), v.end(), 0.0f);
    return;
  }
  const float iscale = -127.0f / m;
  for (float& a : v) {
    const float q = std::min(std::nearbyint(iscale * a), 127.0f);
    a = q / iscale;
  }
}

// The CPU road of n >= 2 rows: every row quantised once, then the CPU
// product driver's tiled product (a few ranges of 32 weight rows per pool
// thread, the rows a tile at a time). A chunk goes to the batched row product
// where the selection point offers it (rows a multiple of 8; Q8_0 and Q4_K
// from two rows, Q2_K, Q3_K and Q6_K from eight; only while the type's own
// kernels run, whose bits it gives), else four rows at a time through the
// four-column kernel and the rest through the one-row kernel.
std::vector<float> batched_rows(const Mat& m, RowKernel k, std::span<const std::span<const float>> rows) {
  const std::size_t n = rows.size();
  const std::size_t out_rows = m.rows;
  std::vector<float> result(n * out_rows);
  if (out_rows == 0) return result;
  std::vector<std::vector<BlockQ8K>> q(n);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) q[t] = quantize_q8k(rows[t]);
  });
  std::vector<ActRow> acts(n);
  for (std::size_t t = 0; t < n; ++t) acts[t] = ActRow{q[t].data(), q[t].size()};
  KernelChoice choice = select_kernels(quant_code(m.quant));
  // Q4_0 .. Q5_1 have no four-column kernel: their one-row kernel's steps
  // for four rows per pass over a weight row give the same bits.
  if (choice.four == nullptr) choice.four = legacy_rows_x4(k);
  choice.one = k;
  choice.chunk_many = matmul_rows_chunk_dot4;
  run_product_tiled(mat_view(m), choice, acts, result, product_tile((m.cols + 255) / 256));
  return result;
}

// The CPU batch pass of the multi-matrix forms: the rows of all matrices,
// up to kMaxProductJobs matrices per plan of the CPU product driver, each
// row through its matrix's one-row kernel (or the matrix's repacked groups,
// with the same bits), straight into each matrix's output.
struct Owner {
  const Mat* mat = nullptr;
  RowKernel kernel = nullptr;
  const std::vector<BlockQ8K>* input = nullptr;
  std::span<float> y;
};

void batch_pass(std::span<const Owner> owners, const Roads& roads) {
  std::vector<FastRows> rows(owners.size());
  std::vector<ProductJob> jobs(owners.size());
  for (std::size_t i = 0; i < owners.size(); ++i) {
    rows[i] = fast_rows_with(*owners[i].mat, owners[i].kernel, roads);
    jobs[i] = ProductJob{&rows[i].w, owners[i].y};
  }
  for (std::size_t g = 0; g < owners.size(); g += kMaxProductJobs) {
    const std::size_t count = std::min(kMaxProductJobs, owners.size() - g);
    const std::span<const ProductJob> group(jobs.data() + g, count);
    const ProductPlan p = plan_products(group);
    run_product_plan(p, [&](std::size_t i, std::size_t, std::size_t r0, std::size_t n) {
      const Owner& o = owners[g + i];
      fast_rows_product(rows[g + i], r0, n, *o.input, o.y.data() + r0);
    });
  }
}

// The block of the reference road's input rounding for a weight type: 32,
// 256 or 0 (the input unchanged).
std::size_t reference_block(QuantType type, bool experts) {
  switch (type) {
    case QuantType::Q8_0:
    case QuantType::IQ4NL:
      return 32;
    case QuantType::Q5K:
    case QuantType::IQ1M:
    case QuantType::IQ2XXS:
    case QuantType::IQ2XS:
    case QuantType::IQ2S:
      return experts ? 256 : 32;
    default:
      return 0;
  }
}

inline constexpr std::size_t kNoCopy = static_cast<std::size_t>(-1);

// Inputs of at most this many values in all are quantised on the calling
// thread: a token's heads or experts, quicker there than a pool pass.
inline constexpr std::uint64_t kSerialQuantizeValues = 16384;

// One matrix of a host pass: a matrix off the fast road on the CPU, its
// input and where its rows go.
struct HostItem {
  const Mat* mat = nullptr;
  std::span<const float> x;
  std::span<float> y;
};

// The reference and F32 roads of several matrices in one pool pass: every
// matrix's rows in groups of eight, each group the bits reference_road or
// f32_road gives it (full groups in the lanes of one vector, a last short
// group row by row). A pass of little work stays on the calling thread.
void host_pass(std::span<const HostItem> items) {
  // Each item's input as the reference road sees it: the input itself where
  // the type leaves it unchanged, one rounded copy per input and block. The
  // copies are rounded in the pass, each by the first thread that needs it
  // (the others wait for it), so that the heads' inputs round in parallel.
  std::vector<std::vector<float>> copies;
  copies.reserve(items.size());
  std::vector<const float*> input(items.size());
  std::vector<std::size_t> copy_of(items.size(), kNoCopy);
  std::vector<std::size_t> first_group(items.size() + 1, 0);
  std::size_t max_cols = 0;
  std::uint64_t work = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Mat& m = *items[i].mat;
    check_lengths(m, items[i].x.size(), items[i].y.size());
    input[i] = items[i].x.data();
    if (m.quant != QuantType::F32) {
      max_cols = std::max<std::size_t>(max_cols, m.cols);
      const std::size_t block = reference_block(m.quant, m.experts);
      std::size_t same = i;
      for (std::size_t j = 0; j < i && same == i; ++j)
        if (items[j].mat->quant != QuantType::F32 && items[j].x.data() == items[i].x.data() &&
            items[j].x.size() == items[i].x.size() && reference_block(items[j].mat->quant, items[j].mat->experts) == block)
          same = j;
      if (same != i) {
        input[i] = input[same];
        copy_of[i] = copy_of[same];
      } else if (block != 0) {
        copy_of[i] = copies.size();
        copies.emplace_back(items[i].x.begin(), items[i].x.end());
        input[i] = copies.back().data();
      }
    }
    first_group[i + 1] = first_group[i] + (m.rows + 7) / 8;
    work += m.rows * m.cols;
  }
  const std::size_t groups = first_group.back();
  // 0: not rounded, 1: being rounded, 2: rounded.
  std::unique_ptr<std::atomic<int>[]> state(new std::atomic<int>[copies.size()]);
  for (std::size_t c = 0; c < copies.size(); ++c) state[c].store(0, std::memory_order_relaxed);
  const auto rounded = [&](std::size_t i) {
    const std::size_t c = copy_of[i];
    if (c == kNoCopy || state[c].load(std::memory_order_acquire) == 2) return;
    int expected = 0;
    if (state[c].compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      round_reference_input(items[i].mat->quant, items[i].mat->experts, copies[c]);
      state[c].store(2, std::memory_order_release);
      return;
    }
    while (state[c].load(std::memory_order_acquire) != 2) std::this_thread::yield();
  };
  const auto run = [&](std::size_t b, std::size_t e) {
    std::vector<float> scratch;
    float sums[16];
    std::size_t i = std::upper_bound(first_group.begin(), first_group.end(), b) - first_group.begin() - 1;
    for (std::size_t g = b; g < e; ++g) {
      while (g >= first_group[i + 1]) ++i;
      const Mat& m = *items[i].mat;
      const std::span<float> y = items[i].y;
      const std::size_t r0 = 8 * (g - first_group[i]), k = std::min<std::size_t>(8, m.rows - r0);
      if (m.quant == QuantType::F32) {
        f32_rows(m, items[i].x, y, r0, r0 + k);
        continue;
      }
      const std::size_t rb = row_bytes(m.quant, m.cols), cols = m.cols;
      rounded(i);
      const float* xr = input[i];
      if (m.quant == QuantType::Q8_0 && k == 8 && cols % 32 == 0) {
        // The next group of the same matrix with it when it is full too.
        const bool two = g + 1 < e && g + 1 < first_group[i + 1] && r0 + 16 <= m.rows;
        const std::uint8_t* rows[16];
        for (std::size_t t = 0; t < (two ? 16u : 8u); ++t) rows[t] = m.data + (r0 + t) * rb;
        if (two)
          q8_0_dot8<2>(rows, xr, cols, sums);
        else
          q8_0_dot8<1>(rows, xr, cols, sums);
        for (std::size_t t = 0; t < (two ? 16u : 8u); ++t) y[r0 + t] = sums[t] * m.scale;
        if (two) ++g;
        continue;
      }
      if (scratch.empty()) scratch.resize(8 * max_cols);
      for (std::size_t t = 0; t < k; ++t)
        dequantize_row(m.quant, m.data + (r0 + t) * rb, rb, scratch.data() + t * cols, cols);
      if (k == 8) {
        const float* rows[8];
        for (std::size_t t = 0; t < 8; ++t) rows[t] = scratch.data() + t * cols;
        dot8_sequential(rows, xr, cols, sums);
        for (std::size_t t = 0; t < 8; ++t) y[r0 + t] = sums[t] * m.scale;
        continue;
      }
      for (std::size_t t = 0; t < k; ++t) {
        const float* w = scratch.data() + t * cols;
        float sum = 0.0f;
        for (std::size_t c = 0; c < cols; ++c) sum += w[c] * xr[c];
        y[r0 + t] = sum * m.scale;
      }
    }
  };
  if (groups == 0) return;
  if (work < 65536) {
    run(0, groups);
    return;
  }
  parallel_for(groups, 0, run);
}

}  // namespace

CpuRoads CpuRoads::now() {
  CpuRoads r;
  r.forced = cpu_ref_forced();
  r.sw = current_kernel_switches();
  r.cpu = kernel_cpu_from(cpu_features());
  r.x8 = gemm_rows_fast_allowed();
  return r;
}

KernelChoice CpuRoads::kernels(QuantType q) const {
  return select_kernels_with(quant_code(q), sw, cpu, kernel_table());
}

bool CpuRoads::packed(const TensorView& w, const KernelChoice& k) const {
  const std::uint8_t code = quant_code(w.quant);
  return x8 && w.x8 != nullptr && x8_group_bytes(code) != 0 && gemm_rows_fast_fits(code, w.ne1, 8, k);
}

std::optional<FastRows> fast_rows(const Mat& m, const CpuRoads& roads) {
  if (m.data == nullptr || m.rows == 0) return std::nullopt;
  const RowKernel k = fast_kernel_for(m, m.cols, roads);
  if (k == nullptr || roads.forced) return std::nullopt;
  return fast_rows_with(m, k, roads);
}

void fast_rows_product(const FastRows& f, std::size_t r0, std::size_t rows, std::span<const BlockQ8K> x, float* y) {
  if (f.packed && r0 % 8 == 0 && rows % 8 == 0) {
    const ActRow act{x.data(), x.size()};
    packed_rows_product(f.w, r0, rows, std::span<const ActRow>(&act, 1), std::span<float>(y, rows));
    return;
  }
  for (std::size_t r = 0; r < rows; ++r)
    y[r] = f.kernel(f.w.data + (r0 + r) * f.row_bytes, f.row_bytes, x.data(), x.size()) * f.w.scale;
}

RowRanges row_ranges(const Mat& m, const CpuRoads& roads) { return {&m, fast_rows(m, roads)}; }

void region_pieces(std::vector<RegionPiece>& out, std::size_t count, std::size_t step, std::uint32_t job) {
  for (std::size_t r0 = 0; r0 < count; r0 += step)
    out.push_back({job, static_cast<std::uint32_t>(r0), static_cast<std::uint32_t>(std::min(step, count - r0))});
}

void row_range_product(const RowRanges& r, std::span<const float> x, std::span<const BlockQ8K> q, std::size_t r0,
                       std::size_t n, float* y) {
  if (r.fast) {
    fast_rows_product(*r.fast, r0, n, q, y);
    return;
  }
  const Mat& m = *r.mat;
  const std::uint64_t rb = row_bytes(m.quant, m.cols);
  Mat part = m;
  part.handle.reset();
  part.rows = n;
  part.data = m.data + r0 * rb;
  part.len = n * rb;
  part.x8 = nullptr;
  part.x8_len = 0;
  part.x8_owner.reset();
  mat_vec_serial(part, x, std::span<float>(y, n));
}

std::optional<RowKernel> cpu_fast_kernel(const Mat& m) {
  // Rows of whole blocks of the type are enough: the kernels of the 32-value
  // types take a last activation block that holds fewer than eight of them.
  if (!m.experts && m.rows < 512) return std::nullopt;
  return fast_kernel(m, Roads::now());
}

void round_reference_input(QuantType type, bool experts, std::span<float> x) {
  const std::size_t block = reference_block(type, experts);
  if (block == 0) return;
  for (std::size_t b = 0; b + block <= x.size(); b += block) {
    if (block == 32)
      round_block32(x.subspan(b, 32));
    else
      round_block256(x.subspan(b, 256));
  }
}

void mat_vec(const Mat& m, std::span<const float> x, std::span<float> y) {
  check_lengths(m, x.size(), y.size());
  if (m.rows == 0) return;
  // A matrix with a handle runs on its device when the context holds it and
  // its record still holds the matrix's bytes.
  if (m.handle) {
    if (HybridGpuContext* ctx = hybrid_gpu_context(); ctx && device_mat_vec(*ctx, m, x, y)) return;
  }
  std::optional<Roads> roads;
  if (m.experts || m.rows >= 512) roads = Roads::now();
  if (const auto k = roads ? fast_kernel(m, *roads) : std::nullopt) {
    fast_road(m, *k, x, y, *roads);
  } else if (m.quant == QuantType::F32) {
    f32_road(m, x, y);
  } else {
    reference_road(m, x, y);
  }
}

void mat_vec_serial(const Mat& m, std::span<const float> x, std::span<float> y) {
  check_lengths(m, x.size(), y.size());
  if (m.rows == 0) return;
  if (m.handle) {
    if (HybridGpuContext* ctx = hybrid_gpu_context(); ctx && device_mat_vec(*ctx, m, x, y)) return;
  }
  std::optional<Roads> roads;
  if (m.experts || m.rows >= 512) roads = Roads::now();
  if (const auto k = roads ? fast_kernel(m, *roads) : std::nullopt) {
    const std::vector<BlockQ8K> q = quantize_q8k(x);
    fast_rows_product(fast_rows_with(m, *k, *roads), 0, m.rows, q, y.data());
    return;
  }
  if (m.quant == QuantType::F32) {
    f32_rows(m, x, y, 0, m.rows);
    return;
  }
  reference_rows_serial(m, x, y);
}

std::vector<float> mat_mul_rows(const Mat& m, std::span<const std::span<const float>> rows) {
  const std::size_t n = rows.size();
  HybridGpuContext* ctx = m.handle ? hybrid_gpu_context() : nullptr;
  if (ctx) {
    if (auto r = device_mat_mul_rows(*ctx, m, rows)) return std::move(*r);
  }
  const bool on_device = ctx != nullptr;
  const auto k = cpu_fast_kernel(m);
  bool row_by_row = n < 2 || !k || on_device;
  for (const auto& r : rows) row_by_row = row_by_row || r.size() != m.cols;
  if (!row_by_row) return batched_rows(m, *k, rows);
  // Several rows on the reference road read each weight row once.
  bool lengths = true;
  for (const auto& r : rows) lengths = lengths && r.size() == m.cols;
  if (n >= 2 && !k && !on_device && lengths && m.quant != QuantType::F32 && m.rows > 0 && m.cols > 0)
    return reference_rows(m, rows);
  if (n >= 2 && !on_device && lengths && m.quant == QuantType::F32 && m.rows > 0) return f32_mul_rows(m, rows);
  std::vector<float> result(n * m.rows);
  for (std::size_t t = 0; t < n; ++t) mat_vec(m, rows[t], std::span<float>(result).subspan(t * m.rows, m.rows));
  return result;
}

std::size_t mat_mul_group_end(std::span<const MatRows> items, std::size_t begin) {
  std::uint64_t in = items[begin].mat.cols * items[begin].n;
  std::uint64_t out = items[begin].mat.rows * items[begin].n;
  std::size_t j = begin + 1;
  for (; j < items.size(); ++j) {
    const std::uint64_t next_in = in + items[j].mat.cols * items[j].n;
    const std::uint64_t next_out = out + items[j].mat.rows * items[j].n;
    if (next_in > kStagingFloats || next_out > kStagingFloats) break;
    in = next_in;
    out = next_out;
  }
  return j;
}

std::vector<float> mat_mul_multi(std::span<const MatRows> items, std::span<const float> input) {
  std::uint64_t total = 0;
  for (const MatRows& it : items) total += it.n * it.mat.rows;
  std::vector<float> result;
  result.reserve(total);
  std::uint64_t offset = 0;
  std::size_t i = 0;
  while (i < items.size()) {
    const std::size_t j = mat_mul_group_end(items, i);
    std::uint64_t group_in = 0;
    for (std::size_t k = i; k < j; ++k) group_in += items[k].mat.cols * items[k].n;
    if (offset + group_in > input.size())
      invariant_broken(fmt::format("mat_mul_multi: items {}..{} read {} floats from {}, past the {} of the input",
                                       i, j, group_in, offset, input.size()));
    // One device pass per group when the context holds every matrix of it on
    // one device; otherwise each item on its own.
    if (HybridGpuContext* ctx = hybrid_gpu_context()) {
      if (auto r = device_mat_mul_group(*ctx, items.subspan(i, j - i), input.subspan(offset, group_in))) {
        result.insert(result.end(), r->begin(), r->end());
        offset += group_in;
        i = j;
        continue;
      }
    }
    // One input row per item, all of one width (one token's per-head
    // products): the items' products in one mat_vec_multi pass, the bits of
    // each item's mat_mul_rows.
    bool one_row_each = j - i >= 2;
    for (std::size_t k = i; k < j && one_row_each; ++k)
      one_row_each = items[k].n == 1 && items[k].mat.cols == items[i].mat.cols && items[k].mat.cols > 0 &&
                     !items[k].mat.handle;
    if (one_row_each) {
      std::vector<Mat> mats;
      mats.reserve(j - i);
      for (std::size_t k = i; k < j; ++k) mats.push_back(items[k].mat);
      const std::vector<float> part = mat_vec_multi(mats, input.subspan(offset, group_in), items[i].mat.cols);
      result.insert(result.end(), part.begin(), part.end());
      offset += group_in;
      i = j;
      continue;
    }
    std::uint64_t at = offset;
    for (std::size_t k = i; k < j; ++k) {
      const Mat& m = items[k].mat;
      if (m.cols == 0 && items[k].n > 0)
        invariant_broken(fmt::format("mat_mul_multi: {} has no columns", m.name));
      std::vector<std::span<const float>> runs(items[k].n);
      for (std::uint64_t t = 0; t < items[k].n; ++t) runs[t] = input.subspan(at + t * m.cols, m.cols);
      const std::vector<float> part = mat_mul_rows(m, runs);
      result.insert(result.end(), part.begin(), part.end());
      at += m.cols * items[k].n;
    }
    offset += group_in;
    i = j;
  }
  return result;
}

std::vector<float> gpu_mat_mul_rows(std::span<const MatBlock> items, std::span<const float> input, std::uint64_t n) {
  if (items.empty()) invariant_broken("gpu_mat_mul_rows: no matrices");
  // The device pass needs every matrix resident on one device and n >= 5;
  // without it each item runs through mat_mul_rows on its block.
  bool all_on_device = true;
  for (const MatBlock& it : items) all_on_device = all_on_device && it.mat.handle.has_value();
  if (all_on_device) {
    if (HybridGpuContext* ctx = hybrid_gpu_context()) {
      if (auto r = device_gpu_mat_mul_rows(*ctx, items, input, n)) return std::move(*r);
    }
  }
  const std::uint64_t cols0 = items[0].mat.cols;
  const std::uint64_t block = n * cols0;
  std::vector<float> result;
  // Room for every item's rows at once, so that no item's rows are copied
  // again when the next one's are added.
  std::uint64_t total = 0;
  for (const MatBlock& it : items)
    if (it.mat.cols > 0) total += block / it.mat.cols * it.mat.rows;
  result.reserve(total);
  for (const MatBlock& it : items) {
    const Mat& m = it.mat;
    if ((it.block + 1) * block > input.size())
      invariant_broken(fmt::format("gpu_mat_mul_rows: block {} of {} floats is past the {} of the input",
                                       it.block, block, input.size()));
    if (m.cols == 0) invariant_broken(fmt::format("gpu_mat_mul_rows: {} has no columns", m.name));
    const std::span<const float> in = input.subspan(it.block * block, block);
    std::vector<std::span<const float>> runs;
    for (std::uint64_t at = 0; at + m.cols <= in.size(); at += m.cols) runs.push_back(in.subspan(at, m.cols));
    const std::vector<float> part = mat_mul_rows(m, runs);
    result.insert(result.end(), part.begin(), part.end());
  }
  return result;
}


namespace {

// Every matrix's rows on its own input through the batch pass, into
// `out[i]`; false (nothing written) unless every matrix takes the fast road.
bool fast_multi(std::span<const Mat* const> mats, std::span<const std::span<const float>> inputs,
                std::span<const std::span<float>> out, const Roads& roads) {
  if (mats.empty() || inputs.size() != mats.size() || roads.forced) return false;
  std::vector<Owner> owners(mats.size());
  for (std::size_t i = 0; i < mats.size(); ++i) {
    const RowKernel k = fast_kernel_for(*mats[i], inputs[i].size(), roads);
    if (k == nullptr) return false;
    owners[i] = Owner{mats[i], k, nullptr, out[i]};
  }
  std::vector<std::vector<BlockQ8K>> q(mats.size());
  const auto quantize = [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) q[i] = quantize_q8k(inputs[i]);
  };
  std::uint64_t values = 0;
  for (const auto& in : inputs) values += in.size();
  if (values <= kSerialQuantizeValues)
    quantize(0, mats.size());
  else
    parallel_for(mats.size(), 1, quantize);
  for (std::size_t i = 0; i < mats.size(); ++i) owners[i].input = &q[i];
  batch_pass(owners, roads);
  return true;
}

// The outputs of matrices side by side, in the list's order.
std::vector<std::span<float>> side_by_side(std::span<const Mat> mats, std::vector<float>& values) {
  std::uint64_t total = 0;
  for (const Mat& m : mats) total += m.rows;
  values.resize(total);
  std::vector<std::span<float>> out(mats.size());
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < mats.size(); ++i) {
    out[i] = std::span<float>(values).subspan(at, mats[i].rows);
    at += mats[i].rows;
  }
  return out;
}

}  // namespace

std::optional<std::vector<float>> cpu_mat_vec_multi(std::span<const Mat> mats,
                                                    std::span<const std::span<const float>> inputs) {
  const Roads roads = Roads::now();
  if (mats.empty() || inputs.size() != mats.size() || roads.forced) return std::nullopt;
  std::vector<const Mat*> ptrs(mats.size());
  for (std::size_t i = 0; i < mats.size(); ++i) {
    if (fast_kernel_for(mats[i], inputs[i].size(), roads) == nullptr) return std::nullopt;
    ptrs[i] = &mats[i];
  }
  std::vector<float> values;
  const std::vector<std::span<float>> out = side_by_side(mats, values);
  if (!fast_multi(ptrs, inputs, out, roads)) return std::nullopt;
  return values;
}

std::optional<std::vector<float>> cpu_mat_vec_batch(std::span<const Mat> mats, std::span<const float> x) {
  const Roads roads = Roads::now();
  if (mats.empty() || roads.forced) return std::nullopt;
  std::vector<Owner> owners(mats.size());
  for (std::size_t i = 0; i < mats.size(); ++i) {
    const RowKernel k = fast_kernel_for(mats[i], x.size(), roads);
    if (k == nullptr) return std::nullopt;
    owners[i] = Owner{&mats[i], k, nullptr, {}};
  }
  std::vector<float> values;
  const std::vector<std::span<float>> out = side_by_side(mats, values);
  const std::vector<BlockQ8K> q = quantize_q8k(x);
  for (std::size_t i = 0; i < mats.size(); ++i) {
    owners[i].input = &q;
    owners[i].y = out[i];
  }
  batch_pass(owners, roads);
  return values;
}

namespace {

// The outputs of a list of products side by side: each matrix's rows at its
// place, in the list's order.
struct StackedRows {
  std::span<const Mat> mats;
  std::vector<std::uint64_t> place;
  std::vector<float> values;
  explicit StackedRows(std::span<const Mat> m) : mats(m), place(m.size()) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < m.size(); ++i) {
      place[i] = total;
      total += m[i].rows;
    }
    values.resize(total);
  }
  std::span<float> of(std::size_t i) { return std::span<float>(values).subspan(place[i], mats[i].rows); }
};

}  // namespace

std::vector<float> mat_vec_multi(std::span<const Mat> mats, std::span<const float> x, std::uint64_t stride) {
  if (auto r = gpu_mat_vec_multi(mats, x, stride)) return std::move(*r);
  const auto input_of = [&](std::size_t i) {
    const std::uint64_t at = i * stride;
    if (at + mats[i].cols > x.size())
      invariant_broken(fmt::format("mat_vec_multi: {} reads [{}, {}) past the {} input values", mats[i].name, at,
                                       at + mats[i].cols, x.size()));
    return x.subspan(at, mats[i].cols);
  };
  if (stride > 0) {
    std::vector<std::span<const float>> inputs(mats.size());
    for (std::size_t i = 0; i < mats.size(); ++i) inputs[i] = input_of(i);
    return mat_vec_each(mats, inputs);
  }
  StackedRows out(mats);
  const auto out_of = [&](std::size_t i) { return out.of(i); };
  // One shared input: its fast-road matrices in one batch pass (two or more
  // of them), the host matrices off the fast road in one host pass, matrices
  // with a device handle through mat_vec.
  const Roads roads = Roads::now();
  std::vector<Owner> group;
  std::vector<std::size_t> group_index;
  std::vector<HostItem> host;
  std::vector<char> done(mats.size(), 0);
  for (std::size_t i = 0; i < mats.size(); ++i) {
    if (mats[i].rows == 0 || mats[i].handle) continue;
    const std::span<const float> in = input_of(i);
    const RowKernel k = roads.forced ? nullptr : fast_kernel_for(mats[i], in.size(), roads);
    if (k == nullptr) {
      host.push_back(HostItem{&mats[i], in, out_of(i)});
      done[i] = 1;
    } else {
      group.push_back(Owner{&mats[i], k, nullptr, out_of(i)});
      group_index.push_back(i);
    }
  }
  const auto fast_pass = [&] {
    const std::vector<BlockQ8K> q = quantize_q8k(x);
    for (Owner& o : group) o.input = &q;
    batch_pass(group, roads);
    for (const std::size_t i : group_index) done[i] = 1;
  };
  // Both passes at once when there are both (each writes only its own
  // outputs), so that the one's last chunks overlap the other's.
  if (group.size() >= 2 && !host.empty()) {
    join(fast_pass, [&] { host_pass(host); });
  } else {
    if (group.size() >= 2) fast_pass();
    host_pass(host);
  }
  for (std::size_t i = 0; i < mats.size(); ++i)
    if (!done[i]) mat_vec(mats[i], input_of(i), out_of(i));
  return std::move(out.values);
}

std::vector<float> mat_vec_each(std::span<const Mat> mats, std::span<const std::span<const float>> inputs) {
  if (mats.size() != inputs.size())
    invariant_broken(fmt::format("mat_vec_each: {} matrices for {} inputs", mats.size(), inputs.size()));
  StackedRows out(mats);
  const auto out_of = [&](std::size_t i) { return out.of(i); };
  // The host matrices off the fast road in one host pass, those on it in one
  // multi-product pass (two or more of them), the others through mat_vec.
  const Roads roads = Roads::now();
  std::vector<HostItem> host;
  std::vector<const Mat*> fast;
  std::vector<std::span<const float>> fast_inputs;
  std::vector<std::span<float>> fast_out;
  std::vector<std::size_t> fast_index;
  std::vector<char> done(mats.size(), 0);
  for (std::size_t i = 0; i < mats.size(); ++i) {
    if (mats[i].rows == 0 || mats[i].handle) continue;
    if (roads.forced || fast_kernel_for(mats[i], inputs[i].size(), roads) == nullptr) {
      host.push_back(HostItem{&mats[i], inputs[i], out_of(i)});
      done[i] = 1;
    } else {
      fast.push_back(&mats[i]);
      fast_inputs.push_back(inputs[i]);
      fast_out.push_back(out_of(i));
      fast_index.push_back(i);
    }
  }
  const auto fast_pass = [&] {
    if (fast_multi(fast, fast_inputs, fast_out, roads))
      for (const std::size_t i : fast_index) done[i] = 1;
  };
  // As in mat_vec_multi: the two passes at once when there are both.
  if (fast.size() >= 2 && !host.empty()) {
    join(fast_pass, [&] { host_pass(host); });
  } else {
    if (fast.size() >= 2) fast_pass();
    host_pass(host);
  }
  for (std::size_t i = 0; i < mats.size(); ++i)
    if (!done[i]) mat_vec(mats[i], inputs[i], out_of(i));
  return std::move(out.values);
}

}  // namespace torvex

/*
 * Multiplies weight rows by input vectors and expands rows to floats. Two product families differ
 * in how they sum: tensor_matvec and its variants use dot_f32_sequential, tensor_matmul and its
 * variants use dot_f32. The first goes through sequential_rows, which tries the vector forms
 * before falling back to matvec_rows; the second takes one dot per row and input. The parallel
 * products split the work by weight rows, so tasks write separate outputs, while the variants
 * given a row range stay on the calling thread.
 */
#include "weights/products.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/log.hpp"
#include "base/pool.hpp"
#include "quant/dequant.hpp"
#include "weights/dot.hpp"
#include "weights/exact_rows.hpp"

namespace torvex {

namespace {

[[noreturn]] void broken(const char* what) {
  logf("error: tensor product: {}", what);
  std::abort();
}

void scale_in_place(std::span<float> v, float s) {
  if (s == 1.0f) return;
  for (float& x : v) x *= s;
}

constexpr std::uint64_t kMatvecChunkRows = 16;

// Rows [first, last) with one scratch row: y[r] = dot(row r, x). Rows of
// ordinary widths dequantise on the stack, so a product allocates nothing.
template <class Dot>
void matvec_rows(const TensorView& w, std::span<const float> x, std::span<float> y, std::uint64_t first,
                 std::uint64_t last, Dot dot) {
  // Float rows of scale 1 dequantise to themselves: read in place.
  if (w.quant == QuantType::F32 && w.scale == 1.0f && reinterpret_cast<std::uintptr_t>(w.data) % alignof(float) == 0) {
    const std::uint64_t rb = row_bytes(w.quant, w.ne0);
    // This path bypasses dequantize_tensor_row and its bounds check. Rows are contiguous, so
    // testing the end of the last one covers the range; an empty range passes.
    if (first < last && (last > w.ne1 || last * rb > w.len)) broken("row outside the tensor data");
    for (std::uint64_t r = first; r < last; ++r)
      y[r] = dot(std::span<const float>(reinterpret_cast<const float*>(w.data + r * rb), w.ne0), x);
    return;
  }
  constexpr std::uint64_t kStackRow = 8192;
  float stack_row[kStackRow];
  std::vector<float> heap_row;
  // The stack row takes 32 KiB. A row of 8193 values goes to the heap instead, with one allocation
  // per call.
  if (w.ne0 > kStackRow) heap_row.assign(w.ne0, 0.0f);
  const std::span<float> scratch = w.ne0 > kStackRow ? std::span<float>(heap_row) : std::span<float>(stack_row, w.ne0);
  for (std::uint64_t r = first; r < last; ++r) {
    dequantize_tensor_row(w, r, scratch);
    y[r] = dot(std::span<const float>(scratch), x);
  }
}

// Rows [first, last) against nx inputs by the sequential dot: whole groups
// of rows in vector lanes (from the eight-row groups made at load where the
// view has them, else sixteen per vector where the processor has AVX-512,
// else eight), the rows left over one by one.
void sequential_rows(const TensorView& w, std::span<const float> x, std::size_t nx, std::span<float> y,
                     std::uint64_t first, std::uint64_t last) {
  std::uint64_t r = first;
  const ExactPlan p = exact_plan(w);
  if (p.slab != 0) {
    // Each form returns the first row it left undone, so the call order sets the preference and a
    // form that can do nothing passes r on. With load-time groups, rows 128 to 149 split into 128
    // to 143 here and 144 to 149 in the plain loop, too few for a vector.
    r = exact_rows_groups(w, x.data(), nx, y.data(), r, last);
    if (exact_avx512_usable()) r = exact_rows_avx512(w, p, x.data(), nx, y.data(), r, last);
    r = exact_rows_avx2(w, p, x.data(), nx, y.data(), r, last);
  }
  if (r == last) return;
  // matvec_rows takes one input at a time, so the leftover rows are read anew for each of the nx
  // inputs.
  for (std::size_t j = 0; j < nx; ++j)
    matvec_rows(w, x.subspan(j * w.ne0, w.ne0), y.subspan(j * w.ne1, w.ne1), r, last, dot_f32_sequential);
}

// A multiple of 8, so each chunk starts where exact_rows_groups can begin, and large enough for
// the 64-row AVX-512 group. A smaller size would push rows onto narrower groups.
constexpr std::uint64_t kSequentialChunkRows = 64;

template <class Dot>
void matvec_parallel(const TensorView& w, std::span<const float> x, std::span<float> y, Dot dot) {
  const std::uint64_t chunks = (w.ne1 + kMatvecChunkRows - 1) / kMatvecChunkRows;
  parallel_for(chunks, 0, [&](std::size_t b, std::size_t e) {
    // A range of chunks becomes one run of rows, sharing one scratch row. With 40 rows there are 3
    // chunks, and range [1, 3) covers rows 16 to 39, its end cut from 48 to ne1.
    matvec_rows(w, x, y, b * kMatvecChunkRows, std::min<std::uint64_t>(w.ne1, e * kMatvecChunkRows), dot);
  });
}

}  // namespace

void dequantize_tensor_row(const TensorView& w, std::uint64_t r, std::span<float> out) {
  const std::uint64_t rb = row_bytes(w.quant, w.ne0);
  // The row index is tested as well as the byte length, since data may extend beyond the last row.
  if (r >= w.ne1 || (r + 1) * rb > w.len) broken("row outside the tensor data");
  dequantize_row(w.quant, w.data + r * rb, rb, out.data(), out.size());
  scale_in_place(out, w.scale);
}

std::vector<float> dequantize_tensor(const TensorView& w) {
  std::vector<float> out(w.ne0 * w.ne1, 0.0f);
  if (w.ne0 == 0) return out;
  for (std::uint64_t r = 0; r < w.ne1; ++r) dequantize_tensor_row(w, r, std::span<float>(out).subspan(r * w.ne0, w.ne0));
  return out;
}

std::vector<float> dequantize_rows_par(const TensorView& w) {
  std::vector<float> out(w.ne0 * w.ne1, 0.0f);
  if (w.ne0 == 0) return out;
  // Rows land at fixed offsets in a buffer sized beforehand, so the result does not depend on how
  // the pool splits them.
  parallel_for(w.ne1, 0, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) dequantize_tensor_row(w, r, std::span<float>(out).subspan(r * w.ne0, w.ne0));
  });
  return out;
}

void tensor_matvec(const TensorView& w, std::span<const float> x, std::span<float> y) {
  if (x.size() != w.ne0 || y.size() != w.ne1) broken("tensor_matvec lengths differ from the tensor's shape");
  tensor_matvec_many(w, x, 1, y);
}

void tensor_matvec_many(const TensorView& w, std::span<const float> x, std::uint64_t b, std::span<float> y) {
  if (x.size() != b * w.ne0 || y.size() != b * w.ne1) broken("tensor_matvec lengths differ from the tensor's shape");
  if (b == 0 || w.ne1 == 0) return;
  const std::uint64_t chunks = (w.ne1 + kSequentialChunkRows - 1) / kSequentialChunkRows;
  parallel_for(chunks, 0, [&](std::size_t c0, std::size_t c1) {
    // Chunks go down one at a time even when a range holds several. 150 rows make 3 chunks: 0 to
    // 63, 64 to 127 and 128 to 149.
    for (std::size_t c = c0; c < c1; ++c)
      sequential_rows(w, x, b, y, c * kSequentialChunkRows, std::min<std::uint64_t>(w.ne1, (c + 1) * kSequentialChunkRows));
  });
}

void tensor_matvec_rows(const TensorView& w, std::span<const float> x, std::uint64_t b, std::span<float> y,
                        std::uint64_t first, std::uint64_t last) {
  if (x.size() != b * w.ne0 || y.size() != b * w.ne1) broken("tensor_matvec lengths differ from the tensor's shape");
  last = std::min(last, w.ne1);
  if (first >= last) return;
  // The start row is free, but only a multiple of 8 can use the load-time groups; other starts go
  // to the remaining forms.
  sequential_rows(w, x, b, y, first, last);
}

void tensor_matmul_rows(const TensorView& w, std::span<const float> x, std::span<float> y, std::uint64_t first,
                        std::uint64_t last) {
  tensor_matmul_rows_many(w, x, 1, y, first, last);
}

void tensor_matmul_rows_many(const TensorView& w, std::span<const float> x, std::uint64_t b, std::span<float> y,
                             std::uint64_t first, std::uint64_t last) {
  if (x.size() != b * w.ne0 || y.size() != b * w.ne1) broken("tensor_matmul lengths differ from the tensor's shape");
  last = std::min(last, w.ne1);
  if (b == 0 || first >= last) return;
  // A single input gains nothing from a kept row, and matvec_rows can read aligned F32 rows of
  // scale 1 in place.
  if (b == 1) {
    matvec_rows(w, x, y, first, last, dot_f32);
    return;
  }
  // Each row dequantised once, then against every input, as tensor_matmul's
  // tasks do.
  const std::uint64_t ne0 = w.ne0, ne1 = w.ne1;
  std::vector<float> row(ne0);
  for (std::uint64_t r = first; r < last; ++r) {
    dequantize_tensor_row(w, r, row);
    for (std::uint64_t j = 0; j < b; ++j) y[j * ne1 + r] = dot_f32(row, x.subspan(j * ne0, ne0));
  }
}

// Keeps a task's block to at most 131072 floats for widths up to 65536: ne0 = 4096 gives 17 rows
// (69632 floats), 65536 gives 2. The result is at least 1, so tensor_matmul can divide by it.
std::uint64_t matmul_rows_per_task(std::uint64_t ne0) {
  if (ne0 > 65536) return 1;
  return 65536 / std::max<std::uint64_t>(ne0, 1) + 1;
}

void tensor_matmul(const TensorView& w, std::span<const float> x, std::uint64_t b, std::span<float> y) {
  if (x.size() != b * w.ne0 || y.size() != b * w.ne1) broken("tensor_matmul lengths differ from the tensor's shape");
  if (b == 0) return;
  if (b == 1) {
    matvec_parallel(w, x, y, dot_f32);
    return;
  }
  const std::uint64_t ne0 = w.ne0, ne1 = w.ne1;
  const std::uint64_t e = matmul_rows_per_task(ne0);
  // Partial results by weight row: P[r * b + j] is row r against input j.
  std::vector<float> p(b * ne1, 0.0f);
  const std::uint64_t tasks = (ne1 + e - 1) / e;
  parallel_for(tasks, 1, [&](std::size_t t0, std::size_t t1) {
    // Declared outside the task loop so that tasks of one range reuse its storage.
    std::vector<float> block;
    for (std::size_t t = t0; t < t1; ++t) {
      const std::uint64_t first = t * e, last = std::min(ne1, first + e);
      block.assign((last - first) * ne0, 0.0f);
      for (std::uint64_t r = first; r < last; ++r)
        dequantize_tensor_row(w, r, std::span<float>(block).subspan((r - first) * ne0, ne0));
      // The decoded block stays in place while the inputs pass over it, so no row is decoded
      // twice.
      for (std::uint64_t j = 0; j < b; ++j) {
        const std::span<const float> xj = x.subspan(j * ne0, ne0);
        for (std::uint64_t r = first; r < last; ++r)
          p[r * b + j] = dot_f32(std::span<const float>(block).subspan((r - first) * ne0, ne0), xj);
      }
    }
  });
  // Runs as a second loop because it needs p complete. It turns results grouped by row into
  // results grouped by input: with b = 2, p[r * 2 + 1] goes to y[ne1 + r]. Each task writes only
  // its own inputs' outputs.
  parallel_for(b, 1, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j)
      for (std::uint64_t r = 0; r < ne1; ++r) y[j * ne1 + r] = p[r * b + j];
  });
}

}  // namespace torvex

/*
 * Multiplies the rows of a weight matrix with one or several activation rows, in chunks of rows
 * that can run on different workers. matvec_rows_parallel cuts the output into slices and hands
 * each to the chunk routine of the KernelChoice, which turns the chunk number back into a first
 * weight row; both sides must therefore use kMatvecChunkRows. Chunk bodies check a row's end
 * against the view's byte length before reading it, and scale each kernel result by w.scale. The
 * PTQ1_0R bodies form exact integer block sums inline and go to floating point once per block.
 */
#include "cpu_moe/matvec.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/half.hpp"
#include "base/pool.hpp"
#include "base/invariant.hpp"
#include "quant/blocks.hpp"

namespace torvex {

namespace {

// Shared body for quantised and float activations: Act is the element type and n its count, both
// passed to the kernel untouched. The number of rows comes from out.size() alone, so the caller
// must size the slice.
template <class Kernel, class Act>
void chunk_rows(std::size_t chunk, std::span<float> out, Kernel kernel, const TensorView& w, std::size_t rb,
                const Act* act, std::size_t n) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t r = kMatvecChunkRows * chunk + i;
    if ((r + 1) * rb > w.len) fatal_slice_end((r + 1) * rb, w.len);
    out[i] = kernel(w.data + r * rb, rb, act, n) * w.scale;
  }
}

// 32 bytes of 2-bit codes (128 values) followed by a two-byte half-precision scale.
constexpr std::size_t kPtq1rBlock = 34;

// Exact sum over one PTQ1_0R block of (code - 1) * q against the half of an
// activation block that it meets.
inline std::int32_t ptq1r_block_sum(const std::uint8_t* codes, const BlockQ8K& a, unsigned h) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
  const __m256i three = _mm256_set1_epi8(3);
  const std::int8_t* q = a.qs + 128 * h;
  __m256i acc = _mm256_setzero_si256();
  for (int s = 0; s < 4; ++s) {
    // The shift works on 16-bit lanes and drags bits across byte borders; the mask removes them,
    // leaving codes 0 to 3 as the unsigned operand maddubs needs.
    const __m256i u = _mm256_and_si256(_mm256_srli_epi16(c, 2 * s), three);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * s));
    // A lane gains at most 2 * 3 * 128 = 768 in magnitude per pass, 3072 after four, so neither
    // the saturating multiply nor the 16-bit add can overflow.
    acc = _mm256_add_epi16(acc, _mm256_maddubs_epi16(u, x));
  }
  const __m128i bs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.bsums + 8 * h));
  // Subtracting the activation sums turns the sum of code * q into the sum of (code - 1) * q. The
  // eight sums of this half go into the low eight lanes only; which lane takes them does not
  // matter, as all lanes are added up below.
  acc = _mm256_sub_epi16(acc, _mm256_zextsi128_si256(bs));
  const __m256i wide = _mm256_madd_epi16(acc, _mm256_set1_epi16(1));
  __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4e));
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xb1));
  return _mm_cvtsi128_si32(s4);
}

// The weight row r of a chunk's matrix, checked against the byte length.
inline const std::uint8_t* checked_row(const TensorView& w, std::size_t r, std::size_t rb) {
  if ((r + 1) * rb > w.len) fatal_slice_end((r + 1) * rb, w.len);
  return w.data + r * rb;
}

std::uint16_t f16_at(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return h;
}

// `nrows` PTQ1_0R rows against four activation rows: acc[i * 4 + t] for row i
// and activation t.
template <int NRows>
void ptq1r_rows_by_four(const std::uint8_t* const* rows, std::size_t rb, const ActRow* acts, float* acc) {
  const std::size_t nb = rb / kPtq1rBlock;
  for (int i = 0; i < NRows * 4; ++i) acc[i] = 0.0f;
  for (std::size_t g = 0; g < nb; ++g) {
    // An activation block holds 256 values and a weight block 128, so two weight blocks share one:
    // g = 5 meets block 2, second half (h = 1).
    const std::size_t b = g >> 1;
    for (int t = 0; t < 4; ++t)
      if (b >= acts[t].count) fatal_index_out_of_range(b, acts[t].count);
    const unsigned h = static_cast<unsigned>(g & 1);
    for (int i = 0; i < NRows; ++i) {
      const std::uint8_t* blk = rows[i] + g * kPtq1rBlock;
      const float d = f16_to_f32(f16_at(blk + 32));
      for (int t = 0; t < 4; ++t) {
        const BlockQ8K& a = acts[t].blocks[b];
        const std::int32_t s = ptq1r_block_sum(blk, a, h);
        // The block sum is at most 128 * 2 * 128 = 32768 in magnitude, so its conversion to float
        // is exact; rounding happens only in a.d * d and in the fused add.
        acc[i * 4 + t] = std::fmaf(a.d * d, static_cast<float>(s), acc[i * 4 + t]);
      }
    }
  }
}

}  // namespace

void matmul_rows_chunk_dot4(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                            std::span<const ActRow> acts, FourColumnKernel four, RowKernel one) {
  const std::size_t n_act = acts.size();
  // Leaving early here also avoids the division by zero below.
  if (n_act == 0) return;
  const std::size_t n = out.size() / n_act;
  const std::size_t first = kMatvecChunkRows * chunk;
  std::size_t a = 0;
  while (a < n_act) {
    // With six activations, 0 to 3 go through `four` and 4 and 5 through `one`; a null `four`
    // sends them all through `one`.
    if (four != nullptr && a + 4 <= n_act) {
      for (std::size_t j = 0; j < n; ++j) {
        float sums[4];
        four(sums, checked_row(w, first + j, rb), rb, acts.data() + a);
        // Results are spread out by weight row: with n_act = 6, row j = 2 and activation 3 land at
        // 2 * 6 + 3 = 15.
        for (std::size_t t = 0; t < 4; ++t) out[j * n_act + a + t] = w.scale * sums[t];
      }
      a += 4;
    } else {
      for (std::size_t j = 0; j < n; ++j)
        out[j * n_act + a] = one(checked_row(w, first + j, rb), rb, acts[a].blocks, acts[a].count) * w.scale;
      a += 1;
    }
  }
}

void matmul_rows_chunk_ptq1r(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                             std::span<const ActRow> acts, RowKernel one) {
  const std::size_t n_act = acts.size();
  if (n_act == 0) return;
  const std::size_t n = out.size() / n_act;
  const std::size_t first = kMatvecChunkRows * chunk;
  // Rounds down to a multiple of four: 11 activations give 8 here and leave 3 for the last loop.
  const std::size_t grouped = n_act / 4 * 4;
  for (std::size_t a = 0; a < grouped; a += 4) {
    std::size_t j = 0;
    for (; j + 2 <= n; j += 2) {
      const std::uint8_t* rows[2] = {checked_row(w, first + j, rb), checked_row(w, first + j + 1, rb)};
      float acc[8];
      ptq1r_rows_by_four<2>(rows, rb, acts.data() + a, acc);
      for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t t = 0; t < 4; ++t) out[(j + i) * n_act + a + t] = acc[i * 4 + t] * w.scale;
    }
    // An odd row count leaves one row, which meets the same four activations so that their column
    // in the output is complete.
    if (j < n) {
      const std::uint8_t* rows[1] = {checked_row(w, first + j, rb)};
      float acc[4];
      ptq1r_rows_by_four<1>(rows, rb, acts.data() + a, acc);
      for (std::size_t t = 0; t < 4; ++t) out[j * n_act + a + t] = acc[t] * w.scale;
    }
  }
  for (std::size_t a = grouped; a < n_act; ++a)
    for (std::size_t j = 0; j < n; ++j)
      out[j * n_act + a] = one(checked_row(w, first + j, rb), rb, acts[a].blocks, acts[a].count) * w.scale;
}

// Exists to match the chunk routine signature; the four-column kernel is left unnamed because it
// is ignored.
void matmul_rows_chunk_ptq1r_dot4(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                                  std::span<const ActRow> acts, FourColumnKernel, RowKernel one) {
  matmul_rows_chunk_ptq1r(chunk, out, w, rb, acts, one);
}

void matvec_chunk(std::size_t chunk, std::span<float> out, RowKernel kernel, const TensorView& w, std::size_t rb,
                  const BlockQ8K* act, std::size_t act_blocks) {
  chunk_rows(chunk, out, kernel, w, rb, act, act_blocks);
}

void matvec_chunk(std::size_t chunk, std::span<float> out, FloatRowKernel kernel, const TensorView& w,
                  std::size_t rb, const float* x, std::size_t n) {
  chunk_rows(chunk, out, kernel, w, rb, x, n);
}

void matvec_chunk_ptq1r(std::size_t chunk, std::span<float> out, const TensorView& w, std::size_t rb,
                        const BlockQ8K* act, std::size_t act_blocks, RowKernel rest) {
  const std::size_t nb = rb / kPtq1rBlock;
  std::size_t k = 0;
  for (; k + 8 <= out.size(); k += 8) {
    const std::size_t r0 = kMatvecChunkRows * chunk + k;
    // One check covers all eight rows, since they lie back to back from r0 at a stride of rb.
    if ((r0 + 8) * rb > w.len) fatal_slice_end((r0 + 8) * rb, w.len);
    const std::uint8_t* base = w.data + r0 * rb;
    __m256 acc = _mm256_setzero_ps();
    for (std::size_t g = 0; g < nb; ++g) {
      const std::size_t b = g >> 1;
      if (b >= act_blocks) fatal_index_out_of_range(b, act_blocks);
      const BlockQ8K& a = act[b];
      const unsigned h = static_cast<unsigned>(g & 1);
      // The aligned load below needs this 32-byte alignment.
      alignas(32) std::int32_t sums[8];
      std::uint16_t dh[8];
      for (int r = 0; r < 8; ++r) {
        const std::uint8_t* blk = base + r * rb + g * kPtq1rBlock;
        sums[r] = ptq1r_block_sum(blk, a, h);
        std::memcpy(&dh[r], blk + 32, 2);
      }
      const __m256 d = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dh)));
      const __m256 ad_d = _mm256_mul_ps(_mm256_set1_ps(a.d), d);
      const __m256 s = _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(sums)));
      // Lane r does the same steps as the scalar fmaf in ptq1r_rows_by_four: a.d * d first, then
      // one fused add per block.
      acc = _mm256_fmadd_ps(ad_d, s, acc);
    }
    _mm256_storeu_ps(out.data() + k, _mm256_mul_ps(acc, _mm256_set1_ps(w.scale)));
  }
  if (k < out.size()) chunk_rows(chunk, out.subspan(k), rest, w, rb, act, act_blocks);
}

void matvec_rows_parallel(const TensorView& w, const BlockQ8K* act, std::size_t act_blocks, std::span<float> out,
                          const KernelChoice& choice) {
  const std::size_t rb = row_bytes(w.quant, w.ne0);
  const std::size_t rows = out.size();
  // Rounds up: 70 rows make 3 chunks of 32, 32 and 6 rows, and no rows make no chunks.
  const std::size_t chunks = (rows + kMatvecChunkRows - 1) / kMatvecChunkRows;
  parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      const std::size_t first = c * kMatvecChunkRows;
      // Slices of different chunks do not overlap, so workers write without locking.
      const std::span<float> part = out.subspan(first, std::min(kMatvecChunkRows, rows - first));
      choice.chunk(c, part, w, rb, act, act_blocks, choice.one);
    }
  });
}

void matvec_rows_parallel(const TensorView& w, const BlockQ8K* act, std::size_t act_blocks, std::span<float> out,
                          RowKernel kernel) {
  KernelChoice choice = select_kernels(quant_code(w.quant));
  // Only the one-row kernel is replaced; the chunk routine stays the one selected for the weight
  // type.
  choice.one = kernel;
  matvec_rows_parallel(w, act, act_blocks, out, choice);
}

float dot_f8_e4m3_f32(const std::uint8_t* row, std::size_t row_len, const float* x, std::size_t n) {
  // Checked once up front, because the loops below index the row up to n without further tests.
  if (n > row_len) fatal_slice_end(n, row_len);
  __m256 lanes = _mm256_setzero_ps();
  const std::size_t whole = n / 8 * 8;
  for (std::size_t k = 0; k < whole; k += 8) {
    std::uint64_t bytes;
    std::memcpy(&bytes, row + k, 8);
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(bytes)));
    // The raw byte is the table index, zero-extended so that codes from 128 up do not turn
    // negative; 4 is the byte size of a table entry.
    const __m256 v = _mm256_i32gather_ps(e4m3_value_table, idx, 4);
    lanes = _mm256_add_ps(lanes, _mm256_mul_ps(v, _mm256_loadu_ps(x + k)));
  }
  alignas(32) float l[8];
  _mm256_store_ps(l, lanes);
  // Float addition is not associative, so this lane order is part of the result and must stay as
  // it is. With n = 19, sixteen values go through the lanes and three are added afterwards.
  float sum = l[0] + l[1];
  for (int j = 2; j < 8; ++j) sum = sum + l[j];
  for (std::size_t k = whole; k < n; ++k) sum = sum + x[k] * e4m3_value_table[row[k]];
  return sum;
}

}  // namespace torvex

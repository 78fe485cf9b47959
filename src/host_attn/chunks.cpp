// Chunks of a host-attention request: the softmax with its fast exponential,
// the route of a chunk and the generic path (AVX2, any type), and the map of
// the chunks over the host-attention pool.

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/half.hpp"
#include "base/pool.hpp"
#include "host_attn/chunks.hpp"
#include "host_attn/workers.hpp"

namespace torvex {

namespace {

// Stands for "no score seen": it is the starting maximum of each row and what the combine step
// uses to recognise a chunk that adds nothing.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// fastexp on 8 lanes; each step rounds as the scalar form does.
__m256 fastexp8(__m256 x) {
  const __m256 clamp = _mm256_set1_ps(kFastexp.clamp);
  // The comparison is false for NaN, so the blend picks the clamp there. The clamp also bounds the
  // exponent built below: -87 x 1.44269502 is about -125.5, its floor is -126, and -126 + 127 = 1
  // is still the exponent of a normal float.
  const __m256 xc = _mm256_blendv_ps(clamp, x, _mm256_cmp_ps(x, clamp, _CMP_GT_OQ));
  const __m256 t = _mm256_mul_ps(xc, _mm256_set1_ps(kFastexp.l2e));
  const __m256 n = _mm256_floor_ps(t);
  // The fraction lies in [0, 1), the range over which the polynomial stands in for 2^f; the whole
  // part n goes into the exponent bits instead.
  const __m256 f = _mm256_sub_ps(t, n);
  __m256 p = _mm256_mul_ps(f, _mm256_set1_ps(kFastexp.c6));
  p = _mm256_mul_ps(f, _mm256_add_ps(_mm256_set1_ps(kFastexp.c5), p));
  p = _mm256_mul_ps(f, _mm256_add_ps(_mm256_set1_ps(kFastexp.c4), p));
  p = _mm256_mul_ps(f, _mm256_add_ps(_mm256_set1_ps(kFastexp.c3), p));
  p = _mm256_mul_ps(f, _mm256_add_ps(_mm256_set1_ps(kFastexp.c2), p));
  p = _mm256_mul_ps(f, _mm256_add_ps(_mm256_set1_ps(kFastexp.c1), p));
  p = _mm256_add_ps(_mm256_set1_ps(1.0f), p);
  // Makes 2^n by writing the biased exponent straight into the float's bits: n = -1 gives 126 <<
  // 23, which reads as 0.5. The truncating conversion is exact because n is already a whole
  // number.
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

float half_at(const std::uint8_t* p) {
  std::uint16_t h;
  // The scales sit at byte offsets inside a cache row, so the copy avoids assuming any alignment.
  std::memcpy(&h, p, 2);
  return _cvtsh_ss(h);
}

// One cache row as hd floats (q4 in block order).
void decode_row(std::uint32_t mode, const std::uint8_t* row, std::size_t hd, float* out) {
  switch (mode) {
    case 0:
      // Converts eight values a step with no tail loop, so hd must be a multiple of 8; the request
      // check demands 32.
      for (std::size_t i = 0; i < hd; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * i))));
      return;
    case 1:
      for (std::size_t b = 0; b < hd / 32; ++b) {
        // The scales follow all the codes of the row. With hd = 64 the codes fill bytes 0 to 63,
        // and the two blocks find their scales at bytes 64 and 66.
        const __m256 d = _mm256_set1_ps(half_at(row + hd + 2 * b));
        for (std::size_t i = 0; i < 32; i += 8) {
          const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 32 * b + i));
          _mm256_storeu_ps(out + 32 * b + i, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(x)), d));
        }
      }
      return;
    default: {
      const __m128i m = _mm_set1_epi8(15);
      const __m256i eight = _mm256_set1_epi32(8);
      for (std::size_t b = 0; b < hd / 32; ++b) {
        const __m256 d = _mm256_set1_ps(half_at(row + hd / 2 + 2 * b));
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * b));
        const __m128i lo = _mm_and_si128(bytes, m);
        // There is no 8-bit shift, so 16-bit lanes are shifted and the mask removes the bits that
        // cross over from the neighbouring byte.
        const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), m);
        // Low nibbles fill slots 0 to 15 and high nibbles slots 16 to 31, which is the order of
        // block_order_index. Element 3 is the high nibble of byte 1, so it lands in slot 17, and
        // block_order_index(3) is 16 | 1 = 17. Leaving the nibbles unshuffled is why q4 queries
        // are reordered before they get here.
        const __m128i parts[4] = {lo, _mm_srli_si128(lo, 8), hi, _mm_srli_si128(hi, 8)};
        for (int k = 0; k < 4; ++k) {
          // Codes 0 to 15 become -8 to 7 before scaling. They are widened to 32 bits first, so the
          // subtraction cannot wrap.
          const __m256 v = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu8_epi32(parts[k]), eight));
          _mm256_storeu_ps(out + 32 * b + 8 * k, _mm256_mul_ps(v, d));
        }
      }
      return;
    }
  }
}

// Takes 32 elements a step over four separate sums, so n must be a multiple of 32; n = 40 would
// read up to element 63. The order in which the sums are folded is part of the rounded result.
float dot(const float* a, const float* b, std::size_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  for (std::size_t i = 0; i < n; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  // Folds eight lanes to four, then to two, then to one.
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
}

void axpy(float w, const float* x, float* acc, std::size_t n) {
  const __m256 wv = _mm256_set1_ps(w);
  for (std::size_t i = 0; i < n; i += 8)
    _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + i), _mm256_loadu_ps(acc + i)));
}

// Scratch of the generic path, one set per thread, reused across chunks.
struct GenericScratch {
  // Resizing keeps old contents, so a chunk may find scores of an earlier one here; the generic
  // path must write each score before it reads it.
  std::vector<float> key, value, scores;
  std::vector<std::size_t> last;
};

}  // namespace

float fastexp(float x) {
  // Written as x > clamp so that NaN fails the test and becomes the clamp; std::max with its
  // arguments the wrong way round would let NaN through.
  const float xc = x > kFastexp.clamp ? x : kFastexp.clamp;
  const float t = xc * kFastexp.l2e;
  const float n = std::floor(t);
  const float f = t - n;
  const float p =
      1.0f + f * (kFastexp.c1 + f * (kFastexp.c2 + f * (kFastexp.c3 + f * (kFastexp.c4 + f * (kFastexp.c5 + f * kFastexp.c6)))));
  // Goes through a signed integer because n is negative for most inputs, and converting a negative
  // float directly to an unsigned type is undefined.
  const std::uint32_t e = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
  return p * std::bit_cast<float>(e);
}

void chunk_softmax(float* scores, std::size_t rows, std::size_t len, float* maxima, float* sums) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* s = scores + r * len;
    float m = kNegInf;
    for (std::size_t i = 0; i < len; ++i)
      if (s[i] > m) m = s[i];  // NaN never compares greater
    // Recorded before the scores are overwritten: the weights below are relative to this maximum,
    // and chunks can only be combined later if it is known.
    maxima[r] = m;
    // Reached when the row is empty or holds nothing but -inf and NaN. Going on would compute -inf
    // minus -inf, which is NaN.
    if (m == kNegInf) {
      std::fill(s, s + len, 0.0f);
      sums[r] = 0.0f;
      continue;
    }
    // Subtracting the maximum keeps the exponents at or below 0, as fastexp expects, and gives the
    // largest score the weight 1. Scores 1 and 3 become about 0.135 and 1, with sum 1.135.
    const __m256 mv = _mm256_set1_ps(m);
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) _mm256_storeu_ps(s + i, fastexp8(_mm256_sub_ps(_mm256_loadu_ps(s + i), mv)));
    for (; i < len; ++i) s[i] = fastexp(s[i] - m);
    float sum = 0.0f;
    // Adds one by one in position order, since a different grouping of float additions could round
    // differently.
    for (std::size_t j = 0; j < len; ++j) sum += s[j];
    sums[r] = sum;
  }
}

ChunkRoute route_chunk(std::uint32_t kv_mode, std::uint64_t hd, const CpuFeatures& features, std::uint64_t group,
                       std::uint64_t rows) {
  // The workers take q4 rows only, and only shapes that worker_shape accepts; whatever fails one
  // of these tests still gets an answer from the generic path.
  if (kv_mode != 2 || hd % 32 != 0 || !features.avx512f || !features.avx512bw || !worker_shape(group, rows))
    return ChunkRoute::Generic;
  // The wide route is tied to hd 256, and run_worker_call sizes its code buffer at 256 bytes per
  // vector to match.
  return hd == 256 && features.avx512vnni ? ChunkRoute::WorkerWide : ChunkRoute::Worker;
}

ChunkPartial attend_chunk_generic(const HostAttnTask& task, std::span<const float> query,
                                  std::span<const std::uint64_t> positions, std::size_t start, std::size_t end) {
  // Heads kvh x group up to the next multiple share one key/value head. The division relies on the
  // task check having ruled out nkv = 0.
  const std::size_t nh = task.nh, nkv = task.nkv, hd = task.hd, rows = task.rows, group = nh / nkv;
  const std::size_t row_bytes = kv_row_bytes(task.kv_mode, hd), len = end - start;
  const auto* kc = static_cast<const std::uint8_t*>(task.kc);
  const auto* vc = static_cast<const std::uint8_t*>(task.vc);
  // Guards the pointer arithmetic below, which has no bounds of its own. The cache areas come as
  // bare pointers, so their size cannot be tested here.
  if (query.size() < rows * nh * hd || positions.size() < rows)
    invariant_broken("host attention: generic path called with a short query or too few positions");

  ChunkPartial out;
  out.maxima.assign(rows * nh, kNegInf);
  out.sums.assign(rows * nh, 0.0f);
  out.acc.assign(rows * nh * hd, 0.0f);
  thread_local GenericScratch scratch;
  scratch.key.resize(hd);
  scratch.value.resize(hd);
  scratch.scores.resize(rows * nh * len);
  scratch.last.resize(rows);
  float* scores = scratch.scores.data();  // pair v's score of position p at v x len + (p - start)

  // Each row sees [start, last_r); rows below the chunk keep -inf, 0 and
  // zeros. Every key and value row is decoded once for all rows and heads
  // that see it; per pair, the additions run in position order.
  std::size_t top = start;
  for (std::size_t r = 0; r < rows; ++r) {
    // One past the last visible position, clamped to the chunk. For chunk [1024, 2048), position
    // 1500 gives 1501, position 5000 gives 2048, and position 700 gives 1024, which equals start
    // and means the row sees nothing.
    scratch.last[r] = std::max(start, std::min<std::size_t>(end, positions[r] + 1));
    top = std::max(top, scratch.last[r]);
  }
  const std::size_t* last = scratch.last.data();
  for (std::size_t p = start; p < top; ++p)
    for (std::size_t kvh = 0; kvh < nkv; ++kvh) {
      decode_row(task.kv_mode, kc + (p * nkv + kvh) * row_bytes, hd, scratch.key.data());
      for (std::size_t r = 0; r < rows; ++r) {
        // Positions past a row's own are skipped, leaving their score slots unwritten; the softmax
        // and the value pass must therefore stop at the same bound.
        if (p >= last[r]) continue;
        for (std::size_t h = kvh * group; h < kvh * group + group; ++h) {
          const std::size_t v = r * nh + h;
          scores[v * len + (p - start)] = task.scale * dot(query.data() + v * hd, scratch.key.data(), hd);
        }
      }
    }
  for (std::size_t r = 0; r < rows; ++r) {
    if (last[r] == start) continue;
    for (std::size_t h = 0; h < nh; ++h) {
      const std::size_t v = r * nh + h;
      // Called for one pair at a time because rows may see different lengths, while the stride
      // stays len. It turns the scores into weights in place, and the value pass reads them from
      // the same slots.
      chunk_softmax(scores + v * len, 1, last[r] - start, out.maxima.data() + v, out.sums.data() + v);
    }
  }
  // A second pass over the positions is needed because no weight is known until the pair's maximum
  // over the whole chunk is.
  for (std::size_t p = start; p < top; ++p)
    for (std::size_t kvh = 0; kvh < nkv; ++kvh) {
      decode_row(task.kv_mode, vc + (p * nkv + kvh) * row_bytes, hd, scratch.value.data());
      for (std::size_t r = 0; r < rows; ++r) {
        if (p >= last[r]) continue;
        for (std::size_t h = kvh * group; h < kvh * group + group; ++h) {
          const std::size_t v = r * nh + h;
          axpy(scores[v * len + (p - start)], scratch.value.data(), out.acc.data() + v * hd, hd);
        }
      }
    }
  return out;
}

ChunkPartial run_worker_call(const HostAttnTask& task, std::span<const float> query,
                             std::span<const std::uint64_t> positions, std::size_t start, std::size_t end, bool wide,
                             WorkerFn fn) {
  const std::size_t vectors = task.rows * task.nh, len = end - start;
  ChunkPartial out;
  out.maxima.resize(vectors);
  out.sums.resize(vectors);
  out.acc.assign(vectors * task.hd, 0.0f);
  // Starts at -inf, so a slot left unwritten would count as unseen in a softmax rather than as a
  // score of 0.
  std::vector<float> scores(vectors * len, kNegInf);
  // The integer buffers are needed only by the wide route; otherwise they stay empty and their
  // pointers must not be read.
  std::vector<std::int8_t> codes(wide ? vectors * 256 : 0);
  std::vector<float> scale(wide ? vectors * 64 : 0), correction(wide ? vectors * 64 : 0);
  // The call holds raw pointers into these local vectors, so the worker has to be finished with
  // them when it returns.
  const WorkerCall call{&task,         query.data(),      query.size(),       positions.data(), positions.size(),
                        start,         end,               wide,               scores.data(),    codes.data(),
                        scale.data(),  correction.data(), out.maxima.data(),  out.sums.data(),  out.acc.data()};
  fn(call);
  return out;
}

ChunkPartial attend_chunk_avx512(const HostAttnTask& task, std::span<const float> query,
                                 std::span<const std::uint64_t> positions, std::size_t start, std::size_t end,
                                 bool wide) {
  return run_worker_call(task, query, positions, start, end, wide, &attend_chunk_avx512_call);
}

ChunkPartial attend_chunk_dispatch(const HostAttnTask& task, std::span<const float> query,
                                   std::span<const std::uint64_t> positions, std::size_t chunk,
                                   const CpuFeatures& features) {
  std::size_t n_kv = 0;
  for (std::size_t r = 0; r < task.rows; ++r) n_kv = std::max<std::size_t>(n_kv, positions[r] + 1);
  const std::size_t start = chunk * kHostAttnChunk;
  // The last chunk may be short: with n_kv = 2500, chunk 2 covers [2048, 2500). The index must be
  // below the chunk count, or end would fall below start and the unsigned length would wrap.
  const std::size_t end = std::min(start + kHostAttnChunk, n_kv);
  switch (route_chunk(task.kv_mode, task.hd, features, task.nh / task.nkv, task.rows)) {
    case ChunkRoute::Worker: return attend_chunk_avx512(task, query, positions, start, end, false);
    case ChunkRoute::WorkerWide: return attend_chunk_avx512(task, query, positions, start, end, true);
    case ChunkRoute::Generic: break;
  }
  return attend_chunk_generic(task, query, positions, start, end);
}

std::vector<ChunkPartial> attend_chunks(WorkerPool& pool, const HostAttnTask& task, std::span<const float> query,
                                        std::span<const std::uint64_t> positions, std::size_t n_kv,
                                        const CpuFeatures& features) {
  // Rounds up, so a partly filled chunk is counted: 2500 positions give 3523 / 1024 = 3 chunks,
  // and exactly 1024 give 1.
  const std::size_t chunks = (n_kv + kHostAttnChunk - 1) / kHostAttnChunk;
  std::vector<ChunkPartial> out(chunks);
  pool.parallel_for(chunks, 1, [&](std::size_t begin, std::size_t end) {
    // Each index writes only its own slot of a vector sized beforehand, so no lock is needed, and
    // the order of the results does not depend on which thread finishes first.
    for (std::size_t c = begin; c < end; ++c) out[c] = attend_chunk_dispatch(task, query, positions, c, features);
  });
  return out;
}

}  // namespace torvex

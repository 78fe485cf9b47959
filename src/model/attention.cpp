#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

#include "base/pool.hpp"
#include "base/spin.hpp"
#include "model/float_tiles.hpp"
#include "model/internal.hpp"
#include "model/model.hpp"
#include "base/transpose8.hpp"

namespace torvex {

using model_detail::ensure;
using model_detail::rotate_copy;
using model_detail::sigmoid;

void sorted_indices_into(std::span<const float> values, std::size_t k, std::vector<std::size_t>& idx) {
  // Total order of floats: flip the magnitude bits of negative values.
  auto key = [](float v) {
    const auto b = std::bit_cast<std::int32_t>(v);
    return b >= 0 ? b : b ^ 0x7FFFFFFF;
  };
  idx.resize(values.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  // Ties broken by index make the order total: the first k of a partial
  // sort are those of a stable full sort, without its buffer.
  const std::size_t kept = std::min(k, idx.size());
  std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(kept), idx.end(),
                    [&](std::size_t a, std::size_t b) {
                      const auto ka = key(values[a]), kb = key(values[b]);
                      return ka != kb ? ka > kb : a < b;
                    });
  idx.resize(kept);
}

std::vector<std::size_t> sorted_indices(std::span<const float> values, std::size_t k) {
  std::vector<std::size_t> idx;
  sorted_indices_into(values, k, idx);
  return idx;
}

namespace {

// Room for one more row of n values at the end of a cache; the row's values
// are left for the caller. The room reserved for the context is used first;
// past it the cache takes room for twice its rows (at least 256 more) at
// once, so that a state made without a context size copies its rows rarely.
//
// The room's pages are made present 256 KiB at a time, a block ahead of the
// rows: left to themselves they would fault in one by one as rows are first
// written, a fault per 4 KiB (tens of microseconds in a virtual machine) on
// the thread that every other waits for. The block ahead means that a
// prompt's chunks, whose pages the pool makes present, leave the block the
// reply's first rows go into present too; on large pages that is where the
// system clears a new 2 MiB page, which would otherwise stall the first
// decode step's lead thread. The contents stay as they are.
constexpr std::size_t kPresentBytes = std::size_t{256} << 10;

// Asks the system to make the pages of [from, to) present and writable.
// A system without the request leaves them to fault in as before.
void make_present(const std::uint8_t* from, const std::uint8_t* to) {
  static const auto page = static_cast<std::uintptr_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)));
  const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(from) / page * page;
  const std::uintptr_t e = reinterpret_cast<std::uintptr_t>(to);
  if (e > b) (void)madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
}

std::size_t block_up(std::size_t bytes) { return (bytes + kPresentBytes - 1) / kPresentBytes * kPresentBytes; }

// The bytes [b, stop) of a cache's room to make present for `add` more
// values after its rows: every 256 KiB block (counted from the room's
// start) that begins before the block after the one the new rows end in,
// less those an earlier append made present (the blocks up to one past the
// block the rows end in now); after a move of the room, everything from
// the rows' end.
std::pair<std::size_t, std::size_t> new_blocks(const CacheRows& rows, std::size_t add, bool moved) {
  const std::size_t at = rows.size() * sizeof(float), room = rows.capacity() * sizeof(float);
  const std::size_t end = (rows.size() + add) * sizeof(float);
  const std::size_t b = moved ? at : (at == 0 ? 0 : block_up(at) + kPresentBytes);
  const std::size_t stop = std::min(room, block_up(end) + kPresentBytes);
  if (b >= stop) return {stop, stop};
  return {b, stop};
}

float* append_cache_row(CacheRows& rows, std::size_t n) {
  const std::size_t at = rows.size();
  const bool moved = at + n > rows.capacity();
  if (moved) rows.reserve(std::max(2 * rows.capacity(), at + 256 * n));
  const auto* base = reinterpret_cast<const std::uint8_t*>(rows.data());
  const auto [b, stop] = new_blocks(rows, n, moved);
  if (b < stop) make_present(base + b, base + stop);
  rows.resize(at + n);
  return rows.data() + at;
}

// Who makes the new blocks of a cache's room present: the pool, the
// calling thread, or no one (they were made beforehand).
enum class RoomPages { Pool, Here, Made };

constexpr std::size_t kPresentPiece = std::size_t{64} << 10;

// Room for `count` more rows of n values at once, as `count` calls of
// append_cache_row would leave it; the new blocks of room are made present
// by the pool, 64 KiB per task, rather than by the one thread that every
// other waits for (or as `pages` says).
float* append_cache_rows(CacheRows& rows, std::size_t count, std::size_t n, RoomPages pages = RoomPages::Pool) {
  const std::size_t at = rows.size(), add = count * n;
  const bool moved = at + add > rows.capacity();
  if (moved) rows.reserve(std::max(2 * rows.capacity(), at + std::max(add, 256 * n)));
  const auto* base = reinterpret_cast<const std::uint8_t*>(rows.data());
  const auto [b, stop] = new_blocks(rows, add, moved);
  if (b < stop && (moved || pages != RoomPages::Made)) {
    const std::size_t pieces = (stop - b + kPresentPiece - 1) / kPresentPiece;
    const auto present = [&](std::size_t p0, std::size_t p1) {
      make_present(base + b + p0 * kPresentPiece, base + std::min(stop, b + p1 * kPresentPiece));
    };
    if (pages == RoomPages::Pool)
      parallel_for(pieces, 1, present);
    else
      present(0, pieces);
  }
  rows.resize(at + add);
  return rows.data() + at;
}

// cos and sin of every rotated pair at one position; kept while the
// position and configuration stay the same (every layer of a step).
void rope_table(const ModelConfig& c, std::uint64_t p, const RopePosition& pos, StepScratch& s) {
  const std::uint64_t half = c.n_rot / 2;
  if (s.rope_n_rot == c.n_rot && s.rope_n_rot != 0 && s.rope_p == p && s.rope_pos == pos &&
      std::bit_cast<std::uint32_t>(s.rope_base) == std::bit_cast<std::uint32_t>(c.rope_base) &&
      s.rope_sections == c.mrope_sections)
    return;
  s.rope_n_rot = 0;
  ensure(s.rope_cos, half);
  ensure(s.rope_sin, half);
  if (c.mrope_sections) {
    const auto& sec = *c.mrope_sections;
    const float f = std::pow(c.rope_base, -2.0f / static_cast<float>(c.n_rot));
    for (std::uint64_t j = 0; j < half; ++j) {
      const int comp = j < sec[0] ? 0 : j < sec[0] + sec[1] ? 1 : j < sec[0] + sec[1] + sec[2] ? 2 : 3;
      const float theta = std::pow(f, static_cast<float>(j)) * static_cast<float>(pos.c[comp]);
      s.rope_cos[j] = std::cos(theta);
      s.rope_sin[j] = std::sin(theta);
    }
  } else {
    for (std::uint64_t j = 0; j < half; ++j) {
      const double theta = static_cast<double>(p) *
                           std::pow(static_cast<double>(c.rope_base),
                                    -2.0 * static_cast<double>(j) / static_cast<double>(c.n_rot));
      s.rope_cos[j] = static_cast<float>(std::cos(theta));
      s.rope_sin[j] = static_cast<float>(std::sin(theta));
    }
  }
  s.rope_n_rot = c.n_rot;
  s.rope_p = p;
  s.rope_pos = pos;
  s.rope_base = c.rope_base;
  s.rope_sections = c.mrope_sections;
}

void rope_apply(const ModelConfig& c, float* v, const StepScratch& s) {
  const std::uint64_t half = c.n_rot / 2;
  for (std::uint64_t j = 0; j < half; ++j) {
    const float x0 = v[j], x1 = v[j + half];
    v[j] = x0 * s.rope_cos[j] - x1 * s.rope_sin[j];
    v[j + half] = x0 * s.rope_sin[j] + x1 * s.rope_cos[j];
  }
}

// value * (1 / sqrt(eps + sum(v^2) / n)) * w over one head.
void head_norm(float* v, std::size_t n, std::span<const float> w, float eps) {
  float ss = 0.0f;
  for (std::size_t i = 0; i < n; ++i) ss += v[i] * v[i];
  const float inv = 1.0f / std::sqrt(eps + ss / static_cast<float>(n));
  for (std::size_t i = 0; i < n; ++i) v[i] = v[i] * inv * w[i];
}

}  // namespace

void apply_rope(const ModelConfig& config, std::span<float> head, std::uint64_t p, const RopePosition& pos) {
  if (config.n_rot <= 1) return;
  StepScratch s;
  rope_table(config, p, pos, s);
  rope_apply(config, head.data(), s);
}

void rms_norm_into(std::span<const float> x, std::span<const float> w, float eps, std::span<float> out) {
  float ss = 0.0f;
  for (float v : x) ss += v * v;
  const float inv = x.empty() ? 0.0f : 1.0f / std::sqrt(eps + ss / static_cast<float>(x.size()));
  const std::size_t n = std::min({out.size(), x.size(), w.size()});
  for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * w[i] * inv;
  for (std::size_t i = n; i < out.size(); ++i) out[i] = 0.0f;
}

namespace {

bool rotates(const ModelConfig& c, std::uint64_t layer) {
  return !(layer < c.rope_layer.size() && !c.rope_layer[layer]) && c.n_rot > 1;
}

// Query head h, normalised and (with `rope`, by the table in s) rotated, into qh.
void query_head(const Model& model, std::uint64_t layer, std::span<const float> q, std::size_t h, bool rope,
                float* qh, const StepScratch& s) {
  const ModelConfig& c = model.config;
  const std::size_t hd = c.head_dim;
  const std::size_t stride = c.q_gate ? 2 * hd : hd;
  std::memcpy(qh, q.data() + h * stride, hd * sizeof(float));
  head_norm(qh, hd, model.layer[layer].attn.q_norm, c.eps);
  if (rope) rope_apply(c, qh, s);
}

// The k and v rows appended to the cache, k normalised and rotated per head.
void append_key_value(const Model& model, std::uint64_t layer, std::span<const float> k, std::span<const float> v,
                      AttnCache& cache, bool rope, const StepScratch& s) {
  const ModelConfig& c = model.config;
  const AttnTensors& t = model.layer[layer].attn;
  const std::size_t hd = c.head_dim, nkv = c.n_head_kv;
  const std::size_t kvw = nkv * hd;
  const std::size_t row = cache.k.size() / kvw;
  float* krow = append_cache_row(cache.k, kvw);
  std::memcpy(krow, k.data(), kvw * sizeof(float));
  std::memcpy(append_cache_row(cache.v, kvw), v.data(), kvw * sizeof(float));
  MODEL_INVARIANT(krow == cache.k.data() + row * kvw);
  for (std::size_t g = 0; g < nkv; ++g) {
    head_norm(krow + g * hd, hd, t.k_norm, c.eps);
    if (rope) rope_apply(c, krow + g * hd, s);
  }
}

}  // namespace

void attention_append(const Model& model, std::uint64_t layer, std::span<const float> q, std::span<const float> k,
                      std::span<const float> v, AttnCache& cache, std::uint64_t p, const RopePosition& pos,
                      float* qheads, StepScratch& s) {
  const ModelConfig& c = model.config;
  const bool rope = rotates(c, layer);
  if (rope) rope_table(c, p, pos, s);
  for (std::size_t h = 0; h < c.n_head; ++h) query_head(model, layer, q, h, rope, qheads + h * c.head_dim, s);
  append_key_value(model, layer, k, v, cache, rope, s);
}

void attention_room_pieces(const Model& model, std::size_t n, const AttnCache& cache, std::vector<RoomPiece>& out) {
  const std::size_t add = n * model.config.n_head_kv * model.config.head_dim;
  for (const CacheRows* rows : {&cache.k, &cache.v}) {
    if (rows->size() + add > rows->capacity()) continue;  // the room moves first
    const auto* base = reinterpret_cast<const std::uint8_t*>(rows->data());
    const auto [b, stop] = new_blocks(*rows, add, false);
    for (std::size_t at = b; at < stop; at += kPresentPiece)
      out.push_back({base + at, base + std::min(stop, at + kPresentPiece)});
  }
}

void make_room_present(const RoomPiece& piece) { make_present(piece.from, piece.to); }

void attention_room_rows(const Model& model, std::size_t n, AttnCache& cache, bool pieces_made) {
  const std::size_t kvw = model.config.n_head_kv * model.config.head_dim;
  const std::size_t first = cache.k.size() / kvw;
  const RoomPages pages = pieces_made ? RoomPages::Made : RoomPages::Here;
  const float* keys = append_cache_rows(cache.k, n, kvw, pages);
  (void)append_cache_rows(cache.v, n, kvw, pages);
  MODEL_INVARIANT(keys == cache.k.data() + first * kvw && cache.v.size() == cache.k.size());
}

void attention_append_row(const Model& model, std::uint64_t layer, std::size_t r, std::size_t first, const float* q,
                          std::size_t q_row, const float* k, const float* v, AttnCache& cache, std::uint64_t n_past,
                          const RopePosition& pos, float* qheads, StepScratch& s) {
  const ModelConfig& c = model.config;
  const AttnTensors& t = model.layer[layer].attn;
  const std::size_t hd = c.head_dim, nkv = c.n_head_kv, nh = c.n_head;
  const std::size_t kvw = nkv * hd;
  MODEL_INVARIANT((first + r + 1) * kvw <= cache.k.size() && cache.v.size() == cache.k.size());
  float* krow = cache.k.data() + (first + r) * kvw;
  std::memcpy(krow, k + r * kvw, kvw * sizeof(float));
  std::memcpy(cache.v.data() + (first + r) * kvw, v + r * kvw, kvw * sizeof(float));
  const bool rope = rotates(c, layer);
  if (rope) rope_table(c, n_past + r, pos, s);
  const std::span<const float> qr(q + r * q_row, q_row);
  for (std::size_t h = 0; h < nh; ++h) query_head(model, layer, qr, h, rope, qheads + (r * nh + h) * hd, s);
  for (std::size_t g = 0; g < nkv; ++g) {
    head_norm(krow + g * hd, hd, t.k_norm, c.eps);
    if (rope) rope_apply(c, krow + g * hd, s);
  }
}

void attention_append_rows(const Model& model, std::uint64_t layer, std::size_t n, const float* q,
                           std::size_t q_row, const float* k, const float* v, AttnCache& cache, std::uint64_t n_past,
                           std::span<const RopePosition> pos, float* qheads, std::vector<StepScratch>& scratch) {
  const ModelConfig& c = model.config;
  const std::size_t kvw = c.n_head_kv * c.head_dim;
  MODEL_INVARIANT(pos.size() >= n);
  const std::size_t first = cache.k.size() / kvw;
  const float* keys = append_cache_rows(cache.k, n, kvw);
  (void)append_cache_rows(cache.v, n, kvw);
  MODEL_INVARIANT(keys == cache.k.data() + first * kvw && cache.v.size() == cache.k.size());
  if (scratch.size() < n) scratch.resize(n);
  // Each row's task copies its key and value rows in, then readies them.
  parallel_for(n, 1, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r)
      attention_append_row(model, layer, r, first, q, q_row, k, v, cache, n_past, pos[r], qheads, scratch[r]);
  });
}

namespace {

// The dot products of qh with the key rows k[0..8), one per lane: each lane
// sums its products in index order, as the scalar loop `d += q[j] * k[j]`
// does (a product rounded, then the sum), so the bits are the scalar's.
// The products of eight indices of eight rows are made side by side, then
// turned so that their sums run down the lanes.
template <std::size_t Sets>
inline void dot_rows8(const float* qh, const float* const* k, std::size_t hd, float* out) {
  __m256 acc[Sets];
  for (std::size_t s = 0; s < Sets; ++s) acc[s] = _mm256_setzero_ps();
  std::size_t j = 0;
  for (; j + 8 <= hd; j += 8) {
    const __m256 qv = _mm256_loadu_ps(qh + j);
    for (std::size_t s = 0; s < Sets; ++s) {
      __m256 p[8];
      for (std::size_t x = 0; x < 8; ++x) p[x] = _mm256_mul_ps(qv, _mm256_loadu_ps(k[8 * s + x] + j));
      transpose8(p);
      for (std::size_t t = 0; t < 8; ++t) acc[s] = _mm256_add_ps(acc[s], p[t]);
    }
  }
  for (std::size_t s = 0; s < Sets; ++s) _mm256_storeu_ps(out + 8 * s, acc[s]);
  for (; j < hd; ++j)
    for (std::size_t x = 0; x < 8 * Sets; ++x) out[x] += qh[j] * k[x][j];
}

// The dot products of `Heads` query heads (hd apart) with the key rows
// k[0..8), head h's into out[8h..8h+8): the same sums as dot_rows8 (each
// lane's products, rounded, summed in index order), with the key block
// turned four indices at a time (rows 0-3 in the low half of each vector,
// 4-7 in the high half, so that no more vectors are live than the
// registers hold) for all the heads, each head's entry broadcast against it.
template <std::size_t Heads>
inline void dot_cols8(const float* qh, const float* const* k, std::size_t hd, float* out) {
  __m256 acc[Heads];
  for (std::size_t h = 0; h < Heads; ++h) acc[h] = _mm256_setzero_ps();
  const auto pair = [&](std::size_t x, std::size_t j) {
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(k[x] + j)), _mm_loadu_ps(k[x + 4] + j), 1);
  };
  std::size_t j = 0;
  for (; j + 4 <= hd; j += 4) {
    const __m256 r0 = pair(0, j), r1 = pair(1, j), r2 = pair(2, j), r3 = pair(3, j);
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
    const __m256 col[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xee),
                           _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xee)};
    for (std::size_t t = 0; t < 4; ++t)
      for (std::size_t h = 0; h < Heads; ++h)
        acc[h] = _mm256_add_ps(acc[h], _mm256_mul_ps(_mm256_broadcast_ss(qh + h * hd + j + t), col[t]));
  }
  for (std::size_t h = 0; h < Heads; ++h) _mm256_storeu_ps(out + 8 * h, acc[h]);
  for (; j < hd; ++j)
    for (std::size_t h = 0; h < Heads; ++h)
      for (std::size_t x = 0; x < 8; ++x) out[8 * h + x] += qh[h * hd + j] * k[x][j];
}

// dot_cols8 for any count of heads, four at a time.
inline void dot_cols8_heads(const float* qh, std::size_t heads, const float* const* k, std::size_t hd, float* out) {
  std::size_t h = 0;
  for (; h + 4 <= heads; h += 4) dot_cols8<4>(qh + h * hd, k, hd, out + 8 * h);
  if (heads - h == 3) dot_cols8<3>(qh + h * hd, k, hd, out + 8 * h);
  if (heads - h == 2) dot_cols8<2>(qh + h * hd, k, hd, out + 8 * h);
  if (heads - h == 1) dot_cols8<1>(qh + h * hd, k, hd, out + 8 * h);
}

// The cache lines of n floats from p asked for ahead of their use.
inline void prefetch_row(const float* p, std::size_t n) {
  for (std::size_t j = 0; j < n; j += 16) _mm_prefetch(reinterpret_cast<const char*>(p + j), _MM_HINT_T0);
}

// The scaled scores of positions [i0, i1) of `heads` heads of one key
// group (their query heads qh one after another) into their rows of
// `scores` (np apart), each head's largest score kept in m[head * ms]: each
// score keeps its own sum in index order, so where a run starts or which
// heads share it changes no value; the first of equal scores is kept (NaN
// never compares greater). The heads read each key row while it is in the
// nearest cache.
void group_scores(const float* qh, std::size_t heads, const float* keys, std::size_t kvw,
                  std::span<const std::uint32_t> positions, std::size_t hd, float inv_sqrt, std::size_t i0,
                  std::size_t i1, float* scores, std::size_t np, float* m, std::size_t ms = 1) {
  const auto key = [&](std::size_t i) { return keys + static_cast<std::size_t>(positions[i]) * kvw; };
  const auto take = [&](std::size_t head, std::size_t i, std::size_t count, const float* d) {
    float* sc = scores + head * np;
    float mh = m[head * ms];
    for (std::size_t x = 0; x < count; ++x) {
      const float v = inv_sqrt * d[x];
      sc[i + x] = v;
      if (v > mh) mh = v;
    }
    m[head * ms] = mh;
  };
  const float* k[16];
  alignas(32) float d[16];
  std::size_t i = i0;
  // Two heads or more: eight rows at a time, the block of keys turned once
  // for all of them (a chain of sums per head in flight).
  if (heads >= 2) {
    constexpr std::size_t kMostHeads = 64;
    alignas(32) float dh[8 * kMostHeads];
    for (; i + 8 <= i1; i += 8) {
      for (std::size_t x = 0; x < 8; ++x) k[x] = key(i + x);
      for (std::size_t x = i + 8; x < std::min(i + 16, i1); ++x) prefetch_row(key(x), hd);
      for (std::size_t a = 0; a < heads; a += kMostHeads) {
        const std::size_t n = std::min(kMostHeads, heads - a);
        dot_cols8_heads(qh + a * hd, n, k, hd, dh);
        for (std::size_t h = 0; h < n; ++h) take(a + h, i, 8, dh + 8 * h);
      }
    }
  }
  // Two sets of eight rows at a time: two chains of sums in flight. The
  // rows lie a cache row apart, which the processor's own prefetch does not
  // follow: the next sixteen are asked for while these are summed.
  for (; i + 16 <= i1; i += 16) {
    for (std::size_t x = 0; x < 16; ++x) k[x] = key(i + x);
    for (std::size_t x = i + 16; x < std::min(i + 32, i1); ++x) prefetch_row(key(x), hd);
    for (std::size_t h = 0; h < heads; ++h) {
      dot_rows8<2>(qh + h * hd, k, hd, d);
      take(h, i, 16, d);
    }
  }
  for (; i + 8 <= i1; i += 8) {
    for (std::size_t x = 0; x < 8; ++x) k[x] = key(i + x);
    for (std::size_t h = 0; h < heads; ++h) {
      dot_rows8<1>(qh + h * hd, k, hd, d);
      take(h, i, 8, d);
    }
  }
  for (; i < i1; ++i) {
    const float* kr = key(i);
    for (std::size_t h = 0; h < heads; ++h) {
      const float* q = qh + h * hd;
      float dot = 0.0f;
      for (std::size_t j = 0; j < hd; ++j) dot += q[j] * kr[j];
      take(h, i, 1, &dot);
    }
  }
}

// Sums of 8 * Vectors outputs of `Heads` heads held in registers: over the
// n rows in order (row(i) the first of the row's values), each head's
// weight for the row (the heads' weights ws apart) times the row's values
// added to its outputs (os apart), from zero with `first`, else from what
// `out` holds; before(i) runs before row i is read.
template <std::size_t Heads, std::size_t Vectors, class Row, class Before>
inline void weighted_rows(const Row& row, std::size_t n, const float* w, std::size_t ws, float* out, std::size_t os,
                          bool first, const Before& before) {
  __m256 acc[Heads][Vectors];
  for (std::size_t h = 0; h < Heads; ++h)
    for (std::size_t v = 0; v < Vectors; ++v)
      acc[h][v] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(out + h * os + 8 * v);
  for (std::size_t i = 0; i < n; ++i) {
    before(i);
    const float* vr = row(i);
    __m256 wv[Heads];
    for (std::size_t h = 0; h < Heads; ++h) wv[h] = _mm256_broadcast_ss(w + h * ws + i);
    for (std::size_t v = 0; v < Vectors; ++v) {
      const __m256 x = _mm256_loadu_ps(vr + 8 * v);
      for (std::size_t h = 0; h < Heads; ++h) acc[h][v] = _mm256_add_ps(acc[h][v], _mm256_mul_ps(wv[h], x));
    }
  }
  for (std::size_t h = 0; h < Heads; ++h)
    for (std::size_t v = 0; v < Vectors; ++v) _mm256_storeu_ps(out + h * os + 8 * v, acc[h][v]);
}

// Outputs [b0, b0 + 8 * Vectors) of `Heads` heads of one key group (their
// weights ws apart, one per listed position; their outputs hd apart): each
// output sums its weighted value entries in position order from zero, each
// value row read once for all of them and asked for well ahead: the rows
// lie a cache row apart, each on a page of its own, and a few positions'
// sums take far less time than a read from memory.
template <std::size_t Heads, std::size_t Vectors>
inline void weighted_values(const float* weights, std::size_t ws, const float* values, std::size_t kvw,
                            std::span<const std::uint32_t> positions, std::size_t b0, float* oh, std::size_t hd) {
  constexpr std::size_t kAhead = 32;  // positions whose rows are asked for ahead
  const std::size_t np = positions.size();
  const auto row = [&](std::size_t i) { return values + static_cast<std::size_t>(positions[i]) * kvw + b0; };
  for (std::size_t i = 0; i < std::min(kAhead, np); ++i) prefetch_row(row(i), 8 * Vectors);
  weighted_rows<Heads, Vectors>(row, np, weights, ws, oh + b0, hd, true, [&](std::size_t i) {
    if (i + kAhead < np) prefetch_row(row(i + kAhead), 8 * Vectors);
  });
}

// Outputs [j0, j1) of `heads` heads of one key group: the value rows of the
// listed positions weighted by each head's weights (one per position, rows
// ws apart), each output summing its positions in order from zero; two
// heads at a time over 32 outputs, one alone over 64 or 32, in registers;
// values: the group's first value in row 0, outputs hd apart.
void group_values(const float* weights, std::size_t heads, std::size_t ws, const float* values, std::size_t kvw,
                  std::span<const std::uint32_t> positions, std::size_t j0, std::size_t j1, float* oh,
                  std::size_t hd) {
  std::size_t h = 0;
  for (; h + 2 <= heads; h += 2) {
    const float* w = weights + h * ws;
    float* o = oh + h * hd;
    std::size_t b0 = j0;
    for (; b0 + 32 <= j1; b0 += 32) weighted_values<2, 4>(w, ws, values, kvw, positions, b0, o, hd);
    for (; b0 + 8 <= j1; b0 += 8) weighted_values<2, 1>(w, ws, values, kvw, positions, b0, o, hd);
    if (b0 < j1) {
      group_values(w, 1, ws, values, kvw, positions, b0, j1, o, hd);
      group_values(w + ws, 1, ws, values, kvw, positions, b0, j1, o + hd, hd);
    }
  }
  if (h == heads) return;
  const float* w = weights + h * ws;
  float* o = oh + h * hd;
  std::size_t b0 = j0;
  for (; b0 + 64 <= j1; b0 += 64) weighted_values<1, 8>(w, ws, values, kvw, positions, b0, o, hd);
  for (; b0 + 32 <= j1; b0 += 32) weighted_values<1, 4>(w, ws, values, kvw, positions, b0, o, hd);
  for (; b0 + 8 <= j1; b0 += 8) weighted_values<1, 1>(w, ws, values, kvw, positions, b0, o, hd);
  if (b0 == j1) return;
  float acc[8] = {};
  const std::size_t nb = j1 - b0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const float* vr = values + static_cast<std::size_t>(positions[i]) * kvw + b0;
    for (std::size_t j = 0; j < nb; ++j) acc[j] += w[i] * vr[j];
  }
  std::copy(acc, acc + nb, o + b0);
}

// The fast road takes a head's positions in runs of this many (starting at
// multiples of kValueRun in the list), so that one task can make a run
// whole, reading its key and value rows once, without waiting for the
// others: per run the exponentials from the run's own largest score, their
// sum in position order from zero, and each output's exponential times
// value summed in position order from zero. The runs are then joined in
// run order, each scaled from its largest score to the head's: the sum of
// exponentials from the sink's, the outputs from the first run's, then over
// that sum. The exact road divides each exponential by the sum over all
// positions first and sums each output over all positions in order.
constexpr std::size_t kValueRun = 32;

// The exponentials of a head's scores turned into its weights, eight at a
// time (a division in lanes rounds as one alone does).
void divide_by(float* scores, std::size_t np, float den) {
  const __m256 dv = _mm256_set1_ps(den);
  std::size_t i = 0;
  for (; i + 8 <= np; i += 8) _mm256_storeu_ps(scores + i, _mm256_div_ps(_mm256_loadu_ps(scores + i), dv));
  for (; i < np; ++i) scores[i] = scores[i] / den;
}

// The exact road's exponentials of n scores from the head's largest score
// m, in place: std::exp(s - m) each, eight at a time (expf8, the library's
// bits) where all eight lie in its range.
void exps_from(float* s, std::size_t n, float m) {
  const __m256 mv = _mm256_set1_ps(m);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_sub_ps(_mm256_loadu_ps(s + i), mv);
    if (expf8_inside(x) == 0xff)
      _mm256_storeu_ps(s + i, expf8(x));
    else
      for (std::size_t j = i; j < i + 8; ++j) s[j] = std::exp(s[j] - m);
  }
  for (; i < n; ++i) s[i] = std::exp(s[i] - m);
}

// The fast road's exponentials of a run's n scores (in place) from the
// run's largest score m, and their sum in order from zero; a score of -inf
// gives 0 (m too may be -inf). Eight at a time in lanes (expf8, the
// library's bits) where all eight lie in its range.
float run_exps(float* s, std::size_t n, float m) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  const auto one = [&](std::size_t i) { s[i] = s[i] == kNegInf ? 0.0f : std::exp(s[i] - m); };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_sub_ps(_mm256_loadu_ps(s + i), _mm256_set1_ps(m));
    if (expf8_inside(x) == 0xff)
      _mm256_storeu_ps(s + i, expf8(x));
    else
      for (std::size_t j = i; j < i + 8; ++j) one(j);
  }
  for (; i < n; ++i) one(i);
  float d = 0.0f;
  for (i = 0; i < n; ++i) d += s[i];
  return d;
}

// The fast road's factor from a run's largest score to its head's.
float run_scale(float run_m, float m) {
  return run_m == -std::numeric_limits<float>::infinity() ? 0.0f : std::exp(run_m - m);
}

// One run's sums of exponentials times values (part) joined into a head's
// outputs oh on the fast road, scaled by f: the first run's written, each
// later one's added.
void join_run(float* oh, const float* part, std::size_t hd, float f, bool first) {
  for (std::size_t j = 0; j < hd; ++j) oh[j] = first ? part[j] * f : oh[j] + part[j] * f;
}

// The fast road's outputs of a head, sums of exponentials times values,
// over the sum of the exponentials (no position and no sink: zeros).
void over_sum(float* oh, std::size_t hd, float den) {
  for (std::size_t j = 0; j < hd; ++j) oh[j] = den == 0.0f ? 0.0f : oh[j] / den;
}

}  // namespace

void attention_head(const Model& model, std::uint64_t layer, const float* qh, const float* gate,
                    const AttnCache& cache, std::span<const std::uint32_t> positions, std::size_t h, float* scores,
                    float* oh) {
  const ModelConfig& c = model.config;
  const AttnTensors& t = model.layer[layer].attn;
  const std::size_t hd = c.head_dim, kvw = c.n_head_kv * hd;
  const std::size_t g = h / (c.n_head / c.n_head_kv);
  const float inv_sqrt = 1.0f / std::sqrt(static_cast<float>(hd));
  const std::size_t np = positions.size();
  const bool sink = !t.sinks.empty() && h < t.sinks.size();
  float m = sink ? t.sinks[h] : -std::numeric_limits<float>::infinity();
  group_scores(qh, 1, cache.k.data() + g * hd, kvw, positions, hd, inv_sqrt, 0, np, scores, np, &m);
  float den = sink ? std::exp(t.sinks[h] - m) : 0.0f;
  const float* values = cache.v.data() + g * hd;
  if (!model.fast_cpu) {
    exps_from(scores, np, m);
    for (std::size_t i = 0; i < np; ++i) den += scores[i];
    divide_by(scores, np, den);
    group_values(scores, 1, np, values, kvw, positions, 0, hd, oh, hd);
  } else {
    // Each run's outputs made kPart at a time in `part`, then joined.
    constexpr std::size_t kPart = 64;
    alignas(32) float part[kPart];
    const std::size_t runs = std::max<std::size_t>(1, (np + kValueRun - 1) / kValueRun);
    for (std::size_t r = 0; r < runs; ++r) {
      const std::size_t i0 = std::min(np, r * kValueRun), n = std::min(kValueRun, np - i0);
      float run_m = -std::numeric_limits<float>::infinity();
      for (std::size_t i = i0; i < i0 + n; ++i)
        if (scores[i] > run_m) run_m = scores[i];
      const float f = run_scale(run_m, m);
      den += run_exps(scores + i0, n, run_m) * f;
      for (std::size_t j0 = 0; j0 < hd; j0 += kPart) {
        const std::size_t w = std::min(kPart, hd - j0);
        group_values(scores + i0, 1, np, values + j0, kvw, positions.subspan(i0, n), 0, w, part, hd);
        join_run(oh + j0, part, w, f, r == 0);
      }
    }
    over_sum(oh, hd, den);
  }
  if (gate != nullptr)
    for (std::size_t j = 0; j < hd; ++j) oh[j] *= sigmoid(gate[j]);
}

namespace {

// The exact road's chunk attention takes a key group's heads of a block of
// rows together, about this many query heads a task, so that each key and
// value row read from memory serves all of them.
constexpr std::size_t kExactQueries = 32;
// Value rows summed per pass over the task's outputs: a tile of a group's
// values copied side by side, which stays in the nearest cache while every
// head reads it.
constexpr std::size_t kExactValueTile = 32;

// Scores of 8 * Sets query heads against Keys key rows k[0..Keys): the
// query heads turned over (qt: for set s, hd groups of eight, entry j of
// the set's heads side by side), so that each lane's sum of a key row's
// products runs in index order from zero, as the scalar `d += q[j] * k[j]`
// (a product rounded, then the sum); acc[s][x] gets key x's lanes.
template <std::size_t Sets, std::size_t Keys>
inline void score_lanes(const float* qt, const float* const* k, std::size_t hd, float* out) {
  __m256 acc[Sets][Keys];
  for (std::size_t s = 0; s < Sets; ++s)
    for (std::size_t x = 0; x < Keys; ++x) acc[s][x] = _mm256_setzero_ps();
  for (std::size_t j = 0; j < hd; ++j) {
    __m256 qv[Sets];
    for (std::size_t s = 0; s < Sets; ++s) qv[s] = _mm256_loadu_ps(qt + (s * hd + j) * 8);
    for (std::size_t x = 0; x < Keys; ++x) {
      const __m256 kb = _mm256_broadcast_ss(k[x] + j);
      for (std::size_t s = 0; s < Sets; ++s) acc[s][x] = _mm256_add_ps(acc[s][x], _mm256_mul_ps(kb, qv[s]));
    }
  }
  for (std::size_t s = 0; s < Sets; ++s)
    for (std::size_t x = 0; x < Keys; ++x) _mm256_storeu_ps(out + (s * Keys + x) * 8, acc[s][x]);
}

// Adds to the outputs of `Heads` heads (os apart, hd each) the value rows
// row(0..n) weighted by each head's weights (ws apart), each output's sum
// running over the rows in order, from what the outputs hold.
template <std::size_t Heads, class Row>
inline void value_sums(const Row& row, std::size_t n, const float* w, std::size_t ws, float* out, std::size_t os,
                       std::size_t hd) {
  const auto none = [](std::size_t) {};
  std::size_t b0 = 0;
  for (; b0 + 32 <= hd; b0 += 32)
    weighted_rows<Heads, 4>([&](std::size_t i) { return row(i) + b0; }, n, w, ws, out + b0, os, false, none);
  for (; b0 + 8 <= hd; b0 += 8)
    weighted_rows<Heads, 1>([&](std::size_t i) { return row(i) + b0; }, n, w, ws, out + b0, os, false, none);
  for (; b0 < hd; ++b0)
    for (std::size_t h = 0; h < Heads; ++h) {
      float acc = out[h * os + b0];
      for (std::size_t i = 0; i < n; ++i) acc += w[h * ws + i] * row(i)[b0];
      out[h * os + b0] = acc;
    }
}

}  // namespace

void attention_chunk_exact(const Model& model, std::uint64_t layer, std::size_t n, const float* q,
                           std::size_t q_row, const float* qh, const AttnCache& cache, std::span<const KeyRange> keys,
                           float* out) {
  const ModelConfig& c = model.config;
  const AttnTensors& t = model.layer[layer].attn;
  const std::size_t hd = c.head_dim, nh = c.n_head, nkv = c.n_head_kv, kvw = nkv * hd;
  const std::size_t group = nh / nkv;
  const std::size_t stride = c.q_gate ? 2 * hd : hd;
  const float inv_sqrt = 1.0f / std::sqrt(static_cast<float>(hd));
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  const std::size_t rows = std::max<std::size_t>(1, kExactQueries / group);
  const std::size_t blocks = (n + rows - 1) / rows, tasks = blocks * nkv;
  std::size_t most = 0;
  for (const KeyRange& k : keys) most = std::max<std::size_t>(most, k.last - k.first + 1);

  // Working room of one thread, kept over its tasks.
  struct Room {
    std::vector<float> qt, scores, den, sums, tile;
  };
  // Task i: the block of rows from the chunk's end first (the longest
  // rows), key group i % nkv.
  const auto task = [&](std::size_t i, Room& room) {
    const std::size_t b = blocks - 1 - i / nkv, g = i % nkv;
    const std::size_t r0 = b * rows, r1 = std::min(n, r0 + rows), nq = (r1 - r0) * group;
    const std::size_t sets = (nq + 7) / 8;
    std::uint64_t lo = keys[r0].first, hi = keys[r0].last, lo_max = lo, hi_min = hi;
    for (std::size_t r = r0; r < r1; ++r) {
      lo = std::min(lo, keys[r].first);
      hi = std::max(hi, keys[r].last);
      lo_max = std::max(lo_max, keys[r].first);
      hi_min = std::min(hi_min, keys[r].last);
    }
    const std::size_t span = hi - lo + 1, ss = (span + 7) / 8 * 8;
    // Query head v of the task: row r0 + v / group, head g * group + v % group.
    const auto head_of = [&](std::size_t v) { return g * group + v % group; };
    const auto row_of = [&](std::size_t v) { return r0 + v / group; };
    room.qt.assign(sets * hd * 8, 0.0f);
    for (std::size_t v = 0; v < nq; ++v) {
      const float* qv = qh + row_of(v) * nh * hd + head_of(v) * hd;
      float* qt = room.qt.data() + (v / 8) * hd * 8 + v % 8;
      for (std::size_t j = 0; j < hd; ++j) qt[j * 8] = qv[j];
    }
    if (room.scores.size() < nq * ss) room.scores.resize(nq * ss);
    float* scores = room.scores.data();

    // The scores of every head against every key of the block's rows, eight
    // keys at a time (a short last set read again from its last key, the
    // extra lanes dropped), the rows after the next set asked for ahead.
    const float* keys_g = cache.k.data() + g * hd;
    const auto key = [&](std::size_t i) { return keys_g + static_cast<std::size_t>(lo + std::min(i, span - 1)) * kvw; };
    alignas(32) float lanes[16 * 8];
    for (std::size_t i = 0; i < span; i += 8) {
      const float* k[8];
      for (std::size_t x = 0; x < 8; ++x) k[x] = key(i + x);
      for (std::size_t x = i + 16; x < std::min(i + 24, span); ++x) prefetch_row(key(x), hd);
      const std::size_t count = std::min<std::size_t>(8, span - i);
      for (std::size_t s = 0; s < sets; s += 2) {
        const float* qt = room.qt.data() + s * hd * 8;
        const std::size_t in_sets = std::min<std::size_t>(2, sets - s);
        if (in_sets == 2) {
          score_lanes<2, 4>(qt, k, hd, lanes);
          score_lanes<2, 4>(qt, k + 4, hd, lanes + 64);
        } else {
          score_lanes<1, 8>(qt, k, hd, lanes);
        }
        // lanes: (set, key) blocks of eight heads; <2, 4> gives keys 0-3 of
        // both sets, then keys 4-7. A whole set of eight heads over eight
        // keys is turned over in registers and stored a head's eight
        // scores at a time; each score is the same one product.
        for (std::size_t ls = 0; ls < in_sets; ++ls) {
          const auto at = [&](std::size_t x) {
            return in_sets == 2 ? lanes + (x / 4) * 64 + (ls * 4 + x % 4) * 8 : lanes + x * 8;
          };
          const std::size_t v0 = (s + ls) * 8;
          if (count == 8 && v0 + 8 <= nq) {
            __m256 r[8];
            for (std::size_t x = 0; x < 8; ++x) r[x] = _mm256_load_ps(at(x));
            transpose8(r);
            const __m256 f = _mm256_set1_ps(inv_sqrt);
            for (std::size_t e = 0; e < 8; ++e) _mm256_storeu_ps(scores + (v0 + e) * ss + i, _mm256_mul_ps(f, r[e]));
            continue;
          }
          for (std::size_t x = 0; x < count; ++x) {
            const float* l = at(x);
            for (std::size_t e = 0; e < 8; ++e) {
              const std::size_t v = v0 + e;
              if (v < nq) scores[v * ss + i + x] = inv_sqrt * l[e];
            }
          }
        }
      }
    }

    // Each head's largest score over its own keys (from its sink, NaN never
    // taken), its exponentials, their sum in position order and its weights.
    std::vector<float>& den = room.den;
    den.assign(nq, 0.0f);
    for (std::size_t v = 0; v < nq; ++v) {
      const std::size_t r = row_of(v), h = head_of(v);
      float* s = scores + v * ss + (keys[r].first - lo);
      const std::size_t np = keys[r].last - keys[r].first + 1;
      const bool sink = !t.sinks.empty() && h < t.sinks.size();
      float m = sink ? t.sinks[h] : kNegInf;
      std::size_t i = 0;
      if (np >= 8) {
        __m256 mv = _mm256_set1_ps(kNegInf);
        for (; i + 8 <= np; i += 8) mv = _mm256_max_ps(_mm256_loadu_ps(s + i), mv);
        alignas(32) float ml[8];
        _mm256_store_ps(ml, mv);
        for (float x : ml)
          if (x > m) m = x;
      }
      for (; i < np; ++i)
        if (s[i] > m) m = s[i];
      exps_from(s, np, m);
      den[v] = sink ? std::exp(t.sinks[h] - m) : 0.0f;
    }
    // The sums of exponentials in position order, eight heads' chains side
    // by side over the positions they all have, then each on alone.
    for (std::size_t v0 = 0; v0 < nq; v0 += 8) {
      const std::size_t k = std::min<std::size_t>(8, nq - v0);
      const float* sk[8];
      std::size_t np[8], common = std::numeric_limits<std::size_t>::max();
      float d[8];
      for (std::size_t e = 0; e < 8; ++e) {
        const std::size_t v = v0 + std::min(e, k - 1), r = row_of(v);
        sk[e] = scores + v * ss + (keys[r].first - lo);
        np[e] = keys[r].last - keys[r].first + 1;
        common = std::min(common, np[e]);
        d[e] = den[v];
      }
      // Eight positions at a time turned over in registers, so that lane e
      // adds head e's exponentials one after another in position order.
      std::size_t i = 0;
      if (common >= 8) {
        __m256 dv = _mm256_loadu_ps(d);
        for (; i + 8 <= common; i += 8) {
          __m256 r[8];
          for (std::size_t e = 0; e < 8; ++e) r[e] = _mm256_loadu_ps(sk[e] + i);
          transpose8(r);
          for (std::size_t x = 0; x < 8; ++x) dv = _mm256_add_ps(dv, r[x]);
        }
        _mm256_storeu_ps(d, dv);
      }
      for (; i < common; ++i)
        for (std::size_t e = 0; e < 8; ++e) d[e] += sk[e][i];
      for (std::size_t e = 0; e < k; ++e) {
        for (std::size_t i = common; i < np[e]; ++i) d[e] += sk[e][i];
        den[v0 + e] = d[e];
      }
    }
    for (std::size_t v = 0; v < nq; ++v) {
      const std::size_t r = row_of(v);
      divide_by(scores + v * ss + (keys[r].first - lo), keys[r].last - keys[r].first + 1, den[v]);
    }

    // The outputs, from zero, over the value rows by tiles: within a tile
    // each head first takes its own keys before those all heads share, two
    // heads at a time over those, then its own after them, so that each
    // output's sum runs over its positions in order.
    std::vector<float>& sums = room.sums;
    sums.assign(nq * hd, 0.0f);
    room.tile.resize(kExactValueTile * hd);
    const float* values_g = cache.v.data() + g * hd;
    const auto value = [&](std::uint64_t p) { return values_g + static_cast<std::size_t>(p) * kvw; };
    for (std::uint64_t t0 = lo; t0 <= hi; t0 += kExactValueTile) {
      const std::uint64_t t1 = std::min<std::uint64_t>(hi + 1, t0 + kExactValueTile);
      // The tile's rows side by side, the next tile's asked for meanwhile.
      for (std::uint64_t p = t0; p < t1; ++p) {
        std::memcpy(room.tile.data() + (p - t0) * hd, value(p), hd * sizeof(float));
        if (p + kExactValueTile <= hi) prefetch_row(value(p + kExactValueTile), hd);
      }
      const auto row = [&](std::uint64_t p0) {
        return [&, p0](std::size_t i) { return room.tile.data() + (p0 - t0 + i) * hd; };
      };
      const auto own = [&](std::size_t v, std::uint64_t p0, std::uint64_t p1) {
        if (p0 >= p1) return;
        value_sums<1>(row(p0), p1 - p0, scores + v * ss + (p0 - lo), ss, sums.data() + v * hd, hd, hd);
      };
      const std::uint64_t c0 = std::max(t0, lo_max), c1 = std::min(t1, hi_min + 1);
      if (c0 >= c1) {
        // No position of the tile is shared by all: each head alone.
        for (std::size_t v = 0; v < nq; ++v) {
          const std::size_t r = row_of(v);
          own(v, std::max(t0, keys[r].first), std::min(t1, keys[r].last + 1));
        }
        continue;
      }
      for (std::size_t v = 0; v < nq; ++v) own(v, std::max(t0, keys[row_of(v)].first), c0);
      std::size_t v = 0;
      for (; v + 2 <= nq; v += 2)
        value_sums<2>(row(c0), c1 - c0, scores + v * ss + (c0 - lo), ss, sums.data() + v * hd, hd, hd);
      if (v < nq) value_sums<1>(row(c0), c1 - c0, scores + v * ss + (c0 - lo), ss, sums.data() + v * hd, hd, hd);
      for (v = 0; v < nq; ++v) own(v, c1, std::min(t1, keys[row_of(v)].last + 1));
    }
    for (std::size_t v = 0; v < nq; ++v) {
      const std::size_t r = row_of(v), h = head_of(v);
      float* oh = out + r * nh * hd + h * hd;
      const float* sv = sums.data() + v * hd;
      if (c.q_gate) {
        const float* gate = q + r * q_row + h * stride + hd;
        for (std::size_t j = 0; j < hd; ++j) oh[j] = sv[j] * sigmoid(gate[j]);
      } else {
        std::copy(sv, sv + hd, oh);
      }
    }
  };
  if (!attention_heads_in_parallel(c, n * nh, most)) {
    Room room;
    for (std::size_t i = 0; i < tasks; ++i) task(i, room);
    return;
  }
  // One pool loop whose every chunk claims tasks until none is left.
  struct alignas(64) Next {
    std::atomic<std::size_t> task{0};
  } next;
  parallel_for(pool_threads(), 1, [&](std::size_t, std::size_t) {
    Room room;
    for (std::size_t i = next.task.fetch_add(1, std::memory_order_relaxed); i < tasks;
         i = next.task.fetch_add(1, std::memory_order_relaxed))
      task(i, room);
  });
}

namespace {

// What a decode step's first tasks ready before the heads' tasks run (one
// task per key group): the group's key row normalised and rotated and its
// key and value rows put into the cache's new row, then its query heads
// normalised and rotated, as attention_core readies them.
struct StepInputs {
  const Model* model = nullptr;
  std::uint64_t layer = 0;
  const float* q = nullptr;  // the query projection
  const float* k = nullptr;  // the key and value projections
  const float* v = nullptr;
  float* krow = nullptr;  // the cache's new rows
  float* vrow = nullptr;
  float* qheads = nullptr;  // the query heads' room
  const StepScratch* scratch = nullptr;  // its rotation table, with `rope`
  bool rope = false;
};

// A step's inputs, its new rows the cache's last.
StepInputs step_inputs(const Model& model, std::uint64_t layer, std::span<const float> q, std::span<const float> k,
                       std::span<const float> v, AttnCache& cache, StepScratch& s) {
  const std::size_t kvw = model.config.n_head_kv * model.config.head_dim;
  StepInputs in;
  in.model = &model;
  in.layer = layer;
  in.q = q.data();
  in.k = k.data();
  in.v = v.data();
  in.krow = cache.k.data() + (cache.k.size() - kvw);
  in.vrow = cache.v.data() + (cache.v.size() - kvw);
  in.qheads = s.qh.data();
  in.scratch = &s;
  in.rope = rotates(model.config, layer);
  return in;
}

// attention_heads_split's tasks over one position's heads, in one list
// claimed in order: runs of positions scored for every head at once, each
// key row read whole for all its groups (a row of the cache, contiguous, so
// that its reads stream; with few runs, each run's groups cut into sets of
// a task each, and the runs past the team's last whole round likewise, so
// that the team finishes together); then each head finished once every run
// is scored:
// its largest score (the sink, then the runs' maxima in order, the first of
// equal ones kept, as one pass over its positions finds it), the
// exponentials and their sum in position order, then each exponential over
// the sum (the positions' weights); then each key group's blocks of
// outputs once the group's heads are finished. On the fast road the runs
// are attention_head's runs (kValueRun) and a run's task makes it whole:
// its scores, exponentials and sums, each key and value row read once,
// into the run's own blocks (a block per head, its own cache lines); then
// a task per key group joins the group's runs once they are done. A task
// waits only for tasks claimed before it by threads running them, so the
// wait always ends. Each value is the one
// attention_head makes: where runs start and which heads share them change
// no value, only how the work is cut. In a decode step a task per key group
// comes first, readying the group's rows and query heads (StepInputs); the
// others wait for all of them.
struct HeadTasks {
  static constexpr std::size_t kRun = kValueRun;
  static constexpr std::size_t kScoreTasks = 16;
  const ModelConfig& c;
  const AttnTensors& t;
  const float* qheads;
  const float* q;
  const AttnCache& cache;
  std::span<const std::uint32_t> positions;
  float* out;
  // The exact road: each head's scores, np apart. The fast road: from the
  // first cache line in it, a block of bs floats per run and head
  // (run_block), each its own cache lines, so that the tasks of different
  // runs or heads never write the same line.
  std::vector<float>& scores;
  std::vector<float>& run_max;  // the exact road: per run, each head's largest score in it
  // Score tasks done, then per group: its heads finished (exact road) or
  // its runs of outputs summed (fast road); then the groups readied.
  std::vector<std::uint32_t>& head_sync;
  const StepInputs* inputs;  // a step's inputs readied by the first tasks, or none
  bool by_runs;  // the fast road's sums of the outputs by runs
  std::size_t hd, nh, nkv, kvw, hpg, stride, np, runs, sets, outputs, blocks, finish_first, value_first, tasks;
  std::size_t bs;  // the floats of a fast road's run block
  // The last tail_runs runs, cut into tail_sets sets of key groups each
  // (after the head_tasks tasks of the others).
  std::size_t tail_runs, tail_sets, head_tasks;
  std::size_t ready_tasks;  // the tasks that ready the inputs, before all others
  float inv_sqrt;

  HeadTasks(const Model& model, std::uint64_t layer, const float* qheads_, const float* q_, const AttnCache& cache_,
            std::span<const std::uint32_t> positions_, float* out_, std::vector<float>& scores_,
            std::vector<float>& run_max_, std::vector<std::uint32_t>& head_sync_,
            const StepInputs* inputs_ = nullptr)
      : c(model.config), t(model.layer[layer].attn), qheads(qheads_), q(q_), cache(cache_), positions(positions_),
        out(out_), scores(scores_), run_max(run_max_), head_sync(head_sync_), inputs(inputs_),
        by_runs(model.fast_cpu) {
    hd = c.head_dim;
    nh = c.n_head;
    nkv = c.n_head_kv;
    kvw = nkv * hd;
    hpg = nh / nkv;
    stride = c.q_gate ? 2 * hd : hd;
    inv_sqrt = 1.0f / std::sqrt(static_cast<float>(hd));
    np = positions.size();
    runs = std::max<std::size_t>(1, (np + kRun - 1) / kRun);
    // Few runs: each cut into sets of key groups, so that there are tasks
    // enough for a team.
    sets = std::min(nkv, (kScoreTasks + runs - 1) / runs);
    // Whole runs that do not fill the team's last round: those left over
    // cut into sets of key groups, so that the team's members finish
    // together rather than most waiting on a few whole runs.
    const std::size_t team = std::max<std::size_t>(1, pool_threads()), left = runs % team;
    const std::size_t cut_sets = sets == 1 && left != 0 ? std::min(nkv, team / left) : 1;
    tail_runs = cut_sets > 1 ? left : 0;
    tail_sets = cut_sets > 1 ? cut_sets : 1;
    head_tasks = (runs - tail_runs) * sets;
    // Two heads or more take their value rows 32 outputs at a time, one head 64.
    outputs = hpg >= 2 ? 32 : 64;
    blocks = (hd + outputs - 1) / outputs;
    bs = block_floats(hd);
    finish_first = head_tasks + tail_runs * tail_sets;
    // The fast road's run tasks are followed by a task per key group; the
    // exact road's score tasks by its head tasks, then its value tasks.
    value_first = finish_first + nh;
    ready_tasks = inputs != nullptr ? nkv : 0;
    tasks = ready_tasks + (by_runs ? finish_first + nkv : value_first + nkv * blocks);
  }

  // The fast road's block of run r for head h: the run's scores, then
  // their exponentials (kRun), its sums of exponentials times values (hd),
  // its largest score and the sum of its exponentials.
  static constexpr std::size_t kLineFloats = 64 / sizeof(float);
  static std::size_t block_floats(std::size_t hd) {
    return (kRun + hd + 2 + kLineFloats - 1) / kLineFloats * kLineFloats;
  }
  float* run_block(std::size_t r, std::size_t h) const {
    const auto at = reinterpret_cast<std::uintptr_t>(scores.data());
    const std::size_t skip = (kLineFloats - at / sizeof(float) % kLineFloats) % kLineFloats;
    return scores.data() + skip + (r * nh + h) * bs;
  }
  float* run_sums(std::size_t r, std::size_t h) const { return run_block(r, h) + kRun; }
  float& run_den(std::size_t r, std::size_t h) const { return run_block(r, h)[kRun + hd + 1]; }
  // Head h's largest score in run r.
  float& run_top(std::size_t r, std::size_t h) const {
    return by_runs ? run_block(r, h)[kRun + hd] : run_max[r * nh + h];
  }

  // The floats the tasks over np positions take of `scores` and of
  // `run_max` (their first line's skip included).
  static HeadsRoom room(const ModelConfig& c, bool by_runs, std::size_t np) {
    const std::size_t runs = std::max<std::size_t>(1, (np + kRun - 1) / kRun);
    if (by_runs) return {runs * c.n_head * block_floats(c.head_dim) + kLineFloats, 0};
    return {c.n_head * np, c.n_head * runs};
  }

  // The room and counters, before any task runs (on one thread).
  void ready() const {
    const HeadsRoom want = room(c, by_runs, np);
    ensure(scores, want.scores);
    if (want.run_max != 0) ensure(run_max, want.run_max);
    head_sync.assign(2 + nkv, 0);
  }

  // Ready task g: group g's key and value rows into the cache's new row
  // (append_key_value's steps for the group) and its query heads
  // (query_head), then counted.
  void ready_group(std::size_t g) const {
    const StepInputs& in = *inputs;
    float* const kg = in.krow + g * hd;
    std::memcpy(kg, in.k + g * hd, hd * sizeof(float));
    std::memcpy(in.vrow + g * hd, in.v + g * hd, hd * sizeof(float));
    head_norm(kg, hd, t.k_norm, c.eps);
    if (in.rope) rope_apply(c, kg, *in.scratch);
    const std::span<const float> qs(in.q, nh * stride);
    for (std::size_t h = g * hpg; h < (g + 1) * hpg; ++h)
      query_head(*in.model, in.layer, qs, h, in.rope, in.qheads + h * hd, *in.scratch);
    std::atomic_ref<std::uint32_t>(head_sync[1 + nkv]).fetch_add(1, std::memory_order_release);
  }

  // Waits until the counter holds `value`.
  static void wait_for(std::uint32_t& counter, std::uint32_t value) {
    const std::atomic_ref<std::uint32_t> word(counter);
    spin_until([&] { return word.load(std::memory_order_acquire) >= value; });
  }

  void finish_head(std::size_t h) const {
    const float m = head_max(h);
    float d = h < t.sinks.size() ? std::exp(t.sinks[h] - m) : 0.0f;
    float* sc = scores.data() + h * np;
    exps_from(sc, np, m);
    for (std::size_t i = 0; i < np; ++i) d += sc[i];
    divide_by(sc, np, d);
  }

  // A run task's rows asked for a block of eight positions ahead of their
  // use, spread over the block's group sums: the k-th of G groups asks for
  // the k-th eighth of the next block's rows, each row's part of the
  // groups [g0, g1) whole, so that the requests go out evenly and each row's
  // are one stretch of memory. A run's rows count its key rows [0, kRun),
  // then its value rows [kRun, 2 kRun); x is the block's first.
  void ask_ahead(std::size_t x, std::size_t k, std::size_t G, std::size_t i0, std::size_t i1, std::size_t g0,
                 std::size_t g1) const {
    const std::size_t n = i1 - i0, width = (g1 - g0) * hd, next = x + 8;
    for (std::size_t y = next + 8 * k / G; y < next + 8 * (k + 1) / G; ++y) {
      const bool key = y < kRun;
      const std::size_t at = key ? y : y - kRun;
      if (at >= n) continue;
      const float* rows = key ? cache.k.data() : cache.v.data();
      prefetch_row(rows + static_cast<std::size_t>(positions[i0 + at]) * kvw + g0 * hd, width);
    }
  }

  // Score task i's run and its key groups [g0, g1): run i / sets, the
  // groups of set i % sets, or, past head_tasks, a tail run's set.
  struct Cut {
    std::size_t r, g0, g1;
  };
  Cut cut(std::size_t i) const {
    std::size_t r = i / sets, set = i % sets, n = sets;
    if (i >= head_tasks) {
      const std::size_t j = i - head_tasks;
      r = runs - tail_runs + j / tail_sets;
      set = j % tail_sets;
      n = tail_sets;
    }
    return {r, nkv * set / n, nkv * (set + 1) / n};
  }

  // Score task i: its run of the positions, for its key groups (cut);
  // eight positions at a time, every group's heads over them, the next
  // positions' rows asked for meanwhile.
  void score_run(std::size_t i) const {
    constexpr float kNegInf = -std::numeric_limits<float>::infinity();
    const auto [r, g0, g1] = cut(i);
    const std::size_t i0 = std::min(np, r * kRun), i1 = std::min(np, i0 + kRun);
    for (std::size_t h = g0 * hpg; h < g1 * hpg; ++h) run_top(r, h) = kNegInf;
    constexpr std::size_t kStep = 8;
    if (by_runs) {
      // The run's positions alone, each head's scores into its run block,
      // the next rows asked for meanwhile (ask_ahead).
      const std::span<const std::uint32_t> run = positions.subspan(i0, i1 - i0);
      for (std::size_t s = 0; s < run.size(); s += kStep) {
        const std::size_t e = std::min(run.size(), s + kStep);
        for (std::size_t g = g0; g < g1; ++g) {
          ask_ahead(s, g - g0, g1 - g0, i0, i1, g0, g1);
          group_scores(qheads + g * hpg * hd, hpg, cache.k.data() + g * hd, kvw, run, hd, inv_sqrt, s, e,
                       run_block(r, g * hpg), bs, &run_top(r, g * hpg), bs);
        }
      }
      return;
    }
    float* m = run_max.data() + r * nh;
    const auto row = [&](std::size_t x) {
      return cache.k.data() + static_cast<std::size_t>(positions[x]) * kvw + g0 * hd;
    };
    // Eight positions at a time, group by group. Before each group's
    // scores, its part of the next eight rows is asked for, so that the
    // requests go out evenly while the sums run rather than in a burst of
    // whole rows.
    for (std::size_t s = i0; s < i1; s += kStep) {
      const std::size_t e = std::min(i1, s + kStep);
      for (std::size_t g = g0; g < g1; ++g) {
        for (std::size_t x = e; x < std::min(np, e + kStep); ++x) prefetch_row(row(x) + (g - g0) * hd, hd);
        group_scores(qheads + g * hpg * hd, hpg, cache.k.data() + g * hd, kvw, positions, hd, inv_sqrt, s, e,
                     scores.data() + g * hpg * np, np, m + g * hpg);
      }
    }
  }

  // The largest of head h's scores: the sink, then the runs' maxima in
  // order (the first of equal ones kept), as one pass over its positions
  // finds it.
  float head_max(std::size_t h) const {
    float m = h < t.sinks.size() ? t.sinks[h] : -std::numeric_limits<float>::infinity();
    for (std::size_t r = 0; r < runs; ++r)
      if (run_top(r, h) > m) m = run_top(r, h);
    return m;
  }

  // Run r's sums of exponentials times values, its positions [i0, i1) for
  // the key groups [g0, g1), each head's into its run block from the
  // exponentials there: eight positions at a time, each group's heads two
  // at a time over 32 outputs held in registers, each output adding its
  // exponential times its value in position order from zero, the next
  // rows asked for meanwhile (ask_ahead).
  void run_values(std::size_t r, std::size_t i0, std::size_t i1, std::size_t g0, std::size_t g1) const {
    constexpr std::size_t kBlock = 8;
    for (std::size_t s = i0; s < i1; s += kBlock) {
      const std::size_t n = std::min(kBlock, i1 - s);
      const bool first = s == i0;
      const float* rows[kBlock];
      for (std::size_t x = 0; x < n; ++x) rows[x] = cache.v.data() + static_cast<std::size_t>(positions[s + x]) * kvw;
      for (std::size_t g = g0; g < g1; ++g) {
        ask_ahead(kRun + s - i0, g - g0, g1 - g0, i0, i1, g0, g1);
        const std::size_t h0 = g * hpg, h1 = h0 + hpg;
        std::size_t h = h0;
        for (; h + 2 <= h1; h += 2)
          value_block<2>(rows, n, g * hd, run_block(r, h) + (s - i0), run_sums(r, h), first);
        if (h < h1) value_block<1>(rows, n, g * hd, run_block(r, h) + (s - i0), run_sums(r, h), first);
      }
    }
  }

  // `Heads` heads of one group (their weights and sums a run block apart)
  // over the n rows, the group's values from `at` in each row; with
  // `first` the sums start from zero, else from what o holds.
  template <std::size_t Heads>
  void value_block(const float* const* rows, std::size_t n, std::size_t at, const float* w, float* o, bool first) const {
    std::size_t j = 0;
    for (; j + 32 <= hd; j += 32) value_vectors<Heads, 4>(rows, n, at + j, w, o + j, first);
    for (; j + 8 <= hd; j += 8) value_vectors<Heads, 1>(rows, n, at + j, w, o + j, first);
    for (; j < hd; ++j)
      for (std::size_t hh = 0; hh < Heads; ++hh) {
        float acc = first ? 0.0f : o[hh * bs + j];
        for (std::size_t x = 0; x < n; ++x) acc = acc + w[hh * bs + x] * rows[x][at + j];
        o[hh * bs + j] = acc;
      }
  }

  // value_block's sums of 8 * Vectors outputs in registers.
  template <std::size_t Heads, std::size_t Vectors>
  void value_vectors(const float* const* rows, std::size_t n, std::size_t at, const float* w, float* o,
                     bool first) const {
    weighted_rows<Heads, Vectors>([&](std::size_t x) { return rows[x] + at; }, n, w, bs, o, bs, first,
                                  [](std::size_t) {});
  }

  // Task i on the fast road: its run of the positions for its key groups
  // (cut), all of it. The run's scores (score_run), then
  // each head's exponentials from the run's own largest score (in place of
  // the scores) and their sum; then the run's value rows (run_values), each
  // head's sums kept in its run block, each output adding its exponential
  // times its value in position order from zero, as group_values does. A
  // run task waits for none; after them a task per key group joins the
  // group's runs once they are all done.
  void run_task(std::size_t i) const {
    const auto [r, g0, g1] = cut(i);
    const std::size_t i0 = std::min(np, r * kRun), i1 = std::min(np, i0 + kRun);
    score_run(i);
    for (std::size_t h = g0 * hpg; h < g1 * hpg; ++h) run_den(r, h) = run_exps(run_block(r, h), i1 - i0, run_top(r, h));
    run_values(r, i0, i1, g0, g1);
    for (std::size_t g = g0; g < g1; ++g)
      std::atomic_ref<std::uint32_t>(head_sync[1 + g]).fetch_add(1, std::memory_order_release);
  }

  // Group g's heads on the fast road, their runs joined as attention_head
  // joins them (join_run), times the gate.
  void join_group(std::size_t g) const {
    for (std::size_t h = g * hpg; h < (g + 1) * hpg; ++h) {
      const float m = head_max(h);
      float d = h < t.sinks.size() ? std::exp(t.sinks[h] - m) : 0.0f;
      float* oh = out + h * hd;
      for (std::size_t r = 0; r < runs; ++r) {
        const float f = run_scale(run_top(r, h), m);
        d += run_den(r, h) * f;
        join_run(oh, run_sums(r, h), hd, f, r == 0);
      }
      over_sum(oh, hd, d);
      if (c.q_gate) {
        const float* gate = q + h * stride + hd;
        for (std::size_t j = 0; j < hd; ++j) oh[j] *= sigmoid(gate[j]);
      }
    }
  }

  void run(std::size_t i) const {
    if (ready_tasks != 0) {
      if (i < ready_tasks) {
        ready_group(i);
        return;
      }
      // Every other task reads the query heads, and the last run the new row.
      wait_for(head_sync[1 + nkv], static_cast<std::uint32_t>(ready_tasks));
      i -= ready_tasks;
    }
    if (by_runs) {
      if (i < finish_first) {
        run_task(i);
        return;
      }
      const std::size_t g = i - finish_first;
      wait_for(head_sync[1 + g], static_cast<std::uint32_t>(runs));
      join_group(g);
      return;
    }
    if (i < finish_first) {
      score_run(i);
      std::atomic_ref<std::uint32_t>(head_sync[0]).fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    if (i < value_first) {
      const std::size_t h = i - finish_first;
      wait_for(head_sync[0], static_cast<std::uint32_t>(finish_first));
      finish_head(h);
      std::atomic_ref<std::uint32_t>(head_sync[1 + h / hpg]).fetch_add(1, std::memory_order_acq_rel);
      return;
    }
    const std::size_t g = (i - value_first) / blocks, b = (i - value_first) % blocks, h0 = g * hpg;
    wait_for(head_sync[1 + g], static_cast<std::uint32_t>(hpg));
    const std::size_t j0 = b * outputs, j1 = std::min(hd, j0 + outputs);
    group_values(scores.data() + h0 * np, hpg, np, cache.v.data() + g * hd, kvw, positions, j0, j1, out + h0 * hd, hd);
    if (c.q_gate) {
      for (std::size_t h = h0; h < h0 + hpg; ++h) {
        const float* gate = q + h * stride + hd;
        float* oh = out + h * hd;
        for (std::size_t j = j0; j < j1; ++j) oh[j] *= sigmoid(gate[j]);
      }
    }
  }
};

}  // namespace

void attention_heads_split(const Model& model, std::uint64_t layer, const float* qheads, const float* q,
                           const AttnCache& cache, std::span<const std::uint32_t> positions, float* out,
                           std::vector<float>& scores, std::vector<float>& run_max,
                           std::vector<std::uint32_t>& head_sync) {
  const HeadTasks tasks(model, layer, qheads, q, cache, positions, out, scores, run_max, head_sync);
  tasks.ready();
  // One pool loop whose every chunk claims tasks until none is left: a
  // thread that comes late finds the work done by the others.
  struct alignas(64) Next {
    std::atomic<std::size_t> task{0};
  } next;
  parallel_for(pool_threads(), 1, [&](std::size_t, std::size_t) {
    for (std::size_t i = next.task.fetch_add(1, std::memory_order_relaxed); i < tasks.tasks;
         i = next.task.fetch_add(1, std::memory_order_relaxed))
      tasks.run(i);
  });
}

HeadsRoom attention_heads_room(const Model& model, std::size_t np) {
  return HeadTasks::room(model.config, model.fast_cpu, np);
}

bool attention_heads_in_parallel(const ModelConfig& c, std::size_t heads, std::size_t positions) {
  // Below this many multiply-adds a pool loop costs more than it saves.
  constexpr std::size_t kParallelWork = 1 << 15;
  return heads > 1 && heads * positions * c.head_dim >= kParallelWork;
}

void attention_core(const Model& model, std::uint64_t layer, std::span<const float> q, std::span<const float> k,
                    std::span<const float> v, AttnCache& cache, std::span<const std::uint32_t> positions,
                    std::uint64_t p, const RopePosition& pos, std::span<float> out, StepScratch& s) {
  const ModelConfig& c = model.config;
  const std::size_t hd = c.head_dim, nh = c.n_head;
  const std::size_t stride = c.q_gate ? 2 * hd : hd;
  ensure(s.qh, nh * hd);
  const bool rope = rotates(c, layer);
  if (rope) rope_table(c, p, pos, s);
  append_key_value(model, layer, k, v, cache, rope, s);
  const std::size_t np = positions.size();
  // Below this many multiply-adds a region costs more than it saves.
  constexpr std::size_t kSplitWork = 1 << 15;
  if (nh * np * hd >= kSplitWork) {
    // Long enough for the pool: the query heads here, then every head's
    // positions and outputs cut into tasks for the whole team.
    for (std::size_t h = 0; h < nh; ++h) query_head(model, layer, q, h, rope, s.qh.data() + h * hd, s);
    attention_heads_split(model, layer, s.qh.data(), q.data(), cache, positions, out.data(), s.scores, s.score_max,
                          s.head_sync);
    return;
  }
  ensure(s.scores, np);
  for (std::size_t h = 0; h < nh; ++h) {
    query_head(model, layer, q, h, rope, s.qh.data() + h * hd, s);
    const float* gate = c.q_gate ? q.data() + h * stride + hd : nullptr;
    attention_head(model, layer, s.qh.data() + h * hd, gate, cache, positions, h, s.scores.data(), out.data() + h * hd);
  }
}

void attention_step_prepare(const Model& model, std::uint64_t layer, std::uint64_t p, const RopePosition& pos,
                            StepScratch& s) {
  const ModelConfig& c = model.config;
  // Every list of positions a layer attends is strictly increasing, so one
  // of the range's length with its first and last entries holds the whole
  // range, and one a row shorter that ends a row before it all but its last.
  const KeyRange k = model_detail::visible_range(c, layer, p);
  const std::size_t n = static_cast<std::size_t>(k.last - k.first + 1);
  std::vector<std::uint32_t>& list = s.positions;
  const bool starts = !list.empty() && list.front() == k.first;
  if (!(starts && list.size() == n && list.back() == k.last)) {
    if (starts && list.size() + 1 == n && list.back() + 1 == k.last)
      list.push_back(static_cast<std::uint32_t>(k.last));
    else
      model_detail::visible_positions(c, layer, p, list);
  }
  if (rotates(c, layer)) rope_table(c, p, pos, s);
}

std::size_t attention_step_ready(const Model& model, std::uint64_t layer, std::span<const float> q,
                                 std::span<const float> k, std::span<const float> v, AttnCache& cache, std::uint64_t p,
                                 const RopePosition& pos, std::span<float> out, StepScratch& s) {
  const ModelConfig& c = model.config;
  const std::size_t kvw = c.n_head_kv * c.head_dim;
  attention_step_prepare(model, layer, p, pos, s);
  ensure(s.qh, c.n_head * c.head_dim);
  // The new rows' room; the ready tasks fill it.
  append_cache_row(cache.k, kvw);
  append_cache_row(cache.v, kvw);
  MODEL_INVARIANT(cache.k.size() == cache.v.size());
  const StepInputs in = step_inputs(model, layer, q, k, v, cache, s);
  const HeadTasks tasks(model, layer, s.qh.data(), q.data(), cache, s.positions, out.data(), s.scores, s.score_max,
                        s.head_sync, &in);
  tasks.ready();
  return tasks.tasks;
}

void attention_step_task(const Model& model, std::uint64_t layer, std::span<const float> q, std::span<const float> k,
                         std::span<const float> v, AttnCache& cache, std::span<float> out, StepScratch& s,
                         std::size_t i) {
  const StepInputs in = step_inputs(model, layer, q, k, v, cache, s);
  const HeadTasks tasks(model, layer, s.qh.data(), q.data(), cache, s.positions, out.data(), s.scores, s.score_max,
                        s.head_sync, &in);
  tasks.run(i);
}

std::size_t attention_step_joins(const Model& model) { return model.fast_cpu ? model.config.n_head_kv : 0; }

void plan_chunk_attention(const Model& model, std::uint64_t layer, std::size_t n, const float* q, std::size_t q_row,
                          const float* qh, const AttnCache& cache, std::span<const KeyRange> keys, float* out,
                          std::size_t rooms, std::vector<float>& partial, ChunkAttention& plan, ColumnsDone done,
                          std::size_t piece) {
  const ModelConfig& c = model.config;
  const std::size_t hd = c.head_dim, nh = c.n_head, nkv = c.n_head_kv;
  const std::size_t hpg = nh / nkv, width = nh * hd;
  constexpr std::size_t kKeys = ChunkAttention::kKeys, kQueries = 64, kUnits = 64;
  plan.layer = layer;
  plan.n = n;
  plan.q = q;
  plan.q_row = q_row;
  plan.qh = qh;
  plan.cache = &cache;
  plan.keys = keys;
  plan.out = out;
  plan.tasks.clear();
  plan.block.clear();
  if (n == 0) return;
  // Row blocks whose queries (rows times the heads of a key group) fill one
  // tile, so that a key and value tile, read once, serves as many queries as
  // it can. When the groups and blocks make fewer than kUnits tasks, each
  // block's key tiles are cut into as many runs ("parts"), each a task of
  // its own with its own running maximum and sum; the task that ends the
  // last part of a block joins them in key order. The blocks and parts
  // follow from the shape alone, never from the thread count, so neither do
  // the values.
  const std::size_t rb = std::max<std::size_t>(1, std::min(n, kQueries / std::max<std::size_t>(hpg, 1)));
  const std::size_t blocks = (n + rb - 1) / rb, nq_most = rb * hpg;
  const std::size_t parts_most = std::max<std::size_t>(1, (kUnits + nkv * blocks - 1) / (nkv * blocks));
  plan.rb = rb;
  plan.blocks = blocks;
  plan.nq_most = nq_most;
  plan.block.resize(blocks);
  std::size_t slots = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    ChunkAttention::Block& k = plan.block[b];
    k = {};
    for (std::size_t r = b * rb; r < std::min(n, (b + 1) * rb); ++r) {
      k.kmin = std::min<std::uint64_t>(k.kmin, keys[r].first);
      k.kmax = std::max<std::uint64_t>(k.kmax, keys[r].last);
    }
    // Tiles start at multiples of their width, so a row meets the same
    // tiles in whatever block it falls.
    k.first_tile = k.kmin / kKeys;
    k.tiles = k.kmax / kKeys + 1 - k.first_tile;
    k.parts = static_cast<std::size_t>(std::min<std::uint64_t>(parts_most, k.tiles));
    k.slot = slots;
    if (k.parts > 1) slots += nkv * k.parts;
  }
  // The costliest tasks first (queries times keys read), so that the
  // last ones claimed are the shortest and the threads finish together: a
  // run of tiles that ends in a block's last tile of fewer keys comes after
  // the whole ones.
  for (std::size_t b = blocks; b-- > 0;)
    for (std::size_t g = 0; g < nkv; ++g)
      for (std::size_t part = 0; part < plan.block[b].parts; ++part) {
        const ChunkAttention::Block& k = plan.block[b];
        const std::uint64_t t0 = k.first_tile + k.tiles * part / k.parts;
        const std::uint64_t t1 = k.first_tile + k.tiles * (part + 1) / k.parts;
        const std::uint64_t keys_read = std::min<std::uint64_t>(t1 * kKeys, k.kmax + 1) - t0 * kKeys;
        const std::size_t rows = std::min(n, (b + 1) * rb) - b * rb;
        plan.tasks.push_back({g, b, part, keys_read * rows});
      }
  std::stable_sort(plan.tasks.begin(), plan.tasks.end(),
                   [](const ChunkAttention::Task& x, const ChunkAttention::Task& y) { return x.cost > y.cost; });
  // A part's state: O (queries x head_dim), then the maxima, then the sums.
  plan.slot_size = nq_most * (hd + 2);
  // Each room (a thread's, picked by the caller), then the parts. Qt: the
  // block's queries as columns (head_dim x queries); St: a tile's scores
  // with a row per key and a column per query, so that the scores, the
  // running maxima and the exponentials run across the queries. Kp, Vp: a
  // tile's key and value rows of the group, packed: in the cache they lie a
  // whole row of every group apart, a stride that maps them all to the same
  // few cache sets. Each is written before it is read; the room stays with
  // the caller, so that its pages are not made anew every call.
  plan.room = 2 * hd * nq_most + kKeys * nq_most + 4 * nq_most + 2 * kKeys * hd;
  const std::size_t floats = rooms * plan.room + slots * plan.slot_size;
  if (partial.size() < floats) partial.resize(floats);
  plan.rooms = partial.data();
  plan.runs = partial.data() + rooms * plan.room;
  if (plan.ends_n < rooms * 2 * nq_most) {
    plan.ends.reset(new std::uint64_t[rooms * 2 * nq_most]);
    plan.ends_n = rooms * 2 * nq_most;
  }
  const std::size_t pairs = nkv * blocks;
  if (plan.arrived_n < pairs) {
    plan.arrived.reset(new std::atomic<std::size_t>[pairs]);
    plan.arrived_n = pairs;
  }
  for (std::size_t i = 0; i < pairs; ++i) plan.arrived[i].store(0, std::memory_order_relaxed);
  // Each piece of an output row counts down the key groups whose heads it
  // holds; the task that ends the last of them hands the piece on.
  plan.done = done;
  plan.piece = done.call != nullptr ? piece : 0;
  plan.pieces = plan.piece != 0 ? (width + plan.piece - 1) / plan.piece : 0;
  if (plan.pieces != 0) {
    const std::size_t counts = blocks * plan.pieces;
    if (plan.left_n < counts) {
      plan.left.reset(new std::atomic<std::uint32_t>[counts]);
      plan.left_n = counts;
    }
    const std::size_t gw = hpg * hd;
    for (std::size_t k = 0; k < plan.pieces; ++k) {
      const std::size_t c0 = k * plan.piece, c1 = std::min(width, c0 + plan.piece);
      const auto groups = static_cast<std::uint32_t>((c1 - 1) / gw - c0 / gw + 1);
      for (std::size_t b = 0; b < blocks; ++b) plan.left[b * plan.pieces + k].store(groups, std::memory_order_relaxed);
    }
  }
}

void chunk_attention_task(const Model& model, const ChunkAttention& plan, std::size_t task, std::size_t room) {
  const ModelConfig& c = model.config;
  const std::uint64_t layer = plan.layer;
  const AttnTensors& t = model.layer[layer].attn;
  const AttnCache& cache = *plan.cache;
  const std::size_t hd = c.head_dim, nh = c.n_head, nkv = c.n_head_kv;
  const std::size_t hpg = nh / nkv, kvw = nkv * hd, width = nh * hd;
  const std::size_t stride = c.q_gate ? 2 * hd : hd;
  const std::size_t n = plan.n, rb = plan.rb, blocks = plan.blocks, nq_most = plan.nq_most;
  const std::size_t slot_size = plan.slot_size;
  const float inv_sqrt = 1.0f / std::sqrt(static_cast<float>(hd));
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  constexpr std::size_t kKeys = ChunkAttention::kKeys;
  const float* const q = plan.q;
  const float* const qh = plan.qh;
  float* const out = plan.out;
  const std::size_t q_row = plan.q_row;
  const std::span<const KeyRange> keys = plan.keys;
  float* const runs = plan.runs;

  // Output rows of group g, block b: O / l, times the gate; then each piece
  // of the rows whose last group this was handed on.
  const auto finish = [&](std::size_t g, std::size_t b, const float* O, const float* l) {
    const std::size_t r0 = b * rb, r1 = std::min(n, r0 + rb);
    for (std::size_t r = r0; r < r1; ++r)
      for (std::size_t hh = 0; hh < hpg; ++hh) {
        const std::size_t qi = (r - r0) * hpg + hh, h = g * hpg + hh;
        float* dst = out + r * width + h * hd;
        const float inv = l[qi] > 0.0f ? 1.0f / l[qi] : 0.0f;
        for (std::size_t j = 0; j < hd; ++j) dst[j] = O[qi * hd + j] * inv;
        if (c.q_gate) {
          const float* gate = q + r * q_row + h * stride + hd;
          for (std::size_t j = 0; j < hd; ++j) dst[j] *= sigmoid(gate[j]);
        }
      }
    if (plan.pieces == 0) return;
    const std::size_t gw = hpg * hd;
    for (std::size_t k = g * gw / plan.piece; k <= ((g + 1) * gw - 1) / plan.piece; ++k)
      if (plan.left[b * plan.pieces + k].fetch_sub(1, std::memory_order_acq_rel) == 1)
        plan.done.call(plan.done.ctx, r0, r1, k * plan.piece, std::min(width, (k + 1) * plan.piece));
  };

  // The parts of group g, block b joined in key order, every part's sum and
  // output scaled from its own maximum to the largest, by whichever task
  // ends the last of them (no second loop on the pool); O, l: room for the
  // joined rows.
  const auto join = [&](std::size_t g, std::size_t b, float* O, float* l) {
    const ChunkAttention::Block& k = plan.block[b];
    const std::size_t nq = (std::min(n, (b + 1) * rb) - b * rb) * hpg;
    const float* first = runs + (k.slot + g * k.parts) * slot_size;
    for (std::size_t qi = 0; qi < nq; ++qi) {
      float most = kNegInf;
      for (std::size_t part = 0; part < k.parts; ++part)
        most = std::max(most, first[part * slot_size + nq_most * hd + qi]);
      float sum = 0.0f;
      float* o = O + qi * hd;
      std::fill(o, o + hd, 0.0f);
      for (std::size_t part = 0; part < k.parts; ++part) {
        const float* po = first + part * slot_size;
        const float pm = po[nq_most * hd + qi];
        if (pm == kNegInf) continue;  // the part saw none of the query's keys
        const float f = std::exp(pm - most);
        sum += po[nq_most * hd + nq_most + qi] * f;
        for (std::size_t d = 0; d < hd; ++d) o[d] += po[qi * hd + d] * f;
      }
      l[qi] = sum;
    }
    finish(g, b, O, l);
  };

  float* const own = plan.rooms + room * plan.room;
  float *Qt = own, *Oown = Qt + hd * nq_most, *St = Oown + hd * nq_most, *mown = St + kKeys * nq_most,
        *lown = mown + nq_most, *mx = lown + nq_most, *sub = mx + nq_most, *Kp = sub + nq_most, *Vp = Kp + kKeys * hd;
  std::uint64_t* const lo = plan.ends.get() + room * 2 * nq_most;
  std::uint64_t* const hi = lo + nq_most;
  const ChunkAttention::Task& job = plan.tasks[task];
  const std::size_t g = job.g, b = job.b, part = job.part;
  const ChunkAttention::Block& k = plan.block[b];
  const std::size_t r0 = b * rb, r1 = std::min(n, r0 + rb);
  const std::size_t nq = (r1 - r0) * hpg;
  float *O = Oown, *m = mown, *l = lown;
  if (k.parts > 1) {
    O = runs + (k.slot + g * k.parts + part) * slot_size;
    m = O + nq_most * hd;
    l = m + nq_most;
  }
  // Query qi of the block: row r0 + qi / hpg, head g * hpg + qi % hpg.
  const auto query = [&](std::size_t qi) { return qh + (r0 + qi / hpg) * width + (g * hpg + qi % hpg) * hd; };
  std::uint64_t lo_most = 0, hi_least = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t qi = 0; qi < nq; ++qi) {
    const std::size_t r = r0 + qi / hpg, h = g * hpg + qi % hpg;
    // The sink counts once, in the first part.
    const bool sink = h < t.sinks.size() && part == 0;
    m[qi] = sink ? t.sinks[h] : kNegInf;
    l[qi] = sink ? 1.0f : 0.0f;
    lo[qi] = keys[r].first;
    hi[qi] = keys[r].last;
    lo_most = std::max(lo_most, lo[qi]);
    hi_least = std::min(hi_least, hi[qi]);
  }
  // The scaled queries turned over eight by eight.
  const __m256 scale8 = _mm256_set1_ps(inv_sqrt);
  std::size_t q0 = 0;
  for (; q0 + 8 <= nq; q0 += 8) {
    const float* src[8];
    for (std::size_t x = 0; x < 8; ++x) src[x] = query(q0 + x);
    std::size_t j = 0;
    for (; j + 8 <= hd; j += 8) {
      __m256 v[8];
      for (std::size_t x = 0; x < 8; ++x) v[x] = _mm256_mul_ps(_mm256_loadu_ps(src[x] + j), scale8);
      transpose8(v);
      for (std::size_t y = 0; y < 8; ++y) _mm256_storeu_ps(Qt + (j + y) * nq + q0, v[y]);
    }
    for (; j < hd; ++j)
      for (std::size_t x = 0; x < 8; ++x) Qt[j * nq + q0 + x] = src[x][j] * inv_sqrt;
  }
  for (; q0 < nq; ++q0) {
    const float* src = query(q0);
    for (std::size_t j = 0; j < hd; ++j) Qt[j * nq + q0] = src[j] * inv_sqrt;
  }
  // O is written whole by the first tile's values, scaled and added to
  // from the second on.
  bool fresh = true;
  const std::uint64_t t0 = k.first_tile + k.tiles * part / k.parts, t1 = k.first_tile + k.tiles * (part + 1) / k.parts;
  for (std::uint64_t k0 = t0 * kKeys; k0 < t1 * kKeys && k0 <= k.kmax; k0 += kKeys) {
    const std::size_t kn = static_cast<std::size_t>(std::min<std::uint64_t>(kKeys, k.kmax + 1 - k0));
    for (std::size_t j = 0; j < kn; ++j) {
      const std::size_t at = (k0 + j) * kvw + g * hd;
      std::memcpy(Kp + j * hd, cache.k.data() + at, hd * sizeof(float));
      std::memcpy(Vp + j * hd, cache.v.data() + at, hd * sizeof(float));
    }
    // The next tile's rows asked for now, to arrive while this one is
    // worked on: each row sits in a page of its own, where the
    // processor's own prefetching does not follow.
    const std::uint64_t ahead = k0 + kKeys;
    if (ahead < t1 * kKeys && ahead <= k.kmax) {
      const std::size_t nn = static_cast<std::size_t>(std::min<std::uint64_t>(kKeys, k.kmax + 1 - ahead));
      for (std::size_t j = 0; j < nn; ++j) {
        const std::size_t at = (ahead + j) * kvw + g * hd;
        for (std::size_t d = 0; d < hd; d += 16) {
          _mm_prefetch(reinterpret_cast<const char*>(cache.k.data() + at + d), _MM_HINT_T1);
          _mm_prefetch(reinterpret_cast<const char*>(cache.v.data() + at + d), _MM_HINT_T1);
        }
      }
    }
    model_detail::gemm_panels(kn, nq, hd, Kp, hd, 1, Qt, nq, St, nq);
    // Keys a query does not see count as -inf (a tile every query sees
    // whole needs no look); then each query's maximum over the tile.
    std::fill(mx, mx + nq, kNegInf);
    const bool whole = k0 >= lo_most && k0 + kn - 1 <= hi_least;
    for (std::size_t j = 0; j < kn; ++j) {
      const std::uint64_t key = k0 + j;
      float* row = St + j * nq;
      if (whole) {
        for (std::size_t qi = 0; qi < nq; ++qi) mx[qi] = std::max(mx[qi], row[qi]);
        continue;
      }
      for (std::size_t qi = 0; qi < nq; ++qi) {
        const float v = key >= lo[qi] && key <= hi[qi] ? row[qi] : kNegInf;
        row[qi] = v;
        mx[qi] = std::max(mx[qi], v);
      }
    }
    for (std::size_t qi = 0; qi < nq; ++qi) {
      const float mnew = std::max(m[qi], mx[qi]);
      // A query that has seen no key yet keeps nothing to scale.
      const float scale = m[qi] == kNegInf ? 0.0f : std::exp(m[qi] - mnew);
      sub[qi] = mnew == kNegInf ? 0.0f : mnew;
      l[qi] *= scale;
      m[qi] = mnew;
      if (scale != 1.0f && !fresh)
        for (std::size_t j = 0; j < hd; ++j) O[qi * hd + j] *= scale;
    }
    model_detail::exp_rows_sum(kn, nq, St, nq, sub, l);
    if (fresh)
      model_detail::gemm_panels(nq, hd, kn, St, 1, nq, Vp, hd, O, hd);
    else
      model_detail::gemm_add_panels(nq, hd, kn, St, 1, nq, Vp, hd, O, hd);
    fresh = false;
  }
  if (fresh) std::fill(O, O + nq * hd, 0.0f);
  if (k.parts == 1) {
    finish(g, b, O, l);
  } else if (plan.arrived[g * blocks + b].fetch_add(1, std::memory_order_acq_rel) + 1 == k.parts) {
    join(g, b, Oown, lown);  // the last part of its group and block
  }
}

void attention_chunk_tiled(const Model& model, std::uint64_t layer, std::size_t n, const float* q,
                           std::size_t q_row, const float* qh, const AttnCache& cache, std::span<const KeyRange> keys,
                           float* out, std::vector<float>& partial) {
  if (n == 0) return;
  const std::size_t threads = pool_threads();
  ChunkAttention plan;
  plan_chunk_attention(model, layer, n, q, q_row, qh, cache, keys, out, threads, partial, plan);
  // Every thread of the loop claims tasks until none is left, with one room
  // for all of them: a thread that comes late finds the work done.
  struct alignas(64) Next {
    std::atomic<std::size_t> task{0};
  } next;
  parallel_for(threads, 1, [&](std::size_t c0, std::size_t) {
    for (std::size_t u = next.task.fetch_add(1, std::memory_order_relaxed); u < plan.tasks.size();
         u = next.task.fetch_add(1, std::memory_order_relaxed))
      chunk_attention_task(model, plan, u, c0);
  });
}

namespace {

// The positions an indexer layer keeps, or false when it selects nothing.
bool indexer_positions(const Model& model, std::uint64_t layer, std::span<const float> x, AttnCache& cache,
                       std::uint64_t p, const RopePosition& pos, StepScratch& s) {
  const ModelConfig& c = model.config;
  const AttnTensors& t = model.layer[layer].attn;
  const std::size_t dh = c.idx_head_dim;
  const std::size_t row = cache.idx_k.size();
  append_cache_row(cache.idx_k, dh);
  s.hold_b.reset();
  model_matvec_into(model, t.idx_k, x, std::span<float>(cache.idx_k).subspan(row, dh), &s.hold_b);
  const std::uint64_t n = p + 1;
  if (n / 4 <= c.idx_top_k / 4) return false;

  ensure(s.idx_q, c.idx_n_head * dh);
  model_matvec_into(model, t.idx_q, x, s.idx_q, &s.hold_b);
  rope_table(c, p, pos, s);
  for (std::size_t h = 0; h < c.idx_n_head; ++h) {
    head_norm(s.idx_q.data() + h * dh, dh, t.idx_q_norm, c.eps);
    rope_apply(c, s.idx_q.data() + h * dh, s);
  }
  const std::uint64_t blocks = n / 4;
  ensure(s.idx_scores, blocks);
  ensure(s.idx_key, dh);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    std::fill(s.idx_key.begin(), s.idx_key.end(), 0.0f);
    for (std::uint64_t r = 4 * b; r < 4 * b + 4; ++r)
      for (std::size_t j = 0; j < dh; ++j) s.idx_key[j] += cache.idx_k[r * dh + j] * 0.25f;
    head_norm(s.idx_key.data(), dh, t.idx_k_norm, c.eps);
    rope_table(c, 4 * b, RopePosition::text(static_cast<std::int64_t>(4 * b)), s);
    rope_apply(c, s.idx_key.data(), s);
    float score = 0.0f;
    for (std::size_t h = 0; h < c.idx_n_head; ++h) {
      float d = 0.0f;
      for (std::size_t j = 0; j < dh; ++j) d += s.idx_q[h * dh + j] * s.idx_key[j];
      score += std::max(0.0f, d);
    }
    s.idx_scores[b] = score / std::sqrt(static_cast<float>(dh));
  }
  sorted_indices_into(s.idx_scores, c.idx_top_k / 4, s.order);
  std::sort(s.order.begin(), s.order.end());
  s.positions.clear();
  for (std::size_t b : s.order)
    for (std::uint32_t j = 0; j < 4; ++j) s.positions.push_back(static_cast<std::uint32_t>(4 * b + j));
  for (std::uint64_t q = 4 * blocks; q <= p; ++q) s.positions.push_back(static_cast<std::uint32_t>(q));
  return true;
}

}  // namespace

KeyRange model_detail::visible_range(const ModelConfig& c, std::uint64_t layer, std::uint64_t p) {
  std::uint64_t from = 0;
  if (layer < c.swa.size() && c.swa[layer]) from = p + 1 > c.n_swa ? p + 1 - c.n_swa : 0;
  return {from, p};
}

void model_detail::visible_positions(const ModelConfig& c, std::uint64_t layer, std::uint64_t p, std::vector<std::uint32_t>& out) {
  out.clear();
  const KeyRange k = visible_range(c, layer, p);
  for (std::uint64_t q = k.first; q <= k.last; ++q) out.push_back(static_cast<std::uint32_t>(q));
}

Result<void> attention_layer(const Model& model, std::uint64_t layer, std::span<const float> x, AttnCache& cache,
                             std::uint64_t p, const RopePosition& pos, std::span<float> out, StepScratch& s) {
  const ModelConfig& c = model.config;
  const AttnTensors& t = model.layer[layer].attn;
  if (!(t.indexer && indexer_positions(model, layer, x, cache, p, pos, s)))
    model_detail::visible_positions(c, layer, p, s.positions);
  std::span<const float> xin = x;
  const bool rot = c.hadamard && c.hadamard->dense;
  if (rot) {
    TRY(rotate_copy(*c.hadamard, x, s.xr));
    xin = s.xr;
  }
  ensure(s.q, t.q.ne1);
  ensure(s.k, t.k.ne1);
  ensure(s.v, t.v.ne1);
  const MatvecJob qkv[] = {{&t.q, s.q}, {&t.k, s.k}, {&t.v, s.v}};
  s.hold_a.reset();
  model_matvec_group(model, qkv, xin, &s.hold_a);
  ensure(s.att, c.n_head * c.head_dim);
  attention_core(model, layer, s.q, s.k, s.v, cache, s.positions, p, pos, s.att, s);
  std::span<const float> a = s.att;
  if (rot) {
    TRY(rotate_copy(*c.hadamard, s.att, s.xr));
    a = s.xr;
  }
  s.hold_a.reset();
  model_matvec_into(model, t.o, a, out, &s.hold_a);
  return {};
}

}  // namespace torvex

/*
 * Does the f32 arithmetic of the host path as free functions over buffers the caller passes in;
 * the only state carried between calls is the convolution history the caller owns. The residual
 * mix normalises its candidates once and then scores query rows against them, while the loop
 * controllers turn (cur, msg) pairs into a gate, the gate into gain and forget sums, and those
 * sums into new values. Vector loops give each row or channel its own lane and add in scalar
 * order. Work split over the pool writes separate output ranges, so the tasks take no locks.
 */
#include "families/inkling2/kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "base/dot8.hpp"
#include "base/expf.hpp"
#include "base/transpose8.hpp"
#include "base/pool.hpp"
#include "family_ops/attention_f16.hpp"

namespace torvex {

// The mean is over x's own length, and eps keeps an all-zero row finite: with eps 1e-6 the factor
// is 1000 and the output stays zero. For (3, 4) the mean square is 12.5 and the result about
// (0.85, 1.13). An empty x gives an empty result.
std::vector<float> ink_rms(std::span<const float> x, float eps) {
  float ss = 0.0f;
  for (float v : x) ss += v * v;
  const float s = 1.0f / std::sqrt(ss / static_cast<float>(x.size()) + eps);
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * s;
  return out;
}

namespace {

// The sums of squares of eight rows of n values, one per lane of a vector,
// each in index order (the bits of `s = 0; for k: s += r[k] * r[k]`).
void sum_squares8(const float* const rows[8], std::size_t n, float out[8]) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 v[8];
    for (std::size_t t = 0; t < 8; ++t) v[t] = _mm256_loadu_ps(rows[t] + k);
    // After the transpose v[j] holds value k + j of all eight rows, so adding v[0] to v[7] in turn
    // walks every row forward in its own lane.
    transpose8(v);
    for (std::size_t j = 0; j < 8; ++j) acc = _mm256_add_ps(acc, _mm256_mul_ps(v[j], v[j]));
  }
  _mm256_storeu_ps(out, acc);
  // The last n % 8 values are added onto the stored lane sums, still in index order: with n = 19
  // the vector loop covers 0 to 15 and this one 16 to 18.
  for (; k < n; ++k)
    for (std::size_t t = 0; t < 8; ++t) out[t] += rows[t][k] * rows[t][k];
}

}  // namespace

// The candidates' sums of squares go eight rows a vector.
std::vector<std::vector<float>> ink_mix_candidates(std::span<const std::vector<float>> blocks, std::span<const float> cur) {
  const std::size_t b = cur.size();
  std::vector<std::span<const float>> src;
  src.reserve(blocks.size() + 1);
  // The test comes before the decrement because i is unsigned and would wrap below zero. Three
  // blocks give the order 2, 1, 0, and cur follows.
  for (std::size_t i = blocks.size(); i-- > 0;) src.emplace_back(blocks[i]);
  src.push_back(cur);
  // Only sources of exactly b values may go through sum_squares8, which reads b values from each
  // of its rows. The others are normalised over their own length further down.
  std::vector<std::size_t> wide;
  for (std::size_t k = 0; k < src.size(); ++k)
    if (b > 0 && src[k].size() == b) wide.push_back(k);
  std::vector<float> ss(src.size(), 0.0f);
  for (std::size_t w0 = 0; w0 < wide.size(); w0 += 8) {
    const float* rows[8];
    // Spare lanes repeat the group's first row so that all eight pointers stay readable. With 10
    // wide sources the second group has w0 = 8: lanes 0 and 1 are real, lanes 2 to 7 read wide[8]
    // again and their sums are dropped.
    for (std::size_t t = 0; t < 8; ++t) rows[t] = src[wide[w0 + t < wide.size() ? w0 + t : w0]].data();
    float sums[8];
    sum_squares8(rows, b, sums);
    for (std::size_t t = 0; t < 8 && w0 + t < wide.size(); ++t) ss[wide[w0 + t]] = sums[t];
  }
  std::vector<std::vector<float>> cand(src.size());
  for (std::size_t k = 0; k < src.size(); ++k) {
    const std::span<const float> x = src[k];
    std::vector<float>& r = cand[k];
    if (b > 0 && x.size() == b) {
      // The formula of ink_rms, fed with the sum already at hand. A change of eps here has to be
      // made in the other branch too, or candidates would be scaled differently by length.
      const float sc = 1.0f / std::sqrt(ss[k] / static_cast<float>(b) + 1e-6f);
      r.resize(b);
      for (std::size_t i = 0; i < b; ++i) r[i] = x[i] * sc;
    } else {
      // Normalising before the resize takes the mean over the values the source really has, so
      // neither padding nor cutting affects the scale. An empty source becomes b zeros.
      if (!x.empty()) r = ink_rms(x, 1e-6f);
      r.resize(b, 0.0f);
    }
  }
  return cand;
}

// Scores each candidate by its dot product with query row j over sqrt(b), turns the scores into
// softmax weights and adds the weighted candidates to out. It needs b > 0 and candidates of b
// values, and it does not clear out. Calls with different j write separate ranges and only read
// cand, which lets the callers run them in parallel.
void ink_mix_row(const std::vector<std::vector<float>>& cand, std::span<const float> query, std::size_t b, std::size_t j,
             std::span<float> out) {
  const float inv = 1.0f / std::sqrt(static_cast<float>(b));
  std::vector<float> score(cand.size());
  const float* q = query.data() + j * b;
  // Eight candidates a vector, each lane one candidate's sum in order
  // (a short last group repeats its first candidate in the spare lanes).
  for (std::size_t k0 = 0; k0 < cand.size(); k0 += 8) {
    const float* rows[8];
    for (std::size_t t = 0; t < 8; ++t) rows[t] = cand[k0 + t < cand.size() ? k0 + t : k0].data();
    float sums[8];
    dot8_sequential(rows, q, b, sums);
    for (std::size_t t = 0; t < 8 && k0 + t < cand.size(); ++t) score[k0 + t] = sums[t] * inv;
  }
  // Subtracting the largest score makes the largest exponential 1, so high scores cannot overflow.
  // Scores 100 and 99 become 1 and about 0.368, which gives weights of about 0.73 and 0.27.
  float m = -std::numeric_limits<float>::infinity();
  for (std::size_t k = 0; k < cand.size(); ++k) m = std::max(m, score[k]);
  float Z = 0.0f;
  for (float& s : score) {
    s = std::exp(s - m);
    Z += s;
  }
  for (std::size_t k = 0; k < cand.size(); ++k) {
    const float w = score[k] / Z;
    for (std::size_t i = 0; i < b; ++i) out[j * b + i] += w * cand[k][i];
  }
}

// An empty cur returns zeros before the row count is formed, which would divide by b. With b = 4
// and a query of 10 values, two rows are mixed and the last two outputs stay zero.
std::vector<float> attn_res_mix(std::span<const std::vector<float>> blocks, std::span<const float> cur,
                                std::span<const float> query, bool rows_on_pool) {
  const std::size_t b = cur.size();
  const std::vector<std::vector<float>> cand = ink_mix_candidates(blocks, cur);
  std::vector<float> out(query.size(), 0.0f);
  if (b == 0) return out;
  const std::size_t n_rows = query.size() / b;
  if (rows_on_pool) {
    parallel_for(n_rows, 1, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t j = r0; j < r1; ++j) ink_mix_row(cand, query, b, j, out);
    });
  } else {
    for (std::size_t j = 0; j < n_rows; ++j) ink_mix_row(cand, query, b, j, out);
  }
  return out;
}

// The candidates depend only on blocks and cur, so one set serves all the queries. Queries of
// different lengths are flattened into one list of pairs: sizes 2b and b give (0, 0), (0, 1), (1,
// 0).
std::vector<std::vector<float>> attn_res_mix_each(std::span<const std::vector<float>> blocks,
                                                  std::span<const float> cur,
                                                  std::span<const std::span<const float>> queries) {
  const std::size_t b = cur.size();
  const std::vector<std::vector<float>> cand = ink_mix_candidates(blocks, cur);
  std::vector<std::vector<float>> out(queries.size());
  std::vector<std::pair<std::size_t, std::size_t>> rows;  // (query, row)
  for (std::size_t q = 0; q < queries.size(); ++q) {
    // The size and the zeros must be in place before the pool starts, since ink_mix_row adds to
    // the output and several tasks may write rows of the same vector.
    out[q].assign(queries[q].size(), 0.0f);
    if (b > 0)
      for (std::size_t j = 0; j < queries[q].size() / b; ++j) rows.push_back({q, j});
  }
  parallel_for(rows.size(), 1, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t i = r0; i < r1; ++i) ink_mix_row(cand, queries[rows[i].first], b, rows[i].second, out[rows[i].first]);
  });
  return out;
}

namespace {

// y's channels [c0, c1) from a history of exactly L - 1 rows (not
// advanced); each channel's value is the same for any range holding it.
void conv_from(std::span<const float> x, std::span<const float> w, std::span<const float> dyn,
               std::span<const float> hist, std::uint64_t L, std::span<float> y, std::size_t c0, std::size_t c1) {
  const std::size_t n = x.size();
  const std::size_t tap_rows = dyn.empty() ? 0 : dyn.size() / L;
  // Channels per dynamic tap row, for instance 64 channels over 16 tap rows give 4. The tap rows
  // must divide n, or the last channels would index a row past the end of dyn.
  const std::size_t per = tap_rows == 0 ? 1 : n / tap_rows;
  // The root of the number of terms added per channel: the input itself, L static taps and, if
  // present, L dynamic ones. For L = 4 that is sqrt(5) or sqrt(9).
  const float norm = std::sqrt(static_cast<float>(dyn.empty() ? L + 1 : 2 * L + 1));
  // Index k runs from the oldest input to the newest: 0 to L - 2 are history rows and L - 1 is x,
  // so the current input need not be in hist yet.
  const auto s = [&](std::uint64_t k, std::size_t c) { return k + 1 == L ? x[c] : hist[k * n + c]; };
  // Eight channels a vector, each lane the scalar loop's sums in the same
  // order, while the eight share one tap row.
  const auto tap_at = [&](std::uint64_t k, std::size_t c) {
    return k + 1 == L ? _mm256_loadu_ps(x.data() + c) : _mm256_loadu_ps(hist.data() + k * n + c);
  };
  const __m256 vnorm = _mm256_set1_ps(norm);
  std::size_t c = c0;
  // Stops at the first group that crosses a tap-row border and leaves all remaining channels to
  // the scalar loop. With per = 12 and c0 = 0, channels 0 to 7 go as one vector; then 8 / 12 = 0
  // differs from 15 / 12 = 1 and the scalar loop goes on from channel 8.
  for (; c + 8 <= c1 && (dyn.empty() || c / per == (c + 7) / per); c += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (std::uint64_t k = 0; k < L; ++k) {
      const std::size_t at = c * L + k;
      // w is channel-major, so tap k of neighbouring channels lies L values apart and the eight
      // weights have to be picked singly.
      const __m256 wk = _mm256_setr_ps(w[at], w[at + L], w[at + 2 * L], w[at + 3 * L], w[at + 4 * L], w[at + 5 * L],
                                       w[at + 6 * L], w[at + 7 * L]);
      acc = _mm256_add_ps(acc, _mm256_mul_ps(wk, tap_at(k, c)));
    }
    if (!dyn.empty()) {
      // Dynamic taps count back from the current input: lag 0 pairs with index L - 1, which is x,
      // and the last lag with index 0, the oldest.
      const std::size_t row = c / per;
      for (std::uint64_t lag = 0; lag < L; ++lag)
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(dyn[row * L + lag]), tap_at(L - 1 - lag, c)));
    }
    _mm256_storeu_ps(y.data() + c, _mm256_div_ps(_mm256_add_ps(_mm256_loadu_ps(x.data() + c), acc), vnorm));
  }
  for (; c < c1; ++c) {
    float acc = 0.0f;
    for (std::uint64_t k = 0; k < L; ++k) acc += w[c * L + k] * s(k, c);
    if (!dyn.empty()) {
      const std::size_t row = c / per;
      for (std::uint64_t lag = 0; lag < L; ++lag) acc += dyn[row * L + lag] * s(L - 1 - lag, c);
    }
    y[c] = (x[c] + acc) / norm;
  }
}

}  // namespace

// The resize gives a fresh history zeros for the inputs before the first one. conv_from has to run
// before the shift, because it still reads the oldest row, which the shift drops. With L = 4 the
// rows (a, b, c) become (b, c, x).
std::vector<float> short_conv_step(std::span<const float> x, std::span<const float> w,
                                   std::span<const float> dyn, std::vector<float>& hist, std::uint64_t L) {
  const std::size_t n = x.size();
  hist.resize((L - 1) * n, 0.0f);
  std::vector<float> y(n);
  conv_from(x, w, dyn, hist, L, y, 0, n);
  // With L = 2 the history is a single row that the next copy replaces, so nothing needs shifting.
  // The copy moves towards the front, which std::copy allows for overlapping ranges.
  if (L > 2) std::copy(hist.begin() + n, hist.end(), hist.begin());
  std::copy(x.begin(), x.end(), hist.end() - n);
  return y;
}

// Touches only columns c0 to c1 of hist and y, so calls over disjoint ranges can together make up
// one step. Each channel must be covered exactly once per step, or its history would fall out of
// line with the others. hist is not resized here.
void short_conv_range(std::span<const float> x, std::span<const float> w, std::span<const float> dyn,
                      std::span<float> hist, std::uint64_t L, std::size_t c0, std::size_t c1, std::span<float> y) {
  const std::size_t n = x.size();
  conv_from(x, w, dyn, hist, L, y, c0, c1);
  // Below two taps there is no history row to advance, and L - 2 would wrap as an unsigned value.
  if (L < 2) return;
  for (std::uint64_t k = 0; k + 2 < L; ++k)
    std::copy(hist.begin() + (k + 1) * n + c0, hist.begin() + (k + 1) * n + c1, hist.begin() + k * n + c0);
  std::copy(x.begin() + c0, x.begin() + c1, hist.begin() + (L - 2) * n + c0);
}

std::vector<std::vector<float>> short_conv_run(std::span<const std::vector<float>> xs, std::span<const float> w,
                                               std::span<const std::vector<float>> dyns, std::vector<float>& hist,
                                               std::uint64_t L) {
  const std::size_t T = xs.size();
  if (T == 1)
    return {short_conv_step(xs[0], w, dyns.empty() ? std::span<const float>() : dyns[0], hist, L)};
  const std::size_t n = xs.empty() ? 0 : xs[0].size();
  hist.resize((L - 1) * n, 0.0f);
  // The history, then every input, filled on the pool.
  const std::size_t H0 = (L - 1) * n;
  // The array starts unset; the copy of hist and the pool fill below write all of its H0 + T * n
  // values before conv_from reads any.
  const std::unique_ptr<float[]> timeline(new float[H0 + T * n]);
  std::copy(hist.begin(), hist.end(), timeline.get());
  parallel_for(T, 32, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) std::copy_n(xs[t].begin(), n, timeline.get() + H0 + t * n);
  });
  std::vector<std::vector<float>> out(T);
  parallel_for(T, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      out[t].resize(n);
      // The L - 1 rows before token t start at timeline row t. With L = 4 and t = 2 these are rows
      // 2, 3 and 4: the newest old history row, then inputs 0 and 1. No token waits for another's
      // result.
      const std::span<const float> h(timeline.get() + t * n, H0);
      conv_from(xs[t], w, dyns.empty() ? std::span<const float>() : dyns[t], h, L, out[t], 0, n);
    }
  });
  // The last L - 1 timeline rows become the history. A short run keeps part of the old one: L = 4
  // and T = 2 keep one old row and take two inputs.
  std::copy_n(timeline.get() + T * n, H0, hist.begin());
  return out;
}

// H / G query heads share one K/V head, so H = 8 and G = 2 make a group of four.
void attend_head_group(const InkAttention& a, std::uint64_t t, std::uint64_t v, std::span<float> out) {
  attend_heads(a, t, v, 0, a.H / a.G, out);
}

// Builds g rows of n scores from the sink, relative and dot-product terms, turns each row into
// weights and passes them to the value pass. Token t attends to itself, so the key and value rows
// up to r0 + t must already be stored for head v.
void attend_heads(const InkAttention& a, std::uint64_t t, std::uint64_t v, std::uint64_t first, std::uint64_t g,
                  std::span<float> out) {
  const std::uint64_t hd = a.hd;
  const std::uint64_t w = a.r0 + t + 1;
  // w counts the rows up to and including the token's own. With r0 = 10, t = 2 and a window of 8,
  // w is 13 and start is 5, so rows 5 to 12 take part.
  const std::uint64_t start = a.sliding && w > a.window ? w - a.window : 0;
  const std::uint64_t n = w - start;
  std::vector<float> score(g * n), dots(g * n);
  for (std::uint64_t hh = 0; hh < g; ++hh) {
    const std::uint64_t h = v * (a.H / a.G) + first + hh;
    float* s = score.data() + hh * n;
    // The sink lowers all of a head's row scores equally. Against the fixed zero logit below, a
    // larger sink therefore shrinks the head's whole output.
    std::fill(s, s + n, -a.sink[t * a.H + h]);
    if (a.R > 0) {
      // Rows at distance X or more get no relative term, and the bound keeps the table index from
      // wrapping. With X = 4, distance 0 reads entry 3 and distance 3 reads entry 0.
      const std::uint64_t lim = std::min(n, a.X);
      const float* c = a.coef.data() + (t * a.H + h) * a.R;
      for (std::uint64_t d = 0; d < a.R; ++d)
        for (std::uint64_t j = n - lim; j < n; ++j) {
          const std::uint64_t dist = n - 1 - j;
          s[j] += c[d] * a.table[d * a.X + a.X - 1 - dist];
        }
    }
  }
  const std::span<const std::uint16_t> keys(a.k_rows[v].data() + start * hd, n * hd);
  const std::span<const std::uint16_t> values(a.v_rows[v].data() + start * hd, n * hd);
  attn_scores_f16(dots, a.scale, keys, n, a.q.subspan((t * a.H + v * (a.H / a.G) + first) * hd, g * hd));
  for (std::size_t i = 0; i < score.size(); ++i) score[i] += dots[i];
  for (std::uint64_t hh = 0; hh < g; ++hh) {
    float* s = score.data() + hh * n;
    // Starting m at 0 and Z at exp(-m) counts the virtual zero logit. It has no value row, so its
    // share is simply lost: a single row with score 0 gets the weight 1 / (1 + 1) = 0.5.
    float m = 0.0f;
    for (std::uint64_t j = 0; j < n; ++j) m = std::max(m, s[j]);
    float Z = std::exp(-m);
    expf_shifted(std::span(s, n), m);
    for (std::uint64_t j = 0; j < n; ++j) Z += s[j];
    for (std::uint64_t j = 0; j < n; ++j) s[j] /= Z;
  }
  attn_values_f16(out, score, values, n);
}

// Lays each item out as E normalised cur values, then E normalised msg values, and takes dot
// products with the M down rows of 2E values. The halves are normalised apart, so their relative
// size does not reach the gate. M is derived from the size of down, which therefore has to be a
// whole number of such rows.
std::vector<float> ink_loop_gate(std::span<const LoopItem> items, std::size_t i0, std::size_t k,
                             const Inkling2LoopBlock& block, std::size_t j) {
  const std::size_t E = items.front().cur.size();
  const std::vector<std::uint16_t>& down = block.down[j];
  const std::size_t M = down.size() / (2 * E);
  std::vector<float> u(k * 2 * E, 0.0f);
  for (std::size_t r = 0; r < k; ++r) {
    const std::vector<float> c = ink_rms(items[i0 + r].cur, 1e-6f);
    const std::vector<float> m = ink_rms(items[i0 + r].msg, 1e-6f);
    std::copy_n(c.begin(), std::min(E, c.size()), u.begin() + r * 2 * E);
    std::copy_n(m.begin(), std::min(E, m.size()), u.begin() + r * 2 * E + E);
  }
  std::vector<float> gate(k * M, 0.0f);
  attn_scores_f16(gate, 1.0f, down, M, u);
  return gate;
}

namespace {

// The gain and forget sums of items [i0, i0 + k) (k <= 3): gv and fv hold
// k rows of E values (zeroed by the caller).
void loop_sums(std::span<const LoopItem> items, std::size_t i0, std::size_t k, const Inkling2LoopBlock& block,
               std::size_t j, std::span<float> gv, std::span<float> fv) {
  const std::size_t E = items.front().cur.size();
  const std::size_t M = block.down[j].size() / (2 * E);
  // The gain and forget rows are weighted by one gate, so a single pass over down serves both
  // sums.
  const std::vector<float> gate = ink_loop_gate(items, i0, k, block, j);
  attn_values_f16(gv.first(k * E), gate, block.gain[j], M);
  attn_values_f16(fv.first(k * E), gate, block.forget[j], M);
}

}  // namespace

// Zero sums return cur unchanged, and large positive ones make f and g 1, which leaves about msg.
// The clamp loses nothing, as tanh(10) already rounds to 1 in f32. Each output depends on its own
// channel alone, so a row may be cut into ranges.
void ink_loop_update(const LoopItem& it, const float* gv, const float* fv, std::size_t c0, std::size_t c1, float* o) {
  for (std::size_t c = c0; c < c1; ++c) {
    const float f = std::tanh(std::clamp(fv[c], -10.0f, 10.0f));
    const float g = std::tanh(std::clamp(gv[c], -10.0f, 10.0f));
    o[c] = it.cur[c] - it.cur[c] * f + g * it.msg[c];
  }
}

// Compares the number of groups with the number of pool threads to choose how the work is divided.
// E is read once, from the first item found, so the items of all jobs must share it.
std::vector<std::vector<std::vector<float>>> loop_controllers_each(std::span<const LoopJob> jobs,
                                                                   const Inkling2LoopBlock& block) {
  std::vector<std::vector<std::vector<float>>> out(jobs.size());
  // The units: groups of up to three items of one job, each reading the
  // controller's rows once.
  struct Unit {
    std::size_t job, i0, k;
  };
  std::vector<Unit> units;
  for (std::size_t q = 0; q < jobs.size(); ++q) {
    const std::size_t n = jobs[q].items.size();
    out[q].resize(n);
    // Seven items give the groups (0, 3), (3, 3) and (6, 1). A job without items adds no group and
    // keeps an empty result.
    for (std::size_t i0 = 0; i0 < n; i0 += 3) units.push_back({q, i0, std::min<std::size_t>(3, n - i0)});
  }
  if (units.empty()) return out;
  const std::size_t E = jobs[units.front().job].items.front().cur.size();
  // Results get their size before the pool passes, since several tasks may later write blocks of
  // the same vector.
  for (std::size_t q = 0; q < jobs.size(); ++q)
    for (auto& o : out[q]) o.resize(E);
  const auto item = [&](const Unit& u, std::size_t r) -> const LoopItem& { return jobs[u.job].items[u.i0 + r]; };
  if (units.size() >= pool_threads()) {
    // Enough groups for every thread: each group whole in one chunk.
    parallel_for(units.size(), 1, [&](std::size_t b, std::size_t e) {
      std::vector<float> gv(3 * E), fv(3 * E);
      for (std::size_t i = b; i < e; ++i) {
        const Unit& u = units[i];
        loop_sums(jobs[u.job].items, u.i0, u.k, block, jobs[u.job].j, gv, fv);
        for (std::size_t r = 0; r < u.k; ++r)
          ink_loop_update(item(u, r), gv.data() + r * E, fv.data() + r * E, 0, E, out[u.job][u.i0 + r].data());
      }
    });
    return out;
  }
  // Few groups (a token's step): a group's gain sums and its forget sums
  // apart (each its own copy of the gate), then the updates in blocks of
  // values over every thread.
  std::vector<float> gv(units.size() * 3 * E), fv(units.size() * 3 * E);
  // Task w belongs to group w / 2, even for gain and odd for forget: task 5 is the forget sum of
  // group 2. Each group has room for three rows even when it holds fewer, which keeps its offset
  // at i * 3 * E.
  parallel_for(2 * units.size(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t w = b; w < e; ++w) {
      const std::size_t i = w / 2;
      const Unit& u = units[i];
      const std::size_t j = jobs[u.job].j;
      const std::size_t M = block.down[j].size() / (2 * E);
      const std::vector<float> gate = ink_loop_gate(jobs[u.job].items, u.i0, u.k, block, j);
      std::vector<float>& sums = w % 2 == 0 ? gv : fv;
      const std::vector<std::uint16_t>& rows = w % 2 == 0 ? block.gain[j] : block.forget[j];
      attn_values_f16(std::span(sums).subspan(i * 3 * E, u.k * E), gate, rows, M);
    }
  });
  constexpr std::size_t kBlock = 128;
  // Rounds up so that a short last block is kept: E = 300 gives 3 blocks, 0 to 127, 128 to 255 and
  // 256 to 299.
  const std::size_t nblk = (E + kBlock - 1) / kBlock;
  std::vector<std::pair<std::size_t, std::size_t>> rows;  // (unit, row within it)
  for (std::size_t i = 0; i < units.size(); ++i)
    for (std::size_t r = 0; r < units[i].k; ++r) rows.push_back({i, r});
  // The task number packs row and block: with nblk = 3, task 7 is row 2, block 1. This has to be a
  // pass of its own, because an update reads the gain and the forget sums together.
  parallel_for(rows.size() * nblk, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t w = b; w < e; ++w) {
      const auto [i, r] = rows[w / nblk];
      const Unit& u = units[i];
      const std::size_t c0 = (w % nblk) * kBlock, c1 = std::min(E, c0 + kBlock);
      const std::size_t at = i * 3 * E + r * E;
      ink_loop_update(item(u, r), gv.data() + at, fv.data() + at, c0, c1, out[u.job][u.i0 + r].data());
    }
  });
  return out;
}

std::vector<std::vector<float>> loop_controllers(std::span<const LoopItem> items, const Inkling2LoopBlock& block,
                                                 std::size_t j) {
  const LoopJob job{items, j};
  return std::move(loop_controllers_each(std::span(&job, 1), block)[0]);
}

// Computes sigmoid(g) * beta * tanh(g / beta) * u with g = s * gate, so a zero gate gives 0 and a
// large one about beta * u. A positive lambda bounds u softly to between -lambda and lambda;
// otherwise u stays linear. beta must not be zero.
float situ_value(float gate, float up, float s, float beta, float lambda) {
  const float g = s * gate;
  float u = s * up;
  if (lambda > 0.0f) u = lambda * std::tanh(std::clamp(u / lambda, -10.0f, 10.0f));
  return (1.0f / (1.0f + std::exp(-g))) * beta * std::tanh(std::clamp(g / beta, -10.0f, 10.0f)) * u;
}

std::vector<float> situ_row(std::span<const float> row, float s, const Inkling2Hparams& hp) {
  const std::size_t F = hp.n_ff_exp;
  std::vector<float> out(F);
  for (std::size_t i = 0; i < F; ++i) out[i] = situ_value(row[i], row[F + i], s, hp.situ_beta, hp.situ_linear_beta);
  return out;
}

std::vector<float> situ_rows(std::span<const float> rows, std::span<const float> scales, const Inkling2Hparams& hp) {
  const std::size_t F = hp.n_ff_exp;
  // A partial last row and rows without a scale are left out: with F = 4, 20 values and 3 scales,
  // n is 2.
  const std::size_t n = std::min(rows.size() / (2 * F), scales.size());
  std::vector<float> out(n * F);
  // Every value is its own: blocks of values on the pool, rows or not.
  parallel_for(n * F, 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      // With F = 4, i = 6 is row 1, column 2: its gate value is rows[10] and its up value
      // rows[14].
      const std::size_t r = i / F, j = i % F;
      out[i] = situ_value(rows[r * 2 * F + j], rows[r * 2 * F + F + j], scales[r], hp.situ_beta, hp.situ_linear_beta);
    }
  });
  return out;
}

// Works in place. Logits small against c pass almost unchanged and large ones approach c or -c;
// tanh is rising, so their order is not reversed. c must not be zero.
void softcap_logits(std::span<float> logits, float c) {
  parallel_for(logits.size(), 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) logits[i] = c * std::tanh(logits[i] / c);
  });
}

// Writes x as n * ln 2 + r with r near zero, evaluates a polynomial for exp(r) and multiplies by
// 2^n. For x = 1, n is 1, r about 0.307 and exp(r) about 1.359, which doubles to 2.718. x must be
// small enough for n to fit an int.
float cephes_expf(float x) {
  constexpr float kLog2e = 1.44269504088896341f, kC1 = 0.693359375f, kC2 = -2.12194440e-4f;
  float z = std::floor(kLog2e * x + 0.5f);
  const int n = static_cast<int>(z);
  // kC1 + kC2 is ln 2 in two parts. kC1 has few significant bits, so z * kC1 is exact for moderate
  // z and the small rest is removed separately; one f32 constant would lose low bits of r.
  x = x - z * kC1;
  x = x - z * kC2;
  z = x * x;
  float p = 1.9875691500e-4f;
  p = p * x + 1.3981999507e-3f;
  p = p * x + 8.3334519073e-3f;
  p = p * x + 4.1665795894e-2f;
  p = p * x + 1.6666665459e-1f;
  p = p * x + 5.0000001201e-1f;
  const float y = p * z + x + 1.0f;
  return std::ldexp(y, n);
}

}  // namespace torvex

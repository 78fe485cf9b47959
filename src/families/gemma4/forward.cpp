// The gemma4 forward passes: attention, feed-forward, one position and
// prompt chunks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <immintrin.h>
#include <limits>
#include <map>
#include <numeric>

#include <fmt/core.h>

#include "base/dot8.hpp"
#include "base/expf.hpp"
#include "base/log.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "base/text.hpp"
#include "families/gemma4/gemma4.hpp"
#include "families/gemma4/step.hpp"
#include "family_ops/dump.hpp"
#include "family_ops/gate_up.hpp"
#include "family_ops/switches.hpp"
#include "mat/products.hpp"

namespace torvex {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanos_since(Clock::time_point t0) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

// Adds the time of its scope to a counter.
struct ScopedTime {
  // Held by reference, so the counter must outlive the scope. Adding in the destructor counts
  // early returns as well. Relaxed order is enough because the counters are plain totals and
  // nothing else is published through them.
  std::atomic<std::uint64_t>& counter;
  Clock::time_point t0 = Clock::now();
  ~ScopedTime() { counter.fetch_add(nanos_since(t0), std::memory_order_relaxed); }
};

float gated(float g, float u) { return gemma4_gated(g, u); }

// The gated activation of fused rows of 2 fe values: fe values per row.
std::vector<float> gated_rows(std::span<const float> fused, std::uint64_t rows, std::uint64_t fe) {
  std::vector<float> act(rows * fe);
  parallel_for(rows, 1, [&](std::size_t b, std::size_t e) {
    // A fused row holds its fe gate values first and its fe up values after them. With fe = 3, row
    // 1 starts at 6: gates at 6 to 8, ups at 9 to 11, results at 3 to 5 of act.
    for (std::size_t r = b; r < e; ++r)
      for (std::uint64_t i = 0; i < fe; ++i) act[r * fe + i] = gated(fused[r * 2 * fe + i], fused[r * 2 * fe + fe + i]);
  });
  return act;
}

// Normalises each row by itself and in place. The width comes from the size of x, so x must hold
// whole rows; zero rows give width 0 instead of a division by zero.
void norm_rows(std::span<float> x, std::uint64_t rows, std::span<const float> w, float eps) {
  const std::uint64_t width = rows == 0 ? 0 : x.size() / rows;
  parallel_for(rows, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) gemma4_norm(x.subspan(r * width, width), w, eps);
  });
}

// The spans point into x and copy nothing, so the storage behind x has to live until the product
// that reads them has returned.
std::vector<std::span<const float>> row_spans(std::span<const float> x, std::uint64_t rows) {
  const std::uint64_t width = rows == 0 ? 0 : x.size() / rows;
  std::vector<std::span<const float>> out;
  out.reserve(rows);
  for (std::uint64_t r = 0; r < rows; ++r) out.push_back(x.subspan(r * width, width));
  return out;
}

// The router input of one row: plain-norm(h) x (1/sqrt(n)) x scale.
void router_input(std::span<const float> h, std::span<const float> scale, float eps, std::span<float> out) {
  // h is copied because the same row is needed unnormalised later. out must be at least as long as
  // h, and the norm runs over the whole of out.
  std::copy(h.begin(), h.end(), out.begin());
  gemma4_norm(out, {}, eps);
  const float inv = 1.0f / std::sqrt(static_cast<float>(h.size()));
  const std::size_t k = std::min(out.size(), scale.size());
  for (std::size_t i = 0; i < k; ++i) out[i] = out[i] * (inv * scale[i]);
}

// One picked expert for one row. gate_up is the fused matrix giving 2 fe values, down brings fe
// values back to the model's width, and weight is applied by gemma4_ffn when it sums the outputs.
struct ExpertTask {
  Mat gate_up;
  Mat down;
  float weight = 0;
};

// The host experts: gate/up of every task on the shared input, the gated
// activation, then every task's down projection; unweighted outputs.
std::vector<float> cpu_experts(std::span<const ExpertTask> tasks, std::span<const float> he, std::uint64_t fe,
                               std::uint64_t n) {
  if (tasks.empty()) return {};
  std::vector<Mat> gu, dn;
  for (const ExpertTask& t : tasks) {
    gu.push_back(t.gate_up);
    dn.push_back(t.down);
  }
  std::vector<std::span<const float>> shared(tasks.size(), he);
  // The batched product may decline by returning nothing. Only when both stages succeed is its
  // result used; otherwise the loop below computes every task again from the start.
  if (auto fused = cpu_mat_vec_multi(gu, shared)) {
    const std::vector<float> act = gated_rows(*fused, tasks.size(), fe);
    const std::vector<std::span<const float>> acts = row_spans(act, tasks.size());
    if (auto out = cpu_mat_vec_multi(dn, acts)) return std::move(*out);
  }
  // Task q fills values q * n to (q + 1) * n - 1, the layout that gemma4_ffn reads whichever path
  // was taken.
  std::vector<float> out(tasks.size() * n);
  std::vector<float> fused(2 * fe);
  for (std::size_t q = 0; q < tasks.size(); ++q) {
    mat_vec(tasks[q].gate_up, he, fused);
    const std::vector<float> act = gated_rows(fused, 1, fe);
    mat_vec(tasks[q].down, act, std::span(out).subspan(q * n, n));
  }
  return out;
}

}  // namespace

// One set of counters for the whole process, shared by all models; the local static is built on
// first use.
Gemma4Profile& gemma4_profile() {
  static Gemma4Profile profile;
  return profile;
}

void gemma4_profile_reset() {
  Gemma4Profile& p = gemma4_profile();
  for (auto* c : {&p.attn, &p.prep, &p.qkv, &p.core, &p.wo, &p.ffn, &p.router, &p.card, &p.cpu_exp, &p.head})
    c->store(0);
}

void gemma4_dump_tensor(const Gemma4Model& model, std::string_view name, std::int64_t block,
                        std::span<const float> values) {
  family_dump_tensor(model.switches.dump, model.trace, name, block, values);
}

// Scales v to a root mean square of about one, then by the weights. For {3, 4} and a negligible
// eps the mean square is 12.5, so the factor is 0.283 and the result about {0.85, 1.13}. eps keeps
// a row of zeros finite. An empty w gives the plain norm, and values past the end of w stay
// unweighted.
void gemma4_norm(std::span<float> v, std::span<const float> w, float eps) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  const float r = 1.0f / std::sqrt(s / static_cast<float>(v.size()) + eps);
  for (float& x : v) x *= r;
  const std::size_t k = std::min(v.size(), w.size());
  for (std::size_t i = 0; i < k; ++i) v[i] *= w[i];
}

// ---- attention ---------------------------------------------------------------------

std::vector<float> gemma4_attention(Gemma4Model& model, std::size_t layer, std::span<const float> x,
                                    std::uint64_t start, std::uint64_t n) {
  // x holds n normalised rows for positions start to start + n - 1. The layer's store must hold
  // exactly start rows on entry: the new ones are appended and then found by absolute position.
  const Gemma4Hparams& hp = model.hparams;
  const Gemma4Layer& l = model.layers[layer];
  Gemma4Profile& prof = gemma4_profile();
  // The layer's kind decides the head width, the rotation base and the frequency factors together;
  // sliding layers take no factors.
  const bool sliding = hp.sliding_window_pattern[layer];
  const std::uint64_t d = sliding ? hp.key_length_swa : hp.key_length;
  const float base = sliding ? hp.rope_freq_base_swa : hp.rope_freq_base;
  const std::span<const float> factors = sliding ? std::span<const float>{} : std::span<const float>(model.rope_freqs);
  // G query heads share one key/value head, so H has to be a multiple of Hkv. With H = 8 and Hkv =
  // 2, heads 0 to 3 read group 0 and heads 4 to 7 read group 1.
  const std::uint64_t H = hp.head_count, Hkv = hp.head_count_kv[layer], G = H / Hkv;
  const std::uint64_t qw = H * d, kw = Hkv * d;

  // Projections.
  std::vector<Mat> mats = {l.attn_q, l.attn_k};
  // The order Q, K, V is fixed by the offsets taken into the output below.
  if (l.attn_v) mats.push_back(*l.attn_v);
  std::vector<float> proj;
  {
    ScopedTime t{prof.qkv};
    if (n == 1) {
      // Stride 0 lets every matrix read the same input row; the outputs follow one another in the
      // order of mats.
      proj = mat_vec_multi(mats, x, 0);
    } else {
      std::vector<MatBlock> items;
      for (const Mat& m : mats) items.push_back({.mat = m, .block = 0});
      proj = gpu_mat_mul_rows(items, x, n);
    }
  }
  const auto t_prep = Clock::now();
  // Q, K and V in place in the projections' output; without a value
  // projection V is a copy of K taken before K is normalised.
  float* const Q = proj.data();
  // The output is grouped by matrix, not by row. With n = 2, qw = 8 and kw = 4, Q takes values 0
  // to 15, K 16 to 23 and V 24 to 31. proj must not be resized while these pointers are in use.
  float* const K = proj.data() + n * qw;
  std::vector<float> v_copy;
  if (!l.attn_v) v_copy.assign(K, K + n * kw);
  float* const V = l.attn_v ? proj.data() + n * (qw + kw) : v_copy.data();

  // Per-head norm and rotation, one task per row; the rotation's sines and
  // cosines of each row once for the queries and the keys.
  const float eps = hp.rms_epsilon;
  const std::uint64_t half = d / 2;
  std::vector<float> rope(n * half * 2);
  parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) gemma4_rope_row(base, d, factors, start + t, rope.data() + t * half * 2);
  });
  // width / d is the number of heads in a row of the block: H for the queries, Hkv for keys and
  // values. Rows touch separate memory, so they can run in parallel.
  auto head_norm_rope = [&](float* block, std::uint64_t width, std::span<const float> w, bool rotate) {
    parallel_for(n, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t t = b; t < e; ++t) {
        const float* cs = rope.data() + t * half * 2;
        for (std::uint64_t h = 0; h < width / d; ++h)
          gemma4_head_norm_rope(block + t * width + h * d, d, w, eps, rotate ? cs : nullptr);
      }
    });
  };
  head_norm_rope(Q, qw, l.attn_q_norm, true);
  head_norm_rope(K, kw, l.attn_k_norm, true);
  // Values are passed without weights and without a rotation row, so position reaches the result
  // through the queries and keys alone.
  head_norm_rope(V, kw, {}, false);
  prof.prep.fetch_add(nanos_since(t_prep), std::memory_order_relaxed);

  // Store, then attend.
  const auto t_core = Clock::now();
  Gemma4KvPair& kv = model.kv_store[layer];
  // The rows are stored before attending because each position also attends to itself and to the
  // chunk's earlier rows. The insert may move the storage, so the data pointers are taken only
  // afterwards.
  kv.keys.insert(kv.keys.end(), K, K + n * kw);
  kv.values.insert(kv.values.end(), V, V + n * kw);
  // Starts at zero because gemma4_attend_group adds onto what it finds here.
  std::vector<float> att(n * qw, 0.0f);
  const std::uint64_t W = hp.sliding_window;
  // One task per pair of row and key/value group, each writing its own stretch of att. With Hkv =
  // 2, task 5 is row 2, group 1. The score buffer is reused within a worker's range.
  parallel_for(n * Hkv, 1, [&](std::size_t b, std::size_t e) {
    std::vector<float> scores;
    for (std::size_t c = b; c < e; ++c) {
      const std::uint64_t t = c / Hkv, g = c % Hkv;
      const std::uint64_t hi = start + t + 1;
      // hi is one past the row's own position, which hides the chunk's later rows although they
      // are already stored. A sliding layer sees at most W positions: at position 9 with W = 4, hi
      // is 10 and lo is 6. Older rows stay in the store, since positions index it directly.
      const std::uint64_t lo = sliding && hi > W ? hi - W : 0;
      const std::uint64_t at = t * qw + g * G * d;
      gemma4_attend_group(Q + at, kv.keys.data(), kv.values.data(), Hkv, g, d, G, lo, hi, att.data() + at,
                          scores);
    }
  });
  prof.core.fetch_add(nanos_since(t_core), std::memory_order_relaxed);

  const std::uint64_t E = hp.embedding_length;
  // Only the single-row path writes the dump; gemma4_chunk_size keeps prompts to single steps
  // while dumps or traces are on.
  if (n == 1) {
    gemma4_dump_tensor(model, "attn_core", static_cast<std::int64_t>(layer), att);
    ScopedTime t{prof.wo};
    std::vector<float> out(E);
    mat_vec(l.attn_output, att, out);
    return out;
  }
  const std::vector<std::span<const float>> rows = row_spans(att, n);
  return mat_mul_rows(l.attn_output, rows);
}

// Attention of the G query heads that share key/value head g, over positions lo to hi - 1. lo must
// not exceed hi, as the span is unsigned. Results are added onto out, so the caller hands in
// zeros; scores is scratch space, resized here and reusable between calls.
void gemma4_attend_group(const float* q, const float* keys, const float* values, std::uint64_t Hkv,
                         std::uint64_t g, std::uint64_t d, std::uint64_t G, std::uint64_t lo, std::uint64_t hi,
                         float* out, std::vector<float>& scores) {
  const std::uint64_t span = hi - lo;
  scores.assign(span * G, 0.0f);
  // The store runs position by position, with Hkv heads of d values in each. With Hkv = 2, g = 1
  // and d = 4, position 3 starts at (3 * 2 + 1) * 4 = 28.
  const auto key = [&](std::uint64_t j) { return keys + (j * Hkv + g) * d; };
  const auto value = [&](std::uint64_t j) { return values + (j * Hkv + g) * d; };
  // Eight rows at a time for every query head of the group, each row read
  // once; the rows left one by one.
  std::vector<float> dots(8 * G);
  std::uint64_t j = lo;
  // A span of 19 positions takes two blocks of eight here and leaves three for the loop below.
  for (; j + 8 <= hi; j += 8) {
    const float* rows[8];
    for (std::uint64_t u = 0; u < 8; ++u) rows[u] = key(j + u);
    dot8_sequential_many(rows, q, d, G, d, dots.data());
    // The products come back as eight per query head, while scores keeps each head's whole span
    // together so that the softmax can run over one contiguous row.
    for (std::uint64_t h = 0; h < G; ++h)
      for (std::uint64_t u = 0; u < 8; ++u) scores[h * span + (j - lo) + u] = dots[h * 8 + u];
  }
  for (; j < hi; ++j) {
    const float* kr = key(j);
    for (std::uint64_t h = 0; h < G; ++h) {
      const float* qv = q + h * d;
      float s = 0.0f;
      for (std::uint64_t i = 0; i < d; ++i) s += qv[i] * kr[i];
      scores[h * span + (j - lo)] = s;
    }
  }
  for (std::uint64_t h = 0; h < G; ++h) {
    const std::span<float> sc(scores.data() + h * span, span);
    gemma4_softmax_row(sc);
    // Each output value sums its rows in order; 32 of them held in vectors
    // over all rows, the last few one by one.
    float* o = out + h * d;
    std::uint64_t i = 0;
    // For d = 44 this loop covers values 0 to 31, the next one 32 to 39 and the scalar loop 40 to
    // 43. All three add the positions in the same ascending order.
    for (; i + 32 <= d; i += 32) {
      __m256 acc[4];
      // The accumulators start from the contents of out. Unaligned loads are needed because a
      // float vector's storage and the head offsets promise no 32-byte alignment.
      for (std::size_t k = 0; k < 4; ++k) acc[k] = _mm256_loadu_ps(o + i + 8 * k);
      for (std::uint64_t r = lo; r < hi; ++r) {
        const __m256 p = _mm256_set1_ps(sc[r - lo]);
        const float* vr = value(r) + i;
        for (std::size_t k = 0; k < 4; ++k) acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(p, _mm256_loadu_ps(vr + 8 * k)));
      }
      for (std::size_t k = 0; k < 4; ++k) _mm256_storeu_ps(o + i + 8 * k, acc[k]);
    }
    for (; i + 8 <= d; i += 8) {
      __m256 acc = _mm256_loadu_ps(o + i);
      for (std::uint64_t r = lo; r < hi; ++r)
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(sc[r - lo]), _mm256_loadu_ps(value(r) + i)));
      _mm256_storeu_ps(o + i, acc);
    }
    for (; i < d; ++i)
      for (std::uint64_t r = lo; r < hi; ++r) o[i] += sc[r - lo] * value(r)[i];
  }
}

// ---- feed-forward ------------------------------------------------------------------

std::vector<RoutedExpert> gemma4_route_experts(std::span<const float> logits, std::uint64_t k) {
  // Returns min(k, E) experts, the most probable first, with weights rescaled over the chosen
  // ones. For logits {2, 1, 0} and k = 2 the probabilities are about 0.665, 0.245 and 0.090, and
  // the weights become 0.731 and 0.269 for experts 0 and 1.
  const std::size_t E = logits.size();
  if (E == 0) return {};
  float mx = -std::numeric_limits<float>::infinity();
  for (float v : logits)
    if (!std::isnan(v) && v > mx) mx = v;
  std::vector<float> p(E);
  float total = 0.0f;
  for (std::size_t i = 0; i < E; ++i) {
    // Subtracting the largest logit keeps finite exponents at or below zero, so large logits can't
    // overflow the exponential; the shift cancels in the division by total.
    p[i] = std::exp(logits[i] - mx);
    total += p[i];
  }
  for (float& v : p) v /= total;
  std::vector<std::size_t> order(E);
  std::iota(order.begin(), order.end(), 0);
  // Descending probability, ties to the lower index; NaN after every number.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // A bare comparison with NaN is false both ways, which would break the strict ordering the
    // sort requires, so NaN gets a place of its own.
    const bool na = std::isnan(p[a]), nb = std::isnan(p[b]);
    if (na != nb) return nb;
    return !na && p[a] > p[b];
  });
  const std::size_t m = std::min<std::uint64_t>(k, E);
  float sum = 0.0f;
  for (std::size_t i = 0; i < m; ++i) sum += p[order[i]];
  // The floor keeps the divisor away from zero when the chosen probabilities are tiny. Above it,
  // the weights add up to one.
  const float den = std::max(sum, 0.00006103515625f);
  std::vector<RoutedExpert> out;
  for (std::size_t i = 0; i < m; ++i) out.push_back({.expert = order[i], .weight = p[order[i]] / den});
  return out;
}

// Feed-forward of one row. h is the residual after attention and is left unchanged; the result is
// already post-normalised and the caller adds it to h. Without experts the dense part is the whole
// answer; with them its output and the weighted expert sum are normalised separately, added and
// normalised again. An expert model lacking one of the tensors fails with a message naming it.
Result<std::vector<float>> gemma4_ffn(const Gemma4Model& model, std::size_t layer, std::span<const float> h) {
  const Gemma4Hparams& hp = model.hparams;
  const Gemma4Layer& l = model.layers[layer];
  Gemma4Profile& prof = gemma4_profile();
  const std::uint64_t n = hp.embedding_length, f = hp.feed_forward_length;
  const float eps = hp.rms_epsilon;
  const auto blk = static_cast<std::int64_t>(layer);
  std::vector<float> hd(h.begin(), h.end());
  gemma4_norm(hd, l.ffn_norm, eps);
  const std::vector<Mat> dense = {l.ffn_gate, l.ffn_up};
  if (hp.expert_count == 0) {
    const std::vector<float> gu = mat_vec_multi(dense, hd, 0);
    std::vector<float> act(f);
    // gu holds the f gate values followed by the f up values, because dense lists the gate matrix
    // first.
    gate_up_values(gu.data(), gu.data() + f, f, act.data(), gated);
    std::vector<float> out(n);
    mat_vec(l.ffn_down, act, out);
    gemma4_norm(out, l.post_ffw_norm, eps);
    gemma4_dump_tensor(model, "ffn_out", blk, out);
    return out;
  }
  // The router.
  const auto t_router = Clock::now();
  if (!l.ffn_gate_inp_scale) return fail("expert FFN has no router scale");
  std::vector<float> r(n);
  // The router takes h itself, not the dense input hd, and applies its own norm and scale.
  router_input(h, *l.ffn_gate_inp_scale, eps, r);
  if (!l.ffn_gate_inp) return fail("expert FFN has no router");
  std::vector<float> logits(hp.expert_count);
  mat_vec(*l.ffn_gate_inp, r, logits);
  prof.router.fetch_add(nanos_since(t_router), std::memory_order_relaxed);
  gemma4_dump_tensor(model, "ffn_moe_logits", blk, logits);
  const std::vector<RoutedExpert> picks = gemma4_route_experts(logits, hp.expert_used_count);
  std::vector<float> topk;
  // The dump takes floats, so the expert indices are converted.
  for (const RoutedExpert& p : picks) topk.push_back(static_cast<float>(p.expert));
  gemma4_dump_tensor(model, "ffn_moe_topk", blk, topk);
  if (!l.pre_ffw_norm_2) return fail("expert FFN has no pre_ffw_norm_2");
  std::vector<float> he(h.begin(), h.end());
  gemma4_norm(he, *l.pre_ffw_norm_2, eps);

  // One task per pick; with no device half every task runs on the host.
  const std::uint64_t E = hp.expert_count, fe = hp.expert_feed_forward_length;
  // A handle on either matrix sends a task to the device list. The split keeps the order of the
  // picks within each list.
  std::vector<ExpertTask> device, host;
  for (const RoutedExpert& p : picks) {
    if (!l.ffn_gate_up_exps) return fail("expert FFN has no gate_up");
    if (!l.ffn_down_exps) return fail("expert FFN has no down_exps");
    if (!l.ffn_down_exps_scale) return fail("expert FFN has no down_scale");
    // The weight folds the router's share and the expert's own output scale into one factor, so
    // the sums below need a single multiplication.
    ExpertTask task{
        .gate_up = cache_expert_slice(*l.ffn_gate_up_exps, p.expert, E, true, *l.ffn_gate_up_exps, 0),
        .down = cache_expert_slice(*l.ffn_down_exps, p.expert, E, true, *l.ffn_down_exps, 0),
        .weight = p.weight * (*l.ffn_down_exps_scale)[p.expert]};
    (task.gate_up.handle || task.down.handle ? device : host).push_back(std::move(task));
  }

  // Dense MLP and device experts beside the host experts.
  std::vector<float> card_out, host_out;
  // The two halves share only inputs that neither changes, and each fills its own result, which is
  // read after both have ended. They may overlap in time, so the card and cpu_exp counters can't
  // simply be added to get elapsed time.
  join(
      [&] {
        ScopedTime t{prof.card};
        std::vector<Mat> up_mats = dense;
        // One input of n values per matrix, in the order of up_mats: hd for the gate, hd again for
        // up, then he for each device expert. Two device experts make four matrices and 4 n
        // values.
        std::vector<float> in(hd.begin(), hd.end());
        in.insert(in.end(), hd.begin(), hd.end());
        for (const ExpertTask& task : device) {
          up_mats.push_back(task.gate_up);
          in.insert(in.end(), he.begin(), he.end());
        }
        const std::vector<float> up = mat_vec_multi(up_mats, in, n);
        // The down projections share one input stride, so the shorter activations are padded with
        // zeros. With f = 6 and fe = 4 the stride is 6: the first expert's values lie at 6 to 9,
        // and 10 and 11 stay zero.
        const std::uint64_t N = std::max(f, fe);
        std::vector<float> act((device.size() + 1) * N, 0.0f);
        gate_up_values(up.data(), up.data() + f, f, act.data(), gated);
        for (std::size_t q = 0; q < device.size(); ++q) {
          // The dense gate and up outputs take the first 2 f values; each device expert follows
          // with 2 fe.
          const float* fused = up.data() + 2 * f + q * 2 * fe;
          gate_up_values(fused, fused + fe, fe, act.data() + (q + 1) * N, gated);
        }
        std::vector<Mat> down_mats = {l.ffn_down};
        for (const ExpertTask& task : device) down_mats.push_back(task.down);
        card_out = mat_vec_multi(down_mats, act, N);
      },
      [&] {
        ScopedTime t{prof.cpu_exp};
        host_out = cpu_experts(host, he, fe, n);
      });

  if (!l.post_ffw_norm_1) return fail("expert FFN has no post_ffw_norm_1");
  // Row 0 of card_out is the dense output, so device expert q is found at row q + 1.
  std::vector<float> mlp(card_out.begin(), card_out.begin() + static_cast<std::ptrdiff_t>(n));
  gemma4_norm(mlp, *l.post_ffw_norm_1, eps);
  gemma4_dump_tensor(model, "ffn_mlp", blk, mlp);
  std::vector<float> s(n, 0.0f);
  // Device experts are summed before host experts, so the order of the additions, and with it the
  // rounding, depends on where the experts live.
  for (std::size_t q = 0; q < device.size(); ++q)
    for (std::uint64_t i = 0; i < n; ++i) s[i] = device[q].weight * card_out[(q + 1) * n + i] + s[i];
  for (std::size_t q = 0; q < host.size(); ++q)
    for (std::uint64_t i = 0; i < n; ++i) s[i] = host[q].weight * host_out[q * n + i] + s[i];
  if (!l.post_ffw_norm_2) return fail("expert FFN has no post_ffw_norm_2");
  gemma4_norm(s, *l.post_ffw_norm_2, eps);
  gemma4_dump_tensor(model, "ffn_moe", blk, s);
  for (std::uint64_t i = 0; i < n; ++i) s[i] = mlp[i] + s[i];
  gemma4_norm(s, l.post_ffw_norm, eps);
  return s;
}

// The computation of gemma4_ffn for many rows at once. Rows are grouped by the experts they
// picked, so each expert's matrices run once over all rows that need them instead of once per row.
// No dumps are written here.
Result<std::vector<float>> gemma4_ffn_rows(const Gemma4Model& model, std::size_t layer, std::span<const float> h,
                                           std::uint64_t rows) {
  const Gemma4Hparams& hp = model.hparams;
  const Gemma4Layer& l = model.layers[layer];
  const std::uint64_t n = hp.embedding_length, f = hp.feed_forward_length;
  const float eps = hp.rms_epsilon;
  std::vector<float> hd(h.begin(), h.end());
  norm_rows(hd, rows, l.ffn_norm, eps);
  const std::vector<MatBlock> items = {{.mat = l.ffn_gate, .block = 0}, {.mat = l.ffn_up, .block = 0}};
  const std::vector<float> gu = gpu_mat_mul_rows(items, hd, rows);
  std::vector<float> act(rows * f);
  // Here the gate values of all rows come first and the up values after them, unlike the fused
  // expert rows. With rows = 2 and f = 3, value 2 of row 1 has its gate at 5 and its up at 11.
  parallel_for(rows * f, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) act[i] = gated(gu[i], gu[rows * f + i]);
  });
  std::vector<float> dense = mat_mul_rows(l.ffn_down, row_spans(act, rows));
  if (hp.expert_count == 0) {
    norm_rows(dense, rows, l.post_ffw_norm, eps);
    return dense;
  }
  if (!l.post_ffw_norm_1) return fail("expert FFN has no post_ffw_norm_1");
  norm_rows(dense, rows, *l.post_ffw_norm_1, eps);  // the mlp rows
  if (!l.ffn_gate_inp_scale) return fail("expert FFN has no router scale");
  std::vector<float> rin(rows * n);
  parallel_for(rows, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r)
      router_input(h.subspan(r * n, n), *l.ffn_gate_inp_scale, eps, std::span(rin).subspan(r * n, n));
  });
  if (!l.ffn_gate_inp) return fail("expert FFN has no router");
  const std::vector<float> logits = mat_mul_rows(*l.ffn_gate_inp, row_spans(rin, rows));
  const std::uint64_t E = hp.expert_count, k = hp.expert_used_count, fe = hp.expert_feed_forward_length;
  std::vector<std::vector<RoutedExpert>> picks(rows);
  for (std::uint64_t r = 0; r < rows; ++r)
    picks[r] = gemma4_route_experts(std::span(logits).subspan(r * E, E), k);
  if (!l.pre_ffw_norm_2) return fail("expert FFN has no pre_ffw_norm_2");
  std::vector<float> he(h.begin(), h.end());
  norm_rows(he, rows, *l.pre_ffw_norm_2, eps);
  // Maps an expert to the (row, slot) pairs that picked it. If row 0 picks 5 and 2 and row 1 picks
  // 2 and 7, expert 2 gets (0, 1) and (1, 0), expert 5 gets (0, 0) and expert 7 gets (1, 1).
  std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> groups;
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::size_t s = 0; s < picks[r].size(); ++s) groups[picks[r][s].expert].push_back({r, s});
  if (!l.ffn_gate_up_exps) return fail("expert FFN has no gate_up");
  if (!l.ffn_down_exps) return fail("expert FFN has no down_exps");
  const std::uint64_t slots = std::max<std::uint64_t>(k, 1);
  // Groups finish in expert order, not in the order of a row's picks. Parking each output under
  // its row and slot lets the final loop add them in pick order, wherever each group ran.
  std::vector<float> slot(rows * slots * n, 0.0f);
  // Each (row, slot) output of a product over a group's rows lands in its
  // place of the slot buffer.
  auto place = [&](const std::vector<std::pair<std::uint64_t, std::uint64_t>>& members, const float* out) {
    for (std::size_t q = 0; q < members.size(); ++q) {
      const auto [r, s] = members[q];
      std::copy_n(out + q * n, n, slot.begin() + static_cast<std::ptrdiff_t>((r * slots + s) * n));
    }
  };
  // A group runs on the device only with both of its slices there; the
  // device groups share one product per stage, the host groups run apart.
  struct Group {
    Mat gate_up, down;
    // Points into groups, which must stay unchanged while the Group lists are in use.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>* members;
  };
  std::vector<Group> device_groups, host_groups;
  for (const auto& [e, members] : groups) {
    Group g{.gate_up = cache_expert_slice(*l.ffn_gate_up_exps, e, E, true, *l.ffn_gate_up_exps, 0),
            .down = cache_expert_slice(*l.ffn_down_exps, e, E, true, *l.ffn_down_exps, 0),
            .members = &members};
    (g.gate_up.handle && g.down.handle ? device_groups : host_groups).push_back(std::move(g));
  }
  if (!device_groups.empty()) {
    std::vector<MatRows> up_items, down_items;
    std::vector<float> in;
    std::uint64_t total = 0;
    for (const Group& g : device_groups) {
      up_items.push_back({.mat = g.gate_up, .n = g.members->size()});
      down_items.push_back({.mat = g.down, .n = g.members->size()});
      // A row is copied once for every expert that picked it. The rows of all groups stand one
      // after another, and the counts in up_items and down_items tell the products where each
      // group ends.
      for (const auto& [r, s] : *g.members) in.insert(in.end(), he.begin() + static_cast<std::ptrdiff_t>(r * n),
                                                      he.begin() + static_cast<std::ptrdiff_t>((r + 1) * n));
      total += g.members->size();
    }
    const std::vector<float> fused = mat_mul_multi(up_items, in);
    const std::vector<float> a = gated_rows(fused, total, fe);
    const std::vector<float> out = mat_mul_multi(down_items, a);
    std::uint64_t at = 0;
    for (const Group& g : device_groups) {
      // The output keeps the groups in input order, so a running row count finds each one's start.
      place(*g.members, out.data() + at * n);
      at += g.members->size();
    }
  }
  for (const Group& g : host_groups) {
    std::vector<std::span<const float>> in;
    // Host groups read their rows through spans into he, without copying.
    for (const auto& [r, s] : *g.members) in.push_back(std::span<const float>(he).subspan(r * n, n));
    const std::vector<float> fused = mat_mul_rows(g.gate_up, in);
    const std::vector<float> a = gated_rows(fused, g.members->size(), fe);
    // The product's temporary vector lives until the end of this statement, so its pointer stays
    // valid throughout place.
    place(*g.members, mat_mul_rows(g.down, row_spans(a, g.members->size())).data());
  }
  if (!l.ffn_down_exps_scale) return fail("expert FFN has no down_scale");
  if (!l.post_ffw_norm_2) return fail("expert FFN has no post_ffw_norm_2");
  std::vector<float> out(rows * n);
  parallel_for(rows, 1, [&](std::size_t b, std::size_t e) {
    std::vector<float> s(n);
    for (std::size_t r = b; r < e; ++r) {
      std::fill(s.begin(), s.end(), 0.0f);
      for (std::size_t t = 0; t < picks[r].size(); ++t) {
        // The router's share and the expert's scale are applied only now; the slot buffer holds
        // unweighted outputs.
        const float w = picks[r][t].weight * (*l.ffn_down_exps_scale)[picks[r][t].expert];
        const float* bo = slot.data() + (r * slots + t) * n;
        for (std::uint64_t i = 0; i < n; ++i) s[i] = w * bo[i] + s[i];
      }
      gemma4_norm(s, *l.post_ffw_norm_2, eps);
      float* o = out.data() + r * n;
      for (std::uint64_t i = 0; i < n; ++i) o[i] = dense[r * n + i] + s[i];
      gemma4_norm(std::span(o, n), l.post_ffw_norm, eps);
    }
  });
  return out;
}

// ---- one position and prompt chunks ----------------------------------------------------

Result<std::vector<float>> gemma4_forward_step(Gemma4Model& model, std::uint32_t token, std::vector<float> x,
                                               bool want_logits) {
  model.switches = read_family_switches("TORVEX_G4");
  const Gemma4Hparams& hp = model.hparams;
  Gemma4Profile& prof = gemma4_profile();
  const std::uint64_t E = hp.embedding_length;
  // Checked before the token is recorded, so a row of the wrong width leaves the history as it
  // was.
  if (x.size() != E) return fail("step_embed: embedding width {} differs from the model's {}", x.size(), E);
  // The history length before the push is this token's position, and the attention expects the
  // same number of stored rows in each layer.
  const std::uint64_t p = model.tokens.size();
  model.tokens.push_back(token);
  gemma4_dump_tensor(model, "inp_scaled", -1, x);
  const float eps = hp.rms_epsilon;
  // The fast road of the CPU kernels where every projection takes it; the
  // general passes with dumps and traces, whose intermediates they write.
  const bool fast = !model.switches.dump && !model.trace;
  // Read once, so that all layers of this step are judged by the same roads.
  const CpuRoads roads = CpuRoads::now();
  std::vector<float> a(E), attn(E), h(E), ffn(E);
  for (std::size_t i = 0; i < model.layers.size(); ++i) {
    const Gemma4Layer& l = model.layers[i];
    const auto blk = static_cast<std::int64_t>(i);
    // A run of layers on the fast road in one region.
    if (fast && gemma4_step_dense_fits(model, i, roads)) {
      // The run is stretched over all neighbouring layers that fit. If layers 0 to 3 fit and 4
      // does not, end is 4, and i is set to 3 so that the loop's own increment lands on layer 4.
      std::size_t end = i + 1;
      while (end < model.layers.size() && gemma4_step_dense_fits(model, end, roads)) ++end;
      gemma4_step_dense_layers(model, i, end, x, p, roads);
      i = end - 1;
      continue;
    }
    // The norm works on a copy because x is still needed for the residual sum.
    std::copy(x.begin(), x.end(), a.begin());
    gemma4_norm(a, l.attn_norm, eps);
    const auto t_attn = Clock::now();
    attn = gemma4_attention(model, i, a, p, 1);
    prof.attn.fetch_add(nanos_since(t_attn), std::memory_order_relaxed);
    const auto t_ffn = Clock::now();
    gemma4_norm(attn, l.post_attention_norm, eps);
    for (std::uint64_t e = 0; e < E; ++e) h[e] = x[e] + attn[e];
    gemma4_dump_tensor(model, "attn_out", blk, h);
    ffn = TRY(gemma4_ffn(model, i, h));
    prof.ffn.fetch_add(nanos_since(t_ffn), std::memory_order_relaxed);
    // The layer's output scale multiplies the whole residual, not just the feed-forward's share.
    for (std::uint64_t e = 0; e < E; ++e) x[e] = l.layer_output_scale * (h[e] + ffn[e]);
    gemma4_dump_tensor(model, "l_out", blk, x);
  }
  // Prompt entries before the last need only their token and their stored keys and values, which
  // are in place by now, so the head is skipped.
  if (!want_logits) return std::vector<float>{};
  const auto t_head = Clock::now();
  gemma4_norm(x, model.output_norm, eps);
  gemma4_dump_tensor(model, "result_norm", -1, x);
  std::vector<float> logits(hp.vocab_size);
  // The token embedding matrix serves as the output projection too.
  mat_vec(model.token_embd, x, logits);
  // The soft cap squeezes logits into the range -c to c and keeps their order: with c = 30, a
  // logit of 60 becomes about 28.9. Zero or a negative c turns it off.
  const float c = hp.final_logit_softcapping;
  if (c > 0.0f)
    for (float& v : logits) v = c * std::tanh(v / c);
  prof.head.fetch_add(nanos_since(t_head), std::memory_order_relaxed);
  gemma4_dump_tensor(model, "result_output", -1, logits);
  return logits;
}

// Dumps and traces force single steps, since only those write the intermediates. A configured 0 is
// raised to 1, because step_embed would never advance with empty chunks.
std::uint64_t gemma4_chunk_size(const Gemma4Model& model) {
  const FamilySwitches sw = read_family_switches("TORVEX_G4");
  if (model.trace || sw.dump) return 1;
  return sw.chunk ? std::max<std::uint64_t>(*sw.chunk, 1) : 256;
}

namespace {

// A ready row takes precedence over the token, whose embedding is then not looked up; the row is
// used as given, without scaling.
Result<std::vector<float>> entry_row(const Gemma4Model& model, const Gemma4Input& entry) {
  if (!entry.row.empty()) return std::vector<float>(entry.row.begin(), entry.row.end());
  return embed_row_scaled(model.token_embd, model.hparams.embedding_length, entry.token);
}

// Runs several prompt positions through every layer together and returns no logits. It leaves the
// model as single steps would, with one more token and one more stored key/value row per layer for
// each entry. Row widths must have been checked by the caller.
Result<void> run_chunk(Gemma4Model& model, std::span<const Gemma4Input> chunk) {
  model.switches = read_family_switches("TORVEX_G4");
  const Gemma4Hparams& hp = model.hparams;
  Gemma4Profile& prof = gemma4_profile();
  const std::uint64_t n = hp.embedding_length, r = chunk.size();
  std::vector<float> x(r * n);
  for (std::uint64_t i = 0; i < r; ++i) {
    const std::vector<float> row = TRY(entry_row(model, chunk[i]));
    std::copy(row.begin(), row.end(), x.begin() + static_cast<std::ptrdiff_t>(i * n));
  }
  // All rows were built before the history grows, so a failed embedding lookup leaves the model
  // untouched.
  const std::uint64_t p0 = model.tokens.size();
  for (const Gemma4Input& e : chunk) model.tokens.push_back(e.token);
  const float eps = hp.rms_epsilon;
  for (std::size_t b = 0; b < model.layers.size(); ++b) {
    const Gemma4Layer& l = model.layers[b];
    std::vector<float> a = x;
    norm_rows(a, r, l.attn_norm, eps);
    const auto t_attn = Clock::now();
    std::vector<float> attn = gemma4_attention(model, b, a, p0, r);
    prof.attn.fetch_add(nanos_since(t_attn), std::memory_order_relaxed);
    const auto t_ffn = Clock::now();
    norm_rows(attn, r, l.post_attention_norm, eps);
    std::vector<float> h(r * n);
    for (std::uint64_t i = 0; i < r * n; ++i) h[i] = x[i] + attn[i];
    const std::vector<float> ffn = TRY(gemma4_ffn_rows(model, b, h, r));
    prof.ffn.fetch_add(nanos_since(t_ffn), std::memory_order_relaxed);
    for (std::uint64_t i = 0; i < r * n; ++i) x[i] = l.layer_output_scale * (h[i] + ffn[i]);
  }
  return {};
}

}  // namespace

// Appends the entries to the model's history and returns the logits of the last one. An empty list
// changes nothing and gives an empty vector.
Result<std::vector<float>> step_embed(Gemma4Model& model, std::span<const Gemma4Input> entries) {
  if (entries.empty()) return std::vector<float>{};
  const std::uint64_t n = model.hparams.embedding_length;
  // Every ready row is checked before anything runs, whichever path takes it.
  for (const Gemma4Input& e : entries)
    if (!e.row.empty() && e.row.size() != n)
      return fail("step_embed: embedding width {} differs from the model's {}", e.row.size(), n);
  const std::uint64_t c = gemma4_chunk_size(model);
  std::size_t at = 0;
  const std::size_t last = entries.size() - 1;
  while (at < last) {
    // The last entry is kept out of the chunks because it alone needs logits. With 600 entries and
    // chunks of 256, the groups are 256, 256 and 87, followed by the final single step.
    const std::size_t g = std::min<std::uint64_t>(last - at, c);
    if (g == 1) {
      TRY(gemma4_forward_step(model, entries[at].token, TRY(entry_row(model, entries[at])), false));
    } else {
      TRY(run_chunk(model, entries.subspan(at, g)));
      add_prefill_progress(g);
    }
    at += g;
  }
  return gemma4_forward_step(model, entries[last].token, TRY(entry_row(model, entries[last])), true);
}

Result<std::vector<float>> gemma4_forward(Gemma4Model& model, std::span<const std::uint32_t> ids) {
  std::vector<Gemma4Input> entries;
  entries.reserve(ids.size());
  // An empty row marks the entry as a token to be looked up in the embedding table.
  for (std::uint32_t id : ids) entries.push_back({.token = id, .row = {}});
  return step_embed(model, entries);
}

}  // namespace torvex

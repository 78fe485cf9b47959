#include "ops/sampler.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <array>
#include <optional>

#include <immintrin.h>

#include "base/expf.hpp"
#include "base/pool.hpp"

namespace torvex {

namespace {

constexpr std::size_t kDryWindow = 4096;
constexpr std::uint64_t kDryMaxLength = 64;

bool is_breaker(const Sampler& s, std::uint64_t token) {
  const auto& table = s.dry_breakers;
  return table && token < table->size() && (*table)[token] != 0;
}

// Candidate order: weight descending, then smaller id. Weights are results
// of exp above e^-20, never NaN, so the plain comparison is the totalOrder
// one.
bool candidate_before(const Candidate& a, const Candidate& b) {
  if (a.weight != b.weight) return a.weight > b.weight;
  return a.token < b.token;
}

}  // namespace

Error bad_logits_error() { return Error("the forward pass produced NaN or infinite logits"); }
Error no_allowed_token_error() { return Error(std::string(kNoAllowedToken)); }

Sampler default_sampler() { return Sampler{}; }

SamplingSettings overlay_sampling(SamplingSettings s, const SamplingOverlay& o) {
  if (o.temperature) s.temp = *o.temperature;
  if (o.top_k) s.top_k = *o.top_k;
  if (o.top_p) s.top_p = *o.top_p;
  if (o.min_p) s.min_p = *o.min_p;
  if (o.presence_penalty) s.presence_penalty = *o.presence_penalty;
  if (o.frequency_penalty) s.frequency_penalty = *o.frequency_penalty;
  if (o.repeat_penalty) s.repeat_penalty = *o.repeat_penalty;
  if (o.penalty_last_n) s.penalty_last_n = *o.penalty_last_n;
  if (o.dry_multiplier) s.dry_multiplier = *o.dry_multiplier;
  if (o.dry_base) s.dry_base = *o.dry_base;
  if (o.dry_allowed_length) s.dry_allowed_length = *o.dry_allowed_length;
  return s;
}

std::uint64_t seed_state(std::uint64_t seed) { return (seed * 0x9E3779B97F4A7C15ull) | 1u; }

std::uint64_t xorshift_next(std::uint64_t& state) {
  std::uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

float weight_exp(float e) { return expf_table(e); }

void weight_exps(const float* e, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, expf8(_mm256_loadu_ps(e + i)));
  for (; i < n; ++i) out[i] = weight_exp(e[i]);
}

namespace {

using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));

// Whether any lane of a comparison's result is set.
bool any_lane(I8 mask) { return _mm256_movemask_ps(std::bit_cast<__m256>(mask)) != 0; }

// The largest value, NaNs ignored (they compare false); minus infinity for
// an empty or all-NaN row.
float row_max_serial(std::span<const float> logits) {
  const float ninf = -std::numeric_limits<float>::infinity();
  F8 a = {ninf, ninf, ninf, ninf, ninf, ninf, ninf, ninf};
  F8 b = a;
  const float* p = logits.data();
  const std::size_t n = logits.size();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    F8 x, y;
    std::memcpy(&x, p + i, sizeof x);
    std::memcpy(&y, p + i + 8, sizeof y);
    a = x > a ? x : a;
    b = y > b ? y : b;
  }
  float m = ninf;
  for (int j = 0; j < 8; ++j) {
    m = a[j] > m ? a[j] : m;
    m = b[j] > m ? b[j] : m;
  }
  for (; i < n; ++i) m = p[i] > m ? p[i] : m;
  return m;
}

// A whole row's passes on the worker pool are cut into this many stretches,
// whatever the thread count, so that sums over them come out the same.
constexpr std::size_t kRowStretches = 16;
// Rows shorter than this are passed over on the calling thread.
constexpr std::size_t kParallelRow = 16384;

// Stretch k of kRowStretches of a row of `size` entries: its first index, a
// multiple of 32, and its end.
std::pair<std::size_t, std::size_t> row_stretch(std::size_t size, std::size_t k) {
  const std::size_t step = ((size + kRowStretches - 1) / kRowStretches + 31) / 32 * 32;
  return {std::min(size, k * step), std::min(size, (k + 1) * step)};
}

// Every how manyth logit a row's sample holds (a row's summary holds the same).
constexpr std::size_t kSampleStride = kRowSampleStride;

// Copies logits 0, 32, 64, ... of the row to samples[0, 1, 2, ...].
void sample_row(std::span<const float> logits, float* samples) {
  for (std::size_t i = 0; i < logits.size(); i += kSampleStride) samples[i / kSampleStride] = logits[i];
}

// row_max_serial of the row, its stretches on the worker pool for a long
// row (the largest of the stretches' maxima is the same value); with
// `samples`, every 32nd logit copied there on the way (the stretches start
// at multiples of 32).
float row_max(std::span<const float> logits, float* samples = nullptr) {
  if (logits.size() < kParallelRow) {
    if (samples) sample_row(logits, samples);
    return row_max_serial(logits);
  }
  std::array<float, kRowStretches> part;
  parallel_for(kRowStretches, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const auto [lo, hi] = row_stretch(logits.size(), k);
      part[k] = row_max_serial(logits.subspan(lo, hi - lo));
      if (samples) sample_row(logits.subspan(lo, hi - lo), samples + lo / kSampleStride);
    }
  });
  float m = -std::numeric_limits<float>::infinity();
  for (float v : part) m = v > m ? v : m;
  return m;
}

// For each 8-bit lane mask, the set lanes first, in order: packs the
// chosen lanes of a vector to its front with one permute.
constexpr std::array<std::array<std::int32_t, 8>, 256> kPackOrder = [] {
  std::array<std::array<std::int32_t, 8>, 256> t{};
  for (std::size_t mask = 0; mask < 256; ++mask) {
    std::size_t n = 0;
    for (std::int32_t lane = 0; lane < 8; ++lane)
      if (mask >> lane & 1) t[mask][n++] = lane;
  }
  return t;
}();

// Grows a scratch buffer to at least n entries; it never shrinks.
template <class T>
T* at_least(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
  return v.data();
}

// Candidates are ordered by their 64-bit keys (1.0f's bits - the weight's
// bits) << 32 | id: weights in (0, 1] (every candidate's exp of an exponent
// in (-20, 0]) give high halves below 2^28, and the ids make every key
// distinct, so the sorted order is the one order of the candidates however
// the work is cut up. The keys are sorted in two steps: a stable scatter
// into buckets by the top 10 bits of the high half (1024 buckets, 32 per
// binade of weights), every part of the row writing its own stretch of each
// bucket; then each bucket on its own, in the caches of one thread: by the
// next bits of the high half into runs of a few keys, each run by
// comparison.
constexpr std::uint32_t kOne = 0x3F800000u;  // the bits of 1.0f
constexpr int kBucketShift = 32 + 18;
constexpr std::size_t kBuckets = std::size_t{1} << 10;
// Runs of keys up to this many are sorted by insertion.
constexpr std::size_t kInsertionSort = 16;
// Most bits of a bucket's own scatter.
constexpr int kMaxSubBits = 12;
// Runs of keys from this many on are sorted by radix.
constexpr std::size_t kRadixRun = 1024;

// Where a bucket's keys are (Buckets): apart in the parts' rooms, together
// at the bucket's positions, or sorted into the list.
constexpr std::uint8_t kApart = 0, kTogether = 1, kSorted = 2;

std::uint64_t candidate_key(const Candidate& c) {
  return static_cast<std::uint64_t>(kOne - std::bit_cast<std::uint32_t>(c.weight)) << 32 | c.token;
}

Candidate key_candidate(std::uint64_t key) {
  return Candidate{key & 0xFFFFFFFFu, std::bit_cast<float>(kOne - static_cast<std::uint32_t>(key >> 32))};
}

std::size_t key_bucket(std::uint64_t key) { return static_cast<std::size_t>(key >> kBucketShift); }

// The work of a row is cut into parts, one loop index each, run on the
// worker pool: a part's survivors, keys and bucket counts stay in the part's
// own stretch of the scratch buffers.
struct Parts {
  std::size_t count = 1;
  std::size_t stride = 0;  // logits per part, a multiple of 8
};

Parts parts_of(std::size_t size) {
  Parts p;
  if (size >= 16384) p.count = std::clamp<std::size_t>(pool_threads(), 1, 16);
  p.stride = ((size + p.count - 1) / p.count + 7) / 8 * 8;
  return p;
}

// Sorts a few keys by insertion.
void insertion_sort(std::uint64_t* keys, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t k = keys[i];
    std::size_t j = i;
    for (; j > 0 && keys[j - 1] > k; --j) keys[j] = keys[j - 1];
    keys[j] = k;
  }
}

// Sorts n keys that differ only in the `bits` high-half bits above bit 32 and
// in their ids, and lie in id order among equal high halves, by a stable
// radix sort of those bits; `room` holds n keys.
void radix_sort_run(std::uint64_t* keys, std::uint64_t* room, std::size_t n, int bits) {
  constexpr int kDigit = 9;
  std::uint64_t* src = keys;
  std::uint64_t* dst = room;
  for (int low = 0; low < bits; low += kDigit) {
    std::array<std::uint32_t, std::size_t{1} << kDigit> at{};
    const auto digit = [low](std::uint64_t k) { return (k >> (32 + low)) & ((std::size_t{1} << kDigit) - 1); };
    for (std::size_t i = 0; i < n; ++i) ++at[digit(src[i])];
    if (at[digit(src[0])] == n) continue;  // one value: no pass
    std::uint32_t run = 0;
    for (std::uint32_t& c : at) {
      const std::uint32_t here = c;
      c = run;
      run += here;
    }
    for (std::size_t i = 0; i < n; ++i) dst[at[digit(src[i])]++] = src[i];
    std::swap(src, dst);
  }
  if (src != keys) std::memcpy(keys, src, n * sizeof(std::uint64_t));
}

// Sorts the n keys of one bucket and writes them as candidates to out: a
// scatter by the next bits of the high half into about as many runs as
// keys (in `tmp`), a sort of any run longer than kInsertionSort, then one
// insertion pass over the nearly sorted bucket.
void sort_bucket(std::uint64_t* keys, std::uint64_t* tmp, std::size_t n, Candidate* out) {
  if (n <= kInsertionSort) {
    insertion_sort(keys, n);
    for (std::size_t i = 0; i < n; ++i) out[i] = key_candidate(keys[i]);
    return;
  }
  const int bits = std::min(static_cast<int>(std::bit_width(n)), kMaxSubBits);
  const int shift = kBucketShift - bits;
  const std::size_t subs = std::size_t{1} << bits;
  std::array<std::uint32_t, (std::size_t{1} << kMaxSubBits) + 1> first;
  std::fill(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(subs) + 1, 0u);
  for (std::size_t i = 0; i < n; ++i) ++first[((keys[i] >> shift) & (subs - 1)) + 1];
  std::uint32_t longest = 0;
  for (std::size_t v = 1; v <= subs; ++v) {
    longest = std::max(longest, first[v]);
    first[v] += first[v - 1];
  }
  // `first` becomes each run's end as the keys go out.
  for (std::size_t i = 0; i < n; ++i) tmp[first[(keys[i] >> shift) & (subs - 1)]++] = keys[i];
  // A long run (weights that share most of their bits) by the radix sort of
  // the bits below, with the bucket's source as its room; already sorted
  // ones (equal weights in id order) as they are.
  if (longest > kInsertionSort) {
    for (std::size_t v = 0, a = 0; v < subs; a = first[v], ++v) {
      const std::size_t len = first[v] - a;
      if (len <= kInsertionSort || std::is_sorted(tmp + a, tmp + first[v])) continue;
      if (len >= kRadixRun) {
        radix_sort_run(tmp + a, keys + a, len, shift - 32);
      } else {
        std::sort(tmp + a, tmp + first[v]);
      }
    }
  }
  insertion_sort(tmp, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = key_candidate(tmp[i]);
}

// Scatters the keys of the parts (part k holds sizes[k] keys from keys[k *
// stride], with its bucket counts at counts[k * kBuckets]) into `spare` by
// bucket, the parts in order within a bucket (a stable scatter: a bucket's
// keys stay in id order). firsts[v] becomes bucket v's first position,
// firsts[kBuckets] = n.
void scatter_keys(const std::uint64_t* keys, std::uint64_t* spare, const Parts& parts, const std::size_t* sizes,
                  std::uint32_t* counts, std::uint32_t* firsts) {
  std::uint32_t run = 0;
  for (std::size_t v = 0; v < kBuckets; ++v) {
    firsts[v] = run;
    for (std::size_t k = 0; k < parts.count; ++k) {
      const std::uint32_t here = counts[k * kBuckets + v];
      counts[k * kBuckets + v] = run;
      run += here;
    }
  }
  firsts[kBuckets] = run;
  parallel_for(parts.count, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      std::uint32_t* c = counts + k * kBuckets;
      const std::uint64_t* src = keys + k * parts.stride;
      const std::size_t n = sizes[k];
      // Each write asks for the next line of its bucket's stretch: after a
      // decode step the room is out of the caches, and the buckets' writes
      // would otherwise wait for their lines one at a time.
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t* at = spare + c[key_bucket(src[i])]++;
        *at = src[i];
        __builtin_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(at) + 64), 1);
      }
    }
  });
}

// A part's keys (n from `keys`, with their bucket counts `count`) into its
// room by bucket: bucket v from start[v], the keys in id order.
void part_into_buckets(const std::uint64_t* keys, std::size_t n, const std::uint32_t* count, std::uint32_t* start,
                       std::uint64_t* room) {
  std::array<std::uint32_t, kBuckets> at;
  std::uint32_t next = 0;
  for (std::size_t v = 0; v < kBuckets; ++v) {
    start[v] = at[v] = next;
    next += count[v];
  }
  // Each write asks for the next line of its bucket's stretch: the room is
  // out of the caches after a decode step, and the buckets' writes would
  // otherwise wait for their lines one at a time.
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t* to = room + at[key_bucket(keys[i])]++;
    *to = keys[i];
    __builtin_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(to) + 64), 1);
  }
}

// Sorts every bucket of the scattered keys in `spare` into candidate order
// and writes them as candidates to out[0, n); `room` (n keys) is the radix
// sort's room.
void sort_buckets(std::uint64_t* spare, std::uint64_t* room, const Parts& parts, const std::uint32_t* firsts,
                  std::size_t n, Candidate* out) {
  // Task k takes the buckets that start in its even share of the positions.
  const std::size_t even = (n + parts.count - 1) / parts.count;
  parallel_for(parts.count, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const std::uint32_t lo = static_cast<std::uint32_t>(std::min(n, k * even));
      const std::uint32_t hi = static_cast<std::uint32_t>(std::min(n, (k + 1) * even));
      std::size_t v = static_cast<std::size_t>(std::lower_bound(firsts, firsts + kBuckets, lo) - firsts);
      for (; v < kBuckets && firsts[v] < hi; ++v) {
        const std::size_t a = firsts[v], z = firsts[v + 1];
        sort_bucket(spare + a, room + a, z - a, out + a);
      }
    }
  });
}

// A margin on logits wide enough that two logits further apart than it never
// get equal weights: the rounding of x - m and of the division stays far below
// it for every x that survives the floor (|x - m| <= 21 temp).
float tie_margin(float m, float temp) { return 1e-5f * (22.0f * temp + 2.0f * std::fabs(m) + 1.0f); }

// Weighs the entries of `pool` that hold a logit in `weight`, in place, and
// drops those under the e^-20 cut. Returns the new count.
std::size_t weigh_pool(Candidate* pool, std::size_t n, float m, float temp) {
  std::size_t k = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const float e = (pool[j].weight - m) / temp;
    if (e > -20.0f) pool[k++] = Candidate{pool[j].token, weight_exp(e)};
  }
  return k;
}

// The best top_k candidates in candidate order, weighing only the logits that
// can be among them: a running threshold at the top_k-th largest logit seen
// (less the tie margin) decides which logits are kept for weighing.
std::span<const Candidate> best_k(std::span<const float> logits, float m, float floor, float temp, std::size_t k,
                                  SamplerScratch& sc) {
  Candidate* pool = at_least(sc.spare, logits.size());
  const float margin = tie_margin(m, temp);
  float admit = floor;
  std::size_t cap = std::max<std::size_t>(4 * k, 4096);
  std::size_t c = 0;
  const auto by_logit = [](const Candidate& a, const Candidate& b) { return a.weight > b.weight; };
  const std::size_t size = logits.size();
  const float* p = logits.data();
  for (std::size_t b = 0; b < size; b += 8) {
    const std::size_t end = std::min(size, b + 8);
    if (end - b == 8) {  // a block wholly under the threshold is passed over
      F8 x;
      std::memcpy(&x, p + b, sizeof x);
      const F8 admit8 = {admit, admit, admit, admit, admit, admit, admit, admit};
      const I8 pass = x >= admit8;
      if (!any_lane(pass)) continue;
    }
    for (std::size_t i = b; i < end; ++i) {
      const float x = p[i];
      if (!(x >= admit)) continue;
      pool[c++] = Candidate{i, x};
      if (c < cap) continue;
      std::nth_element(pool, pool + (k - 1), pool + c, by_logit);
      admit = std::max(admit, pool[k - 1].weight - margin);
      c = static_cast<std::size_t>(
          std::remove_if(pool, pool + c, [admit](const Candidate& t) { return !(t.weight >= admit); }) - pool);
      if (c > cap / 2) cap *= 2;
    }
  }
  c = weigh_pool(pool, c, m, temp);
  if (c > k) {
    std::nth_element(pool, pool + k, pool + c, candidate_before);
    c = k;
  }
  std::sort(pool, pool + c, candidate_before);
  return {pool, c};
}

// The candidate list before the top_p cut and the min_p floor, in candidate
// order. A split list holds only the survivors at or above a head logit;
// `tail_max` is then the largest logit of the survivors left out (minus
// infinity when none was).
struct Ordered {
  std::span<const Candidate> list;
  bool split = false;
  // Only counted into buckets (sc.bucket_firsts), each part's keys by
  // bucket in its own room (sc.keys_apart); see Buckets.
  bool buckets = false;
  Parts parts;  // the row's parts
  float tail_max = -std::numeric_limits<float>::infinity();
};

// A logit under which the weights of a flat row are expected to leave the
// sum of all weights unchanged: each lies under half a unit in the last place
// of that sum, so adding them after the rest changes no running sum. The sum
// is estimated from below: the weights of the logits near the best exactly,
// the rest from every 32nd logit. None when the bound does not help. The
// estimate only chooses; what is left out is checked after the sort.
std::optional<float> head_logit(std::span<const float> logits, const float* sampled, float m, float floor,
                                float temp, SamplerScratch& sc) {
  constexpr std::size_t kStride = kSampleStride;
  const float near = m + temp * -4.0f;
  const float* p = logits.data();
  const std::size_t size = logits.size();
  // The sampled logits (every 32nd, copied out by row_max) on the calling
  // thread: their counts between the floor and `near` and at or above it
  // first, which settle most rows without a weight; then the exponents of
  // both sets packed apart (`near` ones from the back) and weighed eight at
  // a time.
  const std::size_t samples = (size + kStride - 1) / kStride;
  float* ex = at_least(sc.exps, samples);
  float* w = at_least(sc.weights, samples);
  std::size_t seen = 0, high = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const float x = sampled[i];
    seen += x >= floor && x < near;
    high += x >= near;
  }
  // Only a row with many survivors gains from the split, and only when its
  // head is not most of it (then it would leave out little, and weighing
  // the head here would cost about what it saves): judged first from the
  // sampled logits at or above `near`, then from the head the sample alone
  // would give.
  if (seen * kStride < 8192) return std::nullopt;
  if (2 * high * kStride > size) return std::nullopt;
  std::size_t lo = 0, hi = samples;
  for (std::size_t i = 0; i < samples; ++i) {
    const float x = sampled[i];
    if (x >= near)
      ex[--hi] = (x - m) / temp;
    else if (x >= floor)
      ex[lo++] = (x - m) / temp;
  }
  weight_exps(ex, w, lo);
  weight_exps(ex + hi, w + hi, samples - hi);
  double rest = 0.0, hot = 0.0;
  for (std::size_t i = 0; i < lo; ++i) rest += static_cast<double>(w[i]);
  for (std::size_t i = hi; i < samples; ++i) hot += static_cast<double>(w[i]);
  const auto head_at = [&](double top) {
    const double low = std::max(1.0, 0.999 * top + 0.8 * kStride * rest);
    const double bound = std::ldexp(1.0, std::ilogb(low) - 24) / 1.01;
    return m + temp * static_cast<float>(std::log(bound));
  };
  const float guess = head_at(kStride * hot);
  std::size_t in_guess = 0;
  for (std::size_t i = 0; i < samples; ++i) in_guess += sampled[i] >= guess;
  if (2 * in_guess * kStride > size) return std::nullopt;
  // The weights of every logit at or above `near`, per stretch of the row
  // (on the worker pool for a long row, the sums then added in stretch
  // order).
  std::array<double, kRowStretches> tops{};
  const std::size_t count = size < kParallelRow ? 1 : kRowStretches;
  const auto head_stretch = [&](std::size_t from, std::size_t to, double& out) {
    const F8 near8 = {near, near, near, near, near, near, near, near};
    std::size_t b = from;
    for (; b + 8 <= to; b += 8) {
      F8 x;
      std::memcpy(&x, p + b, sizeof x);
      const I8 pass = x >= near8;
      if (!any_lane(pass)) continue;
      for (int j = 0; j < 8; ++j)
        if (pass[j]) out += std::exp(static_cast<double>((x[j] - m) / temp));
    }
    for (; b < to; ++b)
      if (p[b] >= near) out += std::exp(static_cast<double>((p[b] - m) / temp));
  };
  if (count == 1) {
    head_stretch(0, size, tops[0]);
  } else {
    parallel_for(count, 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        const auto [from, to] = row_stretch(size, k);
        head_stretch(from, to, tops[k]);
      }
    });
  }
  double top = 0.0;
  for (std::size_t k = 0; k < count; ++k) top += tops[k];
  const float x = head_at(top);
  if (x > floor) return x;
  return std::nullopt;
}

Ordered ordered_candidates(const Sampler& s, std::span<const float> logits, float m, const float* samples,
                           SamplerScratch& sc, bool allow_split, bool buckets_only = false) {
  const float temp = s.temp;
  const float floor = m + temp * -21.0f;
  if (s.top_k > 0 && s.top_k < logits.size()) {
    Ordered best;
    best.list = best_k(logits, m, floor, temp, s.top_k, sc);
    return best;
  }

  float admit = floor;
  std::optional<float> tau;
  if (s.min_p > 0.0f && s.top_p >= 1.0f) {
    // With top_p 1 the cut only drops a tail whose weights leave the running
    // sum unchanged: each is at most half an ulp of the sum, so at most
    // sum * 2^-24 <= size * 2^-24 (a float sum of n weights up to 1 stays
    // at most n). When the
    // min_p floor lies above that, the list is exactly the weights at or
    // above the floor, and only logits near or above it need weighing.
    const float t = std::pow(s.min_p, 1.0f / temp);
    if (t > static_cast<float>(logits.size()) * 0x1p-24f) {
      tau = t;
      admit = std::max(floor, m + temp * (std::log(t) - 1e-3f) - tie_margin(m, temp));
    }
  }
  Ordered out;
  // A flat row: only its head is weighed and sorted; the caller checks that
  // the rest could not have changed the sums and falls back when it could.
  // With top_p at most 1 the cut then lies inside the head.
  if (allow_split && !tau && s.top_p <= 1.0f) {
    if (auto head = head_logit(logits, samples, m, floor, temp, sc)) {
      out.split = true;
      admit = *head;
    }
  }
  // Each part of the row: the exponents of its survivors first, eight at a
  // time and stored without a branch per logit (about half of a flat row
  // survives), then their exponentials, keys and digit counts. Blocks of
  // eight logits that all fall under the floor are passed over (most of a
  // trained model's row).
  const std::size_t size = logits.size();
  const Parts parts = out.parts = parts_of(size);
  Candidate* list = at_least(sc.list, parts.count * parts.stride);
  std::uint64_t* keys = at_least(sc.keys, parts.count * parts.stride);
  std::uint64_t* spare = at_least(sc.keys_spare, size);
  std::uint32_t* counts = at_least(sc.digit_counts, parts.count * kBuckets);
  std::uint32_t* firsts = at_least(sc.bucket_firsts, kBuckets + 1);
  std::size_t* sizes = at_least(sc.part_sizes, parts.count);
  float* tails = at_least(sc.part_tails, parts.count);
  // A list that stays in buckets: each part's keys by bucket in its own
  // room, while they are in its caches.
  std::uint64_t* apart = buckets_only ? at_least(sc.keys_apart, parts.count * parts.stride) : nullptr;
  std::uint32_t* starts = buckets_only ? at_least(sc.part_starts, parts.count * kBuckets) : nullptr;
  const float* p = logits.data();
  const float ninf = -std::numeric_limits<float>::infinity();
  const bool split = out.split;
  // A part goes in tiles of kTile logits: a tile's survivors packed to
  // buffers on the stack (eight lanes of room past the tile for the last
  // packed store), weighed there and written out as keys.
  constexpr std::size_t kTile = 1024;
  const auto survivors = [&](std::size_t k) {
    const auto splat = [](float v) { return F8{v, v, v, v, v, v, v, v}; };
    const F8 admit8 = splat(admit), m8 = splat(m), temp8 = splat(temp), ninf8 = splat(ninf);
    // The largest logit under the head; it counts only at or above the
    // floor.
    F8 tail8 = ninf8;
    const std::size_t lo = std::min(size, k * parts.stride), hi = std::min(size, lo + parts.stride);
    const float* const row = p;
    const bool track_tail = split;
    alignas(32) std::uint32_t id[kTile + 8];
    alignas(32) float ex[kTile + 8];
    alignas(32) float w[kTile + 8];
    std::uint32_t* const count = counts + k * kBuckets;
    std::fill(count, count + kBuckets, 0u);
    std::uint64_t* const key = keys + k * parts.stride;
    const bool floored = tau.has_value();
    const float floor_weight = tau.value_or(0.0f);
    std::size_t kept = 0;
    for (std::size_t from = lo; from < hi; from += kTile) {
      const std::size_t to = std::min(hi, from + kTile);
      std::size_t c = 0;
      std::size_t b = from;
      for (; b + 8 <= to; b += 8) {
        F8 x;
        std::memcpy(&x, row + b, sizeof x);
        const I8 pass = x >= admit8;
        if (track_tail) {
          const F8 under = x < admit8 ? x : ninf8;
          tail8 = under > tail8 ? under : tail8;
        }
        const int lanes = _mm256_movemask_ps(std::bit_cast<__m256>(pass));
        if (lanes == 0) continue;
        const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(b)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        if (lanes == 0xFF) {  // all eight survive (most of a flat row): nothing to pack
          std::memcpy(ex + c, &x, sizeof x);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(id + c), at);
          c += 8;
          continue;
        }
        const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPackOrder[lanes].data()));
        _mm256_storeu_ps(ex + c, _mm256_permutevar8x32_ps(std::bit_cast<__m256>(x), order));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(id + c), _mm256_permutevar8x32_epi32(at, order));
        c += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(lanes)));
      }
      for (; b < to; ++b) {
        const float x = row[b];
        if (track_tail && x < admit && x > tail8[0]) tail8[0] = x;
        id[c] = static_cast<std::uint32_t>(b);
        ex[c] = x;
        c += x >= admit;
      }
      // The packed logits' exponents and weights eight at a time, then keys
      // and bucket counts of those above the e^-20 cut (and the min_p floor).
      std::size_t j = 0;
      for (; j + 8 <= c; j += 8) {
        F8 x;
        std::memcpy(&x, ex + j, sizeof x);
        const F8 e = (x - m8) / temp8;
        std::memcpy(ex + j, &e, sizeof e);
      }
      for (; j < c; ++j) ex[j] = (ex[j] - m) / temp;
      weight_exps(ex, w, c);
      // Eight at a time where all eight are kept (most of a flat row): the
      // keys made in vectors (the weights' high halves interleaved with the
      // ids), their buckets counted one by one.
      const __m256 cut8 = _mm256_set1_ps(-20.0f), floor8 = _mm256_set1_ps(floor_weight);
      const __m256i one8 = _mm256_set1_epi32(static_cast<int>(kOne));
      for (j = 0; j + 8 <= c; j += 8) {
        const __m256 e8 = _mm256_load_ps(ex + j), w8 = _mm256_load_ps(w + j);
        __m256 keep8 = _mm256_cmp_ps(e8, cut8, _CMP_GT_OQ);
        if (floored) keep8 = _mm256_and_ps(keep8, _mm256_cmp_ps(w8, floor8, _CMP_GE_OQ));
        if (_mm256_movemask_ps(keep8) != 0xFF) break;
        const __m256i high = _mm256_sub_epi32(one8, _mm256_castps_si256(w8));
        const __m256i ids = _mm256_load_si256(reinterpret_cast<const __m256i*>(id + j));
        const __m256i a = _mm256_unpacklo_epi32(ids, high), b = _mm256_unpackhi_epi32(ids, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(key + kept), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(key + kept + 4), _mm256_permute2x128_si256(a, b, 0x31));
        alignas(32) std::uint32_t bucket[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bucket), _mm256_srli_epi32(high, kBucketShift - 32));
        for (const std::uint32_t v : bucket) ++count[v];
        // The key room is cold after a decode step: its lines asked for
        // eight ahead.
        __builtin_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(key + kept) + 512), 1);
        kept += 8;
      }
      for (; j < c; ++j) {
        // A NaN exponent (an infinite maximum) is no candidate; its key
        // names no bucket.
        const bool keep = ex[j] > -20.0f && (!floored || w[j] >= floor_weight);
        const std::uint64_t kj = candidate_key(Candidate{id[j], w[j]});
        key[kept] = kj;
        count[keep ? key_bucket(kj) : 0] += keep;
        kept += keep;
      }
    }
    float tail = ninf;
    for (int j = 0; j < 8; ++j) tail = std::max(tail, tail8[j]);
    if (!(tail >= floor)) tail = ninf;
    sizes[k] = kept;
    tails[k] = tail;
    if (apart) part_into_buckets(key, kept, count, starts + k * kBuckets, apart + k * parts.stride);
  };
  parallel_for(parts.count, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) survivors(k);
  });
  std::size_t n = 0;
  for (std::size_t k = 0; k < parts.count; ++k) {
    n += sizes[k];
    out.tail_max = std::max(out.tail_max, tails[k]);
  }
  if (n >= 512 && !buckets_only) {
    scatter_keys(keys, spare, parts, sizes, counts, firsts);
    sort_buckets(spare, keys, parts, firsts, n, list);
  } else if (n >= 512) {
    // Left in the parts (plan_buckets puts them into buckets); the
    // buckets' first positions from their counts.
    out.buckets = true;
    std::uint32_t run = 0;
    for (std::size_t v = 0; v < kBuckets; ++v) {
      firsts[v] = run;
      for (std::size_t k = 0; k < parts.count; ++k) run += counts[k * kBuckets + v];
    }
    firsts[kBuckets] = run;
    std::uint8_t* state = at_least(sc.bucket_state, kBuckets);
    std::fill(state, state + kBuckets, kApart);
  } else {
    std::size_t at = 0;
    for (std::size_t k = 0; k < parts.count; ++k)
      for (std::size_t i = 0; i < sizes[k]; ++i) list[at++] = key_candidate(keys[k * parts.stride + i]);
    std::sort(list, list + n, candidate_before);
  }
  out.list = {list, n};
  return out;
}

// Whether the survivors a split left out would have changed nothing: each of
// their weights (at most that of the largest logit left out, with room for
// the exponential's rounding) lies under half a unit in the last place of
// the head's sum, so adding them after it leaves every running sum as it is,
// and under the head's smallest weight, so they would all have sorted after
// the head. The top_p cut and the draw then stay inside the head.
bool tail_changes_nothing(float tail_max, float smallest, float total, float m, float temp) {
  if (tail_max == -std::numeric_limits<float>::infinity()) return true;
  if (!(smallest > 0.0f) || !(total > 0.0f)) return false;
  const float e = (tail_max - m) / temp;
  const double bound = std::exp(static_cast<double>(e)) * (1.0 + 1e-6);
  const double half_ulp = std::ldexp(1.0, std::ilogb(total) - 24);
  return bound < half_ulp && bound < static_cast<double>(smallest);
}

// The running weight sums of a list, in a scratch buffer.
float* running_sums(std::span<const Candidate> list, SamplerScratch& sc) {
  float* sums = at_least(sc.sums, list.size());
  float run = 0.0f;
  for (std::size_t k = 0; k < list.size(); ++k) {
    run += list[k].weight;
    sums[k] = run;
  }
  return sums;
}

// ---- The draw over a list kept in buckets.
//
// A float sum whose running value stays within one binade [2^E, 2^(E+1))
// lies on the grid of its unit in the last place g = 2^(E-23); adding a
// weight w moves it by g times w/g rounded to the nearest integer, whatever
// the sum was, unless w/g lies exactly halfway (then the sum's last bit
// decides). So the weights of a bucket can be added in any order when no
// weight lies halfway and the sum stays inside its binade: only the buckets
// where that fails, and those where a cut or the draw ends, are sorted.
// Subtraction (the draw's walk) goes the same way while the remainder stays
// inside its binade.

float key_weight(std::uint64_t key) { return std::bit_cast<float>(kOne - static_cast<std::uint32_t>(key >> 32)); }

// The grid of a positive normal float (its unit in the last place); 0 for a
// value too small to take a grid from.
float grid_of(float x) {
  if (!(x >= 0x1p-100f)) return 0.0f;
  if (!(x <= std::numeric_limits<float>::max())) return std::ldexp(1.0f, std::ilogb(x) - 23);
  // 2^(ilogb(x) - 23) from the exponent bits (a normal float either way).
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(x) & 0x7F800000u) - (23u << 23));
}

// A bucket's weights in no steps of a grid.
constexpr std::uint64_t kNoSteps = ~std::uint64_t{0};

// The sum of the n weights of `keys` in steps of each of G grids, each
// weight rounded to the nearest step; none for a grid where one lies
// exactly halfway or a single one spans 2^24 steps. One pass over the keys
// serves every grid.
template <std::size_t G>
std::array<std::optional<std::uint64_t>, G> grid_steps_of(const std::uint64_t* keys, std::size_t n,
                                                          std::array<float, G> grid) {
  const __m256 wide8 = _mm256_set1_ps(0x1p24f), half8 = _mm256_set1_ps(0.5f);
  const __m256i one = _mm256_set1_epi32(static_cast<int>(kOne));
  const __m256i low_half = _mm256_setr_epi32(1, 3, 5, 7, 0, 0, 0, 0), high_half = _mm256_setr_epi32(0, 0, 0, 0, 1, 3, 5, 7);
  std::array<float, G> scale;
  __m256 scale8[G], refused[G];
  __m256i lanes[G];
  std::array<bool, G> none{};
  for (std::size_t g = 0; g < G; ++g) {
    scale[g] = 1.0f / grid[g];  // a power of two: exact
    scale8[g] = _mm256_set1_ps(scale[g]);
    refused[g] = _mm256_setzero_ps();
    lanes[g] = _mm256_setzero_si256();
  }
  std::size_t i = 0;
  for (std::size_t round = 1; i + 8 <= n; i += 8, ++round) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i + 4));
    const __m256i hi = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, low_half),
                                          _mm256_permutevar8x32_epi32(b, high_half), 0xF0);
    const __m256 w = _mm256_castsi256_ps(_mm256_sub_epi32(one, hi));
    for (std::size_t g = 0; g < G; ++g) {
      const __m256 x = _mm256_mul_ps(w, scale8[g]);
      const __m256 q = _mm256_floor_ps(x);
      const __m256 r = _mm256_sub_ps(x, q);
      refused[g] = _mm256_or_ps(refused[g], _mm256_or_ps(_mm256_cmp_ps(x, wide8, _CMP_NLT_UQ), _mm256_cmp_ps(r, half8, _CMP_EQ_OQ)));
      const __m256i up = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cmp_ps(r, half8, _CMP_GT_OQ)), 31);
      lanes[g] = _mm256_add_epi32(lanes[g], _mm256_add_epi32(_mm256_cvttps_epi32(q), up));
    }
    if (round % 64 == 0) {
      for (std::size_t g = 0; g < G; ++g) {
        const __m256i past = _mm256_cmpgt_epi32(lanes[g], _mm256_set1_epi32((1 << 24) - 1));
        none[g] = none[g] || _mm256_movemask_ps(refused[g]) != 0 || _mm256_movemask_ps(_mm256_castsi256_ps(past)) != 0;
      }
      if (std::all_of(none.begin(), none.end(), [](bool x) { return x; })) return {};
    }
  }
  std::array<std::optional<std::uint64_t>, G> out;
  for (std::size_t g = 0; g < G; ++g) {
    if (none[g] || _mm256_movemask_ps(refused[g]) != 0) continue;
    alignas(32) std::uint32_t sum[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sum), lanes[g]);
    std::uint64_t steps = 0;
    for (const std::uint32_t v : sum) steps += v;
    bool ok = true;
    for (std::size_t j = i; j < n && ok; ++j) {
      const float x = key_weight(keys[j]) * scale[g];
      const float q = std::floor(x);
      const float r = x - q;
      ok = x < 0x1p24f && r != 0.5f;
      if (ok) steps += static_cast<std::uint64_t>(q) + (r > 0.5f);
    }
    if (ok) out[g] = steps;
  }
  return out;
}

std::optional<std::uint64_t> grid_steps(const std::uint64_t* keys, std::size_t n, float grid) {
  return grid_steps_of<1>(keys, n, {grid})[0];
}

// A list in buckets: bucket v holds positions [firsts[v], firsts[v + 1]) of
// the candidate order. Its keys lie apart, in id order, one stretch in each
// part's room (`apart`, part k's from k * stride, bucket by bucket); they
// are copied together to their positions in `keys` before the bucket is
// summed one weight at a time or sorted into `list`.
struct Buckets {
  const std::uint32_t* firsts = nullptr;
  const std::uint64_t* apart = nullptr;
  std::size_t stride = 0, parts = 1;
  const std::uint32_t* counts = nullptr;  // part k's keys in bucket v: counts[k * kBuckets + v]
  const std::uint32_t* starts = nullptr;  // where they start in part k's room, the same way
  const std::size_t* sizes = nullptr;     // part k's keys in all
  std::uint64_t* keys = nullptr;
  std::uint64_t* room = nullptr;  // the sort's room, as long as the list
  Candidate* list = nullptr;
  std::uint8_t* state = nullptr;  // kApart, kTogether or kSorted per bucket
  float* ends = nullptr;          // the running sum after each bucket
  // The grids the running sum and the draw's remainder are expected to have
  // at each bucket, and the bucket's weights in steps of them (kNoSteps
  // when they have none).
  const float* run_grid = nullptr;
  const float* walk_grid = nullptr;
  const std::uint64_t* run_steps = nullptr;
  const std::uint64_t* walk_steps = nullptr;

  std::size_t size(std::size_t v) const { return firsts[v + 1] - firsts[v]; }
  // Bucket v's keys at its positions, the parts in order (so in id order).
  void together(std::size_t v) {
    if (state[v] != kApart) return;
    std::uint64_t* at = keys + firsts[v];
    for (std::size_t k = 0; k < parts; ++k) {
      const std::uint32_t c = counts[k * kBuckets + v];
      if (c != 0) std::memcpy(at, apart + k * stride + starts[k * kBuckets + v], c * sizeof(std::uint64_t));
      at += c;
    }
    state[v] = kTogether;
  }
  const Candidate* sort(std::size_t v) {
    const std::size_t a = firsts[v];
    together(v);
    if (state[v] != kSorted) sort_bucket(keys + a, room + a, size(v), list + a);
    state[v] = kSorted;
    return list + a;
  }
  // The bucket holding position i (i < the list's length).
  std::size_t bucket_of(std::size_t i) const {
    return static_cast<std::size_t>(std::upper_bound(firsts, firsts + kBuckets + 1, i) - firsts) - 1;
  }
  // Bucket v's weights in steps of grid g: the planned sum when it was
  // worked out for g (whether the bucket was sorted since or not), else
  // none for a bucket already sorted (its keys served as the sort's room;
  // the caller then goes through the sorted weights).
  std::optional<std::uint64_t> steps(std::size_t v, float g, bool walk) {
    const float* grid = walk ? walk_grid : run_grid;
    if (grid[v] == g) {
      const std::uint64_t planned = (walk ? walk_steps : run_steps)[v];
      if (planned == kNoSteps) return std::nullopt;
      return planned;
    }
    if (state[v] == kSorted) return std::nullopt;
    together(v);
    return grid_steps(keys + firsts[v], size(v), g);
  }
};

// The draw's point in [0, 1) from the generator's next state.
float point_of(std::uint64_t x) { return static_cast<float>(x >> 40) * 0x1p-24f; }

// Each bucket's weights in a part's room (as part_into_buckets left them)
// in steps of its planned grids (`run_grid`, `walk_grid`; 0 for none) into
// `run` and `walk`: grid_steps' sums, kNoSteps where it gives none or the
// grid is 0.
void part_steps(const std::uint64_t* room, const std::uint32_t* count, const std::uint32_t* start,
                const float* run_grid, const float* walk_grid, std::uint64_t* run, std::uint64_t* walk) {
  for (std::size_t v = 0; v < kBuckets; ++v) {
    run[v] = walk[v] = kNoSteps;
    const std::uint64_t* k = room + start[v];
    const std::size_t c = count[v];
    if (c == 0) {
      run[v] = walk[v] = 0;
    } else if (run_grid[v] > 0.0f && walk_grid[v] > 0.0f) {
      const auto both = grid_steps_of<2>(k, c, {run_grid[v], walk_grid[v]});
      run[v] = both[0].value_or(kNoSteps);
      walk[v] = both[1].value_or(kNoSteps);
    } else if (run_grid[v] > 0.0f) {
      run[v] = grid_steps(k, c, run_grid[v]).value_or(kNoSteps);
    } else if (walk_grid[v] > 0.0f) {
      walk[v] = grid_steps(k, c, walk_grid[v]).value_or(kNoSteps);
    }
  }
}

// Plans a list in buckets: the grids planned from an estimate of the
// running sums (each bucket's count times the middle of its weights) and
// the draw the generator will make; then each bucket's weights in steps of
// those grids, part by part in the parts' rooms (the parts on the worker
// pool), added up per bucket; then the
// buckets the sums, the cuts and the walk are expected to go through one
// weight at a time (no step sum, or a binade change of the running sum or
// of the walk's remainder within them, the end of the walk or the top_p
// cut) are sorted, on the pool too, where the serial steps that follow
// would sort them (the same order either way). Every step sum is used only
// where the exact sums meet the grid planned for it; a bucket planned
// wrongly is summed where it is met, as without a plan.
void plan_buckets(Buckets& b, const Sampler& s, SamplerScratch& sc) {
  float* grids = at_least(sc.grids, 2 * kBuckets);
  std::uint64_t* sums = at_least(sc.grid_sums, 2 * kBuckets);
  double* before = at_least(sc.estimates, kBuckets + 1);
  double run = 0.0;
  for (std::size_t v = 0; v < kBuckets; ++v) {
    before[v] = run;
    const std::uint32_t top = static_cast<std::uint32_t>(v) << (kBucketShift - 32);
    const float hi = std::bit_cast<float>(kOne - top);
    const float lo = std::bit_cast<float>(kOne - (top + (std::uint32_t{1} << (kBucketShift - 32))));
    run += static_cast<double>(b.size(v)) * 0.5 * (static_cast<double>(lo) + static_cast<double>(hi));
  }
  before[kBuckets] = run;
  // The draw's total: the sum up to the top_p cut and the min_p floor.
  double drawn = run * std::min(1.0, static_cast<double>(s.top_p));
  if (s.min_p > 0.0f) {
    const float tau = std::pow(s.min_p, 1.0f / s.temp);
    if (tau > 0.0f && tau <= 1.0f) {
      const std::size_t v = std::min(kBuckets, key_bucket(candidate_key(Candidate{0, tau})) + 1);
      drawn = std::min(drawn, before[v]);
    }
  }
  std::uint64_t state = s.rng_state;
  const double t = static_cast<double>(point_of(xorshift_next(state))) * drawn;
  float* run_grid = grids;
  float* walk_grid = grids + kBuckets;
  for (std::size_t v = 0; v < kBuckets; ++v) {
    run_grid[v] = grid_of(static_cast<float>(before[v]));
    const double left = t - before[v];
    walk_grid[v] = left > 0.0 ? grid_of(static_cast<float>(left)) : 0.0f;
  }
  std::uint64_t* steps = at_least(sc.part_steps, b.parts * 2 * kBuckets);
  const auto part = [&](std::size_t k) {
    std::uint64_t* own = steps + k * 2 * kBuckets;
    part_steps(b.apart + k * b.stride, b.counts + k * kBuckets, b.starts + k * kBuckets, run_grid, walk_grid, own,
               own + kBuckets);
  };
  if (b.parts == 1) {
    part(0);
  } else {
    parallel_for(b.parts, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) part(k);
    });
  }
  std::uint64_t* run_steps = sums;
  std::uint64_t* walk_steps = sums + kBuckets;
  for (std::size_t v = 0; v < kBuckets; ++v) {
    std::uint64_t r = 0, w = 0;
    for (std::size_t k = 0; k < b.parts; ++k) {
      const std::uint64_t pr = steps[k * 2 * kBuckets + v], pw = steps[k * 2 * kBuckets + kBuckets + v];
      r = r == kNoSteps || pr == kNoSteps ? kNoSteps : r + pr;
      w = w == kNoSteps || pw == kNoSteps ? kNoSteps : w + pw;
    }
    run_steps[v] = run_grid[v] > 0.0f ? r : kNoSteps;
    walk_steps[v] = walk_grid[v] > 0.0f ? w : kNoSteps;
  }
  b.run_grid = run_grid;
  b.walk_grid = walk_grid;
  b.run_steps = run_steps;
  b.walk_steps = walk_steps;
  const double cut = before[kBuckets] * static_cast<double>(s.top_p);
  const auto one_at_a_time = [&](std::size_t v) {
    if (run_steps[v] == kNoSteps || grid_of(static_cast<float>(before[v + 1])) != run_grid[v]) return true;
    if (s.top_p < 1.0f && before[v] < cut && before[v + 1] >= cut) return true;
    if (!(t - before[v] > 0.0)) return false;  // past the walk's end
    const double left = t - before[v + 1];
    return walk_steps[v] == kNoSteps || !(left > 0.0) || grid_of(static_cast<float>(left)) != walk_grid[v];
  };
  std::uint32_t* sort = at_least(sc.to_sort, kBuckets);
  std::size_t sorts = 0;
  for (std::size_t v = 0; v < kBuckets; ++v)
    if (b.size(v) != 0 && one_at_a_time(v)) sort[sorts++] = static_cast<std::uint32_t>(v);
  // On one thread the serial steps sort them where they meet them.
  if (b.parts == 1 || sorts == 0) return;
  parallel_for(sorts, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) b.sort(sort[j]);
  });
}

// The running sum before position i, from the bucket sums.
float sum_before(Buckets& b, std::size_t i) {
  const std::size_t v = b.bucket_of(i);
  float run = v == 0 ? 0.0f : b.ends[v - 1];
  if (i == b.firsts[v]) return run;
  const Candidate* c = b.sort(v);
  for (std::size_t j = b.firsts[v]; j < i; ++j) run += c[j - b.firsts[v]].weight;
  return run;
}

// The running sums after every bucket, in b.ends; returns the total.
float bucket_sums(Buckets& b) {
  float run = 0.0f;
  for (std::size_t v = 0; v < kBuckets; ++v) {
    const std::size_t n = b.size(v);
    if (n != 0) {
      bool done = false;
      if (const float g = grid_of(run); g > 0.0f) {
        if (const auto steps = b.steps(v, g, false); steps && run / g + static_cast<float>(*steps) < 0x1p24f) {
          run += static_cast<float>(*steps) * g;
          done = true;
        }
      }
      if (!done) {
        const Candidate* c = b.sort(v);
        for (std::size_t j = 0; j < n; ++j) run += c[j].weight;
      }
    }
    b.ends[v] = run;
  }
  return run;
}

// The first position whose running sum reaches `cut`; `n` when none does.
std::size_t first_reaching(Buckets& b, std::size_t n, float cut) {
  for (std::size_t v = 0; v < kBuckets && b.firsts[v] < n; ++v) {
    if (!(b.ends[v] >= cut) || b.size(v) == 0) continue;
    float run = v == 0 ? 0.0f : b.ends[v - 1];
    const Candidate* c = b.sort(v);
    for (std::size_t j = 0; j < b.size(v); ++j) {
      run += c[j].weight;
      if (run >= cut) return std::min<std::size_t>(n, b.firsts[v] + j + 1);
    }
    return n;  // not reached: the bucket's sum said otherwise
  }
  return n;
}

// The draw's walk over the first n positions: the token where the
// remainder first falls below zero, else the last one.
std::uint64_t walk_buckets(Buckets& b, std::size_t n, float t) {
  for (std::size_t v = 0; v < kBuckets && b.firsts[v] < n; ++v) {
    const std::size_t a = b.firsts[v], z = std::min<std::size_t>(b.firsts[v + 1], n);
    if (z == a) continue;
    if (z == b.firsts[v + 1]) {
      if (const float g = grid_of(t); g > 0.0f) {
        // The remainder stays a grid step above its binade's floor.
        if (const auto steps = b.steps(v, g, true);
            steps && t / g - static_cast<float>(*steps) >= 0x1p23f + 1.0f) {
          t -= static_cast<float>(*steps) * g;
          continue;
        }
      }
    }
    const Candidate* c = b.sort(v);
    for (std::size_t j = 0; j < z - a; ++j) {
      t -= c[j].weight;
      if (t < 0.0f) return c[j].token;
    }
  }
  const std::size_t last = n - 1;
  const std::size_t v = b.bucket_of(last);
  return b.sort(v)[last - b.firsts[v]].token;
}

// The candidate set, in a scratch buffer, with the sum of its weights in
// list order (the draw's total).
struct Picked {
  std::span<const Candidate> list;
  float total = 0.0f;
};

// The cuts of an ordered list with its running sums: the top_p cut is the
// first position whose sum reaches top_p of the total (the sums never
// fall), the min_p floor keeps a prefix of the weight-ordered list, and the
// draw's total is the sum up to the last kept candidate.
Picked cut_list(const Sampler& s, std::span<const Candidate> all, const float* sums) {
  std::size_t n = all.size();
  if (n == 0) return {};
  const float cut = sums[n - 1] * s.top_p;
  n = std::min(n, static_cast<std::size_t>(std::lower_bound(sums, sums + n, cut) - sums) + 1);
  if (s.min_p > 0.0f) {
    const float tau = std::pow(s.min_p, 1.0f / s.temp);
    n = static_cast<std::size_t>(
        std::partition_point(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n),
                             [tau](const Candidate& c) { return c.weight >= tau; }) -
        all.begin());
  }
  return {all.first(n), n > 0 ? sums[n - 1] : 0.0f};
}

// The smallest weight of an ordered list: its last entry.
float smallest_weight(std::span<const Candidate> list) { return list.empty() ? 0.0f : list.back().weight; }

Picked candidates_in(const Sampler& s, std::span<const float> logits, SamplerScratch& sc) {
  const float* samples = at_least(sc.samples, logits.size() / kSampleStride + 1);
  const float m = row_max(logits, sc.samples.data());
  Ordered o = ordered_candidates(s, logits, m, samples, sc, true);
  float* sums = running_sums(o.list, sc);
  if (o.split && !tail_changes_nothing(o.tail_max, smallest_weight(o.list),
                                       o.list.empty() ? 0.0f : sums[o.list.size() - 1], m, s.temp)) {
    o = ordered_candidates(s, logits, m, samples, sc, false);
    sums = running_sums(o.list, sc);
  }
  return cut_list(s, o.list, sums);
}

// The draw's point in [0, 1); advances the generator once.
float draw_point(Sampler& s) { return point_of(xorshift_next(s.rng_state)); }

// A weighted pick with the list's total known.
const Candidate& draw_with_total(Sampler& s, std::span<const Candidate> candidates, float total) {
  float t = draw_point(s) * total;
  for (const Candidate& c : candidates) {
    t -= c.weight;
    if (t < 0.0f) return c;
  }
  return candidates.back();
}

// The smallest weight of a list in buckets: the largest key of its last
// bucket that holds any.
float smallest_weight(Buckets& b) {
  for (std::size_t v = kBuckets; v-- > 0;) {
    if (b.size(v) == 0) continue;
    if (b.state[v] == kSorted) return b.list[b.firsts[v + 1] - 1].weight;
    b.together(v);
    const std::uint64_t* k = b.keys + b.firsts[v];
    return key_weight(*std::max_element(k, k + b.size(v)));
  }
  return 0.0f;
}

// How many weights of a list in buckets reach tau (a prefix of the order):
// every part's keys counted where they lie.
std::size_t count_at_least(const Buckets& b, float tau) {
  std::size_t at_least = 0;
  for (std::size_t k = 0; k < b.parts; ++k) {
    const std::uint64_t* keys = b.apart + k * b.stride;
    for (std::size_t j = 0; j < b.sizes[k]; ++j) at_least += key_weight(keys[j]) >= tau;
  }
  return at_least;
}

// A step's draw from a row: the candidate set and one weighted pick, the
// same token as a draw over candidates_in's list. A long list stays in
// buckets: only the buckets that the sums, the cuts and the walk cannot
// take whole are sorted. None when no candidate survives (the generator
// then stays). With the row's summary its largest value and samples are
// taken from there.
std::optional<std::uint64_t> draw_from_row(Sampler& s, std::span<const float> logits, SamplerScratch& sc,
                                           const RowSummary* summary = nullptr) {
  float m = 0.0f;
  const float* samples = nullptr;
  if (summary) {
    m = summary->max;
    samples = summary->samples.data();
  } else {
    samples = at_least(sc.samples, logits.size() / kSampleStride + 1);
    m = row_max(logits, sc.samples.data());
  }
  const bool buckets = s.top_p <= 1.0f;
  Ordered o = ordered_candidates(s, logits, m, samples, sc, true, buckets);
  for (;;) {
    const std::size_t size = o.list.size();
    if (!o.buckets) {
      const float* sums = running_sums(o.list, sc);
      if (!o.split ||
          tail_changes_nothing(o.tail_max, smallest_weight(o.list), size == 0 ? 0.0f : sums[size - 1], m, s.temp)) {
        const Picked p = cut_list(s, o.list, sums);
        if (p.list.empty()) return std::nullopt;
        return draw_with_total(s, p.list, p.total).token;
      }
    } else {
      Buckets b;
      b.firsts = sc.bucket_firsts.data();
      b.apart = sc.keys_apart.data();
      b.stride = o.parts.stride;
      b.parts = o.parts.count;
      b.counts = sc.digit_counts.data();
      b.starts = sc.part_starts.data();
      b.sizes = sc.part_sizes.data();
      b.keys = sc.keys_spare.data();
      b.room = sc.keys.data();  // the parts' keys, no longer read
      b.list = sc.list.data();
      b.state = sc.bucket_state.data();
      b.ends = at_least(sc.bucket_ends, kBuckets);
      plan_buckets(b, s, sc);
      const float total = bucket_sums(b);
      if (!o.split || tail_changes_nothing(o.tail_max, smallest_weight(b), total, m, s.temp)) {
        std::size_t n = first_reaching(b, size, total * s.top_p);
        if (s.min_p > 0.0f) n = std::min(n, count_at_least(b, std::pow(s.min_p, 1.0f / s.temp)));
        if (n == 0) return std::nullopt;
        const float w = n == size ? total : sum_before(b, n);
        return walk_buckets(b, n, draw_point(s) * w);
      }
    }
    o = ordered_candidates(s, logits, m, samples, sc, false, buckets);
  }
}

// The DRY amounts into sc.dry.
void dry_into(const Sampler& s, SamplerScratch& sc) {
  sc.dry.clear();
  if (s.dry_multiplier <= 0.0f) return;
  const std::size_t n = std::min(s.history.size(), kDryWindow);
  if (n < 2) return;
  const std::uint64_t* w = s.history.data() + (s.history.size() - n);
  const std::uint64_t last = w[n - 1];
  if (is_breaker(s, last)) return;

  sc.matches.clear();  // (follower, match length); at most one per window token
  if (sc.matches.capacity() < n) sc.matches.reserve(std::min(s.history.capacity(), kDryWindow));
  if (sc.dry.capacity() < n) sc.dry.reserve(std::min(s.history.capacity(), kDryWindow));
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (w[i] != last) continue;
    std::uint64_t len = 1;
    if (i > 0) {
      const std::size_t kmax = std::min<std::size_t>(i - 1, kDryMaxLength - 2);
      for (std::size_t k = 0; k <= kmax; ++k) {
        const std::uint64_t a = w[i - 1 - k];
        const std::uint64_t b = w[n - 2 - k];
        if (is_breaker(s, a) || a != b) break;
        ++len;
      }
      len = std::min<std::uint64_t>(len, std::min<std::uint64_t>(i + 1, kDryMaxLength));
    }
    sc.matches.emplace_back(w[i + 1], len);
  }
  // The longest length per follower: sorted by follower, the last of a run.
  std::sort(sc.matches.begin(), sc.matches.end());
  const std::uint64_t allowed = std::max<std::uint64_t>(s.dry_allowed_length, 1);
  for (std::size_t i = 0; i < sc.matches.size(); ++i) {
    if (i + 1 < sc.matches.size() && sc.matches[i + 1].first == sc.matches[i].first) continue;
    const auto [token, len] = sc.matches[i];
    if (len < allowed) continue;
    sc.dry.emplace_back(token, s.dry_multiplier * std::pow(s.dry_base, static_cast<float>(len - allowed)));
  }
}

// The penalties into sc.row (a copy of the logits); false when none applies.
bool penalize_into(const Sampler& s, std::span<const float> logits, SamplerScratch& sc) {
  if (s.in_exempt_span) return false;
  dry_into(s, sc);

  std::span<const std::uint64_t> window;
  const bool any_window_penalty =
      !(s.presence_penalty == 0.0f && s.repeat_penalty == 1.0f && s.frequency_penalty == 0.0f);
  if (any_window_penalty && s.penalty_last_n != 0) {
    const std::size_t len = s.history.size();
    std::size_t take = len;
    if (s.penalty_last_n > 0 && static_cast<std::size_t>(s.penalty_last_n) < len)
      take = static_cast<std::size_t>(s.penalty_last_n);
    window = std::span<const std::uint64_t>(s.history).subspan(len - take);
  }
  if (window.empty() && sc.dry.empty()) return false;

  sc.row.resize(logits.size());
  std::copy(logits.begin(), logits.end(), sc.row.begin());
  std::vector<float>& out = sc.row;
  if (!window.empty()) {
    // Each distinct token once, with its count: runs of the sorted window.
    // Room for the whole history at once: the buffer grows when the history does.
    if (sc.tokens.capacity() < window.size()) sc.tokens.reserve(s.history.capacity());
    sc.tokens.assign(window.begin(), window.end());
    std::sort(sc.tokens.begin(), sc.tokens.end());
    for (std::size_t i = 0; i < sc.tokens.size();) {
      const std::uint64_t t = sc.tokens[i];
      std::size_t j = i;
      while (j < sc.tokens.size() && sc.tokens[j] == t) ++j;
      const std::uint64_t c = j - i;
      i = j;
      if (t >= out.size()) continue;
      float x = out[t];
      if (s.repeat_penalty != 1.0f) x = x > 0.0f ? x / s.repeat_penalty : x * s.repeat_penalty;
      if (s.presence_penalty != 0.0f || s.frequency_penalty != 0.0f)
        x -= s.presence_penalty + s.frequency_penalty * static_cast<float>(c);
      out[t] = x;
    }
  }
  for (const auto& [t, amount] : sc.dry)
    if (t < out.size()) out[t] -= amount;
  return true;
}

}  // namespace

std::vector<std::pair<std::uint64_t, float>> dry_penalties(const Sampler& s) {
  SamplerScratch sc;
  dry_into(s, sc);
  return std::move(sc.dry);
}

std::optional<std::vector<float>> apply_penalties(const Sampler& s, std::span<const float> logits) {
  SamplerScratch sc;
  if (!penalize_into(s, logits, sc)) return std::nullopt;
  return std::move(sc.row);
}

std::vector<Candidate> build_candidates(const Sampler& s, std::span<const float> logits) {
  std::vector<Candidate> out;
  SamplerScratch sc;
  build_candidates_into(s, logits, out, sc);
  return out;
}

void build_candidates_into(const Sampler& s, std::span<const float> logits, std::vector<Candidate>& out,
                           SamplerScratch& scratch) {
  const std::span<const Candidate> c = candidates_in(s, logits, scratch).list;
  out.assign(c.begin(), c.end());
}

const Candidate& draw_candidate(Sampler& s, std::span<const Candidate> candidates) {
  float total = 0.0f;
  for (const Candidate& c : candidates) total += c.weight;
  return draw_with_total(s, candidates, total);
}

namespace {

// Sets every token the grammar refuses (and that is not already minus
// infinity) to minus infinity, under one pass budget.
void mask_refused(const DecodeConstraints& c, std::span<float> logits) { mask_scores(c, logits); }

void add_biases(const DecodeConstraints& c, std::span<float> logits) {
  for (const LogitBias& b : c.biases)
    if (b.token < logits.size()) logits[b.token] += b.bias;
}

bool allowed(const DecodeConstraints& c, std::uint32_t token) {
  std::uint64_t budget = kTokenStepBudget;
  return token_allowed(c, token, budget);
}

}  // namespace

void constrain_logits(const DecodeConstraints& c, std::span<float> logits, bool greedy) {
  add_biases(c, logits);
  if (greedy && !logits.empty() && allowed(c, static_cast<std::uint32_t>(host_argmax(logits)))) return;
  if (!c.state) return;
  mask_refused(c, logits);
}

std::optional<std::vector<float>> penalize_and_mask(const Sampler& s, std::span<const float> logits) {
  auto out = apply_penalties(s, logits);
  if (!s.constraints) return out;
  if (!out) out.emplace(logits.begin(), logits.end());
  constrain_logits(*s.constraints, *out, s.temp <= 0.0f);
  return out;
}

void finish_token(Sampler& s, std::uint32_t token) {
  if (s.constraints) advance_constraints(*s.constraints, token);
  if (s.exempt_span) {
    if (token == s.exempt_span->first) {
      s.in_exempt_span = true;
      return;
    }
    if (token == s.exempt_span->second) {
      s.in_exempt_span = false;
      return;
    }
  }
  if (!s.in_exempt_span) s.history.push_back(token);
}

Result<std::uint32_t> sample(Sampler& s, std::span<const float> logits) { return sample(s, logits, nullptr); }

Result<std::uint32_t> sample(Sampler& s, std::span<const float> logits, const RowSummary* summary) {
  // Every buffer of the step is the Sampler's scratch: after the first steps
  // a decode loop allocates nothing here.
  SamplerScratch& sc = s.scratch;
  std::uint32_t token = 0;
  bool adjusted = penalize_into(s, logits, sc);
  if (s.constraints && !adjusted) {
    sc.row.resize(logits.size());
    std::copy(logits.begin(), logits.end(), sc.row.begin());
    adjusted = true;
  }
  const std::span<const float> row = adjusted ? std::span<const float>(sc.row) : logits;
  if (s.temp <= 0.0f) {
    if (s.constraints) constrain_logits(*s.constraints, sc.row, true);
    const std::size_t best = host_argmax(row);
    if (row.empty() || !std::isfinite(row[best])) {
      // A row that was fine before the constraints: they left no token.
      if (s.constraints && adjusted && !row.empty()) {
        const auto plain = apply_penalties(s, logits);
        const std::span<const float> before = plain ? std::span<const float>(*plain) : logits;
        if (std::isfinite(before[host_argmax(before)])) return std::unexpected(no_allowed_token_error());
      }
      return std::unexpected(bad_logits_error());
    }
    token = static_cast<std::uint32_t>(best);
  } else if (s.constraints) {
    const DecodeConstraints& c = *s.constraints;
    add_biases(c, sc.row);
    std::optional<std::uint64_t> drawn = draw_from_row(s, row, sc);
    bool settled = false;
    if (drawn) {
      token = static_cast<std::uint32_t>(*drawn);
      settled = allowed(c, token);
    }
    if (!settled) {
      // The draw was refused (or nothing survived): draw again from the
      // tokens the grammar allows; that draw is taken as it comes.
      if (c.state) mask_refused(c, sc.row);
      drawn = draw_from_row(s, row, sc);
      if (!drawn) {
        // A row with candidates before the constraints: they left none.
        const auto plain = apply_penalties(s, logits);
        const bool had = !build_candidates(s, plain ? std::span<const float>(*plain) : logits).empty();
        return std::unexpected(had ? no_allowed_token_error() : bad_logits_error());
      }
      token = static_cast<std::uint32_t>(*drawn);
    }
  } else {
    if (adjusted || (summary && summary->samples.size() != (logits.size() + kSampleStride - 1) / kSampleStride))
      summary = nullptr;
    const std::optional<std::uint64_t> drawn = draw_from_row(s, row, sc, summary);
    if (!drawn) return std::unexpected(bad_logits_error());
    token = static_cast<std::uint32_t>(*drawn);
  }
  finish_token(s, token);
  return token;
}

std::uint32_t sample_or_argmax(bool greedy, Sampler& s, std::span<const float> logits) {
  if (greedy) return static_cast<std::uint32_t>(host_argmax(logits));
  auto t = sample(s, logits);
  if (t) return *t;
  return static_cast<std::uint32_t>(host_argmax(logits));
}

}  // namespace torvex

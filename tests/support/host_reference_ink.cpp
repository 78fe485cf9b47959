// Reference bodies of the Inkling 2 operations that touch the ring cache or
// the expert mailbox: the row clip with its ring store, decode attention over
// the ring, prefill attention, the expert-pool slot assignment and the pooled
// sum that waits for the CPU's answer.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "backend/kv_format.hpp"
#include "base/half.hpp"
#include "support/host_backend.hpp"
#include "support/host_reference_util.hpp"

namespace torvex::fixture {

using namespace ref;

namespace {

// A turbo row whose width is not rotated (neither 64 nor 128 values): the
// codes of the plain values against the row's own L2 norm.
void store_turbo_plain(KvMode mode, std::uint8_t* row, const float* x, std::uint64_t w) {
  const int bits = kv_turbo_bits(mode);
  const float* levels = turbo_levels(bits);
  const float* thresholds = turbo_thresholds(bits);
  // Codes run from 0 to top, with one threshold between neighbours: 4 bits give top 15 and
  // thresholds 0 to 14.
  const int top = (1 << bits) - 1;
  double ss = 0;
  for (std::uint64_t i = 0; i < w; ++i) ss += static_cast<double>(x[i]) * x[i];
  const float norm = static_cast<float>(std::sqrt(ss));
  double recon = 0;
  // The codes are OR-ed in below, so their w / 2 bytes must start at zero.
  std::memset(row, 0, w / 2);
  for (std::uint64_t i = 0; i < w; ++i) {
    // A row of zeros divides 0 by 0. NaN is below no threshold, so the codes become top while the
    // scale stored at the end is 0.
    const float u = x[i] / norm;
    int q = top;
    // The code is the index of the first threshold above u; a value equal to a threshold moves on
    // to the next code.
    for (int t = 0; t < top; ++t)
      if (u < thresholds[t]) {
        q = t;
        break;
      }
    recon += static_cast<double>(levels[q]) * levels[q];
    // Two codes share a byte, the even index in the low half: value 5 goes to the high four bits
    // of byte 2.
    row[i / 2] = static_cast<std::uint8_t>(row[i / 2] | (q << (4 * (i % 2))));
  }
  // Dividing by the norm of the chosen levels makes the decoded row keep the L2 norm of x despite
  // the rounding to levels. The floor of 1e-6 prevents a division by zero.
  const std::uint16_t h = f32_to_f16(norm / std::max(static_cast<float>(std::sqrt(recon)), 1e-6f));
  std::memcpy(row + w / 2, &h, 2);
}

// The remainder in C++ takes the sign of the dividend, so a plain % could give a negative row:
// wrap(-1, 8) is (-1 + 8) % 8 = 7. m must be positive.
std::int64_t wrap(std::int64_t a, std::int64_t m) { return ((a % m) + m) % m; }

}  // namespace

// Rescales the rows of x in place and, when dst is given, also stores them in the ring. The sign
// of thr picks both the formula and the cache format: a positive thr clips the L2 norm and stores
// in the K format, otherwise the row is divided by its root mean square and stored in the V
// format.
Result<void> HostBackend::ink_clip_body(const char* op, DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                                        std::uint64_t nt, float thr, float eps, float mul, DevAddr dst,
                                        std::int32_t dst_at0, std::int32_t ring, std::int32_t pos0, DevAddr pos_ptr,
                                        float log_alpha, float log_floor) {
  if (w > 128) return fail("{}: w={} > 128", op, w);
  // Both formats are checked, although one call stores in just one of them.
  if (dst && w % 32 != 0 && (k_mode != KvMode::F16 || v_mode != KvMode::F16))
    return fail("{}: quantized KV requires w % 32 == 0 (got {})", op, w);
  // A ring of 0 or less counts as one row, which keeps the modulus in wrap valid.
  const std::int64_t dst_ring = dst ? std::max(ring, 1) : 1;
  const std::int64_t p0 = pos_ptr ? I32(pos_ptr)[0] : pos0;
  // With a position pointer the first ring row follows from the position, and dst_at0 is ignored.
  const std::int64_t a0 = pos_ptr ? wrap(p0, dst_ring) : dst_at0;
  const std::uint64_t uw = static_cast<std::uint64_t>(w);
  std::vector<float> v(uw);
  for (std::uint64_t tok = 0; tok < nt; ++tok) {
    float m = mul;
    // Positions count from 1 here. Up to log_floor the ratio is held at 1, its logarithm is 0 and
    // m stays mul; beyond that the factor grows with the logarithm of the position.
    if (log_alpha != 0)
      m *= 1.0f + log_alpha * std::log(std::max(static_cast<float>(p0 + static_cast<std::int64_t>(tok) + 1) / log_floor, 1.0f));
    for (std::uint64_t row = 0; row < rows; ++row) {
      float* xr = F(x) + (tok * rows + row) * uw;
      double ss = 0;
      for (std::uint64_t i = 0; i < uw; ++i) {
        v[i] = xr[i] * (scale ? F(scale)[row * uw + i] : 1.0f);
        ss += static_cast<double>(v[i]) * v[i];
      }
      // With thr 2 a row of norm 4 is scaled by about 0.5 * m, while a row of norm 1 is capped at
      // 1 and gets m alone.
      const float f = thr > 0 ? std::min(thr / (static_cast<float>(std::sqrt(ss)) + 1e-6f), 1.0f) * m
                              : m / std::sqrt(static_cast<float>(ss / static_cast<double>(uw)) + eps);
      for (std::uint64_t i = 0; i < uw; ++i) xr[i] = v[i] * f;
      if (!dst) continue;
      const KvMode mode = thr > 0 ? k_mode : v_mode;
      // Tokens advance through the ring and wrap: with 4 ring rows and a0 = 3 they land in 3, 0,
      // 1. More tokens than ring rows overwrite the earlier ones.
      const std::uint64_t r = static_cast<std::uint64_t>(wrap(a0 + static_cast<std::int64_t>(tok), dst_ring));
      std::uint8_t* cache = B(dst) + (r * rows + row) * kv_row_bytes(mode, uw);
      if (kv_mode_is_turbo(mode) && uw != 64 && uw != 128)
        store_turbo_plain(mode, cache, xr, uw);
      else
        kv_store_row(mode, cache, xr, uw);
    }
  }
  return {};
}

Result<void> HostBackend::ref_ink_clip_n(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows, std::uint64_t nt,
                                         float thr, float eps, float mul, DevAddr dst, std::int32_t dst_at0,
                                         std::int32_t ring, std::int32_t pos0, float log_alpha, float log_floor) {
  // The zero position pointer makes the body use dst_at0 and pos0 as given.
  return ink_clip_body("ink_clip_n", x, scale, w, rows, nt, thr, eps, mul, dst, dst_at0, ring, pos0, 0, log_alpha,
                       log_floor);
}

Result<void> HostBackend::ref_ink_clip_pos(DevAddr x, DevAddr scale, std::int32_t w, std::uint64_t rows,
                                           std::uint64_t nt, float thr, float eps, float mul, DevAddr dst,
                                           std::int32_t ring, DevAddr pos_ptr, float log_alpha, float log_floor) {
  return ink_clip_body("ink_clip_pos", x, scale, w, rows, nt, thr, eps, mul, dst, 0, ring, 0, pos_ptr, log_alpha,
                       log_floor);
}

namespace {

// One head of Inkling attention: logits = q.k / sqrt(hd) + the relative term
// of near keys - sink, softmax beside a virtual key of logit 0 that carries
// no value, times the sigmoid of the gate.
struct InkKey {
  DevAddr cache;          // K cache (or new-row buffer)
  DevAddr vcache;         // V cache (or new-row buffer)
  std::uint64_t row;      // cache row (already times nkv plus the head)
  std::int64_t dist;      // distance from the query
};

// Takes two passes over the keys, because the largest logit must be known before the exponentials
// are summed. Both passes load cache rows in the format they were stored in.
void ink_attend(const float* q, const float* rq, float sink, const float* gate, const std::vector<InkKey>& keys,
                DevAddr bias, std::int32_t nr, std::int32_t ext, std::uint64_t hd, KvMode km, KvMode vm, float* out) {
  std::vector<float> qr(q, q + hd);
  // Turbo keys are stored rotated, so a copy of the query is brought into the same domain before
  // the dot products.
  if (kv_mode_is_turbo(km)) rotate_head(qr.data(), hd, false);
  const double inv = 1.0 / std::sqrt(static_cast<double>(hd));
  std::vector<double> logit(keys.size());
  // Starting at 0 counts the virtual key in the maximum. With no keys z is then 1 and the output
  // is zero.
  double mx = 0;  // the virtual key
  for (std::size_t j = 0; j < keys.size(); ++j) {
    const auto k = load_head(keys[j].cache, km, hd, keys[j].row);
    double s = 0;
    for (std::uint64_t c = 0; c < hd; ++c) s += static_cast<double>(qr[c]) * k[c];
    s *= inv;
    // The bias table has one row of nr values per distance, so distances from ext on have no row
    // and get no relative term.
    if (keys[j].dist < ext && rq)
      for (std::int32_t c = 0; c < nr; ++c)
        s += static_cast<double>(rq[c]) * F(bias)[static_cast<std::uint64_t>(keys[j].dist) * static_cast<std::uint64_t>(nr) + static_cast<std::uint64_t>(c)];
    logit[j] = s - sink;
    mx = std::max(mx, logit[j]);
  }
  // The virtual key adds to the divisor but not to acc. A single real key of logit 0 gives z = 1 +
  // 1 = 2, so half of its value comes out.
  double z = std::exp(-mx);
  std::vector<double> acc(hd, 0.0);
  for (std::size_t j = 0; j < keys.size(); ++j) {
    // Subtracting the maximum keeps the exponents at or below 0, so large logits cannot overflow.
    const double e = std::exp(logit[j] - mx);
    z += e;
    const auto v = load_head(keys[j].vcache, vm, hd, keys[j].row);
    for (std::uint64_t c = 0; c < hd; ++c) acc[c] += e * v[c];
  }
  std::vector<float> o(hd);
  for (std::uint64_t c = 0; c < hd; ++c) o[c] = static_cast<float>(acc[c] / z);
  // The rotation is linear, so the weighted sum is rotated back once instead of once per key. The
  // gate applies to plain values and has to come after it.
  if (kv_mode_is_turbo(vm)) rotate_head(o.data(), hd, true);
  for (std::uint64_t c = 0; c < hd; ++c) out[c] = o[c] * (gate ? sigmoidf(gate[c]) : 1.0f);
}

}  // namespace

Result<void> HostBackend::ink_attn_body(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v,
                                        DevAddr bias, DevAddr out, std::int64_t rows, std::int64_t live,
                                        std::int64_t at, std::uint64_t nh, std::int32_t nkv, std::int32_t hd,
                                        std::int32_t nr, std::int32_t ext) {
  const std::uint64_t uhd = static_cast<std::uint64_t>(hd), ukv = static_cast<std::uint64_t>(nkv);
  // Consecutive query heads share a key head: with nh 8 and nkv 2 the group is 4, and head 5 reads
  // key head 1.
  const std::uint64_t group = nh / ukv;
  for (std::uint64_t h = 0; h < nh; ++h) {
    const std::uint64_t kh = h / group;
    std::vector<InkKey> keys;
    for (std::int64_t i = 0; i < live; ++i) {
      std::int64_t dist = at - i;
      // Rows after the query's own hold older tokens from before the wrap: with 8 rows and at = 2,
      // row 5 gives -3 + 8 = 5 steps back.
      if (dist < 0) dist += rows;
      keys.push_back({k, v, static_cast<std::uint64_t>(i) * ukv + kh, dist});
    }
    ink_attend(F(q) + h * uhd, r ? F(r) + h * static_cast<std::uint64_t>(nr) : nullptr, sink ? F(sink)[h] : 0.0f,
               gate ? F(gate) + h * uhd : nullptr, keys, bias, nr, ext, uhd, k_mode, v_mode, F(out) + h * uhd);
  }
  return {};
}

Result<void> HostBackend::ref_ink_attn(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v,
                                       DevAddr bias, DevAddr, DevAddr out, std::int32_t rows, std::int32_t at,
                                       std::uint64_t nh, std::int32_t nkv, std::int32_t hd, std::int32_t nr,
                                       std::int32_t ext) {
  // The row count is passed as live too, so the whole ring is attended.
  return ink_attn_body(q, r, sink, gate, k, v, bias, out, rows, rows, at, nh, nkv, hd, nr, ext);
}

Result<void> HostBackend::ref_ink_attn2(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr k, DevAddr v,
                                        DevAddr bias, DevAddr, DevAddr out, std::int32_t max_rows, std::int32_t ring,
                                        DevAddr pos_ptr, std::uint64_t nh, std::int32_t nkv, std::int32_t hd,
                                        std::int32_t nr, std::int32_t ext) {
  const std::int64_t p = I32(pos_ptr)[0];
  const std::int64_t rg = std::max(ring, 1);
  // Until the ring has wrapped, just the p + 1 rows written so far hold keys.
  const std::int64_t rows = std::min(p + 1, rg);
  // Keys past the chunks that max_rows asks for are not attended.
  const std::int64_t reach = (std::max<std::int64_t>(max_rows, 0) + 63) / 64 * 64;
  // For max_rows 65 the reach is 128: at p = 199 in a ring of 256, rows 0 to 127 are attended,
  // with distances still counted from row 199.
  return ink_attn_body(q, r, sink, gate, k, v, bias, out, rows, std::min(rows, reach), wrap(p, rg), nh, nkv, hd, nr,
                       ext);
}

Result<void> HostBackend::ref_ink_attn_prefill(DevAddr q, DevAddr r, DevAddr sink, DevAddr gate, DevAddr kc, DevAddr vc,
                                               DevAddr kc_new, DevAddr vc_new, DevAddr bias, DevAddr outp, DevAddr pos,
                                               std::uint64_t nt, std::uint64_t nh, std::int32_t nkv, std::int32_t hd,
                                               std::int32_t nr, std::int32_t ext, std::int32_t ring, std::int32_t win) {
  // Vulkan takes every multiple of 32 up to 128; the CUDA kernels 32, 64 and 128.
  const bool vulkan_width = profile == RefProfile::Vulkan && hd == 96;
  if (hd != 32 && hd != 64 && hd != 128 && !vulkan_width) return fail("ink_attn_prefill: unsupported hd={}", hd);
  // Here pos carries the position itself in its low 32 bits, not an address to read it from.
  const std::int64_t first = static_cast<std::int32_t>(static_cast<std::uint32_t>(pos));
  const std::uint64_t uhd = static_cast<std::uint64_t>(hd), ukv = static_cast<std::uint64_t>(nkv);
  const std::uint64_t unr = static_cast<std::uint64_t>(nr), group = nh / ukv;
  const std::int64_t rg = std::max(ring, 1);
  for (std::uint64_t t = 0; t < nt; ++t) {
    const std::int64_t qpos = first + static_cast<std::int64_t>(t);
    // The window includes the query's own token: with win 4 and qpos 10 the keys are 7 to 10. A
    // win of 0 or less starts at position 0.
    const std::int64_t start = win > 0 && qpos + 1 > win ? qpos + 1 - win : 0;
    for (std::uint64_t h = 0; h < nh; ++h) {
      const std::uint64_t kh = h / group, th = t * nh + h;
      std::vector<InkKey> keys;
      for (std::int64_t kp = start; kp <= qpos; ++kp) {
        // Keys of this batch come from the new-row buffers when these are given, indexed from the
        // first new position; older keys come from the cache.
        if (kc_new && kp >= first) {
          keys.push_back({kc_new, vc_new, static_cast<std::uint64_t>(kp - first) * ukv + kh, qpos - kp});
        } else {
          // Cache rows wrap at the ring size just for windowed attention; otherwise the position
          // is the row.
          const std::int64_t row = win > 0 ? kp % rg : kp;
          keys.push_back({kc, vc, static_cast<std::uint64_t>(row) * ukv + kh, qpos - kp});
        }
      }
      ink_attend(F(q) + th * uhd, r ? F(r) + th * unr : nullptr, sink ? F(sink)[th] : 0.0f,
                 gate ? F(gate) + th * uhd : nullptr, keys, bias, nr, ext, uhd, k_mode, v_mode, F(outp) + th * uhd);
    }
  }
  return {};
}

Result<void> HostBackend::ref_ink_slots(DevAddr ids, DevAddr wts, DevAddr table, DevAddr slots, DevAddr wh, DevAddr h,
                                        DevAddr mb, std::int32_t nh, std::int32_t h_off, DevAddr step, std::int32_t k) {
  if (k > 32) return fail("ink_slots: k={}", k);
  const std::uint32_t seq = U32(step)[1];
  volatile std::uint32_t* words = U32(mb);
  const std::uint64_t uk = static_cast<std::uint64_t>(std::max(k, 0));
  bool miss = false;
  for (std::uint64_t j = 0; j < uk; ++j) {
    const std::int32_t id = I32(ids)[j];
    const std::int32_t s = I32(table)[id];
    const float w = F(wts)[j];
    I32(slots)[j] = s;
    // A missing expert gets weight 0, which makes the pooled sum skip it.
    F(wh)[j] = s >= 0 ? w : 0.0f;
    // From word 32 on lie three runs of k words: for k = 4 the ids are in 32 to 35, the weight
    // bits in 36 to 39 and the slots in 40 to 43.
    words[32 + j] = static_cast<std::uint32_t>(id);
    words[32 + uk + j] = std::bit_cast<std::uint32_t>(w);
    words[32 + 2 * uk + j] = static_cast<std::uint32_t>(s);
    miss = miss || s < 0;
  }
  words[1] = 1;
  // When every expert has a slot, the step is noted in word 2; h is not copied and word 0 keeps
  // its old value.
  if (!miss) {
    words[2] = seq;
    return {};
  }
  for (std::int32_t i = 0; i < nh; ++i)
    words[static_cast<std::uint64_t>(h_off) + static_cast<std::uint64_t>(i)] = std::bit_cast<std::uint32_t>(F(h)[i]);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The sequence number goes in last, after the fence, so that a reader who sees it finds the ids,
  // weights and h of this step already written.
  words[0] = seq;
  return {};
}

Result<void> HostBackend::ref_ink_ffn_sum_mb(DevAddr acc, DevAddr d, DevAddr wh, std::int32_t k, std::int32_t n,
                                             DevAddr mb, std::int32_t y_off, DevAddr step, DevAddr slots) {
  const std::uint32_t seq = U32(step)[1];
  volatile std::uint32_t* words = U32(mb);
  bool miss = false;
  // The miss is worked out again from the slots, so they must be the ones stored for this same
  // step.
  for (std::int32_t j = 0; j < k; ++j) miss = miss || I32(slots)[j] < 0;
  if (miss) {
    // A failed wait returns here, before acc is touched.
    TRY(wait_mailbox_word(words + 16, seq));
  }
  const std::uint64_t un = static_cast<std::uint64_t>(n);
  for (std::uint64_t c = 0; c < un; ++c) {
    // On a miss the sum starts from the CPU's answer at y_off, otherwise from 0; the pooled
    // experts are added on top.
    double o = miss ? std::bit_cast<float>(static_cast<std::uint32_t>(words[static_cast<std::uint64_t>(y_off) + c])) : 0.0;
    for (std::int32_t e = 0; e < k; ++e) {
      const float we = F(wh)[e];
      // Testing the weight first means the row of d for a missing expert is not read.
      if (we != 0) o += static_cast<double>(we) * F(d)[static_cast<std::uint64_t>(e) * un + c];
    }
    F(acc)[c] = static_cast<float>(o);
  }
  return {};
}

Result<void> HostBackend::wait_mailbox_word(volatile std::uint32_t* word, std::uint32_t seq) {
  std::uint64_t polls = 0;
  while (*word != seq) {
    // The limit counts failed polls: with mailbox_polls at 3, the third mismatch gives up.
    if (++polls >= mailbox_polls) return fail(gpu_lost_error());
    std::this_thread::yield();
  }
  // Keeps the caller's reads of the answer from moving ahead of the read that saw the sequence
  // number.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

}  // namespace torvex::fixture

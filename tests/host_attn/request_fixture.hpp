// Host-attention requests for the tests: random caches of every type, the
// task with its areas, and a double-precision oracle written from the row
// layouts (elements in element order; the query optionally rounded to 8 bits
// per 32-element block as the wide kernels do).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "base/half.hpp"
#include "host_attn/chunks.hpp"

namespace torvex::ha_test {

inline std::size_t row_bytes(std::uint32_t mode, std::size_t hd) {
  return mode == 0 ? 2 * hd : mode == 1 ? hd + hd / 16 : hd / 2 + hd / 16;
}

// Element j of a cache row, in element order.
inline double element(std::uint32_t mode, const std::uint8_t* row, std::size_t hd, std::size_t j) {
  auto half = [](const std::uint8_t* p) {
    std::uint16_t h;
    std::memcpy(&h, p, 2);
    return static_cast<double>(f16_to_f32(h));
  };
  if (mode == 0) return half(row + 2 * j);
  if (mode == 1) return static_cast<double>(static_cast<std::int8_t>(row[j])) * half(row + hd + 2 * (j / 32));
  const std::uint8_t byte = row[j / 2];
  const int code = (j % 2 == 0) ? (byte & 15) : (byte >> 4);
  return (code - 8) * half(row + hd / 2 + 2 * (j / 32));
}

// Random rows: f16 values of about unit size; q8 and q4 codes over their
// whole range with scales between 0.01 and 0.2.
inline std::vector<std::uint8_t> random_cache(std::uint32_t mode, std::size_t rows, std::size_t hd, std::mt19937& rng) {
  const std::size_t rb = row_bytes(mode, hd);
  std::vector<std::uint8_t> c(rows * rb);
  std::uniform_real_distribution<float> unit(-1.5f, 1.5f), scale(0.01f, 0.2f);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint8_t* row = c.data() + r * rb;
    auto put_half = [](std::uint8_t* p, float x) {
      const std::uint16_t h = f32_to_f16(x);
      std::memcpy(p, &h, 2);
    };
    if (mode == 0) {
      for (std::size_t j = 0; j < hd; ++j) put_half(row + 2 * j, unit(rng));
    } else {
      const std::size_t codes = mode == 1 ? hd : hd / 2;
      for (std::size_t j = 0; j < codes; ++j) row[j] = static_cast<std::uint8_t>(byte(rng));
      if (mode == 1)
        for (std::size_t j = 0; j < codes; ++j)
          if (row[j] == 0x80) row[j] = 0x81;  // -128 is outside the format's range
      for (std::size_t b = 0; b < hd / 32; ++b) put_half(row + codes + 2 * b, scale(rng));
    }
  }
  return c;
}

// One request with its own areas; `task` points into them.
struct Request {
  HostAttnTask task{};
  std::vector<float> query;
  std::vector<std::uint8_t> slots;
  std::vector<float> part;
  std::vector<std::uint8_t> keys, values;
  std::vector<std::int32_t> positions;

  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
};

inline void point_task(Request& q) {
  q.task.mq = q.query.data();
  q.task.ms = q.slots.data();
  q.task.part = q.part.data();
  q.task.kc = q.keys.data();
  q.task.vc = q.values.data();
}

inline void set_positions(Request& q, const std::vector<std::int32_t>& positions) {
  q.positions = positions;
  q.slots.assign(8 * positions.size(), 0xEE);  // the last four bytes of a slot are never read
  for (std::size_t r = 0; r < positions.size(); ++r) std::memcpy(q.slots.data() + 8 * r, &positions[r], 4);
  q.task.rows = positions.size();
}

// A request with random query rows and, unless `with_caches` is false (the
// caller then points kc and vc at caches of its own), random caches.
inline std::unique_ptr<Request> make_request(std::uint32_t mode, std::size_t group, std::size_t nkv, std::size_t hd,
                                             const std::vector<std::int32_t>& positions, unsigned seed,
                                             bool with_caches = true) {
  auto q = std::make_unique<Request>();
  std::mt19937 rng(seed);
  std::int32_t top = 0;
  for (std::int32_t p : positions) top = std::max(top, p);
  const std::size_t nh = group * nkv;
  q->task.nh = nh;
  q->task.nkv = nkv;
  q->task.hd = hd;
  q->task.scale = 1.0f / std::sqrt(static_cast<float>(hd));
  q->task.kv_mode = mode;
  set_positions(*q, positions);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  q->query.resize(positions.size() * nh * hd);
  for (float& x : q->query) x = normal(rng);
  if (with_caches) {
    q->keys = random_cache(mode, (static_cast<std::size_t>(top) + 1) * nkv, hd, rng);
    q->values = random_cache(mode, (static_cast<std::size_t>(top) + 1) * nkv, hd, rng);
  }
  q->part.assign(positions.size() * nh * (hd + 2), std::numeric_limits<float>::quiet_NaN());
  point_task(*q);
  return q;
}

// The query as the service hands it to the chunks: in block order for q4.
inline std::vector<float> service_query(const Request& q) {
  if (q.task.kv_mode != 2) return q.query;
  std::vector<float> out(q.query.size());
  const std::size_t hd = q.task.hd;
  for (std::size_t v = 0; v < q.query.size() / hd; ++v)
    for (std::size_t j = 0; j < hd; ++j) out[v * hd + block_order_index(j)] = q.query[v * hd + j];
  return out;
}

// The query as the wide kernels see it: each block of 32 rounded to 8-bit
// steps of its largest magnitude / 127 (NaN counts as 0).
inline std::vector<double> rounded_query(const float* x, std::size_t hd) {
  std::vector<double> out(hd);
  for (std::size_t b = 0; b < hd / 32; ++b) {
    float amax = 0.0f;
    for (std::size_t i = 0; i < 32; ++i)
      if (std::fabs(x[32 * b + i]) > amax) amax = std::fabs(x[32 * b + i]);
    const float d = amax / 127.0f;
    const float id = d > 0.0f ? 1.0f / d : 0.0f;
    for (std::size_t i = 0; i < 32; ++i) {
      const float y = x[32 * b + i] * id;
      const double n = std::isnan(y) ? 0.0 : std::trunc(static_cast<double>(y) + (y < 0 ? -0.49999997 : 0.49999997));
      out[32 * b + i] = n * static_cast<double>(d);
    }
  }
  return out;
}

// Every row of a cache in double, element order.
inline std::vector<double> dequantise_cache(const std::vector<std::uint8_t>& cache, std::uint32_t mode, std::size_t hd) {
  const std::size_t rb = row_bytes(mode, hd), rows = cache.size() / rb;
  std::vector<double> out(rows * hd);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < hd; ++j) out[r * hd + j] = element(mode, cache.data() + r * rb, hd, j);
  return out;
}

// The caches of a request in double.
struct Dequantised {
  std::vector<double> keys, values;
  double max_abs_value = 0.0;
};

inline Dequantised dequantise(const Request& q) {
  Dequantised d{dequantise_cache(q.keys, q.task.kv_mode, q.task.hd), dequantise_cache(q.values, q.task.kv_mode, q.task.hd)};
  for (double v : d.values) d.max_abs_value = std::max(d.max_abs_value, std::fabs(v));
  return d;
}

// Attention output (normalised, element order) of pair (row, head) in double.
inline std::vector<double> reference_output(const Request& q, const Dequantised& dq, std::size_t row, std::size_t head,
                                            bool round_query) {
  const HostAttnTask& t = q.task;
  const std::size_t hd = t.hd, group = t.nh / t.nkv, kvh = head / group;
  const float* qf = q.query.data() + (row * t.nh + head) * hd;
  std::vector<double> qv(qf, qf + hd);
  if (round_query) qv = rounded_query(qf, hd);
  const std::size_t n = static_cast<std::size_t>(q.positions[row]) + 1;
  std::vector<double> scores(n);
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t p = 0; p < n; ++p) {
    const double* krow = dq.keys.data() + (p * t.nkv + kvh) * hd;
    double s[4] = {0.0, 0.0, 0.0, 0.0};  // four sums for speed; hd is a multiple of 32
    for (std::size_t j = 0; j < hd; j += 4)
      for (std::size_t i = 0; i < 4; ++i) s[i] += qv[j + i] * krow[j + i];
    scores[p] = ((s[0] + s[1]) + (s[2] + s[3])) * static_cast<double>(t.scale);
    top = std::max(top, scores[p]);
  }
  std::vector<double> out(hd, 0.0);
  double sum = 0.0;
  for (std::size_t p = 0; p < n; ++p) {
    const double w = std::exp(scores[p] - top);
    sum += w;
    const double* vrow = dq.values.data() + (p * t.nkv + kvh) * hd;
    for (std::size_t j = 0; j < hd; ++j) out[j] += w * vrow[j];
  }
  for (double& x : out) x /= sum;
  return out;
}

}  // namespace torvex::ha_test

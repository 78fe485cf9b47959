/*
 * Runs the matrix products and attention of the vision towers on a GPU back end when there is one,
 * and on the CPU otherwise. The public calls check shapes, then go through try_gpu, which opens
 * the back end on first use and runs the attempt under the vision lock. A failed attempt sets the
 * flag for its kind of work, so later calls of that kind go straight to the CPU while the other
 * kind may stay on the GPU. configure_vision_gpu must come first, as nothing tries the GPU before
 * it.
 */
#include "vision/products.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/log.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "vision/clip_tower.hpp"
#include "vision/tensor_ops.hpp"
#include "weights/products.hpp"

namespace torvex {
namespace {

// Shared by the whole process. config is written before configured is set with release order, so a
// thread that sees the flag with acquire order may read config without config_mutex. slot_mutex
// guards slot, backend and opener, and is also held for the length of each GPU attempt, so
// attempts run one at a time.
struct VisionGpu {
  std::mutex config_mutex;
  std::atomic<bool> configured{false};
  VisionGpuConfig config;  // fixed once `configured` is set

  std::mutex slot_mutex;  // the vision lock
  enum class Slot { NotOpened, Opened, None } slot = Slot::NotOpened;
  std::unique_ptr<Backend> backend;
  VisionBackendOpener opener;

  std::atomic<bool> matmul_failed{false};
  std::atomic<bool> attention_failed{false};
};

VisionGpu& gpu() {
  static VisionGpu g;
  return g;
}

// Under the vision lock: the back end, opening it on first use.
Backend* backend_locked(VisionGpu& g) {
  // Opening is tried once. A failure leaves the slot at None, so the message is logged a single
  // time and later calls get null until a reset. An opener set by set_vision_backend_opener takes
  // precedence over the configured one.
  if (g.slot == VisionGpu::Slot::NotOpened) {
    const std::optional<std::string_view> name =
        g.config.backend ? std::optional<std::string_view>(*g.config.backend) : std::nullopt;
    const VisionBackendOpener& open = g.opener ? g.opener : g.config.open;
    auto opened = open ? open(name, g.config.device)
                       : Result<std::unique_ptr<Backend>>(fail("the engine gave vision no back end to open"));
    if (opened) {
      g.backend = std::move(*opened);
      g.slot = VisionGpu::Slot::Opened;
    } else {
      log_line(fmt::format("vision: no GPU ({:#}), images encode on the CPU", opened.error()));
      g.slot = VisionGpu::Slot::None;
    }
  }
  return g.slot == VisionGpu::Slot::Opened ? g.backend.get() : nullptr;
}

Result<void> matmul_on(Backend& b, const TensorView& w, std::span<const float> x, std::uint64_t n, std::span<float> out) {
  auto [matrix, wp] = TRY(upload_vision_matrix(b, w));
  GpuBuffer in;
  // wp is the row width the uploaded matrix uses. When it is larger than ne0, each input row is
  // copied into a wider one with zeros at the end: for ne0 5 and wp 8, three zeros per row.
  if (wp == w.ne0) {
    in = TRY(b.alloc(x.size() * sizeof(float)));
    TRY(b.upload(x.data(), x.size() * sizeof(float), in, 0));
  } else {
    std::vector<float> wide(n * wp, 0.0f);
    parallel_for(n, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i)
        std::copy(x.begin() + i * w.ne0, x.begin() + (i + 1) * w.ne0, wide.begin() + i * wp);
    });
    in = TRY(b.alloc(wide.size() * sizeof(float)));
    TRY(b.upload(wide.data(), wide.size() * sizeof(float), in, 0));
  }
  GpuBuffer y = TRY(b.alloc(out.size() * sizeof(float)));
  TRY(b.gemm(matrix, n, in.addr, static_cast<std::int32_t>(wp), y.addr, static_cast<std::int32_t>(w.ne1), 0));
  TRY(b.download(y, 0, out.data(), out.size() * sizeof(float)));
  return {};
}

Result<std::vector<float>> attention_on(Backend& b, std::span<const float> q, std::span<const float> k,
                                        std::span<const float> v, std::uint64_t n, std::uint64_t heads,
                                        std::uint64_t hd, float scale) {
  // One size serves all four buffers; vision_attention has already checked that q, k and v are
  // equally long.
  const std::uint64_t bytes = q.size() * sizeof(float);
  GpuBuffer dq = TRY(b.alloc(bytes));
  TRY(b.upload(q.data(), bytes, dq, 0));
  GpuBuffer dk = TRY(b.alloc(bytes));
  TRY(b.upload(k.data(), bytes, dk, 0));
  GpuBuffer dv = TRY(b.alloc(bytes));
  TRY(b.upload(v.data(), bytes, dv, 0));
  GpuBuffer dout = TRY(b.alloc(bytes));
  TRY(b.vit_attn(dq.addr, dk.addr, dv.addr, dout.addr, n, heads, hd, scale));
  std::vector<float> out(q.size());
  TRY(b.download(dout, 0, out.data(), bytes));
  return out;
}

// Runs a GPU attempt of one kind of work; false when the CPU must do it.
template <class F>
bool try_gpu(std::atomic<bool>& failed, F&& attempt) {
  VisionGpu& g = gpu();
  if (!g.configured.load(std::memory_order_acquire) || failed.load(std::memory_order_relaxed)) return false;
  std::optional<Error> err;
  {
    std::lock_guard lock(g.slot_mutex);
    Backend* b = backend_locked(g);
    // Having no back end is not a failure of this kind of work, so the flag stays clear.
    if (!b) return false;
    Result<void> r = attempt(*b);
    if (r) return true;
    err = std::move(r).error();
    failed.store(true, std::memory_order_relaxed);
  }
  // Logged after the lock is released, so writing the line does not hold up other GPU work.
  log_line(vision_cpu_fallback_line(*err));
  return false;
}

}  // namespace

void configure_vision_gpu(const VisionGpuConfig& config) {
  // Returning before configured is set keeps all vision work on the CPU. Otherwise the first
  // configuration wins, and later ones are ignored until reset_vision_gpu_state.
  if (run_switch("TORVEX_VISION_CPU")) return;
  VisionGpu& g = gpu();
  std::lock_guard lock(g.config_mutex);
  if (g.configured.load(std::memory_order_relaxed)) return;
  g.config = config;
  g.configured.store(true, std::memory_order_release);
}

bool vision_debug() { return run_switch("TORVEX_VISION_DEBUG").has_value(); }

// Takes effect only while the back end is unopened; after that it waits for a reset, which keeps
// the opener.
void set_vision_backend_opener(VisionBackendOpener opener) {
  VisionGpu& g = gpu();
  std::lock_guard lock(g.slot_mutex);
  g.opener = std::move(opener);
}

void reset_vision_gpu_state() {
  VisionGpu& g = gpu();
  // Takes both locks together without deadlock. Holding the vision lock means no attempt is still
  // using the back end when it is destroyed.
  std::scoped_lock lock(g.config_mutex, g.slot_mutex);
  g.configured.store(false);
  g.config = {};
  g.slot = VisionGpu::Slot::NotOpened;
  g.backend.reset();
  g.matmul_failed.store(false);
  g.attention_failed.store(false);
  reset_clip_blocks_gpu_failed();
}

// Runs work under the vision lock, which is not recursive, so work must not call vision_matmul,
// vision_attention or this function. False means work did not run. Unlike in try_gpu, an error
// from work goes back to the caller and sets no flag here.
Result<bool> with_vision_backend(const std::function<Result<void>(Backend&)>& work) {
  VisionGpu& g = gpu();
  if (!g.configured.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(g.slot_mutex);
  Backend* b = backend_locked(g);
  if (!b) return false;
  TRY(work(*b));
  return true;
}

void vision_matmul_cpu(const TensorView& w, std::span<const float> x, std::uint64_t n, std::span<float> out) {
  tensor_matmul(w, x, n, out);
}

Result<void> vision_matmul(const TensorView& w, std::span<const float> x, std::uint64_t n, std::span<float> out) {
  if (x.size() != n * w.ne0 || out.size() != n * w.ne1) return fail("vision matmul: shape mismatch");
  if (n == 0) return {};
  // The GPU attempt writes to out only in its final download, and x is never changed, so the CPU
  // can start afresh after a failure.
  if (try_gpu(gpu().matmul_failed, [&](Backend& b) { return matmul_on(b, w, x, n, out); })) return {};
  vision_matmul_cpu(w, x, n, out);
  return {};
}

std::vector<float> vision_attention_cpu(std::span<const float> q, std::span<const float> k, std::span<const float> v,
                                        std::uint64_t n, std::uint64_t heads, std::uint64_t hd, float scale) {
  std::vector<float> out(n * heads * hd, 0.0f);
  const std::uint64_t row = heads * hd;
  // Each token writes only its own row of out, so the chunks need no locking; w is scratch for one
  // chunk.
  parallel_for(n, 0, [&](std::size_t lo, std::size_t hi) {
    std::vector<float> w(n);
    for (std::size_t t = lo; t < hi; ++t) {
      for (std::uint64_t h = 0; h < heads; ++h) {
        const float* qt = q.data() + t * row + h * hd;
        for (std::uint64_t j = 0; j < n; ++j) {
          const float* kj = k.data() + j * row + h * hd;
          float s = 0.0f;
          for (std::uint64_t d = 0; d < hd; ++d) s += qt[d] * kj[d];
          w[j] = s * scale;
        }
        // Subtracting the largest score keeps exp from overflowing: scores 1000 and 999 become 1
        // and 0.368, so weights 0.731 and 0.269. NaN is skipped in the search but still reaches
        // the sum, which makes this head's output for the token NaN.
        float m = -std::numeric_limits<float>::infinity();
        for (std::uint64_t j = 0; j < n; ++j)
          if (!std::isnan(w[j]) && w[j] > m) m = w[j];
        float sum = 0.0f;
        for (std::uint64_t j = 0; j < n; ++j) {
          w[j] = std::exp(w[j] - m);
          sum += w[j];
        }
        for (std::uint64_t j = 0; j < n; ++j) w[j] = w[j] / sum;
        float* o = out.data() + t * row + h * hd;
        for (std::uint64_t j = 0; j < n; ++j) {
          const float* vj = v.data() + j * row + h * hd;
          for (std::uint64_t d = 0; d < hd; ++d) o[d] += w[j] * vj[d];
        }
      }
    }
  });
  return out;
}

Result<std::vector<float>> vision_attention(std::span<const float> q, std::span<const float> k,
                                            std::span<const float> v, std::uint64_t n, std::uint64_t heads,
                                            std::uint64_t hd, float scale) {
  const std::uint64_t len = n * heads * hd;
  if (q.size() != len || k.size() != len || v.size() != len) return fail("vision attention: shape mismatch");
  if (n == 0) return std::vector<float>{};
  std::vector<float> out;
  if (try_gpu(gpu().attention_failed, [&](Backend& b) -> Result<void> {
        out = TRY(attention_on(b, q, k, v, n, heads, hd, scale));
        return {};
      }))
    return out;
  return vision_attention_cpu(q, k, v, n, heads, hd, scale);
}

std::string vision_cpu_fallback_line(const Error& err) {
  std::string text = fmt::format("{:#}", err);
  constexpr std::string_view kPrefix = "vision: ";
  // Drops a prefix the error already carries, so "vision: out of memory" does not come out with
  // "vision: " twice.
  if (text.starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return fmt::format("vision: {}; that part runs on the CPU", text);
}

}  // namespace torvex

// The host-attention service: request checks, the query in block order, the
// combine of the chunk partials, the timing window, the host-function entry,
// the mailbox thread and the TORVEX_KV_HOST switch.

#include <immintrin.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "base/utf8.hpp"
#include "host_attn/chunks.hpp"
#include "host_attn/host_attn.hpp"

namespace torvex {

namespace {

// The limit itself is allowed: 64 heads of width 512 give 64 x 514 = 32,896 and pass.
constexpr std::uint64_t kMaxPairFloats = 32896;  // nh x (hd + 2)
constexpr std::uint32_t kProfWindow = 320;

// The timing window of TORVEX_HA_PROF.
struct ProfWindow {
  // Guards the three totals below, as requests can finish on different threads, such as the
  // mailbox thread and the GPU runtime's.
  std::mutex mu;
  std::uint32_t requests = 0;
  double seconds = 0.0;
  std::uint64_t rows = 0;
};

ProfWindow& prof_window() {
  static ProfWindow w;
  return w;
}

void record_request(double seconds, std::uint64_t rows, std::uint64_t first_position) {
  ProfWindow& w = prof_window();
  std::lock_guard lock(w.mu);
  w.requests += 1;
  w.seconds += seconds;
  w.rows += rows;
  // Counting and resetting happen under one lock, so a window holds exactly kProfWindow requests
  // and dividing by the constant gives a true mean; 1.6 seconds in total prints 5.00 ms/call. The
  // printed position belongs to the request that closes the window and is not an average.
  if (w.requests >= kProfWindow) {
    fmt::print(stderr, "host_attn window: {:.2f} ms/call, {:.2f} tokens/call, pos {}\n",
               w.seconds * 1000.0 / kProfWindow, static_cast<double>(w.rows) / kProfWindow, first_position);
    std::fflush(stderr);
    w.requests = 0;
    w.seconds = 0.0;
    w.rows = 0;
  }
}

// Needs no return value because the poll loop is declared noreturn.
void* poll_thread_main(void* mailbox) {
  pthread_setname_np(pthread_self(), "host-attn");
  host_attn_poll_loop(static_cast<HostAttnMailbox*>(mailbox));
}

}  // namespace

Result<void> check_host_attn_task(const HostAttnTask& t) {
  if (t.hd == 0 || t.hd % 32 != 0) return fail("hd {} is not a positive multiple of 32", t.hd);
  if (t.rows == 0 || t.rows > 64) return fail("rows {} is outside 1 to 64", t.rows);
  // The zero test has to come first, since it keeps the remainder from dividing by zero.
  if (t.nkv == 0 || t.nh % t.nkv != 0) return fail("nkv {} is 0 or does not divide nh {}", t.nkv, t.nh);
  if (t.kv_mode > 2) return fail("kv_mode {} is not 0 (f16), 1 (q8) or 2 (q4)", t.kv_mode);
  if (t.nh > kMaxPairFloats || t.nh * (t.hd + 2) > kMaxPairFloats)
    return fail("nh {} x (hd {} + 2) is above {}", t.nh, t.hd, kMaxPairFloats);
  return {};
}

Result<std::vector<std::uint64_t>> read_host_attn_positions(const HostAttnTask& t) {
  std::vector<std::uint64_t> positions(t.rows);
  const auto* slots = static_cast<const std::uint8_t*>(t.ms);
  for (std::size_t r = 0; r < t.rows; ++r) {
    std::int32_t p;
    // Reads the first four bytes of each 8-byte slot and ignores the rest.
    std::memcpy(&p, slots + 8 * r, 4);
    // Rejected before the cast, which would turn -1 into a huge unsigned position and with it a
    // huge chunk count.
    if (p < 0) return fail("position {} of row {} is negative", p, r);
    positions[r] = static_cast<std::uint64_t>(p);
  }
  return positions;
}

std::size_t host_attn_threads_value(const std::optional<std::string>& value) {
  const std::size_t processors = std::max<std::size_t>(1, processor_count());
  if (!value || !utf8_valid(*value)) return processors;
  const std::optional<std::uint64_t> n = parse_plus_decimal(*value);
  // Zero, like text that does not parse, falls back to the processor count, which is raised to at
  // least 1 above; the pool is never asked for zero threads.
  if (!n || *n == 0) return processors;
  return static_cast<std::size_t>(*n);
}

WorkerPool& host_attn_pool() {
  // Built once, under the lock the language puts on a local static, so TORVEX_HA_THREADS has no
  // effect after the first call. Ownership is released on purpose of lifetime: the pool is not
  // destroyed at exit, when other threads may still be using it.
  static WorkerPool* pool = [] {
    auto made = WorkerPool::start("host-attn", host_attn_threads_value(run_switch("TORVEX_HA_THREADS")));
    if (!made) invariant_broken(made.error().full());
    return made->release();
  }();
  return *pool;
}

void serve_host_attention_on(const HostAttnTask& task, WorkerPool& pool, const CpuFeatures& features) {
  const auto started = std::chrono::steady_clock::now();
  // Must run before anything uses the fields: the row count sizes the positions, and the head
  // counts are divided later on.
  if (auto ok = check_host_attn_task(task); !ok) invariant_broken("host attention: " + ok.error().full());
  auto read = read_host_attn_positions(task);
  if (!read) invariant_broken("host attention: " + read.error().full());
  const std::vector<std::uint64_t> positions = std::move(*read);

  const std::size_t nh = task.nh, hd = task.hd, pairs = task.rows * nh;
  const bool q4 = task.kv_mode == 2;
  std::vector<float> query(pairs * hd);
  for (std::size_t v = 0; v < pairs; ++v) {
    const float* src = task.mq + v * hd;
    float* dst = query.data() + v * hd;
    if (q4) {
      // Puts the query in the order in which q4 rows decode. A dot product does not change when
      // both sides are permuted alike, so the cache rows need no reordering. Element 33 goes to 32
      // | 16 | 0 = 48.
      for (std::size_t j = 0; j < hd; ++j) dst[block_order_index(j)] = src[j];
    } else {
      std::memcpy(dst, src, hd * sizeof(float));
    }
  }
  // The maximum exists because the check requires at least one row; adding 1 turns the highest
  // position into a count.
  const std::size_t n_kv = *std::max_element(positions.begin(), positions.end()) + 1;
  const std::vector<ChunkPartial> chunks = attend_chunks(pool, task, query, positions, n_kv, features);

  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  for (std::size_t v = 0; v < pairs; ++v) {
    float top = kNegInf;
    for (const ChunkPartial& c : chunks)
      if (c.maxima[v] > top) top = c.maxima[v];  // NaN never compares greater
    float* out = task.part + v * (hd + 2);
    // The output area is accumulated into below, so whatever it held before has to be cleared
    // first.
    std::fill(out, out + hd + 2, 0.0f);
    float sum = 0.0f;
    for (const ChunkPartial& c : chunks) {
      const float m = c.maxima[v];
      // A chunk the row does not see adds nothing. If no chunk has a finite score, this also
      // avoids -inf minus -inf; the pair then ends as zeros, maximum -inf and sum 0.
      if (!(m > kNegInf)) continue;
      // Moves a chunk's weights from its own maximum to the overall one, as exp(s - m) x exp(m -
      // top) = exp(s - top). Chunk maxima 2 and 5 give factors of about 0.05 and 1. The weight sum
      // and the value sum must both take this factor, or their ratio would be wrong.
      const float w = std::exp(m - top);
      sum += w * c.sums[v];
      const float* acc = c.acc.data() + v * hd;
      if (q4) {
        // Reading through the same index that placed the query undoes the block order, so partials
        // leave in natural element order for every cache type.
        for (std::size_t k = 0; k < hd; ++k) out[k] += w * acc[block_order_index(k)];
      } else {
        for (std::size_t k = 0; k < hd; ++k) out[k] += w * acc[k];
      }
    }
    out[hd] = top;
    out[hd + 1] = sum;
  }

  if (run_switch("TORVEX_HA_PROF")) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const double seconds = std::max(0.0, std::chrono::duration<double>(elapsed).count());
    record_request(seconds, task.rows, positions[0]);
  }
}

void serve_host_attention(const HostAttnTask* task) {
  serve_host_attention_on(*task, host_attn_pool(), cpu_features());
}

void host_attn_callback(void* user_data) noexcept {
  // An exception reaching the noexcept boundary would end the process without this message, so it
  // is caught here and its text reported.
  try {
    serve_host_attention(static_cast<const HostAttnTask*>(user_data));
  } catch (const std::exception& e) {
    invariant_broken(fmt::format("host attention: {}", e.what()));
  } catch (...) {
    invariant_broken("host attention: unknown failure");
  }
}

void spawn_host_attn_thread(HostAttnMailbox* mailbox) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2u << 20);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // The detached thread keeps this pointer and does not end, so the mailbox must stay valid for
  // the rest of the process.
  const int rc = pthread_create(&thread, &attr, &poll_thread_main, mailbox);
  pthread_attr_destroy(&attr);
  // The handle can still be used although the thread is detached, because its loop never returns.
  if (rc == 0) pthread_setname_np(thread, "host-attn");
  if (rc != 0) invariant_broken(fmt::format("host-attn thread: {}", std::strerror(rc)));
}

void host_attn_poll_loop(HostAttnMailbox* mailbox) {
  // The flag is never set, so the serving function has no reason to return; the endless loop
  // around it keeps the noreturn promise either way.
  static const std::atomic<bool> never{false};
  for (;;) host_attn_serve_until(mailbox, never, HostAttnWait{});
}

void host_attn_serve_until(HostAttnMailbox* mailbox, const std::atomic<bool>& stop, const HostAttnWait& wait) {
  using Clock = std::chrono::steady_clock;
  std::atomic_ref<std::uint32_t> request(mailbox->words[0]);
  std::atomic_ref<std::uint32_t> address_lo(mailbox->words[4]);
  std::atomic_ref<std::uint32_t> address_hi(mailbox->words[5]);
  std::atomic_ref<std::uint32_t> done(mailbox->words[16]);
  // Starting from the done word rather than from 0 means that a request posted before this thread
  // began is still served, and one already answered is not served twice.
  std::uint32_t last = done.load(std::memory_order_acquire);
  auto last_served = Clock::now();
  while (!stop.load(std::memory_order_relaxed)) {
    // The acquire pairs with the release store of word 0, so the address words read below are
    // those written before this sequence number.
    const std::uint32_t seq = request.load(std::memory_order_acquire);
    // Only equality is tested, so the counter may wrap around. Just the newest number is visible,
    // so a requester must wait for its answer before posting another.
    if (seq == last) {
      if (Clock::now() - last_served > wait.spin)
        std::this_thread::sleep_for(wait.sleep);
      else
        _mm_pause();
      continue;
    }
    const std::uint64_t address = static_cast<std::uint64_t>(address_lo.load(std::memory_order_acquire)) |
                                  static_cast<std::uint64_t>(address_hi.load(std::memory_order_acquire)) << 32;
    host_attn_callback(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)));
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Published after the partials and behind the fence, so whoever sees this number also sees the
    // finished output.
    done.store(seq, std::memory_order_release);
    last = seq;
    last_served = Clock::now();
  }
}

Result<void> host_attn_request(HostAttnMailbox* mailbox, const HostAttnTask* task, std::uint32_t seq,
                               const HostAttnWait& wait) {
  using Clock = std::chrono::steady_clock;
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(task));
  std::atomic_ref<std::uint32_t>(mailbox->words[4]).store(static_cast<std::uint32_t>(address), std::memory_order_relaxed);
  std::atomic_ref<std::uint32_t>(mailbox->words[5]).store(static_cast<std::uint32_t>(address >> 32),
                                                         std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Has to follow the address words: once the number changes, the serving side may read them.
  std::atomic_ref<std::uint32_t>(mailbox->words[0]).store(seq, std::memory_order_release);
  std::atomic_ref<std::uint32_t> done(mailbox->words[16]);
  const auto t0 = Clock::now();
  // The number must differ from the one last answered. Otherwise this loop ends at once and the
  // task is not served.
  while (done.load(std::memory_order_acquire) != seq) {
    const auto waited = Clock::now() - t0;
    // Checked before each pause, so a wait can overrun the bound by about one sleep.
    if (wait.give_up.count() > 0 && waited >= wait.give_up)
      return fail(Error("GPU device lost", ErrorKind::GpuLost)
                      .context(fmt::format("host attention: request {} unanswered after {} ms", seq,
                                           std::chrono::duration_cast<std::chrono::milliseconds>(waited).count())));
    if (waited < wait.spin)
      _mm_pause();
    else
      std::this_thread::sleep_for(wait.sleep);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return {};
}

bool kv_on_host_value(const std::optional<std::string>& value, std::uint64_t layer) {
  if (!value || !utf8_valid(*value)) return false;
  if (*value == "all") return true;
  const std::optional<std::uint64_t> n = parse_plus_decimal(*value);
  // With "20", layer 19 stays off the host while layers 20 and above are on it; "0" covers every
  // layer, as "all" does. Text that does not parse counts as off.
  return n && layer >= *n;
}

bool kv_on_host(std::uint64_t layer) { return kv_on_host_value(run_switch("TORVEX_KV_HOST"), layer); }

}  // namespace torvex

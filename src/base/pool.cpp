#include "base/pool.hpp"

#include <immintrin.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <ctime>
#include <limits>
#include <exception>
#include <utility>
#include <optional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/platform.hpp"

// How it works.
//
// Named pools (`WorkerPool`) are the same machinery with every thread a
// worker: their threads carry the pool's name and an index, and a caller
// from outside only publishes the loop and waits for it (a caller that is
// one of the pool's own threads, in a nested loop, helps as usual).
//
// A pool owns `kSlots` job slots and threads - 1 persistent workers (the
// thread that starts a loop is the remaining one). Starting a loop reserves a
// free slot, writes the loop into it and sets the slot's bit in `active`; a
// worker that sees the bit enters the slot and claims chunks from the slot's
// counter until none are left, adding what it finished to `done`. The caller
// claims chunks the same way and then waits until `done` covers every chunk,
// running chunks of other loops (nested ones included) while it waits. No
// lock is taken on this path.
//
// A slot is reused only when no worker is inside it any more, so a worker
// that entered late never sees a half-written loop, and the slot memory lives
// as long as the pool, so a stale look at it is harmless. Pools are never
// freed: a resize retires the old pool (its workers end) and keeps its memory,
// so a loop that started on it just before finishes on its caller's thread.
//
// Waiting threads spin with the pause instruction for up to 2 ms and then
// sleep on a futex. Past the first 10 us of a spin they also yield the
// processor between looks: on a machine with more runnable threads than
// processors the thread a loop waits for (its caller in the serial steps
// between loops, a worker in its last chunk) then runs instead of the
// spinners; with nothing else to run the yield returns at once. Workers
// sleep on the pool's `epoch` word, which every new loop bumps; a caller
// sleeps on its slot's `waiter` word, which the thread finishing the last
// chunk clears.

namespace torvex {

namespace {
// Loops and joins handed to pool threads, for counting the waits of a pass.
std::atomic<std::uint64_t> loops_handed_out{0};
}  // namespace

std::uint64_t pool_loops_handed_out() { return loops_handed_out.load(std::memory_order_relaxed); }

namespace {

constexpr std::size_t kSlots = 64;
constexpr auto kSpinBudget = std::chrono::milliseconds(2);
constexpr unsigned kSpinsPerClockRead = 64;
constexpr auto kYieldAfter = std::chrono::microseconds(10);

constexpr std::uint32_t kActive = 1u << 31;    // the slot holds a running loop
constexpr std::uint32_t kReserved = 1u << 30;  // the slot is being filled

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// futex_wait for at most `ns` nanoseconds.
void futex_wait_for(std::atomic<std::uint32_t>* word, std::uint32_t expected, long ns) {
  const timespec limit{0, ns};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &limit, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Spins with the pause instruction (yielding the processor now and then past
// the first 10 us) and reports when the 2 ms budget is spent.
class SpinClock {
 public:
  SpinClock() : start_(std::chrono::steady_clock::now()) {}
  void reset() {
    start_ = std::chrono::steady_clock::now();
    spins_ = 0;
  }
  // Pauses once; true when the budget has run out.
  bool pause_expired() {
    _mm_pause();
    if (++spins_ % kSpinsPerClockRead != 0) return false;
    const auto spent = std::chrono::steady_clock::now() - start_;
    if (spent >= kYieldAfter) sched_yield();
    return spent >= kSpinBudget;
  }

 private:
  std::chrono::steady_clock::time_point start_;
  unsigned spins_ = 0;
};

// End of the chunk that starts at b, without overflowing near SIZE_MAX.
std::size_t chunk_end(std::size_t n, std::size_t b, std::size_t grain) { return n - b > grain ? b + grain : n; }

void run_serial(std::size_t n, std::size_t grain, RangeFn fn) {
  for (std::size_t b = 0; b < n;) {
    const std::size_t e = chunk_end(n, b, grain);
    fn.call(fn.ctx, b, e);
    b = e;
  }
}

struct alignas(64) Slot {
  // kActive / kReserved bits plus the number of threads inside.
  std::atomic<std::uint32_t> state{0};
  // 1 while the loop's caller sleeps waiting for it.
  std::atomic<std::uint32_t> waiter{0};
  std::atomic<std::size_t> next{0};  // next unclaimed chunk
  std::atomic<std::size_t> done{0};  // finished chunks
  std::atomic<std::size_t> chunks{0};
  // The first exception a chunk threw: set once (`failed` first), read by
  // the loop's caller after every chunk has finished, and rethrown there.
  // Chunks claimed after it are passed over.
  std::atomic<bool> failed{false};
  std::exception_ptr thrown;
  // The loop, written while reserved and read only by threads inside.
  alignas(64) RangeFn fn{};
  std::size_t n = 0;
  std::size_t grain = 0;
  std::size_t split = 1;  // claims take about remaining / split chunks
  // The slot holds a region's members. Only a thread in its idle loop may
  // join one: a thread waiting inside a loop or a region that took a
  // member's chunk would hold that member up until its own wait ended, and
  // the wait may be for the region itself.
  std::atomic<bool> region{false};
};

// What one worker did, on a line of its own: written only by its worker.
struct alignas(64) WorkerCounter {
  std::atomic<std::uint64_t> busy_ns{0};  // inside chunks of the loops it entered from its idle loop
  std::atomic<std::uint64_t> wait_ns{0};  // of those, waiting for nested loops or at barriers
};

std::uint64_t ns_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

struct Pool;
thread_local Pool* tl_pool = nullptr;
thread_local std::size_t tl_index = 0;  // the worker's index in tl_pool
thread_local unsigned tl_depth = 0;     // loops the worker is inside (0: in its idle loop)
thread_local unsigned tl_regions = 0;   // regions the thread is a member of

struct Pool {
  explicit Pool(std::size_t wanted) : threads(1) { start(wanted); }
  // A named pool (started by start_named): every thread a named worker; the
  // outside caller only waits.
  explicit Pool(std::string pool_name) : threads(0), name(std::move(pool_name)), caller_helps(false) {}

  std::size_t threads;  // threads that run chunks (workers, plus the caller when it helps)
  std::string name;     // named pools: thread names are "{name}-{index}"
  bool caller_helps = true;
  std::vector<std::thread> workers;
  std::unique_ptr<WorkerCounter[]> counters;  // by worker index
  Slot slots[kSlots];
  alignas(64) std::atomic<std::uint64_t> active{0};
  alignas(64) std::atomic<std::uint32_t> epoch{0};
  std::atomic<std::uint32_t> sleepers{0};
  std::atomic<bool> stop{false};
  std::mutex region_mutex;  // held by the caller of the region that runs

  void start(std::size_t wanted) {
    counters.reset(new WorkerCounter[wanted]);
    workers.reserve(wanted - 1);
    for (std::size_t i = 1; i < wanted; ++i) {
      try {
        workers.emplace_back([this, i] { worker_main(i); });
      } catch (const std::system_error&) {
        break;  // run with the threads that could be started
      }
    }
    threads = workers.size() + 1;
  }

  // Starts the workers of a named pool; the system error of the first
  // thread that could not be started, if any (the others are ended then).
  std::optional<std::system_error> start_named(std::size_t wanted) {
    counters.reset(new WorkerCounter[std::max<std::size_t>(1, wanted)]);
    workers.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        workers.emplace_back([this, i] { worker_main(i); });
        // Named here, so the names are in place when start returns.
        const std::string thread_name = fmt::format("{}-{}", name, i).substr(0, 15);
        pthread_setname_np(workers.back().native_handle(), thread_name.c_str());
      } catch (const std::system_error& e) {
        retire(true);
        return e;
      }
    }
    threads = workers.size();
    return std::nullopt;
  }

  // Ends the workers. With `join` false (called from one of them) they are
  // left to end on their own.
  void retire(bool join) {
    stop.store(true, std::memory_order_seq_cst);
    epoch.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(&epoch, INT_MAX);
    for (std::thread& t : workers) {
      if (join)
        t.join();
      else
        t.detach();
    }
    workers.clear();
  }

  static bool claimable(const Slot& s) {
    return s.next.load(std::memory_order_relaxed) < s.chunks.load(std::memory_order_relaxed);
  }

  bool any_claimable() const {
    std::uint64_t m = active.load(std::memory_order_seq_cst);
    while (m) {
      const int i = std::countr_zero(m);
      m &= m - 1;
      if (claimable(slots[i])) return true;
    }
    return false;
  }

  // Claims and runs chunks of the loop in slot `s` (the caller is inside it)
  // until none are left; returns the number run.
  static std::size_t run_chunks(Slot& s) {
    const std::size_t chunks = s.chunks.load(std::memory_order_relaxed);
    std::size_t ran = 0;
    for (;;) {
      const std::size_t seen = s.next.load(std::memory_order_relaxed);
      if (seen >= chunks) break;
      const std::size_t take = std::max<std::size_t>(1, (chunks - seen) / s.split);
      const std::size_t first = s.next.fetch_add(take, std::memory_order_relaxed);
      if (first >= chunks) break;
      const std::size_t last = std::min(chunks, first + take);
      for (std::size_t c = first; c < last; ++c) {
        if (s.failed.load(std::memory_order_relaxed)) continue;
        const std::size_t b = c * s.grain;
        // A worker never lets an exception out of its loop (that would end
        // the process): the loop's caller rethrows it.
        try {
          s.fn.call(s.fn.ctx, b, chunk_end(s.n, b, s.grain));
        } catch (...) {
          if (!s.failed.exchange(true, std::memory_order_relaxed)) s.thrown = std::current_exception();
        }
      }
      ran += last - first;
    }
    return ran;
  }

  // Marks `count` chunks of slot `s` finished; wakes the caller when these
  // were the last ones and it sleeps.
  static void finish(Slot& s, std::size_t count) {
    const std::size_t total = s.done.fetch_add(count, std::memory_order_seq_cst) + count;
    if (total == s.chunks.load(std::memory_order_relaxed) && s.waiter.exchange(0, std::memory_order_seq_cst) == 1)
      futex_wake(&s.waiter, 1);
  }

  // Enters slot `i` when it holds a loop with chunks left, helps with it and
  // leaves; true when any chunk was run.
  bool help(int i) {
    Slot& s = slots[i];
    if (!claimable(s)) return false;
    std::uint32_t st = s.state.load(std::memory_order_relaxed);
    do {
      if (!(st & kActive)) return false;
    } while (!s.state.compare_exchange_weak(st, st + 1, std::memory_order_acquire, std::memory_order_relaxed));
    if (s.region.load(std::memory_order_relaxed) && (tl_depth != 0 || tl_regions != 0)) {
      s.state.fetch_sub(1, std::memory_order_release);
      return false;
    }
    // A worker entering from its idle loop counts the time it spends inside.
    const bool timed = tl_depth == 0 && tl_pool == this;
    const auto t0 = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    ++tl_depth;
    const std::size_t ran = run_chunks(s);
    --tl_depth;
    if (timed && ran)
      counters[tl_index].busy_ns.fetch_add(ns_between(t0, std::chrono::steady_clock::now()), std::memory_order_relaxed);
    if (ran) finish(s, ran);
    s.state.fetch_sub(1, std::memory_order_release);
    return ran != 0;
  }

  // Helps with any running loop except slot `skip`; true when work was done.
  bool help_any(std::size_t start, int skip) {
    std::uint64_t m = active.load(std::memory_order_acquire);
    if (skip >= 0) m &= ~(std::uint64_t{1} << skip);
    if (!m) return false;
    // Start at a rotating position so workers spread over concurrent loops.
    const int r = static_cast<int>(start % kSlots);
    const std::uint64_t rotated = std::rotr(m, r);
    std::uint64_t x = rotated;
    bool worked = false;
    while (x) {
      const int j = std::countr_zero(x);
      x &= x - 1;
      worked |= help(static_cast<int>((j + r) % static_cast<int>(kSlots)));
    }
    return worked;
  }

  void worker_main(std::size_t index) noexcept {
    tl_pool = this;
    tl_index = index;
    SpinClock clock;
    while (!stop.load(std::memory_order_relaxed)) {
      if (help_any(index, -1)) {
        clock.reset();
        continue;
      }
      if (!clock.pause_expired()) continue;
      // Sleep until a new loop is published. The sleeper count is raised
      // before the last look so a publisher either sees it or we see its loop.
      sleepers.fetch_add(1, std::memory_order_seq_cst);
      const std::uint32_t e = epoch.load(std::memory_order_seq_cst);
      if (!any_claimable() && !stop.load(std::memory_order_seq_cst)) futex_wait(&epoch, e);
      sleepers.fetch_sub(1, std::memory_order_seq_cst);
      clock.reset();
    }
  }

  // Reserves a free slot; -1 when all are taken.
  int reserve() {
    for (std::size_t i = 0; i < kSlots; ++i) {
      std::uint32_t expected = 0;
      if (slots[i].state.compare_exchange_strong(expected, kReserved, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
        return static_cast<int>(i);
    }
    return -1;
  }

  // Rethrows on the caller the first exception a chunk threw.
  void run(std::size_t n, std::size_t grain, std::size_t chunks, RangeFn fn) {
    loops_handed_out.fetch_add(1, std::memory_order_relaxed);
    const int i = reserve();
    if (i < 0) {  // too many loops at once: run this one here
      run_serial(n, grain, fn);
      return;
    }
    run_in(i, n, grain, chunks, fn, false);
  }

  // Runs the loop in slot i, reserved by the caller; `region` when its
  // chunks are a region's members.
  void run_in(int i, std::size_t n, std::size_t grain, std::size_t chunks, RangeFn fn, bool region) {
    Slot& s = slots[i];
    s.region.store(region, std::memory_order_relaxed);
    s.failed.store(false, std::memory_order_relaxed);
    s.thrown = nullptr;
    s.fn = fn;
    s.n = n;
    s.grain = grain;
    s.split = threads * 2;
    s.waiter.store(0, std::memory_order_relaxed);
    s.done.store(0, std::memory_order_relaxed);
    s.next.store(0, std::memory_order_relaxed);
    s.chunks.store(chunks, std::memory_order_relaxed);
    // Publish: active with the caller inside, then visible to the workers.
    s.state.store(kActive | 1, std::memory_order_release);
    const std::uint64_t bit = std::uint64_t{1} << i;
    active.fetch_or(bit, std::memory_order_seq_cst);
    epoch.fetch_add(1, std::memory_order_seq_cst);
    const bool helps = caller_helps || tl_pool == this;
    const std::uint32_t asleep = sleepers.load(std::memory_order_seq_cst);
    if (asleep)
      futex_wake(&epoch, static_cast<int>(std::min<std::size_t>({asleep, helps ? chunks - 1 : chunks, INT_MAX})));

    if (helps) {
      ++tl_depth;
      const std::size_t ran = run_chunks(s);
      --tl_depth;
      if (ran) finish(s, ran);
    }

    // A worker that started a nested loop counts the time it waits for it
    // (not the chunks it helps with meanwhile) as idle.
    const bool nested_worker = tl_pool == this;
    std::chrono::steady_clock::time_point wait_from{};
    std::uint64_t helped_ns = 0;
    if (nested_worker && s.done.load(std::memory_order_acquire) < chunks) wait_from = std::chrono::steady_clock::now();
    SpinClock clock;
    while (s.done.load(std::memory_order_acquire) < chunks) {
      const auto h0 = nested_worker ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
      if (helps && help_any(static_cast<std::size_t>(i) + 1, i)) {
        if (nested_worker) helped_ns += ns_between(h0, std::chrono::steady_clock::now());
        clock.reset();
        continue;
      }
      if (!clock.pause_expired()) continue;
      s.waiter.store(1, std::memory_order_seq_cst);
      if (s.done.load(std::memory_order_seq_cst) < chunks) futex_wait(&s.waiter, 1);
      s.waiter.store(0, std::memory_order_relaxed);
      clock.reset();
    }
    if (wait_from != std::chrono::steady_clock::time_point{}) {
      const std::uint64_t all = ns_between(wait_from, std::chrono::steady_clock::now());
      counters[tl_index].wait_ns.fetch_add(all > helped_ns ? all - helped_ns : 0, std::memory_order_relaxed);
    }
    // Every chunk is done; withdraw the loop. The slot frees itself when the
    // last thread inside leaves.
    std::exception_ptr thrown = std::move(s.thrown);
    s.thrown = nullptr;
    active.fetch_and(~bit, std::memory_order_seq_cst);
    s.state.fetch_and(~kActive, std::memory_order_seq_cst);
    s.state.fetch_sub(1, std::memory_order_release);
    if (thrown) std::rethrow_exception(thrown);
  }
};

std::mutex g_mutex;                      // guards the fields below and pool changes
std::atomic<Pool*> g_pool{nullptr};      // built on first use
std::size_t g_requested = 0;             // 0: one per logical processor
std::vector<Pool*>* g_retired = nullptr;  // retired pools, kept reachable

std::size_t resolve(std::size_t n) { return n ? n : std::max<std::size_t>(1, processor_count()); }

Pool* global_pool() {
  Pool* p = g_pool.load(std::memory_order_acquire);
  if (p) return p;
  std::lock_guard lock(g_mutex);
  p = g_pool.load(std::memory_order_relaxed);
  if (!p) {
    p = new Pool(resolve(g_requested));
    g_pool.store(p, std::memory_order_release);
  }
  return p;
}

Pool* current_pool() { return tl_pool ? tl_pool : global_pool(); }

}  // namespace

void set_pool_threads(std::size_t n) {
  std::lock_guard lock(g_mutex);
  g_requested = n;
  Pool* old = g_pool.load(std::memory_order_relaxed);
  if (!old || old->threads == resolve(n)) return;
  g_pool.store(nullptr, std::memory_order_release);
  {
    // A region needs every worker of its pool: let a running one finish.
    std::unique_lock<std::mutex> region;
    if (tl_pool != old && tl_regions == 0) region = std::unique_lock<std::mutex>(old->region_mutex);
    old->stop.store(true, std::memory_order_seq_cst);
  }
  old->retire(tl_pool != old);
  if (!g_retired) g_retired = new std::vector<Pool*>;
  g_retired->push_back(old);
}

std::size_t pool_thread_index() { return tl_index; }

// ---- Counted barriers and regions.

namespace {

// Adds the seconds a worker of the process-wide pool waited to its idle time.
void count_wait(std::chrono::steady_clock::time_point from) {
  Pool* p = tl_pool;
  if (p == nullptr || p != g_pool.load(std::memory_order_relaxed) || tl_index == 0) return;
  p->counters[tl_index].wait_ns.fetch_add(ns_between(from, std::chrono::steady_clock::now()),
                                          std::memory_order_relaxed);
}

}  // namespace

void CountedBarrier::complete(std::uint32_t members) {
  // Every counted member has arrived: none can arrive or drop until the
  // round moves on, so the word is ours to reset.
  word_.store(std::uint64_t{members} << 32, std::memory_order_relaxed);
  round_.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) != 0) futex_wake(&round_, INT_MAX);
}

void CountedBarrier::arrive_and_wait() {
  const std::uint32_t round = round_.load(std::memory_order_acquire);
  const std::uint64_t old = word_.fetch_add(1, std::memory_order_acq_rel);
  const auto members = static_cast<std::uint32_t>(old >> 32);
  if (static_cast<std::uint32_t>(old) + 1 >= members) {
    complete(members);
    return;
  }
  const auto from = std::chrono::steady_clock::now();
  SpinClock clock;
  while (round_.load(std::memory_order_acquire) == round) {
    if (!clock.pause_expired()) continue;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    if (round_.load(std::memory_order_seq_cst) == round) futex_wait(&round_, round);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    clock.reset();
  }
  count_wait(from);
}

void CountedBarrier::arrive_and_drop() {
  const std::uint64_t old = word_.fetch_sub(std::uint64_t{1} << 32, std::memory_order_acq_rel);
  const auto members = static_cast<std::uint32_t>(old >> 32) - 1;
  const auto arrived = static_cast<std::uint32_t>(old);
  // The others of this round were waiting for this member alone.
  if (members != 0 && arrived >= members) complete(members);
}

namespace {

struct RegionState {
  explicit RegionState(std::size_t members) : barrier(static_cast<std::uint32_t>(members)) {}
  CountedBarrier barrier;
  std::atomic<bool> failed{false};
  // The counters of claimed(), used in turn.
  alignas(64) std::atomic<std::size_t> claims[2] = {0, 0};
  // The loop member 0 shares out while it leads. `lead_word` is odd while
  // member 0 rewrites the loop (no member may enter then) and even once it
  // is published; `lead_inside` counts the members inside the published loop.
  alignas(64) std::atomic<std::uint32_t> lead_word{0};
  std::atomic<std::uint32_t> lead_inside{0};
  std::atomic<std::uint32_t> lead_sleepers{0};
  bool lead_over = false;  // the published word ends the lead
  RangeFn lead_fn{};
  std::size_t lead_n = 0, lead_grain = 1, lead_chunks = 0;
  alignas(64) std::atomic<std::size_t> lead_next{0};
  alignas(64) std::atomic<std::size_t> lead_done{0};
  // The first exception a chunk of the published loop threw, rethrown on
  // member 0 once the loop is done (as the pool's loops do).
  std::atomic<bool> lead_failed{false};
  std::exception_ptr lead_thrown;
  // Members asleep in await(), on any word.
  alignas(64) std::atomic<std::uint32_t> await_sleepers{0};
  std::mutex mu;  // guards the fields below
  std::optional<Error> error;
  std::size_t error_index = 0;
  std::exception_ptr thrown;
};

// The region whose loops the calling thread shares out (RegionTeam::lead).
thread_local RegionState* tl_lead = nullptr;

// Runs the published loop's chunks that are left; the number run.
std::size_t run_lead_chunks(RegionState& st) noexcept {
  std::size_t ran = 0;
  for (std::size_t c; (c = st.lead_next.fetch_add(1, std::memory_order_relaxed)) < st.lead_chunks; ++ran) {
    if (st.lead_failed.load(std::memory_order_relaxed)) continue;
    const std::size_t b = c * st.lead_grain;
    try {
      st.lead_fn.call(st.lead_fn.ctx, b, chunk_end(st.lead_n, b, st.lead_grain));
    } catch (...) {
      if (!st.lead_failed.exchange(true, std::memory_order_relaxed)) st.lead_thrown = std::current_exception();
    }
  }
  return ran;
}

// Member 0 publishes a loop (or, with `over`, the lead's end): closes the
// word, waits until no member is inside the last loop, writes, opens.
std::uint32_t publish_lead(RegionState& st, bool over, RangeFn fn, std::size_t n, std::size_t grain,
                           std::size_t chunks) {
  st.lead_word.fetch_add(1, std::memory_order_seq_cst);
  while (st.lead_inside.load(std::memory_order_seq_cst) != 0) _mm_pause();
  st.lead_over = over;
  st.lead_fn = fn;
  st.lead_n = n;
  st.lead_grain = grain;
  st.lead_chunks = chunks;
  st.lead_next.store(0, std::memory_order_relaxed);
  st.lead_done.store(0, std::memory_order_relaxed);
  const std::uint32_t word = st.lead_word.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (st.lead_sleepers.load(std::memory_order_seq_cst) != 0) futex_wake(&st.lead_word, INT_MAX);
  return word;
}

// A loop started by the leading member 0: shared out over the team.
void run_led_loop(RegionState& st, std::size_t n, std::size_t grain, std::size_t chunks, RangeFn fn) {
  tl_lead = nullptr;  // loops inside the chunks run where their chunk runs
  st.lead_failed.store(false, std::memory_order_relaxed);
  st.lead_thrown = nullptr;
  publish_lead(st, false, fn, n, grain, chunks);
  const std::size_t ran = run_lead_chunks(st);
  if (ran) st.lead_done.fetch_add(ran, std::memory_order_acq_rel);
  SpinClock clock;
  while (st.lead_done.load(std::memory_order_acquire) < chunks) clock.pause_expired();
  tl_lead = &st;
  if (std::exception_ptr thrown = std::exchange(st.lead_thrown, nullptr)) std::rethrow_exception(thrown);
}

// A member other than 0 inside a lead: runs the chunks of every loop member
// 0 publishes until it publishes the end (or the region fails). The word it
// saw last.
std::uint32_t serve_lead(RegionState& st, std::uint32_t seen) {
  auto from = std::chrono::steady_clock::now();
  SpinClock clock;
  for (;;) {
    const std::uint32_t w = st.lead_word.load(std::memory_order_acquire);
    if (w == seen || (w & 1) != 0) {
      if (st.failed.load(std::memory_order_relaxed)) break;
      if (!clock.pause_expired()) continue;
      st.lead_sleepers.fetch_add(1, std::memory_order_seq_cst);
      if (st.lead_word.load(std::memory_order_seq_cst) == w) futex_wait(&st.lead_word, w);
      st.lead_sleepers.fetch_sub(1, std::memory_order_seq_cst);
      clock.reset();
      continue;
    }
    st.lead_inside.fetch_add(1, std::memory_order_seq_cst);
    if (st.lead_word.load(std::memory_order_seq_cst) != w) {  // member 0 is rewriting it
      st.lead_inside.fetch_sub(1, std::memory_order_seq_cst);
      continue;
    }
    seen = w;
    if (st.lead_over) {
      st.lead_inside.fetch_sub(1, std::memory_order_seq_cst);
      break;
    }
    count_wait(from);
    const std::size_t ran = run_lead_chunks(st);
    if (ran) st.lead_done.fetch_add(ran, std::memory_order_acq_rel);
    st.lead_inside.fetch_sub(1, std::memory_order_seq_cst);
    from = std::chrono::steady_clock::now();
    clock.reset();
  }
  count_wait(from);
  return seen;
}

// Runs the body as member `index` and leaves the team's count.
void run_member(RegionState& st, RegionFn fn, std::size_t index, std::size_t members) noexcept {
  const RegionTeam team(&st, index, members);
  ++tl_regions;
  try {
    Result<void> r = fn.call(fn.ctx, team);
    if (!r) {
      std::lock_guard lock(st.mu);
      if (!st.error || index < st.error_index) {
        st.error = std::move(r.error());
        st.error_index = index;
      }
      st.failed.store(true, std::memory_order_seq_cst);
    }
  } catch (...) {
    std::lock_guard lock(st.mu);
    if (!st.thrown) st.thrown = std::current_exception();
    st.failed.store(true, std::memory_order_seq_cst);
  }
  --tl_regions;
  st.barrier.arrive_and_drop();
}

}  // namespace

bool RegionTeam::sync() const {
  auto* st = static_cast<RegionState*>(state_);
  if (st->failed.load(std::memory_order_acquire)) return false;
  st->barrier.arrive_and_wait();
  return !st->failed.load(std::memory_order_acquire);
}

std::atomic<std::size_t>& RegionTeam::claims() const {
  auto* st = static_cast<RegionState*>(state_);
  const std::size_t k = claim_calls_++;
  // The other counter was last used two calls ago, before a meeting of
  // every member: it is free to ready for the next call.
  if (index_ == 0) st->claims[(k + 1) % 2].store(0, std::memory_order_relaxed);
  return st->claims[k % 2];
}

Result<void> RegionTeam::lead_raw(const RegionFn& serial) const {
  auto* st = static_cast<RegionState*>(state_);
  if (size_ == 1) return serial.call(serial.ctx, *this);
  if (index_ != 0) {
    lead_seen_ = serve_lead(*st, lead_seen_);
    st->barrier.arrive_and_wait();
    return {};
  }
  RegionState* outer = tl_lead;
  tl_lead = st;
  Result<void> r;
  std::exception_ptr thrown;
  try {
    r = serial.call(serial.ctx, *this);
  } catch (...) {
    thrown = std::current_exception();
  }
  tl_lead = outer;
  lead_seen_ = publish_lead(*st, true, RangeFn{}, 0, 1, 0);
  st->barrier.arrive_and_wait();
  if (thrown) std::rethrow_exception(thrown);
  return r;
}

bool RegionTeam::await(const std::atomic<std::uint32_t>& word, std::uint32_t value) const {
  auto* st = static_cast<RegionState*>(state_);
  if (word.load(std::memory_order_acquire) >= value) return !st->failed.load(std::memory_order_acquire);
  auto* w = const_cast<std::atomic<std::uint32_t>*>(&word);
  const auto from = std::chrono::steady_clock::now();
  SpinClock clock;
  while (word.load(std::memory_order_acquire) < value && !st->failed.load(std::memory_order_acquire)) {
    if (!clock.pause_expired()) continue;
    st->await_sleepers.fetch_add(1, std::memory_order_seq_cst);
    const std::uint32_t seen = word.load(std::memory_order_seq_cst);
    // A member that fails wakes no one: the sleep is bounded, and the
    // failure seen on waking.
    if (seen < value && !st->failed.load(std::memory_order_seq_cst)) futex_wait_for(w, seen, 1000000);
    st->await_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    clock.reset();
  }
  count_wait(from);
  return !st->failed.load(std::memory_order_acquire);
}

void RegionTeam::publish(std::atomic<std::uint32_t>& word, std::uint32_t value) const {
  auto* st = static_cast<RegionState*>(state_);
  word.store(value, std::memory_order_seq_cst);
  if (st->await_sleepers.load(std::memory_order_seq_cst) != 0) futex_wake(&word, INT_MAX);
}

void RegionTeam::add(std::atomic<std::uint32_t>& word, std::uint32_t n) const {
  auto* st = static_cast<RegionState*>(state_);
  word.fetch_add(n, std::memory_order_seq_cst);
  if (st->await_sleepers.load(std::memory_order_seq_cst) != 0) futex_wake(&word, INT_MAX);
}

bool RegionTeam::failed() const { return static_cast<RegionState*>(state_)->failed.load(std::memory_order_acquire); }

std::pair<std::size_t, std::size_t> RegionTeam::share(std::size_t n) const {
  const std::size_t base = n / size_, extra = n % size_;
  const std::size_t begin = index_ * base + std::min(index_, extra);
  return {begin, begin + base + (index_ < extra ? 1 : 0)};
}

Result<void> parallel_region_raw(RegionFn fn) {
  Pool* p = current_pool();
  std::unique_lock<std::mutex> lock;
  int slot = -1;
  std::size_t members = 1;
  // Inside a loop's chunk or another region the threads are not all free:
  // such a region runs on its caller alone.
  if (tl_pool == nullptr && tl_regions == 0 && tl_depth == 0 && p->threads > 1) {
    lock = std::unique_lock<std::mutex>(p->region_mutex);
    if (!p->stop.load(std::memory_order_seq_cst)) slot = p->reserve();
    if (slot >= 0) members = p->threads;
  }
  RegionState st(members);
  if (slot < 0) {
    run_member(st, fn, 0, 1);
  } else {
    struct Ctx {
      RegionState* st;
      RegionFn fn;
      std::size_t members;
    } ctx{&st, fn, members};
    // One chunk per member: a thread inside a member's body cannot finish
    // it before every member has arrived at the first barrier, so no thread
    // claims two (the slot's claims take one chunk at a time here).
    const RangeFn each{&ctx, [](void* c, std::size_t b, std::size_t e) {
                         auto* x = static_cast<Ctx*>(c);
                         for (std::size_t m = b; m < e; ++m) run_member(*x->st, x->fn, m, x->members);
                       }};
    loops_handed_out.fetch_add(1, std::memory_order_relaxed);
    p->run_in(slot, members, 1, members, each, true);
  }
  if (st.thrown) std::rethrow_exception(st.thrown);
  if (st.error) return fail(std::move(*st.error));
  return {};
}

PoolWorkerTime pool_worker_time() {
  Pool* p = global_pool();
  PoolWorkerTime t;
  t.workers = p->threads - 1;
  std::uint64_t busy = 0, wait = 0;
  for (std::size_t i = 1; i < p->threads; ++i) {
    busy += p->counters[i].busy_ns.load(std::memory_order_relaxed);
    wait += p->counters[i].wait_ns.load(std::memory_order_relaxed);
  }
  t.busy_seconds = static_cast<double>(busy > wait ? busy - wait : 0) * 1e-9;
  return t;
}

double pool_idle_share(const PoolWorkerTime& before, const PoolWorkerTime& after, double wall_seconds) {
  if (after.workers == 0 || after.workers != before.workers || !(wall_seconds > 0)) return 0;
  const double busy = after.busy_seconds - before.busy_seconds;
  return std::clamp(1.0 - busy / (static_cast<double>(after.workers) * wall_seconds), 0.0, 1.0);
}

std::size_t pool_threads() {
  if (tl_pool) return tl_pool->threads;
  if (Pool* p = g_pool.load(std::memory_order_acquire)) return p->threads;
  std::lock_guard lock(g_mutex);
  return resolve(g_requested);
}

void parallel_for_raw(std::size_t n, std::size_t grain, RangeFn fn) {
  if (n == 0) return;
  Pool* p = current_pool();
  if (grain == 0) grain = std::max<std::size_t>(1, n / (p->threads * 4));
  const std::size_t chunks = n / grain + (n % grain != 0);
  if (tl_lead != nullptr && chunks > 1) {
    run_led_loop(*tl_lead, n, grain, chunks, fn);
    return;
  }
  if (chunks == 1 || p->threads == 1 || p->stop.load(std::memory_order_relaxed)) {
    run_serial(n, grain, fn);
    return;
  }
  p->run(n, grain, chunks, fn);
}

namespace {
struct JoinPair {
  RangeFn a, b;
};
}  // namespace

void join_raw(RangeFn a, RangeFn b) {
  Pool* p = current_pool();
  if (p->threads == 1 || p->stop.load(std::memory_order_relaxed)) {
    a.call(a.ctx, 0, 0);
    b.call(b.ctx, 0, 0);
    return;
  }
  JoinPair pair{a, b};
  RangeFn both{&pair, [](void* c, std::size_t begin, std::size_t end) {
                 auto* jp = static_cast<JoinPair*>(c);
                 for (std::size_t i = begin; i < end; ++i) {
                   const RangeFn& f = i == 0 ? jp->a : jp->b;
                   f.call(f.ctx, 0, 0);
                 }
               }};
  if (tl_lead != nullptr) {
    run_led_loop(*tl_lead, 2, 1, 2, both);
    return;
  }
  p->run(2, 1, 2, both);
}

Result<std::unique_ptr<WorkerPool>> WorkerPool::start(std::string_view name, std::size_t threads) {
  std::unique_ptr<Pool> p(new Pool(std::string(name)));
  if (auto e = p->start_named(resolve(threads)))
    return fail(io_error(e->code().value()).context(fmt::format("{} thread", name)));
  std::unique_ptr<WorkerPool> w(new WorkerPool);
  w->impl_ = p.release();
  return w;
}

WorkerPool::~WorkerPool() {
  Pool* p = static_cast<Pool*>(impl_);
  p->retire(tl_pool != p);
  if (tl_pool != p) delete p;  // from one of its own threads: leave it (never happens in practice)
}

std::size_t WorkerPool::threads() const { return static_cast<const Pool*>(impl_)->threads; }

void WorkerPool::parallel_for_raw(std::size_t n, std::size_t grain, RangeFn fn) {
  if (n == 0) return;
  Pool* p = static_cast<Pool*>(impl_);
  if (grain == 0) grain = std::max<std::size_t>(1, n / (p->threads * 4));
  const std::size_t chunks = n / grain + (n % grain != 0);
  if (p->stop.load(std::memory_order_relaxed) || p->threads == 0) {
    run_serial(n, grain, fn);
    return;
  }
  p->run(n, grain, chunks, fn);
}

bool await_item(const std::atomic<std::uint32_t>& word, const std::atomic<bool>& failed) {
  if (word.load(std::memory_order_acquire) != 0) return true;
  constexpr auto kYieldAfter = std::chrono::microseconds(200);
  const auto from = std::chrono::steady_clock::now();
  bool yielding = false;
  for (unsigned spins = 1; word.load(std::memory_order_acquire) == 0; ++spins) {
    if (failed.load(std::memory_order_acquire)) return false;
    _mm_pause();
    if (yielding)
      sched_yield();
    else if (spins % 64 == 0 && std::chrono::steady_clock::now() - from >= kYieldAfter)
      yielding = true;
  }
  return true;
}

bool PhaseRun::wait_open(std::uint32_t s) const {
  if (open_.load(std::memory_order_acquire) >= s) return !failed_.load(std::memory_order_acquire);
  // A phase's serial step or last item takes microseconds: spin, and past
  // the first 200 us let whoever holds it have the processor.
  constexpr auto kYieldAfter = std::chrono::microseconds(200);
  const auto from = std::chrono::steady_clock::now();
  for (unsigned spins = 1; open_.load(std::memory_order_acquire) < s; ++spins) {
    if (failed_.load(std::memory_order_acquire)) return false;
    _mm_pause();
    if (spins % 64 == 0 && std::chrono::steady_clock::now() - from >= kYieldAfter) sched_yield();
  }
  return !failed_.load(std::memory_order_acquire);
}

void PhaseRun::fail(std::exception_ptr e) {
  bool expected = false;
  if (failed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) error_ = std::move(e);
  open_.store(std::numeric_limits<std::uint32_t>::max(), std::memory_order_release);
}

void PhaseRun::rethrow() const {
  if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(error_);
}

}  // namespace torvex

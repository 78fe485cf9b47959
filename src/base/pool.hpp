// The process-wide worker pool: persistent threads running chunked parallel
// loops and fork-join pairs. A task may itself call parallel_for or join; the
// nested loop runs on the same workers without deadlock or oversubscription.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace torvex {

// A borrowed callable over a half-open index range [begin, end).
struct RangeFn {
  void* ctx;
  void (*call)(void* ctx, std::size_t begin, std::size_t end);
};

// Sets the number of threads (the caller counts as one) before first use;
// later calls resize the pool. 0 means one per logical processor.
void set_pool_threads(std::size_t n);
// Number of threads that run a loop, the caller included.
std::size_t pool_threads();

// The calling thread's place in the pool that runs its loops: 0 on a thread
// outside any pool (a loop's caller), 1 to pool_threads() - 1 on the
// workers of the process-wide pool, 0 to threads() - 1 on those of a named
// pool. Stable for the life of the thread: a loop that gives each thread a
// part of its work of its own starts every thread at the same part each time.
std::size_t pool_thread_index();

// Runs fn over [0, n) in chunks of at most `grain` indices (grain 0 picks a
// chunk size from n and the thread count). Returns when every chunk is done.
void parallel_for_raw(std::size_t n, std::size_t grain, RangeFn fn);

template <class F>
void parallel_for(std::size_t n, std::size_t grain, F&& f) {
  using Fn = std::remove_reference_t<F>;
  RangeFn r{const_cast<void*>(static_cast<const void*>(&f)), [](void* c, std::size_t b, std::size_t e) {
              (*static_cast<Fn*>(c))(b, e);
            }};
  parallel_for_raw(n, grain, r);
}

// Loops and joins handed to pool threads so far, in every pool of the
// process (each ends in a wait for all of its chunks; loops run on the
// calling thread alone are not counted). For measuring the waits of a pass.
std::uint64_t pool_loops_handed_out();

// What the workers of the process-wide pool did so far (the loops' callers
// are not workers): their number and the seconds they spent running chunks,
// less the seconds those chunks spent waiting (for a nested loop to finish
// or at a region's barrier). Cheap counters, one per worker on a line of
// its own, added to when a worker leaves a loop. The idle share of a pass is
// pool_idle_share of the readings before and after it.
struct PoolWorkerTime {
  std::size_t workers = 0;
  double busy_seconds = 0;
};
PoolWorkerTime pool_worker_time();
// 1 - busy / (workers * wall) between two readings of the same pool over a
// pass of `wall_seconds`, clamped to [0, 1]; 0 when the pool has no workers
// or the readings are of pools of different sizes.
double pool_idle_share(const PoolWorkerTime& before, const PoolWorkerTime& after, double wall_seconds);

// Runs a and b, possibly in parallel, and returns when both are done.
void join_raw(RangeFn a, RangeFn b);

template <class A, class B>
void join(A&& a, B&& b) {
  using FA = std::remove_reference_t<A>;
  using FB = std::remove_reference_t<B>;
  RangeFn ra{const_cast<void*>(static_cast<const void*>(&a)), [](void* c, std::size_t, std::size_t) { (*static_cast<FA*>(c))(); }};
  RangeFn rb{const_cast<void*>(static_cast<const void*>(&b)), [](void* c, std::size_t, std::size_t) { (*static_cast<FB*>(c))(); }};
  join_raw(ra, rb);
}

// A counted barrier for a fixed set of threads, reusable for any number of
// rounds: arrive_and_wait returns once every member still counted has
// arrived in this round; arrive_and_drop arrives and leaves the count for
// good (a member that stops early), so the others never wait for it. A
// waiting thread spins, yields and sleeps as the pool's waits do; a worker
// of the process-wide pool counts its waits here as idle time.
class CountedBarrier {
 public:
  explicit CountedBarrier(std::uint32_t members) : word_(std::uint64_t{members} << 32) {}
  CountedBarrier(const CountedBarrier&) = delete;
  CountedBarrier& operator=(const CountedBarrier&) = delete;
  void arrive_and_wait();
  void arrive_and_drop();
  // Members still counted.
  std::uint32_t members() const { return static_cast<std::uint32_t>(word_.load(std::memory_order_acquire) >> 32); }

 private:
  void complete(std::uint32_t members);
  // Members counted (high half) and arrived this round (low half).
  alignas(64) std::atomic<std::uint64_t> word_;
  alignas(64) std::atomic<std::uint32_t> round_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

struct RegionFn;

// A parallel region: one body run by a team of threads at once, so that the
// phases of a larger piece of work meet at counted barriers instead of each
// being a loop of its own. What a member of the team sees of it.
class RegionTeam {
 public:
  // The member's place in the team: 0 to size() - 1, each held by one thread.
  std::size_t index() const { return index_; }
  std::size_t size() const { return size_; }
  // The end of every member's phase: waits until every member has arrived;
  // false (for every member) once any member failed, and the body returns then.
  bool sync() const;
  // Whether a member failed (its body returned an error or threw).
  bool failed() const;
  // This member's part of n items cut into size() contiguous parts in
  // order, the first n % size() parts one longer.
  std::pair<std::size_t, std::size_t> share(std::size_t n) const;

  // Items 0 to n - 1 handed out one at a time to whichever member asks
  // next: f(i) runs once for each, on some member. Returns on a member once
  // nothing is left to claim (others may still be running theirs: sync()
  // before reading their results). Every member calls it the same number
  // of times, with a sync() or a lead() between two calls.
  template <class F>
  void claimed(std::size_t n, F&& f) const {
    std::atomic<std::size_t>& next = claims();
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) f(i);
  }

  // Runs serial() on member 0 alone while the others serve it: the loops
  // and joins it starts (parallel_for, join, directly or in what it calls)
  // are shared out over the team's members, who wait for them spinning
  // rather than asleep in the pool. For a phase whose work is a serial
  // piece with loops inside. Every member calls it; it returns on every
  // member once serial() has returned and the team has met (as sync()
  // does); member 0 returns what serial() returned or rethrows what it
  // threw, the others succeed. Loops nested inside a served loop's chunks
  // run on the thread that runs the chunk.
  template <class F>
  Result<void> lead(F&& serial) const;

  // Progress words: for members that follow one another's progress through
  // a word of their own (a phase number, a count of finished work) rather
  // than the whole team meeting, so that a member that comes late holds
  // back only those that wait for its work. await() returns once the word
  // holds `value` or more, true, or once a member failed, false; it spins,
  // yields and then sleeps as sync() does, and a worker counts the wait as
  // idle time. publish() stores a value and add() adds to the word; both
  // wake the members asleep on it. Values only grow within a region.
  bool await(const std::atomic<std::uint32_t>& word, std::uint32_t value) const;
  void publish(std::atomic<std::uint32_t>& word, std::uint32_t value) const;
  void add(std::atomic<std::uint32_t>& word, std::uint32_t n) const;

  RegionTeam(void* state, std::size_t index, std::size_t size) : state_(state), index_(index), size_(size) {}

 private:
  // The counter of this member's next claimed() call.
  std::atomic<std::size_t>& claims() const;
  Result<void> lead_raw(const RegionFn& serial) const;
  void* state_;
  std::size_t index_, size_;
  mutable std::size_t claim_calls_ = 0;
  mutable std::uint32_t lead_seen_ = 0;  // the lead word as the last lead() left it
};

struct RegionFn {
  void* ctx;
  Result<void> (*call)(void* ctx, const RegionTeam& team);
};

template <class F>
Result<void> RegionTeam::lead(F&& serial) const {
  using Fn = std::remove_reference_t<F>;
  return lead_raw(RegionFn{const_cast<void*>(static_cast<const void*>(&serial)),
                           [](void* c, const RegionTeam&) -> Result<void> { return (*static_cast<Fn*>(c))(); }});
}

// Runs fn once on every thread of the process-wide pool at the same time
// (the caller is a member), and returns when every member has returned. A
// region started while another caller's region runs waits for it first, so
// two regions never hold the workers at once. The team has one member (the
// caller alone) when the pool has one thread, when called from a worker of
// the pool, from inside a loop's chunk or from inside another region, or
// when the pool has no free job slot: the body's results must not depend on
// the team's size. A member whose body returns an error or throws
// leaves the team's count (the others' sync() returns false from then on);
// the region returns the error of the lowest-indexed member that failed, or
// rethrows on the caller the first exception a member threw.
Result<void> parallel_region_raw(RegionFn fn);

template <class F>
Result<void> parallel_region(F&& body) {
  using Fn = std::remove_reference_t<F>;
  RegionFn r{const_cast<void*>(static_cast<const void*>(&body)), [](void* c, const RegionTeam& team) -> Result<void> {
               return (*static_cast<Fn*>(c))(team);
             }};
  return parallel_region_raw(r);
}

// Waits inside a phase of PhaseRun for another item's work (a word it sets
// to a value other than 0): spins with the pause instruction and, past the
// first 200 us, yields the processor between looks, as the waits for a
// phase do. False once `failed` (PhaseRun::failed()) is set: the awaited
// item may never end then.
bool await_item(const std::atomic<std::uint32_t>& word, const std::atomic<bool>& failed);

// Phases of claimed items that follow one another without the members
// meeting: phase s has items(s) items, run(s, i) runs each once on some
// member, and the member that finishes phase s's last item (for a phase
// without items, the first member to reach it) runs after(s), the serial
// step that readies phase s + 1, and then opens it. Every other member goes
// on to wait for that phase (spinning, yielding the processor past 200 us)
// and claims what is left of it, so a member that comes late finds the
// phases it missed done and holds no one back; what run() and after() write
// is seen by every later item and serial step. items(s) must give every
// member the same count. A member whose item or serial step throws stops
// every member; rethrow() gives its exception to the caller.
class PhaseRun {
 public:
  explicit PhaseRun(std::size_t phases) : counters_(new Counters[phases]), phases_(phases) {}
  PhaseRun(const PhaseRun&) = delete;
  PhaseRun& operator=(const PhaseRun&) = delete;

  // The phases on the calling thread, as one member.
  template <class Items, class Run, class After>
  void run(Items& items, Run& run_item, After& after) {
    try {
      for (std::size_t s = 0; s < phases_; ++s) {
        if (!wait_open(static_cast<std::uint32_t>(s))) return;
        const std::uint64_t total = items(s);
        Counters& c = counters_[s];
        for (;;) {
          const std::uint64_t i = c.claim.fetch_add(1, std::memory_order_relaxed);
          if (i >= total) {
            if (total == 0 && i == 0) finish(s, after);
            break;
          }
          run_item(s, i);
          if (c.done.fetch_add(1, std::memory_order_acq_rel) + 1 == total) finish(s, after);
        }
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }
  // Set once a member failed: an item that waits for another item's work
  // inside a phase stops waiting then.
  const std::atomic<bool>& failed() const { return failed_; }
  // Rethrows what the first member that failed threw.
  void rethrow() const;

 private:
  // Waits until phase s is open: false once a member failed.
  bool wait_open(std::uint32_t s) const;
  void fail(std::exception_ptr e);
  template <class After>
  void finish(std::size_t s, After& after) {
    after(s);
    open_.store(static_cast<std::uint32_t>(s + 1), std::memory_order_release);
  }
  struct alignas(64) Counters {
    std::atomic<std::uint64_t> claim{0};
    alignas(64) std::atomic<std::uint64_t> done{0};
  };
  std::unique_ptr<Counters[]> counters_;
  std::size_t phases_;
  alignas(64) std::atomic<std::uint32_t> open_{0};  // the phase members may claim from
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
};

// Runs `phases` phases as PhaseRun does, one member on each thread of the
// process-wide pool: a pool loop of one chunk per thread rather than a
// region, so a thread that comes late (or not at all) holds back only the
// items it claimed; its chunk, run by whoever is free, finds every phase
// done. Rethrows what an item or serial step threw.
template <class Items, class Run, class After>
void phase_region(std::size_t phases, Items&& items, Run&& run_item, After&& after) {
  PhaseRun phased(phases);
  parallel_for(pool_threads(), 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) phased.run(items, run_item, after);
  });
  phased.rethrow();
}

// A pool of its own beside the process-wide one, for work that must never
// queue behind the process-wide loops. Its threads are named "{name}-{i}"
// (i from 0; the system keeps the first 15 bytes). A caller that is not one
// of its threads hands the loop over and waits; loops nested inside its
// tasks run on the same threads. Dropping it ends and joins its threads.
class WorkerPool {
 public:
  // Starts `threads` threads (0: one per logical processor). Errors:
  // "{name} thread" with the system error as cause; no thread is left then.
  static Result<std::unique_ptr<WorkerPool>> start(std::string_view name, std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  std::size_t threads() const;

  // As the free parallel_for_raw, on this pool's threads.
  void parallel_for_raw(std::size_t n, std::size_t grain, RangeFn fn);

  template <class F>
  void parallel_for(std::size_t n, std::size_t grain, F&& f) {
    using Fn = std::remove_reference_t<F>;
    RangeFn r{const_cast<void*>(static_cast<const void*>(&f)), [](void* c, std::size_t b, std::size_t e) {
                (*static_cast<Fn*>(c))(b, e);
              }};
    parallel_for_raw(n, grain, r);
  }

 private:
  WorkerPool() = default;
  void* impl_ = nullptr;
};

}  // namespace torvex

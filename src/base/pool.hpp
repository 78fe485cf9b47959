// The process-wide worker pool: persistent threads running chunked parallel
// loops and fork-join pairs. A task may itself call parallel_for or join; the
// nested loop runs on the same workers without deadlock or oversubscription.
#pragma once

#include <cstddef>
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

// A short wait on another thread's progress, for the work inside a parallel
// region whose producer is already running: some microseconds spinning (a
// pause takes up to ~140 cycles), then the processor given up now and then.
// Waits that may last longer belong to RegionTeam::await, which sleeps.
#pragma once

#include <immintrin.h>

#include <thread>

namespace torvex {

template <class Done>
void spin_until(Done&& done) {
  for (unsigned spins = 0; !done(); ++spins) {
    if (spins < 256)
      _mm_pause();
    else
      std::this_thread::yield();
  }
}

}  // namespace torvex

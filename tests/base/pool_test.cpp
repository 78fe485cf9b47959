#include "base/pool.hpp"

#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/platform.hpp"
#include "support/thread_names.hpp"

namespace torvex {
namespace {

// Runs a loop of `threads` chunks in which every chunk waits until `threads`
// distinct threads are inside at once; returns how many arrived. A pool with
// fewer threads than it claims never gets there (the wait gives up after a
// long time so a broken pool fails instead of hanging).
std::size_t rendezvous(std::size_t threads) {
  std::atomic<std::size_t> arrived{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  parallel_for(threads, 1, [&](std::size_t, std::size_t) {
    arrived.fetch_add(1);
    while (arrived.load() < threads && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  });
  return arrived.load();
}

std::set<std::thread::id> threads_seen(std::size_t n, std::size_t grain) {
  std::mutex mu;
  std::set<std::thread::id> ids;
  parallel_for(n, grain, [&](std::size_t, std::size_t) {
    std::lock_guard lock(mu);
    ids.insert(std::this_thread::get_id());
  });
  return ids;
}

TEST(Pool, EveryIndexRunsExactlyOnceInChunksOfAtMostGrain) {
  struct Case {
    std::size_t n, grain, threads;
  };
  const Case cases[] = {
      {0, 0, 4},      {0, 5, 1},     {1, 0, 4},      {1, 1, 8},    {2, 1, 2},      {5, 100, 4},
      {7, 3, 2},      {64, 64, 3},   {65, 64, 3},    {100, 1, 8},  {1000, 0, 3},   {1000, 7, 8},
      {4096, 32, 8},  {4097, 32, 5}, {100000, 0, 8}, {12345, 1, 4}, {100000, 0, 1}, {333, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " grain=" << c.grain << " threads=" << c.threads);
    set_pool_threads(c.threads);
    ASSERT_EQ(pool_threads(), c.threads);
    std::unique_ptr<std::atomic<int>[]> hits(new std::atomic<int>[c.n + 1]);
    for (std::size_t i = 0; i <= c.n; ++i) hits[i] = 0;
    std::atomic<int> bad_chunks{0};
    parallel_for(c.n, c.grain, [&](std::size_t b, std::size_t e) {
      if (b >= e || e > c.n || (c.grain && e - b > c.grain)) {
        bad_chunks.fetch_add(1);
        return;
      }
      for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
    });
    EXPECT_EQ(bad_chunks.load(), 0);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.n; ++i) wrong += hits[i].load() != 1;
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(Pool, ChunksNearTheTopOfTheIndexRangeDoNotWrap) {
  const std::size_t top = SIZE_MAX;
  const std::size_t half = top / 2 + 1;
  for (const std::size_t t : {1u, 3u}) {
    set_pool_threads(t);
    std::mutex mu;
    std::set<std::pair<std::size_t, std::size_t>> chunks;
    parallel_for(top, half, [&](std::size_t b, std::size_t e) {
      std::lock_guard lock(mu);
      chunks.insert({b, e});
    });
    const std::set<std::pair<std::size_t, std::size_t>> want{{0, half}, {half, top}};
    EXPECT_EQ(chunks, want) << t;
  }
}

TEST(Pool, OneThreadRunsEverythingOnTheCaller) {
  set_pool_threads(1);
  EXPECT_EQ(pool_threads(), 1u);
  const auto self = std::this_thread::get_id();
  const auto ids = threads_seen(1000, 1);
  EXPECT_EQ(ids, std::set<std::thread::id>{self});
  std::thread::id in_a, in_b;
  join([&] { in_a = std::this_thread::get_id(); }, [&] { in_b = std::this_thread::get_id(); });
  EXPECT_EQ(in_a, self);
  EXPECT_EQ(in_b, self);
}

TEST(Pool, ResizeGivesTheAskedNumberOfThreads) {
  for (const std::size_t t : {4u, 2u, 3u, 8u, 3u}) {
    SCOPED_TRACE(t);
    set_pool_threads(t);
    EXPECT_EQ(pool_threads(), t);
    // All t threads are there at once, the caller among them ...
    EXPECT_EQ(rendezvous(t), t);
    // ... and no more than t ever run chunks.
    EXPECT_LE(threads_seen(5000, 1).size(), t);
  }
  set_pool_threads(0);
  EXPECT_EQ(pool_threads(), processor_count());
}

TEST(Pool, EveryThreadKeepsItsOwnIndexTheCallerZero) {
  // All t threads inside one loop at once: their indexes are 0 ... t - 1,
  // the caller's 0, and a worker's index stays the same from loop to loop.
  for (const std::size_t t : {2u, 3u, 8u}) {
    SCOPED_TRACE(t);
    set_pool_threads(t);
    std::map<std::thread::id, std::size_t> first;
    for (int round = 0; round < 3; ++round) {
      std::mutex mu;
      std::map<std::thread::id, std::size_t> seen;
      std::atomic<std::size_t> arrived{0};
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      parallel_for(t, 1, [&](std::size_t, std::size_t) {
        {
          std::lock_guard lock(mu);
          seen[std::this_thread::get_id()] = pool_thread_index();
        }
        arrived.fetch_add(1);
        while (arrived.load() < t && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
      });
      ASSERT_EQ(seen.size(), t);
      std::set<std::size_t> indexes;
      for (const auto& [id, index] : seen) indexes.insert(index);
      EXPECT_EQ(indexes.size(), t);
      EXPECT_EQ(*indexes.rbegin(), t - 1);
      EXPECT_EQ(seen[std::this_thread::get_id()], 0u);
      if (round == 0) first = seen;
      EXPECT_EQ(seen, first);
    }
  }
  set_pool_threads(0);
  EXPECT_EQ(pool_thread_index(), 0u);
}

TEST(Pool, JoinRunsBothSidesAtOnce) {
  set_pool_threads(2);
  // Each side waits for the other: only a join that really runs them on two
  // threads returns.
  std::atomic<int> seen{0};
  auto side = [&] {
    seen.fetch_add(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  };
  join(side, side);
  EXPECT_EQ(seen.load(), 2);
}

// Sums 0..n-1 by splitting in two with join down to ranges of `leaf`.
std::uint64_t tree_sum(std::uint64_t lo, std::uint64_t hi, std::uint64_t leaf) {
  if (hi - lo <= leaf) {
    std::uint64_t s = 0;
    for (std::uint64_t i = lo; i < hi; ++i) s += i;
    return s;
  }
  const std::uint64_t mid = lo + (hi - lo) / 2;
  std::uint64_t a = 0, b = 0;
  join([&] { a = tree_sum(lo, mid, leaf); }, [&] { b = tree_sum(mid, hi, leaf); });
  return a + b;
}

TEST(Pool, NestedLoopsAndJoinsFinishWithEveryIndexOnce) {
  for (const std::size_t t : {2u, 4u, 8u}) {
    SCOPED_TRACE(t);
    set_pool_threads(t);
    // A loop inside a loop.
    constexpr std::size_t kOuter = 24, kInner = 777;
    std::vector<std::atomic<int>> hits(kOuter * kInner);
    parallel_for(kOuter, 1, [&](std::size_t ob, std::size_t oe) {
      for (std::size_t o = ob; o < oe; ++o)
        parallel_for(kInner, 5, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) hits[o * kInner + i].fetch_add(1, std::memory_order_relaxed);
        });
    });
    std::size_t wrong = 0;
    for (auto& h : hits) wrong += h.load() != 1;
    EXPECT_EQ(wrong, 0u);

    // Joins inside a loop, each side running a loop of its own.
    std::vector<std::uint64_t> sums(64);
    parallel_for(sums.size(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) {
        std::atomic<std::uint64_t> left{0}, right{0};
        join([&] { parallel_for(100, 0, [&](std::size_t x, std::size_t y) { left.fetch_add(y - x); }); },
             [&] { right = tree_sum(0, 1000 + k, 16); });
        sums[k] = left.load() + right.load();
      }
    });
    for (std::size_t k = 0; k < sums.size(); ++k) {
      const std::uint64_t m = 1000 + k;
      EXPECT_EQ(sums[k], 100 + m * (m - 1) / 2) << k;
    }

    // A deep join tree.
    EXPECT_EQ(tree_sum(0, 1 << 16, 8), (std::uint64_t{1} << 16) * ((1 << 16) - 1) / 2);
  }
}

TEST(Pool, ManyTinyLoopsInARowLoseNoChunk) {
  for (const std::size_t t : {2u, 4u}) {
    SCOPED_TRACE(t);
    set_pool_threads(t);
    std::atomic<std::uint64_t> total{0};
    constexpr int kLoops = 3000;
    for (int r = 0; r < kLoops; ++r)
      parallel_for(t, 1, [&](std::size_t b, std::size_t e) { total.fetch_add(e - b, std::memory_order_relaxed); });
    EXPECT_EQ(total.load(), std::uint64_t{kLoops} * t);

    // Several outside threads starting loops and joins at the same time.
    std::atomic<std::uint64_t> shared{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
      callers.emplace_back([&] {
        for (int r = 0; r < 500; ++r) {
          parallel_for(16, 2, [&](std::size_t b, std::size_t e) { shared.fetch_add(e - b, std::memory_order_relaxed); });
          join([&] { shared.fetch_add(1); }, [&] { shared.fetch_add(1); });
        }
      });
    for (std::thread& th : callers) th.join();
    EXPECT_EQ(shared.load(), 3u * 500u * 18u);
  }
}

TEST(Pool, LoopsKeepWorkingAcrossResizesFromOtherThreads) {
  // A thread that keeps running loops while the main thread resizes the pool
  // between them: every loop still covers its range.
  set_pool_threads(3);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> wrong{0}, loops{0};
  std::thread runner([&] {
    while (!stop.load()) {
      std::atomic<std::uint64_t> sum{0};
      parallel_for(200, 3, [&](std::size_t b, std::size_t e) { sum.fetch_add(e - b); });
      wrong += sum.load() != 200;
      loops.fetch_add(1);
    }
  });
  for (const std::size_t t : {2u, 5u, 1u, 4u, 3u}) {
    const std::uint64_t before = loops.load();
    while (loops.load() < before + 20) std::this_thread::yield();
    set_pool_threads(t);
  }
  stop = true;
  runner.join();
  EXPECT_EQ(wrong.load(), 0u);
}

// ---- Counted barriers and parallel regions.

// Every member writes its round into its own cell, meets the others, then
// checks that every cell holds this round, and meets them again before the
// next write: a barrier that lets one thread through early shows as a cell
// of another round.
// A chunk that throws, on whichever thread runs it (a worker among them),
// hands the exception to the loop's caller; the process goes on, the other
// chunks are finished or passed over, and the pool runs whole loops after.
TEST(Pool, AnExceptionInAChunkIsRethrownOnTheLoopsCaller) {
  set_pool_threads(4);
  auto named = WorkerPool::start("throw-pool", 3);
  ASSERT_TRUE(named.has_value()) << named.error().full();
  const std::thread::id caller = std::this_thread::get_id();
  using Loop = std::function<void(std::size_t, const std::function<void(std::size_t, std::size_t)>&)>;
  const std::pair<const char*, Loop> loops[] = {
      {"process pool", [](std::size_t n, const auto& f) { parallel_for(n, 1, f); }},
      {"nested", [](std::size_t n, const auto& f) { parallel_for(2, 1, [&](std::size_t, std::size_t) { parallel_for(n, 1, f); }); }},
      {"named pool", [&](std::size_t n, const auto& f) { (*named)->parallel_for(n, 1, f); }},
      {"lead", [](std::size_t n, const auto& f) {
         const Result<void> r = parallel_region([&](const RegionTeam& team) -> Result<void> {
           return team.lead([&]() -> Result<void> {
             parallel_for(n, 1, f);
             return {};
           });
         });
         (void)r;
       }},
  };
  for (const auto& [name, loop] : loops) {
    SCOPED_TRACE(name);
    std::atomic<int> off_caller{0};
    // Only chunks off the caller's thread throw, so a worker's exception is
    // what comes back (the named pool's caller runs none).
    const auto chunk = [&](std::size_t, std::size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (std::this_thread::get_id() != caller) {
        off_caller.fetch_add(1);
        throw std::length_error("chunk threw");
      }
    };
    EXPECT_THROW(loop(64, chunk), std::length_error);
    EXPECT_GE(off_caller.load(), 1);
    std::atomic<std::size_t> total{0};
    loop(100, [&](std::size_t b, std::size_t e) { total.fetch_add(e - b); });
    EXPECT_EQ(total.load(), std::string_view(name) == "nested" ? 200u : 100u);
  }
  set_pool_threads(0);
}

TEST(CountedBarrier, ManyRoundsKeepThePhasesApart) {
  for (const std::uint32_t n : {2u, 3u, 5u, 8u}) {
    SCOPED_TRACE(n);
    CountedBarrier barrier(n);
    constexpr int kRounds = 2000;
    std::vector<std::atomic<int>> cell(n);
    std::atomic<int> wrong{0};
    std::vector<std::thread> team;
    for (std::uint32_t m = 0; m < n; ++m)
      team.emplace_back([&, m] {
        for (int r = 0; r < kRounds; ++r) {
          cell[m].store(r, std::memory_order_relaxed);
          barrier.arrive_and_wait();
          for (std::uint32_t k = 0; k < n; ++k) wrong += cell[k].load(std::memory_order_relaxed) != r;
          barrier.arrive_and_wait();
        }
      });
    for (std::thread& t : team) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(barrier.members(), n);
  }
}

TEST(CountedBarrier, ADroppedMemberIsNotWaitedFor) {
  // One member leaves after a few rounds, while the others are already
  // waiting in that round or before they get there: both orders release them.
  for (const int leave_at : {0, 3, 50}) {
    SCOPED_TRACE(leave_at);
    CountedBarrier barrier(4);
    std::atomic<int> rounds{0};
    std::vector<std::thread> team;
    for (int m = 0; m < 4; ++m)
      team.emplace_back([&, m] {
        for (int r = 0; r < 100; ++r) {
          if (m == 3 && r == leave_at) {
            barrier.arrive_and_drop();
            return;
          }
          barrier.arrive_and_wait();
          if (m == 0) rounds.fetch_add(1);
        }
      });
    for (std::thread& t : team) t.join();
    EXPECT_EQ(rounds.load(), 100);
    EXPECT_EQ(barrier.members(), 3u);
  }
}

// A region of phases: in phase r every member adds its share of n items to
// `sum`, meets the others, and member 0 checks the phase's total.
struct PhasedRegion {
  std::size_t n = 1000;
  std::atomic<std::uint64_t> sum{0};
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::set<std::size_t> indexes;
  std::set<std::thread::id> ids;
  std::size_t size = 0;
};

Result<void> phased_body(PhasedRegion& pr, const RegionTeam& team, int rounds) {
  {
    std::lock_guard lock(pr.mu);
    pr.indexes.insert(team.index());
    pr.ids.insert(std::this_thread::get_id());
    pr.size = team.size();
  }
  for (int r = 0; r < rounds; ++r) {
    const auto [b, e] = team.share(pr.n);
    pr.sum.fetch_add(e - b);
    if (!team.sync()) return {};
    if (team.index() == 0) {
      pr.wrong += pr.sum.load() != pr.n;
      pr.sum.store(0);
    }
    if (!team.sync()) return {};
  }
  return {};
}

TEST(Region, EveryPoolThreadIsOneMemberAndTheSharesCoverTheItems) {
  for (const std::size_t t : {1u, 2u, 3u, 4u, 8u}) {
    SCOPED_TRACE(t);
    set_pool_threads(t);
    for (const std::size_t n : {0u, 1u, 7u, 1000u}) {
      PhasedRegion pr;
      pr.n = n;
      ASSERT_TRUE(parallel_region([&](const RegionTeam& team) { return phased_body(pr, team, 300); }));
      EXPECT_EQ(pr.wrong.load(), 0);
      EXPECT_EQ(pr.size, t);
      EXPECT_EQ(pr.ids.size(), t);
      EXPECT_EQ(pr.indexes.size(), t);
      EXPECT_EQ(*pr.indexes.rbegin(), t - 1);
    }
  }
}

TEST(Region, SharesAreContiguousInOrderAndCoverEachItemOnce) {
  for (const std::size_t size : {1u, 3u, 8u})
    for (const std::size_t n : {0u, 2u, 8u, 9u, 100u}) {
      std::size_t at = 0;
      for (std::size_t i = 0; i < size; ++i) {
        const auto [b, e] = RegionTeam(nullptr, i, size).share(n);
        EXPECT_EQ(b, at) << size << " " << n << " " << i;
        EXPECT_LE(e - b, n / size + 1);
        at = e;
      }
      EXPECT_EQ(at, n);
    }
}

TEST(Region, AFailedMemberReleasesTheOthersAndItsErrorComesBack) {
  set_pool_threads(4);
  // Members 1 and 2 fail in round 5 (member 2 first, member 1 after a
  // pause; the two go on to round 5 whatever their syncs say): the others'
  // next sync says so, and the error of the lower index is the one returned.
  std::atomic<int> after_failure{0};
  const Result<void> r = parallel_region([&](const RegionTeam& team) -> Result<void> {
    const bool fails = team.index() == 1 || team.index() == 2;
    for (int round = 0; round < 100; ++round) {
      if (round == 5 && fails) {
        if (team.index() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return fail("member {} failed", team.index());
      }
      if (fails) {
        team.sync();
        continue;
      }
      if (!team.sync()) {
        EXPECT_TRUE(team.failed());
        return {};
      }
      if (round > 5) after_failure.fetch_add(1);
    }
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "member 1 failed");
  EXPECT_EQ(after_failure.load(), 0);
  // The pool goes on: a loop and another region cover their work.
  std::atomic<std::size_t> total{0};
  parallel_for(100, 1, [&](std::size_t b, std::size_t e) { total.fetch_add(e - b); });
  EXPECT_EQ(total.load(), 100u);
  PhasedRegion pr;
  ASSERT_TRUE(parallel_region([&](const RegionTeam& team) { return phased_body(pr, team, 50); }));
  EXPECT_EQ(pr.wrong.load(), 0);
  EXPECT_EQ(pr.size, 4u);
}

TEST(Region, AnExceptionInAMemberIsRethrownOnTheCaller) {
  set_pool_threads(3);
  for (const std::size_t thrower : {0u, 2u}) {
    SCOPED_TRACE(thrower);
    std::atomic<int> released{0};
    EXPECT_THROW((void)parallel_region([&](const RegionTeam& team) -> Result<void> {
                   for (int round = 0; round < 20; ++round) {
                     if (round == 3 && team.index() == thrower) throw std::runtime_error("member threw");
                     if (!team.sync()) {
                       released.fetch_add(1);
                       return {};
                     }
                   }
                   return {};
                 }),
                 std::runtime_error);
    EXPECT_EQ(released.load(), 2);
  }
  PhasedRegion pr;
  ASSERT_TRUE(parallel_region([&](const RegionTeam& team) { return phased_body(pr, team, 50); }));
  EXPECT_EQ(pr.wrong.load(), 0);
}

TEST(Region, ClaimedItemsRunOnceEachInEveryPhase) {
  for (const std::size_t t : {1u, 3u, 4u, 8u}) {
    set_pool_threads(t);
    for (const std::size_t n : {0u, 1u, 7u, 1000u}) {
      SCOPED_TRACE(std::to_string(t) + " threads, " + std::to_string(n) + " items");
      constexpr int kPhases = 7;
      std::vector<std::atomic<int>> runs(kPhases * std::max<std::size_t>(n, 1));
      ASSERT_TRUE(parallel_region([&](const RegionTeam& team) -> Result<void> {
        for (int phase = 0; phase < kPhases; ++phase) {
          team.claimed(n, [&](std::size_t i) { runs[phase * n + i].fetch_add(1); });
          if (!team.sync()) return {};
        }
        return {};
      }));
      for (std::size_t i = 0; i < kPhases * n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    }
  }
  set_pool_threads(0);
}

TEST(Region, MembersFollowAPublishedWordWithoutWaitingForALateOne) {
  // Member 0 publishes rounds 1..200, each after the last round's one unit
  // of work, claimed by whichever other member sees the round first, is
  // counted done; member 2 sleeps through the first rounds, and the others
  // go on without it. Every member sees each round's value written before
  // its publication.
  for (const std::size_t t : {3u, 4u, 8u}) {
    SCOPED_TRACE(t);
    set_pool_threads(t);
    constexpr std::uint32_t kRounds = 200;
    std::atomic<std::uint32_t> word{0}, done{0};
    std::vector<std::atomic<std::uint32_t>> value(kRounds + 1);
    std::vector<std::atomic<bool>> claimed(kRounds + 1);
    std::atomic<int> wrong{0};
    ASSERT_TRUE(parallel_region([&](const RegionTeam& team) -> Result<void> {
      if (team.index() == 2) std::this_thread::sleep_for(std::chrono::milliseconds(30));
      for (std::uint32_t k = 1; k <= kRounds; ++k) {
        if (team.index() == 0) {
          value[k].store(k * 7, std::memory_order_relaxed);
          team.publish(word, k);
          if (!team.await(done, k)) return {};
          continue;
        }
        if (!team.await(word, k)) return {};
        if (value[k].load(std::memory_order_relaxed) != k * 7) wrong.fetch_add(1);
        if (!claimed[k].exchange(true)) team.add(done, 1);
      }
      return {};
    }));
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(word.load(), kRounds);
    EXPECT_EQ(done.load(), kRounds);
  }
  set_pool_threads(0);
}

TEST(PhaseRun, EachPhaseSeesTheSerialStepBeforeItAndEveryItemRunsOnce) {
  // Phase s has its own count of items (none in some); item i adds
  // (i + 1) * carry, where carry is what the serial step after phase s - 1
  // left: the sum of that phase's items. A serial step that ran early, twice
  // or not at all, or an item that ran before it, changes the sums.
  const std::vector<std::uint64_t> counts = {5, 0, 1, 64, 0, 0, 333, 2, 7};
  std::vector<std::uint64_t> expected(counts.size());
  std::uint64_t carry = 1;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < counts[s]; ++i) sum += (i + 1) * carry;
    expected[s] = sum;
    carry = sum % 1000 + 1;
  }
  for (const std::size_t t : {1u, 3u, 8u}) {
    set_pool_threads(t);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::to_string(t) + " threads, round " + std::to_string(round));
      std::atomic<std::uint64_t> sum{0};
      std::uint64_t carry_now = 1;
      std::vector<std::uint64_t> got(counts.size(), 0);
      std::vector<int> afters(counts.size(), 0);
      PhaseRun phases(counts.size());
      const auto items = [&](std::size_t s) { return counts[s]; };
      const auto run_item = [&](std::size_t, std::uint64_t i) {
        sum.fetch_add((i + 1) * carry_now, std::memory_order_relaxed);
      };
      const auto after = [&](std::size_t s) {
        ++afters[s];
        got[s] = sum.exchange(0, std::memory_order_relaxed);
        carry_now = got[s] % 1000 + 1;
      };
      parallel_for(t, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t m = b; m < e; ++m) {
          // One member comes late to the first phases.
          if (m == 1 && round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          phases.run(items, run_item, after);
        }
      });
      phases.rethrow();
      EXPECT_EQ(got, expected);
      EXPECT_EQ(afters, std::vector<int>(counts.size(), 1));
    }
  }
  set_pool_threads(0);
}

TEST(PhaseRun, AFailingItemReleasesTheMembersWaitingForItsPhase) {
  for (const std::size_t t : {3u, 8u}) {
    SCOPED_TRACE(t);
    set_pool_threads(t);
    std::atomic<int> afters{0};
    EXPECT_THROW(phase_region(
                     4, [](std::size_t) { return std::uint64_t{3}; },
                     [](std::size_t s, std::uint64_t i) {
                       if (s == 1 && i == 2) throw std::runtime_error("item failed");
                     },
                     [&](std::size_t) { afters.fetch_add(1); }),
                 std::runtime_error);
    EXPECT_EQ(afters.load(), 1);  // only the phase before the failure ended
  }
  set_pool_threads(0);
}

TEST(PhaseRun, AnItemWaitsForAnotherItemsWordAndIsReleasedByAFailure) {
  // Item 1 waits for item 0's word: on any number of threads it sees what
  // item 0 wrote before setting it. Then item 1 of a phase whose item 0
  // throws before setting it is released instead of waiting for ever.
  for (const std::size_t t : {1u, 2u, 8u}) {
    SCOPED_TRACE(t);
    set_pool_threads(t);
    {
      PhaseRun phased(1);
      std::atomic<std::uint32_t> word{0};
      int made = 0, seen = -1;
      auto items = [](std::size_t) { return std::uint64_t{2}; };
      auto run = [&](std::size_t, std::uint64_t i) {
        if (i == 0) {
          made = 42;
          word.store(1, std::memory_order_release);
        } else if (await_item(word, phased.failed())) {
          seen = made;
        }
      };
      auto after = [](std::size_t) {};
      parallel_for(pool_threads(), 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) phased.run(items, run, after);
      });
      phased.rethrow();
      EXPECT_EQ(seen, 42);
    }
    if (t == 1) continue;  // one member claims item 0 first: nothing waits
    PhaseRun phased(1);
    std::atomic<std::uint32_t> word{0};
    std::atomic<bool> waiting{false};
    std::atomic<int> released{0};
    auto items = [](std::size_t) { return std::uint64_t{2}; };
    auto run = [&](std::size_t, std::uint64_t i) {
      if (i == 0) {
        // Another member holds item 1 (this one holds item 0 until then).
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        throw std::runtime_error("item 0 failed");
      }
      waiting.store(true);
      if (!await_item(word, phased.failed())) released.fetch_add(1);
    };
    auto after = [](std::size_t) {};
    parallel_for(pool_threads(), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t k = b; k < e; ++k) phased.run(items, run, after);
    });
    EXPECT_THROW(phased.rethrow(), std::runtime_error);
    EXPECT_EQ(released.load(), 1);
  }
  set_pool_threads(0);
}

TEST(Region, AMemberWaitingOnAWordIsReleasedWhenAnotherFails) {
  // Member 0 fails without ever publishing: the others' await returns false
  // (within the bounded sleep), and the region returns member 0's error.
  set_pool_threads(4);
  std::atomic<std::uint32_t> word{0};
  std::atomic<int> released{0};
  const Result<void> r = parallel_region([&](const RegionTeam& team) -> Result<void> {
    if (team.index() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return fail("member 0 gave up");
    }
    if (!team.await(word, 1)) released.fetch_add(1);
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().full(), "member 0 gave up");
  EXPECT_EQ(released.load(), 3);
  set_pool_threads(0);
}

TEST(Region, ALeadSharesMemberZerosLoopsOverTheTeam) {
  for (const std::size_t t : {1u, 4u}) {
    SCOPED_TRACE(t);
    set_pool_threads(t);
    std::atomic<int> serial_runs{0}, wrong_member{0}, reached{0};
    std::vector<std::atomic<int>> seen(3 * 500);
    std::atomic<int> sides{0}, nested{0};
    ASSERT_TRUE(parallel_region([&](const RegionTeam& team) -> Result<void> {
      for (int round = 0; round < 3; ++round) {
        TRY(team.lead([&]() -> Result<void> {
          serial_runs.fetch_add(1);
          wrong_member += team.index() != 0;
          // Every member runs a chunk of this loop at once: the others serve it.
          reached.fetch_add(static_cast<int>(rendezvous(t)));
          parallel_for(500, 7, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) seen[round * 500 + i].fetch_add(1);
            // A loop inside a served chunk runs on the chunk's thread.
            parallel_for(4, 1, [&](std::size_t b2, std::size_t e2) { nested.fetch_add(static_cast<int>(e2 - b2)); });
          });
          join([&] { sides.fetch_add(1); }, [&] { sides.fetch_add(1); });
          return {};
        }));
        // Claims and shares between leads.
        team.claimed(10, [&](std::size_t) { nested.fetch_add(1); });
        if (!team.sync()) return {};
      }
      return {};
    }));
    EXPECT_EQ(serial_runs.load(), 3);
    EXPECT_EQ(wrong_member.load(), 0);
    EXPECT_EQ(reached.load(), static_cast<int>(3 * t));
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    EXPECT_EQ(sides.load(), 6);
    EXPECT_EQ(nested.load(), 3 * (72 * 4 + 10));  // 72 chunks of at most 7 in 500
  }
  set_pool_threads(0);
}

TEST(Region, ThreadsWaitingInsideARegionNeverTakeUpOneOfItsMembers) {
  // A thread that waits for a loop it started inside a led chunk helps the
  // pool's other loops meanwhile. The region's own members are not among
  // them: a thread that took up a member not yet started would hold that
  // member and its own chunk at once, and the lead would wait forever.
  // Back-to-back regions give the late members that chance.
  set_pool_threads(8);
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1200 && !finished.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!finished.load()) {
      std::fprintf(stderr, "the regions did not finish within a minute\n");
      std::_Exit(1);
    }
  });
  std::size_t wrong = 0;
  for (int rep = 0; rep < 2000; ++rep) {
    std::atomic<std::size_t> sum{0};
    const Result<void> r = parallel_region([&](const RegionTeam& team) -> Result<void> {
      return team.lead([&]() -> Result<void> {
        parallel_for(16, 1, [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i)
            parallel_for(64, 1, [&](std::size_t b2, std::size_t e2) { sum.fetch_add(e2 - b2); });
        });
        return {};
      });
    });
    wrong += !r || sum.load() != 16 * 64;
  }
  finished.store(true);
  watchdog.join();
  EXPECT_EQ(wrong, 0u);
  set_pool_threads(0);
}

TEST(Region, ALeadThatFailsOrThrowsEndsTheRegionAndThePoolGoesOn) {
  set_pool_threads(4);
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "fails");
    std::atomic<int> after{0};
    const auto body = [&](const RegionTeam& team) -> Result<void> {
      for (int round = 0; round < 5; ++round) {
        TRY(team.lead([&]() -> Result<void> {
          parallel_for(64, 1, [&](std::size_t, std::size_t) {});
          if (round == 2) {
            if (throws) throw std::runtime_error("lead threw");
            return fail("lead failed in round {}", round);
          }
          return {};
        }));
        if (!team.sync()) return {};
        if (round >= 2) after.fetch_add(1);
      }
      return {};
    };
    if (throws) {
      EXPECT_THROW((void)parallel_region(body), std::runtime_error);
    } else {
      const Result<void> r = parallel_region(body);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().full(), "lead failed in round 2");
    }
    EXPECT_EQ(after.load(), 0);
    // Loops, regions and leads run whole afterwards.
    std::atomic<std::size_t> total{0};
    parallel_for(100, 1, [&](std::size_t b, std::size_t e) { total.fetch_add(e - b); });
    EXPECT_EQ(total.load(), 100u);
    ASSERT_TRUE(parallel_region([&](const RegionTeam& team) -> Result<void> {
      return team.lead([&]() -> Result<void> {
        parallel_for(100, 1, [&](std::size_t b, std::size_t e) { total.fetch_add(e - b); });
        return {};
      });
    }));
    EXPECT_EQ(total.load(), 200u);
  }
  set_pool_threads(0);
}

TEST(Region, NestedRegionsAndRegionsInsideLoopsRunAlone) {
  set_pool_threads(4);
  std::atomic<int> inner_sizes_not_one{0}, inner_runs{0};
  auto inner = [&] {
    const Result<void> r = parallel_region([&](const RegionTeam& team) -> Result<void> {
      inner_sizes_not_one += team.size() != 1;
      inner_runs.fetch_add(1);
      team.sync();
      return {};
    });
    EXPECT_TRUE(r.has_value());
  };
  ASSERT_TRUE(parallel_region([&](const RegionTeam& team) -> Result<void> {
    EXPECT_EQ(team.size(), 4u);
    inner();
    team.sync();
    return {};
  }));
  parallel_for(8, 1, [&](std::size_t, std::size_t) { inner(); });
  EXPECT_EQ(inner_runs.load(), 4 + 8);
  EXPECT_EQ(inner_sizes_not_one.load(), 0);
}

TEST(Region, CallersOnSeveralThreadsTakeTurns) {
  // Regions from three outside threads at once, among loops: a region that
  // shared the workers with another would never meet at its barriers.
  set_pool_threads(4);
  std::atomic<int> wrong{0}, not_full{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c)
    callers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        PhasedRegion pr;
        if (!parallel_region([&](const RegionTeam& team) { return phased_body(pr, team, 5); })) wrong.fetch_add(1);
        wrong += pr.wrong.load();
        not_full += pr.size != 4;
        std::atomic<std::size_t> total{0};
        parallel_for(64, 4, [&](std::size_t b, std::size_t e) { total.fetch_add(e - b); });
        wrong += total.load() != 64;
      }
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(not_full.load(), 0);
}

TEST(Region, ResizingWhileAnotherThreadRunsRegionsLosesNone) {
  set_pool_threads(3);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, regions{0};
  std::thread runner([&] {
    while (!stop.load()) {
      PhasedRegion pr;
      if (!parallel_region([&](const RegionTeam& team) { return phased_body(pr, team, 3); })) wrong.fetch_add(1);
      wrong += pr.wrong.load();
      regions.fetch_add(1);
    }
  });
  for (const std::size_t t : {2u, 5u, 1u, 4u, 3u}) {
    const int before = regions.load();
    while (regions.load() < before + 10) std::this_thread::yield();
    set_pool_threads(t);
  }
  stop = true;
  runner.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- Idle accounting.

TEST(PoolWorkerTime, CountsTheWorkersAndTheTimeTheyRunChunks) {
  set_pool_threads(1);
  EXPECT_EQ(pool_worker_time().workers, 0u);
  set_pool_threads(4);
  const PoolWorkerTime before = pool_worker_time();
  EXPECT_EQ(before.workers, 3u);
  // Every thread inside at once, each spinning a while: the workers' time
  // grows.
  rendezvous(4);
  parallel_for(4, 1, [&](std::size_t, std::size_t) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  });
  const PoolWorkerTime after = pool_worker_time();
  EXPECT_EQ(after.workers, 3u);
  EXPECT_GT(after.busy_seconds, before.busy_seconds);
}

TEST(PoolWorkerTime, IdleShareOfTwoReadings) {
  struct Case {
    PoolWorkerTime before, after;
    double wall, share;
  };
  const Case cases[] = {
      {{3, 1.0}, {3, 2.5}, 1.0, 0.5},   // 1.5 of 3 worker-seconds busy
      {{3, 1.0}, {3, 4.0}, 1.0, 0.0},   // all busy
      {{3, 1.0}, {3, 9.0}, 1.0, 0.0},   // more than all (clock skew): clamped
      {{3, 1.0}, {3, 1.0}, 2.0, 1.0},   // nothing done
      {{2, 0.0}, {3, 1.0}, 1.0, 0.0},   // readings of different pools
      {{0, 0.0}, {0, 0.0}, 1.0, 0.0},   // no workers
      {{3, 0.0}, {3, 1.0}, 0.0, 0.0},   // no time passed
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(pool_idle_share(c.before, c.after, c.wall), c.share)
        << c.before.workers << " " << c.after.busy_seconds << " " << c.wall;
}

using test::system_thread_names;

TEST(WorkerPool, OwnNamedThreadsRunTheLoopWhileTheCallerWaits) {
  auto made = WorkerPool::start("own-pool", 3);
  ASSERT_TRUE(made.has_value()) << made.error().full();
  WorkerPool& pool = **made;
  EXPECT_EQ(pool.threads(), 3u);
  const auto names = system_thread_names();
  for (const char* n : {"own-pool-0", "own-pool-1", "own-pool-2"}) EXPECT_EQ(names.count(n), 1u) << n;
  EXPECT_EQ(names.count("own-pool-3"), 0u);

  // Every index once, never on the caller; all three threads take part.
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::atomic<int>> hits(5000);
  std::mutex mu;
  std::set<std::thread::id> ids;
  std::atomic<bool> on_caller{false};
  std::atomic<std::size_t> arrived{0};
  pool.parallel_for(hits.size(), 1, [&](std::size_t b, std::size_t e) {
    if (std::this_thread::get_id() == caller) on_caller = true;
    {
      std::lock_guard lock(mu);
      if (ids.insert(std::this_thread::get_id()).second) arrived.fetch_add(1);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() < 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    for (std::size_t i = b; i < e; ++i) hits[i].fetch_add(1);
  });
  EXPECT_FALSE(on_caller.load());
  EXPECT_EQ(ids.size(), 3u);
  for (std::size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << i;

  // A loop nested in one of its tasks runs on the same threads; the
  // process-wide pool is left alone.
  std::atomic<std::size_t> inner{0};
  std::atomic<bool> foreign{false};
  pool.parallel_for(8, 1, [&](std::size_t, std::size_t) {
    parallel_for(100, 7, [&](std::size_t b, std::size_t e) {
      std::lock_guard lock(mu);
      if (!ids.count(std::this_thread::get_id())) foreign = true;
      inner.fetch_add(e - b);
    });
  });
  EXPECT_EQ(inner.load(), 800u);
  EXPECT_FALSE(foreign.load());

  made->reset();
  const auto after = system_thread_names();
  EXPECT_EQ(after.count("own-pool-0"), 0u) << "dropping the pool joins its threads";
}

TEST(WorkerPool, ConcurrentCallersShareThePool) {
  auto made = WorkerPool::start("shared", 2);
  ASSERT_TRUE(made.has_value());
  std::atomic<std::size_t> total{0};
  auto caller = [&] {
    for (int i = 0; i < 200; ++i)
      (*made)->parallel_for(50, 3, [&](std::size_t b, std::size_t e) { total.fetch_add(e - b); });
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  EXPECT_EQ(total.load(), 2u * 200 * 50);
}

}  // namespace
}  // namespace torvex

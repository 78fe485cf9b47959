// The counting allocation functions. They live in the same object as
// allocation_count(), so a binary that asks for the count links them too.
#include "support/alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// The constant initial value is set before any code runs, so allocations made by static
// constructors in other objects are counted as well.
std::atomic<std::uint64_t> g_allocations{0};

// The count goes up before malloc runs, so a request that fails is counted too. malloc(0) may
// return null, which the callers would take for exhausted memory, so an empty request asks for 1
// byte.
void* counted(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}

void* counted_aligned(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t al = static_cast<std::size_t>(a);
  // Rounds the size up to a multiple of the alignment, as aligned_alloc expects: 20 bytes at 16
  // become 32. A size of 0 would stay 0, so it gets one full alignment unit.
  return std::aligned_alloc(al, (n + al - 1) / al * al + (n == 0 ? al : 0));
}
}  // namespace

namespace torvex::fixture {
// A relaxed load orders nothing between threads. To include another thread's work in a difference,
// join or otherwise synchronise with that thread first.
std::uint64_t allocation_count() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace torvex::fixture

// This form may not return null, so a failed malloc becomes bad_alloc.
void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
// The nothrow forms hand the null on to the caller.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = counted_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = counted_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_aligned(n, a);
}

// The replaced forms take their memory from malloc, so free is their match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// Memory from aligned_alloc is also released with free, so size and alignment can be ignored in
// each of these forms.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

/*
 * Tests both directions of memory residency: touching ranges to bring their pages in, and deciding
 * whether and which pages to give up. The page-in tests check the touch pattern of a single range
 * first, then the thread that walks lists sent to it, using a recording callback in place of the
 * real read. The page-out tests cover pure functions and release nothing.
 */
#include "weights/residency.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace torvex {
namespace {

// Guards g_touched, which the page-in thread appends to and the test thread clears and reads.
std::mutex g_mu;
std::vector<const std::uint8_t*> g_touched;

void record_touch(const std::uint8_t* addr) {
  std::lock_guard lock(g_mu);
  g_touched.push_back(addr);
}

// Offsets from the base make the expected values independent of where the buffer was allocated.
std::vector<std::uint64_t> offsets_from(const std::uint8_t* base, const std::vector<const std::uint8_t*>& v) {
  std::vector<std::uint64_t> out;
  for (const std::uint8_t* p : v) out.push_back(static_cast<std::uint64_t>(p - base));
  return out;
}

// A page-aligned buffer of `pages` 4 KiB pages.
struct Pages {
  std::vector<std::uint8_t> storage;
  std::uint8_t* base;
  // The spare page leaves room for rounding up: storage at 0x1010 gives a base of 0x2000, and the
  // requested pages still fit. A copied Pages would keep a base into the original's storage.
  explicit Pages(std::size_t pages) : storage((pages + 1) * 4096) {
    base = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(storage.data()) + 4095) & ~std::uintptr_t{4095});
  }
};

TEST(PageIn, WalkOfOneRange) {
  Pages mem(128);
  const std::uint64_t kib = 1024;
  // The walk starts at the range's page start and steps 128 KiB while below its end. For {5000,
  // 128 KiB} the end is 136072, so 4096 and 135168 are both touched. An empty range on a page
  // boundary touches nothing, but at 4097 the start rounds down to 4096, below the end, giving one
  // touch.
  struct Case {
    std::uint64_t start, len;
    std::vector<std::uint64_t> touched;
  } cases[] = {
      {0, 300 * kib, {0, 128 * kib, 256 * kib}},
      {100, 10, {0}},
      {5000, 128 * kib, {4096, 4096 + 128 * kib}},
      {4096, 0, {}},
      {4097, 0, {4096}},
  };
  for (const Case& c : cases) {
    std::vector<const std::uint8_t*> seen;
    for_each_page_in_touch(ByteRange{mem.base + c.start, c.len}, [&](const std::uint8_t* p) { seen.push_back(p); });
    EXPECT_EQ(offsets_from(mem.base, seen), c.touched) << c.start << " " << c.len;
  }
}

TEST(PageIn, ThreadWalksListsInOrderAndDropsAfterClose) {
  Pages mem(128);
  const std::uint64_t kib = 1024;
  {
    std::lock_guard lock(g_mu);
    g_touched.clear();
  }
  auto started = start_page_in_thread(record_touch);
  ASSERT_TRUE(started);
  std::optional<PageInSender> sender(std::move(*started));
  prefetch_ranges(sender, {ByteRange{mem.base, 300 * kib}, ByteRange{mem.base + 400 * kib, 10},
                           ByteRange{mem.base + 8192, 1}});
  prefetch_ranges(sender, {ByteRange{mem.base + 256 * kib, 4096}});
  sender->close();  // finishes what was sent
  // Ranges are neither sorted nor merged: 8192 comes after 400 KiB, and 256 KiB appears twice
  // because both lists cover it.
  const std::vector<std::uint64_t> want = {0, 128 * kib, 256 * kib, 400 * kib, 8192, 256 * kib};
  {
    std::lock_guard lock(g_mu);
    EXPECT_EQ(offsets_from(mem.base, g_touched), want);
  }
  // A list sent after the thread has ended is dropped without a message.
  testing::internal::CaptureStderr();
  prefetch_ranges(sender, {ByteRange{mem.base, 4096}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  sender.reset();
  std::lock_guard lock(g_mu);
  // An unchanged count shows that the late list caused no touches either.
  EXPECT_EQ(g_touched.size(), want.size());
}

TEST(PageIn, ReadsRealMemoryWithTheDefaultTouch) {
  // Declared before the sender so that it is destroyed after it; the walk still reads this memory
  // while the sender waits.
  Pages mem(64);
  auto sender = start_page_in_thread();
  ASSERT_TRUE(sender);
  sender->send({ByteRange{mem.base, 64 * 4096}});
}  // dropping the sender waits for the walk

TEST(PageOut, Decision) {
  using A = PageOutAction;
  struct Case {
    bool from_page_out, preload;
    // Unset and empty differ: with from_page_out true and preload off, an unset no_pageout means
    // Keep, while "" lets cold_keep choose between Cold and Release.
    std::optional<std::string_view> no_pageout, cold_keep;
    A action;
  } cases[] = {
      {true, true, "1", "0", A::Keep},
      {false, true, std::nullopt, "0", A::Keep},
      {true, false, std::nullopt, std::nullopt, A::Keep},
      {true, false, std::nullopt, "0", A::Keep},
      {true, false, "", std::nullopt, A::Cold},
      {true, false, "1", "0", A::Release},
      {false, false, std::nullopt, std::nullopt, A::Cold},
      {false, false, std::nullopt, "1", A::Cold},
      {false, false, std::nullopt, "0", A::Release},
  };
  for (const Case& c : cases)
    EXPECT_EQ(page_out_decision(c.from_page_out, c.preload, c.no_pageout, c.cold_keep), c.action)
        << c.from_page_out << c.preload << c.no_pageout.value_or("unset") << c.cold_keep.value_or("unset");
}

TEST(PageOut, WholePagesOfARange) {
  Pages mem(8);
  // Here the start rounds up and the end down, unlike page-in, so neighbouring bytes on shared
  // edge pages are left out. Bytes 100..12388 shrink to 4096..12288, two pages.
  auto p = whole_pages(ByteRange{mem.base + 100, 3 * 4096});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->addr, mem.base + 4096);
  EXPECT_EQ(p->len, 2u * 4096);
  EXPECT_FALSE(whole_pages(ByteRange{mem.base + 100, 4096}));
  // Bytes 1..8001 span almost two pages but contain no whole one, since both ends round to 4096.
  EXPECT_FALSE(whole_pages(ByteRange{mem.base + 1, 8000}));
  auto exact = whole_pages(ByteRange{mem.base, 4096});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->len, 4096u);
}

}  // namespace
}  // namespace torvex

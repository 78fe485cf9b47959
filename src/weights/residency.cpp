/*
 * Faults mapped pages in ahead of use on a background thread, and tells the kernel which other
 * pages it may reclaim. A sender pushes lists of ranges into a locked queue; the thread pops one
 * list at a time and touches its pages. Page-out is a separate path that shares no state with the
 * thread: the range functions read the environment, page_out_decision picks an action, and
 * apply_page_out turns it into madvise calls.
 */
#include "weights/residency.hpp"

#include <sys/mman.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "gguf/preload.hpp"

namespace torvex {

// mu guards lists and closed. touch is set before the thread starts and not written again, so the
// thread reads it without the lock.
struct PageInSender::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<ByteRange>> lists;
  bool closed = false;
  std::thread thread;
  PageTouch touch = nullptr;
};

namespace {

void read_one_byte(const std::uint8_t* addr) {
  // The volatile read keeps the compiler from dropping a load whose result is unused.
  const volatile std::uint8_t* p = addr;
  (void)*p;
}

void page_in_loop(PageInSender::State& s) {
  pthread_setname_np(pthread_self(), "torvex-page-in");
  const PageTouch touch = s.touch != nullptr ? s.touch : read_one_byte;
  for (;;) {
    std::vector<ByteRange> list;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.closed || !s.lists.empty(); });
      // The wait also ends on closed, but the thread leaves only once the queue is empty, so lists
      // sent before close() are still walked.
      if (s.lists.empty()) return;
      list = std::move(s.lists.front());
      s.lists.pop_front();
    }
    // Runs without the lock, so send() does not wait behind page faults.
    for (const ByteRange& r : list) for_each_page_in_touch(r, touch);
  }
}


void apply_page_out(PageOutAction action, const std::uint8_t* addr, std::uint64_t len) {
  if (action == PageOutAction::Keep) return;
  auto pages = whole_pages(ByteRange{addr, len});
  if (!pages) return;
  void* p = const_cast<std::uint8_t*>(pages->addr);
  // Only hints: the mapping is read-only and file-backed, so dropped pages
  // are read from the file again. Failures change nothing and are ignored.
  if (action == PageOutAction::Cold) {
    (void)madvise(p, pages->len, MADV_COLD);
    return;
  }
  if (madvise(p, pages->len, MADV_PAGEOUT) != 0) (void)madvise(p, pages->len, MADV_DONTNEED);
}

}  // namespace

PageInSender::PageInSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
// The moved-from sender is left with a null state_, which makes its send() and close() return at
// once.
PageInSender::PageInSender(PageInSender&&) noexcept = default;
PageInSender& PageInSender::operator=(PageInSender&& other) noexcept {
  if (this != &other) {
    // The old thread must be joined before its State is dropped, since destroying a joinable
    // std::thread terminates the process.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}
PageInSender::~PageInSender() { close(); }

void PageInSender::send(std::vector<ByteRange> ranges) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->lists.push_back(std::move(ranges));
  }
  state_->cv.notify_one();
}

void PageInSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  state_->cv.notify_one();
  // After the first join the thread is no longer joinable, so a second close(), such as the
  // destructor's, does nothing more.
  if (state_->thread.joinable()) state_->thread.join();
}

Result<PageInSender> start_page_in_thread(PageTouch touch) {
  auto state = std::make_shared<PageInSender::State>();
  state->touch = touch;
  try {
    // The thread holds a plain reference, not a share of the State; this holds because close()
    // joins before the sender lets go of it.
    state->thread = std::thread(page_in_loop, std::ref(*state));
  } catch (const std::system_error& e) {
    return fail("start page-in thread: {}", e.what());
  }
  return PageInSender(std::move(state));
}

void prefetch_ranges(std::optional<PageInSender>& sender, std::vector<ByteRange> ranges) {
  if (!sender) {
    log_line("error: page-in requested by an owner without a page-in thread");
    std::abort();
  }
  sender->send(std::move(ranges));
}

void trim_working_set() {}

PageOutAction page_out_decision(bool from_page_out, bool preload_on, std::optional<std::string_view> no_pageout,
                                std::optional<std::string_view> cold_keep) {
  if (preload_on) return PageOutAction::Keep;
  // Only the presence of no_pageout counts, so even the value "0" lets the page-out go on;
  // cold_keep by contrast must equal "0" to matter.
  if (from_page_out && !no_pageout) return PageOutAction::Keep;
  if (cold_keep && *cold_keep == "0") return PageOutAction::Release;
  return PageOutAction::Cold;
}

std::optional<ByteRange> whole_pages(ByteRange range) {
  constexpr std::uintptr_t kPage = 4096;
  const auto start = reinterpret_cast<std::uintptr_t>(range.addr);
  // Rounding inwards spares neighbouring data that shares an edge page. Start 5000 with length
  // 10000 gives first 8192 and last 12288, one page; with length 4000 both come to 8192 and the
  // result is none.
  const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t last = (start + range.len) & ~(kPage - 1);
  if (first >= last) return std::nullopt;
  return ByteRange{reinterpret_cast<const std::uint8_t*>(first), last - first};
}

void page_out_range(const std::uint8_t* addr, std::uint64_t len) {
  if (preload_enabled()) return;
  const std::optional<std::string> no_pageout = run_switch("TORVEX_NO_PAGEOUT");
  const std::optional<std::string> cold_keep = run_switch("TORVEX_COLD_KEEP");
  const PageOutAction action = page_out_decision(true, false, no_pageout, cold_keep);
  apply_page_out(action, addr, len);
}

void cold_keep_range(const std::uint8_t* addr, std::uint64_t len) {
  if (preload_enabled()) return;
  const std::optional<std::string> cold_keep = run_switch("TORVEX_COLD_KEEP");
  apply_page_out(page_out_decision(false, false, std::nullopt, cold_keep), addr, len);
}

}  // namespace torvex

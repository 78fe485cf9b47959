// Residency of mapped weights: a page-in thread per owner that faults in the
// byte ranges of experts about to be used, the working-set trim after a GPU
// upload, and the decision whether host pages of data that also lives on a
// GPU may be released. Nothing here changes data or reports an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "weights/weights.hpp"

namespace torvex {

// Reads one byte at `addr` (the page-in thread's way of faulting a page in).
using PageTouch = void (*)(const std::uint8_t* addr);

// The addresses a page-in walk reads for one range: its start rounded down to
// 4 KiB, then every 128 KiB while below its end.
template <class Touch>
void for_each_page_in_touch(ByteRange range, Touch&& touch) {
  const auto start = reinterpret_cast<std::uintptr_t>(range.addr);
  const std::uintptr_t end = start + range.len;
  for (std::uintptr_t at = start & ~std::uintptr_t{4095}; at < end; at += 128u << 10)
    touch(reinterpret_cast<const std::uint8_t*>(at));
}

// The sending end of an owner's page-in channel; owns the thread. Dropping it
// (or close()) lets the thread finish the lists already sent and waits for
// it, so the mappings those lists point into may be released afterwards.
class PageInSender {
 public:
  PageInSender(PageInSender&&) noexcept;
  PageInSender& operator=(PageInSender&&) noexcept;
  PageInSender(const PageInSender&) = delete;
  PageInSender& operator=(const PageInSender&) = delete;
  ~PageInSender();

  // Hands a list to the thread and returns at once; after close() the list is
  // dropped without a message.
  void send(std::vector<ByteRange> ranges);
  // Closes the channel and waits until the thread has walked what was sent.
  void close();

  struct State;

 private:
  friend Result<PageInSender> start_page_in_thread(PageTouch touch);
  explicit PageInSender(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Starts a page-in thread ("torvex-page-in"). `touch` replaces the one-byte
// read (tests observe the walk through it). Error: "start page-in thread"
// with the system's reason.
Result<PageInSender> start_page_in_thread(PageTouch touch = nullptr);

// Sends the ranges to the owner's page-in thread without waiting. An owner
// without a sender is a broken invariant.
void prefetch_ranges(std::optional<PageInSender>& sender, std::vector<ByteRange> ranges);

// Asks the system to drop as many of the process's resident pages as it can
// (on Windows, the working-set trim); mapped pages come back on the next read.
// Linux offers no process-wide trim, so there it does nothing.
void trim_working_set();

// What releasing host pages of GPU-resident data does.
enum class PageOutAction : std::uint8_t {
  Keep,     // nothing
  Cold,     // the pages stay mapped and are marked first to reclaim
  Release,  // the pages are given back; a later read faults them in again
};
// The decision: Keep while preload is on; page_out_range keeps unless
// TORVEX_NO_PAGEOUT is set, and otherwise goes on as cold_keep_range, which
// marks the pages cold, or releases them when TORVEX_COLD_KEEP is "0".
// Arguments are the environment values (none when unset).
PageOutAction page_out_decision(bool from_page_out, bool preload_on, std::optional<std::string_view> no_pageout,
                                std::optional<std::string_view> cold_keep);
// The whole 4 KiB pages inside a range (start rounded up, end rounded down);
// none when it holds no whole page.
std::optional<ByteRange> whole_pages(ByteRange range);

// Called by the expert cache after copying an expert's slices to a device.
void page_out_range(const std::uint8_t* addr, std::uint64_t len);
// Called by the hybrid matrix layer's slice cache for uploaded slices.
void cold_keep_range(const std::uint8_t* addr, std::uint64_t len);

}  // namespace torvex

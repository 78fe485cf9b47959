/*
 * Picks the highest logit by comparing float bit patterns as integers, and runs a warm-up prompt
 * through a callback that the caller supplies.
 */
#include "engine/family_engine.hpp"

#include <algorithm>
#include <bit>
#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {
namespace {

// A key whose unsigned order is the total order of the floats.
std::uint32_t order_key(float x) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  // Positive floats get the top bit set and so rank above the negatives, whose bits are inverted
  // because a larger magnitude means a smaller value. 1.0 gives 0xBF800000, -1.0 gives 0x407FFFFF
  // and -2.0 gives 0x3FFFFFFF; -0.0 lands just below +0.0.
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

}  // namespace

std::size_t bench_argmax(std::span<const float> logits) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < logits.size(); ++i)
    if (order_key(logits[i]) > order_key(logits[best])) best = i;
  return best;
}

Result<void> family_warm_up(const ModelTokenizer& tokenizer, std::uint64_t limit,
                            const std::function<Result<void>(std::span<const std::uint32_t>)>& run) {
  if (run_switch("TORVEX_WARMUP") == "0") return {};
  constexpr std::string_view kSentence =
      "The river town woke before dawn. Fishermen checked their nets, bakers lit ovens, and a clockmaker argued with "
      "his apprentice about gears, tides and the price of brass. ";
  const auto t0 = std::chrono::steady_clock::now();
  std::string text;
  for (int i = 0; i < 16; ++i) text += kSentence;
  std::vector<std::uint32_t> ids = TRY(tokenizer.encode(text));
  // The id count is among the minima, so this only ever shortens the list: a limit of 100 leaves
  // at most 100 ids.
  ids.resize(std::min<std::size_t>({ids.size(), 512, limit}));
  TRY(run(ids));
  log_line(fmt::format("warm-up: {} tokens in {:.1f} s", ids.size(),
                       std::chrono::duration<float>(std::chrono::steady_clock::now() - t0).count()));
  return {};
}

}  // namespace torvex

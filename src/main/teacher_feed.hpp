// Teacher forcing over either engine: the main engine's runner or a family
// engine's sequence state, as the three operations score and perplexity feed
// them through.
//
//   TeacherFeed feed = en.family ? family_feed(*forcing.engine) : runner_feed(en.runner);
//   std::vector<float> logits;
//   TRY(feed.prefill(prompt, logits));
//   TRY(feed.step(next, logits));
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace torvex {

struct Runner;
class FamilyEngine;

struct TeacherFeed {
  // An empty sequence.
  std::function<Result<void>()> reset;
  // Feeds ids after what the sequence holds; `logits` becomes those after
  // the last one.
  std::function<Result<void>(std::span<const std::uint32_t> ids, std::vector<float>& logits)> prefill;
  // Feeds one token; `logits` becomes those after it.
  std::function<Result<void>(std::uint32_t token, std::vector<float>& logits)> step;
};

// Both borrow their engine for the feed's life.
TeacherFeed runner_feed(Runner& runner);
TeacherFeed family_feed(FamilyEngine& engine);

}  // namespace torvex

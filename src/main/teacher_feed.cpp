/*
 * Wraps two kinds of engine in the same three callbacks, so scoring code need not know which one
 * it drives. The callbacks capture the engine by reference and share its one sequence state, so
 * two feeds made over one engine advance the same sequence.
 */
#include "main/teacher_feed.hpp"

#include "model/runner.hpp"
#include "engine/family_engine.hpp"

namespace torvex {

TeacherFeed runner_feed(Runner& runner) {
  return TeacherFeed{
      .reset = [&runner]() { return reset_state(runner); },
      .prefill = [&runner](std::span<const std::uint32_t> ids, std::vector<float>& logits) -> Result<void> {
        // A failed prefill returns before the assignment, leaving the caller's logits as they
        // were.
        logits = TRY(prefill_tokens(runner, ids));
        return {};
      },
      .step = [&runner](std::uint32_t token, std::vector<float>& logits) { return step_into(runner, token, logits); },
  };
}

TeacherFeed family_feed(FamilyEngine& engine) {
  return TeacherFeed{
      .reset = [&engine]() -> Result<void> {
        engine.reset();
        return {};
      },
      .prefill = [&engine](std::span<const std::uint32_t> ids, std::vector<float>& logits) -> Result<void> {
        logits = TRY(engine.prefill(ids, {}));
        return {};
      },
      .step = [&engine](std::uint32_t token, std::vector<float>& logits) -> Result<void> {
        logits = TRY(engine.step(token));
        return {};
      },
  };
}

}  // namespace torvex

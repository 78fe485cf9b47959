// The decode scheduler against a scripted slot engine: batching, order,
// refusals, and the decoding slots stepping between a long prefill's chunks.
#include "slot/scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/run_env.hpp"
#include "support/script_slots.hpp"

namespace torvex {
namespace {

using namespace std::chrono_literals;

struct Waiting {
  ReplyReceiver<Result<StepAnswer>> rx;
};

Waiting send_step(const JobSender& tx, std::uint64_t slot, std::uint32_t token, bool want_logits = true) {
  auto [reply, rx] = make_reply<Result<StepAnswer>>();
  EXPECT_TRUE(tx.send(StepJob{slot, token, want_logits, std::move(reply)}));
  return Waiting{std::move(rx)};
}

TEST(SlotScheduler, StepsOfSeveralSlotsRunInOnePassSortedBySlot) {
  ScriptSlots engine(4);
  SlotScheduler s = make_slot_scheduler(4);
  s.decoding = {1, 1, 1, 0};
  auto [tx, inbox] = make_job_channel();
  Waiting a = send_step(tx, 2, 7), b = send_step(tx, 0, 8, false), c = send_step(tx, 1, 9);
  poll_slot_queue(s, engine, inbox, 0ns);
  ASSERT_EQ(s.pending_steps.size(), 3u);
  EXPECT_TRUE(step_due(s, SchedClock::now()));  // every decoding slot has sent its step
  EXPECT_EQ(poll_wait(s, SchedClock::now()), 0ns);
  batch_decode_step(s, engine);
  EXPECT_EQ(engine.log, (std::vector<std::string>{"step 0 1 2"}));
  EXPECT_FALSE(s.oldest_pending);
  const StepAnswer ra = a.rx.wait()->value(), rb = b.rx.wait()->value(), rc = c.rx.wait()->value();
  EXPECT_EQ(ra.token, 2000u);
  EXPECT_EQ(rb.token, 0u);
  EXPECT_EQ(rc.token, 1000u);
  ASSERT_TRUE(ra.logits);
  EXPECT_EQ(ra.logits->at(0), 7.0f);
  EXPECT_FALSE(rb.logits);  // asked for none
}

TEST(SlotScheduler, AtMostFourSlotsAPassOldestFirstAndTheRestDueNext) {
  ScriptSlots engine(6);
  SlotScheduler s = make_slot_scheduler(6);
  s.decoding.assign(6, 1);
  auto [tx, inbox] = make_job_channel();
  std::vector<Waiting> w;
  for (std::uint64_t slot : {5, 4, 3, 2, 1, 0}) w.push_back(send_step(tx, slot, 1));
  // A second step of slot 5 before its first was answered waits its turn.
  w.push_back(send_step(tx, 5, 2));
  poll_slot_queue(s, engine, inbox, 0ns);
  batch_decode_step(s, engine);
  EXPECT_EQ(engine.log.back(), "step 2 3 4 5");
  ASSERT_EQ(s.pending_steps.size(), 3u);
  EXPECT_TRUE(step_due(s, SchedClock::now()));  // the ones left over are due at once
  batch_decode_step(s, engine);
  EXPECT_EQ(engine.log.back(), "step 0 1 5");
  EXPECT_TRUE(s.pending_steps.empty());
  EXPECT_EQ(w.back().rx.wait()->value().token, 5001u);
}

TEST(SlotScheduler, AStepOfAFreeSlotFailsAloneAndAnEngineErrorReachesEveryStep) {
  ScriptSlots engine(3);
  SlotScheduler s = make_slot_scheduler(3);
  s.decoding = {1, 0, 1};
  auto [tx, inbox] = make_job_channel();
  Waiting free_slot = send_step(tx, 1, 1), beyond = send_step(tx, 9, 1), good = send_step(tx, 0, 1);
  poll_slot_queue(s, engine, inbox, 0ns);
  batch_decode_step(s, engine);
  EXPECT_EQ(free_slot.rx.wait()->error().message(), "slot 1 holds no request: prefill first");
  EXPECT_EQ(beyond.rx.wait()->error().message(), "slot 9 holds no request: prefill first");
  EXPECT_TRUE(good.rx.wait()->has_value());
  EXPECT_EQ(engine.log, (std::vector<std::string>{"step 0"}));

  engine.fail_next = true;
  Waiting x = send_step(tx, 0, 1), y = send_step(tx, 2, 1);
  poll_slot_queue(s, engine, inbox, 0ns);
  batch_decode_step(s, engine);
  EXPECT_EQ(x.rx.wait()->error().message(), "device lost");
  EXPECT_EQ(y.rx.wait()->error().message(), "device lost");
}

// A slot whose cache cannot grow gets that error; the pass runs the others.
TEST(SlotScheduler, AStepWithoutRoomFailsAloneAndTheOthersStep) {
  ScriptSlots engine(3);
  engine.full_slot = 1;
  SlotScheduler s = make_slot_scheduler(3);
  s.decoding = {1, 1, 1};
  auto [tx, inbox] = make_job_channel();
  Waiting a = send_step(tx, 0, 1), b = send_step(tx, 1, 1), c = send_step(tx, 2, 1);
  poll_slot_queue(s, engine, inbox, 0ns);
  batch_decode_step(s, engine);
  EXPECT_EQ(b.rx.wait()->error().message(), "no VRAM to grow a slot's KV cache");
  EXPECT_EQ(a.rx.wait()->value().token, 0u);
  EXPECT_EQ(c.rx.wait()->value().token, 2000u);
  EXPECT_EQ(engine.log, (std::vector<std::string>{"step 0 2"}));
}

// With a batched path of 32 and the batch minimum at its default of 16 for
// a model with routed experts: 20 waiting steps are all taken and go in one
// call; when 5 of them fail alone (their slots do not decode), the 15 left
// are too few, so the four lowest slots step and the other eleven go back,
// due at once. TORVEX_BATCH_MIN moves the minimum; text that is no number
// gives the default.
TEST(SlotScheduler, TheBatchedPathFromTheBatchMinimumOn) {
  struct Pass {
    std::string call;     // the engine's first call
    std::size_t left = 0;  // steps still waiting
  };
  const auto pass = [](std::uint64_t decoding, std::optional<std::string> min) {
    ScriptSlots engine(32);
    engine.path = BatchPath{32, true};
    set_run_switch("TORVEX_BATCH_MIN", std::move(min));
    SlotScheduler s = make_slot_scheduler(32);
    for (std::uint64_t slot = 0; slot < decoding; ++slot) s.decoding[slot] = 1;
    auto [tx, inbox] = make_job_channel();
    std::vector<Waiting> w;
    for (std::uint64_t slot = 20; slot-- > 0;) w.push_back(send_step(tx, slot, 1));
    poll_slot_queue(s, engine, inbox, 0ns);
    batch_decode_step(s, engine);
    set_run_switch("TORVEX_BATCH_MIN", std::nullopt);
    return Pass{engine.log.empty() ? std::string() : engine.log.front(), s.pending_steps.size()};
  };
  std::string twenty = "step";
  for (int slot = 0; slot < 20; ++slot) twenty += " " + std::to_string(slot);
  EXPECT_EQ(pass(20, std::nullopt).call, twenty);
  EXPECT_EQ(pass(20, std::nullopt).left, 0u);
  const Pass few = pass(15, std::nullopt);
  EXPECT_EQ(few.call, "step 0 1 2 3");
  EXPECT_EQ(few.left, 11u);
  EXPECT_EQ(pass(20, "+20").call, twenty);
  EXPECT_EQ(pass(20, "0").call, twenty);
  EXPECT_EQ(pass(20, "-3").call, twenty);    // the default, 16
  EXPECT_EQ(pass(20, "many").call, twenty);  // the default
  // Fewer waiting steps than the minimum: the four oldest.
  EXPECT_EQ(pass(20, "30").call, "step 16 17 18 19");
  EXPECT_EQ(batch_min(false), 4u);
  EXPECT_EQ(batch_min(true), 16u);
}

TEST(SlotScheduler, WaitAndDueRules) {
  SlotScheduler s = make_slot_scheduler(3);
  const auto now = SchedClock::now();
  EXPECT_EQ(poll_wait(s, now), kIdlePoll);
  EXPECT_FALSE(step_due(s, now));
  s.decoding = {1, 1, 0};
  s.pending_steps.push_back(PendingStep{0, 1, false, {}});
  struct Case {
    std::chrono::nanoseconds waited;
    std::chrono::nanoseconds wait;
    bool due;
  };
  // One of two decoding slots has sent its step: it waits out the window.
  for (const Case& c : {Case{0ns, kBatchWindow, false}, Case{500us, 1500us, false}, Case{2ms, 0ns, true},
                        Case{-1ms, kBatchWindow, false}}) {
    s.oldest_pending = now - c.waited;
    EXPECT_EQ(poll_wait(s, now), c.wait) << c.waited.count();
    EXPECT_EQ(step_due(s, now), c.due) << c.waited.count();
  }
  // A lone decoding slot never waits.
  s.decoding = {1, 0, 0};
  s.oldest_pending = now;
  EXPECT_EQ(poll_wait(s, now), 0ns);
  EXPECT_TRUE(step_due(s, now));
}

TEST(SlotScheduler, ReleasesStampTheSlotAndOtherJobsAreFiled) {
  ScriptSlots engine(2);
  engine.held = {true, true};
  SlotScheduler s = make_slot_scheduler(2);
  s.decoding = {1, 1};
  auto [tx, inbox] = make_job_channel();
  ASSERT_TRUE(tx.send(ReleaseJob{1}));
  ASSERT_TRUE(tx.send(ReleaseJob{0}));
  ASSERT_TRUE(tx.send(SlotActionJob{0, "erase", std::nullopt, std::nullopt, 0, {}}));
  ASSERT_TRUE(tx.send(ChatPrefillJob{{1, 2}, 0, 0, 0, nullptr, {}, nullptr}));
  poll_slot_queue(s, engine, inbox, 0ns);
  EXPECT_EQ(s.decoding, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(s.release_stamp, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(s.release_count, 2u);
  EXPECT_EQ(engine.held, (std::vector<bool>{false, false}));
  EXPECT_EQ(s.slot_actions.size(), 1u);
  EXPECT_EQ(s.jobs.size(), 1u);
}

// A decoding slot keeps stepping while another slot reads a long prompt:
// between every two chunks at least one of its steps runs. Its request side
// answers each step at once (the script sends the next step job).
TEST(SlotScheduler, NoSlotStarvesWhileALongPromptPrefills) {
  ScriptSlots engine(2);
  engine.held = {true, false};
  SlotScheduler s = make_slot_scheduler(2);
  s.decoding = {1, 0};
  auto [tx, inbox] = make_job_channel();
  std::vector<Waiting> answers;
  answers.push_back(send_step(tx, 0, 1));
  engine.after_step = [&] { answers.push_back(send_step(tx, 0, 1)); };
  DecodeBetweenChunks c{SchedClock::now(), &s, &engine, &inbox};
  const std::vector<std::uint32_t> prompt(6, 1);
  auto p = engine.prefill(prompt, 0, 0, 0, nullptr, [&] { decode_between_chunks(c); });
  ASSERT_TRUE(p);
  EXPECT_EQ(p->slot, 1u);
  std::size_t gaps = 0, served_gaps = 0;
  bool stepped = false;
  for (const std::string& line : engine.log) {
    if (line.starts_with("chunk")) {
      if (gaps > 0 && stepped) ++served_gaps;
      ++gaps;
      stepped = false;
    } else if (line == "step 0") {
      stepped = true;
    }
  }
  EXPECT_EQ(gaps, 6u);
  EXPECT_EQ(served_gaps, 5u) << "a gap between chunks without a step of the decoding slot";
  for (std::size_t i = 0; i + 1 < answers.size(); ++i) EXPECT_TRUE(answers[i].rx.wait()->has_value());
}

}  // namespace
}  // namespace torvex

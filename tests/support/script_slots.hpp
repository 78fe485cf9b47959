// A sequence engine with scripted slots for the tests of the engine thread:
// a prefill reads one prompt id per chunk into the first free slot (running
// `between` after every chunk but the last), a batched prefill takes the
// first free slots, a step answers slot * 1000 +
// the slot's step count; every call is written to `log`.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "slot/sequences.hpp"

namespace torvex {

class ScriptSlots final : public SequenceEngine {
 public:
  explicit ScriptSlots(std::size_t n) : held(n, false), steps(n, 0) {}

  Result<PrefillAnswer> prefill(std::span<const std::uint32_t> ids, std::uint64_t, std::uint64_t, std::uint64_t,
                                const CancelFlag& cancel, const BetweenPromptChunks& between) override {
    std::size_t slot = 0;
    while (slot < held.size() && held[slot]) ++slot;
    if (slot == held.size()) return fail("no free slot: all {} slot(s) are held", held.size());
    for (std::size_t chunk = 0; chunk < ids.size(); ++chunk) {
      log.push_back("chunk " + std::to_string(slot));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (cancel && cancel->load()) return fail("prefill cancelled");
      if (chunk + 1 < ids.size() && between) between();
    }
    held[slot] = true;
    PrefillAnswer a;
    a.slot = slot;
    return a;
  }

  // The prompts into the first free slots: "batch" and each slot with its
  // prompt's length.
  Result<std::vector<PrefillAnswer>> prefill_batch(std::span<const PrefillEntry> entries,
                                                   const BetweenPromptChunks&) override {
    std::string line = "batch";
    std::vector<PrefillAnswer> out;
    for (const PrefillEntry& e : entries) {
      std::size_t slot = 0;
      while (slot < held.size() && held[slot]) ++slot;
      if (slot == held.size()) return fail("no free slot: all {} slot(s) are held", held.size());
      held[slot] = true;
      line.append(" ").append(std::to_string(slot)).append(":").append(std::to_string(e.ids.size()));
      PrefillAnswer a;
      a.slot = slot;
      out.push_back(a);
    }
    log.push_back(line);
    return out;
  }

  Result<std::vector<StepAnswer>> step(std::span<const SlotToken> pairs, bool want_logits) override {
    std::string line = "step";
    for (const SlotToken& p : pairs) line.append(" ").append(std::to_string(p.slot));
    log.push_back(line);
    if (fail_next) {
      fail_next = false;
      return fail("device lost");
    }
    std::vector<StepAnswer> out;
    for (const SlotToken& p : pairs) {
      StepAnswer a;
      a.token = static_cast<std::uint32_t>(p.slot * 1000 + steps[p.slot]++);
      if (want_logits) a.logits = std::vector<float>{static_cast<float>(p.token)};
      out.push_back(std::move(a));
    }
    if (after_step) after_step();
    return out;
  }

  BatchPath batch_path() const override { return path; }
  Result<void> make_room(std::uint64_t slot) override {
    if (slot == full_slot) return fail("no VRAM to grow a slot's KV cache");
    return {};
  }
  Result<void> release(std::uint64_t slot) override {
    held.at(slot) = false;
    log.push_back("release " + std::to_string(slot));
    return {};
  }
  Result<std::string> slot_action(const SlotAction& a) override {
    log.push_back(a.action + " " + std::to_string(a.slot));
    return std::string("{}");
  }
  SequenceStatus status() const override { return {context, std::vector<SlotStatus>(held.size())}; }

  std::vector<bool> held;
  std::vector<std::uint32_t> steps;
  std::vector<std::string> log;
  bool fail_next = false;
  std::uint64_t full_slot = ~std::uint64_t{0};  // make_room fails for it
  BatchPath path;
  std::uint64_t context = 0;
  std::function<void()> after_step;
};

}  // namespace torvex

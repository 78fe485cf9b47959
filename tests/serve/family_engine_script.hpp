// A scripted family engine for the family flow's tests: greedy decoding
// of its logits says its script, token by token.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "serve/family_flow.hpp"

namespace torvex::test {

inline constexpr std::uint32_t kEnd = 256;  // the stop token of the byte tokenizer with "<|end|>"

// Answers with logits whose best entry is the next id of its script (the
// last one repeated); keeps the history as a real engine would.
class ScriptedFamilyEngine : public FamilyEngine {
 public:
  std::vector<std::uint32_t> script;
  std::vector<std::uint32_t> history;
  std::vector<std::vector<std::uint32_t>> prefills;
  int steps = 0;
  int resets = 0;
  std::size_t next = 0;
  bool can_cut = false;  // whether keep_first cuts the history (a real engine's rows) or refuses

  bool keep_first(std::size_t n) override {
    if (!can_cut) return false;
    history.resize(n);
    return true;
  }

  std::span<const std::uint32_t> token_history() const override { return history; }
  void reset() override {
    history.clear();
    ++resets;
  }
  std::vector<std::size_t> prefill_rows;  // the row entries of each prefill
  Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids,
                                     std::span<const std::vector<float>> rows) override {
    prefills.emplace_back(ids.begin(), ids.end());
    prefill_rows.push_back(rows.size());
    history.insert(history.end(), ids.begin(), ids.end());
    next = 0;
    return logits();
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    ++steps;
    history.push_back(token);
    return logits();
  }

 protected:
  // The logits that say the script's next id.
  std::vector<float> logits() {
    std::vector<float> l(257, 0.0f);
    l[script.empty() ? kEnd : script[std::min(next, script.size() - 1)]] = 5.0f;
    ++next;
    return l;
  }
};

}  // namespace torvex::test

// A runner that makes a greedy sampler produce a scripted token sequence:
// every prefill and step answers with logits whose maximum is the next
// scripted token. It records what it was fed.
#pragma once

#include <vector>

#include "main/runner_seam.hpp"

namespace torvex::testing_support {

class ScriptRunner : public CommandRunner {
 public:
  ScriptRunner(std::uint64_t vocab, std::vector<std::uint32_t> script) : vocab_(vocab), script_(std::move(script)) {}
  Result<std::vector<float>> prefill_tokens(std::span<const std::uint32_t> ids) override {
    prefilled.emplace_back(ids.begin(), ids.end());
    return next();
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    fed.push_back(token);
    return next();
  }
  // A reset starts the script again (a new turn of a chat).
  Result<void> reset_state() override {
    ++resets;
    answered = 0;
    return {};
  }
  Result<void> print_run_stats() override {
    ++reports;
    return {};
  }
  std::vector<std::vector<std::uint32_t>> prefilled;
  std::vector<std::uint32_t> fed;
  int resets = 0, reports = 0;
  std::size_t answered = 0;

 private:
  std::vector<float> next() {
    std::vector<float> logits(vocab_, 0.0f);
    if (!script_.empty()) logits[script_[std::min(answered, script_.size() - 1)]] = 10.0f;
    ++answered;
    return logits;
  }
  std::uint64_t vocab_;
  std::vector<std::uint32_t> script_;
};

}  // namespace torvex::testing_support

// A runner that makes a greedy sampler produce a scripted token sequence:
// every prefill and step answers with logits whose maximum is the next
// scripted token. It records what it was fed. It stands for a Runner of the
// Script kind wherever a command takes one.
#pragma once

#include <memory>
#include <vector>

#include "model/runner.hpp"

namespace torvex::testing_support {

class ScriptRunner {
 public:
  ScriptRunner(std::uint64_t vocab, std::vector<std::uint32_t> script)
      : vocab_(vocab), script_(std::move(script)), runner_(script_runner(std::make_unique<Script>(this))) {}
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;
  operator Runner&() { return runner_; }

  std::vector<std::vector<std::uint32_t>> prefilled;
  std::vector<std::uint32_t> fed;
  int resets = 0, reports = 0;
  std::size_t answered = 0;

 private:
  class Script : public RunnerScript {
   public:
    explicit Script(ScriptRunner* owner) : o_(owner) {}
    Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids) override {
      o_->prefilled.emplace_back(ids.begin(), ids.end());
      return o_->next();
    }
    Result<std::vector<float>> step(std::uint32_t token) override {
      o_->fed.push_back(token);
      return o_->next();
    }
    // A reset starts the script again (a new turn of a chat).
    Result<void> reset() override {
      ++o_->resets;
      o_->answered = 0;
      return {};
    }
    Result<void> report() override {
      ++o_->reports;
      return {};
    }

   private:
    ScriptRunner* o_;
  };

  std::vector<float> next() {
    std::vector<float> logits(vocab_, 0.0f);
    if (!script_.empty()) logits[script_[std::min(answered, script_.size() - 1)]] = 10.0f;
    ++answered;
    return logits;
  }
  std::uint64_t vocab_;
  std::vector<std::uint32_t> script_;
  Runner runner_;
};

}  // namespace torvex::testing_support

// A runner that answers with logits computed beforehand for exact token
// sequences (from the NumPy reference): it checks what a command feeds, in
// which order, and from which state.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "model/runner.hpp"
#include "support/gguf_fixture.hpp"
#include "reference/reference_run.hpp"

namespace torvex::testing_support {

using LogitTable = std::map<std::vector<std::uint32_t>, std::vector<float>>;

// Every prefix of `tokens` with the reference's logits after it.
inline void add_reference_prefixes(LogitTable& table, const fixture::TempDir& dir, const std::string& model,
                                   const std::vector<std::uint32_t>& tokens) {
  auto runs = fixture::reference_logits(dir, model, tokens, {0});
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::vector<std::uint32_t> prefix(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(i + 1));
    std::vector<float> row(runs[0][i].begin(), runs[0][i].end());
    table[prefix] = row;
  }
}

// What a runner was asked to do; kept by whoever outlives the runner.
struct ReplayCounts {
  int prefills = 0, steps = 0, resets = 0, reports = 0;
};

// Answers from the table; stands for a Runner of the Script kind wherever a
// command takes one.
class ReplayRunner {
 public:
  ReplayRunner(const LogitTable* table, ReplayCounts* counts)
      : runner_(script_runner(std::make_unique<Replay>(table, counts))) {}
  ReplayRunner(const ReplayRunner&) = delete;
  ReplayRunner& operator=(const ReplayRunner&) = delete;
  operator Runner&() { return runner_; }

 private:
  class Replay : public RunnerScript {
   public:
    Replay(const LogitTable* table, ReplayCounts* counts) : table_(table), counts_(counts) {}
    Result<std::vector<float>> prefill(std::span<const std::uint32_t> ids) override {
      fed_.insert(fed_.end(), ids.begin(), ids.end());
      ++counts_->prefills;
      return lookup();
    }
    Result<std::vector<float>> step(std::uint32_t token) override {
      fed_.push_back(token);
      ++counts_->steps;
      return lookup();
    }
    Result<void> reset() override {
      fed_.clear();
      ++counts_->resets;
      return {};
    }
    Result<void> report() override {
      ++counts_->reports;
      return {};
    }

   private:
    Result<std::vector<float>> lookup() {
      auto it = table_->find(fed_);
      if (it == table_->end()) return fail("no logits for a sequence of {} tokens", fed_.size());
      return it->second;
    }
    const LogitTable* table_;
    ReplayCounts* counts_;
    std::vector<std::uint32_t> fed_;
  };
  Runner runner_;
};

}  // namespace torvex::testing_support

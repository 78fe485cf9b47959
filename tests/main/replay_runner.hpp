// A runner that answers with logits computed beforehand for exact token
// sequences (from the NumPy reference): it checks what a command feeds, in
// which order, and from which state.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "main/runner_seam.hpp"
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

class ReplayRunner : public CommandRunner {
 public:
  ReplayRunner(const LogitTable* table, ReplayCounts* counts) : table_(table), counts_(counts) {}
  Result<std::vector<float>> prefill_tokens(std::span<const std::uint32_t> ids) override {
    fed_.insert(fed_.end(), ids.begin(), ids.end());
    ++counts_->prefills;
    return lookup();
  }
  Result<std::vector<float>> step(std::uint32_t token) override {
    fed_.push_back(token);
    ++counts_->steps;
    return lookup();
  }
  Result<void> reset_state() override {
    fed_.clear();
    ++counts_->resets;
    return {};
  }
  Result<void> print_run_stats() override {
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

class ReplayModel : public CommandModel {
 public:
  ReplayModel(std::uint64_t vocab, const LogitTable* table) : vocab_(vocab), table_(table) {}
  std::uint64_t vocab_size() const override { return vocab_; }
  Result<std::unique_ptr<CommandRunner>> build_runner(Engine&, const std::string&) override {
    ++builds;
    return std::unique_ptr<CommandRunner>(std::make_unique<ReplayRunner>(table_, &counts));
  }
  int builds = 0;
  ReplayCounts counts;

 private:
  std::uint64_t vocab_;
  const LogitTable* table_;
};

}  // namespace torvex::testing_support

// What the model-running commands need of the generic model and its runner.
// The commands are written against these two interfaces; the CPU model
// implements them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace torvex {

struct Engine;
struct GgufFile;

// A runner over one sequence: prefill, decode steps, reset, end-of-run report.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the ids from the current state; the logits after the last one.
  virtual Result<std::vector<float>> prefill_tokens(std::span<const std::uint32_t> ids) = 0;
  // Advances the state by one token; the logits after it.
  virtual Result<std::vector<float>> step(std::uint32_t token) = 0;
  // Empties the sequence state.
  virtual Result<void> reset_state() = 0;
  // The end-of-run report (nothing on the CPU).
  virtual Result<void> print_run_stats() = 0;
};

// A loaded generic model, before its runner is built.
class CommandModel {
 public:
  virtual ~CommandModel() = default;
  // The logit count.
  virtual std::uint64_t vocab_size() const = 0;
  // Engine construction (consumes the model); settles values into `engine`.
  virtual Result<std::unique_ptr<CommandRunner>> build_runner(Engine& engine, const std::string& model_path) = 0;
};

// Loads the generic model of an opened model file with the --lora adapters
// ("path:scale", scale 1 when the part after the last ":" is no number) and
// the fast-CPU switch (--fast-cpu without --gpu). Draft models are refused:
// this build has no draft opener.
Result<std::unique_ptr<CommandModel>> open_generic_model(const Engine& engine, const GgufFile& file);

}  // namespace torvex

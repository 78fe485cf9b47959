/*
 * Puts the CPU model and its runner behind the two interfaces the commands are written against.
 * open_generic_model loads the weights and hands back a model object, which can report its logit
 * count at once. Its build_runner then settles the engine options against facts read from that
 * model and moves the model into a runner. The runner object owns the result and forwards each
 * call to the free function of the same name.
 */
#include "main/runner_seam.hpp"

#include "base/platform.hpp"
#include "main/dispatch.hpp"
#include "main/engine.hpp"
#include "model/model.hpp"
#include "model/runner.hpp"
#include "term/cli.hpp"

namespace torvex {
namespace {

class CpuCommandRunner : public CommandRunner {
 public:
  explicit CpuCommandRunner(Runner runner) : runner_(std::move(runner)) {}
  Result<std::vector<float>> prefill_tokens(std::span<const std::uint32_t> ids) override {
    return torvex::prefill_tokens(runner_, ids);
  }
  Result<std::vector<float>> step(std::uint32_t token) override { return torvex::step(runner_, token); }
  Result<void> reset_state() override { return torvex::reset_state(runner_); }
  Result<void> print_run_stats() override { return torvex::print_run_stats(runner_); }

 private:
  Runner runner_;
};

class CpuCommandModel : public CommandModel {
 public:
  explicit CpuCommandModel(std::shared_ptr<const Model> model) : model_(std::move(model)) {}
  std::uint64_t vocab_size() const override { return model_->config.n_vocab; }
  Result<std::unique_ptr<CommandRunner>> build_runner(Engine& engine, const std::string& model_path) override {
    ModelFacts facts;
    facts.host_ram_bytes = host_ram_bytes(*model_);
    facts.n_nextn = model_->config.n_nextn;
    // Must come before the move below: if settling fails, model_ is still held. Once the runner is
    // built the model has been given up, so read vocab_size() earlier.
    TRY(settle_engine(engine, facts, model_path, physical_ram_bytes()));
    return std::unique_ptr<CommandRunner>(std::make_unique<CpuCommandRunner>(cpu_runner(std::move(model_))));
  }

 private:
  std::shared_ptr<const Model> model_;
};

}  // namespace

Result<std::unique_ptr<CommandModel>> open_generic_model(const Engine& engine, const GgufFile& file) {
  // Tested before load_model, so a refused option costs no weight loading.
  if (engine.draft_model || engine.mtp_model)
    return fail("draft models (--draft-model, --mtp-model) are not part of this build yet");
  std::vector<std::pair<std::string, float>> lora;
  for (const auto& text : engine.lora) {
    LoraArg a = parse_lora_arg(text);
    lora.emplace_back(std::move(a.path), a.scale);
  }
  Model model = TRY(load_model(file, engine.fast_cpu && !engine.gpu, lora));
  return std::unique_ptr<CommandModel>(
      std::make_unique<CpuCommandModel>(std::make_shared<const Model>(std::move(model))));
}

}  // namespace torvex

/*
 * Routes a parsed subcommand to the one function that carries it out and holds the two short
 * bodies that only print, the model summary and the usage statistics. Both build their full text
 * first and write it in one go, so a failed step returns its error with nothing printed. Errors
 * travel up through the returned Result; nothing is reported here.
 */
#include "main/dispatch.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "config/model_config.hpp"
#include "families/families.hpp"
#include "gguf/model_file.hpp"
#include "main/bench_commands.hpp"
#include "main/terminal_chat.hpp"
#include "main/commands.hpp"
#include "main/interface_command.hpp"
#include "outside/update.hpp"
#include "quant/quant_type.hpp"
#include "serve/serve_command.hpp"
#include "serve/usage.hpp"
#include "term/values.hpp"

namespace torvex {
namespace {

// A subcommand whose body is not part of this build answers with an honest error.
Result<void> not_available(const char* name) {
  return fail("the {} command is not available yet in this build", name);
}

}  // namespace

Result<void> run_command(CliCommand& cmd) {
  // get_if yields null unless the variant holds that type, so at most one branch runs and the
  // order of the tests does not matter.
  if (auto* info = std::get_if<cli::Info>(&cmd)) return run_info(*info);
  if (std::holds_alternative<cli::Stats>(cmd)) return run_stats();
  if (auto* score = std::get_if<cli::Score>(&cmd)) return run_score(*score);
  if (auto* ppl = std::get_if<cli::Perplexity>(&cmd)) return run_perplexity(*ppl);
  if (auto* gen = std::get_if<cli::Generate>(&cmd)) return run_generate(*gen);
  if (auto* chat = std::get_if<cli::Chat>(&cmd)) return run_chat(*chat);
  if (auto* serve = std::get_if<cli::Serve>(&cmd)) return run_serve(*serve, family_entries());
  if (auto* bench = std::get_if<cli::Bench>(&cmd)) return run_bench(*bench);
  if (auto* calibrate = std::get_if<cli::Calibrate>(&cmd)) return run_calibrate(*calibrate);
  if (auto* check = std::get_if<cli::Check>(&cmd)) return run_check(*check);
  if (auto* update = std::get_if<cli::Update>(&cmd)) return run_update(update->check);
  if (auto* iface = std::get_if<cli::Interface>(&cmd)) return run_interface(*iface);
  // Reached only by a subcommand without a branch above; a new one lands here until it gets its
  // own line.
  return not_available(command_name(cmd));
}

std::string model_info_text(const GgufFile& file, const ModelConfig& config) {
  std::string out = model_config_debug(config);
  out += '\n';
  // Tensor counts per encoding name, in the byte order of the names.
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [name, tensor] : file.tensors) {
    auto type = quant_type_from_ggml(tensor.ggml_type);
    // An encoding number that quant_type_from_ggml does not map is still counted, under its
    // number: 99 would be listed as "type99".
    ++counts[type ? std::string(quant_type_name(*type)) : fmt::format("type{}", tensor.ggml_type)];
  }
  for (const auto& [name, count] : counts) out += fmt::format("{:5} {}\n", count, name);
  return out;
}

Result<void> run_info(const cli::Info& info) {
  GgufFile file = TRY(name_short_model_file(open_model_metadata(info.model), info.model));
  ModelConfig config = TRY(read_model_config(file));
  std::string text = model_info_text(file, config);
  // Written by length, so the text is never read as a format string.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

Result<void> run_stats() {
  const std::string text = TRY(stats_text(TRY(usage_json_path())));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace torvex

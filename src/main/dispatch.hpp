// The command dispatch: runs the body of the parsed subcommand, and the small
// preparation steps the model-running commands share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/run_env.hpp"  // default_models_dir
#include "config/model_config.hpp"
#include "engine/open_engine.hpp"
#include "gguf/reader.hpp"
#include "term/cli.hpp"

namespace torvex {

// Runs exactly one body; its error is the command's error.
Result<void> run_command(CliCommand& cmd);

// Bodies of their own Parts.
Result<void> run_info(const cli::Info& cmd);
// What `info` prints: the configuration's debug text and a line break, then one
// "{count:5} {encoding}" line per tensor encoding in name order.
std::string model_info_text(const GgufFile& file, const ModelConfig& config);
Result<void> run_stats();

}  // namespace torvex

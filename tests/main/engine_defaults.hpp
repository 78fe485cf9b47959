// The Engine record as the command line fills it when no option is given.
#pragma once

#include <stdexcept>

#include "term/args.hpp"
#include "term/cli.hpp"

namespace torvex::testing_support {

inline Engine default_engine() {
  const std::vector<std::string> argv = {"pelmorotorvex", "generate", "--model", "m.gguf", "--prompt", "p"};
  static const args::CommandDef cli = build_cli();  // the matches point into it
  auto m = args::parse(cli, argv);
  if (!m) throw std::runtime_error("parse failed");
  auto cmd = read_cli_command(*m);
  if (!cmd) throw std::runtime_error("no command");
  return std::get<cli::Generate>(*cmd).engine;
}

}  // namespace torvex::testing_support

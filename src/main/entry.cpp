#include "main/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/run_env.hpp"
#include "main/dispatch.hpp"
#include "engine/settings.hpp"
#include "main/startup.hpp"
#include "term/cli.hpp"
#include "term/preset.hpp"

namespace torvex {
namespace {

void write_all(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Prints a help, version or usage-error text and gives its exit status.
int finish_parse_exit(const args::ParseExit& exit) {
  write_all(exit.what == args::ParseExit::What::UsageError ? stderr : stdout, exit.text);
  return exit.status();
}

int report(const Error& e) {
  log_line(fmt::format("error: {:#}", e));
  return 1;
}

// Without a subcommand: `serve --gpu --open`, falling back to the CPU when no
// GPU back end opens; an error waits for Enter so a double-clicked program
// does not vanish with its message.
int default_run() {
  const args::CommandDef cli = build_cli();
  const std::vector<std::string> fixed = {kProgramName, "serve", "--gpu", "--open"};
  auto matches = args::parse(cli, fixed);
  if (!matches) return finish_parse_exit(matches.error());
  std::optional<CliCommand> cmd = read_cli_command(*matches);
  if (!cmd) return finish_parse_exit({args::ParseExit::What::UsageError, "error: the default serve command did not parse\n"});
  engine_of(*cmd)->cpu_fallback = true;
  auto result = run_command(*cmd);
  if (result) return 0;
  log_line(fmt::format("error: {:#}\npress Enter to close", result.error()));
  wait_for_enter();
  return 1;
}

}  // namespace

int run_process(const std::vector<std::string>& raw) {
  disable_power_throttling();
  remember_process_args(raw);
  const args::CommandDef cli = build_cli();

  auto merged = merge_preset(build_command_tree(), raw);
  if (!merged) return report(merged.error());
  if (merged->applied) set_applied_preset(std::move(*merged->applied));

  auto matches = args::parse(cli, merged->args);
  if (!matches) return finish_parse_exit(matches.error());
  if (!matches->subcommand) return default_run();

  const args::Matches& sub = *matches->subcommand;
  if (sub.command->find_id("ctx") && sub.source("ctx") == args::Source::CommandLine) set_explicit_ctx(sub.count("ctx"));
  if (sub.command->find_id("ple")) {
    if (auto ple = sub.opt_text("ple")) set_run_switch("TORVEX_PLE", *ple);
  }

  std::optional<CliCommand> cmd = read_cli_command(*matches);
  if (!cmd) return default_run();
  // A fault that surfaces as an exception (an allocation that cannot be
  // made, a length past a container's limit) ends the command with an
  // error rather than an abort.
  Result<void> result;
  try {
    result = run_command(*cmd);
  } catch (const std::exception& e) {
    return report(Error(fmt::format("internal error: {}", e.what())));
  }
  if (!result) return report(result.error());
  return 0;
}

}  // namespace torvex

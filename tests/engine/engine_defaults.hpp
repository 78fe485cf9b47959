// The Engine record as the command line fills it when no option is given.
#pragma once

#include <stdexcept>

#include "base/run_env.hpp"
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

// Sets (or with nullptr unsets) a run switch for the life of the object,
// then puts the earlier value back.
class ScopedSwitch {
 public:
  ScopedSwitch(const char* name, const char* value) : name_(name), old_(run_switch(name)) {
    set_run_switch(name_, value ? std::optional<std::string>(value) : std::nullopt);
  }
  ~ScopedSwitch() { set_run_switch(name_, old_); }
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A switch's value, "<unset>" when absent.
inline std::string switch_text(const char* name) { return run_switch(name).value_or("<unset>"); }

}  // namespace torvex::testing_support

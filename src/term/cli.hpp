// The executable's command line: the twelve subcommands with their options,
// the shared option groups `Engine` and `Hosting`, the nested `calibrate
// spec`, and the parsed command record `CliCommand` read from the matches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "term/args.hpp"

namespace torvex {

inline constexpr const char* kProgramName = "pelmorotorvex";
inline constexpr const char* kProgramVersion = "1.5.0";

// Engine settings shared by the model-running subcommands; field names are
// the option ids.
struct Engine {
  bool gpu = false;
  bool fast_cpu = false;
  std::uint64_t ctx = 4096;
  std::optional<std::uint64_t> chunk;
  std::vector<std::string> vram_margin;
  std::optional<std::uint64_t> mtp;
  std::optional<std::string> mtp_model;
  std::optional<std::string> draft_model;
  std::string spec_type;
  std::uint64_t spec_draft_n_max = 16;
  std::uint64_t spec_ngram_size_n = 12;
  std::uint64_t spec_ngram_size_m = 48;
  std::uint16_t spec_ngram_min_hits = 1;
  std::optional<std::string> lookup_cache_static;
  std::optional<std::string> lookup_cache_dynamic;
  std::optional<std::string> prompt_cache;
  float temp = 0;
  std::uint64_t top_k = 0;
  float top_p = 1;
  float min_p = 0;
  float presence_penalty = 0;
  float frequency_penalty = 0;
  float repeat_penalty = 1;
  std::int32_t penalty_last_n = 64;
  float dry_multiplier = 0;
  float dry_base = 1.75f;
  std::uint64_t dry_allowed_length = 2;
  std::optional<std::uint64_t> seed;
  bool force_sampling = false;
  std::optional<std::uint64_t> threads;
  bool llama_numerics = false;
  bool fixed_experts = false;
  std::optional<std::string> ple;
  std::uint64_t ram_margin = 512;
  std::uint64_t max_ram = 0;
  std::uint64_t cache_ram = 4096;
  std::vector<std::string> lora;
  bool preserve_thinking = true;
  bool think_default = true;
  std::uint64_t thinking_budget = 0;
  std::string kv;
  std::optional<std::string> k;
  std::optional<std::string> v;
  std::optional<std::string> backend;
  std::vector<std::uint64_t> device;
  std::optional<std::string> split;
  std::optional<std::uint64_t> short_;  // option "short"
  std::optional<std::string> mmproj;
  // Not options: the slot count that `serve` copies from --parallel (0 = not
  // set, counted as 1), and the CPU fall-back of the run without a subcommand.
  std::uint64_t parallel_slots = 0;
  bool cpu_fallback = false;
};

// Settings of a server that other people use (`serve` only).
struct Hosting {
  std::optional<std::string> api_keys;
  std::optional<std::string> usage_log;
  std::optional<std::uint64_t> max_waiting;
  std::optional<std::uint64_t> max_per_key;
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> cors_origin;
  bool no_webui = false;
  std::optional<std::uint64_t> max_tokens;
  std::uint64_t parallel = 1;
  std::optional<std::uint64_t> auto_unload;
  std::optional<std::string> alias;
  std::optional<std::string> slot_save_path;
};

// Arguments of `calibrate spec`.
struct Spec {
  std::string model;
  std::vector<std::string> tasks;
  std::vector<std::string> spec_types;
  std::vector<std::uint64_t> draft_max;
  std::vector<std::uint64_t> ngram_n;
  std::vector<std::uint64_t> mtp;
  std::optional<std::string> draft_model;
  std::optional<std::string> backend;
  std::vector<std::uint64_t> device;
  std::uint64_t ctx = 0;
  std::vector<std::string> vram_margin;
  std::string kv;
  std::uint64_t pp = 0;
  std::uint64_t tg = 0;
  std::uint64_t reps = 0;
  std::uint64_t samples = 0;
  std::uint64_t seed = 0;
  std::optional<std::string> out;
  bool dry_run = false;
};

namespace cli {

struct Info {
  std::string model;
};
struct Score {
  std::string model;
  std::string input;
  Engine engine;
};
struct Chat {
  std::string model;
  std::optional<std::string> system;
  std::uint64_t n = 0;
  std::vector<std::string> image;
  Engine engine;
};
struct Stats {};
struct Update {
  bool check = false;
};
struct Serve {
  std::optional<std::string> model;
  std::optional<std::string> models_dir;
  std::string addr;
  bool open = false;
  std::optional<std::string> api_key;
  std::optional<std::string> mcp;
  Hosting hosting;
  Engine engine;
};
struct Calibrate {
  std::optional<std::string> model;
  std::uint64_t ctx = 0;
  std::vector<std::string> vram_margin;
  std::optional<std::string> backend;
  std::vector<std::uint64_t> device;
  std::optional<std::string> split;
  std::vector<std::string> lora;
  std::string kv;
  bool gpu = false;
  std::optional<std::string> mtp_model;
  std::optional<std::string> draft_model;
  std::uint64_t samples = 0;
  std::uint64_t reps = 0;
  std::uint64_t warmup = 0;
  std::vector<std::uint64_t> pp;
  std::uint64_t tg = 0;
  std::optional<std::vector<std::uint64_t>> chunk_values;
  std::vector<std::string> task;
  std::uint64_t seed = 0;
  bool dry_run = false;
  std::uint64_t timeout = 0;
  std::uint64_t minutes = 0;
  std::optional<std::string> out;
  std::optional<Spec> spec;
};
struct Check {
  std::string model;
  std::optional<std::string> backend;
  std::uint64_t device = 0;
};
struct Bench {
  std::string model;
  std::vector<std::uint64_t> pp;
  std::uint64_t tg = 0;
  std::uint64_t reps = 0;
  std::optional<std::string> json_out;
  std::optional<std::string> prompt_file;
  Engine engine;
};
struct Perplexity {
  std::string model;
  std::string file;
  std::uint64_t ctx_len = 0;
  std::optional<std::uint64_t> chunks;
  std::optional<std::string> kld_base;
  Engine engine;
};
struct Interface {
  std::optional<std::string> models_dir;
};
struct Generate {
  std::string model;
  std::string prompt;
  std::uint64_t n = 0;
  std::vector<std::string> image;
  Engine engine;
};

}  // namespace cli

// The parsed subcommand; the alternatives follow the subcommands' order.
using CliCommand = std::variant<cli::Info, cli::Score, cli::Chat, cli::Stats, cli::Update, cli::Serve, cli::Calibrate,
                                cli::Check, cli::Bench, cli::Perplexity, cli::Interface, cli::Generate>;

// The subcommand name of a parsed command ("info", ...).
const char* command_name(const CliCommand& cmd);
// The Engine record of a model-running command, null for the others.
Engine* engine_of(CliCommand& cmd);

// The twelve subcommands as the command tree defines them, without --preset
// (the preset merge looks flags up here).
args::CommandDef build_command_tree();
// The top command: the tree, then --preset on every subcommand.
args::CommandDef build_cli();

// Record readers from the parse result of one subcommand.
Engine read_engine(const args::Matches& m);
Hosting read_hosting(const args::Matches& m);
Spec read_spec(const args::Matches& m);
// The command of the top-level matches; none when no subcommand was given.
std::optional<CliCommand> read_cli_command(const args::Matches& top);

}  // namespace torvex

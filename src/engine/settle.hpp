// Engine construction from the Engine options, the loaded model's facts and
// the model's calibration file: host-memory cap, key/value types, back-end
// choice, calibration checks, speculative options, prefill chunk, MTP draft
// count, short-prompt threshold, thread count and slot count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "json/json.hpp"
#include "engine/build_runner.hpp"
#include "engine/settings.hpp"
#include "ngram/drafter.hpp"
#include "term/values.hpp"

namespace torvex {

struct Engine;
struct GgufFile;

// The drafter settings of the options (n_vocab left 0 for the caller).
// Errors: parse_spec_types', "--spec-draft-n-max {}: must be between 1 and 16".
Result<SpecOptions> spec_options(const Engine& e);

struct ParallelMtp {
  std::vector<std::string> warnings;
  std::uint64_t slots = 1;
  std::uint64_t mtp = 0;
};
// Error: "--parallel {}: 1 to 255 slots" for 256 slots and more.
Result<ParallelMtp> check_parallel_mtp(bool gpu, std::uint64_t slots, std::uint64_t mtp, bool can_draft);

// The layer split over several devices: --split when given (empty: none),
// else TORVEX_SPLIT; none with one device or no text.
Result<std::optional<std::vector<double>>> split_from_env_or_flag(const std::optional<std::string>& split,
                                                                  std::size_t device_count);
// --mmproj "none": no projector; another value: that path; without the
// option the first projector file beside the model file, else the model
// itself when it carries a vision tower (read from `opened` when the caller
// has the model file open). Candidates are read for their metadata only.
std::optional<std::string> resolve_mmproj(const Engine& e, const std::string& model_path,
                                          const GgufFile* opened = nullptr);

// What engine construction reads of the loaded model.
struct ModelFacts {
  std::uint64_t host_ram_bytes = 0;
  bool has_dflash = false;
  std::uint64_t dflash_block_size = 0;
  bool has_draft_model = false;
  std::uint64_t n_nextn = 0;
};

// The settled engine.
struct SettledEngine {
  SettingsShown shown;
  std::optional<JsonValue> calibration;  // as it survived the checks
  std::string calibration_path;
  SpecOptions spec;
  // The MTP draft count the options, the model and the calibration settle on,
  // before the slot and device check.
  std::uint64_t mtp_requested = 0;
  RunBackend backend;  // the back end that runs (the CPU unless a GPU run's back ends opened)
  std::optional<std::uint64_t> ram_cap;  // the host-memory cap in bytes; none: unknown, no cap
  std::uint64_t slots = 1;               // the runner's slots (1 on the CPU), settled after the load
};

// --threads within the largest count a run takes (4096).
Result<void> check_thread_count(const Engine& e);

// The steps of engine construction that need nothing of the weights, run
// before they load: the calibration file (`physical_ram` is not needed yet),
// TORVEX_LLAMA_NUMERICS, the key/value types, the back end (choose_backend
// through `kinds`: with --gpu the factory's back ends, falling back to the
// CPU as it says), the
// draft model path, the speculative options and the settled chunk, MTP count,
// short threshold and thread count, written back into `e`. The thread count
// (`shown.threads`, none: one per logical processor) is what the caller gives
// the pool before the load.
Result<SettledEngine> settle_before_load(Engine& e, const std::string& model_path,
                                         const RunnerKinds& kinds = default_runner_kinds());

// The steps that need the loaded model: the host-memory cap (`physical_ram`
// 0 = unknown: no cap), the --cache-ram clamp, the slot count and MTP drafts.
// Prints the settings line.
Result<void> settle_after_load(Engine& e, SettledEngine& settled, const ModelFacts& model, std::uint64_t physical_ram);

// Both in turn: every step of engine construction up to the runner itself.
Result<SettledEngine> settle_engine(Engine& e, const ModelFacts& model, const std::string& model_path,
                                    std::uint64_t physical_ram, const RunnerKinds& kinds = default_runner_kinds());

}  // namespace torvex

// The engine seam: the one way from a model path and the engine options to a
// Runner, shared by every command that runs a model (generate, chat, score,
// perplexity, and serve, bench and calibrate as they come).
//
//   OpenedEngine en = TRY(open_engine(cmd.engine, cmd.model, {.command = "generate"}));
//   std::vector<float> logits = TRY(prefill_tokens(en.runner, ids));
//
// The steps, in order: the key/value types are checked; the model's file set
// is opened once (one parse and one preload per file); the architecture is
// looked up in the registry; the family calibration and the family engine
// switches are set from the opened file; draft-option warnings; refusals of
// what the architecture does not run and of image inputs (a family engine's
// command stops here, handed to its entry, or is refused when the build has
// no body for it); the tokenizer; the settings that need no
// weights (calibration, switches, thread count); the pool is sized; the
// weights load (the PTQ1_0 repack and the LoRA merge run on the sized pool);
// the settings that need the loaded model (host-memory cap, slots, MTP); the
// settings line; the Runner (build_runner).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/architecture.hpp"
#include "engine/families.hpp"
#include "engine/settle.hpp"
#include "gguf/reader.hpp"
#include "model/runner.hpp"
#include "term/cli.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

// What a command asks of the engine.
struct EngineRequest {
  std::string_view command = "generate";  // names the command in refusals
  ArchUse use = ArchUse::Generate;
  std::span<const std::string> images = {};  // --image inputs
  bool tokenizer = true;                // load the model's tokenizer
  // The family engines' entry points (`family_entries()` of `families`);
  // without them every family engine's command is refused.
  std::span<const FamilyEntries> families = {};
  // Runs with the projector of the images (resolved once, from the opened
  // model file and the folder's projector files) before before_load.
  std::function<Result<void>(const std::string& projector)> load_images = {};
  // Runs on the opened file (and its tokenizer when asked for) before the
  // weights load; may change the options (a context the input needs).
  std::function<Result<void>(const GgufFile& file, const ModelTokenizer* tokenizer, Engine& engine)> before_load = {};
  // Runs with the logit count once the weights are loaded, before the
  // settings line and the Runner.
  std::function<Result<void>(std::uint64_t vocab)> before_runner = {};
  // The runner kinds the engine may build (the factory's back ends, no GPU
  // model, the CPU model); tests put in their own.
  RunnerKinds kinds = default_runner_kinds();
};

// A running engine. The file set outlives the model that points into it.
struct OpenedEngine {
  GgufFile file;
  const ArchitectureRow* arch = nullptr;  // none for an architecture the registry does not know
  // The family engine that runs the command: set, the engine stops after the
  // refusals and the caller runs the family's entry on the opened file set
  // (no tokenizer, no weights, no runner).
  const FamilyEntries* family = nullptr;
  std::optional<ModelTokenizer> tokenizer;
  std::optional<std::string> projector;  // of the request's images, resolved once
  std::uint64_t vocab = 0;  // the logit count
  // The run's facts as settled: the back end that runs, the slot count, the
  // host-memory cap, the chunk, MTP and thread settings.
  SettledEngine settled;
  Runner runner;
};

Result<OpenedEngine> open_engine(Engine& engine, const std::string& model_path, const EngineRequest& request);

// The sequence interface of the engine's runner (runner_sequences), bound
// to the engine where it is; as many slots as the settled facts count.
// Errors: those of runner_sequences; a family engine has no runner ("{arch}
// runs on its family engine, which holds no slots here").
Result<std::unique_ptr<SequenceEngine>> engine_sequences(OpenedEngine& en);

// Whether a model file would load, told without loading it: its header and
// tensor directory read (every tensor inside the file's size, nothing read
// ahead), its architecture looked up with the refusals open_engine gives
// for the request's command, use and family table, and the main engine's
// settings of the architecture read. Cheap next to a load (only the header
// pages are touched), so a server can check a candidate before it lets go
// of the model it serves. Errors: the reader's and the configuration's,
// with the path as the outermost context.
Result<void> check_model_file(const std::string& model_path, const EngineRequest& request);

// One --lora text: the part after the last ":" is the scale when it reads as
// a 32-bit float; otherwise the whole text is the path with scale 1.
struct LoraArg {
  std::string path;
  float scale = 1.0f;
};
LoraArg parse_lora_arg(std::string_view text);

// The warnings a family engine prints for draft options the command `use`
// ignores (none for the main engine's architectures).
std::vector<std::string> ignored_draft_warnings(std::string_view arch, const Engine& engine, ArchUse use);

}  // namespace torvex

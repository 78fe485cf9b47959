// The runner kinds behind one seam: which back end a run uses (with --gpu
// the back ends opened through the factory, else the CPU) and which engine
// the loaded model runs on (the GPU model on the opened back ends, the CPU
// model, or a scripted engine of the caller's).
//
//   RunBackend backend = TRY(choose_backend(e, kinds));   // before the load
//   ...
//   Runner r = TRY(build_runner(e, backend, model, kinds));  // after it
//
// A --gpu run whose back ends do not open falls back: the run without a
// subcommand prints "no GPU backend ({:#}), running on the CPU" and goes on
// on the CPU; every other command fails with the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "model/runner.hpp"

namespace torvex {

struct Engine;

using BackendSet = std::vector<std::unique_ptr<Backend>>;

// The runner kinds a run may build, with the ways to build them.
struct RunnerKinds {
  // Opens the back ends of --backend and --device (the factory's
  // open_backends by default).
  std::function<Result<BackendSet>(std::optional<std::string_view> name, std::span<const std::uint32_t> devices)>
      open_backends;
  // Builds the GPU model of the loaded model on the opened back ends (the
  // shard chain of gpu_model by default); empty: every --gpu run falls back
  // as one whose back ends do not open.
  std::function<Result<std::unique_ptr<GpuEngine>>(std::shared_ptr<const Model> model, BackendSet backends,
                                                   const Engine& e)>
      gpu_model;
  // A scripted engine in place of the loaded model (runs in tests); empty:
  // the model runs.
  std::function<std::unique_ptr<RunnerScript>(std::shared_ptr<const Model> model)> script;
};

// The kinds of this build: the factory's back ends, the GPU model, no script.
RunnerKinds default_runner_kinds();

// The back end a run settled on.
struct RunBackend {
  bool gpu = false;
  std::string name = "cpu";  // "cpu", or the first back end's name
  BackendSet backends;       // the opened back ends of a GPU run
};

// With --gpu the back ends through `kinds.open_backends` (an empty --device
// list and an index past 32 bits are refused first). A failure to open them,
// or opened back ends without a GPU model to run on them, ends a --gpu run:
// with the CPU fall-back flag it prints "no GPU backend ({:#}), running on
// the CPU" and the run goes on on the CPU; without it the error is returned.
// Without --gpu: the CPU.
Result<RunBackend> choose_backend(const Engine& e, const RunnerKinds& kinds);

// The Runner of the loaded model: the script when the kinds give one, the
// GPU model on a GPU run's back ends (taken from `backend`), else the CPU
// model, whose sequence state reserves room for the whole context unless
// that room would take more than a quarter of `physical_ram`; past the room
// its caches grow as they fill. A GPU run first checks the weight encodings
// against every back end's shared memory; a GPU build that runs out of
// memory while the chunk is not the user's (`chunk_given` false) and above
// 512 prints "prefill chunk {} leaves too little VRAM, loading again with {}
// (--chunk sets it)", halves `e.chunk`, opens the back ends again and
// builds again.
Result<Runner> build_runner(Engine& e, RunBackend& backend, std::shared_ptr<const Model> model,
                            const RunnerKinds& kinds, std::uint64_t physical_ram, bool chunk_given);

}  // namespace torvex

#include "engine/build_runner.hpp"

#include <algorithm>
#include <limits>

#include "backend_factory/factory.hpp"
#include "base/log.hpp"
#include "base/run_env.hpp"
#include "engine/kv_types.hpp"
#include "engine/settle.hpp"
#include "gpu_model/gpu_engine.hpp"
#include "gpu_model/memory_plan.hpp"
#include "model/model.hpp"
#include "saved_state/prompt_cache.hpp"
#include "term/cli.hpp"
#include "tokenizer/tokenizer.hpp"
#include "weights/weights.hpp"

namespace torvex {
namespace {

constexpr std::string_view kNoGpuModel = "no GPU back end could be opened (run without --gpu to use the CPU)";
constexpr std::string_view kGpuLoadFailed = "loading the model onto the GPU failed";
constexpr std::string_view kVramAdvice = " (if VRAM ran out: lower --ctx, add --kv q8, or close programs using VRAM)";

// Drafts verified on a model with recurrent layers are rolled back from
// per-token snapshots of their state, which the load keeps without an MTP
// count only under this switch: on for one sequence that drafts with the
// n-gram drafter, a DFlash draft or a separate draft model, off otherwise.
void set_snapshot_switch(const Model& model, const GpuBuildArgs& args) {
  const bool drafts = !args.spec.types.empty() || model.config.dflash.has_value() || model.draft != nullptr;
  set_run_switch("TORVEX_SPEC_SNAP", args.slots < 2 && drafts ? std::optional<std::string>("1") : std::nullopt);
}

// The GPU model of the loaded model on the opened back ends.
Result<std::unique_ptr<GpuEngine>> load_on_gpu(std::shared_ptr<const Model> model, BackendSet backends,
                                               const Engine& e) {
  GpuBuildArgs args;
  args.ctx = e.ctx;
  args.chunk = e.chunk.value_or(0);
  args.short_threshold = e.short_.value_or(32);
  for (std::uint64_t mb : TRY(parse_vram_margins(e.vram_margin, e.device))) args.margins.push_back(mb << 20);
  args.split = TRY(split_from_env_or_flag(e.split, backends.size()));
  args.slots = std::max<std::uint64_t>(e.parallel_slots, 1);
  args.mtp = e.mtp.value_or(0);
  args.spec = TRY(spec_options(e));
  // The n-gram drafter (one slot only) ends its drafts at the model's end
  // tokens; a tokenizer that cannot be built leaves it without them.
  std::optional<ModelTokenizer> tokenizer;
  if (!args.spec.types.empty() && args.slots < 2 && model->weights.file) {
    if (auto t = load_tokenizer(*model->weights.file)) {
      tokenizer.emplace(std::move(*t));
      args.tokenizer = &*tokenizer;
    }
  }
  set_snapshot_switch(*model, args);
  auto built = build_gpu_model(std::move(model), std::move(backends), args);
  if (!built) {
    // The advice about memory only where memory ran out: a refusal (a type
    // the back end lacks, a head width) says what to change itself.
    std::string outer(kGpuLoadFailed);
    if (memory_ran_out(built.error())) outer += kVramAdvice;
    return fail(std::move(built.error()).context(std::move(outer)));
  }
  return gpu_engine(std::move(*built));
}

Result<std::vector<std::uint32_t>> device_indices(const std::vector<std::uint64_t>& devices) {
  if (devices.empty()) return fail("--device: a GPU run needs at least one device index");
  std::vector<std::uint32_t> out;
  for (std::uint64_t d : devices) {
    if (d > std::numeric_limits<std::uint32_t>::max()) return fail("--device {}: no such device index", d);
    out.push_back(static_cast<std::uint32_t>(d));
  }
  return out;
}

// The back ends of a --gpu run, or why the run cannot use them.
Result<BackendSet> open_gpu_backends(const Engine& e, const RunnerKinds& kinds) {
  const std::vector<std::uint32_t> devices = TRY(device_indices(e.device));
  std::optional<std::string_view> name;
  if (e.backend) name = *e.backend;
  auto opened = kinds.open_backends ? kinds.open_backends(name, devices) : Result<BackendSet>(BackendSet{});
  if (!opened) return fail(std::move(opened.error()).context(std::string(kNoGpuModel)));
  if (opened->empty() || !kinds.gpu_model) return fail(Error(std::string(kNoGpuModel)));
  return opened;
}

// The weight encodings of the model file and of a separate draft model, each
// once, checked against every back end's shared memory (only Vulkan checks).
Result<void> preflight_shared_memory(const Model& model, const BackendSet& backends) {
  std::vector<std::uint8_t> types;
  auto add = [&](const Model& m) {
    if (!m.weights.file) return;
    for (QuantType t : weight_types_in_use(*m.weights.file)) {
      const auto code = static_cast<std::uint8_t>(t);
      if (std::find(types.begin(), types.end(), code) == types.end()) types.push_back(code);
    }
  };
  add(model);
  if (model.draft) add(*model.draft);
  for (const std::unique_ptr<Backend>& b : backends) TRY(b->check_shared_memory(types, false));
  return {};
}

}  // namespace

RunnerKinds default_runner_kinds() {
  RunnerKinds k;
  k.open_backends = [](std::optional<std::string_view> name, std::span<const std::uint32_t> devices) {
    return open_backends(name, devices);
  };
  k.gpu_model = load_on_gpu;
  return k;
}

Result<RunBackend> choose_backend(const Engine& e, const RunnerKinds& kinds) {
  RunBackend out;
  if (!e.gpu) {
    if (e.backend) logf("--backend {} without --gpu: the run is on the CPU (add --gpu to run on {})", *e.backend, *e.backend);
    return out;
  }
  auto opened = open_gpu_backends(e, kinds);
  if (!opened) {
    if (!e.cpu_fallback) return fail(std::move(opened.error()));
    // The run without a subcommand: no --gpu was typed, so the line names
    // only what failed, without the advice about the flag.
    const std::vector<ErrorLink>& chain = opened.error().chain();
    std::string why = "this build runs models on the CPU only";
    if (chain.size() > 1) {
      why = chain[1].message;
      for (std::size_t i = 2; i < chain.size(); ++i) why += ": " + chain[i].message;
    }
    logf("no GPU backend ({}), running on the CPU", why);
    return out;
  }
  out.gpu = true;
  out.name = opened->front()->name();
  out.backends = std::move(*opened);
  return out;
}

Result<Runner> build_runner(Engine& e, RunBackend& backend, std::shared_ptr<const Model> model,
                            const RunnerKinds& kinds, std::uint64_t physical_ram, bool chunk_given) {
  if (kinds.script) return script_runner(kinds.script(std::move(model)));
  if (backend.gpu) {
    if (!kinds.gpu_model) return fail(Error(std::string(kNoGpuModel)));
    TRY(preflight_shared_memory(*model, backend.backends));
    // A build that ran out of memory loads again with half the prefill
    // chunk while the chunk is its own default above 512.
    for (;;) {
      auto built = kinds.gpu_model(model, std::move(backend.backends), e);
      if (built) {
        Runner runner = gpu_runner(std::move(*built));
        // The prompt cache: its budget, then the file's states (a file that
        // cannot be read leaves the run cold).
        if (GpuStateServices* st = std::get<std::unique_ptr<GpuEngine>>(runner.engine)->state_services()) {
          st->prompt_cache().cache_budget = prompt_cache_budget(e.cache_ram, e.prompt_cache.has_value());
          if (e.prompt_cache)
            if (auto opened = open_prompt_cache(*st, *e.prompt_cache); !opened)
              logf("warning: could not load prompt cache {}: {:#}", *e.prompt_cache, opened.error());
        } else if (e.prompt_cache) {
          logf("warning: --prompt-cache {} is not used: this model's GPU state cannot be saved", *e.prompt_cache);
        }
        return runner;
      }
      const std::uint64_t chunk = e.chunk.value_or(0);
      const std::optional<std::uint64_t> halved = retry_chunk_after(built.error(), chunk_given, chunk);
      if (!halved) return fail(std::move(built.error()));
      log_line(retry_chunk_line(chunk, *halved));
      e.chunk = *halved;
      backend.backends = TRY(open_gpu_backends(e, kinds));
    }
  }
  std::uint64_t reserve = e.ctx;
  if (const std::uint64_t per_position = state_bytes_per_position(*model); per_position != 0)
    reserve = std::min<std::uint64_t>(reserve, physical_ram / 4 / per_position);
  Runner runner = cpu_runner(std::move(model), reserve);
  // The chat prompts the CPU model keeps for their owners' next requests.
  std::get<CpuRun>(runner.engine).cache.budget = prompt_cache_budget(e.cache_ram, false);
  return runner;
}

}  // namespace torvex

#include "engine/open_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "backend_factory/factory.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/pool.hpp"
#include "config/model_config.hpp"
#include "convert/convert.hpp"
#include "engine/kv_types.hpp"
#include "engine/settings.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "model/model.hpp"
#include "vision/products.hpp"
#include "term/values.hpp"

namespace torvex {
namespace {

// The refusals of the architecture and of image inputs, before anything
// loads; for a family engine's architecture, its entries when they hold the
// command's body.
// The projector of a command's images, resolved on first use only.
struct ProjectorOnce {
  const Engine& e;
  const std::string& model_path;
  const GgufFile* opened = nullptr;
  std::optional<std::optional<std::string>> resolved;
  const std::optional<std::string>& get() {
    if (!resolved) resolved = resolve_mmproj(e, model_path, opened);
    return *resolved;
  }
};

Result<const FamilyEntries*> check_architecture(const ArchitectureRow* row, std::string_view arch,
                                                ProjectorOnce& projector, const EngineRequest& request) {
  if (row && row->engine == ArchEngine::Family) {
    if (!request.images.empty()) {
      if (!arch_allows(*row, ArchUse::Images)) return fail("--image is not supported for {}", arch);
      if (!projector.get()) return fail("--image needs --mmproj");
    }
    if (!arch_allows(*row, request.use))
      return fail("'{}' models run with chat, generate, bench and serve only", arch);
    if (const FamilyEntries* entries = family_entries_of(request.families, *row);
        entries && family_runs(*entries, request.use))
      return entries;
    return fail("the {} command on '{}' models is not part of this build yet", request.command, arch);
  }
  return nullptr;
}

Result<void> check_images(ProjectorOnce& projector, const EngineRequest& request) {
  if (request.images.empty()) return {};
  if (!projector.get()) return fail("--image needs --mmproj");
  return {};
}

}  // namespace

LoraArg parse_lora_arg(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    if (auto scale = parse_f32_text(text.substr(colon + 1))) return LoraArg{std::string(text.substr(0, colon)), *scale};
  }
  return LoraArg{std::string(text), 1.0f};
}

std::vector<std::string> ignored_draft_warnings(std::string_view arch, const Engine& e, ArchUse use) {
  const ArchitectureRow* row = find_architecture(arch);
  if (!row || row->engine != ArchEngine::Family) return {};
  bool mtp_asked = (e.mtp && *e.mtp > 0) || e.mtp_model;
  bool other_asked = e.draft_model || e.spec_type != "none";
  std::vector<std::string> out;
  if (row->drafts == ArchDrafts::NoMtp) {
    if (mtp_asked) out.push_back(fmt::format("warning: '{}' models have no MTP drafts: --mtp and --mtp-model are ignored", arch));
  } else if (row->drafts == ArchDrafts::OwnMtpOnce) {
    if (e.mtp && *e.mtp > 1)
      out.push_back(fmt::format("warning: '{}' models draft one MTP token a step: --mtp counts as 1", arch));
    if (e.mtp_model || other_asked)
      out.push_back(fmt::format(
          "warning: '{}' models draft only with the MTP block of the file: --mtp-model, --draft-model and --spec-type "
          "are ignored",
          arch));
  } else if (row->drafts == ArchDrafts::DflashTerminal) {
    if (use == ArchUse::Generate || use == ArchUse::Chat) {
      if (mtp_asked || e.spec_type != "none")
        out.push_back(fmt::format(
            "warning: '{}' models draft only with a DFlash model (--draft-model): --mtp, --mtp-model and --spec-type "
            "are ignored",
            arch));
    } else if (mtp_asked || other_asked) {
      out.push_back(fmt::format(
          "warning: '{}' models take a draft model in chat and generate only: here --mtp, --mtp-model, --draft-model "
          "and --spec-type are ignored",
          arch));
    }
  } else if (mtp_asked || other_asked) {
    out.push_back(fmt::format(
        "warning: '{}' models decode without drafts: --mtp, --mtp-model, --draft-model and --spec-type are ignored", arch));
  }
  return out;
}

Result<void> check_model_file(const std::string& model_path, const EngineRequest& request) {
  auto checked = [&]() -> Result<void> {
    const GgufFile file = TRY(read_gguf_header(model_path, 0));
    const std::string arch(gguf_architecture(file).value_or(""));
    const ArchitectureRow* row = find_architecture(arch);
    if (row && row->engine == ArchEngine::Family) {
      // The family engine reads its own settings when it loads.
      const Engine options;
      ProjectorOnce projector{options, model_path, &file, std::nullopt};
      TRY(check_architecture(row, arch, projector, request));
      return {};
    }
    TRY(read_model_config(file));
    return {};
  }();
  if (checked || checked.error().message().starts_with(model_path)) return checked;
  return fail(std::move(checked.error()).context(model_path));
}

namespace {

// The model with the draft file it borrows; the model goes first.
struct ModelWithDraft {
  std::optional<GgufFile> draft;
  Model model;
};

}  // namespace

Result<OpenedEngine> open_engine(Engine& e, const std::string& model_path, const EngineRequest& request) {
  TRY(kv_type_pair(e.kv, e.k, e.v));
  OpenedEngine out;
  // The matrix layer of the family engines opens its GPUs through the
  // factory when its context is first built.
  set_hybrid_backend_opener(&open_backend);
  out.file = TRY(name_short_model_file(open_model_gguf(model_path), model_path));
  const std::string arch(gguf_architecture(out.file).value_or(""));
  out.arch = find_architecture(arch);
  apply_family_calibration(e, out.file, model_path);
  TRY(family_env_defaults(e, process_args()));
  for (const auto& w : ignored_draft_warnings(arch, e, request.use)) log_line(w);
  ProjectorOnce projector{e, model_path, &out.file, std::nullopt};
  out.family = TRY(check_architecture(out.arch, arch, projector, request));
  if (out.family) {
    // The family engine's matrix layer leaves the --vram-margin room free on
    // each of its GPUs.
    TRY(apply_family_vram_margins(e));
    // The family engine's loops run on the process-wide pool too: it has its
    // size (--threads, else one thread per logical processor) before the
    // family engine loads.
    TRY(check_thread_count(e));
    set_pool_threads(static_cast<std::size_t>(e.threads.value_or(0)));
    // The family engine loads the images itself, with this projector.
    if (!request.images.empty()) out.projector = projector.get();
    return out;
  }
  if (request.tokenizer) out.tokenizer.emplace(TRY(load_tokenizer(out.file)));
  TRY(check_images(projector, request));
  if (!request.images.empty()) {
    out.projector = projector.get();
    if (request.load_images) TRY(request.load_images(*out.projector));
  }
  if (request.before_load) TRY(request.before_load(out.file, out.tokenizer ? &*out.tokenizer : nullptr, e));
  // The draft of --draft-model, else --mtp-model: a GGUF file, or a
  // checkpoint converted once beside itself.
  auto held = std::make_shared<ModelWithDraft>();
  held->draft = TRY(open_draft_model(e.draft_model ? e.draft_model : e.mtp_model));

  // Everything that needs no weights is settled first, so that the pool has
  // its size before the first loop of the load runs on it.
  out.settled = TRY(settle_before_load(e, model_path, request.kinds));
  set_pool_threads(static_cast<std::size_t>(out.settled.shown.threads.value_or(0)));
  // Images encode on the GPU the engine runs on, when it runs on one.
  if (out.settled.backend.gpu)
    configure_vision_gpu(
        {e.backend, e.device.empty() ? 0u : static_cast<std::uint32_t>(e.device.front()), &open_backend});

  std::vector<std::pair<std::string, float>> lora;
  for (const auto& text : e.lora) {
    LoraArg a = parse_lora_arg(text);
    lora.emplace_back(std::move(a.path), a.scale);
  }
  held->model =
      TRY(load_model(out.file, e.fast_cpu && !e.gpu, lora, held->draft ? &*held->draft : nullptr, !e.gpu));
  std::shared_ptr<const Model> model(held, &held->model);
  out.vocab = model->config.n_vocab;
  if (request.before_runner) TRY(request.before_runner(out.vocab));

  ModelFacts facts;
  facts.host_ram_bytes = host_ram_bytes(*model);
  facts.n_nextn = model->config.n_nextn;
  facts.has_draft_model = model->draft != nullptr;
  facts.has_dflash = model->config.dflash.has_value();
  if (model->config.dflash) facts.dflash_block_size = model->config.dflash->block_size;
  TRY(settle_after_load(e, out.settled, facts, physical_ram_bytes()));
  // The sequence state reserves room for the whole context, so that decode
  // steps allocate nothing, unless that room would take more than a quarter
  // of the machine's memory; past the room the caches grow as they fill.
  out.runner = TRY(build_runner(e, out.settled.backend, std::move(model), request.kinds, physical_ram_bytes(),
                                out.settled.shown.chunk_given));
  return out;
}

Result<std::unique_ptr<SequenceEngine>> engine_sequences(OpenedEngine& en) {
  if (en.family)
    return fail("{} runs on its family engine, which holds no slots here", en.arch ? en.arch->name : "the model");
  std::unique_ptr<SequenceEngine> seq = TRY(runner_sequences(en.runner));
  if (const std::size_t slots = seq->status().slots.size(); slots != en.settled.slots)
    return fail("the engine holds {} slot(s), its settled facts {}", slots, en.settled.slots);
  return seq;
}

}  // namespace torvex

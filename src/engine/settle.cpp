#include "engine/settle.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/pool.hpp"
#include "base/run_env.hpp"
#include "engine/kv_types.hpp"
#include "model/model.hpp"
#include "term/cli.hpp"
#include "term/discovery.hpp"
#include "vision/projector.hpp"

namespace torvex {
namespace {

// The file name of a path as text, none when it has none.
std::optional<std::string> file_name_text(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

// What the settings line of a CPU run shows: the values that run uses. Its
// prefill goes in chunks of TORVEX_CPU_PREFILL_CHUNK tokens (`s.chunk`) and
// batches every prompt but a single token, whatever --chunk, --short or a
// calibration say (those serve a GPU run); its key/value rows are f32; its
// threads are the pool's.
SettingsShown cpu_settings_shown(const SettingsShown& s) {
  SettingsShown shown = s;
  shown.chunk_given = shown.chunk_calibrated = false;
  shown.short_threshold = kShortestBatchedPrompt;
  shown.short_given = shown.short_calibrated = false;
  if (!shown.threads) shown.threads = pool_threads();
  shown.kv = "f32";
  return shown;
}

// The largest counts a run takes: more threads than any machine has, or a
// prompt chunk past a million tokens, would only exhaust memory or time.
constexpr std::uint64_t kMaxThreads = 4096;
constexpr std::uint64_t kMaxChunk = 1048576;

}  // namespace

Result<SpecOptions> spec_options(const Engine& e) {
  SpecOptions s;
  s.types = TRY(parse_spec_types(e.spec_type));
  if (e.spec_draft_n_max < 1 || e.spec_draft_n_max > 16)
    return fail("--spec-draft-n-max {}: must be between 1 and {}", e.spec_draft_n_max, 16);
  s.draft_n_max = e.spec_draft_n_max;
  s.static_path = e.lookup_cache_static;
  s.dynamic_path = e.lookup_cache_dynamic;
  s.ngram_n = e.spec_ngram_size_n == 0 ? 1 : e.spec_ngram_size_n;
  s.ngram_m = e.spec_ngram_size_m == 0 ? 1 : e.spec_ngram_size_m;
  s.mod_n = s.ngram_n;
  s.min_hits = e.spec_ngram_min_hits == 0 ? 1 : e.spec_ngram_min_hits;
  return s;
}

Result<ParallelMtp> check_parallel_mtp(bool gpu, std::uint64_t slots, std::uint64_t mtp, bool can_draft) {
  if (slots >= 256) return fail("--parallel {}: 1 to 255 slots", slots);
  ParallelMtp r;
  r.slots = slots < 1 ? 1 : slots;
  if (gpu) {
    if (slots >= 2 && mtp != 0) {
      r.warnings.push_back(fmt::format(
          "--parallel {} and --mtp {}: not supported together, decoding without MTP drafts", slots, mtp));
      r.mtp = 0;
    } else if (mtp != 0 && !can_draft) {
      r.warnings.push_back(fmt::format("--mtp {}: {}: decoding without drafts", mtp, "this model has no MTP head"));
      r.mtp = 0;
    } else {
      r.mtp = mtp;
    }
    return r;
  }
  if (slots > 1)
    r.warnings.push_back(fmt::format("--parallel {}: requires --gpu (the CPU answers one request at a time)", slots));
  if (mtp != 0) r.warnings.push_back(fmt::format("--mtp {}: requires --gpu: decoding without drafts", mtp));
  r.mtp = 0;
  return r;
}

Result<std::optional<std::vector<double>>> split_from_env_or_flag(const std::optional<std::string>& split,
                                                                  std::size_t device_count) {
  std::string text;
  if (split) {
    text = *split;
  } else if (auto env = run_switch("TORVEX_SPLIT")) {
    text = *env;
  }
  if (text.empty() || device_count <= 1) return std::optional<std::vector<double>>();
  return std::optional<std::vector<double>>(TRY(parse_split_shares(text, device_count)));
}

std::optional<std::string> resolve_mmproj(const Engine& e, const std::string& model_path, const GgufFile* opened) {
  if (e.mmproj) {
    if (*e.mmproj == "none") return std::nullopt;
    return *e.mmproj;
  }
  if (auto beside = find_mmproj_beside_model(model_path)) return beside;
  return model_as_projector(model_path, opened);
}

Result<void> check_thread_count(const Engine& e) {
  if (e.threads && *e.threads > kMaxThreads)
    return fail("--threads {}: must be at most {}", *e.threads, kMaxThreads);
  return {};
}

Result<SettledEngine> settle_before_load(Engine& e, const std::string& model_path, const RunnerKinds& kinds) {
  SettledEngine out;
  if (e.llama_numerics) set_run_switch("TORVEX_LLAMA_NUMERICS", "1");
  TRY(apply_kv_types(e.kv, e.k, e.v));
  // Back end: with --gpu the back ends through the factory.
  out.backend = TRY(choose_backend(e, kinds));
  // The CPU run reads the calibration file of the name "cuda".
  const std::string backend_name = out.backend.gpu ? out.backend.name : "cuda";
  // Calibration file.
  out.calibration_path = TRY(calibration_file_path(model_path, backend_name, e.device));
  out.calibration = read_calibration_file(out.calibration_path);
  if (!out.calibration || !out.calibration->is_object()) {
    // A file that is there but unusable is named, never passed over silently.
    std::error_code ec;
    if (std::filesystem::exists(out.calibration_path, ec))
      logf("warning: calibration file {} is not a JSON object: ignored (run calibrate to replace it)",
           out.calibration_path);
    out.calibration.reset();
  }
  if (out.calibration) {
    if (auto bytes = calibration_count(*out.calibration, "bytes")) {
      std::error_code ec;
      auto size = std::filesystem::file_size(model_path, ec);
      if (!ec && size != *bytes) {
        logf("warning: {} was measured on another file with this name ({} bytes): ignored", out.calibration_path,
             *bytes);
        out.calibration.reset();
      }
    }
  }
  if (out.calibration) logf("calibration: {}", out.calibration_path);
  const JsonValue* cal = out.calibration ? &*out.calibration : nullptr;
  // A calibrated count past its limit is a damaged file: warned about and
  // not used.
  auto cal_count = [&](std::string_view key) -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> v = cal ? calibration_count(*cal, key) : std::nullopt;
    const std::uint64_t limit = key == "threads" ? kMaxThreads : kMaxChunk;
    if (v && *v > limit) {
      logf("warning: {}: \"{}\" {} is more than {}: ignored", out.calibration_path, key, *v, limit);
      return std::nullopt;
    }
    return v;
  };
  TRY(check_thread_count(e));
  if (e.chunk && *e.chunk > kMaxChunk) return fail("--chunk {}: must be at most {}", *e.chunk, kMaxChunk);
  if (e.short_ && *e.short_ > kMaxChunk) return fail("--short {}: must be at most {}", *e.short_, kMaxChunk);
  if (e.draft_model) {
    std::error_code ec;
    if (!std::filesystem::exists(*e.draft_model, ec) || ec)
      return fail("draft model path does not exist: {}", *e.draft_model);
    logf("draft model socket: registered candidate {}", *e.draft_model);
  }
  out.spec = TRY(spec_options(e));
  // Prefill chunk.
  SettingsShown& s = out.shown;
  s.chunk_given = e.chunk.has_value();
  const std::optional<std::uint64_t> cal_chunk = cal_count("chunk");
  s.chunk_calibrated = cal_chunk.has_value();
  if (!e.chunk) e.chunk = cal_chunk.value_or(4096);
  // MTP draft count. What the loaded model brings (a DFlash block, a draft
  // model) is not known yet: those counts are settled after the load.
  s.mtp_given = e.mtp.has_value();
  s.threads_given = e.threads.has_value();
  const std::optional<std::uint64_t> cal_threads = cal_count("threads");
  s.threads_calibrated = cal_threads.has_value();
  s.threads = e.threads ? e.threads : cal_threads;
  // Short threshold.
  s.short_given = e.short_.has_value();
  const std::optional<std::uint64_t> cal_short = cal_count("short");
  s.short_calibrated = cal_short.has_value();
  s.short_threshold = e.short_ ? *e.short_ : cal_short.value_or(32);
  if (!e.short_) e.short_ = s.short_threshold;
  return out;
}

Result<void> settle_after_load(Engine& e, SettledEngine& out, const ModelFacts& model, std::uint64_t physical_ram) {
  // Host-memory cap and the prompt-cache clamp.
  std::optional<std::uint64_t> cap;
  if (e.max_ram != 0) {
    cap = TRY(mb_to_bytes(e.max_ram, "--max-ram"));
  } else if (physical_ram != 0) {
    std::uint64_t margin = TRY(mb_to_bytes(e.ram_margin, "--ram-margin"));
    cap = margin > physical_ram ? 0 : physical_ram - margin;
  }
  out.ram_cap = cap;
  if (cap) {
    if (model.host_ram_bytes > *cap)
      return fail(
          "model needs ~{} MB of host RAM (baked tensors, LoRA), over the {} MB cap; lower --ram-margin or raise "
          "--max-ram",
          model.host_ram_bytes >> 20, *cap >> 20);
    std::uint64_t headroom_mb = (*cap - model.host_ram_bytes) >> 20;
    if (e.cache_ram > headroom_mb) {
      logf("RAM cap: clamping --cache-ram from {} MB to {} MB", e.cache_ram, headroom_mb);
      e.cache_ram = headroom_mb;
    }
  }
  const JsonValue* cal = out.calibration ? &*out.calibration : nullptr;
  auto cal_count = [&](std::string_view key) { return cal ? calibration_count(*cal, key) : std::nullopt; };
  SettingsShown& s = out.shown;
  // MTP draft count.
  if (!e.mtp) {
    std::optional<std::string> aux;
    if (e.draft_model) {
      aux = file_name_text(*e.draft_model);
    } else if (e.mtp_model) {
      aux = file_name_text(*e.mtp_model);
    }
    std::optional<std::uint64_t> usable;
    if (auto v = cal_count("mtp")) {
      const std::string* cal_aux = calibration_text(*cal, "aux");
      if ((aux && cal_aux && *cal_aux == *aux) || (!aux && !cal_aux)) usable = v;
    }
    std::uint64_t count = 0;
    if (aux && usable) {
      count = *usable;
      s.mtp_calibrated = true;
    } else if (model.has_dflash) {
      count = model.dflash_block_size > 1 ? model.dflash_block_size - 1 : 1;
    } else if (model.has_draft_model) {
      count = 4;
    } else if (e.draft_model || e.mtp_model) {
      count = 1;
    } else if (!out.spec.types.empty()) {
      count = 0;
    } else if (usable) {
      count = *usable;
      s.mtp_calibrated = true;
    }
    e.mtp = count;
  }
  out.mtp_requested = e.mtp.value_or(0);
  // Slots and MTP drafts.
  bool can_draft = model.has_dflash || model.has_draft_model || model.n_nextn > 0;
  std::uint64_t mtp = e.mtp.value_or(0);
  if (!out.backend.gpu && !s.mtp_given && mtp != 0) {
    // The count came from a draft file, not from --mtp: the warning names
    // the option that was given.
    if (e.draft_model || e.mtp_model)
      logf("{}: requires --gpu: decoding without drafts", e.draft_model ? "--draft-model" : "--mtp-model");
    mtp = 0;
  }
  ParallelMtp pm = TRY(check_parallel_mtp(out.backend.gpu, e.parallel_slots, mtp, can_draft));
  for (const auto& w : pm.warnings) log_line(w);
  e.parallel_slots = pm.slots;
  // The CPU answers one request at a time whatever was asked.
  out.slots = out.backend.gpu ? pm.slots : 1;
  e.mtp = pm.mtp;
  s.mtp = pm.mtp;
  if (out.backend.gpu) {
    s.chunk = e.chunk.value_or(0);
    print_settings_line(s, e);
  } else {
    s.chunk = prefill_chunk_size(run_switch("TORVEX_CPU_PREFILL_CHUNK"));
    print_settings_line(cpu_settings_shown(s), e);
  }
  return {};
}

Result<SettledEngine> settle_engine(Engine& e, const ModelFacts& model, const std::string& model_path,
                                    std::uint64_t physical_ram, const RunnerKinds& kinds) {
  SettledEngine out = TRY(settle_before_load(e, model_path, kinds));
  TRY(settle_after_load(e, out, model, physical_ram));
  return out;
}

}  // namespace torvex

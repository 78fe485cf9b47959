/*
 * Runs the commands that measure or verify a model: bench, calibrate and check. A bench settles
 * its context first, opens one engine and reuses it for each prompt length, then optionally writes
 * a JSON record of the collected results. Calibrate translates command-line fields into
 * CalibrateOptions and hands them to the calibration driver, once for a file or once per model
 * found in a folder. Check reads only the metadata at first and picks its path from the
 * architecture's registry row.
 */
#include "main/bench_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "backend/kernel_names.hpp"
#include "backend_factory/factory.hpp"
#include "base/log.hpp"
#include "base/stdout.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "calib/driver.hpp"
#include "calib/family_bench.hpp"
#include "config/model_config.hpp"
#include "families/families.hpp"
#include "engine/kv_types.hpp"
#include "engine/open_engine.hpp"
#include "gguf/model_file.hpp"
#include "engine/reply.hpp"
#include "model/runner.hpp"
#include "ops/sampler.hpp"
#include "term/discovery.hpp"
#include "term/preset.hpp"
#include "tokenizer/tokenizer.hpp"
#include "weights/weights.hpp"

namespace torvex {

namespace fs = std::filesystem;

namespace {

}  // namespace

std::uint64_t bench_context(std::uint64_t ctx, std::span<const std::uint64_t> pp, std::uint64_t tg) {
  const std::uint64_t longest = pp.empty() ? 0 : *std::max_element(pp.begin(), pp.end());
  // Unsigned addition wraps on overflow, which shows as a sum below `longest`. The need then
  // saturates at UINT64_MAX instead of turning into a small context.
  const std::uint64_t need = longest + tg < longest ? UINT64_MAX : longest + tg;
  return std::max(ctx, need);
}

// Takes the vector by value, so sorting leaves the caller's order alone. Rates 10, 20, 30 and 40
// give index 2, hence 30, with no averaging of the two middle values; an empty list gives 0.
double bench_median(std::vector<double> rates) {
  if (rates.empty()) return 0;
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

Result<BenchResult> bench_prompt_length(Runner& runner, const ModelTokenizer& tokenizer, std::uint64_t pp,
                                        std::uint64_t tg, std::uint64_t reps, bool mtp) {
  using Clock = std::chrono::steady_clock;
  // The prompt is tokenized once, outside the loop, so the repetitions prefill identical ids and
  // tokenizing is not part of the measured time.
  const std::vector<std::uint32_t> ids = TRY(bench_prompt_tokens(tokenizer, pp));
  std::vector<double> prefill, decode;
  for (std::uint64_t r = 0; r < reps; ++r) {
    // The same prompt is prefilled in each repetition, so the state of the previous one has to go
    // first; the sampler is rebuilt for the same reason.
    TRY(reset_state(runner));
    Sampler sampler = default_sampler();
    const auto t0 = Clock::now();
    std::vector<float> logits = TRY(prefill_tokens(runner, ids));
    const auto t1 = Clock::now();
    prefill.push_back(static_cast<double>(pp) / std::chrono::duration<double>(t1 - t0).count());
    // The sink drops the text and always asks to go on, so terminal output does not count towards
    // the decode time and the sink never ends a reply early.
    TextSink sink = [](std::string_view) -> Result<SinkAnswer> { return SinkAnswer::GoOn; };
    const auto t2 = Clock::now();
    ReplyTokens reply = TRY(stream_reply(runner, tokenizer, mtp, sampler, logits, tg, ThinkStart::Off, 0, sink));
    const auto t3 = Clock::now();
    // Divides by the tokens really produced, since a reply may end before `tg`: 50 tokens in 2
    // seconds count as 25 tok/s even when tg is 128.
    decode.push_back(static_cast<double>(reply.tokens.size()) / std::chrono::duration<double>(t3 - t2).count());
  }
  BenchResult res;
  res.pp = pp;
  res.prefill = min_max_mean(prefill);
  res.decode = min_max_mean(decode);
  TRY(write_stdout(bench_result_line(pp, res.prefill, tg, res.decode)));
  return res;
}

Result<void> run_bench(cli::Bench& cmd) {
  Engine& e = cmd.engine;
  // Called only for its error: a bad combination of cache types is refused before any file is read
  // or engine opened.
  TRY(kv_type_pair(e.kv, e.k, e.v));
  if (cmd.prompt_file) {
    auto text = read_file(*cmd.prompt_file);
    if (!text) return fail(std::move(text).error().context(fmt::format("--prompt-file {}", *cmd.prompt_file)));
    if (trim_unicode_space(*text).empty()) return fail("--prompt-file {} is empty", *cmd.prompt_file);
    // The text has to be installed before the first bench_prompt_length call, which builds its
    // prompt tokens without being handed the file.
    set_bench_prompt_file(std::move(*text));
  }
  // The context is raised before open_engine because the engine is built from `e`. Prompt lengths
  // 512 and 4096 with tg 128 need 4224, so a ctx of 2048 becomes 4224 and one of 8192 stays.
  e.ctx = bench_context(e.ctx, cmd.pp, cmd.tg);
  OpenedEngine en =
      TRY(open_engine(e, cmd.model, {.command = "bench", .use = ArchUse::Bench, .families = family_entries()}));
  // A family model leaves here with its own bench; the code below relies on the runner and
  // tokenizer of the main engine.
  if (en.family) return bench_family_model(cmd, TRY(en.family->bench(cmd, en)));
  const bool mtp = e.mtp.value_or(0) > 0;
  std::vector<BenchResult> results;
  const bool gpu = runner_kind_of(en.runner) == RunnerKind::Gpu;
  for (std::uint64_t p : cmd.pp) {
    BenchResult r = TRY(bench_prompt_length(en.runner, *en.tokenizer, p, cmd.tg, cmd.reps, mtp));
    results.push_back(r);
  }
  TRY(print_run_stats(en.runner));
  if (!cmd.json_out) return {};

  BenchHeader h;
  h.backend = runner_kind(en.runner);
  // The device index is recorded only for a back end other than the CPU.
  if (h.backend != "cpu") h.device = e.device;
  h.backend_arg = e.backend;
  h.model_path = cmd.model;
  h.kv = e.kv;
  // This is the context after bench_context raised it, so the record may show more than the
  // command line asked for.
  h.ctx = e.ctx;
  h.chunk = en.settled.shown.chunk;
  h.mtp = en.settled.shown.mtp;
  h.tg = cmd.tg;
  h.reps = cmd.reps;
  std::optional<ExpertCacheStats> expert;
  // These stay 0 on a runner that is not a GPU one, so the record carries a `drafts` object in
  // either case. The expert statistics differ: they stay absent unless the GPU run reports an
  // expert cache.
  std::uint64_t made = 0, accepted = 0;
  if (gpu) {
    GpuRunStats s = std::get<std::unique_ptr<GpuEngine>>(en.runner.engine)->run_stats();
    made = s.drafted;
    accepted = s.accepted;
    if (s.has_expert_cache)
      expert = ExpertCacheStats{s.expert_hits, s.expert_misses, s.cache_swaps, s.expert_slots, s.experts_total, 0};
  }
  JsonValue record = build_bench_json(h, results, expert, bench_unix_time());
  JsonValue drafts = JsonValue::object();
  drafts.set("accepted", accepted);
  drafts.set("made", made);
  record.set("drafts", std::move(drafts));
  return write_bench_record(*cmd.json_out, record);
}

CalibrateOptions calibrate_options_from(const cli::Calibrate& c, const std::string& model) {
  CalibrateOptions o = default_calibrate_options(model);
  o.backend = c.backend;
  o.ctx = c.ctx;
  o.vram_margin = c.vram_margin;
  o.device = c.device;
  o.kv = c.kv;
  // There is one draft slot, and --draft-model wins when both options are given. The option name
  // travels with the path, so the two kinds remain distinguishable.
  if (c.draft_model) o.draft = DraftArgument{"--draft-model", *c.draft_model};
  else if (c.mtp_model) o.draft = DraftArgument{"--mtp-model", *c.mtp_model};
  o.samples = c.samples;
  o.reps = c.reps;
  o.warmup = c.warmup;
  o.pp = c.pp;
  o.tg = c.tg;
  // An absent list keeps the default chunk values rather than replacing them with an empty list.
  if (c.chunk_values) o.chunk_values = *c.chunk_values;
  o.tasks = c.task;
  o.seed = c.seed;
  o.dry_run = c.dry_run;
  o.timeout = c.timeout;
  o.minutes = c.minutes;
  o.out = c.out;
  if (const AppliedPreset* p = applied_preset()) o.preset_path = p->path;
  return o;
}

CalibrateOptions spec_options_from(const Spec& s) {
  CalibrateOptions o = default_calibrate_options(s.model);
  o.tasks = s.tasks;
  o.spec_types = s.spec_types;
  o.draft_max = s.draft_max;
  o.ngram_n = s.ngram_n;
  o.mtp_counts = s.mtp;
  if (s.draft_model) o.draft = DraftArgument{"--draft-model", *s.draft_model};
  o.backend = s.backend;
  o.device = s.device;
  o.ctx = s.ctx;
  o.vram_margin = s.vram_margin;
  o.kv = s.kv;
  // The sweep has a single prompt depth, while the options hold a list, so it becomes a list of
  // one.
  o.pp = {s.pp};
  o.tg = s.tg;
  o.reps = s.reps;
  o.samples = s.samples;
  o.seed = s.seed;
  o.out = s.out;
  o.dry_run = s.dry_run;
  return o;
}

// Walks the folder without throwing: errors land in `ec` and end the loop, so a folder that cannot
// be opened gives an empty list, which run_calibrate reports as having no models.
std::vector<FolderModel> list_folder_models(const std::string& folder) {
  std::vector<FolderModel> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string path = it->path().string();
    std::string lower = it->path().filename().string();
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes of a non-ASCII name can have as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!lower.ends_with(".gguf") || is_mmproj_file_name(it->path().filename().string())) continue;
    // A split model is listed once, through its first part; a file whose name has no shard pattern
    // passes.
    if (auto shard = shard_name(path); shard && shard->part != 1) continue;
    out.push_back({fs::path(path).lexically_relative(folder).string(), path});
  }
  // Directory iteration has no specified order; sorting makes the numbering in the progress lines
  // repeatable.
  std::sort(out.begin(), out.end(), [](const FolderModel& a, const FolderModel& b) { return a.path < b.path; });
  return out;
}

Result<void> run_calibrate(cli::Calibrate& c) {
  TRY(apply_kv_types(c.kv, std::nullopt, std::nullopt));
  const bool folder = c.model && fs::is_directory(*c.model);
  if (applied_preset() && folder) return fail("--preset holds the tuning of one model: give --model a file, not a folder");
  if (!c.lora.empty()) log_line("note: --lora is ignored by calibrate; calibration uses the base model");
  if (c.split) log_line("note: --split is ignored by calibrate; measurements use the free-VRAM split");
  // The sweep branches off before the --model check below because it carries its own model path in
  // `c.spec`.
  if (c.spec) {
    CalibrateOptions o = spec_options_from(*c.spec);
    ensure_spec_type_none(o);
    return calibrate_spec(o);
  }
  if (!c.model) return fail("--model PATH is required (or use `calibrate spec --model PATH`)");
  // For a folder, `o.model` starts as the folder path and is replaced by each file's path in the
  // loop; the other options are shared by all the models.
  CalibrateOptions o = calibrate_options_from(c, *c.model);
  if (o.pp.empty() || std::find(o.pp.begin(), o.pp.end(), 0u) != o.pp.end())
    return fail("--pp needs at least one positive prompt depth");
  if (o.samples == 0) return fail("--samples must be positive");
  if (!folder) return calibrate_models(o);

  const std::vector<FolderModel> models = list_folder_models(*c.model);
  if (models.empty()) return fail("no .gguf models in {}", *c.model);
  if (o.draft) return fail("--mtp-model and --draft-model belong to one model: give --model a file");
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < models.size(); ++i) {
    log_line(fmt::format("calibrate {}/{}: {}", i + 1, models.size(), models[i].name));
    o.model = models[i].path;
    // A failing model is logged and remembered but does not stop the loop, so the rest still get
    // calibrated. The command as a whole then fails with the collected names.
    if (auto r = calibrate_models(o); !r) {
      log_line(fmt::format("calibrate {}: failed: {}", models[i].name, r.error().full()));
      failed.push_back(models[i].name);
    }
  }
  if (!failed.empty()) {
    std::string names;
    for (const auto& n : failed) names += (names.empty() ? "" : ", ") + n;
    return fail("calibration failed for {}", names);
  }
  return {};
}

Result<void> run_check(const cli::Check& cmd) {
  GgufFile file = TRY(open_model_metadata(cmd.model));
  const std::string arch = gguf_architecture(file) ? std::string(*gguf_architecture(file)) : std::string();
  const std::size_t tensors = file.tensors.size();
  // An architecture the registry does not know gets the preflight.
  const ArchitectureRow* row = find_architecture(arch);
  const ArchCheck check = row ? row->check : ArchCheck::Preflight;
  if (check == ArchCheck::FlintLayers) {
    ModelConfig c = TRY(read_model_config(file));
    // Layers past the dense ones count as MoE: 48 layers with 3 dense give 45. Without experts, or
    // with n_dense at or above n_layer, the count is 0, which also keeps the unsigned subtraction
    // from wrapping.
    const std::uint64_t moe = c.n_expert == 0 ? 0 : (c.n_layer > c.n_dense ? c.n_layer - c.n_dense : 0);
    const auto swa = std::count(c.swa.begin(), c.swa.end(), true);
    const auto no_rope = std::count(c.rope_layer.begin(), c.rope_layer.end(), false);
    TRY(write_stdout(fmt::format(
        "check: flint ok: {} layers ({} dense, {} MoE), {} experts ({} used), {}/{} sliding-window / no-RoPE layers, {} "
        "tensors\n",
        c.n_layer, c.n_dense, moe, c.n_expert, c.n_expert_used, swa, no_rope, tensors)));
    return {};
  }
  if (check == ArchCheck::LoopLayers) {
    ModelConfig c = TRY(read_model_config(file));
    std::vector<std::uint64_t> phys = c.phys_layer;
    // std::unique removes only adjacent duplicates, hence the sort. Virtual layers mapped to 0, 1,
    // 0, 1 leave two physical ones.
    std::sort(phys.begin(), phys.end());
    phys.erase(std::unique(phys.begin(), phys.end()), phys.end());
    const auto delta = std::count(c.layers.begin(), c.layers.end(), LayerKind::Delta);
    TRY(write_stdout(fmt::format(
        "check: sensenova_loop ok: {} virtual layers ({} physical, mhc_streams={}, {} DeltaNet, {} Attn), {} tensors\n",
        c.n_layer, phys.size(), c.mhc_streams, delta, c.layers.size() - static_cast<std::size_t>(delta), tensors)));
    return {};
  }
  if (check == ArchCheck::Preflight) {
    std::vector<std::uint8_t> types;
    for (QuantType t : weight_types_in_use(file)) types.push_back(static_cast<std::uint8_t>(t));
    // Checked before the cast to 32 bits, which would otherwise turn a huge index into some other,
    // possibly existing device.
    if (cmd.device > UINT32_MAX) return fail("--device {}: no such device", cmd.device);
    std::optional<std::string_view> name;
    if (cmd.backend) name = *cmd.backend;
    auto backend = TRY(open_backend(name, static_cast<std::uint32_t>(cmd.device)));
    // The attention of every GPU back end takes the same head widths.
    if (row && row->engine == ArchEngine::Main) {
      const ModelConfig c = TRY(read_model_config(file));
      // An empty layer list is treated as containing attention. The head width is tested ahead of
      // the Vulkan branch, so a bad width fails on whichever back end was opened.
      if (c.layers.empty() || std::find(c.layers.begin(), c.layers.end(), LayerKind::Attn) != c.layers.end())
        TRY(check_attention_head_dim(c.head_dim));
    }
    if (backend->name() == "vulkan") return backend->check_shared_memory(types, true);
    log_line(fmt::format("check: the shared-memory preflight is Vulkan-only; nothing to check on {}", backend->name()));
    return {};
  }
  // `row` cannot be null here: an unknown architecture was mapped to Preflight, and that branch
  // has returned.
  if (const FamilyEntries* entries = family_entries_of(family_entries(), *row); entries && entries->check) {
    // A family's check loads the model: the set read above is mapped whole,
    // its header kept.
    TRY(map_model_set(file));
    return entries->check(cmd, file);
  }
  return fail("checking {} models is not part of this build yet", arch);
}

}  // namespace torvex

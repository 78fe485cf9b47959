/*
 * Runs the two calibrations, the general one over chunk, MTP count and short threshold and the one
 * over speculative decoding settings. Both check devices and context first, measure today's
 * defaults as a baseline, hand the knobs and that baseline to calibration_search, and write a file
 * only if the best point scores at least 1.0. Each sample of the search goes through
 * sample_context to run_bench_children, and a shared BackendCell carries the reported back end
 * from the children to the file name. The serve entry points build smaller options for the general
 * calibration, and the preset functions write its winning counts back into a text file.
 */
#include "calib/driver.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "backend_factory/factory.hpp"
#include "base/log.hpp"
#include "base/stdout.hpp"
#include "base/platform.hpp"
#include "base/text.hpp"
#include "calib/bench_report.hpp"
#include "calib/calib_file.hpp"
#include "config/architecture.hpp"
#include "engine/settle.hpp"
#include "gguf/model_file.hpp"
#include "term/cli.hpp"

namespace torvex {

namespace fs = std::filesystem;

namespace {

// The default chunk of the architecture's row; none when its engine reads no chunk.
std::optional<std::uint64_t> row_chunk(const ArchitectureRow* row) {
  // An architecture without a row gets the common default chunk, while a row with chunk 0 means
  // there is no chunk to tune. The two cases must stay apart, since the second removes the knob.
  const std::uint32_t chunk = row ? row->chunk : kDefaultChunk;
  if (chunk == 0) return std::nullopt;
  return chunk;
}

}  // namespace

// Builds the search space from the context, the prompt lengths and the architecture's row D. With
// ctx 4096, chunks 256 to 4096 and a longest prompt of 2048, a default of 512 keeps all five
// chunks, a default of 2048 drops 4096, and a default of 4096 keeps only 4096. The result can be
// empty, which calibrate_models handles as nothing to tune.
std::vector<Knob> calibration_knobs(const CalibrateOptions& o, std::string_view arch, bool draft_heads) {
  const ArchitectureRow* row = find_architecture(arch);
  std::vector<Knob> knobs;
  if (auto d = row_chunk(row)) {
    const std::uint64_t D = *d;
    std::vector<double> c;
    for (std::uint64_t v : o.chunk_values)
      if (static_cast<double>(v) <= static_cast<double>(o.ctx)) c.push_back(static_cast<double>(v));
    // The cap filters the requested values only. The default is added after it, so the baseline
    // chunk stays in the list even when the user did not ask for it.
    if (row && row->chunk_cap != 0) std::erase_if(c, [cap = row->chunk_cap](double v) { return v > cap; });
    if (D <= o.ctx) {
      const double Dd = static_cast<double>(D);
      if (std::find(c.begin(), c.end(), Dd) == c.end()) c.push_back(Dd);
      // The longest prompt decides how far the chunk is worth varying. With no prompt lengths M is
      // 0, which falls in the "below the default" case and leaves the default alone.
      const std::uint64_t M = o.pp.empty() ? 0 : *std::max_element(o.pp.begin(), o.pp.end());
      if (M == D) std::erase_if(c, [&](double v) { return v > Dd; });
      else if (M < D) std::erase_if(c, [&](double v) { return v != Dd; });
    }
    // Reached only when the default exceeds the context, because otherwise the default is in the
    // list. The smaller of the two is then the context: ctx 128 with a default of 4096 gives the
    // single candidate 128.
    if (c.empty()) c.push_back(static_cast<double>(std::min(o.ctx, D)));
    std::sort(c.begin(), c.end());
    knobs.push_back({"chunk", std::move(c), false});
  }
  if (!row || row->engine != ArchEngine::Family) {
    knobs.push_back({"mtp", draft_heads ? std::vector<double>{0, 1, 2, 4} : std::vector<double>{0}, false});
    // Besides the default 32, each prompt length adds a threshold one above itself, so prompts
    // {128, 512, 2048} give {32, 129, 513, 2049}. Sorting has to come before unique, which removes
    // only neighbouring duplicates.
    std::vector<double> s = {32};
    for (std::uint64_t p : o.pp)
      if (p <= 4096) s.push_back(static_cast<double>(p + 1));
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    knobs.push_back({"short", std::move(s), false});
  }
  return knobs;
}

// The point that stands for today's defaults, and the reference for the scores. It has one value
// for each knob that has candidates.
KnobPoint baseline_point(std::span<const Knob> knobs, std::string_view arch) {
  KnobPoint p;
  for (const Knob& k : knobs) {
    if (k.candidates.empty()) continue;
    double v = k.candidates.front();
    if (k.name == "chunk") v = static_cast<double>(row_chunk(find_architecture(arch)).value_or(kDefaultChunk));
    else if (k.name == "mtp") v = 0;
    else if (k.name == "short") v = 32;
    // The baseline must be one of the candidates, so a default that was filtered out gives way to
    // the first one. With ctx 128 the default chunk 4096 is not in the list {128}, and the
    // baseline uses 128.
    if (std::find(k.candidates.begin(), k.candidates.end(), v) == k.candidates.end()) v = k.candidates.front();
    p[k.name] = v;
  }
  return p;
}

// The task is the outer loop, so two tasks with three prompt lengths give six workloads, the first
// three for the first task. Rates are matched to workloads by this position.
std::vector<Workload> workload_matrix(const CalibrateOptions& o) {
  std::vector<std::string> tasks = o.tasks.empty() ? std::vector<std::string>{"prose"} : o.tasks;
  std::vector<Workload> w;
  for (const auto& t : tasks)
    for (std::uint64_t p : o.pp) w.push_back({t, p, o.tg});
  return w;
}

// Opens the back end on the first listed device just to ask its name. An empty list, an index
// beyond 32 bits or a back end that does not open gives an empty string, so a missing name does
// not stop the calibration.
std::string gpu_device_name(const std::vector<std::uint64_t>& devices, std::string_view backend) {
  if (devices.empty() || devices.front() > UINT32_MAX) return {};
  std::optional<std::string_view> name;
  if (!backend.empty()) name = backend;
  auto b = open_backend(name, static_cast<std::uint32_t>(devices.front()));
  if (!b) return {};
  return (*b)->device_name();
}

// What a child reported comes before what was asked for. The answer can change once a child fills
// the cell, so it has to be asked again after the search.
std::string calibration_backend_name(const CalibrateOptions& o, const BackendCell& cell) {
  if (!cell.name.empty()) return cell.name;
  if (o.backend) return *o.backend;
  return "cuda";
}

namespace {

Result<void> check_devices_and_fit(const CalibrateOptions& o) {
  std::vector<std::uint32_t> devs;
  // Clamped rather than cast, because a plain cast would turn device 4294967296 into device 0 and
  // check the wrong one.
  for (std::uint64_t d : o.device) devs.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(d, UINT32_MAX)));
  std::optional<std::string_view> name;
  if (o.backend) name = *o.backend;
  TRY(check_device_count(name, devs));
  // The second test catches a sum that wrapped around, which would look small enough to fit. With
  // the defaults the longest case is 2048 + 64 = 2112, within the context of 4096.
  for (std::uint64_t p : o.pp)
    if (o.ctx < o.tg + p || o.tg + p < p)
      return fail("--pp {} + --tg {} exceeds --ctx {}; raise --ctx or shorten the workload", p, o.tg, o.ctx);
  return {};
}

std::string arch_of(const GgufFile& file) {
  auto a = gguf_architecture(file);
  return a ? std::string(*a) : std::string("unknown");
}

// Decides whether the "mtp" knob gets counts above 0. A draft file given as an option is enough;
// otherwise the model's own metadata must announce a positive layer count, or a tensor name must
// carry a known draft prefix.
bool has_draft_heads(const CalibrateOptions& o, const GgufFile& file, const std::string& arch) {
  if (o.draft) return true;
  if (auto it = file.metadata.find(arch + ".nextn_predict_layers"); it != file.metadata.end()) {
    // The metadata value can have several types. Only a true boolean or a positive integer counts;
    // text, floats and arrays read as no heads.
    bool positive = std::visit(
        [](const auto& v) -> bool {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) return v;
          else if constexpr (std::is_integral_v<T>) return v > 0;
          else return false;
        },
        it->second.v);
    if (positive) return true;
  }
  for (const auto& [name, t] : file.tensors)
    if (name.size() >= 7 && (name.starts_with("dflash.") || name.starts_with("eagle3."))) return true;
  return false;
}

std::string knob_list_text(std::span<const Knob> knobs) {
  std::string out;
  for (const Knob& k : knobs) {
    if (!out.empty()) out += "  ";
    std::string c;
    for (std::size_t i = 0; i < k.candidates.size(); ++i) c += fmt::format("{}{:.0f}", i ? "," : "", k.candidates[i]);
    out += fmt::format("{}=[{}]", k.name, c);
  }
  return out;
}

// Limits shared by both calibrations. A minutes setting of 0 sets no deadline, which leaves the
// sample count and the patience to end the search.
SearchBudget budget_of(const CalibrateOptions& o) {
  SearchBudget b;
  b.samples = o.samples;
  // A third of the samples, at most 8: the default 24 gives 8, and the 12 used before serving give
  // 4.
  b.sweep_cap = std::min<std::uint64_t>(o.samples / 3, 8);
  b.starts = 3;
  b.patience = 2;
  b.seed = o.seed;
  if (o.minutes > 0) b.deadline = deadline_after_minutes(o.minutes);
  return b;
}

// The callback holds references to the options and the cell, so both must outlive the search that
// uses the returned context.
SampleContext sample_context(const CalibrateOptions& o, BackendCell& cell) {
  SampleContext ctx;
  ctx.measure = [&o, &cell](const KnobPoint& p, std::span<const Workload> w, std::size_t n) {
    return run_bench_children(o, cell, p, w, n);
  };
  return ctx;
}

}  // namespace

// Nothing is measured or written before the dry run check, so a dry run still reports bad devices,
// a context that is too small and the full knob list.
Result<void> calibrate_models(const CalibrateOptions& o) {
  TRY(check_devices_and_fit(o));
  GgufFile file = TRY(open_model_metadata(o.model));
  const std::string arch = arch_of(file);
  const bool heads = has_draft_heads(o, file, arch);
  const std::vector<Knob> knobs = calibration_knobs(o, arch, heads);
  const KnobPoint base = baseline_point(knobs, arch);
  const std::vector<Workload> workloads = workload_matrix(o);

  log_line(fmt::format("calibrate {}: {} workloads, {}-sample budget, scoring prefill and decode equally", arch,
                       workloads.size(), o.samples));
  for (const Workload& w : workloads) log_line(fmt::format("  {}pp/{}tg/{}", w.pp, w.tg, w.task));
  log_line(fmt::format("knobs: {}", knob_list_text(knobs)));
  log_line(fmt::format("baseline (current defaults): {}", describe_knob_point(base)));
  if (o.dry_run) {
    log_line("dry run: no measurements taken");
    return {};
  }

  log_line(fmt::format("baseline (current defaults): {}", describe_knob_point(base)));
  BackendCell cell;
  const auto t0 = SearchClock::now();
  // A failed baseline is not an error here. The rates stay empty and the search scores against a
  // neutral reference, so a default that runs out of memory can still be replaced by a working
  // one.
  auto measured = run_bench_children(o, cell, base, workloads, workloads.size());
  const double s = std::chrono::duration<double>(SearchClock::now() - t0).count();
  std::vector<WorkloadRates> baseline_rates = measured ? std::move(*measured) : std::vector<WorkloadRates>{};
  log_line(fmt::format("baseline took {:.0f} s; up to {} more samples of about that, {:.0f} min{}", s, o.samples,
                       s * static_cast<double>(o.samples) / 60.0,
                       o.minutes > 0 ? fmt::format(", stopping after {} min (--minutes)", o.minutes) : std::string()));
  if (!measured) log_line("warning: baseline failed (e.g. OOM at the default chunk); searching from a neutral reference");

  const std::string backend = calibration_backend_name(o, cell);
  const std::string gpu = gpu_device_name(o.device, backend);

  // Without knobs there is nothing to search, but the measured baseline is still recorded, through
  // the writer that removes search results from the file.
  if (knobs.empty()) {
    const std::string path = TRY(write_measured_calibration(o, baseline_rates, workloads, arch, gpu, backend));
    log_line(fmt::format("{}: this engine reads no chunk, MTP count or short threshold; nothing to tune", arch));
    log_line(fmt::format("written to {}", path));
    return {};
  }

  SearchOutcome outcome = TRY(calibration_search(knobs, workloads, budget_of(o), ScoreWeights{0.5, 0.5}, base,
                                                 baseline_rates, sample_context(o, cell)));
  if (outcome.best.error) return fail("no successful measurement; calibration not written");
  // A tie at exactly 1.0 is still written. Below it the function succeeds without touching the
  // calibration file or the preset.
  if (outcome.best.score < 1.0) {
    log_line(fmt::format("best score {:.3f} is below today's defaults; keeping the defaults and not writing a calibration",
                         outcome.best.score));
    return {};
  }
  log_line(fmt::format("best {}: score {:.3f} vs baseline ({} samples, {}, {:.1f}s)", describe_knob_point(outcome.best.knobs),
                       outcome.best.score, outcome.samples_used, outcome.stop_reason,
                       static_cast<double>(outcome.elapsed_ms) / 1000.0));
  // The file's name follows the back end the children reported.
  const std::string path = TRY(write_calibration(o, outcome, workloads, arch, gpu, calibration_backend_name(o, cell)));
  // The file is read back because the writer merges into existing content, so the printed text
  // shows the whole file and not just the members of this search.
  std::string text = TRY(read_file(path));
  JsonValue doc = TRY(json_read(text));
  TRY(write_stdout(fmt::format("{}\nwritten to {}\n", json_indented(doc), path)));
  if (o.preset_path) TRY(write_back_preset(outcome.best.knobs, *o.preset_path));
  return {};
}

// Makes sure the values calibrate_spec looks up for its baseline are present. They are appended,
// so the user's values keep their positions: two given types put "none" at index 2. It also leaves
// no list empty, which child_knobs needs before it sets a speculation type.
void ensure_spec_type_none(CalibrateOptions& o) {
  if (std::find(o.spec_types.begin(), o.spec_types.end(), "none") == o.spec_types.end()) o.spec_types.push_back("none");
  if (std::find(o.draft_max.begin(), o.draft_max.end(), 16u) == o.draft_max.end()) o.draft_max.push_back(16);
  if (std::find(o.ngram_n.begin(), o.ngram_n.end(), 12u) == o.ngram_n.end()) o.ngram_n.push_back(12);
  if (std::find(o.mtp_counts.begin(), o.mtp_counts.end(), 0u) == o.mtp_counts.end()) o.mtp_counts.push_back(0);
}

namespace {

// A value that is not in the list falls back to index 0, so the baseline then uses the first
// listed value instead of the default. Running ensure_spec_type_none first avoids that.
template <class T>
double index_of_first(const std::vector<T>& list, const T& value) {
  auto it = std::find(list.begin(), list.end(), value);
  return it == list.end() ? 0.0 : static_cast<double>(it - list.begin());
}

// An empty list still yields the candidate 0, so that the knob has a value to take.
template <class T>
std::vector<double> index_candidates(const std::vector<T>& list) {
  std::vector<double> c;
  for (std::size_t i = 0; i < list.size(); ++i) c.push_back(static_cast<double>(i));
  if (c.empty()) c.push_back(0);
  return c;
}

}  // namespace

// Each knob holds a position in an option list, because the search works on numbers and the types
// are text. The log therefore shows positions for the baseline, and child_knobs turns them back
// into settings.
Result<void> calibrate_spec(const CalibrateOptions& o) {
  TRY(check_devices_and_fit(o));
  GgufFile file = TRY(open_model_metadata(o.model));
  const std::string arch = arch_of(file);
  const std::vector<Knob> knobs = {{"spec_type", index_candidates(o.spec_types), false},
                                   {"draft_max", index_candidates(o.draft_max), false},
                                   {"ngram_n", index_candidates(o.ngram_n), false},
                                   {"mtp", index_candidates(o.mtp_counts), false}};
  std::vector<Workload> workloads;
  // Only the first prompt length is used, with one workload per task, so a sample needs one
  // measured child for each distinct task.
  const std::uint64_t pp = o.pp.empty() ? 0 : o.pp.front();
  for (const auto& t : o.tasks) workloads.push_back({t, pp, o.tg});
  log_line(fmt::format("spec sweep {}: {} tasks x {} types x {} drafts x {} n-grams x {} mtp", arch, o.tasks.size(),
                       o.spec_types.size(), o.draft_max.size(), o.ngram_n.size(), o.mtp_counts.size()));
  if (o.dry_run) {
    log_line("dry run: no measurements taken");
    return {};
  }
  KnobPoint base;
  base["spec_type"] = index_of_first(o.spec_types, std::string("none"));
  base["draft_max"] = index_of_first(o.draft_max, std::uint64_t{16});
  base["ngram_n"] = index_of_first(o.ngram_n, std::uint64_t{12});
  base["mtp"] = index_of_first(o.mtp_counts, std::uint64_t{0});

  BackendCell cell;
  auto measured = run_bench_children(o, cell, base, workloads, workloads.size());
  if (!measured) log_line("warning: baseline failed; searching from a neutral reference");
  std::vector<WorkloadRates> baseline_rates = measured ? std::move(*measured) : std::vector<WorkloadRates>{};
  log_line(fmt::format("baseline (current defaults): {}", describe_knob_point(base)));

  SearchOutcome outcome = TRY(calibration_search(knobs, workloads, budget_of(o), ScoreWeights{0.5, 0.5}, base,
                                                 baseline_rates, sample_context(o, cell)));
  if (outcome.best.error) return fail("no successful spec measurement; calibration not written");
  if (outcome.best.score < 1.0) {
    log_line(fmt::format(
        "best spec score {:.3f} is below today's defaults; keeping the defaults and not writing a spec section",
        outcome.best.score));
    return {};
  }
  // The winner has to go through child_knobs before it is written; the raw point would store list
  // positions. One set of settings wins for all tasks, so the entries below differ only in rate
  // and acceptance.
  const ChildKnobs chosen = child_knobs(o, outcome.best.knobs);
  JsonValue spec = JsonValue::object();
  for (std::size_t i = 0; i < workloads.size(); ++i) {
    JsonValue e = JsonValue::object();
    e.set("spec_type", chosen.spec_type.value_or("none"));
    e.set("draft_max", chosen.draft_max);
    e.set("ngram_n", chosen.ngram_n);
    e.set("mtp", chosen.mtp);
    // The best point may hold fewer measurements than there are workloads. A task without one is
    // written with a rate and an acceptance of 0.
    const WorkloadRates* r = i < outcome.best.measurements.size() ? &outcome.best.measurements[i] : nullptr;
    e.set("decode_tok_s", r ? round_one_decimal(r->decode_tok_s) : 0.0);
    // Stays 0 when no drafts were offered, which also avoids dividing by zero. Rounding before the
    // division by 100 keeps three decimals: 1 of 3 accepted gives 3333.3 and then 33.333.
    double pct = 0;
    if (r && r->drafts_offered > 0)
      pct = round_one_decimal(static_cast<double>(r->drafts_accepted) * 10000.0 /
                              static_cast<double>(r->drafts_offered)) /
            100.0;
    e.set("acceptance_pct", pct);
    spec.set(workloads[i].task, std::move(e));
  }
  const std::string backend = calibration_backend_name(o, cell);
  const std::string gpu = gpu_device_name(o.device, backend);
  const std::string path = TRY(write_spec_calibration(o, outcome, arch, gpu, backend, spec));
  log_line(fmt::format("spec sweep written to {}", path));
  return {};
}

// Carries the engine's context, back end and devices over, so that the measurement matches what
// will be served. The context must hold at least 512 + 64 = 576 tokens, or check_devices_and_fit
// rejects the run.
CalibrateOptions serve_calibrate_options(const std::string& model_path, const Engine& e,
                                         std::vector<std::uint64_t> margins) {
  CalibrateOptions o = default_calibrate_options(model_path);
  if (e.draft_model) o.draft = DraftArgument{"--draft-model", *e.draft_model};
  else if (e.mtp_model) o.draft = DraftArgument{"--draft-model", *e.mtp_model};
  o.ctx = e.ctx;
  o.backend = e.backend;
  if (!e.device.empty()) o.device = e.device;
  // The default margin has to go first, or it would stay in front of the engine's values. With no
  // margins given, the list stays empty and the child gets no --vram-margin flag.
  o.vram_margin.clear();
  for (std::uint64_t m : margins) o.vram_margin.push_back(std::to_string(m));
  // Half the usual samples and a single prompt length shorten the wait before serving starts.
  o.samples = 12;
  o.pp = {512};
  return o;
}

// The split setting is checked first, so a bad one fails before minutes of measuring. An empty
// device list counts as one device.
Result<void> calibrate_before_serve(const std::string& model_path, const Engine& e, std::vector<std::uint64_t> margins) {
  TRY(split_from_env_or_flag(e.split, e.device.empty() ? 1 : e.device.size()));
  return calibrate_models(serve_calibrate_options(model_path, e, std::move(margins)));
}

// Each entry replaces the first line that sets its key or is appended at the end; all other lines
// keep their text and order. With chunk = 1024, the text "# note\nchunk = 512\n" becomes "#
// note\nchunk = 1024\n", and an empty text yields just the entries.
std::string update_preset_text(std::string_view text, std::span<const std::pair<std::string, std::string>> entries) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Lines are stored without their ending and written with a plain newline, so a file with CRLF
    // endings comes out with LF.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto underscored = [](std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
  };
  for (const auto& [key, value] : entries) {
    const std::string want = underscored(key);
    const std::string fresh = fmt::format("{} = {}", key, value);
    bool replaced = false;
    for (std::string& line : lines) {
      std::size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string_view trimmed = trim_unicode_space(line);
      if (!trimmed.empty() && trimmed.front() == '#') continue;
      // Dashes and underscores are equal on both sides, so a key written as "a-b" finds the line
      // "a_b = 1" and no second spelling is added. The replaced line takes the entry's spelling.
      if (underscored(trim_unicode_space(std::string_view(line).substr(0, eq))) != want) continue;
      line = fresh;
      replaced = true;
      break;
    }
    if (!replaced) lines.push_back(fresh);
  }
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// Only chunk, mtp and short are written back, the counts the general calibration tunes. The new
// text is complete in memory before the atomic write, so a failed read leaves the preset as it
// was.
Result<void> write_back_preset(const KnobPoint& best, const std::string& preset_path) {
  const std::string names[] = {"chunk", "mtp", "short"};
  auto entries = knob_count_texts(best, names);
  std::string text = TRY(read_regular_file(preset_path));
  std::string updated = update_preset_text(text, entries);
  TRY_CTX(write_file_atomic(preset_path, std::span(reinterpret_cast<const std::uint8_t*>(updated.data()), updated.size())),
          fmt::format("writing {}", preset_path));
  std::string list;
  for (const auto& [k, v] : entries) list += fmt::format("{}{} = {}", list.empty() ? "" : ", ", k, v);
  log_line(fmt::format("written to {}: {}", preset_path, list));
  return {};
}

}  // namespace torvex

/*
 * Saves the results of a calibration run as JSON: one calibration file per model, backend and
 * device, plus an optional full report. The three writers of the calibration file share one
 * course: prepare finds the path and loads the current object, the writer replaces its own
 * members, and store writes the whole object back. Members that a writer does not touch thus
 * survive from earlier runs. Nothing reaches the calibration file before store, so an earlier
 * failure leaves its old contents in place.
 */
#include "calib/calib_file.hpp"

#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/run_env.hpp"
#include "base/utf8.hpp"
#include "calib/bench_report.hpp"
#include "engine/settings.hpp"

namespace torvex {

namespace fs = std::filesystem;

double round_four_decimals(double x) {
  if (!std::isfinite(x)) return x;
  // Scaling by 1000 turns one decimal into four: 1.23456 becomes 1234.56, then 1234.6, then
  // 1.2346.
  const double r = round_one_decimal(x * 1000.0);
  return r / 1000.0;
}

namespace {

Result<void> write_text(const std::string& path, const std::string& text) {
  return write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The file's current object, or a fresh one (with a warning naming a file
// that exists but is no JSON object).
JsonValue existing_object(const std::string& path) {
  std::error_code ec;
  // A failed existence check also returns false and so starts a fresh object without a warning.
  if (!fs::exists(path, ec)) return JsonValue::object();
  auto text = read_regular_file(path);
  if (text) {
    auto doc = json_read(*text);
    if (doc && doc->is_object()) return std::move(*doc);
  }
  // Reached when the file cannot be read, does not parse, or holds something other than an object,
  // such as an array. The replacement itself happens only when the caller stores its result.
  log_line(fmt::format("warning: calibration file {} is not a JSON object; replacing it", path));
  return JsonValue::object();
}

// Removes a key by copying all the other members into a new object. The copy is assigned after the
// loop, because the loop still walks the members of obj.
void remove_member(JsonValue& obj, std::string_view key) {
  if (!obj.find(key)) return;
  JsonValue copy = JsonValue::object();
  for (const auto& [k, v] : *obj.as_object())
    if (k != key) copy.set(k, v);
  obj = std::move(copy);
}

// The members every writer sets; "bytes" from the model file.
Result<void> common_members(JsonValue& obj, const CalibrateOptions& o, std::string_view arch, std::string_view gpu) {
  std::error_code ec;
  // The size is read before the first set, so on failure obj is still as the caller passed it.
  const std::uintmax_t bytes = fs::file_size(o.model, ec);
  if (ec) return fail(Error(ec.message(), ErrorKind::Io, ec.value()).context(fmt::format("reading the size of {}", o.model)));
  obj.set("schema", 2);
  obj.set("arch", std::string(arch));
  obj.set("gpu", std::string(gpu));
  obj.set("bytes", static_cast<std::uint64_t>(bytes));
  return {};
}

JsonValue workloads_json(std::span<const Workload> workloads) {
  JsonValue a = JsonValue::array();
  for (const Workload& w : workloads) {
    JsonValue e = JsonValue::object();
    e.set("pp", w.pp);
    e.set("task", w.task);
    e.set("tg", w.tg);
    a.push_back(std::move(e));
  }
  return a;
}

// A null pointer means no usable measurement and gives zeros, so both members are present either
// way.
JsonValue measured_json(const WorkloadRates* r) {
  JsonValue m = JsonValue::object();
  m.set("prefill_tok_s", r ? round_one_decimal(r->prefill_tok_s) : 0.0);
  m.set("decode_tok_s", r ? round_one_decimal(r->decode_tok_s) : 0.0);
  return m;
}

// Returns the path to write and fills obj with what is there now. The directory is created first,
// so that store later has a place to write to; one that already exists is no error.
Result<std::string> prepare(const CalibrateOptions& o, std::string_view backend, JsonValue& obj) {
  const std::string path = TRY(calibration_file_path(o.model, backend, o.device));
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec)
    return fail(Error(ec.message(), ErrorKind::Io, ec.value())
                    .context(fmt::format("creating {}", fs::path(path).parent_path().string())));
  obj = existing_object(path);
  return path;
}

Result<void> store(const std::string& path, const JsonValue& obj) {
  TRY_CTX(write_text(path, json_indented(obj)), fmt::format("writing {}", path));
  return {};
}

std::string name_of(const std::string& path) {
  return utf8_sanitize(fs::path(path).filename().string());
}

// Names the report after the model file without its last extension: "dir/foo.bin" gives "foo". An
// empty or ill-formed stem becomes "model", which keeps the report's name valid UTF-8.
std::string report_stem(const std::string& model) {
  std::string stem = fs::path(model).stem().string();
  if (stem.empty() || !utf8_valid(stem)) return "model";
  return stem;
}

// Rates go into the report as measured, unlike the calibration file, where measured_json rounds
// them to one decimal.
OrderedJson rates_json(const WorkloadRates& r) {
  OrderedJson o = OrderedJson::object();
  o.set("prefill_tok_s", r.prefill_tok_s);
  o.set("decode_tok_s", r.decode_tok_s);
  o.set("drafts_offered", r.drafts_offered);
  o.set("drafts_accepted", r.drafts_accepted);
  return o;
}

OrderedJson trial_json(const Trial& t) {
  OrderedJson o = OrderedJson::object();
  OrderedJson knobs = OrderedJson::object();
  for (const auto& [k, v] : t.knobs) knobs.set(k, v);
  o.set("knobs", std::move(knobs));
  OrderedJson m = OrderedJson::array();
  for (const auto& r : t.measurements) m.push_back(rates_json(r));
  o.set("measurements", std::move(m));
  o.set("score", t.score);
  // Present only for a trial that carries an error, so its absence tells a reader that none was
  // recorded.
  if (t.error) o.set("error", *t.error);
  o.set("elapsed_ms", t.elapsed_ms);
  o.set("workloads", t.workloads);
  return o;
}

}  // namespace

// Lists the winning trial first, then the baseline and every trial in the order the search holds
// them. The best trial is written out in full, not as an index into the list.
OrderedJson calibration_report_json(const SearchOutcome& s) {
  OrderedJson o = OrderedJson::object();
  o.set("best", trial_json(s.best));
  OrderedJson base = OrderedJson::array();
  for (const auto& r : s.baseline) base.push_back(rates_json(r));
  o.set("baseline", std::move(base));
  OrderedJson trials = OrderedJson::array();
  for (const auto& t : s.trials) trials.push_back(trial_json(t));
  o.set("trials", std::move(trials));
  o.set("samples_used", s.samples_used);
  o.set("stop_reason", s.stop_reason);
  o.set("elapsed_ms", s.elapsed_ms);
  o.set("seed", s.seed);
  return o;
}

Result<void> write_calibration_report(const CalibrateOptions& o, const SearchOutcome& outcome) {
  // Without an output directory the report is skipped and counts as success, so callers need not
  // check for it.
  if (!o.out) return {};
  std::error_code ec;
  fs::create_directories(*o.out, ec);
  if (ec) return fail(Error(ec.message(), ErrorKind::Io, ec.value()).context(fmt::format("creating {}", *o.out)));
  const std::string path = (fs::path(*o.out) / fmt::format("torvex-{}-calib-report.json", report_stem(o.model))).string();
  TRY_CTX(write_text(path, json_indented(calibration_report_json(outcome))), fmt::format("writing {}", path));
  log_line(fmt::format("full benchmark report: {}", path));
  return {};
}

// Records a finished search. The chosen knobs appear twice: chunk, mtp and short as plain counts
// at the top level with defaults filled in, and under "best" exactly the knobs that the winning
// trial had.
Result<std::string> write_calibration(const CalibrateOptions& o, const SearchOutcome& outcome,
                                      std::span<const Workload> workloads, std::string_view arch,
                                      std::string_view gpu, std::string_view backend) {
  JsonValue obj;
  const std::string path = TRY(prepare(o, backend, obj));
  // obj starts from the old file, so a "split" left there would outlive this run unless it is
  // dropped.
  remove_member(obj, "split");
  TRY(common_members(obj, o, arch, gpu));
  const KnobPoint& best = outcome.best.knobs;
  // Yields the fallback only when the search did not have the knob at all; a knob present with the
  // value 0 stays 0.
  auto count_or = [&](const char* name, std::uint64_t dflt) {
    auto it = best.find(name);
    return it == best.end() ? dflt : knob_value_count(it->second);
  };
  obj.set("chunk", count_or("chunk", 4096));
  obj.set("mtp", count_or("mtp", 0));
  obj.set("short", count_or("short", 32));
  obj.set("ctx", o.ctx);
  // Only the first measurement of the best trial is kept here; the report holds them all.
  obj.set("measured", measured_json(outcome.best.measurements.empty() ? nullptr : &outcome.best.measurements.front()));
  JsonValue b = JsonValue::object();
  for (const auto& [k, v] : best) b.set(k, v);
  obj.set("best", std::move(b));
  JsonValue search = JsonValue::object();
  search.set("samples_used", outcome.samples_used);
  search.set("score", round_four_decimals(outcome.best.score));
  search.set("stop_reason", outcome.stop_reason);
  search.set("elapsed_ms", outcome.elapsed_ms);
  search.set("seed", outcome.seed);
  obj.set("search", std::move(search));
  obj.set("workloads", workloads_json(workloads));
  if (o.draft) obj.set("aux", name_of(o.draft->path));
  TRY(store(path, obj));
  // Runs after store, so if the report fails the calibration file is already updated, yet the
  // caller receives the error instead of the path.
  TRY(write_calibration_report(o, outcome));
  return path;
}

// Records rates without a search. It drops the tuned members that write_calibration sets, since
// they would otherwise stand next to rates that were not measured with them; "spec" and
// "spec_search" stay.
Result<std::string> write_measured_calibration(const CalibrateOptions& o, std::span<const WorkloadRates> baseline,
                                               std::span<const Workload> workloads, std::string_view arch,
                                               std::string_view gpu, std::string_view backend) {
  JsonValue obj;
  const std::string path = TRY(prepare(o, backend, obj));
  for (const char* k : {"chunk", "mtp", "short", "best", "search", "split"}) remove_member(obj, k);
  TRY(common_members(obj, o, arch, gpu));
  // Stays null if no baseline entry is valid, and the file then shows zero rates. With entries
  // invalid, valid, valid the second is taken.
  const WorkloadRates* first = nullptr;
  for (const auto& r : baseline)
    if (r.valid()) {
      first = &r;
      break;
    }
  obj.set("measured", measured_json(first));
  obj.set("workloads", workloads_json(workloads));
  TRY(store(path, obj));
  return path;
}

// Adds its result under "spec" and "spec_search" and removes nothing, so the knobs and the
// "search" summary of an earlier write_calibration remain beside it. The two can therefore run in
// either order on the same file.
Result<std::string> write_spec_calibration(const CalibrateOptions& o, const SearchOutcome& outcome,
                                           std::string_view arch, std::string_view gpu, std::string_view backend,
                                           const JsonValue& spec) {
  JsonValue obj;
  const std::string path = TRY(prepare(o, backend, obj));
  TRY(common_members(obj, o, arch, gpu));
  obj.set("spec", spec);
  JsonValue search = JsonValue::object();
  search.set("samples_used", outcome.samples_used);
  // Rounded for the calibration file only; trial_json writes the score in full to the report.
  search.set("score", round_four_decimals(outcome.best.score));
  search.set("stop_reason", outcome.stop_reason);
  search.set("seed", outcome.seed);
  obj.set("spec_search", std::move(search));
  TRY(store(path, obj));
  TRY(write_calibration_report(o, outcome));
  return path;
}

}  // namespace torvex

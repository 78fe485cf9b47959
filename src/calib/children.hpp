// Child bench runs of a calibration sample: this program started again as
// `bench` for one knob point, one child per task, with the knob values on
// its command line and in its environment, waited for with a time limit,
// and its result file read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "calib/search.hpp"
#include "json/json.hpp"
#include "process/process.hpp"

namespace torvex {

// A draft file handed to every sample: the option text ("--mtp-model" or
// "--draft-model") and the path.
struct DraftArgument {
  std::string option;
  std::string path;
};

// The settings of one calibration run (calibrate and calibrate spec).
struct CalibrateOptions {
  std::string model;
  std::vector<std::uint64_t> device = {0};
  std::vector<std::string> vram_margin = {"512"};
  std::string kv = "f16";
  std::vector<std::uint64_t> pp = {128, 512, 2048};
  std::vector<std::uint64_t> chunk_values = {256, 512, 1024, 2048, 4096};
  std::vector<std::string> tasks = {"prose"};
  std::vector<std::string> spec_types;
  std::vector<std::uint64_t> draft_max;
  std::vector<std::uint64_t> ngram_n;
  std::vector<std::uint64_t> mtp_counts;
  std::optional<std::string> backend;
  std::optional<std::string> out;
  std::optional<DraftArgument> draft;
  std::uint64_t ctx = 4096;
  std::uint64_t samples = 24;
  std::uint64_t reps = 2;
  std::uint64_t warmup = 0;
  std::uint64_t tg = 64;
  std::uint64_t seed = 1;
  std::uint64_t timeout = 0;
  std::uint64_t minutes = 30;
  bool dry_run = false;
  // Not an option: the bench executable the samples start (none: this
  // program). Tests put a stand-in here.
  std::optional<std::string> program;
  // Not an option: the preset file this run applied, whose counts the
  // calibration writes back.
  std::optional<std::string> preset_path;
};

CalibrateOptions default_calibrate_options(std::string model);
std::vector<std::uint64_t> default_chunk_candidates();

// The shared cell of the first completed child's reported back end.
struct BackendCell {
  std::string name;
};

// The values a point hands to the children.
struct ChildKnobs {
  std::uint64_t chunk = 4096;
  std::uint64_t short_threshold = 32;
  std::uint64_t mtp = 0;
  std::optional<std::string> spec_type;
  std::uint64_t draft_max = 0;
  std::uint64_t ngram_n = 0;
};
ChildKnobs child_knobs(const CalibrateOptions& options, const KnobPoint& point);

// The built-in coding corpus (a short key = value parser).
extern const std::string_view kCodingCorpus;

// The bench command line of one task group.
ChildCommand bench_child_command(const std::string& program, const CalibrateOptions& options,
                                 const ChildKnobs& knobs, std::span<const std::uint64_t> pps,
                                 const std::string& json_path, const std::optional<std::string>& prompt_file,
                                 std::uint64_t reps);

struct ChildRun {
  std::string out, err;
  bool success = false;
};
// Runs the command with its outputs captured in "calib-{tag}-out.txt" and
// "calib-{tag}-err.txt" of `folder` (removed on every path once read), at
// most `timeout_s` seconds (0: no limit; a limit past the clock's range
// counts as none). Error "sample timed out after {}s" after killing and
// reaping the child's group.
Result<ChildRun> run_child_with_timeout(const ChildCommand& command, std::uint64_t timeout_s,
                                        const std::string& folder, std::uint64_t tag);

// The number under key -> "mean" of one result entry; error
// "bench JSON pp {} has no {}.mean".
Result<double> bench_json_mean(const JsonValue& entry, std::uint64_t pp, std::string_view key);

// The work folder of the children: user_cache_dir()/calibrate.
Result<std::string> calibrate_work_folder();

// Measures a point on the first n workloads, one rate entry per workload.
Result<std::vector<WorkloadRates>> run_bench_children(const CalibrateOptions& options, BackendCell& cell,
                                                      const KnobPoint& point, std::span<const Workload> workloads,
                                                      std::size_t n);

}  // namespace torvex

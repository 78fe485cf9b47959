// The calibration file of a model (per-user cache folder) and the optional
// full report of a search. Every writer merges its members into what the
// file holds, so `calibrate` and `calibrate spec` results live side by side;
// files are replaced atomically.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "calib/children.hpp"
#include "calib/search.hpp"
#include "json/json.hpp"

namespace torvex {

// A number to four decimals (scores): x * 1000 to one decimal, / 1000.
double round_four_decimals(double x);

// "chunk", "mtp", "short", "measured", "best", "search", "workloads", "ctx",
// "aux" of a search's best point; drops "split". Returns the file's path.
Result<std::string> write_calibration(const CalibrateOptions& options, const SearchOutcome& outcome,
                                      std::span<const Workload> workloads, std::string_view arch,
                                      std::string_view gpu, std::string_view backend);
// "measured" from the first valid baseline entry, for an engine with no
// knob; drops "chunk", "mtp", "short", "best", "search" and "split".
Result<std::string> write_measured_calibration(const CalibrateOptions& options,
                                               std::span<const WorkloadRates> baseline,
                                               std::span<const Workload> workloads, std::string_view arch,
                                               std::string_view gpu, std::string_view backend);
// "spec" (the given object) and "spec_search".
Result<std::string> write_spec_calibration(const CalibrateOptions& options, const SearchOutcome& outcome,
                                           std::string_view arch, std::string_view gpu, std::string_view backend,
                                           const JsonValue& spec);
// "torvex-{stem}-calib-report.json" in the --out folder; nothing without it.
Result<void> write_calibration_report(const CalibrateOptions& options, const SearchOutcome& outcome);

// The report's layout of a search (members in their fixed order).
OrderedJson calibration_report_json(const SearchOutcome& outcome);

}  // namespace torvex

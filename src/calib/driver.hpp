// The calibration drivers: `calibrate_models` tunes the prefill chunk, MTP
// draft count and short-prompt threshold of one model file through the
// search and child bench runs and writes the calibration file (and the
// preset the run applied); `calibrate_spec` sweeps the speculative
// settings per task; `calibrate_before_serve` runs a small calibration for
// the server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "calib/children.hpp"
#include "calib/search.hpp"

namespace torvex {

struct Engine;

// The knob space of `calibrate` for an architecture, from its registry row
// (an architecture the registry does not know is tuned as the main
// engine's): chunk when the row has a default chunk, candidates above the
// row's cap left out; mtp and short unless a family engine runs it.
std::vector<Knob> calibration_knobs(const CalibrateOptions& options, std::string_view arch, bool draft_heads);
// Today's defaults as a point of the knobs.
KnobPoint baseline_point(std::span<const Knob> knobs, std::string_view arch);
// One workload per task and prompt length, tasks outermost.
std::vector<Workload> workload_matrix(const CalibrateOptions& options);

// The device name of the first listed device on the back end; empty when
// none is listed or the back end does not open.
std::string gpu_device_name(const std::vector<std::uint64_t>& devices, std::string_view backend);
// The first completed child's back end, else --backend, else "cuda".
std::string calibration_backend_name(const CalibrateOptions& options, const BackendCell& cell);

Result<void> calibrate_models(const CalibrateOptions& options);

// Makes today's defaults selectable: "none", 16, 12 and 0 appended where absent.
void ensure_spec_type_none(CalibrateOptions& options);
Result<void> calibrate_spec(const CalibrateOptions& options);

// serve's options as a 12-sample calibration at prompt length 512.
CalibrateOptions serve_calibrate_options(const std::string& model_path, const Engine& engine,
                                         std::vector<std::uint64_t> margins);
Result<void> calibrate_before_serve(const std::string& model_path, const Engine& engine,
                                    std::vector<std::uint64_t> margins);

// Replaces the first `key = value` line of each entry (keys compared with
// "-" as "_", blanks trimmed; comments never) or appends it; "\n" line ends.
std::string update_preset_text(std::string_view text, std::span<const std::pair<std::string, std::string>> entries);
// Writes the best point's chunk, mtp and short into the preset file.
Result<void> write_back_preset(const KnobPoint& best, const std::string& preset_path);

}  // namespace torvex

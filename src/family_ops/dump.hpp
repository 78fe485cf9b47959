// The family engines' debugging exits: a named intermediate of a layer
// written raw to a dump folder, and its trace line on standard error.
//
//   family_dump_tensor(run_switch("TORVEX_DS_DUMP"), model.trace, "ffn_out", layer, values);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace torvex {

// "TRACE {name}-{layer} [a b c ... x y z] sum={:.6f}\n": the first three and
// the last three values (each "{:12.4f}", blanks where the tensor has fewer)
// and their sum in 32-bit floats in index order from -0.0.
std::string family_trace_line(std::string_view name, std::int64_t layer, std::span<const float> values);

// "TOP5 {step} {id}:{lp} ..." (no newline): the five largest logits (fewer
// for a smaller vocabulary), equal logits by ascending id, each with its
// log-probability to four decimals (the log-sum-exp in 64-bit floats, NaN
// logits passed over when the largest is taken).
std::string family_top5_line(std::uint64_t step, std::span<const float> logits);

// With a folder, the values as raw little-endian 32-bit floats to
// "{folder}/{name}-{layer}.f32" ("{folder}/{name}.f32" for a layer below 0),
// the file replaced each time (a warning when it cannot be written); with
// `trace`, the trace line on standard error. Neither: nothing.
void family_dump_tensor(const std::optional<std::string>& folder, bool trace, std::string_view name,
                        std::int64_t layer, std::span<const float> values);

// The appending form: with a folder (an empty one counts as none), the
// values are added to the end of the file (created when missing), so the
// file holds every call's values in call order; with `trace`, the trace
// line on standard error. Errors: "dump {path}: {system's reason}" when the
// file cannot be opened or written.
Result<void> family_dump_append(const std::optional<std::string>& folder, bool trace, std::string_view name,
                                std::int64_t layer, std::span<const float> values);

}  // namespace torvex

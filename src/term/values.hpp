// Value readers of the command line and the helpers that turn option texts
// into the values the engines use.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "term/args.hpp"

namespace torvex {

using args::F32Range;

// The refusal message of a range: "must be a number >= 0" or
// "must be a number in (0, 1]" with the bounds in shortest form.
std::string f32_range_message(const F32Range& range);
// Reads a 32-bit float in plain decimal notation (sign, digits, fraction,
// exponent, or inf/infinity/nan in any case) and keeps it within the range.
// Errors are the bare messages ("invalid float literal", the range message).
std::expected<float, std::string> parse_f32_in_range(const F32Range& range, std::string_view text);
// A 32-bit float in plain decimal notation, or inf/infinity/nan; none otherwise.
std::optional<float> parse_f32_text(std::string_view text);
// The same as a 64-bit float.
std::optional<double> parse_f64_text(std::string_view text);
// A path other than "-" (standard output already carries the text report).
std::expected<std::string, std::string> parse_output_path(std::string_view text);
// Unsigned decimal digits with an optional leading "+", at most `max`.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);
// Signed decimal integer within [min, max].
std::expected<std::int64_t, std::string> parse_signed(std::string_view text, std::int64_t min, std::int64_t max);

// The pieces of `text` between commas as written, empty ones included (one
// piece when there is no comma).
std::vector<std::string_view> comma_pieces(std::string_view text);

// One entry of the n-gram drafter cascade.
enum class SpecType : std::uint8_t {
  Suffix = 1,
  NgramSimple = 2,
  NgramMapK = 3,
  NgramMapK4v = 4,
  NgramMod = 5,
  NgramCache = 6,
};
std::string_view spec_type_name(SpecType t);
// Reads a --spec-type text ("ngram-simple,ngram-mod"); "none" anywhere ends
// the list with the empty cascade; repeats keep their first place.
Result<std::vector<SpecType>> parse_spec_types(std::string_view text);

// Step reader of a --split text: yields the shares one by one. A piece that
// is not a positive finite number puts its error into `error` and ends.
struct SplitItems {
  std::string_view text;
  std::size_t pos = 0;
  bool done = false;
  std::optional<Error>* error = nullptr;
};
std::optional<double> parse_split_item(SplitItems& state);
// One positive share per device from a --split text ("3,1"): the item's
// error of parse_split_item, or "--split {}: {} share(s) for {} device(s)
// (give one per device in --device order)".
Result<std::vector<double>> parse_split_shares(std::string_view text, std::size_t device_count);

// A calibration knob read as a whole number: rounded half away from zero,
// negative and NaN as 0, saturated at the largest u64; none when absent.
std::optional<std::uint64_t> knob_as_count(const std::map<std::string, double>& knobs, std::string_view name);
// A double as a count: rounded half away from zero, negative and NaN as 0,
// saturated at the largest u64.
std::uint64_t round_to_count(double v);

// A size given in MB as bytes. Error "{option} {mb}: too large (the value in
// bytes does not fit 64 bits)" when the byte count would overflow.
Result<std::uint64_t> mb_to_bytes(std::uint64_t mb, std::string_view option);

// Per-device VRAM margins in MiB turned into bytes (list position = device
// index); each value checked with mb_to_bytes beforehand.
std::vector<std::uint64_t> vram_margins_bytes(const std::vector<std::uint64_t>& mib);

}  // namespace torvex

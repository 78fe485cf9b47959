/*
 * Converts option text into numbers, lists and byte counts, with error messages meant for the
 * command line. read_decimal is the shared float grammar under the range, split and plain float
 * parsers, while parse_signed builds on parse_unsigned. comma_pieces cuts lists and leaves
 * trimming and empty pieces to its callers. The integer helpers test for overflow before they
 * compute, because a wrapped value would look valid.
 */
#include "term/values.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"

namespace torvex {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `a` is lowered, so `b` has to be passed in lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != b[i]) return false;
  return true;
}

// Plain decimal float grammar: [sign] (digits [. digits] | . digits) [e [sign] digits],
// or [sign] inf | infinity | nan in any case. Reads into double or float.
template <class T>
std::optional<T> read_decimal(std::string_view s) {
  // The sign is taken off by hand because std::from_chars does not accept a leading "+".
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity"))
    return negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
  // Infinity and NaN are valid results here; callers that need a finite number must test for it.
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<T>::quiet_NaN();

  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." fails.
  size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // The whole text must be used up: "1.5x" is rejected, not read as 1.5.
  if (i != body.size()) return std::nullopt;

  T value{};
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for T: the usual rounding gives infinity or zero.
    std::string copy(body);
    value = static_cast<T>(std::strtod(copy.c_str(), nullptr));
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::string f32_range_message(const F32Range& range) {
  // The largest float as maximum stands for no upper bound, so it is left out of the message. An
  // exclusive minimum of 0.5 with maximum 1.5 reads "(0.5, 1.5]".
  if (range.max == std::numeric_limits<float>::max()) return fmt::format("must be a number >= {}", range.min);
  return fmt::format("must be a number in {}{}, {}]", range.min_exclusive ? "(" : "[", range.min, range.max);
}

std::expected<float, std::string> parse_f32_in_range(const F32Range& range, std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
  auto value = read_decimal<float>(text);
  if (!value) return std::unexpected(std::string("invalid float literal"));
  float v = *value;
  // Infinity and NaN fail even when the range has no upper bound. The maximum is inclusive; the
  // minimum is inclusive unless min_exclusive is set.
  bool ok = std::isfinite(v) && ((range.min < v && v <= range.max) || (!range.min_exclusive && v == range.min));
  if (!ok) return std::unexpected(f32_range_message(range));
  return v;
}

std::optional<float> parse_f32_text(std::string_view text) { return read_decimal<float>(text); }

std::optional<double> parse_f64_text(std::string_view text) { return read_decimal<double>(text); }

std::expected<std::string, std::string> parse_output_path(std::string_view text) {
  if (text == "-") return std::unexpected(std::string("`-` is not a file: stdout carries the text block, give a path"));
  return std::string(text);
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // Tests the original text, so an empty value and a lone "+" get different messages.
  if (text.empty()) return std::unexpected(std::string("empty value: expected a whole number"));
  if (digits.empty()) return std::unexpected(std::string("not a whole number: expected decimal digits"));
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (!is_digit(c)) return std::unexpected(std::string("not a whole number: expected decimal digits"));
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests whether value * 10 + d would still fit, without computing it. With value
    // 1844674407370955161 a digit 5 fits exactly and a digit 6 does not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      // The loop goes on after an overflow, so a bad character further along is still reported as
      // not a number.
      overflow = true;
    } else {
      value = value * 10 + d;
    }
  }
  if (overflow || value > max) return std::unexpected(fmt::format("number too large: at most {}", max));
  return value;
}

std::expected<std::int64_t, std::string> parse_signed(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return std::unexpected(std::string("empty value: expected a whole number"));
  bool negative = text[0] == '-';
  std::string_view magnitude_text = text;
  if (negative) magnitude_text.remove_prefix(1);
  // parse_unsigned would accept the "+" of "-+5" and call a lone "-" empty, so both are caught
  // here.
  if (negative && (magnitude_text.empty() || magnitude_text[0] == '+'))
    return std::unexpected(std::string("not a whole number: expected decimal digits"));
  auto magnitude = parse_unsigned(magnitude_text, std::numeric_limits<std::uint64_t>::max());
  if (!magnitude) return std::unexpected(magnitude.error());
  if (negative) {
    // Adding 1 before negating avoids overflow for the smallest 64-bit value, whose positive
    // counterpart does not fit. For min = -8 this gives -(-7) + 1 = 8.
    std::uint64_t limit = static_cast<std::uint64_t>(-(min + 1)) + 1;
    if (*magnitude > limit) return std::unexpected(fmt::format("number too small: at least {}", min));
    // Returned directly because the magnitude of the smallest 64-bit value cannot be held as a
    // positive signed number.
    if (*magnitude == limit) return min;
    return -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > static_cast<std::uint64_t>(max)) return std::unexpected(fmt::format("number too large: at most {}", max));
  return static_cast<std::int64_t>(*magnitude);
}

std::string_view spec_type_name(SpecType t) {
  switch (t) {
    // parse_spec_types matches against these exact words, so changing one changes what the option
    // accepts.
    case SpecType::Suffix: return "suffix";
    case SpecType::NgramSimple: return "ngram-simple";
    case SpecType::NgramMapK: return "ngram-map-k";
    case SpecType::NgramMapK4v: return "ngram-map-k4v";
    case SpecType::NgramMod: return "ngram-mod";
    case SpecType::NgramCache: return "ngram-cache";
  }
  return "?";
}

std::vector<std::string_view> comma_pieces(std::string_view text) {
  // The pieces point into `text`, which must outlive them. "a,,b" gives three pieces with an empty
  // middle one, and empty text gives one empty piece.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t comma; (comma = text.find(',', start)) != std::string_view::npos; start = comma + 1)
    pieces.push_back(text.substr(start, comma - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

Result<std::vector<SpecType>> parse_spec_types(std::string_view text) {
  static constexpr SpecType kAll[] = {SpecType::Suffix,      SpecType::NgramSimple, SpecType::NgramMapK,
                                      SpecType::NgramMapK4v, SpecType::NgramMod,    SpecType::NgramCache};
  std::vector<SpecType> cascade;
  for (std::string_view raw : comma_pieces(text)) {
    const std::string_view piece = trim_unicode_space(raw);
    if (piece.empty()) continue;
    // "none" drops what was collected and ends the reading: "suffix,none,x" gives an empty list,
    // while "x,none" fails at "x" first.
    if (piece == "none") return std::vector<SpecType>{};
    bool known = false;
    for (SpecType t : kAll) {
      if (piece == spec_type_name(t)) {
        known = true;
        bool present = false;
        // Repeats are dropped and the first position counts: "suffix,ngram-mod,suffix" gives
        // suffix, then ngram-mod.
        for (SpecType have : cascade) present |= have == t;
        if (!present) cascade.push_back(t);
      }
    }
    if (!known)
      return fail(
          "unknown --spec-type {} (expected: none, suffix, ngram-simple, ngram-map-k, ngram-map-k4v, ngram-mod, "
          "ngram-cache)",
          piece);
  }
  return cascade;
}

std::optional<double> parse_split_item(SplitItems& state) {
  // None means either the end of the list or a bad piece; only state.error tells them apart. Both
  // set done, so further calls keep returning none.
  if (state.done) return std::nullopt;
  size_t comma = state.text.find(',', state.pos);
  std::string_view piece;
  if (comma == std::string_view::npos) {
    piece = state.text.substr(state.pos);
    state.done = true;
  } else {
    piece = state.text.substr(state.pos, comma - state.pos);
    state.pos = comma + 1;
  }
  piece = trim_unicode_space(piece);
  auto value = read_decimal<double>(piece);
  // An empty piece does not parse, so "1,,2" and "1," are errors rather than shorter lists.
  if (value && std::isfinite(*value) && *value > 0) return *value;
  if (state.error) *state.error = Error(fmt::format("--split {}: `{}` is not a positive number", state.text, piece));
  state.done = true;
  return std::nullopt;
}

Result<std::vector<double>> parse_split_shares(std::string_view text, std::size_t device_count) {
  std::optional<Error> error;
  SplitItems items{text, 0, false, &error};
  std::vector<double> shares;
  while (auto share = parse_split_item(items)) shares.push_back(*share);
  // Must come before the count check, since a bad piece also cuts the list short and would be
  // reported as a wrong number of shares.
  if (error) return fail(std::move(*error));
  if (shares.size() != device_count)
    return fail("--split {}: {} share(s) for {} device(s) (give one per device in --device order)", text,
                shares.size(), device_count);
  return shares;
}

std::optional<std::uint64_t> knob_as_count(const std::map<std::string, double>& knobs, std::string_view name) {
  auto it = knobs.find(std::string(name));
  if (it == knobs.end()) return std::nullopt;
  return round_to_count(it->second);
}

std::uint64_t round_to_count(double v) {
  const double r = std::round(v);  // half away from zero
  // Written as a negated test so that NaN gives 0 along with zero and negative values. 0.4 gives 0
  // and 2.5 gives 3.
  if (!(r > 0)) return 0;
  // This is 2^64, one past the largest result; converting a value this large to the integer type
  // would be undefined.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

Result<std::uint64_t> mb_to_bytes(std::uint64_t mb, std::string_view option) {
  // The largest accepted value is 17592186044415, which is 2^44 - 1; one more would shift a bit
  // out.
  if (mb > (std::numeric_limits<std::uint64_t>::max() >> 20))
    return fail("{} {}: too large (the value in bytes does not fit 64 bits)", option, mb);
  return mb << 20;
}

std::vector<std::uint64_t> vram_margins_bytes(const std::vector<std::uint64_t>& mib) {
  std::vector<std::uint64_t> bytes;
  bytes.reserve(mib.size());
  // Order and length are kept, so positions still match the input; 512 becomes 536870912.
  for (std::uint64_t m : mib) bytes.push_back(m << 20);
  return bytes;
}

}  // namespace torvex

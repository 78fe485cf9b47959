/*
 * Turns the variant inside a metadata value into other forms: a type id or name, a number, or
 * diagnostic text. The id and name tables are indexed by GgufKind, which is the variant index, so
 * variant, enum and both tables must change together. The conversions visit the variant and choose
 * a branch at compile time from the held type.
 */
#include "gguf/value.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"

namespace torvex {

std::uint32_t gguf_type_id(GgufKind kind) {
  // Slot i is the on-disk id of kind i. The two orders part after I32: U64 is kind 6 but id 10,
  // F32 is kind 8 but id 6.
  static constexpr std::uint32_t ids[] = {kGgufU8,  kGgufI8,  kGgufU16, kGgufI16, kGgufU32,
                                          kGgufI32, kGgufU64, kGgufI64, kGgufF32, kGgufF64,
                                          kGgufBool, kGgufStr, kGgufArr};
  return ids[static_cast<std::size_t>(kind)];
}

const char* gguf_kind_name(GgufKind kind) {
  static constexpr const char* names[] = {"U8",  "I8",  "U16", "I16", "U32",  "I32", "U64",
                                          "I64", "F32", "F64", "Bool", "Str", "Arr"};
  return names[static_cast<std::size_t>(kind)];
}

std::optional<std::uint64_t> gguf_value_as_u64(const GgufValue& value) {
  return std::visit(
      [](const auto& x) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
          return x;
        } else if constexpr (std::is_integral_v<T>) {
          if (x < 0) return std::nullopt;
          return static_cast<std::uint64_t>(x);
        } else {
          return std::nullopt;
        }
      },
      value.v);
}

std::optional<float> gguf_value_as_f32(const GgufValue& value) {
  return std::visit(
      [](const auto& x) -> std::optional<float> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0f : 0.0f;
        } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
          // Above 2^24 an f32 can't hold every integer, so 16777217 gives 16777216.
          return static_cast<float>(x);
        } else if constexpr (std::is_integral_v<T>) {
          if (x < 0) return std::nullopt;
          return static_cast<float>(x);
        } else if constexpr (std::is_floating_point_v<T>) {
          // Floats get no sign test: F32(-1.5) stays -1.5, while I32(-1) gives none.
          return static_cast<float>(x);
        } else {
          return std::nullopt;
        }
      },
      value.v);
}

namespace {

// Shortest text that reads back to the same value, with ".0" on whole numbers.
template <class F>
void append_float(std::string& out, F x) {
  std::string s = fmt::format("{}", x);
  // Text with an exponent already reads as a float, and the isfinite test keeps inf and nan from
  // becoming inf.0 and nan.0.
  if (std::isfinite(x) && s.find_first_of(".e") == std::string::npos) s += ".0";
  out += s;
}

void append_debug(std::string& out, const GgufValue& value) {
  out += gguf_kind_name(value.kind());
  out += '(';
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Bool also counts as integral, so this test must come first or true would print as 1.
        if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_integral_v<T>) {
          out += fmt::format("{}", static_cast<std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>(x));
        } else if constexpr (std::is_floating_point_v<T>) {
          append_float(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += quoted(x);
        } else {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out += ", ";
            // Recursion gives nested elements their own kind name; stack use grows with the
            // nesting.
            append_debug(out, x[i]);
          }
          out += ']';
        }
      },
      value.v);
  out += ')';
}

}  // namespace

std::string gguf_value_debug(const GgufValue& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

}  // namespace torvex

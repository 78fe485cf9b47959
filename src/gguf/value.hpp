// One GGUF metadata value and its two numeric readings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/core.h>

namespace torvex {

// The variant order (U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, Bool,
// Str, Arr) is the order of GgufKind; it differs from the on-disk type ids.
enum class GgufKind : std::uint8_t { U8, I8, U16, I16, U32, I32, U64, I64, F32, F64, Bool, Str, Arr };

// On-disk value type ids.
enum GgufTypeId : std::uint32_t {
  kGgufU8 = 0, kGgufI8 = 1, kGgufU16 = 2, kGgufI16 = 3, kGgufU32 = 4, kGgufI32 = 5, kGgufF32 = 6,
  kGgufBool = 7, kGgufStr = 8, kGgufArr = 9, kGgufU64 = 10, kGgufI64 = 11, kGgufF64 = 12,
};

struct GgufValue;
using GgufArray = std::vector<GgufValue>;

// A metadata value. Build one with the typed constructors (GgufValue::u32(5),
// GgufValue::str("qwen35"), GgufValue::arr(...)); all elements of an array
// have the same kind.
struct GgufValue {
  std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t,
               std::uint64_t, std::int64_t, float, double, bool, std::string, GgufArray>
      v;

  GgufKind kind() const { return static_cast<GgufKind>(v.index()); }
  // The text of a Str, else null.
  const std::string* str() const { return std::get_if<std::string>(&v); }
  // The elements of an Arr, else null.
  const GgufArray* arr() const { return std::get_if<GgufArray>(&v); }

  static GgufValue u8(std::uint8_t x) { return make<std::uint8_t>(std::move(x)); }
  static GgufValue i8(std::int8_t x) { return make<std::int8_t>(std::move(x)); }
  static GgufValue u16(std::uint16_t x) { return make<std::uint16_t>(std::move(x)); }
  static GgufValue i16(std::int16_t x) { return make<std::int16_t>(std::move(x)); }
  static GgufValue u32(std::uint32_t x) { return make<std::uint32_t>(std::move(x)); }
  static GgufValue i32(std::int32_t x) { return make<std::int32_t>(std::move(x)); }
  static GgufValue u64(std::uint64_t x) { return make<std::uint64_t>(std::move(x)); }
  static GgufValue i64(std::int64_t x) { return make<std::int64_t>(std::move(x)); }
  static GgufValue f32(float x) { return make<float>(std::move(x)); }
  static GgufValue f64(double x) { return make<double>(std::move(x)); }
  static GgufValue boolean(bool x) { return make<bool>(std::move(x)); }
  static GgufValue str(std::string x) { return make<std::string>(std::move(x)); }
  static GgufValue arr(GgufArray x) { return make<GgufArray>(std::move(x)); }

  bool operator==(const GgufValue&) const = default;

 private:
  template <class T>
  static GgufValue make(T x) {
    GgufValue r;
    r.v.template emplace<T>(std::move(x));
    return r;
  }
};

// The on-disk type id of a kind.
std::uint32_t gguf_type_id(GgufKind kind);
// Name of a kind as in the diagnostic form ("U32", "Arr").
const char* gguf_kind_name(GgufKind kind);

// Unsigned integers and Bool as they are, signed integers when not negative;
// floats, strings and arrays give none.
std::optional<std::uint64_t> gguf_value_as_u64(const GgufValue& value);
// Numbers (signed only when not negative) and Bool as the nearest f32;
// strings and arrays give none.
std::optional<float> gguf_value_as_f32(const GgufValue& value);

// Diagnostic form: U32(128), Bool(true), Str("a\"b"), Arr([U8(1), U8(2)]).
std::string gguf_value_debug(const GgufValue& value);

}  // namespace torvex

template <>
struct fmt::formatter<torvex::GgufValue> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const torvex::GgufValue& v, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", torvex::gguf_value_debug(v));
  }
};

// JSON values, reader and writers.
//
// One reader serves two value flavours that differ only in how objects keep
// their members:
//   OrderedJson  members stay in insertion (reading) order; written back with
//                ", " and ": " (tool schemas, tool-call arguments, prompts).
//   JsonValue    members are kept sorted by key in byte order; written as
//                compact JSON without spaces (server bodies, files, the
//                general reader).
// Reading accepts one value surrounded by white space, at most 127 nested
// levels; a repeated key keeps its first position and its last value.
// Errors read "<message> at line L column C".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace torvex {

enum class JsonType : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A JSON number: a non-negative integer, a negative integer, or a float
// (anything written with a fraction or exponent, -0, integers beyond 64 bits).
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative (always < 0)
  double f = 0;         // Float

  static JsonNumber from_u64(std::uint64_t v) { return {Kind::Unsigned, v, 0, 0}; }
  // Negative for values below 0, Unsigned otherwise.
  static JsonNumber from_i64(std::int64_t v) {
    return v < 0 ? JsonNumber{Kind::Negative, 0, v, 0} : from_u64(static_cast<std::uint64_t>(v));
  }
  static JsonNumber from_f64(double v) { return {Kind::Float, 0, 0, v}; }

  bool is_integer() const { return kind != Kind::Float; }
  double as_f64() const;
  // The value as an integer of the type when it is an integer that fits.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  bool operator==(const JsonNumber& o) const;
};

enum class JsonOrder : std::uint8_t { Insertion, Sorted };

template <JsonOrder Order>
class BasicJson {
 public:
  using Array = std::vector<BasicJson>;
  using Member = std::pair<std::string, BasicJson>;
  using Object = std::vector<Member>;

  BasicJson() = default;
  BasicJson(std::nullptr_t) {}
  BasicJson(bool b) : v_(b) {}
  BasicJson(int v) : v_(JsonNumber::from_i64(v)) {}
  BasicJson(long v) : v_(JsonNumber::from_i64(v)) {}
  BasicJson(long long v) : v_(JsonNumber::from_i64(v)) {}
  BasicJson(unsigned v) : v_(JsonNumber::from_u64(v)) {}
  BasicJson(unsigned long v) : v_(JsonNumber::from_u64(v)) {}
  BasicJson(unsigned long long v) : v_(JsonNumber::from_u64(v)) {}
  BasicJson(double v) : v_(JsonNumber::from_f64(v)) {}
  BasicJson(JsonNumber n) : v_(n) {}
  BasicJson(const char* s) : v_(std::string(s)) {}
  BasicJson(std::string_view s) : v_(std::string(s)) {}
  BasicJson(std::string s) : v_(std::move(s)) {}
  BasicJson(Array a) : v_(std::move(a)) {}

  static BasicJson array() { return BasicJson(Array{}); }
  static BasicJson object() {
    BasicJson j;
    j.v_ = Object{};
    return j;
  }

  JsonType type() const { return static_cast<JsonType>(v_.index()); }
  bool is_null() const { return type() == JsonType::Null; }
  bool is_bool() const { return type() == JsonType::Bool; }
  bool is_number() const { return type() == JsonType::Number; }
  bool is_string() const { return type() == JsonType::String; }
  bool is_array() const { return type() == JsonType::Array; }
  bool is_object() const { return type() == JsonType::Object; }

  // Typed views; None / nullptr when the value is of another type.
  std::optional<bool> as_bool() const;
  const JsonNumber* as_number() const { return std::get_if<JsonNumber>(&v_); }
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  std::optional<double> as_f64() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }

  // The member's value, or nullptr when this is no object or lacks the key.
  const BasicJson* find(std::string_view key) const;
  // Sets a member (this must be an object; a null value becomes one): an
  // existing key gets the new value in place, a new key is added (at the end
  // for insertion order, at its sorted place otherwise).
  BasicJson& set(std::string key, BasicJson value);
  // Appends an element (this must be an array; a null value becomes one).
  BasicJson& push_back(BasicJson value);
  // Elements of an array or members of an object; 0 otherwise.
  std::size_t size() const;

  bool operator==(const BasicJson& o) const { return v_ == o.v_; }

 private:
  template <JsonOrder>
  friend class BasicJson;
  friend struct JsonBuild;
  std::variant<std::monostate, bool, JsonNumber, std::string, Array, Object> v_;
};

extern template class BasicJson<JsonOrder::Insertion>;
extern template class BasicJson<JsonOrder::Sorted>;

using OrderedJson = BasicJson<JsonOrder::Insertion>;
using JsonValue = BasicJson<JsonOrder::Sorted>;

// ---- OrderedJson operations -------------------------------------------------

// Reads one JSON value (white space around it allowed). String contents must
// be valid UTF-8 in both forms.
Result<OrderedJson> json_parse_text(std::string_view text);
Result<OrderedJson> json_parse_bytes(std::span<const std::uint8_t> bytes);
// json_parse_text, except that a second member `key` of the outer object
// fails with "duplicate field `{key}`" and the position.
Result<OrderedJson> json_parse_text_unique(std::string_view text, std::string_view key);
// The member's value, or the shared null when `value` is no object or has no
// member `key`.
const OrderedJson& json_get(const OrderedJson& value, std::string_view key);
// Appends the compact form: arrays "[1, 2]", objects {"a": 1, "b": null}.
void json_write(const OrderedJson& value, std::string& out);
std::string json_write(const OrderedJson& value);
// The text of a value inside prompt prose: None, True/False, numbers,
// strings unquoted; arrays and objects in their json_write form.
std::string json_prompt_text(const OrderedJson& value);
OrderedJson json_clone(const OrderedJson& value);
// Number text of OrderedJson: integers in full, floats with six significant
// digits in the shorter of fixed and exponent form (1e-05, 2.5e+06, 0.5).
std::string json_number_text(const JsonNumber& n);
// A string in double quotes with the escapes of the writers.
void json_write_string(std::string_view s, std::string& out);

// ---- JsonValue (sorted members) operations ----------------------------------

// The general reader: same grammar, limits and messages as json_parse_text.
Result<JsonValue> json_read(std::string_view text);
// Compact text without spaces; floats in the shortest form that reads back
// to the same double (a whole value keeps ".0": 100.0, 1e20, 1.5e-7),
// non-finite floats as null.
void json_write_compact(const JsonValue& value, std::string& out);
std::string json_compact(const JsonValue& value);
// Indented text: one member or element per line, two blanks per level,
// ": " after keys, empty containers as {} and [], no final newline.
std::string json_indented(const JsonValue& value);
// The same layout and number texts with the members in their given order.
std::string json_indented(const OrderedJson& value);
// Shortest round-trip text of a double as the compact writer writes it.
std::string json_shortest_float_text(double x);

}  // namespace torvex

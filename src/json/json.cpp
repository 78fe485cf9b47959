/*
 * Turns JSON text into value trees and value trees back into text. A single-pass recursive reader
 * walks the input with one index and builds an insertion-ordered tree; the sorted flavour is made
 * from that tree afterwards by moving its contents and sorting the members of each object. A parse
 * step that fails stores an error with its position and returns false, and the callers pass that
 * false up to the document level, where the stored error becomes the result. Lookup and insertion
 * in sorted objects use binary search, so they depend on the members staying in byte order. Two
 * families of writers share the string escaping but format floats differently: one gives six
 * significant digits, the other the shortest text that reads back to the same double.
 */
#include "json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace torvex {

// ---- JsonNumber -------------------------------------------------------------

double JsonNumber::as_f64() const {
  // Integers above 2^53 in size may be rounded here, since a double has 53 bits of precision.
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(u);
    case Kind::Negative: return static_cast<double>(i);
    case Kind::Float: return f;
  }
  return 0;
}

// Goes by the stored kind, not by the numeric value: a float such as 3.0 gives no integer even
// though it is whole, and a negative integer gives none either.
std::optional<std::uint64_t> JsonNumber::as_u64() const {
  if (kind == Kind::Unsigned) return u;
  return std::nullopt;
}

std::optional<std::int64_t> JsonNumber::as_i64() const {
  if (kind == Kind::Negative) return i;
  // Unsigned holds values up to 2^64-1, so the upper half has no signed form: 9223372036854775807
  // converts, 9223372036854775808 gives nullopt.
  if (kind == Kind::Unsigned && u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  return std::nullopt;
}

// Numbers of different kinds are unequal even when their values agree, so 1 and 1.0 differ, and so
// do 0 (Unsigned) and -0 (Float). Two floats follow the double comparison, under which NaN does
// not equal itself.
bool JsonNumber::operator==(const JsonNumber& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Unsigned: return u == o.u;
    case Kind::Negative: return i == o.i;
    case Kind::Float: return f == o.f;
  }
  return false;
}

// ---- BasicJson ----------------------------------------------------------------

template <JsonOrder O>
std::optional<bool> BasicJson<O>::as_bool() const {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

template <JsonOrder O>
std::optional<std::uint64_t> BasicJson<O>::as_u64() const {
  if (auto* n = as_number()) return n->as_u64();
  return std::nullopt;
}

template <JsonOrder O>
std::optional<std::int64_t> BasicJson<O>::as_i64() const {
  if (auto* n = as_number()) return n->as_i64();
  return std::nullopt;
}

template <JsonOrder O>
std::optional<double> BasicJson<O>::as_f64() const {
  if (auto* n = as_number()) return n->as_f64();
  return std::nullopt;
}

namespace {

// Compares a member with a bare key, so that lower_bound can search without building a Member for
// the key.
template <class Member>
bool member_less(const Member& m, std::string_view key) {
  return std::string_view(m.first) < key;
}

}  // namespace

// The pointer leads into this value's own vector, so adding members to the object can leave it
// dangling.
template <JsonOrder O>
const BasicJson<O>* BasicJson<O>::find(std::string_view key) const {
  const Object* obj = as_object();
  if (!obj) return nullptr;
  if constexpr (O == JsonOrder::Sorted) {
    auto it = std::lower_bound(obj->begin(), obj->end(), key, member_less<Member>);
    // lower_bound yields the first member not less than the key, which may be a larger key or the
    // end; both have to be ruled out before it counts as found.
    if (it != obj->end() && it->first == key) return &it->second;
  } else {
    for (const Member& m : *obj)
      if (m.first == key) return &m.second;
  }
  return nullptr;
}

// The returned reference points into the member vector and may dangle after the next insertion. A
// value that is neither null nor an object makes std::get throw std::bad_variant_access.
template <JsonOrder O>
BasicJson<O>& BasicJson<O>::set(std::string key, BasicJson value) {
  if (is_null()) v_ = Object{};
  Object& obj = std::get<Object>(v_);
  if constexpr (O == JsonOrder::Sorted) {
    // The search looks at the key through a view, so the key may be moved from only after it.
    // Inserting at the found place keeps the order that find relies on: "b" set into {a, c} lands
    // between the two.
    auto it = std::lower_bound(obj.begin(), obj.end(), std::string_view(key), member_less<Member>);
    if (it != obj.end() && it->first == key) {
      it->second = std::move(value);
      return it->second;
    }
    it = obj.insert(it, Member{std::move(key), std::move(value)});
    return it->second;
  } else {
    for (Member& m : obj)
      if (m.first == key) {
        m.second = std::move(value);
        return m.second;
      }
    obj.emplace_back(std::move(key), std::move(value));
    return obj.back().second;
  }
}

// As with set, the returned reference can be invalidated by the next append, and a value of
// another type, except null, makes std::get throw.
template <JsonOrder O>
BasicJson<O>& BasicJson<O>::push_back(BasicJson value) {
  if (is_null()) v_ = Array{};
  Array& arr = std::get<Array>(v_);
  arr.push_back(std::move(value));
  return arr.back();
}

template <JsonOrder O>
std::size_t BasicJson<O>::size() const {
  if (auto* a = as_array()) return a->size();
  if (auto* o = as_object()) return o->size();
  return 0;
}

// The header declares these two instantiations extern, so the member functions defined here reach
// other translation units through these lines. A further order would need its own line here and in
// the header.
template class BasicJson<JsonOrder::Insertion>;
template class BasicJson<JsonOrder::Sorted>;

// Gives the reader direct access to the storage of the values it builds.
struct JsonBuild {
  // Works for both flavours: the reader fills OrderedJson storage through it, and sorted_copy
  // takes from one flavour and assigns to the other.
  template <JsonOrder O>
  static auto& storage(BasicJson<O>& j) {
    return j.v_;
  }
};

// ---- Reader -----------------------------------------------------------------

namespace {

// Builds insertion-ordered values; a sorted copy is made afterwards for the
// general reader, so both flavours share this one grammar.
class Reader {
 public:
  // Keeps views of the text and the key, so both must outlive the reader. The finished tree owns
  // its strings and does not refer to the text.
  explicit Reader(std::string_view s, std::string_view unique_key = {}) : s_(s), unique_key_(unique_key) {}

  Result<OrderedJson> read_document() {
    OrderedJson value;
    // Dereferencing error_ relies on a rule of the parse functions: whoever returns false has
    // stored an error first. A new failure path must go through fail_here or fail_peek.
    if (!parse_value(value)) return std::unexpected(std::move(*error_));
    skip_ws();
    if (i_ < s_.size()) return std::unexpected(peek_error("trailing characters"));
    return value;
  }

 private:
  std::string_view s_;
  std::string_view unique_key_;  // a member of the outer object that may not repeat (empty: none)
  std::size_t i_ = 0;
  // Starts one above the permitted nesting, because parse_nested decrements before it tests for
  // zero: the first bracket leaves 127, the 127th leaves 1, and the 128th reaches 0 and fails.
  int remaining_depth_ = 128;
  std::optional<Error> error_;
  std::string scratch_;

  Error error_at(std::string_view message, std::size_t index) const {
    std::string_view before = s_.substr(0, index);
    std::size_t line_start = before.rfind('\n');
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    std::size_t line = 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + line_start, '\n'));
    return Error(fmt::format("{} at line {} column {}", message, line, index - line_start));
  }
  // Position after the bytes consumed so far.
  Error here_error(std::string_view message) const { return error_at(message, i_); }
  // Position of the byte being looked at (one past what was consumed).
  Error peek_error(std::string_view message) const { return error_at(message, std::min(s_.size(), i_ + 1)); }

  // Returns false so that a caller can store the error and leave in a single return statement.
  bool fail_here(std::string_view m) {
    error_ = here_error(m);
    return false;
  }
  bool fail_peek(std::string_view m) {
    error_ = peek_error(m);
    return false;
  }

  bool at_end() const { return i_ >= s_.size(); }
  // The 0 at the end is neither a digit, a sign, a point nor an exponent letter, so the number
  // loops stop there without a bounds check. A real zero byte looks the same, which is why at_end
  // is asked where the end has its own message.
  unsigned char peek_or_null() const { return at_end() ? 0 : static_cast<unsigned char>(s_[i_]); }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r')
        ++i_;
      else
        break;
    }
  }

  // Consumes a byte before comparing it, so the error position includes the mismatched byte: "nux"
  // is reported at column 3.
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (at_end()) return fail_here("EOF while parsing a value");
      char c = s_[i_++];
      if (c != expected) return fail_here("expected ident");
    }
    return true;
  }

  // A list or object one level deeper, after its opening bracket.
  template <class Container, class Storage>
  bool parse_nested(Storage& v, bool (Reader::*parse)(Container&)) {
    if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
    ++i_;
    Container c;
    if (!(this->*parse)(c)) return false;
    // Restored only on success; after a failure the whole read is abandoned, so the counter no
    // longer matters.
    ++remaining_depth_;
    v = std::move(c);
    return true;
  }

  bool parse_value(OrderedJson& out) {
    skip_ws();
    if (at_end()) return fail_peek("EOF while parsing a value");
    auto& v = JsonBuild::storage(out);
    switch (s_[i_]) {
      case 'n':
        ++i_;
        // The first letter chose the case and is already consumed, so just the rest of the word is
        // compared.
        if (!parse_ident("ull")) return false;
        v = std::monostate{};
        return true;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        v = true;
        return true;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        v = false;
        return true;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        JsonNumber n;
        if (!parse_number(n)) return false;
        v = n;
        return true;
      }
      case '"': {
        ++i_;
        std::string str;
        if (!parse_string(str)) return false;
        v = std::move(str);
        return true;
      }
      case '[': return parse_nested<OrderedJson::Array>(v, &Reader::parse_array);
      case '{': return parse_nested<OrderedJson::Object>(v, &Reader::parse_object);
      default:
        return fail_peek("expected value");
    }
  }

  // Three outcomes are needed because a closing bracket ends the container successfully while a
  // failure ends it with an error stored; both parsers turn this into their result with next ==
  // Next::closed.
  enum class Next { member, closed, failed };
  Next refuse(std::string_view m) {
    fail_peek(m);
    return Next::failed;
  }

  // Reads what stands before the next member of a list or object: the
  // closing bracket, or a comma (none before the first member); a comma
  // right before the closing bracket is refused.
  Next next_member(char close, bool& first, std::string_view eof_message, std::string_view expected) {
    skip_ws();
    if (at_end()) return refuse(eof_message);
    char c = s_[i_];
    if (c == close) {
      ++i_;
      return Next::closed;
    }
    // A comma before the first member is left unconsumed, so for "[,1]" the caller sees it where a
    // value should start and reports "expected value"; in an object it becomes "key must be a
    // string".
    if (c == ',' && !first) {
      ++i_;
      skip_ws();
    } else if (first) {
      first = false;
    } else {
      return refuse(expected);
    }
    if (at_end()) return refuse("EOF while parsing a value");
    if (s_[i_] == close) return refuse("trailing comma");
    return Next::member;
  }

  bool parse_array(OrderedJson::Array& arr) {
    bool first = true;
    for (;;) {
      Next next = next_member(']', first, "EOF while parsing a list", "expected `,` or `]`");
      if (next != Next::member) return next == Next::closed;
      // The element is added as null and then parsed in place. The reference from back() stays
      // good during the recursion because nested containers are built in vectors of their own.
      arr.emplace_back();
      if (!parse_value(arr.back())) return false;
    }
  }

  bool parse_object(OrderedJson::Object& obj) {
    // Position of each key while the object is read (built once the object
    // is large enough that scanning would cost); dropped afterwards.
    constexpr std::size_t scan_limit = 8;
    // Stays empty for objects of up to eight distinct keys, which are handled by scanning alone.
    std::unordered_map<std::string, std::size_t> index;
    bool first = true;
    for (;;) {
      Next next = next_member('}', first, "EOF while parsing an object", "expected `,` or `}`");
      if (next != Next::member) return next == Next::closed;
      if (s_[i_] != '"') return fail_peek("key must be a string");
      ++i_;
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (at_end()) return fail_peek("EOF while parsing an object");
      if (s_[i_] != ':') return fail_peek("expected `:`");
      ++i_;
      // The outermost bracket took the depth from 128 to 127, so this is true just for an object
      // that is the document itself. An object inside a top-level array has 126 here and is exempt
      // from the unique key rule.
      const bool outer = remaining_depth_ == 127;
      OrderedJson value;
      if (!parse_value(value)) return false;
      // Runs after the second value was read, so a syntax error inside that value is reported
      // first, and the duplicate error points just past the value. The key is compared after its
      // escapes were decoded.
      if (outer && !unique_key_.empty() && key == unique_key_ &&
          std::any_of(obj.begin(), obj.end(), [&](const auto& m) { return m.first == key; }))
        return fail_here(fmt::format("duplicate field `{}`", key));
      // A repeated key keeps its first position and takes the new value.
      if (obj.size() < scan_limit) {
        auto it = std::find_if(obj.begin(), obj.end(), [&](const auto& m) { return m.first == key; });
        if (it != obj.end()) {
          it->second = std::move(value);
          continue;
        }
      } else {
        // Happens once, when the object holds eight members and a further one arrives. Positions
        // stay correct from then on because members are appended or overwritten, not removed or
        // moved.
        if (index.empty())
          for (std::size_t k = 0; k < obj.size(); ++k) index.emplace(obj[k].first, k);
        // The key is copied into the index because the original is still needed for the member
        // below. obj.size() is the position that member will get if the key is new.
        auto [it, inserted] = index.try_emplace(key, obj.size());
        if (!inserted) {
          obj[it->second].second = std::move(value);
          continue;
        }
      }
      obj.emplace_back(std::move(key), std::move(value));
    }
  }

  static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool decode_hex_escape(std::uint32_t& out) {
    // The index never exceeds the text size here, so the unsigned subtraction cannot wrap. A
    // cut-off escape moves the index to the end, and the error is reported there.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return fail_here("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(static_cast<unsigned char>(s_[i_ + k]));
      // A bad digit is noted and the loop goes on, so that all four bytes are consumed and the
      // error column falls after the escape instead of inside it.
      if (h < 0) ok = false;
      n = (n << 4) | static_cast<std::uint32_t>(h & 0xf);
    }
    i_ += 4;
    if (!ok) return fail_here("invalid escape");
    out = n;
    return true;
  }

  bool parse_escape(std::string& out) {
    if (at_end()) return fail_here("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail_here("invalid escape");
    }
    std::uint32_t n = 0;
    if (!decode_hex_escape(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    // Outside the surrogate range the four digits are already a complete code point.
    if (n < 0xD800 || n > 0xDBFF) {
      utf8_append(out, n);
      return true;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char want : {'\\', 'u'}) {
      if (at_end()) return fail_here("EOF while parsing a string");
      bool match = s_[i_] == want;
      ++i_;
      if (!match) return fail_here("unexpected end of hex escape");
    }
    std::uint32_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
    // Each half carries ten bits. For D83D and DE00: 0x3D shifted left by 10 is 0xF400, plus 0x200
    // gives 0xF600, plus 0x10000 gives U+1F600.
    utf8_append(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // After the opening quote; leaves the index after the closing quote.
  bool parse_string(std::string& out) {
    // Marks the first byte not yet copied. Plain stretches are appended in one piece at the next
    // escape or at the closing quote, and an escape moves the mark behind itself.
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (at_end()) return fail_here("EOF while parsing a string");
      char c = s_[i_];
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        // Checks the whole decoded string at once, so invalid bytes are reported just past the
        // closing quote and not where they stand. Callers must pass an empty string, since earlier
        // content would be checked too.
        if (!utf8_valid(out)) return fail_here("invalid unicode code point");
        return true;
      }
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        if (!parse_escape(out)) return false;
        start = i_;
        continue;
      }
      ++i_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // At '-' or a digit. Checks the grammar, then converts the whole text.
  bool parse_number(JsonNumber& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (at_end()) return fail_here("EOF while parsing a value");
    unsigned char c = static_cast<unsigned char>(s_[i_++]);
    if (c == '0') {
      // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused.
      if (is_digit(peek_or_null())) return fail_peek("invalid number");
    } else if (is_digit(c)) {
      while (is_digit(peek_or_null())) ++i_;
    } else {
      return fail_here("invalid number");
    }
    // Remembered before any fraction or exponent is read, so the digits between the sign and this
    // point can be converted as an integer.
    const std::size_t int_end = i_;
    bool is_float = false;
    if (peek_or_null() == '.') {
      is_float = true;
      ++i_;
      std::size_t digits = 0;
      while (is_digit(peek_or_null())) ++i_, ++digits;
      if (digits == 0) return fail_peek(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
      is_float = true;
      ++i_;
      if (peek_or_null() == '+' || peek_or_null() == '-') ++i_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!is_digit(static_cast<unsigned char>(s_[i_++]))) return fail_here("invalid number");
      while (is_digit(peek_or_null())) ++i_;
    }
    std::string_view text = s_.substr(start, i_ - start);
    std::string_view digits = s_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
    if (!is_float) {
      std::uint64_t mag = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
      if (r.ec == std::errc{}) {
        if (!negative) {
          out = JsonNumber::from_u64(mag);
          return true;
        }
        // The magnitude is read without its sign so that the lowest value fits: for
        // -9223372036854775808 it is 2^63, and 0 - 2^63 wraps to the same bits, which are
        // INT64_MIN as signed. A magnitude of 0 is left out because an integer cannot hold -0, and
        // the Negative kind promises a value below zero.
        if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
          out = JsonNumber{JsonNumber::Kind::Negative, 0, static_cast<std::int64_t>(0 - mag), 0};
          return true;
        }
      }
      // -0 and integers beyond 64 bits read as floats.
    }
    double value = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars gives the same code for too large and too small and leaves the value unset, so
    // the text itself decides: 1e400 has magnitude 400 and fails, 1e-400 has -400 and becomes zero
    // with its sign kept.
    if (r.ec == std::errc::result_out_of_range) {
      if (decimal_magnitude(text) > 0) return fail_here("number out of range");
      value = negative ? -0.0 : 0.0;  // below the smallest float
    } else if (r.ec != std::errc{}) {
      return fail_here("invalid number");
    }
    if (!std::isfinite(value)) return fail_here("bad number");
    out = JsonNumber::from_f64(value);
    return true;
  }

  // Decimal exponent of the leading significant digit (about log10 |x|);
  // only its sign matters, to tell overflow from underflow.
  static long long decimal_magnitude(std::string_view text) {
    // Expects text that passed the number grammar, so a digit is sure to follow an exponent letter
    // and its sign. Two traces: "123e400" has three integer digits, giving 2 + 400 = 402;
    // "0.001e-400" has two zeros after the point, giving -3 - 400 = -403.
    std::size_t k = 0;
    if (k < text.size() && text[k] == '-') ++k;
    long long mag = 0;
    bool seen_nonzero = false;
    long long int_digits = 0;
    for (; k < text.size() && is_digit(static_cast<unsigned char>(text[k])); ++k) {
      if (text[k] != '0') seen_nonzero = true;
      if (seen_nonzero) ++int_digits;
    }
    if (seen_nonzero) {
      mag = int_digits - 1;
    } else if (k < text.size() && text[k] == '.') {
      ++k;
      long long zeros = 0;
      while (k < text.size() && text[k] == '0') ++k, ++zeros;
      mag = -(zeros + 1);
    }
    while (k < text.size() && text[k] != 'e' && text[k] != 'E') ++k;
    if (k < text.size()) {
      ++k;
      bool neg_exp = false;
      if (text[k] == '+' || text[k] == '-') neg_exp = text[k++] == '-';
      long long e = 0;
      // The cap keeps a very long exponent from overflowing the accumulator; the sign of the
      // result is what counts, not its size.
      for (; k < text.size(); ++k) e = std::min<long long>(e * 10 + (text[k] - '0'), 1'000'000'000'000LL);
      mag += neg_exp ? -e : e;
    }
    return mag;
  }
};

// Declared ahead because it and sorted_members call each other for nested objects.
JsonValue sorted_copy(OrderedJson&& v);

JsonValue::Object sorted_members(OrderedJson::Object&& obj) {
  JsonValue::Object out;
  out.reserve(obj.size());
  for (auto& m : obj) out.emplace_back(std::move(m.first), sorted_copy(std::move(m.second)));
  // Orders keys by unsigned byte values, the same order that the binary search in find and set
  // assumes. The reader leaves no repeated keys in an object, so it does not matter that std::sort
  // may reorder equal elements.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Strings are moved, not copied, so the source tree is used up by the call. Containers are rebuilt
// because the two flavours have different element types.
JsonValue sorted_copy(OrderedJson&& v) {
  JsonValue out;
  auto& src = JsonBuild::storage(v);
  auto& dst = JsonBuild::storage(out);
  switch (v.type()) {
    case JsonType::Null: break;
    case JsonType::Bool: dst = std::get<bool>(src); break;
    case JsonType::Number: dst = std::get<JsonNumber>(src); break;
    case JsonType::String: dst = std::move(std::get<std::string>(src)); break;
    case JsonType::Array: {
      JsonValue::Array arr;
      auto& a = std::get<OrderedJson::Array>(src);
      arr.reserve(a.size());
      for (auto& e : a) arr.push_back(sorted_copy(std::move(e)));
      dst = std::move(arr);
      break;
    }
    case JsonType::Object: dst = sorted_members(std::move(std::get<OrderedJson::Object>(src))); break;
  }
  return out;
}

}  // namespace

Result<OrderedJson> json_parse_text(std::string_view text) { return Reader(text).read_document(); }

Result<OrderedJson> json_parse_text_unique(std::string_view text, std::string_view key) {
  return Reader(text, key).read_document();
}

Result<OrderedJson> json_parse_bytes(std::span<const std::uint8_t> bytes) {
  return Reader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).read_document();
}

Result<JsonValue> json_read(std::string_view text) {
  OrderedJson v = TRY(Reader(text).read_document());
  return sorted_copy(std::move(v));
}

// ---- Writers ------------------------------------------------------------------

const OrderedJson& json_get(const OrderedJson& value, std::string_view key) {
  // Created on the first call and not destroyed, so the reference to it stays valid until the
  // program ends. A reference to a found member lives only as long as that member does.
  static const OrderedJson* const shared_null = new OrderedJson();
  const OrderedJson* found = value.find(key);
  return found ? *found : *shared_null;
}

void json_write_string(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet written; stretches without escapes are copied in one piece. Bytes
  // from 0x7F up pass through unchanged, so UTF-8 text is not turned into escapes.
  std::size_t run = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, k - run));
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xf];
    }
  }
  out.append(s.substr(run));
  out += '"';
}

namespace {

void strip_fraction_zeros(std::string& t) {
  // Without a point the trailing zeros belong to the integer: "100000" must not shrink to "1".
  if (t.find('.') == std::string::npos) return;
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
}

}  // namespace

std::string json_number_text(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: return fmt::format("{}", n.u);
    case JsonNumber::Kind::Negative: return fmt::format("{}", n.i);
    case JsonNumber::Kind::Float: break;
  }
  const double x = n.f;
  if (!std::isfinite(x)) return "null";
  if (x == 0) return std::signbit(x) ? "-0" : "0";
  // One digit before the point and five after make six significant digits. The exponent is taken
  // from this rounded text, not from the number, because rounding can raise it: 999999.7 becomes
  // 1.00000e+06, so it is written as 1e+06.
  std::string sci = fmt::format("{:.5e}", x);
  std::size_t e = sci.find('e');
  int exp10 = std::atoi(sci.c_str() + e + 1);
  if (exp10 < -4 || exp10 > 5) {
    std::string mant = sci.substr(0, e);
    strip_fraction_zeros(mant);
    return fmt::format("{}e{}{:02}", mant, exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
  }
  // The precision keeps six significant digits at any exponent from -4 to 5: 1234.5678 has
  // exponent 3 and gets two decimals, giving 1234.57, while 0.5 has -1 and gets six, giving
  // 0.500000 and then 0.5.
  std::string fixed = fmt::format("{:.{}f}", x, 5 - exp10);
  strip_fraction_zeros(fixed);
  return fixed;
}

namespace {

// Appends to one shared string through the recursion, so nested values need no temporary text of
// their own. The views are dereferenced unchecked because the case has already settled the type.
void write_ordered(const OrderedJson& v, std::string& out) {
  switch (v.type()) {
    case JsonType::Null: out += "null"; return;
    case JsonType::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case JsonType::Number: out += json_number_text(*v.as_number()); return;
    case JsonType::String: json_write_string(*v.as_string(), out); return;
    case JsonType::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        write_ordered(e, out);
      }
      out += ']';
      return;
    }
    case JsonType::Object: {
      out += '{';
      bool first = true;
      for (const auto& m : *v.as_object()) {
        if (!first) out += ", ";
        first = false;
        json_write_string(m.first, out);
        out += ": ";
        write_ordered(m.second, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void json_write(const OrderedJson& value, std::string& out) { write_ordered(value, out); }

std::string json_write(const OrderedJson& value) {
  std::string out;
  write_ordered(value, out);
  return out;
}

// The Python-style words apply to the outermost value alone: true gives True, but a list holding
// true and null gives [true, null].
std::string json_prompt_text(const OrderedJson& value) {
  switch (value.type()) {
    case JsonType::Null: return "None";
    case JsonType::Bool: return *value.as_bool() ? "True" : "False";
    case JsonType::Number: return json_number_text(*value.as_number());
    case JsonType::String: return *value.as_string();
    case JsonType::Array:
    case JsonType::Object: return json_write(value);
  }
  return {};
}

// A deep copy, since a value owns its strings, elements and members directly.
OrderedJson json_clone(const OrderedJson& value) { return value; }

std::string json_shortest_float_text(double x) {
  if (!std::isfinite(x)) return "null";
  std::string out;
  // The sign is taken off first, so the digit handling below sees positive numbers. signbit also
  // catches negative zero, which comes out as -0.0.
  if (std::signbit(x)) {
    out += '-';
    x = -x;
  }
  if (x == 0) return out + "0.0";
  // Shortest round-trip digits d1.d2d3...e±E, laid out like the common
  // "pretty" float form: fixed notation for 1e-5 <= |x| < 1e16.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // Goes through a std::string because atoi needs a terminating zero, which to_chars does not
  // write.
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= x < 10^kk
  const int k = kk - length;
  // Whole numbers whose digits end at or before the point: 100.0 has digits "1" and kk 3, so k is
  // 2 and the result is 1, 00 and .0. The added ".0" makes the text read back as a float and not
  // as an integer.
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Exponent form without padding or a plus sign: 1e20 has kk 21 and gives 1e20, and 1.5e-7 has
    // digits "15" and kk -6 and gives 1.5e-7.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += fmt::format("{}", kk - 1);
  }
  return out;
}

namespace {

void write_compact_number(const JsonNumber& n, std::string& out) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: fmt::format_to(std::back_inserter(out), "{}", n.u); return;
    case JsonNumber::Kind::Negative: fmt::format_to(std::back_inserter(out), "{}", n.i); return;
    case JsonNumber::Kind::Float: out += json_shortest_float_text(n.f); return;
  }
}

// The compact (indent 0) and indented layouts, members in the order the value
// keeps them (sorted for JsonValue, given for OrderedJson).
template <JsonOrder O>
void write_layout(const BasicJson<O>& v, std::string& out, int indent, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case JsonType::Null: out += "null"; return;
    case JsonType::Bool: out += *v.as_bool() ? "true" : "false"; return;
    case JsonType::Number: write_compact_number(*v.as_number(), out); return;
    case JsonType::String: json_write_string(*v.as_string(), out); return;
    case JsonType::Array: {
      const auto& arr = *v.as_array();
      out += '[';
      for (std::size_t k = 0; k < arr.size(); ++k) {
        if (k) out += ',';
        if (indent) newline(level + 1);
        write_layout(arr[k], out, indent, level + 1);
      }
      // Skipped for an empty container so that its brackets stay together. The closing bracket
      // returns to the level of the line that opened it.
      if (indent && !arr.empty()) newline(level);
      out += ']';
      return;
    }
    case JsonType::Object: {
      const auto& obj = *v.as_object();
      out += '{';
      for (std::size_t k = 0; k < obj.size(); ++k) {
        if (k) out += ',';
        if (indent) newline(level + 1);
        json_write_string(obj[k].first, out);
        out += indent ? ": " : ":";
        write_layout(obj[k].second, out, indent, level + 1);
      }
      if (indent && !obj.empty()) newline(level);
      out += '}';
      return;
    }
  }
}

}  // namespace

void json_write_compact(const JsonValue& value, std::string& out) { write_layout(value, out, 0, 0); }

std::string json_compact(const JsonValue& value) {
  std::string out;
  write_layout(value, out, 0, 0);
  return out;
}

std::string json_indented(const JsonValue& value) {
  std::string out;
  write_layout(value, out, 2, 0);
  return out;
}

std::string json_indented(const OrderedJson& value) {
  std::string out;
  write_layout(value, out, 2, 0);
  return out;
}

}  // namespace torvex

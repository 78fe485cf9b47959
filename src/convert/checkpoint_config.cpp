/*
 * Looks up settings in a parsed JSON configuration and encodes values as GGUF metadata. The
 * lookups chain: first_holding picks the member, json_integer or json_number turns it into an
 * optional value, and the caller then takes a default or, through required_integer, an error. The
 * GgufKvBuf methods turn a value into bytes and pass it with its type code to write_gguf_kv, along
 * with the buffer and pair count they share.
 */
#include "convert/checkpoint_config.hpp"

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/platform.hpp"

namespace torvex {

const OrderedJson* first_holding(std::initializer_list<const OrderedJson*> where, std::string_view key) {
  for (const OrderedJson* o : where) {
    if (o == nullptr || !o->is_object()) continue;
    // The first holder decides even when its value is of the wrong kind: a string in the section
    // hides a number at the top level, and the caller's conversion then yields nothing.
    if (const OrderedJson* v = o->find(key)) return v;
  }
  return nullptr;
}

std::optional<std::uint64_t> json_integer(const OrderedJson* v) {
  // A null pointer counts as no value, so the result of find or first_holding can be passed
  // straight in.
  if (v == nullptr) return std::nullopt;
  const JsonNumber* n = v->as_number();
  if (n == nullptr || n->kind != JsonNumber::Kind::Unsigned) return std::nullopt;
  return n->u;
}

std::optional<float> json_number(const OrderedJson* v) {
  if (v == nullptr) return std::nullopt;
  const JsonNumber* n = v->as_number();
  if (n == nullptr) return std::nullopt;
  return static_cast<float>(n->as_f64());
}

std::optional<std::int64_t> json_signed_integer(const OrderedJson& v) {
  const JsonNumber* n = v.as_number();
  if (n == nullptr || !n->is_integer()) return std::nullopt;
  return n->as_i64();
}

Result<OrderedJson> read_checkpoint_config(const std::string& path) {
  std::error_code ec;
  // The error_code overload returns false when the lookup fails, so a missing path goes on to
  // read_file, which reports it.
  if (std::filesystem::is_directory(path, ec)) return fail(io_error(EISDIR).context(fmt::format("read {}", path)));
  Result<std::string> text = read_file(path);
  if (!text) {
    // read_file already says "read {path}".
    return fail(std::move(text).error());
  }
  Result<OrderedJson> json = json_parse_text(*text);
  if (!json) return fail(std::move(json).error().context(fmt::format("parse {}", path)));
  return json;
}

Result<std::uint64_t> required_integer(std::initializer_list<const OrderedJson*> where, std::string_view key,
                                       const std::string& path) {
  auto v = json_integer(first_holding(where, key));
  if (!v) return fail("{}: missing integer key {}", path, key);
  return *v;
}

namespace {
template <class T>
std::vector<std::uint8_t> le(T v) {
  std::vector<std::uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &v, sizeof(T));
  return out;
}
}  // namespace

void GgufKvBuf::u32(std::string_view key, std::uint64_t v) {
  write_gguf_kv(bytes, pairs, key, 4, le(static_cast<std::uint32_t>(v)));
}
void GgufKvBuf::f32(std::string_view key, float v) { write_gguf_kv(bytes, pairs, key, 6, le(v)); }
void GgufKvBuf::boolean(std::string_view key, bool v) {
  write_gguf_kv(bytes, pairs, key, 7, std::vector<std::uint8_t>{static_cast<std::uint8_t>(v ? 1 : 0)});
}
void GgufKvBuf::str(std::string_view key, std::string_view v) {
  // The length goes first as 8 bytes and no terminator follows the text: "abc" takes 11 bytes.
  std::vector<std::uint8_t> b = le(static_cast<std::uint64_t>(v.size()));
  b.insert(b.end(), v.begin(), v.end());
  write_gguf_kv(bytes, pairs, key, 8, b);
}
// The value is the element type code (4 bytes), the count (8 bytes), then the elements: two
// entries make 4 + 8 + 2 * 4 = 20 bytes. An empty list still writes the first 12.
void GgufKvBuf::i32_array(std::string_view key, const std::vector<std::int32_t>& v) {
  std::vector<std::uint8_t> b = le(std::uint32_t{5});
  const auto n = le(static_cast<std::uint64_t>(v.size()));
  b.insert(b.end(), n.begin(), n.end());
  for (std::int32_t x : v) {
    const auto e = le(x);
    b.insert(b.end(), e.begin(), e.end());
  }
  write_gguf_kv(bytes, pairs, key, 9, b);
}
void GgufKvBuf::u32_array(std::string_view key, const std::vector<std::uint32_t>& v) {
  std::vector<std::uint8_t> b = le(std::uint32_t{4});
  const auto n = le(static_cast<std::uint64_t>(v.size()));
  b.insert(b.end(), n.begin(), n.end());
  for (std::uint32_t x : v) {
    const auto e = le(x);
    b.insert(b.end(), e.begin(), e.end());
  }
  write_gguf_kv(bytes, pairs, key, 9, b);
}

void set_arch_dflash(GgufKvBuf& kv) { kv.str("general.architecture", "dflash"); }
void set_arch_eagle3(GgufKvBuf& kv) { kv.str("general.architecture", "eagle3"); }

double file_mib(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return 0.0;
  return static_cast<double>(size) / 1048576.0;
}

}  // namespace torvex

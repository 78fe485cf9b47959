// Reading the settings of a checkpoint's "config.json": integers (JSON
// numbers written without fraction or exponent, not negative, within 64
// bits) and numbers looked up in one object or in a section before the top
// level, where the first object that holds the key decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gguf/writer.hpp"
#include "json/json.hpp"

namespace torvex {

// The value of `key` in the first of the objects that holds it (objects may
// be null or not objects: they hold nothing).
const OrderedJson* first_holding(std::initializer_list<const OrderedJson*> where, std::string_view key);
// The value as an integer / a number; none when it is another kind.
std::optional<std::uint64_t> json_integer(const OrderedJson* v);
std::optional<float> json_number(const OrderedJson* v);
// A JSON integer within the signed 64-bit range (negative allowed).
std::optional<std::int64_t> json_signed_integer(const OrderedJson& v);

// Reads and parses a configuration file: "read {path}" / "parse {path}".
Result<OrderedJson> read_checkpoint_config(const std::string& path);
// "{path}: missing integer key {key}" when absent or not an integer.
Result<std::uint64_t> required_integer(std::initializer_list<const OrderedJson*> where, std::string_view key,
                                       const std::string& path);

// Metadata helpers: UINT32 (low 32 bits), FLOAT32, BOOL, STRING, INT32 and
// UINT32 arrays.
struct GgufKvBuf {
  std::vector<std::uint8_t> bytes;
  std::uint64_t pairs = 0;
  void u32(std::string_view key, std::uint64_t v);
  void f32(std::string_view key, float v);
  void boolean(std::string_view key, bool v);
  void str(std::string_view key, std::string_view v);
  void i32_array(std::string_view key, const std::vector<std::int32_t>& v);
  void u32_array(std::string_view key, const std::vector<std::uint32_t>& v);
};

// The architecture name a converted file carries.
void set_arch_dflash(GgufKvBuf& kv);
void set_arch_eagle3(GgufKvBuf& kv);

// The output file's size in MiB for the summary line (0.0 when unreadable).
double file_mib(const std::string& path);

}  // namespace torvex

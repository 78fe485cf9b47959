// Test fixtures: tiny GGUF files written through the project's own writer.
//
//   fixture::TempDir dir;                         // removed with its content
//   std::string path = fixture::GgufBuilder()
//                          .kv("general.architecture", GgufValue::str("qwen35"))
//                          .kv("qwen35.block_count", GgufValue::u32(2))
//                          .f32_tensor("token_embd.weight", {4, 3}, values)
//                          .write_to(dir, "model.gguf");
//   GgufFile file = open_model_gguf(path).value();
//
// Helpers throw std::runtime_error when a file cannot be written (GoogleTest
// reports it as a failure of the running test). GgufBytes writes crafted,
// possibly invalid files byte by byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gguf/value.hpp"
#include "gguf/writer.hpp"
#include "quant/quant_type.hpp"

namespace torvex::fixture {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Sets (or with nullptr unsets) an environment variable for the life of the
// object, then restores the earlier state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// An array value of texts.
GgufValue texts(std::vector<std::string> items);

// The metadata pairs (in writing order) and tensors of one GGUF file.
struct GgufBuilder {
  std::vector<std::pair<std::string, GgufValue>> metadata;
  std::vector<WrittenTensor> tensors;

  GgufBuilder& kv(std::string key, GgufValue value);
  // A tensor with raw data bytes.
  GgufBuilder& tensor(std::string name, std::vector<std::uint64_t> dims, std::uint32_t ggml_type,
                      std::vector<std::uint8_t> data);
  // An F32 tensor; `values` holds the product of `dims` values.
  GgufBuilder& f32_tensor(std::string name, std::vector<std::uint64_t> dims, std::span<const float> values);
  // A tensor of an encoding with the exact byte length its dims need
  // (row_bytes of dims[0] times the other dims), every byte `fill`.
  GgufBuilder& filled_tensor(std::string name, std::vector<std::uint64_t> dims, QuantType type,
                             std::uint8_t fill = 0);

  // The key/value buffer and pair count as write_gguf_file takes them.
  std::pair<std::vector<std::uint8_t>, std::uint64_t> kv_buffer() const;
  // Writes the file through write_gguf_file; throws on failure.
  void write(const std::string& path) const;
  // Writes dir/name and returns its path.
  std::string write_to(const TempDir& dir, std::string_view name) const;
};

// Writes a split model: part i (1-based) is parts[i-1] plus "split.count"
// (U16, the number of parts) in front of its metadata, named
// "{prefix}-{i:05}-of-{n:05}.gguf". Returns the paths in part order.
std::vector<std::string> write_split_gguf(const TempDir& dir, std::string_view prefix,
                                          const std::vector<GgufBuilder>& parts);

// A model that asks for an n-gram table: "general.architecture" = arch and
// "{arch}.ple.heads_per_ngram" = U32 4.
GgufBuilder ple_model_builder(std::string_view arch = "gemma4");
// Writes an n-gram table file dir/name holding per_layer_token_embd.weight
// (F32, `dims`, values 0, 1, 2, ...). Returns its path.
std::string write_ple_table(const TempDir& dir, std::string_view name, std::vector<std::uint64_t> dims = {4, 2});

// Little-endian bytes of a hand-made GGUF image.
struct GgufBytes {
  std::vector<std::uint8_t> bytes;

  GgufBytes& raw(std::string_view s);
  GgufBytes& u8(std::uint8_t x);
  GgufBytes& u32(std::uint32_t x);
  GgufBytes& u64(std::uint64_t x);
  // u64 length, then the bytes.
  GgufBytes& str(std::string_view s);
  // "GGUF", version, tensor count, key/value count.
  GgufBytes& header(std::uint32_t version, std::uint64_t tensors, std::uint64_t kvs);
  // A key and a value with its type id, encoded as the writer does.
  GgufBytes& kv(std::string_view key, const GgufValue& value);
  // One tensor directory entry.
  GgufBytes& tensor_entry(std::string_view name, const std::vector<std::uint64_t>& dims, std::uint32_t ggml_type,
                          std::uint64_t offset);
  // Zero bytes up to the next multiple of `alignment` from the start.
  GgufBytes& pad_to(std::uint64_t alignment);
  GgufBytes& zeros(std::size_t n);
  // Writes the bytes to dir/name and returns its path.
  std::string write_to(const TempDir& dir, std::string_view name) const;
};

// Reads a whole file (throws when it cannot).
std::vector<std::uint8_t> read_bytes(const std::string& path);

}  // namespace torvex::fixture

/*
 * Gives tests temporary folders, scoped environment variables and two ways to make GGUF files.
 * GgufBuilder collects metadata and tensors and hands them to the project's writer, which lays out
 * the file. GgufBytes appends bytes exactly as told, so counts, offsets and padding are the
 * caller's to get right. The split-model and n-gram table helpers are built on GgufBuilder, and
 * failures to create or write something are thrown as exceptions.
 */
#include "support/gguf_fixture.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "gguf/model_file.hpp"

namespace torvex::fixture {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in this string, so it must be
  // writable and holds the real path afterwards.
  std::string tmpl = fmt::format("{}/torvex-test-XXXXXX", base && *base ? base : "/tmp");
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error(fmt::format("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return (std::filesystem::path(path_) / name).string(); }

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv runs, as the pointer from getenv may not survive the
  // change. had_ tells a variable that was empty from one that was not set.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

GgufValue texts(std::vector<std::string> items) {
  GgufArray a;
  for (auto& s : items) a.push_back(GgufValue::str(std::move(s)));
  return GgufValue::arr(std::move(a));
}

GgufBuilder& GgufBuilder::kv(std::string key, GgufValue value) {
  // Pairs are appended without a look at earlier keys, so a key given twice is stored twice.
  metadata.emplace_back(std::move(key), std::move(value));
  return *this;
}

GgufBuilder& GgufBuilder::tensor(std::string name, std::vector<std::uint64_t> dims, std::uint32_t ggml_type,
                                 std::vector<std::uint8_t> data) {
  // The data is taken as it is; its length is not compared with dims or the type here.
  tensors.push_back(WrittenTensor{std::move(name), std::move(dims), ggml_type, std::move(data)});
  return *this;
}

GgufBuilder& GgufBuilder::f32_tensor(std::string name, std::vector<std::uint64_t> dims, std::span<const float> values) {
  // Starting at 1 means that empty dims describe a scalar and need exactly one value.
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) n *= d;
  if (n != values.size())
    throw std::runtime_error(fmt::format("f32_tensor {}: {} values for {} elements", name, values.size(), n));
  std::vector<std::uint8_t> data(values.size() * 4);
  // memcpy must not be given a null pointer even for zero bytes, and an empty span may hold one.
  // The floats keep the host's byte order.
  if (!values.empty()) std::memcpy(data.data(), values.data(), data.size());
  return tensor(std::move(name), std::move(dims), 0, std::move(data));
}

GgufBuilder& GgufBuilder::filled_tensor(std::string name, std::vector<std::uint64_t> dims, QuantType type,
                                        std::uint8_t fill) {
  // For F32 and {4, 3} a row takes 16 bytes and the tensor 48. Empty dims give no data at all.
  std::uint64_t bytes = dims.empty() ? 0 : row_bytes(type, dims[0]);
  for (std::size_t i = 1; i < dims.size(); ++i) bytes *= dims[i];
  const auto id = ggml_type_of(type);
  if (!id) throw std::runtime_error(fmt::format("filled_tensor {}: {} has no GGUF type id", name, quant_type_name(type)));
  return tensor(std::move(name), std::move(dims), *id, std::vector<std::uint8_t>(bytes, fill));
}

std::pair<std::vector<std::uint8_t>, std::uint64_t> GgufBuilder::kv_buffer() const {
  std::vector<std::uint8_t> buf;
  std::uint64_t pairs = 0;
  for (const auto& [key, value] : metadata) write_gguf_kv_value(buf, pairs, key, value);
  return {std::move(buf), pairs};
}

void GgufBuilder::write(const std::string& path) const {
  // The pairs are encoded anew on each call, so a builder can be written, extended and written
  // again.
  const auto [buf, pairs] = kv_buffer();
  if (auto r = write_gguf_file(path, buf, pairs, tensors); !r)
    throw std::runtime_error(fmt::format("{:#}", r.error()));
}

std::string GgufBuilder::write_to(const TempDir& dir, std::string_view name) const {
  std::string path = dir.file(name);
  write(path);
  return path;
}

std::vector<std::string> write_split_gguf(const TempDir& dir, std::string_view prefix,
                                          const std::vector<GgufBuilder>& parts) {
  std::vector<std::string> paths;
  const auto n = static_cast<std::uint32_t>(parts.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    GgufBuilder part;
    // The count goes in before the part's own pairs. The parts are copied, so the caller's
    // builders stay unchanged.
    part.kv("split.count", GgufValue::u16(static_cast<std::uint16_t>(n)));
    part.metadata.insert(part.metadata.end(), parts[i].metadata.begin(), parts[i].metadata.end());
    part.tensors = parts[i].tensors;
    // Names count from 1: with two parts, index 0 is written as part 1 of 2.
    paths.push_back(part.write_to(dir, split_part_name(prefix, i + 1, n)));
  }
  return paths;
}

GgufBuilder ple_model_builder(std::string_view arch) {
  GgufBuilder b;
  b.kv("general.architecture", GgufValue::str(std::string(arch)));
  b.kv(fmt::format("{}.ple.heads_per_ngram", arch), GgufValue::u32(4));
  return b;
}

std::string write_ple_table(const TempDir& dir, std::string_view name, std::vector<std::uint64_t> dims) {
  std::uint64_t n = 1;
  for (std::uint64_t d : dims) n *= d;
  std::vector<float> values(n);
  // Each value equals its flat index, so a reader can tell which row it got: with {4, 2} the
  // second row is 4, 5, 6, 7.
  for (std::uint64_t i = 0; i < n; ++i) values[i] = static_cast<float>(i);
  return GgufBuilder()
      .kv("general.architecture", GgufValue::str("ple"))
      .f32_tensor(std::string(kPleTensorName), std::move(dims), values)
      .write_to(dir, name);
}

GgufBytes& GgufBytes::raw(std::string_view s) {
  bytes.insert(bytes.end(), s.begin(), s.end());
  return *this;
}
GgufBytes& GgufBytes::u8(std::uint8_t x) {
  bytes.push_back(x);
  return *this;
}
GgufBytes& GgufBytes::u32(std::uint32_t x) {
  // The lowest byte goes first whatever the host's order: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  return *this;
}
GgufBytes& GgufBytes::u64(std::uint64_t x) {
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  return *this;
}
GgufBytes& GgufBytes::str(std::string_view s) { return u64(s.size()).raw(s); }
// Writes 24 bytes. The counts are not checked against what follows, so a test can state wrong
// ones.
GgufBytes& GgufBytes::header(std::uint32_t version, std::uint64_t tensors, std::uint64_t kvs) {
  return raw("GGUF").u32(version).u64(tensors).u64(kvs);
}
GgufBytes& GgufBytes::kv(std::string_view key, const GgufValue& value) {
  str(key).u32(gguf_type_id(value.kind()));
  encode_gguf_value(bytes, value);
  return *this;
}
GgufBytes& GgufBytes::tensor_entry(std::string_view name, const std::vector<std::uint64_t>& dims,
                                   std::uint32_t ggml_type, std::uint64_t offset) {
  // The dimension count is 32 bits wide but each dimension 64, as the GGUF directory lays them
  // out.
  str(name).u32(static_cast<std::uint32_t>(dims.size()));
  for (std::uint64_t d : dims) u64(d);
  return u32(ggml_type).u64(offset);
}
// The alignment must not be 0, as it is a divisor. After a bare 24-byte header, pad_to(32) adds 8
// bytes; at a multiple it adds none.
GgufBytes& GgufBytes::pad_to(std::uint64_t alignment) {
  while (bytes.size() % alignment != 0) bytes.push_back(0);
  return *this;
}
GgufBytes& GgufBytes::zeros(std::size_t n) {
  bytes.insert(bytes.end(), n, 0);
  return *this;
}
std::string GgufBytes::write_to(const TempDir& dir, std::string_view name) const {
  std::string path = dir.file(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that could not be opened leaves the stream failed too, so this check also reports that
  // case.
  if (!out) throw std::runtime_error(fmt::format("write {}", path));
  return path;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("read {}", path));
  // The stream-buffer iterators take every byte, where formatted reading would skip white space.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace torvex::fixture

// Reading safetensors files (draft checkpoints): an 8-byte little-endian
// header length N, N bytes of JSON header, then the data section. Each header
// member but "__metadata__" names a tensor with "dtype", "shape" and
// "data_offsets" [begin, end) relative to the data section.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/platform.hpp"

namespace torvex {

struct SafetensorsTensor {
  std::string dtype;                  // as stored ("F32", "BF16", "I64", ...)
  std::vector<std::uint64_t> shape;   // outermost first
  std::span<const std::uint8_t> data; // inside the mapped file
};

// Tensors by name; borrows the mapping.
using SafetensorsIndex = std::map<std::string, SafetensorsTensor, std::less<>>;

// Indexes the tensors of a mapped file. Errors: "{path}: safetensors file
// truncated", "safetensors header overflow", "{path}: safetensors header past
// EOF", "parse safetensors header {path}" (JSON error as cause), and per
// tensor "tensor {} entry is not an object", "tensor {} missing dtype",
// "tensor {} missing shape", "bad tensor dim", "tensor {} missing
// data_offsets", "tensor {}: expected 2 data_offsets", "bad start offset",
// "bad end offset", "tensor {} offsets out of range". Every indexed tensor
// lies inside the file.
Result<SafetensorsIndex> read_safetensors(std::span<const std::uint8_t> bytes, std::uint64_t file_len,
                                          const std::string& path);

// A checkpoint's safetensors file, mapped and indexed.
struct SafetensorsFile {
  std::shared_ptr<const FileMapping> mapping;
  SafetensorsIndex index;
};
// Errors: "open {path}" (OS error as cause), then those of read_safetensors.
Result<SafetensorsFile> open_safetensors(const std::string& path);

// GGUF tensor type ids the converters produce.
inline constexpr std::uint32_t kTensorF32 = 0;
inline constexpr std::uint32_t kTensorQ4_0 = 2;
inline constexpr std::uint32_t kTensorQ8_0 = 8;
inline constexpr std::uint32_t kTensorI32 = 26;
inline constexpr std::uint32_t kTensorBF16 = 30;

// A tensor's bytes in a target encoding: a view of the mapped bytes when no
// conversion is needed, else an owned buffer.
struct ConvertedRows {
  std::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> view;
  std::span<const std::uint8_t> bytes() const { return view.data() != nullptr ? view : std::span<const std::uint8_t>(owned); }
};

// Bytes per element of a stored dtype (0 for one the converters do not know).
std::uint64_t safetensors_dtype_width(std::string_view dtype);
// The tensor's byte length must be its element count times the element
// width of a known dtype: "tensor {}: {} bytes, but shape {} of {} needs {}".
Result<void> check_safetensors_length(const SafetensorsTensor& t, std::string_view name);

// The tensor in GGUF type `target` (F32 0, BF16 30, Q8_0 8, Q4_0 2): F32
// from F32/F16/BF16; BF16 from BF16/F32/F16 (round to nearest even, NaN kept
// quiet); Q8_0/Q4_0 from F32/F16/BF16 rows whose length is a multiple of 32,
// quantised block-parallel on the pool. The byte length must agree with the
// shape (check_safetensors_length).
Result<ConvertedRows> safetensors_rows(const SafetensorsTensor& t, std::string_view name, std::uint32_t target);

// "[1, 2, 3]".
template <class T>
std::string bracketed_list(std::span<const T> values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) s += (i ? ", " : "") + std::to_string(values[i]);
  return s + "]";
}

}  // namespace torvex

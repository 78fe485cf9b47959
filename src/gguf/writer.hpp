// Writing GGUF files (version 3, alignment 32) and the block conversions the
// draft converter applies to tensor data on the way.
//
// A file is built from a key/value buffer (pairs already in GGUF encoding,
// appended with write_gguf_kv) and a list of tensors in the order they are
// written. write_gguf_file writes through write_file_atomic (a fresh
// temporary name created exclusively, a sync and a rename), so readers never
// see a partly written file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gguf/value.hpp"

namespace torvex {

// Alignment of the data section and of every tensor in written files.
inline constexpr std::uint64_t kGgufWriteAlignment = 32;

// One tensor handed to the writer; its bytes go to disk exactly as they are:
// `borrowed` when it points somewhere (a view into a mapped file that must
// outlive the write), else the owned `data`.
struct WrittenTensor {
  std::string name;
  std::vector<std::uint64_t> dims;  // row length first
  std::uint32_t ggml_type = 0;
  std::vector<std::uint8_t> data;
  std::span<const std::uint8_t> borrowed = {};
};
std::span<const std::uint8_t> written_bytes(const WrittenTensor& tensor);

// Appends one pair: u64 key length, key bytes, u32 value type id, then the
// value bytes as given (already in GGUF encoding). Adds 1 to `pairs`.
void write_gguf_kv(std::vector<std::uint8_t>& buffer, std::uint64_t& pairs, std::string_view key,
                   std::uint32_t type_id, std::span<const std::uint8_t> value);
// Appends the GGUF encoding of a value without its type id. An array is
// written with the element type of its first element (U8 when empty); all its
// elements must have that kind.
void encode_gguf_value(std::vector<std::uint8_t>& out, const GgufValue& value);
// write_gguf_kv with the type id and encoding taken from `value`.
void write_gguf_kv_value(std::vector<std::uint8_t>& buffer, std::uint64_t& pairs, std::string_view key,
                         const GgufValue& value);

// The offsets the writer gives the tensors: 0 for the first, then each
// previous offset plus the previous length rounded up to 32.
std::vector<std::uint64_t> gguf_write_offsets(std::span<const WrittenTensor> tensors);

// Writes a GGUF file: header, the key/value buffer, the tensor directory,
// zero gap to 32, each tensor after a zero gap to 32 from the data start.
// Creates missing parent folders. Errors are write_file_atomic's ("create a
// temporary file for {target}", "write {target}", "rename {tmp} to
// {target}", ...), each with the OS error as cause; a failed write or rename
// removes the temporary file and never touches the target, and a file or
// link already at any temporary name is left alone.
Result<void> write_gguf_file(const std::string& target, std::span<const std::uint8_t> kv, std::uint64_t pair_count,
                             std::span<const WrittenTensor> tensors);

// Quantises `block_count` blocks of 32 values of `src_type` ("F16", "BF16",
// otherwise F32) into Q4_0 (target id 2, 18 bytes a block) or Q8_0 (any other
// id, 34 bytes a block). `src` must hold block_count whole source blocks.
std::vector<std::uint8_t> quantize_blocks_q8_0_q4_0(std::span<const std::uint8_t> src, std::string_view src_type,
                                                    std::uint64_t block_count, std::uint32_t target_type);

// A draft-to-target offset table (element i = target id - i, little-endian
// i64 or i32) to absolute target ids as little-endian 32-bit integers; a
// trailing partial element is ignored.
std::vector<std::uint8_t> d2t_to_ids_i64(std::span<const std::uint8_t> d2t);
std::vector<std::uint8_t> d2t_to_ids_i32(std::span<const std::uint8_t> d2t);

}  // namespace torvex

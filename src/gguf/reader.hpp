// GGUF files (versions 2 and 3, little-endian): the parsed unit of one file
// and the reader that maps a file and parses its header and directory.
//
// Parsing never copies tensor data and never trusts a size read from the
// file: every read is bounds-checked against the mapping with overflow-safe
// arithmetic, an array's count is bounded by the bytes left before anything
// is reserved, and arrays nest at most kGgufMaxArrayDepth levels.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/platform.hpp"
#include "gguf/preload.hpp"
#include "gguf/value.hpp"

namespace torvex {

// One tensor directory entry.
struct TensorInfo {
  std::string name;
  std::vector<std::uint64_t> dims;  // dims[0] is the row length; may be empty
  std::uint64_t offset = 0;         // from the start of its shard's data section
  std::uint32_t shard = 0;          // index into GgufFile::shards
  std::uint32_t ggml_type = 0;      // GGUF tensor type id
};

// One mapped GGUF file. Move-only: it holds the file's share of
// mapped_model_bytes, given back when the shard is dropped.
struct GgufShard {
  std::shared_ptr<const FileMapping> map;
  std::string path;
  std::uint64_t data_start = 0;
  MappedBytesShare counted;
};

// An opened model: the mapped files, the metadata of the first one, and the
// tensors of all of them. Both maps are ordered byte-wise by key.
struct GgufFile {
  std::vector<GgufShard> shards;
  std::map<std::string, GgufValue> metadata;
  std::map<std::string, TensorInfo> tensors;
};

// The text value of "general.architecture"; none when the key is missing or
// holds no text.
std::optional<std::string_view> gguf_architecture(const GgufFile& file);

// Nesting limit of arrays of arrays (the top-level array is level 1).
inline constexpr unsigned kGgufMaxArrayDepth = 64;
// All metadata arrays of one file together hold at most this many elements
// (a decoded element takes tens of bytes of memory, so a crafted file could
// otherwise turn gigabytes of bytes into many times that in memory). Real
// files hold a few vocabularies' worth: well under a million, so 2^22
// leaves room to spare.
inline constexpr std::uint64_t kGgufMaxMetadataElements = std::uint64_t{1} << 22;

// A read position over mapped bytes.
struct GgufCursor {
  std::span<const std::uint8_t> bytes;
  std::uint64_t pos = 0;
  // Metadata array elements this file may still hold.
  std::uint64_t elements_left = kGgufMaxMetadataElements;
  // Set when a read needed bytes past the end of `bytes` (which may be only
  // the first part of the file).
  bool ran_out = false;
};

// A u64 length and that many bytes, decoded as UTF-8 with U+FFFD in place of
// invalid sequences. Error: "GGUF truncated".
Result<std::string> read_gguf_string(GgufCursor& cursor);
// One value of the given type id. `key` only names the pair in the message of
// the nesting limit. Errors: "unknown GGUF value type {}", "GGUF truncated",
// "GGUF array length exceeds remaining data", "GGUF key {}: arrays nested
// deeper than 64 levels".
Result<GgufValue> read_gguf_value(GgufCursor& cursor, std::uint32_t type_id, std::string_view key = {});

// The header and directory of a GGUF image in memory.
struct GgufParsed {
  std::map<std::string, GgufValue> metadata;
  std::map<std::string, TensorInfo> tensors;
  std::uint64_t data_start = 0;
};
// Parses header, metadata and directory and checks every tensor of an
// accepted type against the end of `bytes`. `path` names the file in messages.
Result<GgufParsed> parse_gguf_bytes(std::span<const std::uint8_t> bytes, const std::string& path,
                                    std::uint32_t shard_index);

// The header and directory of a file whose first bytes are `bytes` and whose
// whole size is `file_size` (tensors are checked against that size). When it
// fails having run past the end of `bytes`, `ran_out` is set: more of the
// file may parse.
Result<GgufParsed> parse_gguf_prefix(std::span<const std::uint8_t> bytes, std::uint64_t file_size,
                                     const std::string& path, std::uint32_t shard_index, bool& ran_out);

// The metadata and tensor directory of a file without mapping it: its head is
// read with plain reads (more of it as the header needs, never the tensor
// data) and parsed as parse_gguf does. The one shard has the path and data
// start but no mapping: tensor_bytes on it fails. Errors: "open {path}" with
// the system's cause, "read {path}", and those of parse_gguf.
Result<GgufFile> read_gguf_header(const std::string& path, std::uint32_t shard_index);

// Maps the file read-only and parses it into a GgufFile with one shard whose
// tensors carry `shard_index`. With `preload`, the mapping is read ahead after
// a successful parse unless the file lies on a network file system or the
// preload decision says no. A failure leaves nothing mapped and
// mapped_model_bytes as it was.
Result<GgufFile> parse_gguf(const std::string& path, std::uint32_t shard_index, bool preload);

}  // namespace torvex

// A whole model as one GgufFile: the given file, the further parts of a split
// model ("{prefix}-{part:05}-of-{count:05}.gguf", opened through the first
// part), and the n-gram table file that holds "per_layer_token_embd.weight"
// for architectures with "{arch}.ple.heads_per_ngram" (from TORVEX_PLE, or the
// one "*ple*.gguf" file next to the model). Byte views of tensors point into
// the mappings and are valid while the GgufFile lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gguf/reader.hpp"

namespace torvex {

inline constexpr std::string_view kPleTensorName = "per_layer_token_embd.weight";

// Opens a model: parses the file (preload on), joins the parts of a split
// model and attaches the n-gram table file. On failure nothing stays mapped.
// Errors: those of parse_gguf unchanged; "{path}: split model; open its first
// shard (*-00001-of-{count:05}.gguf)"; "tensor {} in two shards"; the n-gram
// table messages ("no n-gram table", "several n-gram table files", "{table}:
// no tensor per_layer_token_embd.weight").
Result<GgufFile> open_model_gguf(const std::string& path);

// The same set for its metadata and tensor directory only (info, check, the
// calibrate parent, projector discovery): each file's header is read with
// plain reads, nothing is mapped or read ahead, and tensor_bytes fails on
// the result. Errors: those of read_gguf_header and of open_model_gguf.
Result<GgufFile> open_model_metadata(const std::string& path);

// The result of opening `path` (open_model_gguf, open_model_metadata), a
// file too short for what its header announces (an empty file, a download
// cut short, a stub) named with the remedy: "{path}: GGUF truncated (the
// file is empty: download it again, or choose a complete model file)", "cut
// short" for one that is not empty. Other results are returned unchanged.
Result<GgufFile> name_short_model_file(Result<GgufFile> opened, const std::string& path);

// Maps every file of a set that open_model_metadata opened, keeping its parsed
// header and directory: afterwards it reads as open_model_gguf's result (read
// ahead likewise), with no header parsed twice. Every tensor of an accepted
// type is checked against its mapped file, which may have changed since its
// header was read. On failure the set is left as it was. Errors: those of
// FileMapping::open, and "tensor {} ..." with tensor_bytes' errors.
Result<void> map_model_set(GgufFile& file);

// The bytes of a tensor inside its shard's mapping. Errors: a refused tensor
// type (with "tensor {}" as context), "tensor {} has no dimensions", and
// "GGUF tensor bytes out of range" (of kind `DataRange`).
Result<std::span<const std::uint8_t>> tensor_bytes(const GgufFile& file, const TensorInfo& tensor);
// `length` bytes at the tensor's data position, whatever its type and
// dimensions. Error: "GGUF tensor bytes out of range" (of kind `DataRange`).
Result<std::span<const std::uint8_t>> tensor_bytes_checked(const GgufFile& file, const TensorInfo& tensor,
                                                           std::uint64_t length);
// Whether rows of tensors in that shard are read with direct file reads
// instead of through the mapping: always no.
bool shard_direct_rows(const GgufFile& file, std::uint32_t shard);

// Releases the shards in list order: each gives back its mapped bytes and is
// unmapped (once no preload thread still reads it).
void drop_gguf_shards(std::vector<GgufShard>& shards);

// "{prefix}-{part:05}-of-{count:05}.gguf".
std::string split_part_name(std::string_view prefix, std::uint32_t part, std::uint32_t count);
// total + the size of part `part` looked up by file name; none when the part
// is missing or the sum overflows.
std::optional<std::uint64_t> add_split_part_size(const std::map<std::string, std::uint64_t>& sizes,
                                                 std::string_view prefix, std::uint32_t count, std::uint64_t total,
                                                 std::uint32_t part);

// The scan of the model's folder for n-gram table files.
struct PleScan {
  std::string model_name;                       // file name of the model
  std::vector<std::filesystem::path> entries;  // the folder listing in listing order
  std::size_t next = 0;
};
// Lists the folder of `model_path` ("." when it has none); an unlistable
// folder gives an empty listing.
PleScan ple_scan(const std::string& model_path);
// The name tests of a candidate: not the model's own name, extension exactly
// "gguf", valid UTF-8 containing "ple" in any ASCII case.
bool ple_candidate_name(std::string_view model_name, std::string_view entry_name);
// The whole test: the name tests, then the file parses (without preload) and
// holds per_layer_token_embd.weight. The file is released again at once.
bool ple_candidate_step(std::string_view model_name, const std::filesystem::path& entry);
// The next entry that passes ple_candidate_step, or none when the listing is
// exhausted; entries that fail are consumed.
std::optional<std::string> next_ple_candidate(PleScan& scan);

}  // namespace torvex

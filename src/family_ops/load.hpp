// The load steps every family engine takes: its configuration keys under the
// family's prefix ("{arch}.{key}"), and its tensors through the matrix layer
// with their shapes checked against that configuration.
//
//   const std::uint64_t E = TRY(family_meta_u64(file, "zuzuzur1", "embedding_length"));
//   Mat q = TRY(load_mat_shaped(file, "blk.0.attn_q.weight", E, heads * d));
//   std::vector<float> norm = TRY(load_vector_at_least(file, "blk.0.attn_norm.weight", E));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gguf/reader.hpp"
#include "mat/mat.hpp"

namespace torvex {

// "{arch}.{key}".
std::string family_key(std::string_view arch, std::string_view key);

// The value of a metadata key (its full name): none when the file lacks it;
// required_meta refuses that with "missing GGUF key {}".
const GgufValue* optional_meta(const GgufFile& file, std::string_view full);
Result<const GgufValue*> required_meta(const GgufFile& file, std::string_view full);

// The key "{arch}.{key}" as a count (unsigned or non-negative signed
// integers, Bool as 0 or 1), a 32-bit float (any number) or a list of
// counts. Errors: "missing GGUF key {}" with the full key; the full key
// alone for a value of another kind; a count (each element of a list) above
// its key's bound (family_ops/counts.hpp) as check_family_count words it.
Result<std::uint64_t> family_meta_u64(const GgufFile& file, std::string_view arch, std::string_view key);
Result<float> family_meta_f32(const GgufFile& file, std::string_view arch, std::string_view key);
Result<std::vector<std::uint64_t>> family_meta_u64_list(const GgufFile& file, std::string_view arch,
                                                        std::string_view key);
// A list of 32-bit floats (each element any number, as family_meta_f32);
// an empty array gives an empty list. Errors as above.
Result<std::vector<float>> family_meta_f32_list(const GgufFile& file, std::string_view arch, std::string_view key);
// A count that may be absent: none when missing or of another kind; a
// count above its key's bound is refused as above.
Result<std::optional<std::uint64_t>> family_meta_optional_u64(const GgufFile& file, std::string_view arch,
                                                              std::string_view key);

// The readers above bound to one file and one family prefix.
struct FamilyKeys {
  const GgufFile& file;
  std::string_view arch;

  std::string full(std::string_view key) const { return family_key(arch, key); }
  Result<std::uint64_t> u64(std::string_view key) const { return family_meta_u64(file, arch, key); }
  Result<float> f32(std::string_view key) const { return family_meta_f32(file, arch, key); }
  Result<std::vector<std::uint64_t>> u64_list(std::string_view key) const {
    return family_meta_u64_list(file, arch, key);
  }
  Result<std::vector<float>> f32_list(std::string_view key) const { return family_meta_f32_list(file, arch, key); }
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const {
    return family_meta_optional_u64(file, arch, key);
  }
  // The key's value: none when missing; `value` refuses that as required_meta.
  const GgufValue* find(std::string_view key) const { return optional_meta(file, full(key)); }
  Result<const GgufValue*> value(std::string_view key) const { return required_meta(file, full(key)); }
};

// The vocabulary size: the second dimension of "token_embd.weight". Errors:
// "missing token_embd.weight", "token_embd.weight has {} dimension(s); the
// vocabulary size is its second".
Result<std::uint64_t> token_embd_vocab_size(const GgufFile& file);

// The tensor's row length (its first dimension) and row count (the product
// of the others) against the ones the configuration gives, before anything
// is read. Errors: "missing tensor {}", "tensor {} has shape {}, expected {}"
// (the expected shape [cols] for one row, else [cols, rows]).
Result<void> check_tensor_shape(const GgufFile& file, const std::string& name, std::uint64_t cols,
                                std::uint64_t rows);
// The checked tensor as a matrix (load_mat).
Result<Mat> load_mat_shaped(const GgufFile& file, const std::string& name, std::uint64_t cols, std::uint64_t rows);
// A list of values whatever the tensor's dimensions (rows one after
// another, as load_f32_tensor gives them): refused only when it holds fewer
// than n, "tensor {} has shape {}, expected at least {n} values", before
// anything is read; the first n values, since nothing reads past them.
Result<std::vector<float>> load_vector_at_least(const GgufFile& file, const std::string& name, std::uint64_t n);
// The rows of a stack of `parts` equal matrices of `cols` columns: the rows
// of one. Errors: "missing tensor {}", "tensor {} has shape {}, expected
// [{}, a positive multiple of {} rows]".
Result<std::uint64_t> tensor_rows_per_part(const GgufFile& file, const std::string& name, std::uint64_t cols,
                                           std::uint64_t parts);

// A tensor the model may lack: none when the file has no such tensor, else
// it loaded as a matrix or as decoded values (their errors as they are).
Result<std::optional<Mat>> load_optional_mat(const GgufFile& file, const std::string& name);
Result<std::optional<std::vector<float>>> load_optional_f32(const GgufFile& file, const std::string& name);

// A loaded matrix against the configuration's shape: "tensor {}: {} rows of
// {} values, the configuration needs {} rows of {}".
Result<void> expect_mat_shape(const Mat& m, std::uint64_t rows, std::uint64_t cols);
// Decoded values against the count the configuration needs: "tensor {}: {}
// values, the configuration needs {}" when fewer.
Result<void> expect_vector_length(std::span<const float> v, std::string_view name, std::uint64_t need);

}  // namespace torvex

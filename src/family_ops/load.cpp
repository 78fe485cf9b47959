/*
 * Reads a family's configuration values and tensors out of a GGUF file and reports a lack or
 * mismatch as an error result. The metadata readers build the full key, look it up, convert the
 * value and, for counts, pass it through check_family_count. The tensor readers that check a shape
 * take it from the file's tensor table first, so a wrong one is refused before the loader is
 * called. No state is kept here, but some results are pointers into the file's own tables.
 */
#include "family_ops/load.hpp"

#include "family_ops/counts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace torvex {
namespace {

std::string shape_text(std::span<const std::uint64_t> dims) { return fmt::format("[{}]", fmt::join(dims, ", ")); }

// A tensor's dimensions folded to two: the first is the row length, the product of the others the
// row count. Dimensions [64, 8, 3] give cols 64 and rows 24. The dims pointer refers to the entry
// in the file's table, so it must not outlive that file.
struct TensorShape {
  std::uint64_t cols = 0, rows = 1;
  const std::vector<std::uint64_t>* dims = nullptr;
};

Result<TensorShape> shape_of(const GgufFile& file, const std::string& name) {
  const auto it = file.tensors.find(name);
  if (it == file.tensors.end()) return fail("missing tensor {}", name);
  TensorShape s;
  s.dims = &it->second.dims;
  // A tensor without dimensions gets cols 0 while rows stays 1; the test also keeps front() off an
  // empty vector.
  s.cols = s.dims->empty() ? 0 : s.dims->front();
  for (std::size_t i = 1; i < s.dims->size(); ++i) s.rows *= (*s.dims)[i];
  return s;
}

}  // namespace

// The result points into file.metadata, so it holds only as long as that entry does; null is the
// plain answer for an absent key, not an error.
const GgufValue* optional_meta(const GgufFile& file, std::string_view full) {
  const auto it = file.metadata.find(std::string(full));
  return it == file.metadata.end() ? nullptr : &it->second;
}

Result<const GgufValue*> required_meta(const GgufFile& file, std::string_view full) {
  if (const GgufValue* v = optional_meta(file, full)) return v;
  return fail("missing GGUF key {}", full);
}

std::string family_key(std::string_view arch, std::string_view key) { return fmt::format("{}.{}", arch, key); }

Result<std::uint64_t> family_meta_u64(const GgufFile& file, std::string_view arch, std::string_view key) {
  const std::string full = family_key(arch, key);
  const GgufValue* v = TRY(required_meta(file, full));
  if (auto x = gguf_value_as_u64(*v)) {
    // The bound is checked before the count is handed out, so a caller never receives one that
    // check_family_count refuses.
    TRY(check_family_count(arch, key, *x));
    return *x;
  }
  return fail("{}", full);
}

Result<float> family_meta_f32(const GgufFile& file, std::string_view arch, std::string_view key) {
  const std::string full = family_key(arch, key);
  const GgufValue* v = TRY(required_meta(file, full));
  if (auto x = gguf_value_as_f32(*v)) return *x;
  return fail("{}", full);
}

Result<std::vector<std::uint64_t>> family_meta_u64_list(const GgufFile& file, std::string_view arch,
                                                        std::string_view key) {
  const std::string full = family_key(arch, key);
  const GgufValue* v = TRY(required_meta(file, full));
  const GgufArray* arr = v->arr();
  // A null array pointer means the value is of another kind; an empty array passes and yields an
  // empty list.
  if (arr == nullptr) return fail("{}", full);
  std::vector<std::uint64_t> out;
  out.reserve(arr->size());
  for (const GgufValue& e : *arr) {
    auto x = gguf_value_as_u64(e);
    // One element that does not convert fails the whole call, so a caller never gets a shortened
    // list whose indices have shifted.
    if (!x) return fail("{}", full);
    TRY(check_family_count(arch, key, *x));
    out.push_back(*x);
  }
  return out;
}

Result<std::vector<float>> family_meta_f32_list(const GgufFile& file, std::string_view arch, std::string_view key) {
  const std::string full = family_key(arch, key);
  const GgufValue* v = TRY(required_meta(file, full));
  const GgufArray* arr = v->arr();
  if (arr == nullptr) return fail("{}", full);
  std::vector<float> out;
  out.reserve(arr->size());
  for (const GgufValue& e : *arr) {
    auto x = gguf_value_as_f32(e);
    if (!x) return fail("{}", full);
    out.push_back(*x);
  }
  return out;
}

Result<std::optional<std::uint64_t>> family_meta_optional_u64(const GgufFile& file, std::string_view arch,
                                                              std::string_view key) {
  // The lookup bypasses required_meta because absence is a normal outcome here; only a count above
  // its bound turns into an error.
  const auto it = file.metadata.find(family_key(arch, key));
  if (it == file.metadata.end()) return std::nullopt;
  const std::optional<std::uint64_t> x = gguf_value_as_u64(it->second);
  if (x) TRY(check_family_count(arch, key, *x));
  return x;
}

Result<std::uint64_t> token_embd_vocab_size(const GgufFile& file) {
  const auto embd = file.tensors.find("token_embd.weight");
  if (embd == file.tensors.end()) return fail("missing token_embd.weight");
  // The size test must come before dims[1], which a one-dimensional tensor does not have.
  if (embd->second.dims.size() < 2)
    return fail("token_embd.weight has {} dimension(s); the vocabulary size is its second", embd->second.dims.size());
  return embd->second.dims[1];
}

Result<void> check_tensor_shape(const GgufFile& file, const std::string& name, std::uint64_t cols,
                                std::uint64_t rows) {
  const TensorShape s = TRY(shape_of(file, name));
  // The comparison uses the folded row count, so [64, 8, 3] passes for cols 64 and rows 24, and
  // both [64] and [64, 1] pass for a single row of 64.
  if (s.cols != cols || s.rows != rows) {
    const std::vector<std::uint64_t> expected = rows == 1 ? std::vector<std::uint64_t>{cols}
                                                          : std::vector<std::uint64_t>{cols, rows};
    return fail("tensor {} has shape {}, expected {}", name, shape_text(*s.dims), shape_text(expected));
  }
  return {};
}

Result<Mat> load_mat_shaped(const GgufFile& file, const std::string& name, std::uint64_t cols, std::uint64_t rows) {
  TRY(check_tensor_shape(file, name, cols, rows));
  return load_mat(file, name);
}

Result<std::vector<float>> load_vector_at_least(const GgufFile& file, const std::string& name, std::uint64_t n) {
  const TensorShape s = TRY(shape_of(file, name));
  // A tensor without dimensions counts as empty and is accepted only when n is 0.
  const std::uint64_t count = s.dims->empty() ? 0 : s.cols * s.rows;
  if (count < n) return fail("tensor {} has shape {}, expected at least {} values", name, shape_text(*s.dims), n);
  std::vector<float> values = TRY(load_f32_tensor(file, name));
  // The check above refused tensors with fewer than n values, so this resize is there to drop a
  // surplus, not to pad with zeros.
  values.resize(n);
  return values;
}

Result<std::uint64_t> tensor_rows_per_part(const GgufFile& file, const std::string& name, std::uint64_t cols,
                                           std::uint64_t parts) {
  const TensorShape s = TRY(shape_of(file, name));
  // parts is tested for zero before the remainder is taken, since a remainder by zero is
  // undefined. Zero rows need their own test because 0 divides evenly by any part count. With 24
  // rows and 3 parts the result is 8.
  if (s.dims->empty() || s.cols != cols || s.rows == 0 || parts == 0 || s.rows % parts != 0)
    return fail("tensor {} has shape {}, expected [{}, a positive multiple of {} rows]", name, shape_text(*s.dims),
                cols, parts);
  return s.rows / parts;
}

Result<std::optional<Mat>> load_optional_mat(const GgufFile& file, const std::string& name) {
  // Absence is a successful result holding an empty optional; a tensor that exists but fails to
  // load still comes back as an error through TRY.
  if (!file.tensors.contains(name)) return std::optional<Mat>{};
  return std::optional(TRY(load_mat(file, name)));
}

Result<std::optional<std::vector<float>>> load_optional_f32(const GgufFile& file, const std::string& name) {
  if (!file.tensors.contains(name)) return std::optional<std::vector<float>>{};
  return std::optional(TRY(load_f32_tensor(file, name)));
}

// Works on a matrix already in memory and wants both sizes exact, unlike expect_vector_length,
// which accepts a longer list.
Result<void> expect_mat_shape(const Mat& m, std::uint64_t rows, std::uint64_t cols) {
  if (m.rows != rows || m.cols != cols)
    return fail("tensor {}: {} rows of {} values, the configuration needs {} rows of {}", m.name, m.rows, m.cols,
                rows, cols);
  return {};
}

Result<void> expect_vector_length(std::span<const float> v, std::string_view name, std::uint64_t need) {
  if (v.size() < need) return fail("tensor {}: {} values, the configuration needs {}", name, v.size(), need);
  return {};
}

}  // namespace torvex

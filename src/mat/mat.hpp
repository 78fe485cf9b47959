// Weight matrices of the family engines and draft models: a Mat names one
// tensor of an opened GgufFile, borrows its encoded bytes from the file's
// mapping and adds shape, encoding, scale and (when the hybrid GPU context
// holds a copy) a device handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/invariant.hpp"
#include "gguf/reader.hpp"
#include "quant/quant_type.hpp"
#include "weights/view.hpp"

namespace torvex {

// The handle of a matrix whose weights stay in host memory and are copied to
// a device for every use.
inline constexpr std::uint32_t kStreamedHandle = 0xFFFFFFFFu;

struct Mat {
  // Absent: host memory only. Present: device position << 24 | index into
  // that device's matrix list, or kStreamedHandle.
  std::optional<std::uint32_t> handle;
  // The tensor's encoded bytes inside the mapped model file (borrowed: valid
  // while the GgufFile is open).
  const std::uint8_t* data = nullptr;
  std::uint64_t len = 0;
  std::uint64_t rows = 0;  // product of the dimensions after the first (1 for a vector)
  std::uint64_t cols = 0;  // the first dimension: the row length
  float scale = 1.0f;      // applied to every product
  bool experts = false;    // the name contains "_exps": a stack of expert matrices
  QuantType quant = QuantType::F32;
  // The tensor's name, kept in the file's tensor map (same lifetime as data);
  // for messages only.
  std::string_view name;
  // The same rows repacked into the eight-row groups the CPU products read
  // (cpu_moe/repack.hpp: group row g at x8 + g * row bytes / block bytes *
  // group bytes), or null: then every product reads `data`. The bytes belong
  // to x8_owner, which every copy of the Mat shares.
  const std::uint8_t* x8 = nullptr;
  std::uint64_t x8_len = 0;
  std::shared_ptr<const std::uint8_t[]> x8_owner = nullptr;
};

// The matrix as a tensor view (bytes, cols, rows, scale, encoding).
TensorView mat_view(const Mat& m);

// The usual constructor: the tensor `name` of `file`; a two-dimensional matrix
// that is not an expert stack is placed on a device when a context exists.
// A matrix left on the host whose products take the CPU's fast road gets its
// rows repacked (pack_mat_rows), and the file rows' pages are given back to
// the mapping (read again from the file where something still reads them).
// Errors: "missing tensor {}", the encoding refusal of quant_type_from_ggml,
// "tensor {} has no dimensions", "tensor {}: row length {} is not a whole
// number of {} blocks ({} values)", "tensor {}: shape too large".
Result<Mat> load_mat(const GgufFile& file, std::string_view name);
// The same, never placed on a device (repacked in the same way).
Result<Mat> load_mat_host(const GgufFile& file, std::string_view name);
// Repacks m's rows into eight-row groups (m.x8) when its CPU products would
// read them there: no device handle, the fast road's rule (512 rows or more,
// or an expert stack, and no TORVEX_CPU_REF), a type with groups whose
// kernels may read them (gemm_rows_packed_fits, so TORVEX_Q4K_X8 = "0" or
// TORVEX_SCALAR leave it), and for an expert stack, experts of whole groups
// (`group_rows`: the rows of one expert; 0 for a plain matrix). True when it
// repacked; the products then give the same bits from either form.
bool pack_mat_rows(Mat& m, std::uint64_t group_rows = 0);
// A plain host matrix: rows = dims[1] (the higher dimensions are not
// counted), cols = dims[0], scale 1.0 whatever ".scale" companion the file
// holds, never an expert stack, never on a device. Errors as load_mat_host,
// and "tensor {} has {} dimension(s); a plain matrix has two" below two.
Result<Mat> plain_mat_from_tensor(const GgufFile& file, std::string_view name);
// The matrix as n equal row blocks on one device (host-only without a
// context). Errors: those of load_mat_host, and "tensor {}: {} rows do not
// split into {} equal blocks" for n = 0 or n not dividing the rows.
Result<Mat> load_mat_split(const GgufFile& file, std::string_view name, std::uint64_t n);
// A small tensor decoded to rows x cols floats, each times the scale when the
// scale is not exactly 1.
Result<std::vector<float>> load_f32_tensor(const GgufFile& file, std::string_view name);
// A matrix's rows decoded to rows x cols floats, each times the scale when the
// scale is not exactly 1. Errors: "tensor {}: shape too large".
Result<std::vector<float>> decode_mat_f32(const Mat& m);
// Row i of an embedding table, decoded, times its scale (when not exactly 1)
// and times sqrt(n) in 32-bit arithmetic. n must equal the table's cols.
// Errors: "{name}: row {} is past the {} rows of the table", "{name}: width {}
// differs from the table's row length {}".
Result<std::vector<float>> embed_row_scaled(const Mat& embedding, std::uint64_t n, std::uint64_t i);

// Block g of a matrix split into n equal row blocks: rows / n rows, the g-th
// run of bytes (and of repacked groups, where the block holds whole groups),
// the device index of the first block plus g. n = 0, g >= n or
// n not dividing the rows stop the process with the tensor's name.
Mat mat_block(const Mat& m, std::uint64_t g, std::uint64_t n);

// The Mat of expert i of a stack of n experts: rows / n rows from i x rows / n,
// same cols, scale, experts flag and encoding. The device half may give it a
// handle from its slice cache (preferring `anchor`'s device and charging
// `extra` bytes when the anchor first gets one); without a context it has
// none. n = 0, i >= n or n not dividing the rows stop the process with the
// tensor's name. Every call with a context counts a hit or a miss.
Mat cache_expert_slice(const Mat& stacked, std::uint64_t i, std::uint64_t n, bool may_evict, const Mat& anchor,
                       std::uint64_t extra);

}  // namespace torvex

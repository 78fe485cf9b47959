/*
 * Turns tensors of an opened model file into Mat views, and cuts or decodes them. The loaders look
 * the name up, build a borrowed view of the file's bytes, then either get a device handle or stay
 * on the host, where the rows may also be repacked into eight-row groups. The encoded bytes stay
 * the reference form: decoding and embedding read them even when groups exist. Block and expert
 * cuts copy the Mat, move its pointers and share the groups' owner, so cutting copies no weights.
 */
#include "mat/mat.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "cpu_moe/gemm_rows.hpp"
#include "cpu_moe/kernels.hpp"
#include "base/run_env.hpp"
#include "gguf/model_file.hpp"
#include "mat/context.hpp"
#include "mat/device.hpp"
#include "quant/dequant.hpp"

namespace torvex {

// The view carries x8 but not x8_owner, so its groups last only while some copy of the Mat is
// alive.
TensorView mat_view(const Mat& m) {
  return TensorView{.data = m.data,
                    .len = m.len,
                    .ne0 = m.cols,
                    .ne1 = m.rows,
                    .scale = m.scale,
                    .quant = m.quant,
                    .x8 = m.x8,
                    .x8_len = m.x8_len};
}

bool pack_mat_rows(Mat& m, std::uint64_t group_rows) {
  // Each test from here on leaves m untouched and returns false, so a refusal simply means the
  // products keep reading data.
  if (m.x8 != nullptr || m.handle || m.data == nullptr || m.quant == QuantType::F32 || m.rows == 0) return false;
  if (m.rows % 8 != 0 || (!m.experts && m.rows < 512)) return false;
  // One expert must fill whole groups, or a group would mix rows of two experts and slice_groups
  // could not cut between them.
  if (m.experts && (group_rows == 0 || group_rows % 8 != 0 || m.rows % group_rows != 0)) return false;
  // The switch counts by being present; its value is not looked at.
  if (run_switch("TORVEX_CPU_REF").has_value() || !gemm_rows_fast_allowed()) return false;
  const std::uint8_t code = quant_code(m.quant);
  const KernelChoice k = select_kernels(code);
  if (!k.fits(m.cols) || m.cols % block_size(m.quant) != 0) return false;
  // For a stack the row count tested is that of one expert, not of the whole stack.
  if (!gemm_rows_packed_fits(code, m.experts ? group_rows : m.rows, k)) return false;
  // gb is the size of a group of eight blocks, bb that of a single block. With bb = 18, eight
  // plain blocks take 144 bytes, so a gb up to 153 passes the size test below.
  const std::size_t gb = x8_group_bytes(code), bb = x8_block_bytes(code);
  const std::size_t rb = row_bytes(m.quant, m.cols);
  // Only groups at most a sixteenth larger than their rows.
  if (gb == 0 || bb == 0 || rb % bb != 0 || gb * 16 > 8 * bb * 17 || m.rows * rb > m.len) return false;
  // Every byte is written by the repacking: no zero-fill first.
  const std::size_t bytes = m.rows / 8 * (rb / bb) * gb;
  std::shared_ptr<std::uint8_t[]> groups(new std::uint8_t[bytes]);
  pack_rows_x8(code, {m.data, m.len}, rb, m.rows, {groups.get(), bytes});
  // The raw pointer must be taken before the move two lines down, which leaves groups empty.
  m.x8 = groups.get();
  m.x8_len = bytes;
  m.x8_owner = std::move(groups);
  return true;
}

namespace {

constexpr std::uint32_t kGgmlF32 = 0;

// The scale from the companion "{stem}.scale" of a matrix named
// "{stem}.weight": a single little-endian F32 value; 1.0 otherwise.
float companion_scale(const GgufFile& file, std::string_view name) {
  // Whatever does not fit a one-value F32 companion yields 1.0 instead of an error, so a load
  // never fails because of its scale. "a.weight" looks up "a.scale"; a name without the suffix
  // looks up nothing.
  constexpr std::string_view suffix = ".weight";
  if (name.size() < suffix.size() || !name.ends_with(suffix)) return 1.0f;
  const std::string companion = fmt::format("{}.scale", name.substr(0, name.size() - suffix.size()));
  const auto it = file.tensors.find(companion);
  if (it == file.tensors.end()) return 1.0f;
  const TensorInfo& t = it->second;
  if (t.ggml_type != kGgmlF32 || t.dims.empty()) return 1.0f;
  // The element count is the product of all dimensions, so shapes such as {1} and {1, 1} both
  // qualify.
  std::uint64_t count = 1;
  for (std::uint64_t d : t.dims) {
    if (__builtin_mul_overflow(count, d, &count)) return 1.0f;
  }
  if (count != 1) return 1.0f;
  const auto bytes = tensor_bytes_checked(file, t, 4);
  if (!bytes || bytes->size() != 4) return 1.0f;
  float s;
  std::memcpy(&s, bytes->data(), 4);
  return s;
}

// The host view of a tensor: dims[0] values a row; with `plain` dims[1]
// rows and scale 1, else the product of the higher dimensions and the
// companion scale.
Result<Mat> host_view(const GgufFile& file, std::string_view name, const TensorInfo& t, bool plain) {
  Mat m;
  m.name = name;  // the tensor map's own key, alive as long as the file
  m.quant = TRY(quant_type_from_ggml(t.ggml_type));
  if (t.dims.empty()) return fail("tensor {} has no dimensions", name);
  if (plain && t.dims.size() < 2) return fail("tensor {} has {} dimension(s); a plain matrix has two", name, t.dims.size());
  m.cols = t.dims[0];
  const std::uint32_t bs = block_size(m.quant);
  if (m.cols % bs != 0)
    return fail("tensor {}: row length {} is not a whole number of {} blocks ({} values)", name, m.cols,
                quant_type_name(m.quant), bs);
  // Dimensions {64, 32, 8} give 64 cols and 256 rows, or 32 rows when plain. A one-dimensional
  // tensor skips the loop and stays at one row.
  m.rows = 1;
  if (plain) {
    m.rows = t.dims[1];
  } else {
    for (std::size_t d = 1; d < t.dims.size(); ++d) {
      if (__builtin_mul_overflow(m.rows, t.dims[d], &m.rows)) return fail("tensor {}: shape too large", name);
    }
    m.experts = name.find("_exps") != std::string_view::npos;
  }
  const auto bytes = TRY(tensor_bytes(file, t));
  m.data = bytes.data();
  m.len = bytes.size();
  m.scale = plain ? 1.0f : companion_scale(file, name);
  return m;
}

}  // namespace

namespace {

// Gives back the whole pages of a matrix's file rows once its products read
// the repacked groups: the mapping stays, so a later read (an embedding row,
// a reference product) finds the bytes in the file again. Bytes outside the
// file's mappings are left alone.
void release_file_rows(const GgufFile& file, const Mat& m) {
  for (const GgufShard& s : file.shards) {
    if (!s.map || s.map->data() == nullptr) continue;
    const std::uint8_t* begin = s.map->data();
    if (m.data < begin || m.data + m.len > begin + s.map->size()) continue;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // The range is rounded inward, since the edge pages may hold bytes of neighbouring tensors.
    // With 4096-byte pages, 10000 bytes at address 5000 give 8192 to 12288: one page. A matrix
    // covering no whole page gives hi <= lo and nothing is released.
    const auto lo = (reinterpret_cast<std::uintptr_t>(m.data) + page - 1) / page * page;
    const auto hi = (reinterpret_cast<std::uintptr_t>(m.data) + m.len) / page * page;
    if (hi > lo) (void)madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
    return;
  }
}

// The host view with its rows repacked where the CPU products want them
// (an expert stack only while no device context may take its experts).
Result<Mat> packed_host_view(const GgufFile& file, std::string_view name, const TensorInfo& t) {
  Mat m = TRY(host_view(file, name, t, false));
  std::uint64_t group_rows = 0;
  if (m.experts) {
    // Only in a three-dimensional stack is dims[1] taken as the rows of one expert; other stacks
    // are returned unpacked.
    if (t.dims.size() != 3 || hybrid_gpu_context() != nullptr) return m;
    group_rows = t.dims[1];
  }
  // The pages go only after packing succeeded; otherwise the products would still be reading them.
  if (pack_mat_rows(m, group_rows)) release_file_rows(file, m);
  return m;
}

}  // namespace

Result<Mat> load_mat_host(const GgufFile& file, std::string_view name) {
  const auto it = file.tensors.find(std::string(name));
  if (it == file.tensors.end()) return fail("missing tensor {}", name);
  // The map's key is passed on, not the caller's name, because Mat::name is a view that has to
  // outlive this call.
  return packed_host_view(file, it->first, it->second);
}

Result<Mat> plain_mat_from_tensor(const GgufFile& file, std::string_view name) {
  const auto it = file.tensors.find(std::string(name));
  if (it == file.tensors.end()) return fail("missing tensor {}", name);
  return host_view(file, it->first, it->second, true);
}

Result<Mat> load_mat(const GgufFile& file, std::string_view name) {
  const auto it = file.tensors.find(std::string(name));
  if (it == file.tensors.end()) return fail("missing tensor {}", name);
  Mat m = TRY(host_view(file, it->first, it->second, false));
  // Vectors and higher-dimensional tensors skip placement and take the host road below, as does a
  // matrix for which place_resident gives no handle.
  if (it->second.dims.size() == 2 && !m.experts) {
    if (HybridGpuContext* ctx = hybrid_gpu_context()) m.handle = place_resident(*ctx, m);
  }
  if (!m.handle) return packed_host_view(file, it->first, it->second);
  return m;
}

Result<Mat> load_mat_split(const GgufFile& file, std::string_view name, std::uint64_t n) {
  const auto it = file.tensors.find(std::string(name));
  if (it == file.tensors.end()) return fail("missing tensor {}", name);
  Mat m = TRY(host_view(file, it->first, it->second, false));
  // Testing n for zero first keeps the remainder from dividing by zero.
  if (n == 0 || m.rows % n != 0)
    return fail("tensor {}: {} rows do not split into {} equal blocks", name, m.rows, n);
  if (HybridGpuContext* ctx = hybrid_gpu_context()) m.handle = place_resident_blocks(*ctx, m, n);
  if (!m.handle) return packed_host_view(file, it->first, it->second);
  return m;
}

Result<std::vector<float>> load_f32_tensor(const GgufFile& file, std::string_view name) {
  const auto it = file.tensors.find(std::string(name));
  if (it == file.tensors.end()) return fail("missing tensor {}", name);
  // The unpacked view is enough, as decoding reads the encoded rows and not the groups.
  return decode_mat_f32(TRY(host_view(file, it->first, it->second, false)));
}

Result<std::vector<float>> decode_mat_f32(const Mat& m) {
  std::uint64_t total = 0;
  // The product is checked before it sizes the output; a wrapped total would make the buffer too
  // small for the loop.
  if (__builtin_mul_overflow(m.rows, m.cols, &total)) return fail("tensor {}: shape too large", m.name);
  std::vector<float> out(total);
  const std::uint64_t rb = row_bytes(m.quant, m.cols);
  for (std::uint64_t r = 0; r < m.rows; ++r) {
    float* row = out.data() + r * m.cols;
    dequantize_row(m.quant, m.data + r * rb, rb, row, m.cols);
    if (m.scale != 1.0f) {
      for (std::uint64_t c = 0; c < m.cols; ++c) row[c] *= m.scale;
    }
  }
  return out;
}

Result<std::vector<float>> embed_row_scaled(const Mat& embedding, std::uint64_t n, std::uint64_t i) {
  if (i >= embedding.rows)
    return fail("{}: row {} is past the {} rows of the table", embedding.name, i, embedding.rows);
  if (n != embedding.cols)
    return fail("{}: width {} differs from the table's row length {}", embedding.name, n, embedding.cols);
  std::vector<float> out(n);
  // Reads from data even if the table was repacked, which works because released pages are read
  // again from the file.
  const std::uint64_t rb = row_bytes(embedding.quant, embedding.cols);
  dequantize_row(embedding.quant, embedding.data + i * rb, rb, out.data(), n);
  if (!(embedding.scale == 1.0f)) {
    for (float& v : out) v *= embedding.scale;
  }
  // For n = 4096 the root is 64. It is applied in its own pass after the scale; folding both into
  // one factor could change the rounding.
  const float root = std::sqrt(static_cast<float>(n));
  for (float& v : out) v *= root;
  return out;
}

namespace {

// Rows and bytes of one of n equal row blocks; stops on a count that does not
// describe such blocks.
std::pair<std::uint64_t, std::uint64_t> block_shape(const Mat& m, std::uint64_t g, std::uint64_t n,
                                                    const char* what) {
  if (n == 0 || g >= n || m.rows % n != 0)
    invariant_broken(fmt::format("{} of {}: block {} of {} does not exist ({} rows)", what, m.name, g, n, m.rows));
  // 256 rows in 8 blocks give 32 rows each, and block g starts g times the returned byte count
  // into data.
  const std::uint64_t r = m.rows / n;
  return {r, r * row_bytes(m.quant, m.cols)};
}

// The repacked groups of rows [first, first + rows) of m, or none where m
// has none or the rows are not whole groups.
void slice_groups(Mat& out, const Mat& m, std::uint64_t first, std::uint64_t rows) {
  // out arrives as a copy of m, so its x8 still points at m's first row and must be cleared when
  // it cannot be moved. A 520-row matrix can be packed, but cut into 10 blocks of 52 rows its
  // blocks hold no whole number of groups and fall back to data.
  if (m.x8 == nullptr || first % 8 != 0 || rows % 8 != 0) {
    out.x8 = nullptr;
    out.x8_len = 0;
    out.x8_owner.reset();
    return;
  }
  const std::uint8_t code = quant_code(m.quant);
  // Bytes of one group row: blocks per row times the group size. For first = 32 and rows = 32 the
  // slice starts 4 such rows in and is 4 long.
  const std::uint64_t per = row_bytes(m.quant, m.cols) / x8_block_bytes(code) * x8_group_bytes(code);
  out.x8 = m.x8 + first / 8 * per;
  out.x8_len = rows / 8 * per;
}

}  // namespace

Mat mat_block(const Mat& m, std::uint64_t g, std::uint64_t n) {
  const auto [r, b] = block_shape(m, g, n, "row block");
  Mat out = m;
  out.rows = r;
  out.data = m.data + g * b;
  out.len = b;
  slice_groups(out, m, g * r, r);
  // Relies on the blocks having consecutive indices on the device, so n must be the count the
  // matrix was split with.
  if (m.handle) out.handle = *m.handle + static_cast<std::uint32_t>(g);
  return out;
}

Mat cache_expert_slice(const Mat& stacked, std::uint64_t i, std::uint64_t n, bool may_evict, const Mat& anchor,
                       std::uint64_t extra) {
  const auto [r, b] = block_shape(stacked, i, n, "expert slice");
  Mat out = stacked;
  // The copied handle would name the whole stack, not this expert, so the slice starts without
  // one.
  out.handle.reset();
  out.rows = r;
  out.data = stacked.data + i * b;
  out.len = b;
  slice_groups(out, stacked, i * r, r);
  if (HybridGpuContext* ctx = hybrid_gpu_context(); ctx && device_takes_rows(out.quant, out.cols)) {
    // The lock covers the cache lookup and is released before the return. If the lookup gives no
    // handle, the slice is still usable from host memory.
    HybridLock held(*ctx);
    out.handle = lookup_expert_slice(*ctx, out, may_evict, anchor, extra);
  }
  return out;
}

}  // namespace torvex

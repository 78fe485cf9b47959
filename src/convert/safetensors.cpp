/*
 * Indexes a safetensors file and re-encodes its tensors for GGUF. read_safetensors checks that
 * each tensor's offsets lie inside the file, while agreement between shape and byte length is left
 * to check_safetensors_length, which safetensors_rows calls before converting. Index entries are
 * spans into the mapping, so open_safetensors returns both together. A tensor already in the F32
 * or BF16 target type is returned as a view, and other conversions fill an owned buffer.
 */
#include "convert/safetensors.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/half.hpp"
#include "gguf/writer.hpp"
#include "json/json.hpp"

namespace torvex {

namespace {

// Negative numbers, fractions and non-numbers all give nullopt, which callers turn into their own
// error.
std::optional<std::uint64_t> non_negative(const OrderedJson& v) {
  const JsonNumber* n = v.as_number();
  if (n == nullptr || n->kind != JsonNumber::Kind::Unsigned) return std::nullopt;
  return n->u;
}

// Copied with memcpy because a tensor may start at an odd address, where a direct 16-bit load
// would be undefined.
std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

float widen_bf16(std::uint16_t h) {
  // With the sign masked off, 0x7f80 is infinity and anything above it a NaN. Thus 0x7f81 becomes
  // 0x7fc1, while 0x7f80 is left alone.
  if ((h & 0x7fffu) > 0x7f80u) h |= 0x40u;  // a NaN stays quiet
  return bf16_to_f32(h);
}

}  // namespace

Result<SafetensorsIndex> read_safetensors(std::span<const std::uint8_t> bytes, std::uint64_t file_len,
                                          const std::string& path) {
  // Taking the smaller length lets the checks below hold for the span as well as for the file.
  file_len = std::min<std::uint64_t>(file_len, bytes.size());
  if (file_len < 8) return fail("{}: safetensors file truncated", path);
  std::uint64_t n;
  std::memcpy(&n, bytes.data(), 8);
  // From 2^64 - 8 upwards, n + 8 would wrap to a small number and pass the next test.
  if (n >= ~std::uint64_t{0} - 7) return fail("safetensors header overflow");
  // Once this passes, the header subspan is in range and file_len - data_start cannot go below
  // zero.
  if (file_len < n + 8) return fail("{}: safetensors header past EOF", path);
  Result<OrderedJson> header = json_parse_bytes(bytes.subspan(8, n));
  if (!header) return fail(std::move(header).error().context(fmt::format("parse safetensors header {}", path)));
  const OrderedJson::Object* members = header->as_object();
  if (members == nullptr)
    return fail(Error("the header is not a JSON object").context(fmt::format("parse safetensors header {}", path)));
  SafetensorsIndex index;
  const std::uint64_t data_start = 8 + n;
  for (const auto& [name, entry] : *members) {
    if (name == "__metadata__") continue;
    if (!entry.is_object()) return fail("tensor {} entry is not an object", name);
    SafetensorsTensor t;
    const OrderedJson* dtype = entry.find("dtype");
    if (dtype == nullptr || !dtype->is_string()) return fail("tensor {} missing dtype", name);
    t.dtype = *dtype->as_string();
    const OrderedJson* shape = entry.find("shape");
    if (shape == nullptr || !shape->is_array()) return fail("tensor {} missing shape", name);
    for (const OrderedJson& d : *shape->as_array()) {
      auto v = non_negative(d);
      if (!v) return fail("bad tensor dim");
      t.shape.push_back(*v);
    }
    const OrderedJson* offsets = entry.find("data_offsets");
    if (offsets == nullptr || !offsets->is_array()) return fail("tensor {} missing data_offsets", name);
    const auto& o = *offsets->as_array();
    if (o.size() != 2) return fail("tensor {}: expected 2 data_offsets", name);
    auto begin = non_negative(o[0]);
    if (!begin) return fail("bad start offset");
    auto end = non_negative(o[1]);
    if (!end) return fail("bad end offset");
    // With a 1000-byte file and a 92-byte header, data starts at 100 and the end offset may be at
    // most 900. Equal offsets are allowed and give an empty tensor.
    if (*end < *begin || *end > file_len - data_start) return fail("tensor {} offsets out of range", name);
    t.data = bytes.subspan(data_start + *begin, *end - *begin);
    index.insert_or_assign(name, std::move(t));
  }
  return index;
}

Result<SafetensorsFile> open_safetensors(const std::string& path) {
  SafetensorsFile f;
  f.mapping = TRY(FileMapping::open(path));
  // The spans point into the mapping itself, not into f, so they stay valid when f is returned or
  // moved, as long as its shared pointer is held.
  f.index = TRY(read_safetensors(f.mapping->bytes(), f.mapping->size(), path));
  return f;
}

std::uint64_t safetensors_dtype_width(std::string_view dtype) {
  if (dtype == "F32" || dtype == "I32") return 4;
  if (dtype == "F16" || dtype == "BF16") return 2;
  if (dtype == "I64") return 8;
  return 0;
}

Result<void> check_safetensors_length(const SafetensorsTensor& t, std::string_view name) {
  const std::uint64_t width = safetensors_dtype_width(t.dtype);
  // An unknown dtype passes unchecked, so callers must reject dtypes they cannot handle
  // themselves.
  if (width == 0) return {};
  unsigned __int128 need = width;
  for (std::uint64_t d : t.shape) need = std::min<unsigned __int128>(need * d, static_cast<unsigned __int128>(1) << 80);
  // An F32 tensor of shape [4, 8] needs 4 * 4 * 8 = 128 bytes. An empty shape is a scalar and
  // needs just one element's width.
  if (need != t.data.size()) {
    const std::string shown = bracketed_list<std::uint64_t>(t.shape);
    // Handled apart because the cast in the other message would drop the high bits.
    if (need > ~std::uint64_t{0})
      return fail("tensor {}: {} bytes, but shape {} of {} needs more than 2^64", name, t.data.size(), shown, t.dtype);
    return fail("tensor {}: {} bytes, but shape {} of {} needs {}", name, t.data.size(), shown, t.dtype,
                static_cast<std::uint64_t>(need));
  }
  return {};
}

Result<ConvertedRows> safetensors_rows(const SafetensorsTensor& t, std::string_view name, std::uint32_t target) {
  ConvertedRows out;
  const std::span<const std::uint8_t> src = t.data;
  if (target == kTensorQ8_0 || target == kTensorQ4_0) {
    if (t.shape.empty()) return fail("tensor missing cols");
    const std::uint64_t cols = t.shape.back();
    // Blocks hold 32 elements and must not straddle two rows, so the innermost dimension has to
    // divide evenly.
    if (cols % 32 != 0) return fail("{}: Q8_0/Q4_0 requires cols % 32 == 0, got {}", name, cols);
    std::uint64_t per_block = 0;
    // One block's source size is 32 elements of 4 bytes here, or of 2 bytes for the half-width
    // types.
    if (t.dtype == "F32") per_block = 128;
    else if (t.dtype == "F16" || t.dtype == "BF16") per_block = 64;
    else return fail("{}: unsupported dtype {} for Q8_0/Q4_0", name, t.dtype);
    if (src.size() % per_block != 0) return fail("{}: raw byte length not a multiple of {}", name, per_block);
    TRY(check_safetensors_length(t, name));
    out.owned = quantize_blocks_q8_0_q4_0(src, t.dtype, src.size() / per_block, target);
    return out;
  }
  if (target == kTensorF32) {
    if (t.dtype != "F32" && t.dtype != "F16" && t.dtype != "BF16")
      return fail("{}: unsupported dtype {} for GGUF target type {}", name, t.dtype, target);
    TRY(check_safetensors_length(t, name));
    if (t.dtype == "F32") {
      // The view borrows the mapped file, so the caller must keep the SafetensorsFile alive while
      // using it.
      out.view = src;
      return out;
    }
    const std::size_t count = src.size() / 2;
    out.owned.resize(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint16_t h = load_u16(src.data() + 2 * i);
      const float f = t.dtype == "F16" ? f16_to_f32(h) : widen_bf16(h);
      std::memcpy(out.owned.data() + 4 * i, &f, 4);
    }
    return out;
  }
  if (target == kTensorBF16) {
    if (t.dtype != "F32" && t.dtype != "F16" && t.dtype != "BF16")
      return fail("{}: unsupported dtype {} for GGUF target type {}", name, t.dtype, target);
    TRY(check_safetensors_length(t, name));
    if (t.dtype == "BF16") {
      // BF16 passes through bit for bit, including its NaN payloads.
      out.view = src;
      return out;
    }
    const bool f32 = t.dtype == "F32";
    const std::size_t count = src.size() / (f32 ? 4 : 2);
    out.owned.resize(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
      float f;
      if (f32) {
        std::memcpy(&f, src.data() + 4 * i, 4);
      } else {
        // F16 is widened first so that both source types share the rounding in f32_to_bf16.
        f = f16_to_f32(load_u16(src.data() + 2 * i));
      }
      const std::uint16_t b = f32_to_bf16(f);
      std::memcpy(out.owned.data() + 2 * i, &b, 2);
    }
    return out;
  }
  // Reached for any other target, kTensorI32 included.
  return fail("{}: unsupported dtype {} for GGUF target type {}", name, t.dtype, target);
}

}  // namespace torvex

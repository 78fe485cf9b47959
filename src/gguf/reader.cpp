/*
 * Decodes GGUF headers into metadata, a tensor directory and the start of the data section. All
 * reads go through a bounds-checked cursor, which also records whether a failure came from running
 * out of bytes. parse_directory does the decoding for both ways of opening: parse_gguf hands it a
 * whole mapping, while read_gguf_header hands it a growing prefix and retries when the cursor ran
 * out. Counts and lengths from the file are checked against the bytes left before memory is
 * reserved for them.
 */
#include "gguf/reader.hpp"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/require.hpp"
#include "quant/quant_type.hpp"

namespace torvex {

namespace {

// Called before bytes are taken. The first test guards the subtraction, and comparing n with the
// rest avoids pos + n, which a huge length could wrap. ran_out tells read_gguf_header that a
// longer prefix may succeed.
Result<void> need(GgufCursor& c, std::uint64_t n) {
  if (c.pos > c.bytes.size() || n > c.bytes.size() - c.pos) {
    c.ran_out = true;
    return fail("GGUF truncated");
  }
  return {};
}

template <class T>
Result<T> read_le(GgufCursor& c) {
  TRY(need(c, sizeof(T)));
  T x;
  std::memcpy(&x, c.bytes.data() + c.pos, sizeof(T));  // the build targets little-endian x86-64
  c.pos += sizeof(T);
  return x;
}

std::uint64_t remaining(const GgufCursor& c) { return c.pos < c.bytes.size() ? c.bytes.size() - c.pos : 0; }

// Caps the elements reserved up front for one array at 1048576.
inline constexpr std::uint64_t kReserveLimit = std::uint64_t{1} << 20;

// The fewest bytes one value of a type id takes in the file.
std::uint64_t min_encoded_bytes(std::uint32_t type_id) {
  // Serves as a divisor, so unknown ids give 1 and not 0. A string takes at least its 8-byte
  // length, an array its 4-byte element type and 8-byte count.
  switch (type_id) {
    case kGgufU16: case kGgufI16: return 2;
    case kGgufU32: case kGgufI32: case kGgufF32: return 4;
    case kGgufU64: case kGgufI64: case kGgufF64: case kGgufStr: return 8;
    case kGgufArr: return 12;
    default: return 1;
  }
}

// Reads one value and recurses for arrays; `key` serves the error messages.
Result<GgufValue> read_value(GgufCursor& c, std::uint32_t type_id, std::string_view key, unsigned depth) {
  switch (type_id) {
    case kGgufU8: return GgufValue::u8(TRY(read_le<std::uint8_t>(c)));
    case kGgufI8: return GgufValue::i8(TRY(read_le<std::int8_t>(c)));
    case kGgufU16: return GgufValue::u16(TRY(read_le<std::uint16_t>(c)));
    case kGgufI16: return GgufValue::i16(TRY(read_le<std::int16_t>(c)));
    case kGgufU32: return GgufValue::u32(TRY(read_le<std::uint32_t>(c)));
    case kGgufI32: return GgufValue::i32(TRY(read_le<std::int32_t>(c)));
    case kGgufF32: return GgufValue::f32(TRY(read_le<float>(c)));
    case kGgufBool: return GgufValue::boolean(TRY(read_le<std::uint8_t>(c)) != 0);
    case kGgufStr: return GgufValue::str(TRY(read_gguf_string(c)));
    case kGgufU64: return GgufValue::u64(TRY(read_le<std::uint64_t>(c)));
    case kGgufI64: return GgufValue::i64(TRY(read_le<std::int64_t>(c)));
    case kGgufF64: return GgufValue::f64(TRY(read_le<double>(c)));
    case kGgufArr: {
      // Limits the recursion, whose depth the file controls.
      if (depth >= kGgufMaxArrayDepth)
        return fail("GGUF key {}: arrays nested deeper than {} levels", key, kGgufMaxArrayDepth);
      const std::uint32_t elem_type = TRY(read_le<std::uint32_t>(c));
      const std::uint64_t count = TRY(read_le<std::uint64_t>(c));
      // Every element takes at least one byte: this bounds the count before
      // anything is reserved.
      if (count > remaining(c)) {
        c.ran_out = true;
        return fail("GGUF array length exceeds remaining data");
      }
      if (count > c.elements_left)
        return fail("GGUF key {}: metadata arrays hold more than {} elements in total", key, kGgufMaxMetadataElements);
      // The allowance sits in the cursor, so all arrays of one parse, nested ones included, draw
      // on it together.
      c.elements_left -= count;
      // Room for no more elements than the bytes left can hold, and at most
      // a vocabulary's worth up front (beyond that the array grows as read).
      GgufArray elems;
      // With 400 bytes left and 300 u32 elements announced, room for 100 is reserved, and the read
      // fails at the 101st.
      elems.reserve(std::min<std::uint64_t>({count, remaining(c) / min_encoded_bytes(elem_type), kReserveLimit}));
      for (std::uint64_t i = 0; i < count; ++i) elems.push_back(TRY(read_value(c, elem_type, key, depth + 1)));
      return GgufValue::arr(std::move(elems));
    }
    default: return fail("unknown GGUF value type {}", type_id);
  }
}

// Byte size of a tensor of an accepted type, none on 64-bit overflow.
std::optional<std::uint64_t> tensor_byte_size(QuantType type, const std::vector<std::uint64_t>& dims) {
  // Returning early keeps dims[0] below valid; tensor_bytes refuses such a tensor when its bytes
  // are asked for.
  if (dims.empty()) return 0;
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(block_bytes(type)), dims[0] / block_size(type), &size))
    return std::nullopt;
  for (std::size_t i = 1; i < dims.size(); ++i)
    if (__builtin_mul_overflow(size, dims[i], &size)) return std::nullopt;
  return size;
}

}  // namespace

// Reads a u64 length, then that many bytes. Text that is not valid UTF-8 is sanitized and not
// refused, and this covers keys and tensor names as well.
Result<std::string> read_gguf_string(GgufCursor& cursor) {
  const std::uint64_t len = TRY(read_le<std::uint64_t>(cursor));
  TRY(need(cursor, len));
  std::string_view raw(reinterpret_cast<const char*>(cursor.bytes.data() + cursor.pos), len);
  cursor.pos += len;
  if (utf8_valid(raw)) return std::string(raw);
  return utf8_sanitize(raw);
}

Result<GgufValue> read_gguf_value(GgufCursor& cursor, std::uint32_t type_id, std::string_view key) {
  return read_value(cursor, type_id, key, 0);
}

namespace {

// Reads the fields in file order: magic, version, counts, key-value pairs, tensor entries.
// `file_size` is the size of the whole file and may exceed the bytes in the cursor, so a prefix
// that covers the directory is enough to check every tensor's extent.
Result<GgufParsed> parse_directory(GgufCursor& c, std::uint64_t file_size, const std::string& path,
                                   std::uint32_t shard_index) {
  const std::span<const std::uint8_t> bytes = c.bytes;
  // Too few bytes for the magic is reported as running out, not as a foreign file, so that a
  // longer prefix can be tried.
  if (bytes.size() <= 3) {
    c.ran_out = true;
    return fail("GGUF truncated");
  }
  if (std::memcmp(bytes.data(), "GGUF", 4) != 0) return fail("{}: not a GGUF file", path);
  if (bytes.size() <= 7) {
    c.ran_out = true;
    return fail("GGUF truncated");
  }
  c.pos = 4;
  const std::uint32_t version = TRY(read_le<std::uint32_t>(c));
  if (version != 2 && version != 3) return fail("unsupported GGUF version {}", version);
  const std::uint64_t tensor_count = TRY(read_le<std::uint64_t>(c));
  const std::uint64_t kv_count = TRY(read_le<std::uint64_t>(c));

  GgufParsed out;
  for (std::uint64_t i = 0; i < kv_count; ++i) {
    std::string key = TRY(read_gguf_string(c));
    const std::uint32_t type_id = TRY(read_le<std::uint32_t>(c));
    GgufValue value = TRY(read_gguf_value(c, type_id, key));
    // A repeated key keeps its last value; a repeated tensor name below likewise keeps its last
    // entry.
    out.metadata.insert_or_assign(std::move(key), std::move(value));
  }

  for (std::uint64_t i = 0; i < tensor_count; ++i) {
    TensorInfo t;
    t.name = TRY(read_gguf_string(c));
    const std::uint32_t n_dims = TRY(read_le<std::uint32_t>(c));
    TRY(need(c, std::uint64_t{n_dims} * 8));  // before reserving room for them
    t.dims.reserve(n_dims);
    for (std::uint32_t d = 0; d < n_dims; ++d) t.dims.push_back(TRY(read_le<std::uint64_t>(c)));
    t.ggml_type = TRY(read_le<std::uint32_t>(c));
    t.offset = TRY(read_le<std::uint64_t>(c));
    t.shard = shard_index;
    std::string name = t.name;
    out.tensors.insert_or_assign(std::move(name), std::move(t));
  }

  std::uint64_t alignment = 32;
  if (auto it = out.metadata.find("general.alignment"); it != out.metadata.end())
    alignment = gguf_value_as_u64(it->second).value_or(32);
  std::uint64_t data_start = 0;
  const bool aligned = alignment != 0 && !__builtin_add_overflow(c.pos, alignment - 1, &data_start);
  // Rounds the position up to a multiple of the alignment: 100 with 32 gives 131 / 32 * 32 = 128.
  // The conditional avoids dividing by a zero alignment.
  out.data_start = TRY(require_found(aligned, aligned ? data_start / alignment * alignment : 0,
                                     "invalid GGUF alignment"));

  // Tensor offsets count from data_start, so the limit is what the file holds after it, or 0 when
  // it ends earlier.
  const std::uint64_t available = file_size > out.data_start ? file_size - out.data_start : 0;
  for (const auto& [name, t] : out.tensors) {
    auto type = quant_type_from_ggml(t.ggml_type);
    if (!type) continue;  // reported by whoever uses the tensor
    const auto size = tensor_byte_size(*type, t.dims);
    std::uint64_t end = 0;
    // Leaves ran_out unset, because the limit comes from the full file size and reading a longer
    // prefix would not change it.
    if (!size || __builtin_add_overflow(t.offset, *size, &end) || end > available)
      return fail("{}: GGUF truncated (tensor {} lies past the end of the file; re-download it)", path, name);
  }
  return out;
}

}  // namespace

Result<GgufParsed> parse_gguf_bytes(std::span<const std::uint8_t> bytes, const std::string& path,
                                    std::uint32_t shard_index) {
  bool ran_out = false;
  return parse_gguf_prefix(bytes, bytes.size(), path, shard_index, ran_out);
}

// Reports ran_out separately from the error, so callers need not inspect the message to decide on
// a retry.
Result<GgufParsed> parse_gguf_prefix(std::span<const std::uint8_t> bytes, std::uint64_t file_size,
                                     const std::string& path, std::uint32_t shard_index, bool& ran_out) {
  ran_out = false;
  GgufCursor c{bytes, 0};
  auto parsed = parse_directory(c, file_size, path, shard_index);
  ran_out = c.ran_out;
  return parsed;
}

// Reads as little of the file as the directory needs, and parses from the beginning again after
// each growth. The resulting shard has no mapping and no counted bytes.
Result<GgufFile> read_gguf_header(const std::string& path, std::uint32_t shard_index) {
  const RegularFile file = TRY(RegularFile::open(path));
  const int fd = file.fd();
  const std::uint64_t size = file.size();
  // The head grows fourfold until the header and directory fit in it.
  std::vector<std::uint8_t> head;
  std::uint64_t want = std::min<std::uint64_t>(size, std::uint64_t{1} << 20);
  for (;;) {
    const std::size_t have = head.size();
    head.resize(want);
    // Bytes from earlier rounds stay in `head`, so only the new tail is read.
    std::size_t got = have;
    while (got < head.size()) {
      const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(io_error(errno).context(fmt::format("read {}", path)));
      if (n == 0) break;  // the file shrank: parse what is there
      got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    bool ran_out = false;
    auto parsed = parse_gguf_prefix(head, size, path, shard_index, ran_out);
    if (parsed) {
      GgufFile file;
      GgufShard shard;
      shard.path = path;
      shard.data_start = parsed->data_start;
      file.shards.push_back(std::move(shard));
      file.metadata = std::move(parsed->metadata);
      file.tensors = std::move(parsed->tensors);
      return file;
    }
    // Retrying helps only if the parser ran out, this read was complete and the file has more to
    // give. Any other failure is final.
    if (!ran_out || got < want || want >= size) return fail(std::move(parsed.error()));
    // For a 10 MiB file the sizes are 1, 4 and 10 MiB. Comparing with size / 4 caps the growth
    // without multiplying past the range.
    want = want > size / 4 ? size : want * 4;
  }
}

// Maps the file and parses it in place. If parsing fails, the local mapping is released and
// nothing has been counted.
Result<GgufFile> parse_gguf(const std::string& path, std::uint32_t shard_index, bool preload) {
  std::shared_ptr<const FileMapping> map = TRY(FileMapping::open(path));
  GgufParsed parsed = TRY(parse_gguf_bytes(map->bytes(), path, shard_index));
  // Counted and read ahead only once the file is known to be good.
  const bool allowed = preload && !on_network_filesystem(path);
  GgufFile file;
  GgufShard shard;
  shard.map = map;
  shard.path = path;
  shard.data_start = parsed.data_start;
  // The shard already has its own reference, so this one can be moved on to the preload.
  shard.counted = start_preload(std::move(map), allowed);
  file.shards.push_back(std::move(shard));
  file.metadata = std::move(parsed.metadata);
  file.tensors = std::move(parsed.tensors);
  return file;
}

// None when the key is missing or is not a string. The view refers to text owned by the metadata
// and must not outlive it.
std::optional<std::string_view> gguf_architecture(const GgufFile& file) {
  auto it = file.metadata.find("general.architecture");
  if (it == file.metadata.end()) return std::nullopt;
  const std::string* text = it->second.str();
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace torvex

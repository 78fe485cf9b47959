/*
 * Serialises metadata and tensors into a GGUF file and converts tensor data block by block.
 * Callers first append pairs to a byte buffer while a counter tracks them, then hand both to
 * write_gguf_file with the tensor list. That function fixes the offsets, builds the head in
 * memory, and streams head and tensor bytes through a small buffer into a temporary file
 * descriptor. The quantisers and the offset table conversion stand apart from this path and return
 * owned bytes that can serve as a tensor's data.
 */
#include "gguf/writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/half.hpp"
#include "base/platform.hpp"
#include "base/pool.hpp"

namespace torvex {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t x) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
void put_str(std::vector<std::uint8_t>& out, std::string_view s) {
  put_u64(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
template <class T>
void put_le(std::vector<std::uint8_t>& out, T x) {
  std::uint8_t b[sizeof(T)];
  std::memcpy(b, &x, sizeof(T));  // the build targets little-endian x86-64
  out.insert(out.end(), b, b + sizeof(T));
}

// Rounds up to a multiple of a, which must not be zero: with a = 32, 33 gives 64 and 64 stays 64.
std::uint64_t round_up(std::uint64_t x, std::uint64_t a) { return (x + a - 1) / a * a; }

[[noreturn]] void invariant_failed(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

// Writes through a fixed buffer; remembers the first error.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) {}
  void write(const std::uint8_t* p, std::size_t n) {
    // After the first error later writes do nothing, so callers can check once at the end. The
    // zero test also keeps the null pointer of an empty tensor away from memcpy.
    if (err_ || n == 0) return;
    if (used_ + n > sizeof buf_) {
      flush();
      // Data at least as large as the buffer goes straight to the file; the flush before it keeps
      // the bytes in order.
      if (n >= sizeof buf_) {
        raw_write(p, n);
        return;
      }
    }
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  void zeros(std::size_t n) {
    static const std::uint8_t z[64] = {};
    while (n > 0) {
      std::size_t k = std::min(n, sizeof z);
      write(z, k);
      n -= k;
    }
  }
  void flush() {
    if (!err_ && used_ > 0) raw_write(buf_, used_);
    // Reset even after a failure, because write copies to buf_ + used_ right after flushing and
    // would otherwise run past the buffer.
    used_ = 0;
  }
  int error() const { return err_; }

 private:
  void raw_write(const std::uint8_t* p, std::size_t n) {
    while (n > 0 && !err_) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        return;
      }
      // A write may take fewer bytes than asked, so the loop goes on with the rest.
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  int fd_;
  int err_ = 0;
  std::size_t used_ = 0;
  std::uint8_t buf_[8192];
};

}  // namespace

// Neither key nor value may point into buffer, since growing it can move its storage while they
// are still being read.
void write_gguf_kv(std::vector<std::uint8_t>& buffer, std::uint64_t& pairs, std::string_view key,
                   std::uint32_t type_id, std::span<const std::uint8_t> value) {
  put_str(buffer, key);
  put_u32(buffer, type_id);
  buffer.insert(buffer.end(), value.begin(), value.end());
  ++pairs;
}

void encode_gguf_value(std::vector<std::uint8_t>& out, const GgufValue& value) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.push_back(x ? 1 : 0);
        } else if constexpr (std::is_arithmetic_v<T>) {
          put_le(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          put_str(out, x);
        } else {
          // Elements carry no type id of their own, so one id and a u64 count go in front.
          // Arr([U8(1), U8(2)]) takes 4 + 8 + 2 = 14 bytes. Nested arrays repeat this prefix for
          // each inner array.
          const GgufKind kind = x.empty() ? GgufKind::U8 : x.front().kind();
          put_u32(out, gguf_type_id(kind));
          put_u64(out, x.size());
          for (const GgufValue& e : x) {
            // A stray kind would make a reader misjudge the size of the elements that follow, so
            // the process aborts instead of writing it.
            if (e.kind() != kind) invariant_failed("GGUF array elements of different kinds");
            encode_gguf_value(out, e);
          }
        }
      },
      value.v);
}

void write_gguf_kv_value(std::vector<std::uint8_t>& buffer, std::uint64_t& pairs, std::string_view key,
                         const GgufValue& value) {
  std::vector<std::uint8_t> bytes;
  encode_gguf_value(bytes, value);
  write_gguf_kv(buffer, pairs, key, gguf_type_id(value.kind()), bytes);
}

// The result is a view: it lasts no longer than the tensor's own data or the borrowed memory. A
// non-null borrowed span wins even when its length is zero.
std::span<const std::uint8_t> written_bytes(const WrittenTensor& tensor) {
  if (tensor.borrowed.data() != nullptr) return tensor.borrowed;
  return tensor.data;
}

// Lengths of 10, 40 and 5 bytes give offsets 0, 32 and 96, as 32 + 40 = 72 rounds up to 96. An
// empty tensor shares its offset with the next one.
std::vector<std::uint64_t> gguf_write_offsets(std::span<const WrittenTensor> tensors) {
  std::vector<std::uint64_t> offsets;
  offsets.reserve(tensors.size());
  std::uint64_t next = 0;
  for (const WrittenTensor& t : tensors) {
    offsets.push_back(next);
    next = round_up(next + written_bytes(t).size(), kGgufWriteAlignment);
  }
  return offsets;
}

// The caller must keep pair_count equal to the pairs in kv; it is written unchecked. The layout is
// fixed at 32, so a general.alignment pair in kv must not say otherwise.
Result<void> write_gguf_file(const std::string& target, std::span<const std::uint8_t> kv, std::uint64_t pair_count,
                             std::span<const WrittenTensor> tensors) {
  const std::vector<std::uint64_t> offsets = gguf_write_offsets(tensors);

  std::vector<std::uint8_t> head{'G', 'G', 'U', 'F'};
  put_u32(head, 3);
  put_u64(head, tensors.size());
  put_u64(head, pair_count);
  head.insert(head.end(), kv.begin(), kv.end());
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const WrittenTensor& t = tensors[i];
    put_str(head, t.name);
    put_u32(head, static_cast<std::uint32_t>(t.dims.size()));
    for (std::uint64_t d : t.dims) put_u64(head, d);
    put_u32(head, t.ggml_type);
    put_u64(head, offsets[i]);
  }

  const std::filesystem::path target_path(target);
  if (target_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target_path.parent_path(), ec);
    if (ec) return fail(io_error(ec.value()).context(fmt::format("create {}", target_path.parent_path().string())));
  }

  return write_file_atomic(target, FileAccess::Shared, [&](int fd) -> Result<void> {
    BufferedFile out(fd);
    out.write(head.data(), head.size());
    out.zeros(round_up(head.size(), kGgufWriteAlignment) - head.size());
    std::uint64_t written = 0;  // bytes of the data section so far
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      // Never negative, because each offset is the previous end rounded up. Nothing is padded
      // after the last tensor.
      out.zeros(offsets[i] - written);
      const std::span<const std::uint8_t> bytes = written_bytes(tensors[i]);
      out.write(bytes.data(), bytes.size());
      written = offsets[i] + bytes.size();
    }
    // The tail of the data may still sit in the buffer, so the error check only counts after this
    // flush.
    out.flush();
    if (out.error() != 0) return fail(io_error(out.error()));
    return {};
  });
}

namespace {

// A block is a 2-byte half-precision scale plus 32 codes: one byte each for Q8_0, half a byte each
// for Q4_0.
inline constexpr std::size_t kQ8Bytes = 34;
inline constexpr std::size_t kQ4Bytes = 18;

enum class SourceType { F32, F16, BF16 };

void load_block(const std::uint8_t* p, SourceType type, float* x) {
  for (int i = 0; i < 32; ++i) {
    if (type == SourceType::F32) {
      std::memcpy(&x[i], p + 4 * i, 4);
    } else {
      std::uint16_t h;
      std::memcpy(&h, p + 2 * i, 2);
      if (type == SourceType::F16) {
        x[i] = f16_to_f32(h);
      } else {
        // Above 0x7f80, the pattern of infinity, lie the NaNs; setting the top mantissa bit turns
        // 0x7f81 into 0x7fc1.
        if ((h & 0x7fffu) > 0x7f80u) h |= 0x40u;  // quiet a NaN
        x[i] = bf16_to_f32(h);
      }
    }
  }
}

void quantize_q8_0(const float* x, std::uint8_t* out) {
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[i]));
  const float d = amax / 127.0f;
  // An all-zero block has scale 0; using 0 as the inverse avoids a division by zero and makes its
  // codes 0.
  const float id = d > 0.0f ? 1.0f / d : 0.0f;
  const std::uint16_t dh = f32_to_f16(d);
  std::memcpy(out, &dh, 2);
  for (int i = 0; i < 32; ++i) {
    float q = std::round(x[i] * id);
    // The operand order matters: std::max returns its first argument when q is NaN, so the cast to
    // int8 never sees a NaN.
    q = std::min(127.0f, std::max(-127.0f, q));
    out[2 + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
  }
}

void quantize_q4_0(const float* x, std::uint8_t* out) {
  float amax = 0.0f, m = 0.0f;
  for (int i = 0; i < 32; ++i) {
    if (std::fabs(x[i]) > amax) {
      amax = std::fabs(x[i]);
      // Keeps the sign of the value with the largest magnitude; on a tie the first one wins.
      m = x[i];
    }
  }
  // The scale maps m to code 0, the end of the range with the extra step. With m = 4, d is -0.5
  // and 4 gives -8 + 8 = 0, 0 gives 8, and -4 gives 16, clamped to 15.
  const float d = m * -0.125f;
  const float id = d != 0.0f ? 1.0f / d : 0.0f;
  const std::uint16_t dh = f32_to_f16(d);
  std::memcpy(out, &dh, 2);
  auto q = [&](float v) {
    float r = std::round(v * id) + 8.0f;
    return static_cast<std::uint8_t>(std::min(15.0f, std::max(0.0f, r)));
  };
  // Value j takes the low four bits and value j + 16 the high four, so the block's halves are
  // interleaved.
  for (int j = 0; j < 16; ++j) out[2 + j] = static_cast<std::uint8_t>(q(x[j]) | (q(x[j + 16]) << 4));
}

}  // namespace

std::vector<std::uint8_t> quantize_blocks_q8_0_q4_0(std::span<const std::uint8_t> src, std::string_view src_type,
                                                    std::uint64_t block_count, std::uint32_t target_type) {
  const SourceType type = src_type == "F16" ? SourceType::F16 : src_type == "BF16" ? SourceType::BF16 : SourceType::F32;
  const std::size_t in_block = type == SourceType::F32 ? 128 : 64;
  const bool q4 = target_type == 2;
  const std::size_t out_block = q4 ? kQ4Bytes : kQ8Bytes;
  // Dividing the size rather than multiplying the count keeps a huge block_count from overflowing
  // past the check.
  if (block_count > src.size() / in_block) invariant_failed("quantize_blocks_q8_0_q4_0: source shorter than its blocks");
  std::vector<std::uint8_t> out(block_count * out_block);
  // Blocks share no output bytes and x is local to the callback, so ranges can run in parallel.
  // Block 3 from F16 to Q4_0 reads at byte 192 and writes at byte 54.
  parallel_for(block_count, 256, [&](std::size_t begin, std::size_t end) {
    float x[32];
    for (std::size_t b = begin; b < end; ++b) {
      load_block(src.data() + b * in_block, type, x);
      if (q4) {
        quantize_q4_0(x, out.data() + b * out_block);
      } else {
        quantize_q8_0(x, out.data() + b * out_block);
      }
    }
  });
  return out;
}

namespace {
template <class T>
std::vector<std::uint8_t> d2t_to_ids(std::span<const std::uint8_t> d2t) {
  const std::size_t n = d2t.size() / sizeof(T);
  std::vector<std::uint8_t> out;
  out.reserve(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    T e;
    std::memcpy(&e, d2t.data() + i * sizeof(T), sizeof(T));
    // Negative offsets work through unsigned wraparound: -3 at index 5 gives 2. Only the low 32
    // bits of the sum are kept.
    const std::uint32_t id = static_cast<std::uint32_t>(static_cast<std::uint64_t>(e) + i);
    put_u32(out, id);
  }
  return out;
}
}  // namespace

std::vector<std::uint8_t> d2t_to_ids_i64(std::span<const std::uint8_t> d2t) { return d2t_to_ids<std::int64_t>(d2t); }
std::vector<std::uint8_t> d2t_to_ids_i32(std::span<const std::uint8_t> d2t) { return d2t_to_ids<std::int32_t>(d2t); }

}  // namespace torvex

/*
 * Writes GGUF files through the builder or the writer itself, then checks them twice: byte by byte
 * at offsets worked out by hand, and by opening them again with the model reader. The file checks
 * cover layout, alignment, metadata, replacing a target and failed writes, each in its own
 * temporary folder. The remaining tests need no files: they feed raw bytes to the Q8_0 and Q4_0
 * block quantiser and to the conversion that adds an element's index to its value, and compare the
 * output with hand-computed results.
 */
#include "gguf/writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/half.hpp"
#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::GgufBuilder;
using fixture::TempDir;

// Copies the bytes instead of casting the pointer, since fields after a string can sit at
// unaligned offsets. The result is in the host's byte order, and the caller must make sure that at
// + 4 stays within the buffer.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t x;
  std::memcpy(&x, b.data() + at, 4);
  return x;
}
std::uint64_t le64(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t x;
  std::memcpy(&x, b.data() + at, 8);
  return x;
}

TEST(GgufWriter, FileWithoutTensorsIsHeadPairsAndGap) {
  TempDir dir;
  const std::string path = GgufBuilder().kv("general.architecture", GgufValue::str("abc")).write_to(dir, "e.gguf");
  const auto b = fixture::read_bytes(path);
  // header 24 + key (8 + 20) + type 4 + value (8 + 3) = 67, padded to 96
  ASSERT_EQ(b.size(), 96u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "GGUF");
  EXPECT_EQ(le32(b, 4), 3u);
  EXPECT_EQ(le64(b, 8), 0u);   // tensors
  EXPECT_EQ(le64(b, 16), 1u);  // pairs
  // The key's length comes before its text, so the text fills bytes 32 to 51, the value type sits
  // at 52, the string value's length at 56 and its text at 64.
  EXPECT_EQ(le64(b, 24), 20u);
  EXPECT_EQ(std::string(b.begin() + 32, b.begin() + 52), "general.architecture");
  EXPECT_EQ(le32(b, 52), 8u);
  EXPECT_EQ(le64(b, 56), 3u);
  EXPECT_EQ(std::string(b.begin() + 64, b.begin() + 67), "abc");
  for (std::size_t i = 67; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST(GgufWriter, TensorsAreAlignedWithinTheDataSection) {
  TempDir dir;
  const std::string path = GgufBuilder()
                               .tensor("a", {25}, 0, std::vector<std::uint8_t>(100, 0xAA))
                               .tensor("b", {10}, 0, std::vector<std::uint8_t>(40, 0xBB))
                               .write_to(dir, "t.gguf");
  const auto b = fixture::read_bytes(path);
  // directory entries: a = 8+1 +4 +8 +4 +8 = 33, b = 33; head = 24 + 66 = 90 -> data at 96
  std::size_t at = 24;
  // Skips name length, name, dimension count, one dimension and type, 25 bytes in all, so the
  // offset field of a is at 49. The entry of b then starts at 57 and its offset field is at 82.
  at += 8 + 1 + 4 + 8 + 4;
  EXPECT_EQ(le64(b, at), 0u);  // offset of a
  at += 8;
  at += 8 + 1 + 4 + 8 + 4;
  EXPECT_EQ(le64(b, at), 128u);  // offset of b: 100 rounded up to 32
  const std::size_t data = 96;
  // An assertion that stops the test, because the loops below index up to byte 263 without
  // checking. The total of 264 also shows that no padding follows the last tensor.
  ASSERT_EQ(b.size(), data + 128 + 40);  // ends right after the last tensor
  for (std::size_t i = 90; i < data; ++i) EXPECT_EQ(b[i], 0);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(b[data + i], 0xAA);
  for (std::size_t i = 100; i < 128; ++i) EXPECT_EQ(b[data + i], 0) << "gap byte " << i;
  for (std::size_t i = 128; i < 168; ++i) EXPECT_EQ(b[data + i], 0xBB);

  // The reader finds both tensors where the writer put them.
  auto file = open_model_gguf(path);
  ASSERT_TRUE(file) << fmt::format("{:#}", file.error());
  // The stored offsets count from this position and not from the start of the file, so b lies at
  // 96 + 128 = 224.
  EXPECT_EQ(file->shards[0].data_start, data);
  auto bytes = tensor_bytes(*file, file->tensors.at("b"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 40u);
  EXPECT_EQ((*bytes)[0], 0xBB);
}

// Lengths 32, 1, 0 and 7 give the running ends 32, 33 rounded to 64, and 64. The empty tensor
// takes no room and shares offset 64 with the one after it; the last length affects no offset.
TEST(GgufWriter, OffsetsRoundEachLengthUpTo32) {
  std::vector<WrittenTensor> t(4);
  t[0].data.resize(32);
  t[1].data.resize(1);
  t[2].data.resize(0);
  t[3].data.resize(7);
  EXPECT_EQ(gguf_write_offsets(t), (std::vector<std::uint64_t>{0, 32, 64, 64}));
}

TEST(GgufWriter, MetadataRoundTripsThroughTheReader) {
  TempDir dir;
  // Values that a wrong width or sign would change: 1 << 31 turns negative as a signed 32-bit
  // number, and -(1 << 40) does not fit in 32 bits. The floats are compared exactly, and the last
  // array nests an empty one.
  const GgufValue values[] = {
      GgufValue::u8(7),          GgufValue::i8(-7),       GgufValue::u16(65535),
      GgufValue::i16(-300),      GgufValue::u32(1u << 31), GgufValue::i32(-5),
      GgufValue::u64(~0ull),     GgufValue::i64(-(1ll << 40)), GgufValue::f32(0.25f),
      GgufValue::f64(-1e300),    GgufValue::boolean(true), GgufValue::str("h\xC3\xA9llo"),
      GgufValue::arr({GgufValue::i32(1), GgufValue::i32(-2)}),
      GgufValue::arr({GgufValue::arr({GgufValue::str("x")}), GgufValue::arr({})}),
  };
  GgufBuilder b;
  for (std::size_t i = 0; i < std::size(values); ++i) b.kv(fmt::format("k{:02}", i), values[i]);
  auto file = open_model_gguf(b.write_to(dir, "m.gguf"));
  ASSERT_TRUE(file) << fmt::format("{:#}", file.error());
  for (std::size_t i = 0; i < std::size(values); ++i)
    EXPECT_EQ(file->metadata.at(fmt::format("k{:02}", i)), values[i]) << gguf_value_debug(values[i]);
}

// The names in `folder` other than `keep`.
std::vector<std::string> names_besides(const std::string& folder, std::vector<std::string> keep) {
  std::vector<std::string> out;
  // The iterator does not descend into subfolders and its order is unspecified, so callers compare
  // the result with an empty list only.
  for (const auto& f : std::filesystem::directory_iterator(folder)) {
    const std::string name = f.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

TEST(GgufWriter, WritesThroughAFreshTemporaryThenRenames) {
  TempDir dir;
  const std::string target = dir.file("sub/deeper/draft.gguf");  // missing folders are created
  GgufBuilder().kv("a", GgufValue::u32(1)).write(target);
  EXPECT_TRUE(std::filesystem::exists(target));
  // An empty list shows that the temporary file was renamed and not copied and left behind.
  EXPECT_EQ(names_besides(dir.file("sub/deeper"), {"draft.gguf"}), std::vector<std::string>{});

  // Links and files at the names an earlier writer used (a fixed
  // "<name>.gguf.tmp") are neither followed nor truncated.
  const std::string outside = dir.file("outside.txt");
  {
    // The stream is a temporary object, closed at the end of this statement, so the text is on
    // disk before the links to it are made.
    std::ofstream(outside) << "keep me";
  }
  std::filesystem::create_symlink(outside, dir.file("m.gguf.tmp"));
  std::filesystem::create_symlink(outside, dir.file(".m.gguf.tmp"));
  const auto [buf, pairs] = GgufBuilder().kv("a", GgufValue::u32(1)).kv_buffer();
  ASSERT_TRUE(write_gguf_file(dir.file("m.gguf"), buf, pairs, {}));
  EXPECT_EQ(fixture::read_bytes(outside), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("m.gguf.tmp")));
  EXPECT_TRUE(open_model_gguf(dir.file("m.gguf")));
  // A rename moves a link itself, so a link here would mean that the writer had used one of the
  // planted names as its temporary file.
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("m.gguf")));

  // A rename onto a non-empty folder fails: the error names the target, the
  // temporary file is removed, the target is untouched.
  const std::string blocked = dir.file("blocked.gguf");
  std::filesystem::create_directories(blocked + "/inside");
  auto r = write_gguf_file(blocked, buf, pairs, {});
  ASSERT_FALSE(r);
  // Only the start and the end of the message are compared, since the temporary file's name
  // between them is not fixed.
  EXPECT_TRUE(r.error().message().starts_with("rename ")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(" to " + blocked)) << r.error().message();
  EXPECT_TRUE(r.error().has_kind(ErrorKind::Io));
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inside"));

  // A folder that cannot take a new file.
  std::filesystem::create_directories(dir.file("ro"));
  // Read and execute still allow listing and looking up names, but without write permission no
  // file can be created inside.
  std::filesystem::permissions(dir.file("ro"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::access(dir.file("ro").c_str(), W_OK) != 0) {  // root writes anyway
    auto c = write_gguf_file(dir.file("ro/x.gguf"), buf, pairs, {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), fmt::format("create a temporary file for {}", dir.file("ro/x.gguf")));
  }
  std::filesystem::permissions(dir.file("ro"), std::filesystem::perms::owner_all);
  // Lists the top folder once after the writes into it, so a temporary file left by the successful
  // write or by the failed rename would show up here.
  EXPECT_EQ(names_besides(dir.file(""), {"sub", "outside.txt", "m.gguf.tmp", ".m.gguf.tmp", "m.gguf", "blocked.gguf",
                                         "ro"}),
            std::vector<std::string>{});
}

TEST(GgufWriter, BorrowedBytesAreWrittenAsOwnedOnes) {
  TempDir dir;
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6, 7, 8};
  // The last two members are the owned bytes and the borrowed view. The first tensor holds a copy
  // of the bytes, while the second only points at them, so they must outlive the write.
  std::vector<WrittenTensor> owned{{"t", {2}, 0, bytes, {}}};
  std::vector<WrittenTensor> borrowed{{"t", {2}, 0, {}, std::span<const std::uint8_t>(bytes)}};
  ASSERT_TRUE(write_gguf_file(dir.file("a.gguf"), {}, 0, owned));
  ASSERT_TRUE(write_gguf_file(dir.file("b.gguf"), {}, 0, borrowed));
  EXPECT_EQ(fixture::read_bytes(dir.file("a.gguf")), fixture::read_bytes(dir.file("b.gguf")));
}

TEST(GgufWriter, ReplacesAnExistingTarget) {
  TempDir dir;
  const std::string path = GgufBuilder().kv("v", GgufValue::u32(1)).write_to(dir, "m.gguf");
  GgufBuilder().kv("v", GgufValue::u32(2)).write(path);
  auto file = open_model_gguf(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->metadata.at("v"), GgufValue::u32(2));
}

// Source blocks for the quantiser from 32 floats.
std::vector<std::uint8_t> f32_block(const float (&x)[32]) {
  std::vector<std::uint8_t> b(128);
  std::memcpy(b.data(), x, 128);
  return b;
}

// A block begins with its scale as a 16-bit half float, followed by the packed values: 2 + 32 = 34
// bytes for Q8_0 and 2 + 16 = 18 for Q4_0.
float scale_of(const std::vector<std::uint8_t>& out, std::size_t block, std::size_t block_bytes) {
  std::uint16_t h;
  std::memcpy(&h, out.data() + block * block_bytes, 2);
  return f16_to_f32(h);
}

TEST(QuantizeBlocks, Q8_0) {
  float zeros[32] = {};
  // With every value zero the largest magnitude is zero too; the block must come out as zeros and
  // not as the result of a division by zero.
  auto z = quantize_blocks_q8_0_q4_0(f32_block(zeros), "F32", 1, 8);
  EXPECT_EQ(z, std::vector<std::uint8_t>(34, 0));

  float x[32] = {};
  // The largest magnitude sets the scale, 254 / 127 = 2. The values 3 and -3 become 1.5 and -1.5,
  // stored as 2 and -2, which rounding half to even would give as well; only x[4] tells the two
  // roundings apart.
  x[0] = 254.0f;
  x[1] = 3.0f;
  x[2] = -3.0f;
  x[3] = -254.0f;
  x[4] = 1.0f;  // 0.5 rounds away from zero
  auto q = quantize_blocks_q8_0_q4_0(f32_block(x), "F32", 1, 8);
  ASSERT_EQ(q.size(), 34u);
  EXPECT_EQ(scale_of(q, 0, 34), 2.0f);
  EXPECT_EQ(static_cast<std::int8_t>(q[2]), 127);
  EXPECT_EQ(static_cast<std::int8_t>(q[3]), 2);
  EXPECT_EQ(static_cast<std::int8_t>(q[4]), -2);
  EXPECT_EQ(static_cast<std::int8_t>(q[5]), -127);
  EXPECT_EQ(static_cast<std::int8_t>(q[6]), 1);
  EXPECT_EQ(static_cast<std::int8_t>(q[7]), 0);
}

TEST(QuantizeBlocks, Q4_0) {
  float zeros[32] = {};
  auto z = quantize_blocks_q8_0_q4_0(f32_block(zeros), "F32", 1, 2);
  // Q4_0 stores a value as value / scale + 8, so zero becomes 8 and a byte with two zeros is 0x88.
  std::vector<std::uint8_t> expect_z(18, 0x88);
  expect_z[0] = 0x00;
  expect_z[1] = 0x80;  // the scale 0 * -0.125 is a negative zero
  EXPECT_EQ(z, expect_z);

  float ones[32];
  std::fill(std::begin(ones), std::end(ones), 1.0f);
  auto o = quantize_blocks_q8_0_q4_0(f32_block(ones), "F32", 1, 2);
  // The scale is the value of largest magnitude, with its sign, times -0.125. For ones it is
  // -0.125, and 1 / -0.125 + 8 = 0 in both halves of each byte.
  EXPECT_EQ(scale_of(o, 0, 18), -0.125f);
  for (int j = 0; j < 16; ++j) EXPECT_EQ(o[2 + j], 0x00);

  float x[32] = {};
  x[0] = -8.0f;  // m = -8, d = 1
  x[1] = -2.0f;
  x[17] = 2.0f;  // shares byte 1 with value 1
  x[2] = 8.0f;   // same magnitude as m, later: m stays -8; 8 / 1 + 8 = 16 -> 15
  auto q = quantize_blocks_q8_0_q4_0(f32_block(x), "F32", 1, 2);
  EXPECT_EQ(scale_of(q, 0, 18), 1.0f);
  EXPECT_EQ(q[2 + 0] & 0xF, 0);
  // The low half holds value 1, -2 + 8 = 6, and the high half value 17, 2 + 8 = 10. Byte j pairs
  // values j and j + 16, which is why the neighbouring checks mask the high half.
  EXPECT_EQ(q[2 + 1], (10 << 4) | 6);
  EXPECT_EQ(q[2 + 2] & 0xF, 15);
}

TEST(QuantizeBlocks, HalfSourcesAndSeveralBlocks) {
  // Two F16 blocks and the same two as BF16: values k/4 for k = 0..63.
  std::vector<std::uint8_t> f16(128), bf16(128), f32(256);
  for (int k = 0; k < 64; ++k) {
    // The values run from -5 to 10.75 in steps of a quarter. These need at most six significant
    // bits, so F16 and BF16 hold them exactly and all three sources must give identical blocks.
    const float v = static_cast<float>(k) / 4.0f - 5.0f;
    const std::uint16_t h = f32_to_f16(v), b = f32_to_bf16(v);
    std::memcpy(f16.data() + 2 * k, &h, 2);
    std::memcpy(bf16.data() + 2 * k, &b, 2);
    std::memcpy(f32.data() + 4 * k, &v, 4);
  }
  for (std::uint32_t target : {2u, 8u}) {
    const auto ref = quantize_blocks_q8_0_q4_0(f32, "F32", 2, target);
    EXPECT_EQ(quantize_blocks_q8_0_q4_0(f16, "F16", 2, target), ref);
    EXPECT_EQ(quantize_blocks_q8_0_q4_0(bf16, "BF16", 2, target), ref);
    EXPECT_EQ(ref.size(), target == 2 ? 36u : 68u);
  }
  // Any other target id means Q8_0, any other source name F32.
  EXPECT_EQ(quantize_blocks_q8_0_q4_0(f32, "whatever", 2, 99), quantize_blocks_q8_0_q4_0(f32, "F32", 2, 8));
}

TEST(QuantizeBlocks, ManyBlocksMatchOneByOne) {
  // The block range is split across the pool; the result must not depend on it.
  const std::size_t n = 3000;
  std::vector<std::uint8_t> src(n * 128);
  for (std::size_t i = 0; i < n * 32; ++i) {
    // The changing factor gives blocks different magnitudes and so different scales, which makes a
    // block written to the wrong place visible.
    const float v = std::sin(static_cast<float>(i) * 0.37f) * static_cast<float>(i % 97);
    std::memcpy(src.data() + 4 * i, &v, 4);
  }
  const auto all = quantize_blocks_q8_0_q4_0(src, "F32", n, 8);
  for (std::size_t b : {std::size_t{0}, std::size_t{1}, n / 2, n - 1}) {
    // Source blocks are 128 bytes and output blocks 34, so block 1500 is read from byte 192000 and
    // compared with the output from byte 51000.
    const auto one = quantize_blocks_q8_0_q4_0(std::span(src).subspan(b * 128, 128), "F32", 1, 8);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), all.begin() + static_cast<std::ptrdiff_t>(b * 34))) << b;
  }
}

TEST(D2tToIds, AddsTheIndex) {
  // Copies all the bytes into 32-bit elements, so the byte count must be a multiple of 4.
  auto ids_of = [](const std::vector<std::uint8_t>& b) {
    std::vector<std::uint32_t> out(b.size() / 4);
    std::memcpy(out.data(), b.data(), b.size());
    return out;
  };
  const std::int64_t d64[] = {5, 5, 0, -3};
  std::vector<std::uint8_t> b64(sizeof d64 + 5);  // a trailing partial element is ignored
  std::memcpy(b64.data(), d64, sizeof d64);
  // The indices 0 to 3 are added to 5, 5, 0 and -3. The 37 input bytes hold four whole 8-byte
  // elements, hence four ids.
  EXPECT_EQ(ids_of(d2t_to_ids_i64(b64)), (std::vector<std::uint32_t>{5, 6, 2, 0}));
  const std::int32_t d32[] = {5, 5, 0, -1};
  std::vector<std::uint8_t> b32(sizeof d32);
  std::memcpy(b32.data(), d32, sizeof d32);
  EXPECT_EQ(ids_of(d2t_to_ids_i32(b32)), (std::vector<std::uint32_t>{5, 6, 2, 2}));
  // Low 32 bits of the sum.
  const std::int64_t wide[] = {(std::int64_t{1} << 32) + 9};
  std::vector<std::uint8_t> bw(8);
  std::memcpy(bw.data(), wide, 8);
  // The sum is 2^32 + 9 + 0, whose low 32 bits are 9.
  EXPECT_EQ(ids_of(d2t_to_ids_i64(bw)), (std::vector<std::uint32_t>{9}));
}

}  // namespace
}  // namespace torvex

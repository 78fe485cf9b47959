// The prompt-cache file and its bookkeeping, and the slot actions, on a
// host-memory double of the GPU model. File format and fingerprint are
// checked against an independent Python reader/writer (tests/reference).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/built_paths.hpp"
#include "json/json.hpp"
#include "reference/reference_run.hpp"
#include "saved_state/prompt_cache.hpp"
#include "saved_state/slot_files.hpp"
#include "support/gguf_fixture.hpp"
#include "support/host_gpu_state.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using fixture::HostGpuState;

// The numbers here reappear as literals in the expected messages ("4 layers, n_embd 64, 300
// tokens"), and n_vocab bounds token ids: 299 is read back below and 300 is refused. Changing a
// value means changing those strings too.
ModelConfig small_config() {
  ModelConfig c;
  c.arch = "testarch";
  c.n_layer = 4;
  c.n_embd = 64;
  c.n_vocab = 300;
  c.n_head = 4;
  c.n_head_kv = 2;
  c.head_dim = 16;
  c.ssm_d_inner = 128;
  c.ssm_d_state = 16;
  return c;
}

// Two shards: 3 layers with key/value buffers of 64 and 32 bytes per token,
// 1 layer with one of 16.
std::vector<ShardLayout> two_shards() { return {{3, {64, 32}}, {1, {16}}}; }

// The two digests show up in two notations: 0x1111 and 0x2222 are 4369 and 8738 in the JSON dump,
// and 16-digit hex in the refusal messages. The default ctx of 16 is the upper bound for a cached
// sequence length.
HostGpuState make_gpu(std::uint64_t slots = 2, std::uint64_t ctx = 16) {
  HostGpuState gpu(small_config(), two_shards(), slots, ctx);
  gpu.model_id.name = "Tiny";
  gpu.model_id.tokenizer_digest = 0x1111;
  gpu.model_id.metadata_digest = 0x2222;
  return gpu;
}

// The identity as the Python side takes it.
std::string identity_arg(const ModelIdentity& id) {
  // The result goes to the shell unquoted and is a comma-separated list, so arch and name must
  // hold no comma, space or shell character.
  return fmt::format("{},{},{},{},{},{},{}", id.arch, id.name, id.n_layer, id.n_embd, id.n_vocab, id.tokenizer_digest,
                     id.metadata_digest);
}

// Builds two parts because the reader wants one per shard and make_gpu has two; the second stays
// empty. The single state block has `bytes` bytes, each the low eight bits of the tag, and its
// length is what the budget tests count.
PromptCacheEntry entry(std::uint64_t tag, std::vector<std::uint32_t> tokens, std::size_t bytes) {
  PromptCacheEntry e;
  e.owner_tag = tag;
  e.tokens = std::move(tokens);
  CachePart p;
  p.state_blocks.push_back(std::vector<std::uint8_t>(bytes, static_cast<std::uint8_t>(tag)));
  e.parts.push_back(p);
  e.parts.push_back(CachePart{});
  return e;
}

// Runs a command and returns its standard output (empty on failure).
std::string run(const std::string& cmd) {
  std::string text;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // A non-zero exit status is recorded as a non-fatal failure, so the caller goes on with whatever
  // text was read and its own comparisons run as well.
  if (pclose(p) != 0) ADD_FAILURE() << "failed: " << cmd;
  return text;
}

// CPython seeds the hash of bytes at random in each process unless PYTHONHASHSEED fixes it; with 0
// the fingerprint is the same in every run. `args` is parsed by the shell, so callers quote paths
// themselves.
std::string python(const std::string& args) {
  return run(std::string("PYTHONHASHSEED=0 ") + fixture::kReferencePython + " " + torvex::test::built(TORVEX_SOURCE_DIR) +
             "/tests/reference/prompt_cache_file.py " + args);
}

// The fingerprint's words as the file format lists them, for the Python side.
std::string fingerprint_words(const ModelConfig& c, std::optional<std::uint64_t> extra,
                              const std::vector<ShardLayout>& shards) {
  // The order is part of what is hashed: eight config words, the optional extra, then for each
  // shard its layer count, the number of key/value sizes and the sizes. small_config with
  // two_shards gives 4,64,300,4,2,16,128,16,3,2,64,32,1,1,16.
  std::vector<std::uint64_t> w = {c.n_layer,   c.n_embd,   c.n_vocab,     c.n_head,
                                  c.n_head_kv, c.head_dim, c.ssm_d_inner, c.ssm_d_state};
  // An absent extra adds no word at all, which is not the same as adding a 0.
  if (extra) w.push_back(*extra);
  for (const ShardLayout& s : shards) {
    w.push_back(s.layer_count);
    // The count goes before the sizes so that two different splits of the same numbers into shards
    // cannot give the same word list.
    w.push_back(s.kv_bytes_per_token.size());
    for (auto b : s.kv_bytes_per_token) w.push_back(b);
  }
  std::string out;
  for (auto x : w) {
    if (!out.empty()) out += ',';
    out += std::to_string(x);
  }
  return out;
}

std::vector<std::uint8_t> file_bytes(const std::string& path) { return fixture::read_bytes(path); }
// The stream is a temporary, so it is flushed and closed at the end of the statement and a read
// right after sees the whole file. An existing file is truncated first.
void put_bytes(const std::string& path, const std::vector<std::uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(PromptCacheFingerprint, EqualsCPythonsBytesHash) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3";
  const ModelConfig c = small_config();
  // Covers both forms of the word list: without the extra word, and with 4096 between the config
  // words and the shards.
  for (std::optional<std::uint64_t> extra : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{4096}}) {
    const std::string want = python("fingerprint " + fingerprint_words(c, extra, two_shards()));
    // The script's output ends in a newline, so one is added to the decimal number here.
    EXPECT_EQ(std::to_string(prompt_cache_fingerprint(c, extra, two_shards())) + "\n", want);
  }
  // The layer split and the key/value types change it; the context does not.
  const auto base = prompt_cache_fingerprint(c, std::nullopt, two_shards());
  // Still four layers in total with the same sizes per token; only the split moves from 3+1 to
  // 2+2.
  EXPECT_NE(prompt_cache_fingerprint(c, std::nullopt, std::vector<ShardLayout>{{2, {64, 32}}, {2, {16}}}), base);
  EXPECT_NE(prompt_cache_fingerprint(c, std::nullopt, std::vector<ShardLayout>{{3, {128, 32}}, {1, {16}}}), base);
  // Contexts of 16 and 64 give one fingerprint, so a file is not tied to the context it was saved
  // with. Whether a sequence fits is a separate check against ctx when reading.
  HostGpuState a = make_gpu(1, 16), b = make_gpu(1, 64);
  EXPECT_EQ(prompt_cache_fingerprint(a), prompt_cache_fingerprint(b));
}

TEST(PromptCacheFile, GoldenFileFromPythonReadsBack) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3";
  fixture::TempDir dir;
  HostGpuState gpu = make_gpu();
  const std::string path = dir.file("golden.bin");
  python("golden '" + path + "' " + fingerprint_words(gpu.config(), std::nullopt, two_shards()) + " " +
         identity_arg(gpu.identity()));
  auto r = read_prompt_cache(gpu, path);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->size(), 2u);
  const PromptCacheEntry& e = (*r)[0];
  // All eight bytes of this tag differ and the top bit is set, so a swapped byte order or a cut to
  // 32 bits would show.
  EXPECT_EQ(e.owner_tag, 0xFEDCBA9876543210ull);
  EXPECT_EQ(e.tokens, (std::vector<std::uint32_t>{5, 6, 7}));
  ASSERT_EQ(e.parts.size(), 2u);
  EXPECT_EQ(e.parts[0].ple_context, (std::array<std::uint64_t, 2>{1, 2}));
  ASSERT_EQ(e.parts[0].state_blocks.size(), 2u);
  EXPECT_EQ(e.parts[0].state_blocks[0].size(), 12u);
  EXPECT_EQ(e.parts[0].state_blocks[0][1], 8u);  // (1 + 7) & 0xFF
  // A block of length zero comes back as a block; dropping it would shift the index of those after
  // it.
  EXPECT_TRUE(e.parts[0].state_blocks[1].empty());
  EXPECT_EQ(e.parts[1].ple_context[0], ~std::uint64_t{0});
  EXPECT_EQ(e.parts[1].kv_blocks.size(), 2u);
  EXPECT_EQ((*r)[1].tokens, (std::vector<std::uint32_t>{299}));  // the last id of the vocabulary
  // The entry holds one token id, four bytes by itself, so a size of 3 shows that the token ids
  // are not counted.
  EXPECT_EQ(entry_size((*r)[1]), 3u);
  // Written again by this side, the bytes are the same.
  const std::string again = dir.file("again.bin");
  ASSERT_TRUE(write_prompt_cache(gpu, again, *r).has_value());
  EXPECT_EQ(file_bytes(again), file_bytes(path));
}

TEST(PromptCacheFile, WrittenFileParsesInPython) {
  if (!fixture::reference_available()) GTEST_SKIP() << "no python3";
  fixture::TempDir dir;
  HostGpuState gpu = make_gpu();
  // The second argument, 11, can be traced into the file: the dump's "ple" pair checked at the end
  // is 11 and 11 shifted left by 32 bits, 47244640256.
  gpu.fill_sequence({9, 8, 7, 6}, 11);
  gpu.owner_tag = 42;
  // Two levels are unwrapped: value() throws if the snapshot failed, and the optional inside may
  // still be empty, which the next line checks.
  auto snap = gpu.snapshot_state_to_host(1 << 20).value();
  ASSERT_TRUE(snap.has_value());
  const std::string path = dir.file("out.bin");
  ASSERT_TRUE(write_prompt_cache(gpu, path, std::span<const PromptCacheEntry>(&*snap, 1)).has_value());
  auto doc = json_read(python("dump '" + path + "'")).value();
  EXPECT_EQ(*doc.find("version")->as_u64(), 2u);
  EXPECT_EQ(json_compact(*doc.find("identity")),
            R"({"arch":"testarch","metadata":8738,"n_embd":64,"n_layer":4,"n_vocab":300,"name":"Tiny","tokenizer":4369})");
  EXPECT_EQ(*doc.find("fingerprint")->as_u64(), prompt_cache_fingerprint(gpu));
  const auto& entries = *doc.find("entries")->as_array();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(*entries[0].find("tag")->as_u64(), 42u);
  EXPECT_EQ(json_compact(*entries[0].find("tokens")), "[9,8,7,6]");
  const auto& parts = *entries[0].find("parts")->as_array();
  ASSERT_EQ(parts.size(), 2u);
  // Key/value rows of the four tokens only: 4 x 64 and 4 x 32 bytes.
  const auto& kv = *parts[0].find("kv")->as_array();
  ASSERT_EQ(kv.size(), 2u);
  // The dump writes blocks as hex, two characters a byte: 2 x 4 x 64 = 512 here and 2 x 4 x 32 =
  // 256 for the next. Rows for the whole context of 16 would give 2048 and 1024.
  EXPECT_EQ(kv[0].as_string()->size(), 2u * 4 * 64);
  EXPECT_EQ(kv[1].as_string()->size(), 2u * 4 * 32);
  EXPECT_EQ(json_compact(*parts[0].find("ple")), "[11,47244640256]");
}

// Edits a well-formed file and reads it back: the message must contain
// `want`, prefixed by the path.
struct ReadCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> edit;
  // Holds only the text after "path: "; the loop adds the path of the edited copy.
  std::string want;
};

// Writes little-endian, the file's byte order: 300 becomes 2C 01 00 00. The caller keeps at + 4
// within the vector, as nothing here grows it.
void set_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void set_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(PromptCacheFile, RefusalsNameThePath) {
  fixture::TempDir dir;
  HostGpuState gpu = make_gpu(1, 16);
  const std::string good = dir.file("good.bin");
  // One entry of tokens {1, 2}, part 0 with one state block of 5 bytes.
  PromptCacheEntry e = entry(1, {1, 2}, 5);
  ASSERT_TRUE(write_prompt_cache(gpu, good, std::span<const PromptCacheEntry>(&e, 1)).has_value());
  // Offsets: magic 0, version 8, identity 12 (arch "testarch" 12, name
  // "Tiny" 24, five words 32), fingerprint 72, count 80, tag 84, n 92,
  // tokens 96, part count 104, ple words 108, state count 124, block length
  // 128.
  const std::string other =
      "the file holds the state of another model: it was saved by Tiny (testarch, 4 layers, n_embd 64, 300 tokens, "
      "tokenizer 0000000000001111, metadata 000000000000{}), and this model is Tiny (testarch, 4 layers, n_embd 64, "
      "300 tokens, tokenizer 0000000000001111, metadata 0000000000002222); restore it into the model that saved it";
  // Each edit breaks one field, at an offset from the list above. The metadata digest is the fifth
  // identity word, 32 + 4 x 8 = 64; the second token id is at 96 + 4 = 100, so cutting the file to
  // 100 bytes leaves one id of two. Huge counts and lengths must end in an error too, not in an
  // attempt to allocate them. A change to the format moves these offsets.
  const std::vector<ReadCase> cases = {
      {"magic", [](auto& b) { b[0] = 'X'; }, "not a prompt cache file"},
      {"version 1",
       [](auto& b) { set_u32(b, 8, 1); },
       "prompt cache version 1 was written by an older build without the model's identity and is not read any more; "
       "save the state again"},
      {"version 3", [](auto& b) { set_u32(b, 8, 3); }, "unsupported prompt cache version 3"},
      {"metadata digest", [](auto& b) { set_u64(b, 64, 0x3333); }, fmt::format(fmt::runtime(other), "3333")},
      {"fingerprint", [](auto& b) { b[72] ^= 1; }, "prompt cache fingerprint mismatch (model or --kv changed)"},
      {"no tokens", [](auto& b) { set_u32(b, 92, 0); }, "cached sequence length 0 is not in 1..=16 (--ctx)"},
      {"more than ctx", [](auto& b) { set_u32(b, 92, 17); }, "cached sequence length 17 is not in 1..=16 (--ctx)"},
      {"token past the vocabulary",
       [](auto& b) { set_u32(b, 100, 300); },
       "cached token id 300 is not below the vocabulary size 300"},
      {"parts", [](auto& b) { set_u32(b, 104, 3); }, "prompt cache part count 3 != 2"},
      {"entry count", [](auto& b) { set_u32(b, 80, 0xFFFFFFFF); }, "truncated or corrupt"},
      {"name past the end", [](auto& b) { set_u32(b, 24, 1000); }, "truncated or corrupt"},
      {"tokens past the end", [](auto& b) { b.resize(100); }, "truncated or corrupt"},
      {"block count", [](auto& b) { set_u32(b, 124, 4000000000u); }, "truncated or corrupt"},
      {"block length", [](auto& b) { set_u64(b, 128, 1ull << 62); }, "truncated or corrupt"},
      {"short read", [](auto& b) { b.resize(10); }, "failed to fill whole buffer"},
      {"cut in a block", [](auto& b) { b.resize(b.size() - 30); }, "truncated or corrupt"},
      {"trailing bytes", [](auto& b) { b.insert(b.end(), {0, 0, 0}); }, "3 bytes after the last entry"},
  };
  const std::vector<std::uint8_t> bytes = file_bytes(good);
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so edits do not add up.
    std::vector<std::uint8_t> b = bytes;
    c.edit(b);
    // The case name becomes a file name, so it must not contain a slash.
    const std::string path = dir.file(std::string(c.name) + ".bin");
    put_bytes(path, b);
    auto r = read_prompt_cache(gpu, path);
    ASSERT_FALSE(r.has_value());
    // Compares the whole message, so text before the path or after the reason fails as well.
    EXPECT_EQ(r.error().full(), path + ": " + c.want);
  }
  auto missing = read_prompt_cache(gpu, dir.file("none.bin"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().full().starts_with(dir.file("none.bin") + ": ")) << missing.error().full();
  // A FIFO (a slot file planted as one) is refused without waiting for a
  // writer.
  const std::string fifo = dir.file("pipe.bin");
  // A plain blocking open of a FIFO for reading waits until some process opens it for writing.
  // None does here, so a reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = read_prompt_cache(gpu, fifo);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().full(), fifo + ": not a regular file");
  // A link to a well-formed file elsewhere is not followed.
  const std::string good_path = dir.file("good.bin");
  put_bytes(good_path, bytes);
  // Shows first that the target itself reads well, so the refusal below can only come from the
  // link.
  ASSERT_TRUE(read_prompt_cache(gpu, good_path).has_value());
  const std::string link = dir.file("link.bin");
  std::filesystem::create_symlink(good_path, link);
  auto linked = read_prompt_cache(gpu, link);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().full(), link + ": a symbolic link, not a file of saved state");
}

// The 32-bit float blocks a layout names must be finite; other blocks are
// bytes of any value.
TEST(PromptCacheFile, NonFiniteFloatBlocksAreRefused) {
  fixture::TempDir dir;
  // Going by the cases below, the third value of a layout is how many leading state blocks hold
  // floats, and the fourth whether its key/value blocks do. Part 0 has one checked state block,
  // and part 1 has its key/value block checked.
  HostGpuState gpu(small_config(), {{3, {64, 32}, 1, false}, {1, {16}, 0, true}}, 1, 16);
  const std::string path = dir.file("state.bin");
  // The value under test is the second float, so a check that looked only at the start of a block
  // would miss it.
  auto f32_block = [](std::uint32_t bits) {
    std::vector<std::uint8_t> b(8, 0);  // 0.0f, then `bits`
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    // A 32-bit float is not finite when all exponent bits (0x7f800000) are set: with a zero
    // fraction it is an infinity, as 0xff800000, otherwise a NaN, as 0x7fc00000 and 0x7f800001.
    // 0x3f800000 is 1.0.
    std::uint32_t bits;
    int where;  // 0: part 0's first state block, 1: its second, 2: part 1's KV block
    std::string want;  // empty: reads
  } cases[] = {
      {"finite", 0x3f800000u, 0, ""},
      {"NaN state", 0x7fc00000u, 0, "saved state holds a value that is not finite (part 0, state block 0)"},
      {"infinite state", 0xff800000u, 0, "saved state holds a value that is not finite (part 0, state block 0)"},
      {"NaN past the float blocks", 0x7fc00000u, 1, ""},
      {"NaN key/value", 0x7f800001u, 2, "saved state holds a value that is not finite (part 1, key/value block 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptCacheEntry e = entry(1, {1, 2}, 0);
    e.parts[0].state_blocks = {f32_block(0), f32_block(0)};
    e.parts[1].kv_blocks = {f32_block(0)};
    (c.where == 2 ? e.parts[1].kv_blocks[0] : e.parts[0].state_blocks[static_cast<std::size_t>(c.where)]) =
        f32_block(c.bits);
    // Writing succeeds for the non-finite cases too; the check belongs to reading.
    ASSERT_TRUE(write_prompt_cache(gpu, path, std::span<const PromptCacheEntry>(&e, 1)).has_value());
    auto r = read_prompt_cache(gpu, path);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      // Blocks are compared as bytes, so this also holds for the case that carries a NaN, which as
      // a float would not equal itself.
      EXPECT_EQ(r->front(), e);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), path + ": " + c.want);
    }
  }
}

// The names in `folder` that end in ".tmp".
std::vector<std::string> temporaries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& f : fs::directory_iterator(folder))
    if (f.path().string().ends_with(".tmp")) out.push_back(f.path().filename().string());
  // A directory iterator gives names in no set order; sorting makes the comparison with a literal
  // list stable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PromptCacheFile, WrittenPrivatelyBesideWhatIsThere) {
  fixture::TempDir dir;
  HostGpuState gpu = make_gpu();
  const PromptCacheEntry e = entry(1, {1}, 3);
  const auto one = std::span<const PromptCacheEntry>(&e, 1);
  // A link planted at the name an earlier build wrote through, a file of
  // that name, and a stale temporary of a crash: all left as they are.
  fs::create_directories(dir.file("sub/dir"));
  const std::string outside = dir.file("outside.txt");
  std::ofstream(outside) << "not yours";
  fs::create_symlink(outside, dir.file("sub/dir/state.tmp"));
  std::ofstream(dir.file("sub/dir/a.tmp")) << "keep";
  std::ofstream(dir.file("sub/dir/.a.bin.0123456789abcdef.tmp")) << "stale";
  const mode_t mask = ::umask(0);  // the mode must not come from a lax umask
  // Replacing the extension by ".tmp" would lead "state.bin" and "state" to the planted link and
  // "a.bin" to the file a.tmp, so each name would hit something that must survive.
  for (const char* name : {"state.bin", "state", "a.bin"}) {
    const std::string path = dir.file(std::string("sub/dir/") + name);
    ASSERT_TRUE(write_prompt_cache(gpu, path, one).has_value());
    EXPECT_EQ(read_prompt_cache(gpu, path).value(), std::vector<PromptCacheEntry>{e});
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  ::umask(mask);
  EXPECT_TRUE(fs::is_symlink(dir.file("sub/dir/state.tmp")));
  EXPECT_EQ(fixture::read_bytes(outside), (std::vector<std::uint8_t>{'n', 'o', 't', ' ', 'y', 'o', 'u', 'r', 's'}));
  EXPECT_EQ(fixture::read_bytes(dir.file("sub/dir/a.tmp")), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  // Exactly the three planted names: the three writes left no temporary of their own.
  EXPECT_EQ(temporaries(dir.file("sub/dir")), (std::vector<std::string>{".a.bin.0123456789abcdef.tmp", "a.tmp",
                                                                        "state.tmp"}));
  // A rename over a folder fails: the error names it, the temporary is gone.
  fs::create_directories(dir.file("busy.bin/inside"));
  auto r = write_prompt_cache(gpu, dir.file("busy.bin"), one);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().full().find("rename"), std::string::npos) << r.error().full();
  // The search does not go into subfolders, so the names planted under sub/dir do not count here.
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST(PromptCache, InsertReplacesSameTagPrefixesAndKeepsTheBudget) {
  PromptCache c;
  c.cache_budget = 100;
  cache_insert(c, entry(1, {1, 2}, 10));
  cache_insert(c, entry(2, {1, 2}, 10));
  // {1, 2} of tag 1 is a prefix of {1, 2, 3} with the same tag and is replaced. Tag 2 holds the
  // same tokens but belongs to another owner, so it stays. New entries go to the front.
  cache_insert(c, entry(1, {1, 2, 3}, 10));
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0].tokens, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(c.entries[1].owner_tag, 2u);
  // Not a prefix: both stay.
  cache_insert(c, entry(1, {1, 5}, 10));
  EXPECT_EQ(c.entries.size(), 3u);
  // Over budget: the oldest go first, then the new one itself.
  cache_insert(c, entry(3, {9}, 85));
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0].owner_tag, 3u);
  // 101 bytes exceed the budget even alone, so the cache ends up empty instead of keeping an entry
  // over the limit.
  cache_insert(c, entry(4, {9}, 101));
  EXPECT_TRUE(c.entries.empty());
  // Without --cache-ram and a file nothing is kept.
  EXPECT_EQ(prompt_cache_budget(0, false), 0u);
  // With a file but no size given the budget is 2 GiB; a given size counts in MiB, so 3 below
  // gives 3 x 2^20 bytes.
  EXPECT_EQ(prompt_cache_budget(0, true), 1ull << 31);
  EXPECT_EQ(prompt_cache_budget(3, false), 3ull << 20);
  HostGpuState gpu = make_gpu();
  gpu.fill_sequence({1, 2, 3}, 1);
  // Having no budget is not an error: the call succeeds and stores nothing.
  ASSERT_TRUE(cache_prefix_state(gpu).has_value());
  EXPECT_TRUE(gpu.prompt_cache().entries.empty());
}

TEST(PromptCache, SavesTheFourNewestAndLoadsThemInOrder) {
  fixture::TempDir dir;
  HostGpuState gpu = make_gpu(1, 16);
  const std::string path = dir.file("cache.bin");
  // Far more than six entries of 8 bytes need, so nothing is evicted and the limit of four seen
  // below comes from saving.
  gpu.prompt_cache().cache_budget = 1 << 20;
  gpu.prompt_cache().cache_path = path;
  for (std::uint32_t i = 1; i <= 6; ++i) cache_insert(gpu.prompt_cache(), entry(i, {i}, 8));
  ASSERT_TRUE(save_prompt_cache(gpu).has_value());
  auto r = read_prompt_cache(gpu, path).value();
  ASSERT_EQ(r.size(), 4u);
  // Tags 1 to 6 were inserted in turn, so the file holds 6, 5, 4, 3, newest first.
  for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(r[k].owner_tag, 6u - k);

  HostGpuState fresh = make_gpu(1, 16);
  fresh.prompt_cache().cache_budget = 1 << 20;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open_prompt_cache(fresh, path).has_value());
  const std::string err = testing::internal::GetCapturedStderr();
  // Four entries of one token each give "4 tokens"; their 32 bytes of state round to 0.0 MB.
  EXPECT_NE(err.find("warm start: loaded 4 cached prefix state(s) (4 tokens, 0.0 MB) from " + path), std::string::npos)
      << err;
  ASSERT_EQ(fresh.prompt_cache().entries.size(), 4u);
  for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(fresh.prompt_cache().entries[k].owner_tag, 6u - k);

  // A missing file: the path is remembered, nothing is said.
  HostGpuState other = make_gpu(1, 16);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(open_prompt_cache(other, dir.file("later.bin")).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(other.prompt_cache().cache_path, dir.file("later.bin"));
  // A failed save is a warning; the entry stays in memory.
  other.prompt_cache().cache_budget = 1 << 20;
  other.prompt_cache().cache_path = dir.file("busy");
  fs::create_directories(dir.file("busy/x"));
  other.fill_sequence({4, 5}, 2);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cache_prefix_state(other).has_value());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("warning: could not save prompt cache: "), std::string::npos);
  EXPECT_EQ(other.prompt_cache().entries.size(), 1u);
}

TEST(SlotFiles, SaveRestoreAndErase) {
  fixture::TempDir dir;
  HostGpuState gpu = make_gpu(2, 16);
  gpu.prompt_cache().cache_budget = 1 << 20;
  // The switch must come before the fill, which writes to the active slot; the checks below look
  // at slot 1.
  ASSERT_TRUE(gpu.switch_slot(1).has_value());
  gpu.fill_sequence({3, 4, 5}, 21);
  // `auto` makes a copy, so the buffers as saved are still there to compare with after the erase
  // and the restore.
  const auto saved_state = gpu.slot(1).shards;
  SlotActionRequest req{"s1.bin", dir.file("slots/s1.bin"), 77};
  testing::internal::CaptureStderr();
  auto saved = slot_save_restore(gpu, 1, "save", req);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_NE(err.find("slot 1: saved 3 tokens to " + req.path), std::string::npos) << err;
  const std::string text = json_compact(*saved);
  EXPECT_TRUE(text.starts_with(R"({"filename":"s1.bin","id_slot":1,"n_saved":3,"n_written":)")) << text;
  EXPECT_EQ(*saved->find("n_written")->as_u64(), fs::file_size(req.path));
  EXPECT_TRUE(saved->find("timings")->find("save_ms")->is_number());

  // Erase answers the tokens the slot held; erasing again answers 0.
  auto erased = slot_save_restore(gpu, 1, "erase", req).value();
  EXPECT_EQ(json_compact(erased), R"({"id_slot":1,"n_erased":3})");
  EXPECT_EQ(json_compact(slot_save_restore(gpu, 1, "erase", req).value()), R"({"id_slot":1,"n_erased":0})");

  // Restore brings the tokens and buffers back under the request's tag.
  testing::internal::CaptureStderr();
  auto restored = slot_save_restore(gpu, 1, "restore", req);
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restored) << restored.error().full();
  EXPECT_NE(err.find("slot 1: restored 3 tokens from " + req.path), std::string::npos) << err;
  const std::string rtext = json_compact(*restored);
  // Only the start is compared because the time varies from run to run. The doubled braces are
  // fmt's way to write a literal brace.
  EXPECT_TRUE(rtext.starts_with(
      fmt::format(R"({{"filename":"s1.bin","id_slot":1,"n_read":{},"n_restored":3,"timings":{{"restore_ms":)",
                  fs::file_size(req.path))))
      << rtext;
  EXPECT_EQ(gpu.slot(1).tokens, (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(gpu.slot(1).shards[0].state, saved_state[0].state);
  EXPECT_EQ(gpu.owner_tag, 77u);
  // Save and restore without a file name erase.
  SlotActionRequest nameless{std::nullopt, "", 0};
  // The slot still held the three restored tokens, so the count of 3 shows that "save" erased
  // them.
  EXPECT_EQ(json_compact(slot_save_restore(gpu, 1, "save", nameless).value()), R"({"id_slot":1,"n_erased":3})");
}

TEST(SlotFiles, Refusals) {
  fixture::TempDir dir;
  HostGpuState gpu = make_gpu(2, 16);
  gpu.prompt_cache().cache_budget = 1 << 20;
  SlotActionRequest req{"x.bin", dir.file("x.bin"), 0};
  auto no_slot = slot_save_restore(gpu, 3, "restore", req);
  ASSERT_FALSE(no_slot);
  EXPECT_EQ(no_slot.error().full(), "no slot 3");
  // Slots are numbered from 0, so with two of them 2 is the first number out of range.
  EXPECT_EQ(slot_save_restore(gpu, 2, "erase", req).error().full(), "no slot 2");
  EXPECT_EQ(slot_save_restore(gpu, 0, "save", req).error().full(), "the slot holds no cached prompt");

  // The same model with another layout (layer split, --kv): the fingerprint
  // message with the path.
  HostGpuState other(small_config(), {{4, {64, 32, 8}}}, 2, 16);
  // With the same identity the check on the model passes, and only the layout is left to differ:
  // one shard of four layers instead of 3+1.
  other.model_id = gpu.model_id;
  other.fill_sequence({1, 2}, 3);
  ASSERT_TRUE(other.save_slot_to_file(0, req.path).has_value());
  auto mismatch = load_slot_file(gpu, 0, req.path, 0);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().full(), req.path + ": prompt cache fingerprint mismatch (model or --kv changed)");

  // Another model of the same shapes (another architecture, tokenizer or
  // file): refused naming both.
  ModelConfig llama = small_config();
  llama.arch = "llama";
  // The layout and all the numbers of the config match gpu's, and the architecture is not among
  // the fingerprint's words, so the fingerprint cannot tell the two apart; the stored identity
  // does. No name is set, so the message starts with "(llama".
  HostGpuState foreign(llama, two_shards(), 2, 16);
  foreign.model_id.tokenizer_digest = 0xabc;
  foreign.fill_sequence({1, 2}, 3);
  ASSERT_TRUE(foreign.save_slot_to_file(0, req.path).has_value());
  EXPECT_EQ(load_slot_file(gpu, 0, req.path, 0).error().full(),
            req.path +
                ": the file holds the state of another model: it was saved by (llama, 4 layers, n_embd 64, 300 "
                "tokens, tokenizer 0000000000000abc, metadata 0000000000000000), and this model is Tiny (testarch, 4 "
                "layers, n_embd 64, 300 tokens, tokenizer 0000000000001111, metadata 0000000000002222); restore it "
                "into the model that saved it");
  EXPECT_EQ(gpu.current_token_count(), 0u);

  // A file without entries.
  ASSERT_TRUE(write_prompt_cache(gpu, req.path, {}).has_value());
  EXPECT_EQ(load_slot_file(gpu, 0, req.path, 0).error().full(), "no saved state in the file");

  // A failed load resets the slot; a failed reset is the error then.
  gpu.fill_sequence({7, 7}, 1);
  ASSERT_TRUE(gpu.save_slot_to_file(0, req.path).has_value());
  // The file itself is valid; the failure comes only when its state is loaded into the buffers, by
  // which time the slot may be partly overwritten. That is why a reset must follow.
  gpu.fail_load = true;
  const std::uint64_t resets = gpu.resets;
  auto failed = load_slot_file(gpu, 0, req.path, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "saved state does not fit this model's buffers");
  // Exactly one reset, counted from just before the load.
  EXPECT_EQ(gpu.resets, resets + 1);
  EXPECT_EQ(gpu.current_token_count(), 0u);
  // fail_load is still set, so both steps fail now and the reset's message replaces the load's.
  gpu.fail_reset = true;
  EXPECT_EQ(load_slot_file(gpu, 0, req.path, 0).error().full(), "reset failed");
}

}  // namespace
}  // namespace torvex

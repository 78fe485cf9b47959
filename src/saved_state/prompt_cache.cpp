/*
 * Stores saved prefix states of a GPU model in a binary file and maintains the in-memory prompt
 * cache they belong to. A snapshot passes through cache_insert into the cache and from there
 * through write_entries to the file; at start the file comes back through read_entries and the
 * same cache_insert. The format has no field markers, so reader and writer must name the same
 * fields in the same order and width, integers in little-endian order. Entries stay newest first
 * in memory and on disk, and eviction, saving and loading depend on that order.
 */
#include "saved_state/prompt_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/platform.hpp"
#include "base/siphash.hpp"
#include "gguf/reader.hpp"
#include "gguf/value.hpp"
#include "gguf/writer.hpp"

namespace torvex {

namespace {

// 8 MiB: the capacity of the write buffer and the upper limit of the read buffer.
constexpr std::size_t kIoBuffer = std::size_t{8} << 20;

// Bytes the smallest well-formed piece of each kind takes in the file.
constexpr std::uint64_t kBlockHead = 8;                  // u64 length
constexpr std::uint64_t kPartMin = 8 + 8 + 4 + 4;        // context words, two empty block lists
constexpr std::uint64_t kEntryMin = 8 + 4 + 4 + 4;       // tag, n, one token, part count

// A file read through one buffer, with the count of bytes not yet consumed.
class BufferedReader {
 public:
  // open can fail after it has obtained a descriptor, for example on a directory, so closing is
  // left to the destructor.
  ~BufferedReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> open(const std::string& path) {
    // Opening does not wait (a FIFO without a writer); only a regular file
    // is read, and never through a link: a name in the slot folder that
    // points elsewhere would read a file the folder does not hold.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW makes open fail with ELOOP when the last component of the path is a link.
    if (fd_ < 0 && errno == ELOOP) return fail("a symbolic link, not a file of saved state");
    if (fd_ < 0) return fail(io_error(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(io_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    // The size at opening is the basis of each later test of a count or length against left().
    left_ = static_cast<std::uint64_t>(st.st_size);
    // Never more than the file needs, and never more than the buffer size.
    buf_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left_, kIoBuffer)));
    return {};
  }

  // Bytes of the file after what was consumed.
  std::uint64_t left() const { return left_; }

  // Hands out buffered bytes first and refills only when none remain. A request for 20 MiB with 3
  // MiB buffered copies those 3, then reads the other 17 directly into `dst`. In an empty file the
  // buffer has size zero, so the first request takes the direct branch and gets the end-of-file
  // error from fill.
  Result<void> read(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
      if (at_ == have_) {
        if (n >= buf_.size()) {
          // A large block goes straight into its destination.
          const std::size_t got = TRY(fill(dst, n));
          dst += got;
          n -= got;
          consume(got);
          continue;
        }
        have_ = TRY(fill(buf_.data(), buf_.size()));
        at_ = 0;
      }
      const std::size_t take = std::min(n, have_ - at_);
      std::memcpy(dst, buf_.data() + at_, take);
      at_ += take;
      dst += take;
      n -= take;
      consume(take);
    }
    return {};
  }

  // Builds the integer byte by byte, lowest first, so the result does not depend on the host's
  // byte order: 01 02 00 00 read as 32 bits gives 513.
  template <class T>
  Result<T> value() {
    std::uint8_t b[sizeof(T)];
    TRY(read(b, sizeof(T)));
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
    return v;
  }

 private:
  // Counts bytes when they are delivered, not when they enter the buffer, so left() includes what
  // is still buffered. It stops at zero if the file has grown since it was opened.
  void consume(std::size_t n) { left_ = n > left_ ? 0 : left_ - n; }

  // Reads at least one byte; the end of the file is a short read.
  Result<std::size_t> fill(std::uint8_t* dst, std::size_t n) {
    // A read interrupted by a signal is repeated; other errors end the load.
    for (;;) {
      const ssize_t got = ::read(fd_, dst, n);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) return fail("failed to fill whole buffer");
      if (errno != EINTR) return fail(io_error(errno));
    }
  }

  int fd_ = -1;
  std::uint64_t left_ = 0;
  std::vector<std::uint8_t> buf_;
  // The undelivered bytes are buf_[at_] up to but not including buf_[have_]; equal values mean the
  // buffer is used up.
  std::size_t at_ = 0, have_ = 0;
};

std::unexpected<Error> corrupt() { return fail("truncated or corrupt"); }

// `count` items of at least `each` bytes must fit in what is left.
bool fits(const BufferedReader& r, std::uint64_t count, std::uint64_t each) {
  // Dividing avoids the overflow that count * each could have. With 100 bytes left and items of 8,
  // a count of 12 passes and 13 does not.
  return each == 0 || count <= r.left() / each;
}

Result<std::vector<std::vector<std::uint8_t>>> read_blocks(BufferedReader& r) {
  const std::uint32_t count = TRY(r.value<std::uint32_t>());
  // Each block has at least its length word, so an absurd count is refused before the loop starts.
  if (!fits(r, count, kBlockHead)) return corrupt();
  std::vector<std::vector<std::uint8_t>> blocks;
  for (std::uint32_t b = 0; b < count; ++b) {
    const std::uint64_t len = TRY(r.value<std::uint64_t>());
    // Tested before the allocation, so a damaged length cannot request more memory than the file
    // has bytes.
    if (len > r.left()) return corrupt();
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(len));
    TRY(r.read(bytes.data(), bytes.size()));
    blocks.push_back(std::move(bytes));
  }
  return blocks;
}

Result<std::string> read_text(BufferedReader& r) {
  const std::uint32_t len = TRY(r.value<std::uint32_t>());
  if (len > r.left()) return corrupt();
  std::string text(len, '\0');
  TRY(r.read(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  return text;
}

// The order of the fields is the one write_entries uses; a change here needs the same change there
// and a new format version.
Result<ModelIdentity> read_identity(BufferedReader& r) {
  ModelIdentity id;
  id.arch = TRY(read_text(r));
  id.name = TRY(read_text(r));
  id.n_layer = TRY(r.value<std::uint64_t>());
  id.n_embd = TRY(r.value<std::uint64_t>());
  id.n_vocab = TRY(r.value<std::uint64_t>());
  id.tokenizer_digest = TRY(r.value<std::uint64_t>());
  id.metadata_digest = TRY(r.value<std::uint64_t>());
  return id;
}

// The first block of `blocks` whose bytes, read as little-endian f32, hold
// a NaN or an infinity; none when all are finite.
std::optional<std::size_t> non_finite_block(const std::vector<std::vector<std::uint8_t>>& blocks, std::size_t count) {
  // `count` comes from the model's layout and the blocks from the file, so the smaller of the two
  // limits the loop.
  for (std::size_t b = 0; b < std::min(count, blocks.size()); ++b) {
    const std::vector<std::uint8_t>& bytes = blocks[b];
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
      const std::uint32_t bits = static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
                                 static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
                                 static_cast<std::uint32_t>(bytes[at + 3]) << 24;
      // An exponent of all ones means infinity or NaN, whatever the sign and mantissa: 0x7f800000
      // is caught, 1.0 (0x3f800000) is not.
      if ((bits & 0x7f800000u) == 0x7f800000u) return b;
    }
  }
  return std::nullopt;
}

// State blocks are checked only as far as the layout says they hold floats, since the later ones
// may have any bit pattern. Key/value blocks are checked all together or not at all.
Result<void> check_finite(const CachePart& part, const FloatBlocks& floats, std::uint32_t index) {
  if (auto b = non_finite_block(part.state_blocks, floats.state_blocks))
    return fail("saved state holds a value that is not finite (part {}, state block {})", index, *b);
  if (floats.kv) {
    if (auto b = non_finite_block(part.kv_blocks, part.kv_blocks.size()))
      return fail("saved state holds a value that is not finite (part {}, key/value block {})", index, *b);
  }
  return {};
}

// Checks the header before reading any entry, so a file of another model is refused without
// loading its states. The result is the whole file or an error: a failure in a late entry also
// discards the entries already read.
Result<std::vector<PromptCacheEntry>> read_entries(const std::string& path, const PromptCacheExpect& expect) {
  BufferedReader r;
  TRY(r.open(path));
  char magic[8];
  TRY(r.read(reinterpret_cast<std::uint8_t*>(magic), sizeof magic));
  if (std::memcmp(magic, kPromptCacheMagic, sizeof magic) != 0) return fail("not a prompt cache file");
  const std::uint32_t version = TRY(r.value<std::uint32_t>());
  if (version == 1)
    return fail("prompt cache version 1 was written by an older build without the model's identity and is not "
                "read any more; save the state again");
  if (version != kPromptCacheVersion) return fail("unsupported prompt cache version {}", version);
  const ModelIdentity identity = TRY(read_identity(r));
  // Compared before the fingerprint because this message can name both models. The fingerprint
  // then catches the same model with a different buffer layout.
  if (identity != expect.identity)
    return fail("the file holds the state of another model: it was saved by {}, and this model is {}; restore it "
                "into the model that saved it",
                model_identity_text(identity), model_identity_text(expect.identity));
  const std::uint64_t fingerprint = TRY(r.value<std::uint64_t>());
  if (fingerprint != expect.fingerprint) return fail("prompt cache fingerprint mismatch (model or --kv changed)");
  const std::uint32_t count = TRY(r.value<std::uint32_t>());
  // With two shards an entry takes at least 20 + 2 * 24 = 68 bytes, so 680 remaining bytes allow
  // at most 10 entries.
  if (!fits(r, count, kEntryMin + kPartMin * expect.shard_count)) return corrupt();
  std::vector<PromptCacheEntry> entries;
  for (std::uint32_t e = 0; e < count; ++e) {
    PromptCacheEntry entry;
    entry.owner_tag = TRY(r.value<std::uint64_t>());
    const std::uint32_t n = TRY(r.value<std::uint32_t>());
    // An empty sequence is refused, and so is one longer than this run's context, even if a run
    // with a larger --ctx saved it.
    if (n == 0 || n > expect.context_length)
      return fail("cached sequence length {} is not in 1..={} (--ctx)", n, expect.context_length);
    // Has to precede the resize, which allocates four bytes for each token.
    if (!fits(r, n, 4)) return corrupt();
    entry.tokens.resize(n);
    for (std::uint32_t& t : entry.tokens) {
      t = TRY(r.value<std::uint32_t>());
      if (t >= expect.vocab_size)
        return fail("cached token id {} is not below the vocabulary size {}", t, expect.vocab_size);
    }
    const std::uint32_t parts = TRY(r.value<std::uint32_t>());
    if (parts != expect.shard_count) return fail("prompt cache part count {} != {}", parts, expect.shard_count);
    // The entry count was tested against minimum sizes only. Tokens and blocks read since then may
    // have used up the space, so the parts are tested against what is left now.
    if (!fits(r, parts, kPartMin)) return corrupt();
    for (std::uint32_t p = 0; p < parts; ++p) {
      CachePart part;
      part.ple_context[0] = TRY(r.value<std::uint64_t>());
      part.ple_context[1] = TRY(r.value<std::uint64_t>());
      part.state_blocks = TRY(read_blocks(r));
      part.kv_blocks = TRY(read_blocks(r));
      // Part p is matched with shard p; a part beyond the end of `floats` gets no check for finite
      // values.
      if (p < expect.floats.size()) TRY(check_finite(part, expect.floats[p], p));
      entry.parts.push_back(std::move(part));
    }
    entries.push_back(std::move(entry));
  }
  // Surplus bytes mean that the counts do not describe the file, so it is refused as a whole.
  if (r.left() != 0) return fail("{} bytes after the last entry", r.left());
  return entries;
}

// A file written through one buffer.
class BufferedWriter {
 public:
  // The descriptor remains the caller's. No destructor flushes, so the last bytes reach the file
  // only through an explicit flush().
  explicit BufferedWriter(int fd) : fd_(fd) { buf_.reserve(kIoBuffer); }

  Result<void> bytes(const std::uint8_t* p, std::size_t n) {
    if (buf_.size() + n > kIoBuffer) TRY(flush());
    // A block this large skips the buffer. If anything was buffered, the sum exceeded the limit
    // and the line above has written it out, so the bytes keep their order.
    if (n >= kIoBuffer) return put(p, n);
    buf_.insert(buf_.end(), p, p + n);
    return {};
  }
  // The argument's type decides how many bytes are written, so it must be the type the reader asks
  // for at that place.
  template <class T>
  Result<void> value(T v) {
    std::uint8_t b[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return bytes(b, sizeof b);
  }
  Result<void> flush() {
    TRY(put(buf_.data(), buf_.size()));
    buf_.clear();
    return {};
  }

 private:
  Result<void> put(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      // write may accept only part of the data, so the loop continues from where it stopped.
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(io_error(errno));
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

  int fd_;
  std::vector<std::uint8_t> buf_;
};

// Counts take 32 bits in the file. Without this test 4294967296 items would be recorded as 0.
Result<std::uint32_t> count32(std::size_t n, std::string_view what) {
  if (n > std::numeric_limits<std::uint32_t>::max()) return fail("too many {} for a prompt cache file: {}", what, n);
  return static_cast<std::uint32_t>(n);
}

Result<void> write_blocks(BufferedWriter& w, const std::vector<std::vector<std::uint8_t>>& blocks) {
  TRY(w.value(TRY(count32(blocks.size(), "blocks"))));
  for (const auto& b : blocks) {
    // The cast fixes the length at eight bytes, as read_blocks expects, whatever the width of
    // size_t.
    TRY(w.value(static_cast<std::uint64_t>(b.size())));
    TRY(w.bytes(b.data(), b.size()));
  }
  return {};
}

Result<void> write_text(BufferedWriter& w, std::string_view text) {
  TRY(w.value(TRY(count32(text.size(), "name bytes"))));
  return w.bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

Result<void> write_entries(int fd, const ModelIdentity& identity, std::uint64_t fingerprint,
                           std::span<const PromptCacheEntry> entries) {
  BufferedWriter w(fd);
  TRY(w.bytes(reinterpret_cast<const std::uint8_t*>(kPromptCacheMagic), sizeof kPromptCacheMagic));
  TRY(w.value(kPromptCacheVersion));
  TRY(write_text(w, identity.arch));
  TRY(write_text(w, identity.name));
  for (std::uint64_t word :
       {identity.n_layer, identity.n_embd, identity.n_vocab, identity.tokenizer_digest, identity.metadata_digest})
    TRY(w.value(word));
  TRY(w.value(fingerprint));
  TRY(w.value(TRY(count32(entries.size(), "entries"))));
  for (const PromptCacheEntry& e : entries) {
    TRY(w.value(e.owner_tag));
    TRY(w.value(TRY(count32(e.tokens.size(), "tokens"))));
    for (std::uint32_t t : e.tokens) TRY(w.value(t));
    TRY(w.value(TRY(count32(e.parts.size(), "parts"))));
    for (const CachePart& p : e.parts) {
      TRY(w.value(p.ple_context[0]));
      TRY(w.value(p.ple_context[1]));
      TRY(write_blocks(w, p.state_blocks));
      TRY(write_blocks(w, p.kv_blocks));
    }
  }
  // A small file may still be entirely in the buffer here, and a write error may first show up in
  // this call.
  return w.flush();
}

PromptCacheExpect expect_of(const GpuStateServices& model) {
  const std::vector<ShardLayout> shards = model.shard_layouts();
  PromptCacheExpect e{prompt_cache_fingerprint(model), model.context_length(), shards.size(), model.identity(),
                      model.config().n_vocab, {}};
  // Pushed in chain order, because read_entries uses the part number as the index.
  for (const ShardLayout& s : shards) e.floats.push_back({s.f32_state_blocks, s.f32_kv});
  return e;
}

// Key and value are each preceded by their length, so moving a byte from one to the other changes
// the digest. The type id separates values of different types that encode to the same bytes.
void hash_pair(SipHasher13& h, const std::string& key, const GgufValue& value) {
  std::vector<std::uint8_t> bytes;
  encode_gguf_value(bytes, value);
  siphash13_write_u64(h, key.size());
  siphash13_write(h, key);
  siphash13_write_u64(h, gguf_type_id(value.kind()));
  siphash13_write_u64(h, bytes.size());
  siphash13_write(h, bytes);
}

}  // namespace

std::uint64_t entry_size(const PromptCacheEntry& e) {
  std::uint64_t n = 0;
  for (const CachePart& p : e.parts) {
    for (const auto& b : p.state_blocks) n += b.size();
    for (const auto& b : p.kv_blocks) n += b.size();
  }
  return n;
}

std::uint64_t prompt_cache_fingerprint(const ModelConfig& c, std::optional<std::uint64_t> extra_state_bytes,
                                       std::span<const ShardLayout> shards) {
  SipHasher13 h = siphash13_begin();
  // The order of these words is part of the fingerprint. Reordering, adding or removing one makes
  // existing cache files fail the comparison.
  for (std::uint64_t word :
       {c.n_layer, c.n_embd, c.n_vocab, c.n_head, c.n_head_kv, c.head_dim, c.ssm_d_inner, c.ssm_d_state})
    siphash13_write_u64(h, word);
  if (extra_state_bytes) siphash13_write_u64(h, *extra_state_bytes);
  for (const ShardLayout& s : shards) {
    siphash13_write_u64(h, s.layer_count);
    // The number of buffers goes in before their sizes, so that sizes of one shard cannot be taken
    // for the fields of the next.
    siphash13_write_u64(h, s.kv_bytes_per_token.size());
    for (std::uint64_t b : s.kv_bytes_per_token) siphash13_write_u64(h, b);
  }
  return siphash13_finish(h);
}

ModelIdentity model_identity(const GgufFile& file, const ModelConfig& config) {
  ModelIdentity id;
  id.arch = config.arch;
  // A missing name, or one that is not a string, leaves the field empty and is no error.
  if (auto it = file.metadata.find("general.name"); it != file.metadata.end())
    if (const std::string* name = std::get_if<std::string>(&it->second.v)) id.name = *name;
  id.n_layer = config.n_layer;
  id.n_embd = config.n_embd;
  id.n_vocab = config.n_vocab;
  SipHasher13 tokenizer = siphash13_begin(), all = siphash13_begin();
  // Both digests are built in one pass and depend on the order in which the metadata is visited.
  // Tokenizer keys count in both.
  for (const auto& [key, value] : file.metadata) {
    if (key.starts_with("tokenizer.")) hash_pair(tokenizer, key, value);
    hash_pair(all, key, value);
  }
  id.tokenizer_digest = siphash13_finish(tokenizer);
  id.metadata_digest = siphash13_finish(all);
  return id;
}

std::string model_identity_text(const ModelIdentity& id) {
  std::string text = id.name.empty() ? "" : fmt::format("{} ", id.name);
  text += fmt::format("({}, {} layers, n_embd {}, {} tokens, tokenizer {:016x}, metadata {:016x})",
                      id.arch.empty() ? "no architecture" : id.arch, id.n_layer, id.n_embd, id.n_vocab,
                      id.tokenizer_digest, id.metadata_digest);
  return text;
}

std::uint64_t prompt_cache_fingerprint(const GpuStateServices& model) {
  const std::vector<ShardLayout> shards = model.shard_layouts();
  return prompt_cache_fingerprint(model.config(), model.extra_state_bytes(), shards);
}

Result<std::vector<PromptCacheEntry>> read_prompt_cache_file(const std::string& path, const PromptCacheExpect& expect) {
  auto r = read_entries(path, expect);
  if (!r) return fail(std::move(r).error().context(path));
  return r;
}

Result<std::vector<PromptCacheEntry>> read_prompt_cache(const GpuStateServices& model, const std::string& path) {
  return read_prompt_cache_file(path, expect_of(model));
}

Result<void> write_prompt_cache_file(const std::string& path, const ModelIdentity& identity,
                                     std::uint64_t fingerprint, std::span<const PromptCacheEntry> entries) {
  // A bare file name has an empty parent path, and then there is no folder to create.
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) TRY(create_private_folders(parent.string()));
  return write_file_atomic(path, FileAccess::Private,
                           [&](int fd) { return write_entries(fd, identity, fingerprint, entries); });
}

Result<void> write_prompt_cache(const GpuStateServices& model, const std::string& path,
                                std::span<const PromptCacheEntry> entries) {
  return write_prompt_cache_file(path, model.identity(), prompt_cache_fingerprint(model), entries);
}

// Removes what the new entry makes redundant: entries of the same tag whose tokens are a prefix of
// its own. Inserting {5, 6, 7} removes {5, 6} and an older {5, 6, 7}, but keeps {5, 9} and the
// longer {5, 6, 7, 8}.
void cache_insert(PromptCache& cache, PromptCacheEntry entry) {
  std::erase_if(cache.entries, [&](const PromptCacheEntry& e) {
    // The length comparison must come before std::equal, which reads e.tokens.size() elements from
    // the new entry.
    return e.owner_tag == entry.owner_tag && e.tokens.size() <= entry.tokens.size() &&
           std::equal(e.tokens.begin(), e.tokens.end(), entry.tokens.begin());
  });
  cache.entries.insert(cache.entries.begin(), std::move(entry));
  std::uint64_t total = 0;
  for (const PromptCacheEntry& e : cache.entries) total += entry_size(e);
  // Drops the oldest first. With a budget of 100 and sizes 60, 30 and 40 from newest to oldest,
  // the total of 130 falls to 90 and two entries stay. An entry larger than the whole budget
  // pushes out all others and then goes itself.
  while (total > cache.cache_budget && !cache.entries.empty()) {
    total -= entry_size(cache.entries.back());
    cache.entries.pop_back();
  }
}

Result<void> save_prompt_cache(GpuStateServices& model) {
  const PromptCache& c = model.prompt_cache();
  // An empty cache writes nothing, so a file from an earlier run keeps its contents.
  if (!c.cache_path || c.entries.empty()) return {};
  // The list is newest first, so the first n entries are the most recent ones.
  const std::size_t n = std::min(kPromptCacheFileEntries, c.entries.size());
  return write_prompt_cache(model, *c.cache_path, std::span<const PromptCacheEntry>(c.entries).first(n));
}

Result<void> cache_prefix_state(GpuStateServices& model) {
  PromptCache& c = model.prompt_cache();
  std::optional<PromptCacheEntry> snap = TRY(model.snapshot_state_to_host(c.cache_budget));
  // No snapshot is a normal outcome and leaves cache and file unchanged.
  if (!snap) return {};
  cache_insert(c, std::move(*snap));
  if (c.cache_path) {
    // A failed save is only logged, because the entry is already in memory and can be used from
    // there.
    if (auto r = save_prompt_cache(model); !r) logf("warning: could not save prompt cache: {:#}", r.error());
  }
  return {};
}

Result<void> open_prompt_cache(GpuStateServices& model, const std::string& path) {
  PromptCache& c = model.prompt_cache();
  // Set before the file is read, so later saves use this path even when no file exists yet or
  // reading it fails.
  c.cache_path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::vector<PromptCacheEntry> entries = TRY(read_prompt_cache(model, path));
  // These totals describe the file's contents; the budget may already have evicted some of the
  // entries when the message is logged.
  std::uint64_t tokens = 0, bytes = 0;
  const std::size_t count = entries.size();
  // cache_insert puts each entry at the front, so going from the oldest to the newest restores the
  // saved order and lets the budget evict the oldest. The sums are taken before the move, which
  // gives the entry's contents away.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    tokens += it->tokens.size();
    bytes += entry_size(*it);
    cache_insert(c, std::move(*it));
  }
  if (count != 0)
    logf("warm start: loaded {} cached prefix state(s) ({} tokens, {:.1f} MB) from {}", count, tokens,
         static_cast<double>(bytes) / 1048576.0, path);
  return {};
}

// Zero megabytes turns the cache off unless there is a cache file, which then gets 2 GiB.
std::uint64_t prompt_cache_budget(std::uint64_t cache_ram_mb, bool has_file) {
  if (cache_ram_mb == 0) return has_file ? (std::uint64_t{1} << 31) : 0;
  // Values above 2^44 - 1 would lose bits in the shift and are held at the maximum; 512 gives
  // 536870912 bytes.
  if (cache_ram_mb > (std::numeric_limits<std::uint64_t>::max() >> 20)) return std::numeric_limits<std::uint64_t>::max();
  return cache_ram_mb << 20;
}

}  // namespace torvex

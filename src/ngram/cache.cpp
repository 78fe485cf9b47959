/*
 * Counts which tokens follow runs of one to four tokens, and moves those counts between memory and
 * disk. Token lists enter through update_ngram_cache, whether they come from a conversation or
 * from a text file run through the tokenizer. Merging and counting share one saturating addition,
 * and the writer emits just the records the parser reads back.
 */
#include "ngram/cache.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "base/siphash.hpp"
#include "base/utf8.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

namespace {

struct HashKey {
  std::uint64_t k0, k1;
};

// Drawn once per process from the system's random source.
const HashKey& process_hash_key() {
  // Has to stay the same for the whole run: a map filled under one key could not find its entries
  // under another.
  static const HashKey key = [] {
    std::random_device rd;
    auto draw = [&] { return (static_cast<std::uint64_t>(rd()) << 32) ^ rd(); };
    return HashKey{draw(), draw()};
  }();
  return key;
}

// SipHash-1-3 of the value's 8 little-endian bytes under the process key.
std::uint64_t keyed_hash(std::uint64_t v) {
  const HashKey& k = process_hash_key();
  SipHasher13 h = siphash13_begin(k.k0, k.k1);
  siphash13_write_u64(h, v);
  return siphash13_finish(h);
}

// The sum is formed in 64 bits so it cannot overflow before the test. Only the upper end is
// capped, which is enough for counts that are not negative.
std::int32_t sat_add(std::int32_t a, std::int32_t b) {
  const std::int64_t s = static_cast<std::int64_t>(a) + b;
  return s > kNgramCountMax ? kNgramCountMax : static_cast<std::int32_t>(s);
}

void put_i32(std::string& out, std::int32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

// Copied bytewise because `p` may have any alignment.
std::int32_t get_i32(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// The order of the places does not enter the value: (1, 2) and (2, 1) give the same one, and the
// map tells them apart by comparing the keys.
std::uint64_t ngram_key_value(const NgramKey& key) {
  std::uint64_t h = 0;
  for (std::int32_t v : key.t) h ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(v)) * 0x9E3779B97F4A7C15ULL;
  return h;
}

std::size_t NgramKeyHash::operator()(const NgramKey& key) const { return keyed_hash(ngram_key_value(key)); }
std::size_t NgramTokenHash::operator()(std::int32_t token) const {
  return keyed_hash(static_cast<std::uint64_t>(static_cast<std::int64_t>(token)));
}

// For tokens 10 11 12 13 with sizes 1 to 4 and n_new 1, token 13 is counted after (12), after (11,
// 12) and after (10, 11, 12); size 4 has no room.
void update_ngram_cache(NgramCache& cache, std::uint64_t lo, std::uint64_t hi, std::span<const std::uint32_t> tokens,
                        std::uint64_t n_new) {
  const std::uint64_t len = tokens.size();
  if (len < 2 || n_new == 0) return;
  lo = std::clamp<std::uint64_t>(lo, 1, 4);
  hi = std::max(std::min<std::uint64_t>(hi, 4), lo);
  // Tested first because the unsigned subtraction would wrap when n_new exceeds the length.
  const std::uint64_t first = n_new > len ? 0 : len - n_new;
  for (std::uint64_t k = lo; k <= hi; ++k) {
    // Starting no earlier than k keeps t - k from going below zero. The n-gram itself may reach
    // back into tokens that are not new.
    for (std::uint64_t t = std::max(first, k); t < len; ++t) {
      NgramKey key;
      for (std::uint64_t j = 0; j < k; ++j) key.t[j] = static_cast<std::int32_t>(tokens[t - k + j]);
      // A missing key or continuation is created here with count 0.
      std::int32_t& count = cache[key][static_cast<std::int32_t>(tokens[t])];
      count = sat_add(count, 1);
    }
  }
}

void merge_ngram_cache(NgramCache& dst, const NgramCache& src) {
  for (const auto& [key, conts] : src) {
    NgramContinuations& d = dst[key];
    for (const auto& [token, count] : conts) {
      std::int32_t& c = d[token];
      c = sat_add(c, count);
    }
  }
}

std::uint64_t prune_out_of_vocab(NgramCache& cache, std::uint64_t n_vocab) {
  if (n_vocab == 0) return 0;
  std::uint64_t removed = 0;
  for (auto it = cache.begin(); it != cache.end();) {
    bool bad_key = false;
    // -1 is let through because it marks an unused place.
    for (std::int32_t v : it->first.t)
      bad_key = bad_key || (v != -1 && (v < 0 || static_cast<std::uint64_t>(v) >= n_vocab));
    if (bad_key) {
      removed += std::max<std::uint64_t>(it->second.size(), 1);
      it = cache.erase(it);
      continue;
    }
    NgramContinuations& conts = it->second;
    for (auto c = conts.begin(); c != conts.end();) {
      // Through the unsigned cast a negative token becomes at least 2^31, so it goes too under any
      // smaller vocabulary.
      if (static_cast<std::uint32_t>(c->first) >= n_vocab) {
        ++removed;
        c = conts.erase(c);
      } else {
        ++c;
      }
    }
    // Both branches give the iterator to go on from; erasing from an unordered_map leaves the
    // iterators to other entries valid.
    it = conts.empty() ? cache.erase(it) : std::next(it);
  }
  return removed;
}

std::string ngram_cache_bytes(const NgramCache& cache) {
  std::string out;
  for (const auto& [key, conts] : cache) {
    // The parser refuses a record with zero pairs, so such an entry must not be written. A key
    // with two continuations takes 20 + 2 * 8 = 36 bytes.
    if (conts.empty()) continue;
    for (std::int32_t v : key.t) put_i32(out, v);
    put_i32(out, static_cast<std::int32_t>(conts.size()));
    for (const auto& [token, count] : conts) {
      put_i32(out, token);
      put_i32(out, count);
    }
  }
  return out;
}

Result<void> save_ngram_cache(const NgramCache& cache, const std::string& path) {
  const std::string bytes = ngram_cache_bytes(cache);
  return write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                           FileAccess::Private);
}

Result<NgramCache> parse_binary_ngram_cache(std::span<const std::uint8_t> bytes) {
  NgramCache cache;
  std::size_t at = 0;
  const std::size_t size = bytes.size();
  while (at < size) {
    // `at` never passes `size`, so the subtraction cannot wrap.
    if (size - at < 20) return fail("failed to fill whole buffer");
    NgramKey key;
    for (int j = 0; j < 4; ++j) key.t[j] = get_i32(bytes.data() + at + 4 * j);
    const std::int32_t ncont = get_i32(bytes.data() + at + 16);
    at += 20;
    // Checked before the count is cast to an unsigned size for the reserve below.
    if (ncont < 1 || ncont > 1000000) return fail("invalid ntokens {} in binary ngram cache", ncont);
    NgramContinuations conts;
    // Room for the pairs the bytes left can hold, never more.
    conts.reserve(std::min<std::size_t>(static_cast<std::size_t>(ncont), (size - at) / 8));
    for (std::int32_t i = 0; i < ncont; ++i) {
      if (size - at < 8) return fail("failed to fill whole buffer");
      const std::int32_t token = get_i32(bytes.data() + at);
      const std::int32_t count = get_i32(bytes.data() + at + 4);
      at += 8;
      if (token < 0 || count < 1) return fail("invalid token/count ({}, {}) in binary ngram cache", token, count);
      conts[token] = count;
    }
    cache[key] = std::move(conts);
  }
  return cache;
}

Result<NgramCache> load_ngram_cache_file(const std::string& path, const ModelTokenizer* tokenizer) {
  const std::string text = TRY(read_regular_file(path));
  if (text.empty()) return NgramCache{};
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  Result<NgramCache> binary = parse_binary_ngram_cache({data, text.size()});
  // Binary is tried first. Plain ASCII text of 20 bytes or more fails there at its first record:
  // even four spaces in the count's place read as 538976288, far above the limit.
  if (binary) return binary;
  // `binary` holds the parse error here, so the caller learns why the records were refused.
  if (tokenizer == nullptr || !utf8_valid(text)) return binary;
  const std::vector<std::uint32_t> ids = TRY(tokenizer->encode(text));
  NgramCache cache;
  update_ngram_cache(cache, 1, 4, ids, ids.size());
  return cache;
}

}  // namespace torvex

#include "tokenizer/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <utf8proc.h>

#include "base/utf8.hpp"
#include "tokenizer/build_steps.hpp"
#include "tokenizer/split.hpp"

namespace torvex {

namespace {

// ---- GPT-2 byte-to-character map -------------------------------------------

// Bytes that stand for themselves; the other 68 map to U+0100 + their rank.
bool byte_kept(unsigned b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF); }

// Gives each byte a printable character so that any byte string can be written as text. The space
// 0x20 is the 33rd byte outside the kept ranges, has rank 32 and becomes U+0120.
struct ByteLevelMap {
  std::array<char32_t, 256> to_char{};
  // The size must match byte_kept: 33 bytes from 0x00 to 0x20, 34 from 0x7F to 0xA0, and 0xAD make
  // 68. A wider gap there would write past the end.
  std::array<std::uint8_t, 68> other{};  // the n-th byte outside the kept ranges
  std::array<std::string, 256> to_utf8;
  ByteLevelMap() {
    unsigned n = 0;
    for (unsigned b = 0; b < 256; ++b) {
      if (byte_kept(b)) {
        to_char[b] = b;
      } else {
        other[n] = static_cast<std::uint8_t>(b);
        to_char[b] = 0x100 + n++;
      }
      utf8_append(to_utf8[b], to_char[b]);
    }
  }
};

const ByteLevelMap& byte_level_map() {
  static const ByteLevelMap m;
  return m;
}

// The byte a byte-level character stands for, or -1.
int byte_level_inverse(char32_t c) {
  if (c < 256 && byte_kept(c)) return static_cast<int>(c);
  // The reverse of the constructor's ranks: U+0120 reads other[32], which is 0x20.
  if (c >= 0x100 && c < 0x100 + 68) return byte_level_map().other[c - 0x100];
  return -1;
}

// Appends the bytes of a byte-level token text: mapped characters give their
// byte, any other character (or stray byte) is copied as it is.
void append_byte_level_bytes(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = utf8_decode(text, pos);
    if (!cp) {
      out += text[start];
      // The position is set outright, so the loop moves on by one byte whatever the failed decode
      // left in pos.
      pos = start + 1;
      continue;
    }
    int b = byte_level_inverse(*cp);
    if (b >= 0)
      out += static_cast<char>(b);
    else
      out.append(text.substr(start, pos - start));
  }
}

// ---- Byte tokens "<0xHH>" ----------------------------------------------------

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<0x" + optional "+" + hex digits + ">" with a value below 256.
std::optional<std::uint8_t> byte_token_value(std::string_view t) {
  // Any number of digits is accepted as long as the value fits, so "<0x041>" is 0x41. At least
  // five bytes are needed for one character between "<0x" and ">".
  if (t.size() < 5 || t.substr(0, 3) != "<0x" || t.back() != '>') return std::nullopt;
  std::string_view mid = t.substr(3, t.size() - 4);
  if (!mid.empty() && mid.front() == '+') mid.remove_prefix(1);
  if (mid.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : mid) {
    int h = hex_digit(c);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
    // Testing inside the loop stops long digit strings before v can overflow.
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

// The byte of a token that the byte-fallback decoder reads as one byte:
// exactly six bytes, "<0x", two characters read as a hex number, ">".
std::optional<std::uint8_t> decoder_byte_token(std::string_view t) {
  if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>') return std::nullopt;
  // A plus sign counts as a zero high digit, so "<0x+A>" is byte 10. Unlike byte_token_value,
  // other lengths are refused.
  int hi = t[3] == '+' ? 0 : hex_digit(t[3]);
  int lo = hex_digit(t[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

constexpr std::string_view kMeta = "\xE2\x96\x81";  // U+2581

void append_meta_as_space(std::string_view text, std::string& out) {
  std::size_t pos = 0;
  while (true) {
    std::size_t at = text.find(kMeta, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out += ' ';
    pos = at + kMeta.size();
  }
  out.append(text.substr(pos));
}

// ---- UTF-8 repair -------------------------------------------------------------

// Replaces each maximal invalid subpart with one U+FFFD.
void append_utf8_lossy(std::string_view s, std::string& out) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      std::size_t j = i + 1;
      while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t len = 0;
    // These bounds hold for the second byte only. They are narrowed after E0 and F0 to refuse
    // overlong forms, after ED to refuse surrogates and after F4 to refuse values above U+10FFFF;
    // later bytes go back to 80..BF.
    unsigned lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte or a lead byte that UTF-8 never uses costs one replacement
    // character and one byte.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
    }
    if (k == len) {
      out.append(s.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Only the bytes accepted so far are skipped. For E2 96 41, k stops at 2, one U+FFFD is
    // written and 41 is read again as "A".
    i += k;
  }
}

// ---- Containers -----------------------------------------------------------------

struct TextHash {
  using is_transparent = void;
  // Stored keys and lookups hash through the same string_view function, and is_transparent lets
  // find take a view without building a string.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextMap = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

// Merge ranks by the id pair: open addressing over 64-bit keys.
class MergeTable {
 public:
  // The all-ones key marks a free slot, so the pair made of two 0xFFFFFFFF ids cannot be stored.
  struct Entry {
    std::uint64_t key = kEmpty;
    std::uint32_t rank = 0;
    std::uint32_t merged = 0;
  };

  // Empties the table and sizes it to a power of two at least twice n: 100 merges give 256 slots
  // and a shift of 56. Insert never grows the table, so the full count must be reserved first; the
  // free slots are also what ends a search for a pair that is not there.
  void reserve(std::size_t n) {
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    slots_.assign(cap, Entry{});
    shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(cap));
  }
  // A repeated pair takes the later rank, as a map filled in list order would.
  void insert(std::uint32_t left, std::uint32_t right, std::uint32_t rank, std::uint32_t merged) {
    const std::uint64_t key = pack(left, right);
    // Probing goes slot by slot, and the mask wraps the index at the end, which works only for a
    // power of two.
    for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
      Entry& e = slots_[i];
      if (e.key == kEmpty || e.key == key) {
        e = Entry{key, rank, merged};
        return;
      }
    }
  }
  const Entry* find(std::uint32_t left, std::uint32_t right) const {
    const std::uint64_t key = pack(left, right);
    for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
      const Entry& e = slots_[i];
      if (e.key == key) return &e;
      if (e.key == kEmpty) return nullptr;
    }
  }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static std::uint64_t pack(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }
  // The slot is taken from the top bits of the product, so shift_ must always fit the slot count.
  std::size_t slot(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  // Sixteen free slots and a shift of 60 belong together and let find work before reserve is
  // called.
  std::vector<Entry> slots_ = std::vector<Entry>(16);
  unsigned shift_ = 60;
};

// Special-token texts in a byte trie, for leftmost-longest matching.
class SpecialMatcher {
 public:
  // Adding the same text again replaces its id. Empty texts are left out, since a match of length
  // zero would never move the encoder forward.
  void add(std::string_view text, std::uint32_t id) {
    if (text.empty()) return;
    first_byte_[static_cast<unsigned char>(text[0])] = true;
    std::uint32_t node = 0;
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      std::uint32_t child = find_child(node, b);
      if (child == kNone) {
        child = static_cast<std::uint32_t>(nodes_.size());
        // The new node goes to the head of its parent's child list, with the former first child as
        // its sibling. Links are indices, so they survive growth of the vector.
        nodes_.push_back(Node{b, nodes_[node].first_child, kNone, -1});
        nodes_[node].first_child = child;
      }
      node = child;
    }
    nodes_[node].token = static_cast<std::int64_t>(id);
  }
  bool empty() const { return nodes_.size() == 1; }

  struct Match {
    std::size_t begin = 0, length = 0;
    std::uint32_t id = 0;
  };
  // The first position at or after `from` where a special text starts, with
  // the longest text starting there.
  std::optional<Match> find(std::string_view s, std::size_t from) const {
    for (std::size_t i = from; i < s.size(); ++i) {
      if (!first_byte_[static_cast<unsigned char>(s[i])]) continue;
      std::uint32_t node = 0;
      std::optional<Match> best;
      // The walk goes on past a hit to look for a longer one: with "<a" and "<ab" registered,
      // "<abc" records length 2, then 3, and stops at "c". A walk without a hit starts over at the
      // next position.
      for (std::size_t j = i; j < s.size(); ++j) {
        node = find_child(node, static_cast<unsigned char>(s[j]));
        if (node == kNone) break;
        if (nodes_[node].token >= 0) best = Match{i, j + 1 - i, static_cast<std::uint32_t>(nodes_[node].token)};
      }
      if (best) return best;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  struct Node {
    std::uint8_t byte = 0;
    std::uint32_t next_sibling = kNone;
    std::uint32_t first_child = kNone;
    // Negative means that no special text ends at this node; 64 bits leave room for every 32-bit
    // id beside that mark.
    std::int64_t token = -1;
  };
  std::uint32_t find_child(std::uint32_t node, std::uint8_t b) const {
    for (std::uint32_t c = nodes_[node].first_child; c != kNone; c = nodes_[c].next_sibling)
      if (nodes_[c].byte == b) return c;
    return kNone;
  }
  std::vector<Node> nodes_ = std::vector<Node>(1);
  std::array<bool, 256> first_byte_{};
};

enum class Normalizer : std::uint8_t { None, Nfc, SpaceToMeta };

// Working memory of one encode call, reused across its words.
struct Scratch {
  // The symbols form a linked list through indices, with -1 at both ends. A merged-away symbol is
  // marked dead and not erased, so positions held by queued candidates stay valid.
  struct Symbol {
    std::uint32_t id;
    std::int32_t prev;
    std::int32_t next;
    bool alive;
  };
  // std::push_heap keeps the largest element on top, so the comparison is turned round to bring
  // the lowest rank there.
  struct Candidate {
    std::uint32_t rank;
    std::uint32_t pos;
    std::uint32_t merged;
    // Heap order: lowest rank first, then leftmost.
    bool operator<(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  std::vector<Symbol> symbols;
  std::vector<Candidate> heap;
  std::vector<std::uint32_t> word;
  std::vector<TextSpan> spans, spans_next;
  std::string normalized;
  std::string mapped;
};

// A full cache takes no new words and drops none. Words of 256 bytes or more are neither looked up
// nor stored.
constexpr std::size_t kCacheCapacity = 10000;
constexpr std::size_t kCacheMaxWord = 256;

}  // namespace

std::string byte_level_bytes(std::string_view text) {
  std::string out;
  append_byte_level_bytes(text, out);
  return out;
}

// ---- The tokenizer ----------------------------------------------------------------

struct ModelTokenizer::Impl {
  TokenizerModel model = TokenizerModel::Gpt2;
  std::string pre;
  TextMap vocab;                          // text -> id (a repeated text: its last position)
  std::vector<std::string> id_text;       // text by id, for ids the vocabulary maps to
  std::vector<bool> id_has_text;
  MergeTable merges;
  // Affects only words that are tokens as a whole; other words still go through the merges.
  bool ignore_merges = false;
  Normalizer normalizer = Normalizer::None;
  std::vector<SplitPattern> patterns;
  // In both tables -1 means that the vocabulary has no such token.
  std::array<std::int64_t, 256> byte_ids{};      // gpt2: id of each byte's stand-in character
  std::array<std::int64_t, 256> fallback_ids{};  // gemma4: id of "<0xHH>"
  SpecialMatcher specials;
  // Indexed by the id the vocabulary gives a text, while special_flags follows the positions in
  // the token list. The two differ for repeated texts: a flag at position 0 marks id 5 if the same
  // text comes last at 5.
  std::vector<bool> special_ids;  // by id: registered as a special token

  std::vector<std::uint32_t> stop_ids;
  std::vector<bool> special_flags;
  std::optional<std::uint32_t> bos_id;

  // The piece tables are built inside const methods on first use, and the once flags make
  // concurrent first calls wait for one build.
  mutable std::once_flag pieces_once;
  mutable std::vector<std::string> pieces;
  mutable std::once_flag shared_once;
  mutable std::shared_ptr<const std::vector<std::string>> shared;

  // Lookups share this lock and inserts hold it alone.
  mutable std::shared_mutex cache_mutex;
  mutable std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>> cache;

  std::optional<std::uint32_t> lookup(std::string_view text) const {
    auto it = vocab.find(text);
    if (it == vocab.end()) return std::nullopt;
    return it->second;
  }
  bool special(std::uint32_t id) const { return id < special_ids.size() && special_ids[id]; }

  Result<void> encode_text(std::string_view text, Scratch& s, std::vector<std::uint32_t>& out) const;
  Result<void> encode_word(std::string_view word, Scratch& s, std::vector<std::uint32_t>& out) const;
  Result<void> initial_symbols(std::string_view word, Scratch& s) const;
  void merge_symbols(Scratch& s) const;
};

ModelTokenizer::ModelTokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Only the pointer moves, so references into the tables stay good. A moved-from tokenizer has no
// Impl, and the methods read it unchecked, so it may only be assigned to or destroyed.
ModelTokenizer::ModelTokenizer(ModelTokenizer&&) noexcept = default;
ModelTokenizer& ModelTokenizer::operator=(ModelTokenizer&&) noexcept = default;
ModelTokenizer::~ModelTokenizer() = default;

bool known_pre_tokenizer(std::string_view name) { return !pre_tokenizer_patterns(name).empty(); }

void TokenizerImplDeleter::operator()(ModelTokenizer::Impl* impl) const { delete impl; }

// Checks run in a fixed order: pre-tokenizer name, merge form, merge texts in the vocabulary,
// patterns. Nothing is returned unless all of them pass.
Result<TokenizerImplPtr> build_tokenizer_text(const TokenizerConfig& config) {
  TokenizerImplPtr t(new ModelTokenizer::Impl());
  t->model = config.model;
  const bool gpt2 = config.model == TokenizerModel::Gpt2;
  std::vector<std::string_view> pattern_texts;
  if (gpt2) {
    pattern_texts = pre_tokenizer_patterns(config.pre);
    if (pattern_texts.empty()) return fail("unsupported pre-tokenizer '{}'", config.pre);
    t->pre = config.pre;
    t->ignore_merges = config.pre == "qwen4";
    t->normalizer = config.pre == "raon" ? Normalizer::Nfc : Normalizer::None;
  } else {
    // Only newline runs are cut apart here. Spaces need no rule because the normalizer has already
    // turned them into U+2581.
    pattern_texts = {R"re([^\n]+|[\n]+)re"};
    t->normalizer = Normalizer::SpaceToMeta;
  }

  // Merges are cut at their first space before anything is built.
  std::vector<std::pair<std::string_view, std::string_view>> merge_parts;
  merge_parts.reserve(config.merges.size());
  for (const std::string& m : config.merges) {
    std::size_t sp = m.find(' ');
    if (sp == std::string::npos) return fail("bad merge");
    // Only the first space cuts, so "a b c" gives "a" and "b c". The views point into
    // config.merges, which outlives them.
    merge_parts.emplace_back(std::string_view(m).substr(0, sp), std::string_view(m).substr(sp + 1));
  }

  // Vocabulary: a text that occurs twice keeps its last position.
  t->vocab.reserve(config.tokens.size());
  for (std::size_t i = 0; i < config.tokens.size(); ++i)
    t->vocab.insert_or_assign(config.tokens[i], static_cast<std::uint32_t>(i));
  // For the tokens "a", "b", "a" the vocabulary maps "a" to 2, so id 0 has no text. The separate
  // flag tells that case from a token whose text is empty.
  t->id_text.resize(config.tokens.size());
  t->id_has_text.assign(config.tokens.size(), false);
  for (const auto& [text, id] : t->vocab) {
    t->id_text[id] = text;
    t->id_has_text[id] = true;
  }

  t->merges.reserve(merge_parts.size());
  std::string joined;
  // The position in the list is the rank, and lower ranks merge first. Both halves and their
  // joined text must be tokens, as the table stores ids only.
  for (std::size_t rank = 0; rank < merge_parts.size(); ++rank) {
    const auto [left, right] = merge_parts[rank];
    auto l = t->lookup(left);
    if (!l) return fail("Token `{}` out of vocabulary", left);
    auto r = t->lookup(right);
    if (!r) return fail("Token `{}` out of vocabulary", right);
    joined.assign(left);
    joined.append(right);
    auto m = t->lookup(joined);
    if (!m) return fail("Token `{}` out of vocabulary", joined);
    t->merges.insert(*l, *r, static_cast<std::uint32_t>(rank), *m);
  }

  for (std::string_view p : pattern_texts) t->patterns.push_back(TRY(SplitPattern::compile(p)));

  for (unsigned b = 0; b < 256; ++b) {
    auto id = t->lookup(byte_level_map().to_utf8[b]);
    t->byte_ids[b] = id ? static_cast<std::int64_t>(*id) : -1;
    static constexpr char hex[] = "0123456789ABCDEF";
    // The digits are upper case, so byte 10 is looked up as "<0x0A>". The array has no terminating
    // zero, hence the explicit length.
    const char name[] = {'<', '0', 'x', hex[b >> 4], hex[b & 15], '>'};
    auto fid = t->lookup(std::string_view(name, sizeof name));
    t->fallback_ids[b] = fid ? static_cast<std::int64_t>(*fid) : -1;
  }

  return t;
}

// The config must hold the same tokens that build_tokenizer_text saw, because each flagged text is
// looked up without a check for a miss.
ModelTokenizer finish_tokenizer(TokenizerImplPtr t, TokenizerConfig config) {
  const bool gpt2 = config.model == TokenizerModel::Gpt2;
  // Special tokens: each flagged position's text, under the id the
  // vocabulary gives that text. Flags past the token list are ignored.
  t->special_ids.assign(config.tokens.size(), false);
  for (std::size_t i = 0; i < config.special_flags.size() && i < config.tokens.size(); ++i) {
    if (!config.special_flags[i]) continue;
    const std::uint32_t id = *t->lookup(config.tokens[i]);
    t->special_ids[id] = true;
    t->specials.add(config.tokens[i], id);
  }
  t->special_flags = std::move(config.special_flags);

  auto add_stop = [&](std::optional<std::uint32_t> id) {
    // Keeps the order of first appearance and skips missing ids, so an end token named both by
    // eos_id and by its text is listed once.
    if (id && std::find(t->stop_ids.begin(), t->stop_ids.end(), *id) == t->stop_ids.end()) t->stop_ids.push_back(*id);
  };
  add_stop(config.eos_id);
  if (gpt2) {
    for (std::uint32_t id : config.eog_ids) add_stop(id);
    add_stop(t->lookup("<|im_end|>"));
    add_stop(t->lookup("<|endoftext|>"));
    if (config.pre == "inkling2") add_stop(t->lookup("<|content_model_end_sampling|>"));
    if (config.pre == "zodudozu4") add_stop(t->lookup("<|message_sep|>"));
    if (config.pre == "flint") {
      add_stop(t->lookup("<|user|>"));
      add_stop(t->lookup("<|observation|>"));
    }
  } else {
    add_stop(t->lookup("<turn|>"));
    add_stop(t->lookup("<eos>"));
  }
  for (const std::string& text : config.stop_texts) add_stop(t->lookup(text));
  t->bos_id = config.bos_id;
  // The build step's pointer has its own deleter, so ownership is released and taken over by the
  // plain unique_ptr of the tokenizer.
  return ModelTokenizer(std::unique_ptr<ModelTokenizer::Impl>(t.release()));
}

Result<ModelTokenizer> build_tokenizer(TokenizerConfig config) {
  // The config is lent here and moved only on the next line, once the build has succeeded.
  auto t = TRY(build_tokenizer_text(config));
  return finish_tokenizer(std::move(t), std::move(config));
}

// ---- Encoding -------------------------------------------------------------------

Result<void> ModelTokenizer::Impl::initial_symbols(std::string_view word, Scratch& s) const {
  s.symbols.clear();
  auto add = [&](std::uint32_t id) {
    const auto n = static_cast<std::int32_t>(s.symbols.size());
    // Each symbol is linked to a right neighbour before that one exists; the last link is
    // corrected to -1 after the loop.
    s.symbols.push_back({id, n - 1, n + 1, true});
  };
  if (model == TokenizerModel::Gpt2) {
    // Bytes whose stand-in character is not in the vocabulary are dropped.
    for (char c : word) {
      const std::int64_t id = byte_ids[static_cast<unsigned char>(c)];
      if (id >= 0) add(static_cast<std::uint32_t>(id));
    }
  } else {
    std::size_t pos = 0;
    while (pos < word.size()) {
      // The length is at least one, so the loop advances, and is cut to what remains of the word.
      std::size_t len = std::min(word.size() - pos, std::max<std::size_t>(1, utf8_sequence_length(static_cast<unsigned char>(word[pos]))));
      std::string_view ch = word.substr(pos, len);
      pos += len;
      if (auto id = lookup(ch)) {
        add(*id);
        continue;
      }
      // The fallback is all or nothing: a three-byte character gives three byte tokens, or a
      // single "<unk>" if even one of them is missing.
      bool all = true;
      for (char c : ch) all = all && fallback_ids[static_cast<unsigned char>(c)] >= 0;
      if (all) {
        for (char c : ch) add(static_cast<std::uint32_t>(fallback_ids[static_cast<unsigned char>(c)]));
        continue;
      }
      auto unk = lookup("<unk>");
      if (!unk) return fail("Unk token `<unk>` not found in the vocabulary");
      add(*unk);
    }
  }
  if (!s.symbols.empty()) s.symbols.back().next = -1;
  return {};
}

// Joins neighbouring symbols, lowest rank first, until no pair is left in the merge table. Take
// "h", "e", "l" with merges "e l" at rank 0, "h el" at 1 and "h e" at 5. Position 1 becomes "el"
// and queues "h el", which turns position 0 into "hel". The old "h e" entry is popped last and
// dropped, because position 0 has no right neighbour by then.
void ModelTokenizer::Impl::merge_symbols(Scratch& s) const {
  auto& sym = s.symbols;
  auto& heap = s.heap;
  heap.clear();
  for (std::size_t i = 0; i + 1 < sym.size(); ++i)
    if (const auto* m = merges.find(sym[i].id, sym[i + 1].id))
      heap.push_back({m->rank, static_cast<std::uint32_t>(i), m->merged});
  std::make_heap(heap.begin(), heap.end());
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end());
    const Scratch::Candidate top = heap.back();
    heap.pop_back();
    Scratch::Symbol& left = sym[top.pos];
    // The symbol may have been merged away, or become the last one, after this entry was queued.
    if (!left.alive || left.next < 0) continue;
    const auto right_pos = static_cast<std::size_t>(left.next);
    const Scratch::Symbol right = sym[right_pos];
    // Skip entries whose pair changed since they were queued.
    const auto* now = merges.find(left.id, right.id);
    if (!now || now->merged != top.merged) continue;
    // The left symbol takes the merged id in place and the right one leaves the list, so its two
    // new neighbour pairs are the only ones that need to be queued.
    left.id = top.merged;
    left.next = right.next;
    sym[right_pos].alive = false;
    if (right.next >= 0) sym[static_cast<std::size_t>(right.next)].prev = static_cast<std::int32_t>(top.pos);
    if (left.prev >= 0) {
      if (const auto* m = merges.find(sym[static_cast<std::size_t>(left.prev)].id, left.id)) {
        heap.push_back({m->rank, static_cast<std::uint32_t>(left.prev), m->merged});
        std::push_heap(heap.begin(), heap.end());
      }
    }
    if (left.next >= 0) {
      if (const auto* m = merges.find(left.id, sym[static_cast<std::size_t>(left.next)].id)) {
        heap.push_back({m->rank, top.pos, m->merged});
        std::push_heap(heap.begin(), heap.end());
      }
    }
  }
}

Result<void> ModelTokenizer::Impl::encode_word(std::string_view word, Scratch& s, std::vector<std::uint32_t>& out) const {
  if (word.empty()) return {};
  if (ignore_merges) {
    // A whole word that is itself a token is taken as it is.
    s.mapped.clear();
    for (char c : word) s.mapped += byte_level_map().to_utf8[static_cast<unsigned char>(c)];
    if (auto id = lookup(s.mapped)) {
      out.push_back(*id);
      return {};
    }
  }
  // The shared lock ends before the merge work starts, so two threads may work out the same word;
  // try_emplace then keeps the first result.
  const bool cacheable = word.size() < kCacheMaxWord;
  if (cacheable) {
    std::shared_lock lock(cache_mutex);
    auto it = cache.find(word);
    if (it != cache.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return {};
    }
  }
  TRY(initial_symbols(word, s));
  merge_symbols(s);
  // The output already holds the ids of earlier words, so this marks where the ids to cache begin.
  const std::size_t first = out.size();
  for (const auto& sym : s.symbols)
    if (sym.alive) out.push_back(sym.id);
  if (cacheable) {
    std::unique_lock lock(cache_mutex);
    if (cache.size() < kCacheCapacity) cache.try_emplace(std::string(word), out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
  }
  return {};
}

Result<void> ModelTokenizer::Impl::encode_text(std::string_view text, Scratch& s, std::vector<std::uint32_t>& out) const {
  if (text.empty()) return {};
  std::string_view norm = text;
  switch (normalizer) {
    case Normalizer::None: break;
    case Normalizer::SpaceToMeta: {
      s.normalized.clear();
      for (char c : text) {
        if (c == ' ')
          s.normalized += kMeta;
        else
          s.normalized += c;
      }
      // The view leads into the scratch string, which must stay unchanged until the last word is
      // encoded.
      norm = s.normalized;
      break;
    }
    case Normalizer::Nfc: {
      utf8proc_uint8_t* dst = nullptr;
      utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                        static_cast<utf8proc_ssize_t>(text.size()), &dst,
                                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
      // If utf8proc reports an error the text is encoded without normalization. Its buffer comes
      // from malloc, hence free, which also accepts the null pointer.
      if (n >= 0) {
        s.normalized.assign(reinterpret_cast<const char*>(dst), static_cast<std::size_t>(n));
        norm = s.normalized;
      }
      std::free(dst);
      break;
    }
  }
  s.spans.clear();
  s.spans.push_back({0, norm.size()});
  // Each pattern cuts the spans left by the one before; swapping the two lists reuses their
  // memory.
  for (const SplitPattern& p : patterns) {
    s.spans_next.clear();
    p.split(norm, s.spans, s.spans_next);
    std::swap(s.spans, s.spans_next);
  }
  for (const TextSpan& sp : s.spans) TRY(encode_word(norm.substr(sp.begin, sp.end - sp.begin), s, out));
  return {};
}

Result<std::vector<std::uint32_t>> ModelTokenizer::encode(std::string_view text) const {
  std::string repaired;
  // The repaired copy is declared outside this block because the view refers to it until the end
  // of the call.
  if (!utf8_valid(text)) {
    append_utf8_lossy(text, repaired);
    text = repaired;
  }
  Scratch s;
  std::vector<std::uint32_t> out;
  out.reserve(text.size() / 3 + 4);
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Special texts are searched in the text before normalization and splitting, so neither can
    // alter them. When "<|im_end|>" is special, "a<|im_end|>b" gives the ids of "a", the special
    // id and the ids of "b". No BOS is added here.
    auto m = impl_->specials.empty() ? std::nullopt : impl_->specials.find(text, pos);
    const std::size_t stop = m ? m->begin : text.size();
    TRY(impl_->encode_text(text.substr(pos, stop - pos), s, out));
    if (!m) break;
    out.push_back(m->id);
    pos = m->begin + m->length;
  }
  return out;
}

// ---- Decoding and lookups ---------------------------------------------------------

std::string ModelTokenizer::decode(std::span<const std::uint32_t> ids) const {
  const Impl& t = *impl_;
  std::string bytes;
  if (t.model == TokenizerModel::Gpt2) {
    for (std::uint32_t id : ids) {
      // Ids out of range or without a text are skipped without an error.
      if (id >= t.id_text.size() || !t.id_has_text[id]) continue;
      if (t.special(id))
        bytes += t.id_text[id];
      else
        append_byte_level_bytes(t.id_text[id], bytes);
    }
    std::string out;
    // Repair waits until all bytes are joined, since a character can span tokens: C3 and A9 from
    // two tokens form one valid character.
    append_utf8_lossy(bytes, out);
    return out;
  }
  // Byte-fallback vocabulary: runs of byte tokens become their bytes when
  // those form valid UTF-8, else one U+FFFD per byte; U+2581 is a space.
  std::string out;
  std::string run;
  // Must run before any other text is appended, to keep the order. A run E2 96 is not valid UTF-8
  // and gives two replacement characters, while append_utf8_lossy would give one.
  auto flush = [&] {
    if (run.empty()) return;
    if (utf8_valid(run)) {
      out += run;
    } else {
      for (std::size_t k = 0; k < run.size(); ++k) out += "\xEF\xBF\xBD";
    }
    run.clear();
  };
  for (std::uint32_t id : ids) {
    if (id >= t.id_text.size() || !t.id_has_text[id]) continue;
    const std::string& text = t.id_text[id];
    if (t.special(id)) {
      flush();
      out += text;
      continue;
    }
    if (auto b = decoder_byte_token(text)) {
      run += static_cast<char>(*b);
      continue;
    }
    flush();
    append_meta_as_space(text, out);
  }
  // The ids may end in byte tokens, which would otherwise be lost.
  flush();
  std::string clean;
  append_utf8_lossy(out, clean);
  return clean;
}

std::optional<std::uint32_t> ModelTokenizer::token_id(std::string_view text) const { return impl_->lookup(text); }

std::optional<std::string_view> ModelTokenizer::token_text(std::uint32_t id) const {
  if (id >= impl_->id_text.size() || !impl_->id_has_text[id]) return std::nullopt;
  return std::string_view(impl_->id_text[id]);
}

// Counts distinct texts; a repeated token adds nothing.
std::size_t ModelTokenizer::vocab_size() const { return impl_->vocab.size(); }

// Builds the bytes each id stands for. They are not repaired as in decode, so an entry may hold
// only part of a character. Ids without a text keep an empty entry, and flagged tokens keep their
// text as written.
std::vector<std::string> build_token_pieces(const ModelTokenizer& tokenizer) {
  const std::size_t n = static_cast<std::uint32_t>(tokenizer.vocab_size());
  const std::vector<bool>& flags = tokenizer.special_flags();
  std::vector<std::string> table(n);
  for (std::size_t id = 0; id < n; ++id) {
    auto text = tokenizer.token_text(static_cast<std::uint32_t>(id));
    if (!text) continue;
    std::string& entry = table[id];
    if (id < flags.size() && flags[id]) {
      entry.assign(*text);
    } else if (tokenizer.byte_fallback()) {
      // Reads byte tokens with the wider rule, so "<0x041>" becomes one byte here though decode
      // keeps it as text.
      if (auto b = byte_token_value(*text))
        entry.assign(1, static_cast<char>(*b));
      else
        append_meta_as_space(*text, entry);
    } else {
      append_byte_level_bytes(*text, entry);
    }
  }
  return table;
}

const std::vector<std::string>& ModelTokenizer::token_pieces() const {
  std::call_once(impl_->pieces_once, [this] { impl_->pieces = build_token_pieces(*this); });
  return impl_->pieces;
}

// Like token_pieces, but special tokens have empty entries. The shared pointer keeps the table
// alive even after the tokenizer is gone. The inner token_pieces call uses its own once flag, so
// the two do not block each other.
std::shared_ptr<const std::vector<std::string>> ModelTokenizer::shared_token_bytes() const {
  std::call_once(impl_->shared_once, [this] {
    const auto& pieces = token_pieces();
    const std::vector<bool>& flags = impl_->special_flags;
    const std::size_t n = static_cast<std::uint32_t>(vocab_size());
    auto table = std::make_shared<std::vector<std::string>>(n);
    for (std::size_t id = 0; id < n; ++id) {
      if (id < flags.size() && flags[id]) continue;
      if (id < pieces.size()) (*table)[id] = pieces[id];
    }
    impl_->shared = std::move(table);
  });
  return impl_->shared;
}

const std::vector<std::uint32_t>& ModelTokenizer::stop_ids() const { return impl_->stop_ids; }
const std::vector<bool>& ModelTokenizer::special_flags() const { return impl_->special_flags; }
bool ModelTokenizer::is_special(std::uint32_t id) const { return impl_->special(id); }
std::optional<std::uint32_t> ModelTokenizer::bos_id() const { return impl_->bos_id; }
TokenizerModel ModelTokenizer::model_kind() const { return impl_->model; }

}  // namespace torvex

// Matching token bytes against a grammar, and the decode constraints built on
// it.
//
// match_bytes is the plain definition. The constraints walk the same steps
// through a MatchMemo: every stack set met is kept once under an id, and
// the result of one character from one set (the next set, or no match, with
// the expansion steps it cost) is remembered. A remembered transition is
// reused only when the caller's budget covers its cost; an expansion that
// runs with at least the steps it used before gives the same stacks, so the
// results and the budget accounting equal those of match_bytes.
#include <algorithm>
#include <array>
#include <cmath>
#include <immintrin.h>
#include <limits>
#include <unordered_map>

#include "grammar/constraints.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

namespace {

const CharClass& top_class(const Grammar& g, const GrammarStack& stack) {
  const StackFrame& f = stack.back();
  return std::get<CharClass>(g.rules[f.rule][f.alt][f.pos]);
}

// Whether a class may match some code point of lo..hi.
bool class_may_match(const CharClass& cls, std::uint32_t lo, std::uint32_t hi) {
  if (!cls.negated) {
    for (const CharRange& r : cls.ranges)
      if (r.lo <= hi && r.hi >= lo) return true;
    return false;
  }
  if (cls.ranges.empty()) return true;
  for (const CharRange& r : cls.ranges)
    if (r.lo <= lo && r.hi >= hi) return false;
  return true;
}

bool any_may_match(const Grammar& g, const std::vector<GrammarStack>& stacks, std::uint32_t lo, std::uint32_t hi) {
  for (const GrammarStack& s : stacks)
    if (!s.empty() && class_may_match(top_class(g, s), lo, hi)) return true;
  return false;
}

// The stack set after one character: matching stacks advanced and expanded,
// sorted, without duplicates.
std::vector<GrammarStack> step_set(const Grammar& g, const std::vector<GrammarStack>& stacks, std::uint32_t cp,
                                   std::uint64_t& budget) {
  std::vector<GrammarStack> next;
  for (const GrammarStack& s : stacks) {
    if (s.empty() || !top_class(g, s).matches(cp)) continue;
    GrammarStack copy = s;
    ++copy.back().pos;
    expand_stack(g, std::move(copy), 0, budget, next);
  }
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  if (next.size() > kGrammarMaxStacks) next.resize(kGrammarMaxStacks);
  return next;
}

// `pending` followed by the token's bytes, without copying them.
struct Input {
  std::string_view head;
  std::string_view tail;
  std::size_t size() const { return head.size() + tail.size(); }
  std::uint8_t operator[](std::size_t i) const {
    return static_cast<std::uint8_t>(i < head.size() ? head[i] : tail[i - head.size()]);
  }
  std::string from(std::size_t i) const {
    std::string out;
    for (; i < size(); ++i) out += static_cast<char>((*this)[i]);
    return out;
  }
};

enum class CharKind { Full, Cut, Bad };

struct CharRead {
  CharKind kind = CharKind::Bad;
  std::uint32_t cp = 0;  // Full
  std::size_t len = 0;   // Full: bytes used
  std::uint32_t lo = 0;  // Cut: the code points it may still become
  std::uint32_t hi = 0;
};

CharRead read_char(const Input& in, std::size_t i) {
  static constexpr std::uint32_t kMinForLen[5] = {0, 0, 0x80, 0x800, 0x10000};
  const std::uint8_t lead = in[i];
  std::size_t len = 0;
  std::uint32_t d = 0;
  if (lead < 0x80) return CharRead{CharKind::Full, lead, 1, 0, 0};
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
    d = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    d = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    d = lead & 0x07;
  } else {
    return {};
  }
  const std::size_t avail = std::min(len, in.size() - i);
  for (std::size_t k = 1; k < avail; ++k) {
    const std::uint8_t b = in[i + k];
    if ((b & 0xc0) != 0x80) return {};
    d = (d << 6) | (b & 0x3f);
  }
  if (avail == len) {
    if (d < kMinForLen[len] || d > 0x10ffff || (d >= 0xd800 && d <= 0xdfff)) return {};
    return CharRead{CharKind::Full, d, len, 0, 0};
  }
  const std::uint32_t s = static_cast<std::uint32_t>(6 * (len - avail));
  const std::uint64_t base = static_cast<std::uint64_t>(d) << s;
  const std::uint64_t lo = std::max<std::uint64_t>(base, kMinForLen[len]);
  const std::uint64_t hi = std::min<std::uint64_t>(base + (std::uint64_t{1} << s) - 1, 0x10ffff);
  if (lo > hi) return {};
  return CharRead{CharKind::Cut, 0, 0, static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)};
}

bool is_stop(const std::vector<std::uint32_t>& stop_ids, std::uint32_t token) {
  for (std::uint32_t s : stop_ids)
    if (s == token) return true;
  return false;
}

bool has_empty_stack(const std::vector<GrammarStack>& stacks) {
  for (const GrammarStack& s : stacks)
    if (s.empty()) return true;
  return false;
}

constexpr std::int32_t kUnknown = -2;
constexpr std::int32_t kNoMatch = -1;

struct Transition {
  std::int32_t target = kUnknown;  // set id, kNoMatch, or kUnknown (not yet computed)
  std::uint32_t steps = 0;
};

// Limits of one memo; past them it starts over before the next token.
constexpr std::size_t kMemoMaxSets = 4096;
constexpr std::size_t kMemoMaxFrames = std::size_t{1} << 20;
constexpr std::size_t kMemoMaxWide = std::size_t{1} << 18;
constexpr std::uint32_t kMemoVerdictAfter = 1024;
constexpr std::size_t kMemoVerdictSets = 4;

std::uint64_t hash_set(const std::vector<GrammarStack>& stacks) {
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ stacks.size();
  auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
  };
  for (const GrammarStack& s : stacks) {
    mix(s.size());
    for (const StackFrame& f : s) {
      mix(f.rule);
      mix(f.alt);
      mix(f.pos);
    }
  }
  return h ^ (h >> 33);
}

// Transitions on characters beyond ASCII: open addressing with linear
// probing; keys are set id << 21 | code point, never 0 (code points here
// are at least 128).
class WideTransitions {
 public:
  Transition find(std::uint64_t key) const {
    if (slots_.empty()) return {};
    for (std::size_t i = index(key);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == key) return slots_[i].t;
      if (slots_[i].key == 0) return {};
    }
  }
  void insert(std::uint64_t key, Transition t) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    std::size_t i = index(key);
    while (slots_[i].key != 0 && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
    if (slots_[i].key == 0) ++used_;
    slots_[i] = Slot{key, t};
  }
  std::size_t size() const { return used_; }
  void clear() {
    slots_.clear();
    used_ = 0;
    bits_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t key = 0;
    Transition t;
  };
  std::size_t index(std::uint64_t key) const {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> (64 - bits_));
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    bits_ = bits_ == 0 ? 10 : bits_ + 1;
    slots_.assign(std::size_t{1} << bits_, Slot{});
    used_ = 0;
    for (const Slot& s : old)
      if (s.key != 0) insert(s.key, s.t);
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  unsigned bits_ = 0;
};

}  // namespace

struct MatchMemo::Impl {
  struct Set {
    std::vector<GrammarStack> stacks;
    std::unique_ptr<std::array<Transition, 128>> ascii;
    // The next set depends only on which stacks accept the character: for
    // sets of at most 64 stacks, transitions by that mask of stacks.
    std::vector<const CharClass*> tops;  // per stack; nullptr for the empty stack
    bool tops_ready = false;
    std::unordered_map<std::uint64_t, Transition> by_mask;
    // Per first byte of a token with nothing pending: 0 when no token that
    // begins with it can pass (at no expansion cost), 1 when one may, -1
    // not yet known.
    std::array<std::int8_t, 256> first_byte;
    // Whole-token verdicts with nothing pending, for a set that is tested
    // against many tokens: 0 unknown, else 1 + 2 × steps + allowed.
    std::uint32_t tests = 0;
    std::vector<std::uint32_t> verdicts;
  };
  std::vector<std::int32_t> verdict_sets;  // sets holding verdicts, oldest first
  bool exact_used = false;                 // set by a step computed anew
  std::vector<Set> sets;
  std::unordered_multimap<std::uint64_t, std::int32_t> by_hash;
  WideTransitions wide;
  std::size_t frames = 0;
  std::int32_t current = -1;  // id of the constraints' current stacks, -1 when not known
  std::vector<std::uint16_t> leads;
  const std::vector<std::string>* leads_table = nullptr;

  void clear() {
    sets.clear();
    verdict_sets.clear();
    by_hash.clear();
    wide.clear();
    frames = 0;
    current = -1;
  }

  std::int32_t intern(std::vector<GrammarStack>&& stacks) {
    const std::uint64_t h = hash_set(stacks);
    auto [lo, hi] = by_hash.equal_range(h);
    for (auto it = lo; it != hi; ++it)
      if (sets[static_cast<std::size_t>(it->second)].stacks == stacks) return it->second;
    const auto id = static_cast<std::int32_t>(sets.size());
    for (const GrammarStack& s : stacks) frames += s.size() + 1;
    sets.push_back(Set{std::move(stacks), nullptr, {}, false, {}, {}, 0, {}});
    sets.back().first_byte.fill(-1);
    by_hash.emplace(h, id);
    return id;
  }

  Transition lookup(std::int32_t set, std::uint32_t cp) const {
    if (cp < 128) {
      const auto& a = sets[static_cast<std::size_t>(set)].ascii;
      return a ? (*a)[cp] : Transition{};
    }
    return wide.find((static_cast<std::uint64_t>(set) << 21) | cp);
  }

  void store(std::int32_t set, std::uint32_t cp, Transition t) {
    if (cp < 128) {
      auto& a = sets[static_cast<std::size_t>(set)].ascii;
      if (!a) a = std::make_unique<std::array<Transition, 128>>();
      (*a)[cp] = t;
    } else {
      wide.insert((static_cast<std::uint64_t>(set) << 21) | cp, t);
    }
  }

  std::int32_t exact(const Grammar& g, std::int32_t set, std::uint32_t cp, std::uint64_t& budget) {
    exact_used = true;
    auto next = step_set(g, sets[static_cast<std::size_t>(set)].stacks, cp, budget);
    return next.empty() ? kNoMatch : intern(std::move(next));
  }

  // The mask of stacks whose top class accepts the character, when the set
  // has at most 64 stacks.
  std::optional<std::uint64_t> accept_mask(const Grammar& g, Set& set, std::uint32_t cp) {
    if (set.stacks.size() > 64) return std::nullopt;
    if (!set.tops_ready) {
      for (const GrammarStack& st : set.stacks) set.tops.push_back(st.empty() ? nullptr : &top_class(g, st));
      set.tops_ready = true;
    }
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < set.tops.size(); ++k)
      if (set.tops[k] && set.tops[k]->matches(cp)) mask |= std::uint64_t{1} << k;
    return mask;
  }

  // The remembered transition, computed now when it is not yet known;
  // target kUnknown when it cannot be remembered (its expansion ran out of
  // steps).
  Transition resolve(const Grammar& g, std::int32_t set, std::uint32_t cp) {
    const auto index = static_cast<std::size_t>(set);
    Transition t = lookup(set, cp);
    if (t.target != kUnknown) return t;
    const std::optional<std::uint64_t> mask = accept_mask(g, sets[index], cp);
    if (mask && *mask == 0) {
      t = Transition{kNoMatch, 0};  // no stack moves, nothing is expanded
    } else if (mask) {
      if (auto it = sets[index].by_mask.find(*mask); it != sets[index].by_mask.end()) t = it->second;
    }
    if (t.target == kUnknown) {
      std::uint64_t fresh = kTokenStepBudget;
      auto next = step_set(g, sets[index].stacks, cp, fresh);
      // A run that exhausted its budget depends on the budget it had.
      if (fresh == 0) return Transition{};
      t.steps = static_cast<std::uint32_t>(kTokenStepBudget - fresh);
      t.target = next.empty() ? kNoMatch : intern(std::move(next));
      if (mask) sets[index].by_mask.emplace(*mask, t);
    }
    store(set, cp, t);
    return t;
  }

  std::int32_t transition(const Grammar& g, std::int32_t set, std::uint32_t cp, std::uint64_t& budget) {
    const Transition t = resolve(g, set, cp);
    if (t.target != kUnknown && budget >= t.steps) {
      budget -= t.steps;
      return t.target;
    }
    return exact(g, set, cp, budget);
  }

  // Whether a token that begins with byte b (nothing pending) may pass; a
  // false answer costs no expansion steps.
  bool first_byte_may_pass(const Grammar& g, std::int32_t set, std::uint8_t b) {
    std::int8_t& known = sets[static_cast<std::size_t>(set)].first_byte[b];
    if (known >= 0) return known != 0;
    bool may = false;
    if (b < 0x80) {
      may = resolve(g, set, b).target != kNoMatch;
    } else {
      const Input lead{{}, std::string_view(reinterpret_cast<const char*>(&b), 1)};
      const CharRead c = read_char(lead, 0);
      may = c.kind == CharKind::Cut && any_may_match(g, sets[static_cast<std::size_t>(set)].stacks, c.lo, c.hi);
    }
    sets[static_cast<std::size_t>(set)].first_byte[b] = may ? 1 : 0;
    return may;
  }

  // The verdict table of a set once it has been tested against many tokens;
  // at most kMemoVerdictSets sets keep one.
  std::vector<std::uint32_t>* verdicts_of(std::int32_t set, std::size_t tokens) {
    Set& s = sets[static_cast<std::size_t>(set)];
    if (!s.verdicts.empty()) return &s.verdicts;
    if (++s.tests < kMemoVerdictAfter) return nullptr;
    if (verdict_sets.size() >= kMemoVerdictSets) {
      auto& old = sets[static_cast<std::size_t>(verdict_sets.front())].verdicts;
      old.clear();
      old.shrink_to_fit();
      verdict_sets.erase(verdict_sets.begin());
    }
    s.verdicts.assign(tokens, 0);
    verdict_sets.push_back(set);
    return &s.verdicts;
  }

  // Per token id: its first byte, 0xFF (never a lead byte) for a token
  // without bytes, 256 for a stop id, which is always tested in full.
  const std::vector<std::uint16_t>& leads_of(const std::vector<std::string>& table,
                                             const std::vector<std::uint32_t>& stop_ids) {
    if (leads_table != &table) {
      leads.resize(table.size());
      for (std::size_t id = 0; id < table.size(); ++id)
        leads[id] = table[id].empty() ? 0xff : static_cast<std::uint8_t>(table[id][0]);
      for (std::uint32_t sid : stop_ids)
        if (sid < leads.size()) leads[sid] = 256;
      leads_table = &table;
    }
    return leads;
  }

  std::int32_t current_id(const std::vector<GrammarStack>& stacks) {
    if (sets.size() > kMemoMaxSets || frames > kMemoMaxFrames || wide.size() > kMemoMaxWide) clear();
    if (current < 0) current = intern(std::vector<GrammarStack>(stacks));
    return current;
  }
};

MatchMemo::MatchMemo() = default;
MatchMemo::MatchMemo(const MatchMemo&) {}
MatchMemo::MatchMemo(MatchMemo&&) noexcept = default;
MatchMemo& MatchMemo::operator=(const MatchMemo& o) {
  if (this != &o) impl_.reset();
  return *this;
}
MatchMemo& MatchMemo::operator=(MatchMemo&&) noexcept = default;
MatchMemo::~MatchMemo() = default;

MatchMemo::Impl& MatchMemo::get() const {
  if (!impl_) impl_ = std::make_unique<Impl>();
  return *impl_;
}

void MatchMemo::forget_current() const {
  if (impl_) impl_->current = -1;
}

namespace {

struct Walk {
  std::int32_t set = 0;
  std::size_t tail = 0;  // where the cut-off character begins; the input size when none
};

std::optional<Walk> walk_memo(MatchMemo::Impl& m, const Grammar& g, std::int32_t set, const Input& in,
                              std::uint64_t& budget) {
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i];
    if (b < 0x80) {
      // Remembered ASCII steps without a call.
      if (const auto* row = m.sets[static_cast<std::size_t>(set)].ascii.get()) {
        const Transition t = (*row)[b];
        if (t.target != kUnknown && budget >= t.steps) {
          budget -= t.steps;
          if (t.target < 0) return std::nullopt;
          set = t.target;
          ++i;
          continue;
        }
      }
    }
    const CharRead c = read_char(in, i);
    if (c.kind == CharKind::Bad) return std::nullopt;
    if (c.kind == CharKind::Cut) {
      if (!any_may_match(g, m.sets[static_cast<std::size_t>(set)].stacks, c.lo, c.hi)) return std::nullopt;
      return Walk{set, i};
    }
    set = m.transition(g, set, c.cp, budget);
    if (set < 0) return std::nullopt;
    i += c.len;
  }
  return Walk{set, in.size()};
}

}  // namespace

std::optional<ByteMatch> match_bytes(const Grammar& g, const std::vector<GrammarStack>& stacks,
                                     std::string_view pending, std::string_view token, std::uint64_t& budget) {
  const Input in{pending, token};
  std::vector<GrammarStack> cur = stacks;
  std::size_t i = 0;
  while (i < in.size()) {
    const CharRead c = read_char(in, i);
    if (c.kind == CharKind::Bad) return std::nullopt;
    if (c.kind == CharKind::Cut) {
      if (!any_may_match(g, cur, c.lo, c.hi)) return std::nullopt;
      return ByteMatch{std::move(cur), in.from(i)};
    }
    std::vector<GrammarStack> next = step_set(g, cur, c.cp, budget);
    if (next.empty()) return std::nullopt;
    cur = std::move(next);
    i += c.len;
  }
  return ByteMatch{std::move(cur), {}};
}

std::vector<GrammarStack> initial_stacks(const Grammar& g) {
  std::vector<GrammarStack> out;
  std::uint64_t budget = kTokenStepBudget;
  for (std::uint64_t i = 0; i < g.rules[g.root].size(); ++i)
    expand_stack(g, GrammarStack{StackFrame{g.root, i, 0}}, 0, budget, out);
  return out;
}

Result<std::optional<DecodeConstraints>> build_decode_constraints(std::span<const BiasEntry> entries,
                                                                   std::shared_ptr<const Grammar> grammar,
                                                                   const ModelTokenizer& tokenizer) {
  if (entries.empty() && !grammar) return std::optional<DecodeConstraints>{};
  DecodeConstraints c;
  const std::size_t vocab = tokenizer.vocab_size();
  for (const BiasEntry& e : entries) {
    if (const auto* id = std::get_if<std::uint32_t>(&e.key)) {
      if (*id >= vocab) return fail("logit_bias: {} is not a token id", *id);
      c.biases.push_back(LogitBias{*id, e.bias});
    } else {
      const auto ids = TRY(tokenizer.encode(std::get<std::string>(e.key)));
      for (std::uint32_t t : ids) c.biases.push_back(LogitBias{t, e.bias});
    }
  }
  if (grammar) {
    GrammarState st;
    st.stacks = initial_stacks(*grammar);
    st.grammar = std::move(grammar);
    st.token_bytes = tokenizer.shared_token_bytes();
    c.state = std::move(st);
  }
  c.stop_ids = tokenizer.stop_ids();
  return std::optional<DecodeConstraints>(std::move(c));
}

bool token_allowed(const DecodeConstraints& c, std::uint32_t token, std::uint64_t& budget) {
  if (!c.state) return true;
  const GrammarState& st = *c.state;
  if (is_stop(c.stop_ids, token)) return st.pending.empty() && has_empty_stack(st.stacks);
  if (!st.token_bytes || token >= st.token_bytes->size()) return false;
  const std::string& bytes = (*st.token_bytes)[token];
  if (bytes.empty()) return false;
  MatchMemo::Impl& m = st.memo.get();
  const std::int32_t cur = m.current_id(st.stacks);
  if (st.pending.empty() && !m.first_byte_may_pass(*st.grammar, cur, static_cast<std::uint8_t>(bytes[0])))
    return false;
  std::vector<std::uint32_t>* verdicts = st.pending.empty() ? m.verdicts_of(cur, st.token_bytes->size()) : nullptr;
  if (verdicts) {
    // A verdict reached with remembered steps only holds for any budget
    // that covers those steps.
    const std::uint32_t known = (*verdicts)[token];
    if (known != 0 && budget >= (known - 1) / 2) {
      budget -= (known - 1) / 2;
      return ((known - 1) & 1) != 0;
    }
  }
  const std::uint64_t before = budget;
  m.exact_used = false;
  const bool ok = walk_memo(m, *st.grammar, cur, Input{st.pending, bytes}, budget).has_value();
  if (verdicts && !m.exact_used) {
    // The walk may have moved the sets (not cleared them: that happens
    // only before a token), so the table is found again by id.
    m.sets[static_cast<std::size_t>(cur)].verdicts[token] =
        1 + 2 * static_cast<std::uint32_t>(before - budget) + (ok ? 1 : 0);
  }
  return ok;
}

void advance_constraints(DecodeConstraints& c, std::uint32_t token) {
  if (!c.state || is_stop(c.stop_ids, token)) return;
  GrammarState& st = *c.state;
  std::string_view bytes;
  if (st.token_bytes && token < st.token_bytes->size()) bytes = (*st.token_bytes)[token];
  MatchMemo::Impl& m = st.memo.get();
  const std::int32_t cur = m.current_id(st.stacks);
  std::uint64_t budget = kTokenStepBudget;
  const Input in{st.pending, bytes};
  if (auto w = walk_memo(m, *st.grammar, cur, in, budget)) {
    std::string pending = in.from(w->tail);
    if (w->set != cur) st.stacks = m.sets[static_cast<std::size_t>(w->set)].stacks;
    st.pending = std::move(pending);
    m.current = w->set;
  } else {
    st.stacks.clear();
    st.pending.clear();
    m.current = -1;
  }
}

namespace {

// The index of the largest score, the highest index among equal ones; a
// score that is not a number is first set to minus infinity.
std::uint32_t best_index(std::span<float> scores) {
  const std::size_t n = scores.size();
  float* s = scores.data();
  __m256 vmax = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256 nan = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(s + i);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    vmax = _mm256_max_ps(v, vmax);  // a NaN in v keeps vmax
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vmax);
  float best = lanes[0];
  for (float l : lanes) best = l > best ? l : best;
  bool any_nan = _mm256_movemask_ps(nan) != 0;
  for (; i < n; ++i) {
    if (std::isnan(s[i])) any_nan = true;
    else if (s[i] > best) best = s[i];
  }
  if (any_nan)
    for (std::size_t k = 0; k < n; ++k)
      if (std::isnan(s[k])) s[k] = -std::numeric_limits<float>::infinity();
  // The last index holding the largest value.
  std::size_t end = n;
  for (; end % 8 != 0; --end)
    if (s[end - 1] == best) return static_cast<std::uint32_t>(end - 1);
  const __m256 b = _mm256_set1_ps(best);
  for (; end >= 8; end -= 8) {
    const int m = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(s + end - 8), b, _CMP_EQ_OQ));
    if (m != 0) return static_cast<std::uint32_t>(end - 8 + static_cast<std::size_t>(31 - __builtin_clz(m)));
  }
  return 0;
}

}  // namespace

void mask_scores(const DecodeConstraints& c, std::span<float> scores) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  if (!c.state) return;
  const GrammarState& st = *c.state;
  // With nothing pending, a token whose first byte no stack can take is
  // rejected at no cost, which the per-set first-byte verdicts answer
  // without looking at the token itself.
  MatchMemo::Impl* m = st.pending.empty() && st.token_bytes ? &st.memo.get() : nullptr;
  const std::vector<std::uint16_t>* leads = m ? &m->leads_of(*st.token_bytes, c.stop_ids) : nullptr;
  std::uint64_t pass = kMaskPassBudget;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (!(scores[i] > kNegInf)) continue;
    if (leads && i < leads->size() && (*leads)[i] < 256) {
      const auto lead = static_cast<std::uint8_t>((*leads)[i]);
      const std::int32_t cur = m->current_id(st.stacks);
      const std::int8_t known = m->sets[static_cast<std::size_t>(cur)].first_byte[lead];
      if (known == 0 || (known < 0 && !m->first_byte_may_pass(*st.grammar, cur, lead))) {
        scores[i] = kNegInf;
        continue;
      }
    }
    const std::uint64_t given = std::min(pass, kTokenStepBudget);
    std::uint64_t left = given;
    if (!token_allowed(c, static_cast<std::uint32_t>(i), left)) scores[i] = kNegInf;
    pass -= given - left;
  }
}

std::uint32_t pick_token(DecodeConstraints* c, std::span<float> scores) {
  if (!c) return best_index(scores);
  for (const LogitBias& b : c->biases)
    if (b.token < scores.size()) scores[b.token] += b.bias;

  const std::uint32_t first = best_index(scores);
  std::uint64_t budget = kTokenStepBudget;
  if (token_allowed(*c, first, budget)) {
    advance_constraints(*c, first);
    return first;
  }
  mask_scores(*c, scores);
  const std::uint32_t pick = best_index(scores);
  advance_constraints(*c, pick);
  return pick;
}

}  // namespace torvex

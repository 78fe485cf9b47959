/*
 * Cuts text into the pieces that are later merged on their own, with regular expressions run by
 * Oniguruma. A pre-tokenizer name selects an ordered list of patterns, each is compiled once into
 * a SplitPattern, and split refines a list of byte spans, so the output of one pattern can be the
 * input of the next. Searches only read the compiled regex and keep their match state per thread,
 * while compiling and freeing go through one shared lock.
 */
#include "tokenizer/split.hpp"

#include <mutex>
#include <optional>

#include <oniguruma.h>

namespace torvex {

namespace {

std::mutex& onig_lock() {
  static std::mutex m;
  return m;
}

// Digits go in groups of up to three counted from the left, so "12345" gives "123" and "45".
constexpr std::string_view kGlm =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
// Unlike the pattern above, each digit is a piece of its own.
constexpr std::string_view kQwen2 =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
constexpr std::string_view kQwen35 =
    R"re((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
// The lookahead groups digits from the right: "1234567" gives "1", "234", "567", because the
// digits left after a group must be a multiple of three. Words joined by single spaces stay in one
// piece.
constexpr std::string_view kRaon =
    R"re( ?[一-龥぀-ゟ゠-ヿ]+| ?(?:(?:(?![一-龥぀-ゟ゠-ヿ])\p{L})\p{M}*)+(?: (?:(?:(?![一-龥぀-ゟ゠-ヿ])\p{L})\p{M}*)+)*|\p{N}{1,3}(?=(?:\p{N}{3})*(?!\p{N}))| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
constexpr std::string_view kZodudozu =
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
// This and the next pattern run before kFlint or kHy, and the order matters. kHy lets one digit
// lead a run of letters, so "1a" would stay whole had the digits not been cut off first. Pure
// digit spans match neither later pattern and pass through unchanged.
constexpr std::string_view kDigits3 = R"re(\p{N}{1,3})re";
constexpr std::string_view kCjkRun = R"re([一-龥぀-ゟ゠-ヿ]+)re";
constexpr std::string_view kFlint =
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
// Carriage return and line feed are raw characters in this one.
constexpr std::string_view kHy =
    "[!\"#$%&'()*+,\\-./:;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+| "
    "?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+";

}  // namespace

// Names are compared exactly. The views refer to constants, so they stay valid for the whole run.
std::vector<std::string_view> pre_tokenizer_patterns(std::string_view name) {
  if (name == "glm4" || name == "glm5" || name == "chatglm-bpe") return {kGlm};
  if (name == "qwen2") return {kQwen2};
  if (name == "qwen35" || name == "qwen4") return {kQwen35};
  if (name == "raon") return {kRaon};
  if (name == "zodudozu4" || name == "inkling2") return {kZodudozu};
  if (name == "flint") return {kDigits3, kCjkRun, kFlint};
  // deepseek41 files carry "deepseek-v3", which splits as these do.
  if (name == "hy_v4" || name == "joyai-llm" || name == "deepseek-v3") return {kDigits3, kCjkRun, kHy};
  return {};
}

struct SplitPattern::Regex {
  OnigRegex reg = nullptr;
  ~Regex() {
    if (reg) {
      std::lock_guard lock(onig_lock());
      onig_free(reg);
    }
  }
};

SplitPattern::SplitPattern(std::unique_ptr<Regex> r) : regex_(std::move(r)) {}
SplitPattern::SplitPattern(SplitPattern&&) noexcept = default;
SplitPattern& SplitPattern::operator=(SplitPattern&&) noexcept = default;
SplitPattern::~SplitPattern() = default;

Result<SplitPattern> SplitPattern::compile(std::string_view pattern) {
  std::lock_guard lock(onig_lock());
  // Runs on the first compile only, under the lock and before any onig_new.
  static const bool initialized = [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    return true;
  }();
  (void)initialized;
  auto regex = std::make_unique<Regex>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&regex->reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_DEFAULT, &info);
  if (rc != ONIG_NORMAL) {
    // The lock is still held, and ~Regex would take it again for a non-null handle. Clearing the
    // handle keeps this return from locking the same mutex twice.
    regex->reg = nullptr;
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(buf, rc, &info);
    return fail("{}", reinterpret_cast<const char*>(buf));
  }
  return SplitPattern(std::move(regex));
}

namespace {

// Per-search state owned by one caller, so searches never share it.
struct SearchState {
  OnigRegion* region = onig_region_new();
  OnigMatchParam* param = onig_new_match_param();
  SearchState() { onig_initialize_match_param(param); }
  ~SearchState() {
    onig_region_free(region, 1);
    onig_free_match_param(param);
  }
  SearchState(const SearchState&) = delete;
  SearchState& operator=(const SearchState&) = delete;
};

std::size_t utf8_char_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xf0) return 4;
  if (b >= 0xe0) return 3;
  if (b >= 0xc0) return 2;
  // Continuation bytes count as one, so a step always moves forward.
  return 1;
}

}  // namespace

void SplitPattern::split(std::string_view text, const std::vector<TextSpan>& in, std::vector<TextSpan>& out) const {
  // One region and one parameter block per thread are reused by later calls, which lets threads
  // search the same regex at once.
  thread_local SearchState state;
  const auto* base = reinterpret_cast<const OnigUChar*>(text.data());
  for (const TextSpan& span : in) {
    const OnigUChar* str = base + span.begin;
    const OnigUChar* end = base + span.end;
    std::size_t prev = span.begin;  // start of the text not yet emitted
    std::size_t pos = span.begin;   // where the next search starts
    std::optional<std::size_t> last_match_end;
    // The end itself is still searched, since a pattern may match the empty string there.
    while (pos <= span.end) {
      onig_region_clear(state.region);
      int r = onig_search_with_param(regex_->reg, str, end, base + pos, end, state.region, ONIG_OPTION_NONE,
                                     state.param);
      if (r < 0) break;  // no further match (or a search limit)
      // Oniguruma reports offsets from the start of the span, so span.begin turns them back into
      // offsets of the whole text.
      std::size_t ms = span.begin + static_cast<std::size_t>(state.region->beg[0]);
      std::size_t me = span.begin + static_cast<std::size_t>(state.region->end[0]);
      if (ms == me && last_match_end == me) {
        // An empty match right after the previous match: step over one
        // character so the search moves on.
        if (pos >= span.end) break;
        // Only pos moves; prev stays, so the character stepped over still ends up in the next
        // stretch or match.
        pos += utf8_char_len(static_cast<unsigned char>(text[pos]));
        continue;
      }
      // With kDigits3 and "ab12c" the match is 2 to 4: {0,2} and {2,4} are pushed here, and {4,5}
      // after the loop.
      if (ms > prev) out.push_back({prev, ms});
      if (me > ms) out.push_back({ms, me});
      prev = me;
      pos = me;
      last_match_end = me;
    }
    if (span.end > prev) out.push_back({prev, span.end});
  }
}

}  // namespace torvex

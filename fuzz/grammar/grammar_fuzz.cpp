// Compiles grammar text, or converts a JSON schema and compiles its grammar,
// then matches text against the result twice: through the decode
// constraints (with their memo) and through plain match_bytes, which must
// agree on every verdict, every budget and every state.
//
// Input: one byte 's' for a schema (anything else for grammar text), the
// grammar or schema, a NUL byte, then the text to match.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "grammar/constraints.hpp"
#include "grammar/schema.hpp"

using namespace torvex;

namespace {

bool starts_with(const Error& e, std::string_view prefix) { return e.message().starts_with(prefix); }

// A generated grammar may only fail on the compiler's limits.
bool limit_message(const Error& e) {
  return starts_with(e, "grammar: longer than") || starts_with(e, "grammar: more than") ||
         starts_with(e, "grammar: its expansion takes too many steps");
}

void check(bool ok) {
  if (!ok) std::abort();
}

void match_both_ways(const std::shared_ptr<const Grammar>& g, std::string_view text) {
  if (text.size() > 256) text = text.substr(0, 256);
  auto table = std::make_shared<std::vector<std::string>>();
  for (int b = 0; b < 256; ++b) table->push_back(std::string(1, static_cast<char>(b)));
  // Tokens of one to four bytes cut from the text, in order.
  std::vector<std::uint32_t> pieces;
  for (std::size_t pos = 0, k = 0; pos < text.size(); ++k) {
    const std::size_t len = std::min<std::size_t>(k % 4 + 1, text.size() - pos);
    pieces.push_back(static_cast<std::uint32_t>(table->size()));
    table->push_back(std::string(text.substr(pos, len)));
    pos += len;
  }
  table->push_back(std::string());  // a token without bytes
  const auto stop = static_cast<std::uint32_t>(table->size());

  DecodeConstraints c;
  c.stop_ids = {stop};
  c.state = GrammarState{initial_stacks(*g), std::string(), g, table, MatchMemo()};
  std::vector<GrammarStack> stacks = c.state->stacks;
  std::string pending;

  for (std::uint32_t next : pieces) {
    // Probe the next piece, a few single bytes and the stop id.
    std::vector<std::uint32_t> probes = {next, stop, static_cast<std::uint32_t>(table->size() - 1)};
    for (unsigned char b : (*table)[next]) probes.push_back(b);
    probes.push_back(static_cast<unsigned char>((*table)[next][0] ^ 0x20));
    for (std::uint32_t id : probes) {
      for (std::uint64_t start : {kTokenStepBudget, std::uint64_t{30}, std::uint64_t{3}}) {
        std::uint64_t memo_budget = start;
        const bool memo = token_allowed(c, id, memo_budget);
        std::uint64_t plain_budget = start;
        bool plain = false;
        if (id == stop) {
          plain = pending.empty();
          bool empty_stack = false;
          for (const auto& s : stacks) empty_stack |= s.empty();
          plain = plain && empty_stack;
        } else if (id < table->size() && !(*table)[id].empty()) {
          plain = match_bytes(*g, stacks, pending, (*table)[id], plain_budget).has_value();
        }
        check(memo == plain);
        check(memo_budget == plain_budget);
      }
    }
    std::uint64_t budget = kTokenStepBudget;
    auto m = match_bytes(*g, stacks, pending, (*table)[next], budget);
    advance_constraints(c, next);
    if (m) {
      stacks = std::move(m->stacks);
      pending = std::move(m->pending);
    } else {
      stacks.clear();
      pending.clear();
    }
    check(c.state->stacks == stacks);
    check(c.state->pending == pending);
    if (stacks.empty()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool schema_mode = data[0] == 's';
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view source = rest.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  std::shared_ptr<const Grammar> g;
  if (schema_mode) {
    auto schema = json_parse_text(source);
    if (!schema) return 0;
    auto grammar_text = schema_grammar_text(*schema);
    if (!grammar_text) {
      check(starts_with(grammar_text.error(), "response_format: "));
      return 0;
    }
    auto compiled = compile_grammar(*grammar_text);
    if (!compiled) {
      check(limit_message(compiled.error()));
      return 0;
    }
    g = std::make_shared<const Grammar>(std::move(*compiled));
  } else {
    auto compiled = compile_grammar(source);
    if (!compiled) {
      check(starts_with(compiled.error(), "grammar: "));
      return 0;
    }
    g = std::make_shared<const Grammar>(std::move(*compiled));
  }
  match_both_ways(g, text);
  return 0;
}

// The reference's greedy continuation of a prompt (tests/reference/forward.py
// --generate) and the reply text the executable shows for it.
//
//   const auto want = fixture::reference_greedy(model, ids, 12);
//   EXPECT_EQ(r.out, fixture::shown_text(tok, want));
//
// Like the helpers of reference_run.hpp, these throw std::runtime_error when
// the reference fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/built_paths.hpp"
#include "reference/reference_run.hpp"
#include "support/child_process.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex::fixture {

// Ids of a comma-separated list ("1,2,3"; a final newline is allowed).
inline std::vector<std::uint32_t> parse_ids(const std::string& text) {
  std::vector<std::uint32_t> ids;
  for (std::size_t pos = 0; pos < text.size() && text[pos] != '\n';) {
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    ids.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(pos, comma - pos))));
    pos = comma + 1;
  }
  return ids;
}

// The standard output of forward.py on `model` with the arguments `args`.
inline std::string reference_output(const std::string& model, const std::string& args) {
  const std::string cmd = std::string(kReferencePython) + " " + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/reference/forward.py '" +
                          model + "' " + args;
  test::CommandOutput r = test::run_command(cmd);
  if (r.status != 0) throw std::runtime_error("reference failed: " + cmd + "\n" + r.out);
  return r.out;
}

// The `n` ids the reference picks greedily after `ids`.
inline std::vector<std::uint32_t> reference_greedy(const std::string& model, const std::vector<std::uint32_t>& ids,
                                                   int n) {
  return parse_ids(reference_output(model, "--tokens " + join_ids(ids) + " --generate " + std::to_string(n)));
}

// `ids` up to (without) the first end-of-generation id.
inline std::vector<std::uint32_t> until_stop(const ModelTokenizer& tok, std::vector<std::uint32_t> ids) {
  const auto& stops = tok.stop_ids();
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (std::find(stops.begin(), stops.end(), ids[i]) != stops.end()) {
      ids.resize(i);
      break;
    }
  return ids;
}

// The text a command prints for greedy `ids`: up to the first
// end-of-generation id, pieces shown once they end in a whole character (a
// trailing partial character is never shown).
inline std::string shown_text(const ModelTokenizer& tok, const std::vector<std::uint32_t>& ids) {
  const std::vector<std::uint32_t> want = until_stop(tok, ids);
  std::string shown;
  std::size_t boundary = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::string piece = tok.decode(std::span<const std::uint32_t>(want).subspan(boundary, i + 1 - boundary));
    if (piece.ends_with("\xEF\xBF\xBD")) continue;
    shown += piece;
    boundary = i + 1;
  }
  return shown;
}

}  // namespace torvex::fixture

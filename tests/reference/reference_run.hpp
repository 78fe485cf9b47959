// Runs the NumPy reference (tests/reference/forward.py) on a model file from a
// C++ test and reads back the logits of every position.
//
//   if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
//   auto logits = fixture::reference_logits(dir, path, {1, 2, 3}, 0);  // decode steps
//   auto chunked = fixture::reference_logits(dir, path, {1, 2, 3}, 2); // chunks of 2
//
// Helpers throw std::runtime_error when the reference fails (GoogleTest
// reports it as a failure of the running test).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/gguf_fixture.hpp"

namespace torvex::fixture {

inline constexpr const char* kReferencePython = "/usr/bin/python3";

// Whether /usr/bin/python3 can import numpy.
inline bool reference_available() {
  const std::string cmd = std::string(kReferencePython) + " -c 'import numpy' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Logits of every token of `tokens` (one vector of n_vocab values per
// position): chunk 0 runs one decode step per token, chunk N batched chunks of N.
inline std::vector<std::vector<double>> reference_logits(const TempDir& dir, const std::string& model,
                                                         const std::vector<std::uint32_t>& tokens, std::uint32_t chunk) {
  if (tokens.empty()) return {};
  std::string list;
  for (std::uint32_t t : tokens) list += (list.empty() ? "" : ",") + std::to_string(t);
  const std::string out = dir.file("reference-logits-" + std::to_string(chunk) + ".f64");
  const std::string cmd = std::string(kReferencePython) + " " + TORVEX_SOURCE_DIR + "/tests/reference/forward.py '" +
                          model + "' --tokens " + list + " --chunk " + std::to_string(chunk) + " --out '" + out + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("reference failed: " + cmd);
  const std::vector<std::uint8_t> raw = read_bytes(out);
  const std::size_t per_row = raw.size() / 8 / tokens.size();
  if (per_row == 0 || per_row * 8 * tokens.size() != raw.size()) throw std::runtime_error("bad reference output " + out);
  std::vector<std::vector<double>> rows(tokens.size(), std::vector<double>(per_row));
  for (std::size_t t = 0; t < tokens.size(); ++t) std::memcpy(rows[t].data(), raw.data() + t * per_row * 8, per_row * 8);
  return rows;
}

}  // namespace torvex::fixture

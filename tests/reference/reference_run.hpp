// Runs the NumPy reference (tests/reference/forward.py) on a model file from a
// C++ test and reads back the logits of every position.
//
//   if (!fixture::reference_available()) GTEST_SKIP() << "no python3-numpy";
//   // runs[0]: decode steps; runs[1]: chunks of 2; runs[r][t]: logits of token t
//   auto runs = fixture::reference_logits(dir, path, {1, 2, 3}, {0, 2});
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

#include "support/built_paths.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::fixture {

inline constexpr const char* kReferencePython = "/usr/bin/python3";

// Whether /usr/bin/python3 can import numpy.
inline bool reference_available() {
  const std::string cmd = std::string(kReferencePython) + " -c 'import numpy' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Token ids as the reference's --tokens argument: "1,2,3".
inline std::string join_ids(const std::vector<std::uint32_t>& ids) {
  std::string s;
  for (std::uint32_t x : ids) {
    if (!s.empty()) s += ',';
    s += std::to_string(x);
  }
  return s;
}

using ReferenceRun = std::vector<std::vector<double>>;  // one row of n_vocab logits per token

// The logits of every token, once per chunk size on a fresh sequence: chunk 0
// runs one decode step per token, chunk N batched chunks of N tokens.
inline std::vector<ReferenceRun> reference_logits(const TempDir& dir, const std::string& model,
                                                  const std::vector<std::uint32_t>& tokens,
                                                  const std::vector<std::uint32_t>& chunks) {
  if (tokens.empty() || chunks.empty()) return {};
  const std::string out = dir.file("reference-logits.f64");
  const std::string cmd = std::string(kReferencePython) + " " + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/reference/forward.py '" +
                          model + "' --tokens " + join_ids(tokens) + " --chunk " + join_ids(chunks) + " --out '" + out + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("reference failed: " + cmd);
  const std::vector<std::uint8_t> raw = read_bytes(out);
  const std::size_t rows = tokens.size() * chunks.size();
  const std::size_t width = raw.size() / 8 / rows;
  if (width == 0 || width * 8 * rows != raw.size()) throw std::runtime_error("bad reference output " + out);
  std::vector<ReferenceRun> runs(chunks.size(), ReferenceRun(tokens.size(), std::vector<double>(width)));
  const std::uint8_t* at = raw.data();
  for (auto& run : runs) {
    for (auto& row : run) {
      std::memcpy(row.data(), at, width * 8);
      at += width * 8;
    }
  }
  return runs;
}

}  // namespace torvex::fixture

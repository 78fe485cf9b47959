// Runs the NumPy image-encoding reference (tests/reference/vision.py) on a
// projector and raw RGB pixels, and reads back its grid, rows and prepared
// picture.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/built_paths.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::fixture {

struct ReferenceEncoding {
  std::uint64_t grid_w = 0, grid_h = 0;
  std::vector<std::vector<double>> rows;
  std::vector<float> prepared;
};

// Also false when the interpreter itself cannot start, since the shell's exit status is then
// nonzero too. Callers skip their test on false.
inline bool numpy_available() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// width is the length of one output row, which the script's output does not state. The file names
// are fixed, so a second call with the same dir overwrites the first call's files; the result
// holds its own copies.
inline ReferenceEncoding reference_encoding(const TempDir& dir, const std::string& projector,
                                            const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h,
                                            std::uint64_t width) {
  const std::string in = dir.file("ref-in.rgb"), out = dir.file("ref-out.f64"), prep = dir.file("ref-prep.f32");
  // The temporary stream closes at the end of this statement, so the pixels are on disk before the
  // script starts.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  const std::string cmd = std::string("/usr/bin/python3 ") + torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/reference/vision.py '" +
                          projector + "' --rgb '" + in + "' --size " + std::to_string(w) + "x" + std::to_string(h) +
                          " --out '" + out + "' --prepared '" + prep + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("reference failed: " + cmd);
  auto raw = read_bytes(out);
  std::vector<double> v(raw.size() / 8);
  std::memcpy(v.data(), raw.data(), v.size() * 8);
  ReferenceEncoding r;
  // The output is one run of doubles: grid width, grid height, then the rows. at() throws if even
  // these two are absent.
  r.grid_w = static_cast<std::uint64_t>(v.at(0));
  r.grid_h = static_cast<std::uint64_t>(v.at(1));
  // A trailing piece shorter than width is dropped: with width 64, 130 values give rows at 2 and
  // 66.
  for (std::size_t at = 2; at + width <= v.size(); at += width) r.rows.emplace_back(v.begin() + at, v.begin() + at + width);
  auto p = read_bytes(prep);
  r.prepared.resize(p.size() / 4);
  std::memcpy(r.prepared.data(), p.data(), r.prepared.size() * 4);
  return r;
}

}  // namespace torvex::fixture

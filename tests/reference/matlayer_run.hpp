// Runs tests/reference/matlayer.py from a C++ test: the cases go into one
// GGUF file (their tensors, and the "cases" texts), and case i's answer comes
// back as the raw values of OUTDIR/i.bin.
//
//   fixture::MatlayerCases cases;
//   cases.vector("x", values);
//   std::size_t id = cases.add("round32 x");
//   auto out = cases.run(dir);            // out[id]: bytes of case id
//   std::vector<float> r = as_floats(out[id]);
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/built_paths.hpp"
#include "reference/reference_run.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex::fixture {

struct MatlayerCases {
  GgufBuilder builder;
  std::vector<std::string> cases;

  void vector(const std::string& name, const std::vector<float>& values) {
    builder.f32_tensor(name, {values.size()}, values);
  }
  std::size_t add(std::string text) {
    cases.push_back(std::move(text));
    return cases.size() - 1;
  }
  // Runs the reference; throws when it fails.
  std::vector<std::vector<std::uint8_t>> run(const TempDir& dir) {
    builder.kv("cases", texts(cases));
    const std::string file = builder.write_to(dir, "cases.gguf");
    const std::string out = dir.file("answers");
    const std::string cmd = std::string(kReferencePython) + " " + torvex::test::built(TORVEX_SOURCE_DIR) +
                            "/tests/reference/matlayer.py '" + file + "' '" + out + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("reference failed: " + cmd);
    std::vector<std::vector<std::uint8_t>> answers;
    for (std::size_t i = 0; i < cases.size(); ++i) answers.push_back(read_bytes(out + "/" + std::to_string(i) + ".bin"));
    return answers;
  }
};

template <class T>
std::vector<T> answer_as(const std::vector<std::uint8_t>& raw) {
  std::vector<T> v(raw.size() / sizeof(T));
  std::memcpy(v.data(), raw.data(), v.size() * sizeof(T));
  return v;
}

}  // namespace torvex::fixture

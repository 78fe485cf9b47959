// Matrices over bytes the test owns, for the product tests.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mat/mat.hpp"
#include "support/random.hpp"
#include "support/tiny_model.hpp"

namespace torvex::fixture {

// A Mat and the encoded bytes it points at (kept alive by the shared owner).
struct OwnedMat {
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  Mat mat;
};

// rows x cols random weights of `type` (F32/F16 from random floats, the
// integer encodings as random valid blocks).
inline OwnedMat random_mat(QuantType type, std::uint64_t rows, std::uint64_t cols, std::uint32_t seed,
                           bool experts = false, float scale = 1.0f) {
  OwnedMat o;
  if (type == QuantType::F32 || type == QuantType::F16 || type == QuantType::BF16) {
    const std::vector<float> v = random_floats(rows * cols, seed);
    o.bytes = std::make_shared<std::vector<std::uint8_t>>(encode_rows(type, v, cols == 0 ? 1 : cols));
  } else {
    std::mt19937 rng(seed);
    o.bytes = std::make_shared<std::vector<std::uint8_t>>(random_blocks(type, rows * cols, 1.0f, rng));
  }
  o.mat.data = o.bytes->data();
  o.mat.len = o.bytes->size();
  o.mat.rows = rows;
  o.mat.cols = cols;
  o.mat.quant = type;
  o.mat.experts = experts;
  o.mat.scale = scale;
  o.mat.name = "test.weight";
  return o;
}

}  // namespace torvex::fixture

// The two products every matrix of the model goes through. With fast_cpu off
// they take the dequantising product whose row sum runs in index order; with
// it on, the dequantising batch product (grouped sums) serves every weight
// until quantised-activation kernels are wired in. The holder is left empty
// by the dequantising roads.
#include <algorithm>

#include "model/internal.hpp"
#include "model/model.hpp"

namespace torvex {

void model_matvec_into(const Model& model, const WeightView& w, std::span<const float> x, std::span<float> y,
                       QuantizedInput*) {
  MODEL_INVARIANT(x.size() == w.ne0 && y.size() == w.ne1);
  if (!model.fast_cpu)
    float_matvec(w, x, y);
  else
    float_matmul(w, x, 1, y);
}

std::vector<float> model_matvec(const Model& model, const WeightView& w, std::span<const float> x,
                                QuantizedInput* holder) {
  std::vector<float> y(w.ne1, 0.0f);
  model_matvec_into(model, w, x, y, holder);
  return y;
}

void model_matmul_into(const Model& model, const WeightView& w, std::span<const float> x, std::size_t b,
                       std::span<float> y, QuantizedInput* holder) {
  MODEL_INVARIANT(x.size() == b * w.ne0 && y.size() == b * w.ne1);
  if (b <= 1 || !model.fast_cpu) {
    for (std::size_t j = 0; j < b; ++j) {
      QuantizedInput own;
      model_matvec_into(model, w, x.subspan(j * w.ne0, w.ne0), y.subspan(j * w.ne1, w.ne1), &own);
    }
    return;
  }
  (void)holder;
  float_matmul(w, x, b, y);
}

std::vector<std::vector<float>> model_matmul(const Model& model, const WeightView& w,
                                             const std::vector<std::vector<float>>& xs, QuantizedInput* holder) {
  std::vector<float> joined;
  joined.reserve(xs.size() * w.ne0);
  for (const auto& x : xs) {
    MODEL_INVARIANT(x.size() == w.ne0);
    joined.insert(joined.end(), x.begin(), x.end());
  }
  std::vector<float> y(xs.size() * w.ne1, 0.0f);
  model_matmul_into(model, w, joined, xs.size(), y, holder);
  std::vector<std::vector<float>> out(xs.size());
  for (std::size_t j = 0; j < xs.size(); ++j)
    out[j].assign(y.begin() + static_cast<std::ptrdiff_t>(j * w.ne1),
                  y.begin() + static_cast<std::ptrdiff_t>((j + 1) * w.ne1));
  return out;
}

}  // namespace torvex

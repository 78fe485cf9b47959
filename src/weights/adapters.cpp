/*
 * Turns low-rank adapter files into per-expert f32 matrix pairs, attaches them to a model's
 * weights and adds their effect to matrix products. load_lora_adapter checks a target's shapes
 * before it decodes and splits the tensors, and attach_lora loads the whole list before it changes
 * the weights or the LoraSet. Without fast_cpu the adapters then go to apply_lora; with it,
 * ordinary targets become deltas that add_tensor_lora finds by data address. Stacked expert
 * targets stay in the adapter list, where add_lora_delta looks them up by name. Both run-time
 * functions do their arithmetic in add_pair and only read the set, so attach_lora has to fill it
 * first.
 */
#include "weights/adapters.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "base/log.hpp"
#include "gguf/model_file.hpp"
#include "quant/dequant.hpp"
#include "weights/products.hpp"

namespace torvex {

namespace {

constexpr std::string_view kExpertDown = "ffn_down_exps.weight";

// The static is initialised once, even when several threads arrive together, so the key holds for
// the life of the process. A key that changed would make entries already stored in a map
// impossible to find.
std::uint64_t process_hash_key() {
  static const std::uint64_t key = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return key;
}

// alpha of "adapter.lora.alpha": numbers (negative integers as 0), Bool as
// 0 or 1; anything else, or no key, is 0.
float read_alpha(const GgufFile& file) {
  const auto it = file.metadata.find("adapter.lora.alpha");
  if (it == file.metadata.end()) return 0.0f;
  const GgufValue& v = it->second;
  switch (v.kind()) {
    case GgufKind::F32:
      return std::get<float>(v.v);
    case GgufKind::F64:
      return static_cast<float>(std::get<double>(v.v));
    case GgufKind::Str:
    case GgufKind::Arr:
      return 0.0f;
    default:
      if (auto u = gguf_value_as_u64(v)) return static_cast<float>(*u);
      return 0.0f;
  }
}

// info points into the GgufFile's tensor map, so a Matrix must not outlive the file it was found
// in.
struct Matrix {
  const TensorInfo* info = nullptr;
  std::uint64_t values = 0;  // product of all dimensions
};

Result<Matrix> find_matrix(const GgufFile& file, const std::string& target, const char* suffix,
                           const char* missing) {
  const std::string name = fmt::format("{}.{}", target, suffix);
  const auto it = file.tensors.find(name);
  if (it == file.tensors.end()) return std::unexpected(Error(missing));
  const TensorInfo& t = it->second;
  const QuantType type = TRY_CTX(quant_type_from_ggml(t.ggml_type), fmt::format("tensor {}", name));
  TRY_CTX(require_decodable(type), fmt::format("tensor {}", name));
  // A tensor without dimensions counts as 0 values instead of the empty product 1, so it cannot
  // pass for a scalar.
  std::uint64_t values = t.dims.empty() ? 0 : 1;
  for (std::uint64_t d : t.dims)
    if (__builtin_mul_overflow(values, d, &values)) return fail("tensor {}: too many elements", name);
  return Matrix{&t, values};
}

// Every value of a tensor as f32.
Result<std::vector<float>> read_f32(const GgufFile& file, const TensorInfo& t) {
  const QuantType type = TRY_CTX(quant_type_from_ggml(t.ggml_type), fmt::format("tensor {}", t.name));
  const std::uint64_t ne0 = t.dims[0];
  // Quantised rows are stored in whole blocks, so a row that ends inside a block has no valid byte
  // length.
  if (ne0 % block_size(type) != 0)
    return fail("tensor {}: row length {} is not a whole number of {} blocks of {}", t.name, ne0,
                quant_type_name(type), block_size(type));
  // This product needs no overflow check of its own: find_matrix has multiplied the same
  // dimensions with ne0 included, and the caller refuses ne0 = 0.
  std::uint64_t rows = 1;
  for (std::size_t i = 1; i < t.dims.size(); ++i) rows *= t.dims[i];
  const auto bytes = TRY_CTX(tensor_bytes(file, t), fmt::format("tensor {}", t.name));
  if (bytes.size() < row_bytes(type, ne0) * rows) return fail("tensor {}: data too short", t.name);
  return dequantize_tensor(TensorView{bytes.data(), bytes.size(), ne0, rows, 1.0f, type});
}

std::uint64_t dim_or(const TensorInfo& t, std::size_t i, std::uint64_t fallback) {
  return i < t.dims.size() ? t.dims[i] : fallback;
}

// y[o] += (t * s) * B[o][r] for each rank component r of one pair.
void add_pair(std::span<const float> a, std::span<const float> b, std::uint64_t rank, std::uint64_t n_in,
              std::uint64_t n_out, float s, std::span<const float> x, std::span<float> y) {
  // The loops stop at the shorter of matrix and span, but the strides below stay n_in and rank, so
  // a short x or y still reads the right elements.
  const std::uint64_t nj = std::min<std::uint64_t>(n_in, x.size());
  const std::uint64_t no = std::min<std::uint64_t>(n_out, y.size());
  for (std::uint64_t r = 0; r < rank; ++r) {
    const float* ar = a.data() + r * n_in;
    float t = 0.0f;
    for (std::uint64_t j = 0; j < nj; ++j) t += ar[j] * x[j];
    const float ts = t * s;
    // b is stored by output row: with rank 8, output 2 and component 3 it reads b[2 * 8 + 3] =
    // b[19].
    for (std::uint64_t o = 0; o < no; ++o) y[o] = y[o] + ts * b[o * rank + r];
  }
}

}  // namespace

// Xor-shifts and multiplications by odd constants are reversible modulo 2^64, so the mixing itself
// never makes two different addresses collide; it only spreads their bits.
std::size_t LoraAddressHash::operator()(const std::uint8_t* p) const {
  std::uint64_t x = reinterpret_cast<std::uintptr_t>(p) ^ process_hash_key();
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return static_cast<std::size_t>(x);
}

Result<LoraAdapter> load_lora_adapter(const std::string& path, float scale) {
  if (!std::isfinite(scale)) return fail("lora: {}: scale must be finite", path);
  const GgufFile file = TRY(open_model_gguf(path));
  LoraAdapter adapter;
  adapter.scale = scale;
  adapter.alpha = read_alpha(file);

  // Either suffix alone puts a target in the set, so a file with only one half of a pair fails
  // below with the missing half named instead of being passed over.
  std::set<std::string> targets;
  for (const auto& [name, info] : file.tensors) {
    for (std::string_view end : {std::string_view(".lora_a"), std::string_view(".lora_b")})
      if (name.size() > end.size() && name.ends_with(end)) targets.insert(name.substr(0, name.size() - end.size()));
  }

  for (const std::string& target : targets) {
    const Matrix a = TRY(find_matrix(file, target, "lora_a", "missing lora_a"));
    const Matrix b = TRY(find_matrix(file, target, "lora_b", "missing lora_b"));
    const TensorInfo& ta = *a.info;
    const TensorInfo& tb = *b.info;
    if (ta.dims.size() < 2 || tb.dims.size() < 2) return fail("lora: {}: rank or dimensions missing", target);
    const std::uint64_t n_in = ta.dims[0], rank = ta.dims[1], experts = dim_or(ta, 2, 1);
    const std::uint64_t n_out = tb.dims[1];
    if (n_in == 0 || rank == 0 || experts == 0 || n_out == 0) return fail("lora: {}: empty dimension", target);
    if (tb.dims[0] != rank) return fail("lora: {}: lora_b rank {} != lora_a rank {}", target, tb.dims[0], rank);
    if (dim_or(tb, 2, 1) != experts) return fail("lora: {}: expert count differs between lora_a and lora_b", target);
    // Sizes of one expert; the products cannot overflow past the counts the
    // dimensions already gave without overflowing.
    std::uint64_t need_a = 0, need_b = 0;
    // Overflow and shortage both count as truncated. With dims [64, 8, 4] the tensor needs 64 * 8
    // * 4 = 2048 values; a surplus from further dimensions is accepted and not copied into the
    // pair.
    if (__builtin_mul_overflow(n_in, rank, &need_a) || __builtin_mul_overflow(need_a, experts, &need_a) ||
        a.values < need_a)
      return fail("lora: {}: truncated lora_a", target);
    if (__builtin_mul_overflow(rank, n_out, &need_b) || __builtin_mul_overflow(need_b, experts, &need_b) ||
        b.values < need_b)
      return fail("lora: {}: truncated lora_b", target);

    const std::vector<float> va = TRY(read_f32(file, ta));
    const std::vector<float> vb = TRY(read_f32(file, tb));
    LoraPair pair;
    pair.rank = rank;
    pair.n_in = n_in;
    pair.n_out = n_out;
    pair.n_expert = experts;
    // Experts lie one after another: with n_in 64 and rank 8, sa is 512 and expert 2 takes values
    // 1024 to 1535. The size checks above keep the last slice inside va and vb.
    const std::uint64_t sa = n_in * rank, sb = n_out * rank;
    for (std::uint64_t e = 0; e < experts; ++e) {
      pair.a.emplace_back(va.begin() + static_cast<std::ptrdiff_t>(e * sa),
                          va.begin() + static_cast<std::ptrdiff_t>((e + 1) * sa));
      pair.b.emplace_back(vb.begin() + static_cast<std::ptrdiff_t>(e * sb),
                          vb.begin() + static_cast<std::ptrdiff_t>((e + 1) * sb));
    }
    adapter.targets.emplace(target, std::move(pair));
  }
  return adapter;
}

Result<void> attach_lora(ModelWeights& w, bool fast_cpu, std::uint64_t n_expert,
                         std::span<const std::pair<std::string, float>> list, LoraSet& set) {
  std::vector<LoraAdapter> adapters;
  // An error here or in the shape check below returns before w or set is touched, so the previous
  // attachment stays whole.
  for (const auto& [path, scale] : list) adapters.push_back(TRY(load_lora_adapter(path, scale)));

  // A count of 0 becomes 1, which keeps the row product and the divisions in the error text valid.
  const std::uint64_t experts_of_model = std::max<std::uint64_t>(n_expert, 1);
  for (const LoraAdapter& adapter : adapters) {
    for (const auto& [name, pair] : adapter.targets) {
      if (!name.ends_with(kExpertDown)) continue;
      const auto view = weights_tensor(w, name);
      if (!view) continue;
      // The view stacks the experts' rows: 8 experts of 512 outputs give ne1 = 4096. The adapter
      // may bring one pair for all 8 or exactly 8; 4 would be refused.
      if (view->ne0 != pair.n_in || view->ne1 != experts_of_model * pair.n_out ||
          (pair.n_expert != 1 && pair.n_expert != experts_of_model))
        return fail("lora: target {} is {}x{} with {} experts, adapter is {}x{} with {}", name,
                    view->ne1 / experts_of_model, view->ne0, experts_of_model, pair.n_out, pair.n_in,
                    pair.n_expert);
    }
  }

  // Clearing the earlier merges and deltas first makes a new call replace the old adapters instead
  // of adding to them.
  for (const std::string& name : w.merged_names) {
    w.overrides.erase(name);
    w.merged.erase(name);
  }
  w.merged_names.clear();
  set.deltas.clear();
  set.adapters = std::move(adapters);

  // On this path set.deltas stays empty, so add_tensor_lora adds nothing on top of what apply_lora
  // does.
  if (!fast_cpu) return apply_lora(w, set.adapters);

  for (const LoraAdapter& adapter : set.adapters) {
    for (const auto& [name, pair] : adapter.targets) {
      if (name.ends_with(kExpertDown)) continue;
      const auto view = weights_tensor(w, name);
      if (!view) {
        logf("lora: target {} not found, skipping", name);
        continue;
      }
      // A mismatch here only skips the target with a log line, whereas one on a stacked expert
      // target fails the whole call.
      if (pair.n_expert != 1 || view->ne0 != pair.n_in || view->ne1 != pair.n_out) {
        logf("lora: target {} is {}x{}, adapter is {}x{} with {} experts; skipping", name, view->ne1, view->ne0,
             pair.n_out, pair.n_in, pair.n_expert);
        continue;
      }
      // Adapters that hit the same weight queue up in list order under one key. The delta owns
      // copies of the matrices, but the key is a bare address: it matches only while the weight's
      // data stays where it is.
      set.deltas[view->data].push_back(LoraDelta{pair.a[0], pair.b[0], pair.rank, lora_factor(adapter, pair)});
    }
  }
  if (!set.deltas.empty()) logf("lora: {} tensors take their deltas at run time", set.deltas.size());
  return {};
}

void add_lora_delta(const LoraSet& set, std::string_view name, std::span<const float> x, std::span<float> y,
                    bool is_expert, std::uint64_t expert) {
  for (const LoraAdapter& adapter : set.adapters) {
    if (adapter.targets.empty()) continue;
    const auto it = adapter.targets.find(std::string(name));
    if (it == adapter.targets.end()) continue;
    const LoraPair& pair = it->second;
    // A pair with a single matrix serves every expert through index 0. With several, an expert
    // number past the end adds nothing.
    const std::uint64_t index = is_expert && pair.n_expert > 1 ? expert : 0;
    if (pair.n_expert >= 2 && index >= pair.n_expert) continue;
    if (index >= pair.a.size() || index >= pair.b.size()) continue;
    add_pair(pair.a[index], pair.b[index], pair.rank, pair.n_in, pair.n_out, lora_factor(adapter, pair), x, y);
  }
}

void add_tensor_lora(const LoraSet& set, const std::uint8_t* weight, std::span<const float> x, std::span<float> y) {
  if (set.deltas.empty()) return;
  const auto it = set.deltas.find(weight);
  if (it == set.deltas.end()) return;
  for (const LoraDelta& d : it->second) {
    // The delta stores no widths, so they come from the sizes: 512 values at rank 8 mean n_in =
    // 64. Rank 0 gives empty widths instead of a division by zero.
    const std::uint64_t n_in = d.rank ? d.a.size() / d.rank : 0;
    const std::uint64_t n_out = d.rank ? d.b.size() / d.rank : 0;
    add_pair(d.a, d.b, d.rank, n_in, n_out, d.scale, x, y);
  }
}

// a.size() and b.size() count expert matrices, not values: n_in 64, n_out 32 and 4 experts give 4
// * (64 * 4 + 32 * 4) = 1536 bytes.
std::uint64_t lora_host_ram_bytes(const LoraSet& set) {
  std::uint64_t bytes = 0;
  for (const LoraAdapter& adapter : set.adapters)
    for (const auto& [name, pair] : adapter.targets)
      bytes += 4 * (pair.n_in * pair.a.size() + pair.n_out * pair.b.size());
  return bytes;
}

}  // namespace torvex

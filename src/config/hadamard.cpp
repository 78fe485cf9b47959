/*
 * Reads the rotation record of a model file and applies the same rotation to activations.
 * read_hadamard turns the metadata into a Hadamard record and refuses a file unless the listed
 * tensors, their input widths and the sign vectors agree with each other. The rotate functions
 * look up the sign vector by the length of their input, multiply by it and then hand the values to
 * hadamard_blocks. That order matters, since the transform mixes the values of a block and signs
 * applied afterwards would give another result.
 */
#include "config/hadamard.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "base/text.hpp"
#include "gguf/model_file.hpp"
#include "gguf/reader.hpp"

namespace torvex {

namespace {

constexpr std::string_view kPrefix = "zodiv.hadamard.";

// The pointer refers into the file's metadata; null stands for an absent key, which text_list,
// quoted_text and is_true take as empty or false.
const GgufValue* find_key(const GgufFile& file, std::string_view name) {
  auto it = file.metadata.find(std::string(kPrefix) + std::string(name));
  return it == file.metadata.end() ? nullptr : &it->second;
}

// The texts of an array value; non-text entries are skipped.
std::vector<std::string> text_list(const GgufValue* v) {
  std::vector<std::string> out;
  if (!v) return out;
  if (const GgufArray* a = v->arr()) {
    for (const GgufValue& e : *a) {
      if (const std::string* s = e.str()) out.push_back(*s);
    }
  }
  return out;
}

// A text value in double quotes with escapes; "" when absent or not text.
std::string quoted_text(const GgufValue* v) {
  const std::string* s = v ? v->str() : nullptr;
  return torvex::quoted(s ? std::string_view(*s) : std::string_view());
}

bool is_true(const GgufValue* v) {
  const bool* b = v ? std::get_if<bool>(&v->v) : nullptr;
  return b && *b;
}

// A sign entry as a 32-bit float: numbers as they are, booleans as 0 or 1,
// texts and arrays as 0.
float sign_value(const GgufValue& e) {
  // The 0 for texts and arrays is not a usable sign, so read_hadamard's test for 1 or -1 turns
  // such an entry into an error instead of dropping it.
  return std::visit(
      [](const auto& x) -> float {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0f : 0.0f;
        } else if constexpr (std::is_arithmetic_v<T>) {
          return static_cast<float>(x);
        } else {
          return 0.0f;
        }
      },
      e.v);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_routed_expert(std::string_view name) {
  return ends_with(name, ".ffn_gate_exps.weight") || ends_with(name, ".ffn_up_exps.weight") ||
         ends_with(name, ".ffn_down_exps.weight");
}

// output.weight has to match as a whole name, while block matrices match by suffix with the
// leading dot included: blk.3.attn_q.weight counts, blk.3.attn_q_norm.weight and the routed
// ffn_gate_exps.weight do not.
bool is_rotatable(std::string_view name) {
  if (name == "output.weight") return true;
  if (!name.starts_with("blk.")) return false;
  static constexpr std::string_view kMatrices[] = {"attn_q",   "attn_k",   "attn_v",      "attn_qkv",
                                                   "attn_gate", "attn_output", "ffn_gate", "ffn_up",
                                                   "ffn_down",  "ssm_out"};
  for (std::string_view m : kMatrices) {
    if (ends_with(name, fmt::format(".{}.weight", m))) return true;
  }
  return false;
}

std::string list_debug(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += torvex::quoted(names[i]);
  }
  return out + "]";
}

std::string widths_text(const std::vector<std::uint64_t>& widths) { return fmt::format("[{}]", fmt::join(widths, ", ")); }

// dst[i] = src[i] * signs[i]; dst may be src.
void multiply_signs(const float* src, const float* __restrict signs, float* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] * signs[i];
}

}  // namespace

Error hadamard_no_signs_error(std::uint64_t width) {
  return Error(fmt::format("no zodiv.hadamard signs for width {}", width));
}

// Returns a pointer into h.signs, valid while the record is alive and unchanged.
const std::vector<float>* hadamard_signs(const Hadamard& h, std::uint64_t width) {
  for (const auto& s : h.signs) {
    if (s.size() == width) return &s;
  }
  return nullptr;
}

std::string hadamard_debug(const Hadamard& h) {
  std::vector<std::uint64_t> widths;
  for (const auto& s : h.signs) widths.push_back(s.size());
  return fmt::format("Hadamard {{ block: {}, widths: {}, dense: {} }}", h.block, widths_text(widths), h.dense);
}

Result<std::optional<Hadamard>> read_hadamard(const GgufFile& file) {
  // 1: no version, no rotation.
  const GgufValue* version_v = find_key(file, "version");
  if (!version_v) return std::optional<Hadamard>{};

  // 2-3: the description of the transform.
  const GgufValue* block_v = find_key(file, "block_size");
  const std::uint64_t block = block_v ? gguf_value_as_u64(*block_v).value_or(0) : 0;
  const bool tied_output = is_true(find_key(file, "tied_output"));
  const std::uint64_t version = gguf_value_as_u64(*version_v).value_or(0);
  const GgufValue* transform = find_key(file, "transform");
  const GgufValue* axis = find_key(file, "axis");
  // Version 1 goes with an untied output and version 2 with a tied one; the other two pairings are
  // refused. The null tests stand before the dereferences in the same condition.
  const bool accepted = (version == 1 || version == 2) && tied_output == (version == 2) && transform &&
                        transform->str() && *transform->str() == "normalized-sylvester-walsh-hadamard" && axis &&
                        axis->str() && *axis->str() == "input-last-dimension" && block >= 2 &&
                        std::has_single_bit(block);
  if (!accepted)
    return fail(
        "unsupported zodiv.hadamard metadata (version {}, tied_output {}, transform {}, axis {}, block_size {})",
        gguf_value_debug(*version_v), tied_output, quoted_text(transform), quoted_text(axis), block);

  // 4: listed names and the file's routed expert tensors.
  std::vector<std::string> weight_names = text_list(find_key(file, "weight_names"));
  // Both lists are sorted so that the comparison ignores the order in the file. A name listed
  // twice still fails, because a tensor name enters the expected list once.
  std::sort(weight_names.begin(), weight_names.end());
  const std::vector<std::string> inverse_names = text_list(find_key(file, "inverse_weight_names"));
  std::vector<std::string> routed;
  for (const auto& [name, info] : file.tensors) {
    if (is_routed_expert(name)) routed.push_back(name);
  }

  // 5-6: every tensor of the expected set is listed, and nothing else.
  const bool dense = !inverse_names.empty();
  std::vector<std::string> expected;
  if (!dense) {
    if (tied_output) return fail("zodiv.hadamard.tied_output needs a rotated token_embd.weight");
    expected = routed;
  } else {
    if (inverse_names.size() != 1 || inverse_names[0] != "token_embd.weight" || !routed.empty())
      return fail("unsupported zodiv.hadamard.inverse_weight_names {} (only token_embd.weight of a dense model)",
                  list_debug(inverse_names));
    for (const auto& [name, info] : file.tensors) {
      if (is_rotatable(name)) expected.push_back(name);
    }
  }
  std::sort(expected.begin(), expected.end());
  if (weight_names != expected)
    return fail(
        "zodiv.hadamard.weight_names lists {} tensors, the file has {} {}: only files with all of them rotated are "
        "supported",
        weight_names.size(), expected.size(), dense ? "rotatable matrices" : "routed expert tensors");

  // 7: a tied output shares the rotated embedding table.
  if (tied_output && file.tensors.contains("output.weight"))
    return fail("zodiv.hadamard.tied_output with an output.weight");

  // 8: the input widths of the rotated tensors. Each tensor's extent is
  // checked against its file, so a width is never larger than real data.
  std::vector<std::uint64_t> widths;
  auto add_width = [&](const std::string& name) -> Result<void> {
    auto it = file.tensors.find(name);
    if (it == file.tensors.end()) return fail("zodiv.hadamard: missing tensor {}", name);
    if (auto bytes = tensor_bytes(file, it->second); !bytes) {
      // The type and dimension errors name the tensor already.
      Error e = std::move(bytes).error();
      if (e.kind() == ErrorKind::DataRange) e = std::move(e).context(fmt::format("tensor {}", name));
      return std::unexpected(std::move(e));
    }
    widths.push_back(it->second.dims[0]);
    return {};
  };
  for (const auto& name : weight_names) TRY(add_width(name));
  for (const auto& name : inverse_names) TRY(add_width(name));
  std::sort(widths.begin(), widths.end());
  widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
  for (std::uint64_t w : widths) {
    // hadamard_blocks leaves a trailing partial block untransformed, so a width that is no
    // multiple of the block would be rotated in part. With block 128, 6144 passes as 48 blocks and
    // 6200 fails.
    if (w % block != 0)
      return fail("zodiv.hadamard.block_size {} does not divide the input widths {}", block, widths_text(widths));
  }

  // 9: the sign vectors.
  Hadamard h;
  const GgufValue* mode_v = find_key(file, "sign_mode");
  const std::string* mode = mode_v ? mode_v->str() : nullptr;
  if (mode && *mode == "identity") {
    for (std::uint64_t w : widths) h.signs.emplace_back(w, 1.0f);
  } else if (mode && *mode == "explicit") {
    std::vector<std::uint64_t> sign_widths;
    if (const GgufValue* v = find_key(file, "sign_widths"); v && v->arr()) {
      for (const GgufValue& e : *v->arr()) {
        if (auto n = gguf_value_as_u64(e)) sign_widths.push_back(*n);
      }
    }
    std::vector<float> values;
    if (const GgufValue* v = find_key(file, "sign_values"); v && v->arr()) {
      for (const GgufValue& e : *v->arr()) values.push_back(sign_value(e));
    }
    std::uint64_t total = 0;
    bool consistent = true;
    for (std::uint64_t w : sign_widths) {
      // total stays at or below values.size(), so this subtraction cannot wrap, whereas total + w
      // could for a huge width. With six values, widths 4 and 2 pass, while 4 and 3 stop here
      // because 3 > 2.
      if (w > values.size() - total) {
        consistent = false;
        break;
      }
      total += w;
    }
    consistent = consistent && total == values.size() &&
                 std::all_of(values.begin(), values.end(), [](float x) { return x == 1.0f || x == -1.0f; });
    if (!consistent) return fail("zodiv.hadamard sign_widths / sign_values are inconsistent");
    std::size_t at = 0;
    for (std::uint64_t w : sign_widths) {
      h.signs.emplace_back(values.begin() + at, values.begin() + at + w);
      at += w;
    }
    // Sign vectors for widths that no rotated tensor has are kept; the reverse, a needed width
    // without signs, is refused here so that it does not surface later during a rotation.
    for (std::uint64_t w : widths) {
      if (!hadamard_signs(h, w))
        return fail("zodiv.hadamard has no sign vector for one of the widths {}", widths_text(widths));
    }
  } else {
    return fail("unsupported zodiv.hadamard.sign_mode {}", quoted_text(mode_v));
  }

  // 10: the flags.
  h.grouped = is_true(find_key(file, "gdn_v_grouped"));
  h.dense = dense;
  h.block = block;
  return std::optional<Hadamard>{std::move(h)};
}

namespace {

// One butterfly pass of half-span h over a block: runs of h pairs (a, b) =
// (x[k], x[k + h]) become (a + b, a - b).
inline void butterfly_pass(float* v, std::size_t block, std::size_t h) {
  // Each step covers one pair of runs, 2h values wide. lo and hi never overlap, which the
  // __restrict promise relies on. For 1, 2, 3, 4 the pass h = 1 gives 3, -1, 7, -1 and h = 2 gives
  // 10, -2, -4, 0.
  for (std::size_t g = 0; g < block; g += 2 * h) {
    float* __restrict lo = v + g;
    float* __restrict hi = v + g + h;
    for (std::size_t k = 0; k < h; ++k) {
      const float a = lo[k];
      const float b = hi[k];
      lo[k] = a + b;
      hi[k] = a - b;
    }
  }
}

// The first three passes (h = 1, 2, 4) on one group of eight values: in
// each pass the lower lane of a pair gets a + b, the upper one a - b.
inline void butterfly_8(float* p) {
  // The blend masks pick the lanes that hold b: odd lanes for 0xAA, lanes 2, 3, 6 and 7 for 0xCC,
  // the upper four for 0xF0. There v is b and sw is a, so sw - v is a - b and the operand order
  // must stay as it is.
  __m256 v = _mm256_loadu_ps(p);
  __m256 sw = _mm256_permute_ps(v, 0xB1);  // swap neighbours
  v = _mm256_blend_ps(_mm256_add_ps(v, sw), _mm256_sub_ps(sw, v), 0xAA);
  sw = _mm256_permute_ps(v, 0x4E);  // swap pairs
  v = _mm256_blend_ps(_mm256_add_ps(v, sw), _mm256_sub_ps(sw, v), 0xCC);
  sw = _mm256_permute2f128_ps(v, v, 1);  // swap halves
  v = _mm256_blend_ps(_mm256_add_ps(v, sw), _mm256_sub_ps(sw, v), 0xF0);
  _mm256_storeu_ps(p, v);
}

}  // namespace

void hadamard_blocks(std::span<float> x, std::uint64_t block) {
  if (block == 0 || !std::has_single_bit(block)) return;
  // Scaling by 1/sqrt(block) makes the transform its own inverse. For block 4 the factor is 0.5,
  // so 1, 2, 3, 4 ends as 5, -1, -2, 0.
  const float scale = 1.0f / std::sqrt(static_cast<float>(block));
  const std::size_t n = x.size() - x.size() % block;
  for (std::size_t base = 0; base < n; base += block) {
    float* v = x.data() + base;
    // Each element sees the same sums in the same order whichever way the
    // passes are grouped: the small spans run per group of eight, the
    // wide ones over contiguous runs.
    std::size_t h = 1;
    // A power of two of at least 8 splits evenly into groups of eight; blocks of 2 and 4 skip this
    // and run from h = 1. Block 128 then takes the wide passes 8, 16, 32 and 64.
    if (block >= 8) {
      for (std::size_t g = 0; g < block; g += 8) butterfly_8(v + g);
      h = 8;
    }
    for (; h < block; h *= 2) butterfly_pass(v, block, h);
    for (std::size_t k = 0; k < block; ++k) v[k] *= scale;
  }
}

Result<std::vector<float>> hadamard_rotate(const Hadamard& h, std::span<const float> x) {
  const std::vector<float>* s = hadamard_signs(h, x.size());
  if (!s) return std::unexpected(hadamard_no_signs_error(x.size()));
  std::vector<float> out(x.size());
  multiply_signs(x.data(), s->data(), out.data(), x.size());
  hadamard_blocks(out, h.block);
  return out;
}

std::optional<std::vector<std::uint32_t>> hadamard_group_perm(const Hadamard& h, std::uint64_t n,
                                                              std::uint64_t groups, std::uint64_t heads) {
  if (!h.grouped || groups == 0 || heads == 0 || n % heads != 0) return std::nullopt;
  const std::uint64_t d = heads / groups;
  if (d <= 1) return std::nullopt;
  const std::uint64_t e = n / heads;
  std::vector<std::uint32_t> perm(n);
  // Example with n = 12, G = 2 and H = 6: d = 3 and e = 2, so output heads 0 to 5 take source
  // heads 0, 2, 4, 1, 3, 5, and value 3 (head 1, offset 1) comes from index 5. The result is a
  // true permutation when G divides H.
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t head = i / e;
    perm[i] = static_cast<std::uint32_t>(i % e + e * (head / d + groups * (head % d)));
  }
  return perm;
}

Result<void> hadamard_rotate_in_place(const Hadamard& h, std::span<float> x, std::uint64_t groups,
                                      std::uint64_t heads) {
  const std::uint64_t n = x.size();
  // For an ungrouped record groups and heads are ignored and may be 0; the short-circuit keeps the
  // modulo from running.
  if (h.grouped && (groups == 0 || heads == 0 || n % heads != 0))
    return fail("cannot group {} values into {} heads of {} groups", n, heads, groups);
  // Looked up before the permutation, so a missing width leaves x untouched.
  const std::vector<float>* s = hadamard_signs(h, n);
  if (!s) return std::unexpected(hadamard_no_signs_error(n));
  if (h.grouped && heads / groups > 1) {
    // The permutation of hadamard_group_perm, head by head: output head o
    // takes source head (o div d) + G (o mod d).
    const std::uint64_t d = heads / groups;
    const std::uint64_t e = n / heads;
    // The copy is needed because an output head may overwrite a head that a later one still reads.
    const std::vector<float> old(x.begin(), x.end());
    for (std::uint64_t o = 0; o < heads; ++o) {
      const std::uint64_t src = o / d + groups * (o % d);
      std::copy_n(old.begin() + static_cast<std::ptrdiff_t>(src * e), e, x.begin() + static_cast<std::ptrdiff_t>(o * e));
    }
  }
  // Signs belong to positions after the permutation, so the two steps cannot be swapped.
  multiply_signs(x.data(), s->data(), x.data(), n);
  hadamard_blocks(x, h.block);
  return {};
}

}  // namespace torvex

/*
 * Tells two kinds of draft file apart by architecture text and one tensor name, and validates
 * layer lists and tensor shapes for draft loading. The recognisers return the caller's own
 * pointer; they never both accept one file, but both may refuse it.
 */
#include "weights/drafts.hpp"

#include "gguf/reader.hpp"

namespace torvex {

namespace {

bool architecture_is_dflash(const GgufFile& file) {
  return gguf_architecture(file) == "dflash";
}

}  // namespace

const GgufFile* standalone_dflash_draft(const GgufFile* file) {
  if (file == nullptr || file->tensors.contains("dflash.fc.weight")) return nullptr;
  return architecture_is_dflash(*file) ? file : nullptr;
}

const GgufFile* dflash_or_other_draft(const GgufFile* file) {
  if (file == nullptr || !file->tensors.contains("fc.weight")) return nullptr;
  return architecture_is_dflash(*file) ? nullptr : file;
}

}  // namespace torvex

#include "weights/weights.hpp"

namespace torvex {

Result<std::vector<std::uint64_t>> dflash_target_layers(std::span<const GgufValue> elements, bool one_indexed) {
  std::vector<std::uint64_t> out;
  out.reserve(elements.size());
  for (const GgufValue& e : elements) {
    std::optional<std::uint64_t> v;
    // The listed kinds leave v empty, so they share the failure below with values that do not
    // convert.
    switch (e.kind()) {
      case GgufKind::F32:
      case GgufKind::F64:
      case GgufKind::Str:
      case GgufKind::Arr:
        break;
      default:
        v = gguf_value_as_u64(e);  // none for a negative signed value
    }
    if (!v) return fail("bad dflash target layer");
    if (one_indexed) {
      // Zero is caught before the decrement, which would wrap it to the largest 64-bit value; 1
      // and 5 become 0 and 4.
      if (*v == 0) return fail("1-indexed dflash target layer 0");
      --*v;
    }
    out.push_back(*v);
  }
  return out;
}

Result<void> check_draft_tensor_dims(const ModelWeights& weights, std::string_view name, std::uint64_t rows,
                                     std::uint64_t row_len) {
  const TensorView v = TRY(weights_tensor(weights, name));
  // ne1 counts rows and ne0 their length, so a transposed tensor fails unless it is square.
  if (v.ne1 != rows || v.ne0 != row_len)
    return fail("draft model: {} is {}x{}, its metadata needs {}x{}", name, v.ne1, v.ne0, rows, row_len);
  return {};
}

}  // namespace torvex

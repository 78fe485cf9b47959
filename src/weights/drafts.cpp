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

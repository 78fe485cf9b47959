// The share of the vocabulary a drafter scores while a sequence stays in
// it: the first 4096 ids, control and thinking tokens, and tokens of Latin,
// Greek and punctuation text, chosen from the model file's token texts at
// load. A drafter with a subset computes only those rows of the output head
// and maps its pick back through the id list.
//
//   std::optional<VocabSubset> s = TRY(build_vocab_subset(vocab, file, b, &head));
//   std::uint32_t token = s->ids[pick];
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "gguf/reader.hpp"

namespace torvex {

struct VocabSubset {
  std::vector<std::uint32_t> ids;    // sorted
  std::vector<std::uint8_t> member;  // per vocabulary token, 1 when in the subset
  // The ids as u32 words, then their count as one more word (the row
  // product reads the count from the device).
  GpuBuffer device;
  DevAddr device_ids() const { return device.addr; }
  DevAddr device_count() const { return device.addr + 4 * ids.size(); }
};

// The ids of the subset among the token texts (one per id; none for an
// entry that is no text): ids below 4096, texts beginning "<|", "<think>"
// and "</think>", and texts whose byte-level bytes are UTF-8 of code points
// in U+0000..U+03FF or U+2000..U+2BFF, or invalid UTF-8 of 1 or 2 bytes.
std::vector<std::uint32_t> vocab_subset_ids(std::span<const std::string* const> texts);

// The subset of a vocabulary of `vocab` tokens, uploaded: none with
// TORVEX_MTP_FULL_VOCAB present (even empty), for 65,536 tokens or fewer,
// on a back end without the row product, without an output head or with one
// the row product cannot read (float input types), when the file's
// "tokenizer.ggml.tokens" has not one entry per token, or when the subset
// is empty or holds 4/5 of the vocabulary or more. Errors: the upload's.
Result<std::optional<VocabSubset>> build_vocab_subset(std::uint64_t vocab, const GgufFile* file, Backend& b,
                                                      const DeviceMatrix* output);

// Fed tokens outside the subset (ids beyond its mask count as outside),
// counted into `outside` while `on`: the fifth clears `on` and the counting
// stops there.
void count_outside_subset(const VocabSubset& s, std::span<const std::uint32_t> tokens, bool& on,
                          std::uint64_t& outside);

}  // namespace torvex

// Greedy decoding of the raon1 terminal commands with drafts verified in one
// chunk pass: blocks from a DFlash drafter when the command attached one,
// else suffix drafts from the sequence's own history. Drafting never changes
// the reply: every kept draft is the model's own greedy pick.
//
//   RaonDrafterFile df = TRY(raon_attach_drafter(model, path));  // captures start
//   RaonBlockSource src = raon_dflash_source(df.drafter, model);
//   RaonDecoded r = raon_speculative_decode(model, &src, tokenizer, logits, limit, piece);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "drafters/dflash.hpp"
#include "families/raon/raon.hpp"
#include "gguf/reader.hpp"
#include "tokenizer/tokenizer.hpp"

namespace torvex {

struct RaonDecoded {
  std::vector<std::uint32_t> tokens;  // without the stop token
  bool stopped = false;               // a stop token ended the loop
  // The block drafts: verification passes run, drafts they checked (none
  // past a stop id) and drafts they kept.
  std::uint64_t verifications = 0;
  std::uint64_t drafted = 0;
  std::uint64_t accepted = 0;
};

// What the decoding loop drafts blocks with: the drafter's block length, the
// hand-over of the captured rows of committed positions, and the drafting of
// at most `count` tokens after the picked token `t`.
struct RaonBlockSource {
  std::uint64_t block_size = 0;
  std::function<void(std::span<const std::vector<float>> rows)> append;
  std::function<std::vector<std::uint32_t>(std::uint32_t t, std::uint64_t count)> draft;
};

// A draft file and the drafter that borrows its mapping.
struct RaonDrafterFile {
  GgufFile file;
  DFlashDrafter drafter;
};

// Opens the draft file, loads the drafter, checks it against the model
// (width, capture layers, context row length over the hyper-connection
// streams, mask token, codebooks) and makes the model capture the drafter's
// layers from now on, with no rows held. Errors carry "--draft-model {path}".
Result<std::unique_ptr<RaonDrafterFile>> raon_attach_drafter(RaonModel& model, const std::string& path);

// The block source over a DFlash drafter and the model's token embedding and
// output head. A drafting error (which the checks at attach rule out) drafts
// nothing.
RaonBlockSource raon_dflash_source(DFlashDrafter& drafter, const RaonModel& model);

// Greedy decoding from the logits of the last token fed: at most `limit`
// picks, the text handed to `piece` as it grows on whole characters, until
// `piece` answers false; the last pick is never fed. With `blocks` every
// cycle with room for two more tokens hands the captured rows over and
// verifies the block's drafts (TORVEX_DFLASH_BLOCK sets the block length,
// TORVEX_RAON_PROF prints a timing line per verified block); without it,
// history drafts of 2 or 3 ids are verified unless TORVEX_RAON_SPEC is "0".
RaonDecoded raon_speculative_decode(RaonModel& model, RaonBlockSource* blocks, const ModelTokenizer& tokenizer,
                                    std::vector<float> logits, std::uint64_t limit,
                                    const std::function<bool(std::string_view)>& piece);

}  // namespace torvex

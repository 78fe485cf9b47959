// A saved point of an inkling2 sequence: the token history and a copy of
// every layer run's cached K/V rows and convolution histories, so that a
// later prompt starting with the same ids can go back to it and prefill only
// the rest.
//
//   Inkling2Checkpoint saved = TRY(save_checkpoint(model));  // after a prompt
//   ...
//   TRY(restore_checkpoint(model, saved));                    // the next prompt starts with saved.tokens
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "families/inkling2/model.hpp"

namespace torvex {

struct Inkling2Checkpoint {
  std::vector<std::uint32_t> tokens;           // the history at save time
  std::vector<Inkling2RunCache> run_caches;    // copies of the host run caches
};

// The model's sequence state as it is now.
Result<Inkling2Checkpoint> save_checkpoint(const Inkling2Model& model);

// The model's state becomes the checkpoint's: its history and run caches,
// and the DSpark drafter's context cut back to the checkpoint's length.
Result<void> restore_checkpoint(Inkling2Model& model, const Inkling2Checkpoint& checkpoint);

}  // namespace torvex

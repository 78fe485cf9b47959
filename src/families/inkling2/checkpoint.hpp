// A saved point of an inkling2 sequence: the token history and a copy of
// every layer run's cached K/V rows and convolution histories, so that a
// later prompt starting with the same ids can go back to it and prefill only
// the rest. With decode state in video memory the checkpoint also captures
// the device's convolution histories and sliding rings.
//
//   Inkling2Checkpoint saved = TRY(save_checkpoint(model));  // after a prompt
//   ...
//   TRY(restore_checkpoint(model, saved));                    // the next prompt starts with saved.tokens
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "families/inkling2/inkling2.hpp"

namespace torvex {

struct Inkling2Checkpoint {
  std::vector<std::uint32_t> tokens;         // the history at save time
  std::vector<Inkling2RunCache> run_caches;  // copies of the host run caches
  std::vector<std::vector<float>> conv_histories;  // per run; empty when not captured
  struct SwaRows {
    std::vector<std::uint16_t> k, v;  // a sliding run's whole rings; empty for a full run
  };
  std::vector<SwaRows> swa_rows;
  std::uint64_t kv_pos = 0;
  bool captured = false;
  // The device state the capture came from: a captured checkpoint restores
  // only into that state (the full runs' rows are not saved).
  std::uint64_t state_id = 0;
};

// The model's sequence state as it is now (refused while a failed device
// step left the state unknown).
Result<Inkling2Checkpoint> save_checkpoint(Inkling2Model& model);

// The model's state becomes the checkpoint's: its history and run caches,
// the device's captured rows, and the DSpark drafter's context cut back to
// the checkpoint's length. The caller has checked that the checkpoint's
// tokens start the new prompt. A failed restore leaves the model in an
// unknown state: reset and prefill.
Result<void> restore_checkpoint(Inkling2Model& model, const Inkling2Checkpoint& checkpoint);

}  // namespace torvex

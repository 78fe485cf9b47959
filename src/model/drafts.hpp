// The companion file of --draft-model / --mtp-model at load: what it is (a
// complete external draft model, or a head companion whose tensors join the
// weights) and, after the weights are built, the configuration records it
// fills (EAGLE3 head, DFlash draft, MTP head) or the external draft model.
#pragma once

#include "base/error.hpp"

namespace torvex {

struct GgufFile;
struct Model;
struct ModelConfig;

struct DraftCompanion {
  const GgufFile* file = nullptr;  // the companion, when given
  bool external = false;           // a complete model of its own
  // The companion as the weights loader takes it: null for an external model.
  const GgufFile* head() const { return external ? nullptr : file; }
};

// Drops the target's own MTP head when a DFlash draft is given (with a
// note), then classifies the companion.
DraftCompanion classify_companion(ModelConfig& config, const GgufFile* companion);

// Loads the external draft model, or fills `eagle3` / `dflash` / `n_nextn`
// of the configuration from a head companion. Errors: "standalone draft model
// vocab ({}) != target vocab ({})", the DFlash key names, "bad dflash target
// layer", "1-indexed dflash target layer 0", "dflash target_layer_ids out of
// range for {} layers: {}", the EAGLE3 tensor lookups, "bad eagle3 extract
// layer", "eagle3 extract layer {} out of range for {} layers", "d2t len {}
// != draft_vocab {}", "unsupported EAGLE3 d2t tensor type {}", "d2t tensor
// has no dimensions", "d2t maps draft token {} to {}, outside the vocabulary
// of {}".
Result<void> attach_draft(Model& model, const DraftCompanion& companion);

}  // namespace torvex

// The settings records of draft heads that a model configuration can carry.
// The configuration reader always leaves them absent; the draft-model code
// defines their fields and fills them in when it attaches a draft head.
#pragma once

namespace torvex {

// Settings of an EAGLE3 draft head.
struct Eagle3Config {
  bool operator==(const Eagle3Config&) const = default;
};

// Settings of a DFlash draft model.
struct DFlashConfig {
  bool operator==(const DFlashConfig&) const = default;
};

}  // namespace torvex

/*
 * Hands out a run default backed by a static table, which outlives the call.
 */
#include "family_ops/env.hpp"

namespace torvex {

RunSwitchDefaults set_default_ds_gpu() {
  static constexpr SwitchDefault kGpu[] = {{"TORVEX_DS_GPU", "1"}};
  return RunSwitchDefaults(kGpu);
}

}  // namespace torvex

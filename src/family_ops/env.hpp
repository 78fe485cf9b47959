// The family engines' switch defaults for a run.
//
//   RunSwitchDefaults gpu = set_default_ds_gpu();   // held for the run
#pragma once

#include "base/run_env.hpp"

namespace torvex {

// TORVEX_DS_GPU is "1" for as long as the result is held, unless the run's
// own settings or the environment set it; the process environment is never
// written.
RunSwitchDefaults set_default_ds_gpu();

}  // namespace torvex

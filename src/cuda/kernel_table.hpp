// The kernel table of a CUDA device: every kernel of the loaded module by
// name, with the dynamic shared-memory opt-ins and, below compute capability
// 8.0, the preferred carveout.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "cuda/driver.hpp"

namespace torvex::cuda {

enum class CarveoutMode { Off, Policy, Min };
// TORVEX_SMEM_CARVEOUT: "policy" or "min" after trimming; anything else off.
CarveoutMode carveout_mode();

// A loaded module; unloaded when the last holder goes.
struct LoadedModule {
  const Driver* driver = nullptr;
  CUmodule module = nullptr;
  ~LoadedModule();
};

struct KernelEntry {
  CUfunction function = nullptr;
  std::shared_ptr<LoadedModule> module;
};
using KernelTable = std::unordered_map<std::string, KernelEntry>;

struct KernelTableSettings {
  int major = 8;
  bool turing = false;  // compute capability 7.5 to 7.9
  int optin = 49152;    // opt-in shared memory per block
  CarveoutMode carveout = CarveoutMode::Off;
};

// Fetches every named kernel and sets its attributes. Returns the table and
// appends the shared-memory summary lines (one per pattern met) to `lines`.
Result<KernelTable> build_kernel_table(const Driver& d, const std::shared_ptr<LoadedModule>& module,
                                       const std::vector<std::string>& names, const KernelTableSettings& settings,
                                       std::vector<std::string>& lines);

}  // namespace torvex::cuda

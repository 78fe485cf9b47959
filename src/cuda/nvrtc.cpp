/*
 * Finds a usable NVRTC by trying file names and paths in order until one loads and yields its
 * eight entry points. The first success is kept for the life of the process, and so is a failed
 * search. The error text builds the candidate list afresh, so it reflects the environment at the
 * time of the call.
 */
#include "cuda/nvrtc.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/core.h>

#include "base/run_env.hpp"
#include "cuda/library.hpp"

namespace torvex::cuda {

namespace {

namespace fs = std::filesystem;

// NVRTC opens its builtins library itself while compiling and may not find it when NVRTC was
// loaded from a folder off the search path. A bare name or relative path gives no folder to scan.
// The handles are dropped, so these libraries stay loaded even if the candidate is rejected later.
void load_builtins_beside(const std::string& candidate) {
  const fs::path folder = fs::path(candidate).parent_path();
  if (folder.empty() || !folder.is_absolute()) return;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("nvrtc-builtins") || name.starts_with("libnvrtc-builtins")) (void)load_library(it->path().string());
  }
}

}  // namespace

std::vector<std::string> find_nvrtc() {
  if (auto v = run_switch("TORVEX_NVRTC")) return {*v};
  std::vector<std::string> out = {
      "nvrtc.dll",         "nvrtc64.dll",       "nvrtc64_13.dll",    "nvrtc64_131.dll",   "nvrtc64_131_0.dll",
      "nvrtc64_130_1.dll", "nvrtc64_10.dll",    "nvrtc64_11.dll",    "nvrtc64_12.dll",    "nvrtc64_130_0.dll",
      "nvrtc64_9.dll",     "nvrtc.dll.13",      "nvrtc.dll.12",      "nvrtc.dll.11",      "nvrtc.dll.10",
      "nvrtc.dll.9",       "nvrtc.dll.1",       "nvrtc64_130_0.dll", "nvrtc64_120_0.dll",
      // The Linux names of the same library.
      "libnvrtc.so.13",    "libnvrtc.so.12",    "libnvrtc.so"};
  for (const char* root_var : {"CUDA_PATH", "CUDA_HOME"}) {
    auto root = run_switch(root_var);
    if (!root) continue;
    const fs::path r(*root);
    for (const char* sub : {"bin", "bin/x64"})
      for (const char* file : {"nvrtc64_130_0.dll", "nvrtc64_120_0.dll"}) out.push_back((r / sub / file).string());
    for (const char* sub : {"lib64", "lib"})
      for (const char* file : {"libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so"})
        out.push_back((r / sub / file).string());
  }
  return out;
}

std::optional<NvrtcLibrary> try_load_nvrtc(const std::string& candidate) {
  auto lib = load_library(candidate);
  if (!lib) return std::nullopt;
  load_builtins_beside(candidate);
  NvrtcLibrary t;
  t.library = *lib;
  bool ok = true;
  // The pointer type comes from the field it fills, so the field's declared signature must match
  // the library's function. After the first missing symbol the remaining lookups are skipped.
  auto get = [&](const char* name, auto& slot) {
    if (!ok) return;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library_symbol(t.library, name));
    ok = slot != nullptr;
  };
  get("nvrtcVersion", t.nvrtcVersion);
  get("nvrtcCreateProgram", t.nvrtcCreateProgram);
  get("nvrtcCompileProgram", t.nvrtcCompileProgram);
  get("nvrtcGetProgramLogSize", t.nvrtcGetProgramLogSize);
  get("nvrtcGetProgramLog", t.nvrtcGetProgramLog);
  get("nvrtcGetCUBINSize", t.nvrtcGetCUBINSize);
  get("nvrtcGetCUBIN", t.nvrtcGetCUBIN);
  get("nvrtcDestroyProgram", t.nvrtcDestroyProgram);
  if (!ok) {
    free_library(t.library);
    return std::nullopt;
  }
  return t;
}

const NvrtcLibrary* load_nvrtc() {
  // The initialiser runs once, so a null result is final and a later change of TORVEX_NVRTC has no
  // effect. The table is never deleted, which keeps its function pointers usable until the process
  // ends.
  static const NvrtcLibrary* table = [] () -> const NvrtcLibrary* {
    for (const std::string& c : find_nvrtc())
      if (auto t = try_load_nvrtc(c)) return new NvrtcLibrary(*t);
    return nullptr;
  }();
  return table;
}

Error nvrtc_missing_error() {
  std::string tried;
  for (const std::string& c : find_nvrtc()) {
    const fs::path p(c);
    std::error_code ec;
    // Bare names have no parent path and are listed. With CUDA_PATH set but no bin/x64 below it,
    // the two paths there are left out. The error code form keeps a failing folder test from
    // throwing.
    if (p.has_parent_path() && !fs::is_directory(p.parent_path(), ec)) continue;
    if (!tried.empty()) tried += ", ";
    tried += p.string();
  }
  return Error(fmt::format(
      "the CUDA NVRTC library is not installed or not on the library path (tried: {}); install the CUDA toolkit or "
      "its NVRTC package (12.x for sm_70: 13.x dropped Volta support), or set TORVEX_NVRTC to the library file",
      tried));
}

}  // namespace torvex::cuda

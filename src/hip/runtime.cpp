/*
 * Finds the HIP runtime and hipRTC libraries while the program runs and fills a table of function
 * pointers from each. A search walks a candidate list, loads each file, resolves the entry points
 * and takes the first library that has them all; the reasons for the rejected ones form the
 * failure text. The runtime is searched again on each load_hip_api call, while the hipRTC outcome
 * is kept. The remaining functions turn status codes into text or errors and list the folders that
 * hold the HIP headers.
 */
#include "hip/runtime.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "backend/library.hpp"
#include "base/run_env.hpp"
#include "base/utf8.hpp"

namespace torvex::hip {

namespace {

constexpr const char* kLibraryFolders[] = {"/opt/rocm/lib", "/opt/rocm/core-10.1/lib", "/usr/lib/x86_64-linux-gnu",
                                           "/usr/local/lib"};

std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) out += ", ";
    out += notes[i];
  }
  return out;
}

// F is deduced from the slot, so the symbol is cast to the type declared in the entry table. A
// missing symbol leaves the slot null.
template <class F>
bool resolve(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(library_symbol(library, name));
  return slot != nullptr;
}

// The first candidate with every runtime entry point, or the notes of why
// each was passed over.
Result<std::shared_ptr<const HipApi>> search_hip_api() {
  const auto candidates = library_candidates(run_switch("TORVEX_HIP"), hip_runtime_names());
  std::vector<std::string> notes;
  for (const std::string& path : candidates) {
    auto lib = load_library(path);
    if (!lib) {
      notes.push_back(fmt::format("{}: not loadable", path));
      continue;
    }
    auto api = std::make_shared<HipApi>();
    api->library = *lib;
    api->path = path;
    bool ok = true;
// Once one symbol is missing, && skips the remaining lookups and their slots keep their null
// initialisers.
#define TORVEX_HIP_RESOLVE(name, ...) ok = ok && resolve(api->library, #name, api->name);
    TORVEX_HIP_ENTRIES(TORVEX_HIP_RESOLVE)
#undef TORVEX_HIP_RESOLVE
    if (!ok) {
      // The pointers resolved so far lead into this library, so the table is dropped with it and
      // the next candidate starts with a new one.
      free_library(*lib);
      notes.push_back(fmt::format("{}: missing symbols", path));
      continue;
    }
    return std::shared_ptr<const HipApi>(std::move(api));
  }
  return fail(Error(fmt::format("no HIP runtime: {}", join_notes(notes))).context("HIP init", ErrorKind::BackendInit));
}

// Either api is set and failure is empty, or api is null and failure says why.
struct HiprtcSlot {
  std::unique_ptr<HiprtcApi> api;
  std::string failure;
};

HiprtcSlot search_hiprtc() {
  const auto candidates = library_candidates(run_switch("TORVEX_HIPRTC"), hiprtc_names());
  std::vector<std::string> notes;
  for (const std::string& path : candidates) {
    auto lib = load_library(path);
    if (!lib) {
      notes.push_back(fmt::format("{}: not loadable ({})", path, lib.error().message()));
      continue;
    }
    auto api = std::make_unique<HiprtcApi>();
    api->library = *lib;
    api->path = path;
    // Holds the first absent name and stops further lookups, so the note names one symbol even if
    // several are missing.
    const char* missing = nullptr;
#define TORVEX_HIPRTC_RESOLVE(name, ...) \
  if (!missing && !resolve(api->library, #name, api->name)) missing = #name;
    TORVEX_HIPRTC_ENTRIES(TORVEX_HIPRTC_RESOLVE)
#undef TORVEX_HIPRTC_RESOLVE
    if (missing) {
      free_library(*lib);
      notes.push_back(fmt::format("{}: no {}", path, missing));
      continue;
    }
    return HiprtcSlot{std::move(api), {}};
  }
  return HiprtcSlot{nullptr, fmt::format("no hiprtc: {}", join_notes(notes))};
}

}  // namespace

// Debian's ROCm packages ship the runtime as libamdhip64.so.5 only, and that
// library also exports the hipRTC entry points (there is no libhiprtc there).
const std::vector<std::string>& hip_runtime_names() {
  // The order is a preference, as the search ends at the first usable file: the unversioned name,
  // then 7 down to 5.
  static const std::vector<std::string> names = {"libamdhip64.so", "libamdhip64.so.7", "libamdhip64.so.6",
                                                 "libamdhip64.so.5"};
  return names;
}

const std::vector<std::string>& hiprtc_names() {
  static const std::vector<std::string> names = {"libhiprtc.so", "libhiprtc.so.7", "libhiprtc.so.6",
                                                 "libamdhip64.so.5"};
  return names;
}

std::vector<std::string> library_candidates(const std::optional<std::string>& override_path,
                                            const std::vector<std::string>& names) {
  // An override has no fallback: if that one file fails, the whole search fails.
  if (override_path) return {*override_path};
  // Four names and four folders make 20 candidates: the 4 bare names, then 4 for each folder.
  std::vector<std::string> out(names);
  for (const char* folder : kLibraryFolders)
    for (const std::string& name : names) out.push_back((std::filesystem::path(folder) / name).string());
  return out;
}

Result<std::shared_ptr<const HipApi>> load_hip_api() { return search_hip_api(); }

// The static's initialisation runs once even if several threads make the first call together. The
// slot owns the returned table, so callers must not delete it. failure may be null and is written
// only when there is no library.
const HiprtcApi* hiprtc(std::string* failure) {
  // Loaded once for the process; a failure is not retried.
  static const HiprtcSlot slot = search_hiprtc();
  if (!slot.api && failure) *failure = slot.failure;
  return slot.api.get();
}

std::string hip_error_text(const HipApi& api, hipError_t status) {
  // The numeric text covers both a null entry point and a null answer from the runtime.
  const char* text = api.hipGetErrorString ? api.hipGetErrorString(status) : nullptr;
  if (!text) return fmt::format("hip error {}", status);
  return utf8_sanitize(text);
}

std::string hiprtc_error_text(const HiprtcApi& api, int status) {
  const char* text = api.hiprtcGetErrorString ? api.hiprtcGetErrorString(status) : nullptr;
  if (!text) return fmt::format("hiprtc error {}", status);
  return utf8_sanitize(text);
}

Result<void> hip_check(const HipApi& api, hipError_t status, std::string_view what) {
  if (status == 0) return {};
  return fail("{}: {}", what, hip_error_text(api, status));
}

std::vector<std::string> hip_include_dirs(std::string_view hiprtc_path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  for (const char* var : {"ROCM_PATH", "HIP_PATH"})
    if (auto v = run_switch(var)) candidates.push_back(fs::path(*v) / "include");
  // parent_path drops the file name, so /opt/rocm/lib/libhiprtc.so gives /opt/rocm/lib/../include.
  candidates.push_back(fs::path(hiprtc_path).parent_path() / "../include");
  for (const char* dir : {"/opt/rocm/include", "/usr/include", "/usr/local/include"}) candidates.emplace_back(dir);
  std::vector<std::string> out;
  for (const fs::path& dir : candidates) {
    std::error_code ec;
    // With the error_code overload a folder that cannot be examined counts as absent instead of
    // throwing. Duplicates are kept: ROCM_PATH set to /opt/rocm can list /opt/rocm/include twice.
    if (fs::exists(dir / "hip" / "hip_runtime.h", ec)) out.push_back(dir.string());
  }
  return out;
}

}  // namespace torvex::hip

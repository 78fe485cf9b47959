// The device suites skip where their tool is missing. This check fails
// where a tool is installed on the machine but the suites would still skip:
// lavapipe's manifest on disk but no Vulkan device opening through it,
// NVRTC or hipRTC files in their usual folders but the loader not finding
// them. Presence is read off the file system here, apart from the loaders.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "backend_factory/factory.hpp"
#include "cuda/nvrtc.hpp"
#include "hip/runtime.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;

// Regular files in the folders whose names start with one of the prefixes.
std::vector<std::string> files_named(const std::vector<std::string>& folders,
                                     const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      for (const std::string& p : prefixes)
        if (name.starts_with(p) && it->is_regular_file(ec)) out.push_back(it->path().string());
    }
  }
  return out;
}

std::vector<std::string> cuda_folders() {
  std::vector<std::string> out = {"/usr/lib/x86_64-linux-gnu", "/usr/local/cuda/lib64",
                                  "/usr/local/cuda/targets/x86_64-linux/lib"};
  std::error_code ec;
  for (fs::directory_iterator it("/usr/local", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("cuda-")) out.push_back((it->path() / "lib64").string());
  return out;
}

TEST(DeviceSuites, RunWhereLavapipeIsInstalled) {
  const auto manifests = files_named({"/usr/share/vulkan/icd.d", "/etc/vulkan/icd.d", "/usr/local/share/vulkan/icd.d"},
                                     {"lvp_icd"});
  if (manifests.empty()) GTEST_SKIP() << "lavapipe is not installed (mesa-vulkan-drivers)";
  ASSERT_STRNE(TORVEX_LVP_ICD, "") << "lavapipe is installed (" << manifests.front()
                                   << ") but the build found no usable manifest: the Vulkan suites would skip";
  auto b = open_backend("vulkan", 0);
  ASSERT_TRUE(b.has_value()) << "lavapipe is installed (" << TORVEX_LVP_ICD
                             << ") but no Vulkan device opens through it, so the Vulkan suites would skip: "
                             << b.error().full();
}

TEST(DeviceSuites, RunWhereNvrtcIsInstalled) {
  const auto files = files_named(cuda_folders(), {"libnvrtc.so"});
  if (files.empty()) GTEST_SKIP() << "NVRTC is not installed";
  EXPECT_NE(cuda::load_nvrtc(), nullptr) << "NVRTC is installed (" << files.front()
                                         << ") but the loader does not find it, so the NVRTC suites would skip: "
                                         << cuda::nvrtc_missing_error().full()
                                         << "; add its folder to the library path or set CUDA_PATH";
}

TEST(DeviceSuites, RunWhereHiprtcIsInstalled) {
  const auto files = files_named({"/opt/rocm/lib", "/usr/lib/x86_64-linux-gnu", "/usr/local/lib"},
                                 {"libhiprtc.so", "libamdhip64.so.5"});
  if (files.empty()) GTEST_SKIP() << "hipRTC is not installed";
  std::string failure;
  EXPECT_NE(hip::hiprtc(&failure), nullptr) << "hipRTC is installed (" << files.front()
                                            << ") but the loader does not find it, so the hipRTC suites would skip: "
                                            << failure;
}

}  // namespace
}  // namespace torvex

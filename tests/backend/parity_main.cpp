// backend_parity: runs the parity harness against a back end of this
// machine and prints one line per case.
//
//   backend_parity [--backend cuda|cuda-host|cuda-host-sm75|hip-host|vulkan|hip|host] [--device N] [--op NAME] [--shape PREFIX,...]
//
// "host" checks the host reference against itself; "cuda-host" runs the CUDA
// back end's launchers on the host execution of its kernel text, "cuda-host-sm75"
// on its TU11x build (with TORVEX_LLAMA_NUMERICS set), "hip-host" the HIP back
// end's launchers on the host execution of its unit; --op keeps the cases of
// one operation and --shape those whose shape starts with one of the PREFIXes (a weight
// type, "Q4_K 6x256 ..."), so one device's cases can run as separate tests. The exit status is 1
// when a case fails and 2 when the back end does not open.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "backend/parity.hpp"
#include "backend_factory/factory.hpp"
#include "host/hip_host.hpp"
#include "host/host_gpu.hpp"

int main(int argc, char** argv) {
  using namespace torvex;
  std::string name = "host", only, shape;
  unsigned device = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--backend") name = argv[i + 1];
    else if (key == "--device") device = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (key == "--op") only = argv[i + 1];
    else if (key == "--shape") shape = argv[i + 1];
    else {
      fmt::print(stderr, "backend_parity: unknown option {} (--backend, --device, --op, --shape)\n", key);
      return 2;
    }
  }
  std::unique_ptr<Backend> be;
  if (name == "host") {
    be = std::make_unique<fixture::HostBackend>();
  } else {
    auto opened = name == "cuda-host"        ? cuda::host::open_cuda_host()
                  : name == "cuda-host-sm75" ? cuda::host::open_cuda_host(cuda::host::HostTarget::Sm75)
                  : name == "hip-host"       ? cuda::host::open_hip_host()
                                             : open_backend(name, device);
    if (!opened) {
      fmt::print(stderr, "backend_parity: {:#}\n", opened.error());
      return 2;
    }
    be = std::move(*opened);
  }
  fixture::HostBackend reference(parity::reference_profile(be->name()));
  auto cases = parity::parity_cases();
  if (!only.empty()) std::erase_if(cases, [&](const parity::Case& c) { return c.op != only; });
  if (!shape.empty()) {
    std::vector<std::string> prefixes;
    for (std::size_t at = 0; at <= shape.size();) {
      const std::size_t comma = std::min(shape.find(',', at), shape.size());
      prefixes.push_back(shape.substr(at, comma - at) + " ");
      at = comma + 1;
    }
    std::erase_if(cases, [&](const parity::Case& c) {
      return std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return c.shape.starts_with(p); });
    });
  }
  int failed = 0, refused = 0;
  for (const auto& line : parity::run_parity(*be, reference, cases)) {
    fmt::print("{}\n", parity::format_line(line));
    failed += line.verdict == parity::Verdict::Fail;
    refused += line.verdict == parity::Verdict::Refused;
  }
  fmt::print("{} cases on {} ({}): {} failed, {} refused as specified\n", cases.size(), be->name(), be->device_name(),
             failed, refused);
  return failed ? 1 : 0;
}

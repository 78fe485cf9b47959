// backend_parity: runs the parity harness against a back end of this
// machine and prints one line per case.
//
//   backend_parity [--backend cuda|vulkan|hip|host] [--device N] [--op NAME]
//
// "host" checks the host reference against itself. The exit status is 1
// when a case fails and 2 when the back end does not open.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/core.h>

#include "backend/parity.hpp"
#include "backend_factory/factory.hpp"

int main(int argc, char** argv) {
  using namespace torvex;
  std::string name = "host", only;
  unsigned device = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--backend") name = argv[i + 1];
    else if (key == "--device") device = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (key == "--op") only = argv[i + 1];
    else {
      fmt::print(stderr, "backend_parity: unknown option {} (--backend, --device, --op)\n", key);
      return 2;
    }
  }
  std::unique_ptr<Backend> be;
  if (name == "host") {
    be = std::make_unique<fixture::HostBackend>();
  } else {
    auto opened = open_backend(name, device);
    if (!opened) {
      fmt::print(stderr, "backend_parity: {:#}\n", opened.error());
      return 2;
    }
    be = std::move(*opened);
  }
  fixture::HostBackend reference(parity::reference_profile(be->name()));
  auto cases = parity::parity_cases();
  if (!only.empty()) std::erase_if(cases, [&](const parity::Case& c) { return c.op != only; });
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

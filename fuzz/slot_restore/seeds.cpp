// Writes the seed corpus of the slot-restore fuzz target: slot files saved
// by the project's own writer from the shared double, one of another model,
// and one with a byte past its end. Usage: fuzz_slot_restore-seeds <folder>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/platform.hpp"
#include "seed_writer.hpp"
#include "slot_restore/state.hpp"

using namespace torvex;

int main(int argc, char** argv) {
  const char* folder = seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  int n = 0;
  auto save = [&](fixture::HostGpuState& gpu) {
    const std::string path = fmt::format("{}/seed-{}.bin", folder, n++);
    auto r = gpu.save_slot_to_file(0, path);
    if (!r) std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error().full().c_str());
    return r.has_value();
  };
  fixture::HostGpuState gpu = seeds::slot_model();
  gpu.fill_sequence({5, 6, 7, 8}, 3);
  if (!save(gpu)) return 1;
  gpu.fill_sequence({299}, 200);
  if (!save(gpu)) return 1;
  fixture::HostGpuState other = seeds::slot_model();
  other.model_id.arch = "llama";
  other.fill_sequence({1, 2}, 1);
  if (!save(other)) return 1;
  const std::string last = fmt::format("{}/seed-{}.bin", folder, n - 2);
  auto bytes = read_file(last);
  if (!bytes || !seeds::write_seed_file(fmt::format("{}/seed-{}.bin", folder, n++), *bytes + "x")) return 1;
  return 0;
}

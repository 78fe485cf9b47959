// Writes the seed corpus of the calibration fuzz target: calibration files
// as calibrate writes them, with a split for two devices, and unusable ones.
// Usage: fuzz_calibration-seeds <folder>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "seed_writer.hpp"

int main(int argc, char** argv) {
  const char* folder = torvex::seeds::corpus_folder(argc, argv);
  if (!folder) return 2;
  const std::vector<std::string> seeds = {
      R"({"chunk": 512, "threads": 8, "short": 32, "mtp": 2, "aux": "draft.gguf", "gpu": "GPU A", "bytes": 123456,
          "split": {"devices": [0, 1], "gpus": ["GPU A", "GPU B"], "layers": [0.6, 0.4]}})",
      R"({"chunk": 18446744073709551615, "threads": -1, "short": "32", "split": {"devices": [0, 1],
          "gpus": ["GPU A", "GPU B"], "layers": [1, 0, -2]}})",
      "null",
      "[1, 2]",
      "{\"chunk\": 1e400}",
  };
  for (std::size_t i = 0; i < seeds.size(); ++i)
    if (!torvex::seeds::write_seed_file(fmt::format("{}/seed{}", folder, i), seeds[i])) return 1;
  return 0;
}

// Feeds arbitrary bytes to the calibration file reader and the readers of
// its values. Any of them may find nothing, but never crash; a calibrated
// split gives one positive share per device.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "calibration/calibration_file.hpp"
#include "input_file.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto cal = read_calibration_file(seeds::input_file(data, size));
  if (!cal) return 0;
  for (const char* key : {"chunk", "threads", "short", "mtp", "bytes"}) (void)calibration_count(*cal, key);
  for (const char* key : {"gpu", "aux"}) (void)calibration_text(*cal, key);
  static const std::vector<std::uint64_t> devices = {0, 1};
  static const std::vector<std::string> gpus = {"GPU A", "GPU B"};
  if (auto split = calibrated_split(*cal, devices, gpus, 2)) {
    if (split->size() != 2) std::abort();
    for (double share : *split)
      if (!(share > 0)) std::abort();
  }
  return 0;
}

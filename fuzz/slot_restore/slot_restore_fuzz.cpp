// Feeds arbitrary bytes to the slot restore and to the warm start of the
// prompt cache, past the file reader: the entry goes into the slot's buffers
// or the cache, or the restore fails and leaves the slot empty. Restored
// tokens are the slot's, within the context and the vocabulary.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "input_file.hpp"
#include "saved_state/slot_files.hpp"
#include "slot_restore/state.hpp"

using namespace torvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = seeds::input_file(data, size);
  fixture::HostGpuState gpu = seeds::slot_model();
  gpu.fill_sequence({1, 2, 3}, 9);
  auto restored = load_slot_file(gpu, 1, path, 77);
  const auto& slot = gpu.slot(1).tokens;
  if (restored) {
    if (*restored == 0 || *restored > 32 || slot.size() != *restored || gpu.owner_tag != 77) std::abort();
    for (std::uint32_t t : slot)
      if (t >= 300) std::abort();
  } else if (!slot.empty()) {
    std::abort();
  }
  fixture::HostGpuState warm = seeds::slot_model();
  if (auto opened = open_prompt_cache(warm, path); opened) {
    for (const PromptCacheEntry& e : warm.prompt_cache().entries)
      if (e.tokens.empty() || e.tokens.size() > 32 || e.parts.size() != 2) std::abort();
  } else if (!warm.prompt_cache().entries.empty()) {
    std::abort();
  }
  return 0;
}

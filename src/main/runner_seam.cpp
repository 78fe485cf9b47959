#include "main/runner_seam.hpp"

namespace torvex {

Result<std::unique_ptr<CommandModel>> open_generic_model(const Engine&, const GgufFile&) {
  return fail("the CPU model of the main architecture is not part of this build yet");
}

}  // namespace torvex

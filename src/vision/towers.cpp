#include "vision/towers.hpp"

namespace torvex {

Result<std::vector<std::vector<float>>> gemma4_vision_tower(const VisionProjector&, const PreparedImage&) {
  return fail("the gemma4v vision tower is not part of this build yet");
}

Result<std::vector<std::vector<float>>> inkling2v_tower(const VisionProjector&, const PreparedImage&) {
  return fail("the inkling2v vision tower is not part of this build yet");
}

}  // namespace torvex

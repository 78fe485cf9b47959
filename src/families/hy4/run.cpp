#include <fmt/format.h>

#include "base/stdout.hpp"
#include "families/hy4/hy4.hpp"

namespace torvex {

// The layer count is the blocks this engine runs and checked (a file's
// prediction blocks at the end are not among them).
Result<void> hy4_check(const cli::Check& /*command*/, const GgufFile& file) {
  const Hy4Model model = TRY(hy4_load_model(file));
  TRY(write_stdout(fmt::format("check: hy_v4_flash ok: {} layers, {} experts ({} used), {} tensors, every tensor of the forward is present\n",
             model.hparams.layer_count, model.hparams.expert_count, model.hparams.expert_used_count,
             file.tensors.size())));
  return {};
}

}  // namespace torvex

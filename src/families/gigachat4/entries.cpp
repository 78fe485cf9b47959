#include "families/gigachat4/entries.hpp"

#include <fmt/format.h>

#include "base/stdout.hpp"
#include "families/gigachat4/model.hpp"

namespace torvex {

Result<void> zodudozu4_check(const cli::Check& /*command*/, const GgufFile& file) {
  const Zodudozu4Model model = TRY(zodudozu4_load_model(file, {}));
  const Zodudozu4Hparams& h = model.hparams;
  TRY(write_stdout(fmt::format("check: zodudozu4 ok: {} layers, {} experts ({} used), {} tensors, every tensor of the forward is present\n",
             h.n_layers, h.n_expert, h.n_expert_used, file.tensors.size())));
  return {};
}

}  // namespace torvex

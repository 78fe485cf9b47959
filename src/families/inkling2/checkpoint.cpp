#include "families/inkling2/checkpoint.hpp"

namespace torvex {

Result<Inkling2Checkpoint> save_checkpoint(const Inkling2Model& model) {
  return Inkling2Checkpoint{model.tokens, model.run_caches};
}

Result<void> restore_checkpoint(Inkling2Model& model, const Inkling2Checkpoint& checkpoint) {
  model.tokens = checkpoint.tokens;
  model.run_caches = checkpoint.run_caches;
  // A model whose run count changed keeps one cache per run.
  model.run_caches.resize(model.hparams.runs());
  if (model.dspark) dspark_truncate(*model.dspark, model.tokens.size());
  return {};
}

}  // namespace torvex

// The one-token road of the inkling2 host forward: every layer run of a
// token (the looped core's passes and their loop messages included) as
// phases of claimed items in one pool loop, so that the products' row
// blocks, the attention's runs of score rows and blocks of value columns,
// the controllers' sums and updates, the router's gates and the experts'
// row blocks are the items of phases that follow each other without the
// threads meeting. The member that finishes a phase's last item runs the
// serial steps of the one row that ready the next (the key and value
// convolutions, the residual mixes' candidates, norms, the routing,
// quantising a product's input); the items that finish a block of rows run
// its post convolution and residual, and the last score run of a group its
// softmax. Every
// value, cached row and history has the bits of the general passes of
// inkling2_forward_layers_cpu.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "families/inkling2/inkling2.hpp"

namespace torvex {

// Whether a token's step takes this road: no hybrid device context (the
// experts all run on the host) and no dumps or traces (the general passes
// write their intermediates).
bool inkling2_step_fits(const Inkling2Model& model);

// Every layer run of one token at position p0 from its embedded row
// `hidden`; hidden and blocks hold the stack's output (what
// inkling2_forward_layers_cpu leaves for the output head), and
// features[i] the hidden vector the token leaves layer run feature_runs[i]
// with (where asked for).
void inkling2_step_layers(Inkling2Model& model, std::vector<float>& hidden, std::vector<std::vector<float>>& blocks,
                          std::uint64_t p0, std::span<const std::uint64_t> feature_runs,
                          std::vector<std::vector<float>>& features);

}  // namespace torvex

// The zodudozu4 engine's command bodies in the family table.
#pragma once

#include "base/error.hpp"
#include "gguf/reader.hpp"
#include "term/cli.hpp"

namespace torvex {

// Loads the whole model (every tensor's presence and shape) and prints one
// summary line.
Result<void> zodudozu4_check(const cli::Check& command, const GgufFile& file);

}  // namespace torvex

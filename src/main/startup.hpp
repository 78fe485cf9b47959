// Platform steps of start-up and of the run without a subcommand.
#pragma once

namespace torvex {

// Asks the system not to throttle this process's execution speed and timer
// resolution. Linux schedules a foreground process at full speed already, so
// there it does nothing; failures are silent everywhere.
void disable_power_throttling();
// Reads one line from standard input; end of input or a read error counts
// as the line.
void wait_for_enter();

}  // namespace torvex

// The files the build names for a test or a bench: the executable, the
// source tree, fixture programs and libraries.
//
// The build passes each one as a path relative to the folder of the binary
// that uses it, so that no unit's compile names the place of the clone and the
// compile cache serves one clone's units to every other clone. `built` turns
// such a path into an absolute one again.
#pragma once

#include <string>

namespace torvex::test {

// RELATIVE resolved against the folder of the running executable.
std::string built(const char* relative);

}  // namespace torvex::test

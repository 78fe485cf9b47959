// The hip-host back end for tests: hip::HipBackend with its launchers over a
// runtime table whose device is this process, running the host build of the
// HIP unit's kernels (the shared kernel text behind the HIP prelude, with
// host stand-ins for its device facilities). Memory is host memory, streams
// run each call at once, a capture records the calls for the graph to
// replay. Never reachable from the back-end factory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "runtime.hpp"

namespace torvex::cuda::host {

// Every entry point of the HIP unit's host build (f16 caches).
const std::vector<HostEntry>& host_kernels_hip();

// The HIP back end over the host runtime table: an RDNA2-class device
// (gfx1030, wave32, 64 KiB of shared memory a block, no matrix cores).
// Refuses cache modes other than f16, which the host build does not have.
Result<std::unique_ptr<Backend>> open_hip_host();

// The last failed launch's message, for tests.
std::string last_hip_launch_error();

}  // namespace torvex::cuda::host

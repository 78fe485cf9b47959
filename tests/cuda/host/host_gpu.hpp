// The cuda-host back end for tests: cuda::Gpu with its launchers, over a
// driver table whose device is this process. Memory is host memory (device
// address = host address), streams run each call at once, and a kernel
// launch runs the host-compiled kernel text (runtime.hpp). Never reachable
// from the back-end factory.
#pragma once

#include <memory>
#include <string>

#include "backend/backend.hpp"
#include "base/error.hpp"
#include "cuda/driver.hpp"
#include "runtime.hpp"

namespace torvex::cuda::host {

// The host driver table: one device, of compute capability 8.0 unless
// open_cuda_host chose the TU11x build.
const Driver& host_driver();

// The last failed launch's message ("kernel X trapped: ..."), for tests.
std::string last_launch_error();

// The CUDA back end over the host driver, running the kernel text's build
// for `target`. The TU11x build has the reference int8 numerics compiled in:
// it opens only with TORVEX_LLAMA_NUMERICS set, so that the launchers and the
// host reference agree with it.
Result<std::unique_ptr<Backend>> open_cuda_host(HostTarget target = HostTarget::Sm80);

}  // namespace torvex::cuda::host

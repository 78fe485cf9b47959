// The host execution of the CUDA kernel text: a grid runs on the calling
// thread, block after block; a block's threads are fibers switched at
// barriers and warp operations, so __syncthreads, the *_sync warp
// intrinsics and shared memory keep their CUDA meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace torvex::cuda::host {

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

// The running thread's coordinates (valid inside a kernel only).
const Dim3& thread_idx();
const Dim3& block_idx();
const Dim3& block_dim();
const Dim3& grid_dim();

// Barrier of the block's live threads; the _count form returns how many of
// them passed a non-zero predicate.
void sync_threads();
int sync_threads_count(int predicate);

// Warp operations over the live lanes of `mask`: each lane gives a value of
// up to 64 bits and the lane it reads from (its own value when that lane is
// outside the mask or the warp); the ballot has a bit per lane with a
// non-zero value. `active` receives the live lanes of the mask.
std::uint64_t warp_shuffle(std::uint32_t mask, std::uint64_t value, int src_lane);
std::uint32_t warp_ballot(std::uint32_t mask, bool predicate, std::uint32_t* active = nullptr);
void sync_warp(std::uint32_t mask);

// A warp-collective exchange of up to kExchangeBytes per lane: every lane
// of the warp gives its bytes and gets the 32 lanes' slots (lane l at
// l * kExchangeBytes); exchange_done() ends the read (a barrier).
inline constexpr std::size_t kExchangeBytes = 64;
const std::uint8_t* warp_exchange(const void* mine, std::size_t bytes);
void exchange_done();

// Ends the launch with an error naming `what`.
[[noreturn]] void trap(const char* what);

// The block's dynamic shared memory (filled with 0xff at each block start).
void* dynamic_shared();

// A kernel of the host text: its function, a caller that unpacks the
// launch's argument pointers into its parameters, and the parameter sizes.
struct HostKernel {
  void (*fn)() = nullptr;
  void (*invoke)(void (*)(), void* const*) = nullptr;
  std::vector<std::uint32_t> param_sizes;
};

namespace detail {
template <class... P, std::size_t... I>
void invoke_with(void (*fn)(), void* const* args, std::index_sequence<I...>) {
  reinterpret_cast<void (*)(P...)>(fn)(*static_cast<P*>(args[I])...);
}
template <class... P>
void invoke(void (*fn)(), void* const* args) {
  invoke_with<P...>(fn, args, std::index_sequence_for<P...>{});
}
}  // namespace detail

template <class... P>
HostKernel entry(void (*fn)(P...)) {
  return HostKernel{reinterpret_cast<void (*)()>(fn), &detail::invoke<P...>,
                    std::vector<std::uint32_t>{static_cast<std::uint32_t>(sizeof(P))...}};
}

struct HostEntry {
  std::string name;
  HostKernel kernel;
};
// The device a host build of the kernel text stands for: compute capability
// 8.0, or a TU11x (7.5, the FMA tier with __dp4a, MMA_FMA defined) whose
// build also has LLAMA_Q8 set.
enum class HostTarget { Sm80, Sm75 };

// Every entry point of the kernel text (generated from src/gpu_kernels/kernels),
// per build: the two targets with f16 caches, and compute capability 8.0
// with the K and V cache modes (KvMode codes) of each name.
const std::vector<HostEntry>& host_kernels_sm80();
const std::vector<HostEntry>& host_kernels_sm75();
const std::vector<HostEntry>& host_kernels_kv_q8_q4();
const std::vector<HostEntry>& host_kernels_kv_q2_turbo4();
const std::vector<HostEntry>& host_kernels_kv_turbo3_turbo2();
inline const std::vector<HostEntry>& host_kernels(HostTarget target = HostTarget::Sm80) {
  return target == HostTarget::Sm75 ? host_kernels_sm75() : host_kernels_sm80();
}
// The build for a target and cache modes, or null when there is none.
const std::vector<HostEntry>* host_kernels_for(HostTarget target, int k_mode, int v_mode);
// The table a build's module falls back to for the kernels it does not hold:
// a cache-mode build holds only the kernels that read the cache modes, the
// rest are the plain compute capability 8.0 build's. Null for a whole build.
const std::vector<HostEntry>* host_kernels_beneath(const std::vector<HostEntry>* table);

// Runs a grid: every block in order, each to its end. Grids launched from
// several threads run one after another (the text's shared arrays are
// static). Fails on a trap, on a block whose threads wait on each other, or
// on a shape CUDA refuses.
Result<void> run_grid(const std::string& name, const HostKernel& kernel, Dim3 grid, Dim3 block,
                      std::uint32_t shared_bytes, void* const* args);

}  // namespace torvex::cuda::host

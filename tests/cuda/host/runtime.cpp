/*
 * Runs a grid cooperatively on one OS thread. run_grid gives each thread of a block a fiber,
 * resumes the Ready ones in index order until they wait or finish, then calls release_warps and
 * release_block to wake those whose partners have arrived. An intrinsic writes its request into
 * its own Fiber, sets a wait state, leaves through to_scheduler and reads the answer once resumed.
 * Both sides meet through the thread-local t_block and t_fiber; as only one fiber runs at a time,
 * the Block needs no locking. Two lookups at the end choose kernel tables and don't touch this
 * state.
 */
#include "runtime.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/core.h>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The feature test sits
// in an #if of its own because a preprocessor without __has_feature could not parse the call.
#define TORVEX_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVEX_HOST_ASAN 1
#endif
#endif
#ifdef TORVEX_HOST_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// Switches stacks: saves the callee-saved registers and the floating-point
// control words on the current stack, stores its pointer in *save and
// continues on the stack `next` (System V x86-64).
extern "C" void torvex_fiber_switch(void** save, void* next);
// `save` arrives in rdi and `next` in rsi. The final ret takes its address from the new stack, so
// a switched-out fiber continues after its own call and a new one enters fiber_main. The push
// order and the 8 bytes of control words are a layout that prepare builds by hand: change both
// together.
asm(R"(
  .text
  .globl torvex_fiber_switch
  .type torvex_fiber_switch, @function
torvex_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size torvex_fiber_switch, .-torvex_fiber_switch
  .section .note.GNU-stack,"",@progbits
  .text
)");

namespace torvex::cuda::host {

namespace {

#ifdef TORVEX_HOST_ASAN
constexpr std::size_t kStackBytes = 512 * 1024;
#else
// Even a block of 1024 threads maps only 128 MiB of stacks, and pages take memory when first
// touched.
constexpr std::size_t kStackBytes = 128 * 1024;
#endif

// A running fiber sets its own wait state or Done before it switches away; only the release
// functions turn a wait back into Ready.
enum class State { Ready, WaitBlock, WaitWarp, Done };

// One fiber stack: a guard page below kStackBytes of stack, mapped once and
// reused by later blocks on this thread.
struct Stack {
  void* base = nullptr;
  std::size_t guard = 0;
  Stack() {
    guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // The guard page lies at the low end because x86-64 stacks grow downwards: an overflow faults
    // there instead of overwriting a neighbouring mapping.
    base = ::mmap(nullptr, guard + kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                  -1, 0);
    // A null base is how run_grid learns of the failure; the destructor then has nothing to unmap.
    if (base == MAP_FAILED) base = nullptr;
    else ::mprotect(base, guard, PROT_NONE);
  }
  ~Stack() {
    if (base) ::munmap(base, guard + kStackBytes);
  }
  // The destructor unmaps the memory, so a copy would unmap it twice.
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  void* bottom() const { return static_cast<char*>(base) + guard; }
  // Under AddressSanitizer: from here to the top the shadow may still hold
  // the redzones of frames that never returned. A fiber that finished left
  // only its last few frames; one abandoned in a failed grid, any depth.
  // Unpoisoning just that part keeps a block's start from clearing the
  // shadow of every thread's whole stack.
  char* dirty_from = nullptr;  // none: a fresh mapping's shadow is clear
};

struct Fiber {
  void* sp = nullptr;  // the saved stack pointer while switched out
  Stack* stack = nullptr;
  State state = State::Ready;
  Dim3 tid;
  unsigned linear = 0;
  // The pending warp operation and its answer.
  std::uint32_t mask = 0;
  // Stays untouched while the fiber waits, since other lanes of the warp read it in release_warps.
  std::uint64_t value = 0;
  int src = 0;
  std::uint64_t result = 0;
  std::uint32_t ballot = 0, active = 0;
  int predicate = 0;
  void* fake_stack = nullptr;
};

struct Block {
  const HostKernel* kernel = nullptr;
  void* const* args = nullptr;
  Dim3 bid, bdim, gdim;
  std::vector<Fiber> fibers;
  // Counts fibers that have not returned from the kernel; the block ends at zero.
  unsigned alive = 0;
  int count_result = 0;
  std::vector<std::uint8_t> exchange;
  std::vector<std::uint8_t> dynamic;
  bool trapped = false;
  std::string trap_message;
  void* sched_sp = nullptr;
  void* sched_fake = nullptr;
  const void* sched_bottom = nullptr;
  std::size_t sched_size = 0;
};

// Non-null exactly while this thread is inside a grid, which is also how run_grid detects a nested
// launch.
thread_local Block* t_block = nullptr;
thread_local Fiber* t_fiber = nullptr;
// Stack i serves thread i of each block. The list only grows, to the largest block this thread has
// launched, and is unmapped when the thread exits.
thread_local std::vector<std::unique_ptr<Stack>> t_stacks;

// Leaves the running fiber for the scheduler; `final` when it never resumes.
void to_scheduler(bool final) {
  Block& b = *t_block;
  Fiber& f = *t_fiber;
#ifdef TORVEX_HOST_ASAN
  // A null save slot tells AddressSanitizer that the fiber is finished, so its fake stack can be
  // freed.
  __sanitizer_start_switch_fiber(final ? nullptr : &f.fake_stack, b.sched_bottom, b.sched_size);
#endif
  torvex_fiber_switch(&f.sp, b.sched_sp);
#ifdef TORVEX_HOST_ASAN
  __sanitizer_finish_switch_fiber(f.fake_stack, &b.sched_bottom, &b.sched_size);
#endif
  (void)final;
}

void fiber_main() {
  Block& b = *t_block;
#ifdef TORVEX_HOST_ASAN
  // A first entry has no fake stack to restore. The call also reports the scheduler's stack
  // bounds, which to_scheduler needs for the way back.
  __sanitizer_finish_switch_fiber(nullptr, &b.sched_bottom, &b.sched_size);
#endif
  b.kernel->invoke(b.kernel->fn, b.args);
  t_fiber->state = State::Done;
#ifdef TORVEX_HOST_ASAN
  // What stays poisoned: this frame and the few below it that switch away.
  t_fiber->stack->dirty_from = static_cast<char*>(__builtin_frame_address(0)) - 4096;
#endif
  --b.alive;
  to_scheduler(true);
  // There is no return address beneath this function, so falling off its end would jump to address
  // 0.
  std::abort();  // never resumed
}

void resume(Block& b, Fiber& f) {
  t_fiber = &f;
#ifdef TORVEX_HOST_ASAN
  __sanitizer_start_switch_fiber(&b.sched_fake, f.stack->bottom(), kStackBytes);
#endif
  torvex_fiber_switch(&b.sched_sp, f.sp);
#ifdef TORVEX_HOST_ASAN
  __sanitizer_finish_switch_fiber(b.sched_fake, nullptr, nullptr);
#endif
  t_fiber = nullptr;
}

// A fresh stack for the fiber: the frame torvex_fiber_switch pops (control
// words, six registers) and fiber_main as its return address, entered with
// the stack aligned as after a call.
void prepare(Fiber& f) {
#ifdef TORVEX_HOST_ASAN
  char* const stack_top = static_cast<char*>(f.stack->bottom()) + kStackBytes;
  if (char* from = f.stack->dirty_from) {
    from = std::max(from, static_cast<char*>(f.stack->bottom()));
    if (from < stack_top) __asan_unpoison_memory_region(from, static_cast<std::size_t>(stack_top - from));
    f.stack->dirty_from = nullptr;
  }
#endif
  auto top = reinterpret_cast<std::uintptr_t>(f.stack->bottom()) + kStackBytes;
  // From an aligned top T, fiber_main's address goes to T-16 and ret leaves rsp at T-8, which is 8
  // modulo 16 as the ABI expects at a function's entry. With six registers and the control words,
  // the saved pointer starts at T-72.
  top &= ~std::uintptr_t{15};
  auto* slot = reinterpret_cast<std::uint64_t*>(top);
  *--slot = 0;                                            // fiber_main's return address: none
  *--slot = reinterpret_cast<std::uintptr_t>(&fiber_main);  // 16-byte aligned
  for (int i = 0; i < 6; ++i) *--slot = 0;                // rbp rbx r12 r13 r14 r15
  // The new fiber inherits the scheduler's current floating-point modes. A zero MXCSR would unmask
  // the SSE exceptions, and an inexact result could then raise a signal. MXCSR takes the low four
  // bytes of the slot and the x87 word starts at byte 4, where the switch loads them.
  std::uint32_t mxcsr = 0;
  std::uint16_t fpucw = 0;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpucw));
  *--slot = static_cast<std::uint64_t>(mxcsr) | static_cast<std::uint64_t>(fpucw) << 32;
  f.sp = slot;
}

bool live(const Fiber& f) { return f.state != State::Done; }

// Releases the warp operations whose lanes have all arrived.
bool release_warps(Block& b) {
  bool released = false;
  const std::size_t n = b.fibers.size();
  for (std::size_t w0 = 0; w0 < n; w0 += 32) {
    const std::size_t lanes = std::min<std::size_t>(32, n - w0);
    // Repeats because one warp can hold several groups with different masks; released lanes turn
    // Ready, so each round leaves fewer waiting.
    while (true) {
      std::size_t first = lanes;
      for (std::size_t l = 0; l < lanes; ++l)
        if (b.fibers[w0 + l].state == State::WaitWarp) {
          first = l;
          break;
        }
      if (first == lanes) break;
      const std::uint32_t mask = b.fibers[w0 + first].mask;
      std::uint32_t need = 0;
      bool ready = true;
      for (std::size_t l = 0; l < lanes; ++l) {
        const Fiber& f = b.fibers[w0 + l];
        if (!(mask >> l & 1u) || !live(f)) continue;
        need |= 1u << l;
        if (f.state != State::WaitWarp || f.mask != mask) ready = false;
      }
      // A lane that waits on a mask without its own bit is never released, and run_grid ends up
      // reporting the block as stuck.
      if (!ready || !(need >> first & 1u)) break;
      std::uint32_t ballot = 0;
      for (std::size_t l = 0; l < lanes; ++l)
        if ((need >> l & 1u) && b.fibers[w0 + l].value != 0) ballot |= 1u << l;
      for (std::size_t l = 0; l < lanes; ++l) {
        if (!(need >> l & 1u)) continue;
        Fiber& f = b.fibers[w0 + l];
        // A source that is negative, past the warp, outside the mask or finished yields the lane's
        // own value.
        const bool from_lane = f.src >= 0 && f.src < 32 && (need >> f.src & 1u);
        f.result = from_lane ? b.fibers[w0 + static_cast<std::size_t>(f.src)].value : f.value;
        f.ballot = ballot;
        f.active = need;
        f.state = State::Ready;
      }
      released = true;
    }
  }
  return released;
}

// Finished threads do not hold up the barrier, but one waiting in a warp operation does. With four
// threads, one Done and the others passing 1, 0 and 7, the count is 2.
bool release_block(Block& b) {
  int count = 0;
  bool any = false;
  for (const Fiber& f : b.fibers) {
    if (!live(f)) continue;
    if (f.state != State::WaitBlock) return false;
    any = true;
    count += f.predicate != 0;
  }
  if (!any) return false;
  b.count_result = count;
  for (Fiber& f : b.fibers)
    if (live(f)) f.state = State::Ready;
  return true;
}

Fiber& self() {
  if (!t_fiber) {
    std::fprintf(stderr, "internal error: a CUDA intrinsic called outside a host-executed kernel\n");
    std::abort();
  }
  return *t_fiber;
}

std::string dims(Dim3 d) { return fmt::format("({}, {}, {})", d.x, d.y, d.z); }

}  // namespace

const Dim3& thread_idx() { return self().tid; }
const Dim3& block_idx() { return t_block->bid; }
const Dim3& block_dim() { return t_block->bdim; }
const Dim3& grid_dim() { return t_block->gdim; }

void sync_threads() { (void)sync_threads_count(0); }

// The count is shared by the block, yet cannot change before this thread reads it: the next
// barrier needs every live thread, this one included, to arrive again.
int sync_threads_count(int predicate) {
  Fiber& f = self();
  f.predicate = predicate;
  f.state = State::WaitBlock;
  to_scheduler(false);
  return t_block->count_result;
}

std::uint64_t warp_shuffle(std::uint32_t mask, std::uint64_t value, int src_lane) {
  Fiber& f = self();
  f.mask = mask;
  f.value = value;
  f.src = src_lane;
  f.state = State::WaitWarp;
  to_scheduler(false);
  // resume has set t_fiber to this fiber again. The result, ballot and active mask stay valid
  // until its next warp operation, so warp_ballot can read them after this returns.
  return t_fiber->result;
}

std::uint32_t warp_ballot(std::uint32_t mask, bool predicate, std::uint32_t* active) {
  (void)warp_shuffle(mask, predicate ? 1 : 0, -1);
  if (active) *active = t_fiber->active;
  return t_fiber->ballot;
}

void sync_warp(std::uint32_t mask) { (void)warp_shuffle(mask, 0, -1); }

const std::uint8_t* warp_exchange(const void* mine, std::size_t bytes) {
  Fiber& f = self();
  if (bytes > kExchangeBytes) trap("a warp exchange of more than 64 bytes per lane");
  const std::size_t warp = f.linear / 32;
  std::uint8_t* slots = t_block->exchange.data() + warp * 32 * kExchangeBytes;
  std::memcpy(slots + (f.linear % 32) * kExchangeBytes, mine, bytes);
  // Without this barrier a lane could read slots that later lanes have not yet written. The slots
  // are reused by the warp's next exchange, so callers must finish reading before exchange_done.
  sync_warp(0xffffffffu);
  return slots;
}

void exchange_done() { sync_warp(0xffffffffu); }

// Only the first trap's message is kept. The fiber's stack is abandoned, not unwound, so
// destructors of the kernel's locals do not run. `alive` is left as it is because run_grid returns
// as soon as it sees `trapped`.
void trap(const char* what) {
  Block& b = *t_block;
  if (!b.trapped) {
    b.trapped = true;
    b.trap_message = fmt::format("{} in block {} thread {}", what, dims(b.bid), dims(self().tid));
  }
  t_fiber->state = State::Done;
  to_scheduler(true);
  std::abort();  // never resumed
}

void* dynamic_shared() { return t_block->dynamic.data(); }

// Only the three listed pairs of cache modes have a build, and only for Sm80; K mode 1 with V mode
// 4, for instance, gives null.
const std::vector<HostEntry>* host_kernels_for(HostTarget target, int k_mode, int v_mode) {
  if (k_mode == 0 && v_mode == 0) return &host_kernels(target);
  if (target != HostTarget::Sm80) return nullptr;
  if (k_mode == 1 && v_mode == 2) return &host_kernels_kv_q8_q4();
  if (k_mode == 3 && v_mode == 4) return &host_kernels_kv_q2_turbo4();
  if (k_mode == 5 && v_mode == 6) return &host_kernels_kv_turbo3_turbo2();
  return nullptr;
}

// Tables are recognised by address, so pass the reference a table function returned; a copy gives
// null.
const std::vector<HostEntry>* host_kernels_beneath(const std::vector<HostEntry>* table) {
  if (table == &host_kernels_kv_q8_q4() || table == &host_kernels_kv_q2_turbo4() ||
      table == &host_kernels_kv_turbo3_turbo2())
    return &host_kernels(HostTarget::Sm80);
  return nullptr;
}

Result<void> run_grid(const std::string& name, const HostKernel& kernel, Dim3 grid, Dim3 block,
                      std::uint32_t shared_bytes, void* const* args) {
  const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || threads == 0)
    return fail("host launch of {}: empty grid {} or block {}", name, dims(grid), dims(block));
  if (threads > 1024 || block.z > 64 || grid.y > 65535 || grid.z > 65535)
    return fail("host launch of {}: block {} or grid {} beyond CUDA's limits", name, dims(block), dims(grid));
  // Must come before the lock: a nested launch would otherwise wait on a mutex its own thread
  // holds.
  if (t_block) return fail("host launch of {} from inside a kernel", name);
  // The text's __shared__ arrays are static: one grid at a time.
  static std::mutex one_grid;
  std::lock_guard<std::mutex> lock(one_grid);
  while (t_stacks.size() < threads) {
    t_stacks.push_back(std::make_unique<Stack>());
    if (!t_stacks.back()->base) {
      t_stacks.pop_back();
      return fail("host launch of {}: no memory for the threads' stacks", name);
    }
  }
  Block b;
  b.kernel = &kernel;
  b.args = args;
  b.bdim = block;
  b.gdim = grid;
  b.fibers.resize(threads);
  // Rounded up to whole warps, so a lane index never leaves its warp's slots: 33 threads get 64
  // slots, 4096 bytes.
  b.exchange.assign((threads + 31) / 32 * 32 * kExchangeBytes, 0);
  b.dynamic.assign(std::max<std::uint32_t>(shared_bytes, 16), 0xff);
  // Runs on every return path. Being declared after `b`, it is destroyed first, while the fibers
  // it looks at still exist.
  struct Reset {
    Block& b;
    ~Reset() {
#ifdef TORVEX_HOST_ASAN
      // A fiber left mid-kernel (a trap, threads waiting on each other)
      // leaves redzones anywhere on its stack.
      for (Fiber& f : b.fibers)
        if (f.stack && f.state != State::Done) f.stack->dirty_from = static_cast<char*>(f.stack->bottom());
#endif
      t_block = nullptr;
      t_fiber = nullptr;
    }
  } reset{b};
  t_block = &b;
  for (unsigned bz = 0; bz < grid.z; ++bz)
    for (unsigned by = 0; by < grid.y; ++by)
      for (unsigned bx = 0; bx < grid.x; ++bx) {
        b.bid = Dim3{bx, by, bz};
        std::memset(b.dynamic.data(), 0xff, b.dynamic.size());
        b.alive = static_cast<unsigned>(threads);
        for (unsigned i = 0; i < threads; ++i) {
          Fiber& f = b.fibers[i];
          f = Fiber{};
          f.linear = i;
          // x varies fastest: in a 4 by 2 by 2 block, thread 13 is (1, 1, 1).
          f.tid = Dim3{i % block.x, (i / block.x) % block.y, i / (block.x * block.y)};
          f.stack = t_stacks[i].get();
          prepare(f);
        }
        while (b.alive > 0) {
          bool ran = false;
          for (Fiber& f : b.fibers) {
            if (f.state != State::Ready) continue;
            resume(b, f);
            ran = true;
            if (b.trapped) return fail("kernel {} trapped: {}", name, b.trap_message);
          }
          if (b.alive == 0) break;
          // After the pass no fiber is Ready, so progress depends on a release. The block barrier
          // is tried only when no warp operation completed.
          const bool released = release_warps(b) || release_block(b);
          if (!ran && !released)
            return fail("kernel {}: the threads of block {} wait on each other (a barrier or warp operation that "
                        "not every thread reaches)",
                        name, dims(b.bid));
        }
      }
  return {};
}

}  // namespace torvex::cuda::host

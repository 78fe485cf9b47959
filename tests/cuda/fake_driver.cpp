/*
 * Fills the control table by looking up each symbol in the library that the runtime's own loader
 * opened, so a test steers the same driver instance that the code under test calls.
 */
#include "fake_driver.hpp"

#include "cuda/driver.hpp"
#include "cuda/library.hpp"

namespace torvex::fixture {

const FakeDriver* fake_driver() {
  // Built on the first call and kept for the process, including a null result.
  static const FakeDriver* table = []() -> const FakeDriver* {
    const cuda::Driver* d = cuda::driver();
    if (!d) return nullptr;
    auto* f = new FakeDriver;
    auto get = [&](const char* name, auto& slot) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(cuda::library_symbol(d->library, name));
    };
    get("fakecu_reset", f->reset);
    get("fakecu_set_devices", f->set_devices);
    get("fakecu_fail", f->fail);
    get("fakecu_set_functions", f->set_functions);
    get("fakecu_set_static_smem", f->set_static_smem);
    get("fakecu_set_param_sizes", f->set_param_sizes);
    get("fakecu_set_not_ready", f->set_not_ready);
    get("fakecu_set_mem", f->set_mem);
    get("fakecu_set_pointer_offset", f->set_pointer_offset);
    get("fakecu_live_allocations", f->live_allocations);
    get("fakecu_stream_id", f->stream_id);
    get("fakecu_log", f->log);
    get("fakecu_clear_log", f->clear_log);
    // A library lacking either of these two is not taken for the test driver.
    if (!f->reset || !f->log) {
      delete f;
      return nullptr;
    }
    return f;
  }();
  return table;
}

}  // namespace torvex::fixture

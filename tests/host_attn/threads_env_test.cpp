// Run by ctest with TORVEX_HA_THREADS set (and TORVEX_HA_THREADS_WANT the
// expected count, "cpus" for one per logical processor): the pool that the
// first request builds has that many threads, named as the system shows them.

#include <gtest/gtest.h>


#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "base/platform.hpp"
#include "base/pool.hpp"
#include "host_attn/chunks.hpp"
#include "request_fixture.hpp"
#include "support/thread_names.hpp"

namespace torvex {
namespace {

using test::system_thread_names;

TEST(HostAttnPoolEnv, FirstRequestBuildsThePoolFromTheSwitch) {
  const char* want_text = std::getenv("TORVEX_HA_THREADS_WANT");
  if (!want_text) GTEST_SKIP() << "run by ctest with TORVEX_HA_THREADS_WANT";
  const std::size_t want = std::string(want_text) == "cpus" ? processor_count() : std::stoul(want_text);
  for (const std::string& n : system_thread_names()) EXPECT_EQ(n.rfind("host-attn", 0), std::string::npos) << n;
  auto q = ha_test::make_request(0, 1, 1, 32, {3000}, 1);
  serve_host_attention(&q->task);
  EXPECT_EQ(host_attn_pool().threads(), want);
  const auto names = system_thread_names();
  for (std::size_t i = 0; i < want; ++i) EXPECT_EQ(names.count("host-attn-" + std::to_string(i)), 1u) << i;
  EXPECT_EQ(names.count("host-attn-" + std::to_string(want)), 0u);
}

}  // namespace
}  // namespace torvex

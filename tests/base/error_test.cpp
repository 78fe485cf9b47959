/*
 * Checks how errors travel: small functions fail or pass a value through the TRY macros, and the
 * tests read back the resulting chain of messages, kinds and codes. Each added context becomes the
 * new outermost link, while the earlier links stay searchable.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace torvex {
namespace {

Result<int> inner(bool ok) {
  if (!ok) return fail("GGUF truncated");
  return 7;
}

Result<int> outer(bool ok) {
  // On failure this returns early with the context added, so the addition below runs on a real
  // value alone.
  int v = TRY_CTX(inner(ok), "open model.gguf");
  return v + 1;
}

Result<int> plain_try(bool ok) { return TRY(inner(ok)) * 2; }

TEST(Error, ChainFormatsOuterFirst) {
  auto r = outer(false);
  ASSERT_FALSE(r);
  // Plain formatting shows the outermost message; the `#` form joins the whole chain.
  EXPECT_EQ(fmt::format("{}", r.error()), "open model.gguf");
  EXPECT_EQ(fmt::format("{:#}", r.error()), "open model.gguf: GGUF truncated");
  EXPECT_EQ(fmt::format("error: {:#}", Error("B").context("A")), "error: A: B");
}

TEST(Error, TryPassesValuesAndErrors) {
  EXPECT_EQ(*outer(true), 8);
  EXPECT_EQ(*plain_try(true), 14);
  EXPECT_EQ(plain_try(false).error().full(), "GGUF truncated");
}

TEST(Error, KindsAreFoundAnywhereInChain) {
  Error e = Error("GPU device lost", ErrorKind::GpuLost).context("launch rms_norm").context("decode");
  EXPECT_TRUE(e.has_kind(ErrorKind::GpuLost));
  EXPECT_FALSE(e.has_kind(ErrorKind::Io));
  EXPECT_EQ(e.chain().size(), 3u);
}

// `kind()` is the outermost link's: a context of its own kind marks the
// whole error (a back end that could not start), one added later hides it.
TEST(Error, KindOfTheOutermostLink) {
  Error init = Error("cuInit: CUDA_ERROR_NO_DEVICE", ErrorKind::CudaDriver).context("CUDA init", ErrorKind::BackendInit);
  EXPECT_EQ(init.kind(), ErrorKind::BackendInit);
  EXPECT_EQ(init.full(), "CUDA init: cuInit: CUDA_ERROR_NO_DEVICE");
  const Error wrapped = init.context("device 1");
  // A context given no kind is Plain, so code looking for a cause should use has_kind, not kind.
  EXPECT_EQ(wrapped.kind(), ErrorKind::Plain);
  EXPECT_TRUE(wrapped.has_kind(ErrorKind::BackendInit));
}

TEST(Error, IoErrorNamesTheSystemText) {
  Error e = io_error(2);
  EXPECT_NE(e.message().find("No such file"), std::string::npos);
  EXPECT_EQ(e.chain()[0].kind, ErrorKind::Io);
  EXPECT_EQ(e.chain()[0].code, 2);
}

}  // namespace
}  // namespace torvex

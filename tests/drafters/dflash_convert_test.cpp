// A checkpoint converted for the generic model's drafter: the conversion says
// which drafter reads it, and the family engines' drafter refuses it with the
// missing-tensor message and a cause that names the other drafter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/built_paths.hpp"
#include "convert/convert.hpp"
#include "drafters/dflash.hpp"
#include "gguf/model_file.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

TEST(DFlashConverted, TheConversionNamesTheDrafterThatReadsIt) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3-numpy";
  fixture::TempDir dir;
  const std::string cmd = std::string("/usr/bin/python3 ") + torvex::test::built(TORVEX_SOURCE_DIR) +
                          "/tests/reference/checkpoints.py write dflash '" + dir.path() + "' --conv --selector";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string out = dir.file("model-dflash-q8_0.gguf");
  testing::internal::CaptureStderr();
  Result<void> r = convert_dflash_checkpoint(dir.file("model.safetensors"), dir.file("config.json"), out, 40);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_NE(log.find("holds \"dflash.\"-prefixed tensors: it drafts for the generic model (--draft-model); the family "
                     "engines' DFlash drafter (raon1) reads another layout and refuses it"),
            std::string::npos)
      << log;

  GgufFile file = open_model_gguf(out).value();
  Result<DFlashDrafter> d = load_dflash_draft(file);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "missing tensor fc.weight");
  EXPECT_NE(d.error().full().find("converted for the generic model's drafter"), std::string::npos) << d.error().full();
}

}  // namespace
}  // namespace torvex

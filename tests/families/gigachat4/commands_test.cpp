// The zodudozu4 commands through the built executable: check loads the
// whole model and names it, a broken file is refused with the loader's
// message, and the commands whose bodies are not built yet stay refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "families/gigachat4/gigachat4_model.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using test::Outcome;

Outcome run(const fixture::TempDir& dir, const std::vector<std::string>& args) {
  return test::run_exe(TORVEX_EXE, dir.path(), args, test::exe_env(dir.path(), {}), "");
}

TEST(Zodudozu4Commands, CheckNamesTheModel) {
  fixture::TempDir dir;
  const fixture::FamilyModelOptions o = test::zodudozu4_options();
  const std::string path = fixture::write_family_model(dir, o, "giga.gguf");
  const Outcome r = run(dir, {"check", "--model", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("check: zodudozu4 ok: 3 layers (2 attention, 1 recurrent), 4 experts (2 used), {} "
                               "tensors, every tensor of the forward is present\n",
                               o.tensors.size()));
}

TEST(Zodudozu4Commands, CheckRefusesABrokenFile) {
  fixture::TempDir dir;
  fixture::FamilyModelOptions o = test::zodudozu4_options();
  for (auto& [k, v] : o.hparams)
    if (k == "ssm.conv_kernel") v = GgufValue::u32(1);
  const std::string path = fixture::write_family_model(dir, o, "giga.gguf");
  const Outcome r = run(dir, {"check", "--model", path});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("zodudozu4.ssm.conv_kernel is below 2; the convolution needs two taps"), std::string::npos)
      << r.err;
}

TEST(Zodudozu4Commands, UnbuiltCommandsAreRefused) {
  fixture::TempDir dir;
  const std::string path = fixture::write_family_model(dir, test::zodudozu4_options(), "giga.gguf");
  const Outcome r = run(dir, {"generate", "--model", path, "--prompt", "hi", "-n", "2"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("not part of this build"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace torvex

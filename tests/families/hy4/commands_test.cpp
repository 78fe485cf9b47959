// The hy_v4_flash commands through the built executable, as a user runs
// them: check on a good and a broken model; the commands this build does not
// run yet are refused by name.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "families/hy4/hy4_model.hpp"
#include "support/child_process.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using test::Outcome;

struct Fixture {
  fixture::TempDir dir;
  Outcome run(const std::vector<std::string>& args) const {
    return test::run_exe(TORVEX_EXE, dir.path(), args, test::exe_env(dir.path()));
  }
};

TEST(Hy4Commands, CheckCountsTheLayersItRuns) {
  Fixture f;
  const fixture::FamilyModelOptions o = test::hy4_options();
  const std::string path = fixture::write_family_model(f.dir, o, "hy4.gguf");
  const Outcome r = f.run({"check", "--model", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // Four of the file's five blocks: the last is a prediction block.
  EXPECT_EQ(r.out, fmt::format("check: hy_v4_flash ok: 4 layers, 4 experts (2 used), {} tensors, every tensor of the "
                               "forward is present\n",
                               o.tensors.size()));
}

TEST(Hy4Commands, CheckNamesWhatIsWrong) {
  Fixture f;
  fixture::FamilyModelOptions o = test::hy4_options();
  std::erase_if(o.tensors, [](const auto& t) { return t.name == "blk.2.attn_sinks.weight"; });
  const Outcome r = f.run({"check", "--model", fixture::write_family_model(f.dir, o, "broken.gguf")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing tensor blk.2.attn_sinks.weight"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("ok"), std::string::npos);
}

}  // namespace
}  // namespace torvex

// The vocabulary head's device path on the host reference back end: the same
// proposals as the CPU path, one upload attempt per drafter, and the CPU
// fallback after a device failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drafters/dspark.hpp"
#include "drafters/dspark_model.hpp"
#include "gguf/model_file.hpp"
#include "mat/device_fixture.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::DSparkShape;
using fixture::TempDir;

struct DeviceTarget {
  GgufFile file;
  Mat output;
};

// The tiny target's output table as a model tensor, loaded so that a context
// (when there is one) holds it resident.
DeviceTarget load_target_head(const TempDir& dir, const fixture::TinyTarget& t) {
  fixture::GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("inkling2"));
  b.f32_tensor("output.weight", {t.n_embd, t.vocab}, t.out);
  DeviceTarget d{open_model_gguf(b.write_to(dir, "target.gguf")).value(), {}};
  d.output = load_mat(d.file, "output.weight").value();
  return d;
}

std::vector<std::uint32_t> draft_cpu(const std::string& path, const fixture::TinyTarget& t, std::uint64_t want) {
  DSparkDrafter d = load_dspark_draft(path).value();
  EXPECT_TRUE(dspark_append_target_features(d, 0, 7, 7, fixture::features_at(d.n_embd, 0, 7)));
  return dspark_draft(d, t.services(), 3, 7, want);
}

TEST(DSparkDevice, VocabularyHeadOnTheDeviceMatchesTheCpu) {
  TempDir dir;
  DSparkShape s;
  // Widths the device products take (multiples of 32 columns).
  s.n_embd = 32;
  s.n_ff = 32;
  s.rank = 32;
  s.block_size = 6;
  s.vocab = 40;
  const std::string path = fixture::dspark_builder(s).write_to(dir, "draft.gguf");
  fixture::TinyTarget tiny(s.n_embd, s.vocab, 11);
  const std::vector<std::uint32_t> cpu = draft_cpu(path, tiny, 5);
  ASSERT_EQ(cpu.size(), 5u);

  fixture::HybridSetup setup;
  DeviceTarget head = load_target_head(dir, tiny);
  ASSERT_TRUE(head.output.handle.has_value());
  DSparkDrafter d = load_dspark_draft(path).value();
  ASSERT_TRUE(d.layers[0].attn_q.handle.has_value());
  ASSERT_TRUE(dspark_append_target_features(d, 0, 7, 7, fixture::features_at(d.n_embd, 0, 7)));

  DSparkTarget t = tiny.services();
  t.output = &head.output;
  int workspaces = 0;
  t.ensure_batch_workspace = [&](Backend& be, std::uint64_t n) -> Result<DSparkDeviceBuffers> {
    ++workspaces;
    DSparkDeviceBuffers b;
    b.batch_input = TRY(be.alloc(n * s.n_embd * 4));
    b.logits = TRY(be.alloc(n * head.output.rows * 4));
    b.scratch_input = TRY(be.alloc(s.rank * 4));
    b.scratch_logits = TRY(be.alloc(s.vocab * 4));
    b.result = TRY(be.alloc(4));
    return b;
  };
  EXPECT_EQ(dspark_draft(d, t, 3, 7, 5), cpu);
  ASSERT_EQ(setup.backends.size(), 1u);
  fixture::HostBackend& be = *setup.backends[0];
  auto count = [&](const char* op) { return std::count(be.ran.begin(), be.ran.end(), std::string(op)); };
  EXPECT_EQ(workspaces, 1);
  EXPECT_EQ(count("argmax"), 5);
  const auto uploads = count("upload_matrix");
  // The copy is made once per drafter.
  EXPECT_EQ(dspark_draft(d, t, 3, 7, 5), cpu);
  EXPECT_EQ(count("upload_matrix"), uploads);
  EXPECT_EQ(count("argmax"), 10);

  // A device step that fails turns the device path off for the rest of the
  // call; the CPU gives the same proposals.
  be.fail_ops.emplace("argmax", Error("argmax broke"));
  be.fail_once.insert("argmax");
  EXPECT_EQ(dspark_draft(d, t, 3, 7, 5), cpu);
  EXPECT_EQ(count("argmax"), 10);

  // Without the target's device state the call takes the CPU path.
  DSparkTarget host_only = t;
  host_only.ensure_batch_workspace = nullptr;
  EXPECT_EQ(dspark_draft(d, host_only, 3, 7, 5), cpu);
}

TEST(DSparkDevice, HeadLargerThanTheTargetNeverCopies) {
  TempDir dir;
  DSparkShape s;
  s.vocab = 30;
  const std::string path = fixture::dspark_builder(s).write_to(dir, "draft.gguf");
  fixture::TinyTarget tiny(s.n_embd, 20, 11);  // fewer output rows than markov_w2
  fixture::HybridSetup setup;
  DeviceTarget head = load_target_head(dir, tiny);
  DSparkDrafter d = load_dspark_draft(path).value();
  DSparkTarget t = tiny.services();
  t.output = &head.output;
  EXPECT_FALSE(markov_gpu_upload(d, t));
  ASSERT_EQ(setup.backends.size(), 1u);
  const auto& ran = setup.backends[0]->ran;
  EXPECT_EQ(std::count(ran.begin(), ran.end(), std::string("upload_matrix")), 0);
  // Proposals stay inside the target's vocabulary.
  ASSERT_TRUE(dspark_append_target_features(d, 0, 4, 4, fixture::features_at(d.n_embd, 0, 4)));
  for (std::uint32_t tok : dspark_draft(d, t, 3, 4, 3)) EXPECT_LT(tok, 20u);
}

}  // namespace
}  // namespace torvex

// The companion file of --draft-model / --mtp-model at load: external draft
// models, DFlash drafts and EAGLE3 heads converted from checkpoints written by
// tests/reference/checkpoints.py, MTP heads, and their errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/built_paths.hpp"
#include "convert/convert.hpp"
#include "gguf/model_file.hpp"
#include "model/model.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using fixture::GgufBuilder;
using fixture::ScopedEnv;
using fixture::TempDir;

// Loads a small four-layer target model together with a companion file and checks what the
// companion becomes: a separate draft model, an entry in the target's config, or an error with an
// exact text. Each test builds a Target first, then writes its companion into the same temporary
// folder and hands it to load_model as the fourth argument. Companions come either from a Python
// script that writes a checkpoint for open_draft_model to convert, or straight from a GgufBuilder.
// In Target the member order matters: the environment variable is set before the constructor opens
// the file, and the file is destroyed before the folder that holds it.
struct Target {
  ScopedEnv preload{"TORVEX_PRELOAD", "0"};
  TempDir dir;
  GgufFile file;
  Target() {
    fixture::TinyModelOptions o;
    o.hybrid = false;
    file = open_model_gguf(fixture::write_tiny_model(dir, o)).value();
  }
};

// Throws when the script fails, because the fatal gtest assertions need a function returning void.
// The folder is quoted for the shell, so a temporary path with spaces stays one argument.
std::string checkpoint(const TempDir& dir, const std::string& kind, const std::string& name) {
  const std::string folder = dir.file(name);
  fs::create_directories(folder);
  const std::string cmd = "/usr/bin/python3 " + std::string(torvex::test::built(TORVEX_SOURCE_DIR)) +
                          "/tests/reference/checkpoints.py write " + kind + " '" + folder + "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error(cmd);
  return folder;
}

TEST(DraftLoad, ExternalDraftModelNeedsTheSameVocabulary) {
  Target t;
  fixture::TinyModelOptions o;
  o.n_layer = 2;
  o.seed = 9;
  GgufFile same = open_model_gguf(fixture::write_tiny_model(t.dir, o, "draft")).value();
  // The first argument after the file picks the exact road, as in the other loads here.
  Model m = load_model(t.file, false, {}, &same).value();
  ASSERT_NE(m.draft, nullptr);
  EXPECT_EQ(m.draft->config.n_layer, 2u);
  EXPECT_EQ(m.config.n_nextn, 0u);
  EXPECT_GT(m.weights.file->tensors.size(), 0u);

  // One vocabulary row less.
  GgufBuilder b = fixture::tiny_model_builder(o);
  // Both vocabulary matrices lose their last row, so the file stays consistent in itself and
  // differs from the target only in its vocabulary.
  for (WrittenTensor& w : b.tensors) {
    if (w.name != "token_embd.weight" && w.name != "output.weight") continue;
    // Bytes of one row, whatever the tensor's type: all bytes divided by the row count. It has to
    // be taken before dims[1] is lowered below.
    const std::size_t row = w.data.size() / w.dims[1];
    w.data.erase(w.data.end() - static_cast<std::ptrdiff_t>(row), w.data.end());
    --w.dims[1];
  }
  GgufFile other = open_model_gguf(b.write_to(t.dir, "other.gguf")).value();
  auto r = load_model(t.file, false, {}, &other);
  ASSERT_FALSE(r);
  const std::uint64_t v = fixture::tiny_vocab_size();
  EXPECT_EQ(r.error().full(), fmt::format("standalone draft model vocab ({}) != target vocab ({})", v - 1, v));
}

TEST(DraftLoad, ConvertedEagle3Head) {
  Target t;
  const std::string folder = checkpoint(t.dir, "eagle3", "eagle3");
  // Two layers of result: value() unwraps a failed opening, and the optional inside may still be
  // empty, which the next line rules out.
  std::optional<GgufFile> head = open_draft_model(folder).value();
  ASSERT_TRUE(head);
  Model m = load_model(t.file, false, {}, &*head).value();
  ASSERT_TRUE(m.config.eagle3);
  const Eagle3Config& e = *m.config.eagle3;
  EXPECT_EQ(m.config.n_nextn, 1u);
  EXPECT_EQ(e.extract_layers, (std::array<std::uint64_t, 3>{1, 2, 3}));
  EXPECT_EQ(e.d2t, (std::vector<std::int32_t>{0, 6, 7, 8, 10, 14}));
  EXPECT_EQ(e.draft_vocab, 6u);
  EXPECT_EQ(e.n_head, 4u);
  EXPECT_EQ(e.head_dim, 16u);
  EXPECT_EQ(e.n_head_kv, 2u);
  EXPECT_EQ(e.n_ff, 96u);
  EXPECT_TRUE(e.norm_before_residual);
  EXPECT_TRUE(e.rope_neox);
  // The head lives in the target's config and counts as one in n_nextn; no separate draft model is
  // made.
  EXPECT_FALSE(m.draft);
  // Extract layers beyond the target's layers are refused.
  std::ofstream(folder + "/config.json")
      << R"({"hidden_size": 64, "intermediate_size": 96, "num_attention_heads": 4, "num_key_value_heads": 2,
            "eagle_aux_hidden_state_layer_ids": [1, 2, 4]})";
  // Set before the second opening, which must reflect the rewritten config.json: the error
  // expected below names layer 4, the first index past layers 0 to 3.
  ScopedEnv again("TORVEX_EAGLE3_RECONVERT", "1");
  std::optional<GgufFile> wide = open_draft_model(folder).value();
  auto r = load_model(t.file, false, {}, &*wide);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "eagle3 extract layer 4 out of range for 4 layers");
}

TEST(DraftLoad, ConvertedDFlashDraft) {
  Target t;
  const std::string folder = checkpoint(t.dir, "dflash", "dflash");
  // Derived from 40 target layers: [1, 37], beyond this target.
  std::optional<GgufFile> far = open_draft_model(folder).value();
  // Opening the draft succeeds and loading fails, since the layer range can only be judged against
  // the target.
  auto r = load_model(t.file, false, {}, &*far);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "dflash target_layer_ids out of range for 4 layers: [1, 37]");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before open_draft_model reads the folder.
  std::ofstream(folder + "/config.json")
      << R"({"num_hidden_layers": 2, "hidden_size": 64, "intermediate_size": 96, "num_attention_heads": 4,
            "num_key_value_heads": 2, "head_dim": 16,
            "dflash_config": {"mask_token_id": 7, "block_size": 1, "target_layer_ids": [0, 3]}})";
  ScopedEnv again("TORVEX_DFLASH_RECONVERT", "");
  std::optional<GgufFile> draft = open_draft_model(folder).value();
  Model m = load_model(t.file, false, {}, &*draft).value();
  ASSERT_TRUE(m.config.dflash);
  const DFlashConfig& d = *m.config.dflash;
  EXPECT_EQ(d.target_layer_ids, (std::vector<std::uint64_t>{0, 3}));  // zero-based in converted files
  EXPECT_EQ(d.block_size, 2u);                                         // raised to 2
  EXPECT_EQ(d.mask_token_id, 7u);
  EXPECT_EQ(d.n_layer, 2u);
  EXPECT_EQ(d.n_ff, 96u);
  // One flag for each of the two draft layers.
  EXPECT_EQ(d.layer_swa, (std::vector<bool>{false, false}));
  EXPECT_EQ(m.config.n_nextn, 0u);
}

TEST(DraftLoad, StandaloneDFlashIsOneBasedAndKeysAreRequired) {
  Target t;
  // Builds a minimal draft file without any block size key. The two parameters let the error cases
  // drop the block count or replace the layer list.
  auto dflash = [&](bool with_count, GgufValue layers) {
    GgufBuilder b;
    b.kv("general.architecture", GgufValue::str("dflash"));
    if (with_count) b.kv("dflash.block_count", GgufValue::u32(1));
    b.kv("dflash.feed_forward_length", GgufValue::u32(8))
        .kv("tokenizer.ggml.mask_token_id", GgufValue::u32(5))
        .kv("dflash.target_layers", std::move(layers));
    const float fc[64 * 2] = {};
    b.f32_tensor("fc.weight", {64, 2}, fc);
    return b;
  };
  GgufFile one = open_model_gguf(dflash(true, GgufValue::arr({GgufValue::u32(1), GgufValue::u32(4)}))
                                     .write_to(t.dir, "one.gguf"))
                     .value();
  Model m = load_model(t.file, false, {}, &one).value();
  ASSERT_TRUE(m.config.dflash);
  // The file's 1 and 4 each drop by one, giving 0 and 3, the first and last layer of the target.
  EXPECT_EQ(m.config.dflash->target_layer_ids, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(m.config.dflash->mask_token_id, 5u);
  // No key in the file sets this, so 16 is the value the loader falls back to.
  EXPECT_EQ(m.config.dflash->block_size, 16u);

  struct Case {
    GgufBuilder file;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({dflash(false, GgufValue::arr({GgufValue::u32(1)})), "dflash.block_count"});
  // Zero has no layer before it once one is subtracted, so it gets a message of its own, apart
  // from the negative number below.
  cases.push_back({dflash(true, GgufValue::arr({GgufValue::u32(0)})), "1-indexed dflash target layer 0"});
  cases.push_back({dflash(true, GgufValue::arr({GgufValue::i32(-2)})), "bad dflash target layer"});
  // A plain number where an array is expected gives the same kind of error as a missing key: just
  // the key's name.
  cases.push_back({dflash(true, GgufValue::u32(1)), "dflash.target_layers"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    GgufFile f = open_model_gguf(cases[i].file.write_to(t.dir, fmt::format("c{}.gguf", i))).value();
    auto r = load_model(t.file, false, {}, &f);
    ASSERT_FALSE(r) << cases[i].error;
    EXPECT_EQ(r.error().full(), cases[i].error);
  }
}

TEST(DraftLoad, MtpHeadCompanion) {
  Target t;
  GgufBuilder b;
  b.kv("general.architecture", GgufValue::str("qwen35"));
  const float w[64 * 2] = {};
  // The target's blocks are 0 to 3, so block 4 is the first one after them, and this single tensor
  // is enough for n_nextn to become 1.
  b.f32_tensor("blk.4.nextn.eh_proj.weight", {64, 2}, w);
  GgufFile f = open_model_gguf(b.write_to(t.dir, "mtp.gguf")).value();
  Model m = load_model(t.file, false, {}, &f).value();
  EXPECT_EQ(m.config.n_nextn, 1u);
  EXPECT_FALSE(m.config.eagle3);
  EXPECT_FALSE(m.config.dflash);
  // Part of a block: the model loads, without MTP drafts.
  EXPECT_FALSE(m.mtp.has_value());
}

}  // namespace
}  // namespace torvex

// Reading the model configuration from metadata and the tensor directory.
// Most cases build the directory in memory: the reader looks at nothing else
// unless the file is rotated.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/built_paths.hpp"
#include "config/model_config.hpp"
#include "gguf/reader.hpp"

namespace torvex {
namespace {

using Kinds = std::vector<LayerKind>;
constexpr LayerKind A = LayerKind::Attn;
constexpr LayerKind D = LayerKind::Delta;

// A small file description: metadata under the architecture prefix and a
// tensor directory with a token embedding table of 32 rows.
struct FileSpec {
  // Prefix that set and drop put before a key: a spec built with "qwen3" stores its block count as
  // qwen3.block_count.
  std::string arch = "qwen35";
  GgufFile file;

  explicit FileSpec(std::string arch_name = "qwen35", std::uint32_t blocks = 8) : arch(std::move(arch_name)) {
    // Reads the member because arch_name has been moved from by this point. The set calls that
    // follow need the member filled in too.
    file.metadata["general.architecture"] = GgufValue::str(arch);
    set("block_count", GgufValue::u32(blocks));
    set("embedding_length", GgufValue::u32(64));
    set("attention.head_count", GgufValue::u32(4));
    set("attention.head_count_kv", GgufValue::u32(2));
    set("attention.layer_norm_rms_epsilon", GgufValue::f32(1e-6f));
    set("ssm.inner_size", GgufValue::u32(64));
    set("ssm.state_size", GgufValue::u32(16));
    set("ssm.group_count", GgufValue::u32(2));
    set("ssm.time_step_rank", GgufValue::u32(4));
    set("ssm.conv_kernel", GgufValue::u32(4));
    // The row length 64 matches embedding_length, and the second dimension is what the reader
    // reports as n_vocab, here 32.
    tensor("token_embd.weight", {64, 32});
    // A block's norm tensor marks it as carrying weights. With one for each block phys_layer is
    // the identity; SharedBlocks drops some of them to get layers that borrow a block.
    for (std::uint32_t i = 0; i < blocks; ++i) tensor(fmt::format("blk.{}.attn_norm.weight", i), {64});
  }
  // Returns an lvalue reference even when called on a temporary, which is why the case tables wrap
  // whole chains in std::move: without it the finished description would be copied.
  FileSpec& set(const std::string& key, GgufValue v) {
    file.metadata[arch + "." + key] = std::move(v);
    return *this;
  }
  // Stores the key exactly as given, for keys outside the architecture prefix. Replacing
  // general.architecture this way leaves arch, and the keys already stored under it, as they were.
  FileSpec& raw(const std::string& key, GgufValue v) {
    file.metadata[key] = std::move(v);
    return *this;
  }
  // Erasing an absent key does nothing, so a misspelt key shows up only when the expected error
  // fails to appear.
  FileSpec& drop(const std::string& key) {
    file.metadata.erase(arch + "." + key);
    return *this;
  }
  // Replaces an entry of the same name, which lets a case swap the default embedding table for a
  // one-dimensional one.
  FileSpec& tensor(const std::string& name, std::vector<std::uint64_t> dims) {
    file.tensors[name] = TensorInfo{name, std::move(dims), 0, 0, 0};
    return *this;
  }
  FileSpec& drop_tensor(const std::string& name) {
    file.tensors.erase(name);
    return *this;
  }
  // Hands back the unchecked result so that Refusals can look at the error. Cases that should
  // succeed go through read_ok instead.
  Result<ModelConfig> read() const { return read_model_config(file); }
};

// Tags each element as u32; arrays of mixed or signed types are built by hand in the cases that
// need them.
GgufValue u32s(std::vector<std::uint32_t> v) {
  GgufArray a;
  for (auto x : v) a.push_back(GgufValue::u32(x));
  return GgufValue::arr(std::move(a));
}
GgufValue bools(std::vector<bool> v) {
  GgufArray a;
  for (bool x : v) a.push_back(GgufValue::boolean(x));
  return GgufValue::arr(std::move(a));
}

// Records a failure with the reader's message and then returns a default configuration, so the
// caller's checks fail one by one instead of dereferencing an empty result. EXPECT is needed
// because ASSERT cannot be used in a function that returns a value.
ModelConfig read_ok(const FileSpec& spec) {
  auto c = spec.read();
  EXPECT_TRUE(c) << c.error().full();
  return c ? *c : ModelConfig{};
}

TEST(ModelConfig, ReadsTheMainFieldsOfAHybridFile) {
  FileSpec spec("qwen35", 8);
  // These keys are optional and absent from the default spec, so the values checked below can come
  // from nowhere else.
  spec.set("rope.freq_base", GgufValue::f32(1e6f))
      .set("rope.dimension_sections", u32s({11, 11, 10, 0}))
      .set("expert_count", GgufValue::u32(8))
      .set("expert_used_count", GgufValue::u32(2))
      .set("expert_feed_forward_length", GgufValue::u32(32))
      .set("feed_forward_length", GgufValue::u32(128));
  const ModelConfig c = read_ok(spec);
  EXPECT_EQ(c.arch, "qwen35");
  EXPECT_EQ(c.n_layer, 8u);
  EXPECT_EQ(c.n_nextn, 0u);
  EXPECT_EQ(c.n_embd, 64u);
  EXPECT_EQ(c.head_dim, 16u);  // 64 / 4
  EXPECT_EQ(c.n_rot, 16u);     // head_dim
  EXPECT_EQ(c.n_head_kv, 2u);
  EXPECT_EQ(c.n_vocab, 32u);
  EXPECT_EQ(c.rope_base, 1e6f);
  EXPECT_EQ(c.eps, 1e-6f);
  ASSERT_TRUE(c.mrope_sections);
  // The extra parentheses keep the commas of the template arguments and the braces from splitting
  // the macro's arguments.
  EXPECT_EQ(*c.mrope_sections, (std::array<std::uint64_t, 4>{11, 11, 10, 0}));
  EXPECT_EQ(c.n_expert, 8u);
  EXPECT_EQ(c.n_expert_used, 2u);
  EXPECT_EQ(c.n_ff_exp, 32u);
  EXPECT_EQ(c.n_ff, 128u);
  // Without an interval key or recurrent flags the interval is 4: layer i is attention when i + 1
  // is a multiple of 4, so layers 3 and 7 of the 8.
  EXPECT_EQ(c.layers, (Kinds{D, D, D, A, D, D, D, A}));
  EXPECT_TRUE(c.q_gate);
  EXPECT_FALSE(c.k_interleave);
  EXPECT_TRUE(c.aliases.empty());
  // Without the two patterns no layer uses the sliding window and each layer uses rope, so the
  // defaults of these lists are opposite.
  EXPECT_EQ(c.swa, std::vector<bool>(8, false));
  EXPECT_EQ(c.rope_layer, std::vector<bool>(8, true));
  EXPECT_EQ(c.phys_layer, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(c.ssm_d_inner, 64u);
  EXPECT_EQ(c.ssm_dt_rank, 4u);
  EXPECT_FALSE(c.hadamard);
  EXPECT_FALSE(c.eagle3);
  EXPECT_FALSE(c.dflash);
}

TEST(ModelConfig, PerArchitectureSettings) {
  struct Case {
    std::string arch;
    bool q_gate, k_interleave;
    std::size_t aliases;
    // Layer 3 is attention in both families, since it closes the first group of four. Layer 0 is
    // what tells attention-only architectures from hybrid ones.
    LayerKind layer3, layer0;  // without recurrent flags
  };
  const Case cases[] = {
      {"qwen3", false, false, 1, A, A},      {"qwen3moe", false, false, 1, A, A},
      {"flint", false, false, 1, A, A},      {"qwen35", true, false, 0, A, D},
      {"qwen35moe", true, false, 0, A, D},   {"qwen4exp", true, false, 0, A, D},
      {"qwen3next", true, true, 0, A, D},    {"sensenova_loop", true, false, 4, A, D},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.arch);
    // Four blocks are the fewest that reach the first attention layer of the default interval.
    const ModelConfig c = read_ok(FileSpec(k.arch, 4));
    EXPECT_EQ(c.q_gate, k.q_gate);
    EXPECT_EQ(c.k_interleave, k.k_interleave);
    EXPECT_EQ(c.aliases.size(), k.aliases);
    EXPECT_EQ(c.layers[3], k.layer3);
    EXPECT_EQ(c.layers[0], k.layer0);
  }
  const ModelConfig q3 = read_ok(FileSpec("qwen3", 2));
  // The second name is the one that qwen3 files carry for the feed-forward norm; the first is the
  // name the other architectures' files use.
  EXPECT_EQ(q3.aliases, (std::vector<TensorAlias>{{"post_attention_norm.weight", "ffn_norm.weight"}}));
  const ModelConfig loop = read_ok(FileSpec("sensenova_loop", 4));
  // The first and last of the four entries pin down the order of the list; its length was checked
  // in the loop.
  EXPECT_EQ(loop.aliases[0], (TensorAlias{"mhc_attn.weight", "hc_attn_fn.weight"}));
  EXPECT_EQ(loop.aliases[3], (TensorAlias{"mhc_ffn.bias", "hc_ffn_fn.bias"}));
}

// Three sources decide a layer's kind: explicit flags come first, then the interval key, then the
// default of the architecture.
TEST(ModelConfig, LayerKindRules) {
  struct Case {
    std::string name;
    FileSpec spec;
    Kinds layers;
  };
  std::vector<Case> cases;
  cases.push_back({"interval default 4", FileSpec("qwen35", 12), {D, D, D, A, D, D, D, A, D, D, D, A}});
  // A stored 0 would make a useless divisor, so it reads like an absent key: attention at layers 3
  // and 7.
  cases.push_back({"interval 0 means 4",
                   std::move(FileSpec("qwen35", 8).set("full_attention_interval", GgufValue::u32(0))),
                   {D, D, D, A, D, D, D, A}});
  // With interval 3 the attention layers are 2 and 5, the last of each group of three.
  cases.push_back({"interval 3", std::move(FileSpec("qwen3next", 6).set("full_attention_interval", GgufValue::u32(3))),
                   {D, D, A, D, D, A}});
  cases.push_back({"interval 1: all attention",
                   std::move(FileSpec("qwen35moe", 3).set("full_attention_interval", GgufValue::u32(1))),
                   {A, A, A}});
  // The interval of 2 alone would give D, A, D, A. The flags give D, A, A, D, where true means a
  // recurrent layer.
  cases.push_back({"explicit flags win over the interval",
                   std::move(FileSpec("qwen35", 4)
                                 .set("full_attention_interval", GgufValue::u32(2))
                                 .set("attention.recurrent_layers", bools({true, false, false, true}))),
                   {D, A, A, D}});
  // A flag counts as set when it is a positive integer: -1 gives A, 3 gives D, the real 1.0 gives
  // A and 2 gives D. The fifth entry lies past the 4 layers and is dropped.
  cases.push_back({"explicit flags of other kinds, extra entries ignored",
                   std::move(FileSpec("qwen35", 4).set(
                       "attention.recurrent_layers",
                       GgufValue::arr({GgufValue::i32(-1), GgufValue::i32(3), GgufValue::f32(1.0f),
                                       GgufValue::u8(2), GgufValue::u8(1)}))),
                   {A, D, A, D}});
  // Qwen3 is attention-only by default, so the D at layer 1 can come only from the flags.
  cases.push_back({"qwen3 honours explicit flags",
                   std::move(FileSpec("qwen3", 3).set("attention.recurrent_layers", bools({false, true, false}))),
                   {A, D, A}});
  // 9 blocks less 1 mtp block leave 8 layers, and the interval runs over those 8.
  cases.push_back({"mtp blocks are not main layers",
                   std::move(FileSpec("qwen35", 9).set("nextn_predict_layers", GgufValue::u32(1))),
                   {D, D, D, A, D, D, D, A}});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(read_ok(k.spec).layers, k.layers);
  }
}

TEST(ModelConfig, BlockCountWithMtpLayersSizesEveryPerLayerList) {
  FileSpec spec("qwen35", 41);
  // The flag list has 41 entries, one for each block including the mtp block, against 40 layers.
  // They are all false, so the layers are all attention.
  spec.set("nextn_predict_layers", GgufValue::u32(1)).set("attention.recurrent_layers", bools(std::vector<bool>(41)));
  const ModelConfig c = read_ok(spec);
  EXPECT_EQ(c.n_layer, 40u);
  EXPECT_EQ(c.n_nextn, 1u);
  // Code that indexes these lists by layer relies on their having n_layer entries, 40 here, and
  // not the block count of 41.
  EXPECT_EQ(c.layers.size(), 40u);
  EXPECT_EQ(c.swa.size(), 40u);
  EXPECT_EQ(c.rope_layer.size(), 40u);
  EXPECT_EQ(c.phys_layer.size(), 40u);
}

TEST(ModelConfig, RecurrentSizesAreOnlyRequiredWithDeltaLayers) {
  // Attention-only files need no ssm keys: by architecture or by flags.
  FileSpec q3("qwen3", 4);
  FileSpec q35("qwen35", 4);
  // All-false flags turn a hybrid architecture into an attention-only model, so the need for ssm
  // keys follows the resulting layers and not the architecture name.
  q35.set("attention.recurrent_layers", bools({false, false, false, false}));
  // Pointers, because drop has to change the two specs themselves; a braced list of FileSpec
  // values would hold copies.
  for (FileSpec* spec : {&q3, &q35}) {
    for (auto key : {"ssm.inner_size", "ssm.state_size", "ssm.group_count", "ssm.time_step_rank", "ssm.conv_kernel"})
      spec->drop(key);
    const ModelConfig c = read_ok(*spec);
    // An absent ssm key reads as 0 here rather than as an error.
    EXPECT_EQ(c.ssm_d_inner, 0u);
    // Round brackets make four copies of A.
    EXPECT_EQ(c.layers, Kinds(4, A));
  }
}

// The error text is compared in full, so rewording a message in the reader means changing it here
// as well. Apart from the first few, each case spoils one thing in a spec that would otherwise
// load, so the message can be traced to it.
TEST(ModelConfig, Refusals) {
  struct Case {
    std::string name;
    FileSpec spec;
    std::string message;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, FileSpec spec, std::string message) {
    cases.push_back({std::move(name), std::move(spec), std::move(message)});
  };
  {
    FileSpec s;
    // Erased directly because drop would look for qwen35.general.architecture.
    s.file.metadata.erase("general.architecture");
    add("no architecture", std::move(s), "missing GGUF key general.architecture");
  }
  add("architecture not text", std::move(FileSpec().raw("general.architecture", GgufValue::u32(1))),
      "general.architecture");
  // These names are recognised and get a message of their own, apart from the one for unknown
  // architectures below.
  for (std::string family : {"raon1", "gemma4", "zuzuzur1", "inkling2", "glm5-next", "zodudozu4", "deepseek41",
                             "hy_v4_flash", "inkling2_loop"})
    add(family, FileSpec(family), fmt::format("'{}' models run with chat, generate, bench and serve only", family));
  add("unknown architecture", FileSpec("llama"),
      "unsupported architecture 'llama' (supported: qwen3, qwen3moe, qwen3next, qwen35, qwen35moe, qwen4exp, flint, "
      "sensenova_loop)");
  add("no block count", std::move(FileSpec().drop("block_count")), "missing GGUF key qwen35.block_count");
  add("block count as text", std::move(FileSpec().set("block_count", GgufValue::str("8"))),
      "qwen35.block_count: not an integer");
  add("block count negative", std::move(FileSpec().set("block_count", GgufValue::i32(-8))),
      "qwen35.block_count: not an integer");
  // The value 8.0 is whole, but a real is still refused as a count and is not rounded.
  add("block count real", std::move(FileSpec().set("block_count", GgufValue::f32(8))),
      "qwen35.block_count: not an integer");
  // 2^32 has its low 32 bits clear, so narrowing it to 32 bits before the limit check would turn
  // it into 0 blocks and miss the error.
  add("absurd block count", std::move(FileSpec().set("block_count", GgufValue::u64(1ull << 32))),
      "qwen35.block_count 4294967296 is more than 65536 blocks");
  // The layer count is the block count less the mtp blocks; 2 - 3 would wrap around in unsigned
  // arithmetic.
  add("more mtp blocks than blocks", std::move(FileSpec("qwen35", 2).set("nextn_predict_layers", GgufValue::u32(3))),
      "qwen35.nextn_predict_layers 3 exceeds qwen35.block_count 2");
  add("recurrent flags not an array",
      std::move(FileSpec().set("attention.recurrent_layers", GgufValue::boolean(true))),
      "qwen35.attention.recurrent_layers: not an array");
  // A list shorter than the layer count is an error, whereas a longer one is cut, as
  // LayerKindRules shows.
  add("recurrent flags too short", std::move(FileSpec("qwen35", 4).set("attention.recurrent_layers", bools({true}))),
      "qwen35.attention.recurrent_layers has 1 entries for 4 layers");
  add("no embedding length", std::move(FileSpec().drop("embedding_length")),
      "missing GGUF key qwen35.embedding_length");
  add("no head count", std::move(FileSpec().drop("attention.head_count")),
      "missing GGUF key qwen35.attention.head_count");
  // The head size falls back to embedding length over head count, which would divide by 0 here. A
  // usable key length would avoid the division.
  add("zero heads without key length", std::move(FileSpec().set("attention.head_count", GgufValue::u32(0))),
      "qwen35.attention.head_count is 0 and qwen35.attention.key_length is absent or 0");
  // One past the limit; LimitsAndLenientReadings accepts 512.
  add("513 experts", std::move(FileSpec().set("expert_count", GgufValue::u32(513))),
      "513 experts (at most 512 supported)");
  // As many dense blocks as layers is still allowed, so 5 for 4 is the first count refused.
  add("too many dense blocks", std::move(FileSpec("qwen35", 4).set("leading_dense_block_count", GgufValue::u32(5))),
      "5 leading dense blocks for 4 layers");
  add("mhc streams 3", std::move(FileSpec().set("mhc.streams", GgufValue::u32(3))),
      "unsupported mhc.streams 3 (expected 2 or 4)");
  add("swa pattern too short", std::move(FileSpec("qwen35", 4).set("attention.sliding_window_pattern", bools({true}))),
      "qwen35.attention.sliding_window_pattern has 1 entries for 4 layers");
  add("rope pattern not an array", std::move(FileSpec().set("attention.rope_pattern", GgufValue::u32(1))),
      "qwen35.attention.rope_pattern: not an array");
  // One true entry is enough to require the window size, which the default spec does not set.
  add("swa without window",
      std::move(FileSpec("qwen35", 2).set("attention.sliding_window_pattern", bools({false, true}))),
      "sliding-window layers without attention.sliding_window");
  add("no token embedding", std::move(FileSpec().drop_tensor("token_embd.weight")), "missing tensor token_embd.weight");
  // The vocabulary size is taken from the second dimension, so a table without one cannot be used.
  add("one-dimensional token embedding", std::move(FileSpec().tensor("token_embd.weight", {64})),
      "tensor token_embd.weight has 1 dimensions, expected at least 2");
  add("no kv heads", std::move(FileSpec().drop("attention.head_count_kv")),
      "missing GGUF key qwen35.attention.head_count_kv");
  add("no rms epsilon", std::move(FileSpec().drop("attention.layer_norm_rms_epsilon")), "missing rms epsilon");
  // A text epsilon gives the same message as an absent one, since the reading treats it as missing
  // instead of reporting its type.
  add("rms epsilon as text", std::move(FileSpec().set("attention.layer_norm_rms_epsilon", GgufValue::str("1e-6"))),
      "missing rms epsilon");
  // The default spec has eight qwen35 blocks, six of them delta layers, which makes this key
  // required.
  add("no ssm inner size with delta layers", std::move(FileSpec().drop("ssm.inner_size")),
      "missing GGUF key qwen35.ssm.inner_size");
  add("ssm conv kernel as text", std::move(FileSpec().set("ssm.conv_kernel", GgufValue::str("4"))),
      "qwen35.ssm.conv_kernel: not an integer");
  // The ssm sizes must satisfy a chain: groups and value heads are not 0, value heads are a
  // multiple of groups, and the inner size is a multiple of value heads. The next cases break one
  // link at a time.
  add("zero groups", std::move(FileSpec().set("ssm.group_count", GgufValue::u32(0))),
      "bad ssm dims: group_count 0, time_step_rank 4, inner_size 64");
  add("zero value heads", std::move(FileSpec().set("ssm.time_step_rank", GgufValue::u32(0))),
      "bad ssm dims: group_count 2, time_step_rank 0, inner_size 64");
  // 3 value heads over 2 groups leave a remainder of 1.
  add("value heads not a multiple of groups", std::move(FileSpec().set("ssm.time_step_rank", GgufValue::u32(3))),
      "bad ssm dims: group_count 2, time_step_rank 3, inner_size 64");
  // 66 over 4 value heads leaves 2.
  add("inner size not a multiple of value heads", std::move(FileSpec().set("ssm.inner_size", GgufValue::u32(66))),
      "bad ssm dims: group_count 2, time_step_rank 4, inner_size 66");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = k.spec.read();
    // ASSERT, because the next line reads an error that exists only when the read failed.
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().full(), k.message);
  }
}

TEST(ModelConfig, LimitsAndLenientReadings) {
  {
    FileSpec spec("qwen35", 4);
    // Both values sit exactly on their limits: 512 experts, and 4 dense blocks for 4 layers.
    spec.set("expert_count", GgufValue::u32(512)).set("leading_dense_block_count", GgufValue::u32(4));
    const ModelConfig c = read_ok(spec);
    EXPECT_EQ(c.n_expert, 512u);
    EXPECT_EQ(c.n_dense, 4u);
  }
  // 0 is accepted beside 2 and 4 and stands for a model without streams.
  for (std::uint32_t streams : {0u, 2u, 4u}) {
    EXPECT_EQ(read_ok(std::move(FileSpec().set("mhc.streams", GgufValue::u32(streams)))).mhc_streams, streams);
  }
  {
    // Optional readings: negative, real and text values count as absent.
    FileSpec spec;
    // A wrong type in these keys is not an error, unlike in block_count: the reader falls back to
    // its default or to a derived value.
    spec.set("rope.freq_base", GgufValue::i32(-5))
        .set("rope.dimension_sections", u32s({1, 2, 3}))
        .set("expert_count", GgufValue::i32(-3))
        .set("feed_forward_length", GgufValue::f32(100.0f))
        .set("attention.key_length", GgufValue::str("32"))
        .set("rope.dimension_count", GgufValue::u32(8))
        .set("expert_weights_scale", GgufValue::f64(2.5))
        .set("attention.layer_norm_rms_epsilon", GgufValue::u32(1));
    const ModelConfig c = read_ok(spec);
    EXPECT_EQ(c.rope_base, 10000.0f);
    EXPECT_FALSE(c.mrope_sections);
    EXPECT_EQ(c.n_expert, 0u);
    EXPECT_EQ(c.n_ff, 0u);
    // The text "32" is ignored, so the head size is 64 / 4 = 16.
    EXPECT_EQ(c.head_dim, 16u);
    // The explicit dimension count of 8 wins over the head size of 16.
    EXPECT_EQ(c.n_rot, 8u);
    EXPECT_EQ(c.expert_weights_scale, 2.5f);
    // The epsilon accepts an integer, 1 becoming 1.0, although it does not accept text.
    EXPECT_EQ(c.eps, 1.0f);
  }
  {
    // Counts stored as booleans and signed integers; a key length wins.
    FileSpec spec;
    // True counts as 1 head, which would make the head size 64 / 1 = 64; the key length of 24
    // takes its place.
    spec.set("block_count", GgufValue::i64(8))
        .set("attention.head_count", GgufValue::boolean(true))
        .set("attention.key_length", GgufValue::u16(24));
    const ModelConfig c = read_ok(spec);
    EXPECT_EQ(c.n_layer, 8u);
    EXPECT_EQ(c.n_head, 1u);
    EXPECT_EQ(c.head_dim, 24u);
  }
  {
    // mrope sections with a negative entry are absent, with more than four
    // entries the first four.
    FileSpec neg;
    neg.set("rope.dimension_sections", GgufValue::arr({GgufValue::i32(1), GgufValue::i32(-1), GgufValue::i32(2),
                                                       GgufValue::i32(3)}));
    EXPECT_FALSE(read_ok(neg).mrope_sections);
    FileSpec five;
    five.set("rope.dimension_sections", u32s({1, 2, 3, 4, 5}));
    // Compares the optional itself with the array, so absent sections fail the check without being
    // dereferenced.
    EXPECT_EQ(read_ok(five).mrope_sections, (std::array<std::uint64_t, 4>{1, 2, 3, 4}));
  }
}

TEST(ModelConfig, FlintRouterAndOtherFlags) {
  // The router flag needs both the flint architecture and the value 2; the next two lines change
  // one of these at a time.
  EXPECT_TRUE(read_ok(std::move(FileSpec("flint", 2).set("expert_gating_func", GgufValue::u32(2)))).router_sigmoid);
  EXPECT_FALSE(read_ok(std::move(FileSpec("flint", 2).set("expert_gating_func", GgufValue::u32(1)))).router_sigmoid);
  EXPECT_FALSE(read_ok(std::move(FileSpec("qwen3moe", 2).set("expert_gating_func", GgufValue::u32(2)))).router_sigmoid);

  FileSpec spec("qwen35", 4);
  // No metadata key announces the sinks: the tensor's presence in the directory sets attn_sinks.
  spec.tensor("blk.0.attn_sinks.weight", {4})
      .set("attention.sliding_window", GgufValue::u32(128))
      .set("attention.sliding_window_pattern", bools({true, false, true, false}))
      .set("attention.rope_pattern", GgufValue::arr({GgufValue::u8(0), GgufValue::u8(1), GgufValue::str("x"),
                                                     GgufValue::i8(-1), GgufValue::u8(1)}))
      .set("hyper_connection.count", GgufValue::u32(4))
      .set("hyper_connection.low_rank", GgufValue::u32(2))
      .set("embedding_length_per_layer_input", GgufValue::u32(8))
      .set("attention.indexer.head_count", GgufValue::u32(2))
      .set("attention.indexer.key_length", GgufValue::u32(16))
      .set("attention.indexer.top_k", GgufValue::u32(64))
      .set("expert_shared_feed_forward_length", GgufValue::u32(48));
  const ModelConfig c = read_ok(spec);
  EXPECT_TRUE(c.attn_sinks);
  EXPECT_EQ(c.n_swa, 128u);
  EXPECT_EQ(c.swa, (std::vector<bool>{true, false, true, false}));
  // Follows the rule of the recurrent flags: 0, text and -1 read as false, 1 as true, and the
  // fifth entry is dropped. An entry of the wrong type does not fail the read.
  EXPECT_EQ(c.rope_layer, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(c.hc_n, 4u);
  EXPECT_EQ(c.hc_rank, 2u);
  EXPECT_EQ(c.n_embd_ple, 8u);
  EXPECT_EQ(c.idx_n_head, 2u);
  EXPECT_EQ(c.idx_head_dim, 16u);
  EXPECT_EQ(c.idx_top_k, 64u);
  EXPECT_EQ(c.n_ff_shexp, 48u);
}

TEST(ModelConfig, HyperConnectionLayerKinds) {
  struct Case {
    std::string name;
    FileSpec spec;
    std::vector<std::uint8_t> kinds;
  };
  std::vector<Case> cases;
  // Eight blocks with a range whose end is exclusive. The local is returned by value, so each case
  // can go on changing its own spec.
  auto mhc = [](std::uint32_t streams, std::uint32_t start, std::uint32_t end) {
    FileSpec s("sensenova_loop", 8);
    s.set("mhc.streams", GgufValue::u32(streams)).set("mhc.start", GgufValue::u32(start)).set("mhc.end", GgufValue::u32(end));
    return s;
  };
  // The first layer of the range gets 1, the last gets 2, those between get 4 and the rest 0;
  // layers 2, 3 and 4 are covered.
  cases.push_back({"range 2..5", mhc(2, 2, 5), {0, 0, 1, 4, 2, 0, 0, 0}});
  // Without streams the list is empty, not eight zeros, and an empty range gives the same result.
  cases.push_back({"no streams, no codes", mhc(0, 2, 5), {}});
  cases.push_back({"empty range", mhc(2, 5, 5), {}});
  // The range 1..3 is 2 layers long, and two passes cover 1 + 2 * 2 = 5 as the new end: layers 1
  // to 4 get 1, 4, 4, 2.
  cases.push_back({"looped twice", std::move(mhc(4, 1, 3).set("loop.count", GgufValue::u32(2))), {0, 1, 4, 4, 2, 0, 0, 0}});
  // The end would be 4 + 3 * 100 = 304 and is cut to 8, so the closing code 2 lands on layer 7.
  cases.push_back({"limit clipped to the layers",
                   std::move(mhc(2, 4, 7).set("loop.count", GgufValue::u32(100))),
                   {0, 0, 0, 0, 1, 4, 4, 2}});
  // 0x104 keeps its low byte, 4. Stored codes win over the range 2..5, and the ninth entry is
  // dropped.
  cases.push_back({"stored codes, low 8 bits",
                   std::move(mhc(2, 2, 5).set("mhc.layer_kinds", u32s({0, 1, 0x104, 2, 0, 0, 0, 0, 9}))),
                   {0, 1, 4, 2, 0, 0, 0, 0}});
  // Two codes for 8 layers are ignored without an error, unlike a short list of recurrent flags.
  cases.push_back({"stored codes too short fall back to the range",
                   std::move(mhc(2, 2, 5).set("mhc.layer_kinds", u32s({1, 2}))),
                   {0, 0, 1, 4, 2, 0, 0, 0}});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(read_ok(k.spec).mhc_layer_kinds, k.kinds);
  }
}

TEST(ModelConfig, SharedBlocks) {
  // Blocks 0-9 carry weights, layers 10-29 do not.
  auto sparse = [] {
    FileSpec s("qwen3", 30);
    for (int i = 10; i < 30; ++i) s.drop_tensor(fmt::format("blk.{}.attn_norm.weight", i));
    return s;
  };
  std::vector<std::uint64_t> repeat;
  // Layers without weights start over at block 0: layer 10 uses block 0, layer 19 block 9 and
  // layer 20 block 0 again.
  for (std::uint64_t i = 0; i < 30; ++i) repeat.push_back(i < 10 ? i : (i - 10) % 10);
  EXPECT_EQ(read_ok(sparse()).phys_layer, repeat);

  FileSpec looped = sparse();
  // The loop covers blocks 4 to 9, six of them, so layer 10 starts at 4 and layer 16 wraps back to
  // 4. Layers with weights keep their own block.
  looped.set("loop.start", GgufValue::u32(4)).set("loop.end", GgufValue::u32(10));
  const ModelConfig c = read_ok(looped);
  EXPECT_EQ(c.phys_layer[9], 9u);
  EXPECT_EQ(c.phys_layer[10], 4u);
  EXPECT_EQ(c.phys_layer[11], 5u);
  EXPECT_EQ(c.phys_layer[16], 4u);

  // A gap between weighted blocks repeats the blocks before it, as many as
  // the gap is long.
  FileSpec gap("qwen3", 8);
  for (int i : {3, 4}) gap.drop_tensor(fmt::format("blk.{}.attn_norm.weight", i));
  // The gap at layers 3 and 4 is 2 long, so it repeats the 2 blocks before it, 1 and 2.
  EXPECT_EQ(read_ok(gap).phys_layer, (std::vector<std::uint64_t>{0, 1, 2, 1, 2, 5, 6, 7}));

  // hc_attn_norm counts as weights; a file without any layer weights maps
  // every layer to itself.
  FileSpec hc("qwen3", 3);
  // Swaps one marker for the other on block 1. If only attn_norm counted, layer 1 would be seen as
  // a gap and borrow block 0.
  hc.drop_tensor("blk.1.attn_norm.weight").tensor("blk.1.hc_attn_norm.weight", {64});
  EXPECT_EQ(read_ok(hc).phys_layer, (std::vector<std::uint64_t>{0, 1, 2}));
  FileSpec bare("qwen3", 3);
  for (int i : {0, 1, 2}) bare.drop_tensor(fmt::format("blk.{}.attn_norm.weight", i));
  EXPECT_EQ(read_ok(bare).phys_layer, (std::vector<std::uint64_t>{0, 1, 2}));

  // The loop can come from the hyper-connection codes.
  FileSpec codes("sensenova_loop", 8);
  for (int i = 4; i < 8; ++i) codes.drop_tensor(fmt::format("blk.{}.attn_norm.weight", i));
  // The codes that are not 0 span layers 1 to 3, which serve as the loop: layers 4 to 7 repeat
  // blocks 1, 2, 3, 1.
  codes.set("mhc.layer_kinds", u32s({0, 1, 4, 2, 0, 0, 0, 0}));
  EXPECT_EQ(read_ok(codes).phys_layer, (std::vector<std::uint64_t>{0, 1, 2, 3, 1, 2, 3, 1}));
}

TEST(ModelConfig, DebugRealForms) {
  // The digits are the shortest that identify the 32-bit value, so 0.1f prints as 0.1. Plain
  // notation holds from 1e-4 up to below 1e16, with at least one decimal; outside that range the
  // exponent form is used. Zero prints as 0.0 and keeps its sign.
  const std::pair<float, std::string> cases[] = {
      {10000.0f, "10000.0"}, {1e-6f, "1e-6"},       {0.0f, "0.0"},          {-0.0f, "-0.0"},
      {1.5f, "1.5"},         {0.1f, "0.1"},         {1e-4f, "0.0001"},      {1.5e-5f, "1.5e-5"},
      {1e16f, "1e16"},       {1.25e17f, "1.25e17"}, {123456.7f, "123456.7"}, {-2.5e-7f, "-2.5e-7"},
      {1e15f, "1000000000000000.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(debug_real(value), text) << text;
}

// The debug text of the configuration that the model-information command
// prints, against a golden file.
TEST(ModelConfig, DebugTextMatchesTheGoldenFile) {
  FileSpec spec("qwen3", 3);
  // One of the 3 blocks is an mtp block, leaving 2 layers: the flags make them attention and
  // delta, and the range 0..2 gives them codes 1 and 2.
  spec.set("nextn_predict_layers", GgufValue::u32(1))
      .set("rope.dimension_sections", u32s({8, 4, 4, 0}))
      .set("rope.freq_base", GgufValue::f32(1e6f))
      .set("expert_count", GgufValue::u32(8))
      .set("expert_used_count", GgufValue::u32(2))
      .set("mhc.streams", GgufValue::u32(2))
      .set("mhc.start", GgufValue::u32(0))
      .set("mhc.end", GgufValue::u32(2))
      .set("attention.recurrent_layers", bools({false, true, false}));
  ModelConfig c = read_ok(spec);
  Hadamard h;
  // The rotation is set by hand after reading, since the spec describes a file without one.
  h.block = 128;
  h.signs = {std::vector<float>(2048, 1.0f), std::vector<float>(6144, 1.0f)};
  c.hadamard = h;
  std::ifstream in(torvex::test::built(TORVEX_SOURCE_DIR) + "/tests/config/model_config_debug.txt");
  // Stops here if the file cannot be opened; otherwise the text would be compared with an empty
  // string.
  ASSERT_TRUE(in);
  std::stringstream golden;
  golden << in.rdbuf();
  // The golden file ends with a newline that the debug text lacks.
  EXPECT_EQ(model_config_debug(c) + "\n", golden.str());

  // Absent optionals print as None, empty lists as two brackets.
  const std::string plain = model_config_debug(read_ok(FileSpec("qwen35", 4)));
  // Including both line breaks and the indent matches the whole line, so a longer field name
  // cannot satisfy the search.
  EXPECT_NE(plain.find("\n    mrope_sections: None,\n"), std::string::npos);
  EXPECT_NE(plain.find("\n    hadamard: None,\n"), std::string::npos);
  EXPECT_NE(plain.find("\n    mhc_layer_kinds: [],\n"), std::string::npos);
  EXPECT_NE(plain.find("\n    aliases: [],\n    eagle3: None,\n    dflash: None,\n}"), std::string::npos);
}

}  // namespace
}  // namespace torvex

// Converting checkpoints written by tests/reference/checkpoints.py (json and
// struct, independent of the C++ reader) and checking the converted files
// with the same script through tests/reference/ggufread.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/built_paths.hpp"
#include "convert/convert.hpp"
#include "gguf/model_file.hpp"
#include "gguf/reader.hpp"
#include "support/gguf_fixture.hpp"
#include "weights/drafts.hpp"
#include "weights/weights.hpp"

namespace torvex {
namespace {

namespace fs = std::filesystem;
using fixture::ScopedEnv;
using fixture::TempDir;

const std::string kPython = "/usr/bin/python3";
const std::string kScript = std::string(torvex::test::built(TORVEX_SOURCE_DIR)) + "/tests/reference/checkpoints.py";

// The exit status of the child Python is the answer, with its output thrown away. Only Checks::run
// asks, so without NumPy the conversions and error cases still run and just the comparison by the
// script is left out.
bool have_numpy() { return std::system((kPython + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0; }

// ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper, not the
// calling test. The directory is quoted for the shell while opts is not, so that "--dtype F16
// --layers 1" arrives as four arguments.
void write_checkpoint(const std::string& kind, const std::string& dir, const std::string& opts = "") {
  const std::string cmd = kPython + " " + kScript + " write " + kind + " '" + dir + "' " + opts;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Checks are collected and run in one Python process (NumPy loads once).
class Checks {
 public:
  // Each check becomes one line of fields split by spaces: kind, checkpoint directory, converted
  // file, then the options. Nothing is read yet, so both paths must stay in place and unchanged
  // until run().
  void add(const std::string& kind, const std::string& dir, const std::string& gguf, const std::string& opts = "") {
    lines_ += kind + " " + dir + " " + gguf + " " + opts + "\n";
  }
  // Call this after the last add() and while the TempDir still exists, because the script opens
  // the checkpoints and converted files only now. Without NumPy, or with nothing added, it returns
  // without a failure.
  void run(const TempDir& t) {
    if (!have_numpy() || lines_.empty()) return;
    const std::string list = t.file("checks.txt");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // list before the child process opens it. A named stream would still hold the text in its
    // buffer.
    std::ofstream(list) << lines_;
    const std::string cmd = kPython + " " + kScript + " batch '" + list + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << lines_;
  }

 private:
  std::string lines_;
};

// Replaces the whole file, and has it closed on return, so a conversion on the next line reads the
// new text.
void write_text(const std::string& path, std::string_view text) { std::ofstream(path) << text; }

std::string dir_of(const TempDir& t, std::string_view name) {
  const std::string d = t.file(name);
  fs::create_directories(d);
  return d;
}

struct DFlashCase {
  // Given to the writer and again to the check, so the script knows what the checkpoint was made
  // with.
  std::string opts;
  std::string output;  // file name: q4_0 in the name asks for Q4_0
  std::string quant;   // what the check expects of the matrices
};

TEST(DFlashConversion, ConvertsCheckpointsOfEachSourceType) {
  // With this switch on, a name that doesn't ask for Q4_0 can still get it, as the last block of
  // this test shows. A value from outside would therefore upset the q8_0 cases.
  ScopedEnv q4("TORVEX_DFLASH_Q4", nullptr);
  const std::vector<DFlashCase> cases = {
      {"--dtype F32", "model-dflash-q4_0.gguf", "Q4_0"},
      {"--dtype F16 --layers 1", "model-dflash-q8_0.gguf", "Q8_0"},
      {"--dtype BF16 --conv --selector", "model-dflash-q4_0.gguf", "Q4_0"},
      {"--dtype F32 --cols 100 --layers 5", "model-dflash-q8_0.gguf", "Q8_0"},  // fc rows of 100: BF16
  };
  TempDir t;
  Checks checks;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const DFlashCase& c = cases[i];
    // Every case keeps a directory of its own, ck0 to ck3, since the checks read them all after
    // the loop.
    const std::string dir = dir_of(t, "ck" + std::to_string(i));
    write_checkpoint("dflash", dir, c.opts);
    const std::string out = dir + "/" + c.output;
    auto r = convert_dflash_checkpoint(dir + "/model.safetensors", dir + "/config.json", out, 40);
    ASSERT_TRUE(r) << r.error().full();
    checks.add("dflash", dir, out, c.opts + " --quant " + c.quant);
    GgufFile g = open_model_gguf(out).value();
    EXPECT_TRUE(g.tensors.contains("dflash.fc.weight"));
    // A successful conversion must leave only the finished file, with no .tmp file beside it.
    EXPECT_FALSE(fs::exists(dir + "/" + c.output + ".tmp"));
  }
  // The Q4_0 switch with a name that does not ask for it.
  {
    // Lives only for this block. It converts the checkpoint of the first case again, so
    // cases[0].opts still describes the input and only the expected encoding is stated anew.
    ScopedEnv q4on("TORVEX_DFLASH_Q4", "1");
    const std::string dir = t.file("ck0");
    ASSERT_TRUE(convert_dflash_checkpoint(dir + "/model.safetensors", dir + "/config.json", dir + "/out.gguf", 40));
    checks.add("dflash", dir, dir + "/out.gguf", cases[0].opts + " --quant Q4_0");
  }
  checks.run(t);
}

TEST(DFlashConversion, ConfigurationErrors) {
  TempDir t;
  const std::string dir = dir_of(t, "ck");
  write_checkpoint("dflash", dir);
  // The weights stay the same through the table and only the configuration is rewritten, so a
  // different outcome comes from the configuration.
  const std::string st = dir + "/model.safetensors", cfg = dir + "/config.json";
  struct Case {
    std::string config;
    std::string error;  // empty: converts
  };
  // A fragment without braces: each case adds "{", its further keys and "}".
  const std::string base = R"("num_hidden_layers": 2, "hidden_size": 64, "intermediate_size": 96,
      "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16)";
  // Integer keys are strict: "3" and "64" as text count as missing. A bad mask_token_id inside
  // dflash_config isn't replaced by the good one at the top level. The list of layers refuses 1.5
  // but lets -1 through. In the derived case, the 3 in the error comes from num_target_layers and
  // not from the 40 passed to the call.
  const std::vector<Case> cases = {
      {"{" + base + R"(, "block_size": 4, "mask_token_id": 3})", ""},  // keys at the top level
      {"{" + base + R"(, "mask_token_id": 3, "dflash_config": {"mask_token_id": "3"}})",
       "missing dflash_config.mask_token_id"},
      {R"({"num_hidden_layers": 2, "hidden_size": "64", "mask_token_id": 1})", cfg + ": missing integer key hidden_size"},
      {"{" + base + R"(, "dflash_config": {"mask_token_id": 1, "target_layer_ids": [1.5]}})", "bad target_layer_ids"},
      {"{" + base + R"(, "dflash_config": {"mask_token_id": 1, "target_layer_ids": [-1, 3]}})", ""},
      {"{" + base + R"(, "num_target_layers": 3, "dflash_config": {"mask_token_id": 1}})",
       "a target model of 3 layers cannot feed 2 DFlash drafter layers (give target_layer_ids)"},
      {"not json", "parse " + cfg},
  };
  for (const Case& c : cases) {
    write_text(cfg, c.config);
    auto r = convert_dflash_checkpoint(st, cfg, dir + "/case.gguf", 40);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().full();
    } else {
      ASSERT_FALSE(r) << c.error;
      // The comparison is with message() and not full(), so for "not json" only the outer "parse"
      // text with the path has to match, not the parser's own detail.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // [-1, 3] is written as given (the loader refuses it later).
  write_text(cfg, "{" + base + R"(, "dflash_config": {"mask_token_id": 1, "target_layer_ids": [-1, 3]}})");
  ASSERT_TRUE(convert_dflash_checkpoint(st, cfg, dir + "/neg.gguf", 40));
  GgufFile g = open_model_gguf(dir + "/neg.gguf").value();
  const GgufArray& layers = *g.metadata.at("dflash.target_layers").arr();
  ASSERT_EQ(layers.size(), 2u);
  // std::get throws if the variant holds another type, so this also pins the stored element type
  // to a signed 32-bit integer. An unsigned one couldn't carry -1.
  EXPECT_EQ(std::get<std::int32_t>(layers[0].v), -1);
  // Settings are read before the weights: a bad configuration is reported
  // even when the weights are missing.
  write_text(cfg, R"({"hidden_size": 1})");
  auto missing = convert_dflash_checkpoint(dir + "/none.safetensors", cfg, dir + "/x.gguf", 40);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), cfg + ": missing integer key num_hidden_layers");
  // A missing tensor is named.
  write_text(cfg, "{" + base + R"(, "num_hidden_layers": 3, "mask_token_id": 1})");
  // The fragment already has num_hidden_layers 2 and the added key repeats it as 3. The later
  // value wins: layers 0 to 2 are looked for, and layer 2 isn't in the checkpoint.
  auto absent = convert_dflash_checkpoint(st, cfg, dir + "/x.gguf", 40);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), st + ": missing DFlash tensor layers.2.input_layernorm.weight");
}

TEST(Eagle3Conversion, ConvertsAndMapsTokens) {
  TempDir t;
  Checks checks;
  int n = 0;
  // The map is stored as I64, as I32 and with the script's default, and the result has to be the
  // same 32-bit ids each time.
  for (const std::string opts : {"--dtype F32 --d2t I64", "--dtype F16 --d2t I32 --prefix layers.0", "--dtype BF16"}) {
    const std::string dir = dir_of(t, "ck" + std::to_string(n++));
    write_checkpoint("eagle3", dir, opts);
    const std::string out = dir + "/model.gguf";
    auto r = convert_eagle3_checkpoint(dir + "/model.safetensors", dir + "/config.json", out, 48);
    ASSERT_TRUE(r) << r.error().full();
    checks.add("eagle3", dir, out, opts);
    // The token map as absolute ids: offsets [0, 5, 5, 5, 6, 9] -> [0, 6, 7, 8, 10, 14].
    GgufFile g = open_model_gguf(out).value();
    const TensorInfo& d2t = g.tensors.at("d2t");
    // Six ids of 4 bytes make the 24 bytes asked for here and copied below.
    auto bytes = tensor_bytes_checked(g, d2t, 24).value();
    std::vector<std::int32_t> ids(6);
    std::memcpy(ids.data(), bytes.data(), 24);
    // Each id is its own index plus the stored offset: 1 + 5 = 6, 4 + 6 = 10, 5 + 9 = 14.
    EXPECT_EQ(ids, (std::vector<std::int32_t>{0, 6, 7, 8, 10, 14}));
  }
  checks.run(t);
}

TEST(Eagle3Conversion, ConfigurationErrors) {
  TempDir t;
  const std::string dir = dir_of(t, "ck");
  write_checkpoint("eagle3", dir);
  const std::string st = dir + "/model.safetensors", cfg = dir + "/config.json";
  const std::string base = R"("hidden_size": 64, "intermediate_size": 96, "num_attention_heads": 4,
      "num_key_value_heads": 2)";
  struct Case {
    std::string config;
    std::string error;
  };
  // A hidden_size of the wrong type inside transformer_layer_config is an error even though the
  // top level has a good one. The number of extract layers is fixed at 3, and with the right
  // number each entry must still be an integer. A draft_vocab_size that is given must agree with
  // the length of d2t, here 6.
  const std::vector<Case> cases = {
      {"{" + base + "}", ""},  // defaults: extract [2, 24, 45], vocabulary from d2t
      {"{" + base + R"(, "transformer_layer_config": {"hidden_size": "64"}})", cfg + ": missing integer key hidden_size"},
      {"{" + base + R"(, "eagle_aux_hidden_state_layer_ids": [1, 2]})", "expected 3 EAGLE3 extract_layers, got [1, 2]"},
      {"{" + base + R"(, "eagle_aux_hidden_state_layer_ids": ["a", 1, 2]})", "bad extract layer"},
      {"{" + base + R"(, "draft_vocab_size": 16000})", "unexpected d2t shape [6] (draft_vocab=16000)"},
  };
  for (const Case& c : cases) {
    write_text(cfg, c.config);
    auto r = convert_eagle3_checkpoint(st, cfg, dir + "/case.gguf", 48);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      GgufFile g = open_model_gguf(dir + "/case.gguf").value();
      // With 48 passed to the conversion, the two later defaults are 24, half of it, and 45, three
      // less than it.
      const GgufArray& layers = *g.metadata.at("eagle3.target_layers").arr();
      EXPECT_EQ(std::get<std::int32_t>(layers[1].v), 24);
      EXPECT_EQ(std::get<std::int32_t>(layers[2].v), 45);
      EXPECT_FALSE(std::get<bool>(g.metadata.at("eagle3.norm_before_residual").v));
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // "norm_before_residual" given as text counts as false.
  write_text(cfg, "{" + base + R"(, "norm_before_residual": "true"})");
  ASSERT_TRUE(convert_eagle3_checkpoint(st, cfg, dir + "/nbr.gguf", 48));
  EXPECT_FALSE(std::get<bool>(open_model_gguf(dir + "/nbr.gguf").value().metadata.at("eagle3.norm_before_residual").v));
}

TEST(Eagle3Conversion, TensorAndTokenMapErrors) {
  TempDir t;
  const std::string dir = dir_of(t, "ck");
  const std::string st = dir + "/model.safetensors", cfg = dir + "/config.json";
  write_checkpoint("eagle3", dir);
  // Rewrite the safetensors file by hand: a d2t of F32, then no lm_head.
  auto write_st = [&](std::string_view header, std::size_t data) {
    // Layout of the format: the header length in 8 bytes, the JSON header, then the data, here all
    // zeros. The length is copied in the byte order of the machine, which has to be little-endian
    // to match the format.
    std::vector<std::uint8_t> out(8);
    const std::uint64_t n = header.size();
    std::memcpy(out.data(), &n, 8);
    out.insert(out.end(), header.begin(), header.end());
    out.resize(out.size() + data, 0);
    // Binary mode keeps the bytes as they are, and the unnamed stream closes the file before the
    // next conversion opens it.
    std::ofstream(st, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
  };
  std::string all;
  const char* names[] = {"fc.weight", "midlayer.input_layernorm.weight", "midlayer.hidden_norm.weight",
                         "midlayer.self_attn.q_proj.weight", "midlayer.self_attn.k_proj.weight",
                         "midlayer.self_attn.v_proj.weight", "midlayer.self_attn.o_proj.weight",
                         "midlayer.post_attention_layernorm.weight", "midlayer.mlp.gate_proj.weight",
                         "midlayer.mlp.up_proj.weight", "midlayer.mlp.down_proj.weight", "norm.weight"};
  // One-value stubs that all point at the same first 4 bytes, enough for a lookup by name to
  // succeed. Each entry ends in a comma, so another one has to follow. The doubled braces are how
  // fmt writes a single brace.
  for (const char* n : names) all += fmt::format(R"("{}": {{"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}}, )", n);
  write_st("{" + all + R"("lm_head.weight": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
            "d2t": {"dtype": "F32", "shape": [6], "data_offsets": [0, 24]}})", 24);
  auto f32 = convert_eagle3_checkpoint(st, cfg, dir + "/x.gguf", 48);
  ASSERT_FALSE(f32);
  // The type of d2t is reported although the stubs have shapes that don't fit a hidden size of 64,
  // so this check comes before theirs.
  EXPECT_EQ(f32.error().message(), "unexpected d2t dtype F32");
  write_st("{" + all + R"("d2t": {"dtype": "I64", "shape": [6], "data_offsets": [0, 24]}})", 24);
  auto head = convert_eagle3_checkpoint(st, cfg, dir + "/x.gguf", 48);
  ASSERT_FALSE(head);
  // The d2t given here is too short as well, but the absent lm_head is reported first.
  EXPECT_EQ(head.error().message(), st + ": missing EAGLE3 tensor lm_head.weight");
  write_st("{" + all + R"("lm_head.weight": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},
            "d2t": {"dtype": "I64", "shape": [6], "data_offsets": [0, 24]}})", 24);
  auto short_map = convert_eagle3_checkpoint(st, cfg, dir + "/x.gguf", 48);
  ASSERT_FALSE(short_map);
  // Six I64 values need 6 * 8 = 48 bytes and the offsets cover 24. Those offsets lie inside the
  // data, so the mismatch shows only when the shape and type are compared with the byte count.
  EXPECT_EQ(short_map.error().message(), "tensor d2t: 24 bytes, but shape [6] of I64 needs 48");
  write_st("{" + all + R"("lm_head.weight": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})", 24);
  auto none = convert_eagle3_checkpoint(st, cfg, dir + "/x.gguf", 48);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), st + ": missing EAGLE3 d2t tensor");
  // All four failed calls were given this name, so one look at the end covers them: a failure
  // leaves no output behind.
  EXPECT_FALSE(fs::exists(dir + "/x.gguf"));
}

TEST(OpenDraftModel, PathsNamesAndReuse) {
  // These variables can change which file is chosen or force a new conversion, so they're set
  // before the first call and changed only inside the blocks below.
  ScopedEnv a("TORVEX_DFLASH_RECONVERT", nullptr), b("TORVEX_EAGLE3_RECONVERT", nullptr),
      c("TORVEX_DFLASH_Q8", nullptr), d("TORVEX_DFLASH_Q4", nullptr), p("TORVEX_PRELOAD", "0");
  // No path is a success that holds no model, not an error. That is why results here have two
  // layers: the Result is tested first, then the optional inside it, and fields are reached
  // through (*again)->.
  EXPECT_FALSE(open_draft_model(std::nullopt).value().has_value());
  TempDir t;
  // A DFlash folder converts once into the Q4_0 name, then reuses it.
  const std::string df = dir_of(t, "dflash");
  write_checkpoint("dflash", df);
  // This answer decides the route: a folder whose configuration isn't recognised as DFlash is
  // converted as EAGLE3.
  ASSERT_TRUE(is_dflash_checkpoint(df + "/config.json"));
  auto first = open_draft_model(df);
  ASSERT_TRUE(first) << first.error().full();
  ASSERT_TRUE(first->has_value());
  const std::string q4 = df + "/model-dflash-q4_0.gguf";
  ASSERT_TRUE(fs::exists(q4));
  // Make the converted file recognisable: a reuse keeps it, a conversion replaces it.
  fixture::GgufBuilder().kv("general.architecture", GgufValue::str("marker")).write(q4);
  auto again = open_draft_model(df);
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->metadata.at("general.architecture").str(), "marker");
  {
    ScopedEnv r("TORVEX_EAGLE3_RECONVERT", "0");  // either switch, any value
    auto re = open_draft_model(df);
    ASSERT_TRUE(re);
    // The marker is gone, so the file was written anew over the old one.
    EXPECT_EQ(*(*re)->metadata.at("general.architecture").str(), "dflash");
  }
  {
    ScopedEnv q8("TORVEX_DFLASH_Q8", "1");
    ASSERT_TRUE(open_draft_model(df));
    // The Q8 switch picks another file name, so the existing Q4_0 file isn't reused in its place.
    EXPECT_TRUE(fs::exists(df + "/model-dflash-q8_0.gguf"));
  }
  {
    ScopedEnv q8("TORVEX_DFLASH_Q8", "0");
    // The Q4_0 file from the earlier calls has to go first, or finding it afterwards would prove
    // nothing. The value "0" counts as off, and the Q8_0 file now in the folder isn't taken
    // instead.
    fs::remove(q4);
    ASSERT_TRUE(open_draft_model(df));
    EXPECT_TRUE(fs::exists(q4));
  }
  // A .gguf path opens as it is, even beside a config.json.
  auto direct = open_draft_model(q4);
  ASSERT_TRUE(direct);
  // EAGLE3: the folder's model.gguf (TORVEX_DFLASH_Q8 has no effect); a
  // .safetensors path converts into x.gguf beside it.
  const std::string eg = dir_of(t, "eagle3");
  write_checkpoint("eagle3", eg);
  {
    ScopedEnv q8("TORVEX_DFLASH_Q8", "1");
    ASSERT_TRUE(open_draft_model(eg));
    EXPECT_TRUE(fs::exists(eg + "/model.gguf"));
  }
  ASSERT_TRUE(open_draft_model(eg + "/model.safetensors"));
  // A folder without weights or converted file: the first .gguf by name.
  const std::string other = dir_of(t, "other");
  // b.gguf is written before a.gguf, so an order by creation would give the wrong one.
  fixture::GgufBuilder().kv("general.architecture", GgufValue::str("b")).write(other + "/b.gguf");
  fixture::GgufBuilder().kv("general.architecture", GgufValue::str("a")).write(other + "/a.gguf");
  auto pick = open_draft_model(other);
  ASSERT_TRUE(pick) << pick.error().full();
  EXPECT_EQ(*(*pick)->metadata.at("general.architecture").str(), "a");
  // A .bin checkpoint opens model.gguf beside it, else names it.
  const std::string bin = dir_of(t, "bin");
  // The folder is empty: pytorch_model.bin isn't there either, yet the error is about model.gguf.
  auto missing = open_draft_model(bin + "/pytorch_model.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(), bin + "/model.gguf: not found (for PyTorch .bin EAGLE3 checkpoints, convert first "
                                          "via tools/convert_eagle3_to_gguf.py)");
  // A config.json that is not JSON makes the checkpoint EAGLE3, whose
  // conversion then fails reading it.
  const std::string broken = dir_of(t, "broken");
  // The weights are intact and only the configuration is damaged, so the failure below comes from
  // parsing it.
  write_checkpoint("dflash", broken);
  write_text(broken + "/config.json", "{ not json");
  EXPECT_FALSE(is_dflash_checkpoint(broken + "/config.json"));
  auto bad = open_draft_model(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse " + broken + "/config.json");
  // A file left here could be taken for a finished conversion by a later open.
  EXPECT_FALSE(fs::exists(broken + "/model.gguf"));
}

TEST(DraftLoading, DFlashTargetLayers) {
  struct Case {
    std::vector<GgufValue> in;
    // True when the ids in the input count from 1. They are then lowered by one, so 1 and 2 become
    // 0 and 1.
    bool one;
    std::vector<std::uint64_t> want;
    std::string error;
  };
  // With ids counted from 1, a 0 has no layer to name and is refused instead of wrapping below
  // zero. Integers of different widths may be mixed, and true counts as 1. A negative number, a
  // float such as 1.0 and text are refused. The order is kept, as in 1, 7, 3, and an empty list is
  // accepted.
  const std::vector<Case> cases = {
      {{GgufValue::u32(1), GgufValue::u32(2)}, true, {0, 1}, ""},
      {{GgufValue::u8(0)}, true, {}, "1-indexed dflash target layer 0"},
      {{GgufValue::i32(-1)}, false, {}, "bad dflash target layer"},
      {{GgufValue::f32(1.0f)}, false, {}, "bad dflash target layer"},
      {{GgufValue::str("1")}, false, {}, "bad dflash target layer"},
      {{GgufValue::boolean(true), GgufValue::i64(7), GgufValue::u64(3)}, false, {1, 7, 3}, ""},
      {{}, true, {}, ""},
  };
  for (const Case& c : cases) {
    auto r = dflash_target_layers(c.in, c.one);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().full(), c.error);
    }
  }
}

}  // namespace
}  // namespace torvex

/*
 * Writes small GGUF files into a temporary directory, opens them as models, and checks the shard
 * list, the tensor map, the metadata and the error texts. Each test that opens a model first pins
 * TORVEX_PLE with a ScopedEnv, because that variable steers where the n-gram table comes from and
 * a value left in the shell would change the result. Tests of failed opens read mapped_model_bytes
 * before the call and again after it, so a part left mapped shows up as a difference. The counter
 * is compared with that earlier reading and not with zero, since other files may be mapped at the
 * time.
 */
#include "gguf/model_file.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "gguf/preload.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using fixture::GgufBuilder;
using fixture::ScopedEnv;
using fixture::TempDir;

// Gives the outermost text together with its causes, where message() gives the outermost text
// alone. Tests that expect a failed file open compare message(), as the cause below it is not
// wording the test fixes.
std::string chain(const Error& e) { return fmt::format("{:#}", e); }

// Copies instead of casting the pointer, since a span of file bytes need not be aligned for float.
// A tail shorter than four bytes is dropped: 10 bytes give 2 floats.
std::vector<float> floats(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// Sums whole files, headers and padding included, because that is the amount mapped_model_bytes
// grows by when a set is mapped.
std::uint64_t total_size(const std::vector<std::string>& paths) {
  std::uint64_t total = 0;
  for (const std::string& p : paths) total += std::filesystem::file_size(p);
  return total;
}

// Three parts: tensors a, b, c, one per part, each [i, i + 0.5].
std::vector<std::string> write_three_parts(const TempDir& dir) {
  std::vector<GgufBuilder> parts(3);
  const char* names[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i) {
    // Each part gets values of its own, so bytes read through the wrong shard's mapping cannot
    // compare equal. Halves are exact in binary, which lets the tests use plain equality.
    const float v[] = {static_cast<float>(i), static_cast<float>(i) + 0.5f};
    parts[i].kv("general.name", GgufValue::str(fmt::format("part {}", i + 1)));
    parts[i].f32_tensor(names[i], {2}, v);
  }
  // Together with general.name, which differs in each part, this key separates the possible
  // mistakes: a merge of all metadata would let it through, and a merge where later parts win
  // would also change the name.
  parts[1].kv("only.in.part.two", GgufValue::u8(1));
  return fixture::write_split_gguf(dir, "m", parts);
}

// Only the first path is passed in; the other parts are found from it. Part numbers in file names
// count from 1 and shard indices from 0, so tensor c of part 00003 must report shard 2.
TEST(ModelFile, SplitModelJoinsItsParts) {
  ScopedEnv ple("TORVEX_PLE", nullptr);
  TempDir dir;
  const auto paths = write_three_parts(dir);
  EXPECT_TRUE(paths[0].ends_with("m-00001-of-00003.gguf"));
  auto file = open_model_gguf(paths[0]);
  ASSERT_TRUE(file) << chain(file.error());
  ASSERT_EQ(file->shards.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(file->shards[i].path, paths[i]);
  EXPECT_EQ(file->tensors.at("a").shard, 0u);
  EXPECT_EQ(file->tensors.at("b").shard, 1u);
  EXPECT_EQ(file->tensors.at("c").shard, 2u);
  // Only the first part's metadata is visible.
  EXPECT_EQ(file->metadata.at("general.name"), GgufValue::str("part 1"));
  EXPECT_FALSE(file->metadata.contains("only.in.part.two"));
  // Tensor bytes come from the right mapping.
  auto c = tensor_bytes(*file, file->tensors.at("c"));
  ASSERT_TRUE(c);
  EXPECT_EQ(floats(*c), (std::vector<float>{2.0f, 2.5f}));
}

// Three ways a split set can fail: opened at the wrong part, a part gone, and one tensor name in
// two parts. The steps share one directory and run in order, since the second one deletes a file
// the first still has.
TEST(ModelFile, SplitModelErrors) {
  ScopedEnv ple("TORVEX_PLE", nullptr);
  TempDir dir;
  const auto paths = write_three_parts(dir);
  const std::uint64_t before = mapped_model_bytes();

  // All three parts exist here, so the refusal comes from the part number alone. The message tells
  // the user which name to look for.
  auto later = open_model_gguf(paths[1]);
  ASSERT_FALSE(later);
  EXPECT_EQ(chain(later.error()), paths[1] + ": split model; open its first shard (*-00001-of-00003.gguf)");

  std::filesystem::remove(paths[2]);
  auto missing = open_model_gguf(paths[0]);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + paths[2]);
  // Parts one and two are intact, so anything mapped before the third failed to open must have
  // been released again.
  EXPECT_EQ(mapped_model_bytes(), before);

  std::vector<GgufBuilder> twice(2);
  const float v[] = {1.0f};
  twice[0].f32_tensor("x", {1}, v);
  // x comes second in its part, behind the harmless y, so the check has to cover more than the
  // first tensor of each part. Inside a single file a repeated name is no error and the last entry
  // wins; across shards it is refused.
  twice[1].f32_tensor("y", {1}, v).f32_tensor("x", {1}, v);
  const auto dup = fixture::write_split_gguf(dir, "d", twice);
  auto two = open_model_gguf(dup[0]);
  ASSERT_FALSE(two);
  EXPECT_EQ(chain(two.error()), "tensor x in two shards");
  EXPECT_EQ(mapped_model_bytes(), before);
}

TEST(ModelFile, SplitCountsThatMeanOneFile) {
  ScopedEnv ple("TORVEX_PLE", nullptr);
  TempDir dir;
  const std::optional<GgufValue> counts[] = {std::nullopt, GgufValue::u32(0), GgufValue::u16(1),
                                             GgufValue::boolean(true), GgufValue::i32(-3), GgufValue::f32(3.0f)};
  for (const auto& count : counts) {
    GgufBuilder b;
    if (count) b.kv("split.count", *count);
    auto file = open_model_gguf(b.write_to(dir, "odd-00002-of-00003.gguf"));
    ASSERT_TRUE(file) << (count ? gguf_value_debug(*count) : "absent") << ": " << chain(file.error());
    EXPECT_EQ(file->shards.size(), 1u);
  }
}

// Five digits are the least width of a part count, not the most: 100000 is written with six.
TEST(ModelFile, SplitCountWiderThanFiveDigits) {
  ScopedEnv ple("TORVEX_PLE", nullptr);
  TempDir dir;
  GgufBuilder b;
  b.kv("split.count", GgufValue::u32(100000));
  // The name says 00100 while the metadata says 100000, and the metadata wins, so this is not
  // accepted as the first shard.
  const std::string wrong = b.write_to(dir, "m-00001-of-00100.gguf");
  auto r = open_model_gguf(wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(chain(r.error()), wrong + ": split model; open its first shard (*-00001-of-100000.gguf)");

  const std::string first = b.write_to(dir, "m-00001-of-100000.gguf");
  auto missing = open_model_gguf(first);
  ASSERT_FALSE(missing);
  // The failure has moved on to part two, which proves that the six-digit name was accepted as the
  // first shard.
  EXPECT_EQ(missing.error().message(), "open " + dir.file("m-00002-of-100000.gguf"));
}

TEST(ModelFile, NgramTableOnlyForModelsThatAskForIt) {
  TempDir dir;
  // The variable names a file that does not exist, so a model that wrongly asked for the table
  // would fail to open instead of passing unnoticed.
  ScopedEnv ple("TORVEX_PLE", dir.file("does-not-exist.gguf").c_str());
  // The table is wanted only when general.architecture is a string and the key made of that string
  // plus ".ple.heads_per_ngram" is present. The cases miss this in turn: no architecture, no heads
  // key, an architecture that is the number 1 (with a key that would match its printed form), and
  // a heads key under another prefix.
  const GgufBuilder cases[] = {
      GgufBuilder(),
      GgufBuilder().kv("general.architecture", GgufValue::str("gemma4")),
      GgufBuilder().kv("general.architecture", GgufValue::u32(1)).kv("1.ple.heads_per_ngram", GgufValue::u32(4)),
      GgufBuilder().kv("general.architecture", GgufValue::str("gemma4")).kv("other.ple.heads_per_ngram",
                                                                            GgufValue::u32(4)),
  };
  for (const GgufBuilder& b : cases) {
    auto file = open_model_gguf(b.write_to(dir, "m.gguf"));
    ASSERT_TRUE(file) << chain(file.error());
    EXPECT_EQ(file->shards.size(), 1u);
  }
}

// With both a table file and a tensor of the same name in the model, the file from the environment
// wins. The two differ in shape, {4, 2} against {1}, so the tensor map shows which one was kept.
TEST(ModelFile, NgramTableFromTheEnvironmentReplacesTheModelsOwn) {
  TempDir dir;
  const std::string table = fixture::write_ple_table(dir, "table.gguf", {4, 2});
  ScopedEnv ple("TORVEX_PLE", table.c_str());
  const float own[] = {9.0f};
  const std::string model =
      fixture::ple_model_builder().f32_tensor(std::string(kPleTensorName), {1}, own).write_to(dir, "m.gguf");

  // The open reports on stderr where the table came from. The capture has to end before the
  // assertions, or an early return from ASSERT_TRUE would leave it running.
  testing::internal::CaptureStderr();
  auto file = open_model_gguf(model);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(file) << chain(file.error());
  ASSERT_EQ(file->shards.size(), 2u);
  const TensorInfo& t = file->tensors.at(std::string(kPleTensorName));
  EXPECT_EQ(t.shard, 1u);
  EXPECT_EQ(t.dims, (std::vector<std::uint64_t>{4, 2}));
  auto bytes = tensor_bytes(*file, t);
  ASSERT_TRUE(bytes);
  // Index 7 is the last of the table's 4 * 2 values; the model's own tensor holds a single one.
  EXPECT_EQ(floats(*bytes)[7], 7.0f);
  EXPECT_EQ(file->metadata.at("general.architecture"), GgufValue::str("gemma4"));  // the model's metadata only
  EXPECT_NE(err.find("n-gram table: per_layer_token_embd.weight from " + table), std::string::npos) << err;
}

// The parts keep shards 0 to 2 and the table is appended as shard 3, so the shard numbers already
// stored for the model's tensors stay valid.
TEST(ModelFile, NgramTableOfASplitModelComesLast) {
  TempDir dir;
  const std::string table = fixture::write_ple_table(dir, "t.gguf");
  ScopedEnv ple("TORVEX_PLE", table.c_str());
  std::vector<GgufBuilder> parts(3, GgufBuilder());
  // The keys that ask for a table go into the first part, the only one whose metadata is seen.
  parts[0] = fixture::ple_model_builder();
  const auto paths = fixture::write_split_gguf(dir, "m", parts);
  testing::internal::CaptureStderr();
  auto file = open_model_gguf(paths[0]);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(file) << chain(file.error());
  ASSERT_EQ(file->shards.size(), 4u);
  EXPECT_EQ(file->tensors.at(std::string(kPleTensorName)).shard, 3u);
  EXPECT_EQ(file->shards[3].path, table);
}

// The error names the table file, not the model, as that is the path the user has to correct. The
// model itself is sound, but the failed open must release it too.
TEST(ModelFile, NgramTableFileWithoutTheTensor) {
  TempDir dir;
  const std::string table = GgufBuilder().kv("x", GgufValue::u8(0)).write_to(dir, "t.gguf");
  ScopedEnv ple("TORVEX_PLE", table.c_str());
  const std::string model = fixture::ple_model_builder().write_to(dir, "m.gguf");
  const std::uint64_t before = mapped_model_bytes();
  auto file = open_model_gguf(model);
  ASSERT_FALSE(file);
  EXPECT_EQ(chain(file.error()), table + ": no tensor per_layer_token_embd.weight");
  EXPECT_EQ(mapped_model_bytes(), before);
}

// With no path from the environment, the model's directory is scanned. Exactly one file may
// qualify: none and several are both errors, while candidates that fail to parse or lack the
// tensor are passed over.
TEST(ModelFile, NgramTableFoundNextToTheModel) {
  ScopedEnv ple("TORVEX_PLE", nullptr);
  TempDir dir;
  const std::string model = fixture::ple_model_builder().write_to(dir, "model-ple.gguf");  // never its own table
  // Files that never qualify, even though they hold the tensor or are named so.
  fixture::write_ple_table(dir, "ple.GGUF");
  fixture::write_ple_table(dir, "ple.gguf.bak");
  fixture::write_ple_table(dir, "table.gguf");  // no "ple" in the name
  GgufBuilder().kv("a", GgufValue::u8(1)).write_to(dir, "empty-ple.gguf");  // lacks the tensor
  fixture::GgufBytes().raw("junk").write_to(dir, "broken-ple.gguf");        // does not parse
  // The one file that qualifies. "PLE" matches in either case, whereas the .gguf ending must be in
  // lower case, as ple.GGUF above shows.
  const std::string table = fixture::write_ple_table(dir, "emb-PLE.gguf");

  testing::internal::CaptureStderr();
  auto file = open_model_gguf(model);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(file) << chain(file.error());
  ASSERT_EQ(file->shards.size(), 2u);
  EXPECT_EQ(file->shards[1].path, table);

  // A second candidate makes the choice ambiguous; the list is sorted.
  fixture::write_ple_table(dir, "sample.gguf");
  // Written after sample.gguf but expected first in the message, so the order cannot come from the
  // time of creation.
  fixture::write_ple_table(dir, "a-ple.gguf");
  // The file opened above is still alive and counted here; only what the failed open adds must be
  // gone again.
  const std::uint64_t before = mapped_model_bytes();
  auto several = open_model_gguf(model);
  ASSERT_FALSE(several);
  EXPECT_EQ(chain(several.error()), fmt::format("{}: several n-gram table files next to the model ({}, {}, {}); "
                                                "choose one with --ple",
                                                model, dir.file("a-ple.gguf"), dir.file("emb-PLE.gguf"),
                                                dir.file("sample.gguf")));
  EXPECT_EQ(mapped_model_bytes(), before);
}

TEST(ModelFile, NoNgramTableAnywhere) {
  ScopedEnv ple("TORVEX_PLE", nullptr);
  TempDir dir;
  const std::string model = fixture::ple_model_builder().write_to(dir, "m.gguf");
  auto file = open_model_gguf(model);
  ASSERT_FALSE(file);
  EXPECT_EQ(chain(file.error()), model +
                                     ": this file has no n-gram table (per_layer_token_embd.weight); put its GGUF (a "
                                     "name with PLE in it) next to the model or pass it with --ple");

  // A model holding the tensor needs no scan, however many candidates lie around.
  fixture::write_ple_table(dir, "a-ple.gguf");
  // Two candidates would make a scan fail as ambiguous, so a successful open shows that the
  // model's own tensor settled the matter first.
  fixture::write_ple_table(dir, "b-ple.gguf");
  const float own[] = {1.0f};
  auto holds =
      open_model_gguf(fixture::ple_model_builder().f32_tensor(std::string(kPleTensorName), {1}, own).write_to(dir, "h.gguf"));
  ASSERT_TRUE(holds) << chain(holds.error());
  EXPECT_EQ(holds->shards.size(), 1u);
}

// "ple" must stand unbroken before a literal lower-case .gguf, which is why sample.gguf counts and
// p-l-e.gguf does not. plegguf lacks the dot, and the name with the byte 0xFF is turned down
// although it contains "ple".
TEST(ModelFile, CandidateNames) {
  const std::tuple<const char*, bool> cases[] = {
      {"emb-PLE.gguf", true},   {"sample.gguf", true},   {"ple.gguf", true},     {"model.gguf", false},
      {"ple.GGUF", false},      {"ple.gguf.bak", false}, {".ple.gguf", true},    {"plegguf", false},
      {".gguf", false},         {"x\xFFple.gguf", false}, {"PlE.x.gguf", true},  {"p-l-e.gguf", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(ple_candidate_name("model.gguf", name), expected) << name;
  // The name would qualify by its letters; it is excluded because it is the model itself.
  EXPECT_FALSE(ple_candidate_name("my-ple.gguf", "my-ple.gguf"));
}

TEST(ModelFile, TensorBytes) {
  ScopedEnv ple("TORVEX_PLE", nullptr);
  TempDir dir;
  const float v[] = {1, 2, 3, 4, 5, 6};
  // Three kinds of tensor: one without dimensions, one of a type that is kept in the directory but
  // refused when its bytes are asked for, and an ordinary one, added last so that its data ends
  // the file.
  const std::string path = GgufBuilder()
                               .tensor("scalar", {}, 0, {})
                               .tensor("refused", {4}, 24, std::vector<std::uint8_t>(4))
                               .f32_tensor("w", {3, 2}, v)
                               .write_to(dir, "m.gguf");
  auto file = open_model_gguf(path);
  ASSERT_TRUE(file) << chain(file.error());
  const TensorInfo& w = file->tensors.at("w");
  auto all = tensor_bytes(*file, w);
  ASSERT_TRUE(all);
  EXPECT_EQ(floats(*all), std::vector<float>(std::begin(v), std::end(v)));
  // Tensor offsets count from data_start, not from the start of the file, so all three terms are
  // needed to reach the bytes in the mapping.
  EXPECT_EQ(all->data(), file->shards[0].map->data() + file->shards[0].data_start + w.offset);

  // w is the last tensor: its data ends at the end of the file.
  EXPECT_TRUE(tensor_bytes_checked(*file, w, 24));
  // The six floats take 24 bytes, so 24 ends exactly at the end of the file and 25 is one too
  // many.
  auto over = tensor_bytes_checked(*file, w, 25);
  ASSERT_FALSE(over);
  EXPECT_EQ(chain(over.error()), "GGUF tensor bytes out of range");
  // The largest length would wrap around if it were simply added to the start, and the sum would
  // look like a small, valid end.
  EXPECT_FALSE(tensor_bytes_checked(*file, w, ~0ull));

  auto scalar = tensor_bytes(*file, file->tensors.at("scalar"));
  ASSERT_FALSE(scalar);
  EXPECT_EQ(chain(scalar.error()), "tensor scalar has no dimensions");
  auto refused = tensor_bytes(*file, file->tensors.at("refused"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tensor refused");
  EXPECT_FALSE(shard_direct_rows(*file, 0));
}

TEST(ModelFile, DroppingReleasesTheMappedBytes) {
  ScopedEnv ple("TORVEX_PLE", nullptr);
  TempDir dir;
  const auto paths = write_three_parts(dir);
  const std::uint64_t before = mapped_model_bytes();
  auto file = open_model_gguf(paths[0]);
  ASSERT_TRUE(file);
  const std::uint64_t total = total_size(paths);
  EXPECT_EQ(mapped_model_bytes(), before + total);
  // The counter must fall as soon as the shards are dropped, while the GgufFile object itself is
  // still in scope.
  drop_gguf_shards(file->shards);
  EXPECT_EQ(mapped_model_bytes(), before);
  { auto again = open_model_gguf(paths[0]); }
  // Here nothing was dropped by hand: leaving the scope is enough to give the bytes back.
  EXPECT_EQ(mapped_model_bytes(), before);
}

// A set opened for its header maps in place: bytes from every part, counted
// like open_model_gguf's and given back on drop; a part that shrank after its
// header was read is refused, naming the tensor, and nothing stays mapped.
TEST(ModelFile, HeaderSetMapsInPlace) {
  ScopedEnv ple("TORVEX_PLE", nullptr);
  TempDir dir;
  const auto paths = write_three_parts(dir);
  const std::uint64_t before = mapped_model_bytes();
  auto file = open_model_metadata(paths[0]);
  ASSERT_TRUE(file) << chain(file.error());
  // open_model_metadata reads headers only; this call adds the mappings to the shards already in
  // the set, so the tensor map built from the headers keeps its shard numbers and offsets.
  ASSERT_TRUE(map_model_set(*file)) << "map";
  const std::uint64_t total = total_size(paths);
  EXPECT_EQ(mapped_model_bytes(), before + total);
  auto c = tensor_bytes(*file, file->tensors.at("c"));
  ASSERT_TRUE(c) << chain(c.error());
  EXPECT_EQ(floats(*c), (std::vector<float>{2.0f, 2.5f}));
  ASSERT_TRUE(map_model_set(*file));  // mapped parts stay as they are
  // Mapping the parts a second time would have added their sizes twice.
  EXPECT_EQ(mapped_model_bytes(), before + total);
  drop_gguf_shards(file->shards);
  EXPECT_EQ(mapped_model_bytes(), before);

  auto shrunk = open_model_metadata(paths[0]);
  ASSERT_TRUE(shrunk);
  // Tensor b has 8 bytes at the end of part two, so cutting 4 leaves half of it. The header was
  // read before the cut and still promises all 8, which is why the bounds have to be checked again
  // when mapping.
  std::filesystem::resize_file(paths[1], std::filesystem::file_size(paths[1]) - 4);
  auto r = map_model_set(*shrunk);
  ASSERT_FALSE(r);
  EXPECT_NE(chain(r.error()).find("tensor b in " + paths[1]), std::string::npos) << chain(r.error());
  EXPECT_NE(chain(r.error()).find("out of range"), std::string::npos) << chain(r.error());
  // Part one is undamaged, yet it must not stay mapped either: the set is mapped as a whole or not
  // at all.
  for (const GgufShard& shard : shrunk->shards) EXPECT_FALSE(shard.map);
  EXPECT_EQ(mapped_model_bytes(), before);
}

TEST(ModelFile, SplitPartSizes) {
  // Set m is complete, n lacks its second part, and the sizes of big add up to 2^64, one more than
  // the type can hold.
  const std::map<std::string, std::uint64_t> sizes = {
      {"m-00001-of-00003.gguf", 10}, {"m-00002-of-00003.gguf", 20}, {"m-00003-of-00003.gguf", 30},
      {"n-00001-of-00003.gguf", 1},  {"n-00003-of-00003.gguf", 3},  {"big-00001-of-00002.gguf", ~0ull},
      {"big-00002-of-00002.gguf", 1}};
  // Adds the parts one by one, as a caller would. The loop must stop at the first empty result,
  // because the next step dereferences the total.
  auto fold = [&](std::string_view prefix, std::uint32_t count) {
    std::optional<std::uint64_t> total = 0;
    for (std::uint32_t part = 1; part <= count && total; ++part)
      total = add_split_part_size(sizes, prefix, count, *total, part);
    return total;
  };
  EXPECT_EQ(fold("m", 3), 60u);
  EXPECT_EQ(fold("n", 3), std::nullopt);
  // The overflow gives no value instead of wrapping to 0, which would pass for a tiny model.
  EXPECT_EQ(fold("big", 2), std::nullopt);
  EXPECT_EQ(split_part_name("m", 2, 100000), "m-00002-of-100000.gguf");
}

}  // namespace
}  // namespace torvex

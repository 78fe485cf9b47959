// The architecture registry and the one reader of "general.architecture".
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "config/architecture.hpp"
#include "config/model_config.hpp"
#include "gguf/reader.hpp"

namespace torvex {
namespace {

// Each table row is looked up by name and compared with the registered row. A use that appears in
// neither list is simply not checked: flint has an empty refused list, which doesn't mean that
// Generate is allowed for it.
TEST(ArchitectureRegistry, RowsSayWhichEngineRunsWhat) {
  using enum ArchUse;
  struct Case {
    std::string_view name;
    ArchEngine engine;
    std::vector<ArchUse> allowed;
    std::vector<ArchUse> refused;
    ArchDrafts drafts;
  };
  const Case cases[] = {
      {"qwen35", ArchEngine::Main, {Generate, Chat, Serve, Score, Perplexity, Bench, Check, Images, DraftModels}, {},
       ArchDrafts::Any},
      {"flint", ArchEngine::Main, {Score, Perplexity}, {}, ArchDrafts::Any},
      {"gemma4", ArchEngine::Family, {Generate, Chat, Serve, Bench, Images}, {Score, Perplexity, Check, DraftModels},
       ArchDrafts::None},
      {"inkling2_loop", ArchEngine::Family, {Score, Perplexity, Images}, {Check}, ArchDrafts::NoMtp},
      {"zodudozu4", ArchEngine::Family, {Score}, {Perplexity, Images}, ArchDrafts::OwnMtpOnce},
      {"zuzuzur1", ArchEngine::Family, {Score}, {Perplexity, Images}, ArchDrafts::None},
      {"raon1", ArchEngine::Family, {Chat}, {Score, Images}, ArchDrafts::DflashTerminal},
      {"dflash", ArchEngine::Draft, {}, {Generate, Chat, Serve}, ArchDrafts::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArchitectureRow* row = find_architecture(c.name);
    // Must be ASSERT, because the lines below dereference row.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->name, c.name);
    EXPECT_EQ(row->engine, c.engine);
    EXPECT_EQ(row->drafts, c.drafts);
    for (ArchUse u : c.allowed) EXPECT_TRUE(arch_allows(*row, u)) << static_cast<int>(u);
    for (ArchUse u : c.refused) EXPECT_FALSE(arch_allows(*row, u)) << static_cast<int>(u);
  }
  // Lookup matches the whole name and its case, and gives null for an unknown or empty name rather
  // than a default row.
  EXPECT_EQ(find_architecture("llama"), nullptr);
  EXPECT_EQ(find_architecture(""), nullptr);
  EXPECT_EQ(find_architecture("Qwen35"), nullptr);
}

TEST(ArchitectureRegistry, NamesAreUniqueAndFamiliesNameTheirEngine) {
  std::set<std::string_view> names;
  for (const ArchitectureRow& row : architecture_rows()) {
    // insert reports false in second when the name is already in the set, so a repeated name fails
    // here.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // The equality works both ways: a Family row without a family name fails, and so does a Main
    // or Draft row that has one.
    EXPECT_EQ(row.engine == ArchEngine::Family, !row.family.empty()) << row.name;
  }
  // Both inkling2 variants run on one family engine.
  EXPECT_EQ(find_architecture("inkling2")->family, find_architecture("inkling2_loop")->family);
  // The list is compared as one string, so adding, removing or reordering a main architecture
  // means changing this line too.
  EXPECT_EQ(main_architecture_list(), "qwen3, qwen3moe, qwen3next, qwen35, qwen35moe, qwen4exp, flint, sensenova_loop");
}

// The configuration reader answers every registered family with the family
// message and every main architecture without it.
TEST(ArchitectureRegistry, ConfigurationReaderFollowsTheRegistry) {
  for (const ArchitectureRow& row : architecture_rows()) {
    SCOPED_TRACE(row.name);
    // The file holds nothing but the architecture key, so the read fails for every row. What tells
    // the engines apart is the error text: a Main row has to get past the architecture check and
    // fail for another reason.
    GgufFile file;
    file.metadata["general.architecture"] = GgufValue::str(std::string(row.name));
    auto config = read_model_config(file);
    ASSERT_FALSE(config);
    const std::string message = config.error().full();
    const bool family_message = message == fmt::format("'{}' models run with chat, generate, bench and serve only", row.name);
    EXPECT_EQ(family_message, row.engine == ArchEngine::Family) << message;
    if (row.engine == ArchEngine::Main) {
      EXPECT_EQ(message.find("unsupported architecture"), std::string::npos) << message;
    }
  }
}

// A missing key and a value of another type both give no result, while an empty string is a text
// value and comes back as present but empty.
TEST(GgufArchitecture, TextValueOnly) {
  GgufFile file;
  EXPECT_FALSE(gguf_architecture(file));
  file.metadata["general.architecture"] = GgufValue::u32(3);
  EXPECT_FALSE(gguf_architecture(file));
  file.metadata["general.architecture"] = GgufValue::str("qwen3next");
  EXPECT_EQ(gguf_architecture(file), "qwen3next");
  file.metadata["general.architecture"] = GgufValue::str("");
  EXPECT_EQ(gguf_architecture(file), "");
}

}  // namespace
}  // namespace torvex

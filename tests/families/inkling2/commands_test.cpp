// The inkling2 commands through the built executable, as a user runs them:
// check, generate (its greedy reply against the engine's own forward run in
// the test, and the refusals), score teacher-forced on generate's reply,
// perplexity, the terminal chat over piped input, serve answered with curl,
// bench, and the drafting options refused.
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/built_paths.hpp"
#include "base/argmax.hpp"
#include "drafters/dspark_model.hpp"
#include "families/inkling2/forward.hpp"
#include "families/inkling2/inkling2_model.hpp"
#include "families/inkling2/inkling2.hpp"
#include "engine/images.hpp"
#include "family_chat/prompt_inputs.hpp"
#include "support/random.hpp"
#include "support/tiny_projector.hpp"
#include "tokenizer/tokenizer.hpp"
#include "gguf/model_file.hpp"
#include "json/json.hpp"
#include "serve/server_process.hpp"
#include "support/child_process.hpp"
#include "support/family_commands.hpp"
#include "support/gguf_fixture.hpp"

namespace torvex {
namespace {

using test::id_list;
using test::Outcome;

// Every test builds its own, so the drafts, pictures and records it writes into the directory do
// not meet those of another test. The model file is always named ink.gguf, and f.path is what the
// commands are given.
struct Fixture : test::FamilyCommands {
  explicit Fixture(const test::Inkling2Shape& shape = {})
      : FamilyCommands(test::inkling2_options(shape), "ink.gguf") {}
};


// Both metadata dialects print the same line, under the family's one name.
TEST(Inkling2Commands, CheckNamesTheModel) {
  // The shapes differ in the dialect flag alone, while the expected line keeps the name inkling2
  // in both rounds. The tensor count is taken from the options of the same shape, so a tensor
  // added to the fixture needs no edit here.
  for (const bool own : {true, false}) {
    test::Inkling2Shape shape;
    shape.own_dialect = own;
    Fixture f(shape);
    const Outcome r = f.run({"check", "--model", f.path});
    EXPECT_EQ(r.status, 0) << r.err;
    // Compares the whole of standard output, final newline included, so an extra line on it fails
    // the test. There are more layer runs than layers, 9 against 5, because layers can run more
    // than once for a token.
    EXPECT_EQ(r.out, fmt::format("check: inkling2 ok: 5 layers (9 layer runs a token), 4 experts (2 used), {} "
                                 "tensors, every tensor of the forward is present\n",
                                 test::inkling2_options(shape).tensors.size()))
        << "own dialect " << own;
  }
}

// Checks the reply twice: against the logits of the engine's functions called in this process,
// then against the Python reference, which shares no code with the engine.
TEST(Inkling2Commands, GenerateIsGreedyOverTheForwardsLogits) {
  Fixture f;
  // The trace switch puts the prompt's and the reply's token ids on standard error, where
  // trace_ids finds them; the later tests rely on it in the same way.
  const Outcome r = f.run({"generate", "--model", f.path, "--prompt", "Hello, little bird", "-n", "6"},
                          {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto prompt = test::trace_ids(r.err, "prompt tokens");
  const auto reply = test::trace_ids(r.err, "output tokens");
  ASSERT_FALSE(prompt.empty()) << r.err;
  // An empty reply would let the loop below pass without having compared anything.
  ASSERT_FALSE(reply.empty()) << r.err;
  EXPECT_NE(r.err.find("TRACE result_norm-0 ["), std::string::npos);
  EXPECT_NE(r.err.find("TRACE Qcur-1 ["), std::string::npos);
  EXPECT_NE(r.err.find("TRACE l_out-6 ["), std::string::npos);  // the second pass of layer 1
  // The same model in this process, one step a token.
  auto file = open_model_gguf(f.path);
  ASSERT_TRUE(file.has_value());
  Inkling2Model m = *inkling2_load_model(*file, 0);
  // The prefill's logits already belong to the position after the prompt, so they choose reply
  // token 0 before any decode step is made.
  std::vector<float> logits = *inkling2_prefill(m, prompt);
  for (std::size_t i = 0; i < reply.size(); ++i) {
    // Stops at the first difference: each later step feeds on the tokens before it, so further
    // mismatches would say nothing new.
    ASSERT_EQ(host_argmax(logits), reply[i]) << "reply token " << i;
    logits = *inkling2_decode_step(m, reply[i]);
  }
  // Placed after the comparison in this process, so a machine without numpy still runs that part
  // before the test is reported as skipped.
  if (!test::reference_numpy()) GTEST_SKIP() << "no numpy";
  const auto oracle = test::run_command(fmt::format("/usr/bin/python3 {}/tests/reference/inkling2.py '{}' --tokens {} --generate {}",
                                                    torvex::test::built(TORVEX_SOURCE_DIR), f.path, id_list(prompt), reply.size()));
  ASSERT_EQ(oracle.status, 0) << oracle.out;
  // The reference's ids are on its first line; whatever it prints after that is left out of the
  // comparison.
  EXPECT_EQ(oracle.out.substr(0, oracle.out.find('\n')), id_list(reply));
}

TEST(Inkling2Commands, GenerateRefusesTooLongAndEmptyPrompts) {
  Fixture f;
  // Eight characters make 8 tokens, which fill a context of 8 exactly. The prompt is refused
  // already at equality, since no position would be left for a reply.
  Outcome r = f.run({"generate", "--model", f.path, "--prompt", "abcdefgh", "-n", "4", "--ctx", "8"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("prompt is too long: 8 tokens, the limit is 8 (the request exceeds the available context "
                       "size; raise --ctx)"),
            std::string::npos)
      << r.err;
  test::expect_generate_refuses_empty_prompt(f);
}

// Every n-gram cascade runs through the command and keeps the greedy reply
// (that drafts are taken and rolled back is the speculative tests' part).
TEST(Inkling2Commands, GenerateWithNgramDraftsGivesTheSameGreedyReply) {
  // The repeated "abc" gives the n-gram drafters earlier text to draft from.
  Fixture f;
  const std::vector<std::string> base = {"generate", "--model", f.path, "--prompt",
                                         "abc abc abc abc abc abc abc abc", "-n", "16"};
  const Outcome plain = f.run(base, {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Each drafter starts from the same base arguments in a process of its own, so no draft history
  // passes from one to the next.
  for (const char* type : {"ngram-simple", "ngram-map-k", "ngram-mod"}) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--spec-type", type, "--spec-draft-n-max", "4"});
    const Outcome drafted = f.run(args, {"TORVEX_DS_TRACE=1"});
    ASSERT_EQ(drafted.status, 0) << type << ": " << drafted.err;
    // Both the printed text and the token ids are compared, because different ids can print as the
    // same text. The summary line checked after them shows that drafting was really on; without it
    // an ignored option would pass.
    EXPECT_EQ(drafted.out, plain.out) << type;
    EXPECT_EQ(test::trace_ids(drafted.err, "output tokens"), test::trace_ids(plain.err, "output tokens")) << type;
    EXPECT_NE(drafted.err.find("speculative drafts: "), std::string::npos) << type << ": " << drafted.err;
  }
  // --spec-draft-n-max 0 turns the drafter off.
  std::vector<std::string> off = base;
  off.insert(off.end(), {"--spec-type", "ngram-simple", "--spec-draft-n-max", "0"});
  // The drafter's type is still named here, so the missing summary line is the work of the zero
  // limit alone.
  const Outcome none = f.run(off, {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err.find("speculative drafts: "), std::string::npos) << none.err;
}

TEST(Inkling2Commands, GenerateWithADSparkDraftGivesTheSameGreedyReply) {
  Fixture f;
  fixture::DSparkShape d;
  d.n_embd = 64;
  d.head_dim = 16;
  d.block_size = 5;
  // The draft's vocabulary is sized from the target's own token list, so an id that the drafter
  // offers names a token of the target.
  d.vocab = fixture::family_vocab_tokens(test::inkling2_options()).size();
  const std::string draft = fixture::dspark_builder(d).write_to(f.dir, "draft.gguf");
  const std::vector<std::string> base = {"generate", "--model", f.path, "--prompt", "Hello, little bird", "-n", "12"};
  // The run without a draft is the yardstick for both the printed text and the ids.
  const Outcome plain = f.run(base, {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--draft-model", draft, "--spec-draft-n-max", "4"});
  const Outcome spec = f.run(args, {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(spec.status, 0) << spec.err;
  EXPECT_EQ(spec.out, plain.out);
  EXPECT_EQ(test::trace_ids(spec.err, "output tokens"), test::trace_ids(plain.err, "output tokens"));
  // The draft asks for features of layer runs that a target of 9 runs does not have. They stay
  // zero, which may make for poorer drafts but must not change the reply.
  EXPECT_NE(spec.err.find("dspark: the target has 9 layer runs, so the features of runs 23, 41 stay zero"),
            std::string::npos)
      << spec.err;
  EXPECT_NE(spec.err.find("speculative drafts: "), std::string::npos) << spec.err;
  // A draft file that is no DSpark file is refused with the loader's message.
  const Outcome bad = f.run({"generate", "--model", f.path, "--prompt", "hi", "--draft-model", f.path});
  // The target model itself is given as the draft: a readable GGUF file of the wrong architecture,
  // so the refusal is about its kind and not about reading it.
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("expected architecture 'dflash', got 'inkling2'"), std::string::npos) << bad.err;
  // The terminal chat drafts too, and says the same.
  const std::vector<std::string> chat = {"chat", "--model", f.path, "-n", "10"};
  std::vector<std::string> chat_drafting = chat;
  chat_drafting.insert(chat_drafting.end(), {"--draft-model", draft, "--spec-draft-n-max", "4"});
  // Two lines are two turns, so the second one drafts on a conversation that already holds a
  // reply.
  const std::string lines = "Hello, little bird\nand then?\n";
  // The trace is switched on for the drafting run alone, as the summary line is looked for there.
  // It goes to standard error, so the two standard outputs can still be compared whole.
  const Outcome chat_plain = f.run(chat, {}, lines), chat_spec = f.run(chat_drafting, {"TORVEX_DS_TRACE=1"}, lines);
  ASSERT_EQ(chat_plain.status, 0) << chat_plain.err;
  ASSERT_EQ(chat_spec.status, 0) << chat_spec.err;
  EXPECT_EQ(chat_spec.out, chat_plain.out);
  EXPECT_NE(chat_spec.err.find("speculative drafts: "), std::string::npos) << chat_spec.err;
  // The summary line appears even when nothing was drafted, so a count of 0 offered has to be
  // ruled out separately.
  EXPECT_EQ(chat_spec.err.find("speculative drafts: 0 offered"), std::string::npos) << chat_spec.err;
  // The bench decodes by speculative steps and says how many drafts held.
  const Outcome bench = f.run({"bench", "--model", f.path, "--pp", "8", "--tg", "12", "--reps", "1", "--draft-model",
                               draft, "--spec-draft-n-max", "4"});
  ASSERT_EQ(bench.status, 0) << bench.err;
  EXPECT_NE(bench.err.find("speculative drafts accepted "), std::string::npos) << bench.err;
}

// On lavapipe the decode state drafts with the DSpark drafter's vocabulary
// head on the device (a rank the device products take) and writes the CPU
// road's reply.
TEST(Inkling2Commands, GenerateWithADSparkDraftOnVulkanGivesTheCpuReply) {
  // Without a driver there is no device road to compare, so the test is skipped before any file is
  // written.
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver of the suite";
  Fixture f;
  fixture::DSparkShape d;
  d.n_embd = 64;
  d.head_dim = 16;
  // This is the one setting of the draft that differs from the CPU test above; the two shapes are
  // otherwise the same.
  d.rank = 32;
  d.block_size = 5;
  d.vocab = fixture::family_vocab_tokens(test::inkling2_options()).size();
  const std::string draft = fixture::dspark_builder(d).write_to(f.dir, "draft.gguf");
  // The helper runs the same arguments on both roads, so the arguments name no backend.
  test::expect_vulkan_generate_matches_cpu(f, {"generate", "--model", f.path, "--prompt", "Hello, little bird", "-n",
                                               "12", "--draft-model", draft, "--spec-draft-n-max", "4"});
}

// Greedy decoding picks the argmax at each step, so scoring the same reply teacher-forced must
// give the reply's own ids back as argmax, position by position. The perplexity command is then
// run on a short text.
TEST(Inkling2Commands, ScoreMatchesGeneratesTokensAndPerplexityRuns) {
  Fixture f;
  const Outcome g = f.run({"generate", "--model", f.path, "--prompt", "Hello, little bird", "-n", "5"},
                          {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(g.status, 0) << g.err;
  const auto prompt = test::trace_ids(g.err, "prompt tokens");
  const auto reply = test::trace_ids(g.err, "output tokens");
  // With two tokens or more, at least one position is scored after a token of the reply and not
  // just after the prompt.
  ASSERT_GE(reply.size(), 2u) << g.err;
  const std::string input = f.dir.file("score.json");
  // Doubled braces are fmt's way of writing one brace, so the file reads as an object with the two
  // id lists. The stream is a temporary and closes at the end of the statement, before the command
  // opens the file.
  std::ofstream(input) << fmt::format(R"({{"prompt":[{}],"continuation":[{}]}})", id_list(prompt), id_list(reply));
  const Outcome r = f.run({"score", "--model", f.path, "--input", input});
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue doc = json_read(r.out).value();
  const JsonValue* argmax = doc.find("argmax");
  ASSERT_TRUE(argmax && argmax->is_array()) << r.out;
  // The sizes have to agree before the loop indexes both lists.
  ASSERT_EQ(argmax->size(), reply.size());
  for (std::size_t i = 0; i < reply.size(); ++i)
    EXPECT_EQ((*argmax->as_array())[i].as_u64().value_or(~0ull), reply[i]) << "position " << i;

  const std::string story = "The river town woke before dawn. Fishermen checked their nets, bakers lit ovens.";
  const std::string text = f.dir.file("text.txt");
  std::ofstream(text) << story;
  const Outcome p = f.run({"perplexity", "--model", f.path, "--file", text, "--ctx-len", "16"});
  ASSERT_EQ(p.status, 0) << p.err;
  // The figure is searched for in both outputs joined together, so the test does not depend on
  // which of them carries it. The 6 added below is the length of "PPL = ", and stod stops at the
  // first character that is not part of the number.
  const std::size_t at = (p.out + p.err).find("PPL = ");
  ASSERT_NE(at, std::string::npos) << p.out << p.err;
  const double ppl = std::stod((p.out + p.err).substr(at + 6));

  if (!test::reference_numpy()) GTEST_SKIP() << "no numpy";
  // The oracle teacher-forced on the same ids: the same argmax and
  // log-probabilities; and the same perplexity over the story's bytes (the
  // tiny vocabulary gives one id per byte).
  const auto oracle = test::run_command(fmt::format("/usr/bin/python3 {}/tests/reference/inkling2.py '{}' --score-input '{}'",
                                                    torvex::test::built(TORVEX_SOURCE_DIR), f.path, input));
  ASSERT_EQ(oracle.status, 0) << oracle.out;
  const JsonValue want = json_read(oracle.out).value();
  const JsonValue* top5 = doc.find("top5");
  const JsonValue* want5 = want.find("top5");
  // Checked before the loops, which index both lists by the same position.
  ASSERT_TRUE(top5 && want5 && top5->size() == want5->size()) << r.out << "\n" << oracle.out;
  EXPECT_EQ(json_compact(*want.find("argmax")), json_compact(*argmax));
  for (std::size_t i = 0; i < top5->size(); ++i)
    for (std::size_t k = 0; k < 5; ++k) {
      const JsonValue& got = (*(*top5->as_array())[i].as_array())[k];
      const JsonValue& exp = (*(*want5->as_array())[i].as_array())[k];
      EXPECT_EQ((*got.as_array())[0].as_u64(), (*exp.as_array())[0].as_u64()) << "position " << i << " rank " << k;
      // Each entry is a pair of token id and log-probability. Ids must match exactly, while the
      // log-probabilities may differ by 2e-3, as the two sides do their arithmetic separately.
      EXPECT_NEAR(*(*got.as_array())[1].as_f64(), *(*exp.as_array())[1].as_f64(), 2e-3) << "position " << i;
    }
  std::string bytes;
  // Writes the story as ids joined by commas: "Th" becomes 84,104. Reading the characters as
  // unsigned keeps a byte above 127 from turning into a negative id.
  for (unsigned char c : story) bytes += fmt::format("{}{}", bytes.empty() ? "" : ",", static_cast<unsigned>(c));
  const auto op = test::run_command(fmt::format("/usr/bin/python3 {}/tests/reference/inkling2.py '{}' --tokens {} --perplexity 16",
                                                torvex::test::built(TORVEX_SOURCE_DIR), f.path, bytes));
  ASSERT_EQ(op.status, 0) << op.out;
  const std::size_t oat = op.out.find("PPL = ");
  ASSERT_NE(oat, std::string::npos) << op.out;
  // The tolerance is relative, a thousandth of the value: at a perplexity of 200 the two may
  // differ by 0.2.
  EXPECT_NEAR(ppl, std::stod(op.out.substr(oat + 6)), 1e-3 * ppl);
  // Cuts out the text from " over" to the end of the line, so what follows the figure must be the
  // same on both sides, without any tolerance. Both texts need that word and a newline after it.
  const auto tail_of = [](const std::string& t) { return t.substr(t.find(" over"), t.find('\n') - t.find(" over")); };
  EXPECT_EQ(tail_of((p.out + p.err).substr(at)), tail_of(op.out.substr(oat)));
}

// A 25x19 PNG of random pixels; empty when it could not be made.
std::string write_picture(const fixture::TempDir& dir, std::uint64_t seed) {
  const std::uint32_t w = 25, h = 19;
  // 25 * 19 * 3 = 1425 values, one for each colour of each pixel, and the same ones again for the
  // same seed.
  const auto f = fixture::random_floats(std::size_t{w} * h * 3, seed, 0.0f, 255.0f);
  std::string pixels;
  for (float x : f) pixels.push_back(static_cast<char>(static_cast<std::uint8_t>(x)));
  const std::string rgb = dir.file("pic.rgb"), png = dir.file("pic.png");
  // The stream is a temporary, so the pixels are flushed and the file closed before Python reads
  // it.
  std::ofstream(rgb, std::ios::binary) << pixels;
  const bool made = test::run_command(fmt::format("/usr/bin/python3 -c \"from PIL import Image; "
                                                  "Image.frombytes('RGB', ({}, {}), open('{}', 'rb').read()).save('{}')\"",
                                                  w, h, rgb, png))
                        .status == 0;
  // The caller takes the empty path as a reason to skip: the picture needs Python's imaging
  // library, which a machine may lack.
  return made ? png : std::string();
}

// An image's rows take the placeholder's positions: generate's first pick
// is the argmax of the same prompt prefilled in this process.
TEST(Inkling2Commands, GenerateWithAnImageUsesItsRows) {
  Fixture f;
  const std::string png = write_picture(f.dir, 3);
  if (png.empty()) GTEST_SKIP() << "no python3-pil";
  Outcome r = f.run({"generate", "--model", f.path, "--prompt", "What is <image> here?", "-n", "3", "--image", png});
  // Run first without a projector, so the refusal is seen with a picture that is good in itself.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("--image needs --mmproj"), std::string::npos) << r.err;
  fixture::TinyProjectorOptions po;
  po.type = "inkling2v";
  // Sets the width of the rows that the projector makes; they stand in the prompt where token
  // embeddings would.
  po.projection = 64;
  const std::string proj = fixture::write_tiny_projector(f.dir, po, "mmproj-ink.gguf");
  r = f.run({"generate", "--model", f.path, "--prompt", "What is <image> here?", "-n", "3", "--image", png, "--mmproj",
             proj},
            {"TORVEX_DS_TRACE=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto reply = test::trace_ids(r.err, "output tokens");
  ASSERT_FALSE(reply.empty()) << r.err;
  auto file = open_model_gguf(f.path);
  ASSERT_TRUE(file.has_value());
  const ModelTokenizer tok = *load_tokenizer(*file);
  const std::vector<std::string> refs = {png};
  // Encodes the picture again in this process with the same projector file, so the rows prefilled
  // below are made from the same input as the command's.
  const std::vector<LoadedImage> images = *load_cli_images(refs, proj);
  // The grid is given as height, then width. The picture is not square, so swapping the two would
  // not go unnoticed by its shape.
  const std::vector<std::array<std::uint64_t, 2>> grids = {{images[0].embeds.grid_h, images[0].embeds.grid_w}};
  const std::vector<std::vector<std::vector<float>>> rows = {images[0].embeds.rows};
  const ImagePatches patches{grids, rows};
  const auto items = *inkling2_tokenize_with_images(tok, "What is <image> here?", &patches);
  ASSERT_GT(items.size(), 20u);
  Inkling2Model m = *inkling2_load_model(*file, 0);
  const std::vector<float> logits = *inkling2_prefill_items(m, items);
  // Checks the first token alone, as that one depends on the prefill; the decode steps after it
  // are covered by the greedy test above.
  EXPECT_EQ(host_argmax(logits), reply[0]);
  // The prompt ids the trace names hold the placeholder at every image row.
  const auto prompt = test::trace_ids(r.err, "prompt tokens");
  ASSERT_EQ(prompt.size(), items.size());
}

TEST(Inkling2Commands, ChatAnswersEachLineAndStopsAtAFullContext) {
  Fixture f;
  test::expect_chat_answers_lines_and_stops_at_full_context(f);
}

TEST(Inkling2Commands, BenchWritesItsRecord) {
  Fixture f;
  // Two prompt sizes are asked for, 6 and 3, which is why the record must hold two results.
  const std::optional<JsonValue> record = test::bench_record(f, "6,3", {"--ctx", "64"});
  ASSERT_TRUE(record);
  const JsonValue& c = *record;
  EXPECT_EQ(*c.find("backend")->as_string(), "cpu");
  EXPECT_EQ(*c.find("chunk")->as_u64(), 1u);
  EXPECT_EQ(c.find("results")->size(), 2u);

  // On a device: three slices for each of the five layers' four experts, and
  // a resident count within them.
  if (!test::vulkan_icd_present()) GTEST_SKIP() << "no Vulkan driver of the suite";
  const std::string out = f.dir.file("bench-gpu.json");
  const Outcome r = f.run({"bench", "--model", f.path, "--pp", "6", "--tg", "2", "--reps", "1", "--gpu", "--backend",
                           "vulkan", "--json-out", out},
                          {"TORVEX_VK_ALLOW_CPU=1"});
  // The record is read after the status check, since a failed run may have left no file to parse.
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue gpu = json_read(test::file_text(out)).value();
  const JsonValue* x = gpu.find("expert");
  ASSERT_NE(x, nullptr) << json_compact(gpu);
  EXPECT_EQ(*x->find("total")->as_u64(), 5u * 4u * 3u) << json_compact(gpu);
  // Just the upper bound is tested: how many of the 60 slices stay on the device is not fixed by
  // the model.
  EXPECT_LE(*x->find("resident")->as_u64(), *x->find("total")->as_u64()) << json_compact(gpu);
}

TEST(Inkling2Commands, ServeAnswersWithCurl) {
  Fixture f;
  test::Server server = f.serve({"--alias", "ink-model"});
  // A port of 0 means that the server did not come up, so its error output is shown and no request
  // is tried.
  ASSERT_NE(server.port(), 0) << server.err();
  // Both waits come before the first request, so the answer is asked of a server that has finished
  // warming up and loading.
  EXPECT_TRUE(server.wait_for_err("warm-up: ")) << server.err();
  EXPECT_TRUE(server.wait_for_err("loaded ink-model\n")) << server.err();
  test::HttpAnswer a = test::curl({"-X", "POST", server.url("/v1/chat/completions"), "-H",
                                   "Content-Type: application/json", "-d",
                                   R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4})"});
  EXPECT_EQ(a.status, 200) << a.body;
  const JsonValue doc = json_read(a.body).value();
  EXPECT_EQ(*doc.find("model")->as_string(), "ink-model");
  ASSERT_NE(doc.find("usage"), nullptr) << a.body;
  // The same request again: the checkpoint of the prompt is taken back, so
  // nothing is prefilled, and the reply is the same.
  const test::HttpAnswer again = test::curl({"-X", "POST", server.url("/v1/chat/completions"), "-H",
                                             "Content-Type: application/json", "-d",
                                             R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4})"});
  ASSERT_EQ(again.status, 200) << again.body;
  const JsonValue doc2 = json_read(again.body).value();
  const std::uint64_t prompt_tokens = *doc2.find("usage")->find("prompt_tokens")->as_u64();
  // Equality with the whole prompt is the strong form: had even the last prompt token been run
  // again, the count would be one lower.
  EXPECT_EQ(*doc2.find("usage")->find("prompt_tokens_details")->find("cached_tokens")->as_u64(), prompt_tokens);
  // Compares the messages and not the bodies, since the usage figures of the two answers may
  // differ.
  EXPECT_EQ(json_compact(*(*doc2.find("choices")->as_array())[0].find("message")),
            json_compact(*(*doc.find("choices")->as_array())[0].find("message")));
  // Sampled replies follow the request's seed; a seed of 0 draws as 1 does.
  std::vector<std::string> sampled;
  // The four answers are kept in this order and compared in pairs: 5 with 5, then 0 with 1. No
  // claim is made that different seeds give different text, as a tiny model may well repeat
  // itself.
  for (const char* seed : {"5", "5", "0", "1"}) {
    const test::HttpAnswer s = test::curl(
        {"-X", "POST", server.url("/v1/chat/completions"), "-H", "Content-Type: application/json", "-d",
         fmt::format(R"({{"messages":[{{"role":"user","content":"tell"}}],"max_tokens":6,"temperature":1.5,"seed":{}}})",
                     seed)});
    ASSERT_EQ(s.status, 200) << s.body;
    sampled.push_back(json_compact(*(*json_read(s.body).value().find("choices")->as_array())[0].find("message")));
  }
  EXPECT_EQ(sampled[0], sampled[1]);
  EXPECT_EQ(sampled[2], sampled[3]);
  // A bad effort is refused before anything is answered.
  a = test::curl({"-X", "POST", server.url("/v1/chat/completions"), "-H", "Content-Type: application/json", "-d",
                  R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4,"reasoning_effort":"loud"})"});
  EXPECT_NE(a.status, 200);
  EXPECT_NE(a.body.find("Unknown reasoning_effort: loud"), std::string::npos) << a.body;
}

// Lets nested JSON be written as one expression, the inner objects being built first. The members
// are set in the order given, so equal arguments give the same text.
JsonValue object_of(std::initializer_list<std::pair<const char*, JsonValue>> members) {
  JsonValue v = JsonValue::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

// One served answer: its message and its usage figures.
struct Served {
  std::string message;
  std::uint64_t prompt = 0, cached = 0;
};

// Expects a status of 200 and reads the first choice and the usage figures. The message is kept as
// compact JSON, so two answers can be compared as strings. A body that does not parse gives an
// empty message and zero counts.
Served ask_server(const test::Server& server, const std::string& body) {
  const test::HttpAnswer a = test::post_json(server.url("/v1/chat/completions"), body);
  EXPECT_EQ(a.status, 200) << a.body;
  Served s;
  const auto doc = json_read(a.body);
  if (!doc) return s;
  s.message = json_compact(*(*doc->find("choices")->as_array())[0].find("message"));
  s.prompt = *doc->find("usage")->find("prompt_tokens")->as_u64();
  s.cached = *doc->find("usage")->find("prompt_tokens_details")->find("cached_tokens")->as_u64();
  return s;
}

// Turns pairs of role and text into a request body. Equal turns give equal bytes, which the tests
// use to send a request again. A reply is cut at 6 tokens unless the caller says otherwise.
std::string conversation(std::initializer_list<std::pair<const char*, std::string>> turns, int max_tokens = 6) {
  JsonValue messages = JsonValue::array();
  for (const auto& [role, text] : turns) messages.push_back(object_of({{"role", role}, {"content", text}}));
  return json_compact(object_of({{"max_tokens", max_tokens}, {"messages", std::move(messages)}}));
}

// Takes the bare text out of a kept message, so it can be sent back as the assistant's turn. A
// message that does not parse or has no content gives an empty text.
std::string content_of(const std::string& message) {
  const auto m = json_read(message);
  if (!m || !m->find("content")) return {};
  return std::string(*m->find("content")->as_string());
}

// Prompt reuse in two levels through the server: a request sent again is
// answered from the saved prompt without a prefill; a follow-up turn
// restores it and prefills only its new tail; after an unrelated request
// the follow-up, prefilled whole, says the same. A server that drafts with
// a DSpark model says every reply the same way.
TEST(Inkling2Commands, ServeReusesSavedPromptsAndDraftsTheSameReplies) {
  Fixture f;
  fixture::DSparkShape d;
  d.n_embd = 64;
  d.head_dim = 16;
  d.block_size = 5;
  d.vocab = fixture::family_vocab_tokens(test::inkling2_options()).size();
  const std::string draft = fixture::dspark_builder(d).write_to(f.dir, "draft.gguf");
  std::vector<std::vector<Served>> replies;
  // Both rounds send the same five requests to a new server, first without and then with a draft,
  // so the answers can be compared index by index afterwards.
  for (const bool drafting : {false, true}) {
    SCOPED_TRACE(drafting);
    std::vector<std::string> args = {"serve", "--addr", "127.0.0.1:0", "--model", f.path, "--alias", "ink"};
    if (drafting) args.insert(args.end(), {"--draft-model", draft, "--spec-draft-n-max", "4"});
    // Started directly and not through f.serve, with a PATH that leads nowhere, so the server
    // cannot depend on finding a program by its name.
    test::Server server(torvex::test::built(TORVEX_EXE), f.dir.path(), args, test::exe_env(f.dir.path(), {"PATH=/nonexistent"}));
    ASSERT_NE(server.port(), 0) << server.err();
    ASSERT_TRUE(server.wait_for_err("loaded ink\n")) << server.err();
    std::vector<Served> r;
    r.push_back(ask_server(server, conversation({{"user", "Hello, little bird"}})));
    r.push_back(ask_server(server, conversation({{"user", "Hello, little bird"}})));
    const std::string first = content_of(r[0].message);
    // Contains the reply that this server gave, so it continues the saved conversation and not an
    // invented one.
    const std::string follow_up =
        conversation({{"user", "Hello, little bird"}, {"assistant", first}, {"user", "and then?"}});
    r.push_back(ask_server(server, follow_up));
    // Sent between the two follow-ups to displace the saved prompt; without it the last request
    // would be answered from the save and would not test a whole prefill.
    r.push_back(ask_server(server, conversation({{"user", "Something else entirely"}})));
    r.push_back(ask_server(server, follow_up));
    EXPECT_EQ(r[1].message, r[0].message);
    EXPECT_EQ(r[1].cached, r[1].prompt);
    // The follow-up starts with the first prompt: only its tail is new.
    EXPECT_GE(r[2].cached, r[0].prompt - 1);
    EXPECT_LT(r[2].cached, r[2].prompt);
    EXPECT_EQ(r[3].cached, 0u);
    EXPECT_EQ(r[4].cached, 0u);
    // The same request by two roads, r[2] from restored state and r[4] prefilled whole, so a fault
    // in restoring would show as a different text.
    EXPECT_EQ(r[4].message, r[2].message);
    if (drafting) {
      EXPECT_NE(server.err().find("dspark: the target has 9 layer runs"), std::string::npos) << server.err();
    }
    replies.push_back(std::move(r));
  }
  ASSERT_EQ(replies.size(), 2u);
  for (std::size_t i = 0; i < replies[0].size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[1][i].message, replies[0][i].message);
    // The cached counts must agree as well, so drafting may change neither what is said nor how
    // much of a prompt is reused.
    EXPECT_EQ(replies[1][i].cached, replies[0][i].cached);
  }
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Makes one user message for each reference, with the same question every time, so two requests of
// equal length differ in nothing but their pictures.
std::string image_request(const std::vector<std::string>& urls) {
  JsonValue messages = JsonValue::array();
  for (const std::string& url : urls) {
    JsonValue parts = JsonValue::array();
    parts.push_back(object_of({{"type", "text"}, {"text", "What is this?"}}));
    parts.push_back(object_of({{"type", "image_url"}, {"image_url", object_of({{"url", url}})}}));
    messages.push_back(object_of({{"role", "user"}, {"content", std::move(parts)}}));
  }
  return json_compact(object_of({{"max_tokens", 3}, {"messages", std::move(messages)}}));
}

// Served images: a reference repeated in a request is encoded once; the next
// request with the same references encodes nothing and reuses the saved
// prompt; a request without images empties the cache; another picture in
// the same place is never answered from the saved prompt.
TEST(Inkling2Commands, ServeImagesAreEncodedOnceAndToldApartByReference) {
  Fixture f;
  const std::string png = write_picture(f.dir, 3);
  if (png.empty()) GTEST_SKIP() << "no python3-pil";
  // The -w0 keeps base64 from breaking its output into lines, so the reference is one unbroken
  // string. It is built now because the next call of write_picture overwrites this picture's file.
  const std::string url = "data:image/png;base64," + test::run_command(fmt::format("base64 -w0 '{}'", png)).out;
  const std::string other_png = f.dir.file("other.png");
  ASSERT_EQ(test::run_command(fmt::format("cp '{}' '{}'", write_picture(f.dir, 4), other_png)).status, 0);
  const std::string other =
      "data:image/png;base64," + test::run_command(fmt::format("base64 -w0 '{}'", other_png)).out;
  // The later steps mean nothing if the two pictures have the same bytes.
  ASSERT_NE(other, url);
  {
    // Without a projector an image is refused before anything is answered.
    test::Server plain = f.serve({}, {"TORVEX_WARMUP=0"});
    // This server lives in its own block and is gone before the one with a projector starts.
    ASSERT_NE(plain.port(), 0) << plain.err();
    const test::HttpAnswer a = test::post_json(plain.url("/v1/chat/completions"), image_request({url}));
    EXPECT_NE(a.status, 200);
    EXPECT_NE(a.body.find("this server has no --mmproj"), std::string::npos) << a.body;
  }
  fixture::TinyProjectorOptions po;
  po.type = "inkling2v";
  po.projection = 64;
  const std::string proj = fixture::write_tiny_projector(f.dir, po, "mmproj-ink.gguf");
  test::Server server = f.serve({"--mmproj", proj, "--alias", "ink"}, {"TORVEX_WARMUP=0"});
  ASSERT_NE(server.port(), 0) << server.err();
  ASSERT_TRUE(server.wait_for_err("loaded ink\n")) << server.err();
  const std::string encoded = "image: ";
  const Served twice = ask_server(server, image_request({url, url}));
  // The request names the picture twice, yet one line is logged: the second use is served from the
  // first one's rows.
  EXPECT_EQ(count_of(server.err(), encoded), 1u) << server.err();
  const Served again = ask_server(server, image_request({url, url}));
  // The count covers the whole log since the start, so an unchanged 1 means that this request
  // encoded nothing.
  EXPECT_EQ(count_of(server.err(), encoded), 1u) << server.err();
  EXPECT_EQ(again.cached, again.prompt);
  EXPECT_EQ(again.message, twice.message);
  // Its answer is of no interest; it is sent for its effect on the image cache and on the saved
  // prompt, both of which the next request has to build anew.
  ask_server(server, conversation({{"user", "no pictures"}}));
  const Served after = ask_server(server, image_request({url, url}));
  EXPECT_EQ(count_of(server.err(), encoded), 2u) << server.err();
  EXPECT_EQ(after.cached, 0u);
  EXPECT_EQ(after.message, twice.message);
  // The same text with another picture: the same ids, another image.
  const Served changed = ask_server(server, image_request({url, other}));
  // The count rises by one and not by two, as the first picture is still held from the request
  // before.
  EXPECT_EQ(count_of(server.err(), encoded), 3u) << server.err();
  EXPECT_EQ(changed.prompt, twice.prompt);
  // The prompt is as long as before and begins with the same picture, so a comparison by token ids
  // alone would wrongly take the saved prompt.
  EXPECT_EQ(changed.cached, 0u);
  // A request whose images fail leaves the cache as it was: the pictures of
  // the request before it are not encoded again.
  const std::string made = "tokens encoded in";
  // Taken before the failing request, so the comparison below covers that request and the one
  // after it together.
  const std::size_t before = count_of(server.err(), made);
  const test::HttpAnswer failed = test::post_json(
      server.url("/v1/chat/completions"), image_request({url, "data:image/png;base64,bm90IGEgcGljdHVyZQ=="}));
  EXPECT_NE(failed.status, 200) << failed.body;
  const Served kept = ask_server(server, image_request({url, other}));
  // An unchanged count shows that both pictures were still held after the failure: losing either
  // would have added a line here.
  EXPECT_EQ(count_of(server.err(), made), before) << server.err();
  EXPECT_EQ(kept.message, changed.message);
}

// The refusals before anything is written come in the handler's order: the
// effort, the images, the prompt's length, and only then the constraints;
// a bad logit_bias alone is still refused before a stream's head.
TEST(Inkling2Commands, ServeRefusalsComeInTheirOrder) {
  test::Inkling2Shape shape;
  // A small context, so that an ordinary request body can exceed it.
  shape.ctx = 64;
  Fixture f(shape);
  test::Server server = f.serve({}, {"TORVEX_WARMUP=0"});
  ASSERT_NE(server.port(), 0) << server.err();
  // Every case carries this bad constraint besides its own fault. The answer must name the case's
  // own fault, which shows that it is checked before the constraints; the last case has nothing
  // but the constraint.
  const std::string bias = R"("logit_bias":{"99999999":1})";
  std::string many;
  // 100 times 12 characters, or 1200 at one id a byte, far beyond the 64 positions of the context.
  for (int i = 0; i < 100; ++i) many += "little bird ";
  struct Case {
    const char* what;
    std::string body, want;
  };
  // The bodies are pieced together from raw strings: each first part ends in a comma, then come
  // the constraint and the closing brace.
  const std::vector<Case> cases = {
      {"effort",
       R"({"messages":[{"role":"user","content":"hi"}],"reasoning_effort":"loud",)" + bias + "}",
       "Unknown reasoning_effort: loud"},
      {"image",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url",)"
       R"("image_url":{"url":"data:image/png;base64,AAAA"}}]}],)" + bias + "}",
       "this server has no --mmproj"},
      {"length", R"({"messages":[{"role":"user","content":")" + many + R"("}],)" + bias + "}",
       "prompt is too long: "},
      {"constraints", R"({"messages":[{"role":"user","content":"hi"}],"stream":true,)" + bias + "}",
       "logit_bias: 99999999 is not a token id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::HttpAnswer a = test::post_json(server.url("/v1/chat/completions"), c.body);
    EXPECT_NE(a.status, 200) << a.body;
    EXPECT_NE(a.body.find(c.want), std::string::npos) << a.body;
    // Streamed events begin with "data: ", so finding none shows that the refusal came as a plain
    // answer, also in the case that asked for a stream.
    EXPECT_EQ(a.body.find("data: "), std::string::npos) << a.body;
  }
}

}  // namespace
}  // namespace torvex

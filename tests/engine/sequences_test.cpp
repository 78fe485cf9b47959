/*
 * Checks the slot interface of an opened CPU engine, whose single slot serves one request at a
 * time and keeps the tokens it has read after the release. A request goes through prefill, steps
 * and release; a later prompt of the same owner can then go on from the kept tokens, and a
 * released sequence can be saved, erased or restored. Models opens the tiny models, and a second
 * engine of the same model reads the same ids from the start to give the expected logits. The last
 * test makes the same calls from another thread through the job channel.
 */
#include "slot/sequences.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.hpp"
#include "engine/engine_defaults.hpp"
#include "engine/open_engine.hpp"
#include "json/json.hpp"
#include "support/gguf_fixture.hpp"
#include "support/tiny_model.hpp"

namespace torvex {
namespace {

using Ids = std::vector<std::uint32_t>;

// The first list is taken by value, so the caller's own list is not changed by the append.
Ids join(Ids a, const Ids& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first largest logit, found without the engine's own pick.
std::uint32_t first_max(const std::vector<float>& logits) {
  // max_element returns the first of equal largest values, so a tie goes to the lowest id: {1, 3,
  // 3} gives 1.
  return static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

// Tiny models opened through the engine seam, as a command opens them.
struct Models {
  // Declare a Models before the engines it opens: they are then destroyed first, while the folder
  // with their files is still there.
  fixture::TempDir dir;
  fixture::ScopedEnv cache;
  // With the cache folder inside the temporary one, a calibration file of the user's cannot change
  // the settings of these engines.
  Models() : cache("XDG_CACHE_HOME", dir.path().c_str()) {}
  // Opening an engine sizes the pool, which outlives the engine, so the setting is cleared for the
  // tests that follow.
  ~Models() { set_pool_threads(0); }

  OpenedEngine open(const fixture::TinyModelOptions& o, const std::string& name) {
    const std::string path = fixture::write_tiny_model(dir, o, name);
    Engine e = testing_support::default_engine();
    auto en = open_engine(e, path, EngineRequest{.command = "generate"});
    // Throws because ASSERT macros work only in functions that return void; GoogleTest reports the
    // exception as a failure of the test.
    if (!en) throw std::runtime_error(en.error().full());
    return std::move(*en);
  }
};

struct ModelCase {
  const char* arch;
  bool hybrid;
  std::uint32_t layers;
};
// The order matters: the end of the save and restore test takes entry 0 as the dense model and
// entry 1 as the hybrid one.
constexpr ModelCase kModels[] = {{"qwen3", false, 2}, {"qwen35", true, 4}};

fixture::TinyModelOptions options(const ModelCase& m) {
  fixture::TinyModelOptions o;
  o.arch = m.arch;
  o.hybrid = m.hybrid;
  o.n_layer = m.layers;
  return o;
}

// The logits of a whole read of `ids` on a fresh runner of the same model.
std::vector<float> fresh_read(OpenedEngine& other, const Ids& ids) {
  // Without the reset the ids would be read as a continuation of the last sequence. Afterwards the
  // runner stands at the end of `ids`, and some tests step it on from there.
  EXPECT_TRUE(reset_state(other.runner));
  return prefill_tokens(other.runner, ids).value();
}

std::unique_ptr<SequenceEngine> sequences(OpenedEngine& en) {
  auto seq = engine_sequences(en);
  if (!seq) throw std::runtime_error(seq.error().full());
  return std::move(*seq);
}

TEST(Sequences, TheOpenedCpuEngineHasOneSlotAsItsSettledFactsSay) {
  Models m;
  OpenedEngine en = m.open({}, "tiny");
  auto seq = sequences(en);
  // The settled facts and the status must agree on the number of slots.
  EXPECT_EQ(en.settled.slots, 1u);
  const SequenceStatus s = seq->status();
  ASSERT_EQ(s.slots.size(), 1u);
  EXPECT_FALSE(s.slots[0].held);
  EXPECT_EQ(s.slots[0].tokens, 0u);
}

// A prompt that goes on from the owner's released sequence (prompt and
// reply) reads only its new ids and gets the logits of a whole read; another
// owner's prompt reads everything. Dense and hybrid stacks.
TEST(Sequences, PrefillReusesTheOwnersSequenceWithTheLogitsOfAWholeRead) {
  for (const ModelCase& mc : kModels) {
    SCOPED_TRACE(mc.arch);
    Models m;
    OpenedEngine en = m.open(options(mc), "a");
    OpenedEngine other = m.open(options(mc), "b");
    auto seq = sequences(en);
    const Ids head = en.tokenizer->encode("hello there").value();
    const Ids more = en.tokenizer->encode(", my friend").value();

    // Tag 1 is the owner. The third argument is 0 here, and further down it is the count of
    // leading ids to take from the slot.
    const PrefillAnswer first = seq->prefill(head, 0, 0, 1, nullptr, {}).value();
    EXPECT_EQ(first.reused, 0u);
    EXPECT_EQ(first.slot, 0u);
    EXPECT_EQ(first.logits, fresh_read(other, head));
    EXPECT_TRUE(first.started.seconds != 0 || first.started.nanos != 0);
    const Ids reply = {3, 77};
    // The reply ids are chosen by hand, not sampled. Each step adds one token to the slot, so it
    // ends at the head plus two.
    for (std::uint32_t t : reply) ASSERT_TRUE(seq->step(std::vector<SlotToken>{{0, t}}, false));
    EXPECT_EQ(seq->status().slots[0].tokens, head.size() + reply.size());
    ASSERT_TRUE(seq->release(0));
    // Releasing ends the hold but leaves the tokens cached, which the next prefill depends on.
    EXPECT_FALSE(seq->status().slots[0].held);

    const Ids whole = join(join(head, reply), more);
    // If the head had 3 ids and the new text 4, `whole` would have 9, of which 5 are reused and 4
    // read.
    const PrefillAnswer next = seq->prefill(whole, 0, head.size() + reply.size(), 1, nullptr, {}).value();
    EXPECT_EQ(next.reused, head.size() + reply.size());
    // The comparison is exact, so going on from the cached state must give the same bits as
    // reading it all.
    EXPECT_EQ(next.logits, fresh_read(other, whole));
    const SlotStatus held = seq->status().slots[0];
    EXPECT_TRUE(held.held);
    EXPECT_EQ(held.tokens, whole.size());
    EXPECT_EQ(held.owner_tag, 1u);
    ASSERT_TRUE(seq->release(0));

    // The slot holds exactly these ids, yet owner 2 gets none of them and has the whole prompt
    // read again.
    const PrefillAnswer stranger = seq->prefill(whole, 0, 0, 2, nullptr, {}).value();
    EXPECT_EQ(stranger.reused, 0u);
    EXPECT_EQ(stranger.logits, fresh_read(other, whole));
  }
}

// A step answers the logits of the runner's own step and their first
// largest entry; without logits asked for, the pick alone.
TEST(Sequences, StepAnswersTheRunnersLogitsAndTheGreedyPick) {
  Models m;
  OpenedEngine en = m.open({}, "a");
  OpenedEngine other = m.open({}, "b");
  auto seq = sequences(en);
  const Ids prompt = en.tokenizer->encode("one two three").value();
  ASSERT_TRUE(seq->prefill(prompt, 0, 0, 4, nullptr, {}));
  // The logits are not needed; the call brings the second runner to the same position as the slot.
  fresh_read(other, prompt);
  for (std::uint32_t t : {11u, 42u, 7u}) {
    const std::vector<float> expected = step(other.runner, t).value();
    // Logits are asked for with 11 and 7 but not with 42. The step with 42 must still advance the
    // sequence, or the logits after 7 would differ.
    const std::vector<StepAnswer> with = seq->step(std::vector<SlotToken>{{0, t}}, t != 42).value();
    ASSERT_EQ(with.size(), 1u);
    EXPECT_EQ(with[0].token, first_max(expected));
    if (t == 42) {
      EXPECT_FALSE(with[0].logits);
    } else {
      ASSERT_TRUE(with[0].logits);
      EXPECT_EQ(*with[0].logits, expected);
    }
  }
  EXPECT_EQ(seq->status().slots[0].tokens, prompt.size() + 3);
  // A step that names no slot is no error and gives no answers.
  EXPECT_TRUE(seq->step({}, true).value().empty());
}

// Folds both outcomes into one string, so a refusal can be compared as text. A success is passed
// on unchanged and can be read as JSON.
std::string action(SequenceEngine& seq, const SlotAction& a) {
  auto text = seq.slot_action(a);
  if (!text) return "error: " + text.error().full();
  return *text;
}

// A released sequence saved to a file, erased, and restored (here and into
// another engine of the same model) goes on as it was: a prompt that
// extends it under the restoring owner reads only the new ids, with the
// logits of a whole read. A file of another model is refused and leaves
// the slot empty.
TEST(Sequences, SaveEraseRestoreRoundTrip) {
  for (const ModelCase& mc : kModels) {
    SCOPED_TRACE(mc.arch);
    Models m;
    OpenedEngine en = m.open(options(mc), "a");
    OpenedEngine other = m.open(options(mc), "b");
    OpenedEngine check = m.open(options(mc), "c");
    auto seq = sequences(en);
    const Ids prompt = en.tokenizer->encode("a saved conversation").value();
    ASSERT_TRUE(seq->prefill(prompt, 0, 0, 1, nullptr, {}));
    ASSERT_TRUE(seq->step(std::vector<SlotToken>{{0, 9}}, false));
    ASSERT_TRUE(seq->release(0));
    // The prompt plus the one stepped id, 9; saving, erasing and restoring must all report this
    // count.
    const std::uint64_t n = prompt.size() + 1;
    const std::string path = m.dir.file("saved.bin");

    // The action carries both a name and a path: the file is written at the path, and the answer
    // repeats the name.
    const JsonValue saved = json_read(action(*seq, {0, "save", "saved.bin", path, 0})).value();
    EXPECT_EQ(saved.find("n_saved")->as_number()->u, n);
    EXPECT_EQ(*saved.find("filename")->as_string(), "saved.bin");
    EXPECT_EQ(saved.find("n_written")->as_number()->u, std::filesystem::file_size(path));
    const JsonValue erased = json_read(action(*seq, {0, "erase", std::nullopt, std::nullopt, 0})).value();
    EXPECT_EQ(erased.find("n_erased")->as_number()->u, n);
    EXPECT_EQ(seq->status().slots[0].tokens, 0u);
    // An erased slot has nothing to save, so the save is refused and no empty file is promised.
    EXPECT_EQ(action(*seq, {0, "save", "again.bin", m.dir.file("again.bin"), 0}),
              "error: the slot holds no cached prompt");

    const Ids more = join(join(prompt, {9}), en.tokenizer->encode(" goes on").value());
    // The first engine's slot was just erased and the second engine never read this prompt, so
    // what they go on from must come from the file.
    for (OpenedEngine* target : {&en, &other}) {
      auto into = sequences(*target);
      // The sequence was saved under owner 1 and now belongs to tag 5, so the prefill below has to
      // pass 5.
      const JsonValue restored = json_read(action(*into, {0, "restore", "saved.bin", path, 5})).value();
      EXPECT_EQ(restored.find("n_restored")->as_number()->u, n);
      const SlotStatus s = into->status().slots[0];
      // A restore fills the slot without holding it, so a request still starts with a prefill.
      EXPECT_FALSE(s.held);
      EXPECT_EQ(s.tokens, n);
      EXPECT_EQ(s.owner_tag, 5u);
      const PrefillAnswer after = into->prefill(more, 0, n, 5, nullptr, {}).value();
      EXPECT_EQ(after.reused, n);
      // The expected logits come from a third engine, as a fresh read resets the runner it uses.
      EXPECT_EQ(after.logits, fresh_read(check, more));
    }
  }

  // A dense model's file into a hybrid engine.
  Models m;
  fixture::TinyModelOptions dense = options(kModels[0]);
  OpenedEngine d = m.open(dense, "dense");
  OpenedEngine h = m.open(options(kModels[1]), "hybrid");
  auto ds = sequences(d);
  ASSERT_TRUE(ds->prefill(d.tokenizer->encode("abc").value(), 0, 0, 1, nullptr, {}));
  ASSERT_TRUE(ds->release(0));
  const std::string path = m.dir.file("dense.bin");
  // The save has to succeed, or the refusal below could come from a missing file and not from the
  // other model.
  ASSERT_FALSE(action(*ds, {0, "save", "dense.bin", path, 0}).starts_with("error"));
  auto hs = sequences(h);
  EXPECT_TRUE(action(*hs, {0, "restore", "dense.bin", path, 0}).starts_with("error: ")) << path;
  EXPECT_EQ(hs->status().slots[0].tokens, 0u);
}

// What the one slot refuses, and that a refusal changes nothing.
TEST(Sequences, Refusals) {
  Models m;
  OpenedEngine en = m.open({}, "tiny");
  auto seq = sequences(en);
  const Ids prompt = en.tokenizer->encode("refuse me").value();
  // Generic, because the calls return results of different types. An unexpected success gives
  // "ok", which then fails the comparison with the message.
  auto message = [](const auto& r) { return r ? std::string("ok") : r.error().full(); };

  EXPECT_EQ(message(seq->step(std::vector<SlotToken>{{0, 1}}, true)), "slot 0 holds no request: prefill first");
  EXPECT_EQ(message(seq->prefill({}, 0, 0, 0, nullptr, {})), "an empty prompt");
  EXPECT_EQ(message(seq->release(3)), "no slot 3: the engine has 1 slot(s)");
  EXPECT_EQ(action(*seq, {2, "erase", std::nullopt, std::nullopt, 0}), "error: no slot 2: the engine has 1 slot(s)");
  EXPECT_EQ(action(*seq, {0, "flush", std::nullopt, std::nullopt, 0}),
            "error: slot action must be save, restore or erase, not flush");
  EXPECT_EQ(action(*seq, {0, "save", std::nullopt, std::nullopt, 0}), "error: slot 0: save needs a file name");
  EXPECT_TRUE(action(*seq, {0, "restore", "none.bin", m.dir.file("none.bin"), 0}).starts_with("error: "));

  // A raised cancel flag ends the prefill; the slot stays free and empty.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  // The flag is already raised before the call, so the outcome does not depend on timing.
  auto cancelled = seq->prefill(prompt, 0, 0, 0, cancel, {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().has_kind(ErrorKind::Cancelled)) << cancelled.error().full();
  EXPECT_FALSE(seq->status().slots[0].held);
  EXPECT_EQ(seq->status().slots[0].tokens, 0u);

  // The slot works again after the cancelled prefill. It stays held from here on, which the
  // refusals below need.
  ASSERT_TRUE(seq->prefill(prompt, 0, 0, 0, nullptr, {}));
  const auto vocab = static_cast<std::uint32_t>(en.vocab);
  struct Case {
    std::vector<SlotToken> steps;
    std::string message;
  };
  // In the third case the first entry is valid and the second is not; the step must be refused as
  // a whole, before slot 0 advances. The last case uses the first id past the end, since valid ids
  // run from 0 to vocab - 1.
  const Case cases[] = {
      {{{1, 5}}, "no slot 1: the engine has 1 slot(s)"},
      {{{0, 5}, {0, 6}}, "slot 0 named twice in one step"},
      {{{0, 5}, {7, 6}}, "no slot 7: the engine has 1 slot(s)"},
      {{{0, vocab}}, fmt::format("token {} is past the vocabulary ({} ids)", vocab, vocab)},
  };
  for (const Case& c : cases) EXPECT_EQ(message(seq->step(c.steps, true)), c.message);
  // Four refused steps have left the count at the length of the prompt.
  EXPECT_EQ(seq->status().slots[0].tokens, prompt.size());
  EXPECT_EQ(message(seq->prefill(prompt, 0, 0, 0, nullptr, {})), "no free slot: all 1 slot(s) are held");
  EXPECT_EQ(action(*seq, {0, "erase", std::nullopt, std::nullopt, 0}), "error: slot 0 is busy with a request");
  EXPECT_EQ(seq->status().slots[0].tokens, prompt.size());

  // Runners without slots of their own.
  Runner own = own_runner();
  EXPECT_EQ(message(runner_sequences(own)), "the own runner holds no slots of its own");
}

// The EngineJob messages reach the interface: a request thread's Slot
// runner prefills and steps through the job channel with the logits of the
// engine's own runner, and its slot action and release are answered.
TEST(Sequences, EngineJobsAreAnsweredThroughTheInterface) {
  Models m;
  OpenedEngine en = m.open({}, "a");
  OpenedEngine other = m.open({}, "b");
  auto seq = sequences(en);
  auto [tx, rx] = make_job_channel();
  std::atomic<bool> stop{false};
  // Until the join only this thread touches the sequence interface. It waits at most 10 ms for a
  // job, so that it notices the stop flag when no more jobs come.
  std::thread engine([&, receiver = std::move(rx)]() mutable {
    while (!stop.load())
      if (auto job = receiver.recv_for(std::chrono::milliseconds(10))) answer_engine_job(*seq, std::move(*job));
  });
  const Ids prompt = en.tokenizer->encode("through the channel").value();
  {
    Runner r = slot_runner(SlotLink{false, 0, tx, std::nullopt, 8, std::nullopt});
    const ChatPrefill p = prefill_chat(r, prompt, {}, {}).value();
    // This read also puts the second runner right after the prompt, so the direct steps below run
    // in parallel with those sent through the channel.
    EXPECT_EQ(p.logits, fresh_read(other, prompt));
    EXPECT_EQ(step(r, 21).value(), step(other.runner, 21).value());
    const std::vector<float> next = step(other.runner, 5).value();
    // No logits are asked for, so only the pick comes back, and it is compared with the largest
    // logit of the direct step.
    EXPECT_EQ(slot_step(std::get<SlotLink>(r.engine), 5, false).value().token, first_max(next));

    auto [busy_tx, busy_rx] = make_reply<Result<std::string>>();
    ASSERT_TRUE(tx.send(SlotActionJob{0, "erase", std::nullopt, std::nullopt, 8, std::move(busy_tx)}));
    auto busy = busy_rx.wait();
    // Two results are nested: the outer one says that an answer arrived, the inner one whether the
    // action succeeded.
    ASSERT_TRUE(busy);
    ASSERT_FALSE(*busy);
    EXPECT_EQ(busy->error().full(), "slot 0 is busy with a request");
  }
  // This job carries no reply channel. The erase that follows relies on the jobs being answered in
  // the order they were sent.
  ASSERT_TRUE(tx.send(ReleaseJob{0}));
  auto [erase_tx, erase_rx] = make_reply<Result<std::string>>();
  ASSERT_TRUE(tx.send(SlotActionJob{0, "erase", std::nullopt, std::nullopt, 8, std::move(erase_tx)}));
  auto erased = erase_rx.wait();
  ASSERT_TRUE(erased && *erased);
  // The prompt and the two steps, 21 and 5.
  EXPECT_EQ(json_read(**erased).value().find("n_erased")->as_number()->u, prompt.size() + 2);
  stop = true;
  // The join must come before the status is read, as the engine thread uses the interface until
  // then.
  engine.join();
  EXPECT_FALSE(seq->status().slots[0].held);
}

}  // namespace
}  // namespace torvex

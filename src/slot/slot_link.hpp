// The link between a server request thread and the engine thread that owns
// the model and its slots: the job messages, the job channel (over the
// channels of base/channel.hpp), and the request side's SlotLink.
//
// A request thread sends EngineJob values through a JobSender; the engine
// thread takes them from the JobReceiver and answers each through the
// job's ReplySender. Dropping a ReplySender without sending closes the reply;
// dropping the JobReceiver closes the channel (later sends fail) and drops
// the jobs still queued, which closes their replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "vision/vision_prompt.hpp"

namespace torvex {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A monotonic clock reading.
struct MonoTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};

struct PrefillAnswer {
  std::vector<float> logits;
  std::uint64_t reused = 0;
  std::uint64_t slot = 0;
  MonoTime started;
};
struct StepAnswer {
  std::uint32_t token = 0;  // the engine thread's greedy pick
  std::optional<std::vector<float>> logits;
};

struct ReleaseJob {
  std::uint64_t slot = 0;
};
// The images of a chat prompt: the prompt with its image spans expanded
// and one list of embedding rows per span.
struct PrefillImages {
  VisionPrompt prompt;
  std::vector<std::vector<std::vector<float>>> rows;
};
// A chat prompt's prefill; with images, `ids` are the expanded prompt's
// tokens and `sys` is 0.
struct ChatPrefillJob {
  std::vector<std::uint32_t> ids;
  std::uint64_t sys = 0;
  std::uint64_t keep = 0;
  std::uint64_t owner_tag = 0;
  CancelFlag cancel;
  ReplySender<Result<PrefillAnswer>> reply;
  std::shared_ptr<const PrefillImages> images;
};
struct StepJob {
  std::uint64_t slot = 0;
  std::uint32_t token = 0;
  bool want_logits = false;
  ReplySender<Result<StepAnswer>> reply;
};
// A slot action of the server's slot route: "save", "restore" or "erase" of
// slot `slot`; the answer is the JSON object's compact text.
struct SlotActionJob {
  std::uint64_t slot = 0;
  std::string action;
  std::optional<std::string> filename;  // as the client gave it (save, restore)
  std::optional<std::string> path;      // under the slot save folder
  std::uint64_t key_id = 0;
  ReplySender<Result<std::string>> reply;
};
using EngineJob = std::variant<ReleaseJob, ChatPrefillJob, StepJob, SlotActionJob>;

// The engine thread's job channel.
using JobSender = ChannelSender<EngineJob>;
using JobReceiver = ChannelReceiver<EngineJob>;
inline std::pair<JobSender, JobReceiver> make_job_channel() { return make_channel<EngineJob>(); }

// A request thread's link to its slot.
struct SlotLink {
  bool holds_slot = false;
  std::uint64_t slot_index = 0;
  JobSender jobs;
  std::optional<MonoTime> prefill_started;
  std::uint64_t owner_tag = 0;
  std::optional<int> client_socket;  // only to notice that the client went away
  bool client_interim = false;        // the client takes interim answers (client_gone)
};

// Whether the peer of a connected socket has gone (checked without
// blocking): the connection hung up or failed. At the end of the peer's
// input, before anything was written to a TCP peer that takes interim
// answers (`interim_answers`: an HTTP/1.1 client), sends it one interim
// "100 Continue" answer: a peer that closed answers with a reset, seen as
// gone by the next check, while one that only shut down its sending side
// still gets its answer. Without interim answers such a peer counts as
// still there until the answer's own writes tell.
bool client_gone(int socket, bool interim_answers);
// "client closed the connection", of kind `ClientGone`: the request's client
// left, so nothing more is written for it.
Error client_closed_error();
// "server is stopping, retry later", of kind `Stopping`: the answer of a
// prefill job the engine thread had not begun when the server was told to
// stop.
Error server_stopping_error();

// Sends the step and waits for the engine thread's answer. Fails with "step
// before chat" without a slot, "model gone" when the engine thread is gone,
// "receiving on a closed channel" when the reply closes unanswered.
Result<StepAnswer> slot_step(SlotLink& link, std::uint32_t token, bool want_logits);

// The chat prefill through the engine thread (with `images`, a prompt with
// images): releases a held slot first, then sends the job and waits in
// 250 ms rounds, raising the cancel flag when the client has gone. Fails
// with "model gone" or "client closed the connection"; an error reply is
// returned as it is.
Result<PrefillAnswer> slot_prefill_chat(SlotLink& link, std::vector<std::uint32_t> ids, std::uint64_t sys,
                                        std::uint64_t keep, std::shared_ptr<const PrefillImages> images = nullptr);

}  // namespace torvex

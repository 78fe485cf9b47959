// The engine thread of a model with several slots: the main thread takes
// the requests from the request channel, starts one request thread per
// request, and serves the jobs those threads send back over the job
// channel (prefills into slots, slot actions, decode steps through the
// decode scheduler of slot/scheduler.hpp). It returns once every request
// thread it started has ended.
#pragma once

#include <functional>

#include "serve/model_server.hpp"
#include "slot/sequences.hpp"

namespace torvex {

// The body of one request thread, given the request and its sender of
// jobs; none: run_request_thread over the loop's model. The loop counts the
// thread as finished when the body returns.
using RequestThreadBody = std::function<void(IncomingRequest, JobSender)>;

// Serves until the model gives way; the outcome stays in `loop`
// (switch_target, load_slot, unloaded, or none of these on the stop).
void run_engine_loop(EngineLoopContext& loop, SequenceEngine& engine, const RequestThreadBody& body = {});

struct SlotScheduler;  // slot/scheduler.hpp

// One prefill turn of the loop: when a slot is free, the next prefill job
// (the smallest load of decoding slots of its key, then the longest wait),
// joined on an engine with a batched path by the next jobs while slots are
// free, up to its capacity, every prompt within the context (a longer one
// runs alone); several run as one batched prefill, the decoding slots
// stepping between its passes. Each job gets its answer (a shared error a
// copy each). True when a prefill ran.
bool run_prefill(SlotScheduler& s, SequenceEngine& engine, JobReceiver& inbox);

// The engine loop of serve_command over the slots of the loaded model's
// runner. A runner whose slots cannot be reached (its sequence interface
// refuses) sets `declined` after logging why: the serve loop then answers
// its requests one at a time.
void serve_engine_loop(EngineLoopContext& loop);

}  // namespace torvex

// The background work behind MessageParser and MessageStream: waiting for the
// next item of a message stream, and following a parser's channel into the
// log.
#pragma once

#include <optional>

#include "proto/msg_parser.hpp"
#include "python/py_ref.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace stridekit::python {

// A receiving end of a parser's channel, and a step that a reader took but
// could not hand over (its future was cancelled first): the next reader gets
// that step before anything newer.
struct StreamCore {
    explicit StreamCore(proto::MessageReceiver rx) : receiver(std::move(rx)) {}
    proto::MessageReceiver receiver;
    std::optional<runtime::RecvStep<proto::ChannelEntry>> returned;
};

// A stream behind an async lock: concurrent readers are served one at a
// time, in the order they asked. A reader keeps the lock until its future has
// been completed on the loop (or the step it took has been put back).
using StreamHandle = runtime::AsyncMutex<StreamCore>;

// With the interpreter lock, inside a running loop. Each returns a new
// asyncio future, or nullptr with a Python error set (RuntimeError outside a
// running loop).

// The next step of `stream`: the item's stream-envelope JSON as bytes,
// RuntimeError("Lagged(N)") after N items were overwritten, or
// RuntimeError("Stream ended unexpectedly") once every sender is gone.
PyObject* start_next_item(runtime::Runtime& runtime, const StreamHandle& stream);

// A log follower reading `receiver` until the channel ends, writing one Debug
// record per item. The future resolves to () once the follower runs;
// cancelling it before then abandons the follower.
PyObject* start_log_follower(runtime::Runtime& runtime, proto::MessageReceiver receiver);

}  // namespace stridekit::python

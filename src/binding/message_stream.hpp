// Message streams: awaiting the messages of a parser's channel on asyncio
// event loops, with no thread of the module's own.
//
// Everything here runs with the interpreter lock held, on a Python thread
// that called into the module; the lock guards every piece of state. An
// await that finds a message ready completes at once. Otherwise it joins
// the stream's queue of waiting awaits (served first come, first served,
// whatever loop or thread they come from) and the push that brings what it
// waits for asks its loop, through call_soon_threadsafe, to serve its
// stream: once per loop per push, however many messages the push brought.
// A message is taken from the channel only on the waiting future's own loop
// thread, after checking that the future is still waiting, so a cancelled
// await loses nothing. The class MessageStream (an async iterator over one
// such queue) is here too; what is asyncio's own is in asyncio_glue.
#pragma once

#include <memory>

#include "receive/channel.hpp"
#include "binding/py_ref.hpp"

namespace stridekit::binding {

struct StreamCore;

// A receiving end of a parser's channel with its waiting awaits. Shared by
// the parser and every MessageStream over it.
class Stream {
public:
    explicit Stream(receive::MessageReceiver receiver);

    // __anext__: a new asyncio future for the next step: the item's stream
    // envelope JSON as bytes, StreamLagged("Lagged(N)") after N items were
    // overwritten, StopAsyncIteration once the parser was closed and
    // everything read, StreamEnded("Stream ended unexpectedly") once the
    // parser is gone. Outside a running loop: RuntimeError, nullptr.
    PyObject* next() const;

    // From now on each item is handed over as a stridekit.Message of the
    // device `device_id` (a str), not as JSON bytes.
    void yield_messages(PyRef device_id);
    bool yields_messages() const noexcept;

private:
    std::shared_ptr<StreamCore> core_;
};

// A new MessageStream object reading `stream` (a TypedMessageStream when it
// yields stridekit.Message objects).
PyObject* new_message_stream(Stream stream);

// Creates the class MessageStream and adds it to the module.
bool add_message_stream_type(PyObject* module);

// Asks the loops of the awaits that a push (or a parser's end) gave
// something to wait no more to serve them. Called by every module function
// that feeds or drops a parser, after it did so.
void wake_streams();

}  // namespace stridekit::binding

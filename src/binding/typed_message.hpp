// Typed messages: the class stridekit.Message, built from a received
// message's envelope (never from its JSON text), the read-only views of the
// messages it holds (stridekit.GaitAnalysisResult, stridekit.TreadmillData,
// ..., one class per message of the schema, and stridekit.DfuFrame), and
// the enumerations as enum.IntEnum classes (stridekit.FootStrike, ...).
//
// A Message keeps the envelope as the receive path made it (a gait result,
// a DFU frame, or a whole message's encoding) and builds what is asked of
// it on first use: the whole message is decoded on the first attribute read
// that needs it, its JSON rendered on the first read of `json`. A view
// refers into the Message that owns the value and keeps it alive.
#pragma once

#include <memory>
#include <string>

#include "message/envelope.hpp"
#include "binding/py_ref.hpp"

namespace stridekit::binding {

// Creates the classes and adds them to the module.
bool add_typed_message_classes(PyObject* module);

// A new stridekit.Message holding `content`. `device_id` is a str;
// `received_at` is seconds since the epoch, NaN when not given; `json` is
// the stream envelope's text when it was rendered already (else null).
PyRef new_message(message::ReceivedMessage content, PyBorrowed device_id, double received_at,
                  std::shared_ptr<const std::string> json);

}  // namespace stridekit::binding

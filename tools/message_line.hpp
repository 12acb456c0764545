// The decoder's text format: one line per message, in words, the line
// examples/demo.py prints for it:
//
//        1  device info      serial TM7-204815, firmware 2.4.1
//       10  step             left foot, walk, 618 ms, load 67.3                   t=118618 ms, sport 17, 0 s
//           DFU frame        TransferData, 20 bytes: 00 02 00 00 c3 97 6b f1 ...
//
// The line is made from the message's stream envelope (its JSON text), read
// as the demo reads it, with the demo's choices for what is absent, and
// numbers written as Python writes them (67.3, 1e-05, None for a float
// that is not finite).
#pragma once

#include <string>
#include <string_view>

namespace stridekit::tools {

// Appends the line of one stream envelope ({"Treadmill":{"SensorApp":...}})
// and a newline to `out`; false, with `out` as it was, for a text that is
// not such an envelope.
bool append_message_line(std::string_view envelope_json, std::string& out);

// Whether a stream envelope holds a whole message with the field of that
// JSON name set ("tmData"): the kinds --types selects by field.
bool sensor_app_has(std::string_view envelope_json, std::string_view json_name);

}  // namespace stridekit::tools

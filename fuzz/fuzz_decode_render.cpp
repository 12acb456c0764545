// Fuzzes the SensorApp decoder and the renderings of what it decodes.
// Properties checked on every input:
//  - a decoded message, encoded again, decodes to the same encoding;
//  - one scratch message decoded into input after input holds exactly what a
//    fresh decode gives, and reset() leaves the default message;
//  - a failed JSON rendering leaves the buffer exactly as it was, a good one
//    only appends, and the JSON text holds no raw control character;
//  - the envelope and the gait result alone agree with the message rendering;
//  - the rendering straight from the input, where it takes the input, and
//    the envelope holding the input agree with it too;
//  - the decoder's fast path, where it takes the input, gives what the full
//    decoder alone gives (compared as encodings, which tell NaNs apart), and
//    its pass that keeps only the gait result takes the same inputs and
//    keeps that gait result alone.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "message/decode_fast.hpp"
#include "message/json.hpp"
#include "message/sensor_app.hpp"
#include "message/envelope.hpp"

using namespace stridekit;
using namespace stridekit::message;

namespace {

bool no_raw_control_characters(std::string_view json) {
    for (unsigned char c : json)
        if (c < 0x20) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = decode_sensor_app({data, size});
    static SensorAppScratch scratch;  // keeps what earlier inputs left in it
    FUZZ_CHECK(scratch.decode({data, size}).ok() == decoded.ok());
    {
        SensorApp fast, full;
        const bool full_ok = decode_sensor_app_full({data, size}, full).ok();
        FUZZ_CHECK(full_ok == decoded.ok());
        SensorApp gait_only;
        const bool fast_ok = decode_sensor_app_fast({data, size}, fast);
        FUZZ_CHECK(decode_gait_result_fast({data, size}, gait_only) == fast_ok);
        if (fast_ok) {
            FUZZ_CHECK(full_ok);
            FUZZ_CHECK(encode_sensor_app(fast) == encode_sensor_app(full));
            FUZZ_CHECK(encode_sensor_app(gait_only) ==
                       encode_sensor_app({.msg_id = full.msg_id, .ga_result = full.ga_result}));
        }
    }
    if (!decoded.ok()) {
        FUZZ_CHECK(!decoded.error().message.empty());
        return 0;
    }
    const SensorApp& msg = *decoded;

    // Round trip through the encoder.
    const auto first = encode_sensor_app(msg);
    auto again = decode_sensor_app(first);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(encode_sensor_app(*again) == first);

    // Compared by their encodings, which tell apart what == cannot (NaN).
    FUZZ_CHECK(encode_sensor_app(scratch.message()) == first);
    SensorApp cleared = msg;
    reset(cleared);
    FUZZ_CHECK(cleared == SensorApp{});

    std::string text;
    append_debug(text, msg);
    FUZZ_CHECK(text.starts_with("SensorApp { ") && text.ends_with(" }"));

    // JSON: appended after the prefix, or nothing at all.
    static std::string json;  // one reusable buffer, as the receive path keeps it
    json.assign("prefix");
    const bool ok = render_sensor_app(msg, json).ok();
    FUZZ_CHECK(json.starts_with("prefix"));
    if (!ok) {
        FUZZ_CHECK(json == "prefix");
    } else {
        FUZZ_CHECK(json.size() > 6 && json[6] == '{' && json.back() == '}');
        FUZZ_CHECK(no_raw_control_characters(json));
    }
    const std::string whole = json.substr(6);

    std::string envelope = "e";
    FUZZ_CHECK(render_stream_envelope({msg}, envelope).ok() == ok);
    FUZZ_CHECK(envelope == (ok ? "e{\"Treadmill\":{\"SensorApp\":" + whole + "}}" : "e"));

    // Rendered straight from the input, or given up with nothing written;
    // the envelope of the input itself renders as the message does.
    std::string direct = "d";
    if (render_sensor_app_encoding({data, size}, direct)) {
        FUZZ_CHECK(ok && direct == "d" + whole);
    } else {
        FUZZ_CHECK(direct == "d");
    }
    std::string kept = "k";
    FUZZ_CHECK(render_stream_envelope(ReceivedMessage::from_encoding({data, size}), kept).ok() == ok);
    FUZZ_CHECK(kept == (ok ? "k{\"Treadmill\":{\"SensorApp\":" + whole + "}}" : "k"));

    if (msg.ga_result) {
        std::string alone = "g";
        const bool gait_ok = render_gait_result(*msg.ga_result, alone).ok();
        if (!gait_ok) FUZZ_CHECK(alone == "g");
        if (ok) FUZZ_CHECK(gait_ok && whole.find("\"gaResult\":" + alone.substr(1)) != std::string::npos);
        std::string gait_text;
        append_debug(gait_text, *msg.ga_result);
        FUZZ_CHECK(text.find("ga_result: Some(" + gait_text + ")") != std::string::npos);
    }
    return 0;
}

/*
 * Turns decoded messages into JSON text through render(), which takes back everything appended
 * when an enumeration value has no name. The stream envelope wraps one received message in
 * Treadmill keys. For a SensorApp it first writes straight from the wire encoding. When that gives
 * up, it cuts the partial text back and renders a message decoded into per-thread scratch. The
 * wrap functions build the same envelopes around text already rendered.
 */
#include "message/json.hpp"

#include <cstring>

#include "dfu/dfu_frame.hpp"
#include "message/json_members.hpp"

namespace stridekit::message {

namespace {

using namespace json_render;

constexpr std::string_view kSensorAppEnvelopeStart = "{\"Treadmill\":{\"SensorApp\":";
constexpr std::string_view kGaitEnvelopeStart = "{\"Treadmill\":{\"AnalysisResult\":";
constexpr std::string_view kEnvelopeEnd = "}}";

// Not a schema message: every key is always written, the command by its
// name and the data as an array of byte values.
void append_dfu_frame(json::TextWriter& out, const dfu::DfuFrame& frame) {
    out.put("{\"header\":");
    out.advance_to(json::write_uint(out.room(json::kNumberRoom), frame.header));
    out.put(",\"cmd_type\":\"");
    out.put(dfu::dfu_command_name(frame.cmd_type));
    out.put("\",\"length\":");
    out.advance_to(json::write_uint(out.room(json::kNumberRoom), frame.length));
    out.put(",\"data\":[");
    // Each byte is at most three digits and a comma; the extra number room covers the fixed-size
    // copies write_uint makes at the last position, so three bytes reserve 12 + 40.
    char* w = out.room(frame.data.size() * 4 + json::kNumberRoom);
    for (std::size_t i = 0; i < frame.data.size(); ++i) {
        if (i) *w++ = ',';
        w = json::write_uint(w, frame.data[i]);
    }
    out.advance_to(w);
    out.put("],\"checksum\":");
    out.advance_to(json::write_uint(out.room(json::kNumberRoom), frame.checksum));
    out.put('}');
}

}  // namespace

Result<Unit, JsonError> render_sensor_app(const SensorApp& msg, std::string& out) {
    return render(out, [&](json::TextWriter&, Renderer& r) { return r.nested(msg); });
}

Result<Unit, JsonError> render_sensor_app(const SensorApp& msg, std::string& out, TextSpan& gait_result) {
    return render(out, [&](json::TextWriter&, Renderer& r) {
        const bool ok = r.nested(msg);
        // The span is copied out only on success and only when a gait result exists, so otherwise
        // the caller's span is left untouched.
        if (ok && msg.ga_result) gait_result = r.gait_result();
        return ok;
    });
}

Result<Unit, JsonError> render_gait_result(const GaitAnalysisResult& msg, std::string& out) {
    return render(out, [&](json::TextWriter&, Renderer& r) { return r.nested(msg); });
}

Result<Unit, JsonError> render_stream_envelope(const ReceivedMessage& msg, std::string& out) {
    return render(out, [&](json::TextWriter& w, Renderer& r) {
        using Kind = ReceivedMessage::Kind;
        bool ok = true;
        switch (msg.kind()) {
            case Kind::AnalysisResult:
                w.put(kGaitEnvelopeStart);
                ok = r.nested(*msg.analysis_result());
                break;
            case Kind::DfuFrame:
                w.put("{\"Treadmill\":{\"DfuFrame\":");
                // append_dfu_frame returns nothing and cannot refuse a value, so ok stays true.
                append_dfu_frame(w, *msg.dfu_frame());
                break;
            case Kind::SensorApp: {
                w.put(kSensorAppEnvelopeStart);
                const std::span<const std::uint8_t> encoding = msg.sensor_app_encoding();
                // Marks where the fast path began, so whatever it wrote before giving up can be
                // cut back.
                const std::size_t start = w.size();
                if (sensor_app_object_from_encoding(w, encoding)) break;
                // Not as devices send it: decoded into one message per
                // thread, whose lists keep their storage from one rendering
                // to the next. The encoding was decoded once already: this
                // cannot fail.
                w.truncate(start);
                thread_local SensorAppScratch scratch;
                (void)scratch.decode(encoding);
                ok = r.nested(scratch.message());
                break;
            }
        }
        // Closed for every kind; on failure render() truncates the whole envelope anyway.
        w.put(kEnvelopeEnd);
        return ok;
    });
}

namespace {

void wrap(std::string_view start, std::string_view json, std::string& out) {
    // One reservation, so the three appends never reallocate.
    out.reserve(out.size() + start.size() + json.size() + kEnvelopeEnd.size());
    out += start;
    out += json;
    out += kEnvelopeEnd;
}

}  // namespace

void wrap_stream_envelope(std::string_view message_json, std::string& out) {
    wrap(kSensorAppEnvelopeStart, message_json, out);
}

void wrap_gait_envelope(std::string_view gait_json, std::string& out) { wrap(kGaitEnvelopeStart, gait_json, out); }

}  // namespace stridekit::message

/*
 * Renders the protocol's messages as compact JSON appended to a caller's string. Each public call
 * goes through render(), which hands a Renderer to a callback that calls nested() on a top-level
 * message. nested() writes the braces and calls the members() overload for that message type,
 * which chains the typed writers with && in schema order, so the first failure skips the rest.
 * Submessages recurse through message() back into nested(). On failure render() cuts the string
 * back to its size on entry and reports the first enumeration value that has no name.
 */
#include "proto/json.hpp"

#include <cstring>

#include "dfu/model.hpp"
#include "proto/json_writer.hpp"
#include "proto/model_enums.hpp"
#include "utils/text.hpp"

namespace stridekit::proto {

namespace {

// Writes one object's members, each only when its field is not at its
// default. An enumeration value without a name stops the rendering: every
// member writer returns false and the first bad value is kept.
class Renderer {
public:
    // Holds a reference to `out`, so the string must outlive the Renderer; every writer appends to
    // it directly, with nothing buffered.
    explicit Renderer(std::string& out) : out_(out) {}

    std::int32_t bad_variant() const noexcept { return bad_variant_; }

    bool uint(std::string_view key, std::uint32_t v) {
        // Zero is the default and is left out, so a message whose numeric members are all zero
        // renders as {}.
        if (v == 0) return true;
        text::append_int(this->key(key), v);
        return true;
    }

    bool sint(std::string_view key, std::int32_t v) {
        if (v == 0) return true;
        text::append_int(this->key(key), v);
        return true;
    }

    template <class E>
    bool enumeration(std::string_view key, std::int32_t v) {
        // Zero is skipped before the name lookup, so it never counts as a bad variant.
        if (v == 0) return true;
        const auto name = enum_info<E>().schema_name(v);
        if (!name) {
            // Rendering stops here, since each caller up the && chain returns false in turn, so
            // the value stored is always the first unnamed one met.
            bad_variant_ = v;
            return false;
        }
        auto& out = this->key(key);
        out += '"';
        out += *name;
        out += '"';
        return true;
    }

    bool number(std::string_view key, float v) {
        if (v == 0.0f) return true;  // 0.0 and -0.0; NaN is written
        // append_float writes non-finite values as null, so a NaN member appears with the value
        // null.
        json::append_float(this->key(key), v);
        return true;
    }

    bool boolean(std::string_view key, bool v) {
        // Only true is written; false is the default and is omitted.
        if (v) this->key(key) += "true";
        return true;
    }

    bool string(std::string_view key, const std::string& v) {
        if (!v.empty()) json::append_string(this->key(key), v);
        return true;
    }

    bool bytes(std::string_view key, const Bytes& v) {
        if (!v.empty()) json::append_base64_string(this->key(key), v);
        return true;
    }

    bool numbers(std::string_view key, const std::vector<float>& v) {
        if (v.empty()) return true;
        auto& out = this->key(key);
        out += '[';
        // Elements are written even when zero, because only an empty list counts as the default;
        // {0, 1.5} gives [0.0,1.5].
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            json::append_float(out, v[i]);
        }
        out += ']';
        return true;
    }

    bool bytes_list(std::string_view key, const std::vector<Bytes>& v) {
        if (v.empty()) return true;
        auto& out = this->key(key);
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            // Each element becomes its own base64 string, so the member is an array of strings.
            json::append_base64_string(out, v[i]);
        }
        out += ']';
        return true;
    }

    template <class Msg>
    bool message(std::string_view key, const std::optional<Msg>& v) {
        // An absent optional is skipped; a present one writes its key and then its whole object,
        // even when that object comes out as {}.
        if (!v) return true;
        this->key(key);
        return nested(*v);
    }

    // The value of one member, or a whole top-level object.
    template <class Msg>
    bool nested(const Msg& msg) {
        // first_ belongs to the enclosing object: it is saved, set true so the first inner member
        // gets no comma, and restored after the closing brace so the next outer member still gets
        // one.
        const bool outer_first = first_;
        out_ += '{';
        first_ = true;
        const bool ok = members(*this, msg);
        out_ += '}';
        first_ = outer_first;
        return ok;
    }

private:
    // `,"name":` in one append (keys are short schema names).
    std::string& key(std::string_view name) {
        // The 64-byte buffer holds the comma, two quotes, colon and a name of up to 60 characters
        // for a single append; longer names take three appends instead. A second member msgId
        // appends ,"msgId": and a first one appends "msgId":.
        char buf[64];
        char* w = buf;
        if (name.size() > sizeof buf - 4) {
            out_ += first_ ? "\"" : ",\"";
            out_ += name;
            out_ += "\":";
        } else {
            if (!first_) *w++ = ',';
            *w++ = '"';
            std::memcpy(w, name.data(), name.size());
            w += name.size();
            *w++ = '"';
            *w++ = ':';
            out_.append(buf, static_cast<std::size_t>(w - buf));
        }
        // Every later key in this object now gets a leading comma.
        first_ = false;
        return out_;
    }

    std::string& out_;
    bool first_ = true;
    std::int32_t bad_variant_ = 0;
};

bool members(Renderer& r, const DeviceInfo& m) {
    return r.string("serialNumber", m.serial_number) && r.string("firmwareRevision", m.firmware_revision);
}

bool members(Renderer& r, const DebugInfo& m) {
    return r.number("currentRange", m.current_range) && r.number("accRange", m.acc_range) &&
           r.number("gyroRange", m.gyro_range);
}

// The order of the calls is the key order in the output; an unnamed foot value stops before
// pattern and every key after it.
bool members(Renderer& r, const GaitAnalysisResult& m) {
    return r.uint("msgId", m.msg_id) && r.uint("timestamp", m.timestamp) &&
           r.enumeration<FootStrike>("foot", m.foot) && r.enumeration<GaitPattern>("pattern", m.pattern) &&
           r.uint("gaitDuration", m.gait_duration) && r.uint("sportId", m.sport_id) &&
           r.message("dbgData", m.dbg_data) && r.uint("sportRuntime", m.sport_runtime) &&
           r.number("stepLoad", m.step_load) && r.enumeration<AbnormalGait>("abnormalGait", m.abnormal_gait);
}

bool members(Renderer& r, const OtaConfigResp& m) {
    return r.enumeration<OtaState>("state", m.state) && r.uint("offset", m.offset);
}

bool members(Renderer& r, const OtaData& m) {
    return r.uint("offset", m.offset) && r.bytes("data", m.data) && r.boolean("finished", m.finished);
}

bool members(Renderer& r, const ImuData& m) {
    return r.uint("seqNum", m.seq_num) && r.bytes("accRawData", m.acc_raw_data) &&
           r.bytes("gyroRawData", m.gyro_raw_data) && r.numbers("eularRawData", m.eular_raw_data) &&
           r.numbers("accCorrectionData", m.acc_correction_data) &&
           r.numbers("gyroCorrectionData", m.gyro_correction_data);
}

bool members(Renderer& r, const ImuConfig& m) {
    return r.enumeration<ImuMode>("imuMode", m.imu_mode) && r.enumeration<ImuSampleRate>("imuSr", m.imu_sr);
}

bool members(Renderer& r, const ImuConfResp& m) {
    return r.enumeration<ConfigError>("error", m.error) && r.message("config", m.config) &&
           r.number("accCoefficient", m.acc_coefficient) && r.number("gyroCoefficient", m.gyro_coefficient);
}

bool members(Renderer& r, const FlexData& m) {
    return r.enumeration<ConfigError>("error", m.error) && r.uint("seqNum", m.seq_num) &&
           r.bytes_list("channelAdcValue", m.channel_adc_value);
}

bool members(Renderer& r, const FlexConfig& m) { return r.enumeration<SamplingRate>("sampleRate", m.sample_rate); }

bool members(Renderer& r, const FlexConfResp& m) {
    return r.enumeration<ConfigError>("error", m.error) && r.message("config", m.config);
}

bool members(Renderer& r, const TreadmillData& m) {
    // gradient goes through sint, so a negative value keeps its sign.
    return r.uint("msgId", m.msg_id) && r.enumeration<TreadmillState>("st", m.st) &&
           r.uint("targetSpeed", m.target_speed) && r.uint("realSpeed", m.real_speed) &&
           r.sint("gradient", m.gradient);
}

bool members(Renderer& r, const AmpsData& m) {
    return r.enumeration<ConfigError>("error", m.error) && r.uint("seqNum", m.seq_num) &&
           r.bytes_list("ampsValue", m.amps_value);
}

bool members(Renderer& r, const SensorApp& m) {
    // Each submessage that is present becomes its own nested object, so one SensorApp can carry
    // several of them.
    return r.uint("msgId", m.msg_id) && r.message("deviceInfo", m.device_info) &&
           r.enumeration<DeviceEvent>("deviceEvt", m.device_evt) && r.message("gaResult", m.ga_result) &&
           r.message("otaResp", m.ota_resp) && r.message("otaData", m.ota_data) &&
           r.message("imuData", m.imu_data) && r.message("imuResp", m.imu_resp) &&
           r.message("flexData", m.flex_data) && r.message("flexResp", m.flex_resp) &&
           r.message("tmData", m.tm_data) && r.message("ampsData", m.amps_data);
}

// Not a schema message: every key is always written, the command by its
// name and the data as an array of byte values.
void append_dfu_frame(std::string& out, const dfu::DfuFrame& frame) {
    // Unlike schema messages, zero values are written too, and cmd_type is the quoted name from
    // dfu_command_name rather than a number.
    out += "{\"header\":";
    text::append_int(out, frame.header);
    out += ",\"cmd_type\":\"";
    out += dfu::dfu_command_name(frame.cmd_type);
    out += "\",\"length\":";
    text::append_int(out, frame.length);
    out += ",\"data\":[";
    for (std::size_t i = 0; i < frame.data.size(); ++i) {
        if (i) out += ',';
        text::append_int(out, frame.data[i]);
    }
    out += "],\"checksum\":";
    text::append_int(out, frame.checksum);
    out += '}';
}

// Runs `write`, and on failure takes back everything it appended.
template <class Write>
Result<Unit, JsonError> render(std::string& out, Write&& write) {
    // The size on entry marks where this render began. A failure removes only what this call
    // appended, including any prefix the callback wrote itself, and leaves earlier text intact.
    const std::size_t entry = out.size();
    Renderer r(out);
    if (write(r)) return Unit{};
    out.resize(entry);
    // The message names the first value without a schema name, such as Invalid variant 7.
    std::string message = "Invalid variant ";
    text::append_int(message, r.bad_variant());
    return Err{JsonError{std::move(message)}};
}

}  // namespace

Result<Unit, JsonError> render_sensor_app(const SensorApp& msg, std::string& out) {
    return render(out, [&](Renderer& r) { return r.nested(msg); });
}

Result<Unit, JsonError> render_gait_result(const GaitAnalysisResult& msg, std::string& out) {
    return render(out, [&](Renderer& r) { return r.nested(msg); });
}

Result<Unit, JsonError> render_stream_envelope(const treadmill::ReceivedMessage& msg, std::string& out) {
    return render(out, [&](Renderer& r) {
        using Kind = treadmill::ReceivedMessage::Kind;
        // Starts true because the DFU branch cannot fail; only the two nested renderings can set
        // it false.
        bool ok = true;
        switch (msg.kind()) {
            case Kind::AnalysisResult:
                // The prefix goes into the same string the Renderer writes to, so the object
                // follows it directly, as in {"Treadmill":{"AnalysisResult":{"msgId":3}}}.
                out += "{\"Treadmill\":{\"AnalysisResult\":";
                ok = r.nested(*msg.analysis_result());
                break;
            case Kind::DfuFrame:
                out += "{\"Treadmill\":{\"DfuFrame\":";
                append_dfu_frame(out, *msg.dfu_frame());
                break;
            case Kind::SensorApp:
                out += "{\"Treadmill\":{\"SensorApp\":";
                ok = r.nested(*msg.sensor_app());
                break;
        }
        // Closes both wrapper objects for every kind; if the nested rendering failed, render()
        // then removes the whole envelope.
        out += "}}";
        return ok;
    });
}

}  // namespace stridekit::proto

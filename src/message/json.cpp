#include "message/json.hpp"

#include <cstring>

#include "dfu/dfu_frame.hpp"
#include "message/json_writer.hpp"
#include "message/enums.hpp"
#include "util/text.hpp"

namespace stridekit::proto {

namespace {

// Writes one object's members, each only when its field is not at its
// default. An enumeration value without a name stops the rendering: every
// member writer returns false and the first bad value is kept.
class Renderer {
public:
    explicit Renderer(json::TextWriter& out) : out_(out) {}

    std::int32_t bad_variant() const noexcept { return bad_variant_; }

    bool uint(std::string_view key, std::uint32_t v) {
        if (v == 0) return true;
        out_.advance_to(json::write_uint(this->key(key, json::kNumberRoom), v));
        return true;
    }

    bool sint(std::string_view key, std::int32_t v) {
        if (v == 0) return true;
        out_.advance_to(json::write_int(this->key(key, json::kNumberRoom), v));
        return true;
    }

    template <class E>
    bool enumeration(std::string_view key, std::int32_t v) {
        if (v == 0) return true;
        const auto name = enum_info<E>().schema_name(v);
        if (!name) {
            bad_variant_ = v;
            return false;
        }
        char* w = this->key(key, name->size() + 2);
        *w++ = '"';
        std::memcpy(w, name->data(), name->size());
        w += name->size();
        *w++ = '"';
        out_.advance_to(w);
        return true;
    }

    bool number(std::string_view key, float v) {
        if (v == 0.0f) return true;  // 0.0 and -0.0; NaN is written
        out_.advance_to(json::write_float(this->key(key, json::kNumberRoom), v));
        return true;
    }

    bool boolean(std::string_view key, bool v) {
        if (v) {
            char* w = this->key(key, 4);
            std::memcpy(w, "true", 4);
            out_.advance_to(w + 4);
        }
        return true;
    }

    bool string(std::string_view key, const std::string& v) {
        if (!v.empty()) {
            this->key(key, 0);
            json::append_string(out_, v);
        }
        return true;
    }

    bool bytes(std::string_view key, const Bytes& v) {
        if (!v.empty()) {
            this->key(key, 0);
            json::append_base64_string(out_, v);
        }
        return true;
    }

    bool numbers(std::string_view key, const std::vector<float>& v) {
        if (v.empty()) return true;
        // Each number with its separator, and the brackets.
        char* w = this->key(key, v.size() * (json::kNumberRoom + 1) + 2);
        *w++ = '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) *w++ = ',';
            w = json::write_float(w, v[i]);
        }
        *w++ = ']';
        out_.advance_to(w);
        return true;
    }

    bool bytes_list(std::string_view key, const std::vector<Bytes>& v) {
        if (v.empty()) return true;
        this->key(key, 0);
        out_.put('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out_.put(',');
            json::append_base64_string(out_, v[i]);
        }
        out_.put(']');
        return true;
    }

    template <class Msg>
    bool message(std::string_view key, const std::optional<Msg>& v) {
        if (!v) return true;
        out_.advance_to(this->key(key, 0));
        return nested(*v);
    }

    // The value of one member, or a whole top-level object.
    template <class Msg>
    bool nested(const Msg& msg) {
        const bool outer_first = first_;
        out_.put('{');
        first_ = true;
        const bool ok = members(*this, msg);
        out_.put('}');
        first_ = outer_first;
        return ok;
    }

private:
    // Writes `,"name":` and returns the cursor after it, with room for
    // `value_room` more bytes.
    char* key(std::string_view name, std::size_t value_room) {
        char* w = out_.room(name.size() + 4 + value_room);
        if (!first_) *w++ = ',';
        *w++ = '"';
        std::memcpy(w, name.data(), name.size());
        w += name.size();
        *w++ = '"';
        *w++ = ':';
        first_ = false;
        out_.advance_to(w);
        return w;
    }

    json::TextWriter& out_;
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
    return r.uint("msgId", m.msg_id) && r.enumeration<TreadmillState>("st", m.st) &&
           r.uint("targetSpeed", m.target_speed) && r.uint("realSpeed", m.real_speed) &&
           r.sint("gradient", m.gradient);
}

bool members(Renderer& r, const AmpsData& m) {
    return r.enumeration<ConfigError>("error", m.error) && r.uint("seqNum", m.seq_num) &&
           r.bytes_list("ampsValue", m.amps_value);
}

bool members(Renderer& r, const SensorApp& m) {
    return r.uint("msgId", m.msg_id) && r.message("deviceInfo", m.device_info) &&
           r.enumeration<DeviceEvent>("deviceEvt", m.device_evt) && r.message("gaResult", m.ga_result) &&
           r.message("otaResp", m.ota_resp) && r.message("otaData", m.ota_data) &&
           r.message("imuData", m.imu_data) && r.message("imuResp", m.imu_resp) &&
           r.message("flexData", m.flex_data) && r.message("flexResp", m.flex_resp) &&
           r.message("tmData", m.tm_data) && r.message("ampsData", m.amps_data);
}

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

// Runs `write`, and on failure takes back everything it appended.
template <class Write>
Result<Unit, JsonError> render(std::string& out, Write&& write) {
    json::TextWriter w(out);
    const std::size_t entry = w.size();
    Renderer r(w);
    if (write(w, r)) return Unit{};
    w.truncate(entry);
    w.finish();
    std::string message = "Invalid variant ";
    text::append_int(message, r.bad_variant());
    return Err{JsonError{std::move(message)}};
}

}  // namespace

Result<Unit, JsonError> render_sensor_app(const SensorApp& msg, std::string& out) {
    return render(out, [&](json::TextWriter&, Renderer& r) { return r.nested(msg); });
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
                w.put("{\"Treadmill\":{\"AnalysisResult\":");
                ok = r.nested(*msg.analysis_result());
                break;
            case Kind::DfuFrame:
                w.put("{\"Treadmill\":{\"DfuFrame\":");
                append_dfu_frame(w, *msg.dfu_frame());
                break;
            case Kind::SensorApp: {
                // Decoded into one message per thread, whose lists keep
                // their storage from one rendering to the next. The
                // encoding was decoded once already: this cannot fail.
                thread_local SensorAppScratch scratch;
                (void)scratch.decode(msg.sensor_app_encoding());
                w.put("{\"Treadmill\":{\"SensorApp\":");
                ok = r.nested(scratch.message());
                break;
            }
        }
        w.put("}}");
        return ok;
    });
}

}  // namespace stridekit::proto

// The diagnostic text form of decoded messages, as log lines show them:
// SensorApp { msg_id: 3, device_info: Some(DeviceInfo { serial_number: "A", ... }), device_evt: HardwareErr, ... }
#include <cmath>

#include "message/json_writer.hpp"
#include "message/enums.hpp"
#include "message/sensor_app.hpp"
#include "util/text.hpp"

namespace stridekit::proto {

namespace {

// The message forms, declared first so the generic writers below find them.
void put(std::string& out, const DeviceInfo& m);
void put(std::string& out, const DebugInfo& m);
void put(std::string& out, const GaitAnalysisResult& m);
void put(std::string& out, const OtaConfigResp& m);
void put(std::string& out, const OtaData& m);
void put(std::string& out, const ImuData& m);
void put(std::string& out, const ImuConfig& m);
void put(std::string& out, const ImuConfResp& m);
void put(std::string& out, const FlexData& m);
void put(std::string& out, const FlexConfig& m);
void put(std::string& out, const FlexConfResp& m);
void put(std::string& out, const TreadmillData& m);
void put(std::string& out, const AmpsData& m);

// Shortest round-trip digits with at least one decimal place (1.0, 0.0001);
// exponent notation at 1e16 and above and for non-zero values below 1e-4.
void put(std::string& out, float v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    const json::FloatDigits d = json::shortest_digits(v);
    const std::string_view digits(d.digits, static_cast<std::size_t>(d.n));
    const int n = d.n, k = d.k;
    if (d.negative) out += '-';
    if (k - 1 >= 16 || (v != 0.0f && k - 1 < -4)) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        text::append_int(out, k - 1);
    } else if (k >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(k - n), '0');
        out += ".0";
    } else if (k > 0) {
        out += digits.substr(0, static_cast<std::size_t>(k));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(k));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += digits;
    }
}

// In double quotes; the quotation mark, the reverse solidus and control
// characters (C0, DEL and C1) escaped, everything else copied.
void put(std::string& out, const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";  // codes here are below 0xA0
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t code = c;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
            code = static_cast<unsigned char>(s[i + 1]);  // U+0080 to U+009F
        } else if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') {
            continue;
        }
        out.append(s, run, i - run);
        out += '\\';
        switch (code) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '\t': out += 't'; break;
            case '\n': out += 'n'; break;
            case '\r': out += 'r'; break;
            case 0: out += '0'; break;
            default:
                out.append("u{", 2);
                if (code >= 0x10) out += kHex[code >> 4];
                out += kHex[code & 0xF];
                out += '}';
        }
        if (code >= 0x80) ++i;
        run = i + 1;
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

void put(std::string& out, std::uint32_t v) { text::append_int(out, v); }
void put(std::string& out, std::int32_t v) { text::append_int(out, v); }
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, const Bytes& v) { text::append_dec_list(out, v); }

void put(std::string& out, const std::vector<float>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        put(out, v[i]);
    }
    out += ']';
}

void put(std::string& out, const std::vector<Bytes>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        put(out, v[i]);
    }
    out += ']';
}

// The variant name when the value is defined, the plain number otherwise.
template <class E>
struct Enum {
    std::int32_t value;
};

template <class E>
void put(std::string& out, Enum<E> v) {
    if (const auto name = enum_info<E>().variant_name(v.value))
        out += *name;
    else
        text::append_int(out, v.value);
}

template <class Msg>
void put(std::string& out, const std::optional<Msg>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    put(out, *v);
    out += ')';
}

// Name { a: 1, b: 2 }
class Fields {
public:
    Fields(std::string& out, std::string_view name) : out_(out) { out_ += name; }
    ~Fields() { out_ += " }"; }
    Fields(const Fields&) = delete;
    Fields& operator=(const Fields&) = delete;

    template <class T>
    Fields& operator()(std::string_view name, const T& value) {
        out_ += first_ ? " { " : ", ";
        first_ = false;
        out_ += name;
        out_ += ": ";
        put(out_, value);
        return *this;
    }

private:
    std::string& out_;
    bool first_ = true;
};

void put(std::string& out, const DeviceInfo& m) {
    Fields(out, "DeviceInfo")("serial_number", m.serial_number)("firmware_revision", m.firmware_revision);
}

void put(std::string& out, const DebugInfo& m) {
    Fields(out, "DebugInfo")("current_range", m.current_range)("acc_range", m.acc_range)("gyro_range",
                                                                                         m.gyro_range);
}

void put(std::string& out, const GaitAnalysisResult& m) {
    Fields(out, "GaitAnalysisResult")("msg_id", m.msg_id)("timestamp", m.timestamp)(
        "foot", Enum<FootStrike>{m.foot})("pattern", Enum<GaitPattern>{m.pattern})("gait_duration", m.gait_duration)(
        "sport_id", m.sport_id)("dbg_data", m.dbg_data)("sport_runtime", m.sport_runtime)("step_load", m.step_load)(
        "abnormal_gait", Enum<AbnormalGait>{m.abnormal_gait});
}

void put(std::string& out, const OtaConfigResp& m) {
    Fields(out, "OtaConfigResp")("state", Enum<OtaState>{m.state})("offset", m.offset);
}

void put(std::string& out, const OtaData& m) {
    Fields(out, "OtaData")("offset", m.offset)("data", m.data)("finished", m.finished);
}

void put(std::string& out, const ImuData& m) {
    Fields(out, "ImuData")("seq_num", m.seq_num)("acc_raw_data", m.acc_raw_data)("gyro_raw_data", m.gyro_raw_data)(
        "eular_raw_data", m.eular_raw_data)("acc_correction_data", m.acc_correction_data)("gyro_correction_data",
                                                                                          m.gyro_correction_data);
}

void put(std::string& out, const ImuConfig& m) {
    Fields(out, "ImuConfig")("imu_mode", Enum<ImuMode>{m.imu_mode})("imu_sr", Enum<ImuSampleRate>{m.imu_sr});
}

void put(std::string& out, const ImuConfResp& m) {
    Fields(out, "ImuConfResp")("error", Enum<ConfigError>{m.error})("config", m.config)(
        "acc_coefficient", m.acc_coefficient)("gyro_coefficient", m.gyro_coefficient);
}

void put(std::string& out, const FlexData& m) {
    Fields(out, "FlexData")("error", Enum<ConfigError>{m.error})("seq_num", m.seq_num)("channel_adc_value",
                                                                                      m.channel_adc_value);
}

void put(std::string& out, const FlexConfig& m) {
    Fields(out, "FlexConfig")("sample_rate", Enum<SamplingRate>{m.sample_rate});
}

void put(std::string& out, const FlexConfResp& m) {
    Fields(out, "FlexConfResp")("error", Enum<ConfigError>{m.error})("config", m.config);
}

void put(std::string& out, const TreadmillData& m) {
    Fields(out, "TreadmillData")("msg_id", m.msg_id)("st", Enum<TreadmillState>{m.st})("target_speed",
                                                                                      m.target_speed)(
        "real_speed", m.real_speed)("gradient", m.gradient);
}

void put(std::string& out, const AmpsData& m) {
    Fields(out, "AmpsData")("error", Enum<ConfigError>{m.error})("seq_num", m.seq_num)("amps_value", m.amps_value);
}

void put(std::string& out, const SensorApp& m) {
    Fields(out, "SensorApp")("msg_id", m.msg_id)("device_info", m.device_info)(
        "device_evt", Enum<DeviceEvent>{m.device_evt})("ga_result", m.ga_result)("ota_resp", m.ota_resp)(
        "ota_data", m.ota_data)("imu_data", m.imu_data)("imu_resp", m.imu_resp)("flex_data", m.flex_data)(
        "flex_resp", m.flex_resp)("tm_data", m.tm_data)("amps_data", m.amps_data);
}

}  // namespace

void append_debug(std::string& out, const SensorApp& msg) { put(out, msg); }
void append_debug(std::string& out, const GaitAnalysisResult& msg) { put(out, msg); }

}  // namespace stridekit::proto

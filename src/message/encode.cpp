// The SensorApp encoder: proto3 wire format, fields in number order,
// scalars at their default left out, nested messages written when present
// (even empty), floats by their bits (so -0.0 and NaN payloads survive).
#include <cstring>

#include "message/sensor_app.hpp"

namespace stridekit::proto {

namespace {

class Encoder {
public:
    std::vector<std::uint8_t> out;

    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    void key(std::uint32_t number, std::uint32_t wire_type) { varint(number << 3 | wire_type); }

    void u32(std::uint32_t number, std::uint32_t v) {
        if (v == 0) return;
        key(number, 0);
        varint(v);
    }
    void i32(std::uint32_t number, std::int32_t v) {  // int32 and enumerations: sign-extended
        if (v == 0) return;
        key(number, 0);
        varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    }
    void boolean(std::uint32_t number, bool v) {
        if (!v) return;
        key(number, 0);
        varint(1);
    }
    void raw_float(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    void f32(std::uint32_t number, float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        if (bits == 0) return;
        key(number, 5);
        raw_float(v);
    }
    void blob(std::uint32_t number, const void* data, std::size_t size, bool always = false) {
        if (size == 0 && !always) return;
        key(number, 2);
        varint(size);
        const auto* p = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), p, p + size);
    }
    void str(std::uint32_t number, const std::string& s) { blob(number, s.data(), s.size()); }
    void bytes(std::uint32_t number, const Bytes& b) { blob(number, b.data(), b.size()); }
    void bytes_list(std::uint32_t number, const std::vector<Bytes>& list) {
        for (const auto& b : list) blob(number, b.data(), b.size(), true);
    }
    void floats(std::uint32_t number, const std::vector<float>& list) {
        if (list.empty()) return;
        key(number, 2);
        varint(list.size() * 4);
        for (float v : list) raw_float(v);
    }
    template <class Msg>
    void message(std::uint32_t number, const std::optional<Msg>& m) {
        if (!m) return;
        Encoder inner;
        inner.encode(*m);
        blob(number, inner.out.data(), inner.out.size(), true);
    }

    void encode(const DeviceInfo& m) {
        str(1, m.serial_number);
        str(2, m.firmware_revision);
    }
    void encode(const DebugInfo& m) {
        f32(1, m.current_range);
        f32(2, m.acc_range);
        f32(3, m.gyro_range);
    }
    void encode(const GaitAnalysisResult& m) {
        u32(1, m.msg_id);
        u32(2, m.timestamp);
        i32(3, m.foot);
        i32(4, m.pattern);
        u32(5, m.gait_duration);
        u32(6, m.sport_id);
        message(7, m.dbg_data);
        u32(8, m.sport_runtime);
        f32(9, m.step_load);
        i32(10, m.abnormal_gait);
    }
    void encode(const OtaConfigResp& m) {
        i32(1, m.state);
        u32(2, m.offset);
    }
    void encode(const OtaData& m) {
        u32(1, m.offset);
        bytes(2, m.data);
        boolean(3, m.finished);
    }
    void encode(const ImuData& m) {
        u32(1, m.seq_num);
        bytes(4, m.acc_raw_data);
        bytes(6, m.gyro_raw_data);
        floats(7, m.eular_raw_data);
        floats(9, m.acc_correction_data);
        floats(10, m.gyro_correction_data);
    }
    void encode(const ImuConfig& m) {
        i32(1, m.imu_mode);
        i32(2, m.imu_sr);
    }
    void encode(const ImuConfResp& m) {
        i32(1, m.error);
        message(3, m.config);
        f32(4, m.acc_coefficient);
        f32(5, m.gyro_coefficient);
    }
    void encode(const FlexData& m) {
        i32(1, m.error);
        u32(2, m.seq_num);
        bytes_list(4, m.channel_adc_value);
    }
    void encode(const FlexConfig& m) { i32(1, m.sample_rate); }
    void encode(const FlexConfResp& m) {
        i32(1, m.error);
        message(2, m.config);
    }
    void encode(const TreadmillData& m) {
        u32(1, m.msg_id);
        i32(2, m.st);
        u32(3, m.target_speed);
        u32(4, m.real_speed);
        i32(5, m.gradient);
    }
    void encode(const AmpsData& m) {
        i32(1, m.error);
        u32(2, m.seq_num);
        bytes_list(4, m.amps_value);
    }
    void encode(const SensorApp& m) {
        u32(1, m.msg_id);
        message(2, m.device_info);
        i32(3, m.device_evt);
        message(4, m.ga_result);
        message(5, m.ota_resp);
        message(6, m.ota_data);
        message(10, m.imu_data);
        message(11, m.imu_resp);
        message(22, m.flex_data);
        message(23, m.flex_resp);
        message(24, m.tm_data);
        message(25, m.amps_data);
    }
};

}  // namespace

Bytes encode_sensor_app(const SensorApp& msg) {
    Encoder e;
    e.encode(msg);
    return std::move(e.out);
}

}  // namespace stridekit::proto

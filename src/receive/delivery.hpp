// What the receive dispatch delivers to the application, and the interface
// it delivers through.
#pragma once

#include <cstdint>
#include <string_view>

namespace stridekit::receive {

struct AbnormalEvent {
    std::uint32_t timestamp;
    std::uint32_t sport_runtime;
    std::uint32_t sport_id;
    std::uint8_t abnormal_gait;  // low eight bits of the enumeration value
};

struct GaitData {
    std::uint32_t timestamp;
    std::uint32_t sport_runtime;
    std::uint32_t sport_id;
    std::uint8_t foot;     // low eight bits
    std::uint8_t pattern;  // low eight bits
    std::uint32_t gait_duration;
    std::uint32_t step_load;  // truncated toward zero; NaN and negatives 0; saturates at 2^32 - 1
};

// Where deliveries go: the Python callback slots in the module; nothing in
// the command-line decoder; a recorder in tests.
class DeliverySink {
public:
    virtual ~DeliverySink() = default;
    virtual bool has_message_response() = 0;
    virtual void message_response(std::string_view json) = 0;
    virtual bool has_abnormal_event() = 0;
    virtual void abnormal_event(const AbnormalEvent& event) = 0;
    virtual bool has_gait_data() = 0;
    virtual void gait_data(const GaitData& data) = 0;
};

// Process-wide (the callbacks are process-wide). Not owned; nullptr = none.
void set_delivery_sink(DeliverySink* sink) noexcept;

}  // namespace stridekit::receive

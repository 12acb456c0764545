// Fuzzes the DFU frame parser against the wire layout, written out here
// independently: 44 47 | command | free byte | length N (LE) | N data bytes |
// checksum (LE) = command + N + sum of the data, modulo 65536.
// Properties checked on every input:
//  - the parser accepts exactly the frames the layout describes, with the
//    fields, the data and the bytes after the checksum as they stand in the
//    input, and reports how many bytes a short frame lacks;
//  - an accepted frame renders as text and as JSON with its fields in order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "dfu/dfu_frame.hpp"
#include "fuzz_support.hpp"
#include "message/json.hpp"
#include "message/envelope.hpp"
#include "util/text.hpp"

using namespace stridekit;

namespace {

const char* command_name(std::uint8_t value) {
    switch (value) {
        case 0x23: return "StartTransfer";
        case 0x24: return "TransferData";
        case 0x25: return "FinishTransfer";
        case 0x41: return "SetDfuMode";
        case 0x42: return "GetFirmwareInfo";
        default: return nullptr;
    }
}

enum class Verdict { Malformed, Incomplete, Frame };

struct Expected {
    Verdict verdict = Verdict::Malformed;
    std::size_t missing = 0;
    std::uint16_t length = 0;
    std::uint16_t checksum = 0;
};

Expected reference_parse(std::span<const std::uint8_t> in) {
    Expected e;
    if (in.size() < 6 || in[0] != 0x44 || in[1] != 0x47 || !command_name(in[2])) return e;
    e.length = static_cast<std::uint16_t>(in[4] | (in[5] << 8));
    const std::size_t needed = 6 + std::size_t{e.length} + 2;
    if (in.size() < needed) {
        e.verdict = Verdict::Incomplete;
        e.missing = needed - in.size();
        return e;
    }
    std::uint32_t sum = in[2] + std::uint32_t{e.length};
    for (std::size_t i = 0; i < e.length; ++i) sum += in[6 + i];
    e.checksum = static_cast<std::uint16_t>(in[6 + e.length] | (in[7 + e.length] << 8));
    if ((sum & 0xFFFF) == e.checksum) e.verdict = Verdict::Frame;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const Expected expected = reference_parse(input);
    auto parsed = dfu::parse_dfu_frame(input);

    if (!parsed.ok()) {
        FUZZ_CHECK(expected.verdict != Verdict::Frame);
        const auto& err = parsed.error();
        if (expected.verdict == Verdict::Incomplete) {
            FUZZ_CHECK(err.kind == dfu::DfuParseError::Kind::Incomplete && err.missing == expected.missing);
        } else {
            FUZZ_CHECK(err.kind == dfu::DfuParseError::Kind::Malformed);
        }
        return 0;
    }
    FUZZ_CHECK(expected.verdict == Verdict::Frame);
    const dfu::DfuFrame& frame = parsed->frame;
    FUZZ_CHECK(frame.header == dfu::DFU_FRAME_HEADER);
    FUZZ_CHECK(static_cast<std::uint8_t>(frame.cmd_type) == data[2]);
    FUZZ_CHECK(frame.length == expected.length && frame.data.size() == expected.length);
    FUZZ_CHECK(std::equal(frame.data.begin(), frame.data.end(), data + 6));
    FUZZ_CHECK(frame.checksum == expected.checksum);
    const std::size_t used = 8 + std::size_t{frame.length};
    FUZZ_CHECK(parsed->rest.data() == data + used && parsed->rest.size() == size - used);

    std::string list;
    text::append_dec_list(list, frame.data);
    std::string fields = "header: 18244, cmd_type: ";
    fields += command_name(data[2]);
    fields += ", length: ";
    text::append_int(fields, frame.length);
    fields += ", data: " + list + ", checksum: ";
    text::append_int(fields, frame.checksum);

    std::string debug;
    dfu::append_debug(debug, frame);
    FUZZ_CHECK(debug == "DfuFrame { " + fields + " }");

    // JSON: the same fields, data as an array of numbers without spaces.
    std::string json;
    FUZZ_CHECK(message::render_stream_envelope(message::ReceivedMessage{frame}, json).ok());
    std::string array = list;
    std::erase(array, ' ');
    std::string want = "{\"Treadmill\":{\"DfuFrame\":{\"header\":18244,\"cmd_type\":\"";
    want += command_name(data[2]);
    want += "\",\"length\":";
    text::append_int(want, frame.length);
    want += ",\"data\":" + array + ",\"checksum\":";
    text::append_int(want, frame.checksum);
    want += "}}}";
    FUZZ_CHECK(json == want);
    return 0;
}

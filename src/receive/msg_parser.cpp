#include "receive/msg_parser.hpp"

#include <cassert>
#include <string_view>
#include <utility>

#include "cipher/aes_gcm.hpp"
#include "dfu/dfu_frame.hpp"
#include "link/framer.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "util/text.hpp"

namespace stridekit::receive {
namespace {

constexpr std::string_view kTarget = log::target::kStreamParser;
constexpr std::string_view kDecodeTarget = log::target::kMessages;
constexpr std::uint8_t kTreadmillHeaderVersion = 2;

// A push larger than the free room is taken in pieces; that needs room to be
// left whenever the frame loop stops waiting for the rest of a frame.
static_assert(link::kMaxFrameLength < link::BUFFER_MAX_SIZE);

}  // namespace

MsgParser::MsgParser(std::string device_id, MsgType family) : MsgParser(Silent{}, std::move(device_id), family) {
    log_configuration();
}

MsgParser::MsgParser(Silent, std::string device_id, MsgType family)
    : device_id_(std::make_shared<const std::string>(std::move(device_id))),
      family_(family),
      layout_(link::family_layout(family)) {}

void MsgParser::log_configuration() const {
    log::emit<log::Level::Debug>(kTarget, [&](std::string& out) {
        out += "ParserType: ";
        link::append_configuration(out, family_);
    });
}

void MsgParser::add_outlet(Outlet& outlet) { outlets_.push_back(&outlet); }

void MsgParser::remove_outlet(Outlet& outlet) noexcept { std::erase(outlets_, &outlet); }

void MsgParser::push(std::span<const std::uint8_t> data) {
    stats_.bytes += data.size();
    if (data.empty()) {
        log::emit<log::Level::Error>(kTarget, [](std::string& out) { out += "Data should not be empty"; });
        return;
    }
    // Take what fits, handle the frames it completes, repeat. After each
    // round the buffer has room again: the frame loop stops only with a
    // partial frame (at most kMaxFrameLength - 1 bytes) or with bytes that
    // hold no complete header prefix, and a full buffer of the latter is
    // dropped by the next round.
    while (!data.empty()) {
        [[maybe_unused]] const std::size_t before = buffer_.size();
        const std::size_t take = buffer_.append(data);
        data = data.subspan(take);
        run_frames();
        assert(take > 0 || buffer_.size() < before);
    }
}

// The frame loop. Each pass looks at the front of the buffer and either
// consumes something or stops to wait for more bytes.
void MsgParser::run_frames() {
    using ScanKind = link::FrontScan::Kind;
    bool first = true;
    for (;;) {
        const auto bytes = buffer_.live();
        // After a frame, bytes without a whole prefix wait for the next push.
        const link::FrontScan scan = first ? link::scan_front(bytes, layout_) : link::scan_next(bytes, layout_);
        first = false;
        switch (scan.kind) {
            case ScanKind::NeedMore:
                return;
            case ScanKind::NoPrefix:
                drop_without_prefix(scan.length);
                return;
            case ScanKind::Garbage:
                skip_garbage(scan.length);
                break;  // the frame behind them
            case ScanKind::BadCrc:
                report_bad_crc(bytes.first(scan.length), scan.received_crc, scan.computed_crc);
                log::emit<log::Level::Error>(kTarget, [](std::string& out) { out += "CRC verification failed"; });
                ++stats_.crc_failures;
                resynchronise();
                break;
            case ScanKind::Frame:
                if (take_frame(bytes.first(scan.length))) {
                    ++stats_.frames_delivered;
                    buffer_.consume(scan.length);
                }  // else refused: reported, and the buffer resynchronised
                break;
        }
    }
}

void MsgParser::skip_garbage(std::size_t count) {
    log::emit<log::Level::Warn>(kTarget, [&](std::string& out) {
        out += "Found header at index: ";
        text::append_int(out, count);
        out += ", unexpected_data: ";
        text::append_dec_list(out, buffer_.live().first(count));
    });
    buffer_.consume(count);
    stats_.bytes_dropped += count;
}

// No complete prefix in the buffer: everything before a possible partial
// prefix at its end is of no use.
void MsgParser::drop_without_prefix(std::size_t useless) {
    log::emit<log::Level::Warn>(kTarget, [&](std::string& out) {
        out += "Proto header is mismatch, drop the message, buffer: ";
        text::append_hex_list(out, buffer_.live().first(useless));
    });
    log::emit<log::Level::Warn>(kTarget, [&](std::string& out) {
        out += "header_prefix: ";
        text::append_hex_list(out, layout_.prefix());
    });
    buffer_.consume(useless);
    stats_.bytes_dropped += useless;
}

void MsgParser::report_bad_crc(std::span<const std::uint8_t> frame, std::uint32_t received, std::uint32_t computed) {
    if (layout_.header_version == kTreadmillHeaderVersion) {
        log::emit<log::Level::Error>(kTarget, [&](std::string& out) {
            out += "CRC16 verification failed, expected: ";
            text::append_hex_upper(out, received, 4);
            out += ", calculated: ";
            text::append_hex_upper(out, computed, 4);
            out += ", expected_length: ";
            text::append_int(out, frame.size());
            out += ", buffer: ";
            text::append_hex_list(out, frame);
        });
        return;
    }
    log::emit<log::Level::Error>(kTarget, [&](std::string& out) {
        out += "CRC32 verification failed, expected: ";
        text::append_hex_upper(out, received, 8);
        out += ", calculated: ";
        text::append_hex_upper(out, computed, 8);
    });
}

// Routes a whole frame: only the treadmill's version-2 frames are read, to
// the firmware-update module or to the application.
[[gnu::always_inline]] inline bool MsgParser::take_frame(std::span<const std::uint8_t> frame) {
    if (layout_.header_version != kTreadmillHeaderVersion) [[unlikely]]
        return reject(ProtoError{UnsupportedHeaderVersion{family_, layout_.header_version}});
    if (family_ != MsgType::Treadmill) [[unlikely]]
        return reject(ProtoError{UnknownProtoType{family_}});
    const auto fields = link::frame_fields(frame, layout_);
    if (fields.destination == link::kDfuModule) return take_dfu_payload(fields.payload);
    return take_app_payload(fields.payload);
}

// Decrypt, decode once (the whole message when an outlet reads more than the
// gait result), deliver.
// Inline in the loop: a call per frame costs as much as what it saves.
[[gnu::always_inline]] inline bool MsgParser::take_app_payload(std::span<const std::uint8_t> payload) {
    if (auto res = cipher::decrypt_payload_into(payload, plaintext_); !res) [[unlikely]]
        return reject(ProtoError{DecryptError{std::move(res).error()}});
    const bool whole = wants_message();
    auto decoded = whole ? scratch_.decode(plaintext_) : scratch_.decode_gait_result(plaintext_);
    if (!decoded) [[unlikely]]
        return decode_failure(std::move(decoded).error());
    const message::SensorApp& app = scratch_.message();
    stats_.msg_id_gaps.note(app.ga_result ? app.ga_result->msg_id : app.msg_id);
    Delivery delivery(device_id_, plaintext_, scratch_.message(), whole, delivery_scratch_);
    deliver(delivery);
    return true;
}

// Apart from the loop: the Error record of a payload that decrypts but does
// not decode, then the refusal.
bool MsgParser::decode_failure(message::DecodeError error) {
    log::emit<log::Level::Error>(kDecodeTarget, [&](std::string& out) {
        out += "Decoding error for type ";
        out += message::kSensorAppTypeName;
        out += ": ";
        text::append_dec_list(out, plaintext_);
    });
    return reject(ProtoError{DecodingError{std::move(error)}});
}

bool MsgParser::take_dfu_payload(std::span<const std::uint8_t> payload) {
    auto parsed = dfu::parse_dfu_frame(payload);
    if (!parsed) return reject(ProtoError{ContentError{std::move(parsed).error()}});
    Delivery delivery(device_id_, parsed->frame, delivery_scratch_);
    deliver(delivery);
    return true;
}

bool MsgParser::wants_message() const {
    for (const Outlet* outlet : outlets_)
        if (!outlet->idle() && outlet->wants_message()) return true;
    return false;
}

// By index: an outlet may add or remove outlets (a later one sees this
// message or not, as it happens) without invalidating the walk.
void MsgParser::deliver(Delivery& delivery) {
    for (std::size_t i = 0; i < outlets_.size(); ++i)
        if (!outlets_[i]->idle()) outlets_[i]->deliver(delivery);
}

bool MsgParser::reject(const ProtoError& error) {
    log::emit<log::Level::Error>(kTarget, [&](std::string& out) {
        out += "Failed to parse message, error: ";
        append_debug(out, error);
    });
    if (std::holds_alternative<DecryptError>(error))
        ++stats_.decrypt_failures;
    else if (std::holds_alternative<DecodingError>(error))
        ++stats_.decode_failures;
    else
        ++stats_.frames_rejected;
    resynchronise();
    return false;
}

// After a refused frame: pass over its prefix and skip to the next one.
void MsgParser::resynchronise() {
    const std::size_t skip = link::resync_length(buffer_.live(), layout_);
    buffer_.consume(skip);
    stats_.bytes_dropped += skip;
}

}  // namespace stridekit::receive

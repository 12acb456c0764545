// The receiver of one device: owns the receive loop from bytes to messages.
//
// Bytes arrive in pushes of any size. The parser keeps them in its receive
// buffer, asks the framer what lies at the front, and for each whole frame
// whose CRC matches walks it to a message once: route (the application or
// the firmware-update module), decrypt, decode, and hands the one Delivery
// to every outlet in its list. Everything that goes wrong is logged and the
// parser resynchronises on the next header prefix; nothing is reported to
// the caller. The same frames reach the outlets in the same order however
// the stream is split into pushes, and a push larger than the free room is
// consumed in pieces, so memory stays bounded and nothing valid is lost.
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "link/family.hpp"
#include "link/receive_buffer.hpp"
#include "message/sensor_app.hpp"
#include "receive/msg_id_gaps.hpp"
#include "receive/outlet.hpp"
#include "receive/proto_error.hpp"

namespace stridekit::receive {

using link::FamilyLayout;
using link::MsgType;

// What the parser did with the bytes it was given.
struct MsgParserStats {
    std::uint64_t frames_delivered = 0;  // became a message
    std::uint64_t crc_failures = 0;
    std::uint64_t decrypt_failures = 0;  // the payload could not be decrypted
    std::uint64_t decode_failures = 0;   // the plaintext could not be decoded
    std::uint64_t frames_rejected = 0;   // every other CRC-valid frame that was refused
    std::uint64_t bytes_dropped = 0;     // bytes discarded outside accepted frames
    std::uint64_t bytes = 0;             // bytes pushed
    MsgIdGaps msg_id_gaps;               // msg_ids missing between consecutive messages

    // Frames whose CRC matched: those delivered and those refused after it.
    std::uint64_t frames() const noexcept {
        return frames_delivered + decrypt_failures + decode_failures + frames_rejected;
    }
};

class MsgParser {
public:
    // Logs its configuration at Debug.
    MsgParser(std::string device_id, MsgType family);
    // The same, silent: for a parser made before anyone can see its records
    // (a process-wide one, made at load); its owner calls log_configuration()
    // when it is first used.
    struct Silent {};
    MsgParser(Silent, std::string device_id, MsgType family);
    MsgParser(const MsgParser&) = delete;
    MsgParser& operator=(const MsgParser&) = delete;

    // The Debug record "ParserType: ..., header_prefix: [...]".
    void log_configuration() const;

    // Outlets get every message, in the order they were added. Not owned:
    // each must outlive the parser or be removed first.
    void add_outlet(Outlet& outlet);
    void remove_outlet(Outlet& outlet) noexcept;

    // Appends the bytes and handles every frame they complete. Never fails
    // for bad bytes: every problem is logged and the parser resynchronises.
    void push(std::span<const std::uint8_t> data);

    // Drops the bytes buffered so far, with a frame half received or half
    // handled: for a parser whose push was cut short (its thread is gone).
    void discard_buffered() noexcept { buffer_.clear(); }

    const std::string& device_id() const noexcept { return *device_id_; }
    MsgType family() const noexcept { return family_; }
    const MsgParserStats& stats() const noexcept { return stats_; }
    // Bytes waiting in the receive buffer for the rest of a frame.
    std::size_t buffered() const noexcept { return buffer_.size(); }

private:
    void run_frames();
    // What goes wrong is handled apart from the loop, which stays small for
    // frames back to back.
    [[gnu::noinline, gnu::cold]] void skip_garbage(std::size_t count);
    [[gnu::noinline, gnu::cold]] void drop_without_prefix(std::size_t useless);
    [[gnu::noinline, gnu::cold]] void report_bad_crc(std::span<const std::uint8_t> frame, std::uint32_t received,
                                                     std::uint32_t computed);
    // Each true when the frame became a message; false when it was
    // refused, which they report (reject) before they return: the frames
    // back to back pass no error value around.
    bool take_frame(std::span<const std::uint8_t> frame);
    bool take_app_payload(std::span<const std::uint8_t> payload);
    [[gnu::noinline, gnu::cold]] bool decode_failure(message::DecodeError error);
    bool take_dfu_payload(std::span<const std::uint8_t> payload);
    bool wants_message() const;
    void deliver(Delivery& delivery);
    // Logs, counts and resynchronises; false.
    [[gnu::noinline, gnu::cold]] bool reject(const ProtoError& error);
    void resynchronise();

    std::shared_ptr<const std::string> device_id_;  // shared with what outlets keep
    MsgType family_;
    FamilyLayout layout_;
    link::ReceiveBuffer buffer_;
    std::vector<Outlet*> outlets_;
    MsgParserStats stats_;
    // Reused from one frame to the next.
    std::vector<std::uint8_t> plaintext_;
    message::SensorAppScratch scratch_;
    DeliveryScratch delivery_scratch_;
};

}  // namespace stridekit::receive

// The stream parser: finds link frames in the bytes received from a device,
// checks them, hands each good frame on and publishes what comes back.
//
// Bytes arrive in pushes of any size. The parser keeps a receive buffer of at
// most BUFFER_MAX_SIZE bytes, resynchronises on the family's header prefix
// after garbage or damage, and delivers the same frames in the same order
// however the stream is split into pushes. A push larger than the free room
// is consumed in pieces, so memory stays bounded and nothing valid is lost.
//
// Not thread-safe: the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/dispatcher.hpp"
#include "link/family.hpp"
#include "link/proto_error.hpp"
#include "message/envelope.hpp"
#include "util/broadcast.hpp"

namespace stridekit::proto {

inline constexpr std::size_t BUFFER_MAX_SIZE = 81920;
inline constexpr std::size_t kMessageChannelCapacity = 16384;
// 11 header bytes + the largest payload + 2 CRC bytes.
inline constexpr std::size_t kMaxFrameLength = 11 + 0xFFFF + 2;

// One published message: the parser's device id (shared by all its items,
// never null) and what the frame became.
struct ChannelItem {
    std::shared_ptr<const std::string> device_id;
    ReceivedMessage message;
};

// Treadmill(<envelope text>), e.g. Treadmill(DfuFrame(DfuFrame { ... })).
void append_debug(std::string& out, const ChannelItem& item);

// Items are held in the channel's slots, allocated with the channel; a
// whole message adds only its payload (see ReceivedMessage).
using ChannelEntry = ChannelItem;
using MessageSender = util::Sender<ChannelEntry>;
using MessageReceiver = util::Receiver<ChannelEntry>;

// What the parser did with the bytes it was given.
struct MsgParserStats {
    std::uint64_t frames_delivered = 0;  // became a message (published or not)
    std::uint64_t crc_failures = 0;
    std::uint64_t decrypt_failures = 0;  // dispatch could not decrypt the payload
    std::uint64_t decode_failures = 0;   // dispatch could not decode the plaintext
    std::uint64_t frames_rejected = 0;   // every other CRC-valid frame that was refused
    std::uint64_t bytes_dropped = 0;     // bytes discarded outside accepted frames
};

// Sees every message the parser produces, on the pushing thread, before it
// is published: for a consumer that needs no channel (the command-line
// decoder). The observer may keep the message it is given; when the channel
// has receivers, that is a copy and the original is published.
class MessageObserver {
public:
    virtual ~MessageObserver() = default;
    virtual void on_message(ReceivedMessage&& message) = 0;
};

class MsgParser {
public:
    // Logs its configuration at Debug. `dispatcher` handles the payloads of
    // treadmill frames not addressed to the DFU module; it must not be null.
    MsgParser(std::string device_id, MsgType family, std::unique_ptr<Dispatcher> dispatcher);
    // The same, silent: for a parser made before anyone can see its records
    // (a process-wide one, made at load); its owner calls log_configuration()
    // when it is first used.
    struct Silent {};
    MsgParser(Silent, std::string device_id, MsgType family, std::unique_ptr<Dispatcher> dispatcher);

    // The Debug record "ParserType: ..., header_prefix: [...]".
    void log_configuration() const;

    MsgParser(MsgParser&&) noexcept = default;
    MsgParser& operator=(MsgParser&&) = delete;
    MsgParser(const MsgParser&) = delete;
    MsgParser& operator=(const MsgParser&) = delete;

    // A copy with the same device id, configuration, buffered bytes and frame
    // state, publishing on the same channel through a further sending end.
    // Its frames go to `dispatcher`. The copy starts with fresh statistics.
    MsgParser copy(std::unique_ptr<Dispatcher> dispatcher) const;

    // Appends the bytes and handles every frame they complete. Never fails:
    // every problem is logged and the parser resynchronises.
    void push(std::span<const std::uint8_t> data);

    // A new receiving end; it sees every message published from now on.
    MessageReceiver subscribe() const { return sender_.subscribe(); }
    // A further sending end of the same channel; the channel ends when every
    // sending end is gone.
    MessageSender sender() const { return sender_; }

    // Drops the bytes buffered so far, with a frame half received or half
    // handled: for a parser whose push was cut short (its thread is gone).
    void discard_buffered() noexcept {
        buffer_.clear();
        head_ = 0;
        expected_ = 0;
        padding_ = 0;
    }

    // Not owned; nullptr (the default) for none. A copy starts without one.
    void set_observer(MessageObserver* observer) noexcept { observer_ = observer; }

    const std::string& device_id() const noexcept { return *device_id_; }
    MsgType family() const noexcept { return family_; }
    const MsgParserStats& stats() const noexcept { return stats_; }
    // Bytes waiting in the receive buffer for the rest of a frame.
    std::size_t buffered() const noexcept { return buffer_.size() - head_; }

private:
    struct CopyTag {};
    MsgParser(CopyTag, const MsgParser& from, std::unique_ptr<Dispatcher> dispatcher);

    std::span<const std::uint8_t> live() const noexcept {
        return {buffer_.data() + head_, buffer_.size() - head_};
    }
    std::span<const std::uint8_t> prefix() const noexcept { return layout_.prefix(); }

    void run_frames();
    void drop_front(std::size_t count) noexcept;
    void compact() noexcept;
    bool prefix_at(const std::uint8_t* at) const noexcept;
    std::optional<std::size_t> find_prefix(std::span<const std::uint8_t> bytes) const noexcept;
    std::optional<std::size_t> search_prefix(std::span<const std::uint8_t> bytes) const noexcept;
    std::size_t partial_prefix_tail(std::span<const std::uint8_t> bytes) const noexcept;
    void drop_without_prefix();
    bool read_expected_length() noexcept;
    bool check_crc(std::span<const std::uint8_t> frame) const;
    std::span<const std::uint8_t> payload_of(std::span<const std::uint8_t> frame) const noexcept;
    DispatchResult route(std::span<const std::uint8_t> frame);
    // A frame that goes straight to the dispatcher with nothing kept: a
    // treadmill payload for the app while nobody would read the message
    // (no channel receiver, no observer).
    bool dispatch_only(std::span<const std::uint8_t> frame, bool listeners) const noexcept;
    void publish(ReceivedMessage&& message, bool listeners);
    void frame_done() noexcept;
    void reject(const ProtoError& error);
    void count_rejection(const ProtoError& error) noexcept;
    void resynchronise();

    std::shared_ptr<const std::string> device_id_;  // shared with copies and published items
    MsgType family_;
    FamilyLayout layout_;
    std::unique_ptr<Dispatcher> dispatcher_;
    std::vector<std::uint8_t> buffer_;  // capacity BUFFER_MAX_SIZE, reserved once
    std::size_t head_ = 0;              // bytes before head_ are consumed
    std::size_t expected_ = 0;          // length of the frame at the front, 0 while unknown
    std::size_t padding_ = 0;           // its padding (version-0 layout)
    MessageSender sender_;
    MsgParserStats stats_;
    MessageObserver* observer_ = nullptr;
};

}  // namespace stridekit::proto

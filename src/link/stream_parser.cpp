#include "link/stream_parser.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <string_view>
#include <utility>

#include "dfu/dfu_frame.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "util/crc.hpp"
#include "util/text.hpp"

namespace stridekit::proto {
namespace {

constexpr std::string_view kTarget = log::target::kStreamParser;
constexpr std::uint8_t kTreadmillHeaderVersion = 2;
constexpr std::size_t kLengthOffset = 6;  // the length field follows the six prefix bytes
constexpr std::size_t kDestinationOffset = 9;

// A push larger than the free room is taken in pieces; that needs room to be
// left whenever the frame loop stops waiting for the rest of a frame.
static_assert(kMaxFrameLength < BUFFER_MAX_SIZE);

std::uint16_t read_le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint16_t read_be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t read_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void append_debug(std::string& out, const ChannelItem& item) {
    out += "Treadmill(";
    append_debug(out, item.message);
    out += ')';
}

MsgParser::MsgParser(std::string device_id, MsgType family, std::unique_ptr<Dispatcher> dispatcher)
    : MsgParser(Silent{}, std::move(device_id), family, std::move(dispatcher)) {
    log_configuration();
}

MsgParser::MsgParser(Silent, std::string device_id, MsgType family, std::unique_ptr<Dispatcher> dispatcher)
    : device_id_(std::make_shared<const std::string>(std::move(device_id))),
      family_(family),
      layout_(family_layout(family)),
      dispatcher_(std::move(dispatcher)),
      sender_(kMessageChannelCapacity) {
    buffer_.reserve(BUFFER_MAX_SIZE);
}

void MsgParser::log_configuration() const {
    log::emit<log::Level::Debug>(kTarget, [&](std::string& out) {
        out += "ParserType: ";
        append_configuration(out, family_);
    });
}

MsgParser::MsgParser(CopyTag, const MsgParser& from, std::unique_ptr<Dispatcher> dispatcher)
    : device_id_(from.device_id_),
      family_(from.family_),
      layout_(from.layout_),
      dispatcher_(std::move(dispatcher)),
      expected_(from.expected_),
      padding_(from.padding_),
      sender_(from.sender_) {
    buffer_.reserve(BUFFER_MAX_SIZE);
    const auto bytes = from.live();
    buffer_.assign(bytes.begin(), bytes.end());
}

MsgParser MsgParser::copy(std::unique_ptr<Dispatcher> dispatcher) const {
    return MsgParser(CopyTag{}, *this, std::move(dispatcher));
}

void MsgParser::push(std::span<const std::uint8_t> data) {
    if (data.empty()) {
        log::emit<log::Level::Error>(kTarget, [](std::string& out) { out += "Data should not be empty"; });
        return;
    }
    // Take what fits, handle the frames it completes, repeat. After each
    // round the buffer has room again: the frame loop stops only with a
    // partial frame (at most kMaxFrameLength - 1 bytes) or with bytes that hold
    // no complete header prefix, and a full buffer of the latter is dropped by
    // the next round.
    while (!data.empty()) {
        compact();
        const std::size_t take = std::min(BUFFER_MAX_SIZE - buffer_.size(), data.size());
        buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        data = data.subspan(take);
        [[maybe_unused]] const std::size_t before = buffered();
        run_frames();
        assert(take > 0 || buffered() < before);
    }
}

// The frame loop. Each pass looks at the front of the buffer and either
// consumes something or stops to wait for more bytes.
void MsgParser::run_frames() {
    const std::size_t header_len = layout_.header_len;
    const std::size_t prefix_len = layout_.prefix_len;
    // Where the end of one pass found the next prefix, so the next pass
    // need not search again.
    std::optional<std::size_t> next_prefix;
    for (;;) {
        std::span<const std::uint8_t> bytes = live();
        if (bytes.size() <= header_len) return;
        if (expected_ == 0) {
            const auto found = next_prefix ? next_prefix : find_prefix(bytes);
            next_prefix.reset();
            if (!found) {
                drop_without_prefix();
                return;
            }
            if (*found > 0) {
                const std::size_t index = *found;
                log::emit<log::Level::Warn>(kTarget, [&](std::string& out) {
                    out += "Found header at index: ";
                    text::append_int(out, index);
                    out += ", unexpected_data: ";
                    text::append_dec_list(out, bytes.first(index));
                });
                drop_front(index);
                stats_.bytes_dropped += index;
                bytes = live();
                // The rest of the header is still on its way.
                if (bytes.size() < header_len) return;
            }
            if (!read_expected_length()) return;
        }
        if (expected_ > bytes.size()) return;  // the rest of the frame is on its way

        const auto frame = bytes.first(expected_);
        if (!check_crc(frame)) {
            log::emit<log::Level::Error>(kTarget, [](std::string& out) { out += "CRC verification failed"; });
            ++stats_.crc_failures;
            resynchronise();
        } else {
            // Looked up once per frame: nothing can subscribe while a push runs.
            const bool listeners = sender_.receiver_count() > 0;
            if (dispatch_only(frame, listeners)) {
                auto result = dispatcher_->dispatch_discarding(payload_of(frame));
                if (result.ok())
                    frame_done();
                else
                    reject(result.error());
            } else {
                auto result = route(frame);
                if (result.ok()) {
                    frame_done();
                    publish(std::move(result).value(), listeners);
                } else {
                    reject(result.error());
                }
            }
        }

        bytes = live();
        if (bytes.size() < prefix_len) return;
        next_prefix = find_prefix(bytes);
        if (!next_prefix) return;
    }
}

void MsgParser::drop_front(std::size_t count) noexcept {
    head_ += count;
    if (head_ >= buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    }
}

void MsgParser::compact() noexcept {
    if (head_ == 0) return;
    const std::size_t n = buffered();
    std::memmove(buffer_.data(), buffer_.data() + head_, n);
    buffer_.resize(n);
    head_ = 0;
}

// Whether the prefix starts at `at` (prefix_len bytes readable there). Every
// family's prefix has four or six bytes: fixed-size compares, no call.
bool MsgParser::prefix_at(const std::uint8_t* at) const noexcept {
    assert(layout_.prefix_len == 4 || layout_.prefix_len == 6);
    if (std::memcmp(at, layout_.prefix_bytes.data(), 4) != 0) return false;
    return layout_.prefix_len == 4 || std::memcmp(at + 4, layout_.prefix_bytes.data() + 4, 2) == 0;
}

// The usual case, frames back to back, is answered here; the search itself
// is apart.
std::optional<std::size_t> MsgParser::find_prefix(std::span<const std::uint8_t> bytes) const noexcept {
    if (bytes.size() < layout_.prefix_len) return std::nullopt;
    if (prefix_at(bytes.data())) return 0;
    return search_prefix(bytes);
}

// Linear: jumps from one occurrence of the prefix's first byte to the next,
// from the second byte on.
std::optional<std::size_t> MsgParser::search_prefix(std::span<const std::uint8_t> bytes) const noexcept {
    const std::uint8_t first = layout_.prefix_bytes[0];
    const std::uint8_t* begin = bytes.data();
    const std::uint8_t* last = begin + (bytes.size() - layout_.prefix_len);  // last possible start
    const std::uint8_t* p = begin + 1;
    while (p <= last) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
        if (!p) return std::nullopt;
        if (prefix_at(p)) return static_cast<std::size_t>(p - begin);
        ++p;
    }
    return std::nullopt;
}

// Length of the longest tail of `bytes` that is a proper beginning of the
// prefix: the only place where a frame may still start once more bytes come.
std::size_t MsgParser::partial_prefix_tail(std::span<const std::uint8_t> bytes) const noexcept {
    const auto pre = prefix();
    for (std::size_t len = std::min(pre.size() - 1, bytes.size()); len > 0; --len) {
        if (std::memcmp(bytes.data() + bytes.size() - len, pre.data(), len) == 0) return len;
    }
    return 0;
}

// No complete prefix in the buffer: everything before a possible partial
// prefix at its end is of no use.
void MsgParser::drop_without_prefix() {
    const auto bytes = live();
    const std::size_t dropped = bytes.size() - partial_prefix_tail(bytes);
    if (dropped == 0) return;  // only the beginning of a prefix so far
    log::emit<log::Level::Warn>(kTarget, [&](std::string& out) {
        out += "Proto header is mismatch, drop the message, buffer: ";
        text::append_hex_list(out, bytes.first(dropped));
    });
    log::emit<log::Level::Warn>(kTarget, [&](std::string& out) {
        out += "header_prefix: ";
        text::append_hex_list(out, prefix());
    });
    drop_front(dropped);
    stats_.bytes_dropped += dropped;
    expected_ = 0;
    padding_ = 0;
}

// Reads the length field of the frame at the front. False while the field
// has not fully arrived.
bool MsgParser::read_expected_length() noexcept {
    const auto bytes = live();
    if (bytes.size() < kLengthOffset + 2) return false;
    const std::uint8_t* field = bytes.data() + kLengthOffset;
    if (layout_.header_version == kTreadmillHeaderVersion) {
        expected_ = std::size_t{layout_.header_len} + read_le16(field) + 2;
        padding_ = 0;
    } else {
        const std::size_t n = read_be16(field);
        padding_ = (4 - n % 4) % 4;
        expected_ = n + padding_ + 4;
    }
    return true;
}

bool MsgParser::check_crc(std::span<const std::uint8_t> frame) const {
    if (layout_.header_version == kTreadmillHeaderVersion) {
        const std::uint16_t received = read_le16(frame.data() + frame.size() - 2);
        const std::uint16_t computed = crc::crc16(frame.first(frame.size() - 2));
        if (received == computed) return true;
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
        return false;
    }
    const std::uint32_t received = read_be32(frame.data() + frame.size() - 4);
    const std::uint32_t computed = crc::crc32_words(frame.first(frame.size() - 4));
    if (received == computed) return true;
    log::emit<log::Level::Error>(kTarget, [&](std::string& out) {
        out += "CRC32 verification failed, expected: ";
        text::append_hex_upper(out, received, 8);
        out += ", calculated: ";
        text::append_hex_upper(out, computed, 8);
    });
    return false;
}

// A treadmill frame's payload: between its header and its CRC.
std::span<const std::uint8_t> MsgParser::payload_of(std::span<const std::uint8_t> frame) const noexcept {
    return frame.subspan(layout_.header_len, frame.size() - layout_.header_len - 2);
}

bool MsgParser::dispatch_only(std::span<const std::uint8_t> frame, bool listeners) const noexcept {
    return !listeners && !observer_ && layout_.header_version == kTreadmillHeaderVersion &&
           family_ == MsgType::Treadmill && frame[kDestinationOffset] != kDfuModule;
}

// A delivered frame leaves the buffer.
void MsgParser::frame_done() noexcept {
    ++stats_.frames_delivered;
    drop_front(expected_);
    expected_ = 0;
    padding_ = 0;
}

void MsgParser::reject(const ProtoError& error) {
    log::emit<log::Level::Error>(kTarget, [&](std::string& out) {
        out += "Failed to parse message, error: ";
        append_debug(out, error);
    });
    count_rejection(error);
    resynchronise();
}

DispatchResult MsgParser::route(std::span<const std::uint8_t> frame) {
    if (layout_.header_version != kTreadmillHeaderVersion)
        return Err{ProtoError{UnsupportedHeaderVersion{family_, layout_.header_version}}};

    const auto payload = payload_of(frame);
    const std::uint8_t destination = frame[kDestinationOffset];
    if (family_ != MsgType::Treadmill) return Err{ProtoError{UnknownProtoType{family_}}};
    if (destination == kDfuModule) {
        auto parsed = dfu::parse_dfu_frame(payload);
        if (!parsed) return Err{ProtoError{ContentError{std::move(parsed).error()}}};
        return ReceivedMessage{std::move(parsed->frame)};
    }
    return dispatcher_->dispatch(payload);
}

// Hands the message to the observer, and to the channel when it has
// receivers (the observer then gets a copy).
void MsgParser::publish(ReceivedMessage&& message, bool listeners) {
    if (!listeners) {
        if (observer_) observer_->on_message(std::move(message));
        return;
    }
    if (observer_) observer_->on_message(ReceivedMessage(message));
    sender_.send(ChannelItem{device_id_, std::move(message)});
}

void MsgParser::count_rejection(const ProtoError& error) noexcept {
    if (std::holds_alternative<DecryptError>(error))
        ++stats_.decrypt_failures;
    else if (std::holds_alternative<DecodingError>(error))
        ++stats_.decode_failures;
    else
        ++stats_.frames_rejected;
}

// After a rejected frame: drop only its prefix, never its declared length (a
// damaged length field must not swallow the frames behind it), then skip to
// the next prefix. Without one, keep a partial prefix at the end.
void MsgParser::resynchronise() {
    expected_ = 0;
    padding_ = 0;
    const std::size_t removed = std::min<std::size_t>(layout_.prefix_len, buffered());
    drop_front(removed);
    stats_.bytes_dropped += removed;
    const auto bytes = live();
    const auto next = find_prefix(bytes);
    const std::size_t skip = next ? *next : bytes.size() - partial_prefix_tail(bytes);
    drop_front(skip);
    stats_.bytes_dropped += skip;
}

}  // namespace stridekit::proto

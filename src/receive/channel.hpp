// The message channel of a parser: the outlet that queues each message for
// the parser's message streams, each of which reads every message published
// after it subscribed.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>

#include "message/envelope.hpp"
#include "receive/outlet.hpp"
#include "util/broadcast.hpp"

namespace stridekit::receive {

inline constexpr std::size_t kMessageChannelCapacity = 16384;
inline constexpr double kNotStamped = std::numeric_limits<double>::quiet_NaN();

// One queued message: its envelope and, when several readers will want it,
// its stream envelope JSON, rendered as it arrived and shared by every
// reader. A single reader renders the envelope as it reads it, so that a
// full queue holds no more than the envelopes, unless the JSON was at hand
// as the message arrived and the reader keeps up (ChannelOutlet::deliver).
struct ChannelItem {
    message::ReceivedMessage message;
    std::shared_ptr<const std::string> json;
    // When its bytes were received (seconds since the epoch, as the feeder
    // said); NaN when nobody said.
    double received_at = kNotStamped;
};

using MessageReceiver = util::Receiver<ChannelItem>;

class ChannelOutlet final : public Outlet {
public:
    ChannelOutlet() : sender_(kMessageChannelCapacity) {}

    // A new reader: it sees every message published from now on, then the
    // channel's end.
    MessageReceiver subscribe() const { return sender_.subscribe(); }

    // Ends the channel normally: readers get what is queued, then Finished;
    // nothing more is queued (the outlet goes idle).
    void close() {
        set_idle(true);
        sender_.finish();
    }
    bool closed() const noexcept { return idle(); }

    // The time of the bytes pushed from now on (kNotStamped: none), stamped
    // on every message they complete.
    void stamp(double received_at) noexcept { received_at_ = received_at; }

    // With several readers the stream envelope is rendered once, here,
    // rather than once per reader.
    bool wants_message() const override { return sender_.receiver_count() > 1; }

    void deliver(Delivery& delivery) override {
        const std::size_t readers = sender_.receiver_count();
        if (readers == 0) return;  // a message nobody can read is not queued
        std::shared_ptr<const std::string> json;
        // A single reader gets the rendering made for an outlet before (the
        // callbacks') while it keeps up; one that falls behind renders what
        // it reads, so that a full queue holds no more than the messages.
        if (readers > 1 || (delivery.stream_json_at_hand() && sender_.unread() < kRenderedWithin))
            json = delivery.shared_stream_json();
        sender_.send(ChannelItem{delivery.take_envelope(), std::move(json), received_at_});
    }

    // How far a single reader may be behind for a message to be queued with
    // its rendering: at most this many renderings wait in its queue.
    static constexpr std::uint64_t kRenderedWithin = kSharedTextsKept;

private:
    util::Sender<ChannelItem> sender_;
    double received_at_ = kNotStamped;
};

}  // namespace stridekit::receive

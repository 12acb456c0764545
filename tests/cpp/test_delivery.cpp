// What a treadmill parser hands its outlets for each message: the values the
// application's callbacks are given, in their order, the gait check's
// warning, and the renderings of a delivery, each made once for every outlet
// that asks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "message/json.hpp"
#include "receive/gait_check.hpp"
#include "receive/followers.hpp"
#include "test_msg_parser_support.hpp"

using namespace stridekit;
using namespace stridekit::test_support;
using Kind = message::ReceivedMessage::Kind;

namespace {

// ---- Payloads as the device sends them --------------------------------------
void put_varint(Bytes& out, std::uint64_t v) {
    // Writes the value as a base-128 varint, low seven bits first, setting the top bit on every
    // byte but the last. For example, 300 (0x12C) gives 0xAC, then 2 after the shift, so 0xAC
    // 0x02.
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}
// The key byte is already the field number shifted left three with wire type 0, so 0x08 is field
// 1. A zero value writes nothing, as proto3 leaves default scalars out, so a Gait field left at 0
// is absent from the bytes.
void put_uint(Bytes& out, std::uint8_t key, std::uint64_t v) {
    if (v == 0) return;
    out.push_back(key);
    put_varint(out, v);
}
void put_int32(Bytes& out, std::uint8_t key, std::int32_t v) {
    // Negative values are widened to 64 bits before encoding, as int32 is on the wire, so -1 takes
    // ten bytes (nine 0xFF, then 0x01), and values above 0xFF still reach the decoder whole.
    put_uint(out, key, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));  // sign-extended
}

// Fields of the gait result as these tests write them. Zero means the field is left out of the
// encoding, so each case sets only what it tests.
struct Gait {
    std::uint32_t msg_id = 0, timestamp = 0;
    std::int32_t foot = 0, pattern = 0;
    std::uint32_t gait_duration = 0, sport_id = 0, sport_runtime = 0;
    float step_load = 0;
    std::int32_t abnormal_gait = 0;
};

// SensorApp { msg_id, ga_result } in the proto3 wire format.
Bytes sensor_app(std::uint32_t msg_id, const Gait* ga = nullptr) {
    Bytes out;
    put_uint(out, 0x08, msg_id);
    // The gait result is field 4 as a length-delimited submessage (0x22). It is built in its own
    // buffer first because its byte count has to be written before its bytes.
    if (ga) {
        Bytes inner;
        put_uint(inner, 0x08, ga->msg_id);
        put_uint(inner, 0x10, ga->timestamp);
        put_int32(inner, 0x18, ga->foot);
        put_int32(inner, 0x20, ga->pattern);
        put_uint(inner, 0x28, ga->gait_duration);
        put_uint(inner, 0x30, ga->sport_id);
        // Key 0x40 is field 8; this builder writes nothing for field 7.
        put_uint(inner, 0x40, ga->sport_runtime);
        // Field 9 with wire type 5 (0x4D): the float's four IEEE bytes, lowest first, so 1.0f
        // (0x3F800000) goes out as 00 00 80 3F. -0.0f compares equal to zero and is left out like
        // 0.0f.
        if (ga->step_load != 0.0f) {
            inner.push_back(0x4D);
            const auto bits = std::bit_cast<std::uint32_t>(ga->step_load);
            for (int i = 0; i < 4; ++i) inner.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        }
        // Field 10 (0x50), sign-extended like the other int32 fields.
        put_int32(inner, 0x50, ga->abnormal_gait);
        out.push_back(0x22);
        put_varint(out, inner.size());
        out.insert(out.end(), inner.begin(), inner.end());
    }
    return out;
}

// A parser whose outlets are a recording outlet (the application's callbacks)
// and the gait check, in the order the module adds them.
class Delivering : public ::testing::Test {
protected:
    // The recording outlet is added before the gait check, so the callbacks run first and any
    // warning from the check comes after them in the log.
    Delivering() {
        parser.add_outlet(rec);
        parser.add_outlet(receive::gait_result_check());
    }

    // Puts the plaintext through the support helpers sealed and v2_frame and pushes the result, so
    // it takes the parser's receive path rather than going straight to the decoder.
    void run(const Bytes& plaintext) { parser.push(v2_frame(sealed(plaintext))); }

    RecordingOutlet rec;
    receive::MsgParser parser{"dev-1", link::MsgType::Treadmill};
    test_support::LogCapture logs{log::Level::Debug};  // after the parser's configuration record
};

}  // namespace

// Conversion truncates toward zero. Negatives, -0 and NaN give 0, and anything at or above 2^32
// gives the u32 maximum. 4294967040 is 2^32 - 256, the largest float below 2^32 (floats there are
// 256 apart), so it passes through exactly, while 4294967296.0f saturates.
TEST(StepLoad, TruncatesAndSaturates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, std::uint32_t> cases[] = {
        {12.9f, 12},          {0.99f, 0},   {-3.5f, 0},         {-0.0f, 0},
        {nan, 0},             {-inf, 0},    {5e9f, 4294967295u}, {inf, 4294967295u},
        {4294967040.0f, 4294967040u},       {4294967296.0f, 4294967295u},
    };
    for (auto [in, out] : cases) EXPECT_EQ(receive::step_load_to_u32(in), out) << in;
}

TEST_F(Delivering, MessageWithoutGaitResultGoesToTheResponseCallbackOnly) {
    run(sensor_app(5));
    ASSERT_EQ(rec.kinds, std::vector<Kind>{Kind::SensorApp});
    ASSERT_TRUE(rec.last->sensor_app());
    EXPECT_EQ(rec.last->sensor_app()->msg_id, 5u);
    // A recorded call is the slot name, a space, then what that callback got; here the message
    // JSON, with only msgId present.
    EXPECT_EQ(rec.calls, std::vector<std::string>{"resp {\"msgId\":5}"});
}

// The parser decodes every payload into the same object: nothing of a
// message, or of a payload that failed half-way, may reach the next one.
TEST_F(Delivering, NothingCarriesOverToTheNextPayload) {
    const Gait ga{.msg_id = 1, .pattern = 1, .gait_duration = 600};
    // Both passes share one parser, so its counters carry across the passes.
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole messages" : "gait results only");
        rec.resp = whole;
        run(sensor_app(1, &ga));
        // 0x08 0x07 sets msg_id to 7. 0x22 0x05 then opens field 4 with a length of five, but only
        // one byte follows, so decoding fails after msg_id was already read.
        run({0x08, 0x07, 0x22, 0x05, 0x08});  // msg_id 7, then a gait result cut short
        // Failures add up over the passes: one after the first pass, two after the second.
        EXPECT_EQ(parser.stats().decode_failures, whole ? 1u : 2u);
        rec.calls.clear();
        run(sensor_app(2));
        ASSERT_EQ(rec.kinds.back(), Kind::SensorApp);
        // A default message with only msg_id 2: neither the earlier gait result nor the 7 read
        // from the failed payload may remain.
        message::SensorApp expected;
        expected.msg_id = 2;
        EXPECT_EQ(*rec.last->sensor_app(), expected);
        if (whole) {
            EXPECT_EQ(rec.calls, std::vector<std::string>{"resp {\"msgId\":2}"});
        }
    }
}

TEST_F(Delivering, GaitResultsReachTheirCallbacksInOrder) {
    struct Case {
        const char* name;
        Gait ga;
        std::vector<std::string> gait_calls;  // after the response call
        // Enumeration values without a name render as empty JSON, so the response call is then
        // just "resp ".
        bool renders = true;                   // false: a value without a name, JSON text ""
    };
    // Traced for "walking": the gait call lists timestamp 900, runtime 77, sport 4, foot 1,
    // pattern 1, duration 650, then step load 12.9 truncated to 12. In "abnormal and running", 5e9
    // saturates to 4294967295, and the abnormal call comes before the gait call. In the eight-bit
    // case, 0x1FF gives 255, 0x102 gives 2 and 0x103 gives 3. In the last case, pattern -1 still
    // reaches the gait call as 255, and abnormal -2 gives no abnormal call.
    const Case cases[] = {
        {"walking", {.timestamp = 900, .foot = 1, .pattern = 1, .gait_duration = 650, .sport_id = 4,
                     .sport_runtime = 77, .step_load = 12.9f},
         {"gait 900,77,4,1,1,650,12"}},
        {"abnormal only", {.timestamp = 3, .sport_id = 2, .sport_runtime = 1, .abnormal_gait = 2},
         {"abnormal 3,1,2,2"}},
        {"abnormal and running", {.timestamp = 8, .pattern = 2, .step_load = 5e9f, .abnormal_gait = 1},
         {"abnormal 8,0,0,1", "gait 8,0,0,0,2,0,4294967295"}},
        {"duration without pattern", {.gait_duration = 10, .step_load = -3.5f}, {"gait 0,0,0,0,0,10,0"}},
        {"values outside the enumerations pass their low eight bits",
         {.foot = 0x1FF, .pattern = 0x102, .abnormal_gait = 0x103},
         {"abnormal 0,0,0,3", "gait 0,0,0,255,2,0,0"},
         false},
        {"negative pattern and abnormal value count as absent", {.pattern = -1, .gait_duration = 1, .abnormal_gait = -2},
         {"gait 0,0,0,0,255,1,0"},
         false},
    };
    // Each case runs with and without the response callback. With it, the first recorded call is
    // the response and is dropped, so the gait calls must match either way.
    for (const auto& c : cases) {
        for (const bool whole : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (whole ? "" : ", no response callback"));
            rec.resp = whole;
            rec.calls.clear();
            run(sensor_app(1, &c.ga));
            ASSERT_EQ(rec.kinds.back(), Kind::AnalysisResult);
            std::vector<std::string> gait_calls = rec.calls;
            if (whole) {
                ASSERT_FALSE(rec.calls.empty());
                if (c.renders)
                    EXPECT_EQ(rec.calls[0].rfind("resp {\"msgId\":1,\"gaResult\":{", 0), 0u) << rec.calls[0];
                else
                    EXPECT_EQ(rec.calls[0], "resp ");
                gait_calls.erase(gait_calls.begin());
            }
            EXPECT_EQ(gait_calls, c.gait_calls);
        }
    }
    // Every case above has something to report, so the gait check never warns.
    EXPECT_TRUE(logs.texts(log::Level::Warn).empty());
}

TEST_F(Delivering, GaitResultWithNothingToReportIsWarnedAboutAfterTheCallbacksAndStillDelivered) {
    // Only timestamp, foot and msg_id are set: no pattern, duration or abnormal value, so there is
    // nothing for the gait callbacks. The message is still delivered and then warned about with
    // its JSON, foot 2 rendering as RIGHT_FOOT.
    const Gait ga{.msg_id = 3, .timestamp = 900, .foot = 2};
    run(sensor_app(0, &ga));
    ASSERT_EQ(rec.kinds, std::vector<Kind>{Kind::AnalysisResult});
    EXPECT_EQ(rec.last->analysis_result()->timestamp, 900u);
    EXPECT_EQ(rec.calls.size(), 1u);  // the response only
    ASSERT_EQ(logs.records.size(), 1u);
    EXPECT_EQ(logs.records[0].level, log::Level::Warn);
    EXPECT_EQ(logs.records[0].target, "stridekit::encrypt::callback");
    EXPECT_EQ(logs.records[0].text, "invalid gait result: {\"msgId\":3,\"timestamp\":900,\"foot\":\"RIGHT_FOOT\"}");
}

TEST_F(Delivering, UnnamedEnumerationValueGivesEmptyJsonButDeliveryGoesOn) {
    const Gait walking{.foot = 9, .pattern = 1};
    // Foot 9 has no name, so the JSON is empty, yet the gait callback still gets 9.
    run(sensor_app(2, &walking));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"resp ", "gait 0,0,0,9,1,0,0"}));

    rec.calls.clear();
    const Gait idle{.foot = 9};
    // With nothing to report and no JSON form, the warning text ends right after its colon.
    run(sensor_app(2, &idle));
    EXPECT_EQ(rec.calls, std::vector<std::string>{"resp "});
    EXPECT_EQ(logs.texts(log::Level::Warn), std::vector<std::string>{"invalid gait result: "});
    EXPECT_EQ(parser.stats().frames_delivered, 2u);
}

TEST_F(Delivering, EmptySlotsAreSkipped) {
    // With every callback slot turned off, no call is recorded, but the kind still is.
    rec.resp = rec.abnormal = rec.gait = false;
    const Gait ga{.pattern = 1, .abnormal_gait = 1};
    run(sensor_app(1, &ga));
    EXPECT_EQ(rec.kinds, std::vector<Kind>{Kind::AnalysisResult});
    EXPECT_TRUE(rec.calls.empty());

    // With the recording outlet gone, the frame is still counted as delivered. The gait check
    // stays, and it logs nothing because pattern and abnormal value are set.
    parser.remove_outlet(rec);
    run(sensor_app(1, &ga));
    EXPECT_EQ(parser.stats().frames_delivered, 2u) << "taken without an outlet that reads it";
    EXPECT_TRUE(logs.records.empty());
}

TEST_F(Delivering, UndecryptablePayloadDeliversNothing) {
    Bytes payload = sealed(sensor_app(5));
    // Flipping a bit in the last byte makes decryption fail, as the first logged text shows. The
    // sixteen zero bytes fail instead for being too short.
    payload.back() ^= 1;
    parser.push(v2_frame(payload));
    parser.push(v2_frame(Bytes(16, 0)));
    EXPECT_TRUE(rec.kinds.empty());
    EXPECT_EQ(logs.texts(), (std::vector<std::string>{
                                "Failed to parse message, error: DecryptError(AES-GCM decryption or verification failed)",
                                "Failed to parse message, error: DecryptError(cipher_bytes too short)"}));
    EXPECT_EQ(parser.stats().decrypt_failures, 2u);
}

TEST_F(Delivering, UndecodablePlaintextIsLoggedWithItsBytes) {
    for (const bool whole : {true, false}) {
        rec.resp = whole;
        logs.records.clear();
        // Key 0x12 is field 2, length-delimited; its length of five runs past the single byte
        // left.
        run({0x12, 0x05, 0x01});  // device_info whose length runs past the end
        EXPECT_TRUE(rec.kinds.empty());
        ASSERT_EQ(logs.records.size(), 2u);
        EXPECT_EQ(logs.records[0].level, log::Level::Error);
        EXPECT_EQ(logs.records[0].target, "stridekit::proto::enums");
        EXPECT_EQ(logs.records[0].text,
                  "Decoding error for type stridekit::generated::treadmill_proto::SensorApp: [18, 5, 1]");
        EXPECT_EQ(logs.records[1].target, "stridekit::proto::msg_parser");
        EXPECT_EQ(logs.records[1].text.rfind("Failed to parse message, error: DecodingError(", 0), 0u);
    }
    // Each of the two passes adds one decode failure.
    EXPECT_EQ(parser.stats().decode_failures, 2u);
}

TEST_F(Delivering, ScratchBuffersDoNotLeakBetweenPayloads) {
    // A long message, then a failed one, then a short one: each sees only its own bytes.
    Gait ga{.pattern = 1, .gait_duration = 123456};
    // msg_id 4000000000 takes five varint bytes, the longest the builder writes here, so later,
    // shorter payloads would show any leftover bytes.
    run(sensor_app(4000000000u, &ga));
    Bytes bad = sealed(sensor_app(9));
    // Changing the first byte of the sealed payload makes that frame fail before delivery.
    bad[0] ^= 4;
    parser.push(v2_frame(bad));
    rec.calls.clear();
    run(sensor_app(9));
    EXPECT_EQ(rec.calls, std::vector<std::string>{"resp {\"msgId\":9}"});
}

// Queuing messages for readers (the envelope, the stream rendering) changes
// nothing of what the callbacks get and the log shows.
TEST_F(Delivering, QueuingForReadersChangesNothingElse) {
    const Gait walking{.timestamp = 900, .pattern = 1, .gait_duration = 650};
    const Gait idle{.timestamp = 901};
    Bytes tampered = sealed(sensor_app(5));
    tampered.back() ^= 1;
    // The payloads cover a plain message, a walking gait result, one with nothing to report (which
    // warns), a tampered one and an undecodable one. They are sealed here and framed in the loop
    // below.
    const Bytes payloads[] = {sealed(sensor_app(5)), sealed(sensor_app(1, &walking)), sealed(sensor_app(1, &idle)),
                              tampered, sealed({0x12, 0x05, 0x01})};
    for (const bool resp : {true, false}) {
        for (const Bytes& payload : payloads) {
            struct Run {
                std::vector<std::string> calls, logs;
            };
            // Each run builds its own parser with a channel outlet. The queued run subscribes two
            // readers and keeps them alive through the push, so both runs differ only in whether
            // messages are queued.
            auto run_with = [&](bool queued) {
                receive::MsgParser p("dev-1", link::MsgType::Treadmill);
                RecordingOutlet r;
                r.resp = resp;
                receive::ChannelOutlet channel;
                p.add_outlet(r);
                p.add_outlet(receive::gait_result_check());
                p.add_outlet(channel);
                std::vector<receive::MessageReceiver> readers;
                if (queued) {
                    readers.push_back(channel.subscribe());
                    readers.push_back(channel.subscribe());
                }
                // The log capture belongs to the fixture, so it is emptied before each run to
                // compare only that run's records.
                logs.records.clear();
                p.push(v2_frame(payload));
                return Run{r.calls, logs.texts()};
            };
            const Run plain = run_with(false);
            const Run queued = run_with(true);
            EXPECT_EQ(queued.calls, plain.calls);
            EXPECT_EQ(queued.logs, plain.logs);
        }
    }
}

// ---- Each delivery is walked once, and each rendering made once ------------

// Every outlet gets the same delivery. The first to ask for a rendering makes
// it; the others get that very text. A mark the first outlet leaves on the
// decoded message and on each text (which belong to the parser, not to the
// outlet: writable) is still there for the second, so nothing was decoded or
// rendered again in between.
TEST(DeliveryRenderings, AreMadeOnceWhateverTheNumberOfOutletsThatAsk) {
    struct Seen {
        const receive::Delivery* delivery = nullptr;
        const message::SensorApp* message = nullptr;
        std::string message_json, stream_json, debug_text;
        const std::string* stream_json_at = nullptr;
        std::shared_ptr<const std::string> shared;
    };
    struct Asking final : receive::Outlet {
        explicit Asking(bool marks) : marks(marks) {}
        bool wants_message() const override { return true; }
        void deliver(receive::Delivery& d) override {
            Seen s;
            s.delivery = &d;
            s.message = d.message();
            // A mark written through the pointer into the decoded message. The rendering asked for
            // next must show msgId 77 if it comes from this same object.
            if (marks && s.message) const_cast<message::SensorApp*>(s.message)->msg_id = 77;
            auto json = d.message_json();
            // The '#' is written over the last character of the returned text. The copy taken by
            // the second call keeps it only if that call gives the text already made.
            if (marks && !json.empty()) const_cast<char&>(json.back()) = '#';
            s.message_json = std::string(d.message_json());
            s.stream_json_at = d.stream_json();
            if (marks && s.stream_json_at) const_cast<std::string*>(s.stream_json_at)->append("#");
            if (s.stream_json_at) s.stream_json = *s.stream_json_at;
            auto text = d.debug_text();
            if (marks && !text.empty()) const_cast<char&>(text.back()) = '#';
            s.debug_text = std::string(d.debug_text());
            // Both outlets must receive the same shared pointer, not two equal copies.
            s.shared = d.shared_stream_json();
            seen.push_back(std::move(s));
        }
        bool marks;
        std::vector<Seen> seen;
    };
    receive::MsgParser parser("dev-1", link::MsgType::Treadmill);
    Asking first(true), second(false);
    parser.add_outlet(first);
    parser.add_outlet(second);
    const Gait walking{.timestamp = 900, .pattern = 1, .gait_duration = 650};
    // Two sealed messages, one with a gait result, and a DFU frame, which has a diagnostic text
    // but no decoded message.
    parser.push(concat({v2_frame(sealed(sensor_app(5))), v2_frame(sealed(sensor_app(6, &walking))),
                        v2_frame(dfu_payload(0x24, {1, 2}), 2, 16)}));
    ASSERT_EQ(first.seen.size(), 3u);
    ASSERT_EQ(second.seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Seen& a = first.seen[i];
        const Seen& b = second.seen[i];
        EXPECT_EQ(b.delivery, a.delivery);
        EXPECT_EQ(b.message, a.message);
        EXPECT_EQ(b.stream_json_at, a.stream_json_at);
        EXPECT_EQ(b.stream_json, a.stream_json);
        EXPECT_EQ(b.debug_text, a.debug_text);
        EXPECT_EQ(b.message_json, a.message_json);
        EXPECT_EQ(b.shared, a.shared) << "one shared text";
        EXPECT_EQ(a.debug_text.back(), '#');
        if (i < 2) {
            ASSERT_NE(a.message, nullptr);
            EXPECT_EQ(a.message_json.rfind("{\"msgId\":77", 0), 0u)
                << a.message_json << ": rendered from the one decoded message";
            EXPECT_EQ(a.message_json.back(), '#');
            ASSERT_NE(a.stream_json_at, nullptr);
            EXPECT_EQ(a.stream_json.back(), '#');
        } else {
            EXPECT_EQ(a.message, nullptr) << "a DFU frame";
        }
    }
}

// The diagnostic text is the envelope's own text form in Treadmill(...),
// whether the message was decoded whole or only for its gait result.
TEST(DeliveryRenderings, DiagnosticTextWrapsTheEnvelope) {
    struct Texts final : receive::Outlet {
        bool whole = true;
        // When the outlet does not want the whole message, the parser decodes only for the gait
        // result; the diagnostic text must be the same either way.
        bool wants_message() const override { return whole; }
        void deliver(receive::Delivery& d) override {
            std::string envelope;
            message::append_debug(envelope, d.envelope());
            got.emplace_back(std::string(d.debug_text()), "Treadmill(" + envelope + ")");
        }
        std::vector<std::pair<std::string, std::string>> got;
    };
    const Gait walking{.timestamp = 900, .pattern = 1, .gait_duration = 650};
    const Bytes stream = concat({app_frame("A"), v2_frame(sealed(sensor_app(6, &walking))),
                                 v2_frame(dfu_payload(0x24, {1, 2}), 2, 16)});
    for (const bool whole : {true, false}) {
        receive::MsgParser parser("dev-1", link::MsgType::Treadmill);
        Texts texts;
        texts.whole = whole;
        parser.add_outlet(texts);
        parser.push(stream);
        // In both modes the first delivery's text begins with the SensorApp form of the envelope.
        ASSERT_EQ(texts.got.size(), 3u);
        for (const auto& [text, expected] : texts.got) EXPECT_EQ(text, expected);
        EXPECT_EQ(texts.got[0].first.rfind("Treadmill(SensorApp(SensorApp {", 0), 0u) << texts.got[0].first;
    }
}

// The log followers write one record per follower for each message, with the
// device id and the diagnostic text, and ask for the whole message only while
// someone follows and the record would be kept.
TEST(LogFollowers, WriteTheReceivedMessageRecordForEachFollower) {
    receive::MsgParser parser("dev-7", link::MsgType::Treadmill);
    receive::LogFollowers followers;
    parser.add_outlet(followers);
    test_support::LogCapture logs;
    // With no follower, the outlet wants no message and the pushed frame logs nothing.
    EXPECT_FALSE(followers.wants_message());
    parser.push(app_frame("A"));
    EXPECT_TRUE(logs.records.empty());
    followers.add();
    followers.add();
    EXPECT_TRUE(followers.wants_message());
    // Two followers give two identical Debug records for one frame.
    parser.push(v2_frame(dfu_payload(0x24, {1, 2}), 2, 16));
    ASSERT_EQ(logs.records.size(), 2u);
    for (const auto& r : logs.records) {
        EXPECT_EQ(r.level, log::Level::Debug);
        EXPECT_EQ(r.target, "stridekit::proto::enums");
        EXPECT_EQ(r.text.rfind("Received message, device_id: dev-7, message: Treadmill(DfuFrame(", 0), 0u) << r.text;
    }
    // Removing more followers than were added leaves the count at zero.
    followers.remove();
    followers.remove();
    followers.remove();
    EXPECT_EQ(followers.count(), 0);
    // Capturing only from Info up drops Debug records, so even with a follower the outlet stops
    // asking for the message.
    test_support::LogCapture quiet(log::Level::Info);
    followers.add();
    EXPECT_FALSE(followers.wants_message()) << "its records would be dropped";
}

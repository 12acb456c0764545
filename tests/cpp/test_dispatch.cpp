/*
 * Builds proto3 SensorApp payloads by hand, seals them with the AES-GCM helper minus the 12-byte
 * nonce, and runs them through the payload dispatcher, checking the result, the calls that reach a
 * recording sink and the captured log. The fixture installs its sink as the global delivery sink
 * in SetUp and clears it in TearDown, so each test sees only its own calls. Tests cover the step
 * load conversion, the order of the response, abnormal and gait callbacks, that nothing carries
 * from one payload to the next, decryption and decoding failures, and that dispatch_discarding has
 * the same effects as dispatch.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cipher/aes_gcm.hpp"
#include "receive/dispatch.hpp"
#include "log_capture.hpp"

using namespace stridekit;
using Bytes = std::vector<std::uint8_t>;
using Kind = proto::ReceivedMessage::Kind;

namespace {

// ---- Payloads as the device sends them --------------------------------------

void put_varint(Bytes& out, std::uint64_t v) {
    // Seven bits per byte, lowest first, with the high bit marking more to come: 300 becomes 0xAC,
    // 0x02.
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}
void put_uint(Bytes& out, std::uint8_t key, std::uint64_t v) {
    // Zero is left out entirely, as proto3 does for default scalars, so a field set to zero cannot
    // be told from an absent one.
    if (v == 0) return;
    out.push_back(key);
    put_varint(out, v);
}
void put_int32(Bytes& out, std::uint8_t key, std::int32_t v) {
    // A negative value is widened to 64 bits first, so -1 encodes as ten varint bytes rather than
    // five.
    put_uint(out, key, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));  // sign-extended
}

// Zero in any field means the field is not written.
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
    if (ga) {
        Bytes inner;
        put_uint(inner, 0x08, ga->msg_id);
        put_uint(inner, 0x10, ga->timestamp);
        put_int32(inner, 0x18, ga->foot);
        put_int32(inner, 0x20, ga->pattern);
        put_uint(inner, 0x28, ga->gait_duration);
        put_uint(inner, 0x30, ga->sport_id);
        put_uint(inner, 0x40, ga->sport_runtime);
        // Field 9 as fixed32 (key 0x4D), the float's bits low byte first; 0.0f and -0.0f both
        // compare equal to zero and are skipped.
        if (ga->step_load != 0.0f) {
            inner.push_back(0x4D);
            const auto bits = std::bit_cast<std::uint32_t>(ga->step_load);
            for (int i = 0; i < 4; ++i) inner.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        }
        put_int32(inner, 0x50, ga->abnormal_gait);
        // Field 4 with wire type 2 (key 0x22): a length varint, then the nested message.
        out.push_back(0x22);
        put_varint(out, inner.size());
        out.insert(out.end(), inner.begin(), inner.end());
    }
    return out;
}

// Encrypted, nonce stripped: the layout of a received payload.
Bytes sealed(const Bytes& plaintext) {
    auto enc = cipher::encrypt_payload(plaintext);
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function returning void.
    EXPECT_TRUE(enc.ok());
    return Bytes(enc->begin() + 12, enc->end());
}

// ---- A sink that records what reaches it ------------------------------------

class RecordingSink final : public receive::DeliverySink {
public:
    // Each flag is what the matching has_ method reports, letting a test empty a slot.
    bool resp = true, abnormal = true, gait = true;
    // One string per callback in arrival order, prefixed with the callback's name.
    std::vector<std::string> calls;

    bool has_message_response() override { return resp; }
    void message_response(std::string_view json) override { calls.push_back("resp " + std::string(json)); }
    bool has_abnormal_event() override { return abnormal; }
    void abnormal_event(const receive::AbnormalEvent& e) override {
        calls.push_back("abnormal " + join({e.timestamp, e.sport_runtime, e.sport_id, e.abnormal_gait}));
    }
    bool has_gait_data() override { return gait; }
    void gait_data(const receive::GaitData& d) override {
        calls.push_back("gait " + join({d.timestamp, d.sport_runtime, d.sport_id, d.foot, d.pattern,
                                        d.gait_duration, d.step_load}));
    }

private:
    static std::string join(std::initializer_list<std::uint64_t> values) {
        std::string out;
        // Comma-separated decimal, e.g. {3, 1, 2, 2} gives "3,1,2,2".
        for (auto v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
        return out;
    }
};

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override { receive::set_delivery_sink(&sink); }
    // Clears the global pointer so it never outlives this fixture's sink.
    void TearDown() override { receive::set_delivery_sink(nullptr); }

    // Plaintext is sealed first, so every run also passes through decryption.
    proto::DispatchResult run(const Bytes& plaintext) { return dispatcher->dispatch(sealed(plaintext)); }

    RecordingSink sink;
    test_support::LogCapture logs{log::Level::Debug};
    std::unique_ptr<proto::Dispatcher> dispatcher = receive::make_payload_dispatcher();
};

}  // namespace

TEST(StepLoad, TruncatesAndSaturates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, std::uint32_t> cases[] = {
        {12.9f, 12},          {0.99f, 0},   {-3.5f, 0},         {-0.0f, 0},
        {nan, 0},             {-inf, 0},    {5e9f, 4294967295u}, {inf, 4294967295u},
        {4294967040.0f, 4294967040u},       {4294967296.0f, 4294967295u},
    };
    // Truncates toward zero; negatives, NaN and -inf give 0; 4294967040.0f, the largest float
    // below 2^32, comes through exact, while 2^32, 5e9 and inf saturate at 4294967295.
    for (auto [in, out] : cases) EXPECT_EQ(receive::step_load_to_u32(in), out) << in;
}

TEST_F(Dispatch, MessageWithoutGaitResultGoesToTheResponseCallbackOnly) {
    auto res = run(sensor_app(5));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->kind(), Kind::SensorApp);
    ASSERT_TRUE(res->sensor_app());
    EXPECT_EQ(res->sensor_app()->msg_id, 5u);
    // Only the response callback runs, its JSON carrying just msgId.
    EXPECT_EQ(sink.calls, std::vector<std::string>{"resp {\"msgId\":5}"});
}

// The dispatcher decodes every payload into the same object: nothing of a
// message, or of a payload that failed half-way, may reach the next one.
TEST_F(Dispatch, NothingCarriesOverToTheNextPayload) {
    const Gait ga{.msg_id = 1, .pattern = 1, .gait_duration = 600};
    ASSERT_TRUE(run(sensor_app(1, &ga)).ok());
    ASSERT_FALSE(run({0x08, 0x07, 0x22, 0x05, 0x08}).ok());  // msg_id 7, then a gait result cut short
    auto res = run(sensor_app(2));
    ASSERT_TRUE(res.ok());
    ASSERT_EQ(res->kind(), Kind::SensorApp);
    proto::SensorApp expected;
    expected.msg_id = 2;
    // Comparing the whole struct with a default one holding only msg_id 2 shows no gait field
    // survived from either earlier payload.
    EXPECT_EQ(*res->sensor_app(), expected);
    EXPECT_EQ(sink.calls.back(), "resp {\"msgId\":2}");
}

TEST_F(Dispatch, GaitResultsReachTheirCallbacksInOrder) {
    struct Case {
        const char* name;
        Gait ga;
        std::vector<std::string> gait_calls;  // after the response call
        bool renders = true;                   // false: a value without a name, JSON text ""
    };
    // Abnormal calls come before gait calls; low bytes give 0x1FF as 255, 0x102 as 2, 0x103 as 3
    // and a pattern of -1 as 255, while -2 as abnormal value gives no abnormal call; step load
    // 12.9 gives 12 and 5e9 gives 4294967295.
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
    for (const auto& c : cases) {
        sink.calls.clear();
        auto res = run(sensor_app(1, &c.ga));
        ASSERT_TRUE(res.ok()) << c.name;
        EXPECT_EQ(res->kind(), Kind::AnalysisResult) << c.name;
        // The response call always comes first; rfind at position 0 tests for a prefix.
        ASSERT_FALSE(sink.calls.empty()) << c.name;
        if (c.renders)
            EXPECT_EQ(sink.calls[0].rfind("resp {\"msgId\":1,\"gaResult\":{", 0), 0u) << sink.calls[0];
        else
            EXPECT_EQ(sink.calls[0], "resp ");
        EXPECT_EQ(std::vector<std::string>(sink.calls.begin() + 1, sink.calls.end()), c.gait_calls) << c.name;
    }
    // None of these results lacks something to report, so none is warned about.
    EXPECT_TRUE(logs.texts(log::Level::Warn).empty());
}

TEST_F(Dispatch, GaitResultWithNothingToReportIsWarnedAboutAndStillReturned) {
    // Timestamp and foot alone give no abnormal or gait call.
    const Gait ga{.msg_id = 3, .timestamp = 900, .foot = 2};
    // Outer msg_id 0 is omitted on the wire; the warning's JSON shows the inner msgId 3 and foot 2
    // rendered by name.
    auto res = run(sensor_app(0, &ga));
    ASSERT_TRUE(res.ok());
    ASSERT_EQ(res->kind(), Kind::AnalysisResult);
    EXPECT_EQ(res->analysis_result()->timestamp, 900u);
    EXPECT_EQ(sink.calls.size(), 1u);  // the response only
    ASSERT_EQ(logs.records.size(), 1u);
    EXPECT_EQ(logs.records[0].level, log::Level::Warn);
    EXPECT_EQ(logs.records[0].target, "stridekit::encrypt::callback");
    EXPECT_EQ(logs.records[0].text, "invalid gait result: {\"msgId\":3,\"timestamp\":900,\"foot\":\"RIGHT_FOOT\"}");
}

TEST_F(Dispatch, UnnamedEnumerationValueGivesEmptyJsonButDeliveryGoesOn) {
    const Gait walking{.foot = 9, .pattern = 1};
    auto res = run(sensor_app(2, &walking));
    ASSERT_TRUE(res.ok());
    // Foot 9 has no name, so the JSON is empty, yet pattern 1 still sends the gait call with foot
    // 9 as is.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"resp ", "gait 0,0,0,9,1,0,0"}));

    sink.calls.clear();
    const Gait idle{.foot = 9};
    ASSERT_TRUE(run(sensor_app(2, &idle)).ok());
    EXPECT_EQ(sink.calls, std::vector<std::string>{"resp "});
    // Without a pattern the idle result has nothing to report, and its warning carries the same
    // empty JSON.
    EXPECT_EQ(logs.texts(log::Level::Warn), std::vector<std::string>{"invalid gait result: "});
}

TEST_F(Dispatch, EmptySlotsAreSkipped) {
    sink.resp = sink.abnormal = sink.gait = false;
    const Gait ga{.pattern = 1, .abnormal_gait = 1};
    auto res = run(sensor_app(1, &ga));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->kind(), Kind::AnalysisResult);
    // A slot whose has_ method is false is never called, and the result is unchanged.
    EXPECT_TRUE(sink.calls.empty());

    receive::set_delivery_sink(nullptr);
    // With no sink at all the dispatch still succeeds.
    EXPECT_TRUE(run(sensor_app(1, &ga)).ok());
}

TEST_F(Dispatch, UndecryptablePayloadIsADecryptErrorAndDeliversNothing) {
    Bytes payload = sealed(sensor_app(5));
    // Changing one bit of the last byte makes AES-GCM verification fail.
    payload.back() ^= 1;
    auto res = dispatcher->dispatch(payload);
    ASSERT_FALSE(res.ok());
    const auto* err = std::get_if<proto::DecryptError>(&res.error());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->error.message, "AES-GCM decryption or verification failed");
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_TRUE(logs.records.empty());  // the frame parser reports it

    // Sixteen zero bytes give a different message, saying the input is too short.
    auto short_res = dispatcher->dispatch(Bytes(16, 0));
    ASSERT_FALSE(short_res.ok());
    EXPECT_EQ(std::get<proto::DecryptError>(short_res.error()).error.message, "cipher_bytes too short");
}

TEST_F(Dispatch, UndecodablePlaintextIsLoggedWithItsBytes) {
    const Bytes not_a_message = {0x12, 0x05, 0x01};  // device_info whose length runs past the end
    auto res = run(not_a_message);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(std::get_if<proto::DecodingError>(&res.error()), nullptr);
    EXPECT_TRUE(sink.calls.empty());
    ASSERT_EQ(logs.records.size(), 1u);
    EXPECT_EQ(logs.records[0].level, log::Level::Error);
    EXPECT_EQ(logs.records[0].target, "stridekit::proto::enums");
    // The log lists the plaintext bytes in decimal: 0x12 is 18.
    EXPECT_EQ(logs.records[0].text,
              "Decoding error for type stridekit::generated::treadmill_proto::SensorApp: [18, 5, 1]");
}

TEST_F(Dispatch, ScratchBuffersDoNotLeakBetweenPayloads) {
    // A long message, then a failed one, then a short one: each sees only its own bytes.
    Gait ga{.pattern = 1, .gait_duration = 123456};
    // msg_id 4000000000 takes a five-byte varint, making this plaintext longer than the one that
    // follows.
    ASSERT_TRUE(run(sensor_app(4000000000u, &ga)).ok());
    Bytes bad = sealed(sensor_app(9));
    // Flipping a bit of the first sealed byte makes decryption fail.
    bad[0] ^= 4;
    ASSERT_FALSE(dispatcher->dispatch(bad).ok());
    sink.calls.clear();
    ASSERT_TRUE(run(sensor_app(9)).ok());
    EXPECT_EQ(sink.calls, std::vector<std::string>{"resp {\"msgId\":9}"});
}

TEST_F(Dispatch, DiscardingTheMessageChangesNothingElse) {
    const Gait walking{.timestamp = 900, .pattern = 1, .gait_duration = 650};
    Bytes tampered = sealed(sensor_app(5));
    tampered.back() ^= 1;
    // Four payloads: a response only, a gait result, one that fails decryption and one that
    // decrypts but fails decoding.
    const Bytes payloads[] = {sealed(sensor_app(5)), sealed(sensor_app(1, &walking)), tampered,
                              sealed({0x12, 0x05, 0x01})};
    for (const Bytes& payload : payloads) {
        // Sink and log are cleared before each dispatch so each comparison sees the effects of one
        // call only.
        sink.calls.clear();
        logs.records.clear();
        auto kept = dispatcher->dispatch(payload);
        const auto kept_calls = sink.calls;
        const auto kept_logs = logs.texts();
        sink.calls.clear();
        logs.records.clear();
        auto discarded = dispatcher->dispatch_discarding(payload);
        EXPECT_EQ(discarded.ok(), kept.ok());
        if (!kept.ok()) {
            // Failures must be the same alternative of the error variant, not just both failures.
            EXPECT_EQ(discarded.error().index(), kept.error().index());
        }
        EXPECT_EQ(sink.calls, kept_calls);
        EXPECT_EQ(logs.texts(), kept_logs);
    }
}

// The envelope of a whole message: a short encoding is held in the envelope
// itself (no allocation), a longer one is shared by the envelope's copies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "message/envelope.hpp"
#include "message/sensor_app.hpp"

// Counts the heap allocations of the thread that asks, while it asks.
namespace {
thread_local bool t_counting = false;
thread_local std::uint64_t t_allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (t_counting) ++t_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The replacement pairs malloc with free; GCC, seeing an inlined new
// expression end here, would take it for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

using namespace stridekit;

namespace {

class CountAllocations {
public:
    CountAllocations() {
        t_allocations = 0;
        t_counting = true;
    }
    ~CountAllocations() { t_counting = false; }
    std::uint64_t count() const { return t_allocations; }
};

// The encoding of a message with a serial number, `size` bytes long.
message::Bytes encoding_of_size(std::size_t size) {
    message::SensorApp app;
    app.device_info.emplace();
    for (std::size_t n = 0; n < size; ++n) {
        app.device_info->serial_number.assign(n, 's');
        auto encoding = message::encode_sensor_app(app);
        if (encoding.size() == size) return encoding;
    }
    ADD_FAILURE() << "no encoding of " << size << " bytes";
    return {};
}

TEST(Envelope, AnEncodingOfUpTo55BytesIsHeldWithoutAllocating) {
    const struct {
        std::size_t size;
        std::uint64_t allocations;
    } cases[] = {{2, 0}, {55, 0}, {56, 1}, {300, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto encoding = encoding_of_size(c.size);
        std::uint64_t allocations = 0;
        {
            CountAllocations counting;
            const auto msg = message::ReceivedMessage::from_encoding(encoding);
            allocations = counting.count();
            const auto held = msg.sensor_app_encoding();
            EXPECT_EQ(message::Bytes(held.begin(), held.end()), encoding);
        }
        EXPECT_EQ(allocations, c.allocations);
        const auto msg = message::ReceivedMessage::from_encoding(encoding);
        ASSERT_EQ(msg.kind(), message::ReceivedMessage::Kind::SensorApp);
        EXPECT_EQ(msg.sensor_app(), message::decode_sensor_app(encoding).value());
    }
}

TEST(Envelope, CopiesOfALongEncodingShareIt) {
    const auto msg = message::ReceivedMessage::from_encoding(encoding_of_size(300));
    CountAllocations counting;
    const message::ReceivedMessage copy = msg;
    EXPECT_EQ(counting.count(), 0u);
    EXPECT_EQ(copy.sensor_app_encoding().data(), msg.sensor_app_encoding().data());
}

}  // namespace

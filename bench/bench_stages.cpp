// Per-stage costs of the receive path: CRC-16 per byte, the frame loop per
// frame (framing and CRC alone, then the receiver with decryption, decoding
// and the gait check), payload decryption per payload, and the heap
// allocations a push makes. Decoding and
// rendering are measured by bench_model. Build with -DSTRIDEKIT_BENCH=ON and a
// Release build type; run build/<dir>/bench_stages.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "cipher/aes_gcm.hpp"
#include "link/frame_builder.hpp"
#include "link/framer.hpp"
#include "link/receive_buffer.hpp"
#include "receive/gait_check.hpp"
#include "receive/msg_parser.hpp"
#include "util/crc.hpp"

// Every heap allocation of the process is counted.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace stridekit;
using bench::ns_per_call;

namespace {

std::size_t g_sink = 0;  // keeps the work observable

using Bytes = std::vector<std::uint8_t>;

// The payload as the device sends it: ciphertext and tag, no nonce.
Bytes sealed(const Bytes& plaintext) {
    Bytes out = *cipher::encrypt_payload(plaintext);
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cipher::PAYLOAD_NONCE.size()));
    return out;
}

Bytes framed(const Bytes& payload) { return *link::shared_builder().build(payload, 3, 1); }

// 20 frames as the benchmark stream mixes them: 12 steps (one with an
// abnormal gait), 5 belt reports, 3 IMU frames with short float lists.
Bytes mixed_frames() {
    Bytes out;
    auto add = [&](const Bytes& plaintext) {
        const Bytes f = framed(sealed(plaintext));
        out.insert(out.end(), f.begin(), f.end());
    };
    for (int i = 0; i < 20; ++i) {
        const int slot = i % 20;
        if (slot < 12)
            add(bench::gait_payload(false, slot == 5 ? 2 : 0));
        else if (slot < 17)
            add(bench::belt_payload());
        else
            add(bench::imu_payload(3));
    }
    return out;
}

// The framer's loop over a receive buffer, as the receiver runs it, taking
// each frame without decrypting it: framing and CRC alone.
class FramingOnly {
public:
    void push(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            data = data.subspan(buffer_.append(data));
            run();
        }
    }

private:
    void run() {
        using Kind = link::FrontScan::Kind;
        for (;;) {
            const auto bytes = buffer_.live();
            const link::FrontScan scan = link::scan_front(bytes, layout_);
            switch (scan.kind) {
                case Kind::NeedMore:
                    return;
                case Kind::NoPrefix:
                    buffer_.consume(scan.length);
                    return;
                case Kind::Garbage:
                    buffer_.consume(scan.length);
                    continue;
                case Kind::BadCrc:
                    buffer_.consume(link::resync_length(bytes, layout_));
                    break;
                case Kind::Frame:
                    g_sink += link::frame_fields(bytes.first(scan.length), layout_).payload.size();
                    buffer_.consume(scan.length);
                    break;
            }
            if (!link::find_prefix(buffer_.live(), layout_)) return;
        }
    }

    link::FamilyLayout layout_ = link::family_layout(link::MsgType::Treadmill);
    link::ReceiveBuffer buffer_;
};

// A treadmill receiver whose only outlet is the gait check, as a parser
// without callbacks or readers runs.
struct Receiver {
    Receiver() { parser.add_outlet(receive::gait_result_check()); }
    void push(std::span<const std::uint8_t> data) { parser.push(data); }
    receive::MsgParser parser{"bench", link::MsgType::Treadmill};
};

void crc_per_byte() {
    for (std::size_t size : {std::size_t{45}, std::size_t{4096}}) {
        const Bytes data(size, 0xA7);
        const double ns = ns_per_call([&] { g_sink += crc::crc16(data); });
        std::printf("CRC-16        %5zu bytes: %6.3f ns/byte\n", size, ns / static_cast<double>(size));
    }
}

void decrypt_per_payload() {
    std::vector<std::pair<const char*, Bytes>> payloads = {
        {"gait result", sealed(bench::gait_payload())},
        {"belt", sealed(bench::belt_payload())},
        {"IMU (3x30)", sealed(bench::imu_payload())},
    };
    Bytes plaintext;
    plaintext.reserve(4096);
    for (const auto& [name, payload] : payloads) {
        const double ns = ns_per_call([&] { g_sink += cipher::decrypt_payload_into(payload, plaintext).ok(); });
        std::printf("decrypt       %-12s %4zu bytes: %7.1f ns/payload\n", name, payload.size(), ns);
    }
}

// Pushes `stream` in pieces of `piece` bytes.
template <class Loop>
void push_all(Loop& loop, const Bytes& stream, std::size_t piece) {
    for (std::size_t at = 0; at < stream.size(); at += piece)
        loop.push(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
}

void frame_loop_per_frame() {
    const Bytes block = mixed_frames();
    Bytes stream;
    for (int i = 0; i < 200; ++i) stream.insert(stream.end(), block.begin(), block.end());
    const double frames = 200 * 20;
    for (std::size_t piece : {std::size_t{4096}, std::size_t{20}, std::size_t{1}}) {
        FramingOnly framing_only;
        Receiver receiver;
        const double framing = ns_per_call([&] { push_all(framing_only, stream, piece); }) / frames;
        const double whole = ns_per_call([&] { push_all(receiver, stream, piece); }) / frames;
        const std::uint64_t before = g_allocations.load();
        push_all(receiver, stream, piece);
        const double allocs = static_cast<double>(g_allocations.load() - before) / frames;
        std::printf("frame loop    %4zu-byte pushes: framing and CRC %6.1f ns/frame; with decryption, decoding "
                    "and the gait check (no callbacks) %6.1f ns/frame, %4.2f allocations/frame\n",
                    piece, framing, whole, allocs);
    }
}

}  // namespace

// One pass of the mixed stream through the whole receive path, untimed: for
// running under a profiler (valgrind --tool=callgrind bench_stages --profile).
void profile_pass() {
    const Bytes block = mixed_frames();
    Bytes stream;
    for (int i = 0; i < 500; ++i) stream.insert(stream.end(), block.begin(), block.end());
    Receiver receiver;
    push_all(receiver, stream, 4096);
    const auto delivered = receiver.parser.stats().frames_delivered;
    g_sink += delivered;
    std::printf("%llu frames\n", static_cast<unsigned long long>(delivered));
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--profile") {
        profile_pass();
        return 0;
    }
    crc_per_byte();
    decrypt_per_payload();
    frame_loop_per_frame();
    return g_sink == 0;
}

// Fuzzes the pcapng reader. Properties checked on every input:
//  - every block lies inside the bytes given, and a packet's bytes inside
//    its block;
//  - reading the input whole and in pieces (cut where its first byte says,
//    the rest kept until a block is complete) gives the same blocks.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "link/pcapng.hpp"

using namespace stridekit;

namespace {

struct Seen {
    link::PcapngBlock::Kind kind;
    link::PcapngBlock::Problem problem;
    std::size_t length;
    std::uint32_t interface;
    std::uint64_t timestamp;
    std::vector<std::uint8_t> data;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> read(std::span<const std::uint8_t> input, std::size_t piece) {
    link::PcapngReader reader;
    std::vector<Seen> seen;
    std::vector<std::uint8_t> buffer;
    for (std::size_t at = 0; at < input.size(); at += piece) {
        const auto part = input.subspan(at, std::min(piece, input.size() - at));
        buffer.insert(buffer.end(), part.begin(), part.end());
        std::size_t used = 0;
        for (;;) {
            const auto rest = std::span<const std::uint8_t>(buffer).subspan(used);
            const link::PcapngBlock b = reader.next(rest);
            if (b.kind == link::PcapngBlock::Kind::NeedMore) break;
            if (b.kind == link::PcapngBlock::Kind::Corrupt) {
                seen.push_back({b.kind, b.problem, 0, 0, 0, {}});
                return seen;
            }
            FUZZ_CHECK(b.length >= 12 && b.length <= rest.size());
            if (!b.data.empty())
                FUZZ_CHECK(b.data.data() >= rest.data() && b.data.data() + b.data.size() <= rest.data() + b.length);
            seen.push_back({b.kind, b.problem, b.length, b.interface, b.timestamp, {b.data.begin(), b.data.end()}});
            used += b.length;
        }
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    }
    return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto whole = read(input, std::max<std::size_t>(size, 1));
    const std::size_t piece = size > 0 ? 1 + data[0] % 64 : 1;
    FUZZ_CHECK(read(input, piece) == whole);
    return 0;
}

// The pcapng reader on crafted captures: both byte orders, the forms of
// if_tsresol, directions, several interfaces and sections, blocks it skips,
// damage it reports, and a truncated last block. Every capture is read
// whole and byte by byte, with the same result.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/pcapng.hpp"

using namespace stridekit;
using link::PacketDirection;
using link::PcapngBlock;
using Kind = PcapngBlock::Kind;
using Problem = PcapngBlock::Problem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes blocks in one byte order.
struct Writer {
    // Byte order of every u16 and u32 written afterwards, the byte-order magic included, so each
    // section tells the reader its own order.
    bool big_endian = false;
    Bytes out;
    // The tests patch fields at fixed offsets from here: +4 is the block length, +8+12 is an
    // Enhanced Packet Block's captured length.
    std::size_t last_block = 0;  // where the last block written starts

    // Appends to `b`, which may be a block body or an option value rather than `out`, so bodies
    // are built in the same order as their headers.
    void u16(Bytes& b, std::uint16_t v) const {
        if (big_endian) b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        else b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
    }
    void u32(Bytes& b, std::uint32_t v) const {
        if (big_endian) b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
        else b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
    }
    // Writes code, unpadded length and value, then pads with zeros. The padding goes by the total
    // size of `b`, so `b` must already be a multiple of 4. Example: "stridekit 0.1.5" is 15 bytes,
    // giving 4 + 15 + 1 pad = 20 bytes.
    void option(Bytes& b, std::uint16_t code, const Bytes& value) const {
        u16(b, code);
        u16(b, static_cast<std::uint16_t>(value.size()));
        b.insert(b.end(), value.begin(), value.end());
        while (b.size() % 4) b.push_back(0);
    }
    static Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
    // Total length is 12 (type, leading length, trailing length) plus the body, and it is written
    // both before and after the body. The body is written as given, so callers keep it a multiple
    // of 4.
    void block(std::uint32_t type, const Bytes& body) {
        const auto length = static_cast<std::uint32_t>(12 + body.size());
        last_block = out.size();
        u32(out, type);
        u32(out, length);
        out.insert(out.end(), body.begin(), body.end());
        u32(out, length);
    }
    // Body is byte-order magic, version 1.0, an all-ones 64-bit section length written as two
    // u32s, one option, then end of options.
    Writer& section() {
        Bytes body;
        u32(body, link::pcapng::kByteOrderMagic);
        u16(body, 1);
        u16(body, 0);
        u32(body, 0xFFFFFFFF);  // section length unknown
        u32(body, 0xFFFFFFFF);
        option(body, 4, text("stridekit 0.1.5"));  // shb_userappl
        // End of options: code 0 and length 0 in one u32.
        u32(body, 0);
        block(link::pcapng::kSectionHeaderBlock, body);
        return *this;
    }
    // Options 2, 3 and 9 (name, description, tsresol) are written only when non-empty, so an
    // interface can have no options at all.
    Writer& interface(const std::string& name, const std::string& description = "", const Bytes& tsresol = {},
                      std::uint16_t link_type = link::pcapng::kLinkTypeUser0) {
        Bytes body;
        // Link type followed by a reserved zero half-word.
        u16(body, link_type);
        u16(body, 0);
        u32(body, 0);  // snaplen
        if (!name.empty()) option(body, 2, text(name));
        if (!description.empty()) option(body, 3, text(description));
        if (!tsresol.empty()) option(body, 9, tsresol);
        u32(body, 0);
        block(link::pcapng::kInterfaceDescriptionBlock, body);
        return *this;
    }
    // flags < 0: no epb_flags option.
    Writer& packet(std::uint32_t interface, std::uint64_t timestamp, const Bytes& data, int flags = 1) {
        Bytes body;
        u32(body, interface);
        // The 64-bit timestamp is stored high word first, each word in the section's byte order.
        u32(body, static_cast<std::uint32_t>(timestamp >> 32));
        u32(body, static_cast<std::uint32_t>(timestamp));
        // Captured and original length are both the data size. One case later overwrites the
        // captured one.
        u32(body, static_cast<std::uint32_t>(data.size()));
        u32(body, static_cast<std::uint32_t>(data.size()));
        body.insert(body.end(), data.begin(), data.end());
        while (body.size() % 4) body.push_back(0);
        // epb_flags: the cases expect 1 to read as Inbound, 2 as Outbound, 0 or a missing option
        // as Unknown, and 3 as Invalid.
        if (flags >= 0) {
            Bytes value;
            u32(value, static_cast<std::uint32_t>(flags));
            option(body, 2, value);
            u32(body, 0);
        }
        block(link::pcapng::kEnhancedPacketBlock, body);
        return *this;
    }
    // Writes any block type with a raw body, for blocks the reader should skip.
    Writer& other(std::uint32_t type, const Bytes& body) {
        block(type, body);
        return *this;
    }
    // Affects only blocks written afterwards, so one file can hold sections in both orders.
    Writer& order(bool big) {
        big_endian = big;
        return *this;
    }
};

// One block as the test compares it.
struct Seen {
    // Only packets fill interface, direction, timestamp and data. Other blocks keep the defaults,
    // so for them equality compares just kind and problem.
    Kind kind = Kind::NeedMore;
    std::uint32_t interface = 0;
    PacketDirection direction = PacketDirection::Unknown;
    std::uint64_t timestamp = 0;
    Bytes data;
    Problem problem = Problem::None;
    bool operator==(const Seen&) const = default;
};

// Used by googletest to print a Seen in failure messages. Data appears only by its size.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{kind " << int(s.kind) << ", if " << s.interface << ", dir " << int(s.direction) << ", ts "
        << s.timestamp << ", " << s.data.size() << " bytes, problem " << int(s.problem) << "}";
}

// Expected result for a non-packet block: only kind and problem are set.
Seen block(Kind kind, Problem problem = Problem::None) {
    Seen s;
    s.kind = kind;
    s.problem = problem;
    return s;
}

struct Reading {
    std::vector<Seen> blocks;
    std::size_t left_over = 0;  // bytes of a block the capture ends inside
    // A copy of the reader's interface list taken after the last Interface block.
    std::vector<link::PcapngInterface> interfaces;
};

// Reads `file` in pieces of `piece` bytes, keeping what a block still lacks,
// as the decoder does.
Reading read(const Bytes& file, std::size_t piece) {
    link::PcapngReader reader;
    Reading r;
    // Bytes received but not yet consumed as whole blocks.
    Bytes buffer;
    bool corrupt = false;
    // Each round appends at most `piece` bytes; for example, a 40-byte file in pieces of 7 gets
    // rounds at 0, 7, …, 35, and the last one adds 5. Rounds stop once the reader reports Corrupt.
    for (std::size_t at = 0; at < file.size() && !corrupt; at += piece) {
        buffer.insert(buffer.end(), file.begin() + at, file.begin() + std::min(file.size(), at + piece));
        std::size_t used = 0;
        // Offers the reader everything after the blocks already consumed. NeedMore means the next
        // block is incomplete, so the loop waits for more bytes.
        for (;;) {
            const PcapngBlock b = reader.next(std::span(buffer).subspan(used));
            if (b.kind == Kind::NeedMore) break;
            Seen s = block(b.kind);
            if (b.kind == Kind::Packet) {
                // Data is copied out so each Seen owns its bytes.
                s = {b.kind, b.interface, b.direction, b.timestamp, Bytes(b.data.begin(), b.data.end())};
            }
            // Set after the packet assignment, whose aggregate initialisation left problem at
            // None.
            s.problem = b.problem;
            r.blocks.push_back(s);
            if (b.kind == Kind::Interface) r.interfaces = reader.interfaces();
            // Breaks before `used` grows, and the outer loop stops feeding, matching
            // NothingIsReadOnceCorrupt.
            if (b.kind == Kind::Corrupt) {
                corrupt = true;
                break;
            }
            // `length` spans the whole block, so skipped and bad blocks are stepped over too.
            used += b.length;
        }
        // Keeps only a partial block, which the next round completes.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    }
    // A file ending in the middle of a block leaves its bytes here. After Corrupt it is reported
    // as 0.
    r.left_over = corrupt ? 0 : buffer.size();
    return r;
}

// Lengths 5, 2 and 9 give a packet body 3, 2 and 3 bytes of padding.
const Bytes kChunkA = {0x4B, 0x4C, 0x4D, 0x50, 0x01};
const Bytes kChunkB = {0x02, 0x03};
const Bytes kChunkC = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x11, 0x22};

Seen packet(std::uint32_t interface, std::uint64_t ts, const Bytes& data, PacketDirection dir) {
    return {Kind::Packet, interface, dir, ts, data};
}
const Seen kSection = block(Kind::Section);
const Seen kInterface = block(Kind::Interface);

// `name` becomes the test name. `left_over` is the expected size of an unfinished last block.
struct Case {
    const char* name;
    Bytes file;
    std::vector<Seen> blocks;
    std::size_t left_over = 0;
};

std::vector<Case> cases() {
    using D = PacketDirection;
    std::vector<Case> out;
    for (bool big : {false, true}) {
        Writer w;
        w.order(big).section().interface("treadmill-1", "Treadmill");
        // Timestamps in the default microsecond units, large enough to use both 32-bit words.
        w.packet(0, 1'700'000'000'123'456, kChunkA, 1).packet(0, 1'700'000'000'223'456, kChunkB, 2);
        w.packet(0, 1'700'000'000'323'456, kChunkC, -1).packet(0, 5, kChunkA, 0).packet(0, 6, kChunkB, 3);
        out.push_back({big ? "big-endian, every direction" : "little-endian, every direction", w.out,
                       {kSection, kInterface, packet(0, 1'700'000'000'123'456, kChunkA, D::Inbound),
                        packet(0, 1'700'000'000'223'456, kChunkB, D::Outbound),
                        packet(0, 1'700'000'000'323'456, kChunkC, D::Unknown), packet(0, 5, kChunkA, D::Unknown),
                        packet(0, 6, kChunkB, D::Invalid)}});
    }
    {
        Writer w;
        w.section().interface("treadmill-1").interface("treadmill-2");
        // Interface ids count Interface blocks in their order, so 1 is "treadmill-2".
        w.packet(1, 10, kChunkA).packet(0, 11, kChunkB).packet(1, 12, kChunkC);
        out.push_back({"two interfaces", w.out,
                       {kSection, kInterface, kInterface, packet(1, 10, kChunkA, D::Inbound),
                        packet(0, 11, kChunkB, D::Inbound), packet(1, 12, kChunkC, D::Inbound)}});
    }
    {
        // Interface ids start again in each section, which has its own byte order.
        Writer w;
        w.section().interface("a").interface("b").packet(1, 1, kChunkA);
        w.order(true).section().interface("c").packet(0, 2, kChunkB);
        out.push_back({"two sections", w.out,
                       {kSection, kInterface, kInterface, packet(1, 1, kChunkA, D::Inbound), kSection, kInterface,
                        packet(0, 2, kChunkB, D::Inbound)}});
    }
    {
        Writer w;
        w.section().interface("a");
        // The reader reports this as Skipped, not as a packet.
        w.other(3, {0x05, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0});  // a Simple Packet Block
        // An empty body makes this a 12-byte block.
        w.other(0x40000BAD, {});                             // a custom block
        w.packet(0, 7, kChunkA);
        const Seen spb = block(Kind::Skipped), custom = block(Kind::Skipped);
        out.push_back({"blocks skipped", w.out, {kSection, kInterface, spb, custom, packet(0, 7, kChunkA, D::Inbound)}});
    }
    {
        Writer w;
        w.section().interface("a").packet(0, 1, kChunkA).packet(0, 2, kChunkC);
        Bytes file = w.out;
        // With kChunkC the last Enhanced Packet Block is 56 bytes: 12 of header and trailer, 20
        // fixed, 9 data and 3 pad, 8 of flags, 4 end of options. Cutting 9 leaves 47 bytes of it.
        file.resize(file.size() - 9);  // the last block loses its end
        Writer whole;
        // The same file up to its last whole block, so the difference is the 47 bytes left over.
        whole.section().interface("a").packet(0, 1, kChunkA);
        out.push_back({"truncated last block", file, {kSection, kInterface, packet(0, 1, kChunkA, D::Inbound)},
                       file.size() - whole.out.size()});
    }
    {
        Writer w;
        // Only id 0 exists, so id 3 gives BadBlock, and reading goes on with the next packet.
        w.section().interface("a").packet(3, 1, kChunkA).packet(0, 2, kChunkB);
        const Seen unknown = block(Kind::BadBlock, Problem::UnknownInterface);
        out.push_back({"packet of an unknown interface", w.out,
                       {kSection, kInterface, unknown, packet(0, 2, kChunkB, D::Inbound)}});
    }
    {
        Writer w;
        w.section().interface("a").packet(0, 1, kChunkC);
        // 8 skips type and length, 12 skips interface id and timestamp. In this little-endian file
        // the byte is the low byte of the captured length, 9 before, now 200, in a 56-byte block.
        w.out[w.last_block + 8 + 12] = 200;  // captured length 200: past the end of its block
        w.packet(0, 2, kChunkB);
        const Seen bad = block(Kind::BadBlock, Problem::PacketOverrun);
        out.push_back({"packet longer than its block", w.out,
                       {kSection, kInterface, bad, packet(0, 2, kChunkB, D::Inbound)}});
    }
    auto corrupt = [](Problem p) { return block(Kind::Corrupt, p); };
    {
        Writer w;
        // The file starts with an Interface block, so it is Corrupt from the first block.
        w.interface("a");
        out.push_back({"no section header first", w.out, {corrupt(Problem::NotASection)}});
    }
    {
        Writer w;
        w.section();
        // Byte 8 is the first byte of the magic, right after type and length.
        w.out[8] ^= 0xFF;
        out.push_back({"section header without the magic", w.out, {corrupt(Problem::BadByteOrderMagic)}});
    }
    {
        Writer w;
        w.section().interface("a").packet(0, 1, kChunkA);
        Bytes file = w.out;
        // With kChunkA this block is 52 bytes. Offset +4 is the low byte of its length.
        const std::size_t epb = w.last_block;
        file[epb + 4] = 0x2A;  // 42: not a multiple of 4
        out.push_back({"block length not a multiple of 4", file, {kSection, kInterface, corrupt(Problem::BadBlockLength)}});
        // Read as 48 bytes, the trailer is taken from offset 44, which holds the end-of-options
        // zero and not 48.
        file[epb + 4] = 0x30;  // 48: a multiple of 4, but not the length at its end
        file.insert(file.end(), 8, 0);
        out.push_back({"trailer differs", file, {kSection, kInterface, corrupt(Problem::TrailerMismatch)}});
    }
    {
        Writer w;
        w.section().interface("a");
        // A block header alone, with a huge length. Expected to be Corrupt at once rather than
        // NeedMore, so nothing stays left over.
        w.u32(w.out, 6);
        w.u32(w.out, 0x7FFFFFF0);  // 2 GiB: never buffered
        out.push_back({"block far too long", w.out, {kSection, kInterface, corrupt(Problem::BadBlockLength)}});
    }
    return out;
}

}  // namespace

class PcapngCases : public ::testing::TestWithParam<Case> {};

TEST_P(PcapngCases, ReadWholeAndByteByByteAlike) {
    const Case& c = GetParam();
    // The whole file in one round (size + 1), byte by byte, and pieces of 7 that split blocks at
    // odd offsets.
    for (std::size_t piece : {c.file.size() + 1, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        const Reading r = read(c.file, piece);
        EXPECT_EQ(r.blocks, c.blocks);
        EXPECT_EQ(r.left_over, c.left_over);
    }
}

// googletest names may hold only letters, digits and underscores, so every other character becomes
// '_'.
INSTANTIATE_TEST_SUITE_P(Files, PcapngCases, ::testing::ValuesIn(cases()), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
});

TEST(Pcapng, InterfaceOptionsAndTimestampResolutions) {
    for (bool big : {false, true}) {
        Writer w;
        w.order(big).section();
        w.interface("treadmill-1", "Treadmill");          // microseconds
        w.interface("treadmill-2", "", {9});              // nanoseconds
        w.interface("", "Slate", {0x80 | 10});            // 2^-10 s
        // The std::string is built from a C string, so the name stops at the NUL. Only the link
        // type is checked.
        w.interface("old\0name", "", {}, 1);             // another link type
        const Reading r = read(w.out, w.out.size());
        ASSERT_EQ(r.interfaces.size(), 4u);
        const auto& i = r.interfaces;
        EXPECT_EQ(i[0].name, "treadmill-1");
        EXPECT_EQ(i[0].description, "Treadmill");
        EXPECT_EQ(i[0].link_type, link::pcapng::kLinkTypeUser0);
        // Default microseconds: 1'700'000'000'250'000 µs is 1'700'000'000.25 s.
        EXPECT_DOUBLE_EQ(i[0].seconds(1'700'000'000'250'000), 1'700'000'000.25);
        EXPECT_EQ(i[1].name, "treadmill-2");
        EXPECT_EQ(i[1].description, "");
        // tsresol 9 means 10^-9 s: 1'700'000'000'500'000'000 ns is 1'700'000'000.5 s.
        EXPECT_DOUBLE_EQ(i[1].seconds(1'700'000'000'500'000'000), 1'700'000'000.5);
        EXPECT_EQ(i[2].name, "");
        EXPECT_EQ(i[2].description, "Slate");
        // With the high bit set the unit is 2^-10 s: (3·1024 + 256) / 1024 = 3.25.
        EXPECT_DOUBLE_EQ(i[2].seconds(3 * 1024 + 256), 3.25);
        EXPECT_EQ(i[3].link_type, 1);
    }
}

TEST(Pcapng, DetectedByTheFirstFourBytes) {
    Writer w;
    w.section();
    EXPECT_TRUE(link::is_pcapng(w.out));
    EXPECT_TRUE(link::is_pcapng(w.order(true).section().out));
    // Fewer than four bytes are never taken for pcapng.
    EXPECT_FALSE(link::is_pcapng(Bytes{0x0A, 0x0D, 0x0D}));
    EXPECT_FALSE(link::is_pcapng(Bytes{0x4B, 0x4C, 0x4D, 0x50, 0x0A, 0x0D, 0x0D, 0x0A}));
}

// Once Corrupt, the reader stays so: a valid section offered afterwards is still refused.
TEST(Pcapng, NothingIsReadOnceCorrupt) {
    Writer w;
    w.interface("a");
    link::PcapngReader reader;
    EXPECT_EQ(reader.next(w.out).kind, Kind::Corrupt);
    Writer good;
    good.section();
    EXPECT_EQ(reader.next(good.out).kind, Kind::Corrupt);
}

/*
 * Reads a pcapng capture one block at a time from a span the caller advances. next checks each
 * block's frame (type, length, matching trailing length) and hands it to read_section,
 * read_interface or read_packet. Between calls the reader keeps the section's byte order, the
 * count of sections begun, the current section's interfaces and a corrupt flag that, once set,
 * stays set. A Section Header clears the interfaces, Interface blocks append to them in id order,
 * and packets are checked against them, so blocks must come in file order.
 */
#include "link/pcapng.hpp"

#include <cmath>
#include <algorithm>

namespace stridekit::link {

namespace {

using Kind = PcapngBlock::Kind;
using Problem = PcapngBlock::Problem;

// Block type, total length ... total length: the smallest block.
constexpr std::size_t kBlockOverhead = 12;
// Section header: overhead + magic + versions (2 + 2) + section length (8).
constexpr std::size_t kSectionHeaderMin = kBlockOverhead + 16;
// Interface description: overhead + link type, reserved, snaplen.
constexpr std::size_t kInterfaceMin = kBlockOverhead + 8;
// Enhanced packet: overhead + interface, two timestamp halves, two lengths.
constexpr std::size_t kPacketMin = kBlockOverhead + 20;

// Sets only kind, problem and length; type, interface, timestamp and data keep their defaults.
PcapngBlock problem(Kind kind, Problem why, std::size_t length = 0) {
    PcapngBlock block;
    block.kind = kind;
    block.problem = why;
    block.length = length;
    return block;
}

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8.
std::size_t padded(std::size_t n) noexcept { return (n + 3) & ~std::size_t{3}; }

// Walks the options of a block body: code, length, value padded to 4 bytes,
// until opt_endofopt or the end of the body. A malformed option ends the
// walk: the fields before it stand.
template <class Reader, class Visit>
void walk_options(const Reader& reader, std::span<const std::uint8_t> options, Visit visit) {
    std::size_t at = 0;
    // Each option needs 4 header bytes, so a trailing 1 to 3 bytes end the walk quietly.
    while (options.size() - at >= 4) {
        const std::uint16_t code = reader.u16(options.data() + at);
        const std::uint16_t length = reader.u16(options.data() + at + 2);
        if (code == pcapng::kOptEnd) return;
        at += 4;
        if (length > options.size() - at) return;
        visit(code, options.subspan(at, length));
        // Capping the step keeps at within options.size(), so the loop's subtraction cannot wrap.
        at += std::min(padded(length), options.size() - at);
    }
}

}  // namespace

// These bytes are the Section Header Block type, the same in both byte orders.
bool is_pcapng(std::span<const std::uint8_t> head) noexcept {
    return head.size() >= 4 && head[0] == 0x0A && head[1] == 0x0D && head[2] == 0x0D && head[3] == 0x0A;
}

double PcapngInterface::seconds(std::uint64_t timestamp) const noexcept {
    // The default exponent 6 gives units of 10^6, so timestamp 1500000 yields 1.5 seconds; with
    // power_of_two and exponent 10 the units are 1024.
    const double units = power_of_two ? std::ldexp(1.0, resolution_exponent)
                                      : std::pow(10.0, static_cast<double>(resolution_exponent));
    return static_cast<double>(timestamp) / units;
}

std::string_view describe(PcapngBlock::Problem problem) noexcept {
    switch (problem) {
        case Problem::None: return "no problem";
        case Problem::NotASection: return "the file does not begin with a section header block";
        case Problem::BadByteOrderMagic: return "a section header block without the byte-order magic";
        case Problem::UnsupportedVersion: return "a section of a pcapng version other than 1";
        case Problem::BadBlockLength: return "a block length that is too short, too long or not a multiple of 4";
        case Problem::TrailerMismatch: return "the length at the end of a block differs from the one at its start";
        case Problem::ShortBlock: return "a block too short for its fields";
        case Problem::PacketOverrun: return "a packet longer than its block";
        case Problem::UnknownInterface: return "a packet of an interface the section does not describe";
    }
    return "unknown problem";
}

std::uint16_t PcapngReader::u16(const std::uint8_t* p) const noexcept {
    return big_endian_ ? static_cast<std::uint16_t>((p[0] << 8) | p[1])
                       : static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t PcapngReader::u32(const std::uint8_t* p) const noexcept {
    const std::uint32_t b0 = p[0], b1 = p[1], b2 = p[2], b3 = p[3];
    return big_endian_ ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3 : b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

PcapngBlock PcapngReader::next(std::span<const std::uint8_t> bytes) {
    // Once corrupt, every call answers Corrupt without looking at the bytes.
    if (corrupt_) return problem(Kind::Corrupt, Problem::None);
    if (bytes.size() < 8) return {};
    const bool first = sections_ == 0;
    if (is_pcapng(bytes)) return read_section(bytes);
    // Before any section there is no byte order, so any other first block makes the file
    // unreadable.
    if (first) {
        corrupt_ = true;
        return problem(Kind::Corrupt, Problem::NotASection);
    }

    const std::uint32_t type = u32(bytes.data());
    const std::uint32_t length = u32(bytes.data() + 4);
    // With a bad length the start of the next block is unknown, so reading stops for good.
    if (length < kBlockOverhead || length % 4 != 0 || length > pcapng::kMaxBlockLength) {
        corrupt_ = true;
        return problem(Kind::Corrupt, Problem::BadBlockLength);
    }
    // This NeedMore carries the whole block length, telling the caller how many bytes to wait for.
    if (bytes.size() < length) return problem(Kind::NeedMore, Problem::None, length);
    const auto block = bytes.first(length);
    if (u32(block.data() + length - 4) != length) {
        corrupt_ = true;
        return problem(Kind::Corrupt, Problem::TrailerMismatch);
    }
    switch (type) {
        case pcapng::kInterfaceDescriptionBlock: return read_interface(block);
        case pcapng::kEnhancedPacketBlock: return read_packet(block);
        default: {
            PcapngBlock skipped;
            skipped.kind = Kind::Skipped;
            skipped.type = type;
            skipped.length = length;
            return skipped;
        }
    }
}

PcapngBlock PcapngReader::read_section(std::span<const std::uint8_t> bytes) {
    // The byte order is known from the magic, which follows the length.
    if (bytes.size() < 12) return {};
    // Bytes 8 to 11 are the magic, read both ways to learn the byte order before the length is
    // interpreted.
    const std::uint8_t* m = bytes.data() + 8;
    const std::uint32_t little = m[0] | (m[1] << 8) | (m[2] << 16) | (static_cast<std::uint32_t>(m[3]) << 24);
    const std::uint32_t big = (static_cast<std::uint32_t>(m[0]) << 24) | (m[1] << 16) | (m[2] << 8) | m[3];
    if (little == pcapng::kByteOrderMagic) {
        big_endian_ = false;
    } else if (big == pcapng::kByteOrderMagic) {
        big_endian_ = true;
    } else {
        corrupt_ = true;
        return problem(Kind::Corrupt, Problem::BadByteOrderMagic);
    }
    const std::uint32_t length = u32(bytes.data() + 4);
    if (length < kSectionHeaderMin || length % 4 != 0 || length > pcapng::kMaxBlockLength) {
        corrupt_ = true;
        return problem(Kind::Corrupt, Problem::BadBlockLength);
    }
    // The byte order chosen above stays set; the next call chooses it again from the same bytes.
    if (bytes.size() < length) return problem(Kind::NeedMore, Problem::None, length);
    if (u32(bytes.data() + length - 4) != length) {
        corrupt_ = true;
        return problem(Kind::Corrupt, Problem::TrailerMismatch);
    }
    if (u16(bytes.data() + 12) != 1) {
        corrupt_ = true;
        return problem(Kind::Corrupt, Problem::UnsupportedVersion);
    }
    ++sections_;
    // Interface ids count from 0 within each section.
    interfaces_.clear();
    PcapngBlock block;
    block.kind = Kind::Section;
    block.type = pcapng::kSectionHeaderBlock;
    block.length = length;
    return block;
}

PcapngBlock PcapngReader::read_interface(std::span<const std::uint8_t> block) {
    if (block.size() < kInterfaceMin) {
        interfaces_.emplace_back();  // keeps the ids of the interfaces after it
        return problem(Kind::BadBlock, Problem::ShortBlock, block.size());
    }
    PcapngInterface interface;
    interface.link_type = u16(block.data() + 8);
    // Options lie between the 16 fixed bytes and the 4-byte trailer; a 20-byte block has none.
    const auto options = block.subspan(16, block.size() - 16 - 4);
    walk_options(*this, options, [&](std::uint16_t code, std::span<const std::uint8_t> value) {
        auto text = [&] {
            // A NUL-terminated value ends at its NUL.
            std::size_t n = 0;
            while (n < value.size() && value[n] != 0) ++n;
            return std::string(reinterpret_cast<const char*>(value.data()), n);
        };
        if (code == pcapng::kOptIfName) {
            interface.name = text();
        } else if (code == pcapng::kOptIfDescription) {
            interface.description = text();
        } else if (code == pcapng::kOptIfTsresol && value.size() == 1) {
            interface.power_of_two = (value[0] & 0x80) != 0;
            interface.resolution_exponent = value[0] & 0x7F;
        }
    });
    interfaces_.push_back(std::move(interface));
    PcapngBlock result;
    result.kind = Kind::Interface;
    result.type = pcapng::kInterfaceDescriptionBlock;
    result.interface = static_cast<std::uint32_t>(interfaces_.size() - 1);
    result.length = block.size();
    return result;
}

PcapngBlock PcapngReader::read_packet(std::span<const std::uint8_t> block) {
    if (block.size() < kPacketMin) return problem(Kind::BadBlock, Problem::ShortBlock, block.size());
    // Interface id at offset 8, timestamp halves at 12 and 16, captured length at 20, original
    // length at 24 (unread), data at 28.
    const std::uint8_t* p = block.data() + 8;
    PcapngBlock packet;
    packet.type = pcapng::kEnhancedPacketBlock;
    packet.length = block.size();
    packet.interface = u32(p);
    packet.timestamp = (static_cast<std::uint64_t>(u32(p + 4)) << 32) | u32(p + 8);
    const std::uint32_t captured = u32(p + 12);
    // Room between the 28 fixed bytes and the trailer: a 48-byte block has 16.
    const std::size_t room = block.size() - kPacketMin;
    // Overrun is checked before the interface; both BadBlock results keep the interface id and
    // timestamp read above.
    if (captured > room) {
        packet.kind = Kind::BadBlock;
        packet.problem = Problem::PacketOverrun;
        return packet;
    }
    if (packet.interface >= interfaces_.size()) {
        packet.kind = Kind::BadBlock;
        packet.problem = Problem::UnknownInterface;
        return packet;
    }
    // data points into the caller's span and is valid only while those bytes are.
    packet.data = block.subspan(28, captured);
    // Options follow the data padded to 4 bytes: captured 13 in a 48-byte block puts them at 44,
    // leaving none before the trailer.
    const std::size_t options_at = 28 + std::min(padded(captured), room);
    const auto options = block.subspan(options_at, block.size() - 4 - options_at);
    walk_options(*this, options, [&](std::uint16_t code, std::span<const std::uint8_t> value) {
        // Only the low two bits of a 4-byte epb_flags value are kept, as the direction.
        if (code == pcapng::kOptEpbFlags && value.size() == 4)
            packet.direction = static_cast<PacketDirection>(u32(value.data()) & 3);
    });
    packet.kind = Kind::Packet;
    return packet;
}

}  // namespace stridekit::link

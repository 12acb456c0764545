// Captures with a clock: the pcapng file format, as far as a capture of
// device links needs it.
//
// A capture is a Section Header Block, then blocks: one Interface
// Description Block per device link (link type LINKTYPE_USER0, if_name the
// device id, if_description the device family) and one Enhanced Packet Block
// per chunk of bytes as one read of the link gave it, with its time and its
// direction in epb_flags (1 inbound, 2 outbound). Every section is read in
// its own byte order, and a file may hold several sections.
//
// PcapngReader::next is a pure function of the bytes it is given and of
// what the blocks before told it (the byte order, the interfaces): it reports
// what lies at the front, one block at a time, with every length checked
// against the block. The caller owns the buffer, the loop and the texts.
// Nothing is kept of a packet but the span it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stridekit::link {

namespace pcapng {

inline constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;  // the same in both byte orders
inline constexpr std::uint32_t kInterfaceDescriptionBlock = 1;
inline constexpr std::uint32_t kEnhancedPacketBlock = 6;
inline constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
inline constexpr std::uint16_t kLinkTypeUser0 = 147;
// No block of a device capture comes near this; a longer one is damage,
// and holding it whole would cost its length in memory.
inline constexpr std::size_t kMaxBlockLength = std::size_t{16} << 20;

// Option codes.
inline constexpr std::uint16_t kOptEnd = 0;
inline constexpr std::uint16_t kOptIfName = 2;
inline constexpr std::uint16_t kOptIfDescription = 3;
inline constexpr std::uint16_t kOptIfTsresol = 9;
inline constexpr std::uint16_t kOptEpbFlags = 2;

}  // namespace pcapng

// Whether a file that begins with `head` is pcapng (its first block a
// Section Header Block); any other file is a raw capture.
bool is_pcapng(std::span<const std::uint8_t> head) noexcept;

// Bits 0-1 of epb_flags.
enum class PacketDirection : std::uint8_t { Unknown = 0, Inbound = 1, Outbound = 2, Invalid = 3 };

struct PcapngInterface {
    std::uint16_t link_type = 0;
    std::string name;         // if_name, empty when absent
    std::string description;  // if_description, empty when absent
    // if_tsresol: a timestamp counts units of 10^-n seconds, or of 2^-n
    // seconds when `power_of_two`; microseconds when the option is absent.
    std::uint8_t resolution_exponent = 6;
    bool power_of_two = false;

    // A timestamp of this interface in seconds since the epoch.
    double seconds(std::uint64_t timestamp) const noexcept;
};

// What lies at the front of the bytes given to PcapngReader::next.
struct PcapngBlock {
    enum class Kind : std::uint8_t {
        NeedMore,  // the block is not complete yet (`length`: its length when known, else 0)
        Section,   // a Section Header Block: a new section, no interface yet
        Interface, // an Interface Description Block: interfaces().back() is new
        Packet,    // an Enhanced Packet Block: `interface`, `direction`, `timestamp`, `data`
        Skipped,   // any other block (`type`), a Simple Packet Block included
        BadBlock,  // an interface or packet block that cannot be read (`problem`); the
                   // next block follows (an unreadable interface keeps its id, with link type 0)
        Corrupt,   // the blocks cannot be followed from here on (`problem`)
    };
    enum class Problem : std::uint8_t {
        None,
        NotASection,         // the first block is not a Section Header Block
        BadByteOrderMagic,   // a section header without the byte-order magic
        UnsupportedVersion,  // a section of a major version other than 1
        BadBlockLength,      // shorter than a block, not a multiple of 4, or too long
        TrailerMismatch,     // the length at the end differs from the one at the start
        ShortBlock,          // a block too short for its fixed fields
        PacketOverrun,       // a packet's captured length runs past its block
        UnknownInterface,    // a packet of an interface the section does not describe
    };
    Kind kind = Kind::NeedMore;
    Problem problem = Problem::None;
    std::size_t length = 0;  // bytes the block takes (0 with NeedMore when not yet known)
    std::uint32_t type = 0;
    std::uint32_t interface = 0;
    PacketDirection direction = PacketDirection::Unknown;
    std::uint64_t timestamp = 0;
    std::span<const std::uint8_t> data;  // a packet's bytes, inside the span given to next()
};

// The text of a problem ("the length at the end of a block differs from the one at its start").
std::string_view describe(PcapngBlock::Problem problem) noexcept;

class PcapngReader {
public:
    // What lies at the front of `bytes`, which start where the previous
    // block ended (or at the start of the file). A Section or Interface
    // block updates what the reader knows of the section. After Corrupt
    // nothing more can be read.
    PcapngBlock next(std::span<const std::uint8_t> bytes);

    // The interfaces of the current section, by interface id.
    const std::vector<PcapngInterface>& interfaces() const noexcept { return interfaces_; }
    // Sections begun so far.
    std::size_t sections() const noexcept { return sections_; }

    // A value in the current section's byte order.
    std::uint16_t u16(const std::uint8_t* p) const noexcept;
    std::uint32_t u32(const std::uint8_t* p) const noexcept;

private:
    PcapngBlock read_section(std::span<const std::uint8_t> bytes);
    PcapngBlock read_interface(std::span<const std::uint8_t> block);
    PcapngBlock read_packet(std::span<const std::uint8_t> block);

    bool big_endian_ = false;
    bool corrupt_ = false;
    std::size_t sections_ = 0;
    std::vector<PcapngInterface> interfaces_;
};

}  // namespace stridekit::link

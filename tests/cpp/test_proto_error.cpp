// How each kind of receive-path error reads in the log.
#include <gtest/gtest.h>

#include "receive/proto_error.hpp"

using namespace stridekit::receive;
using stridekit::link::MsgType;

// Each case pairs one kind of ProtoError with the exact text append_debug must produce, so every
// alternative of the variant is covered once.
TEST(ProtoError, DebugRenderingOfEveryKind) {
    // The ContentError case expects only the phrase "parse_dfu_frame error": the DFU parse error's
    // kind, position and "bad checksum" detail do not show in the rendered text.
    const std::pair<ProtoError, const char*> cases[] = {
        {UnknownProtoType{MsgType::Slate}, "UnknownProtoType(Slate)"},
        {UnsupportedHeaderVersion{MsgType::Flint, 0}, "UnsupportedHeaderVersion(Flint, 0)"},
        {DecodingError{{"buffer underflow"}}, "DecodingError(buffer underflow)"},
        {DecryptError{{"AES-GCM decryption or verification failed"}},
         "DecryptError(AES-GCM decryption or verification failed)"},
        {ContentError{{stridekit::dfu::DfuParseError::Kind::Malformed, 0, "bad checksum"}},
         "ContentError(parse_dfu_frame error)"},
    };
    for (const auto& [error, text] : cases) {
        // The "error: " prefix checks that append_debug adds to the end of the string and leaves
        // what was already there.
        std::string out = "error: ";
        append_debug(out, error);
        EXPECT_EQ(out, std::string("error: ") + text);
    }
}

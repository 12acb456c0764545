// How each kind of receive-path error reads in the log.
#include <gtest/gtest.h>

#include "link/proto_error.hpp"

using namespace stridekit::proto;

TEST(ProtoError, DebugRenderingOfEveryKind) {
    const std::pair<ProtoError, const char*> cases[] = {
        {UnknownProtoType{MsgType::Slate}, "UnknownProtoType(Slate)"},
        {UnsupportedHeaderVersion{MsgType::Flint, 0}, "UnsupportedHeaderVersion(Flint, 0)"},
        {UnsupportedPayloadVersion{MsgType::Treadmill, 255}, "UnsupportedPayloadVersion(Treadmill, 255)"},
        {InvalidSourceModule{MsgType::VesperV1_5, 7}, "InvalidSourceModule(VesperV1_5, 7)"},
        {InvalidDestinationModule{MsgType::Treadmill, 16}, "InvalidDestinationModule(Treadmill, 16)"},
        {InvalidModule{MsgType::Treadmill, 2, 9}, "InvalidModule(Treadmill, 2, 9)"},
        {DecodingError{{"buffer underflow"}}, "DecodingError(buffer underflow)"},
        {DecryptError{{"AES-GCM decryption or verification failed"}},
         "DecryptError(AES-GCM decryption or verification failed)"},
        {ContentError{{"parse_dfu_frame error"}}, "ContentError(parse_dfu_frame error)"},
        {JsonRenderError{{"Invalid variant 7"}}, "JsonError(Invalid variant 7)"},
    };
    for (const auto& [error, text] : cases) {
        std::string out = "error: ";
        append_debug(out, error);
        EXPECT_EQ(out, std::string("error: ") + text);
    }
}

/*
 * Appends a ProtoError's debug rendering to `out` by visiting the variant: the family and
 * header-version errors print the family's name and their small numbers, and the errors wrapped
 * from another layer print that layer's message, each as "Kind(...)". For example, a DecryptError
 * becomes "DecryptError(" plus its cipher message plus ")".
 */
#include "receive/proto_error.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/text.hpp"

namespace stridekit::receive {
namespace {

// Kind(family) / Kind(family, a) / Kind(family, a, b)
void append_small(std::string& out, std::string_view kind, MsgType family, std::initializer_list<std::uint8_t> values) {
    out += kind;
    out += '(';
    out += link::msg_type_name(family);
    // Each value is written after ", ", so an empty list gives only "Kind(family)" and {0} gives
    // "Kind(family, 0)".
    for (std::uint8_t v : values) {
        out += ", ";
        text::append_int(out, v);
    }
    out += ')';
}

void append_message(std::string& out, std::string_view kind, std::string_view message) {
    out += kind;
    out += '(';
    out += message;
    out += ')';
}

}  // namespace

void append_debug(std::string& out, const ProtoError& error) {
    std::visit(
        [&out](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, UnknownProtoType>) {
                append_small(out, "UnknownProtoType", e.family, {});
            } else if constexpr (std::is_same_v<E, UnsupportedHeaderVersion>) {
                append_small(out, "UnsupportedHeaderVersion", e.family, {e.version});
            } else if constexpr (std::is_same_v<E, DecodingError>) {
                append_message(out, "DecodingError", e.error.message);
            } else if constexpr (std::is_same_v<E, DecryptError>) {
                append_message(out, "DecryptError", e.error.message);
            } else {
                // Any alternative added to ProtoError without its own branch fails to compile
                // here.
                static_assert(std::is_same_v<E, ContentError>);
                // The same words whatever was wrong (the detail is for tests).
                append_message(out, "ContentError", "parse_dfu_frame error");
            }
        },
        error);
}

}  // namespace stridekit::receive

// Placeholder until the frame parser lands.
#include "proto/proto_error.hpp"

namespace stridekit::proto {

void append_debug(std::string& out, const ProtoError&) { out += "ProtoError(..)"; }

}  // namespace stridekit::proto

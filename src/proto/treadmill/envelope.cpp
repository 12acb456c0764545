// Placeholder until the message model lands.
#include "proto/treadmill/msg_builder.hpp"

namespace stridekit::proto::treadmill {

void append_debug(std::string& out, const ReceivedMessage&) { out += "ReceivedMessage(..)"; }

}  // namespace stridekit::proto::treadmill

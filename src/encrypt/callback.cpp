// Placeholder until the dispatch lands.
#include "encrypt/callback.hpp"

namespace stridekit::encrypt {
namespace {
// Any payload yields a DecryptError; dispatch_discarding is inherited, so it returns the same
// error.
class PendingDispatcher final : public proto::Dispatcher {
public:
    proto::DispatchResult dispatch(std::span<const std::uint8_t>) override {
        return Err{proto::ProtoError{proto::DecryptError{{"dispatch not built yet"}}}};
    }
};
}  // namespace

void set_delivery_sink(DeliverySink*) noexcept {}
// Returns 0 for every input.
std::uint32_t step_load_to_u32(float) noexcept { return 0; }
// Each call makes a new PendingDispatcher owned by the caller.
std::unique_ptr<proto::Dispatcher> make_payload_dispatcher() { return std::make_unique<PendingDispatcher>(); }

}  // namespace stridekit::encrypt

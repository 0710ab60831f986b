/*
 * Default DialPacket: ignores the context and fails with kNoPackets.
 */
#include "wire/wire.h"

namespace sb::wire {

Task<Result<std::shared_ptr<PacketSession>>> Wire::DialPacket(Ctx ctx) {
  (void)ctx;
  co_return kNoPackets;
}

}  // namespace sb::wire

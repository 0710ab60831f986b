/*
 * Reads one attempt's receipt in three ways: Delivered is a strict yes or no, DelivEvidence and
 * FbEvidence are +1, 0 or -1 votes, and Sig names a blocking kind. Sig checks how far the attempt
 * got: first the wire, then the first byte, then how it ended.
 */
#include "brain/receipt.h"

namespace sb::brain {

std::string ToString(End e) {
  switch (e) {
    case End::RemoteFin: return "remote_fin";
    case End::LocalClose: return "local_close";
    case End::WireReset: return "wire_reset";
    case End::StallAbandon: return "stall_abandon";
    case End::Timeout: return "timeout";
  }
  return "?";
}

DstClass DstClassOf(int port) {
  if (port == 443) return DstClass::Web;
  if (port == 53) return DstClass::DNS;
  return DstClass::Other;
}

// Prints the enum's number, so Web gives "1" and DNS gives "2".
std::string ToString(DstClass c) { return std::to_string(static_cast<int>(c)); }

std::string ToString(BlockSig s) {
  switch (s) {
    case BlockSig::None: return "none";
    case BlockSig::Reset: return "reset";
    case BlockSig::Handshake: return "handshake";
    case BlockSig::Blackhole: return "blackhole";
    case BlockSig::Throttle: return "throttle";
  }
  return "?";
}

bool Receipt::Delivered() const {
  if (Stalls > 0 || !FirstByte()) return false;
  // A server-closed stream counts with only 1024 bytes down, but DelivEvidence wants 16384. A
  // RemoteFin with 2000 bytes is therefore Delivered, yet its evidence is 0.
  return (End == End::RemoteFin && Down >= 1024) || (End == End::LocalClose && Down >= 32768);
}

int Receipt::DelivEvidence() const {
  if (!FirstByte()) return 0;
  if (Stalls > 0) return -1;
  switch (End) {
    case End::RemoteFin: return Down >= 16384 ? 1 : 0;
    case End::LocalClose: return Down >= 32768 ? 1 : 0;
    case End::WireReset:
    case End::StallAbandon:
    case End::Timeout: return -1;
  }
  return 0;
}

int Receipt::FbEvidence() const {
  if (FirstByte()) return 1;
  // No answer, but the close carries no blame, so the vote is neutral.
  if (End == End::LocalClose) return 0;
  return -1;
}

BlockSig Receipt::Sig() const {
  const bool failEnd = End == End::WireReset || End == End::StallAbandon || End == End::Timeout;
  if (WireReadyMs < 0) {
    // Without a ready wire there are no bytes to judge. Only a reset or a timeout points at the
    // handshake.
    return (End == End::WireReset || End == End::Timeout) ? BlockSig::Handshake : BlockSig::None;
  }
  if (!FirstByte()) return failEnd ? BlockSig::Blackhole : BlockSig::None;
  if (End == End::WireReset) return BlockSig::Reset;
  if (End == End::StallAbandon || End == End::Timeout) return BlockSig::Throttle;
  return Stalls > 0 ? BlockSig::Throttle : BlockSig::None;
}

}  // namespace sb::brain

// What the brain hears about paths and flows: the identity of a path, the
// receipt of one attempt of a flow over a path, and how such a receipt is
// read (its ending, the kind of blocking it shows, the evidence it gives).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sb::brain {

// How an attempt ended.
enum class End : uint8_t {
  RemoteFin = 0,     // the server ended the stream
  LocalClose = 1,    // the client or the switchboard ended it without blame
  WireReset = 2,     // the wire failed
  StallAbandon = 3,  // given up while stalled or unanswered
  Timeout = 4,       // no first byte in time, or the dial timed out
};
// "remote_fin", "local_close", "wire_reset", "stall_abandon", "timeout"; "?"
// for any other value.
std::string ToString(End e);

// Destination class of a flow by its port.
enum class DstClass : uint8_t { Other = 0, Web = 1, DNS = 2 };
DstClass DstClassOf(int port);
std::string ToString(DstClass c);

// The kind of blocking a receipt shows.
enum class BlockSig : uint8_t { None = 0, Reset = 1, Handshake = 2, Blackhole = 3, Throttle = 4 };
// "none", "reset", "handshake", "blackhole", "throttle"; "?" otherwise.
std::string ToString(BlockSig s);

// What the brain knows of a path's identity (filled by the switchboard).
struct PathInfo {
  std::string ID;
  std::string SNI;    // server name
  std::string IP;     // resolved server address, or the host when unresolved
  std::string Rail;   // transport family
  std::string Group;  // catalogue label
  bool White = false; // allowed under mobile allow-listing
  std::string Net;    // "wifi", "cell", "any" or empty
  std::string Door;   // entry label
  bool NotHTTP = false;
};

// The report of one attempt of a flow over a path. Times are milliseconds;
// AtMs is wall-clock milliseconds since 1970.
struct Receipt {
  std::string Path;
  std::string Ctx;
  int64_t AtMs = 0;
  int64_t WireReadyMs = -1;  // -1: the wire session never became ready
  int64_t FirstByteMs = -1;  // -1: no byte came from the server
  int64_t AnswerMs = 0;      // dial start to first byte, only when the client sent something
  int64_t Up = 0;
  int64_t Down = 0;
  int64_t DurMs = 0;
  int64_t MaxGapMs = 0;
  int64_t BusyMs = 0;
  int64_t BusyDown = 0;
  bool GoodputNoted = false;
  int Stalls = 0;
  bool StallNoted = false;
  brain::End End = End::RemoteFin;
  int64_t DownAtFail = -1;
  std::string Dst;
  brain::DstClass DstClass = DstClass::Other;
  bool Explore = false;
  int64_t SleptMs = 0;
  bool DstRefused = false;

  bool FirstByte() const { return FirstByteMs >= 0; }
  // No stall, a first byte, and a clean end with enough data.
  bool Delivered() const;
  // +1, 0 or -1: what the receipt says about delivery.
  int DelivEvidence() const;
  // +1, 0 or -1: what the receipt says about getting an answer at all.
  int FbEvidence() const;
  BlockSig Sig() const;
  // The ms time the attempt began.
  int64_t StartMs() const { return AtMs - DurMs; }
};

}  // namespace sb::brain

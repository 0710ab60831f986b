// The switchboard's outward record: the status document that the control
// socket hands out, and receipts as JSON records. Plain values, filled under
// the switchboard's lock (Switchboard::GetStatus) and encoded outside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brain/receipt.h"

namespace sb::switchboard {

// One receipt as shown to people and to the proving step.
struct ReceiptView {
  int64_t At = 0;          // "at_ms"
  std::string Path;        // "path"
  std::string End;         // "end"
  int64_t WireMs = 0;      // "wire_ms"
  int64_t FbMs = 0;        // "first_byte_ms"
  int64_t AnsMs = 0;       // "answer_ms", left out when 0
  int64_t Up = 0;          // "up"
  int64_t Down = 0;        // "down"
  int64_t DurMs = 0;       // "dur_ms"
  int64_t GapMs = 0;       // "max_gap_ms"
  int Stalls = 0;          // "stalls"
  std::string Dst;         // "dst"
  bool Explore = false;    // "explore"
  std::string Sig;         // "sig", left out when empty ("none")
};

// A path's histograms, each cut after its last non-zero bucket; an empty
// one is left out of the JSON.
struct Volume {
  std::vector<int64_t> FlowReset, FlowStall, FlowEnded, ConnOurs, ConnFin, ConnReset, ConnDead, HsOK, HsFail,
      HsTimeout;
  bool empty() const;
};

struct PathStatus {
  std::string ID;            // "id"
  std::string Rail;          // "rail"
  std::string Exit;          // "exit", left out when empty
  std::string Server;        // "server"
  bool Leader = false;       // "leader"
  double DelivMean = 0;      // "deliv_mean"
  double FbMean = 0;         // "fb_mean"
  int64_t Receipts = 0;      // "receipts"
  int64_t Recent15m = 0;     // "recent_15m"
  int64_t P90FirstByteMs = 0;  // "p90_first_byte_ms"
  bool Cut16 = false;        // "cut16"
  bool Parked = false;       // "parked"
  std::string Tripped;       // "tripped", left out when empty
  int64_t TrippedLeftMs = 0;  // "tripped_left_ms", left out when not tripped
  int64_t Served = 0;        // "served"
  int64_t Blocked = 0;       // "blocked"
  bool Asleep = false;       // "asleep", left out when false
  int64_t UpBytes = 0;       // "up_bytes"
  int64_t DownBytes = 0;     // "down_bytes"
  int64_t GoodputBps = 0;    // "goodput_bps", left out when 0
  int64_t AnswerMs = 0;      // "answer_ms", left out when 0
  int64_t AnswerN = 0;       // "answer_n", left out when 0
  Volume Vol;                // "vol", left out when every histogram is empty
};

struct Drops {
  int64_t Sleep = 0, Blocked = 0, NetChange = 0, NetDown = 0, Dst = 0;
};

struct Status {
  std::string Version = "0.1.0-dev";  // "version"
  int64_t UptimeSec = 0;              // "uptime_sec"
  std::string Listen;                 // "listen"
  std::string Ctx;                    // "ctx"
  std::string Catalogue;              // "catalogue"
  std::string Leader;                 // "leader"
  int64_t Flows = 0, Active = 0, Retries = 0;
  int64_t Paced = 0, PacedMs = 0, PacedMax = 0;  // left out when 0
  int64_t UDP = 0, Direct = 0;
  int64_t Shed = 0;  // left out when 0
  int64_t Dropped = 0, Served = 0, Blocked = 0, Slept = 0;
  Drops DropsBy;                 // "drops"
  bool White = false;            // left out when false
  bool VKOpen = false;           // "vk_open", left out when false
  std::string Verdict;           // "zone_verdict", left out when empty
  bool CDNOpen = false;          // "cdn_open", left out when false
  std::vector<PathStatus> Paths;
  std::vector<std::string> Skipped;
  int64_t Journal = 0;               // "journal_entries"
  std::vector<ReceiptView> Recent;   // "recent_receipts"
};

ReceiptView View(const brain::Receipt& r);

// Compact JSON, keys in the order of the fields above.
std::string StatusJSON(const Status& s);
std::string ReceiptViewJSON(const ReceiptView& v);

}  // namespace sb::switchboard

// The session's published state, as the "state" request returns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sb::service {

// A proving download: "ok", "bytes", "ms", "first_byte_ms" always written;
// "path", "rail", "error" left out when empty.
struct Proof {
  bool OK = false;
  int64_t Bytes = 0;
  int64_t Ms = 0;
  int64_t FirstByteMs = 0;
  std::string Path;
  std::string Rail;
  std::string Error;
};

// "state" always; every other key left out when empty or zero.
struct State {
  std::string Name = "off";  // "state": "off", "loading", "proving", "on", "failed"
  int64_t Attempt = 0;       // "attempt"
  std::string Error;         // "error"
  std::optional<Proof> Proof_;  // "proof"
  int64_t SinceMs = 0;       // "since_ms"
  bool FromSaved = false;    // "from_saved"
  std::string Reason;        // "reason"
  std::string Detail;        // "detail"
};

std::string ProofJSON(const Proof& p);
std::string StateJSON(const State& s);

}  // namespace sb::service

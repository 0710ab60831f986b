// The switchboard's settings and their defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brain/config.h"
#include "core/log.h"
#include "core/time.h"
#include "switchboard/clock.h"

namespace sb::switchboard {

using std::chrono::milliseconds;

// The idle time-out of a flow over a path (the stream pump's), which direct
// connections share.
inline constexpr std::chrono::seconds kFlowIdle{300};

struct Config {
  std::string Listen = "127.0.0.1:1080";
  std::string Ctx = "default";
  brain::Config Brain = brain::DefaultConfig();
  std::string MemoryFile;
  milliseconds MemorySaveEvery{120000};
  std::vector<std::string> WhiteProbes;
  std::vector<std::string> ControlProbes;
  std::vector<std::string> Hosted;
  std::vector<std::string> Direct;
  bool RuDirect = false;
  std::function<bool(const std::string&)> DirectName;
  milliseconds RuDialTimeout{0};  // 0: the smaller of DialTimeout and 3 s
  milliseconds RuRetryAfter{0};   // 0: 600 s
  std::string User;
  std::string Pass;
  // When set, decides every SOCKS5 login instead of comparing with User and
  // Pass (and a login is asked for even when User is empty).
  std::function<bool(std::string_view user, std::string_view pass)> Authorize;
  std::string ProbeURL;
  std::function<bool()> Pressed;
  std::function<bool()> Tight;
  milliseconds DialTimeout{8000};
  milliseconds FirstByteTimeout{6000};
  milliseconds FirstPayloadWait{500};
  int64_t StallMs = 4000;
  size_t PreludeCap = 65536;
  int ReceiptHistory = 200;
  // Connections handled at once (listener and in process together); over it
  // a new connection is accepted and closed at once. 0 or less: no cap.
  int MaxConns = 4096;
  // No traffic either way on a direct connection for this long ends it, the
  // same idle time-out as a flow over a path.
  Duration IdleTimeout = kFlowIdle;
  LogFn Log;
  // What flows, their racing, watch and pacing read time from; null: the
  // system clock.
  std::shared_ptr<FlowClock> Clock;
};

Config DefaultConfig();

}  // namespace sb::switchboard

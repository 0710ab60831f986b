// The switchboard's settings and their defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brain/config.h"
#include "core/log.h"

namespace sb::switchboard {

using std::chrono::milliseconds;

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
  std::string ProbeURL;
  std::function<bool()> Pressed;
  std::function<bool()> Tight;
  milliseconds DialTimeout{8000};
  milliseconds FirstByteTimeout{6000};
  milliseconds FirstPayloadWait{500};
  int64_t StallMs = 4000;
  size_t PreludeCap = 65536;
  int ReceiptHistory = 200;
  LogFn Log;
};

Config DefaultConfig();

}  // namespace sb::switchboard

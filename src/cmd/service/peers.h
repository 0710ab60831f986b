// Admission of control clients: the window application installed next to the
// service in a protected folder, or an administrator. Every verdict is
// logged once per process ID while it stays the same.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "core/result.h"
#include "cmd/service/platform.h"

namespace sb::host {

enum class Verdict { kWindow, kAdministrator, kRefused };

// "the window", "an administrator", "refused".
std::string_view VerdictWord(Verdict v);

// The window when `window` is set and names the same file as the cleaned
// `image`; else an administrator when elevated; else refused.
Verdict Judge(std::string_view window, std::string_view image, bool elevated);

class Peers {
 public:
  // The table is emptied when it holds more than this many process IDs.
  static constexpr size_t kMaxSaid = 256;

  Peers(std::string window, LogFn logf) : window_(std::move(window)), logf_(std::move(logf)) {}

  // Decides, logs "pid %d: %s" when the verdict line for this process ID
  // changed, and says whether the client may be answered.
  bool Admit(const ClientId& c);

  const std::string& window() const { return window_; }
  size_t said() const;

 private:
  const std::string window_;
  const LogFn logf_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::string> said_;
};

// The trusted window path: the window program beside `own` when the folder
// passes the platform's protection check, else empty (with a log line).
std::string WindowPath(const Result<std::string>& own, const LogFn& logf);

}  // namespace sb::host

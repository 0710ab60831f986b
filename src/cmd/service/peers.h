// Admission of control clients: the window application installed next to the
// service in a protected folder, or an administrator. Every verdict is
// logged once per process ID while it stays the same; refusals are logged at
// a bounded rate, so that a flood of refused clients cannot fill the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/log.h"
#include "core/result.h"
#include "core/time.h"
#include "cmd/service/platform.h"

namespace sb::host {

enum class Verdict { kWindow, kAdministrator, kRefused };

// "the window", "an administrator", "refused".
std::string_view VerdictWord(Verdict v);

// The window when `window` is set, names the same file as the cleaned
// `image` and the client's account is a `member`; else an administrator when
// elevated; else refused.
Verdict Judge(std::string_view window, std::string_view image, bool elevated, bool member);

class Peers {
 public:
  // The table is emptied when it holds more than this many process IDs.
  static constexpr size_t kMaxSaid = 256;
  // Refusal lines: at most this many at once, and one more for every
  // kRefusalEvery that passes (ten a minute). Refusals beyond that are
  // counted, and the count is logged before the next verdict line.
  static constexpr int kRefusalBurst = 10;
  static constexpr std::chrono::seconds kRefusalEvery{6};

  using Now = std::function<TimePoint()>;

  Peers(std::string window, LogFn logf, Now now = &Clock::now)
      : window_(std::move(window)), logf_(std::move(logf)), now_(std::move(now)), refill_(now_()) {}

  // Decides, logs "pid %d: %s" when the verdict line for this process ID
  // changed, and says whether the client may be answered.
  bool Admit(const ClientId& c);
  // A client admitted earlier whose request then failed the platform's
  // check (os::kNotTheClient): logs "pid %d: refused, %v" like any refusal.
  void Refuse(const ClientId& c, const Error& why);

  const std::string& window() const { return window_; }
  size_t said() const;

 private:
  // With mu_ held: logs `line` for `pid` if it is new for that process, and
  // for a refusal only while the refusal budget lasts.
  void say(uint32_t pid, std::string line, bool refusal);

  const std::string window_;
  const LogFn logf_;
  const Now now_;
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, std::string> said_;
  int budget_ = kRefusalBurst;
  TimePoint refill_;   // when the budget last grew
  int64_t unsaid_ = 0;  // refusals not logged since the last verdict line
};

// The trusted window path: the window program beside `own` when the folder
// passes the platform's protection check, else empty (with a log line).
std::string WindowPath(const Result<std::string>& own, const LogFn& logf);

}  // namespace sb::host

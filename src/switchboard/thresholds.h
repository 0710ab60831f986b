// The numbers the flow, its watch and the meter judge a path by, in one
// place. Times are milliseconds, rates bytes per second.
#pragma once

#include <cstdint>

namespace sb::switchboard::limits {

// ---- The watch's ticks ----

// Tick period while the attempt waits for its first byte, or looks troubled.
inline constexpr int64_t kFastTickMs = 250;
// Tick period once the path answered and nothing looks wrong.
inline constexpr int64_t kSlowTickMs = 1000;

// ---- Suspension of the computer ----

// Sleep growth between two ticks that counts as one suspension; also the
// sleep over an attempt's life above which its notes to the brain are skipped.
inline constexpr int64_t kCalmSleptMs = 2000;

// ---- Fast ticking ----

// Silence inside a record that switches the watch to fast ticks.
inline constexpr int64_t kFastQuietMs = 500;
// Upload bytes waiting for an answer that make the watch tick fast...
inline constexpr int64_t kFastAskedBytes = 128;
// ...once they waited this long...
inline constexpr int64_t kFastAskedFromMs = 500;
// ...and until they waited this long.
inline constexpr int64_t kFastAskedUntilMs = 8000;

// ---- Unanswered requests ----

// Upload bytes unanswered at the end that make a closed flow a stall.
inline constexpr int64_t kUnansweredBytes = 1024;
// How long those bytes waited, at least (exclusive bound).
inline constexpr int64_t kUnansweredAfterMs = 7999;
// Upload bytes unanswered that are noted to the brain as a stall...
inline constexpr int64_t kUnansweredStallBytes = 16384;
// ...after waiting this long.
inline constexpr int64_t kUnansweredStallMs = 8000;
// Upload bytes unanswered that are noted to the brain as an unanswered ask...
inline constexpr int64_t kAskBytes = 128;
// ...after the upload was quiet this long, on a flow whose largest gap so
// far was shorter.
inline constexpr int64_t kAskQuietMs = 2000;

// ---- Held (in-record) download and the probe's verdict ----

// Time inside records needed before the held rate judges the path.
inline constexpr int64_t kHeldMs = 2000;
// Held download rate under which the path is slow.
inline constexpr int64_t kSlowBytesPerSec = 32768;
// How long a request or in-record silence waits before a lost probe condemns
// the attempt.
inline constexpr int64_t kProbeLostWaitMs = 2000;

// ---- The meter ----

// Busy download after which the attempt's goodput is noted to the brain.
inline constexpr int64_t kGoodputBytes = 262144;
// Gap between download chunks up to which the download counts as busy.
inline constexpr int64_t kBusyGapMs = 1000;
// Longest single gap (or tick) counted into busy or held time.
inline constexpr int64_t kBusyCapMs = 5000;
// The smallest answer time reported; a quicker answer is reported as 1 ms.
inline constexpr int64_t kMinAnswerMs = 2;

}  // namespace sb::switchboard::limits

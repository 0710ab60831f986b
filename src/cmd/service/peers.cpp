/*
 * Decides whether a control client gets answers and logs each decision. Judge picks the verdict;
 * Admit turns a ClientId into a verdict and a log line; Refuse logs a refusal made elsewhere. Both
 * go through say, under mu_, which logs a line only when it differs from the last one for that
 * pid. Refusals also draw on a token budget.
 */
#include "cmd/service/peers.h"

namespace sb::host {

std::string_view VerdictWord(Verdict v) {
  switch (v) {
    case Verdict::kWindow:
      return "the window";
    case Verdict::kAdministrator:
      return "an administrator";
    case Verdict::kRefused:
      break;
  }
  return "refused";
}

Verdict Judge(std::string_view window, std::string_view image, bool elevated, bool member) {
  // An empty window path means no client can be the window; only the client's image is cleaned
  // before the comparison.
  if (!window.empty() && member && os::SamePath(window, os::CleanPath(image))) return Verdict::kWindow;
  if (elevated) return Verdict::kAdministrator;
  return Verdict::kRefused;
}

bool Peers::Admit(const ClientId& c) {
  Verdict v = Verdict::kRefused;
  std::string line;
  // A client whose identity could not be read is always refused, and its error is logged instead
  // of the image.
  if (c.err) {
    line = std::string(VerdictWord(v)) + ", " + c.err.message();
  } else {
    v = Judge(window_, c.image, c.elevated, c.member);
    line = std::string(VerdictWord(v)) + ", " + c.image;
  }
  std::lock_guard lk(mu_);
  say(c.pid, std::move(line), v == Verdict::kRefused);
  return v != Verdict::kRefused;
}

void Peers::Refuse(const ClientId& c, const Error& why) {
  std::lock_guard lk(mu_);
  say(c.pid, std::string(VerdictWord(Verdict::kRefused)) + ", " + why.message(), true);
}

void Peers::say(uint32_t pid, std::string line, bool refusal) {
  auto it = said_.find(pid);
  // A repeat is skipped before the budget is touched, so it costs nothing.
  if (it != said_.end() && it->second == line) return;
  // Once the map grows past kMaxSaid it is emptied whole, so earlier lines for any pid may be
  // logged again.
  if (said_.size() > kMaxSaid) said_.clear();
  if (refusal) {
    TimePoint now = now_();
    if (now > refill_) {
      // Refill example: with 2.5 intervals elapsed, grown is 2, and refill_ moves forward by 2
      // intervals, so the half interval still counts toward the next token.
      int64_t grown = (now - refill_) / kRefusalEvery;
      if (budget_ + grown >= kRefusalBurst) {
        budget_ = kRefusalBurst;
        refill_ = now;
      } else {
        budget_ += static_cast<int>(grown);
        refill_ += grown * kRefusalEvery;
      }
    }
    if (budget_ == 0) {
      // Remembered all the same: the same refusal of this process stays quiet.
      said_[pid] = std::move(line);
      ++unsaid_;
      return;
    }
    --budget_;
  }
  if (unsaid_ > 0) {
    logf_("%d refused clients were not logged", unsaid_);
    unsaid_ = 0;
  }
  // Logged under the lock so that a process's verdicts appear in the order taken.
  logf_("pid %d: %s", pid, line);
  said_[pid] = std::move(line);
}

size_t Peers::said() const {
  std::lock_guard lk(mu_);
  return said_.size();
}

// Any failed check returns an empty path, which Judge then treats as no window, so only elevated
// clients are admitted.
std::string WindowPath(const Result<std::string>& own, const LogFn& logf) {
  if (!own) {
    logf("own path: %v: only administrators get answers", own.error());
    return {};
  }
  std::string dir = os::DirOf(*own);
  if (Error why = os::CheckProtectedDir(dir)) {
    logf("installed in %s, %v: only administrators get answers", dir, why);
    return {};
  }
  if (Error why = os::CheckWindowAccounts()) {
    logf("%v: only administrators get answers", why);
    return {};
  }
  return os::JoinPath(dir, os::kWindowProgram);
}

}  // namespace sb::host

// What the host needs of the service session: answer a request line, resume
// at start, close at stop. The real session lives in src/service.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/notifier.h"
#include "core/runtime.h"

namespace sb::host {

class Session {
 public:
  virtual ~Session() = default;
  // One request line (line feed included) in, one reply (no line feed) out.
  // Thread-safe: several connections call it at once.
  virtual Task<std::string> Handle(std::string line) = 0;
  // Reconnects when the preferences ask for it.
  virtual void Resume() = 0;
  // Returns when the session's run has ended; `shutdown` is true when the
  // system is going down.
  virtual void Close(bool shutdown) = 0;
};

// The service session with this platform's hooks, its tasks on `ex`. The
// provider file is read here; one that does not read is logged and the
// session goes on without it.
std::shared_ptr<Session> NewServiceSession(const std::string& dir, LogFn logf, const Executor& ex);

// Undoes what the last run left in the system. "No such file or directory"
// means there was nothing to undo. Placeholder until system integration lands.
Error Off();

}  // namespace sb::host

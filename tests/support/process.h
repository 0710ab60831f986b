// Test support: real peer programs started by a test and stopped with it,
// free loopback ports, and waiting until a port answers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sb::testing {

// A child process, killed (SIGTERM, then SIGKILL) and reaped on destruction.
class Child {
 public:
  // Starts argv[0] (searched in PATH) with its standard output and error sent
  // to `logPath` (or /dev/null when empty).
  explicit Child(std::vector<std::string> argv, std::string logPath = {});
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  bool running();
  void kill(int sig);
  // Stops the process and waits for it; returns its wait status.
  int stop();

 private:
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Until something accepts on 127.0.0.1:port, or `limit` passes.
bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when a program of that name is on the PATH.
bool HaveProgram(const std::string& name);

}  // namespace sb::testing

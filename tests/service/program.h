// Running our own executables from tests: with extra environment variables,
// captured output, and a bound on how long they may take.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace sb::host::testing {

using Env = std::map<std::string, std::string>;

struct Ran {
  int exitCode = -1;  // -1: killed by a signal or timed out
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a full path) to the end, at most `limit`.
Ran RunProgram(const std::vector<std::string>& argv, const Env& env = {},
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// A process left running; SIGKILLed and reaped on destruction if still there.
class Started {
 public:
  Started(const std::vector<std::string>& argv, const Env& env, const std::string& outputPath);
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started();

  pid_t pid() const { return pid_; }
  // Sends `sig` and waits up to `limit`; the exit code, or -1.
  int stop(int sig, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits up to `limit` for the process to end by itself; exit code, -1 if
  // killed by a signal, -2 if still running.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace sb::host::testing

// A service session over fake hooks: scripted catalogue fetches, proofs,
// sleeps and timers, and a clock the test sets. The switchboards are real.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "service/session.h"

namespace sb::service::testing {

// A catalogue in the native JSON form with Shadowsocks paths to 127.0.0.1.
std::string CatalogueDoc(const std::vector<std::pair<std::string, int>>& paths,
                         const std::vector<std::string>& probes = {}, const std::string& title = "Test",
                         const std::string& rail = "");

// A folder of its own, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFn fn();
  bool has(const std::string& prefix);
  std::vector<std::string> all();
};

// Polls `pred` every 5 ms for at most `limit`.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

class SessionFixture : public ::testing::Test {
 protected:
  SessionFixture();
  ~SessionFixture() override;

  // Creates the session (after the test has prepared the folder and fakes).
  void Start(ProviderSettings settings = {});
  std::string Ask(const std::string& line);
  std::string StateText();
  bool WaitState(const std::string& json, std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool WaitStateName(const std::string& name);

  // Fakes.
  void Answer(const std::string& source, const std::string& body,
              std::optional<catalogue::Provider> provider = std::nullopt);
  void Refuse(const std::string& source, const std::string& message);
  // Fires the newest pending After timer.
  bool FireTimer();
  size_t TimersSet();

  Runtime rt{2};
  TempDir dir;
  LogLines log;
  std::shared_ptr<Session> s;
  Hooks hooks;

  std::mutex mu;
  std::map<std::string, Result<catalogue::Fetched>> answers;
  std::vector<std::string> events;          // "fetch", "prove", "proved"
  std::vector<std::string> statesAtProve;   // the state when each proof began
  std::vector<Duration> sleeps;
  std::vector<Duration> afters;
  std::vector<std::function<void()>> fires;
  std::deque<Proof> proofs;                 // then OK proofs
  bool holdProofs = false;                  // a proof waits until its run ends
  bool sleepsPassTime = false;              // a sleep moves `now` on by its duration
  size_t holdSleepsFrom = SIZE_MAX;         // sleeps from this one on wait until their context ends
  std::atomic<int64_t> now{1'700'000'000'000};
};

// Opens a SOCKS5 session with `user` and `pass` through the listener at
// "ip:port" to host:port: "connected", "refused" when nothing listens, or the
// error's message.
std::string SocksThrough(Runtime& rt, const std::string& addr, const std::string& user, const std::string& pass,
                         const std::string& host, int port);

}  // namespace sb::service::testing

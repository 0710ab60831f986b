// The service's one session: the user's wish to be connected turned into a
// running switchboard, kept running and refreshed. Every request of the
// control socket ends in Handle; every outside effect passes through Hooks,
// so that the whole life cycle runs in tests without the real system.
//
// Locks: mu_ guards the published state, the preferences, the pending
// import, the current run and `live`; it is held only for short copies and
// preference writes, never across a wait and never while a Live's swap lock
// is taken. A Live's swap lock comes before its own mu.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "catalogue/catalogue.h"
#include "catalogue/fetch.h"
#include "core/conn.h"
#include "core/context.h"
#include "core/log.h"
#include "core/notifier.h"
#include "core/result.h"
#include "service/fetched.h"
#include "service/prefs.h"
#include "service/source.h"
#include "service/state.h"
#include "switchboard/switchboard.h"

namespace sb::service {

inline constexpr const char* kVersion = "1.0.29";

// What the system layer gives back from Up: taken down with Down on the way
// out of the run. The two capabilities are optional.
class System {
 public:
  virtual ~System() = default;
  virtual void Down() = 0;
  // Adds server addresses to those routed past the tunnel.
  std::function<void(const std::vector<std::string>& servers)> KeepNodes;
  // Watches the network until the context ends, calling back with the new
  // network's name on every change.
  std::function<Task<void>(Ctx, std::function<void(std::string)>)> Follow;
};
using SystemPtr = std::shared_ptr<System>;

// Hands one connection to the switchboard current at that moment; runs in
// the calling task, which must be on a strand.
using ConnHandler = std::function<Task<void>(Ctx, ConnPtr)>;

using ProveFn = std::function<Task<Proof>(Ctx, std::shared_ptr<switchboard::Switchboard>, std::string user,
                                          std::string pass, std::string probe)>;

struct Hooks {
  // source address → body and provider record (required).
  std::function<Task<Result<catalogue::Fetched>>(Ctx, std::string)> Fetch;
  // Brings the system up for the given server addresses.
  std::function<Result<SystemPtr>(const std::vector<std::string>& servers, LogFn)> Up;
  // Starts the packet engine; returns once it runs.
  std::function<Task<Error>(Ctx, SystemPtr, ConnHandler, std::string user, std::string pass, LogFn)> Serve;
  // Default: the session's own proving download.
  ProveFn Prove;
  // True when the whole time passed, false when the context ended first.
  // Default: a timer raced against the context.
  std::function<Task<bool>(Ctx, Duration)> Sleep;
  // Calls `fire` once after the duration unless the returned handle was
  // dropped first. Default: the process's alarm clock.
  std::function<std::shared_ptr<void>(Duration, std::function<void()> fire)> After;
  // The signed door list; empty: no doors.
  DoorsFn Doors;
  // Wall-clock milliseconds since 1970; default: the system clock.
  std::function<int64_t()> NowMs;
  // Builds the switchboards' wires; empty: the real factory.
  switchboard::WireFactory Wires;
};

struct Live;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Reads the preferences from `dir`. The session's tasks run on `ex`.
  static std::shared_ptr<Session> New(std::string dir, Hooks hooks, LogFn logf, boost::asio::any_io_executor ex,
                                      ProviderSettings settings = {});
  ~Session();

  // One request line in, one reply out (no line feed).
  Task<std::string> Handle(std::string line);
  void Resume();
  void Connect();
  void Disconnect();
  // Ends the current run and waits (blocking) until it has torn down.
  void Close(bool shutdown);
  State CurrentState();
  Prefs CurrentPrefs();

  // The progress counters of the proving download.
  int64_t proofRead() const { return proofRead_.load(); }
  int64_t proofSize() const { return proofSize_.load(); }

  // The session's own proving download (the Prove hook's default).
  Task<Proof> prove(Ctx ctx, std::shared_ptr<switchboard::Switchboard> sb, std::string user, std::string pass,
                    std::string probe);

  // The switchboard the run is serving now (tests), or null.
  std::shared_ptr<switchboard::Switchboard> currentSwitchboard();
  // The proxy listener's address while a proxy-mode run is on, else empty.
  std::string proxyAddr();

 private:
  struct Done;

  Session(std::string dir, Hooks hooks, LogFn logf, boost::asio::any_io_executor ex, ProviderSettings settings);

  // Commands.
  Task<std::string> handle(std::string line);
  Task<std::string> importSource(std::string input);
  bool save(const std::string& source);
  std::vector<std::string> setDirect(const std::string& input);
  void setAutostart(bool on);
  std::string setMode(const std::string& mode, const std::string& listen, const std::string& user,
                      const std::string& pass);
  std::string refreshNow();
  std::string statusText();

  // The run.
  static Task<void> runTask(std::shared_ptr<Session> self, Ctx ctx, std::shared_ptr<Done> prev,
                            std::shared_ptr<Done> done);
  Task<void> run(Ctx ctx);
  Task<Result<FetchedCatalogue>> fetchOne(Ctx ctx, std::string source);
  Task<Result<FetchedCatalogue>> fetch(Ctx ctx, std::string source);
  void remember(Ctx ctx, const std::string& source, const FetchedCatalogue& f);
  void publish(const Ctx& ctx, State st);
  void fail(const Ctx& ctx, const std::string& reason, const std::string& detail);
  void writePrefsLocked();
  Result<switchboard::Config> config(const catalogue::Catalogue& cat, const std::string& direct, const Live& live,
                                     const std::string& network);
  Result<std::shared_ptr<switchboard::Switchboard>> newSwitchboard(const catalogue::Catalogue& cat,
                                                                   switchboard::Config cfg);
  std::string probeAddress(const catalogue::Catalogue& cat) const;
  Duration interval(const std::optional<catalogue::Provider>& p, bool fromSaved) const;
  void networkChanged(const std::shared_ptr<Live>& live, const std::string& name);

  // Refresh and swap.
  Task<void> refresh(Ctx ctx, std::shared_ptr<Live> live, std::string source, Duration first);
  std::pair<bool, Error> reload(const Ctx& ctx, Live& live, const catalogue::Catalogue& cat,
                                const std::string& direct);
  Error replace(const Ctx& ctx, Live& live, const catalogue::Catalogue& cat, const std::string& direct);
  static Task<void> drain(std::shared_ptr<switchboard::Switchboard> old, Ctx life,
                          std::function<Task<bool>(Ctx, Duration)> sleep, std::function<int64_t()> nowMs);

  Task<bool> sleep(Ctx ctx, Duration d);
  Task<Proof> proveOver(Ctx ctx, std::shared_ptr<switchboard::Switchboard> sb, std::string user, std::string pass,
                        std::string probe);
  int64_t nowMs() const;

  const std::string dir_;
  Hooks hooks_;
  LogFn logf_;
  boost::asio::any_io_executor ex_;
  ProviderSettings settings_;

  std::mutex mu_;
  State state_;
  Prefs prefs_;
  std::optional<FetchedCatalogue> imported_;
  Ctx cancel_;
  std::shared_ptr<Done> done_;
  std::shared_ptr<Live> live_;
  bool closed_ = false;

  std::atomic<int64_t> proofRead_{0};
  std::atomic<int64_t> proofSize_{0};

  // Wakes the refresh loop: network nudges (netKick_, at most one pending),
  // the user's "refresh now", the refresh timer and the end of the run.
  std::atomic<bool> netKick_{false};
  std::atomic<bool> refreshKick_{false};
  Notifier wake_;
};

// Same paths: the two catalogues' entries compared as sorted keys of id,
// link and labels; order and every other field do not matter.
bool SamePaths(const catalogue::Catalogue& a, const catalogue::Catalogue& b);

// The server addresses of a catalogue's paths, each once.
std::vector<std::string> NodeAddrs(const catalogue::Catalogue& cat);

// 26 characters of the base32 alphabet, each from one random byte.
std::string RandomCredential();

}  // namespace sb::service

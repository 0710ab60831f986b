// Every direct TCP connection from a wire to its server: one set of socket
// settings, a cache of the address each server name last resolved to (the
// environment's), and a record tracker around the result.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/conn.h"
#include "core/context.h"
#include "core/result.h"
#include "wire/env.h"

namespace sb::wire {

// Server name → the address it last resolved to, kept for 300 s.
class AddrCache {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::seconds kLifetime{300};

  explicit AddrCache(WallClock clock = [] { return std::chrono::system_clock::now(); })
      : clock_(std::move(clock)) {}

  // The cached address, or empty when none or expired (an expired entry is dropped).
  std::string get(const std::string& name);
  // Stores the address; an entry that already holds it keeps its time.
  void put(const std::string& name, const std::string& ip);
  // Deletes the entry only if it still holds `ip`.
  void drop(const std::string& name, const std::string& ip);
  void clear();

 private:
  struct Kept {
    std::string ip;
    std::chrono::system_clock::time_point at;
  };
  WallClock clock_;
  std::mutex mu_;
  std::map<std::string, Kept> table_;
};

// Resolves a name to IP address texts, in the order to try them.
using LookupFn = std::function<Result<std::vector<std::string>>(const std::string& name)>;

struct DialSettings {
  // The budget of one dial: the connect by name, all of its addresses
  // together. A failed cached address does not eat into it.
  Duration connectTimeout = std::chrono::seconds(16);
  Duration cachedTryTimeout = std::chrono::seconds(3);
  // When a name has several addresses, the next one is tried this long after
  // the previous attempt started (at once when it failed), families
  // alternating, the earlier attempts still running (RFC 8305).
  Duration attemptDelay = std::chrono::milliseconds(250);
  int keepAliveSeconds = 45;
  // Run on every socket before it connects (Env::dialControl); empty: none.
  DialControl control;
  // Replaces the system resolver (tests).
  LookupFn lookup;
};

// "host:port", with an IPv6 literal in brackets.
std::string JoinHostPort(const std::string& host, int port);

// Connects to host:port under `ctx`; the result is always a RecordConn. The
// socket lives on the calling coroutine's executor and is close-on-exec.
// A name is tried at its cached address first (cachedTryTimeout); failing
// that, or without one, it is resolved and its addresses are raced as
// DialSettings says, the first to connect winning. The cache and the socket
// hook are the environment's.
Task<Result<ConnPtr>> dialTCP(Ctx ctx, std::string host, int port, Env env);
// The same with an explicit cache and settings (the hook is settings.control).
Task<Result<ConnPtr>> dialTCPWith(Ctx ctx, std::string host, int port, AddrCache& cache,
                                  const DialSettings& settings);

}  // namespace sb::wire

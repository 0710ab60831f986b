// Resumable TLS 1.3 sessions, one least-recently-used cache of 256 entries
// for the whole process, keyed by server name. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "wire/tls/bytes.h"

namespace sb::wire::tls {

struct Session {
  uint16_t suite = 0;
  Bytes ticket;
  Bytes psk;  // resumption PSK derived from the ticket nonce
  uint32_t ageAdd = 0;
  uint32_t lifetimeSec = 0;
  std::chrono::system_clock::time_point received;
  std::string alpn;
};

class SessionCache {
 public:
  explicit SessionCache(size_t capacity = 256) : cap_(capacity) {}

  // The process-wide cache every ordinary TLS handshake shares.
  static std::shared_ptr<SessionCache> Shared();

  void Put(const std::string& key, Session s);
  // The session if one is held and not expired; it stays in the cache (the
  // server may hand out several tickets; the newest wins).
  std::optional<Session> Get(const std::string& key);
  void Remove(const std::string& key);
  size_t Size() const;

 private:
  using Entry = std::pair<std::string, Session>;
  size_t cap_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // front = most recent
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace sb::wire::tls

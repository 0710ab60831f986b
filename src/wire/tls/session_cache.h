// Resumable TLS 1.3 sessions, one least-recently-used cache of 256 entries
// for the whole process. Safe from any thread.
//
// A ticket stands for the server check of the handshake that issued it: a
// resumed handshake sees no certificate. So the key is not the server name
// alone but the name, the address the ticket came from and how that server
// was checked (see Engine's SessionKey); a ticket is never offered to another
// address or under a stricter check than the one it was issued under.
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
#include "wire/tls/crypto.h"

namespace sb::wire::tls {

struct Session {
  uint16_t suite = 0;
  Bytes ticket;
  Secret psk;  // resumption PSK derived from the ticket nonce
  uint32_t ageAdd = 0;
  uint32_t lifetimeSec = 0;
  std::chrono::system_clock::time_point received;
  std::string alpn;
  // The trust store the issuing handshake checked the server against, when
  // it was not the system's: a ticket is offered only while that very store
  // is the one in use (its address in the key could be reused).
  std::weak_ptr<const void> roots;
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

/*
 * Keeps sessions in a list ordered by use, newest at the front, with a map from each key to its
 * list position; every operation holds the one mutex.
 */
#include "wire/tls/session_cache.h"

namespace sb::wire::tls {

std::shared_ptr<SessionCache> SessionCache::Shared() {
  static auto c = std::make_shared<SessionCache>(256);
  return c;
}

void SessionCache::Put(const std::string& key, Session s) {
  std::lock_guard lk(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.emplace_front(key, std::move(s));
  index_[key] = lru_.begin();
  // Only a new key can grow the list, and eviction drops entries from the back, the least recently
  // used.
  while (lru_.size() > cap_) {
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
}

std::optional<Session> SessionCache::Get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  auto& s = it->second->second;
  // A session past its lifetime is erased when it is looked up, and it is never returned.
  if (std::chrono::system_clock::now() > s.received + std::chrono::seconds(s.lifetimeSec)) {
    lru_.erase(it->second);
    index_.erase(it);
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, it->second);
  return s;
}

void SessionCache::Remove(const std::string& key) {
  std::lock_guard lk(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.erase(it->second);
    index_.erase(it);
  }
}

size_t SessionCache::Size() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

}  // namespace sb::wire::tls

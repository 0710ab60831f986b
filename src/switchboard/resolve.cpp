/*
 * Turns host names into numeric addresses. Literal addresses come back canonical without a lookup.
 * Other names go to getaddrinfo on a detached thread, which the caller waits for only up to a
 * limit. A failure or time-out gives the host back unchanged. resolveIPs resolves distinct hosts
 * on parallel threads and joins them all.
 */
#include "switchboard/resolve.h"

#include "switchboard/direct/host.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace sb::switchboard {

namespace {

// getaddrinfo has no time-out: it runs on a detached thread and the caller
// stops waiting after `limit`.
std::string SystemResolve(const std::string& host, std::chrono::milliseconds limit) {
  if (auto ip = canonicalIP(host)) return *ip;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string answer;
  };
  auto sh = std::make_shared<Shared>();
  // The thread holds sh, so an answer that arrives after the caller gave up still writes to live
  // state.
  std::thread([sh, host] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string answer;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
      char buf[64];
      // Only the first result is used, as numeric text.
      if (getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) answer = buf;
      freeaddrinfo(res);
    }
    std::lock_guard lk(sh->mu);
    sh->answer = answer;
    sh->done = true;
    sh->cv.notify_all();
  }).detach();
  std::unique_lock lk(sh->mu);
  sh->cv.wait_for(lk, limit, [&] { return sh->done; });
  return sh->answer.empty() ? host : sh->answer;
}

}  // namespace

// This hook can be replaced; resolveIPs calls it for each name.
std::function<std::string(const std::string&, std::chrono::milliseconds)> resolveIP = SystemResolve;

std::map<std::string, std::string> resolveIPs(const std::vector<std::string>& hosts, std::chrono::milliseconds limit) {
  std::map<std::string, std::string> out;
  std::mutex mu;
  std::vector<std::thread> workers;
  std::set<std::string> seen;
  for (const auto& h : hosts) {
    if (!seen.insert(h).second) continue;
    if (auto ip = canonicalIP(h)) {
      out[h] = *ip;
      continue;
    }
    // out and mu are captured by reference; the join below keeps them alive for every worker.
    workers.emplace_back([&, h] {
      std::string a = resolveIP(h, limit);
      std::lock_guard lk(mu);
      // A resolver that returns empty maps the host to itself.
      out[h] = a.empty() ? h : a;
    });
  }
  for (auto& w : workers) w.join();
  return out;
}

}  // namespace sb::switchboard

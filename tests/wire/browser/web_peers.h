// Web servers for the browser transport and catalogue fetch tests, started
// on loopback by the test: nginx with a site made up by the test (its
// certificate from a throw-away CA), and a small server that answers part
// of a response and then holds the connection open.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace sb::wire::browser::testing {

// nginx with `ports` listening ports. `servers` gets a Site and returns the
// text of the server blocks; Site::port(i), root(), cert() and key() may be
// used in it. The CA the certificates chain to is caPath().
class NginxSite {
 public:
  struct Site {
    std::vector<int> ports;
    std::string dir;
    int port(size_t i) const { return ports.at(i); }
    std::string root() const { return dir + "/www"; }
    std::string cert() const;
    std::string key() const;
  };
  NginxSite(size_t ports, const std::function<std::string(const Site&)>& servers);
  ~NginxSite();
  int port(size_t i) const { return site_.port(i); }
  std::string root() const { return site_.root(); }
  // Writes a file below the site's root.
  void put(const std::string& path, const std::string& content) const;
  static std::string caPath();
  // False (and a skip) when nginx is not installed.
  static bool Available();

 private:
  Site site_;
  std::unique_ptr<sb::testing::Child> proc_;
};

// Accepts connections on 127.0.0.1; to each it writes `answer` once the
// request head has arrived, then keeps the connection open without another
// byte until the client closes it (or 30 s pass).
class StallServer {
 public:
  explicit StallServer(std::string answer);
  ~StallServer();
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

}  // namespace sb::wire::browser::testing

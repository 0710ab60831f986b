// Web servers for the browser transport and catalogue fetch tests, started
// on loopback by the test: nginx with a site made up by the test (its
// certificate from a throw-away CA), a small server that answers part of a
// response and then holds the connection open, and a relay in front of a
// server that counts the connections clients open and close.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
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
  // The request heads received so far, in order of arrival.
  std::vector<std::string> heads();
  // Waits (10 s at most) until clients have closed `n` connections.
  bool waitClientClosed(int n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> heads_;
  int clientClosed_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// Forwards every connection accepted on 127.0.0.1 to 127.0.0.1:target and
// counts the connections accepted and those the client ended (closed its
// side, or reset it).
class Relay {
 public:
  explicit Relay(int target);
  ~Relay();
  int port() const { return port_; }
  int accepted();
  // Waits (10 s at most) until clients have ended `n` connections.
  bool waitClientClosed(int n);
  int clientClosed();

 private:
  void serve(int client);

  int fd_ = -1;
  int port_ = 0;
  int target_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int accepted_ = 0;
  int clientClosed_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

}  // namespace sb::wire::browser::testing

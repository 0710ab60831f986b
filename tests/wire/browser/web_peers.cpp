/*
 * Runs the loopback peers the browser transport tests talk to. NginxSite writes a config into a
 * fresh temporary directory, starts nginx in the foreground as a child and waits until every
 * chosen port accepts. StallServer and Relay each bind an ephemeral loopback port and run an
 * accept thread that polls in 100 ms steps so it notices stop_. Each accepted connection gets a
 * thread of its own. Counters shared with the test are kept under mu_, and cv_ wakes
 * waitClientClosed. Each destructor sets stop_, joins the accept thread before the connection
 * threads, and only then closes the listening socket.
 */
#include "web_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "peers.h"

namespace sb::wire::browser::testing {

namespace fs = std::filesystem;
using sb::wire::tls::testing::TestPKI;

// Every Site uses the same EC certificate and key from the shared test PKI.
std::string NginxSite::Site::cert() const { return TestPKI::Get().path("ec.pem"); }
std::string NginxSite::Site::key() const { return TestPKI::Get().path("ec.key"); }
std::string NginxSite::caPath() { return TestPKI::Get().path("ca.pem"); }
bool NginxSite::Available() { return sb::testing::HaveProgram("nginx"); }

NginxSite::NginxSite(size_t ports, const std::function<std::string(const Site&)>& servers) {
  // mkdtemp fills in the Xs in place, so tmpl then holds the created directory's name.
  char tmpl[] = "/tmp/sb-browser-site-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  site_.dir = tmpl;
  // nginx's workers run as another user: they must be able to read the site.
  fs::permissions(site_.dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(site_.root());
  for (size_t i = 0; i < ports; ++i) site_.ports.push_back(sb::testing::FreePort());
  const std::string& d = site_.dir;
  // The pid file, error log and all temp paths sit inside the directory, and -p makes it nginx's
  // prefix.
  std::ofstream conf(d + "/nginx.conf");
  conf << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n access_log off;\n client_body_temp_path " << d << "/body;\n proxy_temp_path " << d
       << "/proxy;\n fastcgi_temp_path " << d << "/fcgi;\n uwsgi_temp_path " << d << "/uwsgi;\n scgi_temp_path "
       << d << "/scgi;\n default_type application/octet-stream;\n"
       << servers(site_) << "}\n";
  conf.close();
  // "daemon off;" keeps nginx in the foreground as the Child itself; its output goes to
  // stdout.log.
  proc_ = std::make_unique<sb::testing::Child>(
      std::vector<std::string>{"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log", "-g",
                               "daemon off;"},
      d + "/stdout.log");
  // Throws if any port never accepts. The error log in the directory holds nginx's reason.
  for (int p : site_.ports) {
    if (!sb::testing::WaitForPort(p)) throw std::runtime_error("nginx did not start; see " + d + "/error.log");
  }
}

NginxSite::~NginxSite() {
  // The child is released before the directory is removed. The error_code overload of remove_all
  // reports failures instead of throwing, so the destructor cannot throw.
  proc_.reset();
  std::error_code ec;
  fs::remove_all(site_.dir, ec);
}

// The path is taken relative to the root, and missing parent directories are created. Binary mode
// writes the content byte for byte.
void NginxSite::put(const std::string& path, const std::string& content) const {
  fs::path p = fs::path(root()) / path;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

StallServer::StallServer(std::string answer) {
  // Binding with port 0 lets the kernel choose the port; getsockname then reads it back.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, answer] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms timeout bounds how long the destructor waits for this loop to see stop_.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      // Only the accept thread appends to conns_. The destructor joins that thread before walking
      // the vector.
      conns_.emplace_back([this, c, answer] {
        std::string got;
        char buf[4096];
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool answered = false;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
          pollfd q{c, POLLIN, 0};
          if (poll(&q, 1, 100) <= 0) continue;
          ssize_t n = read(c, buf, sizeof buf);
          // A read error counts as a close just like EOF does.
          if (n <= 0) {  // the client closed: done
            std::lock_guard lk(mu_);
            ++clientClosed_;
            cv_.notify_all();
            break;
          }
          got.append(buf, size_t(n));
          // The head is everything up to and including the first blank line. It is recorded and
          // answered once; later bytes are read and kept but get no reply.
          if (auto end = got.find("\r\n\r\n"); !answered && end != std::string::npos) {
            answered = true;
            {
              std::lock_guard lk(mu_);
              heads_.push_back(got.substr(0, end + 4));
            }
            // An empty answer writes nothing. A failed write ends the connection without counting
            // a client close.
            if (!answer.empty() && write(c, answer.data(), answer.size()) < 0) break;
          }
        }
        close(c);
      });
    }
  });
}

// Joining thread_ first guarantees conns_ no longer grows while its threads are joined.
StallServer::~StallServer() {
  stop_ = true;
  thread_.join();
  for (auto& t : conns_) t.join();
  close(fd_);
}

std::vector<std::string> StallServer::heads() {
  std::lock_guard lk(mu_);
  return heads_;
}

// Returns false if the count is still short of n after 10 s.
bool StallServer::waitClientClosed(int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return clientClosed_ >= n; });
}

namespace {

// Same setup as StallServer's listener; the kernel-chosen port is returned through port.
int ListenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

Relay::Relay(int target) : target_(target) {
  fd_ = ListenLoopback(port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      {
        std::lock_guard lk(mu_);
        // Unlike StallServer's counter, accepted_ is a plain int, read under mu_ by accepted().
        ++accepted_;
      }
      conns_.emplace_back([this, c] { serve(c); });
    }
  });
}

// If the target refuses, both sockets are closed and the connection counts as accepted but never
// as ended by the client.
void Relay::serve(int client) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(target_));
  if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(server);
    close(client);
    return;
  }
  // Both directions in one loop; a side that cannot take more bytes just
  // stops being read from until it can. Bounded by 30 s.
  std::string toServer, toClient;
  bool serverEnded = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[16384];
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    // At most one chunk is buffered per direction: a side is read only when the other direction's
    // buffer is empty, and watched for writing only when bytes wait for it. The server stops being
    // read once it has ended.
    pollfd q[2] = {{client, static_cast<short>((toServer.empty() ? POLLIN : 0) | (toClient.empty() ? 0 : POLLOUT)), 0},
                   {server, static_cast<short>((toClient.empty() && !serverEnded ? POLLIN : 0) |
                                               (toServer.empty() ? 0 : POLLOUT)),
                    0}};
    if (poll(q, 2, 100) <= 0) continue;
    // POLLERR and POLLHUP also lead to a read, so a reset surfaces as n <= 0 and counts as the
    // client ending the connection. Bytes still pending for the client are dropped.
    if (q[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = read(client, buf, sizeof buf);
      if (n <= 0) {
        std::lock_guard lk(mu_);
        ++clientClosed_;
        cv_.notify_all();
        break;
      }
      toServer.append(buf, size_t(n));
    }
    if (q[1].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = read(server, buf, sizeof buf);
      if (n <= 0) {
        // When the server ends with nothing pending, the client's write side is shut right away,
        // so the client sees EOF. Otherwise the shutdown waits until the buffer drains.
        serverEnded = true;
        if (toClient.empty()) shutdown(client, SHUT_WR);
      } else {
        toClient.append(buf, size_t(n));
      }
    }
    if (!toClient.empty() && (q[0].revents & POLLOUT)) {
      // MSG_DONTWAIT allows partial sends, so only the sent prefix is erased. MSG_NOSIGNAL keeps a
      // closed peer from raising SIGPIPE.
      ssize_t n = send(client, toClient.data(), toClient.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) toClient.erase(0, size_t(n));
      if (toClient.empty() && serverEnded) shutdown(client, SHUT_WR);
    }
    if (!toServer.empty() && (q[1].revents & POLLOUT)) {
      ssize_t n = send(server, toServer.data(), toServer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) toServer.erase(0, size_t(n));
    }
  }
  close(server);
  close(client);
}

// Same order as StallServer: stop, join the accept thread, join the connection threads, then
// close.
Relay::~Relay() {
  stop_ = true;
  thread_.join();
  for (auto& t : conns_) t.join();
  close(fd_);
}

int Relay::accepted() {
  std::lock_guard lk(mu_);
  return accepted_;
}

int Relay::clientClosed() {
  std::lock_guard lk(mu_);
  return clientClosed_;
}

bool Relay::waitClientClosed(int n) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return clientClosed_ >= n; });
}

}  // namespace sb::wire::browser::testing

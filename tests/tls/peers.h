// Real TLS servers for the tests, started on loopback: openssl s_server and
// nginx, with a throw-away CA and server certificates made by the openssl tool.
#pragma once

#include <sys/types.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace sb::wire::tls::testing {

// A temporary folder with a CA and leaf certificates for "localhost" and
// 127.0.0.1: ec.pem/ec.key (P-256), rsa.pem/rsa.key, ed.pem/ed.key, ca.pem.
class TestPKI {
 public:
  static const TestPKI& Get();
  std::string dir;
  std::string path(const std::string& f) const { return dir + "/" + f; }
};

// A child process started with its stdout piped; killed (by its pid) when destroyed.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& cwd = "", bool withStdin = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Reads stdout lines until one contains `marker` (bounded by `seconds`); returns it.
  std::string waitLine(const std::string& marker, int seconds = 10);
  pid_t pid() const { return pid_; }
  // Writes to the child's stdin (when started withStdin).
  void send(const std::string& s);
  // Keeps reading (and dropping) stdout so the child never blocks on a full pipe.
  void drain();

 private:
  std::thread drainer_;
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
};

// openssl s_server -www on 127.0.0.1 with extra arguments; port() once ready.
class OpenSSLServer {
 public:
  explicit OpenSSLServer(std::vector<std::string> extra, const std::string& cert = "ec");
  int port() const { return port_; }

 private:
  Process* p_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// nginx serving one static page over TLS 1.3 with HTTP/2 on 127.0.0.1.
class NginxServer {
 public:
  NginxServer();
  int port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

int FreePort();
// Waits (bounded) until a TCP connect to 127.0.0.1:port succeeds.
bool WaitListening(int port, int seconds = 10);
bool HaveProgram(const std::string& name);

}  // namespace sb::wire::tls::testing

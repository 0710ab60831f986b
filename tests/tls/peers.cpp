/*
 * Test helpers that run external TLS peers. A certificate authority with EC, RSA and Ed25519
 * leaves is made once per process with the openssl command line. Process forks a child with stdout
 * on a pipe, and the server types start openssl s_server or nginx on loopback. Startup output is
 * read through waitLine first, then drain hands the pipe to a thread that discards output so the
 * child never blocks on a full pipe. Failed setup throws.
 */
#include "peers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace sb::wire::tls::testing {

namespace {
// Runs a shell command with all output discarded and throws on a nonzero status.
void Run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}
}  // namespace

const TestPKI& TestPKI::Get() {
  static TestPKI pki = [] {
    TestPKI p;
    char tmpl[] = "/tmp/sb-tls-pki-XXXXXX";
    p.dir = mkdtemp(tmpl);
    std::string d = p.dir;
    Run("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
        "-out ca.pem -days 3 -subj /CN=Solbrent-Test-CA");
    auto leaf = [&](const std::string& name, const std::string& keyArgs) {
      Run("cd " + d + " && openssl req -newkey " + keyArgs + " -nodes -keyout " + name + ".key -out " + name +
          ".csr -subj /CN=localhost");
      Run("cd " + d + " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > " +
          name + ".ext && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 "
          "-extfile " + name + ".ext -out " + name + ".pem");
    };
    leaf("ec", "ec -pkeyopt ec_paramgen_curve:P-256");
    leaf("rsa", "rsa:2048");
    leaf("ed", "ed25519");
    return p;
  }();
  return pki;
}

// In the child, stdout goes to the pipe, stdin to the second pipe or /dev/null, and stderr to
// /dev/null. The child exits with 127 if chdir or exec fails. The parent keeps the read end and,
// with withStdin, the write end.
Process::Process(const std::vector<std::string>& argv, const std::string& cwd, bool withStdin) {
  int fds[2], ins[2] = {-1, -1};
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  if (withStdin && pipe(ins) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(withStdin ? ins[0] : devnull, 0);
    dup2(devnull, 2);
    close(fds[0]);
    if (withStdin) close(ins[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(fds[1]);
  out_ = fds[0];
  if (withStdin) {
    close(ins[0]);
    in_ = ins[1];
  }
}

// Writes only when a stdin pipe exists; a short write throws.
void Process::send(const std::string& s) {
  if (in_ >= 0 && write(in_, s.data(), s.size()) != ssize_t(s.size())) throw std::runtime_error("stdin write");
}

// Terminates and reaps the child before joining the drain thread, which reads until end of file;
// that comes once the child has exited.
Process::~Process() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (drainer_.joinable()) drainer_.join();
  if (out_ >= 0) close(out_);
  if (in_ >= 0) close(in_);
}

// Reads and discards stdout until end of file on its own thread; after this, waitLine would
// compete with it for the same data.
void Process::drain() {
  int fd = out_;
  drainer_ = std::thread([fd] {
    char b[4096];
    while (read(fd, b, sizeof b) > 0) {
    }
  });
}

// Returns the first complete line containing marker; earlier lines are dropped and a partial line
// stays in buf_. Returns "" on timeout, poll failure or end of file.
std::string Process::waitLine(const std::string& marker, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (line.find(marker) != std::string::npos) return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, int(left.count())) <= 0) return "";
    char b[512];
    ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) return "";
    buf_.append(b, size_t(n));
  }
}

// Port 0 lets the system choose. The port is the number after the last colon of the first line
// containing "ACCEPT", and startup throws if no line with a colon arrives.
OpenSSLServer::OpenSSLServer(std::vector<std::string> extra, const std::string& cert) {
  const auto& pki = TestPKI::Get();
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki.path(cert + ".pem"),
                                   "-key", pki.path(cert + ".key"), "-www"};
  for (auto& e : extra) argv.push_back(e);
  proc_ = std::make_unique<Process>(argv);
  p_ = proc_.get();
  std::string line = proc_->waitLine("ACCEPT");
  auto colon = line.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("s_server did not start");
  port_ = std::atoi(line.c_str() + colon + 1);
  // Drained only once the port is known, so the server's later output can't fill the pipe.
  proc_->drain();
}

// Writes a config for one worker serving TLS 1.3 only with http2 and the EC leaf, plus a one-line
// index page. "daemon off" keeps nginx as our child, so the Process destructor stops it.
NginxServer::NginxServer() {
  const auto& pki = TestPKI::Get();
  char tmpl[] = "/tmp/sb-tls-nginx-XXXXXX";
  dir_ = mkdtemp(tmpl);
  Run("mkdir -p " + dir_ + "/www && echo solbrent-page > " + dir_ + "/www/index.html");
  port_ = FreePort();
  std::string conf = dir_ + "/nginx.conf";
  FILE* f = fopen(conf.c_str(), "w");
  if (!f) throw std::runtime_error("nginx.conf");
  fprintf(f,
          "worker_processes 1;\npid %s/nginx.pid;\nerror_log %s/error.log;\nevents { worker_connections 64; }\n"
          "http {\n access_log off;\n client_body_temp_path %s/body;\n"
          " server {\n  listen 127.0.0.1:%d ssl http2;\n  ssl_protocols TLSv1.3;\n"
          "  ssl_certificate %s;\n  ssl_certificate_key %s;\n  root %s/www;\n }\n}\n",
          dir_.c_str(), dir_.c_str(), dir_.c_str(), port_, pki.path("ec.pem").c_str(), pki.path("ec.key").c_str(),
          dir_.c_str());
  fclose(f);
  proc_ = std::make_unique<Process>(
      std::vector<std::string>{"nginx", "-p", dir_, "-c", conf, "-e", dir_ + "/error.log", "-g", "daemon off;"});
  proc_->drain();
  if (!WaitListening(port_)) throw std::runtime_error("nginx did not start");
}

// Tries a loopback TCP connect about every 20 ms until one succeeds or the deadline passes.
bool WaitListening(int port, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    // The server process is starting: poll again shortly (bounded by `seconds`).
    poll(nullptr, 0, 20);
  }
  return false;
}

// Binds loopback port 0, reads back the assigned port and closes the socket, returning that number
// for the caller to listen on.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  close(s);
  return ntohs(a.sin_port);
}

// True when the shell's command -v finds the name.
bool HaveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace sb::wire::tls::testing

// solbrent-ctl connect against a stand-in service that plays a scripted
// sequence of states: the lines it prints, on a pipe and on a terminal, and
// its exit codes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

// SB_CTL must name the control binary; it is the first word of every command line run through
// Shell.
const std::string kCtl = SB_CTL;

// A Unix socket answering one request per connection: "connect" with
// `connectReply`, "state" with the next of `states` (the last one repeats),
// "progress" with a count that grows by 64 KiB per request.
class FakeService {
 public:
  // Binds control.sock in a fresh temporary directory and starts the serving thread. Clients can
  // connect once the constructor returns, since listen has already run.
  FakeService(std::string connectReply, std::vector<std::string> states)
      : connectReply_(std::move(connectReply)), states_(std::move(states)) {
    // mkdtemp rewrites the X's in place, so the template must be a writable array, not a literal.
    char tmpl[] = "/tmp/ctl-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/control.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialized, so the path copied below without its terminator still ends in NUL.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    // ADD_FAILURE records the failure but lets construction go on.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) ADD_FAILURE();
    thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the join. Serve polls in 50 ms slices, so it sees the flag quickly, and
  // the socket is closed only after the thread can no longer use it.
  ~FakeService() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  // Returns a copy taken under the lock, because Serve appends from its own thread.
  std::vector<std::string> ops() {
    std::lock_guard<std::mutex> l(mu_);
    return ops_;
  }

 private:
  // One request per connection: read until a newline, EOF or 5 s of silence, parse the JSON,
  // record "op", send one reply line and close.
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop re-check stop_ when no client connects.
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[512];
      while (req.find('\n') == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) != 1) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string op(boost::json::parse(req).at("op").as_string());
      {
        std::lock_guard<std::mutex> l(mu_);
        ops_.push_back(op);
      }
      std::string reply;
      if (op == "connect") {
        reply = connectReply_;
      } else if (op == "state") {
        // The index is clamped, so the last state repeats. With states {A, B}, the replies are A,
        // B, B, B, ...
        reply = states_[std::min(next_, states_.size() - 1)];
        ++next_;
      } else if (op == "progress") {
        // Each progress request adds 64 KiB against a total of 262144 (256 KiB), so the fourth
        // request reaches 100%. The progress JSON is sent as a string under "text".
        read_ += 65536;
        reply = boost::json::serialize(boost::json::object{
            {"text", "{\"bytes\":" + std::to_string(read_) + ",\"total\":262144}"}});
      } else {
        reply = R"({"error":"unknown op","ok":false})";
      }
      // The newline ends the reply line.
      reply += "\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  std::string connectReply_;
  std::vector<std::string> states_;
  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> ops_;
  // next_ and read_ are touched only by the serving thread, so they need no lock.
  size_t next_ = 0;
  int64_t read_ = 0;
};

// code stays -1 when the child did not exit normally.
struct Ran {
  int code = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a shell command line, its standard error to a file.
Ran Shell(const std::string& cmd, const std::string& dir) {
  Ran r;
  std::string errPath = dir + "/stderr";
  FILE* p = ::popen((cmd + " 2>" + errPath).c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // A child killed by a signal gives -1 instead of an exit status.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = Slurp(errPath);
  return r;
}

const char* kLoading = R"({"state":"loading"})";
const char* kProving1 = R"({"state":"proving","attempt":1})";
const char* kProving2 = R"({"state":"proving","attempt":2,"error":"HTTP 503"})";
// A finished "on" reply; the expected lines print path, rail, first_byte_ms and bytes from its
// proof.
const char* kOn =
    R"({"state":"on","proof":{"ok":true,"bytes":262144,"ms":95,"first_byte_ms":84,"path":"p1","rail":"ss"},)"
    R"("since_ms":1})";

// Exit codes as checked: 0 on reaching "on", 3 for failed, off or a refused connect, and 4 at the
// time-out. Repeated identical states print only one line.
TEST(CtlConnect, FollowsTheStepsOnAPipe) {
  struct Case {
    const char* name;
    std::string connectReply;
    std::vector<std::string> states;
    int timeoutSec;
    int code;
    std::string out;
    std::string errHas;
  };
  const Case cases[] = {
      {"to on, each step one line",
       R"({"ok":true})",
       {kLoading, kLoading, kProving1, kProving1, kProving2, kOn},
       30,
       0,
       "loading the catalogue\nproving a path, attempt 1\nproving a path, attempt 2 (last error: HTTP 503)\n"
       "on: path p1 (ss), 84 ms to the first byte, 262144 bytes\n",
       ""},
      {"failed with reason and detail",
       R"({"ok":true})",
       {kLoading, R"({"state":"failed","reason":"CATALOGUE","detail":"catalogue: HTTP 403: account_blocked"})"},
       30,
       3,
       "loading the catalogue\nfailed: CATALOGUE: catalogue: HTTP 403: account_blocked\n",
       ""},
      {"disconnected meanwhile", R"({"ok":true})", {kProving1, R"({"state":"off"})"}, 30, 3,
       "proving a path, attempt 1\noff\n", ""},
      {"the service refuses connect", R"({"error":"service: session not available","ok":false})", {kOn}, 30, 3,
       "{\"error\":\"service: session not available\",\"ok\":false}\n",
       "solbrent-ctl: the request failed: service: session not available"},
      {"gives up at the time-out", R"({"ok":true})", {kProving1}, 1, 4, "proving a path, attempt 1\n",
       "gave up after 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service per case, so the state sequence and the op log start over.
    FakeService svc(c.connectReply, c.states);
    // stdout is a pipe here, which is what selects the plain line-per-step output.
    Ran r = Shell(kCtl + " -s " + svc.path() + " connect --timeout " + std::to_string(c.timeoutSec), svc.dir());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    // An empty errHas always matches, because find("") returns 0, so such cases put no demand on
    // stderr.
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    // On a pipe the progress is not asked for: it would only print noise.
    for (const auto& op : svc.ops()) EXPECT_NE(op, "progress");
  }
}

// Checks the terminal output: redrawn lines with a progress bar, and progress being polled.
TEST(CtlConnect, RedrawsOneLineWithTheProgressBarOnATerminal) {
  // Skips rather than fails where script(1) is absent.
  if (std::system("script --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) for a terminal";
  // Three proving states leave time for progress polls before "on".
  FakeService svc(R"({"ok":true})", {kProving1, kProving1, kProving1, kOn});
  // script(1) gives solbrent-ctl a terminal and copies what it drew.
  Ran r = Shell("script -qefc '" + kCtl + " -s " + svc.path() + " connect --timeout 30' /dev/null", svc.dir());
  EXPECT_EQ(r.code, 0);
  // \r\033[K returns to the start of the line and erases it. After one poll, 65536 of 262144 is
  // 25%, and 30 × 0.25 = 7.5 gives 7 hashes in a 30-wide bar.
  EXPECT_NE(r.out.find("\r\033[Kproving a path, attempt 1  [#######.......................] 25% 64 KiB of 256 KiB"),
            std::string::npos)
      << r.out;
  // The terminal turns the final newline into \r\n.
  EXPECT_NE(r.out.find("\r\033[Kon: path p1 (ss), 84 ms to the first byte, 262144 bytes\r\n"), std::string::npos)
      << r.out;
  auto ops = svc.ops();
  // On a terminal the progress op must have been requested at least once.
  EXPECT_NE(std::find(ops.begin(), ops.end(), "progress"), ops.end());
}

}  // namespace

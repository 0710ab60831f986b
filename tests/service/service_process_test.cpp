// solbrent-service and solbrent-ctl as a user meets them: the real
// executables, a temporary state folder and control socket.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "cmd/service/peers.h"
#include "cmd/service/platform.h"
#include "cmd/service/session.h"
#include "program.h"

namespace sb::host {
namespace {

namespace fs = std::filesystem;
using testing::Env;
using testing::RunProgram;
using testing::Started;

const std::string kBin = SB_BIN_DIR;
const std::string kService = kBin + "/solbrent-service";
const std::string kCtl = kBin + "/solbrent-ctl";
const std::string kForkClient = SB_FORK_CLIENT;
// A failure reply with a reason, as solbrent-ctl meets it.
const std::string kNotReply = "{\"error\":\"service: session not available\",\"ok\":false}\n";
// The session's answers while it is off.
const std::string kOffReply = "{\"state\":\"off\"}\n";
const std::string kBadRequestReply = "{\"error\":\"bad request\",\"ok\":false}\n";
// What solbrent-ctl says about that reply, and its exit code.
const std::string kNotReadyWhy = "solbrent-ctl: the request failed: service: session not available\n";
constexpr int kCtlFailed = 3;

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);  // without the stamp
  return out;
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

const std::vector<std::string> kAsNobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

std::vector<std::string> AsNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(), kAsNobody.begin(), kAsNobody.end());
  return argv;
}

// nobody with `group` as its primary group and no other.
std::vector<std::string> AsNobodyIn(const std::string& group, std::vector<std::string> argv) {
  const std::vector<std::string> prefix{"/usr/bin/setpriv", "--reuid=nobody", "--regid=" + group, "--clear-groups"};
  argv.insert(argv.begin(), prefix.begin(), prefix.end());
  return argv;
}

bool CanRunAsNobody() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

// The group the service tests name as the window's users (SOLBRENT_GROUP):
// nobody's own, so that setpriv can make nobody a member or not.
const std::string kTestGroup = "nogroup";

// A temporary folder reachable by other users (the socket must be).
class Scratch {
 public:
  explicit Scratch(const std::string& base = "/tmp") {
    std::string tmpl = base + "/sb-service-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
    ::chmod(path_.c_str(), 0755);
  }
  ~Scratch() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One service run with its own state folder and socket.
class Service {
 public:
  // `prefix` runs the service through another program (setpriv).
  explicit Service(const std::string& dir, const std::string& exe = kService, std::vector<std::string> prefix = {})
      : state_(dir + "/state"), socket_(dir + "/run/control.sock"), output_(dir + "/output"), argv_(std::move(prefix)) {
    env_ = {{"SOLBRENT_STATE_DIR", state_}, {"SOLBRENT_CONTROL_SOCKET", socket_}};
    argv_.push_back(exe);
    argv_.push_back("run");
  }

  // Starts the service and waits for its start-up line.
  void start() {
    const std::string started = "started, version 1.0.29";
    size_t before = CountLines(log(), started);  // earlier runs in the same folder
    proc_ = std::make_unique<Started>(argv_, env_, output_);
    waitForLog(started, before + 1);
  }
  // Waits (bounded) until the log holds `count` lines starting with `prefix`.
  void waitForLog(const std::string& prefix, size_t count) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (CountLines(log(), prefix) >= count) return;
      ASSERT_EQ(proc_->wait(std::chrono::milliseconds(20)), -2) << "service ended: " << Slurp(output_);
    }
    FAIL() << "no log line " << prefix << "; log:\n" << Slurp(logPath());
  }
  // An extra environment variable for the service and its clients.
  void setEnv(const std::string& key, const std::string& value) { env_[key] = value; }
  int stop(int sig = SIGTERM) { return proc_->stop(sig); }
  int waitExit() { return proc_->wait(std::chrono::seconds(20)); }

  std::vector<std::string> log() const { return Lines(Slurp(logPath())); }
  std::string logPath() const { return state_ + "/service.log"; }
  const std::string& state() const { return state_; }
  const std::string& socket() const { return socket_; }
  const Env& env() const { return env_; }
  Started& proc() { return *proc_; }

 private:
  std::string state_, socket_, output_;
  std::vector<std::string> argv_;
  Env env_;
  std::unique_ptr<Started> proc_;
};

// A raw client of the control socket.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Writes all of `data`; false when the service closed first.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void closeWrite() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the service closes; `closed` says it did within `limit`.
  std::string readToEnd(bool* closed, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::string got;
    *closed = false;
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return got;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(ServiceCommandLine, FirstArgumentExactly) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string usage = "usage: solbrent-service install | uninstall | version\n";
  const Case cases[] = {
      {{"version"}, 0, "1.0.29\n", ""},
      {{"version", "install"}, 0, "1.0.29\n", ""},  // later arguments are ignored
      {{}, 2, "", usage},
      {{""}, 2, "", usage},
      {{"VERSION"}, 2, "", usage},
      {{"INSTALL"}, 2, "", usage},
      {{"Uninstall"}, 2, "", usage},
      {{"help"}, 2, "", usage},
      {{"--version"}, 2, "", usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kService};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto r = RunProgram(argv);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ServiceCommandLine, InstallWithoutSystemdFailsClearly) {
  if (::access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "systemd runs here: install would install";
  auto r = RunProgram({kService, "install"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "systemd is not running on this machine (no /run/systemd/system)\n");
}

TEST(ServiceCommandLine, UninstallWhenNotInstalledSucceeds) {
  if (::access("/etc/systemd/system/solbrent.service", F_OK) == 0) GTEST_SKIP() << "installed here";
  auto r = RunProgram({kService, "uninstall"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// A listening Unix socket at `path`; -1 on failure.
int ListenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Ctl, ExitCodeFollowsTheReply) {
  // A stand-in service that answers one request with a scripted line.
  struct Case {
    std::string reply;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"{\"ok\":true}\n", 0, ""},
      {"{\"text\":\"1.0.29\"}\n", 0, ""},  // replies without "ok" are answers
      {kNotReply, kCtlFailed, kNotReadyWhy},
      {"{\"ok\":false}\n", kCtlFailed, "solbrent-ctl: the request failed: the reply says \"ok\": false\n"},
      {"{\"error\":\"unknown op\",\"ok\":false}\n", kCtlFailed, "solbrent-ctl: the request failed: unknown op\n"},
      {"not json\n", kCtlFailed, "solbrent-ctl: the request failed: the reply is not a JSON object\n"},
  };
  Scratch dir;
  const std::string path = dir.path() + "/control.sock";
  int lfd = ListenAt(path);
  ASSERT_GE(lfd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string request;
    std::thread server([&] {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return;
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[256];
      while (request.find('\n') == std::string::npos) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 20000) != 1) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ::send(fd, c.reply.data(), c.reply.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    auto r = RunProgram({kCtl, "-s", path, "state"});
    server.join();
    EXPECT_EQ(request, "{\"op\":\"state\"}\n");
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.reply);
    EXPECT_EQ(r.err, c.err);
  }
  ::close(lfd);
}

TEST(ServiceProcess, AdmitsRootRefusesOthersStopsOnTerm) {
  Scratch dir;
  fs::create_directories(dir.path() + "/state");
  ::chmod((dir.path() + "/state").c_str(), 0755);  // loosened: the service locks it down again
  Service svc(dir.path());
  svc.setEnv("SOLBRENT_GROUP", kTestGroup);
  svc.start();

  struct stat st {};
  ASSERT_EQ(::stat(svc.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat(svc.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the service's user and the group's members may connect.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_gid, 65534u);

  // Root (this test) twice from one process: answered both times, logged once.
  const std::pair<const char*, std::string> exchanges[] = {{"{\"op\":\"state\"}\n", kOffReply},
                                                          {"not json at all\n", kBadRequestReply}};
  for (const auto& [req, reply] : exchanges) {
    Client c(svc.socket());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(req));
    c.closeWrite();
    bool closed = false;
    EXPECT_EQ(c.readToEnd(&closed), reply);
    EXPECT_TRUE(closed);
  }
  const std::string self = Sprintf("pid %d: ", ::getpid());
  EXPECT_EQ(CountLines(svc.log(), self), 1u);
  EXPECT_EQ(CountLines(svc.log(), self + (::geteuid() == 0 ? "an administrator, " : "refused, ")), 1u);

  // solbrent-ctl as root prints the reply.
  auto r = RunProgram({kCtl, "state"}, svc.env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kOffReply);
  EXPECT_EQ(r.err, "");

  if (CanRunAsNobody()) {
    // Another user outside the group: the kernel keeps it out.
    auto out = RunProgram(AsNobodyIn("daemon", {kCtl, "state"}), svc.env());
    EXPECT_EQ(out.exitCode, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find(": Permission denied (only root and members of the service's group"), std::string::npos)
        << out.err;
    EXPECT_EQ(CountLines(svc.log(), "pid "), 2u);
    // A member that is not the window: nothing answered, one verdict line.
    auto n = RunProgram(AsNobodyIn(kTestGroup, {kCtl, "state"}), svc.env());
    EXPECT_EQ(n.exitCode, 1);
    EXPECT_EQ(n.out, "");
    EXPECT_NE(n.err.find("without a reply"), std::string::npos) << n.err;
    EXPECT_EQ(CountLines(svc.log(), "pid "), 3u);
    std::vector<std::string> refused;
    for (const auto& l : svc.log())
      if (l.find(": refused, ") != std::string::npos) refused.push_back(l);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find(": refused, " + kCtl), std::string::npos) << refused[0];
  }

  EXPECT_EQ(svc.stop(SIGTERM), 0);
  auto log = svc.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "stopped");
  EXPECT_FALSE(fs::exists(svc.socket()));

  // Gone: the client says so.
  auto gone = RunProgram({kCtl, "state"}, svc.env());
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_NE(gone.err.find("the service is not running"), std::string::npos) << gone.err;
}

TEST(ServiceProcess, ForgedLinesInAProgramPathStayOneEscapedLine) {
  Scratch dir;
  Service svc(dir.path());
  svc.start();
  // A client whose path carries a line feed and a made-up log line.
  const std::string forged = "2026-12-14 10:00:00 pid 1: the window, /opt/solbrent/solbrent-window";
  const std::string exe = dir.path() + "/bin\n" + forged + "/solbrent-ctl";
  fs::create_directories(os::DirOf(exe));
  fs::copy_file(kCtl, exe);
  ::chmod(exe.c_str(), 0755);
  const std::vector<std::string> before = svc.log();
  auto r = RunProgram({exe, "state"}, svc.env());
  EXPECT_EQ(r.out, kOffReply);  // root: answered
  const std::vector<std::string> after = svc.log();
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back().rfind("pid ", 0), 0u) << after.back();
  EXPECT_TRUE(after.back().ends_with(": an administrator, " + dir.path() + "/bin\\n" + forged + "/solbrent-ctl"))
      << after.back();
  for (const auto& l : after) EXPECT_NE(l.rfind("pid 1: ", 0), 0u) << l;
  EXPECT_EQ(svc.stop(), 0);
}

TEST(ServiceProcess, AFloodOfRefusedClientsLogsABoundedNumberOfLines) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  Scratch dir;
  Service svc(dir.path());
  // nobody may connect (a member of the service's group) but is not the window.
  svc.setEnv("SOLBRENT_GROUP", kTestGroup);
  svc.start();
  // Each client is a process of its own, so each is a new verdict line.
  for (int i = 0; i < 3 * Peers::kRefusalBurst; ++i) {
    auto r = RunProgram(AsNobody({kCtl, "state"}), svc.env());
    ASSERT_EQ(r.exitCode, 1) << r.err;
  }
  // A refused client is closed after its verdict was taken: every line is in.
  EXPECT_EQ(CountLines(svc.log(), "pid "), size_t(Peers::kRefusalBurst));
  EXPECT_EQ(svc.stop(), 0);
}

// The descriptors of process `pid` from 3 up that are not close-on-exec, as
// "fd -> target" texts.
std::vector<std::string> InheritableDescriptors(pid_t pid) {
  std::vector<std::string> out;
  const std::string base = Sprintf("/proc/%d", pid);
  for (const auto& e : fs::directory_iterator(base + "/fd")) {
    const std::string fd = e.path().filename().string();
    if (std::stoi(fd) < 3) continue;
    std::ifstream info(base + "/fdinfo/" + fd);
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    if (key != "flags:") continue;  // closed meanwhile
    if (std::stoul(flags, nullptr, 8) & O_CLOEXEC) continue;
    std::error_code ec;
    out.push_back(fd + " -> " + fs::read_symlink(e.path(), ec).string());
  }
  return out;
}

TEST(ServiceProcess, EveryDescriptorIsCloseOnExec) {
  Scratch dir;
  Service svc(dir.path());
  svc.start();
  // A client connected and admitted but silent: the service holds its log,
  // the state folder lock, the listening and the accepted socket.
  Client c(svc.socket());
  ASSERT_TRUE(c.connected());
  svc.waitForLog(Sprintf("pid %d: ", ::getpid()), 1);
  EXPECT_EQ(InheritableDescriptors(svc.proc().pid()), std::vector<std::string>{});
  EXPECT_EQ(svc.stop(), 0);
}

TEST(ServiceProcess, RequestFraming) {
  Scratch dir;
  Service svc(dir.path());
  svc.start();

  struct Case {
    const char* name;
    std::string request;
    std::string reply;  // empty: closed without one
  };
  const Case cases[] = {
      {"exactly 1 MiB with its line feed", std::string(1048575, 'a') + "\n", kBadRequestReply},
      {"one byte more without a line feed", std::string(1048577, 'a'), ""},
      {"1 MiB without a line feed", std::string(1048576, 'a'), ""},
      {"two lines", "{\"op\":\"state\"}\n{\"op\":\"version\"}\n", kOffReply},
      {"end before the line feed", "{\"op\":\"state\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(svc.socket());
    ASSERT_TRUE(cl.connected());
    // Sent on a thread: the service may stop reading (and close) midway.
    std::thread writer([&] {
      cl.send(c.request);
      cl.closeWrite();
    });
    bool closed = false;
    std::string got = cl.readToEnd(&closed);
    writer.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, c.reply);
  }

  // A silent client is dropped after 5 s, not before.
  Client silent(svc.socket());
  ASSERT_TRUE(silent.connected());
  auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  EXPECT_EQ(silent.readToEnd(&closed, std::chrono::seconds(20)), "");
  EXPECT_TRUE(closed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4900));

  EXPECT_EQ(svc.stop(SIGINT), 0);
}

TEST(ServiceProcess, LogRotatesPastTwoMebibytes) {
  // What the service logs before "started" depends on where it is installed
  // (a checkout under /tmp adds the "only administrators" line), so the checks
  // count lines instead of naming them.
  auto readAll = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  for (size_t before : {size_t(2097152), size_t(2097153)}) {
    SCOPED_TRACE(before);
    Scratch dir;
    Service svc(dir.path());
    fs::create_directories(svc.state());
    const std::string filler = std::string(before - 1, 'x') + '\n';
    {
      std::ofstream f(svc.logPath(), std::ios::binary);
      f << filler;
    }
    svc.start();
    EXPECT_EQ(svc.stop(), 0);
    const std::string old = readAll(svc.logPath() + ".old");
    const std::string now = readAll(svc.logPath());
    ASSERT_EQ(old.substr(0, filler.size()), filler);
    EXPECT_EQ(now.find('x'), std::string::npos);
    EXPECT_NE(now.find("stopped"), std::string::npos);
    const std::string appended = old.substr(filler.size());
    if (before > 2097152) {
      // Past 2 MiB: rotated before the first line of this run.
      EXPECT_EQ(appended, "");
      EXPECT_NE(now.find("started, version 1.0.29"), std::string::npos);
    } else {
      // Exactly 2 MiB: one line is appended, the next one rotates.
      EXPECT_EQ(std::count(appended.begin(), appended.end(), '\n'), 1) << appended;
    }
  }
}

TEST(ServiceProcess, StartUpFailuresEndWithTheirCodes) {
  Scratch dir;
  // State folder that cannot be made: a file is in the way.
  {
    std::ofstream(dir.path() + "/state") << "file";
    Service svc(dir.path());
    auto r = RunProgram({kService, "run"}, svc.env());
    EXPECT_EQ(r.exitCode, 1);
  }
  fs::remove(dir.path() + "/state");

  // A file where the socket should go is not removed.
  {
    Service svc(dir.path());
    fs::create_directories(dir.path() + "/run");
    std::ofstream(svc.socket()) << "keep me";
    auto r = RunProgram({kService, "run"}, svc.env());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(Slurp(svc.socket()), "keep me");
    auto log = svc.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "pipe: " + svc.socket() + " exists and is not a socket");
    fs::remove(svc.socket());
  }

  // A second service on the same socket leaves the first alone.
  Service first(dir.path());
  first.start();
  auto r = RunProgram({kService, "run"}, first.env());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(CountLines(first.log(), "pipe: listen unix " + first.socket() + ": another service is answering there"),
            1u);
  Client c(first.socket());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("{}\n"));
  c.closeWrite();
  bool closed = false;
  EXPECT_EQ(c.readToEnd(&closed), "{\"error\":\"unknown op\",\"ok\":false}\n");
  EXPECT_EQ(first.stop(), 0);
}

TEST(ServiceProcess, StaleSocketFromACrashIsReplaced) {
  Scratch dir;
  Service svc(dir.path());
  svc.start();
  svc.stop(SIGKILL);  // a crash leaves the socket file behind
  ASSERT_TRUE(fs::exists(svc.socket()));
  Service again(dir.path());
  again.start();
  auto r = RunProgram({kCtl, "version"}, again.env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "{\"text\":\"1.0.29\"}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(again.stop(), 0);
}

// Copies the service and a window stand-in (solbrent-ctl) into `dir`.
void InstallCopies(const std::string& dir) {
  fs::copy_file(kService, dir + "/solbrent-service", fs::copy_options::overwrite_existing);
  fs::copy_file(kCtl, dir + "/solbrent-window", fs::copy_options::overwrite_existing);
  ::chmod((dir + "/solbrent-service").c_str(), 0755);
  ::chmod((dir + "/solbrent-window").c_str(), 0755);
}

TEST(ServiceProcess, WindowNextToAProtectedServiceIsAdmitted) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  // Beside the test binary: protected when the checkout is root's (CI).
  std::string base = fs::current_path().string();
  if (os::CheckProtectedDir(base)) GTEST_SKIP() << base << " is not a protected folder here";
  Scratch install(base);
  InstallCopies(install.path());
  Scratch dir;
  Service svc(dir.path(), install.path() + "/solbrent-service");
  svc.setEnv("SOLBRENT_GROUP", kTestGroup);
  svc.start();
  const std::string window = install.path() + "/solbrent-window";
  // Membership as the kernel recorded it at connect time: the primary group,
  // or one of the supplementary groups.
  struct Case {
    const char* name;
    std::vector<std::string> as;
    bool admitted;
  };
  const Case cases[] = {
      {"primary group", {"--regid=" + kTestGroup, "--clear-groups"}, true},
      {"supplementary group", {"--regid=daemon", "--groups=" + kTestGroup}, true},
      {"not a member", {"--regid=daemon", "--groups=daemon"}, false},
  };
  size_t windows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=nobody"};
    argv.insert(argv.end(), c.as.begin(), c.as.end());
    argv.insert(argv.end(), {window, "state"});
    auto r = RunProgram(argv, svc.env());
    if (c.admitted) {
      ++windows;
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(r.out, kOffReply);
      EXPECT_EQ(r.err, "");
    } else {
      // The socket keeps it out before admission is asked.
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    }
    EXPECT_EQ(CountLines(svc.log(), "pid "), windows);
  }
  for (const auto& l : svc.log()) {
    if (l.rfind("pid ", 0) != 0) continue;
    EXPECT_NE(l.find(": the window, " + window), std::string::npos) << l;
  }
  // Should the socket ever be opened to everyone, admission still asks for
  // the membership the kernel recorded.
  ASSERT_EQ(::chmod(svc.socket().c_str(), 0666), 0);
  auto r = RunProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=daemon", "--clear-groups", window, "state"},
                      svc.env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("without a reply"), std::string::npos) << r.err;
  ASSERT_EQ(CountLines(svc.log(), "pid "), windows + 1);
  EXPECT_NE(svc.log().back().find(": refused, " + window), std::string::npos) << svc.log().back();
  EXPECT_EQ(svc.stop(), 0);
}

TEST(ServiceProcess, OnlyTheProcessThatConnectedMaySpeak) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  std::string base = fs::current_path().string();
  if (os::CheckProtectedDir(base)) GTEST_SKIP() << base << " is not a protected folder here";
  // The window here is a client that can hand its connection to a child.
  Scratch install(base);
  InstallCopies(install.path());
  const std::string window = install.path() + "/solbrent-window";
  fs::copy_file(kForkClient, window, fs::copy_options::overwrite_existing);
  ::chmod(window.c_str(), 0755);
  Scratch dir;
  Service svc(dir.path(), install.path() + "/solbrent-service");
  svc.setEnv("SOLBRENT_GROUP", kTestGroup);
  svc.start();

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string reply;  // of the process that spoke
    std::string refusal;  // logged for the process that connected, if refused
  };
  const std::string answered = "reply: " + kOffReply;
  const std::string closed = "reply: \n";
  const Case cases[] = {
      {"the window speaks itself", {window, svc.socket(), "self"}, answered, ""},
      {"the window connects, its child speaks", {window, svc.socket(), "child"}, closed,
       "refused, the request was written by pid "},
      // The attack in full: another program connects, then becomes the window
      // while its child speaks. Refused whichever check sees it first (the
      // program at identification, or the writer).
      {"connect, fork, exec the window, the child speaks",
       {kForkClient, svc.socket(), "exec", window, "-", "wait"}, closed, "refused, "},
  };
  auto refusals = [&] {
    std::vector<std::string> out;
    for (const auto& l : svc.log())
      if (l.rfind("pid ", 0) == 0 && l.find(": refused, ") != std::string::npos) out.push_back(l);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = refusals().size();
    auto r = RunProgram(AsNobodyIn(kTestGroup, c.argv), svc.env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.reply);
    // The refusal may reach the log a moment after the client saw the
    // connection close: wait for it (bounded) when one is expected.
    auto now = refusals();
    for (int i = 0; !c.refusal.empty() && now.size() <= before && i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = refusals();
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(now.size(), before);
      continue;
    }
    ASSERT_EQ(now.size(), before + 1);
    EXPECT_NE(now.back().find(": " + c.refusal), std::string::npos) << now.back();
  }

  // The same attack with the service held still until the request is on its
  // way, so that the exec has happened before the client is identified: the
  // program checks out, and only the writer gives it away.
  {
    SCOPED_TRACE("the exec done before identification");
    const std::string mark = dir.path() + "/mark";
    fs::create_directories(mark);
    ::chmod(mark.c_str(), 0777);
    Env env = svc.env();
    env["SB_SENT_FILE"] = mark + "/sent";
    const size_t before = refusals().size();
    ASSERT_EQ(::kill(svc.proc().pid(), SIGSTOP), 0);
    testing::Ran r;
    std::thread attacker([&] {
      r = RunProgram(AsNobodyIn(kTestGroup, {kForkClient, svc.socket(), "exec", window, "-", "wait"}), env);
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(mark + "/sent") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(svc.proc().pid(), SIGCONT);
    attacker.join();
    ASSERT_TRUE(fs::exists(mark + "/sent"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The window outlives its child, so the client is alive throughout and
    // only the writer tells.
    EXPECT_EQ(r.out, closed);
    const auto now = refusals();
    ASSERT_EQ(now.size(), before + 1);
    EXPECT_NE(now.back().find(": refused, the request was written by pid "), std::string::npos) << now.back();
  }
  EXPECT_EQ(svc.stop(), 0);
}

TEST(ServiceProcess, OutsideAProtectedFolderOnlyAdministratorsGetAnswers) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  Scratch install;  // under /tmp, which everyone may write
  InstallCopies(install.path());
  Scratch dir;
  Service svc(dir.path(), install.path() + "/solbrent-service");
  svc.setEnv("SOLBRENT_GROUP", kTestGroup);
  svc.start();
  EXPECT_EQ(CountLines(svc.log(), "installed in " + install.path() +
                                      ", outside the folders only root can change (/tmp is writable by group or "
                                      "others): only administrators get answers"),
            1u);
  auto r = RunProgram(AsNobodyIn(kTestGroup, {install.path() + "/solbrent-window", "state"}), svc.env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(CountLines(svc.log(), "pid "), 1u);
  EXPECT_EQ(svc.stop(), 0);
}

TEST(ServiceProcess, UnprivilegedRunAnswersItsOwnUser) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  Scratch dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  Service svc(dir.path(), kService, kAsNobody);
  svc.start();
  struct stat st {};
  ASSERT_EQ(::stat(svc.state().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto own = RunProgram(AsNobody({kCtl, "state"}), svc.env());
  EXPECT_EQ(own.exitCode, 0);
  EXPECT_EQ(own.out, kOffReply);
  EXPECT_EQ(own.err, "");
  EXPECT_EQ(CountLines(svc.log(), "pid "), 1u);
  EXPECT_NE(svc.log().back().find(": an administrator, " + kCtl), std::string::npos) << svc.log().back();
  // Root's processes cannot be looked at by an unprivileged service: refused.
  auto root = RunProgram({kCtl, "state"}, svc.env());
  EXPECT_EQ(root.exitCode, 1);
  EXPECT_EQ(CountLines(svc.log(), "pid "), 2u);
  EXPECT_NE(svc.log().back().find("refused, readlink /proc/"), std::string::npos) << svc.log().back();
  EXPECT_NE(svc.log().back().find("/exe: permission denied"), std::string::npos) << svc.log().back();
  EXPECT_EQ(svc.stop(), 0);
}

}  // namespace
}  // namespace sb::host

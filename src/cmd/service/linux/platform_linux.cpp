// The host's operating-system layer on Linux: systemd, a Unix socket with
// peer credentials, and a root-only state folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/format.h"
#include "core/socket_conn.h"
#include "cmd/service/linux/command.h"
#include "cmd/service/linux/peer_conn.h"
#include "cmd/service/linux/systemd.h"
#include "cmd/service/platform.h"
#include "cmd/service/sys_error.h"

namespace sb::host::os {

namespace asio = boost::asio;
using unix_socket = asio::local::stream_protocol;

const std::string_view kWindowProgram = "solbrent-window";

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string StateDir() { return EnvOr("SOLBRENT_STATE_DIR", "/var/lib/solbrent"); }
std::string ControlPath() { return EnvOr("SOLBRENT_CONTROL_SOCKET", "/run/solbrent/control.sock"); }

namespace {

// The group whose members may use the window application.
std::string GroupName() { return EnvOr("SOLBRENT_GROUP", std::string(linuxos::kGroupName).c_str()); }

}  // namespace

Error CheckWindowAccounts() {
  std::string name = GroupName();
  if (!linuxos::LookUpGroup(name)) return Errorf("no group %s (made by solbrent-service install)", name);
  return Error();
}

Result<std::string> OwnExecutable() { return linuxos::ReadLink("/proc/self/exe"); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  p += '/';
  p += name;
  return CleanPath(p);
}

// Linux file names are case-sensitive: two spellings are two files.
bool SamePath(std::string_view a, std::string_view b) { return a == b; }

Error CheckProtectedDir(const std::string& dir) {
  // Every folder up to the root counts: whoever may rename a parent may put
  // another folder in this one's place.
  std::string p = CleanPath(dir);
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return SysError("stat " + p);
    if (st.st_uid != 0) return Errorf("outside the folders only root can change (%s is owned by uid %d)", p, st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
      return Errorf("outside the folders only root can change (%s is writable by group or others)", p);
    if (p == "/" || p == ".") return Error();
    p = DirOf(p);
  }
}

Error LockDir(const std::string& dir) {
  std::error_code ec;
  std::string parent = DirOf(dir);
  std::filesystem::create_directories(parent, ec);
  if (ec) return SysError("mkdir " + parent, ec.value());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir " + dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SysError("open " + dir);
  Error err;
  if (::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    err = SysError("chown " + dir);
  } else if (::fchmod(fd, 0700) != 0) {
    err = SysError("chmod " + dir);
  }
  ::close(fd);
  return err;
}

namespace {

class UnixListener final : public Listener {
  // Shared with the posted close, which may run after the listener is gone.
  struct State {
    State(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand) {}
    asio::strand<asio::io_context::executor_type> strand;
    unix_socket::acceptor acceptor;
    std::atomic<bool> closed{false};
  };

 public:
  UnixListener(asio::io_context& io, std::string path, gid_t group)
      : st_(std::make_shared<State>(io)), path_(std::move(path)), group_(group) {}
  ~UnixListener() override { close(); }

  Error open() {
    // Made close-on-exec from the start (and so is every accepted socket):
    // programs the service runs must not inherit the control endpoint.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SysError("socket");
    // The socket file takes these bits (less the umask) when it is bound, so
    // that it is never open to others, not even for a moment.
    int on = 1;
    if (::fchmod(fd, 0660) != 0 || ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
      Error err = SysError("socket");
      ::close(fd);
      return err;
    }
    boost::system::error_code ec;
    st_->acceptor.assign(unix_socket(), fd, ec);
    if (ec) {
      ::close(fd);
      return Errorf("listen unix %s: %v", path_, Error::FromCode(ec));
    }
    st_->acceptor.bind(unix_socket::endpoint(path_), ec);
    if (ec) return Errorf("listen unix %s: %v", path_, Error::FromCode(ec));
    bound_ = true;
    // Connecting takes write permission: the service's user, root and the
    // group's members. Set before listening, so no one connects earlier.
    if (::chown(path_.c_str(), static_cast<uid_t>(-1), group_) != 0) return SysError("chown " + path_);
    if (::chmod(path_.c_str(), 0660) != 0) return SysError("chmod " + path_);
    st_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen unix %s: %v", path_, Error::FromCode(ec));
    return Error();
  }

  Task<Result<ConnPtr>> accept(asio::any_io_executor ex) override {
    auto st = st_;
    for (;;) {
      if (st->closed) co_return errs::kClosed;
      // Not Asio's accept: the new socket is close-on-exec at once.
      auto [ec, s] = co_await AcceptCloexec(st->acceptor, ex);
      if (st->closed) co_return errs::kClosed;
      if (ec == asio::error::connection_aborted) continue;
      if (ec) co_return Errorf("accept unix %s: %v", path_, Error::FromCode(ec));
      // Inherited from the listener on most kernels; set again to be sure
      // that every read tells its writer.
      int on = 1;
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
      co_return linuxos::NewPeerConn(std::move(s), group_);
    }
  }

  void close() override {
    if (st_->closed.exchange(true)) return;
    if (bound_) ::unlink(path_.c_str());
    auto st = st_;
    asio::post(st->strand, [st] {
      boost::system::error_code ec;
      st->acceptor.close(ec);
    });
  }

  asio::any_io_executor executor() override { return st_->strand; }

 private:
  std::shared_ptr<State> st_;
  const std::string path_;
  const gid_t group_;
  bool bound_ = false;
};

// A socket file left by a run that ended without cleaning up is removed; one
// that still answers belongs to a running service and is left alone.
Error ClearStale(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : SysError("stat " + path);
  if (!S_ISSOCK(st.st_mode)) return Errorf("%s exists and is not a socket", path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return Errorf("%s: path too long", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  if (rc == 0) return Errorf("listen unix %s: another service is answering there", path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove " + path);
  return Error();
}

}  // namespace

Result<std::unique_ptr<Listener>> Listen(asio::io_context& io, const std::string& path) {
  std::string dir = DirOf(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return SysError("stat " + dir);
    // Our own folder (normally /run/solbrent): others must reach the socket in it.
    if (::mkdir(dir.c_str(), 0755) != 0) return SysError("mkdir " + dir);
    if (::chmod(dir.c_str(), 0755) != 0) return SysError("chmod " + dir);
  }
  if (Error err = ClearStale(path)) return err;
  // Without the group (no install yet, an unprivileged run) the socket gets
  // the service's own group; only administrators get answers then.
  gid_t group = linuxos::LookUpGroup(GroupName()).value_or(::getegid());
  auto l = std::make_unique<UnixListener>(io, path, group);
  if (Error err = l->open()) return err;
  return std::unique_ptr<Listener>(std::move(l));
}

}  // namespace sb::host::os

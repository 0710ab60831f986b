// Talking to systemd: stop requests arrive as SIGTERM (SIGINT when run by
// hand); readiness and stopping are reported on $NOTIFY_SOCKET (Type=notify).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <string>
#include <string_view>

#include "cmd/service/linux/command.h"
#include "cmd/service/linux/systemd.h"
#include "cmd/service/platform.h"
#include "cmd/service/recovery.h"

namespace sb::host {
namespace linuxos {

bool SystemdRunning() {
  // The same test as sd_booted(): systemd creates this folder at boot.
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool ShuttingDown(std::string_view isSystemRunning) {
  // systemd reports "stopping" as soon as shutdown.target is queued or
  // active, which every poweroff, reboot, halt and kexec pulls in.
  while (!isSystemRunning.empty() && (isSystemRunning.back() == '\n' || isSystemRunning.back() == ' '))
    isSystemRunning.remove_suffix(1);
  return isSystemRunning == "stopping";
}

}  // namespace linuxos

namespace os {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void Notify(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  size_t len = std::strlen(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

}  // namespace

void PrepareStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

StopKind WaitForStop() {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (sig != SIGTERM || !linuxos::SystemdRunning()) return StopKind::kStop;
  std::string systemctl = linuxos::FindProgram("systemctl");
  if (systemctl.empty()) return StopKind::kStop;
  auto r = linuxos::RunCommand({systemctl, "is-system-running"}, std::chrono::seconds(5));
  if (r && linuxos::ShuttingDown(r->output)) return StopKind::kShutdown;
  return StopKind::kStop;
}

void ReportRunning() { Notify("READY=1\nSTATUS=running"); }
void ReportStopping() { Notify("STOPPING=1"); }

bool RecoveryPause() {
  // Only a start by systemd can be a restart after a failure.
  if (!std::getenv("INVOCATION_ID") || !linuxos::SystemdRunning()) return true;
  std::string systemctl = linuxos::FindProgram("systemctl");
  if (systemctl.empty()) return true;
  // NRestarts counts automatic restarts and is set back to 0 by a start that
  // someone asked for, so 0 means "not a recovery".
  auto n = linuxos::RunCommand({systemctl, "show", "--property=NRestarts", "--value", std::string(linuxos::kUnitName)},
                               std::chrono::seconds(5));
  bool restarted = n && n->exitCode == 0 && !n->output.empty() && n->output[0] != '0';

  std::string dir = DirOf(ControlPath());
  ::mkdir(dir.c_str(), 0755);
  std::string path = JoinPath(dir, "restarts");
  Failures prev;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    char buf[64] = {};
    size_t len = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    prev = ParseFailures(std::string_view(buf, len)).value_or(Failures{});
  }
  Failures next = restarted ? CountFailure(prev, static_cast<int64_t>(std::time(nullptr))) : Failures{};
  if (FILE* f = std::fopen(path.c_str(), "we")) {
    std::string text = EncodeFailures(next);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  if (!restarted) return true;

  // systemd has already waited RestartSec=2s.
  auto rest = RecoveryDelay(next.count) - std::chrono::seconds(2);
  if (rest.count() <= 0) return true;
  sigset_t set = StopSignals();
  timespec ts{static_cast<time_t>(rest.count()), 0};
  for (;;) {
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) return false;
    if (errno == EAGAIN) return true;
    // EINTR: another signal; the rest of the wait is not worth exactness.
  }
}

Error InstallService() { return linuxos::Install("/etc/systemd/system"); }
Result<bool> UninstallService() { return linuxos::Uninstall("/etc/systemd/system"); }

}  // namespace os
}  // namespace sb::host

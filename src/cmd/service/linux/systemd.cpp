// `install` and `uninstall` on systemd: the unit file, its start and stop.
#include "cmd/service/linux/systemd.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/format.h"
#include "cmd/service/linux/command.h"
#include "cmd/service/platform.h"
#include "cmd/service/sys_error.h"

namespace sb::host::linuxos {
namespace {

constexpr std::string_view kDescription =
    "Держит соединение Solbrent, чтобы приложению не нужны были права администратора.";

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

class Systemctl {
 public:
  static Result<Systemctl> Find() {
    if (!SystemdRunning()) return Error::New("systemd is not running on this machine (no /run/systemd/system)");
    std::string path = FindProgram("systemctl");
    if (path.empty()) return Error::New("systemctl not found");
    return Systemctl(std::move(path));
  }

  // Runs `systemctl args...`; a non-zero exit is an error carrying its output.
  Result<std::string> run(std::vector<std::string> args) const {
    std::string words;
    for (const auto& a : args) words += (words.empty() ? "" : " ") + a;
    args.insert(args.begin(), path_);
    auto r = RunCommand(args);
    if (!r) return Error::Wrap("systemctl " + words, r.error());
    if (r->exitCode != 0) {
      std::string out = Trim(r->output);
      if (out.empty()) out = Sprintf("exit status %d", r->exitCode);
      return Errorf("systemctl %s: %s", words, out);
    }
    return Trim(r->output);
  }

  Result<std::string> activeState() const {
    return run({"show", "--property=ActiveState", "--value", std::string(kUnitName)});
  }

  // Stops the unit and waits up to 30 s for it to be down.
  Error stop() const {
    auto state = activeState();
    if (!state) return state.error();
    if (*state == "inactive" || *state == "failed") return Error();
    if (*state != "deactivating") {
      if (auto r = run({"stop", "--no-block", std::string(kUnitName)}); !r) return r.error();
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      state = activeState();
      if (!state) return state.error();
      if (*state == "inactive" || *state == "failed") return Error();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Error::New("the service did not stop in 30 s");
  }

 private:
  explicit Systemctl(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

Error WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) return SysError("open " + tmp);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return Errorf("write %s: short write", tmp);
  }
  ::chmod(tmp.c_str(), 0644);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = SysError("rename " + tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  return Error();
}

// The service's group, created as a system group when it is missing.
Error EnsureGroup() {
  const std::string group(kGroupName);
  if (LookUpGroup(group)) return Error();
  std::string groupadd = FindProgram("groupadd");
  if (groupadd.empty()) return Error::New("groupadd not found");
  auto r = RunCommand({groupadd, "--system", group});
  if (!r) return Error::Wrap("groupadd " + group, r.error());
  if (r->exitCode != 0) {
    std::string out = Trim(r->output);
    if (out.empty()) out = Sprintf("exit status %d", r->exitCode);
    return Errorf("groupadd %s: %s", group, out);
  }
  return Error();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<gid_t> LookUpGroup(const std::string& name) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

std::string QuoteExec(const std::string& path) {
  // systemd's command-line quoting: double quotes with C escapes inside;
  // '%' starts a specifier and '$' a variable, so both are doubled.
  std::string q = "\"";
  for (char ch : path) {
    switch (ch) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '%': q += "%%"; break;
      case '$': q += "$$"; break;
      default: q += ch;
    }
  }
  q += '"';
  return q;
}

std::string UnitText(const std::string& exe) {
  const std::string group(kGroupName);
  std::string t;
  t += "# Written by `solbrent-service install`; `solbrent-service uninstall` removes it.\n";
  t += "[Unit]\n";
  t += "Description=";
  t += kDescription;
  t += "\n";
  // Restarts never give up (the longest delay repeats), so systemd's start
  // rate limit is off; the escalation 2 s, 5 s, 30 s with its reset after an
  // hour without failures is kept by the service itself (restart_delay.h),
  // because RestartSec= is one fixed delay on the systemd we support.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "ExecStart=" + QuoteExec(exe) + " run\n";
  t += "Restart=on-failure\n";
  t += "RestartSec=2s\n";
  // The control socket is root:solbrent 0660; being in the group lets the
  // service give the socket that group without CAP_CHOWN.
  t += "SupplementaryGroups=" + group + "\n";
  // /var/lib/solbrent and /run/solbrent; the run folder keeps the restart
  // count across automatic restarts.
  t += "StateDirectory=solbrent\n";
  t += "StateDirectoryMode=0700\n";
  t += "RuntimeDirectory=solbrent\n";
  t += "RuntimeDirectoryMode=0755\n";
  t += "RuntimeDirectoryPreserve=restart\n";
  t += "UMask=0077\n";
  // Two sockets and more per proxied connection.
  t += "LimitNOFILE=65536\n";
  // The sandbox. The service needs CAP_NET_ADMIN for the TUN device, routes
  // and nftables, and CAP_SYS_PTRACE to read which program a control client
  // runs (/proc/PID/exe of another user's process); nothing else. Sockets
  // bound to the physical interface need no CAP_NET_RAW (an unbound socket
  // may be bound once), and nothing listens on a privileged port.
  t += "CapabilityBoundingSet=CAP_NET_ADMIN CAP_SYS_PTRACE\n";
  t += "NoNewPrivileges=yes\n";
  t += "ProtectSystem=strict\n";
  // The resolver configuration is rewritten in place (not replaced by a
  // rename: only the file itself is writable).
  t += "ReadWritePaths=-/etc/resolv.conf\n";
  t += "ProtectHome=yes\n";
  t += "PrivateTmp=yes\n";
  t += "DevicePolicy=closed\n";
  t += "DeviceAllow=/dev/net/tun rw\n";
  t += "ProtectKernelTunables=yes\n";
  t += "ProtectKernelModules=yes\n";
  t += "ProtectKernelLogs=yes\n";
  t += "ProtectControlGroups=yes\n";
  t += "ProtectClock=yes\n";
  t += "ProtectHostname=yes\n";
  t += "ProtectProc=invisible\n";
  t += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  t += "RestrictNamespaces=yes\n";
  t += "RestrictRealtime=yes\n";
  t += "RestrictSUIDSGID=yes\n";
  t += "LockPersonality=yes\n";
  t += "MemoryDenyWriteExecute=yes\n";
  t += "RemoveIPC=yes\n";
  t += "PrivateMounts=yes\n";
  t += "SystemCallArchitectures=native\n";
  t += "SystemCallFilter=@system-service\n";
  t += "SystemCallErrorNumber=EPERM\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

Error Install(const std::string& unitDir) {
  auto exe = os::OwnExecutable();
  if (!exe) return exe.error();
  auto ctl = Systemctl::Find();
  if (!ctl) return ctl.error();
  std::string unitPath = unitDir + "/" + std::string(kUnitName);
  if (Exists(unitPath)) {
    if (Error err = ctl->stop()) return err;
  }
  // Before the unit, which names it: a unit whose group is missing does not start.
  if (Error err = EnsureGroup()) return err;
  if (Error err = WriteFile(unitPath, UnitText(*exe))) return err;
  for (std::vector<std::string> args : {std::vector<std::string>{"daemon-reload"},
                                        std::vector<std::string>{"enable", std::string(kUnitName)},
                                        std::vector<std::string>{"start", std::string(kUnitName)}}) {
    if (auto r = ctl->run(args); !r) return r.error();
  }
  return Error();
}

Result<bool> Uninstall(const std::string& unitDir) {
  std::string unitPath = unitDir + "/" + std::string(kUnitName);
  if (!Exists(unitPath)) return false;
  auto ctl = Systemctl::Find();
  if (!ctl) return ctl.error();
  if (Error err = ctl->stop()) return err;
  if (auto r = ctl->run({"disable", std::string(kUnitName)}); !r) return r.error();
  if (::unlink(unitPath.c_str()) != 0 && errno != ENOENT) return SysError("remove " + unitPath);
  if (auto r = ctl->run({"daemon-reload"}); !r) return r.error();
  (void)ctl->run({"reset-failed", std::string(kUnitName)});  // nothing to reset is fine
  return true;
}

}  // namespace sb::host::linuxos

/*
 * Runs a program through posix_spawn with standard input from /dev/null and both output streams on
 * one pipe. It reads that pipe until end of file or the time limit, then reaps the child, killing
 * it first on timeout.
 */
#include "cmd/service/linux/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/format.h"
#include "cmd/service/sys_error.h"

extern char** environ;

namespace sb::host::linuxos {

std::string FindProgram(const std::string& name) {
  // The first executable match in this order wins.
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

Result<CommandResult> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return Error::New("run: no program");
  int fds[2];
  // Close-on-exec keeps both ends out of other spawned programs; the dup2 actions give the child
  // copies without the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Only standard input, output and error reach the program, whatever else
  // the process holds open (sockets, the log, files another thread opened
  // a moment ago without close-on-exec).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The child must not inherit our blocked stop signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return SysError("run " + argv[0], rc);
  }

  CommandResult res;
  auto end = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that returns 0 means the time ran out; the next pass finds left <= 0.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = ::read(fds[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // Zero is end of file, once every holder of the write end has closed it; a read error also
    // ends collecting.
    if (r <= 0) break;
    res.output.append(buf, static_cast<size_t>(r));
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaped in every case, also after a kill, so no zombie is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Whole seconds by integer division: a 1500 ms limit reads "1 s".
  if (timedOut) return Errorf("%s: did not finish in %d s", argv[0], limit.count() / 1000);
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

}  // namespace sb::host::linuxos

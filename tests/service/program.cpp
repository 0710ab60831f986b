/*
 * Launches test programs with posix_spawn, with extra environment variables laid over the
 * inherited ones. RunProgram captures stdout and stderr through two pipes, which it polls until
 * both close or the time limit passes, and then reaps the child with a further bounded wait.
 * Started instead sends both streams to a file opened for appending and keeps the pid, so that
 * wait, stop or the destructor can reap the child later.
 */
#include "program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sb::host::testing {
namespace {

// Keys named in `extra` replace inherited entries of the same key. For example, PATH=/bin
// inherited and {PATH: /x} passed in yields only PATH=/x, placed after the other inherited
// entries.
std::vector<std::string> MergedEnv(const Env& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (!extra.count(key)) out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The char pointers point into `argv` and `envs`, which stay alive across posix_spawn; argv[0] is
// taken as a path, with no PATH search.
pid_t Spawn(const std::vector<std::string>& argv, const Env& env, posix_spawn_file_actions_t* fa) {
  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The program gets only the descriptors `fa` sets up, never one the test
  // happens to hold open.
  posix_spawn_file_actions_addclosefrom_np(fa, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), fa, nullptr, args.data(), envp.data());
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Waits for `pid` up to `limit`; false when it is still running.
bool WaitPid(pid_t pid, int* status, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

Ran RunProgram(const std::vector<std::string>& argv, const Env& env, std::chrono::milliseconds limit) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The parent must close its write ends right after spawning, or read would never see end of file
  // on either pipe.
  pid_t pid = Spawn(argv, env, &fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);

  Ran ran;
  auto end = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ran.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // A timeout or an interrupted poll only loops back to recompute the time left.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP counts too, so the final read returns 0 and the stream is closed and counted off.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? ran.out : ran.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  // Also reached when the child closed its pipes but keeps running: it gets up to 10 s more, then
  // is killed and reaped.
  if (!WaitPid(pid, &status, std::chrono::seconds(10))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ran.timedOut = true;
  }
  ran.exitCode = ran.timedOut ? -1 : ExitCode(status);
  return ran;
}

Started::Started(const std::vector<std::string>& argv, const Env& env, const std::string& outputPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Every run given the same path appends to the same file.
  posix_spawn_file_actions_addopen(&fa, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The dup2 is listed after the open, so stderr becomes the file just opened as stdout.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_ = Spawn(argv, env, &fa);
  posix_spawn_file_actions_destroy(&fa);
}

Started::~Started() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

int Started::wait(std::chrono::milliseconds limit) {
  if (!reaped_) {
    // On -2, reaped_ stays false, so a later call or the destructor still reaps the child.
    if (!WaitPid(pid_, &status_, limit)) return -2;
    reaped_ = true;
  }
  return ExitCode(status_);
}

int Started::stop(int sig, std::chrono::milliseconds limit) {
  if (!reaped_) ::kill(pid_, sig);
  int code = wait(limit);
  // A child still running after the signal yields -1 here but is left unreaped for the destructor.
  return code == -2 ? -1 : code;
}

}  // namespace sb::host::testing

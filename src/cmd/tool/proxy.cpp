// solbrent-tool proxy: a switchboard over a local catalogue document with its
// SOCKS5 listener, in the foreground. The way to use the paths without the
// service (no root needed), and what end-to-end tests and benchmarks drive.
// SIGUSR1 prints the status document (one JSON line) on standard output;
// SIGINT and SIGTERM stop it.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "catalogue/catalogue.h"
#include "cmd/tool/tool.h"
#include "core/runtime.h"
#include "switchboard/switchboard.h"

namespace sb::tool {
namespace {

const char kUsage[] = "proxy --catalogue FILE [--listen 127.0.0.1:1080] [--user U --pass P]";

void Stamp(std::string_view msg) {
  static std::mutex mu;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::lock_guard lk(mu);
  std::fprintf(stderr, "%s %.*s\n", when, static_cast<int>(msg.size()), msg.data());
}

int Proxy(const std::vector<std::string>& args) {
  std::string file, listen = "127.0.0.1:1080", user, pass;
  for (size_t i = 0; i < args.size(); ++i) {
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    bool ok = true;
    if (args[i] == "--catalogue") ok = value(file);
    else if (args[i] == "--listen") ok = value(listen);
    else if (args[i] == "--user") ok = value(user);
    else if (args[i] == "--pass") ok = value(pass);
    else ok = false;
    if (!ok) {
      std::fprintf(stderr, "usage: solbrent-tool %s\n", kUsage);
      return 2;
    }
  }
  if (file.empty() || user.empty() != pass.empty()) {
    std::fprintf(stderr, "usage: solbrent-tool %s\n", kUsage);
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "proxy: cannot read %s\n", file.c_str());
    return 1;
  }
  std::stringstream body;
  body << in.rdbuf();
  auto cat = catalogue::Parse(body.str());
  if (!cat) {
    std::fprintf(stderr, "%s\n", cat.error().message().c_str());
    return 1;
  }

  // Signals are taken by this thread only: block them before any other starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  switchboard::Config cfg = switchboard::DefaultConfig();
  cfg.Listen = listen;
  cfg.User = user;
  cfg.Pass = pass;
  cfg.Log = LogFn(Stamp);
  auto sb = switchboard::Switchboard::New(*cat, cfg);
  if (!sb) {
    std::fprintf(stderr, "%s\n", sb.error().message().c_str());
    return 1;
  }
  for (const auto& line : (*sb)->Skipped()) Stamp("skipped " + line);

  Runtime rt;
  auto ctx = Context::WithCancel(Context::Background());
  if (Error e = (*sb)->Start(rt.executor(), ctx); e) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }
  for (int sig = 0; sigwait(&stop, &sig) == 0 && sig == SIGUSR1;) {
    std::string status = switchboard::StatusJSON((*sb)->GetStatus());
    std::fprintf(stdout, "%s\n", status.c_str());
    std::fflush(stdout);
  }
  Stamp("stopping");
  ctx->cancel();
  // Open flows end as their wires close; wait for them, but not forever.
  for (int i = 0; i < 200 && (*sb)->counters().active.load() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  rt.stop();
  return 0;
}

Registrar reg("proxy", kUsage, Proxy);

}  // namespace
}  // namespace sb::tool

// solbrent-service: `install`, `uninstall` and `version` by hand; `run` is
// what the service manager starts.
#include <cstdio>
#include <string_view>

#include "cmd/service/host.h"
#include "cmd/service/platform.h"
#include "cmd/service/session.h"
#include "cmd/service/sys_error.h"
#include "cmd/service/version.h"

namespace {

constexpr std::string_view kUsage = "usage: solbrent-service install | uninstall | version";

int Fail(const sb::Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sb::host;
  // Only the first argument counts; the comparison is exact.
  std::string_view cmd = argc > 1 ? argv[1] : "";
  if (cmd == "version") {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (cmd == "install") {
    if (sb::Error err = os::InstallService()) return Fail(err);
    return 0;
  }
  if (cmd == "uninstall") {
    auto removed = os::UninstallService();
    if (!removed) return Fail(removed.error());
    if (!*removed) return 0;  // not installed: nothing to clean up
    // Nothing left to undo is not a failure of the uninstall.
    if (sb::Error err = Off(); err && !IsNotFound(err)) return Fail(err);
    return 0;
  }
  if (cmd == "run") {
    os::PrepareStopSignals();
    if (!os::RecoveryPause()) return 0;
    return RunService(HostOptions{os::StateDir(), os::ControlPath()});
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

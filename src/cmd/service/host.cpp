/*
 * Runs the service from start to stop: opens the log, locks the state folder, clears what the last
 * run left, builds the runtime and session, and starts serving the control endpoint on the
 * listener's own executor. It then reports running and blocks until a stop request. On stop the
 * listener is closed before the session, so no new request reaches a session that is shutting
 * down.
 */
#include "cmd/service/host.h"

#include "core/runtime.h"
#include "cmd/service/log_writer.h"
#include "cmd/service/peers.h"
#include "cmd/service/platform.h"
#include "cmd/service/serve.h"
#include "cmd/service/session.h"
#include "cmd/service/sys_error.h"
#include "cmd/service/version.h"

namespace sb::host {

int RunService(const HostOptions& opt) {
  // Start-pending until ReportRunning (systemd: Type=notify, READY=1).
  auto log = LogWriter::Open(opt.stateDir);
  LogFn logf = log->fn();

  if (Error err = os::LockDir(opt.stateDir)) {
    logf("state folder: %v", err);
    return kExitStateFolder;
  }
  if (Error err = Off(); err && !IsNotFound(err)) logf("clean up after the last run: %v", err);

  Runtime rt;
  std::shared_ptr<Session> session = NewServiceSession(opt.stateDir, logf, rt.executor());
  auto listener = os::Listen(rt.io(), opt.controlPath);
  if (!listener) {
    logf("pipe: %v", listener.error());
    return kExitControl;
  }
  auto peers = std::make_shared<Peers>(WindowPath(os::OwnExecutable(), logf), logf);
  os::Listener& l = **listener;
  Spawn(l.executor(), Serve(rt.io(), l, peers, session, &os::Identify, logf));

  logf("started, version %s", kVersion);
  session->Resume();
  os::ReportRunning();

  os::StopKind kind = os::WaitForStop();
  os::ReportStopping();
  l.close();
  // The session learns whether the stop comes from a system shutdown.
  session->Close(kind == os::StopKind::kShutdown);
  logf("stopped");
  rt.stop();
  return kExitStopped;
}

}  // namespace sb::host

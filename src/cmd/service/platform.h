// The narrow layer between the service host and the operating system. The
// host's logic (admission, answering, the log, start and stop) is written
// against these calls only; linux/ implements them here, and a Windows
// implementation supplies the same calls with the service manager, named
// pipes, known folders and token queries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/conn.h"
#include "core/error.h"
#include "core/notifier.h"
#include "core/result.h"

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace sb::host {

// Who is on the other end of a control connection. `err` set means the
// client could not be identified; `pid` may still be known then. `member`:
// the client's account may use the window application (on Linux a member of
// the service's group, as the kernel recorded it at connect time; on Windows
// the pipe's access list already decided it).
struct ClientId {
  uint32_t pid = 0;
  std::string image;
  bool elevated = false;
  Error err;
  bool member = false;
};

namespace os {

// The program the window application is, looked for next to the service.
extern const std::string_view kWindowProgram;

// The state folder and the control endpoint; environment variables
// SOLBRENT_STATE_DIR and SOLBRENT_CONTROL_SOCKET override them (tests,
// unprivileged runs), and SOLBRENT_GROUP the group of the window's users.
std::string StateDir();
std::string ControlPath();

// Full path of the running executable.
Result<std::string> OwnExecutable();
// No error when only administrators can change `dir` (and so the programs in
// it); otherwise the reason.
Error CheckProtectedDir(const std::string& dir);
// No error when some accounts may use the window application (on Linux: the
// service's group exists); otherwise the reason.
Error CheckWindowAccounts();
// Lexical path helpers with the platform's rules; SamePath compares two
// cleaned paths the way the file system compares names.
std::string CleanPath(std::string_view path);
std::string DirOf(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);
bool SamePath(std::string_view a, std::string_view b);

// Creates the state folder if missing and makes it readable and writable by
// the service's own account only.
Error LockDir(const std::string& dir);

// The control endpoint. accept() fails with errs::kClosed once close() ran;
// close() may be called from any thread. The accepted connection's socket
// runs on `ex` (its strand): every task using it must run there too.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Task<Result<ConnPtr>> accept(boost::asio::any_io_executor ex) = 0;
  virtual void close() = 0;
  // The strand that accept() must be awaited on.
  virtual boost::asio::any_io_executor executor() = 0;
};
// Listens at `path`. On Linux only root, the service's own user and members
// of the service's group may connect (the socket is 0660 with that group);
// admission decides the rest.
Result<std::unique_ptr<Listener>> Listen(boost::asio::io_context& io, const std::string& path);
// The client of an accepted control connection. From then on, reading the
// connection fails with an error wrapping kNotTheClient when the bytes were
// written by another process than the one identified (a child it forked, a
// process it passed the socket to), or when that process has ended.
ClientId Identify(Conn& c);
extern const Error kNotTheClient;

// Service manager conversation.
enum class StopKind { kStop, kShutdown };
// Must run before any other thread starts: stop requests are then taken by
// WaitForStop only.
void PrepareStopSignals();
// Blocks until the service is asked to stop; says whether the system is
// shutting down.
StopKind WaitForStop();
void ReportRunning();
void ReportStopping();
// Called first by a run that the service manager started: after a failure
// it waits out the rest of the recovery delay (recovery.h). False when a
// stop request came during the wait.
bool RecoveryPause();

// `install`: install or update the service and start it.
Error InstallService();
// `uninstall`: stop and remove the service; false when it was not installed.
Result<bool> UninstallService();

}  // namespace os
}  // namespace sb::host

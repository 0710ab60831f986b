// systemd facts the Linux layer relies on, and the service's unit.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace sb::host::linuxos {

inline constexpr std::string_view kUnitName = "solbrent.service";
// The group whose members may use the window application: `install`
// creates it, the control socket belongs to it.
inline constexpr std::string_view kGroupName = "solbrent";
// The id of group `name`, or nothing when there is no such group.
std::optional<gid_t> LookUpGroup(const std::string& name);

// True when the machine was booted with systemd and it is running.
bool SystemdRunning();
// Whether the output of `systemctl is-system-running` means the system is
// going down.
bool ShuttingDown(std::string_view isSystemRunning);

// The unit file that starts `exe run`, in systemd's sandbox.
std::string UnitText(const std::string& exe);
// A path quoted for an ExecStart= line.
std::string QuoteExec(const std::string& path);

// `install` and `uninstall` with systemd; `unitDir` is /etc/systemd/system.
// Uninstall says whether there was a unit to remove.
Error Install(const std::string& unitDir);
Result<bool> Uninstall(const std::string& unitDir);

}  // namespace sb::host::linuxos
